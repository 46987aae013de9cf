// Constraint descriptions (reading, errors naming the file, resolution) and
// the constraint manager (slots, world membership, motors, limits, soft and
// breakable joints), stepped with fixed frame steps.
#include "physics/constraints.h"
#include "utility/math/matrix4.h"
#include "scene/object3d.h"
#include "script/script_errors.h"
#include "utility/xml_document.h"

#include "utility/problem_list.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <stdexcept>
#include <string>

namespace {

using tvx::Body;
using tvx::ConstraintDescription;
using tvx::ConstraintManager;
using tvx::ConstraintsInit;
using tvx::Vector3;
using tvx::script::idstring;
namespace pp = plat::physics;

constexpr float constraints_test_step = 1.0f / 60.0f;

// A physics host of one layer world, stepped by the test.
class ConstraintsTestHost : public tvx::PhysicsHost
{
  public:
    ConstraintsTestHost() : world(pp::WorldInfo{}) {}
    void add_body(Body* body) override
    {
        if (world.add(*body->rigid_body()))
            body->set_world(this);
    }
    void remove_body(Body* body) override
    {
        world.remove(*body->rigid_body());
        body->set_world(nullptr);
    }
    void add_phantom(tvx::Phantom*) override {}
    void remove_phantom(tvx::Phantom*) override {}
    pp::DynamicsWorld* kit_world() const override { return const_cast<pp::DynamicsWorld*>(&world); }
    float frame_time_step() const override { return constraints_test_step; }
    float unsimulated_time() const override { return 0.0f; }
    void world_bounds(Vector3& min, Vector3& max) const override
    {
        min = {-1e5f, -1e5f, -1e5f};
        max = {1e5f, 1e5f, 1e5f};
    }
    tvx::DeactivationSchedule& deactivation_schedule() override { return schedule; }
    tvx::PhysicsEvents& events() override { return no_events; }

    pp::DynamicsWorld world;
    tvx::DeactivationSchedule schedule;
    tvx::PhysicsEvents no_events;
};

class ConstraintsTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        anchor = Body::make_world_body(nullptr);
        manager = std::make_unique<ConstraintManager>(host);
        manager->set_world_body(anchor.get());
    }
    void TearDown() override
    {
        manager.reset();
        for (auto& b : bodies)
            if (b)
                host.remove_body(b.get());
    }

    // A ball of 10 cm radius; dynamic unless fixed. Its inertia is that of
    // a solid ball of the gyration radius (metres): joints far from the
    // centre need one of their size, or Bullet's iterative solver lets the
    // joint stretch while the ball spins.
    Body* ball(const char* name, const Vector3& at, float mass = 1.0f, bool fixed = false, float gyration = 0.1f)
    {
        tvx::BodyTemplate t;
        t.name = idstring(name);
        if (fixed)
            t.flags |= tvx::body_flags::fixed;
        const float i = 0.4f * mass * gyration * gyration;
        const float inertia[9] = {i, 0, 0, 0, i, 0, 0, 0, i};
        pp::Shape* shape = pp::make_sphere(0.1f);
        auto body = std::make_unique<Body>(shape, mass, pp::Vec3{}, inertia, t, nullptr);
        shape->release();
        body->rigid_body()->set_position_and_rotation(tvx::to_physics_vector(at), {});
        body->rigid_body()->set_deactivation_mode(1);
        if (fixed)
            body->rigid_body()->set_motion_type(pp::MOTION_FIXED);
        host.add_body(body.get());
        bodies.push_back(std::move(body));
        return bodies.back().get();
    }

    ConstraintDescription joint(const char* type, Body* a, Body* b)
    {
        ConstraintDescription d;
        d.type = idstring(type);
        d.body_a = a;
        d.body_b = b;
        return d;
    }

    void run(int steps)
    {
        for (int i = 0; i < steps; ++i) {
            host.world.step(constraints_test_step);
            manager->remove_broken();
        }
    }

    static float distance(const Vector3& a, const Vector3& b)
    {
        const Vector3 d = a - b;
        return std::sqrt(d.x * d.x + d.y * d.y + d.z * d.z);
    }

    tvx::BodyTemplateDatabase database;
    ConstraintsTestHost host;
    std::unique_ptr<Body> anchor;
    std::vector<std::unique_ptr<Body>> bodies;
    std::unique_ptr<ConstraintManager> manager;
};

std::unique_ptr<ConstraintsInit> constraints_read(const std::string& xml,
                                                  const ConstraintsInit::ObjectMap& objects = {})
{
    tvx::XMLDocument doc;
    EXPECT_TRUE(doc.parse_memory(xml)) << xml;
    return ConstraintsInit::create(doc, objects, "levels/castle.xml");
}

