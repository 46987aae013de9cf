// Particle effects: the reader (with bad input), the start rules, the
// Euler, velocity and custom updaters, the halo visualizer's records drawn
// through the recording device, and the light visualizer with the pool.
#include "effects/particles/halo_visualizer.h"
#include "effects/particles/light_visualizer.h"
#include "effects/particles/particle_effect.h"
#include "effects/particles/particle_updaters.h"
#include "effects/support/effect_test_kit.h"
#include "platform/system/crt_random.h"
#include "render/recording_render_device.h"
#include "render/render_settings.h"
#include "render/render_system.h"
#include "scene/camera.h"
#include "scene/object3d.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

namespace {

using effect_test::ManagerKit;
using tvx::Vector3;
using tvx::EffectClasses::ParticleEffect;
using tvx::EffectClasses::ParticleInstance;
using Billboard = tvx::BillboardGroup::Billboard;

std::string particle_xml(
    const std::string& attributes, const std::string& body,
    const std::string& visualizer = R"(<visualizer type="halo"><assign_particle range="0 1"/></visualizer>)")
{
    return "<effects><effect name=\"p\"><particle_effect " + attributes + ">" + body + visualizer +
           "</particle_effect></effect></effects>";
}

struct ParticleKit : ManagerKit
{
    ParticleKit()
    {
        plat::crt_srand(1);
        manager.light_pool = &pool;
        manager.frame_counter = [this] { return frame; };
    }
    ParticleInstance* play_particles(const tvx::EffectSpawn* spawn = nullptr)
    {
        const std::int32_t id = play("p", spawn);
        EXPECT_GT(id, 0) << problems.text();
        return id > 0 ? dynamic_cast<ParticleInstance*>(manager.instance(id)) : nullptr;
    }
    ParticleEffect* definition()
    {
        const std::int32_t id = manager.effect_id(tvx::script::idstring("p"));
        return id < 0 ? nullptr : dynamic_cast<ParticleEffect*>(manager.definition(id));
    }
    void frame_step(float seconds)
    {
        ++frame;
        step(seconds);
    }
    std::string all_problems() const
    {
        std::string all;
        for (const std::string& p : manager.problems())
            all += p + "\n";
        return all;
    }
    tvx::EffectLightPool pool{10};
    std::uint32_t frame = 0;
};

void expect_near(const Vector3& got, const Vector3& want, const std::string& what)
{
    EXPECT_NEAR(got.x, want.x, 1e-4f) << what;
    EXPECT_NEAR(got.y, want.y, 1e-4f) << what;
    EXPECT_NEAR(got.z, want.z, 1e-4f) << what;
}

} // namespace

// ------------------------------------------------------------------ reading

TEST(ParticleReader, RangesAndVelocityAttributes)
{
    ParticleKit kit;
    kit.load(particle_xml(
        R"(num_particles="8" time="2" velocity_variation="2 0 4" velocity="9 9 9")",
        R"(<particle range="2 5" start="0.5" end="1" velocity="1 0 0"/><particle range="6 6" position="1 2 3"/>
                             <particle index="7" normal="0 0 2"/><particle index="1" normal="0 0 0"/>)"));
    ParticleEffect* d = kit.definition();
    ASSERT_NE(d, nullptr) << kit.all_problems();
    EXPECT_EQ(d->velocity_min, (Vector3{-1, 0, -2}));
    EXPECT_EQ(d->velocity_max, (Vector3{1, 0, 2}));
    for (int i = 0; i < 8; ++i) {
        const bool ranged = i >= 2 && i < 5;
        EXPECT_EQ(d->templates[i].velocity, (ranged ? Vector3{1, 0, 0} : Vector3{})) << i;
        EXPECT_FLOAT_EQ(d->templates[i].birth, ranged ? 1.0f : 0.0f) << i;
    }
    EXPECT_EQ(d->templates[6].position, (Vector3{1, 2, 3}));
    EXPECT_EQ(d->templates[7].normal, (Vector3{0, 0, 1}));
    EXPECT_EQ(d->templates[1].normal, (Vector3{}));
    EXPECT_EQ(d->capacity, 8);
}

TEST(ParticleReader, UpdaterChoice)
{
    const struct
    {
        const char* attributes;
        const char* body;
        const char* updater;
    } cases[] = {
        {"", "", "Euler"},
        {"", "<velocity_controller/>", "Velocity"},
        {R"(gravity_program="gravity")", "<velocity_controller/>", "Custom"},
        {"", "<deflection/><velocity_controller/>", "Deflection"},
        {"", "<novodex/><mini_physics/>", "MiniPhysics"},
        {"", "<novodex/>", "Euler"},
    };
    for (const auto& c : cases) {
        ParticleKit kit;
        kit.load(particle_xml(c.attributes, c.body));
        ParticleEffect* d = kit.definition();
        ASSERT_NE(d, nullptr) << c.updater << kit.all_problems();
        const tvx::EffectClasses::ParticleUpdater& updater = *d->updater;
        const std::string name = typeid(updater).name();
        EXPECT_NE(name.find(std::string(c.updater) + "Updater"), std::string::npos)
            << c.updater << " got " << name;
    }
}

// Bad input: no definition, and a problem naming the file, the line and the
// element; the other effect of the file still loads.
TEST(ParticleReader, BadInputIsNamedAndTheRestLoads)
{
    const struct
    {
        const char* attributes;
        const char* body;
        const char* visualizer;
        const char* element;
        const char* says;
    } cases[] = {
        {R"(num_particles="2000000000")", "", nullptr, "<particle_effect", "num_particles 2000000000"},
        {R"(num_particles="-3")", "", nullptr, "<particle_effect", "num_particles -3"},
        {R"(time="1e39")", "", nullptr, "<particle_effect", "time is not a finite number"},
        {R"(gravity="0 -1e39 0")", "", nullptr, "<particle_effect", "gravity is not three finite numbers"},
        {R"(num_particles="4")", R"(<particle index="4"/>)", nullptr, "<particle", "reaches outside the 4"},
        // The largest int32 index still names one template, one past it.
        {R"(num_particles="4")", R"(<particle index="2147483647"/>)", nullptr, "<particle",
         "range 2147483647 to 2147483648 reaches outside the 4"},
        {R"(num_particles="4")", R"(<particle range="2147483647 2147483647"/>)", nullptr, "<particle",
         "range 2147483647 to 2147483648 reaches outside the 4"},
        {R"(num_particles="4")", "",
         R"(<visualizer type="halo"><assign_particle index="2147483647"/></visualizer>)", "<assign_particle",
         "range 2147483647 to 2147483648 reaches outside the 4"},
        {R"(num_particles="4")", "",
         R"(<visualizer type="halo"><assign_particle range="0x7fffffff 0x7fffffff"/></visualizer>)",
         "<assign_particle", "range 2147483647 to 2147483648 reaches outside the 4"},
        // Numbers beyond int32 saturate instead of wrapping round to 0 and 1.
        {R"(num_particles="4")", R"(<particle range="4294967296 4294967297"/>)", nullptr, "<particle",
         "range 2147483647 to 2147483648 reaches outside the 4"},
        {R"(num_particles="4")", "", R"(<visualizer type="halo"><assign_particle range="0 5"/></visualizer>)",
         "<assign_particle", "reaches outside the 4"},
        {"", "", R"(<visualizer type="sparkle"/>)", "<visualizer", "unknown visualizer type 'sparkle'"},
        {R"(position_program="position + nowhere")", "", nullptr, "<particle_effect", "does not compile"},
        {"", R"(<deflection velocity_damp="1e39"/>)", nullptr, "<deflection", "velocity_damp is not a finite"},
        {"", R"(<mini_physics elasticity="1e39"/>)", nullptr, "<mini_physics", "elasticity is not a finite"},
    };
    for (const auto& c : cases) {
        ParticleKit kit;
        const std::string visualizer =
            c.visualizer ? c.visualizer
                         : R"(<visualizer type="halo"><assign_particle range="0 1"/></visualizer>)";
        const std::string text =
            "<effects>\n<effect name=\"p\">\n<particle_effect " + std::string(c.attributes) + ">\n" + c.body +
            "\n" + visualizer +
            "</particle_effect></effect>\n<effect name=\"ok\"><empty_effect/></effect></effects>";
        kit.load(text, "e_bad.xml");
        EXPECT_LT(kit.manager.effect_id(tvx::script::idstring("p")), 0) << c.says;
        EXPECT_GE(kit.manager.effect_id(tvx::script::idstring("ok")), 0) << c.says;
        const std::string problems = kit.all_problems();
        EXPECT_NE(problems.find("e_bad.xml (line "), std::string::npos) << problems;
        EXPECT_NE(problems.find(c.element), std::string::npos) << problems;
        EXPECT_NE(problems.find(c.says), std::string::npos) << problems;
    }
}

// A key whose value is not finite is left out of its controller, with the
// file, line and element: an infinite velocity or scale would put the
// particle at no number at all. A key at infinity is taken: it is only
// never reached. The finite keys drive the particle.
TEST(ParticleReader, KeysOfValuesThatAreNotFiniteAreLeftOut)
{
    const struct
    {
        const char* body;
        const char* says; // empty: nothing to report
    } cases[] = {
        {R"(<velocity_controller><assign_particle interpolation="linear">
<key t="0" v="4 0 0"/><key t="1" v="1e39 0 0"/></assign_particle></velocity_controller>)",
         "a key whose value is not finite is left out"},
        {R"(<velocity_controller><assign_particle>
<key t="0" v="4 0 0"/><key t="1e39" v="1 0 0"/></assign_particle></velocity_controller>)",
         ""},
        {R"(<particle index="0" velocity="2 0 0"><velocity_scaler interpolation="linear">
<key t="0" v="1"/><key t="1" v="-1e39"/></velocity_scaler></particle>)",
         "a key whose value is not finite or whose time is not a number is left out"},
        {R"(<particle index="0" velocity="2 0 0"><velocity_scaler interpolation="linear">
<key t="0" v="1"/><key t="1e39" v="0"/></velocity_scaler></particle>)",
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        ParticleKit kit;
        kit.load("<effects><effect name=\"p\"><particle_effect time=\"10\">\n" + std::string(c.body) +
                     R"(<visualizer type="halo"><assign_particle index="0"/></visualizer>)"
                     "</particle_effect></effect></effects>",
                 "e_keys.xml");
        ParticleInstance* instance = kit.play_particles();
        ASSERT_NE(instance, nullptr) << kit.all_problems();
        if (*c.says == '\0') {
            EXPECT_EQ(kit.problems.text(), "");
        } else {
            ASSERT_EQ(kit.problems.reported.size(), 1u) << kit.problems.text();
            EXPECT_EQ(kit.problems.count(std::string("e_keys.xml (line 3): <key>: ") + c.says), 1u)
                << kit.problems.text();
        }
        kit.frame_step(0.25f);
        kit.frame_step(0.25f);
        // Velocity 4 (a template's counts twice) at scale 1 for half a second.
        expect_near(instance->particles.particles[0].position, {2, 0, 0}, c.body);
    }
}

