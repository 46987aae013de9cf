// Saving and loading the World's units through Save: what is captured, what
// a load removes and spawns, unit references, the handlers, and files that
// fail to write or read.
#include "network/support/one_body_model.h"
#include "save/save_game.h"

#include "physics/body_template.h"
#include "physics/mass_properties.h"
#include "physics/physic.h"
#include "render_setup/decal_database.h"
#include "scene/object3d.h"
#include "script/member_factory.h"
#include "script/script_map.h"
#include "script/script_vector.h"
#include "support/temp_folder_vfs_test.h"
#include "world/stats_blocks/stats_block.h"
#include "world/stats_blocks/stats_block_templates.h"
#include "world/systems/standard_world_systems.h"
#include "world/units/unit.h"
#include "world/units/unit_database.h"
#include "world/world.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <stdexcept>

namespace {

using tvx::KeyedScriptData;
using tvx::Save;
using tvx::Unit;
using tvx::script::idstring;
using tvx::script::ScriptValue;

// Asks the value's type for the part of its object that has T's class id and gives null when there
// is none. The static_cast fits only because the id has picked a T. Callers also pass void values,
// such as the parent of a crate that had none, and count on null for them.
template <class T> T* save_world_cast(const ScriptValue& value)
{
    auto* part = value.type()->cast_to_class_id(value.payload(), T::script_class_id);
    return part != nullptr ? static_cast<T*>(part) : nullptr;
}

// The script side of the probe extension: "save" puts the unit's health
// block, its health and the unit it is linked to into the unit's store;
// "load" takes them back and links the unit again.
class SaveWorldProbeHandler : public tvx::script::ScriptBound<SaveWorldProbeHandler>
{
  public:
    static constexpr std::uint32_t script_class_id = 0x5A7E0B01;
    static constexpr const char* script_class_name = "SaveWorldProbeHandler";
    static void register_members(tvx::script::MemberTable& table)
    {
        tvx::script::add_member(table, "save",
                                [](SaveWorldProbeHandler& h, ScriptValue data) { h.save(data); });
        tvx::script::add_member(table, "load",
                                [](SaveWorldProbeHandler& h, ScriptValue data) { h.load(data); });
    }

    explicit SaveWorldProbeHandler(Unit* unit) : unit_(unit) {}

    void save(const ScriptValue& value)
    {
        if (before_save)
            before_save(unit_);
        auto* data = save_world_cast<KeyedScriptData>(value);
        tvx::StatsBlock* health = unit_->statsblock(0);
        data->set(idstring("hp"), health->get_value(0));
        // hp is stored as a plain number but health as a reference to the block object, so one
        // save covers both a value and an object that must resolve again after a load.
        data->set(idstring("health"), ScriptValue(static_cast<tvx::script::LibraryHelper*>(health)));
        // Stored only for a linked unit. Without the key, load gets the void default and makes no
        // link.
        if (unit_->parent() != nullptr)
            data->set(idstring("parent"), unit_->parent()->script_value());
        ++saves;
    }

    void load(const ScriptValue& value)
    {
        if (before_load)
            before_load(unit_);
        auto* data = save_world_cast<KeyedScriptData>(value);
        // Set before the health reference below is read, so that a block resolving to this unit
        // already shows the saved number and not the one it was spawned with.
        unit_->statsblock(0)->set_value(0, data->load(idstring("hp"), ScriptValue()));
        const ScriptValue parent = data->load(idstring("parent"), ScriptValue());
        // The reference has to lead to a unit that is already spawned when this handler runs. The
        // link is then made from the parent's side, as in make_level.
        if (Unit* p = save_world_cast<Unit>(parent))
            p->link(unit_);
        const ScriptValue health = data->load(idstring("health"), ScriptValue());
        if (auto* block = save_world_cast<tvx::StatsBlock>(health))
            loaded_health.push_back(block->get_number(0));
        ++loads;
    }

