// Deflectors, the global set behind `Deflection`, the deflection field and
// updater, and the effect light pool's hand-out and reclaim.
#include "effects/particles/deflection.h"
#include "effects/particles/effect_light_pool.h"
#include "effects/particles/particle_updaters.h"
#include "effects/support/effect_test_kit.h"
#include "platform/system/crt_random.h"
#include "scene/camera.h"
#include "scene/object3d.h"
#include "script/script_errors.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace {

using tvx::Deflector;
using tvx::DeflectorFalloff;
using tvx::DeflectorKind;
using tvx::Vector3;

Deflector deflector_of(DeflectorKind kind, DeflectorFalloff falloff, bool invert = false)
{
    Deflector d;
    d.kind = kind;
    d.falloff = falloff;
    d.invert = invert;
    d.g_distance = 100.0f;
    d.max_g = 2.0f;
    d.radius = 50.0f;
    d.length = 100.0f;
    d.axis = {0, 0, 1};
    return d;
}

} // namespace

TEST(Deflectors, StrengthAndDirectionTable)
{
    const float g = tvx::deflection_g;
    const struct
    {
        const char* what;
        Deflector deflector;
        Vector3 at;
        Vector3 acceleration;
    } cases[] = {
        {"sphere centre: no push",
         deflector_of(DeflectorKind::sphere, DeflectorFalloff::linear),
         {0, 0, 0},
         {0, 0, 0}},
        {"sphere linear at 200",
         deflector_of(DeflectorKind::sphere, DeflectorFalloff::linear),
         {200, 0, 0},
         {0.5f * g, 0, 0}},
        {"sphere quadratic at 200",
         deflector_of(DeflectorKind::sphere, DeflectorFalloff::quadratic),
         {0, 200, 0},
         {0, 0.25f * g, 0}},
        {"sphere near: capped at max_g",
         deflector_of(DeflectorKind::sphere, DeflectorFalloff::linear),
         {0, 0, 10},
         {0, 0, 2 * g}},
        {"plane behind: max_g",
         deflector_of(DeflectorKind::plane, DeflectorFalloff::linear),
         {0, 0, -500},
         {0, 0, 2 * g}},
        {"disk below: along the normal",
         deflector_of(DeflectorKind::disk, DeflectorFalloff::linear),
         {0, 0, -400},
         {0, 0, 0.25f * g}},
        {"inverted sphere pulls",
         deflector_of(DeflectorKind::sphere, DeflectorFalloff::constant, true),
         {300, 0, 0},
         {-2 * g, 0, 0}},
        {"kind none: max_g along the axis",
         deflector_of(DeflectorKind::none, DeflectorFalloff::linear),
         {9, 9, 9},
         {0, 0, 2 * g}},
        {"radial ray: away from the line",
         deflector_of(DeflectorKind::radial_ray, DeflectorFalloff::linear),
         {100, 0, 50},
         {1.0f * g, 0, 0}},
        {"twist ray: around the line",
         deflector_of(DeflectorKind::twist_ray, DeflectorFalloff::linear),
         {100, 0, 50},
         {0, 1.0f * g, 0}},
    };
    for (const auto& c : cases) {
        const Vector3 a = c.deflector.acceleration(c.at);
        EXPECT_NEAR(a.x, c.acceleration.x, 0.01f) << c.what;
        EXPECT_NEAR(a.y, c.acceleration.y, 0.01f) << c.what;
        EXPECT_NEAR(a.z, c.acceleration.z, 0.01f) << c.what;
    }
}

TEST(DeflectorSets, IdsStayValidAndAreReused)
{
    tvx::DeflectorSet set;
    const std::int32_t a = set.add(Deflector{});
    const std::int32_t b = set.add(Deflector{});
    set.at(b).g_distance = 7.0f;
    set.remove(a);
    set.remove(a);
    EXPECT_EQ(set.count(), 1);
    EXPECT_FLOAT_EQ(set.at(b).g_distance, 7.0f);
    EXPECT_EQ(set.add(Deflector{}), a);
}

