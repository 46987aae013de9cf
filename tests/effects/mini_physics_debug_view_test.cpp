// The sampled collision disks drawn as capsule caps while the debug option
// "show_mini_physics" is on, into the physics debug lines.
#include "effects/particles/particle_updaters.h"
#include "effects/support/effect_test_kit.h"
#include "physics/physic_debug.h"
#include "scene/debug_options.h"
#include "support/debug_switch_recorder.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace {

using debug_switch_test::DrawnShape;
using debug_switch_test::RecordingDebugLines;
using tvx::Vector3;

// The world gets a scripted cast: each call hands out the next of `hits`, and once they run out
// the cast misses. The constructor also points the shared physics debug lines at `lines`, so two
// kits alive at once would take the recording from each other.
struct MiniPhysicsDebugKit : effect_test::ManagerKit
{
    MiniPhysicsDebugKit()
    {
        world.manager = &manager;
        world.cast = [this](const Vector3&, const Vector3&, float, std::uint64_t, tvx::SurfaceHit& hit) {
            if (next >= hits.size())
                return false;
            hit = hits[next++];
            return true;
        };
        tvx::set_physics_debug_lines(&lines);
    }
    // The destructor body runs before the members go, so the shared pointer is cleared while
    // `lines` still exists and nothing can draw into a destroyed recorder.
    ~MiniPhysicsDebugKit() { tvx::set_physics_debug_lines(nullptr); }

    std::vector<tvx::SurfaceHit> hits;
    std::size_t next = 0;
    tvx::MiniPhysicsWorld world;
    RecordingDebugLines lines;
};

// The debug options for the test, unless the process already has some.
struct MiniPhysicsDebugOptions
{
    MiniPhysicsDebugOptions()
    {
        if (tvx::DebugOptions::instance() == nullptr)
            owned = std::make_unique<tvx::DebugOptions>("XCMD");
    }
    // Needs an options instance, its own or the process's. The test checks the address for null
    // before writing through it.
    bool* show() { return tvx::DebugOptions::instance()->bool_address_by_name("show_mini_physics"); }
    std::unique_ptr<tvx::DebugOptions> owned;
};

TEST(MiniPhysicsDebugView, TheOptionDecidesWhetherTheDisksAreDrawn)
{
    struct Case
    {
        const char* name;
        bool options;
        bool on;
        std::size_t capsules;
    } cases[] = {
        {"no debug options", false, false, 0},
        {"off", true, false, 0},
        {"on", true, true, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MiniPhysicsDebugKit kit;
        // The points lie 500 apart and their normals differ, so the second disk does not replace
        // the first. A size of 1000 leaves both at the full disk radius of 150.
        kit.hits = {{{0, 0, 0}, {0, 0, 1}, 1000.0f}, {{500, 0, 0}, {1, 0, 0}, 1000.0f}};
        kit.world.sample({0, 0, 100}, {0, 0, -50});
        kit.world.sample({400, 0, 0}, {50, 0, 0});
        ASSERT_EQ(kit.world.queue.size(), 2u);
        std::unique_ptr<MiniPhysicsDebugOptions> options;
        if (c.options) {
            options = std::make_unique<MiniPhysicsDebugOptions>();
            ASSERT_NE(options->show(), nullptr);
            *options->show() = c.on;
        } else if (tvx::DebugOptions::instance() != nullptr) {
            continue; // the process keeps debug options of its own
        }
        // The disks are drawn during the pick, so the option has to be set before this call.
        kit.world.pick_sample_particle(10, 1.0f / 60.0f, 1);
        EXPECT_EQ(kit.world.debug_view, c.on);
        // Counting shapes of every kind, not just capsules, shows that nothing else is drawn.
        EXPECT_EQ(kit.lines.shapes.size(), c.capsules);
        const std::vector<DrawnShape> capsules = kit.lines.of_kind("capsule");
        ASSERT_EQ(capsules.size(), c.capsules);
        if (c.capsules == 2) {
            // Each cap stands 1 unit off its disk along the normal: 500 0 0 with normal 1 0 0
            // gives 501 0 0. The second vector is the normal itself, which only the second disk
            // can show, as both vectors of the first are 0 0 1.
            const DrawnShape expected[2] = {
                {"capsule", {0, 0, 1}, {0, 0, 1}, 150.0f, 0xFFFFFFFFu, {20, 2}},
                {"capsule", {501, 0, 0}, {1, 0, 0}, 150.0f, 0xFFFFFFFFu, {20, 2}}};
            for (int i = 0; i < 2; ++i) {
                EXPECT_EQ(capsules[i].a, expected[i].a) << i;
                EXPECT_EQ(capsules[i].b, expected[i].b) << i;
                EXPECT_EQ(capsules[i].radius, expected[i].radius) << i;
                EXPECT_EQ(capsules[i].colour, expected[i].colour) << i;
                EXPECT_EQ(capsules[i].counts, expected[i].counts) << i;
            }
            // The kept address is read on every pick.
            *options->show() = false;
            // Drops the two capsules of the first pick, so an empty list afterwards means the
            // second pick drew none.
            kit.lines.clear();
            kit.world.pick_sample_particle(10, 1.0f / 60.0f, 1);
            EXPECT_TRUE(kit.lines.shapes.empty());
        }
    }
}

} // namespace
