#include "network/network.h"
#include "network/rpc.h"
#include "script/member_factory.h"
#include "script/script_bound.h"

#include "utility/deferred_release_list.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <fstream>
#include <functional>
#include <map>
#include <netinet/in.h>
#include <numeric>
#include <random>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using tvx::Network;
using tvx::PeerAddress;

// An in-memory network: endpoints bound to an address receive what others
// send to it. Every nth datagram can be delivered twice.
struct MemoryNet
{
    struct Inbox
    {
        std::deque<std::pair<plat::Ipv4Endpoint, std::vector<std::uint8_t>>> datagrams;
    };
    std::map<std::pair<std::array<std::uint8_t, 4>, std::uint16_t>, Inbox> inboxes;
    int duplicate_every = 0;
    int sent = 0;
    // When set, a datagram it answers true for is lost on the way.
    std::function<bool(const plat::Ipv4Endpoint& to, const std::vector<std::uint8_t>& bytes)> lose;
};

class MemoryEndpoint final : public plat::DatagramEndpoint
{
  public:
    explicit MemoryEndpoint(MemoryNet& net) : net_(net) {}
    bool bind(const plat::Ipv4Endpoint& local, std::string&) override
    {
        local_ = local;
        net_.inboxes[{local.octets, local.port}];
        return true;
    }
    plat::DatagramResult send_to(const plat::Ipv4Endpoint& to, const void* bytes, std::size_t size) override
    {
        plat::DatagramResult result;
        result.status = plat::DatagramStatus::done;
        result.size = size;
        const auto inbox = net_.inboxes.find({to.octets, to.port});
        if (inbox == net_.inboxes.end())
            return result; // nobody listens: gone
        const auto* data = static_cast<const std::uint8_t*>(bytes);
        if (net_.lose && net_.lose(to, std::vector<std::uint8_t>(data, data + size)))
            return result;
        const int copies = net_.duplicate_every > 0 && ++net_.sent % net_.duplicate_every == 0 ? 2 : 1;
        for (int i = 0; i < copies; ++i)
            inbox->second.datagrams.emplace_back(local_, std::vector<std::uint8_t>(data, data + size));
        return result;
    }
    plat::DatagramResult receive(void* buffer, std::size_t capacity) override
    {
        plat::DatagramResult result;
        auto& inbox = net_.inboxes[{local_.octets, local_.port}].datagrams;
        if (inbox.empty()) {
            result.status = plat::DatagramStatus::would_block;
            return result;
        }
        auto [from, bytes] = std::move(inbox.front());
        inbox.pop_front();
        result.has_sender = true;
        result.sender = from;
        if (bytes.size() > capacity) {
            result.status = plat::DatagramStatus::truncated;
            return result;
        }
        std::memcpy(buffer, bytes.data(), bytes.size());
        result.status = plat::DatagramStatus::done;
        result.size = bytes.size();
        return result;
    }

  private:
    MemoryNet& net_;
    plat::Ipv4Endpoint local_;
};

// Messages the sessions exchange: a sender name and a number; each arrival
// is logged per receiving session.
std::map<std::string, std::vector<int>>& arrivals()
{
    static std::map<std::string, std::vector<int>> log;
    return log;
}

// The numbers 0 .. count - 1: what arrives of count messages sent in turn.
std::vector<int> first_numbers(int count)
{
    std::vector<int> numbers(static_cast<std::size_t>(count));
    std::iota(numbers.begin(), numbers.end(), 0);
    return numbers;
}

template <std::uint32_t Id, std::uint32_t Class> class CountedPacket : public tvx::Packet
{
  public:
    CountedPacket() = default;
    CountedPacket(std::string to_, int number_) : to(std::move(to_)), number(number_) {}
    std::uint32_t type_id() const override { return Id; }
    std::uint32_t delivery_class() const override { return Class; }
    void write(tvx::ByteCursor& cursor) const override
    {
        cursor.put_u8(static_cast<std::uint8_t>(to.size()));
        cursor.put(to.data(), to.size());
        cursor.put_u32(static_cast<std::uint32_t>(number));
    }
    void read(tvx::ByteCursor& cursor) override
    {
        const std::size_t size = cursor.take_u8();
        cursor.need(size);
        to.assign(reinterpret_cast<const char*>(cursor.current), size);
        cursor.current += size;
        number = static_cast<int>(cursor.take_u32());
    }
    void execute(tvx::PeerConnection&, tvx::TransmissionPacket&) override
    {
        arrivals()[to].push_back(number);
    }

    std::string to;
    int number = 0;
};

using CountedMessage = CountedPacket<210, tvx::Packet::ordered>;
using CountedNotice = CountedPacket<212, tvx::Packet::unreliable>;

// A packet whose execution fails the way a broken remote call would.
class FailingPacket : public tvx::Packet
{
  public:
    std::uint32_t type_id() const override { return 211; }
    void write(tvx::ByteCursor&) const override {}
    void read(tvx::ByteCursor&) override {}
    void execute(tvx::PeerConnection&, tvx::TransmissionPacket&) override
    {
        throw std::range_error("no such statistics block");
    }
};

