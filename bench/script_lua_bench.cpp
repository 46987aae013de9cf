// The whole script language against Lua 5.4: the same small programs, with the
// same algorithm and the same counts, run in the engine's script machine and
// in a Lua state (whose helper functions and classes are locals, as Lua
// programs keep them). Each program's results are checked to agree before it is
// timed; at the end a table gives every program's CPU time relative to Lua
// (CPU time, so that a run preempted on a busy machine does not count). Unless
// the command line says otherwise, each program runs five times on each side,
// the repetitions of all programs interleaved, and the table reads the medians.
//
// On a busy machine the times vary; instruction counts do not. Callgrind
// counts each side of one program, whose main runs twice on each side (the
// check and one timed run):
//   valgrind --tool=callgrind --collect-atstart=no
//     --toggle-collect='*ScriptRunner::call*' --toggle-collect=lua_pcallk
//     script_lua_bench --benchmark_filter='^(script|lua)/containers$'
//     --benchmark_repetitions=1 --benchmark_min_time=0.0001
// and callgrind_annotate --inclusive=yes gives both sides' totals.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "bench/support/ratio_reporter.h"
#include "platform/system/c_heap.h"
#include "script/compiler/generator.h"
#include "script/compiler/parser.h"
#include "script/compiler/scanner.h"
#include "script/containers_library.h"
#include "script/library.h"
#include "script/script_errors.h"
#include "script/script_vm.h"

extern "C" {
#include <lauxlib.h>
#include <lua.h>
#include <lualib.h>
}

