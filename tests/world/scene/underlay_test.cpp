#include "world/scene/underlay.h"

#include "render/render_settings.h"
#include "script/script_value.h"
#include "world/scene_test_support.h"

#include <gtest/gtest.h>

using tvx::script::idstring;
using tvx::script::ScriptValue;

namespace {

class UnderlayTest : public scene_test::SceneFilesTest
{
  protected:
    // A database with a model in front of the camera "far_camera".
    void write_backdrop()
    {
        tvx::BuiltModel model = tvx::build_model(scene_test::quad("hills"));
        model.model->set_local_position(tvx::Vector3{0.0f, 0.0f, -100.0f});
        tvx::Camera camera;
        camera.name = idstring("far_camera");
        camera.set_local_position(tvx::Vector3{1.0f, 2.0f, 3.0f});
        std::vector<tvx::PersistentObject*> objects = model.object_list();
        objects.push_back(&camera);
        write_database("data/models/backdrop.tarvex", objects);
        write_text("data/scenes/backdrop.xml",
                   "<scene><load_scene file=\"data/models/backdrop.tarvex\"/></scene>\n");
        tvx::BuiltModel plain = tvx::build_model(scene_test::quad("plain"));
        write_database("data/models/plain.tarvex", plain.object_list());
        write_text("data/scenes/plain.xml",
                   "<scene><load_scene file=\"data/models/plain.tarvex\"/></scene>\n");
    }
    std::size_t drawn()
    {
        underlay.render(device);
        return device.last_frame_draws(1).size();
    }

    tvx::Underlay underlay{"data\\textures\\sky\\"};
};

} // namespace

TEST_F(UnderlayTest, DrawsFromItsReferenceCameraWithTheCurrentCamerasTurnAndHeight)
{
    write_backdrop();
    EXPECT_EQ(ScriptValue(static_cast<tvx::script::LibraryHelper*>(&underlay)).type_name(), "<Underlay>");
    underlay.load_scene("data/scenes/backdrop.xml");
    tvx::Camera* reference = underlay.reference_camera;
    ASSERT_NE(reference, nullptr);
    EXPECT_EQ(reference->name, idstring("far_camera"));

    tvx::RenderSettings settings;
    device.set_render_settings(&settings);
    // No current camera: the reference camera keeps its own pose.
    EXPECT_EQ(drawn(), 1u);
    EXPECT_EQ(reference->world.translation(), (tvx::Vector3{1, 2, 3}));

    tvx::Camera current;
    current.set_local_position(tvx::Vector3{500.0f, 600.0f, 70.0f});
    tvx::GQuat turn;
    turn.set_axis_angle(tvx::Vector3{0, 0, 1}, 0.5f);
    current.script_set_local_rot(turn);
    current.update();
    settings.camera = &current;
    underlay.render(device);
    // Its own x and y, the current camera's z and rotation; the settings
    // are put back.
    EXPECT_EQ(reference->world.translation(), (tvx::Vector3{1, 2, 70}));
    for (int row = 0; row < 3; ++row) {
        EXPECT_NEAR(reference->world.row(row).x, current.world.row(row).x, 1e-5f);
        EXPECT_NEAR(reference->world.row(row).y, current.world.row(row).y, 1e-5f);
    }
    EXPECT_EQ(settings.camera, &current);

    // The reference camera went with the scene's databases: nothing is
    // drawn until a script sets another, and a file without cameras does
    // not set one.
    underlay.clear();
    EXPECT_EQ(underlay.reference_camera, nullptr);
    underlay.load_scene("data/scenes/plain.xml");
    EXPECT_EQ(underlay.reference_camera, nullptr);
    device.begin_scene();
    device.end_scene();
    EXPECT_EQ(drawn(), 0u);
    settings.camera = nullptr;
    const ScriptValue made = ScriptValue(static_cast<tvx::script::LibraryHelper*>(&underlay))
                                 .member(idstring("create_camera"))
                                 .invoke({});
    ScriptValue(static_cast<tvx::script::LibraryHelper*>(&underlay))
        .member(idstring("set_reference_camera"))
        .invoke({made});
    EXPECT_NE(underlay.reference_camera, nullptr);
    // A script camera deleted by script is forgotten too.
    ScriptValue(static_cast<tvx::script::LibraryHelper*>(&underlay))
        .member(idstring("delete_camera"))
        .invoke({made});
    EXPECT_EQ(underlay.reference_camera, nullptr);
}