    // Shared by the handlers of all units and kept when units are deleted, because a load replaces
    // the units and their handlers with new ones. SetUp clears them, so each test counts from
    // zero.
    static inline int saves = 0;
    static inline int loads = 0;
    static inline std::vector<float> loaded_health;
    // Run with the handler's unit first, when set.
    static inline std::function<void(Unit*)> before_save;
    static inline std::function<void(Unit*)> before_load;

  private:
    Unit* unit_;
};

// Holds the handler as a plain member, so the script value it hands out is valid only while this
// extension lives.
struct SaveWorldProbe : tvx::UnitExtension
{
    SaveWorldProbe(Unit* unit, const tvx::UE_Description* description)
        : UnitExtension(unit, description), handler(unit)
    {}
    ScriptValue script_value(const std::vector<ScriptValue>&) override
    {
        return ScriptValue(static_cast<tvx::script::LibraryHelper*>(&handler));
    }
    std::uint32_t class_id() const override { return 0x5A7E0B02; }
    SaveWorldProbeHandler handler;
};

struct SaveWorldProbeDescription : tvx::UE_Description
{
    // The creator in SetUp ignores its XML node, so there is nothing to check and the description
    // declares itself valid.
    SaveWorldProbeDescription() { set_valid(true); }
    std::unique_ptr<tvx::UnitExtension> create_extension(Unit* unit) const override
    {
        return std::make_unique<SaveWorldProbe>(unit, this);
    }
};

// A model with two constraints, "hinge" and "spring", both enabled when
// made.
class SaveWorldConstraintModel : public tvx::UnitModel
{
  public:
    SaveWorldConstraintModel(const tvx::Vector3& position, const tvx::GQuat& rotation)
    {
        position_ = position;
        rotation_ = rotation;
    }
    std::size_t num_constraints() const override { return names.size(); }
    idstring constraint_name(std::size_t index) const override
    {
        return index < names.size() ? names[index] : idstring();
    }
    // An unknown name throws std::out_of_range here, while enable_constraint and
    // disable_constraint would add it to the map.
    bool is_constraint_enabled(idstring name) const override { return enabled.at(name); }
    void enable_constraint(idstring name) override { enabled[name] = true; }
    void disable_constraint(idstring name) override { enabled[name] = false; }

