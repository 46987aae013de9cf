// IK modifier, positioners and rotators, shoulder and displacement
// modifiers against closed forms on a two-bone arm (upper and lower, 10 long
// each, along x from the origin) and two shoulders.
#include "animation/bone_modifiers.h"
#include "animation/ik_modifier.h"
#include "animation/ik_sources.h"
#include "animation/support/pose_modifier_fixture.h"
#include "script/script_rotation.h"
#include "script/script_vector3.h"
#include "utility/math/vector3.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace animation_test;
using tvx::GQuat;
using tvx::Vector3;
using tvx::animation::DisplacementModifierInstance;
using tvx::animation::IKModifierInstance;
using tvx::animation::ShoulderModifierInstance;

namespace {

// Rotation by an angle in degrees. The axis may have any nonzero length, since it is normalised
// first.
GQuat about(const Vector3& axis, float degrees)
{
    GQuat q;
    q.set_axis_angle(axis.normalized(), degrees * 0.017453292f);
    return q;
}

// Builds an ik modifier whose end object is always the hand. The bones and sources strings are
// complete elements pasted in as they are; an empty one leaves that part out of the definition.
std::string ik_element(const std::string& name, const std::string& iterations, const std::string& bones,
                       const std::string& sources)
{
    return "<modifier type='ik' name='" + name + "' animatable_set='body' iterations='" + iterations +
           "'><target name='hand'/>" + bones + sources + "</modifier>";
}

class IKModifierTest : public PoseModifierTest
{
  protected:
    // Runs the modifier in its required order, prepare and then apply, on a newly animated pose.
    // Each call therefore starts from the animation and not from the result of the call before, so
    // one instance can be applied repeatedly within a test.
    std::vector<tvx::animation::BonePose> apply(tvx::animation::ModifierInstance& modifier)
    {
        auto pose = fresh_pose();
        modifier.prepare(pose);
        modifier.apply(pose);
        return pose;
    }
};

TEST_F(IKModifierTest, TwoBoneChainReachesOrStretchesTowardTheTarget)
{
    // One iteration, both bones turning fully: the upper arm aims the hand
    // at the target from the shoulder, then the forearm aims it from the
    // elbow.
    struct Case
    {
        const char* what;
        bool bent; // forearm along y instead of x
        Vector3 target;
        Vector3 elbow;
        Vector3 hand;
    };
    // The sine and cosine of 45 degrees: 10 * r is about 7.07 and 10 / r about 14.14, the length
    // of the diagonal across a bent arm.
    const float r = std::sqrt(0.5f);
    // In the oblique case the target lies 50 away along (0.6, 0.8), so the straight arm puts the
    // elbow at 10 and the hand at 20 along that line. In the last case the upper arm turns 45
    // degrees, leaving the elbow at (7.07, 7.07); the forearm then points at (0, 10) but keeps its
    // length, so the hand ends near (-2.17, 10.90), past the target. One iteration does not
    // correct that.
    const Case cases[] = {
        {"out of reach: straight toward it", false, {0, 30, 0}, {0, 10, 0}, {0, 20, 0}},
        {"out of reach, oblique", false, {30, 40, 0}, {6, 8, 0}, {12, 16, 0}},
        {"out of reach, out of the plane", false, {0, 0, -50}, {0, 0, -10}, {0, 0, -20}},
        // The bent arm's hand lies 10 sqrt(2) from the shoulder.
        {"in reach at the hand's distance", true, {0, 10 / r, 0}, {10 * r, 10 * r, 0}, {0, 10 / r, 0}},
        {"in reach, closer",
         true,
         {0, 10, 0},
         {10 * r, 10 * r, 0},
         Vector3{10 * r, 10 * r, 0} + (Vector3{0, 10, 0} - Vector3{10 * r, 10 * r, 0}).normalized() * 10.0f},
    };
    int n = 0;
    for (const Case& c : cases) {
        // The arm's shape is set anew for every case, because the object keeps the translation
        // given by the case before. The refresh follows the change, ahead of the instance and its
        // pose.
        unit->find_object(idstring("hand"))
            ->local.set_translation(c.bent ? Vector3{0, 10, 0} : Vector3{10, 0, 0});
        probed().refresh();
        const std::string name = "reach" + std::to_string(n++);
        auto ik = make<IKModifierInstance>(
            ik_element(name, "1", "<bone name='upper' rotate='1'/><bone name='lower' rotate='1'/>",
                       "<position type='script'/>"),
            name.c_str());
        ik->set_target_position(c.target);
        const auto pose = apply(*ik);
        expect_posed(posed_world(pose, "lower"), c.elbow, std::string(c.what) + ": elbow");
        expect_posed(posed_world(pose, "hand"), c.hand, std::string(c.what) + ": hand");
        // Turning must not stretch the forearm, wherever the target lies.
        EXPECT_NEAR((posed_world(pose, "hand") - posed_world(pose, "lower")).length(), 10.0f, 5e-3f)
            << c.what;
    }
}

// The hand starts at (20, 0, 0) and the target is 100 straight up, so the gap is along y alone.
// Each iteration closes the weight divided by the iterations left, counting itself: at weight 1
// the shares are 1/4, 1/3, 1/2 and 1, four equal moves of 25.
TEST_F(IKModifierTest, TranslationSharesCloseTheGapEvenly)
{
    struct Case
    {
        const char* what;
        float weight;
        float iterations;
        std::string limit;
        float remaining; // share of the gap left
    };
    // At weight 0.5 the shares halve to 1/8, 1/6, 1/4 and 1/2, and the product of what each leaves
    // is about 0.273, so the hand stops near y = 72.7. The limit, unlike the one for rotation,
    // cuts the move after the share is taken: 25, 30, 40 and 70 are each cut to 10, which leaves
    // 60 of the 100.
    const Case cases[] = {
        {"weight 1 reaches", 1.0f, 4, "", 0.0f},
        {"weight 0.5 stops short", 0.5f, 4, "", (7.0f / 8) * (5.0f / 6) * (3.0f / 4) * (1.0f / 2)},
        // 40 over 4 iterations: at most 10 per iteration.
        {"max_translate per iteration", 1.0f, 4, "max_translate='40'", 1.0f - 40.0f / 100.0f},
        // Weights above 1 keep the share within 1 instead of dividing by 0.
        {"weight above 1", 1.0f, 2, "translate='3'", 0.0f},
    };
    int n = 0;
    for (const Case& c : cases) {
        const std::string name = "slide" + std::to_string(n++);
        // A limit that sets translate itself takes the place of the default translate='1', so the
        // element never carries the same attribute twice.
        const std::string bone = c.limit.find("translate=") == 0
                                     ? "<bone name='upper' " + c.limit + "/>"
                                     : "<bone name='upper' translate='1' " + c.limit + "/>";
        auto ik = make<IKModifierInstance>(
            ik_element(name, std::to_string(int(c.iterations)), bone, "<position type='script'/>"),
            name.c_str());
        // This is the weight of the whole modifier, separate from the translate weight of the
        // bone.
        ik->weight.value = c.weight;
        ik->set_target_position({20, 100, 0});
        const auto pose = apply(*ik);
        const Vector3 hand = posed_world(pose, "hand");
        expect_posed(hand, Vector3{20, 100 * (1 - c.remaining), 0}, c.what);
        for (const auto& record : pose)
            EXPECT_TRUE(std::isfinite(record.position.x) && std::isfinite(record.rotation.w)) << c.what;
    }
}

TEST_F(IKModifierTest, RotationLimitAndWriteBackStartAtTheFirstWeightedBone)
{
    // max_rotate 40 over 4 iterations: the angle is capped at 10 degrees
    // before the shares 1/4, 1/3, 1/2 and 1 take their part of it.
    auto ik =
        make<IKModifierInstance>(ik_element("limited", "4", "<bone name='lower' rotate='1' max_rotate='40'/>",
                                            "<position type='script'/>"),
                                 "limited");
    // The instance's records are indexed by link of the chain, not by bone number, so the bone is
    // looked up first. The limit is stored per iteration and in radians: 40 / 4 = 10 degrees.
    EXPECT_NEAR(ik->bones[std::size_t(ik->chain->link_of_bone(bone("lower")))].max_rotate,
                10.0f * 0.017453292f, 1e-6f);
    // The target is straight above the elbow at (10, 0, 0), 90 degrees away from the forearm. The
    // angle left stays above 10 degrees throughout, so the limit holds in all four iterations.
    ik->set_target_position({10, 10, 0});
    auto pose = apply(*ik);
    const Vector3 hand = posed_world(pose, "hand");
    const float turned = std::atan2(hand.y, hand.x - 10.0f) / 0.017453292f;
    // 10 * (0.25 + 0.333 + 0.5 + 1) is about 20.8 degrees. If the limit were applied after the
    // share, as it is for translation, the result would be 40.
    EXPECT_NEAR(turned, 10.0f * (1.0f / 4 + 1.0f / 3 + 1.0f / 2 + 1.0f), 0.05f);
    // upper (above the first weighted bone) is not written; hand (below,
    // unweighted) is.
    const auto animated = fresh_pose();
    EXPECT_EQ(pose[std::size_t(bone("upper"))].rotation, animated[std::size_t(bone("upper"))].rotation);
    pose[std::size_t(bone("hand"))].valid = 0;
    pose = fresh_pose();
    // With every mark cleared, the records found valid afterwards are those that apply wrote. It
    // runs here on what the earlier prepare left, without a new one.
    for (auto& record : pose)
        record.valid = 0;
    ik->apply(pose);
    EXPECT_EQ(pose[std::size_t(bone("upper"))].valid, 0);
    EXPECT_EQ(pose[std::size_t(bone("lower"))].valid, 1);
    EXPECT_EQ(pose[std::size_t(bone("hand"))].valid, 1);
}

TEST_F(IKModifierTest, RotatorsTurnTheEndObject)
{
    struct Case
    {
        const char* what;
        std::string sources;
        // Called once the instance exists and before it is applied; it does nothing for sources
        // that take their rotation from the definition.
        std::function<void(IKModifierInstance&)> steer;
        Vector3 hand_x; // the hand's x axis afterwards
    };
    const float s = 1.0f / std::sqrt(2.0f);
    const Case cases[] = {
        {"aim x at a direction 90 degrees off",
         "<rotation type='script'/>",
         [](IKModifierInstance& ik) {
             ik.set_target_x({0, 5, 0});
         },
         {0, 1, 0}},
        {"aim x 45 degrees off",
         "<rotation type='script'/>",
         [](IKModifierInstance& ik) {
             ik.set_target_x({1, 1, 0});
         },
         {s, s, 0}},
        // 135 degrees apart: the arcsine turns by 45 only.
        {"aim x 135 degrees off",
         "<rotation type='script'/>",
         [](IKModifierInstance& ik) {
             ik.set_target_x({-1, 1, 0});
         },
         {s, s, 0}},
        {"aim exactly opposite: no turn",
         "<rotation type='script'/>",
         [](IKModifierInstance& ik) {
             // Opposite directions have a zero cross product, which gives neither an axis nor an
             // angle to turn by.
             ik.set_target_x({-1, 0, 0});
         },
         {1, 0, 0}},
        {"full rotation by script",
         "<rotation type='script'/>",
         [](IKModifierInstance& ik) {
             // The later call wins. Aiming z along the z axis would leave the hand's x where it
             // is, so the expected y direction can come only from the full rotation.
             ik.set_target_z({0, 0, 5});
             ik.set_target_rotation(about({0, 0, 1}, 90));
         },
         {0, 1, 0}},
        // The fixed rotation turns in the object's own axes: the hand's x
        // goes to the object's y (rot1), which the object turned up to z.
        {"locked to a turned object",
         "<rotation type='lock' relative='shoulder_l' rot1='0 0 1 90'/>",
         [](IKModifierInstance&) {},
         {0, 0, 1}},
        {"the animated rotation of another bone",
         "<rotation type='animation' target='shoulder_r'/>",
         [](IKModifierInstance&) {},
         {s, 0, -s}},
        {"an unknown axis uses the full rotation",
         "<rotation type='animation' target='shoulder_r' axis='w'/>",
         [](IKModifierInstance&) {},
         {s, 0, -s}},
    };
    // Turns shoulder_r 45 degrees about y; its y row is left alone. The two animation cases expect
    // the hand to take over exactly this x row.
    unit->find_object(idstring("shoulder_r"))->local.set_row(0, {s, 0, -s});
    unit->find_object(idstring("shoulder_r"))->local.set_row(2, {s, 0, s});
    // Turned 90 degrees about x: its y axis points up.
    unit->find_object(idstring("shoulder_l"))->local.set_row(1, {0, 0, 1});
    unit->find_object(idstring("shoulder_l"))->local.set_row(2, {0, -1, 0});
    probed().refresh();
    int n = 0;
    for (const Case& c : cases) {
        const std::string name = "turn" + std::to_string(n++);
        // The definition has no position source, so whatever the hand does comes from the rotation
        // source.
        auto ik = make<IKModifierInstance>(
            ik_element(name, "1", "<bone name='lower' rotate='1'/>", c.sources), name.c_str());
        c.steer(*ik);
        const auto pose = apply(*ik);
        // Row 0 of the posed matrix is the direction of the hand's x axis.
        expect_posed(posed_matrix(pose, "hand").row(0), c.hand_x, c.what, 1e-3f);
        // The hand turned about the elbow, which stays.
        expect_posed(posed_world(pose, "lower"), {10, 0, 0}, c.what);
    }
}

TEST_F(IKModifierTest, LockedSourcesFollowTheirObject)
{
    // Axes scaled by 2: the offset runs along the normalised axes.
    tvx::Object3D& prop = probed().add_child("prop", "", {5, 5, 5});
    // Only the z axis is scaled, and the offset runs along z. Were the scale to count, the hand
    // would land at z = 25 and not at 15.
    prop.local.set_row(2, {0, 0, 2});
    probed().refresh();
    auto ik = make<IKModifierInstance>(ik_element("locked", "4", "<bone name='upper' translate='1'/>",
                                                  "<position type='lock' relative='prop' offset='0 0 10'/>"),
                                       "locked");
    auto pose = apply(*ik);
    expect_posed(posed_world(pose, "hand"), {5, 5, 15}, "hand on the prop's offset");

    // Once the object is gone the source has no target: the pose stays.
    unit->objects.erase("prop");
    // Takes the object out of the ordered list as well as the map. This relies on prop being the
    // child added last.
    probed().order.pop_back();
    pose = apply(*ik);
    expect_posed(posed_world(pose, "hand"), {20, 0, 0}, "hand as animated");
    // The offset from the definition is kept when the object changes: shoulder_l stands at (0,
    // -10, 150), so the hand goes 10 above it.
    ik->set_object(unit->find_object(idstring("shoulder_l")));
    pose = apply(*ik);
    expect_posed(posed_world(pose, "hand"), {0, -10, 160}, "hand on the new object");
}

TEST_F(IKModifierTest, LockRotationIsTheProductOfItsParts)
{
    // The order of the parts matters, as rotations do not commute: the product is rot1 * rot2. A
    // part left out counts as no rotation. The check is made on the definition, where the product
    // is already formed, so no instance is needed.
    for (const char* name : {"one", "two"}) {
        const std::string parts =
            std::string(name) == "one" ? "rot1='0 0 1 90'" : "rot1='0 0 1 90' rot2='1 0 0 90'";
        read_modifier(ik_element(name, "1", "", "<rotation type='lock' " + parts + "/>"));
        auto* def = dynamic_cast<tvx::animation::IKModifier*>(modifier(name));
        ASSERT_NE(def, nullptr);
        auto* lock = dynamic_cast<tvx::animation::LockRotator*>(def->rotator.get());
        ASSERT_NE(lock, nullptr);
        const GQuat expected =
            std::string(name) == "one" ? about({0, 0, 1}, 90) : about({0, 0, 1}, 90) * about({1, 0, 0}, 90);
        EXPECT_FALSE(GQuat::differs(lock->rotation, expected, 1e-5f)) << name;
    }
}

TEST_F(IKModifierTest, MissingSourcesLeaveThePose)
{
    // An unknown position type still yields a usable modifier, only without a positioner; the
    // definition has no rotation element either, so both sources are null.
    auto ik = make<IKModifierInstance>(
        ik_element("plain", "4", "<bone name='upper' rotate='1'/>", "<position type='elsewhere'/>"), "plain");
    EXPECT_EQ(ik->positioner, nullptr);
    // Members whose source is missing do nothing.
    ik->set_target_rotation(about({0, 0, 1}, 10));
    ik->set_target_x({1, 0, 0});
    const auto pose = apply(*ik);
    const auto animated = fresh_pose();
    for (std::size_t i = 0; i < pose.size(); ++i)
        EXPECT_EQ(pose[i].position, animated[i].position);
    EXPECT_EQ(ik->type_id(), 0xea27be5eu);
    EXPECT_EQ(ik->script_value().type_name(), "<IKModifierInstance>");
}

TEST_F(IKModifierTest, ShoulderTurnsBothBonesAboutTheLineBetweenThem)
{
    auto shoulder =
        make<ShoulderModifierInstance>("<modifier type='shoulder' name='shrug' animatable_set='body' "
                                       "bone_1='shoulder_l' bone_2='shoulder_r'/>",
                                       "shrug");
    // The angle is in degrees and is scaled by the weight: 90 * 0.5 = 45.
    shoulder->set_rotation(90);
    shoulder->weight.value = 0.5f;
    const auto pose = apply(*shoulder);
    // Line from bone_1 to bone_2 is +y: 45 degrees about y.
    for (const char* name : {"shoulder_l", "shoulder_r"}) {
        const tvx::Matrix4 m = posed_matrix(pose, name);
        expect_posed(m.row(0), about({0, 1, 0}, 45).to_matrix().row(0), name, 1e-3f);
        EXPECT_EQ(pose[std::size_t(bone(name))].valid, 1);
    }
    // The bones turn in place. Swapping bone_1 and bone_2 would reverse the axis and with it the
    // direction of the turn.
    expect_posed(posed_world(pose, "shoulder_r"), {0, 10, 150}, "position kept");
    EXPECT_EQ(shoulder->type_id(), 0xb73c26fdu);
    EXPECT_EQ(shoulder->script_value().type_name(), "<ShoulderModifierInstance>");
}

TEST_F(IKModifierTest, DisplacementMovesEachBoneByItsRatio)
{
    // The bone without a ratio moves by the full displacement. The hand, below lower in the chain,
    // ends 5 up and not 15: each ratio applies to the bone's own animated position, and the
    // parent's shift is not added.
    auto shift = make<DisplacementModifierInstance>(
        "<modifier type='displacement' name='shift' animatable_set='body'>"
        "<bone name='lower'/><bone name='thigh' ratio='3'/><bone name='hand' ratio='0.5'/></modifier>",
        "shift");
    // thigh is not above hand: dropped.
    ASSERT_EQ(shift->moved_bones.size(), 2u);
    shift->set_displacement({0, 0, 10});
    auto pose = apply(*shift);
    expect_posed(posed_world(pose, "lower"), {10, 0, 10}, "ratio 1");
    expect_posed(posed_world(pose, "hand"), {20, 0, 5}, "ratio 0.5");

    // Beyond the float range: the bone keeps its animated pose.
    auto blowup = make<DisplacementModifierInstance>(
        "<modifier type='displacement' name='blowup' animatable_set='body'><bone name='lower' ratio='1e30'/>"
        "</modifier>",
        "blowup");
    // 1e30 * 1e10 = 1e40 is above the largest float, about 3.4e38, so the product is infinite and
    // must not reach the pose.
    blowup->set_displacement({0, 0, 1e10f});
    pose = apply(*blowup);
    expect_posed(posed_world(pose, "lower"), {10, 0, 0}, "overflowing displacement");

    shift->set_displacement({0, 0, 0});
    pose = apply(*shift);
    expect_posed(posed_world(pose, "lower"), {10, 0, 0}, "zero displacement leaves the pose");
    EXPECT_EQ(shift->script_value().type_name(), "<DisplacementModifierInstance>");
}

} // namespace

