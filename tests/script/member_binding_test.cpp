/*
 * Binds small C++ classes to script member tables and checks how their members behave when reached
 * from script values. A class fills its table in register_members; a lookup by name on a
 * ScriptValue then yields a member value tied to the object, which is invoked, read or assigned.
 * Arguments pass through defaults and conversions before the C++ method runs, and the tests read
 * the object's fields afterwards to see what arrived. One test takes the same route through
 * compiled script and the VM. The last group covers IdstringIndex, the keyed lookup that maps a
 * name's index to a position and value.
 */
#include "script/strings/idstring_index.h"
#include "script/compiler/compile_helpers.h"
#include "script/script_vm.h"
#include "script/member_factory.h"
#include "script/static_member_set.h"
#include "support/script_error_text.h"

#include <gtest/gtest.h>

#include <memory>

namespace tvx::script {
namespace {

using test_support::error_text;

// Its methods cover different parameter and result kinds: numbers, strings, idstrings, object
// pointers and references, raw values and whole argument lists. The public fields let a test see
// which values actually reached the C++ side.
class Gadget : public LibraryHelper, public StaticMemberSet<Gadget>
{
  public:
    static constexpr std::uint32_t script_class_id = 0x6AD6E700;
    static constexpr const char* script_class_name = "Gadget";
    static constexpr const char* script_signature_name = "Gadget";

    static void register_members(MemberTable& t)
    {
        add_member(t, "count", &Gadget::count);
        add_member(t, "reset", &Gadget::reset);
        // Defaults belong to the trailing parameters, so 20 goes to y and 30 to z, while x must
        // still be given.
        add_member(t, "move", &Gadget::move, {ScriptValue(20), ScriptValue(30)});
        add_member(t, "truncate", &Gadget::truncate);
        add_member(t, "system", &Gadget::system);
        add_member(t, "describe", &Gadget::describe);
        add_member(t, "label", &Gadget::label);
        add_member(t, "pair", &Gadget::pair);
        add_member(t, "partner", &Gadget::partner);
        add_member(t, "set_partner", &Gadget::set_partner);
        add_member(t, "require", &Gadget::require);
        add_member(t, "all", &Gadget::all);
        // The trailing 7 is a fixed id passed as the method's first parameter; scripts supply only
        // the arguments after it.
        add_member(t, "slot", &Gadget::slot, 7);
        add_member(t, "speed", &Gadget::speed, &Gadget::set_speed);
        // A property with an id: getter and setter both receive 3 first, so one pair of methods
        // could serve several properties.
        add_member(t, "stat", &Gadget::stat, &Gadget::set_stat, 3);
    }

    std::string type_name() override { return "<Gadget>"; }
    MemberTable* member_set() override { return member_table(); }
    // Answers for its own id first and leaves other ids to the base class.
    ScriptInterface* cast(std::uint32_t id) override
    {
        return id == script_class_id ? this : LibraryHelper::cast(id);
    }

    int count() const { return calls; }
    void reset() { calls = 0; }
    // Counts the call and keeps the converted arguments, so a test can tell a rejected call, which
    // changes nothing here, from a completed one.
    float move(float x, int y, int z)
    {
        ++calls;
        last = {x, static_cast<float>(y), static_cast<float>(z)};
        return x + static_cast<float>(y) + static_cast<float>(z);
    }
    // The body does no rounding; whatever happens to a fractional number happens in the argument
    // conversion to int.
    int truncate(int v) { return v; }
    // The result encodes both arguments: the string's length, plus 100 when the flag is true.
    int system(const std::string& command, bool wait)
    {
        return static_cast<int>(command.size()) + (wait ? 100 : 0);
    }
    void describe(idstring name) { described = name; }
    std::string label() const { return "gadget"; }
    idstring pair(const ScriptValue& a, unsigned int b)
    {
        return idstring(a.to_string() + std::to_string(b));
    }
    Gadget* partner() { return partner_; }
    void set_partner(Gadget* other) { partner_ = other; }
    // Compares addresses, so it is true only if the reference argument denotes the very object
    // stored as partner, not a copy.
    bool require(const Gadget& other) { return &other == partner_; }
    ScriptValue all(const ScriptValueVector& args) { return ScriptValue(static_cast<int>(args.size())); }
    ScriptValue slot(int id, const ScriptValueVector& args)
    {
        // Keeps id and argument count apart in one number: id 7 with one argument gives 71.
        return ScriptValue(id * 10 + static_cast<int>(args.size()));
    }
    float speed() const { return speed_; }
    void set_speed(float s) { speed_ = s; }
    float stat(int id) { return static_cast<float>(id) + stat_; }
    // Stores the value less the id, which stat adds back: writing 10 with id 3 stores 7 and reads
    // back as 10.
    void set_stat(int id, float v) { stat_ = v - static_cast<float>(id); }