// A scale key at infinity over a life of no length falls at no time, which
// no ordered list of keys can hold (a search would answer it before the
// key it lies in front of): it is left out, and the particles that live by
// their variations move at the scale of the other key.
TEST(ParticleReader, AScaleKeyAtNoTimeIsLeftOut)
{
    ParticleKit kit;
    kit.load(particle_xml(R"(num_particles="16" time="10")",
                          R"(<particle range="0 16" start="0.5" end="0.5" start_variation="1" end_variation="1"
velocity="2 0 0"><velocity_scaler><key t="0" v="1"/><key t="1e39" v="0"/></velocity_scaler></particle>)"));
    ParticleInstance* instance = kit.play_particles();
    ASSERT_NE(instance, nullptr) << kit.all_problems();
    EXPECT_EQ(kit.problems.count("a key whose value is not finite or whose time is not a number is left out"),
              1u)
        << kit.problems.text();
    std::vector<int> active_steps(16, 0);
    for (int k = 1; k <= 16; ++k) {
        kit.frame_step(0.25f);
        for (int i = 0; i < 16; ++i)
            active_steps[std::size_t(i)] += instance->particles.particles[i].active_at(0.25f * float(k)) ? 1 : 0;
    }
    int moved = 0;
    for (int i = 0; i < 16; ++i) {
        const tvx::Particle& p = instance->particles.particles[i];
        moved += active_steps[std::size_t(i)] > 0 ? 1 : 0;
        // Velocity 4 (a template's counts twice) at scale 1 while active,
        // all before the scale's one key at 5 s.
        expect_near(p.position, {4.0f * 0.25f * float(active_steps[std::size_t(i)]), 0, 0},
                    "particle " + std::to_string(i));
    }
    EXPECT_GT(moved, 0) << "no particle lives before 4 s";
}

// A body's visualizer_order_weight orders its halos' billboard keys as
// written: 150 - 50 w for the first key of a body (w at least 0.01), and an
// order past the int32 range (a weight of 1e30, or beyond a float's) is
// INT32_MIN, as the x86 conversion gives. Nothing is reported.
TEST(ParticleReader, AnOrderWeightIsTakenAsWritten)
{
    const struct
    {
        const char* weight;
        std::int32_t order;
    } cases[] = {{"2", 50}, {"0", 149}, {"-1e39", 149}, {"1e30", INT32_MIN}, {"1e39", INT32_MIN}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.weight);
        ParticleKit kit;
        kit.load(std::string(R"(<effects><effect name="p" visualizer_order_weight=")") + c.weight +
                 R"("><particle_effect><visualizer type="halo"><assign_particle index="0"/>
                    <data image="Spark"/></visualizer></particle_effect></effect></effects>)");
        ASSERT_NE(kit.definition(), nullptr) << kit.all_problems();
        auto* halo = dynamic_cast<tvx::EffectClasses::HaloVisualizer*>(kit.definition()->visualizers[0].get());
        ASSERT_NE(halo, nullptr);
        EXPECT_EQ(kit.manager.billboard_order(halo->billboard_key), c.order);
        EXPECT_EQ(kit.problems.text(), "");
    }
}

