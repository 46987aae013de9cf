// Listing 10,000 hosted games from the matchmaking service on loopback, over
// TLS, with two keys per game: the time until the whole list has arrived at
// the client, against the same records copied out of a plain vector by a
// loop (the work with no service, session or framing in between). Before
// the runs one list of each is compared: the same games, each with the same
// name and keys (the runs fail otherwise). The ratio printed at the end is
// the service's time over the loop's (medians of interleaved repetitions).
#include "bench/support/ratio_reporter.h"
#include "platform/matchmaking/service/loopback_service.h"
#include "platform/matchmaking/service_clients.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr int listed_games = 10000;

// The service on loopback with the games hosted, and a client of it.
struct ListingService
{
    ListingService()
    {
        options.secret = "bench!";
        service = std::make_unique<plat::mm::LoopbackService>(options);
        service->control("add_games " + std::to_string(listed_games));
        plat::mm::ServiceEndpoint endpoint;
        endpoint.host = service->address();
        endpoint.port = service->port();
        endpoint.ca_pem = service->certificate_pem();
        endpoint.secret = options.secret;
        endpoint.game_name = "vornsheld";
        client = std::make_unique<plat::mm::ChatClient>(endpoint);
    }
    // The whole list, as it arrived at the client.
    std::vector<plat::mm::ListedGame> list()
    {
        std::vector<plat::mm::ListedGame> games;
        bool done = false;
        client->list_games(
            "", {"mapname", "numplayers"},
            [&games](const plat::mm::ListedGame& game) { games.push_back(game); },
            [&done](bool) { done = true; });
        for (int round = 0; !done && round < 1000000; ++round) {
            service->step(0);
            client->think();
        }
        return games;
    }

    plat::mm::ServiceOptions options;
    std::unique_ptr<plat::mm::LoopbackService> service;
    std::unique_ptr<plat::mm::ChatClient> client;
};

// The same games as plain records, and the loop that lists them.
struct ListingRecords
{
    struct Record
    {
        std::string name;
        std::map<std::string, std::string> keys;
    };
    ListingRecords()
    {
        for (int i = 0; i < listed_games; ++i)
            records.push_back({"Game " + std::to_string(i),
                               {{"hostname", "Game " + std::to_string(i)},
                                {"mapname", i % 2 ? "north" : "south"},
                                {"numplayers", std::to_string(i % 16)}}});
    }
    std::vector<plat::mm::ListedGame> list() const
    {
        std::vector<plat::mm::ListedGame> games;
        for (const Record& record : records) {
            plat::mm::ListedGame game;
            game.handle = static_cast<int>(games.size()) + 1;
            game.name = record.name;
            for (const std::string& key : wanted)
                game.keys[key] = record.keys.at(key);
            games.push_back(std::move(game));
        }
        return games;
    }
    std::vector<Record> records;
    const std::vector<std::string> wanted{"mapname", "numplayers"};
};

// Empty when one list from the service and one from the loop hold the same
// games (by name, with the same keys); else the first difference.
const std::string& listing_difference()
{
    static const std::string difference = []() -> std::string {
        ListingService service;
        std::vector<plat::mm::ListedGame> served = service.list();
        std::vector<plat::mm::ListedGame> plain = ListingRecords().list();
        if (served.size() != plain.size())
            return "the service listed " + std::to_string(served.size()) + " games, the loop " +
                   std::to_string(plain.size());
        const auto by_name = [](const plat::mm::ListedGame& a, const plat::mm::ListedGame& b) {
            return a.name < b.name;
        };
        std::sort(served.begin(), served.end(), by_name);
        std::sort(plain.begin(), plain.end(), by_name);
        for (std::size_t i = 0; i < served.size(); ++i)
            if (served[i].name != plain[i].name || served[i].keys != plain[i].keys)
                return "game \"" + plain[i].name + "\" arrived from the service as \"" + served[i].name +
                       "\" with other keys";
        std::printf("the service's list and the loop's hold the same %zu games with the same keys\n",
                    served.size());
        return {};
    }();
    return difference;
}

void BM_ListTenThousandGamesFromTheService(benchmark::State& state)
{
    if (!listing_difference().empty()) {
        state.SkipWithError(listing_difference().c_str());
        return;
    }
    ListingService service;
    std::int64_t received = 0;
    for (auto _ : state) {
        const std::vector<plat::mm::ListedGame> games = service.list();
        received += static_cast<std::int64_t>(games.size());
        if (games.size() != listed_games) {
            state.SkipWithError("the list did not arrive whole");
            break;
        }
    }
    state.counters["games"] = benchmark::Counter(static_cast<double>(received), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ListTenThousandGamesFromTheService)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_ListTenThousandGamesFromAVector(benchmark::State& state)
{
    if (!listing_difference().empty()) {
        state.SkipWithError(listing_difference().c_str());
        return;
    }
    const ListingRecords records;
    for (auto _ : state) {
        std::vector<plat::mm::ListedGame> games = records.list();
        benchmark::DoNotOptimize(games.data());
    }
}
BENCHMARK(BM_ListTenThousandGamesFromAVector)->Unit(benchmark::kMillisecond)->Iterations(20);

class ListingRatioReporter : public bench_support::TimeKeepingReporter
{
  public:
    void Finalize() override
    {
        ConsoleReporter::Finalize();
        print_ratio("listing 10,000 games, service / plain vector",
                    "BM_ListTenThousandGamesFromTheService/iterations:5",
                    "BM_ListTenThousandGamesFromAVector/iterations:20");
    }
};

} // namespace

int main(int argc, char** argv)
{
    if (!bench_support::initialize_comparison(argc, argv))
        return 1;
    listing_difference();
    ListingRatioReporter reporter;
    return bench_support::run_and_shut_down(reporter);
}
