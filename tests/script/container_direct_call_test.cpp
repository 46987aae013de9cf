// The interpreter calls the most used vector and map members through direct
// entries. Every program here runs once with those entries and once with
// them taken away (the member values' general call), and must give the same
// result, error text and error position both ways (and in the interpreter's
// checked loop as well).
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "script/compiler/compile_helpers.h"
#include "script/containers_library.h"
#include "script/script_errors.h"
#include "script/script_map.h"
#include "script/script_vector.h"
#include "script/script_vm.h"
#include "support/case_names.h"
#include "support/script_error_text.h"

namespace tvx::script {
namespace {

// While alive, the vector and map members have no direct entries.
class DirectEntriesRemoved
{
  public:
    DirectEntriesRemoved()
    {
        for (MemberTable* table : {ScriptVector::member_table(), ScriptMap::member_table()}) {
            for (std::size_t i = 0; i < table->size(); ++i) {
                auto* member = dynamic_cast<TMFactoryBase*>(table->value_at(static_cast<std::int32_t>(i)));
                if (member != nullptr && member->direct_call() != nullptr) {
                    saved_.push_back({member, member->direct_call(), member->direct_arity()});
                    member->set_direct_call(nullptr, 0);
                }
            }
        }
    }
    ~DirectEntriesRemoved()
    {
        for (const Saved& s : saved_)
            s.member->set_direct_call(s.call, s.arity);
    }
    DirectEntriesRemoved(const DirectEntriesRemoved&) = delete;
    DirectEntriesRemoved& operator=(const DirectEntriesRemoved&) = delete;
    std::size_t removed() const { return saved_.size(); }

