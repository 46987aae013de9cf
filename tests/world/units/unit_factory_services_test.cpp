// What the unit factory hands down as it spawns: the World that owns it
// gives the factory itself (as World and physics host) at construction, the
// factory gives its model loader the same, and capsule movers move in the
// factory's physics host. A factory of no World hands nothing down, even
// while a World exists.
#include "animation/animation_definitions.h"
#include "physics/body_template.h"
#include "render_setup/decal_database.h"
#include "script/libraries/timer.h"
#include "script/libraries/timer_manager.h"
#include "sound/sound_device.h"
#include "world/scene_test_support.h"
#include "world/systems/standard_world_systems.h"
#include "world/units/unit.h"
#include "world/units/unit_database.h"
#include "world/units/unit_manager.h"
#include "world/units/unit_mover.h"
#include "world/world.h"

#include <gtest/gtest.h>

#include <memory>

namespace {

using tvx::script::idstring;

class UnitFactoryServices : public scene_test::SceneFilesTest
{
  protected:
    void SetUp() override
    {
        SceneFilesTest::SetUp();
        if (IsSkipped())
            return;
        templates = std::make_unique<tvx::BodyTemplateDatabase>();
        write_text("data/models/walker.xml", "<dynamic_object/>");
        write_text("data/units/u_walker.xml", "<unit name='walker' slot='2' radius='45'>"
                                              "<model file='data\\models\\walker.xml'/>"
                                              "<mover name='walk' size='30 30 90' mass='80'/></unit>");
        database.create("data/units");
        world = std::make_unique<tvx::World>("data\\textures\\",
                                             tvx::WorldSetup{{.timers = tvx::TimerManager::instance()}});
        world->set_unit_database(&database);
        world->create_physics_world();
    }
    void TearDown() override
    {
        world.reset();
        templates.reset();
        SceneFilesTest::TearDown();
    }

    std::unique_ptr<tvx::BodyTemplateDatabase> templates;
    tvx::UnitDatabase database;
    std::unique_ptr<tvx::World> world;
};

TEST_F(UnitFactoryServices, TheWorldHandsItselfToItsFactoryAndEveryLoaderInstalledThere)
{
    tvx::UnitFactory& factory = world->unit_manager().factory();
    EXPECT_EQ(factory.services().world, world.get());
    EXPECT_EQ(factory.services().physics, static_cast<tvx::PhysicsHost*>(world.get()));
    EXPECT_EQ(factory.loader().services().world, world.get());

    factory.set_loader(std::make_unique<tvx::NullUnitModelLoader>());
    EXPECT_EQ(factory.loader().services().world, world.get());
    EXPECT_EQ(factory.loader().services().physics, static_cast<tvx::PhysicsHost*>(world.get()));
}

TEST_F(UnitFactoryServices, CapsuleMoversMoveInTheFactorysHostOnly)
{
    tvx::Unit* walker = world->spawn_unit(idstring("walker"), {0, 0, 100}, {}, {});
    ASSERT_NE(walker, nullptr);
    EXPECT_NE(dynamic_cast<tvx::CapsuleMover*>(walker->mover()), nullptr);

    // A manager of no World makes the unit without its mover and says why.
    tvx::UnitManager standalone(&database);
    tvx::Unit* stray = standalone.spawn(idstring("walker"), {0, 0, 100}, {}, {}, 0);
    ASSERT_NE(stray, nullptr);
    EXPECT_EQ(stray->mover(), nullptr);
    ASSERT_FALSE(standalone.factory().problems().empty());
    EXPECT_NE(standalone.factory().problems().back().find("a mover needs a World"), std::string::npos)
        << standalone.factory().problems().back();
}

TEST_F(UnitFactoryServices, ACapsuleMoverWithoutAHostIsRefused)
{
    tvx::CapsuleMoverData data;
    data.name = idstring("walk");
    EXPECT_THROW(data.create_mover(nullptr, {}, nullptr), std::logic_error);
    EXPECT_NE(data.create_mover(nullptr, {}, world.get()), nullptr);
}

// A unit taken out of its World may outlive it; its capsule mover then
// finds no physics world, as before the World was made.
TEST_F(UnitFactoryServices, ACapsuleMoverOutlivingItsWorldMovesThroughNone)
{
    tvx::CapsuleMoverData data;
    data.name = idstring("walk");
    std::unique_ptr<tvx::Mover> mover = data.create_mover(nullptr, {0, 0, 100}, world.get());
    ASSERT_NE(mover, nullptr);
    world.reset();
    tvx::Vector3 free{};
    EXPECT_TRUE(mover->find_free_position(10.0f, &free));
    EXPECT_NEAR(free.z, 100.0f, 1e-3f);
}

// A World made with timers of its own hands them to the units it spawns
// and to its physics events: nothing on the way falls back to the
// process's timers.
TEST_F(UnitFactoryServices, SpawnedUnitsRunOnTheTimersTheWorldWasGiven)
{
    world.reset();
    tvx::TimerManager timers;
    world = std::make_unique<tvx::World>("data\\textures\\",
                                         tvx::standard_world_systems(tvx::DecalDatabase::instance()),
                                         tvx::WorldSetup{{.timers = &timers}});
    world->set_unit_database(&database);
    world->create_physics_world();
    timers.main().update(0.5f);

    tvx::Unit* walker = world->spawn_unit(idstring("walker"), {0, 0, 100}, {}, {});
    ASSERT_NE(walker, nullptr);
    EXPECT_EQ(&walker->timer(), &timers.game());
    EXPECT_EQ(&walker->animation_timer(), &timers.game_animation());
    EXPECT_EQ(walker->world(), world.get());
    EXPECT_FLOAT_EQ(world->events().game_time(), timers.game().time());
    EXPECT_NE(&walker->timer(), &tvx::TimerManager::instance()->game());
    world.reset();
}

// The sound device and the state machines of the World's setup reach the
// units it spawns; a World given neither has silent units and keeps an
// empty set of state machines of its own.
TEST_F(UnitFactoryServices, SpawnedUnitsGetTheSoundDeviceAndStateMachinesOfTheSetup)
{
    ASSERT_NE(world->unit_manager().factory().services().animations, nullptr);
    tvx::Unit* silent = world->spawn_unit(idstring("walker"), {0, 0, 100}, {}, {});
    ASSERT_NE(silent, nullptr);
    EXPECT_EQ(silent->sound_device(), nullptr);

    world.reset();
    tvx::NilSoundDevice sounds;
    tvx::AnimationDefinitionDatabase animations;
    world = std::make_unique<tvx::World>(
        "data\\textures\\", tvx::standard_world_systems(tvx::DecalDatabase::instance()),
        tvx::WorldSetup{{.timers = tvx::TimerManager::instance()},
                        nullptr,
                        &animations,
                        [&sounds]() -> tvx::SoundDevice* { return &sounds; }});
    world->set_unit_database(&database);
    world->create_physics_world();
    EXPECT_EQ(world->unit_manager().factory().services().animations, &animations);
    tvx::Unit* walker = world->spawn_unit(idstring("walker"), {0, 0, 100}, {}, {});
    ASSERT_NE(walker, nullptr);
    EXPECT_EQ(walker->sound_device(), &sounds);
    world.reset();
}

} // namespace