TEST(ConstraintDescriptions, ReadingDefaultsVectorsAndInnerElements)
{
    tvx::Object3D door(idstring("door"));
    door.world.set_translation({5, 6, 7});
    const ConstraintsInit::ObjectMap objects{{idstring("door"), &door}};
    auto init = constraints_read("<constraints>"
                                 "<hinge/>"
                                 "<ball_and_socket name='a' enable='True' pivot='vector: 1 2 3' axis='1 2 3'/>"
                                 "<ragdoll pivot='position:door' twist_axis='position:nothing' cone='20'>"
                                 "<limits cone='30'/><limits cone='40'><deeper cone='90'/></limits></ragdoll>"
                                 "<stiff_spring pivot_a='xaxis:door' pivot_b='shape: 1 1 1' target_axis='1 0 0'/>"
                                 "</constraints>",
                                 objects);
    const auto& d = init->descriptions();
    ASSERT_EQ(d.size(), 4u);
    // The defaults of a bare hinge.
    EXPECT_EQ(d[0].type, idstring("hinge"));
    EXPECT_TRUE(d[0].name.empty());
    EXPECT_TRUE(d[0].enable);
    EXPECT_FLOAT_EQ(d[0].twist_min, -30.0f);
    EXPECT_FLOAT_EQ(d[0].plane_max, 40.0f);
    EXPECT_FLOAT_EQ(d[0].cone, 50.0f);
    EXPECT_FLOAT_EQ(d[0].spring_constant, 1000.0f);
    EXPECT_FLOAT_EQ(d[0].restore_stiffness, -1.0f);
    EXPECT_FLOAT_EQ(d[0].axis.z, 1.0f);
    EXPECT_FLOAT_EQ(d[0].twist_axis.y, 1.0f);
    // "True" is not "true"; the vector form needs its word and colon.
    EXPECT_FALSE(d[1].enable);
    EXPECT_FLOAT_EQ(d[1].pivot.y, 2.0f);
    EXPECT_FLOAT_EQ(d[1].pivot.z, 3.0f);
    EXPECT_FLOAT_EQ(d[1].axis.x, 0.0f);
    EXPECT_FLOAT_EQ(d[1].axis.z, 1.0f);
    // Object rows; an unknown object leaves the default; inner elements
    // override in order, deeper ones are not read.
    EXPECT_FLOAT_EQ(d[2].pivot.x, 5.0f);
    EXPECT_FLOAT_EQ(d[2].pivot.z, 7.0f);
    EXPECT_FLOAT_EQ(d[2].twist_axis.y, 1.0f);
    EXPECT_FLOAT_EQ(d[2].cone, 40.0f);
    EXPECT_FLOAT_EQ(d[3].pivot_a.x, 1.0f); // the identity's x axis
    EXPECT_FLOAT_EQ(d[3].pivot_b.x, 0.0f);
    EXPECT_FLOAT_EQ(d[3].target_axis.x, 1.0f);
}

TEST(ConstraintDescriptions, BadDefinitionsNameTheFileAndTheConstraint)
{
    const struct
    {
        const char* xml;
        const char* says;
    } cases[] = {
        {"<constraints><limited_hinge name='h' min_angle='-1e39'/></constraints>", "'h' (limited_hinge): min_angle is not"},
        {"<constraints><hinge name='h' pivot='vector: 1 1e39 2'/></constraints>", "pivot is not a vector"},
    };
    for (const auto& c : cases) {
        try {
            constraints_read(c.xml);
            ADD_FAILURE() << "no error for " << c.xml;
        } catch (const std::runtime_error& e) {
            const std::string text = e.what();
            EXPECT_EQ(text.rfind("levels/castle.xml: line 1: constraint ", 0), 0u) << text;
            EXPECT_NE(text.find(c.says), std::string::npos) << text;
        }
    }
}

// An unknown type is read like the others and reported with its file and
// line (nothing is built for it); limits the wrong way round are kept as
// written.
TEST(ConstraintDescriptions, UnknownTypesAndReversedLimitsAreRead)
{
    std::vector<std::string> problems;
    const tvx::ProblemReporter previous =
        tvx::set_problem_reporter([&problems](const std::string& p) { problems.push_back(p); });
    auto init = constraints_read("<constraints>\n<wobble name='w'/>\n"
                                 "<prismatic name='p' min_limit='10' max_limit='5'/>"
                                 "<limited_hinge name='h' min_angle='30' max_angle='-30'/>"
                                 "<ragdoll name='r' twist_min='40' plane_min='50'/></constraints>");
    tvx::set_problem_reporter(previous);
    const auto& d = init->descriptions();
    ASSERT_EQ(d.size(), 4u);
    EXPECT_EQ(d[0].type, idstring("wobble"));
    EXPECT_FLOAT_EQ(d[1].min_limit, 10.0f);
    EXPECT_FLOAT_EQ(d[2].min_angle, 30.0f);
    EXPECT_FLOAT_EQ(d[3].twist_min, 40.0f);
    ASSERT_EQ(problems.size(), 1u);
    EXPECT_EQ(problems[0].rfind("levels/castle.xml: line 2: constraint 'w' (wobble): unknown constraint type", 0), 0u)
        << problems[0];
}

TEST_F(ConstraintsTest, ResolutionPlacesPivotsAxesAndAngles)
{
    Body* a = ball("a", {0, 0, 0});
    struct Bodies : tvx::ConstraintBodies
    {
        Body* found = nullptr;
        Body* world = nullptr;
        Body* body(idstring name) override { return name == idstring("a") ? found : nullptr; }
        Body* world_body() override { return world; }
    } lookup;
    lookup.found = a;
    lookup.world = anchor.get();
    auto init = constraints_read("<constraints>"
                                 "<hinge name='h' body_a='a' axis='vector: 0 0 0' pivot='vector: 100 0 0'/>"
                                 "<hinge name='i' body_a='a' body_b='@world' axis='vector: 1 0 0' twist_axis='vector: 0 0 5'"
                                 " target_axis='1 0 0'/>"
                                 "<hinge name='j' body_a='a' body_b='ghost'/>"
                                 "</constraints>");
    // A quarter turn about z and a move of (10, 0, 0).
    tvx::Matrix4 placement;
    tvx::GQuat quarter;
    quarter.set_axis_angle({0, 0, 1}, 1.5707964f);
    placement.set_rotation_translation(quarter, {10, 0, 0});
    const auto& d = init->descriptions();
    const ConstraintDescription h = init->resolve(d[0], lookup, placement);
    EXPECT_EQ(h.body_a, a);
    EXPECT_EQ(h.body_b, anchor.get()); // no name: the world body
    EXPECT_NEAR(h.axis.z, 1.0f, 1e-6f);
    EXPECT_NEAR(h.pivot.x, 10.0f, 1e-3f);
    EXPECT_NEAR(std::fabs(h.pivot.y), 100.0f, 1e-3f);
    EXPECT_NEAR(h.cone, 0.87266463f, 1e-5f);
    EXPECT_NEAR(h.twist_min, -0.52359878f, 1e-5f);
    const ConstraintDescription i = init->resolve(d[1], lookup, placement);
    EXPECT_NEAR(std::fabs(i.axis.y), 1.0f, 1e-5f); // turned with the placement
    EXPECT_NEAR(i.axis.x, 0.0f, 1e-5f);
    EXPECT_NEAR(i.twist_axis.z, 1.0f, 1e-6f); // normalised
    EXPECT_FLOAT_EQ(i.target_axis.x, 1.0f);   // never turned
    EXPECT_EQ(i.body_b, anchor.get());
    // A name that names no body: the world body, and a problem says so.
    std::vector<std::string> problems;
    const tvx::ProblemReporter previous =
        tvx::set_problem_reporter([&problems](const std::string& p) { problems.push_back(p); });
    const ConstraintDescription j = init->resolve(d[2], lookup, placement);
    tvx::set_problem_reporter(previous);
    EXPECT_EQ(j.body_a, a);
    EXPECT_EQ(j.body_b, anchor.get());
    ASSERT_EQ(problems.size(), 1u);
    EXPECT_NE(problems[0].find("levels/castle.xml: constraint 'j': no body named 'ghost'"), std::string::npos)
        << problems[0];
}

