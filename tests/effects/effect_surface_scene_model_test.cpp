// Effect surfaces of scene models: a description's `effect_surface`
// elements give every instance a surface over its clone of the model,
// found by name, script-visible as "<EffectSurface>", updated with the
// instance and drawn with the World's surfaces while the instance is
// enabled.
#include "effects/effect_surface_scene_part.h"
#include "effects/effect_surface_system.h"
#include "effects/effect_system.h"
#include "render/render_settings.h"
#include "render_setup/decal_database.h"
#include "scene_models/scene_model_instance.h"
#include "script/script_errors.h"
#include "world/scene_test_support.h"
#include "world/systems/standard_world_systems.h"
#include "world/world.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

using tvx::script::idstring;
using tvx::script::ScriptValue;

ScriptValue surface_property(const ScriptValue& self, const char* member)
{
    return self.member(idstring(member)).make_value();
}

// The member value stands for the property itself, so assigning to it through its type changes the
// surface, whereas make_value above gives a value to read.
void set_surface_property(const ScriptValue& self, const char* member, const ScriptValue& value)
{
    const ScriptValue property = self.member(idstring(member));
    property.type()->assign(property.payload(), value);
}

ScriptValue surface_member_call(const ScriptValue& self, const char* member,
                                tvx::script::ScriptValueVector args = {})
{
    return self.member(idstring(member)).invoke(args);
}

