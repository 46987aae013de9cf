// 10,000 ordered messages of 36 bytes from one peer to another through a
// relay on loopback that drops every tenth datagram it is handed (the same
// pattern of drops for both sides): the engine's network sessions with their
// ordered channel, against ENet's reliable channel through the same relay.
// Each run sends all messages at once and ends when the receiver has all of
// them; both sides must deliver every message once and in order (the run
// fails otherwise). Reported: the wall time to deliver all, and the bytes
// the relay was handed (every datagram either side put on the wire, lost
// ones included), each as a ratio engine / ENet; beside them, per side, the
// datagrams the relay was handed and those the kernel dropped for a full
// receive buffer, losses the relay did not choose.
#include "bench/support/ratio_reporter.h"
#include "network/network.h"
#include "utility/deferred_release_list.h"

#include <enet/enet.h>

#include <algorithm>
#include <arpa/inet.h>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <netinet/in.h>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr int relay_bench_messages = 10000;
constexpr std::size_t relay_bench_payload = 36;
constexpr double relay_bench_give_up_seconds = 120.0;

double wall_seconds()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

sockaddr_in loopback_at(const char* address, int port)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    inet_pton(AF_INET, address, &a.sin_addr);
    return a;
}

int bound_socket(const char* address)
{
    const int s = ::socket(AF_INET, SOCK_DGRAM, 0);
    const sockaddr_in local = loopback_at(address, 0);
    ::bind(s, reinterpret_cast<const sockaddr*>(&local), sizeof local);
    ::fcntl(s, F_SETFL, ::fcntl(s, F_GETFL, 0) | O_NONBLOCK);
    const int buffer = 8 << 20;
    ::setsockopt(s, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
    return s;
}

int port_of(int s)
{
    sockaddr_in a{};
    socklen_t length = sizeof a;
    ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &length);
    return ntohs(a.sin_port);
}

// Two sockets on 127.0.0.10: what the sender hands the first goes out of the
// second to the receiver, and back; every tenth datagram handed over is lost.
class LossyRelay
{
  public:
    explicit LossyRelay(int receiver_port)
        : near_(bound_socket("127.0.0.10")), far_(bound_socket("127.0.0.10")),
          receiver_(loopback_at("127.0.0.12", receiver_port))
    {}
    ~LossyRelay()
    {
        ::close(near_);
        ::close(far_);
    }
    int near_port() const { return port_of(near_); }
    int far_port() const { return port_of(far_); }
    void pump()
    {
        forward(near_, far_, true);
        forward(far_, near_, false);
    }
    std::uint64_t bytes() const { return bytes_; }
    std::uint64_t datagrams() const { return handed_; }

  private:
    void forward(int from, int to, bool from_sender)
    {
        std::uint8_t buffer[2048];
        for (;;) {
            sockaddr_in source{};
            socklen_t length = sizeof source;
            const ssize_t got =
                ::recvfrom(from, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&source), &length);
            if (got < 0)
                return;
            bytes_ += static_cast<std::uint64_t>(got);
            if (from_sender)
                sender_ = source;
            if (++handed_ % 10 == 0)
                continue;
            const sockaddr_in& target = from_sender ? receiver_ : sender_;
            ::sendto(to, buffer, static_cast<std::size_t>(got), 0, reinterpret_cast<const sockaddr*>(&target),
                     sizeof target);
        }
    }
    int near_, far_;
    sockaddr_in receiver_;
    sockaddr_in sender_{};
    std::uint64_t bytes_ = 0;
    std::uint64_t handed_ = 0;
};

// What each run delivered, and the bytes it cost.
struct RelayRun
{
    std::vector<int> received;
    std::uint64_t bytes = 0;
    std::uint64_t datagrams = 0;
    bool finished = false;
};

// Datagrams the kernel dropped because a socket's receive buffer was full
// (Linux's UDP RcvbufErrors, counted for the whole machine); -1 when it
// cannot be read.
std::int64_t receive_buffer_drops()
{
    std::ifstream file("/proc/net/snmp");
    std::string names;
    std::string values;
    while (std::getline(file, names) && std::getline(file, values)) {
        if (names.rfind("Udp:", 0) != 0)
            continue;
        std::istringstream name_words(names);
        std::istringstream value_words(values);
        std::string name;
        std::string value;
        while (name_words >> name && value_words >> value)
            if (name == "RcvbufErrors")
                return std::strtoll(value.c_str(), nullptr, 10);
    }
    return -1;
}