    int calls = 0;
    std::vector<float> last;
    idstring described;
    // Not owned; the partner's lifetime is up to the caller.
    Gadget* partner_ = nullptr;
    float speed_ = 1.5f;
    float stat_ = 0.0f;
};

ScriptValue get(const ScriptValue& v, const char* name)
{
    return v.member(idstring(name));
}

// Scripts call bound members through the interpreter's own path: the same
// defaults, ignored extra arguments, conversions and errors as invoke gives.
TEST(MemberBindingTest, ScriptCallsAnswerAsInvokeDoes)
{
    // The factors in all_moves keep the three results apart in one number: 51, 33 and 6 combine to
    // 513306, small enough for a float to hold exactly.
    test::Compiled compiled =
        test::compile("all_moves(g) { return g.move(1) * 10000 + g.move(1, 2) * 100 + g.move(1, 2, 3); }\n"
                      "extra(g) { return g.move(1, 1, 1, 9); }\n"
                      "few(g) { return g.move(); }\n"
                      "kept(g) { return g.count; }\n"
                      "call(m) { return m(); }\n"
                      "text(g) { return g.pair('x', 4) + g.label() + g.system('abc', true); }\n",
                      "binding.tsf");
    ASSERT_TRUE(compiled.ok) << compiled.errors;
    CombinedLibrary globals;
    ScriptVM vm(&globals);
    // The compiled code runs once before any of its functions is called by name.
    vm.run(compiled.code.data(), compiled.code.size());
    auto run = [&vm](const char* function, const ScriptValue& arg) {
        return vm.call_function(idstring(function), {arg});
    };
    auto gadget = std::make_unique<Gadget>();
    const ScriptValue g(gadget.get());
    EXPECT_EQ(run("all_moves", g).to_number(), 51.0f * 10000 + 33.0f * 100 + 6.0f);
    // The fields hold the last move, so this also shows that the three-argument call ran after the
    // other two.
    EXPECT_EQ(gadget->last, (std::vector<float>{1, 2, 3}));
    EXPECT_EQ(run("extra", g).to_number(), 3.0f);
    // The parts are "x4" from pair, "gadget" from label and 103 from system, which is 3 characters
    // plus 100.
    EXPECT_EQ(run("text", g).to_string(), "x4gadget103");
    const std::string few = error_text<TSBaseError>([&] { run("few", g); });
    EXPECT_NE(few.find("To few arguments to: <Gadget>.<member(number, number, number):number>"),
              std::string::npos)
        << few;
    // The error left the script call midway, so the stacks are unwound before the VM is used
    // again.
    test_support::unwind_script_stacks();
    // Reading g.count without calling it returns the member bound to its object, which can be
    // passed on and called later.
    const ScriptValue count = run("kept", g);
    // Three moves from all_moves and one from extra; the failed call in few never reached the
    // method body.
    EXPECT_EQ(run("call", count).to_number(), 4.0f);
    // This is unique_ptr's reset, which destroys the object, not the bound method of that name.
    // The member value in count outlives it and must report the loss when called.
    gadget.reset();
    const std::string gone = error_text<TSBaseError>([&] { run("call", count); });
    EXPECT_NE(gone.find("Object already destroyed"), std::string::npos) << gone;
    test_support::unwind_script_stacks();
}

TEST(MemberBindingTest, SignaturesAndTypeNames)
{
    Gadget g;
    const ScriptValue v(&g);
    // Bool, idstring and ScriptValue show as object in a signature, and a void result leaves out
    // the part after the colon. Members registered with a fixed id show plain <member>.
    struct Case
    {
        const char* member;
        const char* type_name;
    } cases[] = {{"count", "<Gadget>.<member():number>"},
                 {"reset", "<Gadget>.<member()>"},
                 {"move", "<Gadget>.<member(number, number, number):number>"},
                 {"system", "<Gadget>.<member(string, object):number>"},
                 {"describe", "<Gadget>.<member(object)>"},
                 {"label", "<Gadget>.<member():string>"},
                 {"pair", "<Gadget>.<member(object, number):object>"},
                 {"partner", "<Gadget>.<member():Gadget>"},
                 {"set_partner", "<Gadget>.<member(Gadget)>"},
                 {"all", "<Gadget>.<member(...):object>"},
                 {"slot", "<Gadget>.<member>"},
                 {"stat", "<Gadget>.<member>"}};
    for (const Case& c : cases) {
        // The name joins the object's own type_name and the member's signature with a dot.
        EXPECT_EQ(get(v, c.member).type_name(), c.type_name) << c.member;
    }
    MemberTable* table = Gadget::member_table();
    EXPECT_EQ(table->value_at(table->find(idstring("speed")))->signature(), "<number property>");
    EXPECT_EQ(table->value_at(table->find(idstring("stat")))->member_id(), 3);
    // A member registered without an id reports -1.
    EXPECT_EQ(table->value_at(table->find(idstring("move")))->member_id(), -1);
    EXPECT_TRUE(g.has(idstring("move")));
    EXPECT_FALSE(g.has(idstring("fly")));
    // An unknown name reads as void instead of raising an error.
    EXPECT_TRUE(g.get(idstring("fly")).is_void());
}

TEST(MemberBindingTest, DefaultsCompleteTrailingArguments)
{
    Gadget g;
    const ScriptValue move = get(ScriptValue(&g), "move");
    EXPECT_EQ(move.invoke({ScriptValue(1), ScriptValue(2), ScriptValue(3)}).to_number(), 6.0f);
    EXPECT_EQ(g.last, (std::vector<float>{1, 2, 3}));
    // Only z is missing, so the sum is 1 + 2 + 30.
    EXPECT_EQ(move.invoke({ScriptValue(1), ScriptValue(2)}).to_number(), 33.0f);
    EXPECT_EQ(g.last, (std::vector<float>{1, 2, 30}));
    EXPECT_EQ(move.invoke({ScriptValue(1)}).to_number(), 51.0f);
    EXPECT_EQ(g.last, (std::vector<float>{1, 20, 30}));
    // x has no default, so an empty list fails even though the other two parameters could be
    // filled.
    EXPECT_EQ(error_text([&] { move.invoke({}); }),
              "To few arguments to: <Gadget>.<member(number, number, number):number>");
    // Extra arguments are ignored.
    EXPECT_EQ(move.invoke({ScriptValue(1), ScriptValue(1), ScriptValue(1), ScriptValue(9)}).to_number(),
              3.0f);
    // Three calls with enough arguments and one with an extra; the empty call is not counted.
    EXPECT_EQ(g.calls, 4);
}

TEST(MemberBindingTest, ArgumentConversions)
{
    Gadget g;
    const ScriptValue v(&g);
    EXPECT_EQ(get(v, "truncate").invoke({ScriptValue(2.9f)}).to_number(), 2.0f);
    // Conversion cuts toward zero: -2.9 becomes -2, not -3.
    EXPECT_EQ(get(v, "truncate").invoke({ScriptValue(-2.9f)}).to_number(), -2.0f);
    // A number beyond the int range arrives as the smallest int, -2147483648.
    EXPECT_EQ(get(v, "truncate").invoke({ScriptValue(1e20f)}).to_number(), -2147483648.0f);
    EXPECT_EQ(get(v, "system").invoke({ScriptValue(std::string("abc")), ScriptValue(true)}).to_number(),
              103.0f);
    get(v, "describe").invoke({ScriptValue(std::string("walk"))});
    EXPECT_EQ(g.described, idstring("walk"));
    EXPECT_EQ(get(v, "label").invoke({}).to_string(), "gadget");
    const ScriptValue paired = get(v, "pair").invoke({ScriptValue(std::string("x")), ScriptValue(4)});
    EXPECT_EQ(paired.to_string(), "x4");
    // The signature calls pair's result an object, but the returned idstring is an ordinary string
    // value.
    EXPECT_EQ(paired.type_name(), "<string>");
    EXPECT_EQ(get(v, "all").invoke({ScriptValue(1), ScriptValue(2)}).to_number(), 2.0f);
    // The list holds only the script's own argument; the fixed id 7 is not counted: 7 * 10 + 1.
    EXPECT_EQ(get(v, "slot").invoke({ScriptValue(1)}).to_number(), 71.0f);
    EXPECT_TRUE(get(v, "reset").invoke({}).is_void());
}

TEST(MemberBindingTest, ObjectArgumentsAndResults)
{
    Gadget g;
    Gadget other;
    const ScriptValue v(&g);
    // A null pointer result becomes void.
    EXPECT_TRUE(get(v, "partner").invoke({}).is_void());
    const ScriptValue other_value(&other);
    get(v, "set_partner").invoke({other_value});
    EXPECT_EQ(g.partner_, &other);
    // An object result carries the object's handle as its payload, so comparing handles proves
    // identity.
    EXPECT_EQ(get(v, "partner").invoke({}).payload(), static_cast<std::uint32_t>(other.handle));
    EXPECT_TRUE(get(v, "require").invoke({ScriptValue(&other)}).to_boolean());
    // A pointer parameter takes void as null; a reference parameter does not.
    get(v, "set_partner").invoke({ScriptValue()});
    EXPECT_EQ(g.partner_, nullptr);
    EXPECT_EQ(error_text([&] { get(v, "require").invoke({ScriptValue()}); }),
              "Value is not of type <Gadget> it is of type <void>");
    // Void is the only non-object shown to pass as a null pointer; a number is still a type error.
    EXPECT_EQ(error_text([&] { get(v, "set_partner").invoke({ScriptValue(3)}); }),
              "Value is not of type <Gadget> it is of type <number>");
    // value_cast follows the same rules directly: void gives a null pointer, and pointer and
    // reference casts give the original object.
    EXPECT_EQ(value_cast<Gadget*>(ScriptValue(&other)), &other);
    EXPECT_EQ(value_cast<Gadget*>(ScriptValue()), nullptr);
    EXPECT_EQ(&value_cast<const Gadget&>(ScriptValue(&other)), &other);
}

// Records the order in which arguments are converted.
class Order : public LibraryHelper, public StaticMemberSet<Order>
{
  public:
    static constexpr std::uint32_t script_class_id = 0x0D0E0F00;
    static void register_members(MemberTable& t) { add_member(t, "two", &Order::two); }
    std::string type_name() override { return "<Order>"; }
    MemberTable* member_set() override { return member_table(); }
    ScriptInterface* cast(std::uint32_t id) override { return id == script_class_id ? this : nullptr; }
    // The body stays empty because only the conversion of its arguments matters.
    void two(Gadget*, const Gadget&) {}
};

TEST(MemberBindingTest, ConversionRunsFromTheLastArgument)
{
    Order o;
    // Both arguments are wrong, with different types. The error names the boolean, which is
    // second, so it was converted first; the other order would have named the number.
    EXPECT_EQ(error_text([&] {
                  get(ScriptValue(&o), "two").invoke({ScriptValue(1), ScriptValue(true)});
              }),
              "Value is not of type <Gadget> it is of type <boolean>");
}

TEST(MemberBindingTest, PropertiesReadAndWrite)
{
    // Allocated by hand so that it can be deleted midway while the property and member values live
    // on.
    auto* g = new Gadget();
    const ScriptValue v(g);
    // Looking up a property yields a reference to it, not its number; make_value reads through the
    // getter and assign writes through the setter.
    const ScriptValue speed = get(v, "speed");
    EXPECT_EQ(speed.make_value().to_number(), 1.5f);
    speed.type()->assign(speed.payload(), ScriptValue(4));
    EXPECT_EQ(g->speed_, 4.0f);
    // type_string describes the property's current value, a number, not the property itself.
    EXPECT_EQ(speed.member(idstring("type_string")).to_string(), "<number>");
    const ScriptValue stat = get(v, "stat");
    stat.type()->assign(stat.payload(), ScriptValue(10));
    EXPECT_EQ(stat.make_value().to_number(), 10.0f);
    const ScriptValue count = get(v, "count");
    delete g;
    // After the object is gone, reading a property quietly gives void, while writing it or calling
    // a member raises an error.
    EXPECT_TRUE(speed.make_value().is_void());
    EXPECT_EQ(error_text([&] { speed.type()->assign(speed.payload(), ScriptValue(1)); }),
              "Object already destroyed");
    EXPECT_EQ(error_text([&] { count.invoke({}); }), "Object already destroyed");
    // Naming the type still works: a placeholder replaces the class name and the signature is
    // kept.
    EXPECT_EQ(count.type_name(), "<destroyed c++ class>.<member():number>");
    EXPECT_EQ(count.to_string(), "");
}

// Members without result and properties without setter.
class Switch : public LibraryHelper, public StaticMemberSet<Switch>
{
  public:
    static constexpr std::uint32_t script_class_id = 0x6AD6E701;

