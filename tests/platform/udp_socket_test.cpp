/*
 * Drives tvx::UDPSocket through its queues, first against a scripted host and then with real
 * sockets on 127.0.0.1. ScriptedSocket hands the socket two lambdas, one that makes endpoints and
 * one that reads its time field, so a test decides both the host's answers and the current time. A
 * test loads answers or arrivals, calls send, flush_send_queue, receive or update, and compares
 * the socket's queues with what the host recorded. The random sequence lives outside the socket,
 * so tests that depend on draws seed it first.
 */
#include "platform/net/udp_socket.h"

#include "platform/system/crt_random.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <deque>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using tvx::PeerAddress;
using tvx::UDPSocket;

// A host socket whose answers the test writes in advance; it records what
// was bound and sent.
plat::DatagramResult answer(plat::DatagramStatus status, std::size_t size = 0, int error_code = 0)
{
    plat::DatagramResult result;
    result.status = status;
    result.size = size;
    result.error_code = error_code;
    return result;
}

// This state is kept apart from the endpoint because the socket opens a new endpoint when it
// changes port. Records and pending answers carry over from one endpoint to the next.
struct ScriptedHost
{
    std::vector<plat::Ipv4Endpoint> bound;
    bool refuse_bind = false;
    std::vector<std::pair<plat::Ipv4Endpoint, std::string>> sent;
    std::deque<plat::DatagramResult> send_answers;                     // empty: every send succeeds
    std::deque<std::pair<plat::DatagramResult, std::string>> arrivals; // empty: would block
    int receive_calls = 0;
    int opened = 0;
};

// Plays back the host's script, one answer for each call, and holds nothing but a reference, so
// the ScriptedHost must outlive it.
class ScriptedEndpoint final : public plat::DatagramEndpoint
{
  public:
    explicit ScriptedEndpoint(ScriptedHost& host) : host_(host) { ++host_.opened; }
    bool bind(const plat::Ipv4Endpoint& local, std::string& error) override
    {
        // A refused bind leaves no entry in bound, which therefore lists successful binds only.
        if (host_.refuse_bind) {
            error = "refused";
            return false;
        }
        host_.bound.push_back(local);
        return true;
    }
    plat::DatagramResult send_to(const plat::Ipv4Endpoint& to, const void* bytes, std::size_t size) override
    {
        // The attempt is recorded before its answer is looked up, so sent also contains datagrams
        // that were then answered with would_block or failed. Tests that count real departures
        // clear it first.
        host_.sent.emplace_back(to, std::string(static_cast<const char*>(bytes), size));
        if (host_.send_answers.empty())
            return answer(plat::DatagramStatus::done, size);
        plat::DatagramResult answer = host_.send_answers.front();
        host_.send_answers.pop_front();
        return answer;
    }
    plat::DatagramResult receive(void* buffer, std::size_t capacity) override
    {
        // Counted before the queue is examined, so calls that end in would_block are included.
        ++host_.receive_calls;
        if (host_.arrivals.empty())
            return answer(plat::DatagramStatus::would_block);
        auto [result, bytes] = host_.arrivals.front();
        host_.arrivals.pop_front();
        // The copy is limited by the scripted bytes while the result is returned as written, so an
        // arrival can report 3000 bytes and still carry none.
        std::memcpy(buffer, bytes.data(), std::min(capacity, bytes.size()));
        return result;
    }

  private:
    ScriptedHost& host_;
};

// The host and the time are declared before the socket, so they are built first and destroyed
// last, as the socket's endpoint refers to the host. Both lambdas capture this, so the object must
// not be copied or moved.
struct ScriptedSocket
{
    ScriptedHost host;
    float time = 0.0f;
    UDPSocket socket{[this] { return std::make_unique<ScriptedEndpoint>(host); }, [this] { return time; }};
};

const PeerAddress peer = PeerAddress::ipv4(10, 0, 0, 7, 27015);

