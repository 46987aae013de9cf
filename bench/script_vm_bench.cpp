// Hot paths of the script run time: value copies, member lookup, native calls
// through a member adapter, and instruction dispatch in the interpreter. The
// native call and the dispatch loop are also run in Lua 5.4 in the same
// process (a C function called from C through the Lua stack; the same loop
// as a local Lua function, in floating-point numbers as the engine's), each
// side's result checked before the runs; the ratios of their CPU times
// (medians of interleaved repetitions) are printed at the end.
#include <benchmark/benchmark.h>

#include "bench/support/ratio_reporter.h"

#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <limits>
#include <string>
#include <vector>

extern "C" {
#include <lauxlib.h>
#include <lua.h>
#include <lualib.h>
}

#include "script/class_number.h"
#include "script/class_string.h"
#include "script/opcodes.h"
#include "script/script_rte_txe.h"
#include "script/script_vm.h"
#include "script/static_member_set.h"
#include "script/strings/idstring_index.h"

namespace {

using namespace tvx::script;

class BenchObject : public LibraryHelper, public StaticMemberSet<BenchObject>
{
  public:
    static constexpr std::uint32_t script_class_id = 0xBE7C0001;
    static void register_members(MemberTable& t)
    {
        // Enough members that lookups go through the run index.
        for (int i = 0; i < 24; ++i) {
            add_member(t, ("filler_" + std::to_string(i)).c_str(), &BenchObject::value);
        }
        add_member(t, "add", &BenchObject::add);
        add_member(t, "value", &BenchObject::value);
    }
    std::string type_name() override { return "<BenchObject>"; }
    MemberTable* member_set() override { return member_table(); }
    float add(float a, float b) { return a + b; }
    float value() { return 1.0f; }
};

void BM_ValueCopyNumber(benchmark::State& state)
{
    const ScriptValue v(1.5f);
    for (auto _ : state) {
        ScriptValue copy = v;
        benchmark::DoNotOptimize(copy);
    }
}
BENCHMARK(BM_ValueCopyNumber);

void BM_ValueCopyString(benchmark::State& state)
{
    const ScriptValue v(std::string("a string value"));
    for (auto _ : state) {
        ScriptValue copy = v;
        benchmark::DoNotOptimize(copy);
    }
}
BENCHMARK(BM_ValueCopyString);

void BM_Intern(benchmark::State& state)
{
    const std::string text = "update_position";
    for (auto _ : state) {
        benchmark::DoNotOptimize(IdStringTable::instance().intern(text));
    }
}
BENCHMARK(BM_Intern);

void BM_IndexFind(benchmark::State& state)
{
    tvx::IdstringIndex index;
    std::vector<idstring> keys;
    for (int i = 0; i < state.range(0); ++i) {
        keys.emplace_back("bench_key_" + std::to_string(i));
        index.push_back(keys.back(), i);
    }
    std::size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(index.find(keys[i++ % keys.size()]));
    }
}
BENCHMARK(BM_IndexFind)->Arg(8)->Arg(64)->Arg(512);

void BM_NativeMemberLookup(benchmark::State& state)
{
    BenchObject object;
    const ScriptValue v(&object);
    const idstring name("value");
    for (auto _ : state) {
        ScriptValue member = v.member(name);
        benchmark::DoNotOptimize(member);
    }
}
BENCHMARK(BM_NativeMemberLookup);

void BM_NativeCallThroughAdapter(benchmark::State& state)
{
    BenchObject object;
    const ScriptValue add = ScriptValue(&object).member(idstring("add"));
    const ScriptValueVector args = {ScriptValue(1.0f), ScriptValue(2.0f)};
    for (auto _ : state) {
        ScriptValue r = add.invoke(args);
        benchmark::DoNotOptimize(r);
    }
}
BENCHMARK(BM_NativeCallThroughAdapter);

// A tiny emitter for the loop program below.
struct Emitter
{
    std::vector<std::uint8_t> bytes;
    void op(Opcode o) { bytes.push_back(static_cast<std::uint8_t>(o)); }
    void u8(std::uint8_t v) { bytes.push_back(v); }
    void u32(std::uint32_t v)
    {
        for (int i = 0; i < 4; ++i) {
            bytes.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
        }
    }
    void f32(float f)
    {
        std::uint32_t bits;
        std::memcpy(&bits, &f, 4);
        u32(bits);
    }
    void name(const char* text)
    {
        const std::size_t n = std::strlen(text);
        bytes.insert(bytes.end(), text, text + n);
        for (std::size_t i = n; i < 5; ++i) {
            bytes.push_back(0);
        }
        if (n >= 4) {
            bytes.push_back(0);
        }
    }
};

