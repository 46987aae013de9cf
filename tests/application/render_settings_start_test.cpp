// The render settings block through a start of the real application: the
// renderer settings file presets its values, the start publishes the mode
// set (resolution, window or full screen, the adapter and its modes) and
// applies its brightness, and what the block holds reaches the renderer (the
// device's anisotropy, the texture quality and pool settings it reads), also
// after a script changed it.
#include "application/application.h"
#include "application/renderer_settings.h"
#include "application/support/test_application.h"
#include "application/system_info.h"
#include "d3d9/d3d_render_device.h"
#include "d3d9/texture_resolution.h"
#include "render/render_settings.h"
#include "script/script_rte.h"
#include "script/script_vector.h"
#include "script/script_vector3.h"
#include "world/stats_blocks/stats_block.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using tvx::script::ScriptValue;

const char* const render_settings_script =
    "import RenderSettings, PlatformSettings, Containers;\n"
    "init() {}\n"
    "get(name) { return RenderSettings.get_value(RenderSettings.find_value(name)); }\n"
    "set(name, v) { RenderSettings.set_value(RenderSettings.find_value(name), v); }\n"
    "mode_count() { return RenderSettings.modes.size(); }\n"
    "first_mode() { return RenderSettings.modes.get(0); }\n"
    "platform(what) {\n"
    "  if (what = 'protected') { return PlatformSettings.write_protected(); }\n"
    "  if (what = 'assign') { PlatformSettings.language := 'German'; return PlatformSettings.language; }\n"
    "  if (what = 'set_value') {\n"
    "    PlatformSettings.set_value(PlatformSettings.find_value('parental_control_setting'), 3);\n"
    "    return PlatformSettings.parental_control_setting;\n"
    "  }\n"
    "  if (what = 'map') {\n"
    "    object m := Containers.Map(); m.insert('language', 'French');\n"
    "    PlatformSettings.set_values_from_map(m); return PlatformSettings.language;\n"
    "  }\n"
    "}\n";

// The block's template: every value the start and the renderer read, with
// defaults the start must replace.
const char* const render_settings_template =
    "<templates><block name=\"render_settings\">"
    "<var name=\"resolution\" type=\"object\"/>"
    "<var name=\"fullscreen\" type=\"Boolean\" default=\"true\"/>"
    "<var name=\"modes\" type=\"vector\"/>"
    "<var name=\"adapter\" type=\"string\" default=\"none\"/>"
    "<var name=\"driver\" type=\"string\" default=\"none\"/>"
    "<var name=\"brightness\" type=\"number\" default=\"0.5\"/>"
    "<var name=\"max_anisotropy\" type=\"number\" default=\"1\"/>"
    "<var name=\"texture_quality_default\" type=\"string\" default=\"high\"/>"
    "<var name=\"texture_managed_world\" type=\"Boolean\" default=\"false\"/>"
    "<var name=\"texture_quality\" type=\"string\" default=\"template\"/>"
    "<var name=\"shadow_quality\" type=\"string\" default=\"high\"/>"
    "</block></templates>";

class RenderSettingsStart : public ::testing::Test, public TestApplication
{
  protected:
    void start(const std::string& presets, const std::string& context_extra = "")
    {
        make_data_directory("render_settings_start");
        write_standard_files(render_settings_script, 640, 480, context_extra);
        adapters = get_display_adapters();
        adapter = adapters.empty() ? std::string() : adapters.front().description;
        write("data/settings/renderer_settings.xml",
              "<renderer_config><d3d_device adapter=\"" + adapter +
                  "\" resolution=\"640 480\" windowed=\"true\" refresh_rate=\"60\"/>" + presets +
                  "</renderer_config>");
        write("data/sb_templates/sb_render.xml", render_settings_template);
        ASSERT_TRUE(init_application());
        start_main_script();
    }
    void TearDown() override
    {
        app.reset();
        tvx::wd3d::default_pool_textures = false;
    }

    std::string text(const char* name) { return outcome("get", {ScriptValue(name)}); }
    tvx::wd3d::D3DRenderDevice& device()
    {
        return *static_cast<tvx::wd3d::D3DRenderDevice*>(app->render_device());
    }
    // The anisotropy the device set on the first sampler.
    std::uint32_t device_anisotropy()
    {
        return device().state_cache().sampler_states.applied(0 * plat::d3d9::sampler_state_count + 10);
    }
    // What the device reads of the render settings.
    const tvx::RequirementRecord* device_settings()
    {
        const tvx::RenderSettings* settings = device().render_settings();
        return settings != nullptr ? settings->settings : nullptr;
    }

    std::vector<tvx::wd3d::AdapterInfo> adapters;
    std::string adapter;
};

const char* const presets = "<render_settings>"
                            "<variable name=\"max_anisotropy\" value=\"4\"/>"
                            "<variable name=\"texture_quality_default\" value=\"low\"/>"
                            "<variable name=\"texture_quality\" value=\"preset\"/>"
                            "<variable name=\"texture_managed_world\" value=\"true\"/>"
                            "<variable name=\"shadow_quality\"/>"
                            "<variable name=\"not_in_block\" value=\"1\"/>"
                            "</render_settings>"
                            "<other><variable name=\"shadow_quality\" value=\"other\"/></other>";