struct RecordingHooks : tvx::NetworkHooks
{
    void matchmaking_query(const tvx::Datagram& d) override
    {
        matchmaking.push_back("query " + std::to_string(d.size));
    }
    void matchmaking_negotiation(const tvx::Datagram& d) override
    {
        matchmaking.push_back("nat " + std::to_string(d.size));
    }
    void lost(const std::string& event, const PeerAddress& address) override
    {
        losses.push_back(event + " " + tvx::UDPSocket::address_to_string(address));
    }
    std::vector<std::string> matchmaking;
    std::vector<std::string> losses;
};

// A script receiver of losses: each callback's name and the peer set's
// address are written down, then `react` may act as a script would.
class LossReceiver : public tvx::script::ScriptBound<LossReceiver>
{
  public:
    static constexpr std::uint32_t script_class_id = 0x1055E7A1;
    static constexpr const char* script_class_name = "LossReceiver";
    static void register_members(tvx::script::MemberTable& table)
    {
        tvx::script::add_member(table, "lost_peer", [](LossReceiver& r, tvx::script::ScriptValue peers) {
            r.heard("lost_peer", peers);
        });
        tvx::script::add_member(table, "lost_server", [](LossReceiver& r, tvx::script::ScriptValue peers) {
            r.heard("lost_server", peers);
        });
        tvx::script::add_member(table, "lost_client", [](LossReceiver& r, tvx::script::ScriptValue peers) {
            r.heard("lost_client", peers);
        });
    }
    void heard(const std::string& event, const tvx::script::ScriptValue& peers)
    {
        auto* part = peers.type()->cast_to_class_id(peers.payload(), tvx::RPCCaller::script_class_id);
        auto* caller = static_cast<tvx::RPCCaller*>(part);
        ASSERT_NE(caller, nullptr);
        ASSERT_EQ(caller->addresses().size(), 1u);
        const PeerAddress address = caller->addresses()[0];
        heard_at.push_back(time != nullptr ? *time : 0.0f);
        events.push_back(event + " " + tvx::UDPSocket::address_to_string(address));
        if (react)
            react(event, address);
    }
    std::vector<std::string> events;
    std::vector<float> heard_at;
    const float* time = nullptr;
    std::function<void(const std::string&, const PeerAddress&)> react;
};

class NetworkSessionTest : public ::testing::Test
{
  protected:
    static void SetUpTestSuite()
    {
        tvx::Packet::register_type(210, [] { return static_cast<tvx::Packet*>(new CountedMessage()); });
        tvx::Packet::register_type(211, [] { return static_cast<tvx::Packet*>(new FailingPacket()); });
        tvx::Packet::register_type(212, [] { return static_cast<tvx::Packet*>(new CountedNotice()); });
    }
    static void TearDownTestSuite()
    {
        tvx::Packet::register_type(210, nullptr);
        tvx::Packet::register_type(211, nullptr);
        tvx::Packet::register_type(212, nullptr);
    }
    void SetUp() override { arrivals().clear(); }
    void TearDown() override { tvx::DeferredReleaseList::release_all(); }

    std::unique_ptr<Network> make_session(const PeerAddress& address)
    {
        auto session = std::make_unique<Network>([this] { return time; },
                                                 [this] { return std::make_unique<MemoryEndpoint>(net); });
        session->socket().set_bind_address(
            {address.bytes[4], address.bytes[5], address.bytes[6], address.bytes[7]});
        session->socket().bind(address.port());
        return session;
    }
    // A session on a real socket at 127.0.0.<last_octet> (a loopback
    // address other than 127.0.0.1, which a session takes for itself), on a
    // port nobody holds there.
    std::unique_ptr<Network> real_session(std::uint8_t last_octet);
    // One frame of every session that is not silent.
    void frame(const std::vector<Network*>& sessions)
    {
        time += 1.0f / 60.0f;
        for (Network* session : sessions)
            session->update();
        tvx::DeferredReleaseList::release_all();
    }

    float time = 0.0f;
    MemoryNet net;
    const PeerAddress server_address = PeerAddress::ipv4(10, 0, 0, 1, 4000);
    const PeerAddress client_address = PeerAddress::ipv4(10, 0, 0, 2, 4001);
};

TEST_F(NetworkSessionTest, TenThousandMessagesEachWayArriveOnceAndInOrderOverABadNetwork)
{
    auto host = make_session(server_address);
    auto guest = make_session(client_address);
    host->set_server();
    host->add_client(client_address);
    guest->set_client(server_address);
    for (Network* session : {host.get(), guest.get()})
        session->set_simulation(0.0f, 80.0f, 20.0f, true);
    net.duplicate_every = 7;

    constexpr int count = 10000;
    int queued = 0;
    int frames = 0;
    while ((arrivals()["guest"].size() < count || arrivals()["host"].size() < count) && frames < 20000) {
        // Feed the messages in over a few seconds, as a game would.
        for (int i = 0; i < 100 && queued < count; ++i, ++queued) {
            host->connection(client_address).send(new CountedMessage("guest", queued));
            guest->connection(server_address).send(new CountedMessage("host", queued));
        }
        frame({host.get(), guest.get()});
        ++frames;
    }
    const std::vector<int> expected = first_numbers(count);
    EXPECT_EQ(arrivals()["guest"], expected);
    EXPECT_EQ(arrivals()["host"], expected);
    EXPECT_LT(frames, 20000);
}