// A fade keeps full strength for its sustain, lowers g_distance linearly
// over its decay, then removes the deflector; removing an id drops its fade
// at once, so an id given out again does not fade.
TEST(DeflectorSets, FadesAndRemoval)
{
    tvx::DeflectorSet set;
    const std::int32_t id = set.add(Deflector{});
    set.add_fade(id, 1.0f, 2.0f);
    const struct
    {
        float step;
        bool valid;
        float g_distance;
    } timeline[] = {{0.5f, true, 100.0f}, {0.5f, true, 100.0f}, {1.0f, true, 50.0f}, {1.5f, false, 0.0f}};
    for (const auto& c : timeline) {
        set.update(c.step);
        ASSERT_EQ(set.valid(id), c.valid) << set.clock;
        if (c.valid) {
            EXPECT_NEAR(set.at(id).g_distance, c.g_distance, 1e-3f) << set.clock;
        }
    }
    const std::int32_t again = set.add(Deflector{});
    set.add_fade(again, 0.0f, 0.5f);
    set.remove(again);
    const std::int32_t reused = set.add(Deflector{});
    EXPECT_EQ(reused, again);
    set.update(5.0f);
    EXPECT_TRUE(set.valid(reused));
}

// A fade or binding that ends is replaced by the last one of its list, and
// the walk goes on with the next: the one moved into its place waits for the
// next update.
TEST(DeflectorSets, WhatMovesIntoAnEndedPlaceWaitsForTheNextUpdate)
{
    tvx::DeflectorSet set;
    const std::int32_t first = set.add(Deflector{});
    const std::int32_t lasting = set.add(Deflector{});
    const std::int32_t last = set.add(Deflector{});
    set.add_fade(first, 0.0f, 1.0f);
    set.add_fade(lasting, 10.0f, 10.0f);
    set.add_fade(last, 0.0f, 1.0f);
    set.update(2.0f);
    EXPECT_FALSE(set.valid(first));
    EXPECT_TRUE(set.valid(last)) << "moved into the first fade's place";
    set.update(0.1f);
    EXPECT_FALSE(set.valid(last));
    EXPECT_TRUE(set.valid(lasting));

    auto gone = std::make_unique<tvx::Object3D>(tvx::script::idstring("gone"));
    auto carrier = std::make_unique<tvx::Object3D>(tvx::script::idstring("carrier"));
    carrier->world.set_translation({1, 2, 3});
    const std::int32_t follower = set.add(Deflector{});
    set.add_binding(lasting, tvx::script::ScriptValue(static_cast<tvx::script::LibraryHelper*>(gone.get())));
    set.add_binding(follower,
                    tvx::script::ScriptValue(static_cast<tvx::script::LibraryHelper*>(carrier.get())));
    gone.reset();
    set.update(0.1f);
    EXPECT_EQ(set.at(follower).position, (Vector3{})) << "moved into the ended binding's place";
    set.update(0.1f);
    EXPECT_EQ(set.at(follower).position, (Vector3{1, 2, 3}));
}

// A bound deflector follows its object at every update; once the object is
// deleted the binding goes and the deflector stays where it was last.
TEST(DeflectorSets, BindingsFollowTheirObjectUntilItIsDeleted)
{
    tvx::DeflectorSet set;
    const std::int32_t id = set.add(Deflector{});
    auto carrier = std::make_unique<tvx::Object3D>(tvx::script::idstring("carrier"));
    carrier->world.set_translation({1, 2, 3});
    set.add_binding(id, tvx::script::ScriptValue(static_cast<tvx::script::LibraryHelper*>(carrier.get())));
    set.update(0.1f);
    EXPECT_EQ(set.at(id).position, (Vector3{1, 2, 3}));
    carrier->world.set_translation({4, 5, 6});
    set.update(0.1f);
    EXPECT_EQ(set.at(id).position, (Vector3{4, 5, 6}));
    carrier.reset();
    set.update(0.1f);
    EXPECT_TRUE(set.bindings.empty());
    ASSERT_TRUE(set.valid(id));
    EXPECT_EQ(set.at(id).position, (Vector3{4, 5, 6}));
}

// Script ids are numbers truncated toward zero; NaN and numbers beyond the
// integer range name no deflector.
TEST(DeflectionScript, IdsAreTruncatedAndOddNumbersNameNothing)
{
    using tvx::script::ScriptValue;
    tvx::DeflectionManager::clear_global();
    tvx::DeflectionManager& manager = *tvx::DeflectionManager::instance();
    const float id = manager.add({ScriptValue("sphere"), ScriptValue(Vector3{})}).to_number();
    tvx::DeflectorSet& set = tvx::DeflectionManager::global();
    for (const float odd : {std::nanf(""), 3e9f, -3e9f, 1e38f}) {
        manager.set_g_distance(odd, 1.0f);
        manager.set_max_g(odd, 1.0f);
        manager.set_position(odd, Vector3{9, 9, 9});
        manager.remove(odd);
    }
    ASSERT_TRUE(set.valid(static_cast<std::int32_t>(id)));
    EXPECT_FLOAT_EQ(set.at(0).g_distance, 100.0f);
    EXPECT_FLOAT_EQ(set.at(0).max_g, 2.0f);
    manager.set_g_distance(id + 0.75f, 7.0f);
    EXPECT_FLOAT_EQ(set.at(0).g_distance, 7.0f);
    manager.remove(id + 0.5f);
    EXPECT_EQ(set.count(), 0);
    tvx::DeflectionManager::clear_global();
}

