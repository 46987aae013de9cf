#include "network/peer_connection.h"

#include "utility/deferred_release_list.h"

#include <gtest/gtest.h>

namespace {

using tvx::PeerAddress;
using tvx::PeerConnection;

// Packets the tests send: each execution, acknowledgement and loss is
// written to a log as "<text>" / "ack <text>" / "lost <text>".
std::vector<std::string>& packet_log()
{
    static std::vector<std::string> log;
    return log;
}

template <std::uint32_t Id, std::uint32_t Class, bool Acknowledge = Class != tvx::Packet::unreliable>
class LoggedPacket : public tvx::Packet
{
  public:
    LoggedPacket() = default;
    explicit LoggedPacket(std::string text_) : text(std::move(text_)) {}
    std::uint32_t type_id() const override { return Id; }
    std::uint32_t delivery_class() const override { return Class; }
    bool wants_acknowledgement() const override { return Acknowledge; }
    void write(tvx::ByteCursor& cursor) const override
    {
        cursor.put_u16(static_cast<std::uint16_t>(text.size()));
        cursor.put(text.data(), text.size());
    }
    void read(tvx::ByteCursor& cursor) override
    {
        const std::size_t size = cursor.take_u16();
        cursor.need(size);
        text.assign(reinterpret_cast<const char*>(cursor.current), size);
        cursor.current += size;
    }
    void execute(PeerConnection&, tvx::TransmissionPacket&) override { packet_log().push_back(text); }
    void acknowledged(PeerConnection&, tvx::TransmissionPacket&) override
    {
        packet_log().push_back("ack " + text);
    }
    void lost(PeerConnection&, tvx::TransmissionPacket&) override { packet_log().push_back("lost " + text); }

    std::string text;
};

using LoggedUnreliable = LoggedPacket<200, tvx::Packet::unreliable>;
using LoggedReliable = LoggedPacket<201, tvx::Packet::reliable>;
using LoggedOrdered = LoggedPacket<202, tvx::Packet::ordered>;
// Unreliable, but wants to hear whether it arrived.
using LoggedTracked = LoggedPacket<203, tvx::Packet::unreliable, true>;

// An ordered packet with no payload; it counts its runs.
class EmptyOrdered final : public tvx::Packet
{
  public:
    static int& runs()
    {
        static int count = 0;
        return count;
    }
    std::uint32_t type_id() const override { return 204; }
    std::uint32_t delivery_class() const override { return ordered; }
    void write(tvx::ByteCursor&) const override {}
    void read(tvx::ByteCursor&) override {}
    void execute(PeerConnection&, tvx::TransmissionPacket&) override { ++runs(); }
};

// A session stand-in: a stepped clock, the datagrams its connections sent,
// and its loopback connection.
class TestHost final : public tvx::PeerHost
{
  public:
    float now() const override { return time; }
    void send_datagram(const PeerAddress& address, const std::uint8_t* bytes, std::uint32_t size) override
    {
        sent.emplace_back(address, std::vector<std::uint8_t>(bytes, bytes + size));
    }
    PeerConnection& loopback_sender() override
    {
        if (!loopback)
            loopback = std::make_unique<PeerConnection>(*this, tvx::loopback_address(0));
        return *loopback;
    }
    const tvx::NetworkRateSettings& rate_settings() const override { return rates; }

    float time = 0.0f;
    tvx::NetworkRateSettings rates;
    std::vector<std::pair<PeerAddress, std::vector<std::uint8_t>>> sent;
    std::unique_ptr<PeerConnection> loopback;
};

class PeerConnectionTest : public ::testing::Test
{
  protected:
    static void SetUpTestSuite()
    {
        tvx::Packet::register_type(200, [] { return static_cast<tvx::Packet*>(new LoggedUnreliable()); });
        tvx::Packet::register_type(201, [] { return static_cast<tvx::Packet*>(new LoggedReliable()); });
        tvx::Packet::register_type(202, [] { return static_cast<tvx::Packet*>(new LoggedOrdered()); });
        tvx::Packet::register_type(203, [] { return static_cast<tvx::Packet*>(new LoggedTracked()); });
        tvx::Packet::register_type(204, [] { return static_cast<tvx::Packet*>(new EmptyOrdered()); });
    }
    static void TearDownTestSuite()
    {
        for (std::uint32_t id : {200u, 201u, 202u, 203u, 204u})
            tvx::Packet::register_type(id, nullptr);
    }
    void SetUp() override { packet_log().clear(); }
    void TearDown() override
    {
        a.reset();
        b.reset();
        tvx::DeferredReleaseList::release_all();
    }

