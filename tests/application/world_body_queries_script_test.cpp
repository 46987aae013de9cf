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

#include <memory>
#include <string>

namespace {

using tvx::script::idstring;
using tvx::script::ScriptValue;
namespace pp = plat::physics;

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
    "in_sphere_at_number() { return World.find_units_in_sphere(5, 10); }\n";

class WorldBodyQueriesScript : public ::testing::Test, protected TestApplication
{
  protected:
    void SetUp() override
    {
        make_data_directory("world_body_queries");
        write_standard_files(body_query_script);
        write("data/units/u_query.xml",
              "<units><unit name='crate' slot='2'><model file='data\\models\\box.xml'/></unit>"
              "<unit name='barrel' slot='3'><model file='data\\models\\box.xml'/></unit></units>");
        write("data/objects/data/models/box.xml",
              "<dynamic_object><tarvex file='data/models/box.tarvex' orientation_object=''/>"
              "<object name='box'/></dynamic_object>");
        write("data/models/box.tarvex", one_quad_model_file("box"));
        ASSERT_TRUE(init_application());
        start_main_script();
        world = app->world();
        ASSERT_NE(world, nullptr);
        world->create_physics_world();
        crate = world->spawn_unit(idstring("crate"), {0, 0, 0}, {}, {});
        barrel = world->spawn_unit(idstring("barrel"), {200, 0, 0}, {}, {});
        ASSERT_NE(crate, nullptr);
        ASSERT_NE(barrel, nullptr);
        crate->apply_position({0, 0, 0});
        barrel->apply_position({200, 0, 0});
        add("crate_body", crate, {0, 0, 0});
        add("crate_lid", crate, {300, 0, 0});
        add("barrel_body", barrel, {200, 0, 0});
        add("stone", nullptr, {100, 0, 0});
    }
    void TearDown() override
    {
        for (auto& b : bodies)
            world->remove_body(b.get());
        bodies.clear();
    }
    void add(const char* name, tvx::Unit* unit, const tvx::Vector3& at)
    {
        tvx::BodyTemplate t;
        t.name = idstring(name);
        t.flags |= tvx::body_flags::fixed;
        const float inertia[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
        pp::Shape* shape = pp::make_box({0.1f, 0.1f, 0.1f}, 0.0f);
        auto body = std::make_unique<tvx::Body>(shape, 1.0f, pp::Vec3{}, inertia, t, nullptr);
        shape->release();
        body->rigid_body()->set_motion_type(pp::MOTION_FIXED);
        body->rigid_body()->set_position_and_rotation(tvx::to_physics_vector(at), {});
        body->set_unit(unit);
        world->add_body(body.get());
        bodies.push_back(std::move(body));
    }
    // Body names, or "crate" and "barrel" for the units, of a returned
    // vector, blank-separated.
    std::string names(const ScriptValue& v)
    {
        auto* found = tvx::script::value_cast<tvx::script::ScriptVector*>(v);
        EXPECT_NE(found, nullptr);
        std::string out;
        for (const ScriptValue& e : found->elements) {
            out += out.empty() ? "" : " ";
            if (e.type()->cast_to_class_id(e.payload(), tvx::Unit::script_class_id) != nullptr)
                out += tvx::script::value_cast<tvx::Unit*>(e) == crate ? "crate" : "barrel";
            else
                out += tvx::script::value_cast<tvx::Body*>(e)->name.str();
        }
        return out;
    }

    tvx::World* world = nullptr;
    tvx::Unit* crate = nullptr;
    tvx::Unit* barrel = nullptr;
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
    const Case cases[] = {
        {"in_sphere", {}, "crate_body barrel_body"},
        {"in_slot", {ScriptValue(3.0f)}, "barrel_body"},
        {"units_near", {}, "crate"},
        {"units_at", {}, ""},
        {"others", {ScriptValue(static_cast<tvx::script::LibraryHelper*>(crate))}, "barrel"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(names(call(c.function, c.args)), c.expected) << c.function;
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
        std::string error;
        try {
            call(function, args);
        } catch (const std::exception& e) {
            error = e.what();
        }
        const std::size_t at = error.find(message);
        ASSERT_NE(at, std::string::npos) << function << ": " << error;
        EXPECT_EQ(error.find("find_"), std::string::npos) << function << ": " << error;
    }
}

} // namespace