TEST(DeflectionScript, AddReadsKindPositionAndOptions)
{
    using tvx::script::ScriptValue;
    tvx::DeflectionManager::clear_global();
    tvx::DeflectionManager& manager = *tvx::DeflectionManager::instance();
    const ScriptValue id =
        manager.add({ScriptValue("directional_ray"), ScriptValue(Vector3{0, 0, 0}),
                     ScriptValue(Vector3{0, 300, 0}), ScriptValue("max_g"), ScriptValue(5.0f),
                     ScriptValue("quadratic"), ScriptValue("invert"), ScriptValue("unknown")});
    tvx::DeflectorSet& set = tvx::DeflectionManager::global();
    ASSERT_TRUE(set.valid(static_cast<std::int32_t>(id.to_number())));
    const Deflector& d = set.at(static_cast<std::int32_t>(id.to_number()));
    EXPECT_EQ(d.kind, DeflectorKind::directional_ray);
    EXPECT_EQ(d.axis, (Vector3{0, 1, 0}));
    EXPECT_FLOAT_EQ(d.length, 300.0f);
    EXPECT_FLOAT_EQ(d.max_g, 5.0f);
    EXPECT_EQ(d.falloff, DeflectorFalloff::quadratic);
    EXPECT_TRUE(d.invert);

    const std::vector<std::vector<ScriptValue>> bad = {
        {ScriptValue("sphere")},
        {ScriptValue(3.0f), ScriptValue(Vector3{})},
        {ScriptValue("disk"), ScriptValue(Vector3{}), ScriptValue(Vector3{0, 0, 1}), ScriptValue("wide")},
        {ScriptValue("sphere"), ScriptValue(Vector3{}), ScriptValue("g_distance")},
    };
    for (const auto& args : bad) {
        try {
            manager.add(args);
            ADD_FAILURE() << "no error for " << args.size() << " arguments";
        } catch (const tvx::script::TSError& error) {
            EXPECT_STREQ(error.what(), "Unexpected type in variant call.");
        }
    }
    EXPECT_EQ(set.count(), 1);
    tvx::DeflectionManager::clear_global();
}

namespace {

struct DeflectionKit : effect_test::ManagerKit
{
    DeflectionKit()
    {
        plat::crt_srand(1);
        manager.frame_counter = [this] { return frame; };
        tvx::DeflectionManager::clear_global();
        load(R"(<effects><effect name="d"><particle_effect num_particles="2" time="10" velocity="100 0 0">
                <deflection sample="false" velocity_damp="0" internal_deflection="false"/>
                <visualizer type="halo"><assign_particle range="0 2"/></visualizer>
                </particle_effect></effect></effects>)");
    }
    ~DeflectionKit() { tvx::DeflectionManager::clear_global(); }
    tvx::EffectClasses::ParticleInstance* play_one()
    {
        const std::int32_t id = play("d");
        EXPECT_GT(id, 0) << problems.text();
        return dynamic_cast<tvx::EffectClasses::ParticleInstance*>(manager.instance(id));
    }
    tvx::EffectClasses::DeflectionUpdater& updater()
    {
        auto* d = dynamic_cast<tvx::EffectClasses::ParticleEffect*>(
            manager.definition(manager.effect_id(tvx::script::idstring("d"))));
        return dynamic_cast<tvx::EffectClasses::DeflectionUpdater&>(*d->updater);
    }
    std::uint32_t frame = 0;
};

} // namespace

