// Fluid effects over a fluid world of the test's own.
#include "effects/fluid_effect.h"
#include "effects/support/effect_test_kit.h"
#include "render/recording_render_device.h"
#include "render/render_settings.h"
#include "render/view_port.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

namespace {

using effect_test::ManagerKit;
using tvx::FluidParticle;
using tvx::Vector3;
using tvx::script::idstring;

// A fluid world with particles the test sets; it counts emitters and tells
// when it goes.
struct TestFluidWorld : tvx::FluidWorld
{
    // Counts itself in the kit's own counter, held by reference, so a test can see the moment the
    // effect lets its world go.
    explicit TestFluidWorld(int& alive) : alive(alive) { ++alive; }
    ~TestFluidWorld() override { --alive; }
    // Only records the frame. Emitters add no particles here, so the particle list stays as the
    // kit filled it.
    void add_emitter(const tvx::Matrix4& frame) override { emitters.push_back(frame); }
    std::size_t particle_count() const override { return particles_.size(); }
    const FluidParticle* particles() const override { return particles_.data(); }
    float particle_lifetime() const override { return 2.0f; }
    int& alive;
    std::vector<tvx::Matrix4> emitters;
    std::vector<FluidParticle> particles_;
};

struct FluidKit : ManagerKit
{
    FluidKit()
    {
        // Without this flag a fluid's play answers -1 and makes no world.
        manager.physx_hardware = true;
        // The fluid does its shared work once per counter value. The counter moves only when a
        // test sets frame, so a test must raise it before a step that is to count as a new frame.
        manager.frame_counter = [this] { return frame; };
        // Stands in for the physics side: it notes the description's address and the position
        // asked for, then hands the new world over to the effect.
        manager.fluid_worlds = [this](const tvx::FluidDescription& fluid, const Vector3& around) {
            descriptions.push_back(&fluid);
            auto made = std::make_unique<TestFluidWorld>(worlds_alive);
            FluidParticle slow;
            slow.position = {1, 2, 3};
            slow.velocity = {0, 50, 0};
            slow.life = 1.5f;
            slow.density = 4.0f;
            // Two particles alike but for speed: the first moves at 50 along y, the second stands
            // still, which gives the normals and the velocity source both cases.
            made->particles_ = {slow, slow};
            made->particles_[1].velocity = {0, 0, 0};
            sampled_around.push_back(around);
            last = made.get();
            return made;
        };
    }
    std::uint32_t frame = 1;
    int worlds_alive = 0;
    // Does not own the world, so it is good only while an instance of the fluid lives.
    TestFluidWorld* last = nullptr;
    std::vector<Vector3> sampled_around;
    std::vector<const tvx::FluidDescription*> descriptions;
};

const char* const fluid_definitions = R"(<effects>
    <effect name="plain"><fluid><visualizer><data opacity="128" rotation_speed="180" size="10 20"/></visualizer></fluid></effect>
    <effect name="facing"><fluid time="1"><visualizer>
        <data billboard_type="normal_facing" image="Drop"/>
        <size_controller source="velocity" min="0" max="100"><key t="0" v="1 1"/><key t="1" v="3 5"/></size_controller>
        <opacity_controller v="300" source="density" min="4" max="4"/>
      </visualizer></fluid></effect>
    <effect name="screen"><fluid><visualizer><data billboard_type="screen_aligned"/></visualizer></fluid></effect>
    </effects>)";

} // namespace

TEST(FluidEffectTest, InstancesShareOneWorldWhileAnyLives)
{
    FluidKit kit;
    kit.load(fluid_definitions);
    tvx::EffectSpawn spawn;
    spawn.position = {5, 0, 0};
    const std::int32_t first = kit.play("plain", &spawn);
    const std::int32_t second = kit.play("plain");
    ASSERT_GT(first, 0);
    ASSERT_GT(second, 0);
    EXPECT_EQ(kit.worlds_alive, 1);
    ASSERT_EQ(kit.last->emitters.size(), 2u);
    EXPECT_EQ(kit.last->emitters[0].translation(), (Vector3{5, 0, 0}));
    // Only the first play asks for a world, at its own position; the second adds its emitter to
    // the world already there.
    EXPECT_EQ(kit.sampled_around, (std::vector<Vector3>{Vector3{5, 0, 0}}));
    kit.manager.stop_effect(first);
    EXPECT_EQ(kit.worlds_alive, 1);
    kit.manager.stop_effect(second);
    EXPECT_EQ(kit.worlds_alive, 0);
    EXPECT_GT(kit.play("plain"), 0);
    EXPECT_EQ(kit.worlds_alive, 1) << "a new first instance makes a new world";
}

