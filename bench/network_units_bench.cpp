// Networked units: a server with 500 units and 8 clients.
//
// BM_UnitStateRound runs one send round of the networked units: every unit
// moved a little, its state put into unit packets (quantized bit streams,
// 92 bits a unit) for each client and the datagrams handed to the socket.
// BM_PlainStructRound is its peer: the same states as plain 32-byte structs
// copied with memcpy into packets of the same channel, sent the same way.
// Counters: bytes each client gets per round, and per second of a game
// running at 60 frames a second under the session's own traffic shaping
// (measured over one simulated second before the timed runs).
//
// The clients are addresses nobody listens on: the socket's endpoint only
// counts what is sent to each. Before the runs, one round of each side sent
// to the first client is decoded back by a receiving session (its packets
// executed as a client's would be): every unit's state must arrive, within
// the quantizer's step for the unit packets and exactly for the plain
// structs, and the decoded datagrams must hold every byte counted as sent to
// that client; the runs fail otherwise.
#include "bench/support/ratio_reporter.h"
#include "network/network.h"
#include "network/units/network_units.h"
#include "utility/deferred_release_list.h"
#include "utility/disk_file_system.h"
#include "utility/virtual_file_system.h"
#include "world/units/unit.h"
#include "world/units/unit_database.h"
#include "world/world.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

constexpr int bench_units = 500;
constexpr int bench_clients = 8;

struct CountedBytes
{
    std::uint64_t total = 0;
    // While set, the datagrams sent to this address are kept.
    bool capturing = false;
    plat::Ipv4Endpoint captured_address;
    std::vector<std::vector<std::uint8_t>> captured;
};

class CountingEndpoint final : public plat::DatagramEndpoint
{
  public:
    explicit CountingEndpoint(CountedBytes& counted) : counted_(counted) {}
    bool bind(const plat::Ipv4Endpoint&, std::string&) override { return true; }
    plat::DatagramResult send_to(const plat::Ipv4Endpoint& to, const void* bytes, std::size_t size) override
    {
        counted_.total += size;
        if (counted_.capturing && to.octets == counted_.captured_address.octets &&
            to.port == counted_.captured_address.port) {
            const auto* first = static_cast<const std::uint8_t*>(bytes);
            counted_.captured.emplace_back(first, first + size);
        }
        plat::DatagramResult result;
        result.status = plat::DatagramStatus::done;
        result.size = size;
        return result;
    }
    plat::DatagramResult receive(void*, std::size_t) override
    {
        plat::DatagramResult result;
        result.status = plat::DatagramStatus::would_block;
        return result;
    }

  private:
    CountedBytes& counted_;
};

// The peer's packet: unit states as they lie in memory.
struct PlainUnitState
{
    std::uint32_t id;
    tvx::Vector3 position;
    tvx::GQuat rotation;
};
static_assert(sizeof(PlainUnitState) == 32);

class PlainStatesPacket : public tvx::Packet
{
  public:
    static constexpr std::size_t capacity = 40; // 1280 bytes a packet
    std::uint32_t type_id() const override { return 240; }
    void write(tvx::ByteCursor& cursor) const override
    {
        cursor.put_u8(static_cast<std::uint8_t>(states.size()));
        cursor.put(states.data(), states.size() * sizeof(PlainUnitState));
    }
    void read(tvx::ByteCursor& cursor) override
    {
        states.resize(cursor.take_u8());
        cursor.take(states.data(), states.size() * sizeof(PlainUnitState));
    }
    // A received packet hands its states to the decoding check.
    void execute(tvx::PeerConnection&, tvx::TransmissionPacket&) override
    {
        if (received != nullptr)
            received->insert(received->end(), states.begin(), states.end());
    }
    std::vector<PlainUnitState> states;
    static std::vector<PlainUnitState>* received;
};
std::vector<PlainUnitState>* PlainStatesPacket::received = nullptr;

// The receiving end of the decoding check: unit states as a client's
// session hands them over.
struct ReceivedStates
{
    // Takes the session's unit and unit-position packets.
    void handle(tvx::Network& session)
    {
        const auto take = [this](tvx::Network&, tvx::PeerConnection&, tvx::Packet& packet,
                                 tvx::TransmissionPacket&) {
            for (const tvx::UnitStatesPacket::Entry& entry :
                 static_cast<const tvx::UnitStatesPacket&>(packet).entries)
                states.push_back({entry.id, entry.position, entry.rotation});
        };
        session.packet_dispatch().on_received(12, take);
        session.packet_dispatch().on_received(18, take);
    }
    std::vector<PlainUnitState> states;
};

