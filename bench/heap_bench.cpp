// Engine heap against the C runtime's malloc, jemalloc and mimalloc: mixed
// requests of 1 to 512 bytes, released in LIFO, FIFO and random order,
// single-threaded, and a steady churn, single-threaded and in 4 threads at
// once. Blocks are released with their size where the allocator takes it
// (sized operator delete, sdallocx, mi_free_size), as compiled C++ does.
// The last lines printed give each pattern's time ratios (engine heap over
// each of the others). After its timed runs every side hands out one more
// pool, outside the timing, which is checked: distinct blocks that keep what
// was written into them; a side that fails has no ratio ("FAILED").
//
// jemalloc and mimalloc are loaded at run time with their symbols kept
// local (see heap_bench.cmake), so that neither replaces the C runtime's
// malloc; one that is not installed, or fails to load, is left out.
#include "utility/heap.h"

#include <benchmark/benchmark.h>

#include "bench/support/ratio_reporter.h"

#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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
    static void release(void* p, std::size_t size) { tvx::heap_free_sized(p, size); }
};

struct CMalloc
{
    static void* allocate(std::size_t size) { return std::malloc(size); }
    static void release(void* p, std::size_t) { std::free(p); }
};

// The entry points of the allocators loaded at run time (null when not).
struct LoadedAllocators
{
    void* (*jemalloc_allocate)(std::size_t, int) = nullptr;
    void (*jemalloc_release)(void*, std::size_t, int) = nullptr;
    void* (*mimalloc_allocate)(std::size_t) = nullptr;
    void (*mimalloc_release)(void*, std::size_t) = nullptr;
};
LoadedAllocators g_loaded;

struct JeMalloc
{
    static void* allocate(std::size_t size) { return g_loaded.jemalloc_allocate(size, 0); }
    static void release(void* p, std::size_t size) { g_loaded.jemalloc_release(p, size, 0); }
};

struct MiMalloc
{
    static void* allocate(std::size_t size) { return g_loaded.mimalloc_allocate(size); }
    static void release(void* p, std::size_t size) { g_loaded.mimalloc_release(p, size); }
};

// Loads a library with its symbols local (they resolve nothing outside
// it); null with a note when it cannot be loaded.
void* load_local_library(const char* path, std::string& error)
{
    void* library = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
        const char* text = dlerror();
        error = text != nullptr ? text : "unknown error";
    }
    return library;
}

// The variable that gives the C runtime the static TLS room jemalloc's
// thread state needs when the library is loaded at run time.
constexpr const char* kHeapBenchStaticTls = "glibc.rtld.optional_static_tls=16384";
constexpr const char* kHeapBenchRestarted = "PELM_HEAP_BENCH_RESTARTED";

