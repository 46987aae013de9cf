// The script members of physics objects in the running game: the members
// every physics object has, those of bodies and those of phantoms, called
// from the main script on a cart of a fixed hull and a dynamic deck and on a
// zone with one phantom, with the errors scripts see for wrong values.
#include "application/application.h"
#include "application/support/test_application.h"
#include "world/units/unit.h"
#include "world/world.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using tvx::script::ScriptValue;

// The body of a function of the cart u and the zone z, and what it answers
// (its text; "nil" for nil; "error: " and a part of the script error).
struct PhysicMemberCase
{
    // Statements pasted as they stand between the braces of a script function, so they must be
    // complete and end in a semicolon; besides u and z they can use Math, World and the script's
    // object none.
    const char* body;
    // Compared whole, unless it starts with "error: ", where the rest need only occur somewhere in
    // the error. The replace rows use this to check the wanted type <Body> and leave the type
    // actually given open.
    const char* expected;
};

// Read twice, once to write the script and once to run it. A row is tied to its function only by
// its position, so both readers must walk the same table in the same order.
const std::vector<PhysicMemberCase>& physic_member_cases()
{
    // Adjacent literals join, which is how a long body spans two lines. A comma lost between a
    // body and its answer would compile too, leaving expected null, and the test builds a
    // std::string from it.
    static const std::vector<PhysicMemberCase> cases = {
        // Every physics object.
        {"return u.body('deck').name();", "deck"},
        {"u.body('deck').set_tag('loose'); return u.body('deck').tag();", "loose"},
        {"return u.body('deck').unit() = u;", "true"},
        {"return z.phantom('field').unit() = z;", "true"},
        {"return u.body('deck').is_body();", "true"},
        {"return u.body('deck').is_phantom();", "false"},
        {"return z.phantom('field').is_body();", "false"},
        {"return z.phantom('field').is_phantom();", "true"},
        {"return u.body('deck').ray_mode();", "block"},
        {"return z.phantom('field').ray_mode();", "block"},
        {"return u.body('deck').position().x;", "0"},
        // Bodies: motion types.
        {"return u.body('hull').fixed();", "true"},
        {"return u.body('deck').dynamic();", "true"},
        {"u.body('deck').set_keyframed(); return u.body('deck').keyframed();", "true"},
        {"u.body('deck').set_keyframed(true); return u.body('deck').keyframed();", "true"},
        {"u.body('deck').set_keyframed(); u.body('deck').set_keyframed(false); return u.body('deck').dynamic();",
         "true"},
        {"u.body('deck').set_fixed(); return u.body('deck').fixed();", "true"},
        {"u.body('deck').set_keyframed(); u.body('deck').set_dynamic(); return u.body('deck').dynamic();", "true"},
        // The world's own fixed body has no motion type of the game's.
        {"return World.body('@world').fixed();", "false"},
        {"return World.body('@world').keyframed();", "false"},
        {"return World.body('@world').dynamic();", "false"},
        // Enabling.
        {"return u.body('deck').enabled;", "true"},
        {"u.body('deck').enabled := false; return u.body('deck').enabled;", "false"},
        {"u.body('deck').enabled := false; u.body('deck').enable_with_no_velocity(); return u.body('deck').enabled;",
         "true"},
        {"u.body('deck').enabled := false; return u.body('deck').velocity().z;", "0"},
        // Mass and pushes.
        {"return u.body('hull').mass();", "0"},
        {"u.body('deck').set_mass(5); return u.body('deck').mass();", "5"},
        {"u.body('deck').set_mass(10); u.body('deck').push(10, Math.Vector3(300, 0, 0));"
         " return u.body('deck').velocity().x > 299.9;",
         "true"},
        {"u.body('deck').set_keyframed(); u.body('deck').push(10, Math.Vector3(300, 0, 0));"
         " return u.body('deck').velocity().x;",
         "0"},
        // Template settings and their queries.
        {"return u.body('deck').activate_tag();", ""},
        {"return u.body('deck').deactivate_tag();", ""},
        {"return u.body('deck').in_water();", "0"},
        {"return u.body('deck').landscape();", "nil"},
        {"return u.body('deck').constrained_bodies().size();", "0"},
        {"return u.body('deck').has_ray_type('never_named_before');", "false"},
        {"u.body('deck').add_ray_type('probe'); return u.body('deck').has_ray_type('probe');", "true"},
        {"u.body('deck').add_ray_type('probe'); u.body('deck').remove_ray_type('probe');"
         " return u.body('deck').has_ray_type('probe');",
         "false"},
        {"return u.body('deck').set_collision_effect_filter(100);", "nil"},
        {"return u.body('deck').set_collision_script_tag('bump');", "nil"},
        {"return u.body('deck').set_enter_water_effect('splash');", "nil"},
        {"return u.body('deck').set_disable_collision_with_unit(z);", "nil"},
        {"return u.body('deck').set_disable_collision_with_unit(none);", "nil"},
        {"return u.body('deck').replace(3);", "error: Value is not of type <Body> it is of type "},
        {"return u.body('deck').replace(z);", "error: Value is not of type <Body> it is of type "},
        {"return u.body('deck').replace(none);", "nil"},
        // Phantoms.
        {"return z.phantom('field').enabled;", "true"},
        {"return z.phantom('field').get_overlapping_units().size();", "1"},
        {"return z.phantom('field').get_overlapping_units().get(0) = u;", "true"},
        {"return z.phantom('field').get_overlapping_bodies().size();", "2"},
        {"return z.phantom('field').get_overlapping_bodies(3).size();", "0"},
        {"return z.phantom('field').get_overlapping_phantoms().size();", "0"},
        {"z.phantom('field').enabled := false; return z.phantom('field').get_overlapping_units().size();", "0"},
        {"z.phantom('field').enabled := false; z.phantom('field').enabled := true;"
         " return z.phantom('field').enabled;",
         "true"},
    };
    return cases;
}

