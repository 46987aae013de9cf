#include <gtest/gtest.h>

#include <cmath>

#include "render/camera_debug_lines.h"
#include "render/line_object.h"
#include "render/render_settings.h"
#include "scene/camera.h"
#include "script/script_value.h"

using tvx::Camera;
using tvx::LineObject3D;
using tvx::Vector3;

namespace {

// A camera turned 30 degrees about Y and moved away from the origin, with
// a field of view that makes the half extents per unit depth 1 wide and 0.5
// high.
void set_up(Camera& camera)
{
    camera.fov = 1.5707964f;
    camera.aspect = 2.0f;
    camera.near_range = 2.0f;
    camera.far_range = 50.0f;
    const float half = 0.2617994f;
    tvx::GQuat q;
    q.x = 0.0f;
    q.y = std::sin(half);
    q.z = 0.0f;
    q.w = std::cos(half);
    camera.local.set_rotation_translation(q, {3.0f, -1.0f, 7.0f});
    camera.dirty = true;
    camera.update();
}

// The world point at view-space (x, y, depth), through the world transform.
Vector3 expected_corner(const Camera& camera, float x, float y, float depth)
{
    return camera.world.transform_point({x, y, -depth});
}

void expect_near(const Vector3& a, const Vector3& b)
{
    EXPECT_NEAR(a.x, b.x, 1e-3f);
    EXPECT_NEAR(a.y, b.y, 1e-3f);
    EXPECT_NEAR(a.z, b.z, 1e-3f);
}

Vector3 at(const LineObject3D& lines, std::size_t i)
{
    const auto& v = lines.vertices()[i];
    return {v.x, v.y, v.z};
}

} // namespace

TEST(CameraDebugLines, ClampedColour)
{
    struct Case
    {
        float r, g, b;
        unsigned colour;
    } cases[] = {
        {1.0f, 0.0f, 0.0f, 0xffff0000u}, {2.0f, -1.0f, 0.5f, 0xffff007fu}, {0.0f, 1.0f, 1.0f, 0xff00ffffu}};
    for (const Case& c : cases)
        EXPECT_EQ(tvx::clamped_colour(c.r, c.g, c.b), c.colour) << c.r << " " << c.g << " " << c.b;
}

TEST(CameraDebugLines, FrustumHasTwelveEdgesThroughTheVolumeCorners)
{
    Camera camera;
    set_up(camera);
    LineObject3D lines;
    tvx::debug_draw_frustum(camera, lines, 0.0f, 1.0f, 0.0f);
    ASSERT_EQ(lines.vertices().size(), 24u);
    for (const auto& v : lines.vertices())
        EXPECT_EQ(v.colour, 0xff00ff00u);

    const float ws = 1.0f, hs = 0.5f;
    const float sx[4] = {-1, 1, 1, -1}, sy[4] = {-1, -1, 1, 1};
    for (int i = 0; i < 4; ++i) {
        const Vector3 near_corner = expected_corner(camera, sx[i] * 2.0f * ws, sy[i] * 2.0f * hs, 2.0f);
        const Vector3 far_corner = expected_corner(camera, sx[i] * 50.0f * ws, sy[i] * 50.0f * hs, 50.0f);
        // Near rectangle, far rectangle, then the joining edges.
        expect_near(at(lines, 2 * i), near_corner);
        expect_near(at(lines, 8 + 2 * i), far_corner);
        expect_near(at(lines, 16 + 2 * i), near_corner);
        expect_near(at(lines, 16 + 2 * i + 1), far_corner);
        // Each rectangle closes on itself.
        expect_near(at(lines, 2 * ((i + 3) % 4) + 1), near_corner);
    }
    // The drawn volume is the one the camera culls with: every corner lies
    // on two of the side planes of its view volume and inside the other two.
    for (std::size_t i = 0; i < lines.vertices().size(); ++i) {
        const Vector3 p = at(lines, i);
        int on_planes = 0;
        for (int k = Camera::right_plane; k <= Camera::upper_plane; ++k) {
            const float d = (p - camera.view_volume[k].point).dot(camera.view_volume[k].normal);
            EXPECT_GE(d, -1e-3f) << "vertex " << i << " plane " << k;
            on_planes += std::fabs(d) < 1e-3f;
        }
        EXPECT_EQ(on_planes, 2) << "vertex " << i;
    }
}

