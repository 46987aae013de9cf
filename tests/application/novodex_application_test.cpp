// The effects kit in the running application: the context's mode and
// hardware switch reach the interface, scripts reach it as the global
// Novodex, and each frame steps its scenes.
#include "application/application.h"
#include "application/support/test_application.h"
#include "physics/novodex_interface.h"
#include "physics/novodex_scenes.h"
#include "script/script_value.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

namespace {

// Each test starts an application from a freshly written data directory and then questions the kit
// from three sides: the interface's accessors, the script's hardware() and a software scene it
// takes itself. That scene's running() stays false until a frame steps the kit, which makes it the
// probe for stepping. One test is repeated over several context variants; the other records the
// named steps of a paused and an unpaused frame and compares their positions.
const char* const novodex_script = "import Novodex;\n"
                                   "init() { }\n"
                                   "hardware() { return Novodex.has_hardware().string; }\n";

// The flags active and kit are separate because they can differ: the "disabled" case expects
// is_active() to be false while sdk() is still non-null, whereas "default" expects neither.
struct NovodexApplicationCase
{
    const char* name;
    const char* physics;
    // Compared as text, since hardware() returns has_hardware().string.
    const char* hardware;
    bool active;
    bool kit;
};

class NovodexApplication : public ::testing::TestWithParam<NovodexApplicationCase>, public TestApplication
{
  protected:
    void TearDown() override
    {
        app.reset();
        // The claim is set through a static call and does not belong to the application, so
        // destroying the application is not relied on to drop it; left set, it could reach the
        // next case.
        plat::effects::Sdk::set_hardware_claimed(false);
    }
};

TEST_P(NovodexApplication, TheContextChoosesHowTheKitRunsAndScriptsAskIt)
{
    const NovodexApplicationCase& c = GetParam();
    make_data_directory("novodex_application");
    write_standard_files(novodex_script, 640, 480, c.physics);
    ASSERT_TRUE(init_application());
    start_main_script();
    ASSERT_TRUE(tvx::NovodexInterface::exists());
    tvx::NovodexInterface& novodex = *tvx::NovodexInterface::instance();
    EXPECT_EQ(call("hardware").to_string(), c.hardware);
    EXPECT_EQ(tvx::NovodexInterface::is_active(), c.active);
    EXPECT_EQ(novodex.sdk() != nullptr, c.kit);
    // Without an sdk, as in the "default" case, there is no scene to take.
    if (!c.kit)
        return;
    // A scene taken by effect code is stepped by every frame.
    tvx::NovodexFXScene* scene = novodex.software_fx_scene();
    ASSERT_NE(scene, nullptr);
    EXPECT_FALSE(scene->running());
    app->run_frame();
    EXPECT_TRUE(scene->running());
    novodex.release_scene(scene);
}

// The kit is stepped by running frames only, after the game's own updates
// and before the frame is drawn; a paused frame leaves its scenes alone.
TEST(NovodexApplicationFrames, RunningFramesStepTheKitBeforeDrawingPausedFramesDoNot)
{
    TestApplication test;
    test.make_data_directory("novodex_frames");
    test.write_standard_files(novodex_script, 640, 480, "<physics novodex=\"software\"/>");
    ASSERT_TRUE(test.init_application());
    test.start_main_script();
    tvx::NovodexInterface& novodex = *tvx::NovodexInterface::instance();
    std::vector<std::string> trace;
    test.app->set_frame_trace([&trace](std::string_view step) { trace.emplace_back(step); });
    // A step that never ran gets the position trace.size(), because find then returns end(). That
    // is how the paused frame is checked, and why "physx" must be shown to be present before its
    // order is compared.
    const auto position = [&trace](const char* step) {
        return std::find(trace.begin(), trace.end(), step) - trace.begin();
    };

    tvx::NovodexFXScene* scene = novodex.software_fx_scene();
    ASSERT_NE(scene, nullptr);
    test.app->set_pause(true);
    test.app->run_frame();
    EXPECT_FALSE(scene->running()) << "a paused frame stepped the kit";
    EXPECT_EQ(position("physx"), std::ptrdiff_t(trace.size())) << "a paused frame stepped the kit";

    // Positions must count from the start of the second frame, not from the paused one.
    trace.clear();
    test.app->set_pause(false);
    test.app->run_frame();
    EXPECT_TRUE(scene->running());
    ASSERT_LT(position("physx"), std::ptrdiff_t(trace.size()));
    EXPECT_LT(position("show_sound"), position("physx"));
    EXPECT_LT(position("physx"), position("render"));
    novodex.release_scene(scene);
}

INSTANTIATE_TEST_SUITE_P(
    Modes, NovodexApplication,
    ::testing::Values(
        NovodexApplicationCase{"default", "", "false", false, false},
        NovodexApplicationCase{"software", "<physics novodex=\"software\"/>", "false", true, true},
        NovodexApplicationCase{"disabled", "<physics novodex=\"disabled\"/>", "false", false, true},
        NovodexApplicationCase{"claimed_hardware", "<physics novodex_hardware=\"true\"/>", "true", true,
                               true}),
    [](const ::testing::TestParamInfo<NovodexApplicationCase>& info) {
        return std::string(info.param.name);
    });

} // namespace
