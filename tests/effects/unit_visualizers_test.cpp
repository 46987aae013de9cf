// The unit-carrying particle visualizers in a World with unit types: the
// unit visualizer gives each live particle a unit from the particle unit
// pool and gives it back when the particle dies, so a replay reuses the
// same units; the pool keeps the simple-unit visualizer's units out of the
// World's unit manager and deletes them when it is cleared, and every unit
// is destroyed once whichever of the pool and the World goes first; the
// unit spawner spawns units along its particles; a unit a script deletes
// leaves no dangling slot; types that do not exist and visualizers without
// a type are clear problems.
#include "effects/particles/particle_effect.h"
#include "effects/particles/particle_unit_pool.h"
#include "effects/particles/unit_visualizers.h"
#include "effects/support/effect_test_kit.h"
#include "platform/system/crt_random.h"
#include "support/temp_folder_vfs_test.h"
#include "support/world_test_rig.h"
#include "world/units/unit.h"
#include "world/units/unit_database.h"
#include "world/units/unit_model.h"
#include "world/world.h"

#include <gtest/gtest.h>

#include <algorithm>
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
    // The particles share one start and one velocity, so they stay on top of each other and any
    // one of them gives the position of all. The effect itself lasts one second even when `end` is
    // smaller, which leaves time to watch units after their particles have died.
    return "<effects><effect name=\"p\"><particle_effect num_particles=\"" + std::to_string(count) +
           "\" time=\"1\"><particle range=\"0 " + std::to_string(count) + "\" velocity=\"" + velocity +
           "\" end=\"" + end + "\"/>" + visualizer + "</particle_effect></effect></effects>";
}

// The range uses the same count as the particle range above, so that each particle gets a slot.
// `data` may hold several data elements, which lets a test check how they combine.
std::string unit_visualizer_xml(int count, const std::string& data)
{
    return "<visualizer type=\"unit\"><assign_particle range=\"0 " + std::to_string(count) + "\"/>" + data +
           "</visualizer>";
}

// Counts the unit models made and given back: one given back per unit
// destroyed.
struct ModelCounts
{
    int made = 0;
    int given_back = 0;
};

class CountingModelLoader : public tvx::NullUnitModelLoader
{
  public:
    // The counts are held by reference and must outlive the last unit that gives its model back
    // through this loader.
    explicit CountingModelLoader(ModelCounts& counts) : counts_(counts) {}
    std::unique_ptr<tvx::UnitModel> load(const std::string& model_file, const Vector3& position,
                                         const tvx::GQuat& rotation, const std::string& type_name,
                                         const std::string& texture_set) override
    {
        auto made = NullUnitModelLoader::load(model_file, position, rotation, type_name, texture_set);
        // A model that was not made is not counted, so made and given_back can be compared
        // directly once all units are gone.
        if (made != nullptr)
            ++counts_.made;
        return made;
    }
    // The instance is taken by value, so the model itself is destroyed when this call ends. A unit
    // destroyed twice would show up as a count above the number made.
    void release_instance(std::unique_ptr<tvx::UnitModel> instance) override
    {
        if (instance != nullptr)
            ++counts_.given_back;
    }

  private:
    ModelCounts& counts_;
};

