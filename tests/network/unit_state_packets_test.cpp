/*
 * Checks the bit layouts of the unit position, unit and body state packets against sizes and bit
 * strings worked out by hand. Each layout test fills a packet, copies its encoded bytes, compares
 * them or their length with the expected ones, then reads them into a packet obtained from its
 * type number. Values come back quantized, so the tests expect clamped or rounded numbers rather
 * than the ones put in. Damaged byte strings must end in an UnpackError.
 */
#include "network/unit_state_packets.h"

#include "utility/deferred_release_list.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

namespace {

// Bits appended least significant first, as the wire lays them.
struct StateBitString
{
    std::vector<std::uint8_t> bytes;
    int bit = 0;
    // Takes the low `count` bits of `value`. `bit` runs on between calls, so a field may straddle
    // bytes, and unused high bits of the last byte stay zero.
    void add(std::uint32_t value, int count)
    {
        for (int i = 0; i < count; ++i, ++bit) {
            if (bit % 8 == 0)
                bytes.push_back(0);
            if ((value >> i) & 1u)
                bytes.back() |= static_cast<std::uint8_t>(1u << (bit % 8));
        }
    }
};

std::vector<std::uint8_t> state_packet_bytes(tvx::Packet& packet)
{
    const std::uint8_t* bytes = packet.encoded_bytes();
    return std::vector<std::uint8_t>(bytes, bytes + packet.byte_size());
}

// The send time is four raw float bytes ahead of the bit fields, in the machine's own byte order.
std::vector<std::uint8_t> with_send_time(float time, const std::vector<std::uint8_t>& bits)
{
    std::vector<std::uint8_t> out(4);
    std::memcpy(out.data(), &time, 4);
    out.insert(out.end(), bits.begin(), bits.end());
    return out;
}

class UnitStatePackets : public ::testing::Test
{
  protected:
    // Runs even when a failed ASSERT leaves a test early, so nothing left in the list reaches the
    // next test.
    void TearDown() override { tvx::DeferredReleaseList::release_all(); }
};

TEST_F(UnitStatePackets, APositionPacketLaysItsEntryOutInQuantizedBits)
{
    auto* packet = new tvx::UnitPositionPacket();
    packet->send_time = 2.5f;
    packet->entries.push_back({5, {0.4f, -0.6f, 100000.7f}, {}});
    StateBitString bits;
    // Counts travel less one and ids plus one, so one entry is 0 and id 5 is 6.
    bits.add(0, 9);       // one entry
    bits.add(6, 12);      // id 5
    // Coordinates are whole units offset by 100000: -0.6 gives 99999, and 100000.7 stops at
    // 200000, which reads back as 100000.
    bits.add(100000, 18); // 0.4
    bits.add(99999, 18);  // -0.6
    bits.add(200000, 18); // clamped to the top
    EXPECT_EQ(state_packet_bytes(*packet), with_send_time(2.5f, bits.bytes));
    EXPECT_TRUE(packet->wants_acknowledgement());
    EXPECT_EQ(packet->delivery_class(), 0u);

    tvx::Packet* copy = tvx::Packet::create(18);
    ASSERT_NE(copy, nullptr);
    const auto bytes = state_packet_bytes(*packet);
    tvx::ByteCursor cursor(bytes.data(), bytes.size());
    EXPECT_EQ(copy->read_counted(cursor), static_cast<std::int32_t>(bytes.size()));
    auto& read = static_cast<tvx::UnitPositionPacket&>(*copy);
    ASSERT_EQ(read.entries.size(), 1u);
    EXPECT_EQ(read.entries[0].id, 5u);
    EXPECT_EQ(read.entries[0].position.z, 100000.0f);
    EXPECT_EQ(read.send_time, 2.5f);
}

TEST_F(UnitStatePackets, AUnitPacketCarriesTheRotationAndClosesAtItsSize)
{
    auto* packet = new tvx::UnitPacket();
    EXPECT_FALSE(packet->wants_acknowledgement());
    tvx::GQuat turned;
    turned.x = 0.0f;
    turned.y = 0.0f;
    turned.z = std::sqrt(0.5f);
    turned.w = std::sqrt(0.5f);
    // Fullness is tested before each push, so the entry that crosses the limit stays in: 119
    // entries make 10988 bits, 120 make 11080.
    for (std::uint32_t id = 0; !packet->is_full(); ++id)
        packet->entries.push_back({id, {float(id), -3.0f, 7.0f}, turned});
    // 32 + 8 + 92 n > 11000 first at n = 120.
    EXPECT_EQ(packet->entries.size(), 120u);
    const auto bytes = state_packet_bytes(*packet);
    // The count takes 8 bits here, not 9. An entry's 92 bits are 12 of id, 54 of position and 26
    // of rotation.
    EXPECT_EQ(bytes.size(), 4u + (8u + 92u * 120u + 7u) / 8u);

    tvx::Packet* copy = tvx::Packet::create(12);
    tvx::ByteCursor cursor(bytes.data(), bytes.size());
    copy->read_counted(cursor);
    auto& read = static_cast<tvx::UnitPacket&>(*copy);
    ASSERT_EQ(read.entries.size(), 120u);
    EXPECT_EQ(read.entries[119].position.x, 119.0f);
    EXPECT_NEAR(read.entries[3].rotation.z, turned.z, 0.01f);
    EXPECT_NEAR(read.entries[3].rotation.w, turned.w, 0.01f);
}

TEST_F(UnitStatePackets, MalformedStatesAreRefused)
{
    auto* packet = new tvx::UnitPositionPacket();
    packet->send_time = 1.0f;
    packet->entries.push_back({5, {1.0f, 2.0f, 3.0f}, {}});
    packet->entries.push_back({6, {1.0f, 2.0f, 3.0f}, {}});
    const auto good = state_packet_bytes(*packet);
    std::vector<std::uint8_t> not_finite = good;
    const float nan = std::numeric_limits<float>::quiet_NaN();
    std::memcpy(not_finite.data(), &nan, 4);
    // The good packet has 4 + 18 bytes. Without the last five, 104 bits follow the send time: the
    // first entry ends at bit 75, the second needs 141.
    const struct
    {
        const char* name;
        std::vector<std::uint8_t> bytes;
    } cases[] = {
        {"no bytes", {}},
        {"send time only", {good.begin(), good.begin() + 4}},
        {"cut in the second entry", {good.begin(), good.end() - 5}},
        {"a send time that is not a number", not_finite},
    };
    for (const auto& c : cases) {
        tvx::Packet* copy = tvx::Packet::create(18);
        tvx::ByteCursor cursor(c.bytes.data(), c.bytes.size());
        EXPECT_THROW(copy->read_counted(cursor), tvx::UnpackError) << c.name;
    }
}

TEST_F(UnitStatePackets, BodyStatesGoInEntriesOfAtMostSixteenAndInFixedBits)
{
    auto* packet = new tvx::BodyPacket();
    // Set before adding states, since each state is filed under the current unit. A full entry
    // makes the next state open another with the same id.
    packet->current_unit_id = 3;
    for (std::uint32_t i = 0; i < 20; ++i)
        packet->add_body_state(i, {1.0f, 2.0f, 3.0f}, {}, {25.0f, -20000.0f, 0.0f}, {0.2f, -0.1f, 90.0f});
    ASSERT_EQ(packet->entries.size(), 2u);
    EXPECT_EQ(packet->entries[0].id, 3u);
    EXPECT_EQ(packet->entries[1].id, 3u);
    EXPECT_EQ(packet->entries[0].states.size(), 16u);
    EXPECT_EQ(packet->entries[1].states.size(), 4u);
    // The estimate rounds down to 379 bytes, the encoding up to 380. No send time precedes these
    // bits.
    EXPECT_EQ(packet->size_estimate(), (6 + 2 * 16 + 20 * 150) / 8);
    const auto bytes = state_packet_bytes(*packet);
    EXPECT_EQ(bytes.size(), std::size_t((6 + 2 * 16 + 20 * 150 + 7) / 8));

    // The first bits by hand: two entries, unit 3, sixteen states, body 0
    // at (1, 2, 3), then the rotation and the clamped velocities.
    StateBitString head;
    head.add(1, 6);
    head.add(4, 12);
    head.add(15, 4);
    head.add(1, 7);
    for (int c : {100001, 100002, 100003})
        head.add(static_cast<std::uint32_t>(c), 18);
    head.add(3, 2); // w is the largest component
    for (int i = 0; i < 3; ++i)
        head.add(127, 8); // zero, on the 255 steps of -0.72 .. 0.72
    // Linear velocity goes in steps of 10 offset by 1000: 25 rounds up to 1003, and -20000 is
    // clamped to -10000, written as 0.
    for (int c : {1003, 0, 1000})
        head.add(static_cast<std::uint32_t>(c), 11);
    // Angular velocity goes in steps of 0.1 offset by 400, so 90 is clamped to 40 and written as
    // 800.
    for (int c : {402, 399, 800})
        head.add(static_cast<std::uint32_t>(c), 10);
    ASSERT_EQ(head.bit, 6 + 16 + 150);
    // Compares the 21 whole bytes; the last 4 of the 172 bits share a byte with the next state.
    for (std::size_t i = 0; i < std::size_t(head.bit / 8); ++i)
        EXPECT_EQ(bytes[i], head.bytes[i]) << "byte " << i;

    tvx::Packet* copy = tvx::Packet::create(9);
    ASSERT_NE(copy, nullptr);
    tvx::ByteCursor cursor(bytes.data(), bytes.size());
    EXPECT_EQ(copy->read_counted(cursor), static_cast<std::int32_t>(bytes.size()));
    auto& read = static_cast<tvx::BodyPacket&>(*copy);
    ASSERT_EQ(read.entries.size(), 2u);
    EXPECT_EQ(read.entries[1].states[3].index, 19u);
    EXPECT_EQ(read.entries[1].states[3].linear_velocity.y, -10000.0f);
    EXPECT_NEAR(read.entries[1].states[3].angular_velocity.z, 40.0f, 0.001f);

    // A full packet closes at 64 entries or past 11000 bits.
    auto* many = new tvx::BodyPacket();
    // A new id each time opens a new entry: 64 of them take 10630 bits, so the entry limit closes
    // the packet first.
    for (std::uint32_t id = 0; !many->is_full(); ++id) {
        many->current_unit_id = id;
        many->add_body_state(0, {}, {}, {}, {});
    }
    EXPECT_EQ(many->entries.size(), 64u);
    auto* heavy = new tvx::BodyPacket();
    while (!heavy->is_full())
        heavy->add_body_state(0, {}, {}, {}, {});
    EXPECT_GT(heavy->bit_count, 11000);
    // One call adds at most a state of 150 bits and an entry head of 16, which bounds the
    // overshoot.
    EXPECT_LE(heavy->bit_count, 11000 + 166);
    tvx::Packet* cut = tvx::Packet::create(9);
    tvx::ByteCursor short_cursor(bytes.data(), bytes.size() - 3);
    EXPECT_THROW(cut->read_counted(short_cursor), tvx::UnpackError);
}

} // namespace