    static void register_members(MemberTable& t)
    {
        add_member(t, "toggle", &Switch::toggle);
        add_member(t, "ping", &Switch::ping);
        // The single default belongs to the last parameter, so set_level(2) runs with a scale of
        // 4.
        add_member(t, "set_level", &Switch::set_level, {ScriptValue(4)});
        add_member(t, "record", &Switch::record);
        // The null setter is cast to a member pointer type because a bare nullptr has no parameter
        // types to deduce.
        add_member(t, "level", &Switch::level, static_cast<void (Switch::*)(float)>(nullptr));
        add_member(t, "channel", &Switch::channel, static_cast<void (Switch::*)(int, float)>(nullptr), 2);
    }

    std::string type_name() override { return "<Switch>"; }
    MemberTable* member_set() override { return member_table(); }
    ScriptInterface* cast(std::uint32_t id) override
    {
        return id == script_class_id ? this : LibraryHelper::cast(id);
    }

    void toggle() { on = !on; }
    // Const, with a mutable counter, so that binding a const method without result is covered too.
    void ping() const { ++pings; }
    void set_level(float l, int scale) { level_ = l * static_cast<float>(scale); }
    void record(const ScriptValueVector& args) { recorded = args.size(); }
    float level() const { return level_; }
    float channel(int id) { return static_cast<float>(id) + level_; }

