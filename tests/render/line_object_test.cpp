/*
 * Fills line objects with lines and shapes and checks the stored vertices, their division into
 * blocks and the draws they produce. A line appends two vertices, a block covers a consecutive run
 * of them, and drawing issues one draw per block that holds lines. Matrices are obtained through
 * parameters(), which depends on the current render settings and the object's own flags and world
 * transform. The global line objects persist from test to test, so tests that draw into them clear
 * them afterwards.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "render/line_object.h"
#include "render/recording_render_device.h"
#include "render/render_settings.h"
#include "render/render_system.h"
#include "scene/camera.h"
#include "scene/debug_lines.h"
#include "scene/object3d.h"

using tvx::LineObject3D;
using tvx::Vector3;

namespace {

std::size_t segments(const LineObject3D& lines)
{
    return lines.vertices().size() / 2;
}

// True for an object without vertices, so shapes that add nothing pass as well.
bool all_finite(const LineObject3D& lines)
{
    for (const auto& v : lines.vertices())
        if (!std::isfinite(v.x) || !std::isfinite(v.y) || !std::isfinite(v.z))
            return false;
    return true;
}

} // namespace

TEST(LineObject, BlocksHoldAtMost30001Segments)
{
    LineObject3D lines;
    for (int i = 0; i < 30001; ++i)
        lines.add_line({0, 0, 0}, {1, 0, 0}, 0xffffffff);
    ASSERT_EQ(lines.blocks().size(), 1u);
    lines.add_line({0, 0, 0}, {1, 0, 0}, 0xffffffff);
    ASSERT_EQ(lines.blocks().size(), 2u);
    // The first block holds 30001 lines of two vertices each, so the second begins at vertex
    // 60002.
    EXPECT_EQ(lines.blocks()[1]->first_vertex, 60002u);
    EXPECT_EQ(lines.blocks()[1]->primitive_count, 1u);

    lines.clear();
    // Clearing leaves one empty block instead of none.
    ASSERT_EQ(lines.blocks().size(), 1u);
    EXPECT_EQ(lines.blocks()[0]->primitive_count, 0u);
    // Lines added while the object is disabled are dropped, not kept for later: after enabling it
    // again the block counts just the new line.
    lines.enabled = false;
    lines.add_line({0, 0, 0}, {1, 0, 0}, 1);
    EXPECT_EQ(segments(lines), 0u);
    lines.enabled = true;
    lines.add_line({0, 0, 0}, {1, 0, 0}, 1);
    EXPECT_EQ(lines.blocks()[0]->primitive_count, 1u);
}

TEST(LineObject, StoredVerticesAreCapped)
{
    LineObject3D lines;
    for (std::size_t i = 0; i < LineObject3D::max_vertices / 2 + 10; ++i)
        lines.add_line({0, 0, 0}, {1, 0, 0}, 1);
    // The count is tested before a line is added, and a count equal to the cap still passes. One
    // line therefore goes past it, and the rest are refused.
    EXPECT_EQ(lines.vertices().size(), LineObject3D::max_vertices + 2);
    // A shape with an absurd segment count stops at the cap at once.
    lines.add_circle({0, 0, 0}, 1.0f, std::numeric_limits<std::int32_t>::max(), 1, {0, 0, 1});
    EXPECT_EQ(lines.vertices().size(), LineObject3D::max_vertices + 2);
}

TEST(LineObject, ShapesHaveTheirSegmentCounts)
{
    struct Case
    {
        const char* shape;
        // The lambdas below capture nothing, so they convert to this plain function pointer.
        void (*add)(LineObject3D&);
        std::size_t expected;
    };
    // The expected sums follow the arguments. A cylinder with 20, 4 and 10 gives 4 * 20 + 10 = 90
    // segments. A plane with 2 divisions gives 3 lines each way and one more, and with 0 divisions
    // that single line is still drawn. A count of zero, or a sphere radius of zero or NaN, adds
    // nothing.
    const Case cases[] = {
        {"circle of 4",
         [](LineObject3D& l) {
             l.add_circle({0, 0, 0}, 2.0f, 4, 1, {0, 0, 1});
         },
         4},
        {"circle of 0",
         [](LineObject3D& l) {
             l.add_circle({0, 0, 0}, 2.0f, 0, 1, {0, 0, 1});
         },
         0},
        {"sphere 20/2",
         [](LineObject3D& l) {
             l.add_sphere({0, 0, 0}, 1.0f, 1, 20, 2);
         },
         3 * 20 + 6 * 17},
        {"sphere radius 0",
         [](LineObject3D& l) {
             l.add_sphere({0, 0, 0}, 0.0f, 1, 20, 2);
         },
         0},
        {"sphere radius NaN",
         [](LineObject3D& l) {
             l.add_sphere({0, 0, 0}, std::numeric_limits<float>::quiet_NaN(), 1, 20, 2);
         },
         0},
        {"hemisphere radius 0",
         [](LineObject3D& l) {
             l.add_hemisphere({0, 0, 0}, 0.0f, {0, 0, 1}, 1, 20, 2);
         },
         0},
        {"hemisphere 8/1",
         [](LineObject3D& l) {
             l.add_hemisphere({0, 0, 0}, 1.0f, {0, 0, 1}, 1, 8, 1);
         },
         8 + 2 * 8},
        {"plane 2 divisions",
         [](LineObject3D& l) {
             l.add_plane({0, 0, 0}, {0, 0, 1}, 1.0f, 1, 2);
         },
         3 + 3 + 1},
        {"plane 0 divisions",
         [](LineObject3D& l) {
             l.add_plane({0, 0, 0}, {0, 0, 1}, 1.0f, 1, 0);
         },
         1},
        {"cylinder",
         [](LineObject3D& l) {
             l.add_cylinder({0, 0, 0}, {0, 0, 5}, 1.0f, 1, 20, 4, 10);
         },
         4 * 20 + 10},
        {"cone",
         [](LineObject3D& l) {
             l.add_cone({0, 0, 5}, {0, 0, 0}, 1.0f, 1, 20, 10);
         },
         20 + 10},
        {"arc",
         [](LineObject3D& l) {
             l.add_arc({0, 0, 0}, {1, 0, 0}, 3.1415927f, 6, 1, {0, 0, 1});
         },
         6},
    };
    for (const Case& c : cases) {
        LineObject3D lines;
        c.add(lines);
        EXPECT_EQ(segments(lines), c.expected) << c.shape;
        // Catches shapes whose count is right but whose points came from a division by zero or a
        // degenerate axis.
        EXPECT_TRUE(all_finite(lines)) << c.shape;
    }

    // The corners of a square circle lie on the circle.
    LineObject3D square;
    // The centre's x and y are subtracted before the distance is taken. With the Z axis as normal,
    // the radius lies wholly in those two coordinates.
    square.add_circle({1, 2, 3}, 2.0f, 4, 1, {0, 0, 1});
    for (const auto& v : square.vertices())
        EXPECT_NEAR(std::hypot(v.x - 1.0f, v.y - 2.0f), 2.0f, 1e-5f);
}

TEST(LineObject, DrawsBlocksAsUnindexedLineListsWithTheLineTemplate)
{
    tvx::RecordingRenderDevice device;
    tvx::RenderSystem system;
    // The holder keeps a pointer to the local device, so it is cleared again once the draws are
    // checked.
    system.device_holder().set_device(&device);
    LineObject3D lines;
    // Two lines more than a block holds, each with its own number as x, so a vertex tells which
    // line it came from.
    for (int i = 0; i < 30003; ++i)
        lines.add_line({float(i), 0, 0}, {float(i), 1, 0}, 0xff00ff00);
    device.begin_scene();
    lines.render(device);
    device.end_scene();
    const auto& draws = device.last_frame_draws(LineObject3D::line_layer);
    ASSERT_EQ(draws.size(), 2u);
    EXPECT_EQ(draws[0].primitive_count, 30001u);
    EXPECT_EQ(draws[1].primitive_count, 2u);
    EXPECT_EQ(draws[1].render_template, system.find_template(tvx::script::idstring("LineObject")));
    EXPECT_EQ(draws[1].method, system.database().method(tvx::script::idstring("Gouraud")));
    // The second block's vertices start at its own first vertex.
    ASSERT_EQ(draws[1].dynamic_vertices.at(0).size(), 4u * 16u);
    float x = 0;
    std::memcpy(&x, draws[1].dynamic_vertices[0].data(), 4);
    // Line numbers start at 0, so the first line of the second block is 30001.
    EXPECT_EQ(x, 30001.0f);
    ASSERT_NE(draws[0].parameters->rasterizer(), nullptr);
    EXPECT_EQ(draws[0].parameters->rasterizer()->depth_mode(), 1u);
    EXPECT_EQ(draws[0].parameters->rasterizer()->cull_mode(), 0u);
    system.device_holder().set_device(nullptr);

    // Screen-space lines lie at depth 0.
    lines.screen_space = true;
    EXPECT_EQ(lines.parameters().projection_matrix().m[10], 0.0f);
}

// World-space lines are seen through the current camera of the render
// settings; screen-space lines take the identity view and the flat
// projection whatever the camera; without a camera both are identities.
TEST(LineObject, LinesAreSeenThroughTheCurrentCamera)
{
    tvx::Matrix4 flat;
    flat.m[10] = 0.0f;
    tvx::Camera camera;
    // View and projection are written directly and no update follows, so these values are what the
    // lines must pick up. Both differ from the identity, which keeps the cases distinguishable.
    camera.view.set_translation({1.0f, 2.0f, 3.0f});
    camera.projection.m[0] = 2.0f;
    camera.projection.m[11] = 1.0f;
    const struct
    {
        const char* what;
        bool with_camera;
        bool screen_space;
        tvx::Matrix4 view, projection;
    } cases[] = {
        {"world lines, camera", true, false, camera.view, camera.projection},
        {"screen lines, camera", true, true, tvx::Matrix4::identity(), flat},
        {"world lines, no camera", false, false, tvx::Matrix4::identity(), tvx::Matrix4::identity()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The lines are never handed these settings; they find them as the current ones. The
        // settings must therefore stay alive while parameters() is used.
        tvx::RenderSettings settings;
        settings.camera = c.with_camera ? &camera : nullptr;
        LineObject3D lines;
        lines.screen_space = c.screen_space;
        // Taken after the screen-space flag is set, because the matrices depend on it.
        tvx::TransformSP* transform = lines.parameters().transform();
        ASSERT_NE(transform, nullptr);
        EXPECT_EQ(transform->view_matrix(), c.view);
        EXPECT_EQ(transform->projection_matrix(), c.projection);
        EXPECT_EQ(transform->world_matrix(), lines.world);
    }
}

// A line object is a drawable node of the scene graph: it answers the
// drawable node's type id (it has none of its own), takes its world
// transform from its parent, draws through it, and tells no subscriber when
// it moves.
TEST(LineObject, IsASceneNodeThatDrawsThroughItsWorldTransform)
{
    LineObject3D lines;
    EXPECT_EQ(lines.type_id(), tvx::type_ids::renderable_object3d);
    // The same question through the Renderable base must give the same answer, whichever base a
    // caller holds.
    EXPECT_EQ(static_cast<const tvx::Renderable&>(lines).type_id(), tvx::type_ids::renderable_object3d);
    for (std::uint32_t id : {tvx::type_ids::renderable_object3d, tvx::type_ids::object3d,
                             tvx::type_ids::renderable})
        EXPECT_TRUE(lines.is_a(id)) << std::hex << id;
    tvx::RenderableObject3D* node = &lines;
    // Cloning a line object yields null, so code that copies scene nodes must be ready for that.
    EXPECT_EQ(node->clone(), nullptr);

    // Records events in order, so an empty list at the end shows that linking, moving and updating
    // raised none.
    struct Subscriber : tvx::RenderableSubscriber
    {
        void renderable_event(tvx::RenderableObject3D&, std::uint32_t event) override { events.push_back(event); }
        std::vector<std::uint32_t> events;
    } subscriber;
    lines.subscribe(&subscriber);

    tvx::Object3D parent;
    parent.set_local_position({5.0f, 0.0f, 0.0f});
    lines.link(&parent);
    lines.set_local_position({0.0f, 2.0f, 0.0f});
    // Updating the parent also refreshes the linked child: (5, 0, 0) plus the local (0, 2, 0)
    // gives (5, 2, 0).
    parent.update_tree();
    EXPECT_EQ(lines.world.translation(), (Vector3{5.0f, 2.0f, 0.0f}));
    EXPECT_EQ(lines.parameters().transform()->world_matrix(), lines.world);
    EXPECT_TRUE(subscriber.events.empty());
    // The parent and the subscriber are declared after the lines and so are destroyed before them.
    // Both ties are cut here, so the line object is not left with pointers to destroyed objects.
    lines.unlink();
    lines.unsubscribe(&subscriber);
}

// The global line objects are the shared debug-line targets of the same
// indices, so that code below the renderer draws into them; indices beyond
// them answer null and are not kept.
TEST(LineObject, GlobalLineObjectsAreTheSharedDebugLines)
{
    tvx::make_global_line_objects();
    for (std::uint32_t index = 0; index < 5; ++index) {
        ASSERT_NE(tvx::global_line_object(index), nullptr);
        // The cast makes both sides pointers to the same base, so the comparison asks whether they
        // are one object.
        EXPECT_EQ(tvx::debug_lines(index), static_cast<tvx::DebugLines*>(tvx::global_line_object(index)));
    }
    // Five targets exist, with indices 0 to 4. Setting index 5 has no effect, even with a valid
    // object.
    tvx::set_debug_lines(5, tvx::global_line_object(0));
    EXPECT_EQ(tvx::debug_lines(5), nullptr);
    // A line added through the shared interface must appear in the renderer's object, and clearing
    // through it must empty that object.
    tvx::DebugLines& shared = *tvx::debug_lines(0);
    shared.add_line({0, 0, 0}, {1, 0, 0}, 0xFFFFFFFFu);
    EXPECT_EQ(tvx::global_line_object(0)->vertices().size(), 2u);
    shared.clear();
    EXPECT_TRUE(tvx::global_line_object(0)->vertices().empty());
}

// The global line objects outlive a render system; one that follows draws
// them with its own templates, not the freed ones of the system before,
// whatever their revision numbers.
TEST(LineObject, GlobalLinesDrawWithTheTemplatesOfTheSystemOfTheMoment)
{
    // Lives outside the loop, so the same device serves both render systems.
    tvx::RecordingRenderDevice device;
    // The system is destroyed at the end of each pass while the line object stays. The second pass
    // would therefore expose a template pointer kept from the first.
    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE(run);
        tvx::RenderSystem system;
        system.device_holder().set_device(&device);
        LineObject3D& lines = *tvx::global_line_object(0);
        lines.add_line({0, 0, 0}, {1, 0, 0}, 0xff00ff00);
        device.begin_scene();
        lines.render(device);
        device.end_scene();
        const auto& draws = device.last_frame_draws(LineObject3D::line_layer);
        ASSERT_EQ(draws.size(), 1u);
        EXPECT_EQ(draws[0].render_template, system.find_template(tvx::script::idstring("LineObject")));
        // The object outlives the pass, so its lines would otherwise carry over into the next one.
        lines.clear();
        // Detaches the device before this pass's system is destroyed.
        system.device_holder().set_device(nullptr);
    }
}