// One visualizer draws at most as many particles as a definition holds: a
// file that assigns the same range again and again would otherwise take
// memory out of all proportion to its size.
TEST(ParticleReader, AVisualizerOfMoreParticlesThanADefinitionHoldsIsRefused)
{
    const std::string all = std::to_string(ParticleEffect::max_particles);
    const struct
    {
        int ranges;
        bool loads;
    } cases[] = {{1, true}, {2, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ranges);
        std::string assign;
        for (int i = 0; i < c.ranges; ++i)
            assign += R"(<assign_particle range="0 )" + all + R"("/>)";
        ParticleKit kit;
        kit.load(particle_xml(R"(num_particles=")" + all + R"(")", "",
                              "\n<visualizer type=\"halo\">" + assign + "</visualizer>"),
                 "e_many.xml");
        EXPECT_EQ(kit.definition() != nullptr, c.loads) << kit.all_problems();
        EXPECT_EQ(kit.problems.count("more than " + all + " particles assigned to one visualizer"),
                  c.loads ? 0u : 1u)
            << kit.problems.text();
    }
}

// An element the reader does not know (a misspelt updater, say) is noted
// with the file, line and element, and the definition loads without it.
TEST(ParticleReader, UnknownElementsAreNotedAndIgnored)
{
    ParticleKit kit;
    kit.load(particle_xml(R"(gravity="0 0 -10")", "\n<mini_physic radius=\"2\"/>"), "e_typo.xml");
    ASSERT_NE(kit.definition(), nullptr) << kit.all_problems();
    const tvx::EffectClasses::ParticleUpdater& updater = *kit.definition()->updater;
    EXPECT_NE(dynamic_cast<const tvx::EffectClasses::EulerUpdater*>(&updater), nullptr);
    const std::string problems = kit.all_problems();
    EXPECT_NE(problems.find("e_typo.xml (line 2"), std::string::npos) << problems;
    EXPECT_NE(problems.find("<mini_physic"), std::string::npos) << problems;
    EXPECT_NE(problems.find("unknown element 'mini_physic' in a particle effect is ignored"),
              std::string::npos)
        << problems;
}

TEST(ParticleReader, CapacityIsCapped)
{
    ParticleKit kit;
    kit.load(particle_xml(R"(num_particles="3" capacity="1000000000")", ""));
    ASSERT_NE(kit.definition(), nullptr);
    EXPECT_EQ(kit.definition()->capacity, ParticleEffect::max_particles);
}

// ------------------------------------------------------------------- start

TEST(ParticleStart, VelocityRulesAndClamps)
{
    ParticleKit kit;
    kit.load(particle_xml(R"(num_particles="3" velocity="0 0 5" particle_end_variation="-4")",
                          R"(<particle index="0" velocity="1 0 0"/>)"));
    ParticleInstance* instance = kit.play_particles();
    ASSERT_NE(instance, nullptr);
    // The template velocity counts twice; a zero template takes `velocity`.
    EXPECT_EQ(instance->particles.particles[0].velocity, (Vector3{2, 0, 0}));
    EXPECT_EQ(instance->particles.particles[1].velocity, (Vector3{0, 0, 5}));
    for (int i = 0; i < 3; ++i) {
        const tvx::Particle& p = instance->particles.particles[i];
        EXPECT_LE(p.birth, p.death);
        EXPECT_LE(p.death, 1.0f);
    }
}

TEST(ParticleStart, ReleaseTwicePoolsOnceAndReplayReusesTheInstance)
{
    ParticleKit kit;
    kit.load(particle_xml("", ""));
    ParticleInstance* first = kit.play_particles();
    ASSERT_NE(first, nullptr);
    first->release();
    first->release();
    EXPECT_EQ(kit.definition()->pool.size(), 1u);
    kit.manager.clear();
    EXPECT_EQ(kit.play_particles(), first);
}

namespace {

// Counts what the instance asks of its visualizer instances.
struct VisualizerCalls
{
    int starts = 0;
    int updates = 0;
    int stops = 0;
};

class CountingVisualizer : public tvx::EffectClasses::Visualizer
{
  public:
    explicit CountingVisualizer(VisualizerCalls& calls) : calls_(calls) {}
    tvx::EffectClasses::VisualizerInstance* create_instance(ParticleInstance&) override
    {
        return new Instance(calls_);
    }

  private:
    class Instance : public tvx::EffectClasses::VisualizerInstance
    {
      public:
        explicit Instance(VisualizerCalls& calls) : calls_(calls) {}
        void start(const tvx::EffectSpawn&, const tvx::EffectParameters&) override { ++calls_.starts; }
        void render(tvx::RenderDevice&) override {}
        void update() override { ++calls_.updates; }
        void stop() override { ++calls_.stops; }

      private:
        VisualizerCalls& calls_;
    };
    VisualizerCalls& calls_;
};

} // namespace

// An effect attached to an object moves with it: the frame is combined with
// the object's world matrix every update (only the translation without
// `align`, rotation too with it). Once the object is deleted the instance
// finishes at its next update without moving its particles or updating its
// visualizers, and the manager gives it back to the pool.
TEST(ParticleStart, AttachedEffectsFollowTheirObjectAndEndWhenItGoes)
{
    const struct
    {
        const char* attributes;
        Vector3 first;
        Vector3 second;
    } cases[] = {
        {"", {55, 0, 0}, {10, 100, 0}},
        // Rotated a quarter turn about z: x becomes y.
        {R"(align="normal")", {50, 5, 0}, {0, 110, 0}},
    };
    for (const auto& c : cases) {
        // The calls outlive the kit, whose definitions stop the instances.
        VisualizerCalls calls;
        ParticleKit kit;
        kit.load(particle_xml(std::string(c.attributes) + R"( time="10" velocity="10 0 0")", ""));
        ASSERT_NE(kit.definition(), nullptr) << kit.all_problems();
        kit.definition()->visualizers.push_back(std::make_unique<CountingVisualizer>(calls));
        auto carrier = std::make_unique<tvx::Object3D>(tvx::script::idstring("carrier"));
        carrier->world.set_row(0, {0, 1, 0});
        carrier->world.set_row(1, {-1, 0, 0});
        carrier->world.set_translation({50, 0, 0});
        tvx::EffectSpawn spawn;
        spawn.object = tvx::script::ScriptValue(static_cast<tvx::script::LibraryHelper*>(carrier.get()));
        spawn.use_rotation = true;
        spawn.rotation = tvx::GQuat{0, 0, 0, 1};
        ParticleInstance* instance = kit.play_particles(&spawn);
        ASSERT_NE(instance, nullptr);
        EXPECT_TRUE(instance->attached);
        EXPECT_EQ(calls.starts, 1);
        const tvx::Particle& p = instance->particles.particles[0];

        kit.frame_step(0.5f);
        expect_near(p.world_position, c.first, c.attributes);
        carrier->world.set_translation({0, 100, 0});
        kit.frame_step(0.5f);
        expect_near(p.world_position, c.second, c.attributes);
        EXPECT_EQ(calls.updates, 2);

        carrier.reset();
        kit.frame_step(0.5f);
        expect_near(p.world_position, c.second, c.attributes);
        EXPECT_TRUE(instance->finished);
        EXPECT_FALSE(instance->is_alive());
        EXPECT_EQ(calls.updates, 2);
        EXPECT_EQ(calls.stops, 1);
        EXPECT_EQ(kit.definition()->pool.size(), 1u);
    }
}

