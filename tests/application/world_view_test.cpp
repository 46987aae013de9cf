// The World's view tests in the running game: the camera of the World's
// view port, as the render pass last took it, is the view that scripts'
// `World.in_view` and the units' level of detail test against.
#include "application/application.h"
#include "application/support/test_application.h"
#include "scene/camera.h"
#include "script/script_value.h"
#include "script/script_vector3.h"

#include <gtest/gtest.h>

using namespace tvx;

namespace {

using tvx::script::ScriptValue;

const char* const world_view_script = "import Application, World;\n"
                                      "object port;\n"
                                      "init() { port := Application.create_world_viewport(0, 0, 1, 1); }\n"
                                      "update(t, s) { }\n"
                                      "render() { Application.render('World', port); }\n"
                                      "seen(p) { return World.in_view(p); }\n";

class WorldViewInGame : public ::testing::Test, protected TestApplication
{
  protected:
    void SetUp() override
    {
        make_data_directory("world_view");
        write_standard_files(world_view_script, 640, 480, "", "<scenes><world/></scenes>");
        ASSERT_TRUE(init_application());
        start_main_script();
        ASSERT_EQ(app->viewports().size(), 1u);
    }
    bool seen(const Vector3& p) { return call("seen", {ScriptValue(p)}).to_boolean(); }
};

TEST_F(WorldViewInGame, InViewFollowsTheWorldViewPortCamera)
{
    // A camera far from the origin: the default view (at the origin) would
    // call everything near it too far away.
    Camera& camera = app->viewports()[0]->camera();
    camera.set_local_position({40000.0f, 0.0f, 0.0f});
    camera.update();
    const Vector3 forward = camera.view_volume[Camera::near_plane].normal;
    const Vector3 eye = camera.local_position();
    // One frame draws the World and takes the camera, the next frame step
    // hands it to the World.
    EXPECT_FALSE(app->run_frame());
    EXPECT_FALSE(app->run_frame());

    EXPECT_TRUE(seen(eye + forward * 800.0f));   // inside the view volume
    EXPECT_TRUE(seen(eye - forward * 1000.0f));  // behind, but close
    EXPECT_FALSE(seen(eye - forward * 5000.0f)); // behind, and farther than the near distance
    EXPECT_FALSE(seen(eye + forward * 3000.0f)); // beyond the far plane (1000)
    EXPECT_FALSE(seen(eye + forward * 20000.0f));
    EXPECT_FALSE(seen({0.0f, 0.0f, 0.0f}));
}

} // namespace
