// Members bound as free functions and lambdas answer exactly as the same
// members bound as member functions: every case below is registered both
// ways ("m_" a member function, "f_" a free function or lambda).
#include "script/compiler/compile_helpers.h"
#include "script/member_factory.h"
#include "script/script_vm.h"
#include "script/static_member_set.h"
#include "support/script_error_text.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace tvx::script {
namespace {

using test_support::error_text;

// Registers a small script class, Dial, through add_member, largely in pairs of equivalent forms,
// and checks the results, type names and error texts they give. register_members describes the
// members; the tests fetch a bound member from a script value by name, then invoke it, read it or
// assign through it. Dial's methods change its own fields, so an answer can depend on earlier
// calls on the same object. The last test reaches the lambda members from compiled script code run
// by a ScriptVM.
class Dial;

// Both functions are declared before Dial because register_members names them, and defined after
// it because their bodies need the complete class.
float dial_turn(Dial& dial, float by, int times, const std::string& label);
ScriptValue dial_count_all(Dial& dial, const ScriptValueVector& args);

// Holds just enough state for a call to leave a trace: turns add up, a link stays, and the label
// tells whether an argument or a default arrived. The tests own the dials, on the stack or in a
// unique_ptr, and script values only refer to them.
class Dial : public LibraryHelper, public StaticMemberSet<Dial>
{
  public:
    static constexpr std::uint32_t script_class_id = 0x6AD6E710;
    static constexpr const char* script_class_name = "Dial";
    static constexpr const char* script_signature_name = "Dial";

    static void register_members(MemberTable& t)
    {
        // Two defaults for three parameters fill from the right: times becomes 2 and label "d",
        // while by stays required. A call with just 1 adds 1 * 2, and a call with nothing is an
        // error.
        add_member(t, "m_turn", &Dial::turn, {ScriptValue(2), ScriptValue("d")});
        add_member(t, "f_turn", dial_turn, {ScriptValue(2), ScriptValue("d")});
        add_member(t, "m_value", &Dial::value);
        add_member(t, "f_value", [](const Dial& d) { return d.value(); });
        add_member(t, "m_reset", &Dial::reset);
        add_member(t, "f_reset", [](Dial& d) { d.reset(); });
        add_member(t, "m_link", &Dial::link);
        // A pointer parameter takes a void value as null, which is how the tests clear the partner
        // again; a number is refused.
        add_member(t, "f_link", [](Dial& d, Dial* other) { d.link(other); });
        add_member(t, "m_needs", &Dial::needs);
        // A reference parameter needs an object, so a void value is an error here, unlike for the
        // pointer that link takes.
        add_member(t, "f_needs", [](Dial& d, const Dial& other) { return d.needs(other); });
        add_member(t, "m_partner", &Dial::partner);
        add_member(t, "f_partner", [](Dial& d) { return d.partner(); });
        // Taking the whole ScriptValueVector leaves the number of arguments open, which the type
        // name shows as (...).
        add_member(t, "m_all", &Dial::count_all);
        add_member(t, "f_all", dial_count_all);
        // The trailing 4 is the member id, handed to slot ahead of the script's own arguments. One
        // script argument gives 4 * 10 + 1 = 41.
        add_member(t, "m_slot", &Dial::slot, 4);
        add_member(
            t, "f_slot", [](Dial& d, int id, const ScriptValueVector& args) { return d.slot(id, args); }, 4);
        add_member(t, "m_level", &Dial::level, &Dial::set_level);
        add_member(
            t, "f_level", [](const Dial& d) { return d.level(); }, [](Dial& d, float v) { d.set_level(v); });
        // A member-function getter with a lambda setter.
        add_member(t, "x_level", &Dial::level, [](Dial& d, float v) { d.set_level(v * 2.0f); });
        // A null setter makes the property read only: assigning reports an error and the level
        // keeps its starting 1.5.
        add_member(t, "m_fixed", &Dial::level, static_cast<void (Dial::*)(float)>(nullptr));
        add_member(
            t, "f_fixed", [](const Dial& d) { return d.level(); }, nullptr);
        // The id 3 is passed to getter and setter alike, so one pair of functions could serve
        // several numbered members.
        add_member(t, "m_stat", &Dial::stat, &Dial::set_stat, 3);
        add_member(
            t, "f_stat", [](Dial& d, int id) { return d.stat(id); },
            [](Dial& d, int id, float v) { d.set_stat(id, v); }, 3);
        // The getter still receives the id when there is no setter, so a fresh dial reads 3 + 0 =
        // 3.
        add_member(
            t, "f_fixed_stat", [](Dial& d, int id) { return d.stat(id); }, nullptr, 3);
    }

