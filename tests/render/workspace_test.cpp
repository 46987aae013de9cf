// Workspaces and their objects drawn through the recording device: corner
// positions, texture coordinates, colours, templates and the matrices each
// workspace mode gives.

#include "render/workspace_bitmap.h"
#include "render/workspace_polyline.h"
#include "scene/camera.h"
#include "scene/video_texture.h"
#include "support/workspace_fixture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

using tvx::Color;
using tvx::Vector2;
using tvx::WorkspaceColouredVertex;
using tvx::WorkspaceQuad;
using tvx::WorkspaceTexturedVertex;
using workspace_test::vertices_of;

// Draws single objects on a recording device, with a camera at z = 10 that looks down -z and a
// workspace covering the whole screen. Tests of workspaces in the world use the camera; those on
// the screen workspace do not depend on it.
class WorkspaceObjectsTest : public ::testing::Test
{
  protected:
    WorkspaceObjectsTest()
    {
        device.set_render_settings(&settings);
        camera.set_local_position({0, 0, 10});
        // Brings the camera's view up to date with its new position before any test draws or
        // compares against it.
        camera.update_tree();
        settings.camera = &camera;
        screen.set_screen_rect(0, 0, 1, 1);
    }
    // Draws one object as a whole frame. It does not update the tree, so a test that links or
    // moves something has to call update_tree() first.
    const std::vector<tvx::RecordingRenderDevice::RecordedDraw>& draw(tvx::Renderable& object)
    {
        device.begin_scene();
        object.render(device);
        device.end_scene();
        return device.last_frame_draws(tvx::render_layer::transparent);
    }
    // Reads back the vertices the device holds for a producer. Without a buffer the result is
    // empty, so a size check fails cleanly instead of a null pointer being read.
    template <class Vertex> std::vector<Vertex> written(const tvx::GeometryProducer& producer)
    {
        const auto* buffer = device.geometry_buffer(&producer);
        return buffer ? vertices_of<Vertex>(buffer->bytes) : std::vector<Vertex>();
    }

    // Declared first, so it is built before the device and the objects and destroyed after them.
    tvx::RenderSystem system;
    tvx::RecordingRenderDevice device;
    tvx::RenderSettings settings;
    tvx::Camera camera;
    tvx::Workspace screen;
};

} // namespace

TEST(WorkspaceColour, PacksClampedComponents)
{
    // NaN fails every ordered comparison, so a simple clamp can let it through, and converting it
    // to an integer is undefined. It has to come out as 0.
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const struct
    {
        Color colour;
        // Alpha is the top byte, and fractions are cut off rather than rounded: 0.5 * 255 = 127.5
        // gives 0x7F. So {1.5, -0.2, 0.5, 1} packs to FF, FF, 00, 7F.
        std::uint32_t argb;
    } cases[] = {
        {{1, 1, 1, 1}, 0xFFFFFFFF},
        {{1.5f, -0.2f, 0.5f, 1}, 0xFFFF007F},
        {{nan, 0, 0, nan}, 0x00000000},
        {{0, 1, 0, 0.5f}, 0x7F00FF00},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.colour.to_argb(), c.argb) << std::hex << c.argb;
}

