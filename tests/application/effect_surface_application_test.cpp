// Effect surfaces of units in the running game: a unit whose scene model
// holds `effect_surface` elements answers them by name to scripts as
// "<EffectSurface>", its animation trigger keys set them up, and the view
// ports that draw them leave nothing behind when they go.
#include "animation/state_machine_instance.h"
#include "animation/trigger_keys.h"
#include "application/application.h"
#include "application/support/test_application.h"
#include "effects/effect_surface.h"
#include "effects/effect_system.h"
#include "effects/particles/particle_unit_pool.h"
#include "render_setup/effect_surface_parameters.h"
#include "script/libraries/timer.h"
#include "script/libraries/timer_manager.h"
#include "script/member_factory.h"
#include "script/script_vector.h"
#include "world/units/unit.h"
#include "world/world.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using tvx::script::idstring;
using tvx::script::ScriptValue;

const char* const surface_app_script =
    "import Application, World;\n"
    "object port;\n"
    "init() { }\n"
    "open_port() { port := Application.create_world_viewport(0, 0, 1, 1); }\n"
    "draw_port() { Application.render('World', port); }\n"
    "drop_port() { object none; port := none; }\n"
    "surface_of(u, name) { return u.effect_surface(name); }\n"
    "surface_rate(u, name) { return u.effect_surface(name).spawnrate; }\n"
    "set_surface_rate(u, name, r) { u.effect_surface(name).spawnrate := r; }\n"
    "switch_surface(u, name, on) { u.effect_surface(name).active := on; }\n"
    "surface_active(u, name) { return u.effect_surface(name).active; }\n"
    "surfaces_of(u) { return u.get_objects_by_type(\"effect_surface\"); }\n"
    "set_unit_timer(u, t) { u.set_timer(t); }\n";

class EffectSurfacesInGame : public ::testing::Test, protected TestApplication
{
  protected:
    void SetUp() override
    {
        make_data_directory("effect_surfaces_in_game");
        write_standard_files(surface_app_script, 640, 480,
                             "<animations state_machine=\"/data/anims/machines.xml\"/>",
                             "<scenes><world/></scenes>");
        write("data/anims/machines.xml",
              "<state_machines><state_machine name=\"burner\">"
              "<state name=\"idle\" type=\"empty\"/></state_machine></state_machines>");
        write("data/units/u_crate.xml", "<unit name='crate'><model file='data\\models\\crate.xml'/>"
                                        "<anim_state_machine name='burner'/></unit>");
        write("data/units/u_stove.xml", "<unit name='stove'><model file='data\\models\\crate.xml'/></unit>");
        write("data/objects/data/models/crate.xml",
              "<dynamic_object><tarvex file='data/models/crate.tarvex' orientation_object=''/>"
              "<object name='crate'/>"
              "<effect_surface name='burn' object='crate' effect='flame' spawn_rate='500'/>"
              "<effect_surface name='smoke' object='lid' effect='puff'/>"
              "</dynamic_object>");
        write("data/models/crate.tarvex", one_quad_model_file("crate"));
        ASSERT_TRUE(init_application());
        start_main_script();
        crate = app->world()->spawn_unit(idstring("crate"), {}, {}, {});
        ASSERT_NE(crate, nullptr);
    }
    ScriptValue call_on(const char* function, const char* surface, std::vector<ScriptValue> more = {})
    {
        std::vector<ScriptValue> args = {ScriptValue(crate), ScriptValue(surface)};
        args.insert(args.end(), more.begin(), more.end());
        return call(function, args);
    }

    tvx::Unit* crate = nullptr;
};

TEST_F(EffectSurfacesInGame, ScriptsReachTheUnitsSurfacesByName)
{
    EXPECT_EQ(call_on("surface_of", "burn").type_name(), "<EffectSurface>");
    EXPECT_EQ(call_on("surface_rate", "burn").to_number(), 500.0f) << "the description's rate as written";
    call_on("set_surface_rate", "burn", {ScriptValue(30.0f)});
    EXPECT_EQ(call_on("surface_rate", "burn").to_number(), 30.0f);
    call_on("set_surface_rate", "burn", {ScriptValue(500.0f)});
    EXPECT_EQ(call_on("surface_rate", "burn").to_number(), 100.0f) << "a surface caps its rate at 100";
    call_on("switch_surface", "burn", {ScriptValue(false)});
    EXPECT_FALSE(call_on("surface_active", "burn").to_boolean());
    // An element whose object the model lacks makes no surface.
    EXPECT_TRUE(call_on("surface_of", "smoke").is_void());
    EXPECT_TRUE(call_on("surface_of", "glow").is_void());
}

TEST_F(EffectSurfacesInGame, TriggerKeysSetUpTheNamedSurface)
{
    ASSERT_NE(crate->state_machine(), nullptr);
    tvx::animation::TriggerRecord record;
    record.effect_surface = idstring("burn");
    record.effect = idstring("embers");
    record.spawnrate = 7.0f;
    record.sustain = 0.0f;
    record.release = 0.0f;
    // A fade starts only after the timer's time 0.
    tvx::Timer* game = tvx::TimerManager::instance()->timer("game");
    game->update(1.0f);
    crate->state_machine()->unit_trigger.trigger(record);
    crate->state_machine()->flush_triggers();
    EXPECT_EQ(call_on("surface_rate", "burn").to_number(), 7.0f);
    auto& surface = tvx::script::value_cast_reference<tvx::EffectSurfaceParameters>(
        crate->model_instance()->part_value(idstring("effect_surface"), idstring("burn")));
    EXPECT_EQ(surface.effect, idstring("embers"));
    // A fade over no time ends at the surface's first update after the game
    // timer has moved on.
    EXPECT_TRUE(call_on("surface_active", "burn").to_boolean());
    game->update(0.5f);
    app->world()->update(0.1f);
    EXPECT_FALSE(call_on("surface_active", "burn").to_boolean());
    EXPECT_EQ(call_on("surface_rate", "burn").to_number(), 0.0f);

    // A record naming a surface the unit lacks changes nothing.
    record.effect_surface = idstring("glow");
    record.spawnrate = 9.0f;
    crate->state_machine()->unit_trigger.trigger(record);
    crate->state_machine()->flush_triggers();
    EXPECT_EQ(call_on("surface_rate", "burn").to_number(), 0.0f);
}