// Builds the main script from a fixed head and one function per row. Row 0 becomes "case0(u, z) {
// return u.body('deck').name(); }". The object none is never assigned, so rows can pass it where
// they need nil.
std::string physic_member_script()
{
    std::string text = "import Math, World;\n"
                       "object none;\n"
                       "init() { }\n"
                       "spawn(name, x) { return World.spawn_unit(name, Math.Vector3(x, 0, 0), "
                       "Math.RotationYPR(0, 0, 0)); }\n";
    // Starts at 0 and advances once per row, exactly as the counter in the test does; otherwise a
    // row would be checked against another row's answer.
    int index = 0;
    for (const PhysicMemberCase& c : physic_member_cases())
        text += "case" + std::to_string(index++) + "(u, z) { " + c.body + " }\n";
    return text;
}

// One running world serves the whole table, so whatever a row changes has to be cleared away by
// the test before the next row.
class PhysicScriptMembers : public ::testing::Test, protected TestApplication
{
  protected:
    void SetUp() override
    {
        make_data_directory("physic_script_members");
        write_standard_files(physic_member_script());
        // The hull is marked fixed and the deck is not, which the motion type rows rely on. Both
        // boxes come from the same part, so a zone at the cart's place overlaps two bodies but
        // lists one unit.
        write_cube_unit("cart", "<body name='hull' fixed='true'><part name='cart' collision_type='box'/></body>"
                                "<body name='deck'><part name='cart' collision_type='box'/></body>");
        write_cube_unit("zone", "<phantom name='field'><part name='zone' collision_type='box'/></phantom>");
        // A fatal failure inside the helper returns only from the helper. The macro makes SetUp
        // return as well, and the test body, which uses world without a check, is then not run.
        ASSERT_NO_FATAL_FAILURE(start_physics_world(world));
    }

    // Null until start_physics_world sets it in SetUp.
    tvx::World* world = nullptr;
};

