// The unit-carrying particle visualizers in a World with unit types: the
// unit visualizer gives each live particle a unit from the particle unit
// pool and gives it back when the particle dies, so a replay reuses the
// same units; the unit spawner spawns units along its particles; a unit a
// script deletes leaves no dangling slot; types that do not exist and
// visualizers without a type are clear problems.
#include "effects/particles/particle_effect.h"
#include "effects/particles/particle_unit_pool.h"
#include "effects/particles/unit_visualizers.h"
#include "effects/support/effect_test_kit.h"
#include "platform/system/crt_random.h"
#include "support/temp_folder_vfs_test.h"
#include "support/world_test_rig.h"
#include "world/units/unit.h"
#include "world/units/unit_database.h"
#include "world/world.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

using tvx::Vector3;
using tvx::script::idstring;

// An effect "p" of `count` particles living the first `end` of one second,
// moving 100 units a second along `velocity`, shown by `visualizer`.
std::string unit_effect_xml(int count, const std::string& visualizer, const char* velocity = "100 0 0",
                            const char* end = "1")
{
    return "<effects><effect name=\"p\"><particle_effect num_particles=\"" + std::to_string(count) +
           "\" time=\"1\"><particle range=\"0 " + std::to_string(count) + "\" velocity=\"" + velocity +
           "\" end=\"" + end + "\"/>" + visualizer + "</particle_effect></effect></effects>";
}

std::string unit_visualizer_xml(int count, const std::string& data)
{
    return "<visualizer type=\"unit\"><assign_particle range=\"0 " + std::to_string(count) + "\"/>" + data +
           "</visualizer>";
}

class UnitVisualizerWorld : public test_support::TempFolderVfsTest, protected world_test::WorldTestRig
{
  protected:
    void SetUp() override
    {
        TempFolderVfsTest::SetUp();
        if (IsSkipped())
            return;
        plat::crt_srand(1);
        write("models/box.xml", "<model/>");
        write(
            "units/u_debris.xml",
            "<units><unit name='debris' slot='2' radius='10'><model file='models\\box.xml'/></unit></units>");
        database.create("units");
        world_test::WorldSetup setup;
        setup.texture_folder = "";
        setup.units = &database;
        make_world(setup);
        kit.manager.world = world.get();
    }
    void TearDown() override
    {
        kit.manager.clear();
        release_world();
        TempFolderVfsTest::TearDown();
    }
    void write(const std::string& path, const std::string& content)
    {
        std::filesystem::create_directories((root / path).parent_path());
        std::ofstream(root / path, std::ios::binary) << content;
    }
    std::vector<tvx::Unit*> units(bool enabled_only) const
    {
        return enabled_only ? world->unit_manager().collect_enabled_units(tvx::UnitManager::all_slots)
                            : world->unit_manager().collect_units(tvx::UnitManager::all_slots);
    }
    tvx::ParticleUnitPool& pool() { return *kit.manager.unit_pool; }
    // A manager of its own in the World, playing on the kit's timer.
    std::unique_ptr<tvx::EffectManager> own_manager(const std::string& xml)
    {
        auto manager = std::make_unique<tvx::EffectManager>();
        manager->world = world.get();
        manager->game_timer = [this]() -> tvx::Timer* { return &kit.timer; };
        tvx::XMLDocument document;
        EXPECT_TRUE(document.parse_memory(xml)) << xml;
        manager->load_root(document.root(), "e_units.xml");
        return manager;
    }
    static std::int32_t play_own(tvx::EffectManager& manager, const tvx::EffectSpawn* spawn = nullptr)
    {
        return manager.play_effect(idstring("p"), spawn, nullptr, 0.0f, 0, nullptr, nullptr);
    }
    void step_own(tvx::EffectManager& manager, float seconds)
    {
        kit.timer.update(seconds);
        manager.update();
    }
    void delete_every_unit()
    {
        for (tvx::Unit* unit : units(false))
            world->delete_unit(*unit);
    }
    // Plays "p" at the place with the default frame.
    std::int32_t play_at(const Vector3& at)
    {
        tvx::EffectSpawn spawn;
        spawn.position = at;
        return kit.play("p", &spawn);
    }

    tvx::UnitDatabase database;
    effect_test::ManagerKit kit;
};

} // namespace

