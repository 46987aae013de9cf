// A thousand players log in and out of one matchmaking service on loopback,
// a hundred at a time, over TLS: the time a wave takes, and a check that
// every login was answered exactly once.
#include "platform/matchmaking/service/loopback_service.h"
#include "platform/matchmaking/service_clients.h"

#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

namespace {

void BM_ThousandLoginsAndLogouts(benchmark::State& state)
{
    plat::mm::ServiceOptions options;
    options.secret = "bench!";
    options.hash_iterations = 1000;
    plat::mm::LoopbackService service(options);
    plat::mm::ServiceEndpoint endpoint;
    endpoint.host = service.address();
    endpoint.port = service.port();
    endpoint.ca_pem = service.certificate_pem();
    endpoint.secret = options.secret;
    endpoint.game_name = "vornsheld";

    constexpr int players = 1000;
    constexpr int wave = 100;
    std::int64_t answered = 0;
    std::int64_t lost = 0;
    for (auto _ : state) {
        for (int first = 0; first < players; first += wave) {
            std::vector<std::unique_ptr<plat::mm::ChatClient>> clients;
            std::vector<int> answers(wave, 0);
            for (int i = 0; i < wave; ++i) {
                clients.push_back(std::make_unique<plat::mm::ChatClient>(endpoint));
                clients.back()->connect("Player" + std::to_string(first + i), nullptr,
                                        [&answers, i](bool ok, int) { answers[i] += ok ? 1 : 100; });
            }
            int open = wave;
            for (int round = 0; open > 0 && round < 200000; ++round) {
                service.step(1);
                open = 0;
                for (int i = 0; i < wave; ++i) {
                    clients[i]->think();
                    open += answers[i] == 0 ? 1 : 0;
                }
            }
            for (int i = 0; i < wave; ++i) {
                answered += answers[i] == 1 ? 1 : 0;
                lost += answers[i] != 1 ? 1 : 0;
                clients[i]->disconnect();
                clients[i]->think();
            }
            service.step(0);
        }
    }
    if (lost != 0)
        state.SkipWithError("a login was not answered exactly once");
    state.counters["logins"] = benchmark::Counter(static_cast<double>(answered), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ThousandLoginsAndLogouts)->Unit(benchmark::kMillisecond)->Iterations(3);

} // namespace

BENCHMARK_MAIN();