TEST_F(ConstraintsTest, SlotsAreReusedMostRecentlyReleasedFirst)
{
    Body* a = ball("a", {0, 0, 0});
    const auto add = [&] { return manager->add(joint("ball_and_socket", a, anchor.get()), true); };
    EXPECT_EQ(add(), 0);
    EXPECT_EQ(add(), 1);
    EXPECT_EQ(add(), 2);
    manager->release(1);
    manager->release(0);
    EXPECT_EQ(add(), 0);
    EXPECT_EQ(add(), 1);
    EXPECT_EQ(add(), 3);
    // Stale and out-of-range slots are ignored.
    manager->release(3);
    manager->release(3);
    manager->enable(3);
    manager->disable(-1);
    manager->enable(99);
    EXPECT_FALSE(manager->is_in_world(3));
    EXPECT_EQ(add(), 3);
    // Nothing is built for identical or missing bodies or unknown types.
    EXPECT_EQ(manager->add(joint("ball_and_socket", a, a), true), -1);
    EXPECT_EQ(manager->add(joint("ball_and_socket", a, nullptr), true), -1);
    EXPECT_EQ(manager->add(joint("wobble", a, anchor.get()), true), -1);
}

TEST_F(ConstraintsTest, WorldMembershipFollowsTheEnabledMarkAndTheBodies)
{
    Body* a = ball("a", {0, 0, 0});
    Body* b = ball("b", {50, 0, 0});
    host.remove_body(b);
    const std::int32_t slot = manager->add(joint("ball_and_socket", a, b), true);
    ASSERT_GE(slot, 0);
    EXPECT_TRUE(manager->is_enabled(slot));
    EXPECT_FALSE(manager->is_in_world(slot)); // b is not in the world
    host.add_body(b);
    manager->refresh(slot);
    EXPECT_TRUE(manager->is_in_world(slot));
    manager->disable(slot);
    manager->disable(slot);
    EXPECT_FALSE(manager->is_in_world(slot));
    EXPECT_FALSE(manager->is_enabled(slot));
    manager->enable(slot);
    EXPECT_TRUE(manager->is_in_world(slot));
    Body* first = nullptr;
    Body* second = nullptr;
    manager->constrained_bodies(slot, first, second);
    EXPECT_EQ(first, a);
    EXPECT_EQ(second, b);
    manager->clear();
    EXPECT_EQ(manager->slot_count(), 0u);
    EXPECT_EQ(manager->add(joint("ball_and_socket", a, b), false), 0);
    // A body that goes takes its constraints with it.
    const std::int32_t held = manager->add(joint("hinge", b, anchor.get()), true);
    ASSERT_TRUE(manager->is_in_world(held));
    host.remove_body(b);
    for (auto& owned : bodies)
        if (owned.get() == b)
            owned.reset();
    EXPECT_EQ(manager->constraint(0), nullptr);
    EXPECT_EQ(manager->constraint(held), nullptr);
    EXPECT_FALSE(manager->is_in_world(held));
}

TEST_F(ConstraintsTest, JointsHoldTheirBodiesWithinTheirLimits)
{
    struct Case
    {
        const char* name;
        void (*set)(ConstraintDescription&);
        // The ball starts at (0, 0, 0) and falls under gravity for a second;
        // the joint's pivot is at (0, 0, 0) unless set.
        float min_z, max_z;
    };
    const Case cases[] = {
        {"no joint", nullptr, -1000.0f, -400.0f},
        {"fixed holds it", [](ConstraintDescription&) {}, -1.0f, 1.0f},
        {"prismatic slides down to its limit",
         [](ConstraintDescription& d) {
             d.min_limit = -50.0f;
             d.max_limit = 0.0f;
         },
         -53.0f, -47.0f},
        {"prismatic across the fall holds it",
         [](ConstraintDescription& d) {
             d.axis = {1, 0, 0};
             d.min_limit = -50.0f;
             d.max_limit = 50.0f;
         },
         -1.0f, 1.0f},
        {"ball and socket at its centre holds it", [](ConstraintDescription&) {}, -1.0f, 1.0f},
    };
    const char* types[] = {"", "fixed", "prismatic", "prismatic", "ball_and_socket"};
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        Body* b = ball(c.name, {0, 0, 0});
        if (c.set) {
            ConstraintDescription d = joint(types[i], b, anchor.get());
            c.set(d);
            ASSERT_GE(manager->add(d, true), 0) << c.name;
        }
        run(60);
        const float z = b->position().z;
        EXPECT_GE(z, c.min_z) << c.name;
        EXPECT_LE(z, c.max_z) << c.name;
        manager->clear();
        host.remove_body(b);
    }
}