    std::string type_name() override { return "<Dial>"; }
    MemberTable* member_set() override { return member_table(); }
    // Answers for Dial's own class id and leaves other ids to the base class, so casts to base
    // types keep working.
    ScriptInterface* cast(std::uint32_t id) override
    {
        return id == script_class_id ? this : LibraryHelper::cast(id);
    }

    float turn(float by, int times, const std::string& label)
    {
        // The total carries over between calls, so expected answers depend on call order: 1 * 3
        // gives 3, then 1.5 * 2 gives 6.
        value_ += by * static_cast<float>(times);
        last_label = label;
        return value_;
    }
    float value() const { return value_; }
    void reset() { value_ = 0.0f; }
    void link(Dial* other) { partner_ = other; }
    // Compares addresses, so only the very object that was linked counts, not another dial with
    // equal fields.
    bool needs(const Dial& other) { return &other == partner_; }
    Dial* partner() { return partner_; }
    ScriptValue count_all(const ScriptValueVector& args)
    {
        return ScriptValue(static_cast<int>(args.size()));
    }
    ScriptValue slot(int id, const ScriptValueVector& args)
    {
        return ScriptValue(id * 10 + static_cast<int>(args.size()));
    }
    float level() const { return level_; }
    void set_level(float v) { level_ = v; }
    float stat(int id) { return static_cast<float>(id) + stat_; }
    // Takes off the id that stat adds back, so writing and reading under the same id agree: with
    // id 3, writing 10 stores 7 and reads 3 + 7 = 10.
    void set_stat(int id, float v) { stat_ = v - static_cast<float>(id); }

