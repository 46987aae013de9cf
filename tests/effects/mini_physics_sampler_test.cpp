// The mini-physics collision cache: disks sampled by casts along a chosen
// particle's velocity, their ageing, replacement and count limit, against
// a cast of the test's own on the game timer of the test.
#include "effects/particles/particle_updaters.h"
#include "effects/support/effect_test_kit.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using tvx::Vector3;

// Answers every cast with the next of its hits (none once they run out),
// and records the casts.
struct SamplerCastScript
{
    // The arguments of one cast, kept whether it hit or missed. The slot mask is left out; the
    // slot test brings a cast of its own for that.
    struct Cast
    {
        Vector3 from;
        Vector3 to;
        float radius = 0.0f;
    };
    std::vector<tvx::SurfaceHit> hits;
    std::vector<Cast> casts;
    tvx::SurfaceCast function()
    {
        // The closure holds `this`, so the script must stay at its address for as long as the
        // world may cast.
        return [this](const Vector3& from, const Vector3& to, float radius, std::uint64_t,
                      tvx::SurfaceHit& hit) {
            // Recording comes first, so the count already includes this cast and its hit is at the
            // count less one. With two hits, the third cast finds 3 > 2 and misses.
            casts.push_back({from, to, radius});
            if (casts.size() > hits.size())
                return false;
            hit = hits[casts.size() - 1];
            return true;
        };
    }
};

// A sampling world without any effect loaded: tests queue hits, call the world directly and move
// time with the kit's timer. `script` is declared before `world` so that it outlives the cast that
// points into it.
struct SamplerKit : effect_test::ManagerKit
{
    SamplerKit()
    {
        world.manager = &manager;
        world.cast = script.function();
    }
    // Hits are used up in the order they are queued, one per cast. The default size is well above
    // the disk radius of 150, so it does not shrink the disk.
    void hit(const Vector3& point, const Vector3& normal, float size = 1000.0f)
    {
        script.hits.push_back({point, normal, size});
    }
    // Freed records stay in `disks` with another link, so the size of that vector is no count of
    // live disks. The centres come in record order, which reuse can make differ from the order of
    // sampling.
    std::vector<Vector3> live_centres() const
    {
        std::vector<Vector3> out;
        for (const tvx::CollisionDisk& d : world.disks)
            if (d.link == -1)
                out.push_back(d.centre);
        return out;
    }
    SamplerCastScript script;
    tvx::MiniPhysicsWorld world;
};

TEST(MiniPhysicsSampler, CastsAlongTheVelocityFromBehindToAheadOfTheRadius)
{
    SamplerKit kit;
    kit.world.sampling.ray_backstep = 20.0f;
    kit.world.sampling.ray_length = 300.0f;
    kit.world.settings.radius = 5.0f;
    kit.hit({0, 0, 0}, {0, 0, 1});
    kit.world.sample({0, 0, 100}, {0, 0, -50});
    ASSERT_EQ(kit.script.casts.size(), 1u);
    // The direction is the velocity made unit length, 0 0 -1, so the speed of 50 has no part in
    // the distances. The start is 20 behind the particle, 100 + 20 = 120, and the end 300 + 5
    // ahead, 100 - 305 = -205.
    EXPECT_EQ(kit.script.casts[0].from, (Vector3{0, 0, 120}));
    EXPECT_EQ(kit.script.casts[0].to, (Vector3{0, 0, -205}));
    EXPECT_EQ(kit.script.casts[0].radius, 0.0f) << "a ray";
    ASSERT_EQ(kit.world.live_disks(), 1u);
    EXPECT_EQ(kit.world.disks[0].radius, 150.0f);
    EXPECT_EQ(kit.world.disks[0].radius_squared, 22500.0f);

    kit.world.sampling.sphere_cast = true;
    kit.world.sampling.sphere_cast_radius = 12.0f;
    // The script's only hit is spent, so this cast misses, but its radius is still recorded.
    kit.world.sample({0, 0, 100}, {0, 0, -50});
    EXPECT_EQ(kit.script.casts.back().radius, 12.0f);

    // At rest (every component within 0.1): no cast at all.
    kit.world.sample({0, 0, 100}, {0.1f, -0.1f, 0.05f});
    EXPECT_EQ(kit.script.casts.size(), 2u);
}