    bool on = false;
    mutable int pings = 0;
    float level_ = 0.5f;
    std::size_t recorded = 0;
};

TEST(MemberBindingTest, MembersWithoutResultGiveVoid)
{
    Switch s;
    const ScriptValue v(&s);
    // The members change state on one Switch, so the checks after the loop depend on each case
    // running exactly once.
    struct Case
    {
        const char* member;
        ScriptValueVector args;
        const char* type_name;
    } cases[] = {{"toggle", {}, "<Switch>.<member()>"},
                 {"ping", {}, "<Switch>.<member()>"},
                 {"set_level", {ScriptValue(2)}, "<Switch>.<member(number, number)>"},
                 {"record", {ScriptValue(1), ScriptValue(2)}, "<Switch>.<member(...)>"}};
    for (const Case& c : cases) {
        const ScriptValue member = get(v, c.member);
        EXPECT_EQ(member.type_name(), c.type_name) << c.member;
        EXPECT_TRUE(member.invoke(c.args).is_void()) << c.member;
    }
    EXPECT_TRUE(s.on);
    EXPECT_EQ(s.pings, 1);
    // Given 2 and the default scale 4, the level becomes 8.
    EXPECT_EQ(s.level_, 8.0f);
    EXPECT_EQ(s.recorded, 2u);

    // The adapter kinds named by result type serve void like any other result.
    ReturnType<void>::TMTwoArgumentFactory<Switch, float, int> two(&Switch::set_level);
    ReturnType<void>::TMReturnOnlyFactory<Switch> none(&Switch::toggle);
    ReturnType<void>::TMGeneralFactory<Switch> general(&Switch::record);
    EXPECT_EQ(two.signature(), "<member(number, number)>");
    EXPECT_EQ(none.signature(), "<member()>");
    EXPECT_EQ(general.signature(), "<member(...)>");
    // The factory makes the member value straight from the object, without a table. No defaults
    // were given to it, so both arguments are passed: 3 * 2 gives 6.
    const ScriptValue direct = two.create_member_value(&s);
    EXPECT_TRUE(direct.invoke({ScriptValue(3), ScriptValue(2)}).is_void());
    EXPECT_EQ(s.level_, 6.0f);
    EXPECT_TRUE(none.create_member_value(&s).invoke({}).is_void());
    // The second toggle of the same object turns it off again.
    EXPECT_FALSE(s.on);
    EXPECT_TRUE(general.create_member_value(&s).invoke({ScriptValue()}).is_void());
    // A void argument still counts as one entry in the list.
    EXPECT_EQ(s.recorded, 1u);
}

TEST(MemberBindingTest, PropertiesWithoutSetterRejectAssignment)
{
    auto* s = new Switch();
    const ScriptValue v(s);
    const ScriptValue level = get(v, "level");
    const ScriptValue channel = get(v, "channel");
    EXPECT_EQ(level.make_value().to_number(), 0.5f);
    // The id 2 plus the initial level 0.5.
    EXPECT_EQ(channel.make_value().to_number(), 2.5f);
    // The message names the object's type and the member's signature; the id-bound channel below
    // therefore reads <member>.
    EXPECT_EQ(error_text([&] { level.type()->assign(level.payload(), ScriptValue(4)); }),
              "cant set this to a value (type: <Switch>.<number property>)");
    EXPECT_EQ(error_text([&] { channel.type()->assign(channel.payload(), ScriptValue(4)); }),
              "cant set this to a value (type: <Switch>.<member>)");
    EXPECT_EQ(s->level_, 0.5f);
    EXPECT_EQ(level.make_value().to_number(), 0.5f);
    delete s;
    // Destruction is reported ahead of the missing setter, so the message differs from the one for
    // the living object.
    EXPECT_EQ(error_text([&] { level.type()->assign(level.payload(), ScriptValue(4)); }),
              "Object already destroyed");
    EXPECT_TRUE(channel.make_value().is_void());
}

TEST(IdstringIndexTest, SmallIndexesScanInOrder)
{
    IdstringIndex index;
    // The stored value equals the insertion position. Key 5 occurs twice, at 0 and 2, and a lookup
    // must return the first.
    for (std::uint32_t k : {5u, 3u, 5u, 9u, 1u, 2u, 8u, 7u, 6u}) {
        index.push_back(k, static_cast<std::int32_t>(index.size()));
    }
    EXPECT_EQ(index.find(5u), 0);
    EXPECT_EQ(index.find(6u), 8);
    EXPECT_EQ(index.find(4u), -1);
    EXPECT_EQ(IdstringIndex().find(1u), -1);
}

TEST(IdstringIndexTest, LargeIndexesSortIntoRuns)
{
    IdstringIndex index;
    // The keys arrive unsorted and form two consecutive stretches, 20 to 22 and 5 to 11.
    for (std::uint32_t k : {20u, 21u, 22u, 5u, 6u, 7u, 8u, 9u, 10u, 11u}) {
        index.push_back(k, static_cast<std::int32_t>(k * 100));
    }
    EXPECT_FALSE(index.index_valid);
    // The lookup builds the index, which sorts the entries: 5 to 11 take positions 0 to 6 and 20
    // to 22 take 7 to 9, so 21 is at 8. Positions from before the sort no longer hold.
    EXPECT_EQ(index.find(21u), 8);
    EXPECT_TRUE(index.index_valid);
    ASSERT_EQ(index.runs.size(), 2u);
    EXPECT_EQ(index.runs[0].first_key, 5);
    EXPECT_EQ(index.runs[0].count, 7);
    EXPECT_EQ(index.runs[1].first_position, 7);
    // Key 12 lies just past the end of the first run and must not match.
    EXPECT_EQ(index.find(12u), -1);
    // find gives a position, not a value; value_at turns it into the stored 900.
    EXPECT_EQ(index.value_at(index.find(9u)), 900);

    // Seven runs: a binary step then a scan; every key is found.
    IdstringIndex seven;
    for (std::uint32_t run = 0; run < 7; ++run) {
        // Two adjacent keys and then a gap make one run per step, with its entries at positions 2
        // * run and 2 * run + 1.
        seven.push_back(run * 10, 1);
        seven.push_back(run * 10 + 1, 2);
    }
    for (std::uint32_t run = 0; run < 7; ++run) {
        EXPECT_EQ(seven.find(run * 10 + 1), static_cast<std::int32_t>(run * 2 + 1));
        // Falls beyond the run's two keys and before the next run starts.
        EXPECT_EQ(seven.find(run * 10 + 5), -1);
    }
    EXPECT_EQ(seven.runs.size(), 7u);
}

TEST(IdstringIndexTest, EraseRemovesTheFirstPairOnly)
{
    IdstringIndex index;
    index.push_back(4u, 1);
    index.push_back(4u, 2);
    // Built by hand so that the checks below can see which erase invalidates the index.
    index.build_index();
    // Erasing an absent key changes nothing, so the index stays valid.
    index.erase(99u);
    EXPECT_TRUE(index.index_valid);
    index.erase(4u);
    EXPECT_FALSE(index.index_valid);
    ASSERT_EQ(index.size(), 1u);
    // The pair added first is gone; the survivor holds 2.
    EXPECT_EQ(index.value_at(index.find(4u)), 2);
}

// A derived registration overrides a base member by erasing it first.
class Derived : public Gadget, public StaticMemberSet<Derived>
{
  public:
    static void register_members(MemberTable& t)
    {
        // The base members must be in the table before the erase, or there would be nothing to
        // remove. Without the erase, label would have two entries and a lookup could still reach
        // the base method.
        Gadget::register_members(t);
        t.erase(idstring("label"));
        add_member(t, "label", &Derived::own_label);
    }
    using StaticMemberSet<Derived>::member_table;
    // Gadget brings a table of its own, so Derived's is named explicitly; returning the other one
    // would lose the override.
    MemberTable* member_set() override { return StaticMemberSet<Derived>::member_table(); }
    std::string own_label() { return "derived"; }
};

TEST(IdstringIndexTest, DerivedTablesOverrideByErasing)
{
    Derived d;
    const ScriptValue v(static_cast<LibraryHelper*>(&d));
    EXPECT_EQ(get(v, "label").invoke({}).to_string(), "derived");
    // Base members that were not erased still work through the derived table.
    EXPECT_EQ(get(v, "truncate").invoke({ScriptValue(3)}).to_number(), 3.0f);
    MemberTable* t = Derived::member_table();
    int labels = 0;
    // Counts the raw entries, because a lookup returns one match and would not reveal a leftover
    // duplicate.
    for (const auto& e : t->entries) {
        labels += e.key == idstring("label").index() ? 1 : 0;
    }
    EXPECT_EQ(labels, 1);
}

} // namespace
} // namespace tvx::script