TEST_F(ConstraintsTest, PendulumsKeepTheirLengthAndHingesTheirAngles)
{
    // A ball 100 cm out along x from a pivot at the origin swings down.
    Body* pendulum = ball("p", {100, 0, 0}, 1.0f, false, 1.0f);
    ConstraintDescription socket = joint("ball_and_socket", pendulum, anchor.get());
    ASSERT_GE(manager->add(socket, true), 0);
    // A stiff spring between two balls 100 cm apart, one of them fixed.
    Body* top = ball("top", {0, 500, 0}, 1.0f, true);
    Body* bob = ball("bob", {100, 500, 0});
    ConstraintDescription spring = joint("stiff_spring", bob, top);
    spring.pivot_a = {100, 500, 0};
    spring.pivot_b = {0, 500, 0};
    ASSERT_GE(manager->add(spring, true), 0);
    // A limited hinge about y through the origin of a third ball, limited to
    // 0..30 degrees: it swings down from x = 100 but no further than 30
    // degrees below the horizontal.
    Body* arm = ball("arm", {100, -500, 0});
    ConstraintDescription hinge = joint("limited_hinge", arm, anchor.get());
    hinge.pivot = {0, -500, 0};
    hinge.axis = {0, -1, 0};
    hinge.min_angle = -30.0f * 0.017453292f;
    hinge.max_angle = 30.0f * 0.017453292f;
    ASSERT_GE(manager->add(hinge, true), 0);
    float lowest_arm = 0.0f;
    for (int i = 0; i < 120; ++i) {
        run(1);
        EXPECT_NEAR(distance(pendulum->position(), {0, 0, 0}), 100.0f, 3.0f) << "step " << i;
        EXPECT_NEAR(distance(bob->position(), top->position()), 100.0f, 3.0f) << "step " << i;
        lowest_arm = std::fmin(lowest_arm, arm->position().z);

    }
    EXPECT_LT(pendulum->position().z, -50.0f); // it did swing
    EXPECT_LT(bob->position().z, -50.0f);
    // sin(30 degrees) x 100 = 50 below the pivot at most.
    EXPECT_LT(lowest_arm, -40.0f);
    EXPECT_GT(lowest_arm, -56.0f);
}

TEST_F(ConstraintsTest, BreakableJointsLetGoAndSoftJointsGiveWay)
{
    struct Case
    {
        const char* name;
        float threshold;
        float stiffness;
        bool broken;
    };
    const Case cases[] = {
        {"rigid", 0.0f, -1.0f, false},
        {"weak breakable", 0.5f, -1.0f, true},
        {"strong breakable", 100.0f, -1.0f, false},
        {"soft", 0.0f, 0.0f, false},
    };
    float rigid_sag = 0.0f;
    for (const Case& c : cases) {
        // A heavy ball hung 100 cm below a socket, starting at rest.
        Body* b = ball(c.name, {0, 0, -100}, 50.0f);
        ConstraintDescription d = joint("ball_and_socket", b, anchor.get());
        d.breaking_threshold = c.threshold;
        d.restore_stiffness = c.stiffness;
        const std::int32_t slot = manager->add(d, true);
        ASSERT_GE(slot, 0) << c.name;
        pp::Constraint* made = manager->constraint(slot);
        EXPECT_EQ(made->breakable(), c.threshold > 0.0f) << c.name;
        if (c.threshold > 0.0f) {
            EXPECT_FLOAT_EQ(made->breaking_limit(), c.threshold * c.threshold) << c.name;
        }
        EXPECT_EQ(made->soft(), c.stiffness >= 0.0f) << c.name;
        run(30);
        EXPECT_EQ(made->broken(), c.broken) << c.name;
        // A broken joint leaves the world; its slot stays.
        EXPECT_EQ(manager->is_in_world(slot), !c.broken) << c.name;
        EXPECT_TRUE(manager->is_enabled(slot)) << c.name;
        const float sag = -100.0f - b->position().z;
        if (c.broken) {
            EXPECT_GT(sag, 50.0f) << c.name;
        } else if (c.stiffness < 0.0f) {
            EXPECT_LT(sag, 2.0f) << c.name;
        }
        if (std::string(c.name) == "rigid")
            rigid_sag = sag;
        if (std::string(c.name) == "soft") {
            EXPECT_GT(sag, rigid_sag + 0.3f) << "the soft joint gives way more than the rigid one";
            EXPECT_FLOAT_EQ(made->soft_stiffness(), 0.01f);
            EXPECT_FLOAT_EQ(made->soft_damping(), 0.001f);
        }
        manager->clear();
        host.remove_body(b);
    }
}

TEST_F(ConstraintsTest, PoweredHingeMotorIsConfiguredByName)
{
    Body* a = ball("a", {100, 0, 0});
    ConstraintDescription d = joint("powered_hinge", a, anchor.get());
    d.axis = {0, 1, 0};
    const std::int32_t slot = manager->add(d, true);
    ASSERT_GE(slot, 0);
    manager->configure(slot, idstring("target_angle"), tvx::script::ScriptValue(90.0f));
    manager->configure(slot, idstring("max_force"), tvx::script::ScriptValue(25.0f));
    manager->configure(slot, idstring("spring_constant"), tvx::script::ScriptValue(5.0f));
    manager->configure(slot, idstring("colour"), tvx::script::ScriptValue(5.0f));
    pp::Constraint* c = manager->constraint(slot);
    EXPECT_NEAR(c->motor_target_angle(), 1.5707963f, 1e-5f);
    EXPECT_FLOAT_EQ(c->motor_max_force(), 25.0f);
    EXPECT_FLOAT_EQ(c->motor_spring_constant(), 5.0f);
    EXPECT_THROW(manager->configure(slot, idstring("max_force"), tvx::script::ScriptValue("big")),
                 tvx::script::TSError);
    // A wrapped powered hinge has no motor to tune.
    d.breaking_threshold = 10.0f;
    const std::int32_t wrapped = manager->add(d, true);
    manager->configure(wrapped, idstring("target_angle"), tvx::script::ScriptValue(90.0f));
    EXPECT_FLOAT_EQ(manager->constraint(wrapped)->motor_target_angle(), 0.0f);
}