class SceneModelEffectSurfaces : public scene_test::SceneFilesTest
{
  protected:
    void SetUp() override
    {
        SceneFilesTest::SetUp();
        // A skip in the base class ends only the base's SetUp, so this one has to return by itself
        // before it builds on what the base did not prepare. TearDown still runs after a skip and
        // meets null pointers, on which reset does nothing.
        if (IsSkipped())
            return;
        // The registry has to be filled before the World is built from it, so that the lookups of
        // both systems below succeed.
        tvx::install_standard_world_systems(systems, tvx::DecalDatabase::instance());
        tvx::install_effect_system(systems, {});
        tvx::install_effect_surface_system(systems);
        world = std::make_unique<tvx::World>(
            "", systems, tvx::WorldSetup{{.timers = tvx::TimerManager::instance()}, &device});
        world->set_wall_clock([] { return 0.0; });
        effects = world->system<tvx::EffectSystem>();
        surfaces = world->system<tvx::EffectSurfaceSystem>();
        ASSERT_NE(effects, nullptr);
        ASSERT_NE(surfaces, nullptr);
        // The effects take their time from the fixture's timer, so game time passes only where a
        // test updates it.
        effects->manager().game_timer = [this]() -> tvx::Timer* { return &timer; };
        effects->manager().texture_loader = [](idstring) -> tvx::Texture* { return nullptr; };
        tvx::XMLDocument document;
        ASSERT_TRUE(document.parse_memory(R"(<effects><effect name="flame"><particle_effect num_particles="1"
            time="10"><visualizer type="halo"><assign_particle range="0 1"/></visualizer></particle_effect>
            </effect></effects>)"));
        effects->manager().load_root(document.root(), "e_crate.xml");

        std::vector<tvx::BuiltModel> models;
        models.push_back(tvx::build_model(scene_test::cube("crate", 10.0f)));
        // A plain object next to the model lets a description name something that exists but is no
        // model. The list holds bare pointers, so marker and models have to live until the
        // database is written.
        tvx::Object3D marker;
        marker.name = idstring("marker");
        std::vector<tvx::PersistentObject*> list = models.back().object_list();
        list.push_back(&marker);
        write_database("data/models/crate.tarvex", list);

        tvx::SceneModelLoader::Settings settings;
        settings.objects_folder = "data\\objects\\";
        // The part goes into the settings before the loader is made from them; it is what lets the
        // loader turn effect_surface elements into surfaces of this world.
        tvx::install_effect_surface_scene_part(settings, *world);
        loader = std::make_unique<tvx::SceneModelLoader>(settings);
    }
    void TearDown() override
    {
        // The instance's surfaces are listed in the world's surface system and leave it when the
        // instance goes, so the instance has to go before the world.
        instance.reset();
        loader.reset();
        world.reset();
        SceneFilesTest::TearDown();
    }
    void load(const std::string& elements)
    {
        write_text("data/objects/crate.xml",
                   "<dynamic_object><tarvex file='data/models/crate.tarvex' orientation_object=''/>"
                   "<object name='crate'/><object name='marker'/>" +
                       elements + "</dynamic_object>");
        instance = loader->load_instance("crate.xml", {}, {}, idstring("crate"));
        ASSERT_NE(instance, nullptr) << loader->why();
    }
    ScriptValue surface(const char* name) const
    {
        return instance->part_value(idstring("effect_surface"), idstring(name));
    }
    // Frames of 0.1 s: the instance's update after physics, then the World's
    // drawing from a camera at the origin.
    void run_frames(int frames)
    {
        tvx::Camera camera;
        tvx::RenderSettings global;
        device.set_render_settings(&global);
        global.camera = &camera;
        for (int frame = 0; frame < frames; ++frame) {
            timer.update(0.1f);
            instance->post_update();
            static_cast<tvx::SceneManager&>(*world).render_overlays(device);
        }
        // The settings and the camera are locals of this function, so the device must not keep
        // pointing at them after it returns.
        device.set_render_settings(nullptr);
    }

    tvx::Timer timer;
    tvx::WorldSystemRegistry systems;
    std::unique_ptr<tvx::World> world;
    tvx::EffectSystem* effects = nullptr;
    tvx::EffectSurfaceSystem* surfaces = nullptr;
    std::unique_ptr<tvx::SceneModelLoader> loader;
    std::unique_ptr<tvx::SceneModelInstance> instance;
};

TEST_F(SceneModelEffectSurfaces, ElementsMakeNamedSurfacesOverTheInstancesModels)
{
    // Only the first element has a name, an effect and an object that is a model. Each of the
    // others breaks one of these conditions and is left out without failing the load, so one part
    // remains.
    load("<effect_surface name='burn' object='crate' effect='flame' spawn_rate='500'/>"
         "<effect_surface name='no_object' effect='flame'/>"
         "<effect_surface name='no_effect' object='crate'/>"
         "<effect_surface object='crate' effect='flame'/>"
         "<effect_surface name='not_a_model' object='marker' effect='flame'/>"
         "<effect_surface name='missing' object='lid' effect='flame'/>");
    ASSERT_EQ(instance->parts().size(), 1u);
    const ScriptValue burn = surface("burn");
    ASSERT_FALSE(burn.is_void());
    EXPECT_EQ(burn.type_name(), "<EffectSurface>");
    auto& made = tvx::script::value_cast_reference<tvx::EffectSurface>(burn);
    EXPECT_EQ(made.triangle_count(), 12);
    EXPECT_EQ(made.model(), instance->find_object(idstring("crate"))) << "the instance's own clone";
    EXPECT_EQ(made.spawn_rate, 500.0f) << "the rate as the description wrote it";
    EXPECT_EQ(surface_property(burn, "spawnrate").to_number(), 500.0f);
    EXPECT_EQ(made.effect, idstring("flame"));
    for (const char* absent : {"no_object", "no_effect", "not_a_model", "missing", "lid"})
        EXPECT_TRUE(surface(absent).is_void()) << absent;
}

// Both surfaces are made and stay parts of the instance; the lookup by name prefers the later one,
// so the rate read back is 7 and not 5.
TEST_F(SceneModelEffectSurfaces, ALaterSurfaceOfTheSameNameHidesTheEarlierOne)
{
    load("<effect_surface name='burn' object='crate' effect='flame' spawn_rate='5'/>"
         "<effect_surface name='burn' object='crate' effect='flame' spawn_rate='7'/>");
    ASSERT_EQ(instance->parts().size(), 2u);
    EXPECT_EQ(tvx::script::value_cast_reference<tvx::EffectSurface>(surface("burn")).spawn_rate, 7.0f);
}

TEST_F(SceneModelEffectSurfaces, SurfacesPlayWhileTheirInstanceIsEnabledAndGoWithIt)
{
    // Culling is switched off because the frames are drawn from a default camera and the rate
    // alone should decide the count.
    load(
        "<effect_surface name='burn' object='crate' effect='flame' spawn_rate='20' disable_culling='true'/>");
    run_frames(2);
    EXPECT_EQ(effects->manager().live_count(), 4u) << "20 a second for two frames of 0.1 s";
    ASSERT_EQ(surfaces->unit_surfaces()->surfaces.size(), 1u);

    // Disabling takes the surface out of the system's list at once, without waiting for a frame.
    // The four effects already playing are left alone, so the count stays at 4 and does not fall.
    instance->set_enabled(false);
    EXPECT_TRUE(surfaces->unit_surfaces()->surfaces.empty());
    run_frames(2);
    EXPECT_EQ(effects->manager().live_count(), 4u) << "a disabled instance plays nothing";
    instance->set_enabled(true);
    ASSERT_EQ(surfaces->unit_surfaces()->surfaces.size(), 1u);

    const ScriptValue burn = surface("burn");
    // The bound method is fetched while the surface exists and called after it is gone. The call
    // must end in a script error; ADD_FAILURE catches one that returns normally.
    const ScriptValue fade = burn.member(idstring("stop_fade"));
    instance.reset();
    EXPECT_TRUE(surfaces->unit_surfaces()->surfaces.empty());
    try {
        fade.invoke({});
        ADD_FAILURE() << "answered for a deleted surface";
    } catch (const tvx::script::TSError& e) {
        EXPECT_STREQ(e.what(), "Object already destroyed");
    }
}

// A surface does not keep its instance active: with nothing else to do the
// instance goes inactive, and its surface goes on spawning at its rate,
// inactive or active again.
TEST_F(SceneModelEffectSurfaces, ASurfaceLetsItsInstanceRestAndStillPlays)
{
    load(
        "<effect_surface name='burn' object='crate' effect='flame' spawn_rate='20' disable_culling='true'/>");
    instance->update();
    run_frames(1);
    // With nothing more requested the instance drops to inactive here, yet run_frames goes on
    // calling post_update and drawing, and the surface needs no more than those two.
    instance->update_active_state();
    EXPECT_FALSE(instance->active());
    // 20 a second for four frames of 0.1 s: about 8 (the rate's remainder
    // carries over from frame to frame).
    const std::size_t before = effects->manager().live_count();
    run_frames(4);
    const std::size_t resting = effects->manager().live_count() - before;
    EXPECT_NEAR(double(resting), 8.0, 1.0) << "resting";
    instance->request_update(1);
    EXPECT_TRUE(instance->active());
    run_frames(4);
    // Both earlier counts are taken off, which leaves the effects of the last four frames: 20 x
    // 0.4 = 8, with one either way for the remainder.
    EXPECT_NEAR(double(effects->manager().live_count() - before - resting), 8.0, 1.0) << "active";
}

TEST_F(SceneModelEffectSurfaces, ScriptMembersSetTheSurfaceAndFadeIt)
{
    load("<effect_surface name='burn' object='crate' effect='flame' spawn_rate='20' sound='true'/>");
    const ScriptValue burn = surface("burn");
    auto& made = tvx::script::value_cast_reference<tvx::EffectSurface>(burn);
    EXPECT_TRUE(surface_property(burn, "sound_surface").to_boolean());
    const struct
    {
        const char* member;
        float value;
        float expected;
    } numbers[] = {
        {"spawnrate", 500.0f, 100.0f},
        {"spawnrate", 30.0f, 30.0f},
        {"variation", 0.5f, 0.5f},
        {"spawn_dist", 2.0f, 2.0f},
        {"dist_size_x", 9.0f, 9.0f},
        {"distance_clip", 300.0f, 300.0f},
        {"far_distance_clip", 400.0f, 400.0f},
        {"near_distance_clip", 3.0f, 3.0f},
    };
    // A rate set by script is cut to 100, so 500 reads back as 100, while 30 is within the cap and
    // stays. The other members give back what was set.
    for (const auto& c : numbers) {
        set_surface_property(burn, c.member, ScriptValue(c.value));
        EXPECT_EQ(surface_property(burn, c.member).to_number(), c.expected) << c.member << " " << c.value;
    }
    EXPECT_EQ(made.far_distance_clip, 400.0f) << "both clip members set the one far clip";
    // Setting true first makes sure that the false is really written and not just the value it had
    // before.
    set_surface_property(burn, "parent", ScriptValue(true));
    set_surface_property(burn, "parent", ScriptValue(false));
    EXPECT_FALSE(made.parent);
    surface_member_call(burn, "set_effect", {ScriptValue(idstring("smoke"))});
    EXPECT_EQ(made.effect, idstring("smoke"));

    // A fade over no time switches the surface off at its next update.
    timer.update(5.0f);
    surface_member_call(burn, "fade_out", {ScriptValue(0.0f), ScriptValue(0.0f)});
    timer.update(0.1f);
    made.update();
    EXPECT_FALSE(surface_property(burn, "active").to_boolean());
    EXPECT_EQ(made.spawn_rate, 0.0f);
    // Switching on again does not bring the rate back from 0, so it is set to 20 before the second
    // fade. That fade is stopped before an update has run, and so neither the rate nor the active
    // flag changes.
    set_surface_property(burn, "active", ScriptValue(true));
    set_surface_property(burn, "spawnrate", ScriptValue(20.0f));
    surface_member_call(burn, "fade_out", {ScriptValue(0.0f), ScriptValue(0.0f)});
    surface_member_call(burn, "stop_fade");
    timer.update(0.1f);
    made.update();
    EXPECT_TRUE(made.active) << "a stopped fade leaves the surface on";
    EXPECT_EQ(made.spawn_rate, 20.0f);
}

TEST(EffectSurfaceParametersAlone, KeepTheirRateUncapped)
{
    tvx::EffectSurfaceParameters parameters;
    // The pointer is cast to the script base class, and the type name still comes out as that of
    // the parameter set. The same member name is uncapped here: 500 stays 500, where the surface's
    // own member cuts it to 100.
    const ScriptValue self(static_cast<tvx::script::LibraryHelper*>(&parameters));
    EXPECT_EQ(self.type_name(), "<EffectSurfaceParameters>");
    set_surface_property(self, "spawnrate", ScriptValue(500.0f));
    EXPECT_EQ(parameters.spawn_rate, 500.0f);
}

} // namespace
