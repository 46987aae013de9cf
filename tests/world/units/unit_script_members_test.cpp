// The script members of the unit database, its unit types and the unit
// manager, called as scripts call them.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "script/script_errors.h"
#include "script/script_vector.h"
#include "support/temp_folder_vfs_test.h"
#include "world/stats_blocks/stats_block_templates.h"
#include "world/units/unit.h"
#include "world/units/unit_database.h"
#include "world/units/unit_manager.h"

namespace {

using tvx::script::idstring;
using tvx::script::ScriptValue;
using tvx::script::ScriptValueVector;

class UnitScriptMembers : public test_support::TempFolderVfsTest
{
  protected:
    void SetUp() override
    {
        TempFolderVfsTest::SetUp();
        // Leaves this function too when the base set-up skipped the test, as a skip there does not
        // stop the code here.
        if (IsSkipped())
            return;
        write("models/box.xml", "<model/>");
        write("sb/sb_t.xml", "<t><block name='base'><var name='hp' type='number'/></block></t>");
        templates = std::make_unique<tvx::StatsBlockTemplateManager>(vfs.get(), "sb");
        // The counts expected in the tests come from these four types: one unit type in slot 3,
        // two in slot 4 and one in slot 63. Only b_door has a statistics block and script data,
        // and ghost has no type attribute.
        write("units/u_test.xml",
              "<units><unit name='b_door' type='furniture' slot='3' radius='2.5'>"
              "<model file='models\\box.xml'/><stats name='health' block='base'/>"
              "<script_data><hinge side='left'/></script_data></unit>\n"
              "<unit name='a_chair' type='furniture' slot='4'><model file='models\\box.xml'/></unit>\n"
              "<unit name='tank' type='vehicle' slot='4'><model file='models\\box.xml'/></unit>\n"
              "<unit name='ghost' slot='63'><model file='models\\box.xml'/></unit></units>");
        database = std::make_unique<tvx::UnitDatabase>();
        // Given before create(), because b_door's stats element refers to the template block
        // "base". The database gets a raw pointer, so the templates must outlive it.
        database->set_statsblock_templates(templates.get());
        database->create("units");
        manager = std::make_unique<tvx::UnitManager>(database.get());
    }
    void TearDown() override
    {
        // The reader is static and would carry over into later tests, so it is reset here, where
        // it happens even after a failed assertion.
        tvx::UnitManager::set_slot_argument_reader(nullptr);
        // The reverse of the order in SetUp, as the manager was given a pointer to the database
        // and the database one to the templates.
        manager.reset();
        database.reset();
        templates.reset();
        TempFolderVfsTest::TearDown();
    }
    void write(const std::string& path, const std::string& text)
    {
        std::filesystem::create_directories((root / path).parent_path());
        std::ofstream(root / path, std::ios::binary) << text;
    }
    static ScriptValue call(const ScriptValue& target, const char* member, ScriptValueVector args = {})
    {
        return target.member(idstring(member)).invoke(args);
    }
    // The names of a script vector of types or units.
    static std::string names(const ScriptValue& vector_value)
    {
        // A value that is no script vector casts to null and gives an empty string, so the
        // comparison in the test fails without a crash. Each name is followed by a space, as in
        // the expected strings.
        auto* vector = tvx::script::value_cast<tvx::script::ScriptVector*>(vector_value);
        std::string out;
        for (unsigned i = 0; vector != nullptr && i < vector->size(); ++i)
            out += call(vector->get_at(static_cast<int>(i)), "name").to_string() + " ";
        return out;
    }

