/*
 * Checks how display modes are filtered, how a default mode is picked and how the configuration
 * text is built, using hand-made adapter lists so that the results don't depend on the machine's
 * display. The first test passes one list through all three steps in order; the others cover ties
 * and missing modes.
 */
#include "application/renderer_settings.h"

#include <gtest/gtest.h>

namespace {

using tvx::wd3d::AdapterInfo;

TEST(RendererConfig, ClosestModeAndTheFullText)
{
    std::vector<AdapterInfo> adapters = {
        {"Display 1", "x11", {{640, 480, 60}, {800, 600, 75}, {1024, 768, 60}, {800, 600, 60}}}};
    // Works in place: 640x480 is below the 800x600 minimum and goes, so index 2 below means
    // 800x600x60 among the three modes left.
    tvx::wd3d::remove_display_modes(adapters, {800.0f, 600.0f});
    ASSERT_EQ(adapters[0].modes.size(), 3u);
    EXPECT_EQ(closest_default_mode(adapters[0]), 2);
    EXPECT_EQ(default_renderer_config_text(adapters, true),
              "<!--\n\n\tHardware supported configurations:\n\n"
              "\tAdapter: Display 1\n\t\t(Driver: x11)\n\n\t\tModes (width x height x refresh):\n"
              "\t\t\t800x600x75\n\t\t\t1024x768x60\n\t\t\t800x600x60\n\n"
              "-->\n"
              "<renderer_config>\n\t<d3d_device\n\t\tadapter = \"Display 1\"\n\t\tresolution = \"800 600\"\n"
              "\t\twindowed = \"false\"\n\t\trefresh_rate = \"60\"\n\t/>\n</renderer_config>\n");
    // The flag is the inverse of the windowed attribute: true gave "false" above.
    EXPECT_NE(default_renderer_config_text(adapters, false).find("windowed = \"true\""), std::string::npos);
}

TEST(RendererConfig, TiesGoToTheEarlierMode)
{
    // Both rates are 10 away from 60; swapping them shows that position decides, not the higher or
    // lower rate.
    AdapterInfo adapter{"a", "d", {{800, 600, 50}, {800, 600, 70}}};
    EXPECT_EQ(closest_default_mode(adapter), 0);
    AdapterInfo later{"a", "d", {{800, 600, 70}, {800, 600, 50}}};
    EXPECT_EQ(closest_default_mode(later), 0);
}

TEST(RendererConfig, NoModesGivesTheFailureLine)
{
    std::vector<AdapterInfo> adapters = {{"a", "d", {}}};
    std::string text = default_renderer_config_text(adapters, true);
    EXPECT_TRUE(
        text.ends_with("-->\n<!-- FAILED WRITING DEFAULT CONFIGURATION, NO AVAILABLE DISPLAY MODES ON ANY "
                       "ADAPTERS -->\n"))
        << text;
    // Without adapters the listing is empty, but its comment still closes before the failure line.
    EXPECT_EQ(
        default_renderer_config_text({}, true),
        "<!--\n\n\tHardware supported configurations:\n\n-->\n<!-- FAILED WRITING DEFAULT CONFIGURATION, NO "
        "AVAILABLE DISPLAY MODES ON ANY ADAPTERS -->\n");
}

TEST(RendererConfig, FirstAdapterWithoutModesUsesTheNextThatHasSome)
{
    std::vector<AdapterInfo> adapters = {{"empty", "d", {}}, {"second", "d", {{1024, 768, 60}}}};
    std::string text = default_renderer_config_text(adapters, true);
    EXPECT_NE(text.find("adapter = \"second\"\n\t\tresolution = \"1024 768\""), std::string::npos) << text;
}

} // namespace