// Builds a World with a single unit type, "debris", from files in a temporary folder. Tests use
// either the kit's manager or one from own_manager(), which they can destroy in the middle of a
// test to see what happens to its units.
class UnitVisualizerWorld : public test_support::TempFolderVfsTest, protected world_test::WorldTestRig
{
  protected:
    void SetUp() override
    {
        TempFolderVfsTest::SetUp();
        // A skip inside the base SetUp only returns from that function, so it has to be noticed
        // here before any file is written.
        if (IsSkipped())
            return;
        // A fixed seed makes whatever draws on this generator repeat from run to run.
        plat::crt_srand(1);
        write("models/box.xml", "<model/>");
        write(
            "units/u_debris.xml",
            "<units><unit name='debris' slot='2' radius='10'><model file='models\\box.xml'/></unit></units>");
        // The unit file has to be written before this call, since the database is built from the
        // "units" folder.
        database.create("units");
        world_test::WorldSetup setup;
        setup.texture_folder = "";
        setup.units = &database;
        make_world(setup);
        kit.manager.world = world.get();
    }
    void TearDown() override
    {
        // The manager lets go of its effects and pool while the World still stands, and the World
        // goes before the folder that holds its files.
        kit.manager.clear();
        release_world();
        TempFolderVfsTest::TearDown();
    }
    void write(const std::string& path, const std::string& content)
    {
        std::filesystem::create_directories((root / path).parent_path());
        std::ofstream(root / path, std::ios::binary) << content;
    }
    // Idle pooled units are disabled but stay in the World when managed, so the two modes differ
    // by exactly those: true gives the units in use, false gives the idle ones as well.
    std::vector<tvx::Unit*> units(bool enabled_only) const
    {
        return enabled_only ? world->unit_manager().collect_enabled_units(tvx::UnitManager::all_slots)
                            : world->unit_manager().collect_units(tvx::UnitManager::all_slots);
    }
    tvx::ParticleUnitPool& pool() { return *kit.manager.unit_pool; }
    // A manager of its own in the World, playing on the kit's timer.
    std::unique_ptr<tvx::EffectManager> own_manager(const std::string& xml)
    {
        // This manager has its own unit pool, so pool counts start from zero in each case, while
        // the World and the timer are shared with the kit.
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
        // The timer moves first because the manager reads its time from it during the update.
        kit.timer.update(seconds);
        manager.update();
    }
    void delete_every_unit()
    {
        // units() answers a vector of its own, so deleting while looping does not disturb the list
        // being walked.
        for (tvx::Unit* unit : units(false))
            world->delete_unit(*unit);
    }
    // The script values of the units the first visualizer of the effect
    // holds in its slots.
    static std::vector<tvx::script::ScriptValue> slot_units(tvx::EffectManager& manager, std::int32_t id)
    {
        // Script values are returned instead of pointers because they can still be asked about a
        // unit after it is destroyed: particle_unit_of then answers null. The result is empty for
        // an instance that is gone, has no visualizer, or whose first one is of another kind.
        auto* instance = dynamic_cast<tvx::EffectClasses::ParticleInstance*>(manager.instance(id));
        if (instance == nullptr || instance->visualizers.empty())
            return {};
        tvx::EffectClasses::VisualizerInstance* first = instance->visualizers.front().get();
        if (auto* unit = dynamic_cast<tvx::EffectClasses::UnitVisualizer::Instance*>(first))
            return unit->units;
        if (auto* simple = dynamic_cast<tvx::EffectClasses::SimpleUnitVisualizer::Instance*>(first))
            return simple->units;
        return {};
    }
    bool listed(const tvx::Unit* unit) const
    {
        // Compares addresses without reading through them, and looks in the unit manager's full
        // list, so disabled units are found too.
        const std::vector<tvx::Unit*>& all = world->unit_manager().all_units();
        return std::find(all.begin(), all.end(), unit) != all.end();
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
    // Looks the instance up anew on each call. If it were gone, the zero vector returned would
    // fail the check that x has grown.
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

    // The age is now 0.1 + 0.1 + 0.4 = 0.6, past the particles' end at 0.5 but within the effect's
    // one second, so the units come back while the effect is still alive.
    kit.step(0.4f);
    EXPECT_EQ(units(true).size(), 0u) << "dead particles gave their units back, disabled";
    EXPECT_EQ(units(false).size(), 3u);
    EXPECT_EQ(pool().idle_count(idstring("debris"), false), 3u);

    kit.step(1.0f);
    EXPECT_EQ(kit.manager.live_count(), 0u);
    // Replaying far from the first place shows that a reused unit is moved: a position left over
    // from the first play would be well below x = 500.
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
        // An unknown orientation such as "sideways" acts like the default, which is the velocity.
        // In the last case two data elements name an orientation, and the first of them, "normal",
        // is the one that counts.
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
        // The spawn normal points along y, which none of the expected facings do, so a frame that
        // followed it would be noticed.
        spawn.normal = {0, 1, 0};
        ASSERT_GT(play_own(*manager, &spawn), 0) << kit.problems.text();
        step_own(*manager, 0.1f);
        std::vector<tvx::Unit*> live = units(true);
        ASSERT_EQ(live.size(), 1u);
        const Vector3 facing = live[0]->rotation.to_matrix().row(2);
        EXPECT_NEAR(facing.x, c.facing.x, 1e-4f);
        EXPECT_NEAR(facing.y, c.facing.y, 1e-4f);
        EXPECT_NEAR(facing.z, c.facing.z, 1e-4f);
        // Destroying the manager ends its effect and disables the unit, but the unit is managed
        // and stays in the World. It is deleted afterwards so that the next case finds exactly one
        // enabled unit.
        manager.reset();
        EXPECT_TRUE(units(true).empty()) << "the unit went back to the pool";
        delete_every_unit();
    }
}

