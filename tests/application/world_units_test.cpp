// Units through the World: spawning from the unit database, deletion that
// waits while every unit goes, and the unit passes of the game step.
#include "application/stand_ins.h"
#include "support/temp_folder_vfs_test.h"
#include "world/units/unit.h"
#include "world/units/unit_database.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace {

using tvx::script::idstring;

class WorldUnits : public test_support::TempFolderVfsTest
{
  protected:
    void SetUp() override
    {
        TempFolderVfsTest::SetUp();
        if (IsSkipped())
            return;
        write("models/box.xml", "<model/>");
        write("units/u_box.xml", "<unit name='box' slot='2'><model file='models\\box.xml'/></unit>");
        database.create("units");
        world = std::make_unique<tvx::World>("", tvx::WorldSetup{{.timers = tvx::TimerManager::instance()}});
        world->set_unit_database(&database);
    }
    void TearDown() override
    {
        world.reset();
        TempFolderVfsTest::TearDown();
    }
    void write(const std::string& path, const std::string& text)
    {
        std::filesystem::create_directories((root / path).parent_path());
        std::ofstream(root / path, std::ios::binary) << text;
    }
    tvx::Unit* spawn() { return world->spawn_unit(idstring("box"), {}, {}, {}); }

    tvx::UnitDatabase database;
    std::unique_ptr<tvx::World> world;
};

TEST_F(WorldUnits, SpawnDeleteAndSlotLimitsThroughTheWorld)
{
    EXPECT_EQ(world->spawn_unit(idstring("nothing"), {}, {}, {}), nullptr);
    tvx::Unit* first = spawn();
    ASSERT_NE(first, nullptr);
    spawn();
    spawn();
    EXPECT_EQ(world->unit_manager().all_units().size(), 3u);
    world->delete_unit(*first);
    EXPECT_EQ(world->unit_manager().all_units().size(), 2u);
    // Policies delete through the world at the end of the game step.
    world->unit_manager().set_slot_limited(2, 1);
    world->update(0.1f);
    EXPECT_EQ(world->unit_manager().slot_size(tvx::UnitManager::all_slots), 1);
    world->delete_all_units();
    EXPECT_TRUE(world->unit_manager().all_units().empty());
    EXPECT_EQ(tvx::World::bulk_deletion_depth(), 0);
}

// A timed slot measures the time a unit spent in it on the "game" timer of
// the timers the World was given.
TEST_F(WorldUnits, TimedSlotsMeasureTheWorldsGameTimer)
{
    world.reset();
    tvx::TimerManager timers;
    world = std::make_unique<tvx::World>("", tvx::WorldSetup{{.timers = &timers}});
    world->set_unit_database(&database);
    timers.game().update(100.0f);
    world->unit_manager().set_slot_timed(2, 10.0f);
    ASSERT_NE(spawn(), nullptr);
    const float steps[] = {0.0f, 9.5f, 0.5f};
    const int left[] = {1, 1, 0};
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        timers.game().update(steps[i]);
        world->update(0.1f);
        EXPECT_EQ(world->unit_manager().slot_size(tvx::UnitManager::all_slots), left[i]);
    }
    world.reset();
}

// An extension whose destruction deletes every unit of the world again, as
// a script's destruction callback may.
struct WorldUnitsDeletingExtension : tvx::UnitExtension
{
    using UnitExtension::UnitExtension;
    ~WorldUnitsDeletingExtension() override
    {
        depths.push_back(tvx::World::bulk_deletion_depth());
        tvx::World* world = tvx::World::instance();
        for (tvx::Unit* other : world->unit_manager().collect_units(tvx::UnitManager::all_slots))
            world->delete_unit(*other);
        world->delete_unit(*unit());
    }
    std::uint32_t class_id() const override { return 1; }
    static inline std::vector<int> depths;
};

struct WorldUnitsDeletingDescription : tvx::UE_Description
{
    WorldUnitsDeletingDescription() { set_valid(true); }
    std::unique_ptr<tvx::UnitExtension> create_extension(tvx::Unit* unit) const override
    {
        return std::make_unique<WorldUnitsDeletingExtension>(unit, this);
    }
};

TEST_F(WorldUnits, DeleteUnitDoesNothingWhileAllUnitsGo)
{
    database.extension_factory().register_creator(
        idstring("deleter"), [](const tvx::XMLNode&, tvx::UnitExtensionFactory&) {
            return std::unique_ptr<tvx::UE_Description>(std::make_unique<WorldUnitsDeletingDescription>());
        });
    write("units/u_more.xml",
          "<unit name='doomed' slot='2'><model file='models\\box.xml'/><deleter/></unit>");
    database.create("units");
    WorldUnitsDeletingExtension::depths.clear();
    for (int i = 0; i < 3; ++i)
        ASSERT_NE(world->spawn_unit(idstring("doomed"), {}, {}, {}), nullptr);
    world->delete_all_units();
    EXPECT_TRUE(world->unit_manager().all_units().empty());
    EXPECT_EQ(WorldUnitsDeletingExtension::depths, (std::vector<int>{1, 1, 1}));
    EXPECT_EQ(tvx::World::bulk_deletion_depth(), 0);

    // Outside a bulk deletion a unit deleting itself on its way out is
    // deleted once.
    ASSERT_NE(world->spawn_unit(idstring("doomed"), {}, {}, {}), nullptr);
    tvx::Unit* last = world->unit_manager().all_units().back();
    world->delete_unit(*last);
    EXPECT_TRUE(world->unit_manager().all_units().empty());
}

} // namespace
