// View ports made and used by the main script of a started application: the
// camera a script gives a view port, the camera arguments of view ports and
// directors, and the rectangle blocks measured in the application's screen.
#include "application/application.h"
#include "application/support/test_application.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using tvx::script::ScriptValue;

const char* const view_port_script =
    "import Application, menu;\n"
    "object port, world_port, eye;\n"
    "init() {\n"
    "  port := Application.create_scene_viewport(0, 0, 1, 1);\n"
    "  world_port := Application.create_world_viewport(0, 0, 1, 1);\n"
    "  eye := menu.create_camera();\n"
    "}\n"
    "update(t, s) { }\n"
    "render() { }\n"
    "fresh_camera() { return Application.create_stelvane_viewport(0, 0, 1, 1).camera; }\n"
    "given_camera() { port.camera := eye; return port.camera = eye; }\n"
    "cleared_camera() { port.camera := eye; object none; port.camera := none; return port.camera; }\n"
    "number_camera() { port.camera := 3; }\n"
    "number_to_director() { return port.director().make_camera(3, 'follow'); }\n"
    "no_camera_to_director() { return port.director().make_camera(); }\n"
    "position_as_number() { port.director().position_as(3); }\n"
    // A camera is a scene object, not a unit.
    "camera_as_unit() { world_port.set_unit_listener(eye); }\n"
    "rect(name) {\n"
    "  object r := port.get_rect();\n"
    "  if (name = 'safe') { r := port.get_saferect(); }\n"
    "  object px := r.px; object py := r.py; object pw := r.pw; object ph := r.ph;\n"
    "  return px.string + ' ' + py.string + ' ' + pw.string + ' ' + ph.string;\n"
    "}\n";

class ViewPortScript : public ::testing::Test, protected TestApplication
{
  protected:
    void SetUp() override
    {
        make_data_directory("view_port_script");
        write_standard_files(view_port_script, 800, 600, "",
                             "<scenes><scene name=\"menu\" type=\"scene\"/></scenes>");
        ASSERT_TRUE(init_application());
        start_main_script();
    }
};

TEST_F(ViewPortScript, CameraIsTheOneTheScriptGaveNilWhenNone)
{
    EXPECT_EQ(outcome("fresh_camera"), "nil");
    EXPECT_EQ(outcome("given_camera"), "true");
    EXPECT_EQ(outcome("cleared_camera"), "nil");
}

TEST_F(ViewPortScript, CameraArgumentsOfAnotherTypeNameTheCameraType)
{
    const struct
    {
        const char* function;
        const char* message;
    } cases[] = {
        {"number_camera", "Value is not of type <Camera> it is of type <number>"},
        {"number_to_director", "Value is not of type <Camera> it is of type <number>"},
        {"position_as_number", "Value is not of type <Camera> it is of type <number>"},
        {"no_camera_to_director", "To few arguments to: <Director>.<member(Camera, "},
        {"camera_as_unit", "Value is not of type <Unit> it is of type <Camera>"},
    };
    for (const auto& c : cases) {
        const std::string got = outcome(c.function);
        EXPECT_NE(got.find(c.message), std::string::npos) << c.function << ": " << got;
    }
}

TEST_F(ViewPortScript, RectanglePixelsMeasureTheApplicationsScreen)
{
    // 800 x 600, before anything is drawn.
    EXPECT_EQ(outcome("rect", {ScriptValue("full")}), "0 0 800 600");
    // The safe area: 0.85 of the width and the height, less the margins.
    EXPECT_EQ(outcome("rect", {ScriptValue("safe")}), "60 45 680 510");
    // Letterboxed, the safe area reaches 0.98 of the height.
    app->set_view_mode(1);
    EXPECT_EQ(outcome("rect", {ScriptValue("safe")}), "60 6 680 588");
}

} // namespace