    // The order here gives each constraint its index: hinge is 0 and spring is 1. The map is
    // looked up by name, so its own order has no effect on the indices.
    std::vector<idstring> names{idstring("hinge"), idstring("spring")};
    std::map<idstring, bool> enabled{{idstring("hinge"), true}, {idstring("spring"), true}};
};

class SaveWorldConstraintLoader : public tvx::NullUnitModelLoader
{
  public:
    // Ignores the file name, so each unit made with this loader gets the two constraints, whether
    // a test spawns it or a load brings it back.
    std::unique_ptr<tvx::UnitModel> load(const std::string&, const tvx::Vector3& position,
                                         const tvx::GQuat& rotation, const std::string&,
                                         const std::string&) override
    {
        return std::make_unique<SaveWorldConstraintModel>(position, rotation);
    }
};

// A World system that counts the World's resets of what lives only while
// the game runs.
struct SaveWorldResetProbe : tvx::WorldSystem
{
    using WorldSystem::WorldSystem;
    void reset_objects() override { ++resets; }
    static inline int resets = 0;
};

// A model with one dynamic body outside any physics world.
using SaveWorldBodyModel = test_support::OneBodyModel;

class SaveWorldBodyLoader : public tvx::NullUnitModelLoader
{
  public:
    std::unique_ptr<tvx::UnitModel> load(const std::string&, const tvx::Vector3&, const tvx::GQuat&,
                                         const std::string&, const std::string&) override
    {
        return std::make_unique<SaveWorldBodyModel>();
    }
};

// Builds a world with two unit types in a temporary folder and a Save bound to it through
// callbacks. Tests spawn a level, save it, change it and load it, then check what the handlers saw
// through the probe's static counters and the loaded_ members. A test that saves must set first
// beforehand, since the global save handler stores a reference to it.
class SaveGameWorldTest : public test_support::TempFolderVfsTest
{
  protected:
    void SetUp() override
    {
        TempFolderVfsTest::SetUp();
        // Googletest runs TearDown for a skipped test as well. The pointers are still null then,
        // and resetting a null unique_ptr does nothing.
        if (IsSkipped())
            return;
        SaveWorldProbeHandler::saves = 0;
        SaveWorldProbeHandler::loads = 0;
        SaveWorldProbeHandler::loaded_health.clear();
        SaveWorldProbeHandler::before_save = nullptr;
        SaveWorldProbeHandler::before_load = nullptr;
        write("models/box.xml", "<model/>");
        write("sb/sb_t.xml", "<t><block name='health'><var name='hp' type='number'/></block></t>");
        templates = std::make_unique<tvx::StatsBlockTemplateManager>(vfs.get(), "sb");
        body_templates = std::make_unique<tvx::BodyTemplateDatabase>();
        // Only crate has a network element, and with it the tests expect it to be saved, while
        // prop is left alone by a load. Crate also has the health block and save_probe, which
        // leads to SaveWorldProbe.
        write("units/u_save.xml", R"(<units>
  <unit name='crate' slot='2'><model file='models\box.xml'/><network sync='spawn'/>
    <stats name='health' block='health'/><save_probe/></unit>
  <unit name='prop' slot='3'><model file='models\box.xml'/></unit>
</units>)");
        std::filesystem::create_directories(root / "saves");
        database = std::make_unique<tvx::UnitDatabase>();
        // The templates and the save_probe creator have to be known before create reads the units,
        // because the crate's XML names both.
        database->set_statsblock_templates(templates.get());
        database->extension_factory().register_creator(
            idstring("save_probe"), [](const tvx::XMLNode&, tvx::UnitExtensionFactory&) {
                return std::unique_ptr<tvx::UE_Description>(new SaveWorldProbeDescription());
            });
        database->create("units");
        SaveWorldResetProbe::resets = 0;
        tvx::WorldSystemRegistry systems = tvx::standard_world_systems(tvx::DecalDatabase::instance());
        // Installs the probe only if the registry does not have that name yet. The systems go to
        // the World's constructor, so the probe has to be in before that.
        if (!systems.has("save_reset_probe"))
            systems.install("save_reset_probe", [](const tvx::WorldSystemServices& services) {
                return std::make_unique<SaveWorldResetProbe>(services);
            });
        world = std::make_unique<tvx::World>("", systems,
                                             tvx::WorldSetup{{.timers = tvx::TimerManager::instance()}});
        world->set_unit_database(database.get());
        Save::Services services;
        // Each service looks up its target when called instead of keeping a pointer from now. The
        // lambdas hold this, so save must not outlive the fixture.
        services.world = [this] { return world.get(); };
        services.call_global = [this](idstring name, const ScriptValue& data) { global(name, data); };
        services.file_system = [this] { return vfs.get(); };
        save = std::make_unique<Save>(services);
    }
    void TearDown() override
    {
        // The hooks may capture a test's locals by reference, and those are gone by now, so they
        // are dropped before the units are taken down.
        SaveWorldProbeHandler::before_save = nullptr;
        SaveWorldProbeHandler::before_load = nullptr;
        // Users go before what they use: Save reaches the world through its services, the world
        // was given the database, and the database was given the templates.
        save.reset();
        world.reset();
        database.reset();
        templates.reset();
        body_templates.reset();
        TempFolderVfsTest::TearDown();
    }
    // Creates the folders on the way. Binary mode matters for the cut save files, whose bytes must
    // reach the disk unchanged.
    void write(const std::string& path, const std::string& text)
    {
        std::filesystem::create_directories((root / path).parent_path());
        std::ofstream(root / path, std::ios::binary) << text;
    }
    std::string read_file(const std::string& path)
    {
        std::ifstream in(root / path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    // The main script's handlers: "save" stores the level and a vector
    // holding a map that holds the first crate; "load" keeps what came back.
    void global(idstring name, const ScriptValue& value)
    {
        auto* data = save_world_cast<KeyedScriptData>(value);
        if (name == idstring("save")) {
            // Thrown from inside the running save, which is how a test makes a save fail partway.
            if (fail_global_save)
                throw std::runtime_error("the save handler failed");
            data->set(idstring("level"), ScriptValue(3.0f));
            auto* map = new tvx::script::ScriptMap(true);
            map->insert(ScriptValue("leader"), first->script_value());
            auto* vector = new tvx::script::ScriptVector(true);
            vector->push_back(ScriptValue(static_cast<tvx::script::LibraryHelper*>(map)));
            data->set(idstring("squads"), ScriptValue(static_cast<tvx::script::LibraryHelper*>(vector)));
        } else if (name == idstring("load")) {
            loaded_level = data->load(idstring("level"), ScriptValue()).to_number();
            const ScriptValue squads = data->load(idstring("squads"), ScriptValue());
            auto* vector = save_world_cast<tvx::script::ScriptVector>(squads);
            // A lost vector or map falls through to void, so the leader check fails instead of the
            // handler reading through null.
            auto* map = vector ? save_world_cast<tvx::script::ScriptMap>(vector->get_at(0)) : nullptr;
            loaded_leader = map ? map->get_value(ScriptValue("leader")) : ScriptValue();
        }
    }

    // Gives null after a recorded failure, since EXPECT_NE does not stop the test. hp is used only
    // where the unit has a statistics block, so for a prop it has no effect.
    Unit* spawn(const char* type, tvx::Vector3 at, float hp = 0.0f)
    {
        Unit* unit = world->spawn_unit(idstring(type), at, {}, {});
        EXPECT_NE(unit, nullptr);
        if (unit != nullptr && unit->num_statsblocks() > 0)
            unit->statsblock(0)->set_number(0, hp);
        return unit;
    }
    // Keeps the order collect_units gives. Tests rely on it being the order of spawning when they
    // take crates[0] as the leader and crates[2] as the sleeper.
    std::vector<Unit*> units_of(const char* type)
    {
        std::vector<Unit*> out;
        for (Unit* unit : world->unit_manager().collect_units(tvx::UnitManager::all_slots))
            if (unit->name == idstring(type))
                out.push_back(unit);
        return out;
    }
    // A small level: a leader crate with an editor id, a crate linked to
    // it, a disabled crate and an unsynchronised prop.
    void make_level()
    {
        // The crates differ in place and health, so each can be told apart after a load.
        first = spawn("crate", {100.0f, 0.0f, 0.0f}, 75.0f);
        first->script_value().member(idstring("set_editor_id")).invoke({ScriptValue(10)});
        follower = spawn("crate", {0.0f, 200.0f, 0.0f}, 30.0f);
        first->link(follower);
        Unit* sleeper = spawn("crate", {0.0f, 0.0f, 300.0f}, 5.0f);
        sleeper->set_enabled(false);
        prop = spawn("prop", {7.0f, 7.0f, 7.0f});
        world->update_unit_manager();
    }

    std::unique_ptr<tvx::StatsBlockTemplateManager> templates;
    std::unique_ptr<tvx::BodyTemplateDatabase> body_templates;
    std::unique_ptr<tvx::UnitDatabase> database;
    std::unique_ptr<tvx::World> world;
    std::unique_ptr<Save> save;
    // Borrowed from the world. A load removes the crates and spawns new ones, so first and
    // follower must not be used after one; prop is left alone and stays valid.
    Unit* first = nullptr;
    Unit* prop = nullptr;
    Unit* follower = nullptr;
    bool fail_global_save = false;
    float loaded_level = 0.0f;
    ScriptValue loaded_leader;
};

TEST_F(SaveGameWorldTest, SavedUnitsComeBackWithTheirDataBlocksLinksAndReferences)
{
    make_level();
    ASSERT_TRUE(save->save("saves\\slot1.sav", ScriptValue()));
    EXPECT_EQ(SaveWorldProbeHandler::saves, 3);
    EXPECT_FALSE(std::filesystem::exists(root / "saves" / "slot1.sav.tmp"));

    // The level changes after the save: a crate goes, one comes, the leader
    // moves and is hurt.
    world->delete_unit(*follower);
    // The world now has three crates again, the same number as the save, so the places and health
    // values below, not the count, prove that they were replaced.
    spawn("crate", {9.0f, 9.0f, 9.0f}, 1.0f);
    first->set_position({555.0f, 0.0f, 0.0f});
    first->statsblock(0)->set_number(0, 1.0f);
    world->update_unit_manager();

    // load only notes the path, which pending_load shows. The file is read and the units are
    // replaced in process_pending_load, which clears the path again.
    save->load("saves\\slot1.sav");
    EXPECT_EQ(save->pending_load(), "saves\\slot1.sav");
    save->process_pending_load();
    world->update_unit_manager();
    EXPECT_EQ(save->last_error(), "");
    EXPECT_EQ(save->pending_load(), "");
    EXPECT_EQ(save->loading(), 0);

    std::vector<Unit*> crates = units_of("crate");
    ASSERT_EQ(crates.size(), 3u);
    struct Expected
    {
        tvx::Vector3 at;
        float hp;
        bool enabled;
        std::int32_t editor_id;
    };
    // In the order of spawning in make_level. -1 is the editor id of a crate that was given none.
    const Expected expected[] = {{{100.0f, 0.0f, 0.0f}, 75.0f, true, 10},
                                 {{0.0f, 200.0f, 0.0f}, 30.0f, true, -1},
                                 {{0.0f, 0.0f, 300.0f}, 5.0f, false, -1}};
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(crates[i]->world_position().x, expected[i].at.x) << i;
        EXPECT_EQ(crates[i]->world_position().y, expected[i].at.y) << i;
        EXPECT_EQ(crates[i]->world_position().z, expected[i].at.z) << i;
        EXPECT_EQ(crates[i]->statsblock(0)->get_number(0), expected[i].hp) << i;
        EXPECT_EQ(crates[i]->enabled(), expected[i].enabled) << i;
        EXPECT_EQ(crates[i]->editor_id, expected[i].editor_id) << i;
    }
    // The link is rebuilt between the new units, the statistics blocks came
    // back through the data, and the unsynchronised prop was left alone.
    EXPECT_EQ(crates[1]->parent(), crates[0]);
    // Sorted, so the check does not depend on the order in which the load handlers ran.
    std::sort(SaveWorldProbeHandler::loaded_health.begin(), SaveWorldProbeHandler::loaded_health.end());
    EXPECT_EQ(SaveWorldProbeHandler::loaded_health, (std::vector<float>{5.0f, 30.0f, 75.0f}));
    EXPECT_EQ(units_of("prop"), std::vector<Unit*>{prop});
    // References nested in the global data resolve to the new leader.
    EXPECT_EQ(loaded_level, 3.0f);
    EXPECT_EQ(save_world_cast<Unit>(loaded_leader), crates[0]);
}

TEST_F(SaveGameWorldTest, ACorruptOrCutSaveLeavesTheWorldAsItWas)
{
    make_level();
    ASSERT_TRUE(save->save("saves\\good.sav", ScriptValue(std::string("Level 3"))));
    const std::string good = read_file("saves/good.sav");
    // Makes the world differ from the file, which has three crates. If a broken file were applied
    // after all, the list of units would change.
    world->delete_unit(*units_of("crate")[2]);
    world->update_unit_manager();
    const std::vector<Unit*> before = world->unit_manager().collect_units(tvx::UnitManager::all_slots);

    // The second cut takes 30 bytes, more than the 27 of a trailer holding "Level 3" (7 for count
    // and key, 4 for the kind, 8 for the text, 8 for offset and magic), so it reaches the body as
    // well. The last one is a bare version number; its length is given because a plain string
    // would end at the first zero.
    const std::string broken[] = {good.substr(0, 40), good.substr(0, good.size() - 30),
                                  std::string("\x01\0\0\0", 4)};
    for (const std::string& bytes : broken) {
        write("saves/bad.sav", bytes);
        save->load("saves\\bad.sav");
        save->process_pending_load();
        world->update_unit_manager();
        EXPECT_NE(save->last_error().find("saves\\bad.sav"), std::string::npos) << save->last_error();
        // Cleared after a failure too, so the next call does not try the broken file again.
        EXPECT_EQ(save->pending_load(), "");
        EXPECT_EQ(world->unit_manager().collect_units(tvx::UnitManager::all_slots), before);
        EXPECT_EQ(SaveWorldProbeHandler::loads, 0);
        // Reading only its script data gives none, with the same report,
        // and does not stop the calling script.
        save->load("saves\\missing.sav");
        save->process_pending_load(); // clears the last report
        ASSERT_EQ(save->last_error(), "");
        // Starts as a number, so void afterwards can only come from the call.
        ScriptValue data(1.0f);
        EXPECT_NO_THROW(data = save->load_script_data("saves\\bad.sav"));
        EXPECT_TRUE(data.is_void());
        EXPECT_NE(save->last_error().find("saves\\bad.sav"), std::string::npos) << save->last_error();
        EXPECT_EQ(world->unit_manager().collect_units(tvx::UnitManager::all_slots), before);
    }
    // A missing file does nothing either.
    save->load("saves\\missing.sav");
    save->process_pending_load();
    EXPECT_EQ(world->unit_manager().collect_units(tvx::UnitManager::all_slots), before);

    EXPECT_EQ(save->load_info("saves\\good.sav").to_string(), "Level 3");
}

TEST_F(SaveGameWorldTest, AFailedSaveKeepsTheLastGoodFile)
{
    make_level();
    ASSERT_TRUE(save->save("saves\\slot.sav", ScriptValue()));
    const std::string good = read_file("saves/slot.sav");
    fail_global_save = true;
    // One more crate, so a file written by the second save would differ from the first one's
    // bytes.
    spawn("crate", {1.0f, 1.0f, 1.0f});
    EXPECT_THROW(save->save("saves\\slot.sav", ScriptValue()), std::runtime_error);
    EXPECT_EQ(read_file("saves/slot.sav"), good);
    EXPECT_FALSE(std::filesystem::exists(root / "saves" / "slot.sav.tmp"));
    EXPECT_NE(save->last_error().find("saves\\slot.sav"), std::string::npos);
}

TEST_F(SaveGameWorldTest, ScriptDataAndInfoAreReadWithoutTouchingTheWorld)
{
    make_level();
    ASSERT_TRUE(save->save("saves\\data.sav", ScriptValue()));
    // Holds the unit pointers, so the comparison at the end catches replaced units as well as
    // added or removed ones.
    const auto before = world->unit_manager().collect_units(tvx::UnitManager::all_slots);
    const ScriptValue data = save->load_script_data("saves\\data.sav");
    auto* keyed = save_world_cast<KeyedScriptData>(data);
    ASSERT_NE(keyed, nullptr);
    EXPECT_EQ(keyed->load(idstring("level"), ScriptValue()).to_number(), 3.0f);
    EXPECT_TRUE(save->load_info("saves\\data.sav").is_void());
    EXPECT_TRUE(save->load_script_data("saves\\none.sav").is_void());
    EXPECT_EQ(world->unit_manager().collect_units(tvx::UnitManager::all_slots), before);
}

TEST_F(SaveGameWorldTest, UnitValuesWriteTheSavedIdTheEditorIdOrThePlace)
{
    make_level();
    // Outside a save no unit has a saved id: an editor id is written, else
    // the slot, type and place, found again as the nearest unit of the type.
    auto* store = new tvx::MemoryDataStore();
    tvx::Archive out("units", store, 0, 0, true);
    save->write_unit_value(out, *first);
    save->write_unit_value(out, *follower);
    // Byte 0 is the kind, 1 for an editor id, and the id 10 fills bytes 1 to 4. The second value
    // starts at byte 5 with kind 2, its slot fills bytes 6 to 9, and the type name starts at 10
    // and ends with a zero, where the std::string made from it below stops.
    const std::vector<std::uint8_t> bytes(store->data(), store->data() + store->size());
    const std::vector<std::uint8_t> editor = {1, 10, 0, 0, 0};
    EXPECT_TRUE(std::equal(editor.begin(), editor.end(), bytes.begin()));
    EXPECT_EQ(bytes[5], 2);
    EXPECT_EQ(bytes[6], 2); // slot 2
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(bytes.data()) + 10), "crate");