// A start time s gives a clock that starts at s and an end time of `time`
// - s. Without `align` or `gravity_align` the frame is the identity
// rotation at the spawn position, whatever the spawn's normal or rotation;
// with them the spawn's rotation, or else a frame round its normal.
TEST(ParticleStart, StartTimeAndFrame)
{
    const float half = std::sqrt(0.5f);
    const struct
    {
        const char* attributes;
        bool use_rotation;
        Vector3 row0, row1, row2;
    } cases[] = {
        {"", true, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}},
        {"", false, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}},
        // A quarter turn about z.
        {R"(align="normal")", true, {0, 1, 0}, {-1, 0, 0}, {0, 0, 1}},
        {R"(gravity_align="normal")", true, {0, 1, 0}, {-1, 0, 0}, {0, 0, 1}},
        // The third row is the spawn's normal.
        {R"(align="normal")", false, {}, {}, {1, 0, 0}},
    };
    for (const auto& c : cases) {
        ParticleKit kit;
        kit.load(particle_xml(std::string(c.attributes) + R"( time="2")", ""));
        ParticleEffect* d = kit.definition();
        ASSERT_NE(d, nullptr) << kit.all_problems();
        tvx::EffectSpawn spawn;
        spawn.position = {7, 8, 9};
        spawn.normal = {1, 0, 0};
        spawn.use_rotation = c.use_rotation;
        spawn.rotation = tvx::GQuat{0, 0, half, half};
        auto* instance = dynamic_cast<ParticleInstance*>(
            d->create_instance(spawn, tvx::EffectParameters(), 0.5f, &kit.timer, nullptr));
        ASSERT_NE(instance, nullptr);
        EXPECT_FLOAT_EQ(instance->clock.time(), 0.5f);
        EXPECT_FLOAT_EQ(instance->end_time, 1.5f);
        EXPECT_TRUE(instance->is_alive());
        expect_near(instance->frame.translation(), {7, 8, 9}, c.attributes);
        if (!(c.row0 == Vector3{})) {
            expect_near(instance->frame.row(0), c.row0, c.attributes);
            expect_near(instance->frame.row(1), c.row1, c.attributes);
        }
        expect_near(instance->frame.row(2), c.row2, c.attributes);
        instance->release();
    }
}

// ----------------------------------------------------------------- updaters

// Positions after fixed steps against hand-computed explicit Euler:
// position moves by the velocity before the step, then the velocity gains
// dt x gravity.
TEST(ParticleUpdaters, EulerTable)
{
    const struct
    {
        const char* attributes;
        float dt;
        int steps;
        Vector3 position;
        Vector3 velocity;
    } cases[] = {
        {R"(gravity="0 0 -10")", 0.1f, 1, {0, 0, 0}, {0, 0, -1}},
        {R"(gravity="0 0 -10")", 0.1f, 2, {0, 0, -0.1f}, {0, 0, -2}},
        {R"(gravity="0 0 -10" velocity="1 0 0")", 0.25f, 2, {0.5f, 0, -0.625f}, {1, 0, -5}},
        {R"(velocity="0 3 0")", 0.5f, 3, {0, 4.5f, 0}, {0, 3, 0}},
    };
    for (const auto& c : cases) {
        ParticleKit kit;
        kit.load(particle_xml(std::string(c.attributes) + R"( time="10")", ""));
        tvx::EffectSpawn spawn;
        spawn.position = {100, 0, 0};
        ParticleInstance* instance = kit.play_particles(&spawn);
        ASSERT_NE(instance, nullptr) << kit.all_problems();
        for (int i = 0; i < c.steps; ++i)
            kit.frame_step(c.dt);
        const tvx::Particle& p = instance->particles.particles[0];
        expect_near(p.position, c.position, c.attributes);
        expect_near(p.velocity, c.velocity, c.attributes);
        expect_near(p.world_position, c.position + Vector3{100, 0, 0}, c.attributes);
    }
}

TEST(ParticleUpdaters, EulerScalerZeroHoldsTheParticle)
{
    ParticleKit kit;
    kit.load(particle_xml(
        R"(gravity="0 0 -10" time="10")",
        R"(<particle index="0"><velocity_scaler><key t="0" v="0"/></velocity_scaler></particle>)"));
    ParticleInstance* instance = kit.play_particles();
    ASSERT_NE(instance, nullptr);
    kit.frame_step(0.5f);
    kit.frame_step(0.5f);
    EXPECT_EQ(instance->particles.particles[0].position, Vector3{});
    EXPECT_EQ(instance->particles.particles[0].velocity, Vector3{});
}

// The velocity updater sets the velocity from its keys at t / life, then
// moves by it.
TEST(ParticleUpdaters, VelocityTable)
{
    const struct
    {
        const char* assign;
        int particle;
        Vector3 position;
    } cases[] = {
        // Stepped keys: (0, 0, 1) until life fraction 0.4, then (0, 0, 3).
        {R"(<assign_particle index="0"><key t="0" v="0 0 1"/><key t="0.4" v="0 0 3"/></assign_particle>)",
         0,
         {0, 0, 1 * 0.25f + 3 * 0.25f}},
        // Linear keys from (2, 0, 0) to (4, 0, 0) over the life (time 1).
        {R"(<assign_particle interpolation="linear"><key t="0" v="2 0 0"/><key t="1" v="4 0 0"/></assign_particle>)",
         0,
         {(2.5f + 3.0f) * 0.25f, 0, 0}},
        // A range beyond the particles is skipped as a whole.
        {R"(<assign_particle range="2 10"><key t="0" v="5 5 5"/></assign_particle>)", 2, {0, 0, 0}},
        // So is the largest int32 index, whose range ends one past it.
        {R"(<assign_particle index="2147483647"><key t="0" v="5 5 5"/></assign_particle>)", 0, {0, 0, 0}},
        {R"(<assign_particle range="2147483647 2147483647"><key t="0" v="5 5 5"/></assign_particle>)",
         0,
         {0, 0, 0}},
    };
    for (const auto& c : cases) {
        ParticleKit kit;
        kit.load(particle_xml(R"(num_particles="8")",
                              std::string("<velocity_controller>") + c.assign + "</velocity_controller>"));
        ParticleInstance* instance = kit.play_particles();
        ASSERT_NE(instance, nullptr) << kit.all_problems();
        kit.frame_step(0.25f);
        kit.frame_step(0.25f);
        expect_near(instance->particles.particles[c.particle].position, c.position, c.assign);
    }
}