// A motor pulls its joint to the target as a spring of its spring constant
// with its damping, never harder than its largest force: a stiffer spring
// gets there sooner, damping holds it back, and so does a weak motor.
TEST_F(ConstraintsTest, MotorsAreSpringsWithDampingAndALargestForce)
{
    struct Motor
    {
        float spring_constant;
        float damping;
        float max_force;
    };
    const Motor soft{1.0f, 0.0f, 1000.0f};
    const Motor stiff{10.0f, 0.0f, 1000.0f};
    const Motor damped{1.0f, 10.0f, 1000.0f};
    const Motor weak{1.0f, 0.0f, 0.05f};
    // How far each kind has gone towards its target after 10 steps.
    const auto progress = [this](const char* type, const Motor& m) {
        Body* b = ball(type, {0, 0, 0}, 1.0f, false, 1.0f);
        ConstraintDescription d = joint(type, b, anchor.get());
        d.spring_constant = m.spring_constant;
        d.damping = m.damping;
        d.max_force = m.max_force;
        const std::string kind = type;
        if (kind == "powered_prismatic") {
            d.axis = {1, 0, 0};
            d.min_limit = -100.0f;
            d.max_limit = 100.0f;
            d.target_position = 50.0f;
        } else {
            d.axis = {0, 0, 1};
            d.twist_axis = {0, 0, 1};
            d.plane_axis = {1, 0, 0};
            d.target_axis = {0, 0, 1};
            d.cone = 1.0f;
            d.twist_min = -0.8f;
            d.twist_max = 0.8f;
            d.plane_min = -1.0f;
            d.plane_max = 1.0f;
            d.min_angle = -0.8f;
            d.max_angle = 0.8f;
            d.target_angle = 0.5f;
        }
        const std::int32_t slot = manager->add(d, true);
        EXPECT_GE(slot, 0) << type;
        run(10);
        const tvx::GQuat q = b->rotation();
        const float done = kind == "powered_prismatic" ? b->position().x / 50.0f
                                                       : 2.0f * std::acos(std::fmin(std::fabs(q.w), 1.0f)) / 0.5f;
        manager->release(slot);
        host.remove_body(b);
        return done;
    };
    for (const char* type : {"powered_hinge", "powered_prismatic", "powered_ragdoll"}) {
        SCOPED_TRACE(type);
        const float soft_done = progress(type, soft);
        EXPECT_GT(soft_done, 0.01f);
        EXPECT_GT(progress(type, stiff), soft_done * 2.0f);
        EXPECT_LT(progress(type, damped), soft_done * 0.7f);
        EXPECT_LT(progress(type, weak), soft_done * 0.5f);
    }
}

// Tuning the spring constant of a powered hinge changes how it moves.
TEST_F(ConstraintsTest, TuningAHingeMotorsSpringChangesItsPull)
{
    float turned[2] = {};
    for (int tuned = 0; tuned < 2; ++tuned) {
        Body* b = ball("tuned", {0, 0, 0}, 1.0f, false, 1.0f);
        ConstraintDescription d = joint("powered_hinge", b, anchor.get());
        d.axis = {0, 0, 1};
        d.min_angle = -1.0f;
        d.max_angle = 1.0f;
        d.spring_constant = 1.0f;
        const std::int32_t slot = manager->add(d, true);
        ASSERT_GE(slot, 0);
        if (tuned == 1)
            manager->configure(slot, idstring("spring_constant"), tvx::script::ScriptValue(10.0f));
        manager->configure(slot, idstring("target_angle"), tvx::script::ScriptValue(30.0f));
        run(10);
        const tvx::GQuat q = b->rotation();
        turned[tuned] = std::fabs(2.0f * std::atan2(q.z, q.w));
        manager->release(slot);
        host.remove_body(b);
    }
    EXPECT_GT(turned[0], 0.01f);
    EXPECT_GT(turned[1], turned[0] * 2.0f);
}

