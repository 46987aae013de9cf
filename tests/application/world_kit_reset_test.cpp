// Clearing the running game's World restarts the physics kit's services, so
// that the next level starts with fresh ones, and the kit keeps working.
#include "application/application.h"
#include "application/support/test_application.h"
#include "physics/kit_setup.h"
#include "world/world.h"

#include <gtest/gtest.h>

namespace {

class KitResetInGame : public ::testing::Test, protected TestApplication
{
  protected:
    void SetUp() override
    {
        make_data_directory("kit_reset");
        write_standard_files("init() { }\n");
        ASSERT_TRUE(init_application());
        start_main_script();
    }
};

TEST_F(KitResetInGame, ClearingTheWorldGivesTheKitFreshServices)
{
    tvx::KitBaseSystem& kit = tvx::kit_base_system();
    ASSERT_TRUE(kit.initialised);
    auto* before = dynamic_cast<tvx::hkCustomError*>(kit.error);
    ASSERT_NE(before, nullptr);
    // What the level's kit services gathered.
    before->add_source1("level.cpp", 12);
    tvx::World* world = app->world();
    world->create_physics_world();
    world->update(0.1f);

    world->clear();
    ASSERT_TRUE(kit.initialised);
    auto* after = dynamic_cast<tvx::hkCustomError*>(kit.error);
    ASSERT_NE(after, nullptr);
    EXPECT_TRUE(after->sources1.empty());
    EXPECT_NE(kit.memory, nullptr);
    EXPECT_NE(kit.console, nullptr);
    EXPECT_NE(kit.stream_factory, nullptr);

    // The next level's physics world steps on the new services.
    world->create_physics_world();
    const std::uint32_t steps = world->physics_step_count();
    world->update(0.1f);
    EXPECT_GT(world->physics_step_count(), steps);
}

} // namespace