plat::DatagramResult arrival(plat::DatagramStatus status, std::size_t size, const PeerAddress& from)
{
    plat::DatagramResult result = answer(status, size);
    result.has_sender = true;
    result.sender = from.endpoint();
    return result;
}

TEST(PeerAddressForms, BytesTestsTextAndOrder)
{
    const PeerAddress a = PeerAddress::ipv4(192, 168, 1, 20, 27015);
    // The layout is that of a sockaddr_in: the address family 2 with its low byte first, the port
    // in network order (27015 is 0x6987), the four octets, then eight zero bytes.
    const std::array<std::uint8_t, 16> stored{2, 0, 0x69, 0x87, 192, 168, 1, 20, 0, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(a.bytes, stored);
    EXPECT_EQ(UDPSocket::address_to_string(a), "192.168.1.20:27015");
    // n + 1 goes into the port field as it is, not in network byte order.
    const PeerAddress placeholder = tvx::placeholder_address(0x0102);
    // 0x0102 + 1 is 0x0103, stored low byte first as 03 01.
    EXPECT_EQ(placeholder.bytes[2], 0x03);
    EXPECT_EQ(placeholder.bytes[3], 0x01);

    struct Case
    {
        PeerAddress address;
        bool loopback, broadcast, null, placeholder;
    };
    const Case cases[] = {
        {tvx::loopback_address(9), true, false, false, false},
        {PeerAddress::ipv4(10, 1, 2, 255, 80), false, true, false, false},
        {PeerAddress{}, false, false, true, false},
        {tvx::placeholder_address(3), false, false, false, true},
        {PeerAddress::ipv4(0, 0, 0, 0, 80), false, false, false, true},
        {a, false, false, false, false},
    };
    for (const Case& c : cases) {
        const std::string name = UDPSocket::address_to_string(c.address);
        EXPECT_EQ(tvx::is_loopback_address(c.address), c.loopback) << name;
        EXPECT_EQ(tvx::is_broadcast_address(c.address), c.broadcast) << name;
        EXPECT_EQ(tvx::is_null_address(c.address), c.null) << name;
        EXPECT_EQ(tvx::is_placeholder_address(c.address), c.placeholder) << name;
    }

    // Order reads the stored bytes as little-endian numbers: the last octet
    // and the port's low byte weigh most.
    EXPECT_LT(PeerAddress::ipv4(10, 0, 0, 2, 1), PeerAddress::ipv4(9, 0, 0, 3, 1));
    // 0x0200 is stored as 02 00 and read back as 2, while 0x0101 reads as 257, so the larger port
    // sorts first.
    EXPECT_LT(PeerAddress::ipv4(10, 0, 0, 2, 0x0200), PeerAddress::ipv4(10, 0, 0, 2, 0x0101));
    EXPECT_EQ(PeerAddress::ipv4(10, 0, 0, 2, 5), PeerAddress::ipv4(10, 0, 0, 2, 5));
    EXPECT_FALSE(PeerAddress::ipv4(10, 0, 0, 2, 5) == PeerAddress::ipv4(10, 0, 0, 2, 6));
}

TEST(UDPSocketQueue, WaitsForBindAndCountsHeaderBytes)
{
    ScriptedSocket s;
    // Something is waiting from the outset, so the zero receive_calls below shows that an unbound
    // socket does not even ask the host.
    s.host.arrivals.push_back({arrival(plat::DatagramStatus::done, 3, peer), "abc"});
    s.socket.send(peer, "hello", 5);
    s.socket.send(peer, "", 0); // not queued
    s.socket.send(tvx::placeholder_address(4), "xy", 2);
    // Each queued datagram adds 28 bytes for its headers, 20 for IPv4 and 8 for UDP. That makes 33
    // for "hello" and 30 for "xy".
    EXPECT_EQ(s.socket.bytes_queued(), 5u + 28u + 2u + 28u);
    s.socket.update();
    EXPECT_EQ(s.socket.send_queue().size(), 2u);
    EXPECT_TRUE(s.host.sent.empty());
    EXPECT_EQ(s.host.receive_calls, 0);

    s.socket.bind(27015);
    s.socket.bind(27015); // already bound: nothing
    ASSERT_EQ(s.host.bound.size(), 1u);
    EXPECT_EQ(s.host.bound[0].port, 27015);
    EXPECT_EQ(s.host.bound[0].octets, (std::array<std::uint8_t, 4>{0, 0, 0, 0}));
    // Once bound, a single update both empties the send queue and collects the waiting arrival.
    s.socket.update();
    // The placeholder datagram leaves without reaching the host.
    ASSERT_EQ(s.host.sent.size(), 1u);
    EXPECT_EQ(s.host.sent[0].second, "hello");
    EXPECT_EQ(PeerAddress::from_endpoint(s.host.sent[0].first), peer);
    EXPECT_TRUE(s.socket.send_queue().empty());
    ASSERT_EQ(s.socket.receive_queue().size(), 1u);
    const tvx::Datagram& got = *s.socket.receive_queue().front();
    EXPECT_EQ(got.address, peer);
    // The size covers the payload only and leaves out the zero byte that follows it.
    EXPECT_EQ(got.size, 3u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(got.bytes.data())), "abc"); // ended with a zero byte

    // Another port replaces the socket.
    s.socket.bind(27016);
    // One endpoint for each of the two ports; the repeated bind to 27015 opened none.
    EXPECT_EQ(s.host.opened, 2);
    EXPECT_EQ(s.socket.port(), 27016);
}