TEST(MiniPhysicsSampler, HitsReplaceSimilarDisksAndKeepAtMostMaxObjects)
{
    struct Case
    {
        const char* what;
        Vector3 second_point;
        Vector3 second_normal;
        std::int32_t max_objects;
        std::vector<Vector3> centres; // live disks after the second hit
    };
    const Case cases[] = {
        {"near and facing alike: replaced", {50, 0, 0}, {0, 0, 1}, 5, {{50, 0, 0}}},
        {"same place, turned normal: a second disk", {0, 0, 0}, {1, 0, 0}, 5, {{0, 0, 0}, {0, 0, 0}}},
        {"far away: a second disk", {500, 0, 0}, {0, 0, 1}, 5, {{0, 0, 0}, {500, 0, 0}}},
        {"max_objects 1: the new disk evicts the old", {500, 0, 0}, {0, 0, 1}, 1, {{500, 0, 0}}},
        {"max_objects 0: nothing is kept", {500, 0, 0}, {0, 0, 1}, 0, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SamplerKit kit;
        kit.world.sampling.max_objects = c.max_objects;
        kit.hit({0, 0, 0}, {0, 0, 1});
        kit.hit(c.second_point, c.second_normal);
        // The particle is the same both times; only the queued hits decide where the two disks
        // lie.
        kit.world.sample({0, 0, 100}, {0, 0, -50});
        kit.world.sample({0, 0, 100}, {0, 0, -50});
        std::vector<Vector3> centres = kit.live_centres();
        // A new disk may take over a freed record, so the order is made independent of record
        // order. Equal x values need no tie-break, as the one case that has them expects two equal
        // centres.
        std::sort(centres.begin(), centres.end(),
                  [](const Vector3& a, const Vector3& b) { return a.x < b.x; });
        EXPECT_EQ(centres, c.centres);
        // The queue has to shrink along with the disks when one is replaced or evicted, or it
        // would name records no longer live.
        EXPECT_EQ(kit.world.queue.size(), c.centres.size());
        EXPECT_LE(kit.world.disks.size(), 2u) << "records are reused";
    }
}

TEST(MiniPhysicsSampler, ASmallBodyGivesADiskOfItsOwnSize)
{
    SamplerKit kit;
    // The smaller of body size and disk radius wins: 40 against 150 gives 40. The second hit is
    // 500 away so that it adds a disk instead of replacing this one.
    kit.hit({0, 0, 0}, {0, 0, 1}, 40.0f);
    kit.hit({500, 0, 0}, {0, 0, 1}, 0.0f); // size unknown: the disk radius
    kit.world.sample({0, 0, 100}, {0, 0, -50});
    kit.world.sample({500, 0, 100}, {0, 0, -50});
    ASSERT_EQ(kit.world.disks.size(), 2u);
    EXPECT_EQ(kit.world.disks[0].radius, 40.0f);
    EXPECT_EQ(kit.world.disks[1].radius, 150.0f);
}

TEST(MiniPhysicsSampler, DisksAgeOutAfterTheirLifeTime)
{
    SamplerKit kit;
    kit.world.sampling.life_time = 2.0f;
    kit.hit({0, 0, 0}, {0, 0, 1});
    kit.hit({500, 0, 0}, {0, 0, 1});
    kit.world.sample({0, 0, 100}, {0, 0, -50}); // made at 0
    kit.timer.update(1.0f);
    kit.world.sample({500, 0, 100}, {0, 0, -50}); // made at 1
    kit.timer.update(1.0f);
    // Ageing is checked after a pick, because moving the timer does not touch the world. At time 2
    // the first disk is exactly 2 old, and only a greater age removes it.
    kit.world.pick_sample_particle(4, 0.1f, 1);
    EXPECT_EQ(kit.world.live_disks(), 2u) << "exactly life_time old: kept";
    kit.timer.update(0.5f);
    // At 2.5 the first disk is 2.5 old and goes, while the second, made at 1, is 1.5 old and
    // stays.
    kit.world.pick_sample_particle(4, 0.1f, 1);
    EXPECT_EQ(kit.live_centres(), (std::vector<Vector3>{{500, 0, 0}}));
    kit.timer.update(1.0f);
    // At 3.5 the last disk is 2.5 old. An effect with no particles left must still lose its old
    // disks, so ageing may not depend on there being a particle to choose.
    EXPECT_EQ(kit.world.pick_sample_particle(0, 0.1f, 1), -1) << "no particles: no choice, but ageing";
    EXPECT_EQ(kit.world.live_disks(), 0u);

    kit.world.clear();
    EXPECT_TRUE(kit.world.disks.empty());
    EXPECT_TRUE(kit.world.queue.empty());
    // -2 means that no freed record is waiting for reuse; -1 would not do, since that is the link
    // of a live disk.
    EXPECT_EQ(kit.world.free_head, -2);
}

TEST(MiniPhysicsSampler, HitsThatAreNotFiniteAreNotKept)
{
    SamplerKit kit;
    // The cast does report a hit here, so it is the sampler that must turn the point down. One bad
    // component is enough.
    kit.hit({NAN, 0, 0}, {0, 0, 1});
    kit.world.sample({0, 0, 100}, {0, 0, -50});
    EXPECT_EQ(kit.world.live_disks(), 0u);
}

// The sampling casts test the slots a definition's `mini_physics` elements
// name: every slot without the key or with an empty text, and a later
// element without the key keeps what an earlier one named.
TEST(MiniPhysicsSampler, CastsTestTheSlotsTheDefinitionNames)
{
    struct Case
    {
        const char* what;
        std::string mini_physics;
        std::uint64_t mask;
    };
    // Each slot number is a bit position: "3 5" gives 8 + 32 = 40. The shifts start from a 64-bit
    // one because slot 40 does not fit in a 32-bit value.
    const Case cases[] = {
        {"no slot_mask: every slot", R"(<mini_physics/>)", ~std::uint64_t{0}},
        {"slots 3 and 5", R"(<mini_physics slot_mask="3 5"/>)",
         (std::uint64_t{1} << 3) | (std::uint64_t{1} << 5)},
        {"a slot of the high word", R"(<mini_physics slot_mask="0 40"/>)",
         std::uint64_t{1} | (std::uint64_t{1} << 40)},
        {"an empty text: every slot", R"(<mini_physics slot_mask=""/>)", ~std::uint64_t{0}},
        {"a later element without the key keeps it",
         R"(<mini_physics slot_mask="7"/><mini_physics ray_length="50"/>)", std::uint64_t{1} << 7},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        effect_test::ManagerKit kit;
        kit.load("<effects><effect name=\"p\"><particle_effect>" + c.mini_physics +
                 R"(<visualizer type="halo"><assign_particle index="0"/></visualizer>)"
                 "</particle_effect></effect></effects>");
        const std::int32_t id = kit.manager.effect_id(tvx::script::idstring("p"));
        auto* definition =
            id < 0 ? nullptr : dynamic_cast<tvx::EffectClasses::ParticleEffect*>(kit.manager.definition(id));
        ASSERT_NE(definition, nullptr) << kit.problems.text();
        // A reference cast throws if the updater is of another type, so that fails the test
        // without a null check.
        auto& updater = dynamic_cast<tvx::EffectClasses::MiniPhysicsUpdater&>(*definition->updater);
        std::vector<std::uint64_t> masks;
        // Replaces the cast after loading and always misses, so each sample leaves one mask and no
        // disk.
        updater.world->cast = [&masks](const Vector3&, const Vector3&, float, std::uint64_t mask,
                                       tvx::SurfaceHit&) {
            masks.push_back(mask);
            return false;
        };
        updater.world->sample({0, 0, 100}, {0, 0, -50});
        ASSERT_EQ(masks.size(), 1u);
        EXPECT_EQ(masks[0], c.mask);
    }
}

// The once-a-frame work of mini physics (the choice of the instance that
// samples) keys on the manager's frame counter, the timer manager's frame
// number, which counts every update, not the drawn frames: a lone particle
// is offered a sample at every update.
TEST(MiniPhysicsSampler, TheSamplingChoiceKeysOnTheTimerFrameNumber)
{
    effect_test::ManagerKit kit;
    std::uint32_t updates = 0;
    // The counter is the test's own, so the frame number changes exactly when the loop below says
    // so.
    kit.manager.frame_counter = [&] { return updates; };
    // The effect lasts far longer than the 0.4 seconds stepped, and its particle moves at 10,
    // because a particle at rest would not be cast for.
    kit.load(R"(<effects><effect name="p"><particle_effect time="100" velocity="0 0 -10">)"
             R"(<mini_physics sample_period="1"/>)"
             R"(<visualizer type="halo"><assign_particle index="0"/></visualizer>)"
             "</particle_effect></effect></effects>");
    const std::int32_t id = kit.manager.effect_id(tvx::script::idstring("p"));
    auto* definition =
        id < 0 ? nullptr : dynamic_cast<tvx::EffectClasses::ParticleEffect*>(kit.manager.definition(id));
    ASSERT_NE(definition, nullptr) << kit.problems.text();
    auto& updater = dynamic_cast<tvx::EffectClasses::MiniPhysicsUpdater&>(*definition->updater);
    std::size_t casts = 0;
    updater.world->cast = [&casts](const Vector3&, const Vector3&, float, std::uint64_t,
                                   tvx::SurfaceHit&) {
        ++casts;
        return false;
    };
    ASSERT_GT(kit.play("p"), 0);
    for (int frame = 0; frame < 4; ++frame) {
        // The number must change before the step, or the update would count as part of a frame
        // whose choice has already been made.
        ++updates;
        kit.step(0.1f);
    }
    // One particle in one instance leaves nothing else to choose, so four updates give four casts.
    EXPECT_EQ(casts, 4u);
}

} // namespace
