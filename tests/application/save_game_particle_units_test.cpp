// Units that particle effects carry, across save-game loads in a started
// application: a load ends the live effects and their units go back to the
// particle unit pool, where the next effect takes them again. However often
// the game is saved and loaded, the World holds no more of them than one
// effect uses, and none is spawned twice.
#include "application/application.h"
#include "application/support/test_application.h"
#include "effects/effect_system.h"
#include "effects/particles/particle_unit_pool.h"
#include "world/world.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using tvx::script::idstring;
using tvx::script::ScriptValue;

const char* const particle_save_script =
    "import Application, World, Save, Math;\n"
    "object burst;\n"
    "init() { }\n"
    "update(t, s) { }\n"
    "render() { }\n"
    "play(name) { burst := World.play_effect(name, Math.Vector3(0, 0, 0), Math.Vector3(0, 0, 1)); return burst; }\n"
    "stop() { World.stop_effect(burst); }\n"
    "write() { return Save.save('slot.sav', false); }\n"
    "read() { Save.load('slot.sav'); }\n"
    "chips(enabled_only) {\n"
    "  object all := World.unit_manager().get_all_units();\n"
    "  object n := 0;\n"
    "  object i := 0;\n"
    "  while (i < all.size()) {\n"
    "    object u := all.get(i);\n"
    "    if (u.name() = 'chip' and (u.enabled or not enabled_only)) { n := n + 1; }\n"
    "    i := i + 1;\n"
    "  }\n"
    "  return n;\n"
    "}\n";

class ApplicationSaveGameParticleUnits : public ::testing::Test, protected TestApplication
{
  protected:
    // A fresh application for each case.
    void start()
    {
        app.reset();
        make_data_directory("save_game_particle_units");
        write("data/effects/e_chips.xml", R"(<effects>
            <effect name="chips"><particle_effect num_particles="3" time="100" velocity="0 0 50">
              <visualizer type="unit"><assign_particle range="0 3"/><data unit="chip"/></visualizer>
            </particle_effect></effect>
            <effect name="simple_chips"><particle_effect num_particles="3" time="100" velocity="0 0 50">
              <visualizer type="simple_unit"><assign_particle range="0 3"/><data unit="chip" model="box"/></visualizer>
            </particle_effect></effect>
            </effects>)");
        // Not synchronised: neither saved nor removed by a load.
        write("data/units/u_chip.xml",
              "<units><unit name='chip' slot='6'><model file='data\\models\\box.xml'/></unit></units>");
        write("data/objects/data/models/box.xml",
              "<dynamic_object><tarvex file='data/models/box.tarvex' orientation_object=''/>"
              "<object name='box'/></dynamic_object>");
        write("data/models/box.tarvex", one_quad_model_file("box"));
        write_standard_files(particle_save_script, 640, 480, "<effects base=\"/data/effects/\"/>");
        ASSERT_TRUE(init_application());
        start_main_script();
        ASSERT_NE(app->world(), nullptr);
        effects = app->world()->system<tvx::EffectSystem>();
        ASSERT_NE(effects, nullptr);
    }
    float chips(bool enabled_only) { return call("chips", {ScriptValue(enabled_only)}).to_number(); }

    tvx::EffectSystem* effects = nullptr;
};

TEST_F(ApplicationSaveGameParticleUnits, LoadsLeaveNoIdleUnitBehindAndTheNextEffectReusesThem)
{
    const struct
    {
        const char* name;
        const char* effect;
        bool unmanaged;
        // Whether the effect still plays when the game is saved and loaded,
        // or was stopped first (its units idle in the pool).
        bool playing_at_load;
    } cases[] = {
        {"unit visualizer, stopped before the save", "chips", false, false},
        {"unit visualizer, playing at the load", "chips", false, true},
        {"simple-unit visualizer, stopped before the save", "simple_chips", true, false},
        {"simple-unit visualizer, playing at the load", "simple_chips", true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(start());
        tvx::ParticleUnitPool& pool = *effects->manager().unit_pool;
        for (int round = 0; round < 4; ++round) {
            SCOPED_TRACE("round " + std::to_string(round));
            ASSERT_GT(call("play", {ScriptValue(std::string(c.effect))}).to_number(), 0.0f);
            // The effect's first step hands each particle its unit.
            app->world()->update(0.1f);
            EXPECT_EQ(pool.spawned(), 3u) << "every round takes the first three units again";
            EXPECT_EQ(chips(true), c.unmanaged ? 0.0f : 3.0f);
            if (!c.playing_at_load)
                call("stop");
            ASSERT_TRUE(call("write").to_boolean());
            call("read");
            app->run_frame();
            // Back in the pool, disabled, ready for the next effect.
            EXPECT_EQ(effects->manager().live_count(), 0u);
            EXPECT_EQ(pool.idle_count(idstring("chip"), c.unmanaged), 3u);
            EXPECT_EQ(chips(false), c.unmanaged ? 0.0f : 3.0f) << "idle units in the World";
            EXPECT_EQ(chips(true), 0.0f);
        }
    }
}

} // namespace