// Gives each row its own new cart and zone, because rows change tags, mass, motion type and
// enabling, and a later row expects the settings the units were spawned with.
TEST_F(PhysicScriptMembers, EveryMemberAnswersAsItsClassSays)
{
    int index = 0;
    for (const PhysicMemberCase& c : physic_member_cases()) {
        // Cart and zone are both put at x = 0, so they overlap; the phantom rows that count units
        // and bodies depend on it.
        tvx::Unit* cart = spawn_by_script("cart", 0.0f);
        tvx::Unit* zone = spawn_by_script("zone", 0.0f);
        // Ends the whole table when a spawn fails, whereas a wrong answer below is only noted and
        // the next row still runs.
        ASSERT_TRUE(cart != nullptr && zone != nullptr);
        // Units bind their bodies and phantoms as they update.
        world->update(1.0f / 60.0f);
        const std::string function = "case" + std::to_string(index++);
        // The order of the arguments matters: the cart becomes u and the zone becomes z.
        const std::string got = outcome(function, {ScriptValue(cart), ScriptValue(zone)});
        const std::string expected = c.expected;
        // Searching backwards from position 0 can match only at the start, so this is a prefix
        // test; substr(7) then drops the 7 characters of "error: ". An expected empty string goes
        // to the exact comparison, so the tag rows must answer exactly nothing.
        if (expected.rfind("error: ", 0) == 0)
            EXPECT_TRUE(got.rfind("error: ", 0) == 0 && got.find(expected.substr(7)) != std::string::npos)
                << c.body << " gave " << got;
        else
            EXPECT_EQ(got, expected) << c.body;
        // Carts left from earlier rows would still stand at x = 0 inside the next zone, and the
        // rows that expect one unit and two bodies would count more.
        world->delete_all_units();
        world->update(1.0f / 60.0f);
    }
}

// A level of one landscape: its body, found by a ray cast down onto it,
// answers the landscape.
const char* const physic_landscape_script =
    "import Math, World;\n"
    "object none;\n"
    "init() { }\n"
    "level() { World.load('data/worlds/hills.xml'); }\n"
    "ground() { return World.raycast(Math.Vector3(0, 0, 5000), Math.Vector3(0, 0, -5000), none).body; }\n"
    "ground_name() { return ground().name(); }\n"
    "ground_landscape_is_hills() { return ground().landscape() = World.get_object('hills'); }\n"
    "ground_landscape_type() { return ground().landscape().string; }\n"
    "ground_fixed() { return ground().fixed(); }\n";

// Starts the application without a level; the test loads it through the script's level function.
class PhysicScriptLandscapeBody : public ::testing::Test, protected TestApplication
{
  protected:
    void SetUp() override
    {
        make_data_directory("physic_script_landscape");
        write_standard_files(physic_landscape_script);
        // A Targa file of 9 x 9 32-bit pixels, every height byte 100.
        std::string targa = {0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 9, 0, 9, 0, 32, 0x28};
        // Adds four bytes a pixel, 324 in all, after the 18 byte header. Building from a braced
        // list keeps the zero bytes, which would end a C string. Equal heights make the ground
        // flat.
        for (int k = 0; k < 9 * 9; ++k)
            targa += std::string{char(100), char(100), 0, char(0xff)};
        write("data/textures/hills.tga", targa);
        // The path is the one level() loads, and the name 'hills' is what the script looks up to
        // compare with the body's landscape. The heightmap is given without its .tga ending.
        write("data/worlds/hills.xml",
              "<world><load_scene><landscape name='hills' heightmap='data/textures/hills' size='800' "
              "max_height='255' patch_resolution='4'/></load_scene></world>");
        // Comes after the script and level files are written, and stops SetUp before the main
        // script is started if it fails.
        ASSERT_TRUE(init_application());
        start_main_script();
    }
};

TEST_F(PhysicScriptLandscapeBody, TheLandscapeBodyAnswersItsLandscape)
{
    // Must come first, since the functions below cast their ray at the ground this loads. A script
    // error here is thrown and fails the test instead of becoming text to compare.
    call("level");
    // The body answers a name of its own, "landscape_body", and not the 'hills' of the level file;
    // that name belongs to the landscape the body leads to.
    const struct
    {
        const char* function;
        const char* expected;
    } cases[] = {
        {"ground_name", "landscape_body"},
        {"ground_landscape_is_hills", "true"},
        {"ground_landscape_type", "<Landscape>"},
        {"ground_fixed", "true"},
    };
    // Each function casts the ray again, so the rows don't depend on one another and a failed one
    // doesn't stop the rest.
    for (const auto& c : cases)
        EXPECT_EQ(outcome(c.function), c.expected) << c.function;
}

} // namespace
