/*
 * Checks the wire form of game packets against bytes written out by hand, then checks that
 * malformed payloads and oversized strings are refused. The first test goes both ways: each packet
 * is encoded and compared, and a blank packet from the factory reads the same expected bytes back.
 * The second feeds damaged payloads to read and expects UnpackError, then tries string lengths on
 * a connection whose host sends nothing.
 */
#include "network/game_packets.h"
#include "network/peer_connection.h"

#include "utility/deferred_release_list.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

std::vector<std::uint8_t> game_packet_bytes(tvx::Packet& packet)
{
    const std::uint8_t* bytes = packet.encoded_bytes();
    return std::vector<std::uint8_t>(bytes, bytes + packet.byte_size());
}

// The four bytes keep the host's own order; on a little-endian machine 1.0f is appended as 00 00
// 80 3F.
void put_float_bytes(std::vector<std::uint8_t>& out, float value)
{
    std::uint8_t b[4];
    std::memcpy(b, &value, 4);
    out.insert(out.end(), b, b + 4);
}

class GamePackets : public ::testing::Test
{
  protected:
    // Releases whatever the test left on the deferred list, so that nothing carries over into the
    // next test.
    void TearDown() override { tvx::DeferredReleaseList::release_all(); }
};

TEST_F(GamePackets, LayoutsNamesAndTheFactory)
{
    // One length byte and the name, then position x, y, z, the four rotation values and a 16-bit
    // unit id, low byte first: 1 + 3 + 7 * 4 + 2 = 34 bytes.
    std::vector<std::uint8_t> spawn{3, 'a', 'b', 'c'};
    for (float f : {1.0f, 2.0f, 3.0f, 0.0f, 0.0f, 0.0f, 1.0f})
        put_float_bytes(spawn, f);
    spawn.push_back(7);
    spawn.push_back(0);
    ASSERT_EQ(spawn.size(), 34u);
    std::vector<std::uint8_t> save(3000);
    // The pattern repeats only every 256 bytes, so a segment taken from the wrong offset shows:
    // byte 2600 is 24, while byte 1300 is 140.
    for (std::size_t i = 0; i < save.size(); ++i)
        save[i] = static_cast<std::uint8_t>(i * 7);
    // The header holds 9, segment index 2 and the whole save's size, 0x0BB8 = 3000, low bytes
    // first. Segments carry 1300 bytes and count from 0, so index 2 starts at 2600 and holds the
    // last 400.
    std::vector<std::uint8_t> segment{9, 0, 2, 0, 0xB8, 0x0B, 0, 0};
    segment.insert(segment.end(), save.begin() + 2600, save.end());

    struct Case
    {
        tvx::Packet* packet;
        std::vector<std::uint8_t> bytes;
        std::uint32_t delivery;
        bool acknowledge;
        // Serves both as the expected debug name and as the label of a failed check.
        const char* name;
    };
    const Case cases[] = {
        {new tvx::SpawnUnitPacket("abc", {1, 2, 3}, {0, 0, 0, 1}, 7), spawn, 2, true, "[SpawnUnitPacket 7]"},
        {new tvx::ClientSpawnUnitPacket("abc", {1, 2, 3}, {0, 0, 0, 1}, 7), spawn, 2, true,
         "[ClientSpawnUnitPacket 7]"},
        {new tvx::SpawnUnitOnClientPacket("abc", {1, 2, 3}, {0, 0, 0, 1}, 7), spawn, 2, true,
         "[SpawnUnitOnClientPacket 7]"},
        {new tvx::UnspawnUnitPacket(258), {0x02, 0x01}, 2, true, "[UnspawnUnitPacket 258]"},
        {new tvx::ClientUnspawnUnitPacket(3), {3, 0}, 2, true, "[ClientUnspawnUnitPacket 3]"},
        {new tvx::AssignClientUnitIdPacket(5, 9), {5, 0, 9, 0}, 2, true, "[AssignClientUnitPacket 5 9]"},
        {new tvx::SaveGameSegmentPacket(9, 2, save.data(), 3000), segment, 2, true,
         "[SaveGameSegmentPacket 2 of 3]"},
        {new tvx::SaveGameReceivedPacket(), {}, 1, true, "[SaveGameReceivedPacket]"},
        {new tvx::UnitSpawnedPacket(0x01020304), {4, 3, 2, 1}, 1, true, "[UnitSpawnedPacket]"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(game_packet_bytes(*c.packet), c.bytes) << c.name;
        EXPECT_EQ(c.packet->delivery_class(), c.delivery) << c.name;
        EXPECT_EQ(c.packet->wants_acknowledgement(), c.acknowledge) << c.name;
        EXPECT_EQ(tvx::debug_name_of(*c.packet), c.name);
        // The copy reads the hand-written bytes, not the packet's own output, so a mistake shared
        // by write and read cannot cancel out. The count returned must equal the full size, which
        // shows that no byte is left over.
        tvx::Packet* copy = tvx::Packet::create(c.packet->type_id());
        ASSERT_NE(copy, nullptr) << c.name;
        tvx::ByteCursor cursor(c.bytes.data(), c.bytes.size());
        EXPECT_EQ(copy->read_counted(cursor), static_cast<std::int32_t>(c.bytes.size())) << c.name;
        EXPECT_TRUE(copy->same_encoding(*c.packet)) << c.name;
    }
    // Every type of the catalogue's fixed layouts and the transport's is
    // made by the factory.
    for (std::uint32_t id :
         {0u, 1u, 2u, 3u, 7u, 8u, 10u, 11u, 15u, 16u, 17u, 19u, 20u, 21u, 22u, 23u, 24u, 25u})
        EXPECT_NE(tvx::Packet::create(id), nullptr) << id;
    // Unreliable packets that still want to hear of their datagram.
    for (std::uint32_t id : {15u, 22u})
        EXPECT_TRUE(tvx::Packet::create(id)->wants_acknowledgement()) << id;
    for (std::uint32_t id : {0u, 1u, 2u, 16u, 17u})
        EXPECT_FALSE(tvx::Packet::create(id)->wants_acknowledgement()) << id;
}

TEST_F(GamePackets, HostilePayloadsAreRefused)
{
    const auto read_into = [](tvx::Packet* packet, const std::vector<std::uint8_t>& bytes) {
        tvx::ByteCursor cursor(bytes.data(), bytes.size());
        packet->read(cursor);
    };
    // A spawn whose position is not a number.
    std::vector<std::uint8_t> spawn{1, 'u'};
    // Only the x coordinate is bad; the other values are finite and the rotation is 0, 0, 0, 1, so
    // the refusal comes from the NaN.
    put_float_bytes(spawn, std::nanf(""));
    for (float f : {0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 1.0f})
        put_float_bytes(spawn, f);
    spawn.push_back(1);
    spawn.push_back(0);
    EXPECT_THROW(read_into(new tvx::SpawnUnitPacket(), spawn), tvx::UnpackError);
    // Cut inside the rotation.
    EXPECT_THROW(
        read_into(new tvx::SpawnUnitPacket(), std::vector<std::uint8_t>(spawn.begin(), spawn.begin() + 20)),
        tvx::UnpackError);
    // A segment beyond the save, and a save larger than any client takes.
    EXPECT_THROW(read_into(new tvx::SaveGameSegmentPacket(), {1, 0, 3, 0, 0xB8, 0x0B, 0, 0, 1, 2}),
                 tvx::UnpackError);
    // The size field reads 0x40000000, which is 1 GiB, while index 0 would be in range for any
    // save that has data.
    EXPECT_THROW(read_into(new tvx::SaveGameSegmentPacket(), {1, 0, 0, 0, 0, 0, 0, 0x40, 1, 2}),
                 tvx::UnpackError);
    // A segment cut short of its length.
    EXPECT_THROW(read_into(new tvx::SaveGameSegmentPacket(), {1, 0, 0, 0, 10, 0, 0, 0, 1, 2}),
                 tvx::UnpackError);

    // A type name no packet can carry is refused when it is sent.
    struct NoSession : tvx::PeerHost
    {
        float now() const override { return 0.0f; }
        void send_datagram(const tvx::PeerAddress&, const std::uint8_t*, std::uint32_t) override {}
        tvx::PeerConnection& loopback_sender() override { throw std::logic_error("no loopback here"); }
        const tvx::NetworkRateSettings& rate_settings() const override { return rates; }
        tvx::NetworkRateSettings rates;
    } host;
    tvx::PeerConnection connection(host, tvx::PeerAddress::ipv4(10, 0, 0, 1, 1));
    // The name's length travels in one byte, so 255 characters is the longest that fits and 256 is
    // the first refused.
    EXPECT_FALSE(connection.send(new tvx::SpawnUnitPacket(std::string(256, 'n'), {}, {}, 1)));
    EXPECT_TRUE(connection.send(new tvx::SpawnUnitPacket(std::string(255, 'n'), {}, {}, 1)));
    EXPECT_FALSE(connection.send(new tvx::DebugStringPacket(std::string(300, 'd'))));
}

} // namespace