TEST(UDPSocketQueue, RefusedBindLeavesTheSocketUnbound)
{
    ScriptedSocket s;
    s.host.refuse_bind = true;
    s.socket.set_bind_address({127, 0, 0, 2});
    s.socket.bind(4000);
    EXPECT_EQ(s.socket.port(), -1);
    EXPECT_EQ(s.socket.bind_error(), "cannot bind 127.0.0.2:4000: refused");
    // The datagram may be queued, but without a bound port the update must not pass it to the
    // host.
    s.socket.send(peer, "x", 1);
    s.socket.update();
    EXPECT_TRUE(s.host.sent.empty());

    // The host would still refuse, so an error that names the range shows that the port check
    // takes precedence.
    s.socket.bind(70000);
    EXPECT_EQ(s.socket.port(), -1);
    EXPECT_EQ(s.socket.bind_error(), "port 70000 is not between 0 and 65535");
}

TEST(UDPSocketQueue, WouldBlockRetriesFiveTimesAndErrorsNameTheAddressOnce)
{
    ScriptedSocket s;
    s.socket.bind(1);
    const PeerAddress other = PeerAddress::ipv4(10, 0, 0, 8, 1);
    s.socket.send(peer, "a", 1);
    // Four would-blocks keep it; the fifth gives it up.
    for (int i = 0; i < 5; ++i) {
        // One answer per flush is enough, as a single datagram is queued. Its attempts add up
        // across flushes.
        s.host.send_answers.push_back(answer(plat::DatagramStatus::would_block));
        s.socket.flush_send_queue();
        EXPECT_EQ(s.socket.send_queue().size(), i < 4 ? 1u : 0u) << "attempt " << i + 1;
    }
    // Three failures for the same address must give one entry in the error list. Failed datagrams
    // leave the queue at once, without the retries that would_block gets.
    for (int i = 0; i < 3; ++i) {
        s.socket.send(other, "b", 1);
        s.host.send_answers.push_back(answer(plat::DatagramStatus::failed, 0, 101));
    }
    s.socket.flush_send_queue();
    EXPECT_TRUE(s.socket.send_queue().empty());
    ASSERT_EQ(s.socket.error_addresses().size(), 1u);
    // The only entry is other: giving up on peer after five would-blocks does not count as an
    // error for that address.
    EXPECT_EQ(s.socket.error_addresses()[0], other);
}