namespace {

TEST_F(IKModifierTest, DegenerateChainsAndTargetsNeverPutNaNInThePose)
{
    struct Case
    {
        const char* what;
        Vector3 lower; // local to upper
        Vector3 hand;  // local to lower
        Vector3 target;
    };
    const float nan = std::nanf("");
    // Each case removes a direction the solver would divide by or turn about: a bone of no length,
    // a target on the joint, or one exactly opposite with no turning axis. The last feeds NaN in
    // directly.
    const Case cases[] = {
        {"forearm of zero length", {10, 0, 0}, {0, 0, 0}, {0, 15, 0}},
        {"whole arm of zero length", {0, 0, 0}, {0, 0, 0}, {0, 15, 0}},
        {"target on the shoulder", {10, 0, 0}, {10, 0, 0}, {0, 0, 0}},
        {"target straight behind", {10, 0, 0}, {10, 0, 0}, {-15, 0, 0}},
        {"target not a number", {10, 0, 0}, {10, 0, 0}, {nan, 0, 0}},
    };
    int n = 0;
    for (const Case& c : cases) {
        unit->find_object(idstring("lower"))->local.set_translation(c.lower);
        unit->find_object(idstring("hand"))->local.set_translation(c.hand);
        probed().refresh();
        const std::string name = "degenerate" + std::to_string(n++);
        // Rotation, translation and a rotation source act together here, over three iterations, so
        // a bad value from one step could spread through the others.
        auto ik = make<IKModifierInstance>(
            ik_element(name, "3",
                       "<bone name='upper' rotate='1' translate='0.5'/><bone name='lower' rotate='1'/>",
                       "<position type='script'/><rotation type='script'/>"),
            name.c_str());
        ik->set_target_position(c.target);
        ik->set_target_x(c.target);
        // Set after the x aim, so the rotator works from a rotation that holds NaN in every case,
        // also where the target itself is finite.
        ik->set_target_rotation(GQuat{nan, 0, 0, 1});
        const auto pose = apply(*ik);
        for (const auto& r : pose)
            for (float v : {r.position.x, r.position.y, r.position.z, r.rotation.x, r.rotation.y,
                            r.rotation.z, r.rotation.w})
                EXPECT_TRUE(std::isfinite(v)) << c.what;
    }
}

} // namespace

