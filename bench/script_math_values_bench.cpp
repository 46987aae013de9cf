// Costs of the pooled script values: making and dropping a vector3 value (a
// slot taken from and returned to the store), copying one (a count
// increment), vector arithmetic through the type object, and compiled-file
// reading against compiling.
#include <benchmark/benchmark.h>

#include <vector>

#include "script/class_number.h"
#include "script/counted_pool.h"
#include "script/script_rte_txe.h"
#include "script/script_vector3.h"

namespace {

using namespace tvx::script;

void BM_CountedPoolAllocateRelease(benchmark::State& state)
{
    tvx::CountedPool<tvx::Vector3> pool;
    for (auto _ : state) {
        auto slot = pool.allocate();
        pool.retain(slot);
        benchmark::DoNotOptimize(slot);
        pool.release(slot);
    }
}
BENCHMARK(BM_CountedPoolAllocateRelease);

void BM_Vector3MakeAndDrop(benchmark::State& state)
{
    for (auto _ : state) {
        ScriptValue v = ClassVector3::make_value({1.0f, 2.0f, 3.0f});
        benchmark::DoNotOptimize(v.payload());
    }
}
BENCHMARK(BM_Vector3MakeAndDrop);

void BM_Vector3Copy(benchmark::State& state)
{
    ScriptValue v = ClassVector3::make_value({1.0f, 2.0f, 3.0f});
    for (auto _ : state) {
        ScriptValue copy = v;
        benchmark::DoNotOptimize(copy.payload());
    }
}
BENCHMARK(BM_Vector3Copy);

void BM_Vector3Add(benchmark::State& state)
{
    ScriptValue a = ClassVector3::make_value({1.0f, 2.0f, 3.0f});
    ScriptValue b = ClassVector3::make_value({3.0f, 2.0f, 1.0f});
    for (auto _ : state) {
        ScriptValue sum = a.type()->add(a.payload(), b);
        benchmark::DoNotOptimize(sum.payload());
    }
}
BENCHMARK(BM_Vector3Add);

// Many live values at once: the store grows once, then recycles slots.
void BM_Vector3ManyLive(benchmark::State& state)
{
    std::vector<ScriptValue> live;
    live.reserve(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        for (std::int64_t i = 0; i < state.range(0); ++i)
            live.push_back(ClassVector3::make_value({static_cast<float>(i), 0.0f, 0.0f}));
        live.clear();
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Vector3ManyLive)->Arg(1000)->Arg(100000);

void BM_ParseCompiledFile(benchmark::State& state)
{
    // A block of many small functions, each "push void, return".
    std::vector<std::uint8_t> code = {0x00};
    for (int i = 0; i < 4096; ++i) {
        code.push_back(10);
        code.push_back(0);
    }
    std::string name = "a.tsf";
    std::vector<std::int32_t> lines(code.size(), 1);
    auto bytes = build_txe(code.data(), static_cast<std::uint32_t>(code.size()), &name, &lines);
    for (auto _ : state) {
        TxeContents contents;
        benchmark::DoNotOptimize(parse_txe(bytes.data(), bytes.size(), contents));
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes.size()));
}
BENCHMARK(BM_ParseCompiledFile);

} // namespace
BENCHMARK_MAIN();
