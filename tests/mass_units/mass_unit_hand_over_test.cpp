// The hand-over of live units to the camera: a unit that a viewer leaves
// turns, between `from`'s start and `to`, until its chosen target direction
// faces the viewer; an approaching viewer sees it keep its rotation.
#include "support/mass_unit_scene_models.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

using mass_unit_test::MassUnitWorldFixture;
using tvx::Vector3;
using tvx::script::idstring;

class MassUnitHandOverTest : public MassUnitWorldFixture
{
  protected:
    // A live unit at the origin (identity rotation) of a type whose
    // hand-over runs from `from` to `to` with the target direction +x.
    tvx::Unit* live_unit(const std::string& rotate)
    {
        make_world({{"statue", "<mass><spawn in='150' out='1000' method='spawn'/>" + rotate + "</mass>"}});
        manager->spawn_unit(idstring("statue"), {0, 0, 0}, {}, {});
        step_at({0, 10, 0});
        EXPECT_EQ(units_of("statue").size(), 1u);
        return units_of("statue").empty() ? nullptr : units_of("statue")[0];
    }
    static Vector3 x_axis(const tvx::Unit& unit) { return unit.rotation.to_matrix().row(0); }
};

TEST_F(MassUnitHandOverTest, ARecedingViewerEndsUpFacingTheChosenTarget)
{
    tvx::Unit* unit = live_unit("<rotate_to_camera from='100' to='300'><target direction='1 0 0'/>"
                                "</rotate_to_camera>");
    ASSERT_NE(unit, nullptr);
    struct Step
    {
        float viewer_y;
        float x_axis_y; // of the unit's x axis
    };
    // Handed over at 120; half way at 210; the target faces the viewer
    // (+y) from 300 on.
    const Step steps[] = {
        {50, 0.0f}, {120, 0.0f}, {210, std::sin(3.14159265f / 4)}, {300, 1.0f}, {600, 1.0f}};
    for (const Step& step : steps) {
        step_at({0, step.viewer_y, 0});
        EXPECT_NEAR(x_axis(*unit).y, step.x_axis_y, 1e-4f) << "viewer at " << step.viewer_y;
        EXPECT_NEAR(unit->rotation.to_matrix().row(2).z, 1.0f, 1e-4f) << "viewer at " << step.viewer_y;
    }
}

TEST_F(MassUnitHandOverTest, AnApproachingViewerSeesNoTurn)
{
    tvx::Unit* unit = live_unit("<rotate_to_camera from='100' to='300'><target direction='1 0 0'/>"
                                "</rotate_to_camera>");
    ASSERT_NE(unit, nullptr);
    // Far off at once: the unit already shows its target to the viewer.
    step_at({0, 900, 0});
    const Vector3 far = x_axis(*unit);
    EXPECT_NEAR(far.y, 1.0f, 1e-4f);
    for (float y : {600.0f, 300.0f, 200.0f, 120.0f}) {
        step_at({0, y, 0});
        EXPECT_NEAR(x_axis(*unit).x, far.x, 1e-4f) << "viewer at " << y;
        EXPECT_NEAR(x_axis(*unit).y, far.y, 1e-4f) << "viewer at " << y;
    }
}

TEST_F(MassUnitHandOverTest, WithoutTargetsNothingTurns)
{
    tvx::Unit* unit = live_unit("");
    ASSERT_NE(unit, nullptr);
    for (float y : {120.0f, 300.0f, 600.0f}) {
        step_at({0, y, 0});
        EXPECT_NEAR(x_axis(*unit).x, 1.0f, 1e-4f) << "viewer at " << y;
    }
}

// `to` equal to where the turn starts leaves no distance to turn over: the
// unit shows the target at once, and its rotation stays a number.
TEST_F(MassUnitHandOverTest, ATurnWithoutDistanceIsCompleteAtOnce)
{
    tvx::Unit* unit = live_unit("<rotate_to_camera from='100' to='100'><target direction='1 0 0'/>"
                                "</rotate_to_camera>");
    ASSERT_NE(unit, nullptr);
    for (float y : {100.0f, 400.0f}) {
        step_at({0, y, 0});
        const tvx::GQuat q = unit->rotation;
        ASSERT_TRUE(std::isfinite(q.x) && std::isfinite(q.y) && std::isfinite(q.z) && std::isfinite(q.w))
            << "viewer at " << y;
        EXPECT_NEAR(x_axis(*unit).y, 1.0f, 1e-4f) << "viewer at " << y;
    }
}

// A unit that nothing places by its stored rotation (no mover, no animator)
// stands as its root object does, which its bodies may have turned: the
// hand-over starts from there, so the unit does not jump back to a stored
// rotation it no longer shows.
class MassUnitHandOverModelTest : public mass_unit_test::MassUnitSceneModelFixture
{
};

TEST_F(MassUnitHandOverModelTest, TheTurnStartsFromTheRotationTheUnitShows)
{
    make_plant_world({{"statue", "<mass><spawn in='150' out='1000' method='spawn'/>"
                                 "<rotate_to_camera from='100' to='300'><target direction='1 0 0'/>"
                                 "</rotate_to_camera></mass>"}});
    manager->spawn_unit(idstring("statue"), {0, 0, 0}, {}, {});
    step_at({0, 10, 0});
    ASSERT_EQ(units_of("statue").size(), 1u);
    tvx::Unit* unit = units_of("statue")[0];
    ASSERT_FALSE(unit->placement_driven());
    ASSERT_NE(unit->model_instance(), nullptr);
    tvx::Object3D* root = unit->model_instance()->root_object();
    ASSERT_NE(root, nullptr);
    // Turned a quarter about the up axis behind the unit's back: the stored
    // rotation still says it stands as spawned.
    tvx::GQuat quarter;
    quarter.set_axis_angle({0, 0, 1}, 3.14159265f / 2);
    root->local.set_rotation_translation(quarter, root->local.translation());
    root->dirty = true;
    root->update_world_transform();
    const Vector3 shown = unit->world_rotation().to_matrix().row(0);
    ASSERT_NEAR(std::fabs(shown.y), 1.0f, 1e-4f);
    // Handed over while the viewer approaches: no turn, so the unit keeps
    // the rotation it shows.
    for (float y : {200.0f, 120.0f}) {
        step_at({0, y, 0});
        const Vector3 x = unit->rotation.to_matrix().row(0);
        EXPECT_NEAR(x.x, shown.x, 1e-4f) << "viewer at " << y;
        EXPECT_NEAR(x.y, shown.y, 1e-4f) << "viewer at " << y;
        EXPECT_NEAR(unit->world_rotation().to_matrix().row(0).y, shown.y, 1e-4f) << "viewer at " << y;
    }
}

} // namespace