// An aim a little longer than a unit vector (a script direction, or a
// matrix row a rounding away from unit length) still turns the axis onto it
// by a real angle: the arcsine is never asked for more than 1.
TEST(AlignRotationAxis, AimsLongerThanAUnitTurnByAtMostARightAngle)
{
    struct Case
    {
        const char* name;
        Vector3 aim;
    };
    // The sine of the turn comes from the length of a cross product, so an aim of length 1.0000001
    // already exceeds what the arcsine accepts and would give NaN. The tilted aim has 0.70710683
    // twice, whose squares also add up to slightly more than 1.
    for (const Case& c : {Case{"a rounding long", {0.0f, 1.0000001f, 0.0f}},
                          Case{"twice a unit", {0.0f, 2.0f, 0.0f}},
                          Case{"a rounding long, tilted", {0.0f, 0.70710683f, 0.70710683f}}}) {
        GQuat q;
        tvx::animation::align_rotation_axis(q, 0, c.aim);
        EXPECT_TRUE(std::isfinite(q.x) && std::isfinite(q.y) && std::isfinite(q.z) && std::isfinite(q.w))
            << c.name;
        const Vector3 x = q.to_matrix().row(0);
        // A dot product of 1 means the axis landed on the aim's direction; the aim is normalised
        // here because its length is deliberately off.
        EXPECT_NEAR(x.dot(c.aim.normalized()), 1.0f, 1e-4f) << c.name;
    }
}