TEST(UDPSocketQueue, AnOverlongQueueLosesStuckDatagramsFirst)
{
    // Payloads in this test are single ints, so the number read back tells which datagram was
    // sent.
    const auto first_int = [](const std::string& bytes) {
        int value = 0;
        std::memcpy(&value, bytes.data(), sizeof value);
        return value;
    };
    ScriptedSocket s;
    s.socket.bind(1);
    for (int i = 0; i < 9600; ++i)
        s.socket.send(peer, &i, sizeof i);
    // Three flushes in which the host takes nothing: every datagram has
    // three attempts.
    for (int round = 0; round < 3; ++round) {
        for (int i = 0; i < 9600; ++i)
            s.host.send_answers.push_back(answer(plat::DatagramStatus::would_block));
        s.socket.flush_send_queue();
    }
    // Exactly 9600 is still within the limit, so nothing has been dropped, and three attempts are
    // too few to be given up.
    ASSERT_EQ(s.socket.send_queue().size(), 9600u);
    for (int fresh = 10000; fresh < 10003; ++fresh)
        s.socket.send(peer, &fresh, sizeof fresh);
    // The refused attempts of the three rounds are in here too, 28800 of them, and would spoil the
    // count.
    s.host.sent.clear();
    s.socket.flush_send_queue();
    // Stuck datagrams went from the front until 9600 remained; the fresh
    // ones are among those sent.
    ASSERT_EQ(s.host.sent.size(), 9600u);
    // 9603 were queued, three over the limit, so 0, 1 and 2 were dropped and 3 leads.
    EXPECT_EQ(first_int(s.host.sent.front().second), 3);
    EXPECT_EQ(first_int(s.host.sent.back().second), 10002);

    // With none stuck, the oldest go.
    for (int i = 0; i < 9602; ++i)
        s.socket.send(peer, &i, sizeof i);
    s.host.sent.clear();
    s.socket.flush_send_queue();
    ASSERT_EQ(s.host.sent.size(), 9600u);
    // The previous flush emptied the queue, so these 9602 have no failed attempts. Two are over
    // the limit, which costs 0 and 1.
    EXPECT_EQ(first_int(s.host.sent.front().second), 2);
}

TEST(UDPSocketReceive, TakesWhatWaitsAndSkipsOverlongAndEmptyDatagrams)
{
    ScriptedSocket s;
    s.socket.bind(1);
    const PeerAddress forger = PeerAddress::ipv4(10, 0, 0, 9, 1);
    s.host.arrivals.push_back({arrival(plat::DatagramStatus::done, 2, peer), "p1"});
    // The reported 3000 bytes stand for a datagram too long for the buffer. It has a sender, so
    // the test can tell whether that address gets listed.
    s.host.arrivals.push_back({arrival(plat::DatagramStatus::truncated, 3000, forger), ""});
    s.host.arrivals.push_back({arrival(plat::DatagramStatus::done, 0, peer), ""}); // empty: like would block
    s.host.arrivals.push_back({arrival(plat::DatagramStatus::done, 2, peer), "p2"});
    s.socket.receive();
    ASSERT_EQ(s.socket.receive_queue().size(), 2u);
    // The second entry is "p2", so neither the overlong nor the empty datagram left anything in
    // between.
    EXPECT_EQ(s.socket.receive_queue()[1]->bytes[1], '2');
    EXPECT_TRUE(s.socket.error_addresses().empty());
    // Four datagrams, then would-block until the fifth such answer.
    EXPECT_EQ(s.host.receive_calls, 4 + 4);

    // A failed receive names its sender and ends the call.
    s.host.receive_calls = 0;
    s.host.arrivals.push_back({arrival(plat::DatagramStatus::failed, 0, forger), ""});
    s.host.arrivals.push_back({arrival(plat::DatagramStatus::done, 2, peer), "p3"});
    s.socket.receive();
    // The call stopped at the failure and left "p3" waiting with the host.
    EXPECT_EQ(s.host.receive_calls, 1);
    ASSERT_EQ(s.socket.error_addresses().size(), 1u);
    EXPECT_EQ(s.socket.error_addresses()[0], forger);

    // A flood is taken at most receive_limit datagrams a call.
    s.socket.receive_queue().clear();
    // "p3" is still waiting and would be taken along with the flood, upsetting the counts.
    s.host.arrivals.clear();
    for (int i = 0; i < UDPSocket::receive_limit + 10; ++i)
        s.host.arrivals.push_back({arrival(plat::DatagramStatus::done, 1, peer), "f"});
    s.socket.receive();
    EXPECT_EQ(s.socket.receive_queue().size(), std::size_t(UDPSocket::receive_limit));
    // The ten that were over the limit stayed with the host and are taken by the next call.
    s.socket.receive();
    EXPECT_EQ(s.socket.receive_queue().size(), std::size_t(UDPSocket::receive_limit + 10));
}