TEST_F(UnitVisualizerWorld, AUnitDeletedByAScriptLeavesNoDanglingSlot)
{
    kit.load(unit_effect_xml(2, unit_visualizer_xml(2, "<data unit=\"debris\"/>")));
    ASSERT_GT(play_at({}), 0);
    kit.step(0.1f);
    std::vector<tvx::Unit*> live = units(true);
    ASSERT_EQ(live.size(), 2u);
    // The visualizer is not told about this deletion; it has to notice on its next update that the
    // unit in its slot no longer exists.
    world->delete_unit(*live[0]);
    EXPECT_EQ(units(false).size(), 1u);

    kit.step(0.1f);
    EXPECT_EQ(units(true).size(), 2u) << "the emptied slot took a new unit";
    // Two units at first plus one replacement. When the effect ends, two are idle, since the
    // deleted unit does not return to the pool.
    EXPECT_EQ(pool().spawned(), 3u);
    kit.step(2.0f);
    EXPECT_EQ(kit.manager.live_count(), 0u);
    EXPECT_EQ(pool().idle_count(idstring("debris"), false), 2u);
}

TEST_F(UnitVisualizerWorld, PooledUnitsLeaveTheWorldOnlyWhenUnmanagedAndAreDestroyedOnce)
{
    const struct
    {
        // `unmanaged` marks the visualizer whose units are kept out of the World's unit manager,
        // and `world_first` selects which of the two owners is torn down first.
        const char* name;
        const char* type;
        bool unmanaged;
        bool world_first;
    } cases[] = {
        {"unit visualizer, pool cleared first", "unit", false, false},
        {"unit visualizer, World unloaded first", "unit", false, true},
        {"simple-unit visualizer, pool cleared first", "simple_unit", true, false},
        {"simple-unit visualizer, World unloaded first", "simple_unit", true, true},
    };
    const idstring debris("debris");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ModelCounts counts;
        // Installed before anything is played, so that each model of this case goes through its
        // counter.
        world->unit_manager().factory().set_loader(std::make_unique<CountingModelLoader>(counts));
        auto manager =
            own_manager(unit_effect_xml(2, std::string("<visualizer type=\"") + c.type +
                                               "\"><assign_particle range=\"0 2\"/>"
                                               "<data unit=\"debris\" model=\"box\"/></visualizer>"));
        // This reference points into the manager and must not be used once the manager is reset.
        tvx::ParticleUnitPool& units_pool = *manager->unit_pool;

        // Taken: managed units are the World's like any other unit.
        const std::int32_t first_play = play_own(*manager);
        ASSERT_GT(first_play, 0) << kit.problems.text();
        step_own(*manager, 0.1f);
        const std::vector<tvx::script::ScriptValue> held = slot_units(*manager, first_play);
        std::vector<tvx::Unit*> taken;
        for (const tvx::script::ScriptValue& value : held)
            if (tvx::Unit* unit = tvx::particle_unit_of(value))
                taken.push_back(unit);
        ASSERT_EQ(taken.size(), 2u);
        EXPECT_EQ(units_pool.spawned(), 2u);
        EXPECT_EQ(units(false).size(), c.unmanaged ? 0u : 2u);
        for (tvx::Unit* unit : taken) {
            EXPECT_EQ(listed(unit), !c.unmanaged);
            // For an unmanaged unit removed() is true although the unit is alive: it says that the
            // unit has left the unit manager, not that it was destroyed.
            EXPECT_EQ(unit->removed(), c.unmanaged);
        }

        // Released: idle, disabled, not destroyed; no World query finds one
        // as a live unit, and the unmanaged ones are in no list at all.
        manager->stop_effect(first_play);
        EXPECT_EQ(units_pool.idle_count(debris, c.unmanaged), 2u);
        // The pool keeps managed and unmanaged idle units of one type apart, so the count for the
        // other kind stays at zero.
        EXPECT_EQ(units_pool.idle_count(debris, !c.unmanaged), 0u);
        for (const tvx::script::ScriptValue& value : held) {
            tvx::Unit* unit = tvx::particle_unit_of(value);
            ASSERT_NE(unit, nullptr) << "an idle unit lives on";
            EXPECT_FALSE(unit->enabled());
            EXPECT_EQ(listed(unit), !c.unmanaged) << "idle managed units stay in the World";
        }
        EXPECT_TRUE(units(true).empty());
        EXPECT_TRUE(world->unit_manager().enabled_units().empty());
        EXPECT_EQ(world->unit_manager().slot_size(tvx::UnitManager::all_slots), c.unmanaged ? 0 : 2);
        EXPECT_EQ(counts.given_back, 0);

        // Reused: the same units come back, and no new one is spawned.
        const std::int32_t replay = play_own(*manager);
        ASSERT_GT(replay, 0);
        step_own(*manager, 0.1f);
        std::vector<tvx::Unit*> again;
        for (const tvx::script::ScriptValue& value : slot_units(*manager, replay))
            again.push_back(tvx::particle_unit_of(value));
        // Compared as a permutation because the order in which the pool hands units back is no
        // part of the rule.
        EXPECT_TRUE(std::is_permutation(again.begin(), again.end(), taken.begin(), taken.end()));
        EXPECT_EQ(units_pool.spawned(), 2u);
        EXPECT_EQ(units(true).size(), c.unmanaged ? 0u : 2u);
        EXPECT_EQ(units_pool.idle_count(debris, c.unmanaged), 0u);
        manager->stop_effect(replay);

        // Gone: each unit destroyed once, by the pool's clear (unmanaged
        // ones only) or by the World.
        const auto destroyed = [&] {
            return std::count_if(held.begin(), held.end(),
                                 [](const auto& value) { return tvx::particle_unit_of(value) == nullptr; });
        };
        if (c.world_first) {
            // Unloading destroys the unmanaged units as well, though they are in no list. The
            // pool's clear afterwards then finds them gone, and given_back must not rise above 2.
            world->unload();
            EXPECT_EQ(destroyed(), 2);
            EXPECT_EQ(counts.given_back, 2);
            manager->clear();
            manager.reset();
        } else {
            // With the pool going first, its clear destroys the two unmanaged units at once. The
            // managed ones are left to the World and are destroyed by the unload further down.
            manager->clear();
            EXPECT_EQ(destroyed(), c.unmanaged ? 2 : 0) << "managed idle units stay in the World";
            EXPECT_EQ(counts.given_back, c.unmanaged ? 2 : 0);
            EXPECT_EQ(units(false).size(), c.unmanaged ? 0u : 2u);
            manager.reset();
            world->unload();
            EXPECT_EQ(destroyed(), 2);
        }
        EXPECT_EQ(counts.made, 2);
        EXPECT_EQ(counts.given_back, 2) << "none destroyed twice";
    }
}