TEST(ParticleUpdaters, CustomDefaultProgramIsClosedForm)
{
    ParticleKit kit;
    kit.load(particle_xml(R"(gravity_program="gravity * 100" velocity="2 0 0" time="10")", ""));
    tvx::EffectSpawn spawn;
    spawn.position = {0, 0, 50};
    ParticleInstance* instance = kit.play_particles(&spawn);
    ASSERT_NE(instance, nullptr) << kit.all_problems();
    kit.frame_step(0.5f);
    kit.frame_step(0.25f);
    // No gravity: the default position program only.
    expect_near(instance->particles.particles[0].world_position, {1.5f, 0, 50}, "custom");
    EXPECT_EQ(instance->particles.particles[0].position, Vector3{});
}

// Mini physics stops a particle once its bounce counter exceeds
// `max_bounce` or a bounce leaves it less energy (v^2 / 2) than the squared
// `min_velocity`; its death then comes at most `fade_out_time` later. Once
// no particle of a set moves, the set is marked settled (-2 in the first
// particle's bounce word).
TEST(ParticleUpdaters, MiniPhysicsStopRules)
{
    const struct
    {
        const char* what;
        float speed;
        std::int32_t bounces_before;
        std::int32_t word_after;
        float death;
    } cases[] = {
        {"a fast particle bounces on", 1000.0f, 0, 1, 10.0f},
        {"the fourth bounce stops it", 1000.0f, 3, -1, 0.35f},
        {"e' = 98 is below 100", 20.0f, 0, -1, 0.35f},
    };
    for (const auto& c : cases) {
        ParticleKit kit;
        kit.load(particle_xml("time=\"10\" velocity=\"0 0 " + std::to_string(-c.speed) + "\"",
                              R"(<mini_physics fade_out_time="0.25"/>)"));
        tvx::EffectSpawn spawn;
        spawn.position = {0, 0, 1};
        ParticleInstance* instance = kit.play_particles(&spawn);
        ASSERT_NE(instance, nullptr) << kit.all_problems();
        auto& updater = dynamic_cast<tvx::EffectClasses::MiniPhysicsUpdater&>(*kit.definition()->updater);
        tvx::CollisionDisk disk;
        disk.normal = {0, 0, 1};
        disk.radius = 1000.0f;
        disk.radius_squared = disk.radius * disk.radius;
        updater.world->disks.push_back(disk);
        tvx::Particle& p = instance->particles.particles[0];
        p.updater_words[0] = c.bounces_before;
        kit.frame_step(0.1f);
        EXPECT_EQ(p.updater_words[0], c.word_after) << c.what;
        EXPECT_NEAR(p.death, c.death, 1e-5f) << c.what;
        kit.frame_step(0.1f);
        EXPECT_EQ(p.updater_words[0] == -2, c.word_after == -1) << c.what;
    }
}

// The deflection counts are taken as written: the field tracks at most
// max_particles and each candidate list holds at most its limit, none at 0
// or less; the effect plays either way.
TEST(ParticleUpdaters, DeflectionCountsAreTakenAsWritten)
{
    const struct
    {
        const char* attributes;
        std::int32_t max_particles, global_limit, internal_limit, sampled_limit;
    } cases[] = {
        {R"(max_particles="99999999" global_deflectors="100" internal_deflectors="65" sampled_deflectors="1000")",
         99999999, 100, 65, 1000},
        {R"(max_particles="-1" global_deflectors="-2" internal_deflectors="0" sampled_deflectors="-3")", -1, -2,
         0, -3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.attributes);
        ParticleKit kit;
        kit.load(particle_xml(R"(time="10")", std::string(R"(<deflection acceleration="0 0 -10" )") +
                                                  c.attributes + "/>"));
        ASSERT_NE(kit.definition(), nullptr) << kit.all_problems();
        EXPECT_EQ(kit.problems.text(), "");
        auto& updater = dynamic_cast<tvx::EffectClasses::DeflectionUpdater&>(*kit.definition()->updater);
        const tvx::DeflectionParameters& p = updater.settings->parameters;
        EXPECT_EQ(p.max_particles, c.max_particles);
        EXPECT_EQ(p.global_limit, c.global_limit);
        EXPECT_EQ(p.internal_limit, c.internal_limit);
        EXPECT_EQ(p.sampled_limit, c.sampled_limit);
        ParticleInstance* instance = kit.play_particles();
        ASSERT_NE(instance, nullptr);
        for (int i = 0; i < 3; ++i)
            kit.frame_step(0.1f);
        EXPECT_TRUE(std::isfinite(instance->particles.particles[0].world_position.z));
    }
}

// The mini-physics counts are taken as written: a disk limit of 0 or less
// keeps no disk, any sample period samples (every frame at 0 or less).
TEST(ParticleUpdaters, MiniPhysicsCountsAreTakenAsWritten)
{
    const struct
    {
        const char* attributes;
        std::int32_t max_objects;
        std::int32_t sample_period;
    } cases[] = {
        {R"(max_objects="5000" sample_period="2000000")", 5000, 2000000},
        {R"(max_objects="-1" sample_period="-3")", -1, -3},
        {R"(sample_period="0")", 5, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.attributes);
        ParticleKit kit;
        int casts = 0;
        kit.manager.surface_cast = [&casts](const Vector3&, const Vector3&, float, std::uint64_t,
                                            tvx::SurfaceHit& hit) {
            ++casts;
            hit.point = {0, 0, -100};
            hit.normal = {0, 0, 1};
            return true;
        };
        kit.load(particle_xml(R"(time="10" velocity="0 0 -100")",
                              std::string("<mini_physics ") + c.attributes + "/>"));
        ASSERT_NE(kit.definition(), nullptr) << kit.all_problems();
        EXPECT_EQ(kit.problems.text(), "");
        auto& updater = dynamic_cast<tvx::EffectClasses::MiniPhysicsUpdater&>(*kit.definition()->updater);
        EXPECT_EQ(updater.world->sampling.max_objects, c.max_objects);
        EXPECT_EQ(updater.world->sampling.sample_period, c.sample_period);
        // The defaults of what the element does not give stay.
        EXPECT_EQ(updater.world->sampling.disk_radius, 150.0f);
        ASSERT_NE(kit.play_particles(), nullptr);
        for (int i = 0; i < 5; ++i)
            kit.frame_step(0.04f);
        EXPECT_GE(casts, 1) << "the first frame samples at once";
        EXPECT_LE(updater.world->live_disks(), std::size_t(std::max(0, c.max_objects)));
    }
}

namespace {

class CountingParticleWorld : public tvx::ParticleWorld
{
  public:
    explicit CountingParticleWorld(int& particles) : particles_(particles) {}
    void mark_start() override {}
    void add_particle(tvx::Particle&) override { ++particles_; }
    void remove_particles(const tvx::ParticleSet& set) override { particles_ -= set.count; }

  private:
    int& particles_;
};

} // namespace

