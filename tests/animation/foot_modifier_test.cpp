// Stand and drop modifiers against closed forms: lifts clamped per step,
// the two-bone knee, feet laid on sloped ground through the probe, the
// smoothed drop and the ground hits the two share.
#include "animation/foot_modifiers.h"
#include "animation/support/pose_modifier_fixture.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace animation_test;
using tvx::Vector3;
using tvx::animation::DropModifierInstance;
using tvx::animation::StandModifierInstance;

namespace {

std::string stand_element(const std::string& parameters, const std::string& name = "stand_l")
{
    return "<modifier type='stand' name='" + name +
           "' animatable_set='body'>"
           "<foot name='foot'/><calf name='calf'/><thigh name='thigh'/>"
           "<raycast slots='1 3'/>"
           "<parameters " +
           parameters + "/></modifier>";
}

const char* const drop_element = "<modifier type='drop' name='drop' animatable_set='body'>"
                                 "<foot name='foot' thigh='thigh'/><foot name='foot_r' thigh='thigh_r'/>"
                                 "<target name='thigh'/><target name='thigh_r'/>"
                                 "<parameters blend='0.3' max_drop='80' air_drop='40'/></modifier>";

class FootModifierTest : public PoseModifierTest
{
  protected:
    // Flat ground at a height everywhere.
    void flat_ground(float height)
    {
        probed().probe.ground = [height](float, float, float& h, Vector3& n) {
            h = height;
            n = {0, 0, 1};
            return true;
        };
    }

    // One application on a pose that is not animated; the foot's world
    // position afterwards, through the pose written back.
    Vector3 stand_once(StandModifierInstance& stand)
    {
        last_pose = fresh_pose();
        stand.apply(last_pose);
        return posed_world(last_pose, "foot");
    }

