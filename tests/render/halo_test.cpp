/*
 * Draws single halos into a recording device and reads back what was recorded. Each test places a
 * halo, draws one frame and then examines the additive layer's draw list, the halo's drawing
 * matrix or the recorded vertex bytes. The fixture links device, settings and camera, so a test
 * that changes the camera affects the next frame without further wiring. A halo that is culled
 * shows up as an empty draw list, not as an error.
 */
#include "render/halo.h"
#include "render/recording_render_device.h"
#include "render/render_system.h"
#include "scene/camera.h"
#include "scene/support/test_objects.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

using scene_test::bytes_of;
using scene_test::read_archive;
using scene_test::write_archive;
using tvx::Halo;
using tvx::Vector3;
using tvx::script::idstring;

namespace {

// A render system with the recording device and a camera at (0, 0, 10)
// looking down -Z.
class HaloTest : public ::testing::Test
{
  protected:
    HaloTest()
    {
        device.set_render_settings(&settings);
        camera.set_local_position({0, 0, 10});
        camera.update_tree();
        settings.camera = &camera;
    }

    // Draws the halo as the sole object of a complete frame. The result is a reference, so read it
    // before another frame is drawn.
    const std::vector<tvx::RecordingRenderDevice::RecordedDraw>& draw_frame(Halo& halo)
    {
        device.begin_scene();
        halo.render(device);
        device.end_scene();
        return device.last_frame_draws(tvx::render_layer::additive);
    }

    // The new local position reaches the world matrix through the tree update, so both calls must
    // come before the draw.
    void place(Halo& halo, const Vector3& p)
    {
        halo.set_local_position(p);
        halo.update_tree();
    }

    // Declared first, so it is constructed before the other members and destroyed after them.
    tvx::RenderSystem system;
    tvx::RecordingRenderDevice device;
    tvx::RenderSettings settings;
    tvx::Camera camera;
};

} // namespace

TEST_F(HaloTest, AtomAndSquare)
{
    Halo halo;
    halo.size = 2.0f;
    place(halo, {1, 2, -5});
    const auto& draws = draw_frame(halo);
    ASSERT_EQ(draws.size(), 1u);
    const auto& draw = draws[0];
    EXPECT_FALSE(draw.indexed);
    EXPECT_EQ(draw.primitive_kind, 4u);
    EXPECT_EQ(draw.primitive_count, 2u);
    EXPECT_EQ(draw.render_template, system.find_template(idstring("Halo")));
    // The depth is measured along the view direction: from z 10 to z -5 is 15. The straight
    // distance, which includes the offsets 1 and 2, would be about 15.17.
    EXPECT_FLOAT_EQ(draw.sort_depth, 15.0f);
    ASSERT_EQ(draw.geometry.size(), 1u);
    // Compared by address: the draw refers to the shared square, and the halo's size and place
    // come from the matrix alone.
    EXPECT_EQ(draw.geometry[0], &Halo::square());

    const auto* buffer = device.geometry_buffer(&Halo::square());
    ASSERT_NE(buffer, nullptr);
    EXPECT_EQ(buffer->channels, (tvx::ChannelList{{3, 1}, {2, 7}}));
    // Each row is x, y, z, u, v. The v coordinate runs against y, so the corners at y = 1 have v =
    // 0.
    const float expected[4][5] = {{-1, -1, 0, 0, 1}, {1, -1, 0, 1, 1}, {-1, 1, 0, 0, 0}, {1, 1, 0, 1, 0}};
    ASSERT_EQ(buffer->bytes.size(), sizeof expected);
    EXPECT_EQ(std::memcmp(buffer->bytes.data(), expected, sizeof expected), 0);

    // Blend one / one, depth tested but not written, no culling.
    tvx::RasterizerSP* rasterizer = halo.parameters().rasterizer();
    EXPECT_EQ(rasterizer->source_blend(), 1u);
    EXPECT_EQ(rasterizer->destination_blend(), 1u);
    EXPECT_EQ(rasterizer->depth_mode(), 1u);
    EXPECT_EQ(rasterizer->cull_mode(), 0u);

    // The drawing matrix: the camera's axes times the size, then P.
    const tvx::Matrix4& m = halo.parameters().transform()->world_matrix();
    // The camera is not rotated, so its axes are the unit vectors and size 2 fills the diagonal.
    // Corners at -1 and 1 then lie 2 from the centre, which makes the square 4 wide.
    EXPECT_EQ(m.row(0), (Vector3{2, 0, 0}));
    EXPECT_EQ(m.row(1), (Vector3{0, 2, 0}));
    EXPECT_EQ(m.row(2), (Vector3{0, 0, 2}));
    EXPECT_EQ(m.row(3), (Vector3{1, 2, -5}));
    EXPECT_EQ(m(3, 3), 1.0f);
    // An address comparison: the transform hands out the camera's own view matrix, not a copy.
    EXPECT_EQ(&halo.parameters().transform()->view_matrix(), &camera.view);
}