TEST_F(UnitVisualizerWorld, UnitsFollowTheirParticlesAndComeBackFromThePoolOnReplay)
{
    kit.load(unit_effect_xml(3, unit_visualizer_xml(3, "<data unit=\"debris\"/>"), "100 0 0", "0.5"));
    const std::int32_t id = play_at({0, 0, 50});
    ASSERT_GT(id, 0) << kit.problems.text();
    EXPECT_EQ(units(false).size(), 0u) << "no unit before the first frame";
    auto particle_position = [&] {
        auto* instance = dynamic_cast<tvx::EffectClasses::ParticleInstance*>(kit.manager.instance(id));
        return instance != nullptr ? instance->particles.particles[0].world_position : Vector3{};
    };

    std::vector<tvx::Unit*> first;
    for (int frame = 0; frame < 2; ++frame) {
        kit.step(0.1f);
        first = units(true);
        ASSERT_EQ(first.size(), 3u);
        const Vector3 at = particle_position();
        EXPECT_GT(at.x, 0.0f);
        for (tvx::Unit* unit : first)
            EXPECT_EQ(unit->position(), at) << "units move with their particles, frame " << frame;
    }

    kit.step(0.4f);
    EXPECT_EQ(units(true).size(), 0u) << "dead particles gave their units back, disabled";
    EXPECT_EQ(units(false).size(), 3u);
    EXPECT_EQ(pool().idle_count(idstring("debris")), 3u);

    kit.step(1.0f);
    EXPECT_EQ(kit.manager.live_count(), 0u);
    const std::int32_t replay = play_at({500, 0, 0});
    ASSERT_GT(replay, 0);
    kit.step(0.1f);
    std::vector<tvx::Unit*> second = units(true);
    ASSERT_EQ(second.size(), 3u);
    EXPECT_EQ(pool().spawned(), 3u) << "the replay spawned no new unit";
    auto* instance = dynamic_cast<tvx::EffectClasses::ParticleInstance*>(kit.manager.instance(replay));
    ASSERT_NE(instance, nullptr);
    for (tvx::Unit* unit : second) {
        EXPECT_NE(std::find(first.begin(), first.end(), unit), first.end());
        EXPECT_EQ(unit->position(), instance->particles.particles[0].world_position)
            << "moved to its new particle";
        EXPECT_GT(unit->position().x, 500.0f);
    }
}