    tvx::Archive in("units",
                    new tvx::ConstMemoryDataStore(bytes.data(), static_cast<std::uint32_t>(bytes.size())), 0,
                    static_cast<std::int64_t>(bytes.size()), false);
    // Read in the order written, as each call goes on where the last one stopped. The follower has
    // no editor id and is found by its place, 200 along y, where no other crate is.
    EXPECT_EQ(save_world_cast<Unit>(save->read_unit_value(in)), first);
    EXPECT_EQ(save_world_cast<Unit>(save->read_unit_value(in)), follower);
}

// Each constraint's enabled state is saved by its place in the unit's list
// and comes back on the loaded unit.
TEST_F(SaveGameWorldTest, ConstraintsComeBackEnabledOrDisabledAsSaved)
{
    // Set before spawning and still in place when the load spawns its units, so both the old and
    // the new crate have this model.
    world->unit_manager().factory().set_loader(std::make_unique<SaveWorldConstraintLoader>());
    Unit* crate = spawn("crate", {1.0f, 2.0f, 3.0f});
    // Needed by the global save handler, since this test does not use make_level.
    first = crate;
    auto* model = dynamic_cast<SaveWorldConstraintModel*>(crate->model_instance());
    ASSERT_NE(model, nullptr);
    // A new model starts with both enabled, so a disabled spring after the load can only come from
    // the file.
    model->disable_constraint(idstring("spring"));
    ASSERT_TRUE(save->save("saves\\gates.sav", ScriptValue()));

    save->load("saves\\gates.sav");
    save->process_pending_load();
    world->update_unit_manager();
    EXPECT_EQ(save->last_error(), "");
    const std::vector<Unit*> crates = units_of("crate");
    ASSERT_EQ(crates.size(), 1u);
    auto* loaded = dynamic_cast<SaveWorldConstraintModel*>(crates[0]->model_instance());
    ASSERT_NE(loaded, nullptr);
    EXPECT_TRUE(loaded->enabled.at(idstring("hinge")));
    EXPECT_FALSE(loaded->enabled.at(idstring("spring")));
}

