// Fluid effects on the effects physics: the fluid element's description,
// and fluids that play through a World's effects only where the effects
// physics uses hardware, settle under gravity and never pass their limit.
#include "effects/effect_system.h"
#include "effects/fluid_effect.h"
#include "effects/particles/novodex_fluid_world.h"
#include "render/recording_render_device.h"
#include "render_setup/decal_database.h"
#include "script/libraries/timer.h"
#include "utility/xml_document.h"
#include "world/systems/standard_world_systems.h"
#include "world/world.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>

namespace {

using tvx::FluidDescription;
using tvx::Vector3;
using tvx::script::idstring;

FluidDescription read_fluid_description(const std::string& text)
{
    tvx::XMLDocument document;
    EXPECT_TRUE(document.parse_memory(text)) << text;
    return FluidDescription::read(document.root());
}

TEST(NovodexFluidDescription, KeysAndDefaults)
{
    const FluidDescription bare = read_fluid_description("<fluid/>");
    EXPECT_EQ(bare.fluid.max_particles, 65535u) << "no fluid_properties";
    EXPECT_EQ(bare.fluid.method, plat::effects::FLUID_METHOD_SPH);
    EXPECT_EQ(bare.particle_life_time, 1.0f);
    EXPECT_EQ(bare.gravity, (Vector3{0, 0, -981}));

    const FluidDescription d = read_fluid_description(R"(<fluid>
        <fluid_properties fluid_model="true" max_particles="100000" stiffness="1e39" viscosity="3" gravity="0 0 -500"/>
        <fluid_properties particle_life_time="2"/>
        <particles num="1000000" velocity="1 2 3"/>
        <emitter type="constant_flow_rate" shape="ellipse" dimension="50" random_angle="90" rate="7" max_particles="-5"/>
        <emitter type="other" velocity="300" dimension="10 20"/>
        </fluid>)");
    EXPECT_EQ(d.fluid.method, plat::effects::FLUID_METHOD_NO_INTERACTION) << "rewritten by the second child";
    EXPECT_EQ(d.fluid.max_particles, 2000u) << "rewritten too";
    EXPECT_EQ(d.fluid.stiffness, 20.0f) << "not finite: kept";
    EXPECT_EQ(d.fluid.viscosity, 3.0f);
    EXPECT_EQ(d.gravity, (Vector3{0, 0, -500}));
    EXPECT_EQ(d.particle_life_time, 2.0f);
    ASSERT_EQ(d.groups.size(), 1u);
    EXPECT_EQ(d.groups[0].num, 2000) << "capped at the fluid's limit";
    ASSERT_EQ(d.emitters.size(), 2u);
    const plat::effects::FluidEmitterDescriptor& a = d.emitters[0].emitter;
    EXPECT_EQ(a.type, plat::effects::FLUID_EMITTER_CONSTANT_FLOW_RATE);
    EXPECT_EQ(a.shape, plat::effects::FLUID_EMITTER_SHAPE_ELLIPSE);
    EXPECT_FLOAT_EQ(a.dimension_x, 0.5f);
    EXPECT_FLOAT_EQ(a.dimension_y, 0.5f) << "one value serves for both";
    EXPECT_FLOAT_EQ(a.random_angle, 1.5707964f);
    EXPECT_FLOAT_EQ(a.velocity, 1.0f) << "absent: 100 units";
    EXPECT_EQ(a.rate, 7.0f);
    EXPECT_EQ(a.max_particles, 0u);
    const plat::effects::FluidEmitterDescriptor& b = d.emitters[1].emitter;
    EXPECT_EQ(b.type, plat::effects::FLUID_EMITTER_CONSTANT_PRESSURE) << "another text leaves it";
    EXPECT_FLOAT_EQ(b.velocity, 3.0f);
    EXPECT_FLOAT_EQ(b.dimension_y, 0.2f);
}

// A World with the effects system over an effects physics made in the
// mode and hardware the test asks for.
struct FluidWorldRig
{
    FluidWorldRig(std::int32_t mode, bool hardware)
    {
        tvx::NovodexInterface::set_hardware_claimed(hardware);
        novodex = std::make_unique<tvx::NovodexInterface>(mode);
        tvx::install_standard_world_systems(systems, tvx::DecalDatabase::instance());
        tvx::install_effect_system(systems, {});
        world = std::make_unique<tvx::World>("data\\textures\\", systems,
                                             tvx::WorldSetup{*tvx::TimerManager::instance(), &device});
        effects = world->system<tvx::EffectSystem>();
        effects->manager().game_timer = [this]() -> tvx::Timer* { return &timer; };
        effects->manager().texture_loader = [](idstring) -> tvx::Texture* { return nullptr; };
        tvx::XMLDocument document;
        EXPECT_TRUE(document.parse_memory(R"(<effects><effect name="water"><fluid time="100">
            <fluid_properties max_particles="30" particle_life_time="0"/>
            <particles num="100" position="0 0 100" random_position="20 20 20"/>
            <visualizer><data size="10 10"/></visualizer></fluid></effect>
            <effect name="flood"><fluid time="100">
            <fluid_properties max_particles="400" particle_life_time="0"/>
            <particles num="300" random_position="200 200 0"/>
            <visualizer><data size="10 10"/></visualizer></fluid></effect></effects>)"));
        effects->manager().load_root(document.root(), "e_fluid.xml");
    }
    ~FluidWorldRig()
    {
        effects->manager().clear();
        world.reset();
        novodex.reset();
        tvx::NovodexInterface::set_hardware_claimed(false);
    }
    tvx::EffectClasses::FluidEffect* water() const
    {
        const std::int32_t id = effects->manager().effect_id(idstring("water"));
        return dynamic_cast<tvx::EffectClasses::FluidEffect*>(effects->manager().definition(id));
    }
    void frames(int n)
    {
        for (int i = 0; i < n; ++i) {
            timer.update(1.0f / 60.0f);
            novodex->update(1.0f / 60.0f);
        }
    }

    std::unique_ptr<tvx::NovodexInterface> novodex;
    tvx::RecordingRenderDevice device;
    tvx::WorldSystemRegistry systems;
    tvx::Timer timer;
    std::unique_ptr<tvx::World> world;
    tvx::EffectSystem* effects = nullptr;
};

TEST(NovodexFluidWorld, FluidsPlayOnlyWhereTheEffectsPhysicsUsesHardware)
{
    FluidWorldRig software(3, false);
    EXPECT_EQ(software.water(), nullptr) << "no hardware: the fluid is an empty effect";
    EXPECT_EQ(software.world->play_effect_simple(idstring("water"), {0, 0, 0}), -1);
}

TEST(NovodexFluidWorld, AFluidEffectFallsAndKeepsItsLimit)
{
    FluidWorldRig rig(1, true);
    tvx::EffectClasses::FluidEffect* water = rig.water();
    ASSERT_NE(water, nullptr);
    EXPECT_GT(rig.world->play_effect_simple(idstring("water"), {1000, 0, 0}), 0);
    ASSERT_NE(water->world, nullptr);
    rig.frames(3);
    auto* fluid = dynamic_cast<tvx::NovodexFluidWorld*>(water->world.get());
    ASSERT_NE(fluid, nullptr);
    EXPECT_EQ(fluid->capacity(), 50u) << "the first buffer";
    ASSERT_EQ(water->world->particle_count(), 30u) << "100 asked for, 30 allowed";
    const tvx::FluidParticle* p = water->world->particles();
    for (std::size_t i = 0; i < 30; ++i) {
        EXPECT_NEAR(p[i].position.x, 10.0f, 0.21f) << "absolute, in hundredths of engine units";
        EXPECT_LT(p[i].position.z, 1.21f);
        EXPECT_LT(p[i].velocity.z, 0.0f) << "falling";
    }
    // Another spawn adds nothing beyond the limit.
    rig.world->play_effect_simple(idstring("water"), {0, 0, 0});
    rig.frames(2);
    EXPECT_EQ(water->world->particle_count(), 30u);
}

TEST(NovodexFluidWorld, TheWriteBufferGrowsWhenAlmostFullUpToTheLimit)
{
    FluidWorldRig rig(1, true);
    EXPECT_GT(rig.world->play_effect_simple(idstring("flood"), {0, 0, 0}), 0);
    const std::int32_t id = rig.effects->manager().effect_id(idstring("flood"));
    auto* flood = dynamic_cast<tvx::EffectClasses::FluidEffect*>(rig.effects->manager().definition(id));
    ASSERT_NE(flood, nullptr);
    auto* fluid = dynamic_cast<tvx::NovodexFluidWorld*>(flood->world.get());
    ASSERT_NE(fluid, nullptr);
    // 50, then twice plus 50 while more than 80 percent are used, never
    // past the limit plus 50.
    const std::uint32_t capacities[] = {50, 150, 350, 450, 450};
    for (const std::uint32_t capacity : capacities) {
        rig.frames(1);
        EXPECT_EQ(fluid->capacity(), capacity);
    }
    EXPECT_EQ(fluid->particle_count(), 300u);
}

} // namespace