    // Steps both sides' clocks and frame steps, delivering what each sent
    // unless the test drops it.
    void frame(float step = 1.0f / 30.0f, bool deliver_to_b = true, bool deliver_to_a = true)
    {
        host_a.time += step;
        host_b.time += step;
        a->update();
        b->update();
        exchange(deliver_to_b, deliver_to_a);
        a->expire_acknowledgements();
        b->expire_acknowledgements();
        tvx::DeferredReleaseList::release_all();
    }
    void exchange(bool deliver_to_b = true, bool deliver_to_a = true)
    {
        auto to_b = std::move(host_a.sent);
        auto to_a = std::move(host_b.sent);
        host_a.sent.clear();
        host_b.sent.clear();
        if (deliver_to_b)
            for (auto& [address, bytes] : to_b)
                b->receive_datagram(bytes.data(), static_cast<std::uint32_t>(bytes.size()));
        if (deliver_to_a)
            for (auto& [address, bytes] : to_a)
                a->receive_datagram(bytes.data(), static_cast<std::uint32_t>(bytes.size()));
    }

    TestHost host_a, host_b;
    std::unique_ptr<PeerConnection> a =
        std::make_unique<PeerConnection>(host_a, PeerAddress::ipv4(10, 0, 0, 2, 5));
    std::unique_ptr<PeerConnection> b =
        std::make_unique<PeerConnection>(host_b, PeerAddress::ipv4(10, 0, 0, 1, 5));
};

std::vector<std::uint8_t> encoding_of(tvx::Packet& packet)
{
    const std::uint8_t* bytes = packet.encoded_bytes();
    return std::vector<std::uint8_t>(bytes, bytes + packet.byte_size());
}

TEST_F(PeerConnectionTest, TransportPacketsEncodeAndNameThemselves)
{
    struct Case
    {
        tvx::Packet* packet;
        std::vector<std::uint8_t> bytes;
        bool acknowledge;
        const char* name;
    };
    const Case cases[] = {
        {new tvx::AcknowledgePacket(258), {0x02, 0x01}, false, "[AcknowledgePacket 258]"},
        {new tvx::ReliableIdPacket(7), {0x07, 0x00}, false, "[ReliableIdPacket 7]"},
        {new tvx::OrderedSeqnoPacket(65535), {0xFF, 0xFF}, false, "[OrderedSeqnoPacket 65535]"},
        {new tvx::DebugStringPacket("abc"), {0x03, 'a', 'b', 'c'}, true, "[DebugStringPacket abc]"},
        {new tvx::PingPacket(), {}, true, "[PingPacket]"},
        {new tvx::WantsToSendOrderedPacket(), {}, true, "[WantsToSendOrderedPacket]"},
        {new tvx::CannotReceiveOrderedPacket(), {}, true, "[CannotReceiveOrderedPacket]"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(encoding_of(*c.packet), c.bytes) << c.name;
        EXPECT_EQ(c.packet->wants_acknowledgement(), c.acknowledge) << c.name;
        EXPECT_EQ(tvx::debug_name_of(*c.packet), c.name);
        // Read back through the factory, the same bytes.
        tvx::Packet* copy = tvx::Packet::create(c.packet->type_id());
        ASSERT_NE(copy, nullptr) << c.name;
        tvx::ByteCursor cursor(c.bytes.data(), c.bytes.size());
        EXPECT_EQ(copy->read_counted(cursor), static_cast<std::int32_t>(c.bytes.size())) << c.name;
        EXPECT_TRUE(copy->same_encoding(*c.packet)) << c.name;
    }
    EXPECT_EQ(tvx::Packet::create(26), nullptr);
    EXPECT_EQ(tvx::Packet::create(255), nullptr);

    // Cut payloads are refused without reading past the end.
    const std::uint8_t cut[] = {0x05, 'a', 'b'};
    tvx::ByteCursor text(cut, sizeof cut);
    EXPECT_THROW((new tvx::DebugStringPacket())->read(text), tvx::UnpackError);
    tvx::ByteCursor one(cut, 1);
    EXPECT_THROW((new tvx::AcknowledgePacket())->read(one), tvx::UnpackError);
    EXPECT_EQ(one.used(), 0u);
}

TEST_F(PeerConnectionTest, SequenceNumbersSkipTheMatchmakingMarkersAndWrap)
{
    a->ordered_channel_opened(); // no handshake packet in every datagram
    std::vector<std::uint16_t> numbers;
    for (int i = 0; i < 65536; ++i) {
        a->build_datagram(1000000);
        const auto& bytes = host_a.sent.back().second;
        numbers.push_back(static_cast<std::uint16_t>(bytes[0] | bytes[1] << 8));
        host_a.sent.clear();
    }
    EXPECT_EQ(numbers[0], 1);
    const auto after = [&numbers](std::uint16_t n) {
        const auto at = std::find(numbers.begin(), numbers.end(), n);
        return at + 1 == numbers.end() ? -1 : int(*(at + 1));
    };
    EXPECT_EQ(after(65021), 65023);
    EXPECT_EQ(after(64764), 64766);
    EXPECT_EQ(after(65535), 0);
    EXPECT_EQ(std::count(numbers.begin(), numbers.end(), 0xFDFE), 0);
    EXPECT_EQ(std::count(numbers.begin(), numbers.end(), 0xFCFD), 0);
}

TEST_F(PeerConnectionTest, TheHandshakeOpensTheOrderedChannelAndPacketsArriveInOrder)
{
    // Nothing queued: no datagram at all, not even a ping.
    host_a.time = 5.0f;
    a->update();
    EXPECT_TRUE(host_a.sent.empty());

    ASSERT_TRUE(a->send(new LoggedOrdered("o1")));
    ASSERT_TRUE(a->send(new LoggedReliable("r1")));
    ASSERT_TRUE(a->send(new LoggedOrdered("o2")));
    ASSERT_TRUE(a->send(new LoggedTracked("u1")));
    EXPECT_EQ(a->history_size(), 3u);
    for (int i = 0; i < 10 && !a->ordered_channel_open(); ++i)
        frame();
    EXPECT_TRUE(b->ordered_channel_accepted());
    EXPECT_TRUE(a->ordered_channel_open());
    for (int i = 0; i < 4; ++i)
        frame();
    // The unreliable packet went at once; the others once the channel opened.
    const std::vector<std::string> expected{"u1", "ack u1", "r1", "o1", "o2", "ack r1", "ack o1", "ack o2"};
    EXPECT_EQ(packet_log(), expected);
    EXPECT_TRUE(a->reliable_sender().groups().empty());
    EXPECT_TRUE(a->ordered_sender().groups().empty());
}

TEST_F(PeerConnectionTest, UnacknowledgedGroupsAreResentAndDuplicatesRunOnce)
{
    a->ordered_channel_opened();
    b->accept_ordered_channel();
    a->send(new LoggedReliable("r"));
    a->send(new LoggedOrdered("o"));
    // The first datagram arrives but its acknowledgement is lost; the groups
    // go again after the resend delay and arrive twice.
    frame(0.01f, true, false);
    EXPECT_EQ(packet_log(), (std::vector<std::string>{"r", "o"}));
    int resends = 0;
    for (int i = 0; i < 6; ++i) {
        a->update();
        b->update();
        // Pings and acknowledgements are a few bytes; a resent group more.
        for (const auto& [address, bytes] : host_a.sent)
            resends += bytes.size() > 8 ? 1 : 0;
        exchange(true, i >= 4);
    }
    EXPECT_GE(resends, 1);
    EXPECT_EQ(packet_log(), (std::vector<std::string>{"r", "o", "ack r", "ack o"}));
}

TEST_F(PeerConnectionTest, ATooLargeReliablePacketWaitsOnlyInTheOrderedChannel)
{
    a->ordered_channel_opened();
    b->accept_ordered_channel();
    const std::string big(1200, 'b');
    a->send(new LoggedReliable(big));
    a->send(new LoggedReliable("small-r"));
    a->send(new LoggedOrdered(big));
    a->send(new LoggedOrdered("small-o"));
    // A datagram with 300 bytes left for reliable traffic: the reliable
    // channel passes the small packet ahead; the ordered one holds it back.
    a->build_datagram(300);
    exchange();
    EXPECT_EQ(packet_log(), (std::vector<std::string>{"small-r"}));
    frame();
    frame();
    ASSERT_EQ(packet_log().size(), 4u + 4u);
    std::vector<std::string> executed;
    for (const std::string& entry : packet_log())
        if (entry.rfind("ack ", 0) != 0)
            executed.push_back(entry.size() > 20 ? "big" : entry);
    EXPECT_EQ(executed, (std::vector<std::string>{"small-r", "big", "big", "small-o"}));
}

TEST_F(PeerConnectionTest, PacketsNoDatagramHoldsAreRefusedAtSend)
{
    EXPECT_FALSE(a->send(new LoggedReliable(std::string(PeerConnection::largest_payload - 1, 'x'))));
    EXPECT_TRUE(a->send(new LoggedReliable(std::string(PeerConnection::largest_payload - 2, 'x'))));
    EXPECT_FALSE(a->send(new LoggedUnreliable(std::string(5000, 'x')))); // past the encoding buffer
    a->ordered_channel_opened();
    b->accept_ordered_channel();
    a->send(new LoggedUnreliable("u"));
    // The largest packet still fits beside a ping and its group header.
    host_a.time = 10.0f;
    a->update();
    EXPECT_FALSE(a->reliable_sender().has_pending());
    exchange();
    EXPECT_EQ(packet_log().size(), 2u);
}

TEST_F(PeerConnectionTest, LoopbackPeersRunPacketsAtOnceAndBroadcastPeersTakeOnlyUnreliable)
{
    TestHost host;
    PeerConnection loopback(host, tvx::loopback_address(9));
    loopback.send(new LoggedReliable("here"));
    EXPECT_EQ(packet_log(), (std::vector<std::string>{"here"}));
    loopback.update();
    EXPECT_TRUE(host.sent.empty());

    PeerConnection broadcast(host, PeerAddress::ipv4(192, 168, 1, 255, 9));
    EXPECT_FALSE(broadcast.send(new LoggedReliable("no")));
    EXPECT_TRUE(broadcast.send(new LoggedUnreliable("yes")));
    broadcast.update();
    ASSERT_EQ(host.sent.size(), 1u);
    // No handshake packet to a broadcast address: sequence number, then the
    // packet (type 200, length 3, "yes").
    const std::vector<std::uint8_t> expected{1, 0, 200, 3, 0, 'y', 'e', 's'};
    EXPECT_EQ(host.sent[0].second, expected);
}

TEST_F(PeerConnectionTest, ReceivedDatagramsThatDoNotParse)
{
    const std::uint8_t short_one[] = {1};
    EXPECT_THROW(b->receive_datagram(short_one, 1), tvx::UnpackError);
    const std::uint8_t empty[] = {1, 0};
    EXPECT_NO_THROW(b->receive_datagram(empty, 2));
    // An unknown type stops the parse: what came before ran, nothing is
    // acknowledged.
    const std::uint8_t unknown[] = {2, 0, 200, 1, 0, 'x', 99, 200, 1, 0, 'y'};
    b->receive_datagram(unknown, sizeof unknown);
    EXPECT_EQ(packet_log(), (std::vector<std::string>{"x"}));
    // A payload that runs past the end leaves at once, unacknowledged.
    const std::uint8_t cut[] = {3, 0, 15, 200, 9, 0, 'z'};
    EXPECT_THROW(b->receive_datagram(cut, sizeof cut), tvx::UnpackError);
    b->update();
    EXPECT_TRUE(host_b.sent.empty());
    // A ping alone is acknowledged.
    const std::uint8_t ping[] = {4, 0, 15};
    b->receive_datagram(ping, sizeof ping);
    b->update();
    ASSERT_EQ(host_b.sent.size(), 1u);
    EXPECT_EQ(host_b.sent[0].second, (std::vector<std::uint8_t>{1, 0, 22, 0, 4, 0}));
}

TEST_F(PeerConnectionTest, AFreshReceiverMakesTheSenderReplayItsLastTenSeconds)
{
    for (int i = 0; i < 10 && !a->ordered_channel_open(); ++i)
        frame();
    a->send(new LoggedOrdered("before"));
    for (int i = 0; i < 10 && !a->ordered_channel_open(); ++i)
        frame();
    for (int i = 0; i < 5; ++i)
        frame();
    ASSERT_EQ(packet_log(), (std::vector<std::string>{"before", "ack before"}));
    // The other side restarts: its new connection has not accepted the
    // channel and answers CannotReceiveOrdered; everything of the last ten
    // seconds arrives again, in order.
    b = std::make_unique<PeerConnection>(host_b, PeerAddress::ipv4(10, 0, 0, 1, 5));
    a->send(new LoggedOrdered("after"));
    for (int i = 0; i < 30; ++i)
        frame();
    std::vector<std::string> executed;
    for (const std::string& entry : packet_log())
        if (entry.rfind("ack ", 0) != 0)
            executed.push_back(entry);
    EXPECT_EQ(executed, (std::vector<std::string>{"before", "before", "after"}));
    EXPECT_TRUE(a->ordered_channel_open());
}

TEST_F(PeerConnectionTest, RoundTripsAndLostUnreliablePackets)
{
    a->send(new LoggedTracked("u"));
    host_a.time = host_b.time = 2.0f;
    a->update();
    host_a.time = 2.25f;
    host_b.time = 2.25f;
    exchange();
    b->update();
    exchange();
    ASSERT_EQ(a->ping_tracker().samples().size(), 1u);
    EXPECT_EQ(a->average_ping(), 250u);

    // Unacknowledged for more than two seconds: lost.
    a->send(new LoggedTracked("gone"));
    a->update();
    host_a.sent.clear();
    host_a.time = 4.2f;
    a->expire_acknowledgements();
    EXPECT_EQ(packet_log().back(), "ack u");
    host_a.time = 4.3f;
    a->expire_acknowledgements();
    EXPECT_EQ(packet_log().back(), "lost gone");
}

TEST(PacketChannels, DuplicateWindowSlidesBy32Ids)
{
    tvx::DuplicateWindow window;
    EXPECT_FALSE(window.check_and_set(5));
    EXPECT_TRUE(window.check_and_set(5));
    EXPECT_FALSE(window.check_and_set(799));
    EXPECT_EQ(window.base(), 0);
    EXPECT_FALSE(window.check_and_set(800)); // slides one word
    EXPECT_EQ(window.base(), 32);
    EXPECT_FALSE(window.check_and_set(5)); // below the base: far ahead, slides over and is new
    EXPECT_TRUE(window.check_and_set(5));
    EXPECT_EQ(window.base(), 64768);
}

TEST_F(PeerConnectionTest, OrderedGroupsAheadWaitForTheGapAndStaleOnesAreDropped)
{
    tvx::OrderedPacketReceiver receiver;
    const auto arrive = [&](std::uint16_t group, const char* text) {
        receiver.begin_group(group);
        tvx::Held<tvx::TransmissionPacket> packet(new tvx::TransmissionPacket(new LoggedOrdered(text)));
        receiver.receive(*packet, *a);
        receiver.deliver(*a);
    };
    // A new receiver drops until its first group header.
    receiver.receive(*tvx::Held<tvx::TransmissionPacket>(new tvx::TransmissionPacket(new LoggedOrdered("x"))),
                     *a);
    arrive(2, "two");
    arrive(2, "two again"); // a resend of a group already held
    arrive(1000, "far");
    arrive(1, "one");
    EXPECT_TRUE(packet_log().empty());
    arrive(0, "zero");
    EXPECT_EQ(packet_log(), (std::vector<std::string>{"zero", "one", "two"}));
    EXPECT_EQ(receiver.expected(), 3);
    EXPECT_EQ(receiver.buffered_groups(), 0u);
    arrive(1, "stale");
    EXPECT_EQ(packet_log().size(), 3u);
}

// A datagram of one ordered group: sequence number, group header, then
// packets of 202 (LoggedOrdered) with texts of the given length.
std::vector<std::uint8_t> ordered_datagram(std::uint16_t sequence, std::uint16_t group, int packets,
                                           std::size_t text_length)
{
    std::vector<std::uint8_t> bytes{static_cast<std::uint8_t>(sequence),
                                    static_cast<std::uint8_t>(sequence >> 8), 2,
                                    static_cast<std::uint8_t>(group), static_cast<std::uint8_t>(group >> 8)};
    for (int i = 0; i < packets; ++i) {
        bytes.push_back(202);
        bytes.push_back(static_cast<std::uint8_t>(text_length));
        bytes.push_back(static_cast<std::uint8_t>(text_length >> 8));
        bytes.insert(bytes.end(), text_length, static_cast<std::uint8_t>('a' + i % 26));
    }
    return bytes;
}

// The acknowledgements a connection has queued to send.
std::size_t acknowledgements_queued(PeerConnection& connection)
{
    std::size_t count = 0;
    for (tvx::PacketSender* sender : {&connection.control_sender(), &connection.unreliable_sender()})
        for (const auto& packet : sender->queue())
            count += packet->packet->type_id() == 0 ? 1 : 0;
    return count;
}

// A peer that only ever sends groups ahead of the one expected fills the
// buffer for early groups up to its limit and no further: each group beyond
// it is dropped and its datagram goes unacknowledged, while every group that
// is held, and a resend of one held, is acknowledged. Nothing is executed
// before the gap closes; then every held group runs once, in order.
TEST_F(PeerConnectionTest, EarlyGroupsPastTheBufferAreNeitherKeptNorAcknowledged)
{
    b->accept_ordered_channel();
    // 10 packets of 144 bytes a datagram, 1470 bytes a group.
    constexpr int per_group = 10;
    constexpr std::size_t text = 141;
    constexpr std::size_t group_cost = tvx::OrderedPacketReceiver::group_cost +
                                       per_group * (tvx::OrderedPacketReceiver::packet_overhead + text + 2);
    std::uint16_t sequence = 1;
    const auto arrive = [&](std::uint16_t group) {
        const std::size_t before = acknowledgements_queued(*b);
        const auto bytes = ordered_datagram(sequence++, group, per_group, text);
        b->receive_datagram(bytes.data(), static_cast<std::uint32_t>(bytes.size()));
        return acknowledgements_queued(*b) - before;
    };
    const std::size_t fit = tvx::OrderedPacketReceiver::buffer_limit / group_cost;
    ASSERT_LT(fit, 990u);
    for (std::uint16_t group = 1; group <= fit; ++group)
        ASSERT_EQ(arrive(group), 1u) << "group " << group;
    EXPECT_EQ(b->ordered_receiver().buffered_bytes(), fit * group_cost);
    EXPECT_GT(b->ordered_receiver().buffered_bytes() + group_cost, tvx::OrderedPacketReceiver::buffer_limit);
    for (std::uint16_t group = static_cast<std::uint16_t>(fit + 1); group < 990; ++group)
        ASSERT_EQ(arrive(group), 0u) << "group " << group;
    // Resends of what is held are acknowledged; the others still are not.
    EXPECT_EQ(arrive(3), 1u);
    EXPECT_EQ(arrive(static_cast<std::uint16_t>(fit + 1)), 0u);
    EXPECT_EQ(b->ordered_receiver().buffered_groups(), fit);
    EXPECT_EQ(b->ordered_receiver().buffered_packets(), fit * per_group);
    EXPECT_EQ(b->ordered_receiver().buffered_bytes(), fit * group_cost);
    EXPECT_TRUE(packet_log().empty());

    // The gap closes: group 0 and every held group run, each once.
    EXPECT_EQ(arrive(0), 1u);
    EXPECT_EQ(packet_log().size(), (fit + 1) * per_group);
    EXPECT_EQ(b->ordered_receiver().expected(), fit + 1);
    EXPECT_EQ(b->ordered_receiver().buffered_bytes(), 0u);
    // The group not kept comes again and is taken now.
    EXPECT_EQ(arrive(static_cast<std::uint16_t>(fit + 1)), 1u);
    EXPECT_EQ(packet_log().size(), (fit + 2) * per_group);
    EXPECT_EQ(arrive(static_cast<std::uint16_t>(fit + 1)), 1u); // stale now
    EXPECT_EQ(packet_log().size(), (fit + 2) * per_group);
}

// A group 1000 or more ahead of the expected id is dropped, but it has not
// run: its datagram goes unacknowledged, so that it comes again and runs
// once the gap has closed near enough. A resend of a group delivered long
// before (behind by 1000 or more) is dropped and acknowledged, and never
// runs again.
TEST_F(PeerConnectionTest, GroupsPastTheHorizonAheadComeAgainAndOnesBehindAreDone)
{
    b->accept_ordered_channel();
    std::uint16_t sequence = 1;
    const auto arrive = [&](std::uint16_t group) {
        const std::size_t before = acknowledgements_queued(*b);
        const auto bytes = ordered_datagram(sequence++, group, 1, 8);
        b->receive_datagram(bytes.data(), static_cast<std::uint32_t>(bytes.size()));
        return acknowledgements_queued(*b) - before;
    };
    const tvx::OrderedPacketReceiver& receiver = b->ordered_receiver();
    // Far ahead: 1000, 1500 and 32767 ahead are not kept and not acknowledged.
    EXPECT_EQ(arrive(1000), 0u);
    EXPECT_EQ(arrive(1500), 0u);
    EXPECT_EQ(arrive(32767), 0u);
    EXPECT_EQ(receiver.buffered_groups(), 0u);
    EXPECT_TRUE(packet_log().empty());
    // Groups 0 .. 999 run in turn; then 1000 comes again and runs.
    for (std::uint16_t group = 0; group < 1000; ++group)
        ASSERT_EQ(arrive(group), 1u) << "group " << group;
    EXPECT_EQ(packet_log().size(), 1000u);
    EXPECT_EQ(arrive(1000), 1u);
    EXPECT_EQ(packet_log().size(), 1001u);
    EXPECT_EQ(receiver.expected(), 1001);
    // Behind: a resend of group 0 (1001 behind) and one half the id space
    // away count as done: acknowledged, not run again.
    EXPECT_EQ(arrive(0), 1u);
    EXPECT_EQ(arrive(static_cast<std::uint16_t>(1001 + 0x8000)), 1u);
    EXPECT_EQ(packet_log().size(), 1001u);
    EXPECT_EQ(receiver.expected(), 1001);
}

// A hostile peer that sends only early groups of payload-free ordered
// packets, nearly 3000 to a datagram, makes the receiver hold no more
// packets than its limit pays for: each held packet is charged what it takes
// in memory, not the byte it took on the wire. A group that outgrows the
// buffer part way is let go whole and its datagram goes unacknowledged; once
// the gap closes every held packet runs once and the rest come again.
TEST_F(PeerConnectionTest, TinyEarlyPacketsAreChargedWhatTheyHoldInMemory)
{
    b->accept_ordered_channel();
    EmptyOrdered::runs() = 0;
    constexpr int per_group = 2900;
    std::uint16_t sequence = 1;
    const auto arrive = [&](std::uint16_t group) {
        std::vector<std::uint8_t> bytes{
            static_cast<std::uint8_t>(sequence), static_cast<std::uint8_t>(sequence >> 8), 2,
            static_cast<std::uint8_t>(group), static_cast<std::uint8_t>(group >> 8)};
        bytes.insert(bytes.end(), per_group, 204);
        ++sequence;
        const std::size_t before = acknowledgements_queued(*b);
        b->receive_datagram(bytes.data(), static_cast<std::uint32_t>(bytes.size()));
        tvx::DeferredReleaseList::release_all();
        return acknowledgements_queued(*b) - before;
    };
    const tvx::OrderedPacketReceiver& receiver = b->ordered_receiver();
    constexpr std::size_t most =
        tvx::OrderedPacketReceiver::buffer_limit / tvx::OrderedPacketReceiver::packet_overhead;
    std::vector<std::size_t> acknowledged;
    for (std::uint16_t group = 1; group <= 20; ++group) {
        acknowledged.push_back(arrive(group));
        ASSERT_LE(receiver.buffered_packets(), most) << "group " << group;
        ASSERT_LE(receiver.buffered_bytes(), tvx::OrderedPacketReceiver::buffer_limit) << "group " << group;
    }
    const std::size_t kept = receiver.buffered_groups();
    ASSERT_GE(kept, 1u);
    ASSERT_LT(kept, 20u);
    EXPECT_EQ(receiver.buffered_packets(), kept * per_group);
    std::vector<std::size_t> expected(20, 0);
    std::fill(expected.begin(), expected.begin() + static_cast<std::ptrdiff_t>(kept), 1);
    EXPECT_EQ(acknowledged, expected);
    EXPECT_EQ(EmptyOrdered::runs(), 0);

    // The gap closes; the groups not kept come again and run in turn.
    EXPECT_EQ(arrive(0), 1u);
    EXPECT_EQ(EmptyOrdered::runs(), static_cast<int>((kept + 1) * per_group));
    EXPECT_EQ(receiver.buffered_bytes(), 0u);
    for (std::uint16_t group = static_cast<std::uint16_t>(kept + 1); group <= 20; ++group)
        EXPECT_EQ(arrive(group), 1u) << "group " << group;
    EXPECT_EQ(EmptyOrdered::runs(), 21 * per_group);
    EXPECT_EQ(receiver.expected(), 21u);
}

} // namespace
