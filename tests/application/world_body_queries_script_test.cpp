// Scripts query the World and a unit for bodies and units in a region.
#include "application/application.h"
#include "application/support/test_application.h"
#include "physics/body_template.h"
#include "physics/physic.h"
#include "platform/physics/physics_shape.h"
#include "script/script_vector.h"
#include "world/units/unit.h"
#include "world/world.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>

namespace {

using tvx::script::idstring;
using tvx::script::ScriptValue;
namespace pp = plat::physics;

// Each function wraps one query, so that a test picks the query by name and passes only the part
// that varies. "short" leaves out the radius and the "_at_number" functions pass a number where a
// position belongs; these are meant to raise errors.
const char* const body_query_script =
    "import Math, World;\n"
    "init() { }\n"
    "in_sphere() { return World.find_bodies_in_sphere(Math.Vector3(0, 0, 0), 250); }\n"
    "in_slot(s) { return World.find_bodies('sphere', Math.Vector3(0, 0, 0), 250, s); }\n"
    "units_near() { return World.find_units_with_body_in_sphere(Math.Vector3(300, 0, 0), 10); }\n"
    "units_at() { return World.find_units_in_sphere(Math.Vector3(300, 0, 0), 10); }\n"
    "others(u) { return u.find_units('sphere', Math.Vector3(0, 0, 0), 500); }\n"
    "short() { return World.find_bodies('sphere', Math.Vector3(0, 0, 0)); }\n"
    "phantom_at_number() { return World.find_phantoms(5); }\n"
    "quick_at_number(u) { return u.find_units_quick('sphere', 5, 10); }\n"
    "world_quick_at_number() { return World.find_units_quick('cone', Math.Vector3(0, 0, 0), 5, 10); }\n"
    "in_sphere_at_number() { return World.find_units_in_sphere(5, 10); }\n"
    "bodies_in_unit(u) { return World.find_bodies('unit', u); }\n"
    "units_in_unit(u) { return World.find_units('unit', u); }\n"
    "units_quick_in_unit(u) { return World.find_units_quick('unit', u); }\n"
    "sphere_of(r) { return World.find_bodies('sphere', Math.Vector3(0, 0, 0), r); }\n"
    "capsule_of(r) {\n"
    "  return World.find_bodies('capsule', Math.Vector3(-100, 0, 0), Math.Vector3(400, 0, 0), r);\n"
    "}\n"
    "units_of(r) { return World.find_units('sphere', Math.Vector3(0, 0, 0), r); }\n"
    "quick_of(r) { return World.find_units_quick('sphere', Math.Vector3(0, 0, 0), r); }\n";

// Sets up two units and four small bodies along the x axis at distances 0, 100, 200 and 300, so
// that the radius of a query decides which are found. The tests compare the names in the returned
// vector, order included.
class WorldBodyQueriesScript : public ::testing::Test, protected TestApplication
{
  protected:
    void SetUp() override
    {
        make_data_directory("world_body_queries");
        write_standard_files(body_query_script);
        // The slots differ so that a slot argument can tell the units apart: in_slot(3) must keep
        // the barrel's body and drop the crate's.
        write("data/units/u_query.xml",
              "<units><unit name='crate' slot='2'><model file='data\\models\\box.xml'/></unit>"
              "<unit name='barrel' slot='3'><model file='data\\models\\box.xml'/></unit>"
              "<unit name='block' slot='4'><model file='data\\models\\block.xml'/></unit></units>");
        write("data/objects/data/models/block.xml",
              "<dynamic_object><tarvex file='data/models/block.tarvex' orientation_object='block'/>"
              "<object name='block'/></dynamic_object>");
        write("data/models/block.tarvex", cube_model_file("block"));
        write("data/objects/data/models/box.xml",
              "<dynamic_object><tarvex file='data/models/box.tarvex' orientation_object=''/>"
              "<object name='box'/></dynamic_object>");
        write("data/models/box.tarvex", one_quad_model_file("box"));
        ASSERT_TRUE(init_application());
        start_main_script();
        world = app->world();
        ASSERT_NE(world, nullptr);
        // The bodies added below go into this physics world, so it has to exist first.
        world->create_physics_world();
        crate = world->spawn_unit(idstring("crate"), {0, 0, 0}, {}, {});
        barrel = world->spawn_unit(idstring("barrel"), {200, 0, 0}, {}, {});
        ASSERT_NE(crate, nullptr);
        ASSERT_NE(barrel, nullptr);
        crate->apply_position({0, 0, 0});
        barrel->apply_position({200, 0, 0});
        add("crate_body", crate, {0, 0, 0});
        // The lid belongs to the crate but lies 300 from it. A search around (300, 0, 0) therefore
        // finds the crate through its body (units_near), yet not by the place where the unit
        // stands (units_at).
        add("crate_lid", crate, {300, 0, 0});
        add("barrel_body", barrel, {200, 0, 0});
        // A body without a unit. It lies well inside the 250 and 500 spheres, but the expected
        // results never name it: these queries return only bodies that belong to a unit.
        add("stone", nullptr, {100, 0, 0});
    }
    // The world was given plain pointers, so each body is taken out of it before the vector
    // destroys the bodies. If SetUp stops early the vector is still empty and the world is not
    // touched.
    void TearDown() override
    {
        for (auto& b : bodies)
            world->remove_body(b.get());
        bodies.clear();
    }
    // Adds a fixed body at a position in world units; the unit may be null. The fixture keeps
    // ownership and the world gets only a pointer.
    void add(const char* name, tvx::Unit* unit, const tvx::Vector3& at)
    {
        tvx::BodyTemplate t;
        t.name = idstring(name);
        t.flags |= tvx::body_flags::fixed;
        const float inertia[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
        pp::Shape* shape = pp::make_box({0.1f, 0.1f, 0.1f}, 0.0f);
        auto body = std::make_unique<tvx::Body>(shape, 1.0f, pp::Vec3{}, inertia, t, nullptr);
        // Gives up this function's own reference to the shape, which must not happen before the
        // body has been built on it.
        shape->release();
        body->rigid_body()->set_motion_type(pp::MOTION_FIXED);
        body->rigid_body()->set_position_and_rotation(tvx::to_physics_vector(at), {});
        body->set_unit(unit);
        world->add_body(body.get());
        bodies.push_back(std::move(body));
    }
    // Body names, or "crate", "barrel" and "block" for the units, of a returned
    // vector, blank-separated.
    std::string names(const ScriptValue& v)
    {
        auto* found = tvx::script::value_cast<tvx::script::ScriptVector*>(v);
        EXPECT_NE(found, nullptr);
        std::string out;
        for (const ScriptValue& e : found->elements) {
            out += out.empty() ? "" : " ";
            // A returned vector may hold units or bodies. The cast to the Unit class id gives null
            // for a body, which is then read as a Body and listed by its own name.
            if (e.type()->cast_to_class_id(e.payload(), tvx::Unit::script_class_id) != nullptr)
                out += tvx::script::value_cast<tvx::Unit*>(e) == crate   ? "crate"
                       : tvx::script::value_cast<tvx::Unit*>(e) == block ? "block"
                                                                          : "barrel";
            else
                out += tvx::script::value_cast<tvx::Body*>(e)->name.str();
        }
        return out;
    }

    tvx::World* world = nullptr;
    tvx::Unit* crate = nullptr;
    tvx::Unit* barrel = nullptr;
    // Null except in the test that spawns the block, so in the other tests no returned unit
    // matches it.
    tvx::Unit* block = nullptr;
    // Owns the bodies that the world and its queries refer to.
    std::vector<std::unique_ptr<tvx::Body>> bodies;
};

TEST_F(WorldBodyQueriesScript, WorldAndUnitMembersQueryThePhysicsWorld)
{
    struct Case
    {
        const char* function;
        std::vector<ScriptValue> args;
        const char* expected;
    };
    // Within 250 of the origin lie crate_body (0) and barrel_body (200), while crate_lid (300) is
    // out of reach. In the last case the crate asks for units within 500 and gets only the barrel,
    // because the asking unit is left out of its own result.
    const Case cases[] = {
        {"in_sphere", {}, "crate_body barrel_body"},
        {"in_slot", {ScriptValue(3.0f)}, "barrel_body"},
        {"units_near", {}, "crate"},
        {"units_at", {}, ""},
        {"others", {ScriptValue(static_cast<tvx::script::LibraryHelper*>(crate))}, "barrel"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(names(call(c.function, c.args)), c.expected) << c.function;
    // A missing radius and a number in place of a position must both raise an error that carries
    // some text.
    for (const char* bad : {"short", "phantom_at_number"}) {
        std::string error;
        try {
            call(bad);
        } catch (const std::exception& e) {
            error = e.what();
        }
        EXPECT_FALSE(error.empty()) << bad;
    }
}

// A position of another type raises the script's vector3 conversion error as
// it stands, as the ray casts do: no query puts its name in front of it.
TEST_F(WorldBodyQueriesScript, PositionsOfAnotherTypeRaiseTheVectorError)
{
    const ScriptValue crate_value(static_cast<tvx::script::LibraryHelper*>(crate));
    const std::pair<const char*, std::vector<ScriptValue>> cases[] = {
        {"quick_at_number", {crate_value}},
        {"world_quick_at_number", {}},
        {"in_sphere_at_number", {}},
    };
    const std::string message = "Value is not of type <vector3>, it is of type<number>";
    for (const auto& [function, args] : cases) {
        // Starts empty for each case, so a call that raises nothing fails the search for the
        // message below.
        std::string error;
        try {
            call(function, args);
        } catch (const std::exception& e) {
            error = e.what();
        }
        // The message may stand inside a longer text, so it is searched for, not compared whole;
        // the second check then makes sure that no query name appears anywhere in that text.
        const std::size_t at = error.find(message);
        ASSERT_NE(at, std::string::npos) << function << ": " << error;
        EXPECT_EQ(error.find("find_"), std::string::npos) << function << ": " << error;
    }
}

// The region of a unit is the bounding volume of its scene-model
// description (a box of half 10 about the orientation object here, sphere
// radius 17.3), placed and turned with the unit's root object.
TEST_F(WorldBodyQueriesScript, AUnitsRegionIsItsModelsBoundingVolumeWhereTheUnitStands)
{
    tvx::GQuat turn;
    turn.set_axis_angle({0, 0, 1}, 0.78539819f); // 45 degrees about z
    block = world->spawn_unit(idstring("block"), {1000, 0, 0}, turn, {});
    ASSERT_NE(block, nullptr);
    block->apply_position({1000, 0, 0});
    // Along x the turned box reaches 14.1 from its centre; (8, 8) from the
    // centre is 11.3 along the box's own x axis, beyond its half of 10.
    add("in_turned_corner", crate, {1013, 0, 0});
    // This point would be inside if the box were not turned, as 8 is less than 10 on both axes.
    // The body at (13, 0) is the opposite case: outside an unturned box, but only 9.2 along each
    // axis of the turned one.
    add("in_unturned_corner", crate, {1008, 8, 0});
    // Only 18 from the centre, past the sphere's 17.3. The body's own box is not counted: a query
    // goes by where the body stands.
    add("beyond_sphere", crate, {1000, 0, 18});
    add("at_centre", barrel, {1000, 0, 5});
    const ScriptValue block_value(static_cast<tvx::script::LibraryHelper*>(block));
    // The first two queries go by bodies: crate and barrel are found although they stand at 0 and
    // 200, because bodies of theirs lie in the region. The quick query goes by where the units
    // themselves stand, so it finds only the block, which has no body at all.
    const std::pair<const char*, const char*> cases[] = {
        {"bodies_in_unit", "at_centre in_turned_corner"},
        {"units_in_unit", "crate barrel"},   // sorted by the units' distance from the origin
        {"units_quick_in_unit", "block"}, // the one unit that stands inside
    };
    for (const auto& [function, expected] : cases)
        EXPECT_EQ(names(call(function, {block_value})), expected) << function;
}

// A radius is taken as given: squared distances are compared with its
// square, so a negative radius finds what its magnitude finds, in every
// query; a radius that is not a number finds nothing.
TEST_F(WorldBodyQueriesScript, NegativeRadiiFindWhatTheirMagnitudesFind)
{
    struct Case
    {
        const char* function;
        float radius;
        const char* expected;
    };
    // Every ordered comparison with a NaN is false, so no distance can pass the test against its
    // square.
    const float nan = std::nanf("");
    // A radius of -250 squares to 62500: barrel_body (40000) passes and crate_lid (90000) does
    // not. With -100 the limit is 10000, which leaves only the crate. The capsule's axis runs from
    // -100 to 400 through all the bodies.
    const Case cases[] = {
        {"sphere_of", 500.0f, "crate_body barrel_body crate_lid"},
        {"sphere_of", -500.0f, "crate_body barrel_body crate_lid"},
        {"sphere_of", -250.0f, "crate_body barrel_body"},
        {"sphere_of", nan, ""},
        {"capsule_of", 500.0f, "crate_body barrel_body crate_lid"},
        {"capsule_of", -500.0f, "crate_body barrel_body crate_lid"},
        {"units_of", -500.0f, "crate barrel"},
        {"quick_of", -500.0f, "crate barrel"},
        {"quick_of", -100.0f, "crate"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(names(call(c.function, {ScriptValue(c.radius)})), c.expected)
            << c.function << " " << c.radius;
}

} // namespace