    std::vector<tvx::animation::BonePose> last_pose;
};

TEST_F(FootModifierTest, LiftsAreClampedPerStepAndInTotalAndTakenBack)
{
    struct Case
    {
        const char* what;
        float max_displacement;
        std::vector<float> grounds; // ground height at each application
        std::vector<float> lifts;   // displacement after it
    };
    const Case cases[] = {
        {"step of 30 at 10 a step", 50, {30, 30, 30, 30}, {10, 20, 30, 30}},
        {"total lift capped at 25", 25, {30, 30, 30}, {10, 20, 25}},
        {"ground drops away after 25", 25, {30, 30, 30, -100, -100, -100, -100}, {10, 20, 25, 15, 5, 0, 0}},
        {"ground exactly at the sole", 50, {0, 0}, {0, 0}},
    };
    int n = 0;
    for (const Case& c : cases) {
        auto stand = make<StandModifierInstance>(
            stand_element("max_move='10' max_displacement='" + std::to_string(c.max_displacement) + "'",
                          "stand" + std::to_string(n)),
            ("stand" + std::to_string(n)).c_str());
        ++n;
        ASSERT_TRUE(stand && stand->usable()) << c.what;
        for (std::size_t i = 0; i < c.grounds.size(); ++i) {
            flat_ground(c.grounds[i]);
            const Vector3 foot = stand_once(*stand);
            EXPECT_NEAR(stand->displacement, c.lifts[i], 1e-4f) << c.what << " step " << i;
            if (std::fabs(c.lifts[i]) >= 0.1f || i == 0 || c.lifts[i - 1] != 0)
                expect_posed(foot, {0, 0, c.lifts[i]}, c.what);
        }
        // Once the lift is gone the pose is left as animated.
        if (c.lifts.back() == 0.0f) {
            EXPECT_EQ(last_pose[std::size_t(bone("foot"))].position, (Vector3{0, -5, -50})) << c.what;
        }
    }
}

TEST_F(FootModifierTest, KneeKeepsTheBoneLengths)
{
    auto stand = make<StandModifierInstance>(stand_element(""), "stand_l");
    flat_ground(10);
    const Vector3 foot = stand_once(*stand);
    expect_posed(foot, {0, 0, 10}, "foot");
    // Hip 90 above the foot, both bones sqrt(2525) long: the knee lies 45
    // up the leg line and sqrt(2525 - 45^2) to the side it stood.
    const Vector3 knee = posed_world(last_pose, "calf");
    expect_posed(knee, {0, std::sqrt(500.0f), 55}, "knee");
    expect_posed(posed_world(last_pose, "thigh"), {0, 0, 100}, "hip stays");
    EXPECT_NEAR((knee - foot).length(), std::sqrt(2525.0f), 1e-3f);
    // The calf's front axis (x) points from the knee to the foot; the
    // thigh's from the hip to the knee.
    const tvx::Matrix4 calf = posed_matrix(last_pose, "calf");
    expect_posed(calf.row(0), (foot - knee).normalized(), "calf front");
    const tvx::Matrix4 thigh = posed_matrix(last_pose, "thigh");
    expect_posed(thigh.row(0), (knee - Vector3{0, 0, 100}).normalized(), "thigh front");
    EXPECT_NEAR(thigh.row(0).dot(thigh.row(1)), 0.0f, 1e-5f);
    EXPECT_NEAR(thigh.row(2).dot(thigh.row(1)), 0.0f, 1e-5f);
    // The ray went from the foot at hip height down to the sole, on the
    // definition's slots.
    expect_posed(probed().probe.last_from, {0, 0, 100}, "ray from");
    expect_posed(probed().probe.last_to, {0, 0, 0}, "ray to");
    EXPECT_EQ(probed().probe.last_slots, (1u << 1) | (1u << 3));
}

TEST_F(FootModifierTest, FootLiesOnSlopedGround)
{
    struct Case
    {
        const char* what;
        Vector3 normal;
        Vector3 heel; // expected foot x row
    };
    const float s = 1.0f / std::sqrt(2.0f);
    const Case cases[] = {
        {"gentle slope", Vector3{0, -0.6f, 0.8f}, Vector3{0, 0.6f, -0.8f}},
        {"normal z exactly 0.5: straight down", Vector3{0, -std::sqrt(0.75f), 0.5f}, Vector3{0, 0, -1}},
        {"wall", Vector3{-s, 0, s * 0.5f}.normalized(), Vector3{0, 0, -1}},
    };
    int n = 0;
    for (const Case& c : cases) {
        const std::string name = "slope" + std::to_string(n++);
        auto stand = make<StandModifierInstance>(stand_element("", name), name.c_str());
        probed().probe.ground = [&c](float, float, float& h, Vector3& normal) {
            h = 5;
            normal = c.normal;
            return true;
        };
        stand_once(*stand);
        const tvx::Matrix4 foot = posed_matrix(last_pose, "foot");
        expect_posed(foot.row(0), c.heel, c.what);
        EXPECT_NEAR(foot.row(1).dot(foot.row(0)), 0.0f, 1e-5f) << c.what;
        expect_posed(foot.row(2), foot.row(0).cross(foot.row(1)), c.what);
        expect_posed(foot.translation(), {0, 0, 5}, c.what);
    }
}

TEST_F(FootModifierTest, ToesStayWithinTheConeAroundTheKnee)
{
    // Toes (y row) turned 90 degrees from the knee's direction (+y), to +x.
    tvx::Object3D& foot = *unit->find_object(idstring("foot"));
    foot.local.set_row(0, {0, 0, -1});
    foot.local.set_row(1, {1, 0, 0});
    foot.local.set_row(2, {0, -1, 0});
    probed().refresh();
    auto stand = make<StandModifierInstance>(stand_element(""), "stand_l");
    flat_ground(10);
    stand_once(*stand);
    const tvx::Matrix4 m = posed_matrix(last_pose, "foot");
    // Back to the cone's edge (cosine 0.75) on the side they were.
    const float side = std::sqrt(1.0f - 0.75f * 0.75f);
    expect_posed(m.row(1), {side, 0.75f, 0}, "toes");
    expect_posed(m.row(0), {0, 0, -1}, "heel");
}

TEST_F(FootModifierTest, KneeBelowTheFootIsRaisedToIt)
{
    // A slanted leg whose knee stands off the leg line downwards, well
    // below the foot.
    const Vector3 hip{0, 0, 100}, foot{0, 80, 0};
    const Vector3 d = (hip - foot).normalized();
    const Vector3 k = Vector3{0, -100, -80}.normalized();
    const Vector3 knee = foot + d * 10.0f + k * 60.0f;
    unit->find_object(idstring("calf"))->local.set_translation(knee - hip);
    unit->find_object(idstring("foot"))->local.set_translation(foot - knee);
    probed().refresh();
    auto stand = make<StandModifierInstance>(stand_element(""), "stand_l");
    flat_ground(2);
    const Vector3 lifted = stand_once(*stand);
    expect_posed(lifted, foot + d * (2.0f / d.z), "foot along the leg line");
    EXPECT_NEAR(posed_world(last_pose, "calf").z, 2.0f, 5e-3f);
    // The calf now lies flat along its old y axis; its frame stays whole.
    const tvx::Matrix4 calf = posed_matrix(last_pose, "calf");
    for (int row = 0; row < 3; ++row)
        EXPECT_NEAR(calf.row(row).length(), 1.0f, 1e-3f) << "calf row " << row;
}

TEST_F(FootModifierTest, LegLineWithoutHeightLeavesThePose)
{
    // Hip level with the foot: the lift would divide by zero.
    unit->find_object(idstring("thigh"))->local.set_translation({100, 0, 0});
    unit->find_object(idstring("calf"))->local.set_translation({-50, 5, 0});
    unit->find_object(idstring("foot"))->local.set_translation({-50, -5, 0});
    probed().refresh();
    auto stand = make<StandModifierInstance>(stand_element(""), "stand_l");
    flat_ground(0.5f);
    stand_once(*stand);
    EXPECT_EQ(stand->displacement, 0.0f);
    const auto animated = fresh_pose();
    for (std::size_t i = 0; i < animated.size(); ++i) {
        EXPECT_EQ(last_pose[i].position, animated[i].position);
        EXPECT_EQ(last_pose[i].rotation, animated[i].rotation);
    }
}

TEST_F(FootModifierTest, DropFollowsTheDeepestFootSmoothly)
{
    struct Case
    {
        const char* what;
        float left, right; // ground below each foot; NAN for a hole
        std::vector<float> drops;
        const char* blend = "0.3";
    };
    const Case cases[] = {
        {"feet 20 and 10 down", -20, -10, {6, 10.2f, 13.14f}},
        {"a hole counts as air_drop", NAN, -10, {12, 20.4f}},
        {"ground above the base", 5, 5, {0, 0}},
        {"deeper than max_drop: no hit", -90, -10, {12}},
        // The blend is taken as written: above 1 the drop overshoots its
        // target and swings in toward it, 1 jumps straight to it.
        {"blend beyond 1", -20, -10, {30, 15, 22.5f, 18.75f}, "1.5"},
        {"blend 1", -20, -10, {20, 20}, "1"},
    };
    int n = 0;
    for (const Case& c : cases) {
        const std::string name = "drop" + std::to_string(n++);
        std::string element = drop_element;
        element.replace(element.find("name='drop'"), 11, "name='" + name + "'");
        element.replace(element.find("blend='0.3'"), 11, std::string("blend='") + c.blend + "'");
        auto drop = make<DropModifierInstance>(element, name.c_str());
        probed().probe.ground = [&c](float x, float, float& h, Vector3& normal) {
            h = x < 10 ? c.left : c.right;
            normal = {0, 0, 1};
            return !std::isnan(h);
        };
        for (std::size_t i = 0; i < c.drops.size(); ++i) {
            auto pose = fresh_pose();
            drop->apply(pose);
            EXPECT_NEAR(drop->drop, c.drops[i], 1e-4f) << c.what << " step " << i;
            EXPECT_NEAR(pose[std::size_t(bone("thigh"))].position.z, 100 - c.drops[i], 1e-4f) << c.what;
            EXPECT_NEAR(pose[std::size_t(bone("thigh_r"))].position.z, 100 - c.drops[i], 1e-4f) << c.what;
        }
        EXPECT_TRUE(drop->rays_valid);
        EXPECT_EQ(probed().drop_link, drop.get());
        // The ray: from the foot at hip height down to max_drop below the base.
        expect_posed(probed().probe.last_to, {20, 0, -80}, c.what);
        expect_posed(probed().probe.last_from, {20, 0, 100}, c.what);
    }
}

TEST_F(FootModifierTest, DropKeepsAGroundPointUntilItMovesFiveUnits)
{
    auto drop = make<DropModifierInstance>(drop_element, "drop");
    float ground = -20;
    probed().probe.ground = [&ground](float, float, float& h, Vector3& normal) {
        h = ground;
        normal = {0, 0, 1};
        return true;
    };
    const float expected_hits[][2] = {{-20, -20}, {-17, -20}, {-14, -14}};
    for (const auto& step : expected_hits) {
        ground = step[0];
        auto pose = fresh_pose();
        drop->apply(pose);
        EXPECT_FLOAT_EQ(drop->hits[0].position.z, step[1]) << "ground at " << step[0];
    }
}

TEST_F(FootModifierTest, AFootTheUnitLacksIsLeftOut)
{
    unit->objects.erase("foot_r");
    auto drop = make<DropModifierInstance>(drop_element, "drop");
    probed().probe.ground = [](float x, float, float& h, Vector3& normal) {
        h = x < 10 ? -20.0f : -70.0f;
        normal = {0, 0, 1};
        return true;
    };
    auto pose = fresh_pose();
    drop->apply(pose);
    // Only the left foot counts: target 20, not the 40 of a foot in the air.
    EXPECT_NEAR(drop->drop, 6.0f, 1e-5f);
    EXPECT_FALSE(drop->hits[1].hit);
    EXPECT_EQ(probed().probe.casts, 1);
}

TEST_F(FootModifierTest, AUnitInTheAirCastsNothingAndTheDropDecays)
{
    auto drop = make<DropModifierInstance>(drop_element, "drop");
    flat_ground(-20);
    auto pose = fresh_pose();
    drop->apply(pose);
    EXPECT_NEAR(drop->drop, 6.0f, 1e-5f);
    const int casts = probed().probe.casts;
    probed().airborn_count = 3;
    pose = fresh_pose();
    drop->apply(pose);
    EXPECT_EQ(probed().probe.casts, casts);
    EXPECT_FALSE(drop->rays_valid);
    EXPECT_NEAR(drop->drop, 4.2f, 1e-5f);
}

TEST_F(FootModifierTest, StandUsesTheDropsHitsWhileTheyAreValid)
{
    auto drop = make<DropModifierInstance>(drop_element, "drop");
    auto stand = make<StandModifierInstance>(stand_element(""), "stand_l");
    flat_ground(5);
    auto pose = fresh_pose();
    drop->apply(pose);
    ASSERT_TRUE(drop->hits[0].hit);
    const int casts = probed().probe.casts;
    // The ground moves, but this frame's drop hit is what the stand uses.
    flat_ground(30);
    stand->apply(pose);
    EXPECT_EQ(probed().probe.casts, casts);
    EXPECT_NEAR(stand->displacement, 5.0f, 1e-4f);

    // Falling: the drop casts nothing, the stand casts its own ray.
    probed().airborn_count = 1;
    pose = fresh_pose();
    drop->apply(pose);
    stand->apply(pose);
    EXPECT_EQ(probed().probe.casts, casts + 1);
    EXPECT_NEAR(stand->displacement, 15.0f, 1e-4f);

    // The unit's entry is cleared when the drop instance goes.
    drop.reset();
    EXPECT_EQ(probed().drop_link, nullptr);
    stand->apply(pose);
}

} // namespace

