// A scene declared in the scene configuration, loaded by the main script
// from a scene file and an object database written by the engine's writer,
// draws its models through a scene view port: its atoms reach the render
// device's submission, and its animation group plays.

#include "application/support/test_application.h"

#include "render/device/render_device.h"
#include "render/model.h"
#include "render/model_builder.h"
#include "scene/object_database.h"
#include "scene/render_atom.h"
#include "scene/rotation_controller.h"
#include "utility/archive.h"
#include "utility/data_store.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using tvx::script::idstring;
using tvx::script::ScriptValue;

// The script's init() loads the scene and starts the animation, so the scene and model files must
// exist before the main script starts. Its render() is empty: a scene is drawn only when the test
// calls draw().
const char* const stage_script = "import Application, stage;\n"
                                 "object port;\n"
                                 "init() {\n"
                                 "  port := Application.create_scene_viewport(0, 0, 1, 1);\n"
                                 "  stage.load('data/scenes/stage.xml');\n"
                                 "  stage.play('turn', 1.0);\n"
                                 "}\n"
                                 "update(t, s) { }\n"
                                 "render() { }\n"
                                 "draw() { Application.render('stage', port); }\n"
                                 "length() { return stage.length('turn'); }\n"
                                 "playing() { return stage.is_playing('turn'); }\n";

// Counts the atoms submitted and the scenes begun.
struct AtomCounter : tvx::EmptyRenderDevice
{
    // The rectangle is kept so that viewport() gives back what was last set.
    void set_viewport(float x, float y, float w, float h) override
    {
        rect[0] = x, rect[1] = y, rect[2] = w, rect[3] = h;
    }
    const float* viewport() override { return rect; }
    void begin_scene() override { ++scenes; }
    // Only the name is recorded and nothing is drawn. The list is never cleared, so its size is
    // the total over all draws.
    void submit_atom_indexed(const tvx::RenderAtom& atom) override { names.push_back(atom.name); }

    float rect[4] = {0.0f, 0.0f, 1.0f, 1.0f};
    int scenes = 0;
    std::vector<idstring> names;
};

// The files are written first, then the application and its main script start, and the counting
// device goes in last, so its counters start at zero for the test's own draws.
class SceneViewPortDrawing : public ::testing::Test, protected TestApplication
{
  protected:
    void SetUp() override
    {
        make_data_directory("scene_view_port");
        write_standard_files(stage_script, 640, 480, "",
                             "<scenes><scene name=\"stage\" type=\"scene\"/></scenes>");
        write_figure();
        // The group "turn" takes in the object "crate" by name. That name must match the one
        // write_figure() gives the model, and the group's name the one the script plays.
        write("data/scenes/stage.xml",
              "<scene><load_scene file=\"data/models/crate.tarvex\">\n"
              "  <animation_group name=\"turn\"><object name=\"crate\"/></animation_group>\n"
              "</load_scene></scene>\n");
        ASSERT_TRUE(init_application());
        start_main_script();
        device = new AtomCounter();
        // The application takes over the device; the fixture keeps a plain pointer for reading the
        // counters and must not delete it.
        app->set_render_device(std::unique_ptr<tvx::RenderDevice>(device));
    }
    void TearDown() override { app.reset(); }

    // A quad in front of the view port's camera, with a two-second turn.
    void write_figure()
    {
        tvx::ModelDescription d;
        d.name = "crate";
        d.positions = {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}};
        d.indices = {0, 1, 2, 0, 2, 3};
        d.parts = {{0, 2, 0, 4, 0}};
        d.materials = {"paint"};
        tvx::BuiltModel built = tvx::build_model(d);
        built.model->set_local_position(tvx::Vector3{0.0f, 0.0f, -50.0f});
        // The model's state is given the address of this local controller, so it has to live until
        // the objects are saved.
        tvx::QuatLinearRotationController turn;
        // Two keys, at times 0 and 2, each with its own time as the angle about the y axis. The
        // last key gives the length of 2 that the test expects.
        for (float t : {0.0f, 2.0f}) {
            tvx::QuatKey key;
            key.time = t;
            key.value.set_axis_angle(tvx::Vector3{0, 1, 0}, t);
            turn.track.add_key(t, key);
        }
        built.model->state.set_controller(tvx::Object3D::rotation_channel, &turn);
        std::vector<tvx::PersistentObject*> objects = built.object_list();
        // The controller is added to the saved objects by hand, ahead of the model that refers to
        // it.
        objects.insert(objects.begin(), &turn);
        tvx::Archive out("crate", new tvx::MemoryDataStore(), 0, 0, true);
        tvx::ObjectDatabaseWriter::save_content(out, objects);
        auto* store = static_cast<tvx::MemoryDataStore*>(out.store());
        write("data/models/crate.tarvex",
              std::string(reinterpret_cast<const char*>(store->data()), std::size_t(out.size())));
    }

    AtomCounter* device = nullptr;
};

} // namespace

TEST_F(SceneViewPortDrawing, TheScenesModelReachesTheDeviceEveryTimeItIsDrawn)
{
    // The length comes from the key times in the file, and the group is playing because the
    // script's init() started it.
    EXPECT_FLOAT_EQ(call("length").to_number(), 2.0f);
    EXPECT_TRUE(call("playing").to_boolean());
    for (int frame = 1; frame <= 2; ++frame) {
        call("draw");
        EXPECT_EQ(device->scenes, frame);
        // This has to stop the test on failure, since back() on an empty list is undefined. One
        // atom a draw is expected: 1 name after the first frame, 2 after the second.
        ASSERT_EQ(device->names.size(), std::size_t(frame));
        EXPECT_EQ(device->names.back(), idstring("crate:paint"));
    }
}