TEST(UDPSocketBadNetwork, LossDropsTheDrawsUnderItAndLatencyHoldsDatagramsBack)
{
    ScriptedSocket s;
    s.socket.bind(1);
    EXPECT_FALSE(s.socket.simulating());
    s.socket.set_packet_loss(50.0f);
    s.socket.set_latency(0.0f, 1000.0f);
    EXPECT_TRUE(s.socket.simulating());

    // The expected result is worked out first, by making the same draws in the same order as the
    // socket will.
    plat::crt_srand(77);
    std::vector<float> expected_due;
    // Each datagram takes two draws, one for loss and one for latency, even if it is lost.
    // Skipping the second would shift all later values.
    for (int i = 0; i < 200; ++i) {
        // The factor is about 1 / 32767. A draw of 16383 gives just under 0.5, so that datagram is
        // lost; 16384 gives just over and is kept.
        const float r1 = static_cast<float>(plat::crt_rand()) * 3.051851e-5f;
        const float r2 = static_cast<float>(plat::crt_rand()) * 3.051851e-5f;
        if (!(r1 < 0.5f))
            expected_due.push_back(2.0f + r2 * 1.0f);
    }
    // Due times are the time of sending plus the latency, so the clock must be set before the
    // sends. With r2 at 0.25 and up to 1000 ms of latency, a datagram is due at 2.25.
    s.time = 2.0f;
    // The same seed again, so the sends below see the draws predicted above.
    plat::crt_srand(77);
    for (int i = 0; i < 200; ++i)
        s.socket.send(peer, &i, sizeof i);
    ASSERT_EQ(s.socket.send_queue().size(), expected_due.size());
    // Lost datagrams never enter the queue and add nothing to the byte count.
    EXPECT_EQ(s.socket.bytes_queued(), expected_due.size() * (sizeof(int) + 28));
    for (std::size_t i = 0; i < expected_due.size(); ++i)
        EXPECT_FLOAT_EQ(s.socket.send_queue()[i]->due_time, expected_due[i]) << i;

    // Each datagram leaves at the first flush at or after its due time;
    // later ones that are due pass those that are not.
    std::vector<float> due_of_sent;
    // The latest possible due time is about 3.0. The bound of 3.05 leaves room for rounding in t,
    // so the step near 3.0 still runs.
    for (float t = 2.0f; t <= 3.05f; t += 0.1f) {
        s.time = t;
        const std::size_t before = s.host.sent.size();
        // Collected before the flush, which removes these entries from the queue.
        std::vector<float> due_now;
        for (const auto& d : s.socket.send_queue())
            if (d->due_time <= t)
                due_now.push_back(d->due_time);
        s.socket.flush_send_queue();
        EXPECT_EQ(s.host.sent.size() - before, due_now.size()) << "time " << t;
    }
    EXPECT_TRUE(s.socket.send_queue().empty());

    // Back to a good network: no draws, due time 0.
    s.socket.set_packet_loss(0.0f);
    s.socket.set_latency(0.0f, 0.0f);
    EXPECT_FALSE(s.socket.simulating());
    // An unchanged state after the send proves that no draw was made.
    const std::uint32_t state = plat::crt_random_state();
    s.socket.send(peer, "z", 1);
    EXPECT_EQ(plat::crt_random_state(), state);
    EXPECT_EQ(s.socket.send_queue().front()->due_time, 0.0f);
}

