// The script members of custom shader parameter sources: the time state and
// reading and writing variables by name.
#include "scene/custom_shader_parameter_source.h"
#include "script/script_rotation.h"
#include "script/script_value.h"
#include "script/script_vector3.h"

#include <gtest/gtest.h>

#include <cmath>

using tvx::script::idstring;
using tvx::script::ScriptValue;

namespace {

// Looks the member up by name and invokes it as a script would, so these tests cover the
// registered member table as well as the C++ methods. The cast picks the LibraryHelper base, from
// which the script value is made.
ScriptValue call(tvx::CustomShaderParameterSource& source, const char* member,
                 tvx::script::ScriptValueVector args = {})
{
    return ScriptValue(static_cast<tvx::script::LibraryHelper*>(&source))
        .member(idstring(member))
        .invoke(args);
}

// Reads time as a property: the member is turned into a value instead of being invoked, unlike in
// call().
float time_of(tvx::CustomShaderParameterSource& source)
{
    const ScriptValue self(static_cast<tvx::script::LibraryHelper*>(&source));
    return self.member(idstring("time")).make_value().to_number();
}

// Returns a reference to its own storage, so a test can compare what a script wrote with stored
// directly. The distinct components 1, 2, 3 would expose swapped ones.
struct Vector3Variable : tvx::CustomShaderVariable<const tvx::Vector3&>
{
    const tvx::Vector3& value() const override { return stored; }
    void set_value(const ScriptValue& v) override { stored = tvx::script::value_cast<tvx::Vector3>(v); }
    tvx::Vector3 stored{1.0f, 2.0f, 3.0f};
};

// Ignores writes; only reading a matrix is tested with it.
struct Matrix4Variable : tvx::CustomShaderVariable<const tvx::Matrix4&>
{
    const tvx::Matrix4& value() const override { return stored; }
    void set_value(const ScriptValue&) override {}
    tvx::Matrix4 stored;
};

} // namespace

TEST(CustomShaderScript, TimeMembers)
{
    tvx::CustomShaderParameterSource source;
    EXPECT_EQ(ScriptValue(static_cast<tvx::script::LibraryHelper*>(&source)).type_name(),
              "<CustomShaderParameterSource>");
    // A new source plays without a call to play.
    EXPECT_TRUE(call(source, "is_playing").to_boolean());

    // Each step, then whether the source plays and, when held, its time.
    struct Step
    {
        const char* member;
        tvx::script::ScriptValueVector args;
        bool playing;
        float held_time; // checked when not playing
    };
    // The steps share one source, so their order matters. Setting the variable "time" to 7 leaves
    // the time at 0, so that name can be read but not written. The last stop shows that the time
    // returns to 0 even after play started at 2.
    const Step steps[] = {
        {"stop", {}, false, 0.0f},
        {"set_variable", {ScriptValue(idstring("time")), ScriptValue(7.0f)}, false, 0.0f},
        {"play", {ScriptValue(2.0f)}, true, 0.0f},
        {"pause", {}, false, -1.0f},
        {"stop", {}, false, 0.0f},
    };
    for (const Step& step : steps) {
        call(source, step.member, step.args);
        EXPECT_EQ(call(source, "is_playing").to_boolean(), step.playing) << step.member;
        if (!step.playing && step.held_time >= 0.0f) {
            // The property and the variable named "time" have to agree, though no such variable
            // was added.
            EXPECT_EQ(time_of(source), step.held_time) << step.member;
            EXPECT_EQ(call(source, "get_variable", {ScriptValue(idstring("time"))}).to_number(),
                      step.held_time)
                << step.member;
        }
    }
    // The source is still stopped from the last step, so the time set stays exactly 5.
    source.set_time(5.0f);
    EXPECT_EQ(time_of(source), 5.0f);
    // Wrong argument counts are script errors, not crashes.
    EXPECT_ANY_THROW(call(source, "play"));
    EXPECT_ANY_THROW(call(source, "get_variable"));
}

TEST(CustomShaderScript, VariablesByName)
{
    tvx::CustomShaderParameterSource source;
    Vector3Variable colour;
    Matrix4Variable turn;
    turn.stored.set_rotation_translation(tvx::GQuat{}, tvx::Vector3{0.0f, 0.0f, 0.0f});
    // The source gets the addresses of these locals, so a write through the script is visible in
    // colour.stored.
    source.add_vector3_variable(idstring("colour"), &colour);
    source.add_matrix4_variable(idstring("turn"), &turn);

    // An unknown name reads as void, and writing to it is ignored without an error.
    EXPECT_TRUE(call(source, "get_variable", {ScriptValue(idstring("missing"))}).is_void());
    call(source, "set_variable", {ScriptValue(idstring("missing")), ScriptValue(1.0f)});

    EXPECT_EQ(tvx::script::value_cast<tvx::Vector3>(
                  call(source, "get_variable", {ScriptValue(idstring("colour"))})),
              (tvx::Vector3{1.0f, 2.0f, 3.0f}));
    call(source, "set_variable",
         {ScriptValue(idstring("colour")), ScriptValue(tvx::Vector3{4.0f, 5.0f, 6.0f})});
    EXPECT_EQ(colour.stored, (tvx::Vector3{4.0f, 5.0f, 6.0f}));

    // A matrix variable answers a rotation.
    const ScriptValue rotation = call(source, "get_variable", {ScriptValue(idstring("turn"))});
    EXPECT_TRUE(rotation.type() == tvx::script::ClassQuaternion::instance());
}