TEST_F(UnitVisualizerWorld, AnIdleUnmanagedUnitDeletedByAScriptIsReplaced)
{
    auto manager = own_manager(unit_effect_xml(1, "<visualizer type=\"simple_unit\"><assign_particle "
                                                  "index=\"0\"/><data unit=\"debris\"/></visualizer>"));
    const std::int32_t first_play = play_own(*manager);
    ASSERT_GT(first_play, 0) << kit.problems.text();
    // No step is needed here: the simple-unit visualizer has its unit as soon as the effect is
    // played, whereas the unit visualizer waits for the first frame.
    const tvx::script::ScriptValue held = slot_units(*manager, first_play).at(0);
    manager->stop_effect(first_play);
    tvx::Unit* idle = tvx::particle_unit_of(held);
    ASSERT_NE(idle, nullptr);
    world->delete_unit(*idle);
    EXPECT_EQ(tvx::particle_unit_of(held), nullptr) << "the World deletes units outside its unit manager too";
    const std::int32_t replay = play_own(*manager);
    ASSERT_GT(replay, 0);
    EXPECT_NE(tvx::particle_unit_of(slot_units(*manager, replay).at(0)), nullptr);
    // The first unit and its replacement. The pool dropped the deleted idle unit instead of
    // handing it out again.
    EXPECT_EQ(manager->unit_pool->spawned(), 2u);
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
         "a unit visualizer without a unit type shows no units", true},
        {"<visualizer type=\"unit_spawner\"><assign_particle range=\"0 2\"/></visualizer>",
         "a unit spawner without a unit type spawns nothing", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.visualizer);
        // Reports from the previous case are dropped so that the count below belongs to this one.
        kit.problems.reported.clear();
        auto manager = own_manager(unit_effect_xml(2, c.visualizer));
        // A bad or absent unit type does not stop the effect from playing; its visualizer just
        // shows or spawns nothing.
        EXPECT_EQ(play_own(*manager) > 0, c.kept) << kit.problems.text();
        for (int frame = 0; frame < 3; ++frame)
            step_own(*manager, 0.1f);
        // Two particles over three frames could each raise the problem, yet it is reported once.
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
        // With a rate of 2 the interval is 0.5: the first unit comes on the first frame, the
        // second is due at age 0.5 and appears on the frame at 0.6, and the third would be due at
        // 1.0, giving 1, 1, 2, 2. Even an interval of 0 gives one unit per frame for a particle,
        // not more.
        std::size_t after[4]; // units after each of four frames of 0.2 s
    } cases[] = {
        {"<data unit=\"debris\" spawn_rate=\"2\"/>", {1, 1, 2, 2}},
        {"<data unit=\"debris\"/>", {1, 2, 3, 4}},
        // An infinite interval: one unit per particle.
        {"<data unit=\"debris\" spawn_rate=\"0\"/>", {1, 1, 1, 1}},
        // A negative interval stays below every age.
        {"<data unit=\"debris\" spawn_rate=\"-1\"/>", {1, 2, 3, 4}},
        // Beyond a float's range: an interval of 0.
        {"<data unit=\"debris\" spawn_rate=\"1e39\"/>", {1, 2, 3, 4}},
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
            // The first row is the unit's own x axis; without the half turn it would point to +1.
            const Vector3 side = unit->rotation.to_matrix().row(0);
            EXPECT_NEAR(side.x, -1.0f, 1e-4f) << "a half turn about the vertical";
        }
        // The rates of 0, -1 and 1e39 are taken as written, without a report.
        EXPECT_EQ(kit.problems.count("spawn_rate"), 0u) << kit.problems.text();
        manager.reset();
        // Unlike a visualizer's units, these are not tied to a particle or a pool, so destroying
        // the manager leaves their number unchanged and the test has to delete them itself.
        EXPECT_EQ(units(false).size(), c.after[3]) << "spawned units are the world's";
        delete_every_unit();
    }
}