TEST_F(NetworkSessionTest, ASilentClientIsLostAfterItsTimeOutAndTheOthersCarryOn)
{
    const PeerAddress other_address = PeerAddress::ipv4(10, 0, 0, 3, 4002);
    auto host = make_session(server_address);
    auto quiet = make_session(client_address);
    auto other = make_session(other_address);
    RecordingHooks hooks;
    host->set_hooks(&hooks);
    host->set_server();
    host->add_client(client_address);
    host->add_client(other_address);
    quiet->set_client(server_address);
    other->set_client(server_address);
    for (int i = 0; i < 60; ++i)
        frame({host.get(), quiet.get(), other.get()});
    for (const PeerAddress& address : {client_address, other_address}) {
        host->connection(address).time_out = 10;
        host->connection(address).time_out_set_at = time;
    }
    // The quiet client stops; ten seconds after its last keep-alive (sent
    // at most two seconds before it stopped) it is lost, and stays a client
    // with a fresh connection; the other is not lost.
    const float stopped = time;
    while (hooks.losses.empty() && time < stopped + 30.0f) {
        frame({host.get(), other.get()});
        host->connection(other_address).send(new CountedMessage("other", 1));
    }
    ASSERT_EQ(hooks.losses, (std::vector<std::string>{"lost_client 10.0.0.2:4001"}));
    EXPECT_GT(time - stopped, 8.0f);
    EXPECT_LT(time - stopped, 12.5f);
    EXPECT_EQ(host->clients().size(), 2u);
    EXPECT_FALSE(arrivals()["other"].empty());
    for (int i = 0; i < 300; ++i)
        frame({host.get(), other.get()});
    EXPECT_EQ(hooks.losses.size(), 1u);
}

TEST_F(NetworkSessionTest, ReceivedDatagramsGoToTheMatchmakingClientOrTheSendersConnection)
{
    auto session = make_session(server_address);
    RecordingHooks hooks;
    session->set_hooks(&hooks);
    std::vector<std::string> debug;
    session->set_debug_output([&debug](const std::string& line) { debug.push_back(line); });
    const PeerAddress stranger = PeerAddress::ipv4(10, 0, 0, 9, 1);
    const auto arrive = [&](std::vector<std::uint8_t> bytes) {
        auto d = std::make_unique<tvx::Datagram>();
        d->address = stranger;
        d->size = static_cast<std::uint32_t>(bytes.size());
        d->bytes = bytes;
        d->bytes.push_back(0);
        session->socket().receive_queue().push_back(std::move(d));
    };
    arrive({0xFE, 0xFD});
    arrive({0xFD, 0xFC, 1, 2, 3, 4});
    arrive({0xFD, 0xFC, 1, 2, 3});                // session traffic: too short to negotiate
    arrive({0xFE});                               // session traffic: under 2 bytes
    arrive({1, 0, 211, 212, 1, 'x', 1, 0, 0, 0}); // the failing packet ends this datagram only
    arrive({2, 0, 212, 1, 'y', 2, 0, 0, 0});
    session->process_received();
    EXPECT_EQ(hooks.matchmaking, (std::vector<std::string>{"query 2", "nat 6"}));
    EXPECT_EQ(arrivals()["x"].size(), 0u);
    EXPECT_EQ(arrivals()["y"], (std::vector<int>{2}));
    ASSERT_EQ(debug.size(), 2u);
    EXPECT_NE(debug[0].find("10.0.0.9:1"), std::string::npos) << debug[0];
    EXPECT_NE(debug[1].find("no such statistics block"), std::string::npos) << debug[1];
    EXPECT_NE(session->find_connection(stranger), nullptr);
}

TEST_F(NetworkSessionTest, CleanUpDropsFailedTimedOutAndIdleStrangersButNotRolePeers)
{
    auto session = make_session(server_address);
    RecordingHooks hooks;
    session->set_hooks(&hooks);
    session->set_server();
    session->add_client(client_address); // made first: the idlest of all
    time += 1.0f;
    for (int i = 0; i < 50; ++i) {
        session->connection(PeerAddress::ipv4(10, 1, 0, static_cast<std::uint8_t>(i), 7));
        time += 0.01f;
    }
    ASSERT_EQ(session->connections().size(), 51u);
    // A failed address the session has no connection for reports nothing.
    session->socket().error_addresses().push_back(PeerAddress::ipv4(10, 9, 9, 9, 9));
    session->clean_up_connections();
    EXPECT_EQ(hooks.losses, (std::vector<std::string>{"lost_peer 10.1.0.0:7"}));
    EXPECT_NE(session->find_connection(client_address), nullptr);

    hooks.losses.clear();
    session->socket().error_addresses().push_back(client_address);
    session->clean_up_connections();
    EXPECT_EQ(hooks.losses, (std::vector<std::string>{"lost_client 10.0.0.2:4001"}));
    EXPECT_NE(session->find_connection(client_address), nullptr); // a fresh one
    EXPECT_EQ(session->clients().size(), 1u);
}

