// The letterbox and widescreen views take their zoom from the global block's
// "widescreen_zoom" as it stands in each frame (a half when the block has no
// such value); the full view is never zoomed.
#include "application/application.h"
#include "application/support/test_application.h"
#include "render/render_settings.h"
#include "script/script_rte.h"
#include "script/script_value.h"
#include "world/stats_blocks/stats_block.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using tvx::script::ScriptValue;

const char* const zoom_script = "import Global;\n"
                                "init() { }\n"
                                "set_zoom(z) { Global.widescreen_zoom := z; }\n";

struct WidescreenZoomCase
{
    const char* name;
    bool block_has_zoom; // the global template's default is 0.25
    float script_zoom;   // set by the script before the frame; < 0: left alone
    std::int32_t view_mode;
    float scale;
    float aspect;
};

class WidescreenZoom : public ::testing::TestWithParam<WidescreenZoomCase>, public TestApplication
{
};

TEST_P(WidescreenZoom, TheViewScaleFollowsTheGlobalBlock)
{
    const WidescreenZoomCase& c = GetParam();
    make_data_directory(std::string("widescreen_zoom_") + c.name);
    write_standard_files(zoom_script);
    write("data/sb_templates/sb_global.xml",
          std::string("<templates><block name=\"global\"><var name=\"show_sound\" type=\"Boolean\" "
                      "default=\"FALSE\"/>") +
              (c.block_has_zoom ? "<var name=\"widescreen_zoom\" type=\"number\" default=\"0.25\"/>" : "") +
              "</block></templates>");
    ASSERT_TRUE(init_application());
    start_main_script();
    app->set_view_mode(c.view_mode);
    // A frame before the script changes anything, so that a value looked up
    // once must still be read afresh.
    app->run_frame();
    if (c.script_zoom >= 0.0f)
        call("set_zoom", {ScriptValue(c.script_zoom)});
    app->run_frame();
    EXPECT_EQ(app->render_settings().horizontal_view_scale, c.scale);
    EXPECT_EQ(app->render_settings().vertical_view_scale, c.aspect);
}

INSTANTIATE_TEST_SUITE_P(
    Views, WidescreenZoom,
    ::testing::Values(
        // No value in the block: a half.
        WidescreenZoomCase{"widescreen_default", false, -1.0f, 2, 1.1666666f, 1.1428572f},
        WidescreenZoomCase{"letterbox_default", false, -1.0f, 1, 1.1666666f, 1.1428572f},
        // The block's value: 0.25 * 0.33333334 + 1.
        WidescreenZoomCase{"widescreen_from_block", true, -1.0f, 2, 1.0833334f, 4.0f / (1.0833334f * 3.0f)},
        // A script's change shows in the next frame.
        WidescreenZoomCase{"widescreen_set_by_script", true, 1.0f, 2, 1.3333334f, 4.0f / (1.3333334f * 3.0f)},
        WidescreenZoomCase{"letterbox_set_by_script", true, 0.0f, 1, 1.0f, 4.0f / 3.0f},
        // The full view is not zoomed whatever the block says.
        WidescreenZoomCase{"full_view", true, 1.0f, 0, 1.0f, 1.0f}),
    [](const ::testing::TestParamInfo<WidescreenZoomCase>& info) { return std::string(info.param.name); });

// The platform settings choose the view the game starts in: widescreen before
// letterbox before the full view, and a value the block lacks reads as false.
struct PlatformViewCase
{
    const char* name;
    int widescreen; // -1: the block has no such value
    int letterbox;
    std::int32_t view_mode;
    float scale;
};

class PlatformView : public ::testing::TestWithParam<PlatformViewCase>, public TestApplication
{
};

TEST_P(PlatformView, TheStartViewFollowsThePlatformSettings)
{
    const PlatformViewCase& c = GetParam();
    make_data_directory(std::string("platform_view_") + c.name);
    write_standard_files(zoom_script);
    tvx::script::ScriptRTE::forget_directory_trees();
    app = std::make_unique<tvx::Application>();
    auto platform = std::make_unique<tvx::StatsBlock>();
    auto add = [&](const char* name, int value) {
        if (value >= 0)
            platform->set_from_bool(
                platform->add_value(tvx::script::idstring(name), tvx::StatsBlock::type_boolean), value != 0);
    };
    add("video_widescreen", c.widescreen);
    add("video_letterbox", c.letterbox);
    platform->register_script_library();
    app->set_platform_settings(std::move(platform));
    ASSERT_TRUE(app->init());
    EXPECT_EQ(app->view_mode(), c.view_mode);
    start_main_script();
    app->run_frame();
    EXPECT_EQ(app->render_settings().horizontal_view_scale, c.scale);
}

INSTANTIATE_TEST_SUITE_P(Views, PlatformView,
                         ::testing::Values(PlatformViewCase{"absent", -1, -1, 0, 1.0f},
                                           PlatformViewCase{"neither", 0, 0, 0, 1.0f},
                                           PlatformViewCase{"letterbox", 0, 1, 1, 1.1666666f},
                                           PlatformViewCase{"widescreen", 1, 0, 2, 1.1666666f},
                                           PlatformViewCase{"widescreen_over_letterbox", 1, 1, 2, 1.1666666f},
                                           PlatformViewCase{"letterbox_only_value", -1, 1, 1, 1.1666666f}),
                         [](const ::testing::TestParamInfo<PlatformViewCase>& info) {
                             return std::string(info.param.name);
                         });

} // namespace