TEST(WorkspaceQuadTest, PlacesCornersAndGradients)
{
    const struct
    {
        Vector2 align, size;
        bool snap;
        // The top left is -align * size, and the bottom right lies one size further. Snapping cuts
        // off fractions: -1.5 becomes -1, and the whole size 3 then ends at 2. In the last row
        // -2.5 becomes -2 and the size counts as 2 by 1, which ends at 0 and 1.
        Vector2 top_left, bottom_right;
    } placements[] = {
        {{0, 0}, {2, 3}, false, {0, 0}, {2, 3}},
        {{0.5f, 0.5f}, {3, 3}, false, {-1.5f, -1.5f}, {1.5f, 1.5f}},
        {{0.5f, 0.5f}, {3, 3}, true, {-1, -1}, {2, 2}},
        {{1, 0}, {2.5f, 1.5f}, true, {-2, 0}, {0, 1}},
    };
    for (const auto& p : placements) {
        WorkspaceQuad quad;
        quad.place(p.align, p.size, p.snap);
        EXPECT_EQ(quad.corners[0].x, p.top_left.x);
        EXPECT_EQ(quad.corners[0].y, p.top_left.y);
        EXPECT_EQ(quad.corners[3].x, p.bottom_right.x);
        EXPECT_EQ(quad.corners[3].y, p.bottom_right.y);
        // Corners run top left, top right, bottom left, bottom right, so corner 1 shares its x
        // with corner 3 and corner 2 shares its y with it.
        EXPECT_EQ(quad.corners[1].x, p.bottom_right.x);
        EXPECT_EQ(quad.corners[2].y, p.bottom_right.y);
    }
    const std::uint32_t c = 0xFF112233, g = 0xFF000000;
    const struct
    {
        // Modes 1 and 2 put the gradient colour on the bottom or the top edge, 3 and 4 on the
        // right or the left. Mode 0 is flat, and so is 5, which stands for a value outside the
        // known modes.
        std::int32_t mode;
        std::uint32_t corners[4];
    } gradients[] = {
        {0, {c, c, c, c}}, {1, {c, c, g, g}}, {2, {g, g, c, c}},
        {3, {c, g, c, g}}, {4, {g, c, g, c}}, {5, {c, c, c, c}},
    };
    for (const auto& m : gradients) {
        WorkspaceQuad quad;
        quad.set_colors(c, g, m.mode);
        for (int k = 0; k < 4; ++k)
            EXPECT_EQ(quad.corners[k].colour, m.corners[k]) << "mode " << m.mode << " corner " << k;
    }
    // Two triangles 0, 2, 1 and 1, 2, 3.
    WorkspaceQuad quad;
    quad.set_corners({0, 0}, {1, 1});
    WorkspaceTexturedVertex out[6];
    // The return value points past the last vertex written, so the next quad can be written
    // straight after this one.
    EXPECT_EQ(quad.write_triangles(out), out + 6);
    // Corner 3 is written last, which is why the other tests read v[5] as the bottom right of a
    // quad.
    const float xs[6] = {0, 0, 1, 1, 0, 1}, ys[6] = {0, 1, 0, 0, 1, 1};
    for (int k = 0; k < 6; ++k) {
        EXPECT_EQ(out[k].x, xs[k]);
        EXPECT_EQ(out[k].y, ys[k]);
    }
}

TEST_F(WorkspaceObjectsTest, BitmapOnAScreenWorkspace)
{
    tvx::WorkspaceBitmap bitmap({0.5f, 0.25f});
    bitmap.link(&screen);
    bitmap.set_local_position({0.25f, 0.5f, 2.0f});
    screen.update_tree();
    ASSERT_EQ(bitmap.workspace, &screen);
    // A screen workspace gives depth mode 0; the world workspace and the object without a
    // workspace below both get 1.
    EXPECT_EQ(bitmap.parameters().depth_mode(), 0u);

    const auto& draws = draw(bitmap);
    ASSERT_EQ(draws.size(), 1u);
    EXPECT_EQ(draws[0].name, tvx::script::idstring("WorkspaceBitmap"));
    EXPECT_EQ(draws[0].render_template, system.find_template(tvx::script::idstring("Gouraud")));
    EXPECT_EQ(draws[0].primitive_kind, 3u);
    EXPECT_EQ(draws[0].primitive_count, 2u);
    // The object's local z, 2, is used as its sort depth.
    EXPECT_EQ(draws[0].sort_depth, 2.0f);
    tvx::TransformSP* transform = bitmap.parameters().transform();
    // The workspace's own matrix already leads to clip space, so no camera view is applied.
    EXPECT_EQ(transform->view_matrix(), tvx::Matrix4::identity());
    EXPECT_EQ(transform->projection_matrix()(2, 2), 0.0f);
    // Plane (0.25, 0.5) is clip (-0.5, 0).
    EXPECT_EQ(transform->world_matrix().translation().x, -0.5f);
    EXPECT_EQ(transform->world_matrix().translation().y, 0.0f);

    std::vector<WorkspaceTexturedVertex> v = written<WorkspaceTexturedVertex>(bitmap.producer);
    ASSERT_EQ(v.size(), 6u);
    // Columns are x, y, u, v. Positions stay in the object's own units, 0.5 by 0.25, and the world
    // matrix places them.
    const float expected[6][4] = {{0, 0, 0, 0},    {0, 0.25f, 0, 1}, {0.5f, 0, 1, 0},
                                  {0.5f, 0, 1, 0}, {0, 0.25f, 0, 1}, {0.5f, 0.25f, 1, 1}};
    for (int k = 0; k < 6; ++k) {
        EXPECT_EQ(v[k].x, expected[k][0]);
        EXPECT_EQ(v[k].y, expected[k][1]);
        EXPECT_EQ(v[k].u, expected[k][2]);
        EXPECT_EQ(v[k].v, expected[k][3]);
        EXPECT_EQ(v[k].colour, 0xFFFFFFFFu);
    }

    // The right half of the texture, a black top edge, then a texture.
    bitmap.set_uv_rect(0.5f, 0, 0.5f, 1);
    bitmap.gradient = 2;
    bitmap.set_color({1, 0, 0, 1});
    bitmap.gradient_color = {0, 0, 0, 1};
    // gradient and gradient_color are plain fields, so writing them tells the producer nothing;
    // this call makes the next draw write the vertices again.
    bitmap.geometry_changed();
    tvx::SimpleTexture texture;
    bitmap.set_texture(&texture);
    // Now that there is a texture, this changes the template from "Gouraud" to "Sprite".
    bitmap.update_render_template();
    const auto& again = draw(bitmap);
    ASSERT_EQ(again.size(), 1u);
    EXPECT_EQ(again[0].render_template, system.find_template(tvx::script::idstring("Sprite")));
    v = written<WorkspaceTexturedVertex>(bitmap.producer);
    ASSERT_EQ(v.size(), 6u);
    // u runs from the rect's start to start plus width: 0.5 at the left edge and 0.5 + 0.5 = 1 at
    // the right.
    EXPECT_EQ(v[0].u, 0.5f);
    EXPECT_EQ(v[5].u, 1.0f);
    EXPECT_EQ(v[0].colour, 0xFF000000u); // corner 0, top
    EXPECT_EQ(v[1].colour, 0xFFFF0000u); // corner 2, bottom
    EXPECT_EQ(bitmap.parameters().texture(0), &texture);
}