// A client added twice has two records on one connection: when that
// connection is lost, both records go on with the fresh one (units and
// statistics blocks are sent through the records' connections).
TEST_F(NetworkSessionTest, EveryRecordOfALostClientGetsTheFreshConnection)
{
    auto session = make_session(server_address);
    RecordingHooks hooks;
    session->set_hooks(&hooks);
    session->set_server();
    session->add_client(client_address);
    session->add_client(client_address);
    const tvx::PeerConnection* old_connection = session->find_connection(client_address);
    session->socket().error_addresses().push_back(client_address);
    session->clean_up_connections();
    EXPECT_EQ(hooks.losses, (std::vector<std::string>{"lost_client 10.0.0.2:4001"}));
    const tvx::PeerConnection* fresh = session->find_connection(client_address);
    ASSERT_NE(fresh, nullptr);
    ASSERT_EQ(session->clients().size(), 2u);
    for (const auto& record : session->clients()) {
        EXPECT_EQ(record.connection, fresh);
        EXPECT_NE(record.connection, old_connection);
    }

    // A session that stopped serving keeps its records, which then name no
    // connection rather than a deleted one.
    session->set_disconnected();
    session->socket().error_addresses().push_back(client_address);
    session->clean_up_connections();
    for (const auto& record : session->clients())
        EXPECT_EQ(record.connection, nullptr);
}

// The send budget starts positive and the last round long ago: what is
// queued before a session's first frame leaves in that frame, on a server
// of any bandwidth as on a client.
TEST_F(NetworkSessionTest, TheFirstFrameOfASessionHasASendRound)
{
    struct Case
    {
        const char* what;
        bool serve;
        int kbps;
    };
    const Case cases[] = {{"client", false, 0}, {"server", true, 0}, {"slow server", true, 1}};
    int port = 4100;
    for (const Case& c : cases) {
        arrivals().clear();
        const PeerAddress here = PeerAddress::ipv4(10, 0, 2, 1, static_cast<std::uint16_t>(port++));
        const PeerAddress there = PeerAddress::ipv4(10, 0, 2, 2, static_cast<std::uint16_t>(port++));
        auto sender = make_session(here);
        auto receiver = make_session(there);
        if (c.serve) {
            sender->set_server();
            sender->set_server_kbps(c.kbps);
            sender->add_client(there);
        } else {
            sender->set_client(there);
        }
        sender->connection(there).send(new CountedNotice(c.what, 1));
        frame({sender.get(), receiver.get()});
        EXPECT_EQ(arrivals()[c.what], std::vector<int>{1}) << c.what;
    }
}

TEST_F(NetworkSessionTest, ANewAddressFloodOpensOnlyAFewConnectionsAFrame)
{
    auto session = make_session(server_address);
    for (int i = 0; i < 100; ++i) {
        auto d = std::make_unique<tvx::Datagram>();
        d->address = PeerAddress::ipv4(10, 2, 0, static_cast<std::uint8_t>(i), 9);
        d->bytes = {1, 0, 0};
        d->size = 2;
        session->socket().receive_queue().push_back(std::move(d));
    }
    session->process_received();
    EXPECT_EQ(session->connections().size(), std::size_t(Network::new_connections_per_frame));
}

TEST(NetworkRates, ServerSettingsFromBandwidthAndClients)
{
    struct Case
    {
        std::int32_t kbps, clients, bytes_per_round, unit_bytes_per_round;
    };
    const Case cases[] = {
        {10000, 1, 41625, 41645},
        {10000, 4, 41500, 10333},
        {10000, 0, 41625, 41645}, // no clients counts as one
        {10, 1, 1500, 33},        // the floors
    };
    for (const Case& c : cases) {
        tvx::NetworkRateSettings settings;
        Network::compute_rate_settings(settings, c.kbps, c.clients);
        EXPECT_EQ(settings.bytes_per_round, c.bytes_per_round) << c.kbps << " " << c.clients;
        EXPECT_EQ(settings.unit_bytes_per_round, c.unit_bytes_per_round) << c.kbps << " " << c.clients;
        EXPECT_EQ(settings.reliable_bytes, 500);
        EXPECT_EQ(settings.resend_delay, 4u);
        EXPECT_EQ(settings.resend_credit, 1);
        EXPECT_FLOAT_EQ(settings.unit_position_threshold, 5.0f);
    }

    float time = 0.0f;
    MemoryNet net;
    Network session([&time] { return time; }, [&net] { return std::make_unique<MemoryEndpoint>(net); });
    session.update();
    EXPECT_EQ(session.rate_settings().bandwidth, 1000000); // not a server: the defaults
    session.set_server();
    session.update();
    EXPECT_EQ(session.rate_settings().bandwidth, 10000);
    EXPECT_EQ(session.rate_settings().resend_credit, 10000);
    EXPECT_FLOAT_EQ(session.rate_settings().unit_position_threshold, 0.0f);
    // Out-of-range bandwidths are clamped instead of stalling the session.
    session.set_server_kbps(-5);
    EXPECT_EQ(session.server_kbps(), 0);
    session.set_server_kbps(2147483647);
    EXPECT_EQ(session.server_kbps(), Network::largest_server_kbps);
    time += 100.0f;
    session.update();
    EXPECT_GT(session.send_budget(), 0);
    session.set_disconnected();
    session.update();
    EXPECT_EQ(session.rate_settings().bandwidth, 1000000);
}

