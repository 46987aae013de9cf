// The model-drawing particle visualizers over units with scene models: the
// model visualizer draws a template unit's model once per live particle in
// one instanced group, turning particles without a rotation and spinning
// them across their motion; the simple-unit visualizer takes a unit per
// particle from the pool and draws its model at the particle while the
// particle lives and the camera sees it.
#include "effects/particles/model_visualizer.h"
#include "effects/particles/particle_effect.h"
#include "effects/particles/particle_unit_pool.h"
#include "effects/particles/unit_visualizers.h"
#include "effects/support/effect_test_kit.h"
#include "platform/system/crt_random.h"
#include "render/occluder_set.h"
#include "render/render_settings.h"
#include "scene/camera.h"
#include "scene_models/scene_model_loader.h"
#include "support/world_test_rig.h"
#include "world/scene/culling_manager.h"
#include "world/scene_test_support.h"
#include "world/units/unit.h"
#include "world/units/unit_database.h"
#include "world/world.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>
#include <string>
#include <vector>

namespace {

using tvx::Vector3;
using tvx::script::idstring;

// An effect "p" of `count` particles living the first `end` of its second,
// moving 100 units a second along `velocity`, shown by `visualizer`.
std::string model_effect_xml(int count, const std::string& visualizer, const char* velocity = "100 0 0",
                             const char* end = "1")
{
    return "<effects><effect name=\"p\"><particle_effect num_particles=\"" + std::to_string(count) +
           "\" time=\"1\"><particle range=\"0 " + std::to_string(count) + "\" velocity=\"" + velocity +
           "\" end=\"" + end + "\"/><visualizer type=\"" + visualizer + "\"><assign_particle range=\"0 " +
           std::to_string(count) + "\"/>";
}

std::string model_effect_end()
{
    return "</visualizer></particle_effect></effect></effects>";
}

class ModelVisualizerWorld : public scene_test::SceneFilesTest, protected world_test::WorldTestRig
{
  protected:
    void SetUp() override
    {
        SceneFilesTest::SetUp();
        if (IsSkipped())
            return;
        plat::crt_srand(1);
        std::vector<tvx::BuiltModel> models;
        models.push_back(tvx::build_model(scene_test::cube("crate", 10.0f)));
        write_database("data/models/crate.tarvex", models.back().object_list());
        write_text("data/objects/crate.xml",
                   "<dynamic_object><tarvex file='data/models/crate.tarvex' "
                   "orientation_object=''/><object name='crate'/></dynamic_object>");
        write_text("data/units/u_crate.xml",
                   "<units><unit name='crate' slot='2' radius='10'><model file='crate.xml'/></unit></units>");
        database.create("data/units");
        world_test::WorldSetup setup;
        setup.texture_folder = "";
        setup.units = &database;
        make_world(setup);
        tvx::SceneModelLoader::Settings settings;
        settings.objects_folder = "data\\objects\\";
        world->unit_manager().factory().set_loader(std::make_unique<tvx::SceneModelLoader>(settings));
        kit.manager.world = world.get();
        // A camera at the origin whose six planes take in everything within
        // 5000 units.
        const Vector3 normals[6] = {{1, 0, 0}, {-1, 0, 0}, {0, 1, 0}, {0, -1, 0}, {0, 0, 1}, {0, 0, -1}};
        for (int i = 0; i < 6; ++i)
            camera.view_volume[i] = {normals[i] * -5000.0f, normals[i]};
        global.camera = &camera;
        device.set_render_settings(&global);
    }
    void TearDown() override
    {
        kit.manager.clear();
        // The definitions go with the kit, after the World.
        kit.manager.world = nullptr;
        release_world();
        SceneFilesTest::TearDown();
    }
    std::vector<tvx::Unit*> units(bool enabled_only) const
    {
        return enabled_only ? world->unit_manager().collect_enabled_units(tvx::UnitManager::all_slots)
                            : world->unit_manager().collect_units(tvx::UnitManager::all_slots);
    }
    std::int32_t play_at(const Vector3& at)
    {
        tvx::EffectSpawn spawn;
        spawn.position = at;
        return kit.play("p", &spawn);
    }
    tvx::EffectClasses::ParticleInstance* particles(std::int32_t id)
    {
        return dynamic_cast<tvx::EffectClasses::ParticleInstance*>(kit.manager.instance(id));
    }
    std::uint32_t draws_of_render()
    {
        const std::uint32_t before = device.recorded_draw_count();
        kit.manager.render(device);
        return device.recorded_draw_count() - before;
    }