// Without a workspace the depth is the sum of local z up to the root, 1.5 + 2 = 3.5. The object
// still takes part in tree updates but submits no draw.
TEST_F(WorkspaceObjectsTest, ObjectWithoutWorkspaceIsCulledAndSumsItsDepth)
{
    tvx::Object3D root;
    root.set_local_position({0, 0, 1.5f});
    tvx::WorkspaceRect rect({1, 1}, {0, 1, 0, 1});
    rect.link(&root);
    rect.set_local_position({0, 0, 2});
    root.update_tree();
    EXPECT_EQ(rect.workspace, nullptr);
    EXPECT_EQ(rect.depth, 3.5f);
    EXPECT_EQ(rect.parameters().depth_mode(), 1u);
    EXPECT_TRUE(draw(rect).empty());
}

TEST_F(WorkspaceObjectsTest, WorldWorkspaceSortsByItsCentreAndCullsOutsideTheView)
{
    tvx::Workspace world;
    // Without a screen rect the workspace stays a plane in the world. The shift by -0.5 puts the
    // centre of the 1 by 1 rect on the camera's axis.
    world.set_local_position({-0.5f, -0.5f, -5});
    tvx::WorkspaceRect rect({1, 1}, {1, 1, 1, 1});
    rect.link(&world);
    rect.set_local_position({0, 0, 0.25f});
    world.update_tree();
    EXPECT_EQ(rect.parameters().depth_mode(), 1u);
    const auto& draws = draw(rect);
    ASSERT_EQ(draws.size(), 1u);
    // The centre lies 15 units ahead of the camera; the rect 0.25 behind it.
    EXPECT_FLOAT_EQ(draws[0].sort_depth, 15.25f);
    EXPECT_EQ(rect.parameters().transform()->view_matrix(), camera.view);
    std::vector<WorkspaceColouredVertex> v = written<WorkspaceColouredVertex>(rect.producer);
    ASSERT_EQ(v.size(), 6u);
    EXPECT_EQ(v[5].x, 1.0f);
    EXPECT_EQ(v[5].colour, 0xFFFFFFFFu);

    // Far behind the camera: culled.
    world.set_local_position({0, 0, 100});
    // draw() does not update matrices, so without this call the rect would still be tested at its
    // old place in front of the camera.
    world.update_tree();
    EXPECT_TRUE(draw(rect).empty());
}

// Clip x is 2 * (x + px * width) - 1, and clip y is 1 - 2 * (y + py * height), because plane y
// runs down and clip y runs up. In the last case (1, 1) lands at 0.75, 0.75 of the screen, which
// is clip (0.5, -0.5).
TEST_F(WorkspaceObjectsTest, ScreenRectMapsThePlaneToClipSpace)
{
    tvx::Workspace w;
    const struct
    {
        float x, y, width, height;
        Vector2 plane;
        float clip_x, clip_y;
    } cases[] = {
        {0, 0, 1, 1, {0, 0}, -1, 1},
        {0, 0, 1, 1, {1, 1}, 1, -1},
        {0.5f, 0.25f, 0.25f, 0.5f, {0, 0}, 0, 0.5f},
        {0.5f, 0.25f, 0.25f, 0.5f, {1, 1}, 0.5f, -0.5f},
    };
    for (const auto& c : cases) {
        w.set_screen_rect(c.x, c.y, c.width, c.height);
        EXPECT_TRUE(w.screen);
        const tvx::Vector3 p = w.local.transform_point({c.plane.x, c.plane.y, 0});
        EXPECT_FLOAT_EQ(p.x, c.clip_x);
        EXPECT_FLOAT_EQ(p.y, c.clip_y);
    }
    w.set_transform_override(tvx::Matrix4::identity());
    // An explicit transform takes the workspace out of screen mode, even though a screen rect was
    // set before.
    EXPECT_FALSE(w.screen);
}