TEST_F(EffectSurfacesInGame, UnitsGoingBackToTheParticlePoolRestartTheirSurfaces)
{
    call_on("switch_surface", "burn", {ScriptValue(false)});
    auto* effects = app->world()->system<tvx::EffectSystem>();
    ASSERT_NE(effects, nullptr);
    effects->manager().unit_pool->release(ScriptValue(crate));
    EXPECT_TRUE(call_on("surface_active", "burn").to_boolean());
    EXPECT_EQ(effects->manager().unit_pool->idle_count(idstring("crate"), false), 1u);
}

TEST_F(EffectSurfacesInGame, ObjectsOfTypeEffectSurfaceListEveryDescribedSurface)
{
    // One element per described surface in description order; the surface
    // over a model the unit lacks stands as nil.
    const ScriptValue listed = call("surfaces_of", {ScriptValue(crate)});
    auto* vector = tvx::script::value_cast_pointer<tvx::script::ScriptVector>(listed);
    ASSERT_NE(vector, nullptr);
    ASSERT_EQ(vector->elements.size(), 2u);
    EXPECT_EQ(vector->elements[0].type_name(), "<EffectSurface>");
    EXPECT_EQ(vector->elements[0].payload(), call_on("surface_of", "burn").payload());
    EXPECT_TRUE(vector->elements[1].is_void());
}

TEST_F(EffectSurfacesInGame, TheUnitsTimerReachesItsSurfaces)
{
    auto& surface = tvx::script::value_cast_reference<tvx::EffectSurface>(
        crate->model_instance()->part_value(idstring("effect_surface"), idstring("burn")));
    tvx::Timer* game = tvx::TimerManager::instance()->timer("game");
    EXPECT_EQ(surface.timer(), game);
    tvx::Timer own;
    own.update(30.0f);
    call("set_unit_timer", {ScriptValue(crate), ScriptValue(static_cast<tvx::script::LibraryHelper*>(&own))});
    EXPECT_EQ(surface.timer(), &own);
    // A fade counts on the surface's timer.
    surface.fade_out(0.0f, 0.0f);
    own.update(1.0f);
    surface.update();
    EXPECT_FALSE(surface.active);
    // nil puts the surface back on the game timer.
    call("set_unit_timer", {ScriptValue(crate), ScriptValue()});
    EXPECT_EQ(surface.timer(), game);
}

// A unit that only has a surface at work rests: its instance goes inactive,
// and the surface is still updated every frame (a fade ends on time).
TEST_F(EffectSurfacesInGame, AUnitWithASurfaceRestsAndItsSurfaceGoesOn)
{
    // Away from the crate, so that nothing pushes it apart from it.
    tvx::Unit* stove = app->world()->spawn_unit(idstring("stove"), {1000.0f, 0.0f, 0.0f}, {}, {});
    ASSERT_NE(stove, nullptr);
    tvx::Timer* game = tvx::TimerManager::instance()->timer("game");
    const auto frame = [&] {
        game->update(0.1f);
        app->world()->update(0.1f);
    };
    // A fade starts only after the timer's time 0.
    for (int i = 0; i < 50 && (i < 3 || stove->model_instance()->active()); ++i)
        frame();
    EXPECT_FALSE(stove->model_instance()->active());
    std::vector<ScriptValue> args = {ScriptValue(stove), ScriptValue("burn")};
    EXPECT_TRUE(call("surface_active", args).to_boolean());
    auto& surface = tvx::script::value_cast_reference<tvx::EffectSurface>(
        stove->model_instance()->part_value(idstring("effect_surface"), idstring("burn")));
    surface.fade_out(0.0f, 0.0f);
    frame();
    EXPECT_FALSE(call("surface_active", args).to_boolean()) << "the fade ended in the frames of the resting unit";
    EXPECT_FALSE(stove->model_instance()->active());
}

// Each view port that draws a surface gets a view with a child timer of the
// surface's timer; the script dropping the view port takes both away, so
// view ports made and dropped for a whole game leave no timers running.
TEST_F(EffectSurfacesInGame, ViewPortsThatGoLeaveNoViewsBehind)
{
    auto& surface = tvx::script::value_cast_reference<tvx::EffectSurface>(
        crate->model_instance()->part_value(idstring("effect_surface"), idstring("burn")));
    tvx::Timer* game = tvx::TimerManager::instance()->timer("game");
    ASSERT_EQ(surface.timer(), game);
    const std::size_t children = game->children().size();
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        call("open_port");
        game->update(0.1f);
        app->world()->update(0.1f);
        call("draw_port");
        ASSERT_EQ(surface.view_count(), 1u) << "drawn through the view port";
        EXPECT_EQ(game->children().size(), children + 1);
        call("drop_port");
        EXPECT_EQ(surface.view_count(), 0u);
        EXPECT_EQ(game->children().size(), children);
    }
}

} // namespace