// A socket of the host bound to a loopback address and a port it chose.
struct PlainSocket
{
    explicit PlainSocket(const char* address)
    {
        handle = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        ::inet_pton(AF_INET, address, &local.sin_addr);
        ::bind(handle, reinterpret_cast<sockaddr*>(&local), sizeof local);
        socklen_t length = sizeof local;
        ::getsockname(handle, reinterpret_cast<sockaddr*>(&local), &length);
        port = ntohs(local.sin_port);
    }
    ~PlainSocket() { ::close(handle); }
    void send_to(const PeerAddress& to, const std::vector<std::uint8_t>& bytes) const
    {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(to.port());
        std::memcpy(&address.sin_addr.s_addr, &to.bytes[4], 4);
        ::sendto(handle, bytes.data(), bytes.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&address),
                 sizeof address);
    }
    int handle = -1;
    int port = 0;
};

// A port free on the address right now (taken by a probe socket, then let go).
// One lost datagram followed by more ordered traffic than the receiver holds
// for early groups: the groups it cannot keep are not acknowledged, so their
// sender sends them again once the gap is closed, and every message arrives
// once and in order. The receiver never holds much more than its limit.
TEST_F(NetworkSessionTest, OrderedTrafficPastTheReceiversBufferArrivesWholeAfterALoss)
{
    auto sender = make_session(server_address);
    auto receiver = make_session(client_address);
    const std::string opener = "opener";
    sender->connection(client_address).send(new CountedMessage(opener, 0));
    for (int i = 0; i < 30 && arrivals()[opener].empty(); ++i)
        frame({sender.get(), receiver.get()});
    ASSERT_EQ(arrivals()[opener], std::vector<int>{0});

    // About 1.3 MB of 205-byte messages, 7 to a datagram; the first datagram
    // of the burst is lost.
    bool lost_one = false;
    net.lose = [&](const plat::Ipv4Endpoint& to, const std::vector<std::uint8_t>& bytes) {
        if (lost_one || to.port != client_address.port() || bytes.size() < 1000)
            return false;
        lost_one = true;
        return true;
    };
    const std::string name(195, 'm');
    constexpr int count = 6400;
    for (int i = 0; i < count; ++i)
        sender->connection(client_address).send(new CountedMessage(name, i));
    std::size_t most_held = 0;
    int frames = 0;
    while (arrivals()[name].size() < count && frames < 600) {
        frame({sender.get(), receiver.get()});
        tvx::PeerConnection* link = receiver->find_connection(server_address);
        ASSERT_NE(link, nullptr);
        most_held = std::max(most_held, link->ordered_receiver().buffered_bytes());
        ++frames;
    }
    EXPECT_TRUE(lost_one);
    const std::vector<int> expected = first_numbers(count);
    EXPECT_EQ(arrivals()[name], expected);
    EXPECT_LT(frames, 600);
    // The buffer filled to within a group of its limit, and never past it.
    EXPECT_GE(most_held, tvx::OrderedPacketReceiver::buffer_limit - 8 * 1024);
    EXPECT_LE(most_held, tvx::OrderedPacketReceiver::buffer_limit);
    // Every group is acknowledged in the end.
    for (int i = 0; i < 10; ++i)
        frame({sender.get(), receiver.get()});
    EXPECT_TRUE(sender->connection(client_address).ordered_sender().groups().empty());
    EXPECT_EQ(arrivals()[name].size(), static_cast<std::size_t>(count));
}

// A port nobody holds on the address, found by binding port 0 there.
int free_port_at(const char* address)
{
    const int probe = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    ::inet_pton(AF_INET, address, &local.sin_addr);
    ::bind(probe, reinterpret_cast<const sockaddr*>(&local), sizeof local);
    socklen_t length = sizeof local;
    ::getsockname(probe, reinterpret_cast<sockaddr*>(&local), &length);
    ::close(probe);
    return ntohs(local.sin_port);
}

std::unique_ptr<Network> NetworkSessionTest::real_session(std::uint8_t last_octet)
{
    auto session = std::make_unique<Network>([this] { return time; });
    session->socket().set_bind_address({127, 0, 0, last_octet});
    session->socket().bind(free_port_at(("127.0.0." + std::to_string(last_octet)).c_str()));
    return session;
}