TEST_F(SaveGameWorldTest, ADetachedUnitIsNotSavedButALoadRemovesIt)
{
    first = spawn("crate", {1.0f, 0.0f, 0.0f}, 10.0f);
    Unit* detached = spawn("crate", {2.0f, 0.0f, 0.0f}, 20.0f);
    detached->detached = true;
    ASSERT_TRUE(save->save("saves\\detached.sav", ScriptValue()));
    EXPECT_EQ(SaveWorldProbeHandler::saves, 1);

    save->load("saves\\detached.sav");
    save->process_pending_load();
    world->update_unit_manager();
    const std::vector<Unit*> crates = units_of("crate");
    ASSERT_EQ(crates.size(), 1u);
    // Health 10 shows that the remaining crate is the one that was saved; the detached one had 20.
    EXPECT_EQ(crates[0]->statsblock(0)->get_number(0), 10.0f);
    EXPECT_FALSE(crates[0]->detached);
}

// A unit's "save" or "load" handler may delete another saved unit: the
// deleted unit's handlers are skipped, the others still run, and the save
// and the load finish with the units left.
TEST_F(SaveGameWorldTest, AHandlerThatDeletesAnotherSavedUnitLeavesNothingDangling)
{
    make_level();
    // The first crate's handler deletes the last crate and spawns another
    // (which may well take the deleted one's memory): neither has its
    // handler called, and the new crate is not in the save.
    Unit* sleeper = units_of("crate")[2];
    SaveWorldProbeHandler::before_save = [&](Unit* self) {
        // Acts once: sleeper becomes null after the delete, since its pointer must not be used
        // again.
        if (self == first && sleeper != nullptr) {
            world->delete_unit(*sleeper);
            sleeper = nullptr;
            spawn("crate", {5.0f, 5.0f, 5.0f}, 99.0f);
        }
    };
    ASSERT_TRUE(save->save("saves\\deleting.sav", ScriptValue()));
    // The leader and the follower. The deleted sleeper and the crate with health 99 get no call.
    EXPECT_EQ(SaveWorldProbeHandler::saves, 2);
    SaveWorldProbeHandler::before_save = nullptr;

    // On load the first crate's handler deletes the last loaded crate.
    bool deleted = false;
    SaveWorldProbeHandler::before_load = [&](Unit* self) {
        const std::vector<Unit*> crates = units_of("crate");
        if (!deleted && self == crates.front()) {
            world->delete_unit(*crates.back());
            deleted = true;
        }
    };
    save->load("saves\\deleting.sav");
    save->process_pending_load();
    world->update_unit_manager();
    EXPECT_EQ(save->last_error(), "");
    EXPECT_TRUE(deleted);
    // The sleeper's record is still in the file although it was deleted during the save: three
    // crates are loaded, the hook deletes the last, and two are left with their handlers run. Had
    // the file held only two, one would remain.
    EXPECT_EQ(SaveWorldProbeHandler::loads, 2);
    EXPECT_EQ(units_of("crate").size(), 2u);
    std::sort(SaveWorldProbeHandler::loaded_health.begin(), SaveWorldProbeHandler::loaded_health.end());
    EXPECT_EQ(SaveWorldProbeHandler::loaded_health, (std::vector<float>{30.0f, 75.0f}));
}