// Two instances of one deflection effect in the same frame step the shared
// field once; a global plane pushes every tracked particle.
TEST(DeflectionField, SharedFieldStepsOncePerFrame)
{
    DeflectionKit kit;
    auto* first = kit.play_one();
    auto* second = kit.play_one();
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    ASSERT_NE(kit.updater().field, nullptr);
    ++kit.frame;
    kit.step(0.1f);
    EXPECT_FLOAT_EQ(kit.updater().field->clock, 0.1f);
    EXPECT_EQ(kit.updater().field->tracked_count(), 4u);
    // Then a plane with max_g 1 pushes up: velocity gains 982 x dt.
    tvx::DeflectionManager::instance()->add(
        {tvx::script::ScriptValue("plane"), tvx::script::ScriptValue(Vector3{0, 0, -1000}),
         tvx::script::ScriptValue(Vector3{0, 0, 1}), tvx::script::ScriptValue("max_g"),
         tvx::script::ScriptValue(1.0f), tvx::script::ScriptValue("constant")});
    ++kit.frame;
    kit.step(0.1f);
    EXPECT_FLOAT_EQ(kit.updater().field->clock, 0.2f);
    for (auto* instance : {first, second})
        for (int i = 0; i < 2; ++i)
            EXPECT_NEAR(instance->particles.particles[i].velocity.z, 98.2f, 1e-3f);
}

// An instance that ends leaves the shared field at once: its pooled
// particles are never moved again while the other instance plays on.
TEST(DeflectionField, EndedInstanceLeavesTheField)
{
    DeflectionKit kit;
    auto* first = kit.play_one();
    auto* second = kit.play_one();
    ASSERT_NE(second, nullptr);
    ++kit.frame;
    kit.step(0.1f);
    kit.manager.stop_effect(1);
    EXPECT_EQ(kit.updater().field->tracked_count(), 2u);
    EXPECT_EQ(kit.updater().live_instances, 1);
    const Vector3 parked = first->particles.particles[0].world_position;
    ++kit.frame;
    kit.step(0.1f);
    EXPECT_EQ(first->particles.particles[0].world_position, parked);
    // Releasing again counts nothing.
    first->release();
    EXPECT_EQ(kit.updater().live_instances, 1);
}

TEST(DeflectionField, ZeroStepChangesNothing)
{
    DeflectionKit kit;
    ASSERT_NE(kit.play_one(), nullptr);
    kit.updater().field->step(0.0f);
    EXPECT_FLOAT_EQ(kit.updater().field->clock, 0.0f);
    EXPECT_EQ(kit.updater().field->pending_count(), 2u);
}

namespace {

// A field on a global set of the test's own, with neither internal
// deflectors nor sampling, and no damping.
struct BareField
{
    BareField() : field(global)
    {
        field.parameters.damping = 1.0f;
        field.sampling.sample = false;
    }
    tvx::DeflectorSet global;
    tvx::DeflectionField field;
};

} // namespace

// Each step first drops the oldest tracked particles beyond max_particles,
// then tracks what became due and fades out what became due while more than
// twice max_particles are tracked. A faded particle dies fade_out_time
// later (at once with 0).
TEST(DeflectionField, MaxParticlesAndFadeOut)
{
    const struct
    {
        float fade_out_time;
        std::vector<float> deaths_after_first;
        std::vector<float> deaths_after_second;
    } cases[] = {
        {0.5f, {0.6f, 0.6f, 1.0f}, {0.6f, 0.6f, 0.7f}},
        {0.0f, {0.0f, 0.0f, 1.0f}, {0.0f, 0.0f, 0.0f}},
    };
    for (const auto& c : cases) {
        BareField bare;
        bare.field.parameters.max_particles = 0;
        bare.field.parameters.fade_out_time = c.fade_out_time;
        std::vector<tvx::Particle> particles(3);
        for (tvx::Particle& p : particles) {
            p.death = 1.0f;
            bare.field.add_particle(p, nullptr);
        }
        auto deaths = [&particles] {
            std::vector<float> all;
            for (const tvx::Particle& p : particles)
                all.push_back(p.death);
            std::sort(all.begin(), all.end());
            return all;
        };
        bare.field.step(0.1f);
        EXPECT_EQ(bare.field.tracked_count(), 1u);
        EXPECT_EQ(bare.field.pending_count(), 0u);
        const std::vector<float> first = deaths();
        for (std::size_t i = 0; i < 3; ++i)
            EXPECT_NEAR(first[i], c.deaths_after_first[i], 1e-5f) << c.fade_out_time;
        bare.field.step(0.1f);
        EXPECT_EQ(bare.field.tracked_count(), 0u);
        const std::vector<float> second = deaths();
        for (std::size_t i = 0; i < 3; ++i)
            EXPECT_NEAR(second[i], c.deaths_after_second[i], 1e-5f) << c.fade_out_time;
    }
}