// The definition reads its fluid's description once, with the definition:
// every world it makes starts from that one, and a bad value is noted once,
// naming the file and the line, however many worlds follow.
TEST(FluidEffectTest, TheDefinitionReadsItsDescriptionOnce)
{
    FluidKit kit;
    kit.load("<effects>\n"
             "<effect name='pool'><fluid>\n"
             "<fluid_properties max_particles='70000' particle_life_time='4'/>\n"
             "<particles num='3' position='1 2 3'/>\n"
             "</fluid></effect></effects>",
             "e_pool.xml");
    EXPECT_EQ(kit.problems.reported.size(), 1u) << kit.problems.text();
    // The element with max_particles='70000' stands on the third line of the text, after the lines
    // of effects and effect.
    EXPECT_EQ(kit.problems.count("e_pool.xml (line 3)"), 1u) << kit.problems.text();
    EXPECT_EQ(kit.problems.count("max_particles must be 0 to 65535; taken as 65535"), 1u)
        << kit.problems.text();
    auto* pool = dynamic_cast<tvx::EffectClasses::FluidEffect*>(
        kit.manager.definition(kit.manager.effect_id(idstring("pool"))));
    ASSERT_NE(pool, nullptr);
    for (int round = 0; round < 3; ++round) {
        const std::int32_t id = kit.play("pool");
        ASSERT_GT(id, 0);
        // Stopping the only instance drops the world, so the next round's play is a first instance
        // again and asks the factory anew.
        kit.manager.stop_effect(id);
        EXPECT_EQ(kit.worlds_alive, 0);
    }
    ASSERT_EQ(kit.descriptions.size(), 3u) << "a world for each first instance";
    // Compares addresses, not contents: a copy made for each world would fail here.
    for (const tvx::FluidDescription* d : kit.descriptions)
        EXPECT_EQ(d, &pool->description);
    EXPECT_EQ(pool->description.fluid.max_particles, 65535u);
    EXPECT_EQ(pool->description.particle_life_time, 4.0f);
    ASSERT_EQ(pool->description.groups.size(), 1u);
    EXPECT_EQ(pool->description.groups[0].num, 3);
    EXPECT_EQ(kit.problems.reported.size(), 1u) << "not read again: " << kit.problems.text();
}

TEST(FluidEffectTest, LivesItsTimeAndDrawsEveryParticleOncePerInstance)
{
    FluidKit kit;
    kit.load(fluid_definitions);
    kit.play("plain");
    kit.play("plain");
    kit.step(0.5f);
    auto* effect = dynamic_cast<tvx::EffectClasses::FluidEffect*>(
        kit.manager.definition(kit.manager.effect_id(idstring("plain"))));
    ASSERT_NE(effect, nullptr);
    // Two particles give two billboards although two instances live: the list belongs to the
    // definition and is built once a frame, not once an instance.
    ASSERT_EQ(effect->billboards.size(), 2u);
    const tvx::BillboardGroup::Billboard& b = effect->billboards[0];
    // The particle stands at (1, 2, 3) in the fluid world, and the effect scales that by 100.
    EXPECT_EQ(b.position, (Vector3{100, 200, 300}));
    EXPECT_EQ(b.colour >> 24, 128u);
    // A particle's life is what it has left: a lifetime of 2 less a life of 1.5 is an age of 0.5
    // s, so 180 degrees a second gives 90 degrees, half of pi.
    EXPECT_NEAR(b.rotation, 0.5f * 3.1415927f, 1e-5f) << "180 degrees a second for half a second of age";
    EXPECT_EQ(b.width, 10.0f);
    EXPECT_EQ(b.height, 20.0f);
    EXPECT_EQ(b.normal, Vector3()) << "camera facing: no normals";
    tvx::RecordingRenderDevice device;
    kit.manager.render(device);
    ASSERT_EQ(kit.manager.default_group().billboard_groups.size(), 1u);
    EXPECT_EQ(kit.manager.default_group().billboard_groups.begin()->second->billboards.size(), 4u)
        << "each live instance draws the whole list";
    kit.frame = 2;
    // With the first step of 0.5 this brings the clock to exactly 3, the time a fluid has when its
    // element gives none. The end is inclusive, so one more hundredth is needed to finish it.
    kit.step(2.5f);
    EXPECT_EQ(kit.manager.live_count(), 2u) << "alive at exactly three seconds";
    kit.step(0.01f);
    EXPECT_EQ(kit.manager.live_count(), 0u);
    EXPECT_EQ(kit.worlds_alive, 0);
}

// The time is taken as written: an instance lives while its clock is at or
// before it, so with a negative time the play answers -1 (the instance is
// not alive at its start), and one beyond a float's range never ends;
// neither is a problem.
TEST(FluidEffectTest, TheTimeIsTakenAsWritten)
{
    const struct
    {
        const char* time;
        bool plays;
        float step;
        std::size_t live;
    } cases[] = {
        {"-1", false, 0.01f, 0},
        {"0.5", true, 0.25f, 1},
        {"0.5", true, 0.51f, 0},
        {"1e39", true, 1000.0f, 1},
    };
    // A fresh kit for each case keeps clocks, worlds and noted problems apart.
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.time) + " after " + std::to_string(c.step));
        FluidKit kit;
        kit.load(std::string(R"(<effects><effect name="pool"><fluid time=")") + c.time +
                 R"("><visualizer><data size="10 10"/></visualizer></fluid></effect></effects>)");
        EXPECT_EQ(kit.problems.text(), "");
        EXPECT_EQ(kit.play("pool") > 0, c.plays);
        kit.step(c.step);
        EXPECT_EQ(kit.manager.live_count(), c.live);
        // The world goes with its last instance, and a play that answers -1 leaves none behind.
        EXPECT_EQ(kit.worlds_alive, c.live == 0 ? 0 : 1);
    }
}