void load_peer_allocators(char** argv)
{
#if defined(PELM_BENCH_JEMALLOC_PATH)
    std::string error;
    void* jemalloc = load_local_library(PELM_BENCH_JEMALLOC_PATH, error);
    if (jemalloc == nullptr && error.find("static TLS") != std::string::npos &&
        std::getenv(kHeapBenchRestarted) == nullptr) {
        // Run again with room for it (once).
        const char* tunables = std::getenv("GLIBC_TUNABLES");
        std::string value = tunables != nullptr && *tunables != '\0' ? std::string(tunables) + ":" : "";
        value += kHeapBenchStaticTls;
        setenv("GLIBC_TUNABLES", value.c_str(), 1);
        setenv(kHeapBenchRestarted, "1", 1);
        execv("/proc/self/exe", argv);
        error = std::string("cannot run again: ") + std::strerror(errno);
    }
    if (jemalloc != nullptr) {
        g_loaded.jemalloc_allocate = reinterpret_cast<void* (*)(std::size_t, int)>(dlsym(jemalloc, "mallocx"));
        g_loaded.jemalloc_release =
            reinterpret_cast<void (*)(void*, std::size_t, int)>(dlsym(jemalloc, "sdallocx"));
        if (g_loaded.jemalloc_allocate == nullptr || g_loaded.jemalloc_release == nullptr) {
            g_loaded.jemalloc_allocate = nullptr;
            error = "mallocx or sdallocx missing";
        }
    }
    if (g_loaded.jemalloc_allocate == nullptr)
        std::printf("jemalloc left out: %s\n", error.c_str());
#else
    (void)argv;
    std::printf("jemalloc left out: libjemalloc-dev was not found at configure time\n");
#endif
#if defined(PELM_BENCH_MIMALLOC_PATH)
    std::string mi_error;
    if (void* mimalloc = load_local_library(PELM_BENCH_MIMALLOC_PATH, mi_error)) {
        g_loaded.mimalloc_allocate = reinterpret_cast<void* (*)(std::size_t)>(dlsym(mimalloc, "mi_malloc"));
        g_loaded.mimalloc_release =
            reinterpret_cast<void (*)(void*, std::size_t)>(dlsym(mimalloc, "mi_free_size"));
        if (g_loaded.mimalloc_allocate == nullptr || g_loaded.mimalloc_release == nullptr) {
            g_loaded.mimalloc_allocate = nullptr;
            mi_error = "mi_malloc or mi_free_size missing";
        }
    }
    if (g_loaded.mimalloc_allocate == nullptr)
        std::printf("mimalloc left out: %s\n", mi_error.c_str());
#else
    std::printf("mimalloc left out: libmimalloc-dev was not found at configure time\n");
#endif
}

// Whether every block of a pool is a block of its own: no two overlap, and
// each still holds the byte written into all of it after the others were
// written (a block handed out twice, or to two threads, fails). Run outside
// the timed part; false marks the benchmark failed, so that no ratio is
// printed for a heap that did not hand out what the others did.
bool check_blocks(benchmark::State& state, const std::vector<void*>& blocks, const std::vector<std::size_t>& sizes)
{
    std::vector<std::size_t> order(blocks.size());
    for (std::size_t i = 0; i < order.size(); ++i) {
        order[i] = i;
        std::memset(blocks[i], static_cast<int>((i * 7 + 1) & 0xFF), sizes[i]);
    }
    const char* fault = nullptr;
    std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        return reinterpret_cast<std::uintptr_t>(blocks[a]) < reinterpret_cast<std::uintptr_t>(blocks[b]);
    });
    for (std::size_t k = 0; k + 1 < order.size() && fault == nullptr; ++k)
        if (reinterpret_cast<std::uintptr_t>(blocks[order[k]]) + sizes[order[k]] >
            reinterpret_cast<std::uintptr_t>(blocks[order[k + 1]]))
            fault = "two blocks overlap";
    for (std::size_t i = 0; i < blocks.size() && fault == nullptr; ++i) {
        const auto* bytes = static_cast<const unsigned char*>(blocks[i]);
        for (std::size_t j = 0; j < sizes[i]; ++j)
            if (bytes[j] != static_cast<unsigned char>((i * 7 + 1) & 0xFF)) {
                fault = "a block was written by another owner";
                break;
            }
    }
    if (fault == nullptr)
        return true;
    state.SkipWithError(fault);
    return false;
}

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
            Heap::release(blocks[static_cast<std::size_t>(i)], w.sizes[static_cast<std::size_t>(i)]);
    }
    state.SetItemsProcessed(state.iterations() * kBlocks);
    // One more round, checked.
    for (int i = 0; i < kBlocks; ++i)
        blocks[static_cast<std::size_t>(i)] = Heap::allocate(w.sizes[static_cast<std::size_t>(i)]);
    check_blocks(state, blocks, w.sizes);
    for (int i : w.release_order)
        Heap::release(blocks[static_cast<std::size_t>(i)], w.sizes[static_cast<std::size_t>(i)]);
}

