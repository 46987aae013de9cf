// Script ray casts among units of the running game: the hit and pass-through
// tables name the unit of the object that was hit, and the keyed
// `ignore_unit` and `target_unit` take the units scripts hold.
//
// Along the ray from the origin out along x stand a pane (a unit whose body
// lets rays pass) 500 out, a wall 1000 out and a second wall 1500 out, each
// 100 units thick about its position (and one unit more: the collision
// radius every shape gets).
#include "application/support/test_application.h"
#include "physics/physic.h"
#include "world/stats_blocks/stats_block.h"
#include "world/units/unit.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using tvx::script::idstring;
using tvx::script::ScriptValue;

const char* const units_ray_script =
    "import Math, World;\n"
    "object none;\n"
    "object seen;\n"
    "init() { }\n"
    "spawn(type, x) { return World.spawn_unit(type, Math.Vector3(x, 0, 0), Math.RotationYPR(0, 0, 0)); }\n"
    "world_keyed(key, value) {\n"
    "  return World.raycast(key, value, 'ray', Math.Vector3(0, 0, 0), Math.Vector3(2000, 0, 0));\n"
    "}\n"
    "unit_keyed(u, key, value) {\n"
    "  return u.raycast(key, value, 'ray', Math.Vector3(0, 0, 0), Math.Vector3(2000, 0, 0));\n"
    "}\n"
    "body_unit(hit) { return hit.body.unit(); }\n"
    "note(hit) { seen := hit; }\n"
    "passed() {\n"
    "  seen := none;\n"
    "  World.raycast('passed', note, 'ray', Math.Vector3(0, 0, 0), Math.Vector3(2000, 0, 0));\n"
    "  return seen;\n"
    "}\n";

class ScriptRayCastUnits : public ::testing::Test, protected TestApplication
{
  protected:
    void SetUp() override
    {
        make_data_directory("script_ray_cast_units");
        write_standard_files(units_ray_script);
        write_block("wall", "");
        write_block("pane", " ray='pass'");
        ASSERT_TRUE(init_application());
        app->world()->create_physics_world();
        start_main_script();
        pane = spawn_by_script("pane", 500.0f);
        wall = spawn_by_script("wall", 1000.0f);
        back = spawn_by_script("wall", 1500.0f);
        ASSERT_NE(pane, nullptr);
        ASSERT_NE(wall, nullptr);
        ASSERT_NE(back, nullptr);
    }
    void TearDown() override { app.reset(); }

    // A unit type whose one fixed body is a box 100 units a side.
    void write_block(const std::string& name, const std::string& body_keys)
    {
        write("data/units/u_" + name + ".xml",
              "<unit name='" + name + "' slot='2'><model file='data\\models\\" + name + ".xml'/></unit>");
        write("data/objects/data/models/" + name + ".xml",
              "<dynamic_object><tarvex file='data/models/" + name +
                  ".tarvex' orientation_object=''/><object name='" + name +
                  "' bounding_volume='100 100 100'/><body name='" + name + "' fixed='true'" + body_keys +
                  "><part name='" + name + "' collision_type='box'/></body></dynamic_object>");
        write("data/models/" + name + ".tarvex", cube_model_file(name));
    }

    static tvx::StatsBlock* table(const ScriptValue& v) { return tvx::script::value_cast<tvx::StatsBlock*>(v); }
    static ScriptValue value(const ScriptValue& hit, const char* name)
    {
        tvx::StatsBlock* t = table(hit);
        return t->get_value(t->find_value(idstring(name)));
    }

    tvx::Unit* pane = nullptr;
    tvx::Unit* wall = nullptr;
    tvx::Unit* back = nullptr;
};

TEST_F(ScriptRayCastUnits, HitTablesNameTheUnitAndUnitKeysTakeUnits)
{
    const ScriptValue none;
    const ScriptValue pane_value = pane->script_value();
    const ScriptValue wall_value = wall->script_value();
    const ScriptValue back_value = back->script_value();
    struct Case
    {
        const char* what;
        std::vector<ScriptValue> args; // for world_keyed, or unit_keyed with the caster first
        tvx::Unit* expected;           // the hit's unit; null: no hit
        float distance;
    };
    const std::vector<Case> cases = {
        {"no unit ignored", {ScriptValue("ignore_unit"), none}, wall, 949.0f},
        {"the wall ignored", {ScriptValue("ignore_unit"), wall_value}, back, 1449.0f},
        {"the back wall ignored", {ScriptValue("ignore_unit"), back_value}, wall, 949.0f},
        {"the back wall targeted", {ScriptValue("target_unit"), back_value}, back, 1449.0f},
        {"the wall targeted", {ScriptValue("target_unit"), wall_value}, wall, 949.0f},
        {"the pane targeted: it blocks nothing", {ScriptValue("target_unit"), pane_value}, nullptr, 0.0f},
        {"no unit targeted", {ScriptValue("target_unit"), none}, wall, 949.0f},
        // A unit's own cast never meets the unit, whichever unit it ignores.
        {"the wall's ray ignoring the back wall", {wall_value, ScriptValue("ignore_unit"), back_value}, back,
         1449.0f},
        {"the back wall's ray", {back_value, ScriptValue("ignore_unit"), none}, wall, 949.0f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const bool from_unit = c.args.size() == 3;
        ScriptValue hit;
        ASSERT_NO_THROW(hit = call(from_unit ? "unit_keyed" : "world_keyed", c.args));
        if (c.expected == nullptr) {
            EXPECT_TRUE(hit.is_void());
            continue;
        }
        ASSERT_FALSE(hit.is_void());
        EXPECT_EQ(tvx::script::value_cast<tvx::Unit*>(value(hit, "unit")), c.expected);
        EXPECT_EQ(tvx::script::value_cast<tvx::Unit*>(call("body_unit", {hit})), c.expected);
        EXPECT_NEAR(table(hit)->get_number_by_name(idstring("distance")), c.distance, 0.5f);
    }

    // The pane is reported to the passed function with its unit.
    const ScriptValue passed = call("passed");
    ASSERT_FALSE(passed.is_void());
    EXPECT_EQ(tvx::script::value_cast<tvx::Unit*>(value(passed, "unit")), pane);
    EXPECT_NEAR(table(passed)->get_number_by_name(idstring("distance")), 449.0f, 0.5f);

    // A value that is no unit is the unit conversion's error.
    const ScriptValue hit = call("world_keyed", {ScriptValue("ignore_unit"), none});
    const ScriptValue body = value(hit, "body");
    for (const char* key : {"ignore_unit", "target_unit"}) {
        SCOPED_TRACE(key);
        const std::string error = outcome("world_keyed", {ScriptValue(key), body});
        EXPECT_EQ(error.rfind("error: ", 0), 0u) << error;
        EXPECT_NE(error.find("Value is not of type <Unit> it is of type <Body"), std::string::npos) << error;
    }
}

} // namespace
