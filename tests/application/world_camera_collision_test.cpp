// Target cameras in the running game collide with the World: a collision
// controller of a camera definition casts its spheres through the World's
// physics world and stops the camera in front of a wall that has the ray
// type "camera".
#include "application/application.h"
#include "application/support/test_application.h"
#include "cameras/camera_sphere_cast.h"
#include "physics/body_template.h"
#include "physics/physic.h"
#include "platform/physics/physics_shape.h"
#include "scene/object3d.h"
#include "script/script_value.h"
#include "script/script_vector3.h"
#include "world/world.h"

#include <gtest/gtest.h>

#include <memory>

namespace {

using tvx::script::idstring;
using tvx::script::ScriptValue;
namespace pp = plat::physics;

const char* const chase_script = "import Application, World;\n"
                                 "object port, target, chase;\n"
                                 "init() {\n"
                                 "  port := Application.create_world_viewport(0, 0, 1, 1);\n"
                                 "  port.camera := World.create_camera();\n"
                                 "  target := World.create_camera();\n"
                                 "  chase := port.director().make_camera(port.camera, 'chase');\n"
                                 "  chase.set_both(target);\n"
                                 "  port.director().set_camera(chase);\n"
                                 "}\n"
                                 "update(t, s) { }\n"
                                 "render() { Application.render('World', port); }\n"
                                 "target_object() { return target; }\n"
                                 "camera_position() { return chase.position(); }\n";

// 400 units behind the target and level with it; "pop" keeps it out of
// walls of the ray type "camera".
const char* const chase_cameras =
    "<cameras>\n"
    "  <camera type=\"target\" name=\"chase\">\n"
    "    <target><controller type=\"distance\" distance=\"0\"/></target>\n"
    "    <camera world_offset=\"0 -400 0\">\n"
    "      <controller type=\"distance\" distance=\"0\" track_target=\"false\"/>\n"
    "      <controller type=\"pop\" indent=\"1\" min_r=\"10\"/>\n"
    "    </camera>\n"
    "  </camera>\n"
    "</cameras>\n";

class CameraCollisionInGame : public ::testing::Test, protected TestApplication
{
  protected:
    void SetUp() override
    {
        make_data_directory("camera_collision");
        write("data/cameras.xml", chase_cameras);
        write_standard_files(chase_script, 640, 480, "<camera cameras=\"/data/cameras.xml\"/>",
                             "<scenes><world/></scenes>");
        ASSERT_TRUE(init_application());
        start_main_script();
        world = app->world();
        ASSERT_NE(world, nullptr);
        world->create_physics_world();
        auto* target = tvx::script::value_cast<tvx::Object3D*>(call("target_object"));
        ASSERT_NE(target, nullptr);
        target->set_local_position({0.0f, 0.0f, 100.0f});
    }
    void TearDown() override
    {
        if (wall)
            world->remove_body(wall.get());
        wall.reset();
    }
    // A fixed wall across the line between the target and the camera, 200
    // units behind the target, of the ray types given.
    void build_wall(const char* ray_types)
    {
        tvx::BodyTemplate t;
        t.name = idstring("wall");
        t.flags |= tvx::body_flags::fixed;
        t.ray_type_mask = tvx::BodyTemplateDatabase::instance()->ray_type_mask(ray_types);
        const float inertia[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
        pp::Shape* shape = pp::make_box({5.0f, 0.1f, 10.0f}, 0.0f);
        wall = std::make_unique<tvx::Body>(shape, 1.0f, pp::Vec3{}, inertia, t, nullptr);
        shape->release();
        wall->rigid_body()->set_motion_type(pp::MOTION_FIXED);
        wall->rigid_body()->set_position_and_rotation(tvx::to_physics_vector({0.0f, -200.0f, 100.0f}), {});
        world->add_body(wall.get());
        wall->set_fixed();
    }
    tvx::Vector3 camera_after_frames()
    {
        for (int i = 0; i < 3; ++i)
            EXPECT_FALSE(app->run_frame());
        return tvx::script::value_cast<tvx::Vector3>(call("camera_position"));
    }

    tvx::World* world = nullptr;
    std::unique_ptr<tvx::Body> wall;
};

TEST_F(CameraCollisionInGame, TheCameraStopsInFrontOfAWallOfItsRayType)
{
    build_wall("body camera");
    const tvx::Vector3 camera = camera_after_frames();
    // The wall's face is 190 units behind the target; the cast sphere (15)
    // and the indent (1) keep the camera a little in front of it.
    EXPECT_NEAR(camera.y, -174.0f, 2.0f);
    EXPECT_NEAR(camera.z, 100.0f, 0.5f);
}

TEST_F(CameraCollisionInGame, AWallThatCamerasDoNotSeeLeavesTheCameraWhereItIs)
{
    build_wall("body");
    const tvx::Vector3 camera = camera_after_frames();
    EXPECT_NEAR(camera.y, -400.0f, 0.5f);
}

} // namespace
