// The effects system in a World: the World's effect members play through
// it, the World's step advances it and the level's unload releases every
// live effect.
#include "effects/effect_system.h"
#include "effects/support/effect_test_kit.h"
#include "render/recording_render_device.h"
#include "render_setup/decal_database.h"
#include "world/systems/standard_world_systems.h"
#include "world/world.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using tvx::Vector3;
using tvx::script::idstring;
using tvx::script::ScriptValue;

// Runs effects through a World built over a recording render device, so each test sees what the
// World's own play, stop, update, unload and reset calls do to the effect manager. SetUp registers
// the standard systems and the effect system before it makes the World, then takes the
// EffectSystem from that World and loads one effect, glow, which lasts one second. The manager's
// clock is the fixture's timer, which moves only when a test updates it, so effects age by that
// timer and not by the seconds given to the World's update.
class EffectSystemInWorld : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        tvx::install_standard_world_systems(systems, tvx::DecalDatabase::instance());
        tvx::install_effect_system(systems, {});
        world = std::make_unique<tvx::World>(
            "data\\textures\\", systems, tvx::WorldSetup{{.timers = tvx::TimerManager::instance()}, &device});
        effects = world->system<tvx::EffectSystem>();
        ASSERT_NE(effects, nullptr);
        manager().game_timer = [this]() -> tvx::Timer* { return &timer; };
        // Answers null for every texture, so the image that glow names needs no file.
        manager().texture_loader = [](idstring) -> tvx::Texture* { return nullptr; };
        tvx::XMLDocument document;
        ASSERT_TRUE(document.parse_memory(R"(<effects>
            <effect name="glow"><simple_halo_group image="glow"><simple_halo time="1"/></simple_halo_group></effect>
            </effects>)"));
        manager().load_root(document.root(), "e_world.xml");
    }
    tvx::EffectManager& manager() { return effects->manager(); }

    tvx::RecordingRenderDevice device;
    tvx::WorldSystemRegistry systems;
    tvx::Timer timer;
    // Declared after the device, the systems and the timer, so it is destroyed before them: it
    // holds the device's address, and its manager's clock reads the timer.
    std::unique_ptr<tvx::World> world;
    tvx::EffectSystem* effects = nullptr;
};

} // namespace

TEST_F(EffectSystemInWorld, WorldMembersPlayStepAndClearEffects)
{
    EXPECT_EQ(world->play_effect_simple(idstring("glow"), {1, 2, 3}), 1);
    EXPECT_EQ(world->play_effect({"glow", Vector3{0, 0, 0}, Vector3{1, 0, 0}, ScriptValue(), 4}), 2);
    EXPECT_EQ(world->play_effect({"nothing", Vector3{0, 0, 0}}), -1);
    EXPECT_EQ(manager().live_count(), 2u);
    world->stop_effect(1);
    EXPECT_EQ(manager().live_count(), 1u);

    // Effect 2 is still live here. The timer moves 2 s, past glow's one second, yet the effect
    // goes only when the World's update steps the manager, even with a step of 0.
    timer.update(2.0f);
    world->update(0.0f);
    EXPECT_EQ(manager().live_count(), 0u) << "the World's step ended the effect";

    world->play_effect_simple(idstring("glow"), {});
    world->unload();
    EXPECT_EQ(manager().live_count(), 0u);
    world->play_effect_simple(idstring("glow"), {});
    world->reset_objects();
    EXPECT_EQ(manager().live_count(), 0u);
    // The plays before unload and reset_objects took 3 and 4, and the failed play took no id, so
    // this one is 5.
    EXPECT_EQ(world->play_effect_simple(idstring("glow"), {}), 5) << "ids keep rising";
}

TEST_F(EffectSystemInWorld, EffectsOfOneViewPortOnly)
{
    // A value that is no view port limits the effect to no view port.
    EXPECT_EQ(world->play_effect_viewport({ScriptValue(), "glow", Vector3{0, 0, 0}}), 1);
    EXPECT_EQ(world->play_effect_exclude_viewport({ScriptValue(), "glow", Vector3{0, 0, 0}}), 2);
    // Neither play names a view port, but their modes differ, so each gets a group of its own and
    // the default group stays empty.
    ASSERT_EQ(manager().view_port_groups().size(), 2u);
    EXPECT_EQ(manager().view_port_groups()[0]->mode, 1);
    EXPECT_EQ(manager().view_port_groups()[1]->mode, 2);
    EXPECT_EQ(manager().default_group().records.size(), 0u);
}

// Deflection fields and fluids do their shared work once a frame step: the
// World view ports drawn in a frame do not make it more frames.
TEST_F(EffectSystemInWorld, OnceAFrameWorkFollowsTheFrameStepNotTheViewPorts)
{
    // SetUp sets only the timer and the texture loader, so this counter comes from installing the
    // system.
    ASSERT_TRUE(manager().frame_counter);
    tvx::TimerManager& timers = *tvx::TimerManager::instance();
    const std::uint32_t before = manager().frame_counter();
    device.count_world_view_port();
    device.count_world_view_port();
    EXPECT_EQ(manager().frame_counter(), before);
    timers.update();
    EXPECT_EQ(manager().frame_counter(), before + 1);
    EXPECT_EQ(manager().frame_counter(), timers.frame_counter());
}