// Steady churn: a pool of live blocks where each step frees one at random and
// allocates a new one of a random size.
template <class Heap> void churn(benchmark::State& state)
{
    const Workload& w = workload(Order::Random);
    std::vector<void*> blocks(kBlocks);
    std::vector<std::size_t> sizes(kBlocks);
    for (int i = 0; i < kBlocks; ++i) {
        sizes[static_cast<std::size_t>(i)] = w.sizes[static_cast<std::size_t>(i)];
        blocks[static_cast<std::size_t>(i)] = Heap::allocate(sizes[static_cast<std::size_t>(i)]);
    }
    std::size_t step = 0;
    for (auto _ : state) {
        for (int k = 0; k < kBlocks; ++k) {
            const auto slot =
                static_cast<std::size_t>(w.release_order[(step + static_cast<std::size_t>(k)) % kBlocks]);
            Heap::release(blocks[slot], sizes[slot]);
            sizes[slot] = w.sizes[(slot * 7 + step) % kBlocks];
            blocks[slot] = Heap::allocate(sizes[slot]);
            benchmark::DoNotOptimize(blocks[slot]);
        }
        ++step;
    }
    // The pool left by the churn, checked (the threads check theirs at once).
    check_blocks(state, blocks, sizes);
    for (std::size_t i = 0; i < blocks.size(); ++i)
        Heap::release(blocks[i], sizes[i]);
    state.SetItemsProcessed(state.iterations() * kBlocks);
}

// Each allocator's benchmarks under its name: BM_<name>_<pattern>.
template <class Heap> void register_heap(const std::string& name)
{
    const std::pair<const char*, Order> orders[] = {
        {"Lifo", Order::Lifo}, {"Fifo", Order::Fifo}, {"Random", Order::Random}};
    for (const auto& [pattern, order] : orders)
        benchmark::RegisterBenchmark(("BM_" + name + "_" + pattern).c_str(),
                                     [order = order](benchmark::State& s) { run<Heap>(s, order); });
    benchmark::RegisterBenchmark(("BM_" + name + "_Churn").c_str(), churn<Heap>);
    // Four threads churning at once, each with a pool of its own.
    benchmark::RegisterBenchmark(("BM_" + name + "_Threads").c_str(), churn<Heap>)->Threads(4)->UseRealTime();
}

// Prints each pattern's ratios at the end.
class RatioReporter : public bench_support::TimeKeepingReporter
{
  public:
    void Finalize() override
    {
        ConsoleReporter::Finalize();
        for (const char* peer : {"Malloc", "JeMalloc", "MiMalloc"})
            for (const char* pattern : {"Lifo", "Fifo", "Random", "Churn", "Threads/real_time/threads:4"}) {
                const std::string engine = std::string("BM_EngineHeap_") + pattern;
                const std::string other = std::string("BM_") + peer + "_" + pattern;
                char label[96];
                std::snprintf(label, sizeof label, "engine heap / %-8s, %-6s", peer_label(peer), pattern);
                if (print_failure(label, engine, other))
                    continue;
                double r = 0;
                if (ratio_of(engine, other, r))
                    std::printf("ratio %s: %.2f\n", label, r);
            }
    }

  private:
    static const char* peer_label(const std::string& peer)
    {
        return peer == "Malloc" ? "malloc" : peer == "JeMalloc" ? "jemalloc" : "mimalloc";
    }
};

} // namespace

int main(int argc, char** argv)
{
    load_peer_allocators(argv);
    if (!bench_support::initialize_comparison(argc, argv))
        return 1;
    tvx::heap_allocators(); // set the heap up outside the timed runs
    // The workloads are made before any threads share them.
    for (Order order : {Order::Lifo, Order::Fifo, Order::Random})
        workload(order);
    register_heap<EngineHeap>("EngineHeap");
    register_heap<CMalloc>("Malloc");
    if (g_loaded.jemalloc_allocate != nullptr)
        register_heap<JeMalloc>("JeMalloc");
    if (g_loaded.mimalloc_allocate != nullptr)
        register_heap<MiMalloc>("MiMalloc");
    RatioReporter reporter;
    const int status = bench_support::run_and_shut_down(reporter);
    std::fflush(stdout);
    // The loaded allocators stay loaded until the process ends; their own
    // exit-time clean-up is skipped.
    std::_Exit(status);
}