TEST_F(UnitVisualizerWorld, OrientationOfTheUnits)
{
    // The effect's frame is the identity (the effect is not aligned to its
    // spawn normal); particles move along +x.
    const struct
    {
        const char* data;
        Vector3 facing; // where the unit's third axis points
    } cases[] = {
        {"<data unit=\"debris\"/>", {1, 0, 0}},
        {"<data unit=\"debris\" orientation=\"velocity\"/>", {1, 0, 0}},
        {"<data unit=\"debris\" orientation=\"sideways\"/>", {1, 0, 0}},
        {"<data unit=\"debris\" orientation=\"normal\"/>", {0, 0, 1}},
        {"<data unit=\"debris\" orientation=\"particle\"/>", {0, 0, 1}},
        {"<data unit=\"debris\"/><data orientation=\"normal\"/><data orientation=\"velocity\"/>", {0, 0, 1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.data);
        auto manager = own_manager(unit_effect_xml(1, unit_visualizer_xml(1, c.data)));
        tvx::EffectSpawn spawn;
        spawn.normal = {0, 1, 0};
        ASSERT_GT(play_own(*manager, &spawn), 0) << kit.problems.text();
        step_own(*manager, 0.1f);
        std::vector<tvx::Unit*> live = units(true);
        ASSERT_EQ(live.size(), 1u);
        const Vector3 facing = live[0]->rotation.to_matrix().row(2);
        EXPECT_NEAR(facing.x, c.facing.x, 1e-4f);
        EXPECT_NEAR(facing.y, c.facing.y, 1e-4f);
        EXPECT_NEAR(facing.z, c.facing.z, 1e-4f);
        manager.reset();
        EXPECT_EQ(units(false).size(), 0u);
    }
}

TEST_F(UnitVisualizerWorld, AUnitDeletedByAScriptLeavesNoDanglingSlot)
{
    kit.load(unit_effect_xml(2, unit_visualizer_xml(2, "<data unit=\"debris\"/>")));
    ASSERT_GT(play_at({}), 0);
    kit.step(0.1f);
    std::vector<tvx::Unit*> live = units(true);
    ASSERT_EQ(live.size(), 2u);
    world->delete_unit(*live[0]);
    EXPECT_EQ(units(false).size(), 1u);

    kit.step(0.1f);
    EXPECT_EQ(units(true).size(), 2u) << "the emptied slot took a new unit";
    EXPECT_EQ(pool().spawned(), 3u);
    kit.step(2.0f);
    EXPECT_EQ(kit.manager.live_count(), 0u);
    EXPECT_EQ(pool().idle_count(idstring("debris")), 2u);
}

TEST_F(UnitVisualizerWorld, ClearingTheEffectsDeletesTheirUnits)
{
    kit.load(unit_effect_xml(4, unit_visualizer_xml(4, "<data unit=\"debris\"/>")));
    ASSERT_GT(play_at({}), 0);
    kit.step(0.1f);
    ASSERT_EQ(units(true).size(), 4u);
    kit.manager.clear();
    EXPECT_EQ(units(false).size(), 0u) << "the visualizer's units went with its effect";
    EXPECT_EQ(pool().idle_count(idstring("debris")), 0u);
}

TEST_F(UnitVisualizerWorld, UnitTypesThatCannotBeSpawnedAreProblems)
{
    const struct
    {
        const char* visualizer;
        const char* problem;
        bool kept;
    } cases[] = {
        {"<visualizer type=\"unit\"><assign_particle range=\"0 2\"/><data unit=\"ghost\"/></visualizer>",
         "unit type 'ghost' cannot be spawned", true},
        {"<visualizer type=\"unit_spawner\"><assign_particle range=\"0 2\"/><data "
         "unit=\"ghost\"/></visualizer>",
         "unit type 'ghost' cannot be spawned", true},
        {"<visualizer type=\"unit\"><assign_particle range=\"0 2\"/><data "
         "orientation=\"normal\"/></visualizer>",
         "a unit visualizer without a unit type", false},
        {"<visualizer type=\"unit_spawner\"><assign_particle range=\"0 2\"/></visualizer>",
         "a unit spawner without a unit type", false},
        {"<visualizer type=\"unit_spawner\"><assign_particle range=\"0 2\"/>"
         "<data unit=\"debris\" spawn_rate=\"-1\"/></visualizer>",
         "line 1): <data>: spawn_rate must be a number above 0", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.visualizer);
        kit.problems.reported.clear();
        auto manager = own_manager(unit_effect_xml(2, c.visualizer));
        EXPECT_EQ(play_own(*manager) > 0, c.kept) << kit.problems.text();
        for (int frame = 0; frame < 3; ++frame)
            step_own(*manager, 0.1f);
        EXPECT_EQ(kit.problems.count(c.problem), 1u) << kit.problems.text();
        if (std::string(c.problem).find("ghost") != std::string::npos) {
            EXPECT_EQ(units(false).size(), 0u);
        }
        manager.reset();
        delete_every_unit();
    }
}

TEST_F(UnitVisualizerWorld, UnitSpawnerSpawnsAtItsRateFacingAHalfTurn)
{
    const struct
    {
        const char* data;
        std::size_t after[4]; // units after each of four frames of 0.2 s
    } cases[] = {
        {"<data unit=\"debris\" spawn_rate=\"2\"/>", {1, 1, 2, 2}},
        {"<data unit=\"debris\"/>", {1, 2, 3, 4}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.data);
        auto manager = own_manager(unit_effect_xml(
            1, std::string("<visualizer type=\"unit_spawner\"><assign_particle index=\"0\"/>") + c.data +
                   "</visualizer>"));
        ASSERT_GT(play_own(*manager), 0) << kit.problems.text();
        for (int frame = 0; frame < 4; ++frame) {
            step_own(*manager, 0.2f);
            EXPECT_EQ(units(false).size(), c.after[frame]) << "frame " << frame;
        }
        for (tvx::Unit* unit : units(false)) {
            const Vector3 side = unit->rotation.to_matrix().row(0);
            EXPECT_NEAR(side.x, -1.0f, 1e-4f) << "a half turn about the vertical";
        }
        manager.reset();
        EXPECT_EQ(units(false).size(), c.after[3]) << "spawned units are the world's";
        delete_every_unit();
    }
}