  private:
    struct Saved
    {
        TMFactoryBase* member;
        ScriptClass::DirectCall call;
        std::uint8_t arity;
    };
    std::vector<Saved> saved_;
};

// Runs main() of the program and describes its result or error; with a step
// limit the program runs in the interpreter's checked loop.
std::string run_direct_call_program(const std::string& source, bool step_limited = false)
{
    ContainersLibrary containers;
    CombinedLibrary globals;
    globals.add_library("Containers", &containers);
    test::Compiled compiled = test::compile(source, "direct.tsf");
    EXPECT_TRUE(compiled.ok) << source << "\n" << compiled.errors;
    if (!compiled.ok)
        return "compile error";
    std::vector<std::uint8_t> code = compiled.code;
    ScriptVM vm(&globals);
    if (step_limited)
        vm.set_step_limit(1000000);
    try {
        vm.run(code.data(), code.size());
        const ScriptValue result = vm.call_function(idstring("main"), {});
        return result.type_name() + " " + result.to_string();
    } catch (const VMError& error) {
        // The failing instruction's offset in the code, not only the text.
        const std::string text =
            "error at " + std::to_string(error.position - vm.code_base()) + ": " + error.what();
        test_support::unwind_script_stacks();
        return text;
    } catch (const TSBaseError& error) {
        test_support::unwind_script_stacks();
        return std::string("error: ") + error.what();
    }
}

struct DirectCallCase
{
    const char* name;
    const char* program; // defines main()
    const char* expected;
};

class ContainerDirectCalls : public ::testing::TestWithParam<DirectCallCase>
{
};

TEST_P(ContainerDirectCalls, GiveWhatTheGeneralCallGives)
{
    const DirectCallCase& c = GetParam();
    const std::string source = std::string("import Containers;\n") + c.program;
    const std::string direct = run_direct_call_program(source);
    std::string general;
    {
        DirectEntriesRemoved removed;
        ASSERT_GT(removed.removed(), 0u);
        general = run_direct_call_program(source);
    }
    EXPECT_EQ(direct, general) << c.program;
    EXPECT_EQ(run_direct_call_program(source, true), general) << c.program;
    EXPECT_EQ(direct, c.expected) << c.program;
}

INSTANTIATE_TEST_SUITE_P(
    Programs, ContainerDirectCalls,
    ::testing::Values(
        DirectCallCase{
            "vector_work",
            "main() { object v := Containers.Vector(), i := 0, s := '';\n"
            "  while (i < 5) { v.push_back(i * 2); i := i + 1; }\n"
            "  v.push_back('x'); v.set(1, 'y'); v.set(9, 1); v.set(-1, 1);\n"
            "  i := 0; while (i < v.size()) { s := s + v.get(i).string + ','; i := i + 1; }\n"
            "  return s + v.get(1.9).string + (v.get(-1) = void).string + (v.get(6) = void).string; }\n",
            "<string> 0,y,4,6,8,x,ytruetrue"},
        DirectCallCase{"vector_of_objects",
                       "main() { object v := Containers.Vector(), w := Containers.Vector(7);\n"
                       "  v.push_back(w); v.push_back(v); w := void;\n"
                       "  return v.get(0).get(0) + v.get(1).size(); }\n",
                       "<number> 9"},
        DirectCallCase{
            "map_work",
            "main() { object m := Containers.Map(), i := 0, s := 0;\n"
            "  while (i < 40) { m.insert(i % 20, i); m.insert('k' + (i % 3).string, i); i := i + 1; }\n"
            "  m.insert(-0, 'zero');\n"
            "  return m.size().string + m.get(0) + m.get(5).string + m.get('k1').string\n"
            "    + (m.get(99) = void).string + m.has(19).string + m.has('k9').string; }\n",
            "<string> 23zero2537truetruefalse"},
        // Extra arguments are ignored; missing ones fail as the general call does.
        DirectCallCase{"extra_arguments",
                       "main() { object v := Containers.Vector(); v.push_back(1, 2); "
                       "return v.size() + v.get(0, 5); }\n",
                       "<number> 2"},
        DirectCallCase{"vector_get_without_index",
                       "main() { object v := Containers.Vector(1);\n  return v.get(); }\n",
                       "error at 59: To few arguments to: <ScriptVector>.<member(number):object>"},
        DirectCallCase{"map_insert_without_value",
                       "main() { object m := Containers.Map();\n  m.insert(1);\n  return m.size(); }\n",
                       "error at 59: To few arguments to: <ScriptMap>.<member(object, object)>"},
        // Calls whose arguments are locals, numbers and a local with a
        // number in arithmetic, their results used and dropped.
        DirectCallCase{
            "simple_arguments",
            "main() { object v := Containers.Vector(), m := Containers.Map(), i := 0, s := 0, k := 'key';\n"
            "  while (i < 30) { v.push_back(i); v.push_back(7); v.push_back(i % 4); v.push_back(k);\n"
            "    m.insert(i % 5, i * 2); m.insert(k, i); m.insert(i, k); v.set(i, i - 1); i := i + 1; }\n"
            "  i := 0; while (i < 30) { s := s + v.get(i) + m.get(i % 5); v.get(i); m.get(k); i := i + 1; }\n"
            "  return s.string + ',' + v.size().string + ',' + m.get(k).string + ',' + m.get(3) + ','\n"
            "    + m.has(k).string + ',' + v.get(3).string + v.get(119); }\n",
            "<string> 2025,120,29,56,true,2key"},
        // Remainders of negative, fractional and large numbers, and by a
        // fraction, passed as arguments.
        DirectCallCase{
            "remainder_arguments",
            "main() { object v := Containers.Vector(), j := -5, s := '', big := 40000000;\n"
            "  while (j < 6) { v.push_back(j % 3); v.push_back(j % -4); v.push_back(j % 2.5); "
            "v.push_back((j / 2) % 2); j := j + 1; }\n"
            "  v.push_back(big % 7); v.push_back(-big % 3);\n"
            "  j := 0; while (j < v.size()) { s := s + (1 / v.get(j)).string + ' '; j := j + 1; }\n"
            "  return s; }\n",
            "<string> -0.5 -1 -inf -2 -1 -inf -0.66666669 -inf -inf -0.33333334 -2 -0.66666669 -0.5 -0.5 "
            "-0.5 -1 -1 -1 -1 -2 inf inf inf inf 1 1 1 2 0.5 0.5 0.5 1 inf 0.33333334 2 0.66666669 1 inf "
            "0.66666669 inf 0.5 1 inf 2 0.2 -1 "},
        // Remainders by whole numbers up to the largest below 2^24, of
        // whole numbers across that range, with the sign of each zero.
        DirectCallCase{
            "remainder_range",
            "main() { object v := Containers.Vector(), x := -16777215, y := 16777215, s := '', j := 0;\n"
            "  while (x < 16777216) { v.push_back(x % 1); v.push_back(x % 7); v.push_back(x % 1000);\n"
            "    v.push_back(x % -16777215); v.push_back(x % 16777214); v.push_back(x % 65536); "
            "v.push_back(x % 3);\n"
            "    x := x + 1398101; }\n"
            "  v.push_back(y % 7); y := -y; v.push_back(y % 7); v.push_back(y % -1000); y := -y; "
            "v.push_back(y % -1000);\n"
            "  while (j < v.size()) { s := s + v.get(j).string + (1 / v.get(j) < 0).string + ' '; j := j + "
            "1; }\n"
            "  return s; }\n",
            "<string> 0true 0true -215true 0true -1true -65535true 0true 0true -2true -114true -15379114true "
            "-15379114true -43690true -1true 0true -4true -13true -13981013true -13981013true -21845true "
            "-2true 0true -6true -912true -12582912true -12582912true 0true 0true 0true -1true -811true "
            "-11184811true -11184811true -43691true -1true 0true -3true -710true -9786710true -9786710true "
            "-21846true -2true 0true -5true -609true -8388609true -8388609true -1true 0true 0true 0true "
            "-508true -6990508true -6990508true -43692true -1true 0true -2true -407true -5592407true "
            "-5592407true -21847true -2true 0true -4true -306true -4194306true -4194306true -2true 0true "
            "0true -6true -205true -2796205true -2796205true -43693true -1true 0true -1true -104true "
            "-1398104true -1398104true -21848true -2true 0true -3true -3true -3true -3true -3true 0true "
            "0false 2false 98false 1398098false 1398098false 21842false 2false 0false 0false 199false "
            "2796199false 2796199false 43687false 1false 0false 5false 300false 4194300false 4194300false "
            "65532false 0false 0false 3false 401false 5592401false 5592401false 21841false 2false 0false "
            "1false 502false 6990502false 6990502false 43686false 1false 0false 6false 603false 8388603false "
            "8388603false 65531false 0false 0false 4false 704false 9786704false 9786704false 21840false "
            "2false 0false 2false 805false 11184805false 11184805false 43685false 1false 0false 0false "
            "906false 12582906false 12582906false 65530false 0false 0false 5false 7false 13981007false "
            "13981007false 21839false 2false 0false 3false 108false 15379108false 15379108false 43684false "
            "1false 0false 1false 209false 16777209false 16777209false 65529false 0false 0false 0true "
            "-215true 215false "},
        // The same remainders taken inside a sum with another local, and of
        // fractions, which are left to the general remainder.
        DirectCallCase{
            "remainder_inside_sum",
            "main() { object v := Containers.Vector(), x := -16777215, h := 0.5, f := -2.75, s := '', j := "
            "0;\n"
            "  while (x < 16777216) { v.push_back(h + (x % 7)); v.push_back(h - (x % -16777214));\n"
            "    v.push_back(h * (x % 1)); v.push_back(h + (f % 2)); v.push_back(x + (f % 1000)); f := f + "
            "0.5;\n"
            "    x := x + 1398101; }\n"
            "  while (j < v.size()) { s := s + v.get(j).string + (1 / v.get(j) < 0).string + ' '; j := j + "
            "1; }\n"
            "  return s; }\n",
            "<string> 0.5false 1.5false 0true -0.25true -16777218true -1.5true 15379114false 0true 0.25false "
            "-15379116true -3.5true 13981014false 0true -1.25true -13981015true -5.5true 12582912false 0true "
            "-0.75true -12582913true -0.5true 11184812false 0true -0.25true -11184812true -2.5true "
            "9786710false 0true 0.25false -9786710true -4.5true 8388610false 0true 0.75false -8388609true "
            "0.5false 6990508.5false 0true 1.25false -6990507true -1.5true 5592407.5false 0true 1.75false "
            "-5592406true -3.5true 4194306.5false 0true 2.25false -4194304true -5.5true 2796205.5false 0true "
            "0.75false -2796202.8true -0.5true 1398104.5false 0true 1.25false -1398101.3true -2.5true "
            "3.5false 0true 1.75false 0.25false 2.5false -1398097.5true 0false 2.25false 1398101.8false "
            "0.5false -2796198.5true 0false 0.75false 2796203.3false 5.5false -4194299.5true 0false "
            "1.25false 4194305false 3.5false -5592400.5true 0false 1.75false 5592406false 1.5false "
            "-6990501.5true 0false 2.25false 6990508false 6.5false -8388602.5true 0false 0.75false "
            "8388609false 4.5false -9786704true 0false 1.25false 9786711false 2.5false -11184804true 0false "
            "1.75false 11184812false 0.5false -12582906true 0false 2.25false 12582914false 5.5false "
            "-13981006true 0false 0.75false 13981015false 3.5false -15379108true 0false 1.25false "
            "15379117false 1.5false -16777208true 0false 1.75false 16777218false "},
        // A local in arithmetic that holds no number, a local that is void,
        // and a receiver that changes kind at the same call.
        DirectCallCase{
            "argument_local_of_other_kinds",
            "main() { object v := Containers.Vector(), s := 'a', i := 0, n;\n"
            "  v.push_back(s * 2); v.push_back(n); v.push_back(s % 3); v.insert := 1; return v.size(); }\n",
            "error at 140: cant find member: insert in type <ScriptVector>"},
        DirectCallCase{
            "void_local_in_arithmetic",
            "main() { object v := Containers.Vector(), n;\n  v.push_back(n + 1);\n  return v.size(); }\n",
            "error at 65: Operator <void> + <number> does not exist!"},
        DirectCallCase{
            "receiver_changes_kind",
            "main() { object o := Containers.Vector(), i := 0, s := 0;\n"
            "  while (i < 6) { if (i = 3) { o := Containers.Map(); } s := s + o.size(); o.get(i);\n"
            "    o.has(i % 2); i := i + 1; }\n"
            "  return s; }\n",
            "error at 150: cant find member: has in type <ScriptVector>"},
        DirectCallCase{
            "receiver_changes_to_a_map",
            "main() { object o := Containers.Vector(1, 2), i := 0, s := '';\n"
            "  while (i < 6) { if (i = 3) { o := Containers.Map(); o.insert(0, 'a'); o.insert(1, 'b'); }\n"
            "    s := s + o.get(i % 2).string; i := i + 1; }\n"
            "  return s; }\n",
            "<string> 121bab"},
        // A map of whole-number keys, small and not, with a zero of each
        // sign, a fraction, a negative key, deletions, a key of another kind
        // coming and going, a copy and the order of iteration.
        DirectCallCase{
            "map_whole_number_keys",
            "main() { object m := Containers.Map(), i := 0, s := 0, t := '', c, it, k1, k2;\n"
            "  while (i < 100) { m.insert(i % 40, i); i := i + 1; }\n"
            "  m.delete(7); m.insert(-0, 'z'); m.insert(2.5, 'h'); m.insert(-3, 'n'); m.insert(127, 'e');\n"
            "  m.insert(128, 'f'); m.insert(0.5 - 0.5, 'y');\n"
            "  i := -5; while (i < 130) { if (m.has(i)) { s := s + m.get(i).string.size; } i := i + 1; }\n"
            "  t := m.get(0) + m.get(2.5) + m.get(-3) + m.get(127) + m.get(128) + (m.get(7) = void).string\n"
            "    + m.get(39).string + (m.get(39.5) = void).string;\n"
            "  m.insert('k', 1); t := t + m.get(5).string; m.delete('k'); t := t + m.get(6).string;\n"
            "  c := m.copy(); m.delete(38);\n"
            "  t := t + c.get(38).string + c.size().string + (m.get(38) = void).string;\n"
            "  it := m.iterator(); c := it.next(); k1 := c.key; c := it.next(); k2 := c.key;\n"
            "  t := t + k1.string + ',' + k2.string;\n"
            "  return s.string + t; }\n",
            "<string> 80yhneftrue79true85867843true-3,0"},
        // A vector changed by the predicate that delete_if calls, through
        // direct calls inside the predicate.
        DirectCallCase{
            "changed_during_delete_if",
            "class Grow { object v; set(x) { v := x; return this; }\n"
            "  step(x) { object w := v; if (x < 3) { w.push_back(x + 10); w.set(0, x); } "
            "return x % 2 = 0; } }\n"
            "main() { object v := Containers.Vector(0, 1, 2, 3), g := Grow().set(v), s := '', i := 0;\n"
            "  v.delete_if(g.step);\n"
            "  while (i < v.size()) { s := s + v.get(i).string + ','; i := i + 1; }\n"
            "  return s; }\n",
            "<string> 3,11,"},
        // Number indexes truncate toward zero; those out of the integer
        // range find nothing.
        DirectCallCase{"number_indexes",
                       "main() { object v := Containers.Vector('a', 'b', 'c'), s := '';\n"
                       "  s := v.get(-0) + v.get(-0.5) + v.get(2.99) + (v.get(3000000000) = void).string\n"
                       "    + (v.get(-3000000000) = void).string + (v.get(-1.5) = void).string;\n"
                       "  return s; }\n",
                       "<string> aactruetruetrue"},
        // Locals that hold references passed after numbers and before them,
        // kept by the container or only read.
        DirectCallCase{
            "counted_arguments_among_numbers",
            "main() { object v := Containers.Vector(), m := Containers.Map(), w := "
            "Containers.Vector(1), i := 0, s := 0;\n"
            "  while (i < 10) { m.insert(i % 3, w); m.insert(w, i); v.push_back(w); v.set(i % 2, w);\n"
            "    s := s + m.get(w) + m.get(i % 3).size(); m.has(w); i := i + 1; }\n"
            "  return s + v.size(); }\n",
            "<number> 65"},
        // Three and four arguments, the extra ones ignored, with a local
        // that holds a reference last and one that stops being simple there.
        DirectCallCase{"three_and_four_arguments",
                       "main() { object v := Containers.Vector(), m := Containers.Map(), w := "
                       "Containers.Vector(5), i := 0, t := 1;\n"
                       "  while (i < 6) { v.push_back(i % 4, 7, i + 1); m.insert(i % 3, i, 2, w);\n"
                       "    v.push_back(i, i % 2, t * 2, w); if (i = 4) { t := 'x'; } i := i + 1; }\n"
                       "  return v.size().string + ',' + v.get(3).string + ',' + m.get(2).string; }\n",
                       "<string> 12,1,5"},
        // Number indexes the interpreter takes inline: fractions, negative
        // zero and fractions above -1, NaN, infinities and numbers past the
        // end, read, written and with the result used in arithmetic that fails.
        DirectCallCase{
            "inline_vector_indexes",
            "main() { object v := Containers.Vector('a', 'b', 'c'), s := '', z := 0, i := 0;\n"
            "  while (i < 3) { v.set(i - 0.75, i); v.set(z / z, 'n'); v.set(1 / z, 'i'); v.set(3, 'x');\n"
            "    s := s + v.get(i - 0.5).string + v.get(-1 / z).string + v.get(z / z).string\n"
            "      + v.get(i + 2.5).string + v.size().string; i := i + 1; }\n"
            "  return s + (v.get(9) + 1); }\n",
            "error at 353: Operator <void> + <number> does not exist!"},
        // Elements that hold references are replaced and released by the
        // direct entry, the others inline: the vector set over itself, a
        // vector that only it holds, and numbers, then read back.
        DirectCallCase{
            "inline_vector_set_over_references",
            "main() { object v := Containers.Vector(0, 0, 0), w := Containers.Vector(5), i := 0, s := 0;\n"
            "  while (i < 6) { v.set(i % 3, w); v.set(0, v); v.set(i % 3, i); v.set(1, 'k');\n"
            "    s := s + v.get(2); i := i + 1; }\n"
            "  v.set(0, 1); w := void; return s + v.size(); }\n",
            "<number> 14"},
        // Number keys of maps the index answers and of maps it does not: a
        // small map, one with keys of other kinds, fractions, negative
        // numbers, NaN and keys without an entry, with values that hold
        // references replaced by the direct entry.
        DirectCallCase{
            "inline_map_keys",
            "main() { object m := Containers.Map(), w := Containers.Vector(1), i := -20, s := 0, z := 0, t "
            ":= '';\n"
            "  while (i < 40) { m.insert(i * 0.5, i); m.insert(i, w); m.insert(i, i); i := i + 1;\n"
            "    if (i = 5) { t := t + m.get(2).string + m.has(3.5).string + m.has(99).string; } }\n"
            "  i := -20; while (i < 40) { s := s + m.get(i * 0.5) + m.get(i); if (m.has(i + 0.25)) { s := s "
            "+ 1000; }\n"
            "    i := i + 1; }\n"
            "  m.insert(z / z, 'n'); m.insert('k', w); m.insert(3, 'three');\n"
            "  t := t + m.get(3) + m.get(-7).string + (m.get(0.25) = void).string + m.has(-20).string\n"
            "    + (m.get(z / z) = void).string + m.get('k').size().string;\n"
            "  m.delete('k'); m.insert(4, w); m.insert(4, 1);\n"
            "  return s.string + t + m.get(4).string + m.size().string; }\n",
            "<string> 13854falsefalsethree-7truetruefalse1190"},
        // A call site that had its own form for one container member (after
        // a first run through the general member path) meets another: the
        // other container's member of that name, a scripted instance's
        // member of that name, a native object without it, and the first
        // container again.
        DirectCallCase{
            "form_meets_other_receivers",
            "class Fake { object n; get(i) { return i * 100; } size() { return 7; } push_back(x) { n := x; } "
            "}\n"
            "main() { object o, v := Containers.Vector(4, 5), m := Containers.Map(), f := Fake(), i := 0, s "
            ":= "
            "0;\n"
            "  m.insert(0, 1); m.insert(1, 2);\n"
            "  while (i < 12) { if (i % 4 < 2) { o := v; } else if (i % 4 = 2) { o := m; } else { o := f; }\n"
            "    s := s + o.get(i % 2) + o.size(); if (i % 4 = 2) { m.insert(5, i); } else { o.push_back(i % "
            "3); "
            "}\n"
            "    i := i + 1; }\n"
            "  return s.string + ',' + v.size().string + ',' + f.n.string; }\n",
            "<string> 386,8,2"},
        DirectCallCase{
            "form_meets_instances_only_later",
            "class Fake { object n; get(i) { return i * 100; } size() { return 7; } push_back(x) { n := x; } "
            "}\n"
            "main() { object o := Containers.Vector(4, 5), f := Fake(), i := 0, s := 0;\n"
            "  while (i < 12) { if (i = 5) { o := f; } if (i = 9) { o := Containers.Vector(6, 7, 8); }\n"
            "    s := s + o.get(i % 2) + o.size(); o.push_back(i % 3); i := i + 1; }\n"
            "  return s.string + ',' + o.size().string + ',' + f.n.string; }\n",
            "<string> 302,6,2"},
        // Indexes and keys of other kinds, and indexes past the end, at sites
        // first seen with numbers; the result of the last is used in
        // arithmetic that fails.
        DirectCallCase{
            "form_meets_other_keys",
            "main() { object v := Containers.Vector(1, 2), m := Containers.Map(), k := 0, i := 0, s := '';\n"
            "  while (i < 8) { if (i = 4) { k := '1'; } if (i = 6) { k := v; } m.insert(k, i); v.set(k, i);\n"
            "    s := s + m.get(k).string + v.get(k).string + m.has(k).string + ','; i := i + 1; }\n"
            "  k := 5; return s + (v.get(k) + 1); }\n",
            "error at 308: Operator <void> + <number> does not exist!"},
        // A local emptied (void) or holding a number at a site with a form.
        DirectCallCase{"form_meets_no_object",
                       "main() { object v := Containers.Vector(1), i := 0, s := 0;\n"
                       "  while (i < 4) { s := s + v.size(); if (i = 2) { v := 3; } i := i + 1; }\n"
                       "  return s; }\n",
                       "error at 96: cant find member: size in type <number>"},
        // Results met at once by an add, a local's update by an add and a
        // loop's comparison, with numbers and with values of other kinds on
        // either side, and a local that holds a reference updated; the map
        // is large enough for its number keys to be looked up inline.
        DirectCallCase{"form_results_in_sums_and_comparisons",
                       "main() { object v := Containers.Vector(1, 'b', 3), m := Containers.Map(), t := "
                       "Containers.Vector(), "
                       "s := 0,\n"
                       "  u := '', i := 0, k := 0;\n"
                       "  m.insert(0, 10); m.insert(1, 'x'); m.insert(2, 30); while (k < 20) { m.insert(k + "
                       "3, k); k := k + "
                       "1; }\n"
                       "  k := 0; while (i < v.size()) { u := u + v.get(i) + m.get(i); s := s + v.get(0) + "
                       "m.get(0); t := s + "
                       "m.get(2);\n"
                       "    k := k + m.get(i % 3); i := i + 1; }\n"
                       "  return u + ',' + s.string + ',' + t.string + ',' + k.string; }\n",
                       "<string> 110bx330,33,63,39"},
        DirectCallCase{"form_compared_with_other_kinds",
                       "main() { object v := Containers.Vector(1, 2), k := 0, s := 0;\n"
                       "  while (k < v.size()) { s := s + 1; if (s = 4) { k := 'z'; } }\n"
                       "  return s; }\n",
                       "<number> 4"},
        // Arguments of other kinds convert as they always do.
        DirectCallCase{"index_of_other_kinds",
                       "main() { object v := Containers.Vector('a', 'b', 'c');\n"
                       "  return v.get('2') + v.get(true) + (v.get(v) = void).string; }\n",
                       "<string> cbtrue"}),
    test_support::NameFrom<&DirectCallCase::name>());

// A direct call's result that the program drops, or keeps for a moment,
// gives its reference back: the vectors held only by the containers go with
// them.
TEST(ContainerDirectCallResults, DroppedAndUsedResultsAreReleased)
{
    const auto live_vectors = [] {
        std::size_t count = 0;
        InstanceList<ScriptVector>::walk([&count](ScriptVector*) { ++count; });
        return count;
    };
    const std::size_t before = live_vectors();
    EXPECT_EQ(run_direct_call_program(
                  "import Containers;\n"
                  "main() { object v := Containers.Vector(), m := Containers.Map(), i := 0, s := 0;\n"
                  "  v.push_back(Containers.Vector(1)); m.insert(1, Containers.Vector(2, 3));\n"
                  "  while (i < 10) { v.get(0); m.get(1); v.get(i % 1); m.get(i - i + 1);\n"
                  "    s := s + v.get(0).size() + m.get(1).size(); i := i + 1; }\n"
                  "  return s; }\n"),
              "<number> 30");
    EXPECT_EQ(live_vectors(), before);
}

// Locals holding vectors passed among numbers, kept by the containers or only
// read, including as keys that a map orders against numbers and scripted
// instances: every reference the arguments took is given back.
TEST(ContainerDirectCallResults, ArgumentReferencesAreReleased)
{
    const auto live_vectors = [] {
        std::size_t count = 0;
        InstanceList<ScriptVector>::walk([&count](ScriptVector*) { ++count; });
        return count;
    };
    const struct
    {
        const char* program;
        const char* expected;
    } cases[] = {
        {"main() { object v := Containers.Vector(), m := Containers.Map(), w := Containers.Vector(1), i := "
         "0;\n"
         "  while (i < 10) { m.insert(i % 3, w); m.insert(w, i); v.push_back(w); v.set(i % 2, w); m.get(w);\n"
         "    m.has(w); i := i + 1; }\n"
         "  return m.get(w) + v.size(); }\n",
         "<number> 19"},
        {"class K { object n; }\n"
         "main() { object m := Containers.Map(), w := Containers.Vector(3), k := K(), i := 0;\n"
         "  while (i < 4) { m.insert(i, w); m.insert(k, w); m.insert(w, k); i := i + 1; }\n"
         "  return m.size(); }\n",
         "<number> 6"},
        {"main() { object v := Containers.Vector(), w := Containers.Vector(), i := 0;\n"
         "  while (i < 5) { v.push_back(w); w := Containers.Vector(i); v.set(0, w); i := i + 1; }\n"
         "  return v.size() + v.get(0).get(0); }\n",
         "<number> 9"},
    };
    for (const auto& c : cases) {
        const std::size_t before = live_vectors();
        EXPECT_EQ(run_direct_call_program(std::string("import Containers;\n") + c.program), c.expected)
            << c.program;
        EXPECT_EQ(live_vectors(), before) << c.program;
    }
}

} // namespace
} // namespace tvx::script