struct UnitsBenchServer
{
    UnitsBenchServer()
    {
        root = std::filesystem::temp_directory_path() /
               ("pelm_network_units_bench_" + std::to_string(::getpid()));
        std::filesystem::create_directories(root / "units");
        std::filesystem::create_directories(root / "models");
        std::ofstream(root / "models" / "box.xml") << "<model/>";
        std::ofstream(root / "units" / "u_crate.xml")
            << "<unit name='crate' slot='2'><model file='models\\box.xml'/><network sync='bodies'/></unit>";
        vfs = std::make_unique<tvx::VirtualFileSystem>();
        vfs->mount("", new tvx::DiskFileSystem(root.string()), true);
        database.create("units");
        tvx::WorldSystemRegistry systems;
        tvx::install_network_units_system(systems);
        world = std::make_unique<tvx::World>("", systems,
                                             tvx::WorldSetup{{.timers = tvx::TimerManager::instance()}});
        world->set_unit_database(&database);
        session = std::make_unique<tvx::Network>(
            [this] { return time; }, [this] { return std::make_unique<CountingEndpoint>(counted); });
        session->socket().bind(4000);
        units = std::make_unique<tvx::NetworkUnits>(*session, *world);
        session->set_server();
        for (int i = 0; i < bench_clients; ++i)
            session->add_client(tvx::PeerAddress::ipv4(10, 0, 1, static_cast<std::uint8_t>(i + 1), 4001));
        for (int i = 0; i < bench_units; ++i) {
            tvx::Unit* unit = units->spawn_unit(
                tvx::script::idstring("crate"),
                {static_cast<float>(i % 25) * 100.0f, static_cast<float>(i / 25) * 100.0f, 0.0f}, {}, {});
            unit->set_driving("script");
            crates.push_back(unit);
        }
        // The spawns go out first.
        for (int frame = 0; frame < 60; ++frame)
            step_frame();
        // One second of the game at 60 frames a second.
        const std::uint64_t before = counted.total;
        for (int frame = 0; frame < 60; ++frame) {
            move_units();
            step_frame();
        }
        shaped_bytes_per_client_second = double(counted.total - before) / bench_clients;
    }
    ~UnitsBenchServer()
    {
        units.reset();
        world.reset();
        session.reset();
        tvx::DeferredReleaseList::release_all();
        vfs.reset();
        std::error_code ignored;
        std::filesystem::remove_all(root, ignored);
    }
    void move_units()
    {
        step += 1.0f;
        for (tvx::Unit* unit : crates)
            unit->apply_position(unit->world_position() + tvx::Vector3{step, 0.5f, 0.0f});
    }
    void step_frame()
    {
        time += 1.0f / 60.0f;
        session->update();
        tvx::DeferredReleaseList::release_all();
    }
    // One unshaped round: the states, the datagrams, the socket.
    void round(bool plain)
    {
        move_units();
        time += 1.0f / 60.0f;
        if (plain) {
            std::vector<tvx::Held<tvx::Packet>> held;
            std::vector<tvx::Packet*> packets;
            for (tvx::Unit* unit : crates) {
                if (packets.empty() || static_cast<PlainStatesPacket*>(packets.back())->states.size() ==
                                           PlainStatesPacket::capacity) {
                    auto* packet = new PlainStatesPacket();
                    held.emplace_back(packet);
                    packets.push_back(packet);
                }
                static_cast<PlainStatesPacket*>(packets.back())
                    ->states.push_back({static_cast<std::uint32_t>(unit->id()), unit->world_position(),
                                        unit->world_rotation()});
            }
            session->send_packets_to_clients(packets);
        } else {
            units->send_updates();
        }
        session->send_round();
        session->socket().update();
        tvx::DeferredReleaseList::release_all();
    }

    // One round with the datagrams to the first client kept.
    std::vector<std::vector<std::uint8_t>> captured_round(bool plain, std::uint64_t& bytes_to_all)
    {
        counted.captured.clear();
        counted.capturing = true;
        counted.captured_address = tvx::PeerAddress::ipv4(10, 0, 1, 1, 4001).endpoint();
        const std::uint64_t before = counted.total;
        round(plain);
        bytes_to_all = counted.total - before;
        counted.capturing = false;
        return std::move(counted.captured);
    }

    std::filesystem::path root;
    std::unique_ptr<tvx::VirtualFileSystem> vfs;
    tvx::UnitDatabase database;
    std::unique_ptr<tvx::World> world;
    CountedBytes counted;
    float time = 0.0f;
    float step = 0.0f;
    std::unique_ptr<tvx::Network> session;
    std::unique_ptr<tvx::NetworkUnits> units;
    std::vector<tvx::Unit*> crates;
    double shaped_bytes_per_client_second = 0.0;
};

