// A timed camera transition in the running game, on the test's own clock: the camera moves in a
// straight line between the two cameras while its look direction swings
// along the shorter arc of the heading, keeping its distance to the target
// rather than cutting across.
#include "application/application.h"
#include "application/support/test_application.h"
#include "cameras/application_view_port.h"
#include "scene/camera.h"
#include "script/libraries/timer_manager.h"
#include "script/script_value.h"
#include "utility/high_resolution_counter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

namespace {

const char* const camera_transition_script =
    "import Application, World, Math, TimerManager;\n"
    "object port, east, north;\n"
    "init() {\n"
    "  port := Application.create_world_viewport(0, 0, 1, 1);\n"
    "  port.camera := World.create_camera();\n"
    "  east := port.director().make_camera(port.camera, 'east');\n"
    "  east.set_both(Math.Vector3(0, 0, 0));\n"
    "  north := port.director().make_camera(port.camera, 'north');\n"
    "  north.set_both(Math.Vector3(0, 0, 0));\n"
    "  east.set_timer(TimerManager.game());\n"
    "  north.set_timer(TimerManager.game());\n"
    "  port.director().set_camera(east);\n"
    "}\n"
    "update(t, s) { }\n"
    "render() { Application.render('World', port); }\n"
    "turn_north() { port.director().transition_to_camera(north, 1); }\n"
    "world_port() { return port; }\n";

// Both look at the origin: "east" from 10 units along x, "north" from 10
// units along y. The script gives both the game timer of the test's timers.
const char* const camera_transition_cameras =
    "<cameras>\n"
    "  <camera type=\"target\" name=\"east\">\n"
    "    <target world_offset=\"0 0 0\"><controller type=\"distance\" distance=\"0\"/></target>\n"
    "    <camera local_offset=\"10 0 0\">\n"
    "      <controller type=\"distance\" distance=\"0\" track_target=\"false\"/>\n"
    "    </camera>\n"
    "  </camera>\n"
    "  <camera type=\"target\" name=\"north\">\n"
    "    <target world_offset=\"0 0 0\"><controller type=\"distance\" distance=\"0\"/></target>\n"
    "    <camera local_offset=\"0 10 0\">\n"
    "      <controller type=\"distance\" distance=\"0\" track_target=\"false\"/>\n"
    "    </camera>\n"
    "  </camera>\n"
    "</cameras>\n";

class CameraTransitionInGame : public ::testing::Test, protected TestApplication
{
  protected:
    void SetUp() override
    {
        make_data_directory("camera_transition");
        write("data/cameras.xml", camera_transition_cameras);
        write_standard_files(camera_transition_script, 640, 480, "<camera cameras=\"/data/cameras.xml\"/>",
                             "<scenes><world/></scenes>");
        ASSERT_TRUE(init_application(timers));
        start_main_script();
        port = tvx::script::value_cast<tvx::WorldViewPort*>(call("world_port"));
        ASSERT_NE(port, nullptr);
    }

    // The application goes before the timers it runs on.
    void TearDown() override { app.reset(); }

    // One frame of a twenty-fifth of a second on the test's own clock.
    void frame()
    {
        clock.advance_seconds(0.04f);
        EXPECT_FALSE(app->run_frame());
    }

    tvx::ManualCounterSource clock;
    tvx::TimerManager timers;
    tvx::WorldViewPort* port = nullptr;
};

TEST_F(CameraTransitionInGame, TheLookDirectionTurnsAlongTheShorterArc)
{
    for (int i = 0; i < 2; ++i)
        frame();
    const tvx::Vector3 start = port->camera().world.row(3);
    EXPECT_NEAR(start.x, 10.0f, 1e-3f);
    EXPECT_NEAR(start.y, 0.0f, 1e-3f);

    call("turn_north");
    int blended = 0;
    // The transition takes a second: 25 frames, and a few more.
    for (int i = 0; i < 30; ++i) {
        frame();
        const tvx::Matrix4& world = port->camera().world;
        const tvx::Vector3 at = world.row(3);
        // The position moves linearly: its y is the fraction of "north".
        const float f = at.y / 10.0f;
        EXPECT_NEAR(at.x + at.y, 10.0f, 1e-3f) << "frame " << i;
        EXPECT_NEAR(at.z, 0.0f, 1e-3f) << "frame " << i;
        if (f < 0.01f || f > 0.99f)
            continue;
        ++blended;
        // Headings pi (looking west) and -pi/2 (looking south) are three
        // quarters of a turn apart one way and one quarter the other: the
        // look turns from -pi towards -pi/2, never through 0 (east).
        const float heading = -3.1415927f + f * 1.5707964f;
        const tvx::Vector3 look = world.row(2) * -1.0f;
        EXPECT_NEAR(look.x, std::cos(heading), 1e-3f) << "frame " << i << ", f " << f;
        EXPECT_NEAR(look.y, std::sin(heading), 1e-3f) << "frame " << i << ", f " << f;
        EXPECT_NEAR(look.z, 0.0f, 1e-3f) << "frame " << i;
    }
    EXPECT_GT(blended, 5);
    const tvx::Vector3 end = port->camera().world.row(3);
    EXPECT_NEAR(end.x, 0.0f, 1e-3f);
    EXPECT_NEAR(end.y, 10.0f, 1e-3f);
}

} // namespace