// A chosen loss takes exactly the next datagrams sent, on a good network or
// a bad one, without drawing from the random sequence; the rest go as ever.
TEST(UDPSocketBadNetwork, AChosenLossTakesExactlyTheNextDatagrams)
{
    for (const bool bad_network : {false, true}) {
        ScriptedSocket s;
        s.socket.bind(1);
        if (bad_network)
            s.socket.set_latency(0.0f, 0.0001f);
        s.socket.drop_next_sends(2);
        EXPECT_EQ(s.socket.drops_pending(), 2);
        plat::crt_srand(9);
        const std::uint32_t state = plat::crt_random_state();
        s.socket.send(peer, "a", 1);
        s.socket.send(peer, "", 0); // not a datagram: takes no loss
        s.socket.send(peer, "b", 1);
        EXPECT_EQ(plat::crt_random_state(), state);
        // Only "a" and "b" used up the two losses; had the empty send taken one, "b" would have
        // been queued.
        EXPECT_EQ(s.socket.drops_pending(), 0);
        EXPECT_TRUE(s.socket.send_queue().empty());
        EXPECT_EQ(s.socket.bytes_queued(), 0u);
        s.socket.send(peer, "cd", 2);
        s.socket.send(peer, "e", 1);
        ASSERT_EQ(s.socket.send_queue().size(), 2u);
        // Three payload bytes and two headers of 28 make 59.
        EXPECT_EQ(s.socket.bytes_queued(), 3u + 2 * 28);
        // Far beyond the tiny latency of the bad network, so both datagrams are due in either
        // round.
        s.time = 1.0f;
        s.socket.flush_send_queue();
        ASSERT_EQ(s.host.sent.size(), 2u);
        EXPECT_EQ(s.host.sent[0].second, "cd");
        EXPECT_EQ(s.host.sent[1].second, "e");
    }
    ScriptedSocket s;
    // A negative count is treated as zero.
    s.socket.drop_next_sends(-3);
    EXPECT_EQ(s.socket.drops_pending(), 0);
}

TEST(UDPSocketBadNetwork, ReorderingKeepsTheQueueSortedByDueTime)
{
    ScriptedSocket s;
    // The socket is never bound, since only the order in the queue matters. The clock stays at 0,
    // so a due time equals the latency drawn.
    s.socket.set_latency(0.0f, 500.0f);
    s.socket.set_out_of_order(true);
    plat::crt_srand(5);
    for (int i = 0; i < 50; ++i)
        s.socket.send(peer, &i, sizeof i);
    // Equal due times keep their order of arrival.
    s.socket.set_latency(100.0f, 100.0f);
    // With minimum and maximum both 100 ms, the two ties are due at exactly 0.1 s and belong among
    // the earlier entries, due up to 0.5 s. Values from 1000 up tell them apart from the payloads
    // 0 to 49.
    const int tie_a = 1000, tie_b = 1001;
    s.socket.send(peer, &tie_a, sizeof tie_a);
    s.socket.send(peer, &tie_b, sizeof tie_b);
    const auto& queue = s.socket.send_queue();
    ASSERT_EQ(queue.size(), 52u);
    std::vector<int> ties;
    for (std::size_t i = 0; i < queue.size(); ++i) {
        if (i > 0) {
            EXPECT_LE(queue[i - 1]->due_time, queue[i]->due_time) << i;
        }
        int value = 0;
        std::memcpy(&value, queue[i]->bytes.data(), sizeof value);
        if (value >= 1000)
            ties.push_back(value);
    }
    EXPECT_EQ(ties, (std::vector<int>{1000, 1001}));
}