namespace {

using namespace tvx::script;

struct Program
{
    const char* name;
    const char* script; // defines main(n)
    const char* lua;    // defines the global function main(n); its helpers are local, as a
                        // Lua program keeps them
    int n;
    // A program whose Lua form does work the engine's numbers skip; it is
    // shown, marked, and left out of the summary.
    bool favours_script = false;
};

// Every result stays an integer below 2^24, so the engine's single-precision
// numbers and Lua's integers agree exactly.
const Program programs[] = {
    {"fib",
     "fib(n) { if (n < 2) { return n; } return fib(n - 1) + fib(n - 2); }\n"
     "main(n) { return fib(n); }\n",
     "local function fib(n) if n < 2 then return n end return fib(n - 1) + fib(n - 2) end\n"
     "function main(n) return fib(n) end\n",
     24},
    {"numeric_loop",
     "main(n) { object i := 0, s := 0; while (i < n) { s := s + (i % 7) * (i % 3); i := i + 1; } "
     "return s; }\n",
     "function main(n) local i, s = 0, 0 while i < n do s = s + (i % 7) * (i % 3) i = i + 1 end "
     "return s end\n",
     1000000},
    // The same loop with Lua held to floating-point numbers, as the engine's
    // numbers always are (Lua's % on floats goes through fmod as well).
    {"numeric_loop_luafloat",
     "main(n) { object i := 0, s := 0; while (i < n) { s := s + (i % 7) * (i % 3); i := i + 1; } "
     "return s; }\n",
     "function main(n) local i, s = 0.0, 0.0 while i < n do s = s + (i % 7.0) * (i % 3.0) i = i + 1.0 end "
     "return s end\n",
     1000000, true},
    {"string_building",
     "main(n) { object total := 0, i := 0;\n"
     "  while (i < n) { object s := '', j := 0;\n"
     "    while (j < 10) { s := s + (i + j).string + ','; j := j + 1; }\n"
     "    total := total + s.size; i := i + 1; }\n"
     "  return total; }\n",
     "function main(n) local total, i = 0, 0\n"
     "  while i < n do local s, j = '', 0\n"
     "    while j < 10 do s = s .. tostring(i + j) .. ',' j = j + 1 end\n"
     "    total = total + #s i = i + 1 end\n"
     "  return total end\n",
     20000},
    {"containers",
     "import Containers;\n"
     "main(n) { object v := Containers.Vector(), m := Containers.Map(), i := 0, s := 0;\n"
     "  while (i < n) { v.push_back(i % 100); m.insert(i % 1000, i % 50); i := i + 1; }\n"
     "  i := 0;\n"
     "  while (i < v.size()) { s := s + v.get(i) + m.get(i % 1000); i := i + 1; }\n"
     "  return s; }\n",
     "function main(n) local v, m, i, s = {}, {}, 0, 0\n"
     "  while i < n do v[#v + 1] = i % 100 m[i % 1000] = i % 50 i = i + 1 end\n"
     "  i = 0\n"
     "  while i < #v do s = s + v[i + 1] + m[i % 1000] i = i + 1 end\n"
     "  return s end\n",
     50000},
    {"method_calls",
     "class Counter { object n; start() { n := 0; return this; } add(x) { n := n + x; return n; } }\n"
     "main(n) { object c := Counter().start(), i := 0; while (i < n) { c.add(i % 3); i := i + 1; } "
     "return c.add(0); }\n",
     "local Counter = {}\nCounter.__index = Counter\n"
     "function Counter.new() return setmetatable({n = 0}, Counter) end\n"
     "function Counter:add(x) self.n = self.n + x return self.n end\n"
     "function main(n) local c, i = Counter.new(), 0 while i < n do c:add(i % 3) i = i + 1 end "
     "return c:add(0) end\n",
     300000},
    // Three arguments per call and a result passed up through three nested
    // calls: the argument set-up and frame entry of every call.
    {"tak_calls",
     "tak(x, y, z) { if (y < x) { return tak(tak(x - 1, y, z), tak(y - 1, z, x), tak(z - 1, x, y)); } "
     "return z; }\n"
     "main(n) { object i := 0, s := 0; while (i < n) { s := s + tak(18, 12, 6); i := i + 1; } return s; }\n",
     "local function tak(x, y, z) if y < x then return tak(tak(x - 1, y, z), tak(y - 1, z, x), tak(z - 1, x, "
     "y)) "
     "end return z end\n"
     "function main(n) local i, s = 0, 0 while i < n do s = s + tak(18, 12, 6) i = i + 1 end return s end\n",
     4},
    // Returns through a recursion 1000 calls deep, with two arguments and
    // work after each return (no tail calls on either side).
    {"deep_recursion",
     "down(n, a) { if (n < 1) { return a; } return 1 + down(n - 1, a + (n % 2)); }\n"
     "main(n) { object i := 0, s := 0; while (i < n) { s := s + down(1000, i % 3); i := i + 1; } "
     "return s; }\n",
     "local function down(n, a) if n < 1 then return a end return 1 + down(n - 1, a + (n % 2)) end\n"
     "function main(n) local i, s = 0, 0 while i < n do s = s + down(1000, i % 3) i = i + 1 end "
     "return s end\n",
     300},
    // Methods with two arguments, members of another instance read through
    // it, and an instance passed as an argument.
    {"scripted_members",
     "class Point { object x, y;\n"
     "  set(a, b) { x := a; y := b; return this; }\n"
     "  dot(p) { return x * p.x + y * p.y; }\n"
     "  moved(p, k) { return p.x * k + y; } }\n"
     "main(n) { object a := Point().set(1, 2), b := Point().set(3, 4), i := 0, s := 0;\n"
     "  while (i < n) { a.set(i % 5, i % 3); s := s + a.dot(b) + b.moved(a, 2); i := i + 1; }\n"
     "  return s; }\n",
     "local Point = {}\nPoint.__index = Point\n"
     "function Point.new() return setmetatable({x = 0, y = 0}, Point) end\n"
     "function Point:set(a, b) self.x = a self.y = b return self end\n"
     "function Point:dot(p) return self.x * p.x + self.y * p.y end\n"
     "function Point:moved(p, k) return p.x * k + self.y end\n"
     "function main(n) local a, b, i, s = Point.new():set(1, 2), Point.new():set(3, 4), 0, 0\n"
     "  while i < n do a:set(i % 5, i % 3) s = s + a:dot(b) + b:moved(a, 2) i = i + 1 end\n"
     "  return s end\n",
     200000},
};

// A compiled script with its machine; imports resolve to the containers
// library under both of its global names.
class ScriptRunner
{
  public:
    explicit ScriptRunner(const Program& program)
    {
        imports_.add_library("Containers", &containers_);
        imports_.add_library("C_Containers", &containers_);
        StringScanner scanner(program.script, std::string(program.name) + ".tsf");
        Generator generator;
        if (!compile_script(scanner, generator, error_)) {
            error_ = "compile error: " + error_;
            return;
        }
        code_ = generator.code;
        vm_ = std::make_unique<ScriptVM>(&imports_);
        try {
            vm_->run(code_.data(), code_.size());
        } catch (const TSBaseError& e) {
            error_ = std::string("run error: ") + e.what();
            unwind();
            vm_.reset();
        }
        args_.emplace_back(static_cast<float>(program.n));
    }

