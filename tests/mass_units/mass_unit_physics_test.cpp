// What the light containers do with the bodies of their units: what stays
// in the physics world while a unit is disabled, and units that come near
// sleeping until something wakes them.
#include "physics/physic.h"
#include "scene_models/scene_model_instance.h"
#include "support/mass_unit_scene_models.h"

#include <gtest/gtest.h>

namespace {

using tvx::Vector3;
using tvx::script::idstring;

class MassUnitPhysicsTest : public mass_unit_test::MassUnitSceneModelFixture
{
  protected:
    // Types whose model has one dynamic body on the leaf.
    void make_world_with_bodies(const std::vector<std::pair<std::string, std::string>>& types)
    {
        make_plant_world(types, "<body name='stalk'><p name='leaf' collision_type='box'/></body>");
        world->create_physics_world();
    }
    static tvx::Body* body_of(tvx::Unit& unit)
    {
        return unit.model_instance() != nullptr ? unit.model_instance()->body_at(0) : nullptr;
    }
};

TEST_F(MassUnitPhysicsTest, DisabledEnabledTypeUnitsKeepTheirStaticBodiesOrAllWithFullPhysics)
{
    make_plant_world({{"plant", "<mass><spawn in='100' out='200'/></mass>"}});
    for (bool full : {false, true}) {
        manager->set_full_physics_simulation(full);
        tvx::Unit* unit = manager->spawn_unit(idstring("plant"), {1000, 0, 0}, {}, {});
        ASSERT_NE(unit, nullptr);
        EXPECT_TRUE(unit->mass_unit);
        EXPECT_FALSE(unit->enabled());
        auto* instance = dynamic_cast<tvx::SceneModelInstance*>(unit->model_instance());
        ASSERT_NE(instance, nullptr);
        EXPECT_EQ(instance->bodies_follow_enabled, !full) << "full physics " << full;
        EXPECT_FALSE(instance->all_bodies_follow_enabled) << "full physics " << full;
    }
    // A unit the World spawns by itself carries no mark.
    EXPECT_FALSE(world->spawn_unit(idstring("plant"), {}, {}, {})->mass_unit);
}

TEST_F(MassUnitPhysicsTest, EnabledTypeUnitsThatComeNearSleepUnlessSimulatedInFull)
{
    make_world_with_bodies({{"plant", "<mass><spawn in='100' out='200'/></mass>"}});
    struct Case
    {
        bool full;
        Vector3 at;
    };
    for (const Case& c : {Case{false, {1000, 0, 0}}, Case{true, {3000, 0, 0}}}) {
        manager->set_full_physics_simulation(c.full);
        tvx::Unit* unit = manager->spawn_unit(idstring("plant"), c.at, {}, {});
        ASSERT_NE(unit, nullptr);
        // The first update after a spawn puts nothing to sleep; the viewer
        // comes near at the next.
        step_at({0, 0, 0});
        step_at(c.at);
        ASSERT_TRUE(unit->enabled());
        tvx::Body* body = body_of(*unit);
        ASSERT_NE(body, nullptr);
        ASSERT_TRUE(body->enabled());
        EXPECT_EQ(body->rigid_body()->is_active(), c.full) << "full physics " << c.full;
    }
}

TEST_F(MassUnitPhysicsTest, PooledUnitsWhoseEnablingWakesAnIslandSleepAgain)
{
    make_world_with_bodies({{"plant", "<mass><spawn in='100' out='200' method='pool'/></mass>"}});
    manager->spawn_unit(idstring("plant"), {1000, 0, 0}, {}, {});
    step_at({1000, 0, 0});
    std::vector<tvx::Unit*> units = units_of("plant");
    ASSERT_EQ(units.size(), 1u);
    EXPECT_TRUE(units[0]->mass_unit);
    tvx::Body* body = body_of(*units[0]);
    ASSERT_NE(body, nullptr);
    ASSERT_TRUE(body->enabled());
    EXPECT_FALSE(body->rigid_body()->is_active());
    // Back from the pool, it is enabled again and sleeps again.
    step_at({5000, 0, 0});
    step_at({5000, 0, 0});
    EXPECT_FALSE(units[0]->enabled());
    step_at({1000, 0, 0});
    ASSERT_TRUE(units[0]->enabled());
    EXPECT_EQ(units_of("plant").size(), 1u);
    EXPECT_FALSE(body_of(*units[0])->rigid_body()->is_active());
}

TEST_F(MassUnitPhysicsTest, TheWorldDeletingAllUnitsForgetsTheMassUnits)
{
    make_plant_world({{"plant", "<mass><spawn in='100' out='200' method='pool'/></mass>"},
                      {"fern", "<mass><spawn in='100' out='200'/></mass>"}});
    for (float x : {1000.0f, 2000.0f}) {
        manager->spawn_unit(idstring("plant"), {x, 0, 0}, {}, {});
        manager->spawn_unit(idstring("fern"), {x, 0, 0}, {}, {});
    }
    world->delete_all_units();
    EXPECT_EQ(manager->pooled_types().unit_count, 0);
    EXPECT_EQ(manager->pooled_types().bands.record_count(), 0u);
    // Nothing comes back near the records that were.
    step_at({1000, 0, 0});
    world->update_unit_manager();
    EXPECT_TRUE(units_of("plant").empty());
    EXPECT_TRUE(units_of("fern").empty());
}

} // namespace
