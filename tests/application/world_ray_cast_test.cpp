// Scripts cast rays through the World and read the hits: positional and
// keyed forms, ballistic casts, unusable arguments, pass-through reports and
// the members of the bodies they hit.
#include "physics/physic.h"
#include "physics/ray_cast.h"
#include "physics/script_slot_mask.h"
#include "application/ray_cast_debug_lines.h"
#include "application/world_occlusion_ray.h"
#include "render/line_object.h"
#include "sound/occlusion.h"
#include "platform/physics/physics_shape.h"
#include "script/script_errors.h"
#include "script/script_vector3.h"
#include "support/test_application.h"
#include "world/stats_blocks/stats_block.h"
#include "world/world.h"

#include <gtest/gtest.h>

#include <memory>

namespace {

using tvx::script::idstring;
using tvx::script::ScriptValue;
namespace pp = plat::physics;

const char* const ray_script =
    "import Math, World;\n"
    "object none;\n"
    "object seen;\n"
    "init() { }\n"
    "straight(x) { return World.raycast(Math.Vector3(0, 0, 0), Math.Vector3(x, 0, 0), none); }\n"
    "read_hit() {\n"
    "  object hit, d; hit := World.raycast(Math.Vector3(0, 0, 0), Math.Vector3(2000, 0, 0), none);\n"
    "  d := hit.distance;\n"
    "  return hit.body.name() + ' ' + d.string + ' ' + hit.body.ray_mode() + ' ' +\n"
    "    hit.body.is_body().string + ' ' + hit.body.fixed().string;\n"
    "}\n"
    "two_args() { return World.raycast(Math.Vector3(0, 0, 0), Math.Vector3(2000, 0, 0)); }\n"
    "no_args() { return World.raycast(); }\n"
    "keyed_slots() {\n"
    "  return World.raycast('ray', Math.Vector3(0, 0, 0), Math.Vector3(2000, 0, 0), 'slot_mask', 1, 2, 3);\n"
    "}\n"
    "keyed_sphere() {\n"
    "  return World.raycast('sphere_cast_radius', 50, 'ray', Math.Vector3(0, 0, 0), Math.Vector3(2000, 0, 0));\n"
    "}\n"
    "keyed_ray_type(t) { return World.raycast('ray_type', t, 'ray', Math.Vector3(0, 0, 0), "
    "Math.Vector3(2000, 0, 0)); }\n"
    "keyed_unknown() { return World.raycast('ray', Math.Vector3(0, 0, 0), Math.Vector3(2000, 0, 0), 'colour', 3); }\n"
    "keyed_dangling() { return World.raycast('ray', Math.Vector3(0, 0, 0), Math.Vector3(2000, 0, 0), 'drag'); }\n"
    "keyed_wrong_kind() { return World.raycast('ray', Math.Vector3(0, 0, 0), Math.Vector3(2000, 0, 0), "
    "'sphere_cast_radius', 'big'); }\n"
    "keyed_not_a_body() { return World.raycast('ignore_body', 5, 'ray', Math.Vector3(0, 0, 0), "
    "Math.Vector3(2000, 0, 0)); }\n"
    "ignoring(b) { return World.raycast('ignore_body', b, 'ray', Math.Vector3(0, 0, 0), "
    "Math.Vector3(2000, 0, 0)); }\n"
    "positional_not_a_vector() { return World.raycast(3, Math.Vector3(2000, 0, 0), none); }\n"
    "dropped() {\n"
    "  return World.ballistic_raycast(Math.Vector3(-2000, 0, 0), Math.Vector3(0, 0, 0), 1000,\n"
    "    Math.Vector3(0, 0, -982), Math.Vector3(0, 0, 0), 0, none);\n"
    "}\n"
    "ballistic_short() {\n"
    "  return World.ballistic_raycast(Math.Vector3(-2000, 0, 0), Math.Vector3(0, 0, 0), 1000,\n"
    "    Math.Vector3(0, 0, -982), Math.Vector3(0, 0, 0), 0);\n"
    "}\n"
    "ballistic_zero() {\n"
    "  return World.ballistic_raycast('trajectory', Math.Vector3(-2000, 0, 0), Math.Vector3(0, 0, 0), 0);\n"
    "}\n"
    "note(hit) { object d; d := hit.distance; seen := seen + hit.body.name() + '@' + d.string + ' '; }\n"
    "through_glass() {\n"
    "  seen := '';\n"
    "  World.raycast('passed', note, 'ray', Math.Vector3(0, 0, 0), Math.Vector3(2000, 0, 0));\n"
    "  return seen;\n"
    "}\n"
    "all_slots() { return World.make_slot_mask(); }\n"
    "some_slots() { return World.make_slot_mask(2, 40); }\n"
    "body_members(b) {\n"
    "  b.set_keyframed(false);\n"
    "  return b.mass().string + ' ' + b.has_ray_type('never_seen_before').string + ' ' +\n"
    "    b.is_phantom().string + ' ' + b.tag();\n"
    "}\n";

class WorldRayCast : public ::testing::Test, public TestApplication
{
  protected:
    void SetUp() override
    {
        make_data_directory("world_ray_cast");
        write_standard_files(ray_script);
        ASSERT_TRUE(init_application());
        start_main_script();
        world = app->world();
        ASSERT_NE(world, nullptr);
        world->create_physics_world();
        // A crate whose face is 900 cm out along x, a pane of glass (ray
        // response "pass") before it and a floor far off along -x.
        crate = add("crate", pp::make_box({1, 1, 1}, 0.0f), {1000, 0, 0}, 0);
        glass = add("glass", pp::make_box({0.1f, 1, 1}, 0.0f), {500, 0, 0}, 1);
        add("floor", pp::make_box({10, 10, 0.01f}, 0.0f), {-2000, 0, -101}, 0);
    }
    void TearDown() override
    {
        for (auto& b : bodies)
            world->remove_body(b.get());
        bodies.clear();
    }