// Applying a save first resets what lives only while the game runs (every
// World system's reset: live effects, effect surfaces, water, physics
// effects); saving touches none of it.
TEST_F(SaveGameWorldTest, ALoadResetsTheWorldsTransientStateFirst)
{
    make_level();
    ASSERT_TRUE(save->save("saves\\reset.sav", ScriptValue()));
    EXPECT_EQ(SaveWorldResetProbe::resets, 0);
    save->load("saves\\reset.sav");
    save->process_pending_load();
    EXPECT_EQ(save->last_error(), "");
    EXPECT_EQ(SaveWorldResetProbe::resets, 1);
}

// A saved motion type is switched at once only for a body that stays in the
// physics world; a body outside it keeps it pending, for when it joins.
TEST_F(SaveGameWorldTest, ASavedMotionTypeWaitsForABodyOutsideThePhysicsWorld)
{
    world->unit_manager().factory().set_loader(std::make_unique<SaveWorldBodyLoader>());
    first = spawn("crate", {1.0f, 2.0f, 3.0f});
    auto* model = dynamic_cast<SaveWorldBodyModel*>(first->model_instance());
    ASSERT_NE(model, nullptr);
    // Switches the original body to type 2, which the next line confirms, so the file holds 2
    // while a newly made body starts as 1.
    model->body->set_keyframed();
    ASSERT_EQ(model->body->motion_type(), 2);
    ASSERT_TRUE(save->save("saves\\motion.sav", ScriptValue()));

    save->load("saves\\motion.sav");
    save->process_pending_load();
    world->update_unit_manager();
    EXPECT_EQ(save->last_error(), "");
    const std::vector<Unit*> crates = units_of("crate");
    ASSERT_EQ(crates.size(), 1u);
    auto* loaded = dynamic_cast<SaveWorldBodyModel*>(crates[0]->model_instance());
    ASSERT_NE(loaded, nullptr);
    // The loaded body is not in a physics world, so it still has the dynamic type 1, and the saved
    // type 2 waits in pending_motion_type.
    EXPECT_FALSE(loaded->body->enabled());
    EXPECT_EQ(loaded->body->motion_type(), 1);
    EXPECT_EQ(loaded->body->pending_motion_type(), 2);
}

} // namespace