TEST(UDPSocketHost, BroadcastAddressesOfTheInterfaces)
{
    using Octets = std::array<std::uint8_t, 4>;
    struct Case
    {
        const char* name;
        std::vector<plat::InterfaceAddress> interfaces;
        std::vector<Octets> broadcast;
    };
    const Case cases[] = {
        {"none", {}, {{255, 255, 255, 255}}},
        {"loopback only", {{{127, 0, 0, 1}, {255, 0, 0, 0}}}, {{255, 255, 255, 255}}},
        {"two networks",
         {{{127, 0, 0, 1}, {255, 0, 0, 0}},
          {{192, 168, 1, 5}, {255, 255, 255, 0}},
          {{10, 2, 3, 4}, {255, 0, 0, 0}}},
         {{192, 168, 1, 255}, {10, 255, 255, 255}}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(plat::broadcast_addresses_of(c.interfaces), c.broadcast) << c.name;

    // The process's list is appended to, with the port.
    std::vector<PeerAddress> list{peer};
    UDPSocket::broadcast_addresses(4321, list);
    // At least one address is added on whatever machine this runs, because of that fallback.
    ASSERT_GE(list.size(), 2u);
    EXPECT_EQ(list[0], peer);
    EXPECT_EQ(list[1].port(), 4321);
    // Names under .invalid are reserved never to resolve, and a failed lookup yields the null
    // address.
    EXPECT_TRUE(tvx::is_null_address(UDPSocket::resolve("no-such-host.invalid", 80)));
    EXPECT_EQ(UDPSocket::resolve("127.0.0.1", 80), tvx::loopback_address(80));
}

// A port no socket on 127.0.0.1 uses right now.
int free_loopback_port()
{
    const int probe = ::socket(AF_INET, SOCK_DGRAM, 0);
    // The port stays 0, which makes the system choose a free one at bind. getsockname then reads
    // back the choice.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    ::getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(probe);
    return ntohs(address.sin_port);
}

TEST(UDPSocketHost, TwoSocketsOnLoopbackExchangeDatagrams)
{
    // Time stands still at 0, which is enough because no latency is simulated and datagrams are
    // due at once.
    float time = 0.0f;
    const auto clock = [&time] { return time; };
    UDPSocket a(plat::open_udp_endpoint, clock);
    UDPSocket b(plat::open_udp_endpoint, clock);
    a.set_bind_address({127, 0, 0, 1});
    b.set_bind_address({127, 0, 0, 1});
    a.bind(free_loopback_port());
    b.bind(free_loopback_port());
    ASSERT_NE(a.port(), -1) << a.bind_error();
    ASSERT_NE(b.port(), -1) << b.bind_error();

    a.send(tvx::loopback_address(b.port()), "ping", 4);
    // Sent between the two short datagrams, so "pong" arriving second shows that an overlong one
    // is skipped without ending the receive.
    const std::vector<std::uint8_t> overlong(4000, 0xAB);
    a.send(tvx::loopback_address(b.port()), overlong.data(), static_cast<std::uint32_t>(overlong.size()));
    a.send(tvx::loopback_address(b.port()), "pong", 4);
    a.update();
    EXPECT_TRUE(a.send_queue().empty());
    // Loopback delivery is immediate, but give the host a few tries.
    for (int i = 0; i < 100 && b.receive_queue().size() < 2; ++i)
        b.update();
    ASSERT_EQ(b.receive_queue().size(), 2u);
    EXPECT_EQ(b.receive_queue()[0]->address, tvx::loopback_address(a.port()));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(b.receive_queue()[0]->bytes.data())), "ping");
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(b.receive_queue()[1]->bytes.data())), "pong");
    // As with the scripted host, an overlong datagram does not put its sender on the error list.
    EXPECT_TRUE(b.error_addresses().empty());

    // An address this machine does not have cannot be bound.
    UDPSocket c;
    // This address belongs to a block reserved for documentation, so no interface should have it.
    c.set_bind_address({192, 0, 2, 1});
    c.bind(free_loopback_port());
    EXPECT_EQ(c.port(), -1);
    // Only the start of the message is compared, as the port and the system's reason vary.
    EXPECT_NE(c.bind_error().find("cannot bind 192.0.2.1:"), std::string::npos) << c.bind_error();
}

} // namespace