// A particle's list of global deflectors gains one picked candidate a step,
// never holds an id twice and is cut back to the limit after the candidate
// has pushed; with a limit of 0 the candidate still pushes.
TEST(DeflectionField, GlobalCandidateListsStayWithinTheirLimit)
{
    for (const std::int32_t limit : {0, 2, 4}) {
        BareField bare;
        bare.field.parameters.global_limit = limit;
        for (int i = 0; i < 5; ++i) {
            Deflector d = deflector_of(DeflectorKind::plane, DeflectorFalloff::constant);
            d.position = {0, 0, -1000.0f - 100.0f * i};
            d.max_g = 1.0f;
            bare.global.add(d);
        }
        tvx::Particle particle;
        particle.death = 100.0f;
        bare.field.add_particle(particle, nullptr);
        bare.field.step(0.1f);
        // Every plane pushes up with 1 g; the first step feels one.
        EXPECT_NEAR(particle.velocity.z, 98.2f, 1e-3f) << limit;
        for (int step = 0; step < 12; ++step) {
            bare.field.step(0.1f);
            const std::vector<std::int32_t>& ids = bare.field.tracked.front()->global_ids;
            EXPECT_LE(ids.size(), static_cast<std::size_t>(limit)) << limit;
            const std::set<std::int32_t> distinct(ids.begin(), ids.end());
            EXPECT_EQ(distinct.size(), ids.size()) << limit;
        }
    }
}

// --------------------------------------------------------------- light pool

namespace {

std::vector<tvx::EffectLightRequest> requests_of(const std::vector<float>& reds)
{
    std::vector<tvx::EffectLightRequest> requests(reds.size());
    for (std::size_t i = 0; i < reds.size(); ++i)
        requests[i].color = {reds[i], 0.0f, 0.0f, 1.0f};
    return requests;
}

} // namespace

TEST(EffectLightPool, HandOutAndReclaim)
{
    tvx::EffectLightPool pool(3);
    pool.camera = []() -> tvx::Camera* { return nullptr; };
    std::vector<tvx::Light*> registered;
    pool.attach(
        &registered, [&](tvx::Light& light) { registered.push_back(&light); },
        [&](tvx::Light& light) {
            auto found = std::find(registered.begin(), registered.end(), &light);
            if (found != registered.end())
                registered.erase(found);
        });
    EXPECT_EQ(registered.size(), 3u);

    auto weak = requests_of({0.5f, 0.2f, 0.4f});
    pool.assign(weak);
    EXPECT_EQ(pool.lent_count(), 3u);
    // The last entry is lent first.
    EXPECT_EQ(weak[0].entry, &pool.entry(2));
    // A brighter request takes the first weaker entry in pool order (entry
    // 0, held by the 0.4 request), not the weakest.
    auto bright = requests_of({0.45f, 0.1f});
    pool.assign(bright);
    EXPECT_EQ(bright[0].entry, &pool.entry(0));
    EXPECT_EQ(weak[2].entry, nullptr);
    EXPECT_EQ(bright[1].entry, nullptr);
    // An inactive request gives its light back, switched off; the request
    // that lost its light takes it on the same assign.
    weak[0].active = false;
    pool.release_light(bright[0]);
    EXPECT_FALSE(pool.light(0).enabled);
    EXPECT_EQ(pool.light(0).flags, 4u);
    weak[2].color.r = 0.0f;
    pool.assign(weak);
    EXPECT_EQ(weak[0].entry, nullptr);
    EXPECT_EQ(weak[2].entry, &pool.entry(2));
    pool.release_all(bright);
    pool.release_all(weak);
    EXPECT_EQ(pool.lent_count(), 0u);
    // After the list was emptied every light goes back in.
    registered.clear();
    pool.reregister();
    EXPECT_EQ(registered.size(), 3u);
    pool.detach(&registered);
    EXPECT_TRUE(registered.empty());
}

TEST(EffectLightPool, FarRangeOutsideTheViewGetsNothing)
{
    tvx::Camera camera;
    for (tvx::Plane& plane : camera.view_volume)
        plane = {{0, 0, 0}, {0, 1, 0}};
    tvx::EffectLightPool pool(2);
    pool.camera = [&camera]() -> tvx::Camera* { return &camera; };
    auto requests = requests_of({1.0f, 1.0f});
    requests[0].far_range = 100.0f;
    requests[0].position = {0, -150, 0};
    requests[1].far_range = 100.0f;
    requests[1].position = {0, -50, 0};
    pool.assign(requests);
    EXPECT_EQ(requests[0].entry, nullptr);
    EXPECT_NE(requests[1].entry, nullptr);
    EXPECT_TRUE(requests[1].entry->light.enabled);
    EXPECT_EQ(requests[1].entry->light.local.translation(), (Vector3{0, -50, 0}));
    pool.release_all(requests);
}
