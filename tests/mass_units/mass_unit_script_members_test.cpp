// The script face of the manager: defaults of spawn_unit, the queries'
// vectors, load with and without an offset, and errors that name the file.
#include "script/script_errors.h"
#include "script/script_rotation.h"
#include "script/script_vector.h"
#include "script/script_vector3.h"
#include "support/mass_unit_world_fixture.h"

#include <gtest/gtest.h>

namespace {

using mass_unit_test::MassUnitWorldFixture;
using tvx::script::idstring;
using tvx::script::ScriptValue;

// Goes through the script-facing value rather than the C++ methods, so argument defaults and
// return conversions are tested as a script meets them.
class MassUnitScriptMembersTest : public MassUnitWorldFixture
{
  protected:
    ScriptValue call(const char* member, std::vector<ScriptValue> args = {})
    {
        return ScriptValue(static_cast<tvx::script::LibraryHelper*>(manager))
            .member(idstring(member))
            .invoke(args);
    }
    std::size_t size_of(const ScriptValue& vector)
    {
        // The cast gives a pointer into the script value, which a temporary argument keeps alive
        // until the calling expression ends.
        return tvx::script::value_cast<tvx::script::ScriptVector*>(vector)->size();
    }
};

TEST_F(MassUnitScriptMembersTest, SpawnUnitTakesTheIdentityAndNoDataByDefault)
{
    make_world({{"bush", "<mass><spawn in='100' out='200'/></mass>"},
                {"rock", "<mass><spawn in='100' out='200' method='pool'/></mass>"}});
    EXPECT_EQ(ScriptValue(static_cast<tvx::script::LibraryHelper*>(manager)).type_name(),
              "<MassUnitManagerInterface>");
    const ScriptValue bush =
        call("spawn_unit", {ScriptValue(idstring("bush")), ScriptValue(tvx::Vector3{5, 0, 0})});
    tvx::Unit* unit = tvx::mass_unit_of(bush);
    ASSERT_NE(unit, nullptr);
    // Squaring w accepts both signs, as q and -q are the same rotation; for a unit quaternion a
    // square of 1 leaves nothing for x, y and z.
    EXPECT_EQ(unit->rotation.w * unit->rotation.w, 1.0f);
    EXPECT_TRUE(tvx::mass_unit_data_of(*unit).is_void());
    // A pooled type gives the script no unit back, yet the spawn counts: the rotations query below
    // finds one rock.
    EXPECT_TRUE(call("spawn_unit", {ScriptValue(idstring("rock")), ScriptValue(tvx::Vector3{})}).is_void());
    EXPECT_TRUE(call("can_spawn_unit", {ScriptValue(idstring("rock"))}).to_boolean());
    EXPECT_FALSE(call("can_spawn_unit", {ScriptValue(idstring("walrus"))}).to_boolean());

    // The queries list units that still exist.
    EXPECT_EQ(size_of(call("unit_positions", {ScriptValue(idstring("bush"))})), 1u);
    // Deleted through the World, not the manager, so the count of 0 shows that the query checks
    // whether its units still exist.
    world->delete_unit(*unit);
    EXPECT_EQ(size_of(call("unit_positions", {ScriptValue(idstring("bush"))})), 0u);
    EXPECT_EQ(size_of(call("unit_rotations", {ScriptValue(idstring("rock"))})), 1u);
    EXPECT_EQ(size_of(call("unit_positions", {ScriptValue(idstring("walrus"))})), 0u);
    EXPECT_EQ(size_of(call("pool_spawned_types_loaded")), 1u);
    call("delete_all_units");
    EXPECT_EQ(size_of(call("pool_spawned_types_loaded")), 0u);
}

TEST_F(MassUnitScriptMembersTest, LoadWithAndWithoutOffsetAndItsErrors)
{
    make_world({{"rock", "<mass><spawn in='100' out='200' method='pool'/></mass>"}});
    call("spawn_unit", {ScriptValue(idstring("rock")), ScriptValue(tvx::Vector3{7, 0, 0})});
    call("save", {ScriptValue(std::string("rocks.pos"))});
    call("delete_all_units");
    call("load", {ScriptValue(std::string("rocks.pos"))});
    // Loading adds to what is there, so the two loads of one saved rock leave two records. Both at
    // x = 7 shows that leaving the offset out equals a zero offset.
    call("load", {ScriptValue(std::string("rocks.pos")), ScriptValue(tvx::Vector3{0, 0, 0})});
    std::vector<tvx::MassUnitRecord> records;
    manager->collect_records(idstring("rock"), records);
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].position.x, 7.0f);
    EXPECT_EQ(records[1].position.x, 7.0f);
    try {
        call("load", {ScriptValue(std::string("nowhere.pos"))});
        // Reached only when load returns without throwing, which would otherwise let the test
        // pass.
        ADD_FAILURE() << "loaded";
    } catch (const tvx::script::TSError& e) {
        EXPECT_NE(std::string(e.what()).find("nowhere.pos"), std::string::npos) << e.what();
    }
}

} // namespace