    tvx::Body* add(const char* name, pp::Shape* shape, const tvx::Vector3& at, std::uint32_t response)
    {
        tvx::BodyTemplate t;
        t.name = idstring(name);
        t.tag = idstring("tag_of_" + std::string(name));
        t.flags |= tvx::body_flags::fixed;
        t.ray_response = response;
        const float inertia[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
        auto body = std::make_unique<tvx::Body>(shape, 1.0f, pp::Vec3{}, inertia, t, nullptr);
        shape->release();
        body->rigid_body()->set_motion_type(pp::MOTION_FIXED);
        body->rigid_body()->set_position_and_rotation(tvx::to_physics_vector(at), {});
        world->add_body(body.get());
        body->set_fixed();
        bodies.push_back(std::move(body));
        return bodies.back().get();
    }

    static tvx::StatsBlock* table(const ScriptValue& v)
    {
        return tvx::script::value_cast<tvx::StatsBlock*>(v);
    }
    static tvx::Vector3 vector(tvx::StatsBlock* t, const char* name)
    {
        return tvx::script::value_cast<tvx::Vector3>(t->get_value(t->find_value(idstring(name))));
    }
    static float number(tvx::StatsBlock* t, const char* name) { return t->get_number_by_name(idstring(name)); }
    static tvx::Body* body(tvx::StatsBlock* t)
    {
        return tvx::script::value_cast<tvx::Body*>(t->get_value(t->find_value(idstring("body"))));
    }
    // The text of the script error a call raises; "" when none.
    std::string error_of(const char* function)
    {
        try {
            call(function);
        } catch (const std::exception& e) {
            return e.what();
        }
        return "";
    }

    tvx::World* world = nullptr;
    std::vector<std::unique_ptr<tvx::Body>> bodies;
    tvx::Body* crate = nullptr;
    tvx::Body* glass = nullptr;
};

TEST_F(WorldRayCast, AScriptCastsARayAtABodyAndReadsTheHit)
{
    // The value keeps the script-owned table alive.
    const ScriptValue kept = call("straight", {ScriptValue(2000.0f)});
    tvx::StatsBlock* hit = table(kept);
    ASSERT_NE(hit, nullptr);
    EXPECT_EQ(body(hit), crate);
    EXPECT_NEAR(number(hit, "distance"), 900.0f, 0.5f);
    const tvx::Vector3 position = vector(hit, "position");
    EXPECT_NEAR(position.x, 900.0f, 0.5f);
    const tvx::Vector3 ray = vector(hit, "ray");
    EXPECT_NEAR(ray.x, 1.0f, 1e-5f);
    const tvx::Vector3 normal = vector(hit, "normal");
    EXPECT_NEAR(normal.x, -1.0f, 1e-3f);
    EXPECT_TRUE(hit->get_value(hit->find_value(idstring("unit"))).is_void());
    // Short of the crate: nil.
    EXPECT_TRUE(call("straight", {ScriptValue(800.0f)}).is_void());
    EXPECT_EQ(call("read_hit").to_string(), "crate 900 block true true");
}

TEST_F(WorldRayCast, KeyedAndPositionalForms)
{
    struct Case
    {
        const char* function;
        bool hit;
        float distance;
    };
    const Case cases[] = {
        {"two_args", false, 0},        // too few positional arguments
        {"no_args", false, 0},         // no arguments at all
        {"keyed_slots", true, 900},    // the crate has no unit: slots do not matter
        {"keyed_sphere", true, 850},   // a sphere of 50 stops 50 short of the face
        {"keyed_unknown", false, 0},   // an unknown key: invalid
        {"keyed_dangling", false, 0},  // a key without its value: invalid
        {"dropped", true, 88},         // 12 down, then the rest of the path onto the floor
        {"ballistic_short", false, 0}, // six positional ballistic arguments: invalid
        {"ballistic_zero", false, 0},  // a path of length 0
    };
    for (const Case& c : cases) {
        const ScriptValue v = call(c.function);
        ASSERT_EQ(!v.is_void(), c.hit) << c.function;
        if (c.hit) {
            EXPECT_NEAR(number(table(v), "distance"), c.distance, 0.5f) << c.function;
        }
    }
    // Ray types: "body" hits, "-body" excludes it, an unknown name has no
    // bit in common with the crate.
    EXPECT_FALSE(call("keyed_ray_type", {ScriptValue("body")}).is_void());
    EXPECT_TRUE(call("keyed_ray_type", {ScriptValue("all -body")}).is_void());
    EXPECT_TRUE(call("keyed_ray_type", {ScriptValue("smoke")}).is_void());
    // Ignoring the crate by the body a cast handed out.
    const ScriptValue kept = call("straight", {ScriptValue(2000.0f)});
    const ScriptValue crate_value = table(kept)->get_value(0);
    EXPECT_TRUE(call("ignoring", {crate_value}).is_void());
}

TEST_F(WorldRayCast, ValuesOfTheWrongKindAreScriptErrors)
{
    const struct
    {
        const char* function;
        const char* message;
    } cases[] = {
        {"keyed_wrong_kind", "Unexpected type in variant call."},
        {"keyed_not_a_body", "Unexpected type in variant call."},
        {"positional_not_a_vector", "Value is not of type <vector3>, it is of type<number>"},
    };
    for (const auto& c : cases)
        EXPECT_NE(error_of(c.function).find(c.message), std::string::npos) << c.function << ": " << error_of(c.function);
}

TEST_F(WorldRayCast, PassThroughObjectsReachThePassedFunction)
{
    EXPECT_EQ(call("through_glass").to_string(), "glass@490 ");
}

TEST_F(WorldRayCast, SlotMasksAndBodyMembers)
{
    const tvx::SlotMask all = tvx::script::value_cast<tvx::SlotMask>(call("all_slots"));
    EXPECT_EQ(all, tvx::SlotMask::all());
    const tvx::SlotMask some = tvx::script::value_cast<tvx::SlotMask>(call("some_slots"));
    EXPECT_EQ(some.to_string(), "[2 40]");
    // A fixed body has no mass; set_keyframed(false) makes it dynamic.
    ScriptValue crate_value(static_cast<tvx::script::LibraryHelper*>(crate));
    EXPECT_EQ(call("body_members", {crate_value}).to_string(), "1 false false tag_of_crate");
    EXPECT_TRUE(crate->motion_type() == tvx::motion_types::dynamic);
}

// Sound occlusion casts through the World: only bodies of the ray type
// "sound" stop it, and the script's slots are kept.
TEST_F(WorldRayCast, SoundOcclusionRaysSeeBodiesOfTheSoundRayType)
{
    // A wall 300 units out along y that carries the ray type "sound".
    tvx::Body* wall = add("wall", pp::make_box({10, 0.1f, 10}, 0.0f), {0, 300, 0}, 0);
    tvx::WorldOcclusionRay ray(*tvx::BodyTemplateDatabase::instance(),
                               [this] { return world->sphere_caster(); });
    // Before the wall has the ray type nothing occludes.
    EXPECT_FALSE(ray.cast({0, 0, 0}, {0, 1000, 0}).has_value());
    wall->add_ray_type(idstring("sound"));
    tvx::WorldOcclusionRay fresh(*tvx::BodyTemplateDatabase::instance(),
                                 [this] { return world->sphere_caster(); });
    const std::optional<float> hit = fresh.cast({0, 0, 0}, {0, 1000, 0});
    ASSERT_TRUE(hit.has_value());
    EXPECT_NEAR(*hit, 290.0f, 0.5f);
    // The crate has no "sound" ray type: a sound beyond it is heard.
    EXPECT_FALSE(fresh.cast({0, 0, 0}, {2000, 0, 0}).has_value());
    // A sound 1000 away behind the wall: raw 1000 / (290 + 50) - 1 = 1.94,
    // clamped to 1, and full range: -3000 millibels from an unset state.
    openal::Occlusion occlusion;
    openal::OcclusionState state;
    EXPECT_EQ(occlusion.evaluate({0, 0, 0}, {0, 1000, 0}, state, fresh), -3000);
    fresh.set_slot_mask({ScriptValue(4.0f), ScriptValue(9.0f)});
    EXPECT_EQ(fresh.slot_mask().to_string(), "[4 9]");
    fresh.set_slot_mask({});
    EXPECT_EQ(fresh.slot_mask(), tvx::SlotMask::all());
}

// With "show_raycast" on in the global block, script casts draw: a green
// line for a miss, a red line to the hit and a yellow normal for a hit;
// ballistic casts draw white segments while "show_ballistics" is on, and
// their lines go when it goes off.
TEST_F(WorldRayCast, DebugSwitchesDrawTheCasts)
{
    tvx::StatsBlock global;
    global.add_value(idstring("show_raycast"), tvx::StatsBlock::type_boolean);
    global.add_value(idstring("show_ballistics"), tvx::StatsBlock::type_number);
    global.register_script_library();
    tvx::LineObject3D rays, arcs;
    tvx::ApplicationRayCastLines lines([&global] { return &global; }, &rays, &arcs);
    tvx::SphereCaster& caster = *world->sphere_caster();
    tvx::RayCastLines* saved = caster.lines();
    caster.set_lines(&lines);

    call("straight", {ScriptValue(2000.0f)});
    EXPECT_TRUE(rays.vertices().empty()); // switched off
    global.set_bool(0, true);
    call("straight", {ScriptValue(800.0f)});
    ASSERT_EQ(rays.vertices().size(), 2u);
    EXPECT_EQ(rays.vertices()[0].colour, 0xFF00FF00u);
    rays.clear();
    call("straight", {ScriptValue(2000.0f)});
    ASSERT_GE(rays.vertices().size(), 4u);
    EXPECT_EQ(rays.vertices()[0].colour, 0xFFFF0000u);
    EXPECT_NEAR(rays.vertices()[1].x, 900.0f, 0.5f);
    EXPECT_EQ(rays.vertices()[2].colour, 0xFFFFFF00u);
    EXPECT_NEAR(rays.vertices()[3].x, 800.0f, 0.5f); // the normal, 100 long
    // A number is not a switch.
    global.set_number(1, 1.0f);
    call("dropped");
    EXPECT_TRUE(arcs.vertices().empty());
    caster.set_lines(saved);
}

} // namespace
