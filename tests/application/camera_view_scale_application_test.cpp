// Cameras project with the view scales of the global render settings, which
// the frame step writes for the letterbox and widescreen views: a camera of
// the World's scene, updated with the World every frame, maps a point to the
// screen through a projection that the widescreen zoom widens.
#include "application/application.h"
#include "application/support/test_application.h"
#include "render/render_settings.h"
#include "script/script_value.h"
#include "script/script_vector3.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

namespace {

using tvx::script::ScriptValue;

// The World's cameras look down world -x with world y to the right and
// world z up; the point lies 100 in front, 50 to the left and 20 up.
const char* const view_scale_script = "import Application, World, Math;\n"
                                      "object eye;\n"
                                      "init() { eye := World.create_camera(); }\n"
                                      "update(t, s) { }\n"
                                      "render() { }\n"
                                      "on_screen() { return eye.world_to_screen(Math.Vector3(-100, -50, 20)); }\n";

struct ViewScaleCase
{
    const char* name;
    std::int32_t view_mode;
    float horizontal_scale;
    float vertical_scale;
};

class CameraViewScales : public ::testing::TestWithParam<ViewScaleCase>, public TestApplication
{
};

TEST_P(CameraViewScales, WorldCamerasProjectWithTheFramesViewScales)
{
    const ViewScaleCase& c = GetParam();
    make_data_directory(std::string("camera_view_scales_") + c.name);
    write_standard_files(view_scale_script, 640, 480, "",
                         "<scenes><world/></scenes>");
    ASSERT_TRUE(init_application());
    start_main_script();
    app->set_view_mode(c.view_mode);
    // The first frame writes the scales, the second updates the camera with
    // them.
    for (int i = 0; i < 2; ++i)
        ASSERT_FALSE(app->run_frame());
    ASSERT_EQ(app->render_settings().horizontal_view_scale, c.horizontal_scale);
    ASSERT_EQ(app->render_settings().vertical_view_scale, c.vertical_scale);

    // x = P[0] * -50 / 100, y = -P[5] * 20 / 100, with a default camera's
    // P[0] = 1 / (s_x tan(fov / 2)) and P[5] = aspect s_y / tan(fov / 2).
    const float t = std::tan(0.7853982f * 0.5f);
    const float p0 = 1.0f / (c.horizontal_scale * t);
    const float p5 = 1.3333334f * c.vertical_scale / t;
    const tvx::Vector3 screen = tvx::script::value_cast<tvx::Vector3>(call("on_screen"));
    EXPECT_NEAR(screen.x, -0.5f * p0, 1e-4f);
    EXPECT_NEAR(screen.y, -0.2f * p5, 1e-4f);
    EXPECT_NEAR(screen.z, 100.0f, 1e-3f);
}

INSTANTIATE_TEST_SUITE_P(
    Views, CameraViewScales,
    ::testing::Values(
        // The full view is not zoomed.
        ViewScaleCase{"full_view", 0, 1.0f, 1.0f},
        // Without a "widescreen_zoom" in the global block the zoom is a
        // half: 0.5 * 0.33333334 + 1 across, 4 / (3 x that) up.
        ViewScaleCase{"letterbox", 1, 1.1666666f, 1.1428572f},
        ViewScaleCase{"widescreen", 2, 1.1666666f, 1.1428572f}),
    [](const ::testing::TestParamInfo<ViewScaleCase>& info) { return std::string(info.param.name); });

} // namespace