// The address of a session made by real_session.
PeerAddress real_address(std::uint8_t last_octet, Network& session)
{
    return PeerAddress::ipv4(127, 0, 0, last_octet, static_cast<std::uint16_t>(session.socket().port()));
}

TEST_F(NetworkSessionTest, AFloodOfRandomDatagramsLeavesTheSessionServingItsClient)
{
    auto host = real_session(2);
    auto guest = real_session(3);
    ASSERT_NE(host->socket().port(), -1) << host->socket().bind_error();
    ASSERT_NE(guest->socket().port(), -1) << guest->socket().bind_error();
    const PeerAddress host_at = real_address(2, *host);
    const PeerAddress guest_at = real_address(3, *guest);
    host->set_server();
    host->add_client(guest_at);
    guest->set_client(host_at);

    std::vector<std::unique_ptr<PlainSocket>> attackers;
    for (const char* address : {"127.0.0.4", "127.0.0.5", "127.0.0.6", "127.0.0.7"})
        attackers.push_back(std::make_unique<PlainSocket>(address));
    std::mt19937 random(1234);
    std::uniform_int_distribution<int> byte(0, 255);
    std::uniform_int_distribution<int> length(0, 1600);
    constexpr int messages = 100;
    int sent_datagrams = 0;
    for (int frame_number = 0; frame_number < 100; ++frame_number) {
        for (int i = 0; i < 1000; ++i, ++sent_datagrams) {
            std::vector<std::uint8_t> bytes(static_cast<std::size_t>(length(random)));
            for (std::uint8_t& b : bytes)
                b = static_cast<std::uint8_t>(byte(random));
            // Some look like session traffic: a small sequence number and a
            // known packet type.
            if (bytes.size() >= 3 && i % 3 == 0) {
                bytes[1] = 0;
                bytes[2] = static_cast<std::uint8_t>(bytes[2] % 26);
            }
            attackers[static_cast<std::size_t>(i) % attackers.size()]->send_to(host_at, bytes);
        }
        if (frame_number < messages) {
            host->connection(guest_at).send(new CountedMessage("guest", frame_number));
            guest->connection(host_at).send(new CountedMessage("host", frame_number));
        }
        frame({host.get(), guest.get()});
    }
    for (int i = 0;
         i < 600 && (arrivals()["guest"].size() < messages || arrivals()["host"].size() < messages); ++i)
        frame({host.get(), guest.get()});
    const std::vector<int> expected = first_numbers(messages);
    EXPECT_EQ(arrivals()["guest"], expected);
    EXPECT_EQ(arrivals()["host"], expected);
    EXPECT_EQ(sent_datagrams, 100000);
    EXPECT_EQ(host->role(), Network::server);
    EXPECT_EQ(host->clients().size(), 1u);
    EXPECT_LE(host->connections().size(), Network::connection_limit + 1);
}

// The same over real sockets on loopback: the sender's socket loses the
// first datagram of a burst of about 1.3 MB of ordered messages (more than
// the receiver holds for early groups), and every message still arrives
// once and in order, with every group acknowledged in the end.
TEST_F(NetworkSessionTest, OrderedTrafficPastTheReceiversBufferArrivesWholeOverRealSocketsAfterALoss)
{
    auto sender = real_session(2);
    auto receiver = real_session(3);
    ASSERT_NE(sender->socket().port(), -1) << sender->socket().bind_error();
    ASSERT_NE(receiver->socket().port(), -1) << receiver->socket().bind_error();
    const PeerAddress sender_at = real_address(2, *sender);
    const PeerAddress receiver_at = real_address(3, *receiver);
    const std::string opener = "opener";
    sender->connection(receiver_at).send(new CountedMessage(opener, 0));
    for (int i = 0; i < 60 && (arrivals()[opener].empty() ||
                               !sender->connection(receiver_at).ordered_sender().groups().empty());
         ++i)
        frame({sender.get(), receiver.get()});
    ASSERT_EQ(arrivals()[opener], std::vector<int>{0});
    ASSERT_TRUE(sender->connection(receiver_at).ordered_sender().groups().empty());

    const std::string name(195, 'm');
    constexpr int count = 6400;
    for (int i = 0; i < count; ++i)
        sender->connection(receiver_at).send(new CountedMessage(name, i));
    // The next datagram the sender sends carries the burst's first group.
    sender->socket().drop_next_sends(1);
    std::size_t most_held = 0;
    int frames = 0;
    while (arrivals()[name].size() < count && frames < 1200) {
        frame({sender.get(), receiver.get()});
        tvx::PeerConnection* link = receiver->find_connection(sender_at);
        ASSERT_NE(link, nullptr);
        most_held = std::max(most_held, link->ordered_receiver().buffered_bytes());
        ++frames;
    }
    EXPECT_EQ(sender->socket().drops_pending(), 0);
    const std::vector<int> expected = first_numbers(count);
    EXPECT_EQ(arrivals()[name], expected);
    EXPECT_LT(frames, 1200);
    // The loss left a gap behind which the receiver held early groups up to
    // within a group of its limit, and never past it.
    EXPECT_GE(most_held, tvx::OrderedPacketReceiver::buffer_limit - 8 * 1024);
    EXPECT_LE(most_held, tvx::OrderedPacketReceiver::buffer_limit);
    for (int i = 0; i < 60 && !sender->connection(receiver_at).ordered_sender().groups().empty(); ++i)
        frame({sender.get(), receiver.get()});
    EXPECT_TRUE(sender->connection(receiver_at).ordered_sender().groups().empty());
    EXPECT_EQ(arrivals()[name].size(), static_cast<std::size_t>(count));
}

