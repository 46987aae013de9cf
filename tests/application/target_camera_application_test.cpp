// Target cameras and the World view port's listener in the running game,
// given the World's units: a unit stands where its world matrix says, for a
// target camera's reference values as for the listener that follows it.
#include "application/application.h"
#include "application/support/test_application.h"
#include "cameras/application_view_port.h"
#include "scene/object3d.h"
#include "script/script_value.h"
#include "script/script_vector3.h"
#include "world/units/unit.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using tvx::script::ScriptValue;

const char* const unit_chase_script =
    "import Application, World, Math, Sound;\n"
    "object port, chase, player, marker;\n"
    "init() {\n"
    "  port := Application.create_world_viewport(0, 0, 1, 1);\n"
    "  port.camera := World.create_camera();\n"
    "  marker := World.create_camera();\n"
    "  player := World.spawn_unit('crate', Math.Vector3(20320, -300, 1), Math.RotationYPR(90, 0, 0));\n"
    "  chase := port.director().make_camera(port.camera, 'chase');\n"
    "  chase.set_both(player);\n"
    "  port.director().set_camera(chase);\n"
    "}\n"
    "update(t, s) { }\n"
    "render() { Application.render('World', port); }\n"
    "player_unit() { return player; }\n"
    "marker_object() { return marker; }\n"
    "follow(kind) {\n"
    "  object nothing;\n"
    "  if (kind = 'unit') { chase.set_both(player); }\n"
    "  if (kind = 'object') { chase.set_both(marker); }\n"
    "  if (kind = 'point') { chase.set_both(Math.Vector3(5, 6, 7)); }\n"
    "  if (kind = 'nil') { chase.set_both(nothing); }\n"
    "  if (kind = 'deleted unit') { chase.set_both(player); World.delete_unit(player); }\n"
    "  port.director().cut();\n"
    "}\n"
    "camera_position() { return chase.position(); }\n"
    "camera_target() { return chase.target_position(); }\n"
    "world_port() { return port; }\n"
    "listen_to(kind) {\n"
    "  object nothing;\n"
    "  if (kind = 'unit') { port.set_unit_listener(player); }\n"
    "  if (kind = 'nil') { port.set_unit_listener(nothing); }\n"
    "  if (kind = 'camera') { port.set_camera_listener(); }\n"
    "  if (kind = 'deleted unit') { World.delete_unit(player); }\n"
    "}\n"
    "listen() { port.listener_active := true; }\n"
    "heard_at() { return Sound.listener_position(); }\n"
    "delete_port_camera() { World.delete_camera(port.camera); }\n"
    "port_camera_is_nil() { return port.camera = void; }\n";

// The target 40 above the followed origin and 130 back along world x; the
// camera 420 behind it along its own y axis and 300 up along its z axis.
const char* const unit_chase_cameras =
    "<cameras>\n"
    "  <camera type=\"target\" name=\"chase\">\n"
    "    <target world_offset=\"-130 0 40\">\n"
    "      <controller type=\"distance\" distance=\"0\"/>\n"
    "    </target>\n"
    "    <camera local_offset=\"0 -420 300\">\n"
    "      <controller type=\"distance\" distance=\"0\" track_target=\"false\"/>\n"
    "    </camera>\n"
    "  </camera>\n"
    "</cameras>\n";

void expect_unit_chase_near(const tvx::Vector3& got, const tvx::Vector3& want, const std::string& what)
{
    EXPECT_NEAR(got.x, want.x, 0.01f) << what;
    EXPECT_NEAR(got.y, want.y, 0.01f) << what;
    EXPECT_NEAR(got.z, want.z, 0.01f) << what;
}

class TargetCameraInGame : public ::testing::Test, protected TestApplication
{
  protected:
    void SetUp() override
    {
        make_data_directory("target_camera_units");
        write("data/cameras.xml", unit_chase_cameras);
        write("data/units/u_crate.xml",
              "<unit name='crate' type='furniture' slot='3'><model file='data\\models\\box.xml'/></unit>");
        write("data/objects/data/models/box.xml",
              "<dynamic_object><tarvex file='data/models/box.tarvex' orientation_object=''"
              " materials='data/models/box_materials.xml'/><object name='box'/></dynamic_object>");
        write("data/models/box.tarvex", one_quad_model_file("box"));
        write("data/models/box_materials.xml", "<materials><material name=\"paint\"/></materials>");
        write_standard_files(unit_chase_script, 640, 480, "<camera cameras=\"/data/cameras.xml\"/>",
                             "<scenes><world/></scenes>");
        ASSERT_TRUE(init_application());
        start_main_script();
        unit = tvx::script::value_cast<tvx::Unit*>(call("player_unit"));
        ASSERT_NE(unit, nullptr);
        marker = tvx::script::value_cast<tvx::Object3D*>(call("marker_object"));
        ASSERT_NE(marker, nullptr);
        marker->set_local_position({-50.0f, 60.0f, 70.0f});
        marker->update();
    }
    void run_frames()
    {
        for (int i = 0; i < 2; ++i)
            EXPECT_FALSE(app->run_frame());
    }
    tvx::Vector3 vector_of(const char* function)
    {
        return tvx::script::value_cast<tvx::Vector3>(call(function));
    }

