// Effects played by the main script of a started application: the World
// reads the definitions of the context's effects folder, its members play
// and stop effects, and the effects limited to a view port go with it.
#include "application/application.h"
#include "application/support/test_application.h"
#include "effects/effect_system.h"
#include "render/render_settings.h"
#include "world/world.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using tvx::script::ScriptValue;

// The play functions return the effect's number, which "stop" takes back. "port" is a script
// global so that the view port outlives the call that made it; "drop_port" overwrites it with an
// object that was never set, which gives up that reference.
const char* const effects_script =
    "import Application, World, Math;\n"
    "object port;\n"
    "init() { }\n"
    "update(t, s) { }\n"
    "render() { }\n"
    "play_here() { return World.play_effect('glow', Math.Vector3(1, 2, 3)); }\n"
    "play_unknown() { return World.play_effect_simple('nothing', Math.Vector3(0, 0, 0)); }\n"
    "play_in_port() {\n"
    "  port := Application.create_world_viewport(0, 0, 1, 1);\n"
    "  return World.play_effect_viewport(port, 'glow', Math.Vector3(0, 0, 0));\n"
    "}\n"
    "drop_port() { object none; port := none; }\n"
    "stop(id) { World.stop_effect(id); }\n";

// Starts an application whose World knows one effect, "glow", and keeps its effect system at hand
// so that the tests can check the script's calls against the manager's own counts.
class WorldEffectsScript : public ::testing::Test, protected TestApplication
{
  protected:
    void SetUp() override
    {
        make_data_directory("world_effects_script");
        // Written before the application starts, into the folder that the context's "effects"
        // entry names as its base.
        write("data/effects/e_glow.xml", R"(<effects>
            <effect name="glow"><simple_halo_group image="glow"><simple_halo time="100"/></simple_halo_group></effect>
            </effects>)");
        write_standard_files(effects_script, 640, 480, "<effects base=\"/data/effects/\"/>");
        ASSERT_TRUE(init_application());
        start_main_script();
        ASSERT_NE(app->world(), nullptr);
        effects = app->world()->system<tvx::EffectSystem>();
        ASSERT_NE(effects, nullptr);
    }
    // Belongs to the World; the fixture only looks at it.
    tvx::EffectSystem* effects = nullptr;
};

} // namespace

TEST_F(WorldEffectsScript, ScriptPlaysAndStopsDefinedEffects)
{
    const ScriptValue first = call("play_here");
    // The first effect gets number 1. An unknown name answers -1 and starts nothing, so the live
    // count stays at 1.
    EXPECT_EQ(first.to_number(), 1.0f);
    EXPECT_EQ(call("play_unknown").to_number(), -1.0f);
    EXPECT_EQ(effects->manager().live_count(), 1u);
    call("stop", {first});
    EXPECT_EQ(effects->manager().live_count(), 0u);
}

TEST_F(WorldEffectsScript, EffectsOfAViewPortGoWithIt)
{
    EXPECT_EQ(call("play_in_port").to_number(), 1.0f);
    ASSERT_EQ(effects->manager().view_port_groups().size(), 1u);
    EXPECT_EQ(effects->manager().live_count(), 1u);
    // No frame is run in between: the effect and its group must be gone as soon as the script lets
    // go of the view port.
    call("drop_port");
    EXPECT_TRUE(effects->manager().view_port_groups().empty());
    EXPECT_EQ(effects->manager().live_count(), 0u);
}

// A selector's "render_settings" rule reads the settings record of the
// global render settings; a missing record or variable answers nothing.
TEST_F(WorldEffectsScript, SelectorsReadTheRenderSettingsRecord)
{
    // The function that selectors use to look up a variable of a block; it gives a pointer to the
    // text, or null when there is none.
    const auto& text = effects->manager().statsblock_text;
    ASSERT_TRUE(text);
    const tvx::script::idstring block("render_settings"), quality("quality");
    tvx::RenderSettings* render = tvx::RenderSettings::global();
    ASSERT_NE(render, nullptr);
    // The render settings are global and hold only a pointer to the record. The old pointer is put
    // back at the end, because the record made here is local to the test.
    const tvx::RequirementRecord* saved = render->settings;
    render->settings = nullptr;
    EXPECT_EQ(text(block, quality), nullptr);
    tvx::RequirementRecord record;
    record.strings["quality"] = "high";
    render->settings = &record;
    const std::string* found = text(block, quality);
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(*found, "high");
    // A variable the record lacks gives null, not an empty text.
    EXPECT_EQ(text(block, tvx::script::idstring("missing")), nullptr);
    render->settings = saved;
}