    // The draws of the World's culling pass (simple units draw through it).
    std::uint32_t draws_of_culling()
    {
        const std::uint32_t before = device.recorded_draw_count();
        kit.manager.render(device);
        world->culling_manager->cull_and_render(device, &camera, 0);
        return device.recorded_draw_count() - before;
    }

    tvx::UnitDatabase database;
    effect_test::ManagerKit kit;
    tvx::Camera camera;
    tvx::RenderSettings global;
    ::OccluderSet occluders;
};

} // namespace

TEST_F(ModelVisualizerWorld, ModelCopiesOfAllInstancesDrawInOneBatch)
{
    kit.load(model_effect_xml(3, "model") + "<data unit=\"crate\" model=\"crate\"/>" + model_effect_end());
    const std::int32_t first = play_at({0, 0, 50});
    const std::int32_t second = play_at({0, 500, 50});
    ASSERT_GT(first, 0) << kit.problems.text();
    ASSERT_GT(second, 0);
    kit.step(0.1f);
    auto& visualizer =
        static_cast<tvx::EffectClasses::ModelVisualizer&>(*particles(first)->definition->visualizers.front());
    ASSERT_NE(visualizer.instance_group, nullptr) << kit.problems.text();
    tvx::Unit* template_unit = tvx::particle_unit_of(visualizer.template_unit);
    ASSERT_NE(template_unit, nullptr) << "one template unit";
    EXPECT_TRUE(units(false).empty()) << "the template is out of the unit manager";
    EXPECT_TRUE(world->unit_manager().keeps_unmanaged(*template_unit));
    EXPECT_EQ(visualizer.instance_group->instance_count(), 6u);
    // Particles without a rotation got one, and the copies stand at them.
    const tvx::Particle& p = particles(second)->particles.particles[2];
    EXPECT_NE(std::fabs(p.rotation.x) + std::fabs(p.rotation.y) + std::fabs(p.rotation.z), 0.0f);
    EXPECT_EQ(visualizer.instance_group->instance(5).translation(), p.world_position);
    EXPECT_EQ(draws_of_render(), 1u) << "the first instance draws every copy";

    kit.manager.stop_effect(first);
    kit.step(0.1f);
    EXPECT_EQ(visualizer.instance_group->instance_count(), 3u);
    EXPECT_EQ(draws_of_render(), 1u) << "the next instance in start order draws";

    // A template deleted elsewhere is spawned anew, again outside the unit
    // manager.
    world->delete_unit(*template_unit);
    kit.step(0.1f);
    EXPECT_EQ(draws_of_render(), 1u);
    template_unit = tvx::particle_unit_of(visualizer.template_unit);
    ASSERT_NE(template_unit, nullptr);
    EXPECT_TRUE(world->unit_manager().keeps_unmanaged(*template_unit));
    EXPECT_TRUE(units(false).empty());
}