TEST(CameraDebugLines, ClipPlaneRectangleAndDisabledLines)
{
    Camera camera;
    set_up(camera);
    LineObject3D lines;
    tvx::debug_draw_custom_clip_plane(camera, lines, 10.0f, 1.0f, 1.0f, 1.0f);
    ASSERT_EQ(lines.vertices().size(), 8u);
    expect_near(at(lines, 0),
                expected_corner(camera, -10.0f, -5.0f, 10.0f));
    expect_near(at(lines, 4), expected_corner(camera, 10.0f, 5.0f, 10.0f));

    lines.clear();
    lines.enabled = false;
    tvx::debug_draw_frustum(camera, lines, 1.0f, 1.0f, 1.0f);
    EXPECT_TRUE(lines.vertices().empty());
}

TEST(CameraDebugLines, ScriptMembersDrawIntoTheFirstGlobalLineObject)
{
    Camera camera;
    set_up(camera);
    tvx::install_camera_debug_drawing();
    tvx::make_global_line_objects();
    LineObject3D& lines = *tvx::global_line_object(0);
    lines.clear();
    const tvx::script::ScriptValue self(static_cast<tvx::script::LibraryHelper*>(&camera));
    using tvx::script::ScriptValue;
    self.member(tvx::script::idstring("debug_draw_frustum"))
        .invoke({ScriptValue(1.0f), ScriptValue(0.0f), ScriptValue(0.0f)});
    EXPECT_EQ(lines.vertices().size(), 24u);
    self.member(tvx::script::idstring("debug_draw_custom_clip_plane"))
        .invoke({ScriptValue(5.0f), ScriptValue(0.0f), ScriptValue(0.0f), ScriptValue(1.0f)});
    ASSERT_EQ(lines.vertices().size(), 32u);
    EXPECT_EQ(lines.vertices().back().colour, 0xff0000ffu);
    expect_near(at(lines, 24), expected_corner(camera, -5.0f, -2.5f, 5.0f));
    EXPECT_TRUE(tvx::global_line_object(1)->vertices().empty());
    lines.clear();
}

// The global render settings' view scales reach every camera update and the
// view-volume drawing: the projection, the side planes and the drawn corners
// all follow them, and fall back to 1 once the record is gone.
TEST(CameraDebugLines, CamerasProjectWithTheGlobalViewScales)
{
    struct Case
    {
        const char* what;
        float horizontal;
        float vertical;
    } cases[] = {{"unscaled", 1.0f, 1.0f}, {"widened", 0.5f, 2.0f}, {"zoomed", 1.1666666f, 1.1428572f}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Camera camera;
        LineObject3D lines;
        {
            tvx::RenderSettings settings;
            settings.horizontal_view_scale = c.horizontal;
            settings.vertical_view_scale = c.vertical;
            set_up(camera);
            // fov 90 degrees: tan(fov / 2) = 1; aspect 2.
            EXPECT_NEAR(camera.projection.m[0], 1.0f / c.horizontal, 1e-5f);
            EXPECT_NEAR(camera.projection.m[5], 2.0f * c.vertical, 1e-5f);
            // The right side plane leans by w = tan(fov / 2) s_x.
            const Vector3 right = camera.view_volume[Camera::right_plane].normal;
            const Vector3 expected_right =
                camera.world.transform_direction(tvx::normalised(Vector3{-1.0f, 0.0f, -c.horizontal}));
            expect_near(right, expected_right);
            tvx::debug_draw_custom_clip_plane(camera, lines, 10.0f, 1.0f, 1.0f, 1.0f);
        }
        ASSERT_EQ(lines.vertices().size(), 8u);
        const float ws = c.horizontal, hs = 1.0f / (c.vertical * 2.0f);
        expect_near(at(lines, 0), expected_corner(camera, -10.0f * ws, -10.0f * hs, 10.0f));
        // Without a global record the scales are 1 again.
        camera.update();
        EXPECT_NEAR(camera.projection.m[0], 1.0f, 1e-5f);
    }
}