// A particle-world effect shares one world between its instances, made by
// the first and deleted with the last; while a restart of the physics is
// pending every instance finishes.
TEST(ParticleUpdaters, ParticleWorldEffectsEndWhileARestartIsPending)
{
    // The counts outlive the kit, whose manager ends the instances.
    int worlds = 0;
    int particles = 0;
    bool restart_pending = false;
    ParticleKit kit;
    kit.manager.particle_worlds = [&](const tvx::NovodexParticleParameters&,
                                      const tvx::NovodexParticleSampling&,
                                      bool) -> std::unique_ptr<tvx::ParticleWorld> {
        ++worlds;
        return std::make_unique<CountingParticleWorld>(particles);
    };
    kit.manager.particle_world_restart_pending = [&] { return restart_pending; };
    kit.load(particle_xml(R"(num_particles="2" time="10")", R"(<novodex/><mini_physics/>)",
                          R"(<visualizer type="halo"><assign_particle range="0 2"/></visualizer>)"));
    ASSERT_NE(kit.definition(), nullptr) << kit.all_problems();
    ASSERT_NE(dynamic_cast<tvx::EffectClasses::ParticleWorldUpdater*>(kit.definition()->updater.get()),
              nullptr);
    ParticleInstance* first = kit.play_particles();
    ParticleInstance* second = kit.play_particles();
    ASSERT_NE(second, nullptr);
    kit.frame_step(0.1f);
    EXPECT_TRUE(first->is_alive());
    EXPECT_EQ(worlds, 1);
    EXPECT_EQ(particles, 4);

    restart_pending = true;
    kit.frame_step(0.1f);
    EXPECT_EQ(kit.definition()->live.size(), 0u);
    EXPECT_EQ(kit.definition()->pool.size(), 2u);
    EXPECT_EQ(particles, 0);

    restart_pending = false;
    ASSERT_NE(kit.play_particles(), nullptr);
    EXPECT_EQ(worlds, 2);
    EXPECT_EQ(particles, 2);
}

// The definition reads its `novodex` elements once, in order: a later one
// sets only the keys it has, and every world the definition makes starts
// from the same values.
TEST(ParticleUpdaters, ParticleWorldSettingsAreReadOnceFromEveryNovodexElement)
{
    int particles = 0;
    std::vector<const tvx::NovodexParticleParameters*> seen;
    std::vector<tvx::NovodexParticleParameters> parameters;
    std::vector<tvx::NovodexParticleSampling> samplings;
    std::vector<bool> hardware;
    ParticleKit kit;
    kit.manager.particle_worlds = [&](const tvx::NovodexParticleParameters& p,
                                      const tvx::NovodexParticleSampling& s,
                                      bool h) -> std::unique_ptr<tvx::ParticleWorld> {
        seen.push_back(&p);
        parameters.push_back(p);
        samplings.push_back(s);
        hardware.push_back(h);
        return std::make_unique<CountingParticleWorld>(particles);
    };
    kit.load(particle_xml(R"(num_particles="1" time="1")",
                          R"(<novodex radius="3" max_particles="7" shape="box" mirror_radius="40"/>)"
                          R"(<novodex restitution="0.25" dynamic="false" hardware="false"/>)",
                          R"(<visualizer type="halo"><assign_particle range="0 1"/></visualizer>)"));
    ASSERT_NE(kit.definition(), nullptr) << kit.all_problems();
    for (int round = 0; round < 2; ++round) {
        ASSERT_NE(kit.play_particles(), nullptr);
        kit.frame_step(2.0f);
        kit.frame_step(0.1f);
        EXPECT_EQ(kit.definition()->live.size(), 0u);
    }
    ASSERT_EQ(parameters.size(), 2u) << "a world for each first instance";
    EXPECT_EQ(seen[0], seen[1]) << "read once, with the definition";
    for (std::size_t i = 0; i < parameters.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(parameters[i].radius, 3.0f);
        EXPECT_EQ(parameters[i].max_particles, 7);
        EXPECT_EQ(parameters[i].shape, tvx::NovodexParticleParameters::box);
        EXPECT_EQ(parameters[i].restitution, 0.25f);
        EXPECT_EQ(samplings[i].mirror_radius, 40.0f);
        EXPECT_FALSE(samplings[i].dynamic);
        EXPECT_FALSE(hardware[i]);
    }
}