// f(n) { i := 0; s := 0; while (i < n) { s := s + i; i := i + 1; } return s; }
// Eleven to twelve instructions per iteration, emitted as the compiler
// emits them (the loader specialises the additions).
void BM_InstructionDispatch(benchmark::State& state)
{
    Emitter e;
    e.op(Opcode::function);
    const std::size_t entry_at = e.bytes.size();
    e.u32(0);
    e.name("f");
    e.op(Opcode::return_);
    const auto entry = static_cast<std::uint32_t>(e.bytes.size());
    std::memcpy(&e.bytes[entry_at], &entry, 4);
    e.op(Opcode::resize_local), e.u8(3);
    e.op(Opcode::push_local_ref), e.u8(1), e.op(Opcode::push_number), e.f32(0), e.op(Opcode::assign);
    e.op(Opcode::push_local_ref), e.u8(2), e.op(Opcode::push_number), e.f32(0), e.op(Opcode::assign);
    const auto loop = static_cast<std::uint32_t>(e.bytes.size());
    e.op(Opcode::push_local), e.u8(1), e.op(Opcode::push_local), e.u8(0), e.op(Opcode::lt);
    e.op(Opcode::brifn);
    const std::size_t exit_at = e.bytes.size();
    e.u32(0);
    e.op(Opcode::push_local_ref), e.u8(2), e.op(Opcode::push_local), e.u8(2), e.op(Opcode::push_local),
        e.u8(1);
    e.op(Opcode::add), e.op(Opcode::assign);
    e.op(Opcode::push_local_ref), e.u8(1), e.op(Opcode::push_local), e.u8(1), e.op(Opcode::push_number),
        e.f32(1);
    e.op(Opcode::add), e.op(Opcode::assign);
    e.op(Opcode::bra), e.u32(loop);
    const auto exit = static_cast<std::uint32_t>(e.bytes.size());
    std::memcpy(&e.bytes[exit_at], &exit, 4);
    e.op(Opcode::push_local), e.u8(2), e.op(Opcode::return_);

    // A block the verifier passes runs without the per-read checks, as
    // every compiled script does: one it refuses would time the checked loop.
    try {
        verify_code_block(e.bytes.data(), e.bytes.size());
    } catch (const std::exception& error) {
        state.SkipWithError(error.what());
        return;
    }
    ScriptVM vm(nullptr);
    vm.run(e.bytes.data(), e.bytes.size());
    const ScriptValueVector args = {ScriptValue(1000.0f)};
    const idstring f("f");
    const ScriptValue first = vm.call_function(f, args);
    if (first.to_number() != 499500.0f) {
        state.SkipWithError("the loop did not sum 0 to 999");
        return;
    }
    for (auto _ : state) {
        ScriptValue r = vm.call_function(f, args);
        benchmark::DoNotOptimize(r);
    }
    state.SetItemsProcessed(state.iterations() * 1000);
}
BENCHMARK(BM_InstructionDispatch);

// A Lua state with the standard libraries and chunk run; null (after
// marking the run failed) on an error.
lua_State* script_vm_bench_lua(benchmark::State& state, const char* chunk)
{
    lua_State* lua = luaL_newstate();
    luaL_openlibs(lua);
    if (luaL_dostring(lua, chunk) != LUA_OK) {
        state.SkipWithError(lua_tostring(lua, -1));
        lua_close(lua);
        return nullptr;
    }
    return lua;
}

// Calls the Lua value on the stack's top with the numbers given, leaving
// the stack as it was; NaN on an error.
double script_vm_bench_call(lua_State* lua, std::initializer_list<double> numbers)
{
    lua_pushvalue(lua, -1);
    for (double n : numbers)
        lua_pushnumber(lua, n);
    if (lua_pcall(lua, static_cast<int>(numbers.size()), 1, 0) != LUA_OK) {
        lua_pop(lua, 1);
        return std::numeric_limits<double>::quiet_NaN();
    }
    const double r = lua_tonumber(lua, -1);
    lua_pop(lua, 1);
    return r;
}

int script_vm_bench_add(lua_State* lua)
{
    lua_pushnumber(lua, luaL_checknumber(lua, 1) + luaL_checknumber(lua, 2));
    return 1;
}

void BM_LuaNativeCall(benchmark::State& state)
{
    lua_State* lua = script_vm_bench_lua(state, "");
    if (lua == nullptr)
        return;
    lua_pushcfunction(lua, script_vm_bench_add);
    if (script_vm_bench_call(lua, {1.0, 2.0}) != 3.0) {
        state.SkipWithError("add(1, 2) did not answer 3");
        lua_close(lua);
        return;
    }
    for (auto _ : state) {
        lua_pushvalue(lua, -1);
        lua_pushnumber(lua, 1.0);
        lua_pushnumber(lua, 2.0);
        lua_call(lua, 2, 1);
        benchmark::DoNotOptimize(lua_tonumber(lua, -1));
        lua_pop(lua, 1);
    }
    lua_close(lua);
}
BENCHMARK(BM_LuaNativeCall);

void BM_LuaLoop(benchmark::State& state)
{
    lua_State* lua = script_vm_bench_lua(state, "local function f(n)\n"
                                                "  local i, s = 0.0, 0.0\n"
                                                "  while i < n do s = s + i; i = i + 1 end\n"
                                                "  return s\n"
                                                "end\n"
                                                "script_vm_bench_f = f\n");
    if (lua == nullptr)
        return;
    lua_getglobal(lua, "script_vm_bench_f");
    if (script_vm_bench_call(lua, {1000.0}) != 499500.0) {
        state.SkipWithError("the loop did not sum 0 to 999");
        lua_close(lua);
        return;
    }
    for (auto _ : state) {
        lua_pushvalue(lua, -1);
        lua_pushnumber(lua, 1000.0);
        lua_call(lua, 1, 1);
        benchmark::DoNotOptimize(lua_tonumber(lua, -1));
        lua_pop(lua, 1);
    }
    lua_close(lua);
    state.SetItemsProcessed(state.iterations() * 1000);
}
BENCHMARK(BM_LuaLoop);

class ScriptVmRatioReporter : public bench_support::TimeKeepingReporter
{
  public:
    void Finalize() override
    {
        ConsoleReporter::Finalize();
        print_ratio("native call through the member adapter / Lua C function call",
                    "BM_NativeCallThroughAdapter", "BM_LuaNativeCall");
        print_ratio("1,000-iteration loop, interpreter / Lua 5.4", "BM_InstructionDispatch", "BM_LuaLoop");
    }
};

} // namespace

int main(int argc, char** argv)
{
    if (!bench_support::initialize_comparison(argc, argv))
        return 1;
    ScriptVmRatioReporter reporter;
    return bench_support::run_and_shut_down(reporter);
}