bool delivered_in_order(const RelayRun& run)
{
    if (!run.finished || run.received.size() != std::size_t(relay_bench_messages))
        return false;
    for (int i = 0; i < relay_bench_messages; ++i)
        if (run.received[std::size_t(i)] != i)
            return false;
    return true;
}

std::vector<int>* relay_bench_sink = nullptr;

class RelayMessage : public tvx::Packet
{
  public:
    RelayMessage() = default;
    explicit RelayMessage(int number_) : number(number_) {}
    std::uint32_t type_id() const override { return 230; }
    std::uint32_t delivery_class() const override { return ordered; }
    void write(tvx::ByteCursor& cursor) const override
    {
        std::uint8_t bytes[relay_bench_payload] = {};
        std::memcpy(bytes, &number, sizeof number);
        cursor.put(bytes, sizeof bytes);
    }
    void read(tvx::ByteCursor& cursor) override
    {
        std::uint8_t bytes[relay_bench_payload];
        cursor.take(bytes, sizeof bytes);
        std::memcpy(&number, bytes, sizeof number);
    }
    void execute(tvx::PeerConnection&, tvx::TransmissionPacket&) override
    {
        if (relay_bench_sink != nullptr)
            relay_bench_sink->push_back(number);
    }
    int number = 0;
};

RelayRun run_engine()
{
    tvx::Packet::register_type(230, [] { return static_cast<tvx::Packet*>(new RelayMessage()); });
    RelayRun run;
    relay_bench_sink = &run.received;
    {
        const double start = wall_seconds();
        const auto clock = [start] { return static_cast<float>(wall_seconds() - start); };
        tvx::Network sender(clock);
        tvx::Network receiver(clock);
        sender.socket().set_bind_address({127, 0, 0, 11});
        receiver.socket().set_bind_address({127, 0, 0, 12});
        const int receiver_probe = bound_socket("127.0.0.12");
        const int receiver_port = port_of(receiver_probe);
        ::close(receiver_probe);
        receiver.socket().bind(receiver_port);
        const int sender_probe = bound_socket("127.0.0.11");
        const int sender_port = port_of(sender_probe);
        ::close(sender_probe);
        sender.socket().bind(sender_port);
        LossyRelay relay(receiver_port);
        const tvx::PeerAddress relay_address =
            tvx::PeerAddress::ipv4(127, 0, 0, 10, static_cast<std::uint16_t>(relay.near_port()));
        tvx::PeerConnection& link = sender.connection(relay_address);
        for (int i = 0; i < relay_bench_messages; ++i)
            link.send(new RelayMessage(i));
        while (run.received.size() < std::size_t(relay_bench_messages) &&
               wall_seconds() - start < relay_bench_give_up_seconds) {
            sender.update();
            relay.pump();
            receiver.update();
            relay.pump();
            tvx::DeferredReleaseList::release_all();
        }
        run.finished = run.received.size() >= std::size_t(relay_bench_messages);
        run.bytes = relay.bytes();
        run.datagrams = relay.datagrams();
    }
    tvx::DeferredReleaseList::release_all();
    relay_bench_sink = nullptr;
    return run;
}

