// Engine heap against the C runtime's malloc: mixed requests of 1 to 512
// bytes, released in LIFO, FIFO and random order, single-threaded, and a
// steady churn, single-threaded and in 4 threads at once. The last lines
// printed give each pattern's time ratio (engine heap / malloc).
#include "utility/heap.h"

#include <benchmark/benchmark.h>

#include "bench/support/ratio_reporter.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace {

constexpr int kBlocks = 1024;

enum class Order
{
    Lifo,
    Fifo,
    Random
};

struct Workload
{
    std::vector<std::size_t> sizes;
    std::vector<int> release_order;
};

const Workload& workload(Order order)
{
    static std::map<Order, Workload> cache;
    auto it = cache.find(order);
    if (it != cache.end())
        return it->second;
    Workload w;
    std::mt19937 random(42);
    // Small sizes dominate, as in a running game.
    for (int i = 0; i < kBlocks; ++i) {
        const unsigned r = random() % 100;
        std::size_t size = r < 50 ? 1 + random() % 32 : r < 85 ? 33 + random() % 96 : 129 + random() % 384;
        w.sizes.push_back(size);
    }
    for (int i = 0; i < kBlocks; ++i)
        w.release_order.push_back(i);
    if (order == Order::Lifo)
        std::reverse(w.release_order.begin(), w.release_order.end());
    else if (order == Order::Random)
        std::shuffle(w.release_order.begin(), w.release_order.end(), random);
    return cache.emplace(order, std::move(w)).first->second;
}

struct EngineHeap
{
    static void* allocate(std::size_t size) { return tvx::heap_allocate(size); }
    static void release(void* p) { tvx::heap_free(p); }
};

struct CMalloc
{
    static void* allocate(std::size_t size) { return std::malloc(size); }
    static void release(void* p) { std::free(p); }
};

template <class Heap> void run(benchmark::State& state, Order order)
{
    const Workload& w = workload(order);
    std::vector<void*> blocks(kBlocks);
    for (auto _ : state) {
        for (int i = 0; i < kBlocks; ++i) {
            blocks[static_cast<std::size_t>(i)] = Heap::allocate(w.sizes[static_cast<std::size_t>(i)]);
            benchmark::DoNotOptimize(blocks[static_cast<std::size_t>(i)]);
        }
        for (int i : w.release_order)
            Heap::release(blocks[static_cast<std::size_t>(i)]);
    }
    state.SetItemsProcessed(state.iterations() * kBlocks);
}

// Steady churn: a pool of live blocks where each step frees one at random and
// allocates a new one of a random size.
template <class Heap> void churn(benchmark::State& state)
{
    const Workload& w = workload(Order::Random);
    std::vector<void*> blocks(kBlocks);
    for (int i = 0; i < kBlocks; ++i)
        blocks[static_cast<std::size_t>(i)] = Heap::allocate(w.sizes[static_cast<std::size_t>(i)]);
    std::size_t step = 0;
    for (auto _ : state) {
        for (int k = 0; k < kBlocks; ++k) {
            const auto slot =
                static_cast<std::size_t>(w.release_order[(step + static_cast<std::size_t>(k)) % kBlocks]);
            Heap::release(blocks[slot]);
            blocks[slot] = Heap::allocate(w.sizes[(slot * 7 + step) % kBlocks]);
            benchmark::DoNotOptimize(blocks[slot]);
        }
        ++step;
    }
    for (void* p : blocks)
        Heap::release(p);
    state.SetItemsProcessed(state.iterations() * kBlocks);
}

void BM_EngineHeap_Lifo(benchmark::State& s)
{
    run<EngineHeap>(s, Order::Lifo);
}
void BM_Malloc_Lifo(benchmark::State& s)
{
    run<CMalloc>(s, Order::Lifo);
}
void BM_EngineHeap_Fifo(benchmark::State& s)
{
    run<EngineHeap>(s, Order::Fifo);
}
void BM_Malloc_Fifo(benchmark::State& s)
{
    run<CMalloc>(s, Order::Fifo);
}
void BM_EngineHeap_Random(benchmark::State& s)
{
    run<EngineHeap>(s, Order::Random);
}
void BM_Malloc_Random(benchmark::State& s)
{
    run<CMalloc>(s, Order::Random);
}
void BM_EngineHeap_Churn(benchmark::State& s)
{
    churn<EngineHeap>(s);
}
void BM_Malloc_Churn(benchmark::State& s)
{
    churn<CMalloc>(s);
}

BENCHMARK(BM_EngineHeap_Lifo);
BENCHMARK(BM_Malloc_Lifo);
BENCHMARK(BM_EngineHeap_Fifo);
BENCHMARK(BM_Malloc_Fifo);
BENCHMARK(BM_EngineHeap_Random);
BENCHMARK(BM_Malloc_Random);
BENCHMARK(BM_EngineHeap_Churn);
BENCHMARK(BM_Malloc_Churn);
// Four threads churning at once, each with a pool of its own.
BENCHMARK(BM_EngineHeap_Churn)->Name("BM_EngineHeap_Threads")->Threads(4)->UseRealTime();
BENCHMARK(BM_Malloc_Churn)->Name("BM_Malloc_Threads")->Threads(4)->UseRealTime();

// Prints each pattern's ratio at the end.
class RatioReporter : public bench_support::TimeKeepingReporter
{
  public:
    void Finalize() override
    {
        ConsoleReporter::Finalize();
        for (const char* pattern : {"Lifo", "Fifo", "Random", "Churn", "Threads/real_time/threads:4"}) {
            double r = 0;
            if (ratio_of(std::string("BM_EngineHeap_") + pattern, std::string("BM_Malloc_") + pattern, r))
                std::printf("ratio engine heap / malloc, %-6s: %.2f\n", pattern, r);
        }
    }
};

} // namespace

int main(int argc, char** argv)
{
    bench_support::ComparisonArguments args(argc, argv);
    benchmark::Initialize(args.argc(), args.argv());
    if (benchmark::ReportUnrecognizedArguments(*args.argc(), args.argv()))
        return 1;
    tvx::heap_allocators(); // set the heap up outside the timed runs
    // The workloads are made before any threads share them.
    for (Order order : {Order::Lifo, Order::Fifo, Order::Random})
        workload(order);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
