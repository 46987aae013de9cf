// Costs of the pooled script values: making and dropping a vector3 value (a
// slot taken from and returned to the store), copying one (a count
// increment), vector arithmetic through the type object, and compiled-file
// reading against compiling.
//
// Beside the vector values, Lua 5.4 in the same process doing the same with
// the vectors a Lua program would write (tables of three numbers with an
// __add metamethod): a chain of 1,000 additions, and 1,000 or 100,000
// vectors made and kept live at once, then dropped. Before the runs both
// sides are checked to compute the same sums and make the same vectors (the
// runs fail otherwise); the ratios are printed last.
#include <benchmark/benchmark.h>

#include "bench/support/ratio_reporter.h"

#include <cstdio>
#include <string>
#include <vector>

extern "C" {
#include <lauxlib.h>
#include <lua.h>
#include <lualib.h>
}

#include "script/class_number.h"
#include "script/counted_pool.h"
#include "script/script_rte_txe.h"
#include "script/script_vector3.h"

namespace {

using namespace tvx::script;
using tvx::Vector3;

// ---- Against Lua 5.4 ----

constexpr int math_values_chain = 1000;

const char* const math_values_lua = R"lua(
local V = {}
local function vec(x, y, z) return setmetatable({x, y, z}, V) end
V.__add = function(a, b) return vec(a[1] + b[1], a[2] + b[2], a[3] + b[3]) end
local a, b = vec(1, 2, 3), vec(0.5, 0.25, 0.125)
function add_chain(n)
  local s = a
  for i = 1, n do s = s + b end
  return s[1], s[2], s[3]
end
function many_live(n)
  local live = {}
  for i = 1, n do live[i] = vec(i - 1, 0, 0) end
  return #live, live[n][1]
end
)lua";

// The Lua state of the peer (null with a message when it failed to load).
lua_State* math_values_lua_state(std::string& error)
{
    static std::string load_error;
    static lua_State* state = []() -> lua_State* {
        lua_State* made = luaL_newstate();
        luaL_openlibs(made);
        if (luaL_dostring(made, math_values_lua) != LUA_OK) {
            load_error = std::string("Lua load error: ") + lua_tostring(made, -1);
            lua_close(made);
            return nullptr;
        }
        return made;
    }();
    error = load_error;
    return state;
}

// Calls the Lua function name(n) and reads its count results as numbers;
// false with a message on an error.
bool math_values_lua_call(const char* name, lua_Integer n, int count, double* results, std::string& error)
{
    lua_State* lua = math_values_lua_state(error);
    if (lua == nullptr)
        return false;
    lua_getglobal(lua, name);
    lua_pushinteger(lua, n);
    if (lua_pcall(lua, 1, count, 0) != LUA_OK) {
        error = std::string("Lua error: ") + lua_tostring(lua, -1);
        lua_pop(lua, 1);
        return false;
    }
    for (int i = 0; i < count; ++i)
        results[i] = lua_tonumber(lua, i - count);
    lua_pop(lua, count);
    return true;
}

Vector3 engine_add_chain(int n)
{
    const ScriptValue a = ClassVector3::make_value({1.0f, 2.0f, 3.0f});
    const ScriptValue b = ClassVector3::make_value({0.5f, 0.25f, 0.125f});
    ScriptValue sum = a;
    for (int i = 0; i < n; ++i)
        sum = sum.type()->add(sum.payload(), b);
    return ClassVector3::cast(sum);
}

// The count made and the x of the last, as the Lua side answers.
std::pair<std::size_t, float> engine_many_live(std::vector<ScriptValue>& live, std::int64_t n)
{
    for (std::int64_t i = 0; i < n; ++i)
        live.push_back(ClassVector3::make_value({static_cast<float>(i), 0.0f, 0.0f}));
    const std::pair<std::size_t, float> answer{live.size(), ClassVector3::cast(live.back()).x};
    live.clear();
    return answer;
}

