// Camera poses: the shake offsets and the rig that reads and places a
// camera object.
#include "cameras/camera_rig.h"

#include "scene/camera.h"
#include "utility/math/gquat.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace tvx;

namespace {

void expect_rig_near(const Vector3& a, const Vector3& b, float tolerance = 1e-4f)
{
    EXPECT_NEAR(a.x, b.x, tolerance);
    EXPECT_NEAR(a.y, b.y, tolerance);
    EXPECT_NEAR(a.z, b.z, tolerance);
}

constexpr float rig_test_pi = 3.1415927f;

TEST(CameraShakeOffsets, ZeroShakeSquaresTheUpVectorAndMovesAlongTheAxes)
{
    const CameraState state{{0.0f, 0.0f, 0.0f}, {10.0f, 0.0f, 0.0f}, {0.0f, 0.0f, 2.0f}};
    const CameraState still = apply_shake(state, {0, 0, 0, 0, 0, 0});
    expect_rig_near(still.up, {0.0f, 0.0f, 1.0f});
    expect_rig_near(still.target_position, state.target_position);
    // Right is forward x up = (0, -1, 0).
    const CameraState moved = apply_shake(state, {1.0f, 2.0f, 3.0f, 0, 0, 0});
    expect_rig_near(moved.position, {2.0f, -1.0f, 3.0f});
    expect_rig_near(moved.target_position, {12.0f, -1.0f, 3.0f});
    // A spin of a quarter turn about up turns the look direction sideways.
    const CameraState spun = apply_shake(state, {0, 0, 0, rig_test_pi / 2.0f, 0, 0});
    EXPECT_NEAR((spun.target_position - spun.position).length(), 10.0f, 1e-4f);
    EXPECT_NEAR(std::fabs((spun.target_position - spun.position).y), 10.0f, 1e-3f);
    // A state looking at its own position keeps target = position.
    const CameraState degenerate{{1.0f, 2.0f, 3.0f}, {1.0f, 2.0f, 3.0f}, {0.0f, 0.0f, 1.0f}};
    const CameraState out = apply_shake(degenerate, {1.0f, 1.0f, 1.0f, 0.5f, 0.5f, 0.5f});
    expect_rig_near(out.target_position, out.position);
}

TEST(CameraRig, ReadsAndPlacesACameraWithoutLookAt)
{
    Camera camera;
    camera.update();
    CameraRig rig;
    rig.bind(&camera);
    const CameraState first = rig.read_state();
    expect_rig_near(first.up, {0.0f, 0.0f, 1.0f});
    expect_rig_near(first.target_position - first.position, -camera.world.row(2));

    const CameraState wanted{{10.0f, 20.0f, 30.0f}, {10.0f, 120.0f, 30.0f}, {0.0f, 0.0f, 1.0f}};
    rig.apply_state(wanted);
    expect_rig_near(camera.world.row(3), wanted.position);
    // The camera looks along its negative z axis.
    expect_rig_near(-camera.world.row(2), {0.0f, 1.0f, 0.0f});
    const CameraState read = rig.read_state();
    expect_rig_near(read.target_position, {10.0f, 21.0f, 30.0f});
}

TEST(CameraRig, ADestroyedCameraReadsAsNone)
{
    CameraRig rig;
    {
        Camera camera;
        rig.bind(&camera);
        EXPECT_EQ(rig.camera(), &camera);
    }
    EXPECT_EQ(rig.camera(), nullptr);
    rig.apply_state({});
    expect_rig_near(rig.read_state().target_position, {1.0f, 0.0f, 0.0f});
}

} // namespace