TEST_F(ModelVisualizerWorld, ASpinTurnsCopiesAcrossTheirMotionOnceASecond)
{
    kit.load(model_effect_xml(1, "model") + "<data unit=\"crate\" model=\"crate\"/>" +
             "<rotation_speed_controller v=\"1\"/>" + model_effect_end());
    const std::int32_t id = play_at({});
    ASSERT_GT(id, 0) << kit.problems.text();
    tvx::Particle& p = particles(id)->particles.particles[0];
    p.rotation = tvx::GQuat{};
    kit.step(0.125f);
    // A turn of 2 pi x 0.125 about (0, -1, 0): a quarter of pi.
    const float half = std::numbers::pi_v<float> / 8.0f;
    EXPECT_NEAR(p.rotation.x, 0.0f, 1e-5f);
    EXPECT_NEAR(p.rotation.y, -std::sin(half), 1e-5f);
    EXPECT_NEAR(p.rotation.z, 0.0f, 1e-5f);
    EXPECT_NEAR(p.rotation.w, std::cos(half), 1e-5f);
}

TEST_F(ModelVisualizerWorld, TemplatesThatCannotBeHadAreReportedOnceAndDrawNothing)
{
    const struct
    {
        const char* data;
        const char* problem;
    } cases[] = {
        {"<data unit=\"barrel\" model=\"crate\"/>", "unit type 'barrel' cannot be spawned"},
        {"<data unit=\"crate\" model=\"lid\"/>", "unit type 'crate' has no model 'lid'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.data);
        kit.manager.clear();
        kit.problems.reported.clear();
        kit.load(model_effect_xml(2, "model") + c.data + model_effect_end(), std::string("e_") + c.data);
        const std::int32_t id = play_at({});
        ASSERT_GT(id, 0) << kit.problems.text();
        kit.step(0.1f);
        kit.step(0.1f);
        EXPECT_EQ(draws_of_render(), 0u);
        EXPECT_EQ(kit.problems.count(c.problem), 1u) << kit.problems.text();
    }
}

TEST_F(ModelVisualizerWorld, SimpleUnitsDrawTheirModelsWhileTheirParticlesLiveAndAreSeen)
{
    kit.load(model_effect_xml(3, "simple_unit", "100 0 0", "0.5") +
             "<data unit=\"crate\" model=\"crate\" culling_radius=\"200\"/>" + model_effect_end());
    const std::int32_t id = play_at({0, 0, 50});
    ASSERT_GT(id, 0) << kit.problems.text();
    EXPECT_EQ(kit.manager.unit_pool->spawned(), 3u) << "a unit per slot at the start";
    EXPECT_TRUE(units(false).empty()) << "out of the World's unit manager";
    // The units are handed out enabled; the models are kept from the World's
    // own drawing by the culling-group mark, which a model that lost it
    // gets back when its particle first shows it.
    auto* instance = dynamic_cast<tvx::EffectClasses::SimpleUnitVisualizer::Instance*>(
        particles(id)->visualizers.front().get());
    ASSERT_NE(instance, nullptr);
    ASSERT_EQ(instance->units.size(), 3u);
    std::vector<tvx::Model*> slot_models;
    std::vector<tvx::Unit*> slot_units;
    for (const tvx::script::ScriptValue& value : instance->units) {
        tvx::Unit* unit = tvx::particle_unit_of(value);
        ASSERT_NE(unit, nullptr);
        slot_units.push_back(unit);
        EXPECT_TRUE(unit->enabled());
        auto* model = dynamic_cast<tvx::Model*>(unit->model_instance()->find_object(idstring("crate")));
        ASSERT_NE(model, nullptr);
        model->force_visible = false;
        slot_models.push_back(model);
    }
    kit.step(0.1f);
    for (const tvx::Model* model : slot_models)
        EXPECT_TRUE(model->force_visible);
    EXPECT_EQ(draws_of_culling(), 3u);
    EXPECT_EQ(draws_of_render(), 0u) << "drawn by the World's culling, not with the effect";

    // The effect far outside the view draws none.
    camera.view_volume[0] = {{1000.0f, 0, 0}, {1, 0, 0}};
    EXPECT_EQ(draws_of_culling(), 0u);
    camera.view_volume[0] = {{-5000.0f, 0, 0}, {1, 0, 0}};

    // An occluder that hides the models (all at x = 20) but not the whole
    // effect's box: the models' own test leaves them out. One that hides the
    // box hides everything.
    global.occluder_set = &occluders;
    struct Case
    {
        const char* name;
        float hides_below_x; // the volume holds spheres left of this
        std::uint32_t draws;
    };
    const Case cases[] = {
        {"hides the models only", 60.0f, 0u},
        {"hides the whole box", 1000.0f, 0u},
        {"hides neither", -100.0f, 3u},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        occluders.volumes = {{OccluderPlane{{1, 0, 0}, c.hides_below_x}}};
        EXPECT_EQ(draws_of_culling(), c.draws);
    }
    global.occluder_set = nullptr;
    EXPECT_EQ(draws_of_culling(), 3u);

    // Dead particles draw nothing, though their units stay taken.
    kit.step(0.5f);
    EXPECT_EQ(draws_of_culling(), 0u);
    EXPECT_EQ(kit.manager.unit_pool->idle_count(idstring("crate"), true), 0u);
    kit.manager.stop_effect(id);
    kit.step(0.1f);
    EXPECT_EQ(kit.manager.unit_pool->idle_count(idstring("crate"), true), 3u);
    for (const tvx::Unit* unit : slot_units)
        EXPECT_FALSE(unit->enabled()) << "idle in the pool";
    // A replay takes the same units back, enabled.
    const std::int32_t again = play_at({0, 0, 50});
    ASSERT_GT(again, 0);
    EXPECT_EQ(kit.manager.unit_pool->spawned(), 3u);
    for (const tvx::Unit* unit : slot_units)
        EXPECT_TRUE(unit->enabled());
}

// The culling radius is taken as written, negative or beyond a float's
// range, with nothing to report; the models in view still draw.
TEST_F(ModelVisualizerWorld, ACullingRadiusIsTakenAsWritten)
{
    const struct
    {
        const char* radius;
        float kept;
    } cases[] = {{"-200", -200.0f}, {"1e39", std::numeric_limits<float>::infinity()}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.radius);
        kit.manager.clear();
        kit.problems.reported.clear();
        kit.load(model_effect_xml(3, "simple_unit", "100 0 0", "0.5") +
                 "<data unit=\"crate\" model=\"crate\" culling_radius=\"" + c.radius + "\"/>" +
                 model_effect_end());
        EXPECT_EQ(kit.problems.text(), "");
        const std::int32_t id = play_at({0, 0, 50});
        ASSERT_GT(id, 0) << kit.problems.text();
        auto& visualizer = static_cast<tvx::EffectClasses::SimpleUnitVisualizer&>(
            *particles(id)->definition->visualizers.front());
        EXPECT_EQ(visualizer.culling_radius, c.kept);
        kit.step(0.1f);
        EXPECT_EQ(draws_of_culling(), 3u);
        kit.manager.stop_effect(id);
        kit.step(0.1f);
    }
}

TEST_F(ModelVisualizerWorld, ASimpleUnitVisualizerWithoutDataCullsAtAThousand)
{
    kit.load(model_effect_xml(1, "simple_unit") + "<data unit=\"crate\"/>" + model_effect_end());
    kit.load("<effects><effect name=\"q\"><particle_effect num_particles=\"1\"><particle range=\"0 1\"/>"
             "<visualizer type=\"simple_unit\"><assign_particle range=\"0 1\"/></visualizer>"
             "</particle_effect></effect></effects>",
             "e_q.xml");
    EXPECT_EQ(kit.problems.count("a simple-unit visualizer without a unit type shows no units"), 1u)
        << kit.problems.text();
    const std::int32_t id = play_at({});
    ASSERT_GT(id, 0);
    auto& visualizer = static_cast<tvx::EffectClasses::SimpleUnitVisualizer&>(
        *particles(id)->definition->visualizers.front());
    EXPECT_EQ(visualizer.culling_radius, 1000.0f);
}