    std::unique_ptr<tvx::StatsBlockTemplateManager> templates;
    std::unique_ptr<tvx::UnitDatabase> database;
    std::unique_ptr<tvx::UnitManager> manager;
};

TEST_F(UnitScriptMembers, DatabaseAndTypes)
{
    // The cast selects the ScriptValue constructor for script library objects.
    const ScriptValue db(static_cast<tvx::script::LibraryHelper*>(database.get()));
    // In the order of the native lists (ascending name idstrings).
    std::string all;
    for (const auto* data : database->get_all_unit_data())
        all += data->name.str() + " ";
    EXPECT_EQ(names(call(db, "get_all_unit_data")), all);
    std::string furniture;
    for (const auto* data : database->get_unit_data_by_type(idstring("furniture")))
        furniture += data->name.str() + " ";
    // Only the length is compared, because the order follows the idstrings and not the alphabet:
    // either order of the two names gives 15 characters.
    EXPECT_EQ(furniture.size(), std::string("a_chair b_door ").size());
    EXPECT_EQ(names(call(db, "get_unit_data_by_type", {ScriptValue(std::string("furniture"))})), furniture);
    const ScriptValue kinds_value = call(db, "get_unit_types");
    auto* kinds = tvx::script::value_cast<tvx::script::ScriptVector*>(kinds_value);
    ASSERT_NE(kinds, nullptr);
    // Furniture counts once although two types share it, vehicle is the second, and the third
    // comes from ghost, which names no type.
    EXPECT_EQ(kinds->size(), 3u);
    EXPECT_TRUE(call(db, "get_unit_data", {ScriptValue(std::string("nothing"))}).is_void());

    // texture_set is stored normalised.
    db.member(idstring("texture_set"))
        .type()
        ->assign(db.member(idstring("texture_set")).payload(), ScriptValue(std::string("/Sets//Winter")));
    // "/Sets//Winter" loses its leading slash, has the double one joined, turns to lower case and
    // backslashes, and gains a closing backslash.
    EXPECT_EQ(database->texture_set(), "sets\\winter\\");

    const ScriptValue door = call(db, "get_unit_data", {ScriptValue(std::string("b_door"))});
    EXPECT_EQ(call(door, "type").to_string(), "furniture");
    EXPECT_EQ(call(door, "model").to_string(), "models\\box.xml");
    EXPECT_FALSE(call(door, "preloaded").to_boolean());
    // statsblock: a new block owned by scripts, nil for an unknown name.
    const ScriptValue block = call(door, "statsblock", {ScriptValue(std::string("health"))});
    // The lookup goes by the name "health" from the stats element, not by the template block's
    // name "base".
    EXPECT_TRUE(block.to_boolean());
    EXPECT_TRUE(call(door, "statsblock", {ScriptValue(std::string("armour"))}).is_void());
    const ScriptValue data = call(door, "script_data");
    // Children are counted from 0, so this is the first element inside script_data.
    EXPECT_EQ(call(call(data, "child", {ScriptValue(0.0f)}), "name").to_string(), "hinge");
}

TEST_F(UnitScriptMembers, ManagerSlotArguments)
{
    const ScriptValue um(static_cast<tvx::script::LibraryHelper*>(manager.get()));
    // The order of spawning matters below, where all_units()[0] is taken to be the door and [1]
    // the chair.
    for (const char* type : {"b_door", "a_chair", "tank", "ghost"})
        ASSERT_NE(manager->spawn(idstring(type), {}, {}, {}, 0), nullptr) << type;
    manager->update();
    auto vector_of = [](std::initializer_list<float> slots) {
        auto* vector = new tvx::script::ScriptVector(true);
        const ScriptValue value(static_cast<tvx::script::LibraryHelper*>(vector));
        for (float s : slots)
            vector->push_back(ScriptValue(s));
        return value;
    };
    struct Case
    {
        const char* name;
        ScriptValueVector arguments;
        float count;
    };
    // Slots 3 and 4 hold the door, the chair and the tank, which makes 3; slots 3 and 63 hold the
    // door and the ghost, which makes 2. Arguments that name no valid slot give 0, unlike a call
    // without arguments, which counts all four units.
    const Case cases[] = {
        {"no argument: every slot", {}, 4.0f},
        {"one slot", {ScriptValue(4.0f)}, 2.0f},
        {"two slots", {ScriptValue(3.0f), ScriptValue(63.0f)}, 2.0f},
        {"a vector of slots", {vector_of({3.0f, 4.0f})}, 3.0f},
        {"slots outside 0 to 63 name nothing", {ScriptValue(64.0f), ScriptValue(-1.0f)}, 0.0f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(call(um, "slot_size", c.arguments).to_number(), c.count);
        // Uses the same arguments as slot_size, so the count and the list have to agree on what
        // they name.
        const ScriptValue units_value = call(um, "get_units", c.arguments);
        auto* units = tvx::script::value_cast<tvx::script::ScriptVector*>(units_value);
        ASSERT_NE(units, nullptr);
        EXPECT_EQ(static_cast<float>(units->size()), c.count);
    }
    // Vectors nested deeper than 64 are refused.
    ScriptValue deep = vector_of({3.0f});
    // Seventy wrappers around the first vector make 71 levels, past the limit of 64. The slot at
    // the centre is a valid one, so only the depth can cause the refusal.
    for (int i = 0; i < 70; ++i) {
        auto* outer = new tvx::script::ScriptVector(true);
        const ScriptValue value(static_cast<tvx::script::LibraryHelper*>(outer));
        outer->push_back(deep);
        deep = value;
    }
    EXPECT_THROW(call(um, "slot_size", {deep}), tvx::script::TSBaseError);
    const ScriptValue all_value = call(um, "get_all_units");
    auto* all = tvx::script::value_cast<tvx::script::ScriptVector*>(all_value);
    ASSERT_NE(all, nullptr);
    ASSERT_EQ(all->size(), 4u);
    // Scripts get the same unit objects in the same order as native code, not copies.
    EXPECT_TRUE(all->get_at(0).same(manager->all_units()[0]->script_value()));
    // A unit's type adds its statistics blocks as properties; a type without
    // them adds nothing.
    const ScriptValue door = manager->all_units()[0]->script_value();
    const ScriptValue health = door.member(idstring("health"), false).make_value();
    ASSERT_TRUE(health.to_boolean()) << health.type_name();
    // The property is the unit's own first block, whereas asking the type for its statsblock makes
    // a new one.
    EXPECT_TRUE(health.same(
        ScriptValue(static_cast<tvx::script::LibraryHelper*>(manager->all_units()[0]->statsblock(0)))));
    EXPECT_TRUE(manager->all_units()[1]->script_value().member(idstring("health"), false).is_void());
    // A slot limit set through the script member acts at the next update.
    call(um, "set_slot_limited", {ScriptValue(4.0f), ScriptValue(1.0f)});
    // Slot 4 held two units, the chair and the tank, so a limit of 1 has to bring the count down
    // to 1.
    manager->update();
    // The native function takes a mask of slots, not a slot number, so slot 4 is passed as bit 4.
    EXPECT_EQ(manager->slot_size(std::uint64_t{1} << 4), 1);
    // An installed reader decides what the arguments name.
    tvx::UnitManager::set_slot_argument_reader(
        [](const ScriptValue*, std::size_t) -> std::uint64_t { return std::uint64_t{1} << 63; });
    EXPECT_EQ(call(um, "slot_size", {ScriptValue(3.0f)}).to_number(), 1.0f);
}

} // namespace
