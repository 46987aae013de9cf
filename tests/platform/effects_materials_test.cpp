// Materials of the effect scenes: a contact takes the larger of its two
// materials' values when either asks for the maximum, a sliding contact its
// dynamic friction and one at rest its static friction; bodies keep their
// own sleep timer and angular speed limit.
#include "platform/particle_physics/effects_sdk.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

namespace fx = plat::effects;

struct EffectsMaterialsScene
{
    EffectsMaterialsScene()
    {
        sdk = fx::Sdk::create(fx::kSdkVersion, nullptr, fx::SdkDescriptor{});
        scene = sdk->create_scene(fx::SceneDescriptor{});
    }
    ~EffectsMaterialsScene() { sdk->release(); }
    // A static ground box whose top is at z = 0, tilted about y.
    void ground(float tilt)
    {
        fx::ShapeDescriptor box(fx::SHAPE_DESC_BOX);
        box.half_extents = {10.0f, 10.0f, 1.0f};
        fx::ActorDescriptor d;
        d.shapes.push_back(&box);
        d.global_pose = tilted(tilt, {0, 0, 0});
        d.global_pose.translation = {-std::sin(tilt), 0, -std::cos(tilt)};
        scene->create_actor(d);
    }
    static fx::Transform tilted(float a, const fx::Vec3& at)
    {
        fx::Transform t = fx::Transform::identity();
        t.rotation[0] = std::cos(a);
        t.rotation[2] = std::sin(a);
        t.rotation[6] = -std::sin(a);
        t.rotation[8] = std::cos(a);
        t.translation = at;
        return t;
    }
    fx::Actor* box(const fx::MaterialDescriptor& m, float tilt, const fx::Vec3& velocity)
    {
        fx::ShapeDescriptor shape(fx::SHAPE_DESC_BOX);
        shape.half_extents = {0.1f, 0.1f, 0.1f};
        shape.material = scene->create_material(m);
        fx::BodyDescriptor body;
        body.mass = 1.0f;
        body.linear_velocity = velocity;
        fx::ActorDescriptor d;
        d.shapes.push_back(&shape);
        d.body = &body;
        d.global_pose = tilted(tilt, {std::sin(tilt) * 0.1f, 0, std::cos(tilt) * 0.1f});
        return scene->create_actor(d);
    }
    void run(float seconds)
    {
        for (int i = 0; i < static_cast<int>(seconds * 60.0f + 0.5f); ++i) {
            scene->simulate(1.0f / 60.0f);
            scene->fetch_results();
        }
    }

    fx::Sdk* sdk = nullptr;
    fx::Scene* scene = nullptr;
};

fx::MaterialDescriptor effects_material(float sticking, float sliding)
{
    fx::MaterialDescriptor m;
    m.static_friction = sticking;
    m.dynamic_friction = sliding;
    m.friction_combine = fx::COMBINE_MAX;
    m.restitution_combine = fx::COMBINE_MAX;
    return m;
}

struct FrictionCase
{
    const char* name;
    float sticking;
    float sliding;
    float tilt;     // radians
    float speed;    // along x, kit units per second
    float at_least; // distance moved along the slope
    float at_most;
};

class EffectsFriction : public ::testing::TestWithParam<FrictionCase>
{
};

TEST_P(EffectsFriction, StaticHoldsAndDynamicSlows)
{
    const FrictionCase& c = GetParam();
    EffectsMaterialsScene s;
    s.ground(c.tilt);
    fx::Actor* box = s.box(effects_material(c.sticking, c.sliding), c.tilt,
                           {c.speed * std::cos(c.tilt), 0, -c.speed * std::sin(c.tilt)});
    ASSERT_NE(box, nullptr);
    const fx::Vec3 start = box->global_pose().translation;
    s.run(1.0f);
    const fx::Vec3 end = box->global_pose().translation;
    const float moved = std::hypot(end.x - start.x, end.z - start.z);
    EXPECT_GE(moved, c.at_least) << c.name;
    EXPECT_LE(moved, c.at_most) << c.name;
}

INSTANTIATE_TEST_SUITE_P(Cases, EffectsFriction,
                         ::testing::Values(
                             // 3 units a second on flat ground: v^2 / (2 mu g).
                             FrictionCase{"slippery", 0.1f, 0.1f, 0.0f, 3.0f, 2.3f, 3.1f},
                             FrictionCase{"rough", 0.8f, 0.8f, 0.0f, 3.0f, 0.45f, 0.7f},
                             // At rest on a 20 degree slope (tan = 0.36): static friction holds,
                             // even with a small dynamic one; without it the box slides.
                             FrictionCase{"held", 0.6f, 0.1f, 0.349f, 0.0f, 0.0f, 0.02f},
                             FrictionCase{"slides", 0.2f, 0.1f, 0.349f, 0.0f, 0.5f, 10.0f}),
                         [](const ::testing::TestParamInfo<FrictionCase>& info) {
                             return std::string(info.param.name);
                         });

TEST(EffectsMaterials, TheDefaultMaterialGivesWayToTheLargerValue)
{
    EffectsMaterialsScene s;
    s.ground(0.0f);
    fx::MaterialDescriptor lively = effects_material(0.5f, 0.5f);
    lively.restitution = 0.9f;
    fx::Actor* ball = s.box(lively, 0.0f, {0, 0, -5.0f});
    ASSERT_NE(ball, nullptr);
    float highest_rise = -1.0f;
    for (int i = 0; i < 60; ++i) {
        s.run(1.0f / 60.0f);
        highest_rise = std::max(highest_rise, ball->linear_velocity().z);
    }
    EXPECT_GT(highest_rise, 3.0f) << "bounced with most of its speed";
    EXPECT_EQ(s.scene->create_material(effects_material(-1.0f, 0.0f)), 0) << "a negative value is refused";
}

TEST(EffectsMaterials, BodiesSleepOnTheirOwnTimerAndKeepTheirSpinLimit)
{
    EffectsMaterialsScene s;
    s.ground(0.0f);
    fx::ShapeDescriptor ball(fx::SHAPE_DESC_SPHERE);
    ball.radius = 0.1f;
    fx::BodyDescriptor body;
    body.mass = 1.0f;
    body.wake_up_counter = 0.4f;
    body.max_angular_velocity = 2.0f;
    body.angular_velocity = {0, 0, 50.0f};
    fx::ActorDescriptor d;
    d.shapes.push_back(&ball);
    d.body = &body;
    d.global_pose.translation = {0, 0, 0.1f};
    fx::Actor* a = s.scene->create_actor(d);
    ASSERT_NE(a, nullptr);
    s.run(1.0f / 60.0f);
    const fx::Vec3 w = a->angular_velocity();
    EXPECT_LE(std::sqrt(w.x * w.x + w.y * w.y + w.z * w.z), 2.0f + 1e-4f);
    // Spinning at 2 radians a second it stays awake; once the spin is gone
    // (damped here by hand) it sleeps after 0.4 s.
    s.run(0.5f);
    EXPECT_FALSE(a->sleeping());
    a->set_angular_velocity({0, 0, 0});
    s.run(0.3f);
    EXPECT_FALSE(a->sleeping());
    s.run(0.2f);
    EXPECT_TRUE(a->sleeping());
}

} // namespace
