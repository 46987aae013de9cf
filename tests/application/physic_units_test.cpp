// Scripts reach units through physics objects in the running game: a body
// answers its unit, a phantom lists the units of what overlaps it once each,
// and a body told to ignore a unit stops colliding with that unit's bodies.
#include "application/application.h"
#include "application/support/test_application.h"
#include "physics/physic.h"
#include "render/model_builder.h"
#include "scene/object_database.h"
#include "script/member_factory.h"
#include "script/script_value.h"
#include "script/script_vector.h"
#include "utility/archive.h"
#include "utility/data_store.h"
#include "world/units/unit.h"
#include "world/world.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using tvx::script::idstring;
using tvx::script::ScriptValue;

const char* const physic_units_script =
    "import Math, World;\n"
    "init() { }\n"
    "spawn(name, x) { return World.spawn_unit(name, Math.Vector3(x, 0, 0), Math.RotationYPR(0, 0, 0)); }\n"
    "unit_of_body(u, name) { return u.body(name).unit(); }\n"
    "overlapping_units(u) { return u.phantom('field').get_overlapping_units(); }\n"
    "ignore(u, name, other) { u.body(name).set_disable_collision_with_unit(other); }\n";

class PhysicUnitsInGame : public ::testing::Test, protected TestApplication
{
  protected:
    void SetUp() override
    {
        make_data_directory("physic_units");
        write_standard_files(physic_units_script);
        // A cart of two bodies on one cube: a fixed hull and a dynamic deck.
        write_cube_unit("cart", "<body name='hull' fixed='true'><part name='cart' collision_type='box'/></body>"
                                "<body name='deck'><part name='cart' collision_type='box'/></body>");
        // A zone: one phantom on its cube.
        write_cube_unit("zone", "<phantom name='field'><part name='zone' collision_type='box'/></phantom>");
        ASSERT_NO_FATAL_FAILURE(start_physics_world(world));
    }
    // One frame of the World: units bind their bodies and phantoms to
    // themselves as they update.
    void frame() { world->update(1.0f / 60.0f); }

    tvx::Unit* spawn(const char* type, float x)
    {
        return spawn_by_script(type, x);
    }
    static tvx::Body* body(tvx::Unit& unit, const char* name)
    {
        return unit.model_instance() != nullptr ? unit.model_instance()->body(idstring(name)) : nullptr;
    }
    // Whether the physics world's collision filter lets the two bodies touch.
    bool collide(tvx::Body& a, tvx::Body& b) const
    {
        return world->kit_world()->pair_filter()->can_collide(*a.kit_object(), *b.kit_object());
    }

    tvx::World* world = nullptr;
};

TEST_F(PhysicUnitsInGame, BodiesAnswerTheirUnit)
{
    tvx::Unit* cart = spawn("cart", 0.0f);
    ASSERT_NE(cart, nullptr);
    frame();
    const ScriptValue cart_value(cart);
    EXPECT_EQ(tvx::script::value_cast<tvx::Unit*>(call("unit_of_body", {cart_value, ScriptValue("hull")})),
              cart);
    EXPECT_EQ(tvx::script::value_cast<tvx::Unit*>(call("unit_of_body", {cart_value, ScriptValue("deck")})),
              cart);
}

TEST_F(PhysicUnitsInGame, APhantomListsEachOverlappingUnitOnce)
{
    tvx::Unit* zone = spawn("zone", 0.0f);
    tvx::Unit* near_cart = spawn("cart", 15.0f);
    tvx::Unit* far_cart = spawn("cart", 500.0f);
    ASSERT_NE(zone, nullptr);
    ASSERT_NE(near_cart, nullptr);
    ASSERT_NE(far_cart, nullptr);
    frame();
    const ScriptValue listed = call("overlapping_units", {ScriptValue(zone)});
    auto* units = tvx::script::value_cast<tvx::script::ScriptVector*>(listed);
    ASSERT_NE(units, nullptr);
    // Both of the near cart's bodies overlap the field: the cart once.
    ASSERT_EQ(units->size(), 1u);
    EXPECT_EQ(tvx::script::value_cast<tvx::Unit*>(units->get_at(0)), near_cart);
}

TEST_F(PhysicUnitsInGame, ABodyToldToIgnoreAUnitNeverCollidesWithItsBodies)
{
    tvx::Unit* mover = spawn("cart", 0.0f);
    tvx::Unit* other = spawn("cart", 15.0f);
    ASSERT_NE(mover, nullptr);
    ASSERT_NE(other, nullptr);
    frame();
    tvx::Body* deck = body(*mover, "deck");
    tvx::Body* other_hull = body(*other, "hull");
    tvx::Body* other_deck = body(*other, "deck");
    ASSERT_NE(deck, nullptr);
    ASSERT_NE(other_hull, nullptr);
    ASSERT_NE(other_deck, nullptr);
    ASSERT_TRUE(collide(*deck, *other_hull));
    ASSERT_TRUE(collide(*other_deck, *deck));

    call("ignore", {ScriptValue(mover), ScriptValue("deck"), ScriptValue(other)});
    EXPECT_EQ(deck->collision_free_unit, other);
    // Whichever side the filter is asked from first.
    EXPECT_FALSE(collide(*deck, *other_hull));
    EXPECT_FALSE(collide(*other_hull, *deck));
    EXPECT_FALSE(collide(*other_deck, *deck));

    // A value that is no unit is refused; nil lets them collide again.
    EXPECT_THROW(call("ignore", {ScriptValue(mover), ScriptValue("deck"), ScriptValue(3.0f)}),
                 std::exception);
    EXPECT_EQ(deck->collision_free_unit, other);
    call("ignore", {ScriptValue(mover), ScriptValue("deck"), ScriptValue()});
    EXPECT_EQ(deck->collision_free_unit, nullptr);
    EXPECT_TRUE(collide(*deck, *other_hull));
}

} // namespace