    bool ok() const { return vm_ != nullptr; }
    const std::string& error() const { return error_; }

    // main(n), or NaN with error() set.
    double call()
    {
        try {
            return vm_->call_function(main_, args_).to_number();
        } catch (const TSBaseError& e) {
            error_ = std::string("script error: ") + e.what();
            unwind();
            return std::nan("");
        }
    }

  private:
    // A script error leaves its frame's values on the machine's stacks.
    static void unwind()
    {
        ScriptVM::value_stack().resize(0);
        ScriptVM::call_positions().set_size(0);
    }

    ContainersLibrary containers_;
    CombinedLibrary imports_;
    std::vector<std::uint8_t> code_;
    std::unique_ptr<ScriptVM> vm_;
    ScriptValueVector args_;
    idstring main_{"main"};
    std::string error_;
};

class LuaRunner
{
  public:
    explicit LuaRunner(const Program& program) : n_(program.n)
    {
        state_ = luaL_newstate();
        luaL_openlibs(state_);
        if (luaL_dostring(state_, program.lua) != LUA_OK) {
            error_ = std::string("lua load error: ") + lua_tostring(state_, -1);
            lua_close(state_);
            state_ = nullptr;
        }
    }
    ~LuaRunner()
    {
        if (state_)
            lua_close(state_);
    }
    LuaRunner(const LuaRunner&) = delete;
    LuaRunner& operator=(const LuaRunner&) = delete;

    bool ok() const { return state_ != nullptr; }
    const std::string& error() const { return error_; }

    double call()
    {
        lua_getglobal(state_, "main");
        lua_pushinteger(state_, n_);
        if (lua_pcall(state_, 1, 1, 0) != LUA_OK) {
            error_ = std::string("lua error: ") + lua_tostring(state_, -1);
            lua_pop(state_, 1);
            return std::nan("");
        }
        const double result = lua_tonumber(state_, -1);
        lua_pop(state_, 1);
        return result;
    }

