// Input controllers and the input recorder as the main script of a started
// application sees them: the signatures that the controller members print
// in their errors, and the recorder asked to record a unit that has no
// camera.
#include "application/application.h"
#include "application/support/test_application.h"
#include "world/units/unit.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using tvx::script::ScriptValue;

const char* const input_script =
    "import Input, InputRecorder, Containers, Math, World;\n"
    "init() { }\n"
    "update(t, s) { }\n"
    "render() { }\n"
    "spawn(name, x) { return World.spawn_unit(name, Math.Vector3(x, 0, 0), Math.RotationYPR(0, 0, 0)); }\n"
    "button() { return Input.keyboard().button(); }\n"
    "down() { return Input.keyboard().down(); }\n"
    "pressed() { return Input.keyboard().pressed(); }\n"
    "released() { return Input.keyboard().released(); }\n"
    "axis() { return Input.mouse().axis(); }\n"
    "has_button() { return Input.keyboard().has_button(); }\n"
    "has_axis() { return Input.mouse().has_axis(); }\n"
    "add_trigger() { return Input.keyboard().add_trigger('w'); }\n"
    "add_release_trigger() { return Input.keyboard().add_release_trigger('w'); }\n"
    "record(u) {\n"
    "  object keys := Containers.Vector();\n"
    "  keys.push_back(Input.keyboard());\n"
    "  InputRecorder.start_recording('unit.rec', u, keys);\n"
    "  InputRecorder.stop_recording();\n"
    "}\n";

class InputScript : public ::testing::Test, protected TestApplication
{
  protected:
    void SetUp() override
    {
        make_data_directory("input_script");
        write_standard_files(input_script);
        write_cube_unit("crate", "");
        ASSERT_TRUE(init_application());
        start_main_script();
    }
};

// A button or axis argument names it by name or by index: the signature
// calls it a Variant.
TEST_F(InputScript, ButtonAndAxisArgumentsPrintAsVariant)
{
    const struct
    {
        const char* function;
        const char* signature;
    } cases[] = {
        {"button", ".<member(Variant):number>"},
        {"down", ".<member(Variant):object>"},
        {"pressed", ".<member(Variant):object>"},
        {"released", ".<member(Variant):object>"},
        {"axis", ".<member(Variant):Vector3>"},
        {"has_button", ".<member(Variant):object>"},
        {"has_axis", ".<member(Variant):object>"},
        {"add_trigger", ".<member(Variant, object):number>"},
        {"add_release_trigger", ".<member(Variant, object):number>"},
    };
    for (const auto& c : cases) {
        const std::string got = outcome(c.function);
        EXPECT_NE(got.find("To few arguments to: "), std::string::npos) << c.function << ": " << got;
        EXPECT_NE(got.find(c.signature), std::string::npos) << c.function << ": " << got;
    }
}

// The camera target of a recorded unit comes from its camera extension: a
// unit without one cannot be recorded, and the script hears the lookup's
// error.
TEST_F(InputScript, RecordingAUnitWithoutACameraRaisesTheLookupError)
{
    tvx::Unit* crate = spawn_by_script("crate", 0.0f);
    ASSERT_NE(crate, nullptr);
    const std::string got = outcome("record", {ScriptValue(crate)});
    EXPECT_NE(got.find("cant find member: get_target_pos in type <void>"), std::string::npos) << got;
    // Nothing records: a recording can start again.
    EXPECT_EQ(outcome("record", {ScriptValue()}), "nil");
}

} // namespace