// Every joint a motor drives keeps what it locks while the motor works: the
// powered hinge holds its pivot and turns about its axis only, the powered
// slide keeps its orientation and leaves its axis for nothing, the powered
// ragdoll holds its pivot. So it stays with the pivot beside the body or far
// from it (where a turn of the body about its own centre moves the pivot a
// long way), against the static world or another body, and with a stiff
// spring; and the motor still moves the joint towards its target.
TEST_F(ConstraintsTest, MotorJointsHoldTheirPivotsAndLockedAxes)
{
    struct Case
    {
        const char* type;
        Vector3 offset; // of the body from the pivot at the origin
        bool to_body;   // joined to a second free body at the pivot (both fall), else to the world
        float spring_constant;
    };
    const Case cases[] = {
        {"powered_hinge", {100, 0, 0}, false, 1.0f},     {"powered_hinge", {19960, 0, 100}, false, 1.0f},
        {"powered_hinge", {100, 0, 0}, false, 200.0f},   {"powered_hinge", {100, 0, 0}, true, 1.0f},
        {"powered_prismatic", {0, 0, 0}, false, 1.0f},   {"powered_prismatic", {19960, 0, 100}, false, 1.0f},
        {"powered_prismatic", {0, 0, 0}, false, 200.0f}, {"powered_prismatic", {0, 0, 0}, true, 1.0f},
        {"powered_ragdoll", {0, 0, -100}, false, 1.0f},  {"powered_ragdoll", {0, 0, -100}, false, 200.0f},
        {"powered_ragdoll", {0, 0, -100}, true, 1.0f},
    };
    for (const Case& c : cases) {
        const std::string kind = c.type;
        SCOPED_TRACE(kind + " at " + std::to_string(c.offset.x) + " " + std::to_string(c.offset.z) +
                     (c.to_body ? " to a body" : " to the world") + " spring " +
                     std::to_string(c.spring_constant));
        Body* b = ball("moved", c.offset, 20.0f, false, 0.3f);
        Body* other = anchor.get();
        if (c.to_body)
            other = ball("other", {0, 0, 0}, 20.0f, false, 0.3f);
        ConstraintDescription d = joint(c.type, b, other);
        d.axis = kind == "powered_prismatic" ? Vector3{1, 0, 0} : Vector3{0, 0, 1};
        d.min_limit = -100.0f;
        d.max_limit = 100.0f;
        d.target_position = 50.0f;
        d.target_angle = 90.0f * 0.017453292f;
        d.min_angle = -2.0f;
        d.max_angle = 2.0f;
        d.twist_axis = {0, 0, 1};
        d.plane_axis = {1, 0, 0};
        d.target_axis = {0, 0, 1};
        d.spring_constant = c.spring_constant;
        d.max_force = 100000.0f;
        const std::int32_t slot = manager->add(d, true);
        ASSERT_GE(slot, 0);
        const float reach = distance(c.offset, {0, 0, 0});
        float worst_reach = 0.0f, worst_height = 0.0f, worst_tilt = 0.0f, worst_side = 0.0f;
        for (int i = 0; i < 90; ++i) {
            run(1);
            const Vector3 p = b->position();
            const tvx::GQuat q = b->rotation();
            const Vector3 rel = p - other->position();
            if (kind != "powered_prismatic")
                worst_reach = std::fmax(
                    worst_reach,
                    std::fabs(distance(p, other == anchor.get() ? Vector3{} : other->position()) - reach));
            if (kind != "powered_ragdoll") {
                // Neither falls nor tilts: the turn (or the slide) is the
                // only freedom.
                worst_height = std::fmax(worst_height, std::fabs(rel.z - c.offset.z));
                worst_tilt = std::fmax(worst_tilt, std::fmax(std::fabs(q.x), std::fabs(q.y)));
            }
            if (kind == "powered_prismatic") {
                worst_side = std::fmax(worst_side, std::fabs(rel.y - c.offset.y));
                worst_tilt = std::fmax(worst_tilt, std::fabs(q.z));
            }
        }
        EXPECT_LT(worst_reach, 3.0f);
        EXPECT_LT(worst_height, 1.0f);
        EXPECT_LT(worst_side, 1.0f);
        EXPECT_LT(worst_tilt, 0.01f);
        // The motor still moves the joint with the pivot beside the body.
        if (c.offset.x < 1000.0f && !c.to_body) {
            const tvx::GQuat q = b->rotation();
            const float moved = kind == "powered_prismatic"
                                    ? b->position().x - c.offset.x
                                    : 2.0f * std::acos(std::fmin(std::fabs(q.w), 1.0f));
            EXPECT_GT(moved, kind == "powered_prismatic" ? 1.0f : 0.02f);
        }
        manager->clear();
        host.remove_body(b);
        if (other != anchor.get())
            host.remove_body(other);
    }
}

// A powered hinge keeps the limits of the limited hinge while its motor
// drives it: open limits let the motor reach its target, a limit short of
// the target stops the body there, equal limits hold the angle at them
// whatever the target, and so do the limits 0 and 0 it has unless told
// otherwise. The limited hinge with the same limits holds the same angle.
TEST_F(ConstraintsTest, PoweredHingesTurnWithinTheirLimits)
{
    constexpr float degree = 0.017453292f;
    struct Case
    {
        const char* type;
        float min_angle, max_angle; // degrees
        float reached;              // the body's turn at the end, degrees, as the open powered hinge turns
    };
    const Case cases[] = {
        {"powered_hinge", -120.0f, 120.0f, 90.0f}, {"powered_hinge", 0.0f, 45.0f, 45.0f},
        {"powered_hinge", 20.0f, 20.0f, 20.0f},    {"powered_hinge", 0.0f, 0.0f, 0.0f},
        {"limited_hinge", 20.0f, 20.0f, 20.0f},
    };
    // The sense in which the open hinge turned: the turn of the body is the
    // joint's angle or its negative, depending on which body is measured.
    float sense = 0.0f;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.type) + " " + std::to_string(c.min_angle) + " to " + std::to_string(c.max_angle));
        Body* b = ball("hinged", {100, 0, 0}, 20.0f, false, 0.3f);
        ConstraintDescription d = joint(c.type, b, anchor.get());
        d.axis = {0, 0, 1};
        d.min_angle = c.min_angle * degree;
        d.max_angle = c.max_angle * degree;
        d.target_angle = 90.0f * degree;
        d.spring_constant = 2000.0f;
        d.max_force = 100000.0f;
        const std::int32_t slot = manager->add(d, true);
        ASSERT_GE(slot, 0);
        run(180);
        const tvx::GQuat q = b->rotation();
        const float turned = 2.0f * std::atan2(q.z, q.w) / degree;
        if (sense == 0.0f) {
            ASSERT_NEAR(std::fabs(turned), 90.0f, 3.0f);
            sense = turned > 0.0f ? 1.0f : -1.0f;
        }
        EXPECT_NEAR(turned, sense * c.reached, 3.0f);
        // The pivot holds: the body stays 100 cm from it in the plane.
        EXPECT_NEAR(distance(b->position(), {0, 0, 0}), 100.0f, 3.0f);
        EXPECT_NEAR(b->position().z, 0.0f, 1.0f);
        manager->clear();
        host.remove_body(b);
    }
}

