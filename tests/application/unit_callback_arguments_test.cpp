// The arguments a script's body collision, body activation and water
// collision callbacks receive in the running game, in order and of the
// right kinds: a crate dropped onto a fixed floor reports its hit, and it
// reports going to sleep once it rests.
#include "application/application.h"
#include "application/support/test_application.h"
#include "physics/physic.h"
#include "script/script_value.h"
#include "script/script_vector3.h"
#include "water/water_unit_state.h"
#include "world/units/unit.h"
#include "world/world.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using tvx::script::idstring;
using tvx::script::ScriptValue;

// Each callback keeps the arguments of its latest call.
const char* const callback_arguments_script =
    "import Math, World, Containers;\n"
    "object hit, rest, water;\n"
    "init() { hit := Containers.Vector(); rest := Containers.Vector(); water := Containers.Vector(); }\n"
    "spawn(name, x) { return World.spawn_unit(name, Math.Vector3(0, 0, x), Math.RotationYPR(0, 0, 0)); }\n"
    "keep(list, a, b, c, d, e, f, g, h) {\n"
    "  list.clear(); list.push_back(a); list.push_back(b); list.push_back(c); list.push_back(d);\n"
    "  list.push_back(e); list.push_back(f); list.push_back(g); list.push_back(h);\n"
    "}\n"
    "on_hit(a, b, c, d, e, f, g, h) { keep(hit, a, b, c, d, e, f, g, h); }\n"
    "on_water(a, b, c, d, e, f, g, h) { keep(water, a, b, c, d, e, f, g, h); }\n"
    "on_rest(a, b, c, d) { rest.clear(); rest.push_back(a); rest.push_back(b); rest.push_back(c);"
    " rest.push_back(d); }\n"
    "listen(u) {\n"
    "  u.set_body_collision_callback(on_hit);\n"
    "  u.set_body_activation_callback(on_rest);\n"
    "  u.set_water_collision_callback(on_water);\n"
    "}\n"
    "count(kind) { if (kind = 'hit') { return hit.size(); } if (kind = 'rest') { return rest.size(); }"
    " return water.size(); }\n"
    "argument(kind, i) { if (kind = 'hit') { return hit.get(i); } if (kind = 'rest') { return rest.get(i); }"
    " return water.get(i); }\n";

class UnitCallbackArgumentsInGame : public ::testing::Test, protected TestApplication
{
  protected:
    void SetUp() override
    {
        make_data_directory("unit_callback_arguments");
        write_standard_files(callback_arguments_script);
        write_cube_unit("floor", "<body name='slab' fixed='true'><part name='floor' collision_type='box'/></body>");
        write_cube_unit("crate", "<body name='box' collision_script_tag='hit' deactivate_tag='rest'>"
                                 "<part name='crate' collision_type='box'/></body>");
        ASSERT_NO_FATAL_FAILURE(start_physics_world(world));
        floor = spawn_by_script("floor", -20.0f);
        crate = spawn_by_script("crate", 40.0f);
        ASSERT_NE(floor, nullptr);
        ASSERT_NE(crate, nullptr);
        call("listen", {ScriptValue(crate)});
    }
    int count(const char* kind) { return static_cast<int>(call("count", {ScriptValue(kind)}).to_number()); }
    // Steps the World at 60 frames a second until the script has heard of
    // the kind of call, at most the frames given.
    void step_until_called(const char* kind, int frames)
    {
        for (int i = 0; i < frames && count(kind) == 0; ++i)
            world->update(1.0f / 60.0f);
    }
    ScriptValue argument(const char* kind, int i)
    {
        return call("argument", {ScriptValue(kind), ScriptValue(static_cast<float>(i))});
    }
    tvx::Body* body_of(tvx::Unit& unit, const char* name)
    {
        return unit.model_instance() != nullptr ? unit.model_instance()->body(idstring(name)) : nullptr;
    }

    tvx::World* world = nullptr;
    tvx::Unit* floor = nullptr;
    tvx::Unit* crate = nullptr;
};

TEST_F(UnitCallbackArgumentsInGame, CollisionAndActivationCallbacksGetTheirArgumentsInOrder)
{
    step_until_called("hit", 120);
    ASSERT_EQ(count("hit"), 8);
    // tag, unit, body, other unit, other body, position, normal, normal * speed
    EXPECT_EQ(argument("hit", 0).to_string(), "hit");
    EXPECT_EQ(tvx::script::value_cast<tvx::Unit*>(argument("hit", 1)), crate);
    EXPECT_TRUE(argument("hit", 2).same(ScriptValue(body_of(*crate, "box"))));
    EXPECT_EQ(tvx::script::value_cast<tvx::Unit*>(argument("hit", 3)), floor);
    EXPECT_TRUE(argument("hit", 4).same(ScriptValue(body_of(*floor, "slab"))));
    const tvx::Vector3 normal = tvx::script::value_cast<tvx::Vector3>(argument("hit", 6));
    const tvx::Vector3 push = tvx::script::value_cast<tvx::Vector3>(argument("hit", 7));
    EXPECT_NEAR(normal.length(), 1.0f, 1e-3f);
    // The push is the normal scaled by the approach speed.
    EXPECT_GT(push.length(), 0.0f);
    EXPECT_NEAR(push.cross(normal).length(), 0.0f, 1e-2f * push.length());
    // The contact lies on the floor's top face.
    EXPECT_NEAR(tvx::script::value_cast<tvx::Vector3>(argument("hit", 5)).z, -10.0f, 1.0f);

    step_until_called("rest", 1200);
    ASSERT_EQ(count("rest"), 4);
    // tag, unit, body, whether the body woke up
    EXPECT_EQ(argument("rest", 0).to_string(), "rest");
    EXPECT_EQ(tvx::script::value_cast<tvx::Unit*>(argument("rest", 1)), crate);
    EXPECT_TRUE(argument("rest", 2).same(ScriptValue(body_of(*crate, "box"))));
    EXPECT_FALSE(argument("rest", 3).to_boolean());
    EXPECT_EQ(argument("rest", 3).type(), ScriptValue(false).type());
}

TEST_F(UnitCallbackArgumentsInGame, WaterCallbackGetsItsArgumentsAfterAPhysicsStep)
{
    tvx::call_water_collision_callback(*crate, idstring("splash"), body_of(*crate, "box"), idstring("lake"), true,
                                       {1, 2, 3}, {0, 0, 1}, {4, 5, 6});
    EXPECT_EQ(count("water"), 0) << "the call waits for the World's queue";
    step_until_called("water", 10);
    ASSERT_EQ(count("water"), 8);
    // tag, unit, body, surface, entering, position, normal, velocity
    EXPECT_EQ(argument("water", 0).to_string(), "splash");
    EXPECT_EQ(tvx::script::value_cast<tvx::Unit*>(argument("water", 1)), crate);
    EXPECT_TRUE(argument("water", 2).same(ScriptValue(body_of(*crate, "box"))));
    EXPECT_EQ(argument("water", 3).to_string(), "lake");
    EXPECT_TRUE(argument("water", 4).to_boolean());
    EXPECT_EQ(tvx::script::value_cast<tvx::Vector3>(argument("water", 5)), (tvx::Vector3{1, 2, 3}));
    EXPECT_EQ(tvx::script::value_cast<tvx::Vector3>(argument("water", 6)), (tvx::Vector3{0, 0, 1}));
    EXPECT_EQ(tvx::script::value_cast<tvx::Vector3>(argument("water", 7)), (tvx::Vector3{4, 5, 6}));
}

} // namespace
