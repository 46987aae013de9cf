// The forms the virtual machine writes over loaded code (fused comparisons,
// local arithmetic, cached members) answer exactly as the instructions they
// stand for: the same programs run on a freshly loaded block, on a block
// that another program already loaded and specialised, and through the
// checked loop (a step limit) give the same results, errors and positions.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "compiler/compile_helpers.h"
#include "script/containers_library.h"
#include "script/script_errors.h"
#include "script/script_vm.h"

namespace tvx::script {
namespace {

// A result as text: the value, or the error with its code offset.
std::string run_main(ScriptVM& vm, const ScriptValueVector& args)
{
    try {
        const ScriptValue result = vm.call_function(idstring("main"), args);
        return result.type_name() + " " + result.to_string();
    } catch (const VMError& error) {
        const std::string where =
            vm.holds_position(error.position) ? std::to_string(error.position - vm.code_base()) : "outside";
        ScriptVM::value_stack().resize(0);
        ScriptVM::call_positions().set_size(0);
        return std::string("error at ") + where + ": " + error.what();
    }
}

struct SpecialisedProgram
{
    SpecialisedProgram(std::vector<std::uint8_t>* block, Library* imports, std::uint64_t step_limit)
        : vm(std::make_unique<ScriptVM>(imports))
    {
        vm->set_step_limit(step_limit);
        vm->run(block->data(), block->size());
    }
    std::unique_ptr<ScriptVM> vm;
};

struct SpecialisedCase
{
    const char* name;
    const char* source; // defines main(n)
    float n;
    const char* expected;
};

const char* const classes =
    "import Containers;\n"
    "class A { object n; add(x) { n := n + x; return n; } start() { n := 0; return this; } }\n"
    "class B { object pad; object n; add(x) { n := n - x; return n; } "
    "start() { n := 100; return this; } }\n"
    "class S { object s; set(x) { s := x; return this; } add(x) { s := s + x; return s; } }\n"
    "class J { object s; start() { s := ''; return this; } join(a, b) { s := s + a + b; return s; } }\n"
    "class R { go(o, n) { return o.go(o, n + 1); } }\n"
    "class E { bad(x) { return x.missing; } }\n"
    // A method value of another instance in a member: h.f(x) runs k.add,
    // whose h.drop() lets go of the member's value while the method runs.
    "class H { object f; set(m) { f := m; return this; } drop() { f := 0; return 0; } }\n"
    "class K { object n, h; start(x) { n := 0; h := x; return this; } add(x) { h.drop(); n := n + x; "
    "return n; } }\n";

const SpecialisedCase cases[] = {
    {"numeric loop",
     "main(n) { object i := 0, s := 0; while (i < n) { s := s + (i % 7) * (i % 3); i := i + 1; } "
     "return s; }\n",
     1000, "<number> 2993"},
    {"recursion",
     "fib(n) { if (n < 2) { return n; } return fib(n - 1) + fib(n - 2); }\n"
     "main(n) { return fib(n); }\n",
     15, "<number> 610"},
    // Locals passed straight as arguments, and call results passed on as
    // arguments of the next call.
    {"arguments from locals and results",
     "tak(x, y, z) { if (y < x) { return tak(tak(x - 1, y, z), tak(y - 1, z, x), tak(z - 1, x, y)); } "
     "return z; }\n"
     "cat(a, b) { return a + b; }\n"
     "main(n) { object s := 'a', t := 'b', i := 0, r := ''; while (i < n) { r := cat(r, cat(s, t)); "
     "i := i + 1; } return r + tak(12, 8, 4).string; }\n",
     3, "<string> ababab5"},
    {"error below passed results",
     "down(n, a) { if (n < 1) { return a.missing; } return 1 + down(n - 1, a); }\n"
     "main(n) { object a := 2; return down(n, a); }\n",
     20, "error at 0: cant find member: missing in type <number>"},
    {"locals that are no numbers",
     "main(n) { object s := 'a', i := 0; while (i < n) { s := s + 1; i := i + 1; } "
     "if (s < 'b') { return s; } return 'no'; }\n",
     3, "<string> a111"},
    {"void local in arithmetic",
     "main(n) { object v, i := 0; while (i < n) { v := v + 1; i := i + 1; } return v; }\n", 3,
     "error at 0: Operator <void> + <number> does not exist!"},
    {"string comparison and branch",
     "main(n) { object a := 'x', b := 'y', c := 0; while (a < b) { c := c + 1; a := 'z'; } return c; }\n", 0,
     "<number> 1"},
    {"native member sites meet other kinds",
     "size_of(o) { return o.size(); }\n"
     "main(n) { object v := Containers.Vector(), m := Containers.Map(), i := 0, s := 0;\n"
     "  while (i < n) { v.push_back(i); m.insert(i, i); i := i + 1; }\n"
     "  i := 0; while (i < 4) { s := s + size_of(v) + size_of(m) * 10; i := i + 1; }\n"
     "  return s; }\n",
     5, "<number> 220"},
    {"cached native member missing on another object",
     "push(o) { o.push_back(1); return o.size(); }\n"
     "main(n) { object v := Containers.Vector(), m := Containers.Map();\n"
     "  push(v); push(v); return push(m); }\n",
     0, "error at 0: cant find member: push_back in type <ScriptMap>"},
    {"method sites meet other classes",
     "main(n) { object a := A().start(), b := B().start(), i := 0, s := 0, o;\n"
     "  while (i < n) { if (i % 2 = 0) { o := a; } else { o := b; } s := s + o.add(i); i := i + 1; }\n"
     "  return s + a.n * 1000 + b.n; }\n",
     6, "<number> 6385"},
    {"members that are no numbers",
     "main(n) { object a := S().set('x'), b := S(), i := 0; while (i < n) { a.add(i); b.add(i); i := i + 1; "
     "}\n"
     "  return a.s; }\n",
     3, "error at 0: Operator <void> + <number> does not exist!"},
    {"string member",
     "main(n) { object a := S().set('x'), i := 0; while (i < n) { a.add(i); i := i + 1; }\n"
     "  return a.s; }\n",
     3, "<string> x012"},
    {"member of a value that has none",
     "main(n) { object a := A().start(), i := 0; while (i < 3) { a.add(1); if (i = 2) { a := 5; } i := i + "
     "1; }\n"
     "  return a.add(1); }\n",
     0, "error at 0: cant find member: add in type <number>"},
    // Functions called at once with simple arguments (numbers, locals,
    // locals in arithmetic), counted values passed from locals.
    {"global calls with simple arguments",
     "twice(x) { return x + x; }\n"
     "main(n) { object i := 0, r := 0; while (i < n) { r := r + twice(i % 3) + twice(i) + twice(1); "
     "i := i + 1; } return r; }\n",
     4, "<number> 26"},
    {"global calls with simple arguments answer",
     "join(a, b, c) { return a + b + c.string; }\n"
     "main(n) { object s := 'a', i := 0, t := ''; while (i < n) { t := join(s, t, i % 2); i := i + 1; }\n"
     "  return t; }\n",
     3, "<string> aaa010"},
    // A local with the result of another local and a number in arithmetic
    // as an argument, as in "a + (n % 2)".
    {"global calls with nested arithmetic arguments",
     "down(n, a) { if (n < 1) { return a; } return 1 + down(n - 1, a + (n % 2)); }\n"
     "scale(x) { return x; }\n"
     "main(n) { object i := 0, r := 0, k := 7; while (i < n) { r := r + scale(k - (i * 2)) + scale(k / (i + "
     "1)); "
     "i := i + 1; } return r + down(n, 0); }\n",
     10, "<number> 15.502777"},
    {"nested arithmetic arguments that are no numbers",
     "pass(x) { return x; }\n"
     "main(n) { object s := 'a', t := 'b', i := 0, r := ''; while (i < n) { r := r + pass(s + (i * 2)); "
     "r := r + pass(i + (t % 2)); i := i + 1; } return r; }\n",
     3, "<string> a0-1a20a41"},
    {"nested arithmetic arguments of a void local",
     "pass(x) { return x; }\n"
     "main(n) { object v, i := 0, r := 0; while (i < n) { r := r + pass(i - (v * 2)); i := i + 1; } "
     "return r; }\n",
     3, "error at 0: Operator <void> * <number> does not exist!"},
    // Calls whose first arguments hold counted values and are passed
    // before a later one turns out to be no number: the instructions run
    // instead, and the values passed so far are given back.
    {"arguments passed before one that is no number",
     "pair(a, b) { return a + b; }\n"
     "main(n) { object s := 'a', t := 'b', i := 0, r := '', m := Containers.Map();\n"
     "  while (i < n) { r := r + pair(s, t + (i % 2)) + pair(t + 1, i) + pair(s, i * 3);\n"
     "    m.insert(s, t + i); m.insert(i % 2, s); i := i + 1; }\n"
     "  return r + m.get(s) + m.get(0) + m.size().string; }\n",
     3, "<string> ab0b10a0ab1b11a3ab0b12a6b2a3"},
    {"member calls with nested arithmetic arguments",
     "main(n) { object v := Containers.Vector(), i := 0, s := 0, k := 3;\n"
     "  while (i < n) { v.push_back(k + (i % 4)); i := i + 1; }\n"
     "  i := 0; while (i < v.size()) { s := s + v.get(i + (k - 3)); i := i + 1; }\n"
     "  return s; }\n",
     10, "<number> 43"},
    // Functions entered with as many arguments as parameters, fewer and
    // more, whose bodies have locals of their own that start void on every
    // call, and whose errors point into them.
    {"global calls with other counts of arguments than parameters",
     "two(a, b) { object t; t := t.type_string + a.string + b.type_string; return t; }\n"
     "one(a) { return a; }\n"
     "main(n) { object i := 0, r := '', f := one; while (i < n) { r := r + two(i, i) + two(i) + "
     "one(i, 'x').string + f(i + 1).string + f().type_string + ';'; i := i + 1; } return r; }\n",
     2, "<string> <void>0<number><void>0<void>01<void>;<void>1<number><void>1<void>12<void>;"},
    {"global calls failing inside",
     "bad(x) { object t := x + 1; return t.missing; }\n"
     "main(n) { object i := 0, s := 0; while (i < n) { s := s + bad(i); i := i + 1; } return s; }\n",
     2, "error at 0: cant find member: missing in type <number>"},
    // Results returned straight from a local or a sum, counted or not,
    // from functions and methods; a sum that is no number of two numbers
    // goes the way of the instructions and fails inside its function.
    {"results of a local or a sum",
     "class M { get(x) { return x; } twice(x) { return x + x; } }\n"
     "str(a) { return a; }\n"
     "sum(a, b) { return a + b; }\n"
     "pick(a, b) { if (a < b) { return b; } return sum(a, b) + sum(b, a); }\n"
     "main(n) { object m := M(), i := 0, r := '', t := 0; while (i < n) { r := r + str('s' + i) + "
     "sum('a', i) + sum(i, 0.5).string + m.get('g') + m.twice('w'); t := t + pick(i, 2) + pick(i, i - 1) + "
     "m.get(i) + m.twice(i); i := i + 1; } return r + t.string; }\n",
     3, "<string> s0a00.5gwws1a11.5gwws2a22.5gww27"},
    {"sum of a void and a number returned",
     "sum(a, b) { return a + b; }\n"
     "main(n) { object v, i := 0, s := 0; while (i < 3) { s := s + sum(i, n); i := i + 1; } "
     "return sum(v, s); }\n",
     1, "error at 0: Operator <void> + <number> does not exist!"},
    {"global calls past the frame limit",
     "down(n) { return down(n + 1); }\n"
     "main(n) { return down(n); }\n",
     0, "error at 0: Script stack overflow"},
    // Methods called at once with simple arguments from a local.
    {"method calls with simple arguments",
     "main(n) { object a := A().start(), b := B().start(), i := 0, s := 0;\n"
     "  while (i < n) { s := s + a.add(i % 3) + b.add(i) + a.add(2); i := i + 1; }\n"
     "  return s * 1000 + a.n + b.n; }\n",
     5, "<number> 552104"},
    {"method calls with counted arguments",
     "main(n) { object j := J().start(), i := 0, t := 'x'; while (i < n) { j.join(t, i % 2); i := i + 1; }\n"
     "  return j.s; }\n",
     3, "<string> x0x1x0"},
    {"method calls with fewer arguments than parameters",
     "main(n) { object a := A().start(), i := 0; while (i < n) { a.add(); i := i + 1; } return a.n; }\n", 2,
     "<number> 0"},
    {"method calls that fail inside",
     "main(n) { object e := E(), i := 0; while (i < n) { e.bad(i); i := i + 1; } return 0; }\n", 2,
     "error at 0: cant find member: missing in type <number>"},
    {"method calls past the frame limit", "main(n) { object r := R(); return r.go(r, n); }\n", 0,
     "error at 0: Script stack overflow"},
    {"method value of another instance dropped while it runs",
     "main(n) { object h := H(), i := 0, s := 0; h.set(K().start(h).add);\n"
     "  while (i < n) { s := s + h.f(2); h.set(K().start(h).add); i := i + 1; } return s; }\n",
     3, "<number> 6"},
    // Number members read from an instance in a local and met at once by
    // arithmetic, with members and values below them of other kinds.
    {"members of an instance in a local in arithmetic",
     "class P { object x, y; set(a, b) { x := a; y := b; return this; }\n"
     "  mul(p) { return (x * p.x).string; } add(p) { return (y + p.y).string; }\n"
     "  sub(p) { return (x - p.x).string + (y - p.x).string; } div(p) { return (x / p.y).string; }\n"
     "  all(p) { return x * p.x + y - p.x * 2 + p.y; } }\n"
     "main(n) { object a := P().set(3, 'a'), b := P().set(2, 5), c := P().set(0.5, 'b'), i := 0, r := '';\n"
     "  while (i < n) { r := r + b.mul(a) + ',' + b.add(b) + ',' + b.sub(a) + ',' + b.div(b) + ',' +\n"
     "    a.add(b) + ',' + a.add(c) + ',' + b.mul(c) + ',' + b.all(b).string + ';';\n"
     "    i := i + 1; }\n"
     "  return r; }\n",
     2, "<string> 6,10,-12,0.40000001,a5,ab,1,10;6,10,-12,0.40000001,a5,ab,1,10;"},
    {"member of an instance in a local that is no number in arithmetic",
     "class P { object x; set(a) { x := a; return this; } mul(p) { return x * p.x; } }\n"
     "main(n) { object a := P().set(3), b := P().set('b'), i := 0, s := 0;\n"
     "  while (i < n) { s := s + a.mul(a); i := i + 1; } return s + a.mul(b); }\n",
     2, "<number> 17"},
    {"member of an instance in a local below a value that is no number",
     "class P { object x; set(a) { x := a; return this; } sub(p) { return x - p.x; } }\n"
     "main(n) { object a := P().set(3), b := P().set('b'), i := 0, s := 0;\n"
     "  while (i < n) { s := s + a.sub(a); i := i + 1; } return s + b.sub(a); }\n",
     2, "error at 0: Operator <string> - <number> does not exist!"},
    // A loop's step and the resize behind it that drops the body's own
    // local: each pass starts with that local void again.
    {"loop step dropping a body's local",
     "main(n) { object i := 0, s := ''; while (i < n) { object t; s := s + t.type_string; t := i; "
     "i := i + 1; } return s; }\n",
     3, "<string> <void><void><void>"},
    // A local with a number added, subtracted or taken the remainder of,
    // for numbers the forms compute themselves (whole, at least 0, below
    // 2^24) and for every other kind of value, as a value and as an
    // argument (five arguments: no simple call site).
    {"remainders of a local by whole numbers",
     "rem(x) { return (x % 7).string + ',' + (x % 1).string + ',' + (x % 255).string + ',' + (x % "
     "256).string + "
     "',' + (x % 2.5).string + ',' + (x % (0 - 3)).string + ',' + (1 / (x % 7)).string + ';'; }\n"
     "main(n) { object z := 0, m := 0 - 1; return rem(5) + rem(0 - 9) + rem(z) + rem(z * m) + rem(16777215) "
     "+ "
     "rem(16777216) + rem(16777218) + rem(7.5) + rem(0.25) + rem(z / z) + rem(1 / z) + rem(m / z) + "
     "rem('12') + "
     "rem(true); }\n",
     0,
     "<string> 5,0,5,5,0,2,0.2;-2,0,-9,-9,-1.5,0,-0.5;0,0,0,0,0,0,inf;0,0,0,0,0,0,-inf;0,0,0,255,0,0,inf;"
     "1,0,1,0,1,1,1;3,0,3,2,0.5,0,0.33333334;0.5,0.5,7.5,7.5,0,1.5,2;0.25,0.25,0.25,0.25,0.25,0.25,4;"
     "nan,nan,nan,nan,nan,nan,nan;nan,nan,nan,nan,nan,nan,nan;nan,nan,nan,nan,nan,nan,nan;5,0,12,12,2,0,0.2;"
     "1,0,1,1,1,1,1;"},
    {"local plus and minus a number",
     "five(a, b, c, d, e) { return a.string + ',' + b.string + ',' + c.string + ',' + d.string + ',' + "
     "e.string + ';'; }\n"
     "main(n) { object x := 1.5, s := 'a', z := 0, r := ''; r := five(x + 1, x - 2, x % 7, s + 1, x);\n"
     "  r := r + five(s + 2, x - 0.5, z / z - 1, s % 3, z * (0 - 1) + 0); return r + (s + 3) + (x - 1); }\n",
     0, "<string> 2.5,-0.5,1.5,a1,1.5;a2,1,nan,-1,0;a30.5"},
    // Arguments of a function call that are a local minus a number: the
    // number forms and the generic one, odd numbers, and a local that holds
    // no number (the instructions' error, at the call).
    {"local minus a number as arguments",
     "three(a, b, c) { return a.string + ',' + b.string + ',' + c.string + ';'; }\n"
     "main(n) { object z := 0, m := z * (0 - 1), big := 16777216, h := z / z, r := '';\n"
     "  r := three(n - 1, m - 0, big - 1); r := r + three(h - 1, z - 0.25, n - (0 - 2));\n"
     "  r := r + three(1 / z - 1, m - 1, big - 16777217); return r; }\n",
     4, "<string> 3,0,16777215;nan,-0.25,6;inf,-1,0;"},
    {"string local minus a number as an argument",
     "one(a) { return a; }\n"
     "main(n) { object s := 'a'; return one(n - 1) + one(s - 1); }\n",
     2, "error at 0: Operator <string> - <number> does not exist!"},
    {"remainder of a void local", "main(n) { object v; return v % 7; }\n", 0, "<number> 0"},
    {"string local minus a number", "main(n) { object s := 'a'; return s - 1; }\n", 0,
     "error at 0: Operator <string> - <number> does not exist!"},
    {"conditions of a local less than a number or a local",
     "main(n) { object i := 0, c := 0, k := n, z := 0, nan := z / z, s := 'b';\n"
     "  while (i < 3) { c := c + 1; i := i + 1; }\n"
     "  i := 0; while (i < k) { c := c + 10; i := i + 1; }\n"
     "  if (nan < 1) { c := c + 100; } if (i < nan) { c := c + 200; } if (s < 1) { c := c + 400; }\n"
     "  if (i < s) { c := c + 800; } if (s < i) { c := c + 1600; } if (z * (0 - 1) < z) { c := c + 3200; }\n"
     "  if (nan < z + 1) { c := c + 6400; } if (z < nan + 1) { c := c + 6400; } if (s < z + 1) { c := c + "
     "6400; }\n"
     "  if (z * (0 - 1) < z + 0) { c := c + 6400; } if (z < z + 1) { c := c + 12800; } return c; }\n",
     4, "<number> 13643"},
    {"condition of a void local less than a number",
     "main(n) { object v, c := 0; while (v < 3) { c := c + 1; v := 3; } return c; }\n", 0, "<number> 1"},
    // Members assigned from locals of every kind (numbers, strings, void,
    // instances, the instance itself), the old values released as the new
    // ones arrive, and "this" of calls whose result is dropped or kept.
    {"members assigned from locals",
     "class P { object x, y; set(a, b) { x := a; y := b; return this; } keep(a) { x := a; return this; } "
     "both() { return x.string + '/' + y.type_string; } }\n"
     "main(n) { object p := P(), q := P(), i := 0, t := '', v, r;\n"
     "  while (i < n) { p.set(i % 3, 'a' + i); q.set(p, v); t := t + p.both() + ';'; i := i + 1; }\n"
     "  r := q.keep(q); t := t + r.x.y.type_string; p.set(p, p); q.set(v, 1); p.set(0, v);\n"
     "  return t + q.both() + p.both() + (r.set(2, 3).x + r.y).string; }\n",
     3, "<string> 0/<string>;1/<string>;2/<string>;<void>/<number>0/<void>5"},
    {"dropped this without a current instance",
     "class T { object n; me() { return this; } }\n"
     "main(n) { object t := T(), m := t.me, i := 0; while (i < n) { t.me(); m(); i := i + 1; }\n"
     "  return m().me().type_string; }\n",
     3, "<string> <T>"},
    // A local and a number in arithmetic whose result goes at once into
    // arithmetic with the value below it: numbers of every kind, and
    // values that are no numbers on either side.
    {"arithmetic with a local and a number behind another value",
     "main(n) { object i := 0, s := 0, t := 'x', z := 0, r;\n"
     "  while (i < n) { s := s + (i % 7) * (i % 3) - 2 * (i - 1) + 10 / (i + 0.5) + 3 * (i % 2.5);\n"
     "    s := s - (i % (0 - 4)); t := t + (i % 2); i := i + 1; }\n"
     "  r := s.string + t + ',' + (1 / (0 * (z - 1))).string + ',' + (z / z * (z + 1)).string;\n"
     "  return r + ',' + ('a' + (z + 1)); }\n",
     5, "<string> 43.746029x01010,-inf,nan,a1"},
    // ... and whose sum is returned at once, as in "return b + a * 2".
    {"arithmetic with a local and a number behind another value returned",
     "sum(b, a) { return b + a * 2; }\n"
     "jump(b, a) { if (a < 0) { return 0; } else { return b + (a - 1); } }\n"
     "main(n) { object t := 'x'; return sum(10, n).string + ',' + jump(10, n).string + ',' + sum(t, n)\n"
     "  + ',' + jump(t, n); }\n",
     3, "<string> 16,12,x6,x2"},
    {"arithmetic with a void local and a number behind another value",
     "main(n) { object v; return 5 * (v + 1); }\n", 0,
     "error at 0: Operator <void> + <number> does not exist!"},
    // A local updated by arithmetic with another local (or itself), for
    // numbers and for values that are no numbers.
    {"locals updated by locals",
     "main(n) { object i := 0, s := 0, p := 1, d := 1000, m := 100, t := 'x', z := 0, w := 0;\n"
     "  while (i < n) { s := s + i; p := p * (i + 1); d := d / (i + 1); m := m - i; m := m % 7; s := s + s;\n"
     "    t := t + i; z := z - (0 - i); w := w * z; i := i + 1; }\n"
     "  return s.string + ',' + p.string + ',' + d.string + ',' + m.string + ',' + t + ',' + w.string + ','\n"
     "    + (w / w).string; }\n",
     5, "<string> 52,120,8.333334,-1,x01234,0,nan"},
    {"locals updated by locals that are no numbers",
     "main(n) { object v, s := 1, t := 'a', u := 'b'; s := s + v; t := t + u; u := u + s;\n"
     "  return s.string + t + u + v.type_string; }\n",
     0, "<string> 1abb1<void>"},
    {"void local updated by a local", "main(n) { object v, s := 1; v := v + s; return v; }\n", 0,
     "error at 0: Operator <void> + <number> does not exist!"},
    {"extension of an instance",
     "main(n) { object a := A().start(), i := 0, t;\n"
     "  while (i < 2) { t := a.extension; i := i + 1; } return t.type_string; }\n",
     0, "<string> <void>"},
};

TEST(ScriptVMSpecialisedTest, SpecialisedSharedAndCheckedRunsAgree)
{
    for (const SpecialisedCase& c : cases) {
        ContainersLibrary containers;
        CombinedLibrary imports;
        imports.add_library("Containers", &containers);
        test::Compiled compiled = test::compile(std::string(classes) + c.source, "case.tsf");
        ASSERT_TRUE(compiled.ok) << c.name << "\n" << compiled.errors;
        std::vector<std::uint8_t> block = compiled.code;
        std::vector<std::uint8_t> unshared = compiled.code;
        const ScriptValueVector args = {ScriptValue(c.n)};

        SpecialisedProgram first(&block, &imports, 0);
        const std::string fresh = run_main(*first.vm, args);
        // Twice: the second run goes through the filled member caches.
        EXPECT_EQ(run_main(*first.vm, args), fresh) << c.name;
        // A second program on the same, already specialised block.
        SpecialisedProgram second(&block, &imports, 0);
        EXPECT_EQ(run_main(*second.vm, args), fresh) << c.name;
        EXPECT_EQ(run_main(*first.vm, args), fresh) << c.name;
        // The checked loop runs every instruction on its own.
        SpecialisedProgram checked(&unshared, &imports, 100000000);
        EXPECT_EQ(run_main(*checked.vm, args), fresh) << c.name;
        SpecialisedProgram checked_shared(&block, &imports, 100000000);
        EXPECT_EQ(run_main(*checked_shared.vm, args), fresh) << c.name;

        if (std::string(c.expected).rfind("error at ", 0) == 0) {
            // Positions differ per case; the text after them is checked.
            const std::string text = c.expected;
            EXPECT_EQ(fresh.substr(fresh.find(':')), text.substr(text.find(':'))) << c.name;
        } else {
            EXPECT_EQ(fresh, c.expected) << c.name;
        }
    }
}

// A block whose specialised bytes do not stand for a block that passes the
// verifier runs checked and fails where the byte is.
TEST(ScriptVMSpecialisedTest, StraySpecialisedBytesAreNoOpcodes)
{
    test::Compiled compiled = test::compile("main(n) { return n + 1; }\n", "stray.tsf");
    ASSERT_TRUE(compiled.ok);
    for (std::uint8_t stray :
         {std::uint8_t(54), std::uint8_t(58), std::uint8_t(59), std::uint8_t(60), std::uint8_t(66),
          std::uint8_t(67), std::uint8_t(68), std::uint8_t(70), std::uint8_t(71), std::uint8_t(72),
          std::uint8_t(73), std::uint8_t(74), std::uint8_t(75), std::uint8_t(76), std::uint8_t(77),
          std::uint8_t(85), std::uint8_t(86)}) {
        std::vector<std::uint8_t> block = compiled.code;
        // The last instruction is the return: a specialised byte in its place
        // leaves a block without its final return.
        block.back() = stray;
        ScriptVM vm(nullptr);
        vm.run(block.data(), block.size());
        const std::string result = run_main(vm, {ScriptValue(1)});
        EXPECT_NE(result.find("Internal error: "), std::string::npos) << int(stray) << " " << result;
    }
}

} // namespace
} // namespace tvx::script