// Decodes one round of each side sent to the first client with a session
// of its own and compares what arrived with the units' states. Empty when
// both sides delivered every unit; else what went wrong.
const std::string& network_units_bench_difference()
{
    static const std::string difference = []() -> std::string {
        tvx::Packet::register_type(240, [] { return static_cast<tvx::Packet*>(new PlainStatesPacket()); });
        UnitsBenchServer server;
        const tvx::PeerAddress server_address = tvx::PeerAddress::ipv4(10, 0, 0, 1, 4000);
        const tvx::FloatQuantizer& quantizer = tvx::unit_state_coding::position();
        for (const bool plain : {false, true}) {
            const char* side = plain ? "plain struct round" : "unit state round";
            std::uint64_t bytes_to_all = 0;
            const std::vector<std::vector<std::uint8_t>> datagrams =
                server.captured_round(plain, bytes_to_all);
            std::uint64_t captured_bytes = 0;
            for (const auto& datagram : datagrams)
                captured_bytes += datagram.size();
            if (datagrams.empty() || captured_bytes * bench_clients != bytes_to_all)
                return std::string(side) + ": " + std::to_string(captured_bytes) +
                       " bytes went to the first of " + std::to_string(bench_clients) + " clients out of " +
                       std::to_string(bytes_to_all) + " sent";
            CountedBytes unused;
            float time = 1.0f;
            tvx::Network receiver([&time] { return time; },
                                  [&unused] { return std::make_unique<CountingEndpoint>(unused); });
            receiver.set_client(server_address);
            ReceivedStates handler;
            handler.handle(receiver);
            std::vector<PlainUnitState> plain_received;
            PlainStatesPacket::received = &plain_received;
            std::string error;
            try {
                for (const auto& datagram : datagrams)
                    receiver.connection(server_address)
                        .receive_datagram(datagram.data(), static_cast<std::uint32_t>(datagram.size()));
            } catch (const std::exception& e) {
                error = std::string(side) + ": a datagram did not decode: " + e.what();
            }
            PlainStatesPacket::received = nullptr;
            tvx::DeferredReleaseList::release_all();
            if (!error.empty())
                return error;
            const std::vector<PlainUnitState>& received = plain ? plain_received : handler.states;
            std::map<std::uint32_t, PlainUnitState> by_id;
            for (const PlainUnitState& state : received)
                by_id[state.id] = state;
            if (by_id.size() != server.crates.size())
                return std::string(side) + ": " + std::to_string(by_id.size()) + " of " +
                       std::to_string(server.crates.size()) + " unit states decoded";
            const float tolerance = plain ? 0.0f : quantizer.step() * 0.5f + 1e-3f;
            for (tvx::Unit* unit : server.crates) {
                const auto found = by_id.find(static_cast<std::uint32_t>(unit->id()));
                if (found == by_id.end())
                    return std::string(side) + ": no state of unit " + std::to_string(unit->id());
                const tvx::Vector3 p = unit->world_position();
                const tvx::Vector3& q = found->second.position;
                const tvx::GQuat& r = unit->world_rotation();
                const float dot = std::fabs(r.dot(found->second.rotation));
                if (std::fabs(p.x - q.x) > tolerance || std::fabs(p.y - q.y) > tolerance ||
                    std::fabs(p.z - q.z) > tolerance || !(std::fabs(dot - 1.0f) <= (plain ? 0.0f : 1e-3f)))
                    return std::string(side) + ": unit " + std::to_string(unit->id()) +
                           " arrived with another state than it has";
            }
            std::printf("%s: %zu datagrams (%llu bytes) to one client decoded back to the states of all %zu "
                        "units\n",
                        side, datagrams.size(), static_cast<unsigned long long>(captured_bytes),
                        server.crates.size());
        }
        return {};
    }();
    return difference;
}

void run_round(benchmark::State& state, bool plain)
{
    if (!network_units_bench_difference().empty()) {
        state.SkipWithError(network_units_bench_difference().c_str());
        return;
    }
    UnitsBenchServer server;
    std::uint64_t bytes = 0;
    for (auto _ : state) {
        const std::uint64_t before = server.counted.total;
        server.round(plain);
        bytes += server.counted.total - before;
    }
    const double rounds = static_cast<double>(state.iterations());
    state.counters["bytes_per_client_round"] = double(bytes) / rounds / bench_clients;
    state.counters["bytes_per_client_s_at_60"] = double(bytes) / rounds / bench_clients * 60.0;
    if (!plain)
        state.counters["shaped_bytes_per_client_s"] = server.shaped_bytes_per_client_second;
}

void BM_UnitStateRound(benchmark::State& state)
{
    run_round(state, false);
}
BENCHMARK(BM_UnitStateRound)->Unit(benchmark::kMicrosecond);

void BM_PlainStructRound(benchmark::State& state)
{
    run_round(state, true);
}
BENCHMARK(BM_PlainStructRound)->Unit(benchmark::kMicrosecond);

class NetworkUnitsRatioReporter : public bench_support::TimeKeepingReporter
{
  public:
    void Finalize() override
    {
        ConsoleReporter::Finalize();
        print_ratio("unit state round / plain struct round (500 units, 8 clients)", "BM_UnitStateRound",
                    "BM_PlainStructRound");
    }
};

} // namespace

int main(int argc, char** argv)
{
    if (!bench_support::initialize_comparison(argc, argv))
        return 1;
    network_units_bench_difference();
    NetworkUnitsRatioReporter reporter;
    return bench_support::run_and_shut_down(reporter);
}