  private:
    lua_State* state_ = nullptr;
    int n_;
    std::string error_;
};

// Runs both once and compares; an empty text means they agree. Cached, since
// the library calls each benchmark function more than once.
const std::string& check(const Program& program)
{
    static std::map<std::string, std::string> checked;
    auto found = checked.find(program.name);
    if (found != checked.end())
        return found->second;
    std::string problem;
    ScriptRunner script(program);
    LuaRunner lua(program);
    if (!script.ok()) {
        problem = script.error();
    } else if (!lua.ok()) {
        problem = lua.error();
    } else {
        const double a = script.call();
        const double b = lua.call();
        if (std::isnan(a))
            problem = script.error();
        else if (std::isnan(b))
            problem = lua.error();
        else if (a != b) {
            char text[128];
            std::snprintf(text, sizeof text, "results differ: script %.17g, lua %.17g", a, b);
            problem = text;
        }
    }
    return checked.emplace(program.name, problem).first->second;
}

template <typename Runner> void run_program(benchmark::State& state, const Program& program)
{
    const std::string& problem = check(program);
    if (!problem.empty()) {
        state.SkipWithError(problem.c_str());
        return;
    }
    Runner runner(program);
    if (!runner.ok()) {
        state.SkipWithError(runner.error().c_str());
        return;
    }
    for (auto _ : state) {
        const double result = runner.call();
        if (std::isnan(result)) {
            state.SkipWithError(runner.error().c_str());
            break;
        }
        benchmark::DoNotOptimize(result);
    }
}

// Prints as usual and keeps each benchmark's time per iteration for the table.
class RatioReporter : public benchmark::ConsoleReporter
{
  public:
    void ReportRuns(const std::vector<Run>& runs) override
    {
        // Every repetition comes here, a failed one too; the console shows
        // the aggregates.
        const std::vector<Run> shown = bench_support::console_runs(runs);
        if (!shown.empty())
            ConsoleReporter::ReportRuns(shown);
        for (const Run& run : runs) {
            if (run.error_occurred) {
                failed_ = true;
                continue;
            }
            // With repetitions the median stands for the benchmark; CPU time,
            // since wall time counts the time other processes ran.
            if (run.run_type == Run::RT_Iteration) {
                if (medians_.count(run.run_name.str()) == 0)
                    times_[run.run_name.str()] = run.GetAdjustedCPUTime();
            } else if (run.aggregate_name == "median") {
                medians_.insert(run.run_name.str());
                times_[run.run_name.str()] = run.GetAdjustedCPUTime();
            }
        }
    }

    // The table, and a summary of the programs that do the same work on
    // both sides: the largest ratio and the geometric mean.
    void print_table() const
    {
        std::printf("\n%-22s %14s %14s %12s\n", "program", "script (ms)", "lua (ms)", "script/lua");
        double largest = 0, log_sum = 0;
        const char* largest_name = nullptr;
        int counted = 0;
        for (const Program& p : programs) {
            auto s = times_.find(std::string("script/") + p.name);
            auto l = times_.find(std::string("lua/") + p.name);
            if (s == times_.end() || l == times_.end()) {
                std::printf("%-22s %14s %14s %12s\n", p.name, "-", "-", "not run/failed");
                continue;
            }
            const double ratio = s->second / l->second;
            std::printf("%-22s %14.3f %14.3f %11.2fx%s\n", p.name, s->second, l->second, ratio,
                        p.favours_script ? "  (favours script: not in the summary)" : "");
            if (p.favours_script || !(l->second > 0))
                continue;
            ++counted;
            log_sum += std::log(ratio);
            if (ratio > largest) {
                largest = ratio;
                largest_name = p.name;
            }
        }
        if (counted > 0)
            std::printf("summary of %d programs: largest %.2fx (%s), geometric mean %.2fx\n", counted,
                        largest, largest_name, std::exp(log_sum / counted));
    }

    bool failed() const { return failed_; }

  private:
    std::map<std::string, double> times_;
    std::set<std::string> medians_;
    bool failed_ = false;
};

} // namespace

int main(int argc, char** argv)
{
    for (const Program& p : programs) {
        benchmark::RegisterBenchmark((std::string("script/") + p.name).c_str(), [&p](benchmark::State& s) {
            run_program<ScriptRunner>(s, p);
        })->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark((std::string("lua/") + p.name).c_str(), [&p](benchmark::State& s) {
            run_program<LuaRunner>(s, p);
        })->Unit(benchmark::kMillisecond);
    }
    if (!bench_support::initialize_comparison(argc, argv))
        return 1;
    plat::keep_large_blocks_in_c_heap(); // as the executable starts
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.print_table();
    benchmark::Shutdown();
    // A program whose results differ, or that failed, fails the run.
    return reporter.failed() ? 1 : 0;
}