// A powered hinge keeps the friction of the limited hinge beside its motor:
// a motor of limited force turns the body to its target without friction,
// more slowly against a friction below its force, and not at all against
// a friction above it. The pivot holds throughout.
TEST_F(ConstraintsTest, PoweredHingeFrictionResistsItsMotor)
{
    constexpr float degree = 0.017453292f;
    constexpr float motor_force = 60.0f;
    constexpr int early = 45; // the step at which the turns are compared
    struct Case
    {
        const char* name;
        float friction;
        float reached; // the body's turn at the end, degrees, in the sense the free hinge turned
        bool slowed;   // the turn at the early step clearly behind the free one's
    };
    const Case cases[] = {
        {"no friction: the motor turns the body to its target", 0.0f, 90.0f, false},
        {"friction below the motor's force: the turn is slowed", 30.0f, 90.0f, true},
        {"friction above the motor's force: the body does not turn", 90.0f, 0.0f, true},
    };
    float sense = 0.0f, free_early = -1.0f;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Body* b = ball("hinged", {100, 0, 0}, 20.0f, false, 0.3f);
        ConstraintDescription d = joint("powered_hinge", b, anchor.get());
        d.axis = {0, 0, 1};
        d.min_angle = -120.0f * degree;
        d.max_angle = 120.0f * degree;
        d.target_angle = 90.0f * degree;
        d.spring_constant = 2000.0f;
        d.damping = 400.0f; // about critical for the body's turning mass
        d.max_force = motor_force;
        d.friction = c.friction;
        ASSERT_GE(manager->add(d, true), 0);
        float worst_reach = 0.0f, worst_height = 0.0f, turned = 0.0f, turned_early = 0.0f;
        for (int i = 0; i < 300; ++i) {
            run(1);
            const tvx::GQuat q = b->rotation();
            turned = 2.0f * std::atan2(q.z, q.w) / degree;
            if (i + 1 == early)
                turned_early = std::fabs(turned);
            worst_reach = std::fmax(worst_reach, std::fabs(distance(b->position(), {0, 0, 0}) - 100.0f));
            worst_height = std::fmax(worst_height, std::fabs(b->position().z));
        }
        if (sense == 0.0f) {
            ASSERT_NEAR(std::fabs(turned), 90.0f, 3.0f);
            sense = turned > 0.0f ? 1.0f : -1.0f;
            free_early = turned_early;
        }
        EXPECT_NEAR(turned, sense * c.reached, 3.0f);
        if (c.slowed) {
            EXPECT_LT(turned_early, free_early * 0.8f);
        }
        EXPECT_LT(worst_reach, 3.0f);
        EXPECT_LT(worst_height, 1.0f);
        manager->clear();
        host.remove_body(b);
    }
}

// The limits both ragdoll tests give their joint: the cone, no swing out
// of the plane and a twist of as much either way about the twist axis.
void set_ragdoll_limits(ConstraintDescription& d, const Vector3& twist_axis, float cone, float twist)
{
    d.twist_axis = twist_axis;
    d.plane_axis = {0, 0, 1};
    d.cone = cone;
    d.plane_min = 0.0f;
    d.plane_max = 0.0f;
    d.twist_min = -twist;
    d.twist_max = twist;
}

// How far a body that started unturned has turned, in radians.
float turn_from_start(Body& body)
{
    const tvx::GQuat q = body.rotation();
    return 2.0f * std::acos(std::fmin(std::fabs(q.w), 1.0f));
}