    float value_ = 0.0f;
    std::string last_label;
    // Not owned: a linked dial has to outlive its use here. Null means no partner, which scripts
    // see as void.
    Dial* partner_ = nullptr;
    // Starts at a value that no case assigns, so a refused assignment can be told from one that
    // took effect.
    float level_ = 1.5f;
    float stat_ = 0.0f;
};

float dial_turn(Dial& dial, float by, int times, const std::string& label)
{
    return dial.turn(by, times, label);
}

ScriptValue dial_count_all(Dial& dial, const ScriptValueVector& args)
{
    return dial.count_all(args);
}

// Fetches the member without calling it; the result stays bound to the object in v.
ScriptValue get(const ScriptValue& v, const std::string& name)
{
    return v.member(idstring(name));
}

// What a call answers: its result's type and text, or the error's text.
std::string answer(const std::function<ScriptValue()>& call)
{
    // Stays void if the call throws. A method without a result also leaves void, whose text is
    // empty, hence the expected "<void> " with its trailing space.
    ScriptValue result;
    const std::string text = error_text([&] { result = call(); });
    if (text != "(no error)") {
        return "error: " + text;
    }
    return result.type_name() + " " + result.to_string();
}

TEST(MemberFunctionBindingTest, CallsAnswerAsMemberFunctionsDo)
{
    // Declared before the cases because their values point to it, and so destroyed after them.
    Dial other;
    struct Case
    {
        const char* member;
        ScriptValueVector args;
        const char* type_name; // with "<Dial>." before it
        const char* answer;    // with "m_"/"f_" the same
    } cases[] = {
        {"turn",
         {ScriptValue(1), ScriptValue(3), ScriptValue("x")},
         "<member(number, number, string):number>",
         "<number> 3"},
        {"turn",
         {ScriptValue(1.5f), ScriptValue(2.9f), ScriptValue("x"), ScriptValue(9)},
         "<member(number, number, string):number>",
         "<number> 6"},
        {"turn", {ScriptValue(1), ScriptValue(3)}, "<member(number, number, string):number>", "<number> 9"},
        {"turn", {ScriptValue(1)}, "<member(number, number, string):number>", "<number> 11"},
        {"turn",
         {},
         "<member(number, number, string):number>",
         "error: To few arguments to: <Dial>.<member(number, number, string):number>"},
        {"value", {}, "<member():number>", "<number> 11"},
        {"reset", {}, "<member()>", "<void> "},
        {"link",
         {ScriptValue(3)},
         "<member(Dial)>",
         "error: Value is not of type <Dial> it is of type <number>"},
        {"link", {}, "<member(Dial)>", "error: To few arguments to: <Dial>.<member(Dial)>"},
        {"needs",
         {ScriptValue()},
         "<member(Dial):object>",
         "error: Value is not of type <Dial> it is of type <void>"},
        {"link", {ScriptValue(&other)}, "<member(Dial)>", "<void> "},
        {"needs", {ScriptValue(&other)}, "<member(Dial):object>", "<boolean> true"},
        {"partner", {}, "<member():Dial>", "<Dial> <Dial>"},
        {"link", {ScriptValue()}, "<member(Dial)>", "<void> "},
        {"partner", {}, "<member():Dial>", "<void> "},
        {"all", {ScriptValue(1), ScriptValue(2)}, "<member(...):object>", "<number> 2"},
        {"slot", {ScriptValue(1)}, "<member>", "<number> 41"},
    };
    // Each prefix runs on its own dial, so the states they leave stay alike.
    for (const char* prefix : {"m_", "f_"}) {
        Dial dial;
        const ScriptValue v(&dial);
        // The cases are one running sequence: value reads the 11 left by the turns, and partner
        // reads what the link before it stored. Reordering them changes the expected answers.
        for (const Case& c : cases) {
            const std::string name = std::string(prefix) + c.member;
            const ScriptValue member = get(v, name);
            EXPECT_EQ(member.type_name(), std::string("<Dial>.") + c.type_name) << name;
            EXPECT_EQ(answer([&] { return member.invoke(c.args); }), c.answer) << name;
        }
        // The last turn that succeeded left out its label, so the default must have replaced the
        // earlier "x". The call without arguments failed before reaching turn.
        EXPECT_EQ(dial.last_label, "d") << prefix;
    }
    // A member value outliving its object.
    for (const char* name : {"m_value", "f_value", "m_all", "f_all", "m_slot", "f_slot"}) {
        auto dial = std::make_unique<Dial>();
        const ScriptValue member = get(ScriptValue(dial.get()), name);
        // Destroys the dial through its unique_ptr; this is not Dial::reset. The member value now
        // refers to an object that is gone.
        dial.reset();
        // None of these members requires an argument, so the empty list cannot be the cause of the
        // error.
        EXPECT_EQ(answer([&] { return member.invoke({}); }), "error: Object already destroyed") << name;
    }
}

TEST(MemberFunctionBindingTest, PropertiesReadAndWriteAsMemberFunctionsDo)
{
    struct Case
    {
        const char* member;
        ScriptValue assigned;  // void: read only
        const char* signature; // the member table's
        const char* read;      // after the assignment
        const char* assign_error;
    } cases[] = {
        {"m_level", ScriptValue(4), "<number property>", "4", nullptr},
        {"f_level", ScriptValue(4), "<number property>", "4", nullptr},
        {"x_level", ScriptValue(4), "<number property>", "8", nullptr},
        {"m_level", ScriptValue("7"), "<number property>", "7", nullptr},
        {"f_level", ScriptValue("7"), "<number property>", "7", nullptr},
        {"m_fixed", ScriptValue(4), "<number property>", "1.5",
         "cant set this to a value (type: <Dial>.<number property>)"},
        {"f_fixed", ScriptValue(4), "<number property>", "1.5",
         "cant set this to a value (type: <Dial>.<number property>)"},
        {"m_stat", ScriptValue(10), "<member>", "10", nullptr},
        {"f_stat", ScriptValue(10), "<member>", "10", nullptr},
        {"f_fixed_stat", ScriptValue(10), "<member>", "3",
         "cant set this to a value (type: <Dial>.<member>)"},
    };
    MemberTable* table = Dial::member_table();
    for (const Case& c : cases) {
        // A new dial for each case brings level back to 1.5 and stat to 0, so no case sees
        // another's assignment.
        auto dial = std::make_unique<Dial>();
        const ScriptValue property = get(ScriptValue(dial.get()), c.member);
        MemberFactory* factory = table->value_at(table->find(idstring(c.member)));
        EXPECT_EQ(factory->signature(), c.signature) << c.member;
        // Assigns the way the property's type does it, from its payload. The string "7" is
        // converted to the setter's float parameter.
        EXPECT_EQ(error_text([&] { property.type()->assign(property.payload(), c.assigned); }),
                  c.assign_error != nullptr ? c.assign_error : "(no error)")
            << c.member;
        // make_value calls the getter at this moment, so it shows the assignment just made;
        // x_level doubles 4 in its setter and reads 8.
        EXPECT_EQ(property.make_value().to_string(), c.read) << c.member;
        dial.reset();
        // After the object is gone, reading quietly gives void while assigning is an error.
        EXPECT_TRUE(property.make_value().is_void()) << c.member;
        // Read-only properties give this text too, so the lost object is reported ahead of the
        // absent setter.
        EXPECT_EQ(error_text([&] { property.type()->assign(property.payload(), ScriptValue(1)); }),
                  "Object already destroyed")
            << c.member;
    }
    for (const char* name : {"m_stat", "f_stat", "f_fixed_stat"}) {
        EXPECT_EQ(table->value_at(table->find(idstring(name)))->member_id(), 3) << name;
    }
    // A property registered without an id reports -1.
    EXPECT_EQ(table->value_at(table->find(idstring("f_level")))->member_id(), -1);
}

// Scripts reach lambda members through the interpreter's own call path.
TEST(MemberFunctionBindingTest, ScriptsCallLambdaMembers)
{
    test::Compiled compiled = test::compile("turns(d) { return d.f_turn(1) * 100 + d.f_turn(1, 1, 'y'); }\n"
                                            "few(d) { return d.f_turn(); }\n"
                                            "level(d) { d.f_level := 3; return d.f_level + d.f_stat; }\n",
                                            "lambda_members.tsf");
    ASSERT_TRUE(compiled.ok) << compiled.errors;
    CombinedLibrary globals;
    ScriptVM vm(&globals);
    // The VM receives the compiled code only here, so this must come before the functions are
    // called by name.
    vm.run(compiled.code.data(), compiled.code.size());
    Dial dial;
    const ScriptValue d(&dial);
    // The left call runs first: 1 * 2 gives 2, then 1 * 1 brings the total to 3, making 203.
    EXPECT_EQ(vm.call_function(idstring("turns"), {d}).to_number(), 2.0f * 100 + 3.0f);
    EXPECT_EQ(dial.last_label, "y");
    // f_level reads back the 3 just assigned, and f_stat gives its id 3 plus a stat_ of 0.
    EXPECT_EQ(vm.call_function(idstring("level"), {d}).to_number(), 3.0f + 3.0f);
    EXPECT_EQ(dial.level_, 3.0f);
    // Searches for the message instead of comparing the whole text, since an error raised inside a
    // running script may carry more around it.
    const std::string few = error_text<TSBaseError>([&] { vm.call_function(idstring("few"), {d}); });
    EXPECT_NE(few.find("To few arguments to: <Dial>.<member(number, number, string):number>"),
              std::string::npos)
        << few;
    // Comes last, because the call to few left the interpreter by an exception.
    test_support::unwind_script_stacks();
}

} // namespace
} // namespace tvx::script