// Empty when both sides agree (checked once); otherwise where they part.
const std::string& math_values_difference()
{
    static const std::string difference = []() -> std::string {
        std::string error;
        double lua[3];
        if (!math_values_lua_call("add_chain", math_values_chain, 3, lua, error))
            return error;
        const Vector3 engine = engine_add_chain(math_values_chain);
        if (engine.x != lua[0] || engine.y != lua[1] || engine.z != lua[2])
            return "chain of additions: the engine ends at " + ClassVector3::format(engine) + ", Lua at " +
                   std::to_string(lua[0]) + " " + std::to_string(lua[1]) + " " + std::to_string(lua[2]);
        for (const std::int64_t n : {1000, 100000}) {
            if (!math_values_lua_call("many_live", n, 2, lua, error))
                return error;
            std::vector<ScriptValue> live;
            const auto made = engine_many_live(live, n);
            if (static_cast<double>(made.first) != lua[0] || static_cast<double>(made.second) != lua[1])
                return "many live vectors (" + std::to_string(n) + "): the engine made " +
                       std::to_string(made.first) + " ending at x " + std::to_string(made.second) + ", Lua " +
                       std::to_string(lua[0]) + " ending at x " + std::to_string(lua[1]);
        }
        std::printf("both sides: the same sum after %d additions, the same vectors made\n",
                    math_values_chain);
        return {};
    }();
    return difference;
}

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
    if (!math_values_difference().empty()) {
        state.SkipWithError(math_values_difference().c_str());
        return;
    }
    std::vector<ScriptValue> live;
    live.reserve(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state)
        benchmark::DoNotOptimize(engine_many_live(live, state.range(0)));
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Vector3ManyLive)->Arg(1000)->Arg(100000);

void BM_Vector3AddChain(benchmark::State& state)
{
    if (!math_values_difference().empty()) {
        state.SkipWithError(math_values_difference().c_str());
        return;
    }
    for (auto _ : state)
        benchmark::DoNotOptimize(engine_add_chain(math_values_chain));
    state.SetItemsProcessed(state.iterations() * math_values_chain);
}
BENCHMARK(BM_Vector3AddChain);

void BM_LuaVector3AddChain(benchmark::State& state)
{
    if (!math_values_difference().empty()) {
        state.SkipWithError(math_values_difference().c_str());
        return;
    }
    std::string error;
    double sum[3];
    for (auto _ : state)
        if (!math_values_lua_call("add_chain", math_values_chain, 3, sum, error)) {
            state.SkipWithError(error.c_str());
            break;
        }
    state.SetItemsProcessed(state.iterations() * math_values_chain);
}
BENCHMARK(BM_LuaVector3AddChain);

void BM_LuaVector3ManyLive(benchmark::State& state)
{
    if (!math_values_difference().empty()) {
        state.SkipWithError(math_values_difference().c_str());
        return;
    }
    std::string error;
    double answer[2];
    for (auto _ : state)
        if (!math_values_lua_call("many_live", state.range(0), 2, answer, error)) {
            state.SkipWithError(error.c_str());
            break;
        }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_LuaVector3ManyLive)->Arg(1000)->Arg(100000);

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

class MathValuesRatioReporter : public bench_support::TimeKeepingReporter
{
  public:
    void Finalize() override
    {
        ConsoleReporter::Finalize();
        print_ratio_with_noise("1,000 vector3 additions, script values / Lua 5.4 tables",
                               "BM_Vector3AddChain", "BM_LuaVector3AddChain");
        for (const char* n : {"1000", "100000"})
            print_ratio_with_noise(
                (std::string(n) + " live vector3 values made and dropped, script values / Lua 5.4 "
                                  "tables")
                    .c_str(),
                std::string("BM_Vector3ManyLive/") + n, std::string("BM_LuaVector3ManyLive/") + n);
    }
};

} // namespace

int main(int argc, char** argv)
{
    if (!bench_support::initialize_comparison(argc, argv))
        return 1;
    math_values_difference();
    MathValuesRatioReporter reporter;
    return bench_support::run_and_shut_down(reporter);
}