// A powered ragdoll keeps the limits of its ragdoll while its motor drives
// it: a body that gravity pulls harder than a weak motor holds stops at the
// twist limit or the edge of the cone, a target beyond them stops the body
// there, one within them is still reached, and the pivot holds throughout.
// The body lies 100 cm out along x from the pivot, with the twist axis
// along it (gravity swings it) or across it (gravity twists it).
TEST_F(ConstraintsTest, PoweredRagdollsTurnToTheirTargetsWithinTheirLimits)
{
    constexpr float cone = 0.6f;
    constexpr float twist = 0.5f;
    struct Case
    {
        const char* name;
        Vector3 twist_axis;
        Vector3 target_axis; // in the joint's frame: x twists, y swings
        float target_angle;
        float spring_constant;
        float damping;
        float max_force;
        float reached; // the body's turn at the end
    };
    const Vector3 along{1, 0, 0}, across{0, 1, 0}, twists{1, 0, 0}, swings{0, 1, 0};
    const Case cases[] = {
        {"gravity twists a weak motor's body to the limit", across, twists, 0.0f, 200.0f, 0.0f, 10.0f, twist},
        {"gravity swings a weak motor's body to the cone", along, twists, 0.0f, 200.0f, 0.0f, 10.0f, cone},
        {"a target beyond the twist limit", across, twists, 1.5f, 5000.0f, 600.0f, 100000.0f, twist},
        {"a target within the twist limit", across, twists, 0.3f, 20000.0f, 1000.0f, 100000.0f, 0.3f},
        {"a target outside the cone", along, swings, 1.2f, 5000.0f, 600.0f, 100000.0f, cone},
        {"a target outside the cone, soft spring", along, swings, 1.2f, 200.0f, 0.0f, 100000.0f, cone},
        {"a target within the cone", along, swings, 0.3f, 20000.0f, 1000.0f, 100000.0f, 0.3f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Body* b = ball("limited", {100, 0, 0}, 20.0f, false, 1.0f);
        ConstraintDescription d = joint("powered_ragdoll", b, anchor.get());
        set_ragdoll_limits(d, c.twist_axis, cone, twist);
        d.target_axis = c.target_axis;
        d.target_angle = c.target_angle;
        d.spring_constant = c.spring_constant;
        d.damping = c.damping;
        d.max_force = c.max_force;
        ASSERT_GE(manager->add(d, true), 0);
        float worst_reach = 0.0f, most_turned = 0.0f, turned = 0.0f;
        for (int i = 0; i < 180; ++i) {
            run(1);
            turned = turn_from_start(*b);
            most_turned = std::fmax(most_turned, turned);
            worst_reach = std::fmax(worst_reach, std::fabs(distance(b->position(), {0, 0, 0}) - 100.0f));
        }
        EXPECT_LT(worst_reach, 3.0f);
        EXPECT_NEAR(turned, c.reached, 0.06f);
        EXPECT_LT(most_turned, std::fmax(c.reached, cone) + 0.1f);
        manager->clear();
        host.remove_body(b);
    }
}

// A plain ragdoll keeps its limits whatever its friction: a body that
// gravity pulls harder than the friction holds still swings or twists to
// the edge of the cone or the twist limit and stops there, the pivot held
// throughout; the friction still slows the turn on the way, and a friction
// stronger than gravity's pull holds the body where it is. The body lies
// 100 cm out along x from the pivot, with the twist axis along it (gravity
// swings it) or across it (gravity twists it).
TEST_F(ConstraintsTest, RagdollFrictionSlowsTheTurnWithinTheLimits)
{
    constexpr float cone = 0.6f;
    constexpr float twist = 0.5f;
    constexpr int early = 14; // the step at which the turns are compared
    struct Case
    {
        const char* name;
        Vector3 twist_axis;
        float friction; // gravity's pull about the pivot is about 196
        float reached;  // the body's turn at the end
        bool slowed;    // the turn at the early step clearly behind the free one's
    };
    const Vector3 along{1, 0, 0}, across{0, 1, 0};
    const Case cases[] = {
        {"no friction: gravity swings the body to the cone", along, 0.0f, cone, false},
        {"no friction: gravity twists the body to the limit", across, 0.0f, twist, false},
        {"light friction: the body swings to the cone", along, 0.5f, cone, false},
        {"light friction: the body twists to the limit", across, 0.5f, twist, false},
        {"strong friction: the body swings to the cone, slowly", along, 120.0f, cone, true},
        {"strong friction: the body twists to the limit, slowly", across, 120.0f, twist, true},
        {"friction above gravity's pull: the body swings not at all", along, 1000.0f, 0.0f, true},
        {"friction above gravity's pull: the body twists not at all", across, 1000.0f, 0.0f, true},
    };
    // The turn at the early step without friction, by twist axis.
    float free_early[2] = {-1.0f, -1.0f};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const int which = c.twist_axis.x > 0.5f ? 0 : 1;
        Body* b = ball("limited", {100, 0, 0}, 20.0f, false, 1.0f);
        ConstraintDescription d = joint("ragdoll", b, anchor.get());
        set_ragdoll_limits(d, c.twist_axis, cone, twist);
        d.friction = c.friction;
        ASSERT_GE(manager->add(d, true), 0);
        float worst_reach = 0.0f, most_turned = 0.0f, turned = 0.0f, turned_early = 0.0f;
        for (int i = 0; i < 240; ++i) {
            run(1);
            turned = turn_from_start(*b);
            most_turned = std::fmax(most_turned, turned);
            worst_reach = std::fmax(worst_reach, std::fabs(distance(b->position(), {0, 0, 0}) - 100.0f));
            if (i + 1 == early)
                turned_early = turned;
        }
        EXPECT_LT(worst_reach, 3.0f);
        EXPECT_NEAR(turned, c.reached, 0.06f);
        EXPECT_LT(most_turned, std::fmax(c.reached, cone) + 0.1f);
        if (c.friction == 0.0f) {
            free_early[which] = turned_early;
            EXPECT_GT(turned_early, 0.1f);
        } else {
            ASSERT_GE(free_early[which], 0.0f);
            if (c.slowed)
                EXPECT_LT(turned_early, free_early[which] * 0.7f);
            else
                EXPECT_NEAR(turned_early, free_early[which], 0.05f);
        }
        manager->clear();
        host.remove_body(b);
    }
}

TEST(ConstraintScriptHinges, OnlyLimitedHingesWithEightArguments)
{
    using tvx::script::ScriptValue;
    EXPECT_THROW(ConstraintManager::make_description(idstring("hinge"), {}), std::runtime_error);
    try {
        ConstraintManager::make_description(idstring("limited_hinge"), {ScriptValue(1.0f)});
        ADD_FAILURE();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "[ConstraintManager] Need 8 arguments to make a limited hinge.");
    }
    const tvx::script::ScriptValueVector args{ScriptValue("door"), ScriptValue(), ScriptValue(),
                                              ScriptValue(Vector3{1, 2, 3}), ScriptValue(Vector3{0, 0, 1}),
                                              ScriptValue(-45.0f), ScriptValue(90.0f), ScriptValue(0.5f)};
    auto d = ConstraintManager::make_description(idstring("limited_hinge"), args);
    EXPECT_EQ(d->name, idstring("door"));
    EXPECT_NEAR(d->min_angle, -0.78539816f, 1e-6f);
    EXPECT_NEAR(d->max_angle, 1.5707963f, 1e-6f);
    EXPECT_FLOAT_EQ(d->friction, 0.5f);
    EXPECT_FLOAT_EQ(d->pivot.z, 3.0f);
    EXPECT_FLOAT_EQ(d->restore_stiffness, -1.0f);
    const tvx::script::ScriptValueVector bad{ScriptValue("door"), ScriptValue(3.0f), ScriptValue(), ScriptValue(Vector3{}),
                                             ScriptValue(Vector3{}), ScriptValue(0.0f), ScriptValue(0.0f),
                                             ScriptValue(0.0f)};
    EXPECT_THROW(ConstraintManager::make_description(idstring("limited_hinge"), bad), tvx::script::TSError);
}

} // namespace