TEST_F(RenderSettingsStart, PresetsAndTheModeReachTheBlockAndTheRenderer)
{
    start(presets);
    // The block, as scripts read it.
    struct Case
    {
        const char* name;
        std::string expected;
    };
    const Case cases[] = {
        {"fullscreen", "false"},            // a window was set
        {"max_anisotropy", "4"},            // a number preset
        {"texture_quality_default", "low"}, // a string preset
        {"texture_quality", "preset"},      // a string preset
        {"texture_managed_world", "true"},  // a boolean preset
        {"shadow_quality", "high"},         // a variable without a value, or outside render_settings
        {"brightness", "0.5"},              // no preset: the template's
        {"adapter", adapters.empty() ? "none" : adapter},
        {"driver", adapters.empty() ? "none" : adapters.front().driver},
    };
    for (const Case& c : cases)
        EXPECT_EQ(text(c.name), c.expected) << c.name;
    const tvx::Vector3 resolution = tvx::script::ClassVector3::cast(call("get", {ScriptValue("resolution")}));
    EXPECT_EQ(resolution.x, 640.0f);
    EXPECT_EQ(resolution.y, 480.0f);
    EXPECT_EQ(resolution.z, float(app->renderer_parameters()->refresh_rate()));
    const std::size_t modes = adapters.empty() ? 0 : adapters.front().modes.size();
    EXPECT_EQ(outcome("mode_count"), std::to_string(modes));
    if (modes > 0) {
        const tvx::Vector3 first = tvx::script::ClassVector3::cast(call("first_mode"));
        EXPECT_EQ(first.x, adapters.front().modes.front().width);
        EXPECT_EQ(first.y, adapters.front().modes.front().height);
        EXPECT_EQ(first.z, float(adapters.front().modes.front().refresh_rate));
    }

    // The renderer: the global record holds the block's values.
    const tvx::RequirementRecord* settings = device_settings();
    ASSERT_NE(settings, nullptr);
    EXPECT_EQ(settings, tvx::RenderSettings::global()->settings);
    EXPECT_EQ(device_anisotropy(), 4u);
    EXPECT_EQ(settings->strings.at("texture_quality_default"), "low");
    EXPECT_TRUE(settings->booleans.at("texture_managed_world"));
    EXPECT_FALSE(settings->booleans.at("fullscreen"));
    // Outside the editor image textures go to the default pool.
    EXPECT_TRUE(tvx::wd3d::default_pool_textures);
    // The brightness was applied at the start.
    tvx::GammaRamp ramp{};
    app->render_device()->get_gamma_ramp(&ramp);
    EXPECT_EQ(ramp.red[255], 32767);

    // A script's change reaches the renderer with the next frame, and a new
    // mode takes the anisotropy it holds.
    call("set", {ScriptValue("texture_quality_default"), ScriptValue("medium")});
    call("set", {ScriptValue("max_anisotropy"), ScriptValue(2.0f)});
    EXPECT_FALSE(app->update());
    EXPECT_EQ(device_settings()->strings.at("texture_quality_default"), "medium");
    EXPECT_EQ(device_settings()->numbers.at("max_anisotropy"), 2.0);
    call("set", {ScriptValue("max_anisotropy"), ScriptValue(8.0f)});
    app->apply_render_settings();
    EXPECT_EQ(device_anisotropy(), 8u);
}

// In the editor image textures stay managed; without presets the block keeps
// its template's values.
TEST_F(RenderSettingsStart, EditorAndNoPresets)
{
    start("", "<script mode=\"editor\"/>");
    EXPECT_FALSE(tvx::wd3d::default_pool_textures);
    EXPECT_EQ(text("texture_quality"), "template");
    EXPECT_EQ(text("max_anisotropy"), "1");
    EXPECT_EQ(device_anisotropy(), 1u);
    EXPECT_EQ(device_settings()->strings.at("texture_quality"), "template");
}

// The platform settings block is write-protected: the scripts' setters of
// single values leave it as the start made it.
TEST_F(RenderSettingsStart, PlatformSettingsAreWriteProtected)
{
    start("");
    const std::pair<const char*, const char*> cases[] = {
        {"protected", "true"}, {"assign", "English"}, {"set_value", "0"}, {"map", "English"}};
    for (const auto& [what, expected] : cases)
        EXPECT_EQ(outcome("platform", {ScriptValue(what)}), expected) << what;
}

// Below DirectX 9.0c the start shows its message box and is abandoned
// without an error: no renderer, no script global.
TEST_F(RenderSettingsStart, OldDirectXAbandonsTheStart)
{
    make_data_directory("render_settings_old_dx");
    write_standard_files(render_settings_script);
    const std::pair<const char*, bool> cases[] = {{"b", false}, {"c", true}};
    for (const auto& [letter, starts] : cases) {
        tvx::script::ScriptRTE::forget_directory_trees();
        app.reset();
        app = std::make_unique<tvx::Application>();
        app->set_system_probe([letter = letter] {
            tvx::SystemProbe probe;
            probe.dx_letter = letter;
            return probe;
        });
        ::testing::internal::CaptureStderr();
        const bool started = app->init();
        const std::string said = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(started, starts) << letter;
        EXPECT_EQ(said.find("Requires DirectX 9.0c or later to run.") != std::string::npos, !starts) << said;
        EXPECT_EQ(said.find("Varnholt") != std::string::npos, !starts) << said;
        EXPECT_EQ(app->render_device() != nullptr, starts) << letter;
        EXPECT_EQ(app->global_library() != nullptr, starts) << letter;
    }
}

} // namespace