// Every loss the session notices reaches the script receiver's callback of
// its kind with a peer set of the lost address: a silent client (reported,
// kept with a fresh connection, reported a time-out later, then removed by
// the script), a silent server (the role stays client) and, over the
// connection limit, the idlest stranger alone.
TEST_F(NetworkSessionTest, EveryLossReachesTheScriptReceiver)
{
    const PeerAddress host_address = PeerAddress::ipv4(127, 0, 0, 2, 4100);
    const PeerAddress guest_address = PeerAddress::ipv4(127, 0, 0, 3, 4101);
    auto host = make_session(host_address);
    auto guest = make_session(guest_address);
    LossReceiver host_receiver;
    LossReceiver guest_receiver;
    host_receiver.time = &time;
    guest_receiver.time = &time;
    host->set_receiver(tvx::script::idstring(),
                       tvx::script::ScriptValue(static_cast<tvx::script::LibraryHelper*>(&host_receiver)));
    guest->set_receiver(tvx::script::idstring(),
                        tvx::script::ScriptValue(static_cast<tvx::script::LibraryHelper*>(&guest_receiver)));
    host->set_server();
    host->add_client(guest_address);
    guest->set_client(host_address);
    for (int i = 0; i < 60; ++i)
        frame({host.get(), guest.get()});
    const auto set_time_out = [this](Network& session, const PeerAddress& address) {
        session.connection(address).time_out = 10;
        session.connection(address).time_out_set_at = time;
    };
    set_time_out(*host, guest_address);
    set_time_out(*guest, host_address);
    // The host's script keeps a silent client for one more time-out, then
    // lets it go.
    host_receiver.react = [&](const std::string& event, const PeerAddress& address) {
        if (event != "lost_client")
            return;
        if (host_receiver.events.size() == 1)
            set_time_out(*host, address);
        else
            host->remove_client(address);
    };

    // The guest goes quiet.
    const float quiet = time;
    while (time < quiet + 40.0f)
        frame({host.get()});
    ASSERT_EQ(host_receiver.events,
              (std::vector<std::string>{"lost_client 127.0.0.3:4101", "lost_client 127.0.0.3:4101"}));
    EXPECT_GT(host_receiver.heard_at[0] - quiet, 8.0f);
    EXPECT_LT(host_receiver.heard_at[0] - quiet, 12.5f);
    EXPECT_GT(host_receiver.heard_at[1] - host_receiver.heard_at[0], 10.0f);
    EXPECT_LT(host_receiver.heard_at[1] - host_receiver.heard_at[0], 12.5f);
    EXPECT_TRUE(host->clients().empty());

    // Now the host goes quiet: the guest hears of its server once, stays a
    // client and keeps a fresh connection to it.
    const float silent = time;
    while (time < silent + 10.0f)
        frame({guest.get()});
    ASSERT_EQ(guest_receiver.events, (std::vector<std::string>{"lost_server 127.0.0.2:4100"}));
    EXPECT_EQ(guest->role(), Network::client);
    EXPECT_TRUE(guest->server_address() == host_address);
    EXPECT_NE(guest->find_connection(host_address), nullptr);

    // Over the connection limit only the idlest stranger is let go.
    host_receiver.events.clear();
    host->add_client(guest_address);
    for (int i = 0; i < 50; ++i) {
        host->connection(PeerAddress::ipv4(127, 0, 1, static_cast<std::uint8_t>(i), 7));
        time += 0.01f;
    }
    host->clean_up_connections();
    EXPECT_EQ(host_receiver.events, (std::vector<std::string>{"lost_peer 127.0.1.0:7"}));
    EXPECT_EQ(host->connections().size(), Network::connection_limit);
}

} // namespace