namespace {

bool pose_is_finite(const std::vector<tvx::animation::BonePose>& pose)
{
    for (const auto& r : pose) {
        for (float v : {r.position.x, r.position.y, r.position.z, r.rotation.x, r.rotation.y, r.rotation.z,
                        r.rotation.w})
            if (!std::isfinite(v))
                return false;
    }
    return true;
}

TEST_F(FootModifierTest, DegenerateLegsNeverPutNaNInThePose)
{
    struct Case
    {
        const char* what;
        Vector3 calf; // local to the thigh
        Vector3 foot; // local to the calf
    };
    const Case cases[] = {
        {"calf of zero length", {0, 5, -50}, {0, 0, 0}},
        {"thigh of zero length", {0, 0, 0}, {0, 0, -100}},
        {"whole leg of zero length", {0, 0, 0}, {0, 0, 0}},
        {"straight leg, knee on the line", {0, 0, -50}, {0, 0, -50}},
    };
    int n = 0;
    for (const Case& c : cases) {
        unit->find_object(idstring("calf"))->local.set_translation(c.calf);
        unit->find_object(idstring("foot"))->local.set_translation(c.foot);
        probed().refresh();
        const std::string name = "degenerate" + std::to_string(n++);
        auto stand = make<StandModifierInstance>(stand_element("", name), name.c_str());
        const float sole = unit->find_object(idstring("foot"))->world.translation().z;
        flat_ground(sole + 20);
        for (int step = 0; step < 3; ++step) {
            stand_once(*stand);
            EXPECT_TRUE(pose_is_finite(last_pose)) << c.what << " step " << step;
            EXPECT_TRUE(std::isfinite(stand->displacement)) << c.what;
        }
    }
}

} // namespace