// A `novodex` value that is not taken as written is told with the file,
// the line and the value given; the count is still clamped and the value
// that is not finite still left as it was.
TEST(ParticleUpdaters, ParticleWorldValuesNotTakenAsWrittenAreNamed)
{
    struct Case
    {
        const char* what;
        const char* attributes;
        const char* problem; // empty: none
    };
    const Case cases[] = {
        {"a count below 0", R"(max_particles="-5")", R"(max_particles "-5" must be 0 or more; taken as 0)"},
        {"a start count below 0", R"(max_start_per_frame="-1")",
         R"(max_start_per_frame "-1" must be 0 or more; taken as 0)"},
        {"a number too large", R"(radius="1e999")", R"(radius "1e999" is out of range; left at 10.000000)"},
        {"a number too small", R"(restitution="-1e999")",
         R"(restitution "-1e999" is out of range; left at 0.500000)"},
        {"a mirror radius beyond a float", R"(mirror_radius="1e40")",
         R"(mirror_radius "1e40" is out of range; left at 300.000000)"},
        {"dimensions", R"(dimensions="1 1e999 2")",
         R"(dimensions "1 1e999 2" is out of range; left as it was)"},
        {"values taken as written", R"(max_particles="7" radius="3" mirror_radius="40")", ""},
        {"large counts taken as written", R"(max_particles="7" max_start_per_frame="200000" radius="3" mirror_radius="40")", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        int particles = 0;
        ParticleKit kit;
        kit.manager.particle_worlds = [&](const tvx::NovodexParticleParameters&,
                                          const tvx::NovodexParticleSampling&,
                                          bool) -> std::unique_ptr<tvx::ParticleWorld> {
            return std::make_unique<CountingParticleWorld>(particles);
        };
        kit.load(std::string("<effects>\n<effect name=\"p\"><particle_effect>\n<novodex ") + c.attributes +
                     "/>\n"
                     R"(<visualizer type="halo"><assign_particle index="0"/></visualizer>)"
                     "</particle_effect></effect></effects>",
                 "e_sparks.xml");
        ASSERT_NE(kit.definition(), nullptr) << kit.all_problems();
        auto& updater = dynamic_cast<tvx::EffectClasses::ParticleWorldUpdater&>(*kit.definition()->updater);
        if (*c.problem == '\0') {
            EXPECT_EQ(kit.problems.text(), "");
            EXPECT_EQ(updater.parameters.max_particles, 7);
            EXPECT_EQ(updater.parameters.radius, 3.0f);
            EXPECT_EQ(updater.sampling.mirror_radius, 40.0f);
            EXPECT_EQ(updater.parameters.max_start_per_frame,
                      std::string(c.attributes).find("200000") != std::string::npos ? 200000 : 50);
            continue;
        }
        ASSERT_EQ(kit.problems.reported.size(), 1u) << kit.problems.text();
        EXPECT_EQ(kit.problems.count("e_sparks.xml (line 3)"), 1u) << kit.problems.text();
        EXPECT_EQ(kit.problems.count(c.problem), 1u) << kit.problems.text();
        // Clamped or left as it was, whatever is told.
        const tvx::NovodexParticleParameters& p = updater.parameters;
        EXPECT_GE(p.max_particles, 0);
        EXPECT_GE(p.max_start_per_frame, 0);
        EXPECT_EQ(p.radius, 10.0f);
        EXPECT_EQ(p.restitution, 0.5f);
        EXPECT_EQ(p.dimensions, (Vector3{0, 0, 0}));
        EXPECT_EQ(p.spin_max, 0.0f);
        EXPECT_EQ(updater.sampling.mirror_radius, 300.0f);
    }
}

// ---------------------------------------------------------------- visualizers

class HaloDrawTest : public ::testing::Test
{
  protected:
    HaloDrawTest()
    {
        camera.update_tree();
        settings.camera = &camera;
        device.set_render_settings(&settings);
    }
    std::vector<Billboard> draw()
    {
        device.begin_scene();
        kit.manager.render(device);
        device.end_scene();
        std::vector<Billboard> all;
        for (const auto& [key, group] : kit.manager.default_group().billboard_groups)
            all.insert(all.end(), group->billboards.begin(), group->billboards.end());
        return all;
    }
    // The frame offsets one halo particle shows after each step of a
    // uv_anim of four frames over half the sheet at the given fps; the
    // definition loads with nothing to report.
    std::vector<tvx::Vector2> uv_animation(const char* fps, std::initializer_list<float> steps)
    {
        kit.load(particle_xml(R"(num_particles="1" time="10")", "",
                              std::string(R"(<visualizer type="halo"><assign_particle index="0"/>
                             <uv_anim num_frames="4" frame_size="0.5 0.5" fps=")") +
                                  fps + R"("/></visualizer>)"));
        EXPECT_EQ(kit.problems.text(), "");
        std::vector<tvx::Vector2> shown;
        if (kit.play("p") <= 0)
            return shown;
        for (float step : steps) {
            kit.frame_step(step);
            const std::vector<Billboard> drawn = draw();
            if (drawn.size() != 1u)
                return shown;
            shown.push_back({drawn[0].texture_start[0], drawn[0].texture_start[1]});
        }
        return shown;
    }
    tvx::RenderSystem system;
    tvx::RecordingRenderDevice device;
    tvx::RenderSettings settings;
    tvx::Camera camera;
    ParticleKit kit;
};

// Only active particles are drawn, packed in slot order, at their world
// positions with the halo's size, colour and turn.
TEST_F(HaloDrawTest, ActiveParticlesBecomeBillboards)
{
    // Particle 0 lives from 0 to 1.5 s, particle 1 from 0.5 to 2 s.
    kit.load(particle_xml(
        R"(num_particles="2" time="2" velocity="10 0 0")",
        R"(<particle index="0" start="0" end="0.75"/><particle index="1" start="0.25" end="1"/>)",
        R"(<visualizer type="halo"><assign_particle range="0 2"/>
                             <data image="Spark" size="8 4" opacity="200" rotation_speed="0.5"/></visualizer>)"));
    ASSERT_GT(kit.play("p"), 0) << kit.all_problems();
    const struct
    {
        float step;
        std::size_t drawn;
        float front_age;
        float front_x;
    } timeline[] = {{0.1f, 1, 0.1f, 1.0f}, {0.5f, 2, 0.6f, 6.0f}, {1.0f, 1, 1.1f, 15.0f}};
    for (const auto& c : timeline) {
        kit.frame_step(c.step);
        const std::vector<Billboard> drawn = draw();
        ASSERT_EQ(drawn.size(), c.drawn) << c.front_age;
        const Billboard& b = drawn.front();
        EXPECT_FLOAT_EQ(b.width, 8.0f);
        EXPECT_FLOAT_EQ(b.height, 4.0f);
        EXPECT_EQ(b.colour, 0xC8FFFFFFu);
        // Half a turn per second of age.
        EXPECT_NEAR(b.rotation, c.front_age * 3.14159265f, 1e-4f) << c.front_age;
        EXPECT_NEAR(b.position.x, c.front_x, 1e-3f) << c.front_age;
    }
}

// Rotation speeds are taken as written, beyond a float's range too: they
// only turn the billboard's corners, and the billboard is still drawn.
TEST_F(HaloDrawTest, RotationSpeedsAreTakenAsWritten)
{
    kit.load(particle_xml(R"(num_particles="1" time="2")", "",
                          R"(<visualizer type="halo"><assign_particle index="0"/>
                             <data image="Spark" size="8 4" rotation_speed_min="-1e39" rotation_speed_max="0.5"/></visualizer>)"));
    ASSERT_NE(kit.definition(), nullptr) << kit.all_problems();
    EXPECT_EQ(kit.problems.text(), "");
    auto* halo = dynamic_cast<tvx::EffectClasses::HaloVisualizer*>(kit.definition()->visualizers[0].get());
    ASSERT_NE(halo, nullptr);
    EXPECT_EQ(halo->rotation_speed_min, -std::numeric_limits<float>::infinity());
    EXPECT_FLOAT_EQ(halo->rotation_speed_max, 0.5f * 6.2831855f);
    ASSERT_GT(kit.play("p"), 0);
    kit.frame_step(0.1f);
    EXPECT_EQ(draw().size(), 1u);
}

TEST_F(HaloDrawTest, SizeFromParameterAndUvRandomizerFrames)
{
    kit.load(particle_xml(R"(num_particles="1")", "",
                          R"(<visualizer type="halo"><assign_particle index="0"/><data size="param2"/>
                             <uv_randomizer num_frames="4" frame_size="0.5 0.5"/></visualizer>)"));
    tvx::EffectParameters parameters(2);
    parameters[1].value = {3, 3, 3};
    ASSERT_GT(kit.play("p", nullptr, &parameters), 0) << kit.all_problems();
    auto* halo = dynamic_cast<tvx::EffectClasses::HaloVisualizer*>(kit.definition()->visualizers[0].get());
    ASSERT_NE(halo, nullptr);
    const std::vector<tvx::Vector2> frames{{0, 0}, {0, 0.5f}, {0.5f, 0}, {0.5f, 0.5f}};
    ASSERT_EQ(halo->uv_frames.size(), frames.size());
    for (std::size_t i = 0; i < frames.size(); ++i) {
        EXPECT_FLOAT_EQ(halo->uv_frames[i].x, frames[i].x) << i;
        EXPECT_FLOAT_EQ(halo->uv_frames[i].y, frames[i].y) << i;
    }
    kit.frame_step(0.1f);
    const std::vector<Billboard> drawn = draw();
    ASSERT_EQ(drawn.size(), 1u);
    EXPECT_FLOAT_EQ(drawn[0].width, 3.0f);
    EXPECT_FLOAT_EQ(drawn[0].texture_end[0] - drawn[0].texture_start[0], 0.5f);
}

// A uv animation keys frame i at i / fps, as written: at 10 frames a
// second the walk moves on every 0.1 s; at 0 the keys lie at infinity and
// the animation holds one frame, with nothing to report.
TEST_F(HaloDrawTest, UvAnimationKeysFramesAtTheirFps)
{
    const tvx::Vector2 frames[] = {{0, 0}, {0, 0.5f}, {0.5f, 0}};
    const std::vector<tvx::Vector2> shown = uv_animation("10", {0.05f, 0.1f, 0.1f});
    ASSERT_EQ(shown.size(), 3u);
    for (std::size_t i = 0; i < shown.size(); ++i) {
        EXPECT_FLOAT_EQ(shown[i].x, frames[i].x) << i;
        EXPECT_FLOAT_EQ(shown[i].y, frames[i].y) << i;
    }
}

TEST_F(HaloDrawTest, UvAnimationAtNoFramesASecondHoldsOneFrame)
{
    const std::vector<tvx::Vector2> shown = uv_animation("0", {0.5f, 1.0f, 1.0f});
    ASSERT_EQ(shown.size(), 3u);
    for (std::size_t i = 1; i < shown.size(); ++i) {
        EXPECT_FLOAT_EQ(shown[i].x, shown[0].x) << i;
        EXPECT_FLOAT_EQ(shown[i].y, shown[0].y) << i;
    }
}

TEST(LightVisualizer, ParticlesBorrowPoolLightsAndGiveThemBack)
{
    ParticleKit kit;
    kit.load(particle_xml(R"(num_particles="12" time="1")", R"(<particle range="0 12" end="0.5"/>)",
                          R"(<visualizer type="light"><assign_particle range="0 12"/>
                             <data color="255 128 0" far_range="300" specular="True"/></visualizer>)"));
    ParticleInstance* instance = kit.play_particles();
    ASSERT_NE(instance, nullptr) << kit.all_problems();
    kit.frame_step(0.1f);
    // Ten lights for twelve equal requests.
    EXPECT_EQ(kit.pool.lent_count(), 10u);
    std::size_t lit = 0;
    for (std::size_t i = 0; i < kit.pool.size(); ++i) {
        const tvx::Light& light = kit.pool.light(i);
        if (!light.enabled)
            continue;
        ++lit;
        EXPECT_NEAR(light.color.g, 128.0f / 255.0f, 1e-5f);
        EXPECT_FLOAT_EQ(light.far_range, 300.0f);
        EXPECT_EQ(light.flags, 4u);
    }
    EXPECT_EQ(lit, 10u);
    // The particles die at 0.5 s: the lights go back, switched off.
    kit.frame_step(0.5f);
    EXPECT_EQ(kit.pool.lent_count(), 0u);
    for (std::size_t i = 0; i < kit.pool.size(); ++i)
        EXPECT_FALSE(kit.pool.light(i).enabled);
}

// A manager handed no light pool lends no light: the particles live and die
// without one, and no pool of the process is touched.
// Light values are taken as written, beyond a float's range too, with
// nothing to report: the light only shines with them. A later data element
// replaces what it gives.
TEST(LightVisualizer, ValuesAreTakenAsWritten)
{
    const float infinite = std::numeric_limits<float>::infinity();
    ParticleKit kit;
    kit.load(particle_xml(R"(num_particles="1" time="1")", "",
                          R"(<visualizer type="light"><assign_particle index="0"/>
<data color="255 128 0" far_range="1e39" multiplier_min="1" multiplier_max="1e39"/>
<data color="1e39 0 0" far_range_min="100" far_range_max="200"/></visualizer>)"));
    ASSERT_NE(kit.definition(), nullptr) << kit.all_problems();
    EXPECT_EQ(kit.problems.text(), "");
    auto* v = dynamic_cast<tvx::EffectClasses::LightVisualizer*>(kit.definition()->visualizers[0].get());
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(v->color_min, (Vector3{infinite, 0, 0}));
    EXPECT_EQ(v->color_max, (Vector3{infinite, 0, 0}));
    EXPECT_EQ(v->multiplier_min, 1.0f);
    EXPECT_EQ(v->multiplier_max, infinite);
    EXPECT_EQ(v->far_range_min, 100.0f);
    EXPECT_EQ(v->far_range_max, 200.0f);
    // The particle gets a light of that colour.
    ASSERT_NE(kit.play_particles(), nullptr);
    kit.frame_step(0.1f);
    ASSERT_EQ(kit.pool.lent_count(), 1u);
    for (std::size_t i = 0; i < kit.pool.size(); ++i) {
        if (kit.pool.light(i).enabled) {
            EXPECT_EQ(kit.pool.light(i).color.r, infinite);
        }
    }
}

TEST(LightVisualizer, AManagerWithoutAPoolLendsNoLights)
{
    ParticleKit kit;
    kit.manager.light_pool = nullptr;
    kit.load(particle_xml(R"(num_particles="4" time="1")", R"(<particle range="0 4" end="0.5"/>)",
                          R"(<visualizer type="light"><assign_particle range="0 4"/>
                             <data color="255 128 0" far_range="300"/></visualizer>)"));
    ParticleInstance* instance = kit.play_particles();
    ASSERT_NE(instance, nullptr) << kit.all_problems();
    const std::size_t lent_before = tvx::EffectLightPool::instance().lent_count();
    kit.frame_step(0.1f);
    EXPECT_EQ(kit.pool.lent_count(), 0u);
    EXPECT_EQ(tvx::EffectLightPool::instance().lent_count(), lent_before);
    kit.frame_step(0.5f);
    EXPECT_EQ(tvx::EffectLightPool::instance().lent_count(), lent_before);
}

// Mini physics: a particle that went 95 units through a collision disk in
// its step (z 5 to -95) is farther than 10 units from the point where its
// path met the disk, so it keeps its place; its velocity (damped to 990) is
// reflected and scaled by the square root of the elasticity (no gravity),
// and its bounce counted. The default world finds no disks of its own.
TEST(ParticleUpdaters, MiniPhysicsBouncesOnADisk)
{
    ParticleKit kit;
    kit.load(particle_xml(R"(time="10" velocity="0 0 -1000")", R"(<mini_physics elasticity="0.5"/>)"));
    tvx::EffectSpawn spawn;
    spawn.position = {0, 0, 5};
    ParticleInstance* instance = kit.play_particles(&spawn);
    ASSERT_NE(instance, nullptr) << kit.all_problems();
    auto& updater = dynamic_cast<tvx::EffectClasses::MiniPhysicsUpdater&>(*kit.definition()->updater);
    tvx::CollisionDisk disk;
    disk.normal = {0, 0, 1};
    disk.radius = 1000.0f;
    disk.radius_squared = disk.radius * disk.radius;
    updater.world->disks.push_back(disk);
    kit.frame_step(0.1f);
    const tvx::Particle& p = instance->particles.particles[0];
    EXPECT_EQ(p.updater_words[0], 1);
    EXPECT_NEAR(p.world_position.z, -95.0f, 1e-3f);
    EXPECT_NEAR(p.velocity.z, 990.0f * std::sqrt(0.5f), 0.05f);
    // The last instance's end empties the shared world.
    kit.manager.clear();
    EXPECT_TRUE(updater.world->disks.empty());
    EXPECT_EQ(updater.live_instances, 0);
}