RelayRun run_enet()
{
    RelayRun run;
    ENetAddress receiver_address{};
    enet_address_set_host_ip(&receiver_address, "127.0.0.12");
    receiver_address.port = 0;
    ENetHost* receiver = enet_host_create(&receiver_address, 4, 1, 0, 0);
    ENetAddress sender_address{};
    enet_address_set_host_ip(&sender_address, "127.0.0.11");
    sender_address.port = 0;
    ENetHost* sender = enet_host_create(&sender_address, 4, 1, 0, 0);
    if (receiver == nullptr || sender == nullptr)
        return run;
    enet_socket_get_address(receiver->socket, &receiver->address);
    {
        LossyRelay relay(receiver->address.port);
        ENetAddress relay_address{};
        enet_address_set_host_ip(&relay_address, "127.0.0.10");
        relay_address.port = static_cast<enet_uint16>(relay.near_port());
        const double start = wall_seconds();
        ENetPeer* peer = enet_host_connect(sender, &relay_address, 1, 0);
        // ENet takes packets only on a connected peer, so its messages are
        // queued once the connection stands (the engine's wait in its
        // channel until the other side accepts them).
        bool queued = false;
        ENetEvent event;
        while (run.received.size() < std::size_t(relay_bench_messages) &&
               wall_seconds() - start < relay_bench_give_up_seconds) {
            while (enet_host_service(sender, &event, 0) > 0) {
                if (event.type == ENET_EVENT_TYPE_RECEIVE)
                    enet_packet_destroy(event.packet);
                if (event.type == ENET_EVENT_TYPE_CONNECT && !queued) {
                    for (int i = 0; i < relay_bench_messages; ++i) {
                        std::uint8_t bytes[relay_bench_payload] = {};
                        std::memcpy(bytes, &i, sizeof i);
                        enet_peer_send(peer, 0,
                                       enet_packet_create(bytes, sizeof bytes, ENET_PACKET_FLAG_RELIABLE));
                    }
                    queued = true;
                }
            }
            relay.pump();
            while (enet_host_service(receiver, &event, 0) > 0) {
                if (event.type != ENET_EVENT_TYPE_RECEIVE)
                    continue;
                int number = -1;
                if (event.packet->dataLength == relay_bench_payload)
                    std::memcpy(&number, event.packet->data, sizeof number);
                run.received.push_back(number);
                enet_packet_destroy(event.packet);
            }
            relay.pump();
        }
        run.finished = run.received.size() >= std::size_t(relay_bench_messages);
        run.bytes = relay.bytes();
        run.datagrams = relay.datagrams();
    }
    enet_host_destroy(sender);
    enet_host_destroy(receiver);
    return run;
}

std::map<std::string, std::vector<double>> relay_bench_bytes;

void relay_bench(benchmark::State& state, RelayRun (*run)(), const char* side)
{
    for (auto _ : state) {
        const std::int64_t drops_before = receive_buffer_drops();
        const double start = wall_seconds();
        const RelayRun result = run();
        state.SetIterationTime(wall_seconds() - start);
        const std::int64_t drops_after = receive_buffer_drops();
        if (!delivered_in_order(result)) {
            state.SkipWithError("not every message arrived once and in order");
            return;
        }
        relay_bench_bytes[side].push_back(double(result.bytes));
        state.counters["bytes"] = double(result.bytes);
        state.counters["datagrams"] = double(result.datagrams);
        // Losses beyond the relay's own: a receiver whose buffer overflowed.
        if (drops_before >= 0 && drops_after >= 0)
            state.counters["buffer_drops"] = double(drops_after - drops_before);
    }
}

void BM_RelayEngine(benchmark::State& state)
{
    relay_bench(state, &run_engine, "engine");
}
void BM_RelayENet(benchmark::State& state)
{
    relay_bench(state, &run_enet, "enet");
}
// One whole transfer per iteration; the repetitions of both interleave.
BENCHMARK(BM_RelayEngine)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RelayENet)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

double median(std::vector<double> values)
{
    if (values.empty())
        return 0.0;
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

class RelayRatioReporter : public bench_support::TimeKeepingReporter
{
  public:
    RelayRatioReporter() : TimeKeepingReporter(Clock::wall) {}
    void Finalize() override
    {
        ConsoleReporter::Finalize();
        print_ratio("10,000 ordered messages through a lossy relay, time to deliver: engine / ENet",
                    "BM_RelayEngine/iterations:1/manual_time", "BM_RelayENet/iterations:1/manual_time");
        const double engine = median(relay_bench_bytes["engine"]);
        const double enet = median(relay_bench_bytes["enet"]);
        if (engine > 0 && enet > 0)
            std::printf(
                "ratio 10,000 ordered messages through a lossy relay, bytes sent: engine / ENet: %.2f\n",
                engine / enet);
    }
};

} // namespace

int main(int argc, char** argv)
{
    if (enet_initialize() != 0) {
        std::printf("ENet cannot start\n");
        return 1;
    }
    if (!bench_support::initialize_comparison(argc, argv))
        return 1;
    RelayRatioReporter reporter;
    const int status = bench_support::run_and_shut_down(reporter);
    enet_deinitialize();
    return status;
}
