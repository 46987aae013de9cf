// A unit the World destroys takes the physics effects played from it, or
// from one of its bodies, with it; effects of other units and effects
// played at a position run on.
#include "physics_effects/physic_effect_manager.h"
#include "physics_effects/physic_effect_system.h"
#include "support/temp_folder_vfs_test.h"
#include "support/world_test_rig.h"
#include "utility/xml_document.h"
#include "world/units/unit.h"
#include "world/units/unit_database.h"
#include "world/world.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace {

using tvx::Vector3;
using tvx::physics_effects::EffectSource;
using tvx::physics_effects::PhysicEffectManager;
using tvx::script::idstring;

// Builds a world around one crate unit type written to a temporary folder and checks which live
// effects survive when a unit is deleted. SetUp writes the unit files before it creates the
// database, registers the effect system before it constructs the world, and takes the manager from
// that world before loading the one effect. The test then plays that effect from two crates and
// from a point, and deletes one crate. No physics step runs in between, so a drop in the live
// count comes from the deletion alone.
class PhysicEffectUnitRemoval : public test_support::TempFolderVfsTest, protected world_test::WorldTestRig
{
  protected:
    void SetUp() override
    {
        TempFolderVfsTest::SetUp();
        // A skip in the base SetUp returns only from the base, so it has to be checked again here
        // before the files and the world are built.
        if (IsSkipped())
            return;
        write_file("models/box.xml", "<model/>");
        write_file(
            "units/u_r.xml",
            "<units><unit name='crate' slot='2' radius='50'><model file='models\\box.xml'/></unit></units>");
        database.create("units");
        make_body_templates();
        tvx::WorldSystemRegistry systems;
        tvx::install_physic_effect_system(systems, {});
        world = std::make_unique<tvx::World>("", systems,
                                             tvx::WorldSetup{{.timers = tvx::TimerManager::instance()}});
        world->set_wall_clock([] { return 0.0; });
        world->set_unit_database(&database);
        world->create_physics_world();
        manager = tvx::physic_effect_manager_of(*world);
        ASSERT_NE(manager, nullptr);
        tvx::XMLDocument document;
        // The action and the effect may share the name: the target looks up the push, while play()
        // looks up the effect.
        ASSERT_TRUE(document.parse_memory(
            "<effects><push name='nudge' velocity='vector(10,0,0)' mass='1'/>"
            "<effect name='nudge' duration='100'><unit action='nudge'/></effect></effects>"));
        manager->load_root(document.root(), "p_removal.xml");
    }
    void TearDown() override
    {
        // TearDown also runs after a skipped or failed SetUp, when the manager is still null. Live
        // effects are stopped while the world they came from still exists.
        if (manager != nullptr)
            manager->stop_all();
        release_world();
        TempFolderVfsTest::TearDown();
    }
    void write_file(const std::string& path, const std::string& content)
    {
        std::filesystem::create_directories((root / path).parent_path());
        std::ofstream(root / path, std::ios::binary) << content;
    }
    tvx::Unit* spawn_crate()
    {
        tvx::Unit* unit = world->spawn_unit(idstring("crate"), {}, {}, {});
        EXPECT_NE(unit, nullptr);
        return unit;
    }
    std::int32_t play_from_unit(tvx::Unit* unit)
    {
        EffectSource source;
        source.unit = tvx::script::ScriptValue(static_cast<tvx::script::LibraryHelper*>(unit));
        return manager->play(idstring("nudge"), source);
    }

    tvx::UnitDatabase database;
    PhysicEffectManager* manager = nullptr;
};

TEST_F(PhysicEffectUnitRemoval, ADestroyedUnitsEffectsStopAndTheOthersRunOn)
{
    tvx::Unit* doomed = spawn_crate();
    tvx::Unit* kept = spawn_crate();
    ASSERT_TRUE(doomed != nullptr && kept != nullptr);
    const std::int32_t from_doomed = play_from_unit(doomed);
    const std::int32_t from_kept = play_from_unit(kept);
    EffectSource at;
    at.position = {0, 0, 0};
    at.has_position = true;
    const std::int32_t at_point = manager->play(idstring("nudge"), at);
    ASSERT_EQ(manager->live_count(), 3u);

    world->delete_unit(*doomed);

    // One of the three effects ends: the second crate's and the one at the point keep their ids,
    // which leaves a count of 2.
    EXPECT_FALSE(manager->is_playing_id(from_doomed));
    EXPECT_TRUE(manager->is_playing_id(from_kept));
    EXPECT_TRUE(manager->is_playing_id(at_point));
    EXPECT_EQ(manager->live_count(), 2u);
}

} // namespace
