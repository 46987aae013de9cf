/*
 * Drives a UnitManager and its factory with unit types read from a temporary folder, and checks
 * how units are filed into slots, updated, linked, preloaded and destroyed. Probe extensions write
 * what they do into a log that the running fixture owns, and the log's callbacks let a test delete
 * units in the middle of an update or a destructor. Time is the fixture's now, which the manager
 * reads as its clock. Slot policies and slot changes take effect in update(), so tests compare the
 * state before and after it. The factory tests put a recording loader and sound device in place
 * and read back what was asked of them.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

#include "animation/animation_definitions.h"
#include "animation/animation_file.h"
#include "animation/animator.h"
#include "script/libraries/timer_manager.h"
#include "sound/sound_device.h"
#include "support/problem_capture.h"
#include "support/temp_folder_vfs_test.h"
#include "utility/xml_node.h"
#include "world/units/unit.h"
#include "world/units/unit_database.h"
#include "world/units/unit_manager.h"
#include "world/units/unit_mover.h"

namespace {

using tvx::GQuat;
using tvx::UE_Description;
using tvx::Unit;
using tvx::UnitDatabase;
using tvx::UnitExtension;
using tvx::UnitExtensionFactory;
using tvx::UnitManager;
using tvx::Vector3;
using tvx::XMLNode;
using tvx::script::idstring;

// What the extensions of the test kind do; set by each test.
struct ProbeLog
{
    // Entries name the extension for create and destroy, but the unit for update: 'create brain',
    // 'update busy', 'destroy brain'.
    std::vector<std::string> events;
    std::function<void(Unit&)> on_update;
    std::function<void(Unit&)> on_destroy;
};
// Extensions are made by their descriptions, which are not given a log, so it is reached through
// this pointer. SetUp sets it before a unit exists and TearDown clears it after the last one is
// gone; the extensions use it without a check.
ProbeLog* g_unit_probe_log = nullptr;

class ProbeExtension : public UnitExtension
{
  public:
    ProbeExtension(Unit* unit, const UE_Description* description, bool needs)
        : UnitExtension(unit, description), needs_(needs)
    {
        g_unit_probe_log->events.push_back("create " + description->name().str());
    }
    // The entry is written before the callback runs. unit() and description() still answer here
    // because the base part of the object is destroyed after this body.
    ~ProbeExtension() override
    {
        g_unit_probe_log->events.push_back("destroy " + description()->name().str());
        if (g_unit_probe_log->on_destroy)
            g_unit_probe_log->on_destroy(*unit());
    }
    void update() override
    {
        g_unit_probe_log->events.push_back("update " + unit()->name.str());
        if (g_unit_probe_log->on_update)
            g_unit_probe_log->on_update(*unit());
    }
    // Fixed when the extension is made. 'busy' says yes and is in the update list for it; the
    // probes of 'passes' keep the default no.
    bool needs_update() override { return needs_; }
    std::uint32_t class_id() const override { return 0x1234; }

  private:
    bool needs_;
};

class ProbeDescription : public UE_Description
{
  public:
    explicit ProbeDescription(const XMLNode& element)
    {
        element.read_idstring_parameter(name_, tvx::XMLKey("name"));
        std::int32_t pass = 0;
        element.read_int_parameter(pass, tvx::XMLKey("pass"));
        pass_ = static_cast<std::uint8_t>(pass);
        element.read_bool_parameter(needs_, tvx::XMLKey("needs_update"));
        set_valid(true);
    }
    // One number serves both ways, so the extension with the lowest pass is made first and also
    // destroyed first, not last.
    std::uint8_t creation_pass() const override { return pass_; }
    std::uint8_t destruction_pass() const override { return pass_; }
    std::unique_ptr<UnitExtension> create_extension(Unit* unit) const override
    {
        // The extension is handed a pointer to this description and reads it again in its
        // destructor, so the database that holds the descriptions must outlive the manager's
        // units.
        return std::make_unique<ProbeExtension>(unit, this, needs_);
    }
    idstring name() const override { return name_; }

  private:
    idstring name_;
    std::uint8_t pass_ = 0;
    bool needs_ = false;
};

// A network client: the world hands nothing on.
struct KeepingDeleter : tvx::UnitDeleter
{
    int asked = 0;
    void delete_unit(Unit&) override { ++asked; }
};

class UnitManagerTest : public test_support::TempFolderVfsTest
{
  protected:
    void SetUp() override
    {
        TempFolderVfsTest::SetUp();
        if (IsSkipped())
            return;
        g_unit_probe_log = &log;
        // Needs to exist as a file: the factory refuses a type whose scene model is not found, as
        // 'lost_model' shows.
        write_text("models/box.xml", "<model/>");
        // The kinds sit in different slots so that a policy on slot 3 or 4 meets known units.
        // 'never' asks for a pass in which nothing is made, and 'dep_a' and 'dep_b' depend on each
        // other.
        write_text("units/u_test.xml", R"(<units>
  <unit name='plain' slot='3'><model file='models\box.xml'/></unit>
  <unit name='other' slot='4'><model file='models\box.xml'/></unit>
  <unit name='busy' slot='5'><model file='models\box.xml'/><probe name='brain' needs_update='true'/></unit>
  <unit name='passes' slot='6'><model file='models\box.xml'/>
    <probe name='late' pass='2'/><probe name='early' pass='0'/><probe name='middle' pass='1'/>
    <probe name='never' pass='9'/></unit>
  <unit name='no_model' slot='3'/>
  <unit name='lost_model' slot='3'><model file='models\gone.xml'/></unit>
  <unit name='dep_a' slot='3'><model file='models\box.xml'/><depends_on unit='dep_b'/></unit>
  <unit name='dep_b' slot='3'><model file='models\box.xml'/><depends_on unit='dep_a'/></unit>
</units>)");
        database = std::make_unique<UnitDatabase>();
        database->extension_factory().register_creator(
            idstring("probe"),
            [](const XMLNode& element, UnitExtensionFactory&) -> std::unique_ptr<UE_Description> {
                return std::make_unique<ProbeDescription>(element);
            });
        database->create("units");
        manager = std::make_unique<UnitManager>(database.get());
        // The lambda reads the member at the time of the call, so a test moves time by assigning
        // to now.
        manager->set_clock([this] { return now; });
    }

    void TearDown() override
    {
        // Units go first: their probe destructors read descriptions that the database holds and
        // write to the log behind the global pointer.
        manager.reset();
        database.reset();
        g_unit_probe_log = nullptr;
        TempFolderVfsTest::TearDown();
    }

    void write_text(const std::string& path, const std::string& text)
    {
        std::filesystem::create_directories((root / path).parent_path());
        std::ofstream(root / path, std::ios::binary) << text;
    }

    Unit* spawn(const char* type, Vector3 position = {})
    {
        return manager->spawn(idstring(type), position, GQuat(), tvx::script::ScriptValue(), 0);
    }

    // Spawns and files the units as one update does.
    std::vector<Unit*> spawn_many(const char* type, int count)
    {
        // In spawn order, so index 0 is the oldest unit of its slot.
        std::vector<Unit*> out;
        for (int i = 0; i < count; ++i)
            out.push_back(spawn(type));
        return out;
    }

    // Compares addresses and does not read the unit, so it may be asked about one that is already
    // destroyed.
    bool alive(const Unit* unit) const
    {
        const auto& all = manager->all_units();
        return std::find(all.begin(), all.end(), unit) != all.end();
    }

    ProbeLog log;
    float now = 100.0f;
    std::unique_ptr<UnitDatabase> database;
    std::unique_ptr<UnitManager> manager;
};

TEST_F(UnitManagerTest, SpawnFilesTheUnitAndBadTypesGiveNull)
{
    Unit* unit = spawn("plain");
    ASSERT_NE(unit, nullptr);
    EXPECT_EQ(unit->name, idstring("plain"));
    EXPECT_EQ(unit->slot(), 3);
    // Filed at once, without waiting for an update. The entry left in the queue below must not
    // file the unit a second time, so the count is still 1 after update().
    EXPECT_EQ(manager->slot(3).count(), 1);
    EXPECT_EQ(unit->link_value(Unit::link_slot), 3);
    EXPECT_FLOAT_EQ(unit->slot_time(), 100.0f);
    EXPECT_EQ(manager->enabled_units().size(), 1u);
    // Nothing asks for per-frame work: out of the update list.
    EXPECT_TRUE(manager->update_list().empty());
    EXPECT_EQ(manager->reslot_queue_size(), 1u);
    manager->update();
    EXPECT_EQ(manager->slot(3).count(), 1);

    // A type refused for its file is reported once, however often it is
    // asked for; a name no type has is only the caller's question and is
    // kept, not reported.
    struct Case
    {
        const char* type;
        const char* problem;
        std::size_t reported;
    };
    const Case cases[] = {
        {"missing", "no unit type 'missing'", 0},
        {"no_model", "units\\u_test.xml: unit type 'no_model' names no scene model", 1},
        {"lost_model", "units\\u_test.xml: unit type 'lost_model': scene model 'models\\gone.xml' not found",
         1},
    };
    // Listens through both rounds: the second request for a refused type adds no report, though
    // problems() ends with the note again. The total of 2 is one each for 'no_model' and
    // 'lost_model'.
    ProblemCapture capture;
    for (int round = 0; round < 2; ++round)
        for (const Case& c : cases) {
            EXPECT_EQ(spawn(c.type), nullptr) << c.type;
            EXPECT_EQ(manager->factory().problems().back(), c.problem);
            EXPECT_EQ(capture.count(c.problem), c.reported) << c.type << "\n" << capture.text();
        }
    EXPECT_EQ(capture.reported.size(), 2u) << capture.text();
    EXPECT_EQ(manager->all_units().size(), 1u);
}

TEST_F(UnitManagerTest, SlotPolicies)
{
    struct Case
    {
        const char* name;
        std::function<void(UnitManager&)> policy;
        int enabled_units;
        int disabled_units;
        float update_time;
        int expected_left;
        // Indexes (in spawn order, disabled ones last) that must survive.
        std::vector<int> survivors;
    };
    // The oldest units go first: of five with a limit of 3, indexes 0 and 1 are deleted. A
    // disabled unit goes before the enabled ones, even if it is the newest. A timed unit is due at
    // exactly its age, so 10 seconds from 100.0 spare it at 109.9 and take it at 110.0.
    const Case cases[] = {
        {"limited 3 of 5", [](UnitManager& m) { m.set_slot_limited(3, 3); }, 5, 0, 100.0f, 3, {2, 3, 4}},
        {"limit 0", [](UnitManager& m) { m.set_slot_limited(3, 0); }, 4, 0, 100.0f, 0, {}},
        {"disabled go first", [](UnitManager& m) { m.set_slot_limited(3, 2); }, 2, 1, 100.0f, 2, {0, 1}},
        {"timed, not yet", [](UnitManager& m) { m.set_slot_timed(3, 10.0f); }, 2, 0, 109.9f, 2, {0, 1}},
        {"timed, due", [](UnitManager& m) { m.set_slot_timed(3, 10.0f); }, 2, 0, 110.0f, 0, {}},
        {"infinite",
         [](UnitManager& m) {
             // The limit of 1 would leave one unit; going back to infinite before the update
             // cancels it.
             m.set_slot_limited(3, 1);
             m.set_slot_infinite(3);
         },
         4,
         0,
         100.0f,
         4,
         {0, 1, 2, 3}},
        {"bad slot ignored",
         [](UnitManager& m) {
             // Slots run from 0 to 63, and a policy for one outside is dropped without touching
             // slot 3.
             m.set_slot_limited(64, 0);
             m.set_slot_limited(-1, 0);
         },
         2,
         0,
         100.0f,
         2,
         {0, 1}},
        {"second call replaces",
         [](UnitManager& m) {
             // With the first limit still in force nothing would be left; with the second one,
             // three units lose just the oldest.
             m.set_slot_limited(3, 0);
             m.set_slot_limited(3, 2);
         },
         3,
         0,
         100.0f,
         2,
         {1, 2}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Units and policies of the row before would otherwise count in this one. Time goes back
        // to 100 before the spawn, because a unit's slot time is taken from the clock as it is
        // filed.
        manager->delete_all();
        for (int s = 0; s < UnitManager::slot_count; ++s)
            manager->set_slot_infinite(s);
        now = 100.0f;
        std::vector<Unit*> units = spawn_many("plain", c.enabled_units + c.disabled_units);
        for (int i = c.enabled_units; i < c.enabled_units + c.disabled_units; ++i)
            units[i]->set_enabled(false);
        c.policy(*manager);
        EXPECT_EQ(manager->slot(3).count(), c.enabled_units + c.disabled_units)
            << "policies wait for the update";
        now = c.update_time;
        manager->update();
        EXPECT_EQ(manager->slot(3).count(), c.expected_left);
        EXPECT_EQ(static_cast<int>(manager->all_units().size()), c.expected_left);
        for (int index : c.survivors)
            EXPECT_TRUE(alive(units[index])) << "unit " << index;
    }
}

TEST_F(UnitManagerTest, TimedAndLimitedActInOrderAndRefilingRestartsTheTime)
{
    // Timed runs before the limit, and the limit counts what is left. At 110 the first unit is due
    // and goes; four remain, two too many, so old_units[1] and newer[0] follow.
    manager->set_slot_timed_limited(3, 10.0f, 2);
    std::vector<Unit*> old_units = spawn_many("plain", 2);
    now = 105.0f;
    // Going off and on files the unit again with time 105. It is still ahead of the three spawned
    // next, so it is the first the limit takes.
    old_units[1]->set_enabled(false);
    old_units[1]->set_enabled(true);
    std::vector<Unit*> newer = spawn_many("plain", 3);
    now = 110.0f;
    manager->update();
    // The first is 10 seconds in its slot; the second was filed again at 105.
    // Then the limit takes the oldest until 2 remain.
    EXPECT_FALSE(alive(old_units[0]));
    EXPECT_FALSE(alive(old_units[1]));
    EXPECT_FALSE(alive(newer[0]));
    EXPECT_TRUE(alive(newer[1]));
    EXPECT_TRUE(alive(newer[2]));
}

TEST_F(UnitManagerTest, DualLimitCountsTheOtherSlotAndDeletesOnlyItsOwn)
{
    const std::vector<Unit*> a = spawn_many("plain", 6);
    const std::vector<Unit*> b = spawn_many("other", 7);
    // Slots 3 and 4 hold 6 + 7 = 13, three over the limit of 10. The three come out of slot 3, the
    // first one named, oldest first: a[0] to a[2].
    manager->set_slot_dual_limited(3, 4, 10);
    manager->set_slot_dual_limited(5, 99, 0);
    manager->update();
    EXPECT_EQ(manager->slot(3).count(), 3);
    EXPECT_EQ(manager->slot(4).count(), 7);
    EXPECT_TRUE(alive(a[3]));
    EXPECT_FALSE(alive(a[2]));
}

TEST_F(UnitManagerTest, AClientDeletesNothingAndAsksOnce)
{
    KeepingDeleter client;
    manager->set_deleter(&client);
    spawn_many("plain", 5);
    // All five units are due at 0 seconds, and four are over the limit as well. The deleter does
    // not remove the unit, so the manager must stop after one request: looping until the slot is
    // short enough would not end.
    manager->set_slot_timed_limited(3, 0.0f, 1);
    manager->update();
    EXPECT_EQ(client.asked, 1);
    EXPECT_EQ(manager->slot(3).count(), 5);
}

TEST_F(UnitManagerTest, ListingsAndSizes)
{
    std::vector<Unit*> units = spawn_many("plain", 3);
    Unit* other = spawn("other");
    units[0]->set_enabled(false);
    EXPECT_EQ(manager->slot_size(UnitManager::all_slots), 4);
    EXPECT_EQ(manager->slot_size(std::uint64_t(1) << 4), 1);
    // Slots are listed from the lowest up, and within a slot the newest unit comes first. The
    // disabled units[0] is missing here and included by collect_units below.
    const std::vector<Unit*> enabled = manager->collect_enabled_units(UnitManager::all_slots);
    EXPECT_EQ(enabled, (std::vector<Unit*>{units[2], units[1], other}));
    const std::vector<Unit*> every = manager->collect_units(std::uint64_t(1) << 3);
    EXPECT_EQ(every, (std::vector<Unit*>{units[2], units[1], units[0]}));
    // A changed slot counts in the old one until the update moves it.
    units[1]->set_slot(4);
    EXPECT_EQ(manager->slot_size(std::uint64_t(1) << 3), 3);
    manager->update();
    EXPECT_EQ(manager->slot_size(std::uint64_t(1) << 3), 2);
    EXPECT_EQ(manager->slot_size(std::uint64_t(1) << 4), 2);
}

TEST_F(UnitManagerTest, ReslotQueueEntries)
{
    Unit* unit = spawn("plain");
    manager->update();
    unit->set_slot(4);
    unit->set_slot(3);
    unit->set_slot(4);
    // Changes are queued one by one and not merged, even where they cancel out. After the update
    // the unit is in slot 4, and there just once.
    EXPECT_EQ(manager->reslot_queue_size(), 3u);
    manager->update();
    EXPECT_EQ(manager->slot(4).count(), 1);
    EXPECT_EQ(manager->slot(3).count(), 0);
    // A removed unit leaves the queue; a slot past 63 files it nowhere.
    unit->set_slot(70);
    manager->update();
    EXPECT_EQ(manager->slot_size(UnitManager::all_slots), 0);
    Unit* queued = spawn("plain");
    EXPECT_EQ(manager->reslot_queue_size(), 1u);
    // The queue entry has to go with the unit, or the next update would work on a destroyed one.
    manager->delete_unit(*queued);
    EXPECT_EQ(manager->reslot_queue_size(), 0u);
    manager->delete_unit(*unit);
    EXPECT_TRUE(manager->all_units().empty());
}

TEST_F(UnitManagerTest, DeletionDuringUpdatesHappensOnceAfterThePass)
{
    struct Case
    {
        const char* name;
        bool twice;
        bool in_pre_update;
    };
    const Case cases[] = {{"self, pre-update", false, true},
                          {"self twice, pre-update", true, true},
                          {"self, linked, update", false, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        manager->delete_all();
        log.events.clear();
        Unit* parent = spawn("busy");
        Unit* unit = spawn("busy");
        // Units without a parent are updated in pre_update() and linked ones in update(), so the
        // link decides which pass the deletion falls into.
        if (!c.in_pre_update)
            unit->link_to(parent);
        int deletions = 0;
        log.on_update = [&](Unit& updated) {
            if (&updated != unit)
                return;
            // This marks the unit and leaves it whole: its name and its place in the list are
            // checked right after. A second call for a marked unit changes nothing.
            manager->delete_unit(updated);
            if (c.twice)
                manager->delete_unit(updated);
            // Still whole until the pass ends.
            EXPECT_EQ(updated.name, idstring("busy"));
            EXPECT_TRUE(alive(&updated));
        };
        log.on_destroy = [&](Unit&) { ++deletions; };
        if (c.in_pre_update)
            manager->pre_update();
        else
            manager->update();
        // Both callbacks refer to variables of this round. Left in place, on_destroy would be
        // called by the delete_all of the next round, when those are gone.
        log.on_update = nullptr;
        log.on_destroy = nullptr;
        EXPECT_EQ(deletions, 1);
        EXPECT_FALSE(alive(unit));
        EXPECT_TRUE(alive(parent));
        EXPECT_EQ(manager->update_list().size(), 1u);
    }
}

TEST_F(UnitManagerTest, DeletingAnotherUnitDuringUpdateSkipsItsUpdate)
{
    Unit* first = spawn("busy");
    Unit* second = spawn("busy");
    second->name = idstring("second");
    log.on_update = [&](Unit& updated) {
        if (&updated == first)
            manager->delete_unit(*second);
    };
    // The first unit spawned is updated first. It dooms the second, whose update is skipped and
    // whose extension is destroyed when the pass ends.
    manager->pre_update();
    EXPECT_EQ(log.events,
              std::vector<std::string>({"create brain", "create brain", "update busy", "destroy brain"}));
    EXPECT_FALSE(alive(second));
    EXPECT_TRUE(alive(first));
}

TEST_F(UnitManagerTest, DeleteAllFromAnUpdateWaitsForThePass)
{
    std::vector<Unit*> units = spawn_many("busy", 3);
    int updates = 0;
    log.on_update = [&](Unit&) {
        ++updates;
        manager->delete_all();
    };
    manager->pre_update();
    log.on_update = nullptr;
    // The first update dooms every unit; the others are skipped.
    EXPECT_EQ(updates, 1);
    EXPECT_TRUE(manager->all_units().empty());
    EXPECT_TRUE(manager->update_list().empty());
    EXPECT_EQ(std::count(log.events.begin(), log.events.end(), "destroy brain"), 3);
}

TEST_F(UnitManagerTest, DestructionCallbacksDuringDeleteAllAreHarmless)
{
    spawn_many("busy", 3);
    // What a destruction callback can still reach: the unit going and the
    // units the manager lists.
    log.on_destroy = [&](Unit& going) {
        // The unit is already on its way out, so asking again must do nothing; the same holds for
        // the nested delete_all. Three units give three 'destroy brain' entries, not more.
        manager->delete_unit(going);
        for (Unit* other : manager->all_units())
            manager->delete_unit(*other);
        manager->delete_all();
    };
    manager->delete_all();
    log.on_destroy = nullptr;
    EXPECT_TRUE(manager->all_units().empty());
    EXPECT_EQ(std::count(log.events.begin(), log.events.end(), "destroy brain"), 3);
}

TEST_F(UnitManagerTest, AnUnmanagedUnitLeavesEveryListAndIsDestroyedOnce)
{
    enum class Ending
    {
        delete_unit,
        delete_unit_during_a_pass,
        delete_all,
        manager_goes,
    };
    const struct
    {
        const char* name;
        Ending ending;
    } cases[] = {
        {"deleted", Ending::delete_unit},
        {"deleted during another unit's update", Ending::delete_unit_during_a_pass},
        {"every unit deleted", Ending::delete_all},
        {"the manager goes", Ending::manager_goes},
    };
    // Reads the log since its last clearing, one 'destroy brain' per destroyed unit, as 'busy' has
    // a single extension.
    const auto destroyed = [&] { return std::count(log.events.begin(), log.events.end(), "destroy brain"); };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        manager->delete_all();
        // The units of the round before write their entries during delete_all, so the log is
        // cleared after it.
        log.events.clear();
        Unit* kept = spawn("busy");
        Unit* other = spawn("busy");
        // Unmanaging takes the unit out of the lists but leaves it in the manager's keeping. The
        // second call must find nothing left to do, or the unit could be kept twice and destroyed
        // twice.
        manager->unmanage_unit(*kept);
        manager->unmanage_unit(*kept);
        EXPECT_TRUE(kept->removed());
        EXPECT_TRUE(manager->keeps_unmanaged(*kept));
        EXPECT_FALSE(alive(kept));
        EXPECT_EQ(manager->slot_size(UnitManager::all_slots), 1);
        EXPECT_EQ(manager->collect_units(UnitManager::all_slots), std::vector<Unit*>{other});
        // Switching it off and on files it nowhere again.
        kept->set_enabled(false);
        kept->set_enabled(true);
        EXPECT_EQ(manager->enabled_units(), std::vector<Unit*>{other});
        EXPECT_EQ(manager->update_list(), std::vector<Unit*>{other});
        manager->pre_update();
        EXPECT_EQ(std::count(log.events.begin(), log.events.end(), "update busy"), 1)
            << "only the managed unit";
        EXPECT_EQ(destroyed(), 0);

        switch (c.ending) {
        case Ending::delete_unit:
            manager->delete_unit(*kept);
            break;
        case Ending::delete_unit_during_a_pass:
            // The callback runs for 'other', the unit still updated, and deletes the unmanaged one
            // while the pass is under way.
            log.on_update = [&](Unit&) { manager->delete_unit(*kept); };
            manager->pre_update();
            log.on_update = nullptr;
            break;
        case Ending::delete_all:
            manager->delete_all();
            break;
        case Ending::manager_goes:
            manager.reset();
            break;
        }
        const bool all_gone = c.ending == Ending::delete_all || c.ending == Ending::manager_goes;
        EXPECT_EQ(destroyed(), all_gone ? 2 : 1);
        if (manager == nullptr) {
            manager = std::make_unique<UnitManager>(database.get());
            manager->set_clock([this] { return now; });
            continue;
        }
        EXPECT_EQ(alive(other), !all_gone);
        manager->delete_all();
        EXPECT_EQ(destroyed(), 2) << "none destroyed twice";
    }
}

// A library's state of a unit, counting the instances alive.
class ManagerTestComponent : public tvx::UnitComponent
{
  public:
    // Holds a reference to a counter that lives in the test, so the components must be gone before
    // it is; a round ends with the count at 0.
    explicit ManagerTestComponent(int& live) : live_(live) { ++live_; }
    ~ManagerTestComponent() override { --live_; }

  private:
    int& live_;
};

TEST_F(UnitManagerTest, AUnitsComponentsGoWithTheUnitHoweverItGoes)
{
    enum class Ending
    {
        delete_unit,
        delete_itself_during_its_update,
        delete_unit_during_another_update,
        delete_all,
        manager_goes,
    };
    const struct
    {
        const char* name;
        Ending ending;
    } cases[] = {
        {"deleted", Ending::delete_unit},
        {"deleting itself in its update", Ending::delete_itself_during_its_update},
        {"deleted during another unit's update", Ending::delete_unit_during_another_update},
        {"every unit deleted", Ending::delete_all},
        {"the manager goes", Ending::manager_goes},
    };
    const tvx::UnitComponentKey first_key = tvx::UnitComponentKey::of("manager_test_first");
    const tvx::UnitComponentKey second_key = tvx::UnitComponentKey::of("manager_test_second");
    EXPECT_EQ(tvx::UnitComponentKey::of("manager_test_first").index(), first_key.index());
    EXPECT_NE(first_key.index(), second_key.index());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        manager->delete_all();
        int live = 0;
        Unit* going = spawn("busy");
        Unit* staying = spawn("busy");
        going->components().set(second_key, std::make_unique<ManagerTestComponent>(live));
        going->components().set(first_key, std::make_unique<ManagerTestComponent>(live));
        staying->components().set(first_key, std::make_unique<ManagerTestComponent>(live));
        ASSERT_EQ(live, 3);
        EXPECT_EQ(going->components().count(), 2u);
        // Replacing a component destroys the one it replaces.
        staying->components().set(first_key, std::make_unique<ManagerTestComponent>(live));
        // The new component counts before the old one goes: 3 to 4 and back to 3.
        EXPECT_EQ(live, 3);

        switch (c.ending) {
        case Ending::delete_unit:
            manager->delete_unit(*going);
            break;
        case Ending::delete_itself_during_its_update:
            log.on_update = [&](Unit& updated) {
                if (&updated == going)
                    manager->delete_unit(updated);
            };
            manager->pre_update();
            log.on_update = nullptr;
            break;
        case Ending::delete_unit_during_another_update:
            log.on_update = [&](Unit& updated) {
                if (&updated == staying)
                    manager->delete_unit(*going);
            };
            manager->pre_update();
            log.on_update = nullptr;
            break;
        case Ending::delete_all:
            manager->delete_all();
            break;
        case Ending::manager_goes:
            manager.reset();
            break;
        }
        const bool all_gone = c.ending == Ending::delete_all || c.ending == Ending::manager_goes;
        // 'going' had two components and 'staying' has one, so one is left unless both units are
        // gone.
        EXPECT_EQ(live, all_gone ? 0 : 1);
        if (manager == nullptr) {
            manager = std::make_unique<UnitManager>(database.get());
            manager->set_clock([this] { return now; });
        }
        if (all_gone)
            continue;
        EXPECT_FALSE(alive(going));
        ASSERT_TRUE(alive(staying));
        EXPECT_NE(staying->components().find(first_key), nullptr);
        EXPECT_EQ(staying->components().find(second_key), nullptr);
        manager->delete_all();
        EXPECT_EQ(live, 0);
    }
}

TEST_F(UnitManagerTest, LinkedUnitsUpdateAfterTheirParent)
{
    // The child is spawned first so that the list starts in the wrong order for a linked pair;
    // link_to has to move it behind its parent.
    Unit* child = spawn("busy");
    child->name = idstring("child");
    Unit* parent = spawn("busy");
    parent->name = idstring("parent");
    EXPECT_EQ(manager->update_list(), (std::vector<Unit*>{child, parent}));
    child->link_to(parent);
    EXPECT_EQ(manager->update_list(), (std::vector<Unit*>{parent, child}));
    log.events.clear();
    manager->pre_update();
    EXPECT_EQ(log.events, std::vector<std::string>{"update parent"});
    log.events.clear();
    manager->update();
    EXPECT_EQ(log.events, std::vector<std::string>{"update child"});
    // A cycle is refused.
    parent->link_to(child);
    EXPECT_EQ(parent->parent(), nullptr);
    // Deleting a parent frees the child instead of taking it along.
    manager->delete_unit(*parent);
    EXPECT_EQ(child->parent(), nullptr);
}

TEST_F(UnitManagerTest, ExtensionsAreMadeAndDestroyedByPass)
{
    Unit* unit = spawn("passes");
    ASSERT_NE(unit, nullptr);
    // The file lists late, early, middle and never. Extensions are made by pass, 0 to 2, yet
    // numbered in file order, so extension(0) is 'late'. Nothing is made for pass 9, which leaves
    // three.
    EXPECT_EQ(log.events, std::vector<std::string>({"create early", "create middle", "create late"}));
    ASSERT_EQ(unit->num_extensions(), 3);
    EXPECT_EQ(unit->extension(0)->description()->name(), idstring("late"));
    EXPECT_EQ(unit->extension(2)->description()->name(), idstring("middle"));
    EXPECT_FALSE(unit->extensions_need_update());
    log.events.clear();
    manager->delete_unit(*unit);
    // Destruction also runs from the lowest pass up; it is not creation undone backwards.
    EXPECT_EQ(log.events, std::vector<std::string>({"destroy early", "destroy middle", "destroy late"}));
}

// A mover that goes wherever it is asked to, through nothing at all.
class ManagerTestFollowMover : public tvx::Mover
{
  public:
    ManagerTestFollowMover(tvx::Unit* unit, const Vector3& at) : Mover(tvx::CapsuleMoverData(), unit, at) {}
    bool find_free_position(float, Vector3* out) override
    {
        if (out != nullptr)
            *out = position;
        return true;
    }
    bool is_on_floor() const override { return true; }
    // Takes the displacement in full, so a unit's position after an update shows exactly what push
    // it was given.
    void update(float, const Vector3& displacement, const tvx::GQuat& q) override
    {
        position += displacement;
        rotation = q;
    }
};

void give_follow_mover(Unit& unit)
{
    unit.add_mover(std::make_unique<ManagerTestFollowMover>(&unit, unit.position()), 0.0f);
}

TEST_F(UnitManagerTest, RoundRobinAndSeparation)
{
    std::vector<Unit*> units = spawn_many("plain", 3);
    manager->update();
    // 20 visits over three units: 1, 2, 0, ... ending at index 2.
    EXPECT_EQ(manager->round_robin_cursor(), 20u % 3u);
    manager->update();
    // The cursor carries over between updates: another 20 visits make 40, and 40 % 3 is 1.
    EXPECT_EQ(manager->round_robin_cursor(), 40u % 3u);

    manager->delete_all();
    Unit* a = spawn("plain", Vector3{0.0f, 0.0f, 0.0f});
    Unit* b = spawn("plain", Vector3{50.0f, 0.0f, 0.0f});
    give_follow_mover(*a);
    give_follow_mover(*b);
    // The movers were added after the spawn, so the units work out anew whether they need updates.
    a->refresh_update_flags();
    b->refresh_update_flags();
    manager->update();
    // The units stand 50 apart and end 160 apart. Both give way by half of the missing 110, so a
    // goes from 0 to -55 and b from 50 to 105.
    EXPECT_FLOAT_EQ(a->position().x, -55.0f);
    EXPECT_FLOAT_EQ(b->position().x, 105.0f);

    manager->delete_all();
    // Two units on one point give no direction to push in. The checks leave the amount open: the
    // height stays at 7, and the moves along x cancel out, so the sum is still 5 + 5 = 10.
    Unit* c = spawn("plain", Vector3{5.0f, 5.0f, 7.0f});
    Unit* d = spawn("plain", Vector3{5.0f, 5.0f, 7.0f});
    give_follow_mover(*c);
    give_follow_mover(*d);
    c->refresh_update_flags();
    d->refresh_update_flags();
    manager->update();
    EXPECT_FLOAT_EQ(c->position().z, 7.0f);
    EXPECT_FLOAT_EQ(d->position().z, 7.0f);
    EXPECT_FLOAT_EQ(c->position().x + d->position().x, 10.0f);
    EXPECT_LE(d->position().x - 5.0f, 160.0f);
}

TEST_F(UnitManagerTest, PreloadingFollowsDependenciesAndStopsOnCycles)
{
    tvx::UnitFactory& factory = manager->factory();
    // dep_a leads to dep_b and back to dep_a. The flags show that both were reached, and returning
    // at all shows that the cycle was cut.
    factory.preload_unit(idstring("dep_a"), true);
    EXPECT_TRUE(database->get_unit_data(idstring("dep_a"))->preloaded);
    EXPECT_TRUE(database->get_unit_data(idstring("dep_b"))->preloaded);
    EXPECT_TRUE(database->get_unit_data(idstring("dep_b"))->textures_loaded);
    factory.unload_textures(idstring("dep_b"));
    EXPECT_FALSE(database->get_unit_data(idstring("dep_b"))->textures_loaded);
    factory.load_textures(idstring("dep_b"));
    EXPECT_TRUE(database->get_unit_data(idstring("dep_b"))->textures_loaded);
    // 'plain' was not preloaded, so loading its textures does nothing.
    factory.load_textures(idstring("plain"));
    EXPECT_FALSE(database->get_unit_data(idstring("plain"))->textures_loaded);
    // Clearing the manager also resets the marks in the database, which lives on.
    manager->clear();
    EXPECT_FALSE(database->get_unit_data(idstring("dep_a"))->preloaded);
}

// An instance whose animator binds nothing: it only carries the mixer.
struct AnimatedTestModel : tvx::NullUnitModel
{
    AnimatedTestModel(const Vector3& position, const GQuat& rotation, tvx::animation::AnimationSet& set)
        : NullUnitModel(position, rotation), animator_(std::make_unique<tvx::animation::Animator>(set))
    {}
    tvx::animation::Animator* animator() const override { return animator_.get(); }

    std::unique_ptr<tvx::animation::Animator> animator_;
};

// Builds animated instances and records what the factory asks of it.
class RecordingModelLoader : public tvx::UnitModelLoader
{
  public:
    RecordingModelLoader() : set(files) { set.animatable_set = &bones; }

    std::unique_ptr<tvx::UnitModel> load(const std::string& model_file, const Vector3& position,
                                         const GQuat& rotation, const std::string&,
                                         const std::string&) override
    {
        if (model_file.empty())
            return nullptr;
        // A scene model whose body cannot be made fails its build.
        if (model_file == "models\\broken.xml")
            throw std::runtime_error("Mass properties not valid to create rigid body");
        return std::make_unique<AnimatedTestModel>(position, rotation, set);
    }
    void preload(const std::string& model_file, const std::string&, bool with_textures,
                 const std::string& type_name) override
    {
        // One line per call, for example 'dep_b with textures models\box.xml'.
        preloads.push_back(type_name + (with_textures ? " with textures" : "") + " " + model_file);
    }
    void release_instance(std::unique_ptr<tvx::UnitModel> instance) override
    {
        ++released;
        instance.reset();
    }

    // Order matters: set is constructed from files, so files has to be declared first. set also
    // points at bones, a member, so the loader must stay at one address.
    tvx::AnimationFileCache files;
    tvx::animation::AnimatableSet bones;
    tvx::animation::AnimationSet set;
    std::vector<std::string> preloads;
    int released = 0;
};

// A silent device that records the banks it is asked to make resident.
struct BankRecordingDevice : tvx::NilSoundDevice
{
    void add_soundbank(idstring bank) override { banks.push_back(bank.str()); }
    std::vector<std::string> banks;
};

// An extension kind whose extensions cannot be made.
class FailingDescription : public UE_Description
{
  public:
    // Valid, so the database keeps it in the type; the failure comes when a unit is spawned.
    FailingDescription() { set_valid(true); }
    std::unique_ptr<UnitExtension> create_extension(Unit*) const override
    {
        throw std::runtime_error("no extension today");
    }
};

class UnitFactoryTest : public UnitManagerTest
{
  protected:
    void SetUp() override
    {
        UnitManagerTest::SetUp();
        if (IsSkipped())
            return;
        // The base has read its folder already. The new kind must be registered before load_file,
        // or <failing/> would be unknown and 'doomed' would spawn.
        database->extension_factory().register_creator(
            idstring("failing"),
            [](const XMLNode&, UnitExtensionFactory&) -> std::unique_ptr<UE_Description> {
                return std::make_unique<FailingDescription>();
            });
        write_text("units/u_factory.xml", R"(<units>
  <unit name='scaled' skeleton_scale='2.5'><model file='models\box.xml'/>
    <sounds><soundbank name='steps'/><soundbank name='voice'/></sounds></unit>
  <unit name='unscaled'><model file='models\box.xml'/></unit>
  <unit name='doomed'><model file='models\box.xml'/><failing/></unit>
  <unit name='broken'><model file='models\broken.xml'/></unit>
</units>)");
        database->load_file("units/u_factory.xml");
        auto made = std::make_unique<RecordingModelLoader>();
        // The factory takes ownership in the next statement; this pointer only looks on and is
        // good for as long as the factory keeps the loader.
        loader = made.get();
        manager->factory().set_loader(std::move(made));
        tvx::UnitServices services;
        services.timers = tvx::TimerManager::instance();
        services.sounds = [this]() -> tvx::SoundDevice* { return &sounds; };
        manager->factory().set_services(services);
        manager->factory().set_texture_listener([this](idstring type, bool loaded) {
            told.push_back(type.str() + (loaded ? " loaded" : " released"));
        });
    }

    void TearDown() override
    {
        // loader, sounds and told belong to this class and are destroyed before the base's
        // members, so the manager that uses them goes first. The base then resets an empty
        // pointer, which does nothing.
        manager.reset();
        UnitManagerTest::TearDown();
    }

    RecordingModelLoader* loader = nullptr;
    BankRecordingDevice sounds;
    std::vector<std::string> told;
};

TEST_F(UnitFactoryTest, SpawningScalesTheSkeletonAndMakesTheSoundBanksResident)
{
    struct Case
    {
        const char* type;
        float scale;
        std::vector<std::string> banks;
    };
    // 'unscaled' has neither the attribute nor a <sounds> element, which gives scale 1 and no
    // banks.
    const Case cases[] = {
        {"scaled", 2.5f, {"steps", "voice"}},
        {"unscaled", 1.0f, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        sounds.banks.clear();
        Unit* unit = spawn(c.type);
        ASSERT_NE(unit, nullptr);
        ASSERT_NE(unit->model_instance()->animator(), nullptr);
        EXPECT_FLOAT_EQ(unit->model_instance()->animator()->mixer().position_scale, c.scale);
        EXPECT_EQ(sounds.banks, c.banks);
        std::vector<std::string> recorded;
        for (idstring bank : unit->sound_banks)
            recorded.push_back(bank.str());
        EXPECT_EQ(recorded, c.banks);
    }
}

TEST_F(UnitFactoryTest, PreloadingTellsTheMassUnitsAndTheSoundDevice)
{
    tvx::UnitFactory& factory = manager->factory();
    // Without textures the listener hears nothing, but the sound banks are made resident all the
    // same. The second call asks for textures, which the first left out, so it does the work again
    // and tells the listener.
    factory.preload_unit(idstring("scaled"), false);
    EXPECT_TRUE(told.empty());
    EXPECT_EQ(sounds.banks, (std::vector<std::string>{"steps", "voice"}));

    sounds.banks.clear();
    factory.preload_unit(idstring("scaled"), true);
    EXPECT_EQ(told, std::vector<std::string>{"scaled loaded"});
    EXPECT_EQ(sounds.banks, (std::vector<std::string>{"steps", "voice"}));

    // Preloaded with textures already: a preload without them does nothing.
    told.clear();
    sounds.banks.clear();
    loader->preloads.clear();
    factory.preload_unit(idstring("scaled"), false);
    EXPECT_TRUE(told.empty());
    EXPECT_TRUE(sounds.banks.empty());
    EXPECT_TRUE(loader->preloads.empty());

    factory.unload_textures(idstring("scaled"));
    factory.load_textures(idstring("scaled"));
    EXPECT_EQ(told, (std::vector<std::string>{"scaled released", "scaled loaded"}));
}

TEST_F(UnitFactoryTest, ADependsOnCycleIsPreloadedOncePerTypeAndCall)
{
    manager->factory().preload_unit(idstring("dep_a"), true);
    // A type's dependency is loaded before the type itself, so dep_b comes first. Coming back to
    // dep_a ends the chain without a second entry.
    EXPECT_EQ(loader->preloads, (std::vector<std::string>{"dep_b with textures models\\box.xml",
                                                          "dep_a with textures models\\box.xml"}));
    EXPECT_EQ(told, (std::vector<std::string>{"dep_b loaded", "dep_a loaded"}));
}

// Preloading follows a depends-on chain 32 types below the first; the type
// one further is noted and not preloaded.
TEST_F(UnitFactoryTest, PreloadingFollowsDependsOnChainsThirtyTwoDeep)
{
    std::string units = "<units>";
    // Makes c0 to c33 with a limit of 32, each depending on the next. c33 names a c34 that does
    // not exist, but the chain stops at c33 and the note is about that type.
    for (int i = 0; i <= tvx::UnitFactory::max_preload_depth + 1; ++i)
        units += "<unit name='c" + std::to_string(i) + "'><model file='models\\box.xml'/><depends_on unit='c" +
                 std::to_string(i + 1) + "'/></unit>";
    write_text("units/u_chain.xml", units + "</units>");
    database->load_file("units/u_chain.xml");
    manager->factory().preload_unit(idstring("c0"), false);
    const auto last = std::to_string(tvx::UnitFactory::max_preload_depth);
    const auto past = std::to_string(tvx::UnitFactory::max_preload_depth + 1);
    EXPECT_EQ(loader->preloads.size(), std::size_t(tvx::UnitFactory::max_preload_depth + 1));
    EXPECT_TRUE(database->get_unit_data(idstring("c" + last))->preloaded);
    EXPECT_FALSE(database->get_unit_data(idstring("c" + past))->preloaded);
    ASSERT_FALSE(manager->factory().problems().empty());
    EXPECT_NE(manager->factory().problems().back().find("unit type 'c" + past + "': depends_on chain too long"),
              std::string::npos)
        << manager->factory().problems().back();
}

// A scene model that fails its build passes the error on as raised, and
// standard error names the unit type and the scene model it came from.
TEST_F(UnitFactoryTest, ABuildErrorPassesOnAndIsNamedByTypeAndSceneModel)
{
    // The path has a forward slash because load_file was given it that way; types read through
    // create are named with backslashes.
    const std::string named = "units/u_factory.xml: unit type 'broken': scene model 'models\\broken.xml' could "
                              "not be built: Mass properties not valid to create rigid body";
    ProblemCapture capture;
    // Caught by hand because the text of the error matters as well as its type; without an error,
    // ADD_FAILURE makes the test fail.
    try {
        spawn("broken");
        ADD_FAILURE() << "no error raised";
    } catch (const std::runtime_error& error) {
        EXPECT_EQ(std::string(error.what()), "Mass properties not valid to create rigid body");
    }
    EXPECT_EQ(capture.count(named), 1u) << capture.text();
    ASSERT_FALSE(manager->factory().problems().empty());
    EXPECT_EQ(manager->factory().problems().back(), named);
    EXPECT_TRUE(manager->all_units().empty());
    EXPECT_EQ(loader->released, 0);
    // The factory still makes other units.
    EXPECT_NE(spawn("unscaled"), nullptr);
}

TEST_F(UnitFactoryTest, AUnitThatCannotBeFinishedGoesBackWhole)
{
    EXPECT_THROW(spawn("doomed"), std::runtime_error);
    // The instance was made before the extension threw. It has to go back through the loader, and
    // the half-made unit must not be listed.
    EXPECT_EQ(loader->released, 1);
    EXPECT_TRUE(manager->all_units().empty());
    // The factory still makes other units.
    EXPECT_NE(spawn("unscaled"), nullptr);
}

} // namespace
