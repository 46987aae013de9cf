// Listing 10,000 hosted games from the matchmaking service on loopback, over
// TLS, with two keys per game: the time until the whole list has arrived at
// the client, against the same records copied out of a plain vector by a
// loop (the work with no service, session or framing in between). Prints the
// ratio.
#include "platform/matchmaking/service/loopback_service.h"
#include "platform/matchmaking/service_clients.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace {

constexpr int listed_games = 10000;
double service_seconds_per_list = 0.0;
double plain_seconds_per_list = 0.0;

void BM_ListTenThousandGamesFromTheService(benchmark::State& state)
{
    plat::mm::ServiceOptions options;
    options.secret = "bench!";
    plat::mm::LoopbackService service(options);
    service.control("add_games " + std::to_string(listed_games));
    plat::mm::ServiceEndpoint endpoint;
    endpoint.host = service.address();
    endpoint.port = service.port();
    endpoint.ca_pem = service.certificate_pem();
    endpoint.secret = options.secret;
    endpoint.game_name = "vornsheld";
    plat::mm::ChatClient client(endpoint);

    std::int64_t received = 0;
    double total = 0.0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        std::vector<plat::mm::ListedGame> games;
        bool done = false;
        client.list_games(
            "", {"mapname", "numplayers"},
            [&games](const plat::mm::ListedGame& game) { games.push_back(game); },
            [&done](bool) { done = true; });
        for (int round = 0; !done && round < 1000000; ++round) {
            service.step(0);
            client.think();
        }
        total += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        received += static_cast<std::int64_t>(games.size());
        if (games.size() != listed_games)
            state.SkipWithError("the list did not arrive whole");
    }
    service_seconds_per_list = total / static_cast<double>(state.iterations());
    state.counters["games"] = benchmark::Counter(static_cast<double>(received), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ListTenThousandGamesFromTheService)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_ListTenThousandGamesFromAVector(benchmark::State& state)
{
    struct Record
    {
        std::string name;
        std::map<std::string, std::string> keys;
    };
    std::vector<Record> records;
    for (int i = 0; i < listed_games; ++i)
        records.push_back({"Game " + std::to_string(i),
                           {{"hostname", "Game " + std::to_string(i)},
                            {"mapname", i % 2 ? "north" : "south"},
                            {"numplayers", std::to_string(i % 16)}}});
    const std::vector<std::string> wanted{"mapname", "numplayers"};
    double total = 0.0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        std::vector<plat::mm::ListedGame> games;
        for (const Record& record : records) {
            plat::mm::ListedGame game;
            game.handle = static_cast<int>(games.size()) + 1;
            game.name = record.name;
            for (const std::string& key : wanted)
                game.keys[key] = record.keys.at(key);
            games.push_back(std::move(game));
        }
        benchmark::DoNotOptimize(games.data());
        total += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    plain_seconds_per_list = total / static_cast<double>(state.iterations());
}
BENCHMARK(BM_ListTenThousandGamesFromAVector)->Unit(benchmark::kMillisecond)->Iterations(20);

} // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (service_seconds_per_list > 0.0 && plain_seconds_per_list > 0.0)
        std::printf("listing 10,000 games: service %.1f ms, plain vector %.2f ms, ratio %.1f\n",
                    service_seconds_per_list * 1000.0, plain_seconds_per_list * 1000.0,
                    service_seconds_per_list / plain_seconds_per_list);
    return 0;
}