TEST_F(HaloTest, TurningTheCameraTurnsTheSquare)
{
    Halo halo;
    halo.size = 0.5f;
    place(halo, {0, 0, 0});
    // A quarter turn about Y: the camera at (10, 0, 0) looks down -X.
    tvx::GQuat q;
    // A quaternion holds half the angle, so 0.7853982 (a quarter of pi) gives a turn of half pi.
    q.x = 0.0f;
    q.y = std::sin(0.7853982f);
    q.z = 0.0f;
    q.w = std::cos(0.7853982f);
    camera.local.set_rotation_translation(q, {10, 0, 0});
    // The local matrix was written directly, so the camera is marked dirty by hand before the
    // update.
    camera.dirty = true;
    camera.update_tree();
    ASSERT_EQ(draw_frame(halo).size(), 1u);
    const tvx::Matrix4& m = halo.parameters().drawing_matrix;
    const Vector3 x = camera.world.row(0) * 0.5f;
    EXPECT_NEAR(m(0, 0), x.x, 1e-6f);
    EXPECT_NEAR(m(0, 2), x.z, 1e-6f);
    // After the turn the camera's Z axis lies along world X, so the size appears in this element.
    // Its sign is left open.
    EXPECT_NEAR(std::fabs(m(2, 0)), 0.5f, 1e-6f);
    // Moving the camera away leaves the world size alone.
    camera.local.set_rotation_translation(q, {100, 0, 0});
    camera.dirty = true;
    camera.update_tree();
    ASSERT_EQ(draw_frame(halo).size(), 1u);
    EXPECT_NEAR(halo.parameters().drawing_matrix.row(0).length(), 0.5f, 1e-6f);
}