TEST(FluidEffectTest, ControllersSourcesAndNormals)
{
    FluidKit kit;
    kit.load(fluid_definitions);
    ASSERT_GT(kit.play("facing"), 0);
    kit.step(0.1f);
    auto* facing = dynamic_cast<tvx::EffectClasses::FluidEffect*>(
        kit.manager.definition(kit.manager.effect_id(idstring("facing"))));
    ASSERT_NE(facing, nullptr);
    // The definition writes Drop, so a match with drop shows that letter case does not count.
    EXPECT_EQ(facing->image, idstring("drop"));
    ASSERT_EQ(facing->billboards.size(), 2u);
    // Velocity 50 of 0..100: the size controller at 0.5 gives (2, 3).
    EXPECT_NEAR(facing->billboards[0].width, 200.0f, 1e-3f);
    EXPECT_NEAR(facing->billboards[0].height, 300.0f, 1e-3f);
    // The normal is the velocity's direction at unit length: (0, 50, 0) becomes (0, 1, 0).
    EXPECT_EQ(facing->billboards[0].normal, (Vector3{0, 1, 0}));
    EXPECT_EQ(facing->billboards[1].normal, (Vector3{0, 0, 0})) << "no velocity, no normal";
    // Equal bounds give the source 0; 300 truncated keeps its low byte.
    EXPECT_EQ(facing->billboards[0].colour >> 24, 300u & 0xffu);

    ASSERT_GT(kit.play("screen"), 0);
    kit.frame = 2;
    kit.step(0.1f);
    auto* screen = dynamic_cast<tvx::EffectClasses::FluidEffect*>(
        kit.manager.definition(kit.manager.effect_id(idstring("screen"))));
    ASSERT_NE(screen, nullptr);
    EXPECT_EQ(screen->billboard_type, 4);
    EXPECT_FALSE(screen->normal_follows_velocity);
    // This particle moves at 50, yet it gets no normal, because screen_aligned does not follow the
    // velocity.
    EXPECT_EQ(screen->billboards[0].normal, Vector3());
}

TEST(FluidEffectTest, WithoutHardwareAFluidPlaysNothing)
{
    FluidKit kit;
    // Undoes the flag the kit's constructor set, before the definitions are read and played.
    kit.manager.physx_hardware = false;
    kit.load(fluid_definitions);
    EXPECT_EQ(kit.play("plain"), -1);
    EXPECT_EQ(kit.worlds_alive, 0);
}

namespace {

// A view port that draws nothing but is the current one while a test says.
struct FluidTestViewPort : tvx::ViewPort
{
    // Pure virtual in the base, so it must be given. The test needs the port only for its address,
    // which ties the effect to its group.
    tvx::Camera* camera() const override { return nullptr; }
};

// Sums over all billboard groups, so the count does not depend on how the fluid's billboards are
// keyed.
std::size_t fluid_billboards_drawn(const tvx::EffectRenderGroup& group)
{
    std::size_t n = 0;
    for (const auto& [key, billboards] : group.billboard_groups)
        n += billboards->billboards.size();
    return n;
}

} // namespace

// A fluid played only into a view port draws there, in that view port's
// billboards, while another instance of the same fluid draws everywhere.
TEST(FluidEffectTest, AFluidOfAViewPortDrawsInThatViewPortsGroup)
{
    FluidKit kit;
    kit.load(fluid_definitions);
    FluidTestViewPort port;
    ASSERT_GT(kit.play("plain"), 0);
    // The mode 1 with a port means only in that port, which makes the one view port group checked
    // next.
    ASSERT_GT(kit.manager.play_effect(idstring("plain"), nullptr, nullptr, 0.0f, 1, &port, nullptr), 0);
    ASSERT_EQ(kit.manager.view_port_groups().size(), 1u);
    tvx::RenderSettings settings;
    tvx::RecordingRenderDevice device;
    device.set_render_settings(&settings);
    // Two frames, from 2 because the kit starts at 1, show that the lists are filled afresh:
    // billboards left from the frame before would make the second count 4.
    for (std::uint32_t frame = 2; frame < 4; ++frame) {
        SCOPED_TRACE(frame);
        kit.frame = frame;
        kit.step(0.1f);
        settings.view_port = &port;
        kit.manager.render(device);
        // One instance with two particles falls to each group. Were the port ignored, the default
        // group would hold 4.
        EXPECT_EQ(fluid_billboards_drawn(kit.manager.default_group()), 2u);
        EXPECT_EQ(fluid_billboards_drawn(*kit.manager.view_port_groups()[0]), 2u);
    }
}