TEST_F(WorkspaceObjectsTest, BillboardTurnsThePlaneTowardsTheCamera)
{
    // A plane at the origin whose back normal points down -y; the camera at
    // (0, 0, 10) is straight above the centre, so the direction is zero and
    // the plane turns by -atan2(-1, 0) = 90 degrees about its centre.
    tvx::Workspace w;
    // Swaps y and z, so plane point (x, y) lies at (x, 0, y) in the world and the centre (0.5,
    // 0.5) lands at (0.5, 0, 0.5).
    tvx::Matrix4 m = tvx::Matrix4::identity();
    m(1, 1) = 0;
    m(1, 2) = 1;
    m(2, 1) = 1;
    m(2, 2) = 0;
    w.set_transform_override(m);
    w.billboard = true;
    // Gives the camera the same x and y as the plane's centre, so there is no sideways direction
    // left to turn towards. This is the degenerate case, and it still has to give a finite turn.
    camera.set_local_position({0.5f, 0, 10});
    camera.update_tree();
    // The camera and then the workspace are updated before the billboard matrix is read, since it
    // depends on the positions of both.
    w.update_tree();
    const tvx::Matrix4& b = w.billboard_world_matrix();
    const tvx::Vector3 centre{0.5f, 0, 0.5f};
    // The turn is about the centre, so the centre must map to itself.
    const tvx::Vector3 turned = b.transform_point(centre);
    EXPECT_NEAR(turned.x, centre.x, 1e-5f);
    EXPECT_NEAR(turned.y, centre.y, 1e-5f);
    // A point one unit along +x from the centre goes to +y.
    const tvx::Vector3 side = b.transform_point({1.5f, 0, 0.5f});
    EXPECT_NEAR(side.x, 0.5f, 1e-5f);
    EXPECT_NEAR(side.y, 1.0f, 1e-5f);
    // The view variant is the same turn followed by the camera's view.
    EXPECT_EQ(w.billboard_view_matrix(), b * camera.view);
}

TEST_F(WorkspaceObjectsTest, VideoShowsThePictureOfItsTexture)
{
    // The picture is 320 by 240, which is smaller than the 512 by 256 texture given to it later.
    tvx::WorkspaceVideo video({1, 1}, 320, 240);
    video.link(&screen);
    screen.update_tree();
    EXPECT_TRUE(video.parameters().flag());
    // Without a video: the whole texture, "Gouraud".
    ASSERT_EQ(draw(video).size(), 1u);
    std::vector<WorkspaceTexturedVertex> v = written<WorkspaceTexturedVertex>(video.producer);
    ASSERT_EQ(v.size(), 6u);
    EXPECT_EQ(v[5].u, 1.0f);
    EXPECT_EQ(v[5].v, 1.0f);

    // Built before the texture and therefore destroyed after it.
    tvx::VideoTextureRegistry registry;
    tvx::VideoTexture texture(512, 256);
    video.set_video(&texture);
    video.update_render_template();
    // The texture coordinates depend on the size of the video's texture, so the vertices written
    // by the first draw are out of date.
    video.geometry_changed();
    const auto& draws = draw(video);
    ASSERT_EQ(draws.size(), 1u);
    EXPECT_EQ(draws[0].render_template, system.find_template(tvx::script::idstring("Sprite")));
    v = written<WorkspaceTexturedVertex>(video.producer);
    ASSERT_EQ(v.size(), 6u);
    // The coordinates end half a texel inside the picture, (320 - 0.5) / 512, so that filtering at
    // the edge does not blend in texels beyond it.
    EXPECT_FLOAT_EQ(v[5].u, 319.5f / 512);
    EXPECT_FLOAT_EQ(v[5].v, 239.5f / 256);
}