TEST_F(HaloTest, SizeAndFrustumDecideWhetherItIsDrawn)
{
    // This plane's normal points into the view volume. The start point, 100 units ahead of the
    // plane's own point, is moved along the normal until it lies on the plane.
    const tvx::Plane& right = camera.view_volume[tvx::Camera::right_plane];
    // A point on the right plane, well inside the near and far planes.
    const Vector3 on_plane =
        right.point + Vector3{0, 0, -100} - right.normal * (Vector3{0, 0, -100}.dot(right.normal));
    // The distances in the cases are measured from this point, so they mean nothing unless it lies
    // on the plane.
    ASSERT_NEAR((on_plane - right.point).dot(right.normal), 0.0f, 1e-3f);
    struct Case
    {
        const char* what;
        float size;
        // Distance of the centre beyond the right plane; -10 is 10 units inside.
        float outside;
        bool drawn;
    };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float infinity = std::numeric_limits<float>::infinity();
    // A halo is drawn when its size is finite and not zero, and the centre's distance outside is
    // less than the size. With size 1, 0.9 passes and 1.1 fails; with size -1, -1.1 passes and
    // -0.9 fails. The first five cases lie well inside, so only their size can reject them.
    const Case cases[] = {
        {"size 0", 0.0f, -10.0f, false},
        {"size -0", -0.0f, -10.0f, false},
        {"size not a number", nan, -10.0f, false},
        {"infinite size", infinity, -10.0f, false},
        {"negative infinite size", -infinity, -10.0f, false},
        {"inside", 1.0f, -10.0f, true},
        {"outside by less than the size", 1.0f, 0.9f, true},
        {"outside by more than the size", 1.0f, 1.1f, false},
        // A negative size is a margin the centre must keep inside.
        {"negative size, well inside", -1.0f, -10.0f, true},
        {"negative size, inside by more than its magnitude", -1.0f, -1.1f, true},
        {"negative size, inside by less than its magnitude", -1.0f, -0.9f, false},
        {"negative size, outside", -1.0f, 0.5f, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Halo halo;
        halo.size = c.size;
        place(halo, on_plane - right.normal * c.outside);
        EXPECT_EQ(draw_frame(halo).size(), c.drawn ? 1u : 0u);
    }
}

TEST_F(HaloTest, LoadedHalo)
{
    Halo halo;
    halo.name = idstring("glow");
    halo.size = 3.5f;
    halo.stored_word = 77;
    // Differs from the default of 1, so the check after loading can tell a factor that was not
    // stored from one that was.
    halo.source_blend = 4;
    tvx::Archive out = write_archive();
    tvx::ObjectDatabaseWriter::save_content(out, std::vector<const tvx::PersistentObject*>{&halo});
    std::vector<std::uint8_t> bytes = bytes_of(out);
    {
        tvx::Archive in = read_archive(bytes, "halo.tarvex");
        tvx::ObjectDatabase database;
        database.load_content(in);
        ASSERT_EQ(database.objects.size(), 1u);
        auto* loaded = dynamic_cast<Halo*>(database.objects[0]);
        ASSERT_NE(loaded, nullptr);
        EXPECT_EQ(loaded->size, 3.5f);
        EXPECT_EQ(loaded->stored_word, 77u);
        // Blend factors are not stored: a loaded halo adds.
        EXPECT_EQ(loaded->source_blend, 1u);
        EXPECT_EQ(loaded->destination_blend, 1u);
        place(*loaded, {0, 0, 0});
        EXPECT_EQ(draw_frame(*loaded).size(), 1u);
    }
    // A payload without its size is refused with the object's name for it.
    std::uint32_t payload = 0;
    // The word at byte 12 is the payload length. It is lowered by the same 4 bytes that are cut
    // from the end, so length and data still agree and the failure comes from reading the halo
    // itself.
    std::memcpy(&payload, bytes.data() + 12, 4);
    payload -= 4;
    std::memcpy(bytes.data() + 12, &payload, 4);
    bytes.resize(bytes.size() - 4);
    tvx::Archive in = read_archive(bytes, "short.tarvex");
    tvx::ObjectDatabase database;
    try {
        database.load_content(in);
        FAIL() << "a short payload was read";
    } catch (const std::exception& e) {
        EXPECT_NE(std::string(e.what()).find("Halo"), std::string::npos) << e.what();
    }
}

// A negative size draws the square of twice its magnitude through the
// centre, turned half a turn: every corner of the unit square lands on the
// opposite corner, with its own texture coordinates.
TEST_F(HaloTest, NegativeSizeDrawsTheTurnedSquare)
{
    Halo halo;
    halo.size = -1.5f;
    place(halo, {1, 2, -5});
    const auto& draws = draw_frame(halo);
    ASSERT_EQ(draws.size(), 1u);
    EXPECT_FLOAT_EQ(draws[0].sort_depth, 15.0f);
    ASSERT_EQ(draws[0].geometry.size(), 1u);
    const auto* buffer = device.geometry_buffer(draws[0].geometry[0]);
    ASSERT_NE(buffer, nullptr);
    ASSERT_EQ(buffer->bytes.size(), 4u * 20u);
    const tvx::Matrix4& m = draws[0].parameters->transform()->world_matrix();
    EXPECT_EQ(m.row(0), (Vector3{-1.5f, 0, 0}));
    EXPECT_EQ(m.row(1), (Vector3{0, -1.5f, 0}));
    // The third row changes sign too, but the square's vertices have z = 0, so only the first two
    // rows move them. Negating both x and y is a half turn within the plane.
    EXPECT_EQ(m.row(2), (Vector3{0, 0, -1.5f}));
    EXPECT_EQ(m.row(3), (Vector3{1, 2, -5}));
    EXPECT_EQ(m(0, 3), 0.0f);
    EXPECT_EQ(m(3, 3), 1.0f);
    struct Corner
    {
        Vector3 position;
        float u, v;
    };
    // Vertex 0 is (-1, -1) with u, v = 0, 1. Times -1.5 and moved by (1, 2) it lands at (2.5,
    // 3.5), where the positive size would put vertex 3.
    const Corner expected[4] = {
        {{2.5f, 3.5f, -5}, 0, 1},
        {{-0.5f, 3.5f, -5}, 1, 1},
        {{2.5f, 0.5f, -5}, 0, 0},
        {{-0.5f, 0.5f, -5}, 1, 0},
    };
    for (int i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        float vertex[5];
        std::memcpy(vertex, buffer->bytes.data() + 20 * i, sizeof vertex);
        EXPECT_EQ(m.transform_point({vertex[0], vertex[1], vertex[2]}), expected[i].position);
        EXPECT_EQ(vertex[3], expected[i].u);
        EXPECT_EQ(vertex[4], expected[i].v);
    }
}