    tvx::Unit* unit = nullptr;
    tvx::Object3D* marker = nullptr;
};

TEST_F(TargetCameraInGame, ReferenceValuesStandWhereTheirFramesSay)
{
    run_frames();
    const tvx::Matrix4 unit_frame = unit->world_matrix();
    // The spawned unit stands where it was put, turned about z.
    expect_unit_chase_near(unit_frame.row(3), {20320.0f, -300.0f, 1.0f}, "the unit's origin");
    struct Case
    {
        const char* kind;
        tvx::Matrix4 frame;
    };
    tvx::Matrix4 point;
    point.set_translation({5.0f, 6.0f, 7.0f});
    const Case cases[] = {
        {"unit", unit_frame},
        {"object", marker->world},
        {"point", point},
        {"nil", tvx::Matrix4::identity()},
        {"deleted unit", tvx::Matrix4::identity()},
    };
    for (const Case& c : cases) {
        call("follow", {ScriptValue(c.kind)});
        run_frames();
        const tvx::Matrix4& f = c.frame;
        expect_unit_chase_near(vector_of("camera_target"), f.row(3) + tvx::Vector3{-130.0f, 0.0f, 40.0f},
                               std::string(c.kind) + ": target");
        expect_unit_chase_near(vector_of("camera_position"),
                               f.row(3) + f.row(1) * -420.0f + f.row(2) * 300.0f,
                               std::string(c.kind) + ": camera");
    }
}

// The listener stands at the followed unit's base position, turned as the
// camera is but level; a nil unit changes nothing, and a deleted one leaves
// the listener where it was.
TEST_F(TargetCameraInGame, TheListenerFollowsAUnitsBasePosition)
{
    auto* port = tvx::script::value_cast<tvx::WorldViewPort*>(call("world_port"));
    ASSERT_NE(port, nullptr);
    const tvx::Vector3 base{20320.0f, -300.0f, 1.0f};
    struct Case
    {
        const char* kind;
        std::uint32_t mode;
        tvx::Vector3 listener;
    };
    const Case cases[] = {
        {"camera", 0u, {}},
        {"unit", 1u, base},
        {"nil", 1u, base},
        {"deleted unit", 1u, base},
    };
    for (const Case& c : cases) {
        call("listen_to", {ScriptValue(c.kind)});
        run_frames();
        EXPECT_EQ(port->listener_mode, c.mode) << c.kind;
        const tvx::Matrix4& listener = port->listener_object.world;
        const tvx::Vector3 camera_at = port->camera().world.row(3);
        expect_unit_chase_near(listener.row(3), c.mode == 0u ? camera_at : c.listener, c.kind);
        if (c.mode == 1u) {
            // Level: up is world z, forward lies in the ground plane.
            expect_unit_chase_near(listener.row(2), {0.0f, 0.0f, 1.0f}, std::string(c.kind) + ": up");
            EXPECT_NEAR(listener.row(1).z, 0.0f, 1e-5f) << c.kind;
        }
    }
}

// The listener follows the camera a script gave the World view port; when
// the World deletes that camera the view port draws on with its own, and the
// listener stays where the camera last put it.
TEST_F(TargetCameraInGame, TheListenerStaysPutWhenTheViewPortsCameraIsDeleted)
{
    auto* port = tvx::script::value_cast<tvx::WorldViewPort*>(call("world_port"));
    ASSERT_NE(port, nullptr);
    call("listen");
    run_frames();
    const tvx::Vector3 chased = vector_of("camera_position");
    expect_unit_chase_near(vector_of("heard_at"), chased, "following the camera");
    ASSERT_GT(chased.length(), 1000.0f);

    call("delete_port_camera");
    EXPECT_TRUE(call("port_camera_is_nil").to_boolean());
    const std::uint32_t drawn = port->render_count;
    run_frames();
    EXPECT_EQ(port->render_count, drawn + 2);
    expect_unit_chase_near(vector_of("heard_at"), chased, "after the camera went");
}

} // namespace