TEST_F(WorkspaceObjectsTest, PolylineOutlines)
{
    // Parallel lines meet halfway between their points.
    const Vector2 mid = tvx::line_intersection_2d({0, 0}, {1, 0}, {0, 2}, {1, 0});
    EXPECT_EQ(mid.x, 0.0f);
    EXPECT_EQ(mid.y, 1.0f);
    // The line y = 1 runs along x and the line x = 2 runs along y, so they cross at (2, 1).
    const Vector2 cross = tvx::line_intersection_2d({0, 1}, {1, 0}, {2, 0}, {0, 1});
    EXPECT_EQ(cross.x, 2.0f);
    EXPECT_EQ(cross.y, 1.0f);

    tvx::WorkspacePolyline line({1, 1}, {1, 1, 1, 1});
    // Half of this, 1, is how far each side of the outline lies from the line.
    line.width = 2;
    line.link(&screen);
    screen.update_tree();
    const struct
    {
        std::vector<Vector2> points;
        bool closed;
        // An open line has one segment fewer than it has points, and a closed one has as many as
        // points. Fewer than two points give no segment, and then no draw is submitted.
        std::uint32_t segments;
    } cases[] = {
        {{}, false, 0},
        {{{0, 0}}, false, 0},
        {{{0, 0}, {4, 0}}, false, 1},
        {{{0, 0}, {4, 0}, {8, 0}}, false, 2},
        {{{0, 0}, {4, 0}, {0, 4}}, true, 3},
    };
    for (const auto& c : cases) {
        line.points = c.points;
        line.closed = c.closed;
        // points and closed are written directly, so the producer has to be told before the next
        // draw.
        line.geometry_changed();
        const auto& draws = draw(line);
        EXPECT_EQ(draws.size(), c.segments ? 1u : 0u);
        if (c.segments == 0)
            continue;
        EXPECT_EQ(draws[0].primitive_count, 2 * c.segments);
        EXPECT_EQ(written<WorkspaceColouredVertex>(line.producer).size(), 6u * c.segments);
    }
    // Two open points: the offsets cancel and the band has no width.
    line.points = {{0, 0}, {4, 0}};
    line.closed = false;
    std::vector<WorkspaceColouredVertex> v;
    // Fills the vector without any device. Earlier contents are replaced, not added to: the second
    // call below leaves 12 vertices, not 18.
    line.fill_strip(v);
    ASSERT_EQ(v.size(), 6u);
    for (const auto& vertex : v)
        EXPECT_EQ(vertex.y, 0.0f);
    // Three collinear points: the middle joint lies one half width either side.
    line.points = {{0, 0}, {4, 0}, {8, 0}};
    line.fill_strip(v);
    ASSERT_EQ(v.size(), 12u);
    // Vertices 1 and 5 are the two sides of the first segment's far end, which is the joint at (4,
    // 0).
    EXPECT_EQ(v[1].x, 4.0f); // left point of the middle joint
    EXPECT_EQ(v[1].y, 1.0f);
    EXPECT_EQ(v[5].y, -1.0f); // right point of the middle joint
}

TEST_F(WorkspaceObjectsTest, ObjectForgetsAWorkspaceThatWentAway)
{
    tvx::WorkspaceRect rect({1, 1}, {1, 1, 1, 1});
    // The rect hangs under this group rather than directly under the workspace, so it has to find
    // its workspace through a parent, and lose it the same way.
    tvx::AlignWorkspaceObject group;
    {
        tvx::Workspace temporary;
        temporary.set_screen_rect(0, 0, 1, 1);
        group.link(&temporary);
        rect.link(&group);
        temporary.update_tree();
        EXPECT_EQ(rect.workspace, &temporary);
        // Proves that the rect was visible, so the empty draw at the end is due to the lost
        // workspace.
        EXPECT_EQ(draw(rect).size(), 1u);
    }
    // The group is a root now; nothing moved, but the rect looks again.
    group.update_tree();
    EXPECT_EQ(rect.workspace, nullptr);
    EXPECT_TRUE(draw(rect).empty());
}

TEST_F(WorkspaceObjectsTest, AlignObjectMovesToItsPivot)
{
    tvx::AlignWorkspaceObject group;
    group.set_size({3, 5});
    group.set_align({0.5f, 0.5f});
    // The offset is -align * size: -0.5 * 3 = -1.5 and -0.5 * 5 = -2.5.
    EXPECT_EQ(group.local.translation().x, -1.5f);
    EXPECT_EQ(group.local.translation().y, -2.5f);
    // A plain field, so nothing moves yet. The same alignment is set again to work out the offset
    // anew, now cut towards zero to -1 and -2.
    group.snap = true;
    group.set_align({0.5f, 0.5f});
    EXPECT_EQ(group.local.translation().x, -1.0f);
    EXPECT_EQ(group.local.translation().y, -2.0f);
}