// Every session hands its packets to the handlers registered in its own
// packet table, telling them the session and the sender; a packet of one
// session never reaches another's handlers, and a type without a handler
// acts by itself again.
TEST_F(NetworkSessionTest, EachSessionHandsItsPacketsToItsOwnHandlers)
{
    const PeerAddress other_address = PeerAddress::ipv4(10, 0, 0, 3, 4002);
    auto host = make_session(server_address);
    auto first = make_session(client_address);
    auto second = make_session(other_address);
    host->set_server();
    host->add_client(client_address);
    host->add_client(other_address);
    first->set_client(server_address);
    second->set_client(server_address);

    struct Heard
    {
        Network* session;
        PeerAddress from;
        std::string to;
        int number;
        bool operator==(const Heard&) const = default;
    };
    std::vector<Heard> heard;
    std::vector<std::string> acknowledged;
    const auto record = [&heard](Network& session, tvx::PeerConnection& sender, tvx::Packet& packet,
                                 tvx::TransmissionPacket&) {
        const auto& message = static_cast<const CountedMessage&>(packet);
        heard.push_back({&session, sender.address(), message.to, message.number});
    };
    const auto record_notice = [&heard](Network& session, tvx::PeerConnection& sender, tvx::Packet& packet,
                                        tvx::TransmissionPacket&) {
        const auto& notice = static_cast<const CountedNotice&>(packet);
        heard.push_back({&session, sender.address(), notice.to, notice.number});
    };
    for (Network* client : {first.get(), second.get()}) {
        client->packet_dispatch().on_received(210, record);
        client->packet_dispatch().on_received(212, record_notice);
    }
    host->packet_dispatch().on_acknowledged(210, [&acknowledged](Network&, tvx::PeerConnection& connection,
                                                                 tvx::Packet& packet,
                                                                 tvx::TransmissionPacket&) {
        acknowledged.push_back(tvx::UDPSocket::address_to_string(connection.address()) + " " +
                               std::to_string(static_cast<const CountedMessage&>(packet).number));
    });

    host->connection(client_address).send(new CountedMessage("first", 1));
    host->connection(other_address).send(new CountedMessage("second", 2));
    host->connection(client_address).send(new CountedNotice("first", 3));
    host->connection(other_address).send(new CountedNotice("second", 4));
    for (int i = 0; i < 30; ++i)
        frame({host.get(), first.get(), second.get()});

    const auto of = [&heard](Network* session) {
        std::vector<Heard> found;
        for (const Heard& h : heard)
            if (h.session == session)
                found.push_back(h);
        std::sort(found.begin(), found.end(),
                  [](const Heard& a, const Heard& b) { return a.number < b.number; });
        return found;
    };
    EXPECT_EQ(of(first.get()), (std::vector<Heard>{{first.get(), server_address, "first", 1},
                                                   {first.get(), server_address, "first", 3}}));
    EXPECT_EQ(of(second.get()), (std::vector<Heard>{{second.get(), server_address, "second", 2},
                                                    {second.get(), server_address, "second", 4}}));
    EXPECT_EQ(heard.size(), 4u);
    EXPECT_TRUE(arrivals().empty()) << "a handled packet acted by itself as well";
    std::sort(acknowledged.begin(), acknowledged.end());
    EXPECT_EQ(acknowledged, (std::vector<std::string>{"10.0.0.2:4001 1", "10.0.0.3:4002 2"}));

    // Without its handler the second session's notices act by themselves;
    // the first session's handler is left as it was.
    second->packet_dispatch().on_received(212, {});
    heard.clear();
    host->connection(client_address).send(new CountedNotice("first", 5));
    host->connection(other_address).send(new CountedNotice("second", 6));
    for (int i = 0; i < 5; ++i)
        frame({host.get(), first.get(), second.get()});
    EXPECT_EQ(heard, (std::vector<Heard>{{first.get(), server_address, "first", 5}}));
    EXPECT_EQ(arrivals()["second"], (std::vector<int>{6}));
}

namespace {

// The most receive buffer a socket may ask this host for, in bytes.
long host_receive_buffer_limit()
{
    std::ifstream limit("/proc/sys/net/core/rmem_max");
    long bytes = 0;
    limit >> bytes;
    return bytes;
}

// Over the host's own loopback nothing is lost on the way, so a round that
// carries a whole queue of ordered messages (a few hundred full datagrams
// at once) must reach the other session whole, in the frame it was sent:
// no group may have to wait for its resend.
TEST_F(NetworkSessionTest, ARoundOfFullDatagramsReachesASessionOnThisHostWhole)
{
    if (host_receive_buffer_limit() < (1 << 20))
        GTEST_SKIP() << "this host lets a socket hold only " << host_receive_buffer_limit()
                     << " bytes of received datagrams";
    auto sender = real_session(21);
    auto receiver = real_session(22);
    ASSERT_NE(sender->socket().port(), -1) << sender->socket().bind_error();
    ASSERT_NE(receiver->socket().port(), -1) << receiver->socket().bind_error();
    const PeerAddress receiver_address = real_address(22, *receiver);

    // 36 bytes a message: about 40 to a datagram, 250 datagrams in all.
    const std::string name(31, 'r');
    constexpr int count = 10000;
    for (int i = 0; i < count; ++i)
        sender->connection(receiver_address).send(new CountedMessage(name, i));
    int frames = 0;
    while (arrivals()[name].size() < count && frames < 300) {
        // Longer than a round's interval: every frame has its round.
        time += 0.02f;
        sender->update();
        receiver->update();
        tvx::DeferredReleaseList::release_all();
        ++frames;
    }
    const std::vector<int> expected = first_numbers(count);
    EXPECT_EQ(arrivals()[name], expected);
    // One frame opens the ordered channel, the next carries everything; a
    // resend would wait at least two more rounds.
    EXPECT_LE(frames, 4);
}

} // namespace
