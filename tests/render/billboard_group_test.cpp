/*
 * Checks what a billboard group hands to the renderer, at two levels. The corner and range tests
 * call the group's producers directly and read the raw vertex and index memory back, while the
 * draw tests put a render between the begin and end of a scene and inspect the draws the device
 * recorded in the transparent layer. The tests share a fixture that places a camera before the
 * test body runs, because camera-facing corners and sort depths are worked out from it. The
 * loading tests write groups to an archive, in two cases alter its bytes, and read it back through
 * an object database that depends on the fixture's factory.
 */
#include "render/billboard_group.h"
#include "render/recording_render_device.h"
#include "render/render_system.h"
#include "scene/camera.h"
#include "scene/support/test_objects.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

using scene_test::bytes_of;
using scene_test::read_archive;
using scene_test::write_archive;
using tvx::BillboardGroup;
using tvx::Vector3;
using tvx::script::idstring;

namespace {

using Billboard = BillboardGroup::Billboard;

// One vertex unpacked from its 24 bytes: position in bytes 0 to 11, colour in 12 to 15, then the
// two texture coordinates.
struct BillboardVertexRead
{
    Vector3 position;
    std::uint32_t colour;
    float u, v;
};

// Copies field by field, so neither the alignment of the byte buffer nor the layout of the struct
// matters. Vertex 3 starts at byte 72. The index is not checked: the buffer must hold at least
// (index + 1) * 24 bytes.
BillboardVertexRead billboard_vertex_at(const std::vector<std::uint8_t>& bytes, std::size_t index)
{
    BillboardVertexRead out;
    std::memcpy(&out.position, bytes.data() + index * 24, 12);
    std::memcpy(&out.colour, bytes.data() + index * 24 + 12, 4);
    std::memcpy(&out.u, bytes.data() + index * 24 + 16, 4);
    std::memcpy(&out.v, bytes.data() + index * 24 + 20, 4);
    return out;
}

void expect_near_vector(const Vector3& a, const Vector3& b, const char* what)
{
    // The label is added to the message of a failing comparison below, which otherwise would not
    // tell which vector was compared.
    SCOPED_TRACE(what);
    EXPECT_NEAR(a.x, b.x, 1e-5f);
    EXPECT_NEAR(a.y, b.y, 1e-5f);
    EXPECT_NEAR(a.z, b.z, 1e-5f);
}

// Pivot, normal and rotation keep their defaults. The range test depends on a default pivot of one
// half: a square of size 2 at x = 20 must begin at 19.
Billboard square_billboard(const Vector3& position, float size)
{
    Billboard b;
    b.position = position;
    b.width = size;
    b.height = size;
    b.texture_start[0] = 0.0f;
    b.texture_start[1] = 0.0f;
    b.texture_end[0] = 1.0f;
    b.texture_end[1] = 1.0f;
    // The corner test expects this word back unchanged in the vertices, so a swapped or dropped
    // channel would show.
    b.colour = 0x80ff0000;
    return b;
}

// A render system with the recording device and a camera at (0, 0, 10)
// looking down -Z (X right, Y up).
class BillboardGroupTest : public ::testing::Test
{
  protected:
    // The camera's position is a local one until update_tree carries it into the world transform,
    // so the update has to follow the move.
    BillboardGroupTest()
    {
        device.set_render_settings(&settings);
        camera.set_local_position({0, 0, 10});
        camera.update_tree();
        settings.camera = &camera;
    }

    // Draws the group as a frame of its own. The reference points into the device's record of the
    // last frame, so finish reading it before drawing again.
    const std::vector<tvx::RecordingRenderDevice::RecordedDraw>& draw_frame(BillboardGroup& group)
    {
        device.begin_scene();
        group.render(device);
        device.end_scene();
        return device.last_frame_draws(tvx::render_layer::transparent);
    }

    // The four corners of billboard `index` as the group's producer writes
    // them.
    std::vector<BillboardVertexRead> corners(BillboardGroup& group, std::size_t index)
    {
        // A billboard takes 4 vertices of 24 bytes, hence 96. The buffer spans the whole list so
        // that vertices can be found by their absolute number: billboard 1 starts at vertex 4,
        // byte 96.
        std::vector<std::uint8_t> bytes(group.billboards.size() * 96, 0);
        group.geometry()->produce(bytes.data(), 0, std::uint32_t(group.billboards.size() * 4));
        std::vector<BillboardVertexRead> out;
        // For an unturned camera-facing quad the order is upper left, upper right, lower left,
        // lower right.
        for (std::size_t k = 0; k < 4; ++k)
            out.push_back(billboard_vertex_at(bytes, index * 4 + k));
        return out;
    }

    // Must stay ahead of the factory override, which takes this system's registry when it is
    // constructed. Members are destroyed in reverse, so the registry also outlives the override.
    tvx::RenderSystem system;
    // The engine makes groups in code and registers no factory for them;
    // the save and load tests read their streams with one of their own.
    tvx::ScopedFactoryOverride group_factory{system.registry(), tvx::type_ids::billboard_group,
                                             &tvx::persistent_factory<BillboardGroup>};
    tvx::RecordingRenderDevice device;
    tvx::RenderSettings settings;
    tvx::Camera camera;
};

} // namespace

// One group is switched through the kinds in turn, so a transform or depth mode left over from the
// previous kind would be caught as well.
TEST_F(BillboardGroupTest, AtomAndFacetsPerAlgorithm)
{
    struct Case
    {
        std::uint32_t kind;
        const char* name;
        // True for kind 4 alone, which needs its own transform type and depth mode 0 where the
        // other kinds have 1.
        bool screen;
    };
    const Case cases[] = {
        {0, "BillboardGroup_Viewpoint", false},    {1, "BillboardGroup_AxialZ", false},
        {2, "BillboardGroup_AxialLocked", false},  {3, "BillboardGroup_AxialFacing", false},
        {4, "BillboardGroup_ScreenAligned", true},
    };
    BillboardGroup group(0);
    group.billboards.push_back(square_billboard({0, 0, 0}, 2));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        group.set_algorithm(c.kind);
        ASSERT_EQ(group.atom.geometry.size(), 1u);
        // The atom has to refer to the group's current producer; one left from the previous kind
        // would draw the old corners.
        EXPECT_EQ(group.atom.geometry[0], group.geometry());
        EXPECT_EQ(group.geometry()->type_id(), tvx::type_ids::billboard_geometry);
        tvx::TransformSP* transform = group.parameters().transform();
        ASSERT_NE(transform, nullptr);
        EXPECT_EQ(dynamic_cast<tvx::ScreenAlignedBillboardTransform*>(transform) != nullptr, c.screen);
        EXPECT_EQ(group.parameters().rasterizer()->depth_mode(), c.screen ? 0u : 1u);
        EXPECT_EQ(group.parameters().rasterizer()->cull_mode(), 0u);
        EXPECT_EQ(group.parameters().exponential_fog(), nullptr);

        const auto& draws = draw_frame(group);
        ASSERT_EQ(draws.size(), 1u);
        EXPECT_EQ(draws[0].name, idstring(c.name));
        EXPECT_TRUE(draws[0].indexed);
        EXPECT_EQ(draws[0].primitive_kind, 3u);
        EXPECT_EQ(draws[0].primitive_count, 2u);
        EXPECT_EQ(draws[0].vertex_count, 4u);
        EXPECT_EQ(draws[0].render_template, system.find_template(idstring("Halo")));
        // Two triangles share the edge from vertex 1 to vertex 2. Listing the second as 2, 1, 3
        // gives it the same winding as the first.
        EXPECT_EQ(draws[0].dynamic_indices, (std::vector<std::uint16_t>{0, 1, 2, 2, 1, 3}));
        // One billboard: 4 vertices of 24 bytes.
        EXPECT_EQ(draws[0].dynamic_vertices.at(0).size(), 96u);
    }
    // A kind outside 0-4 leaves the group without producer: nothing drawn.
    group.set_algorithm(9);
    EXPECT_TRUE(group.atom.geometry.empty());
    EXPECT_EQ(group.parameters().transform(), nullptr);
    EXPECT_TRUE(draw_frame(group).empty());
    group.set_algorithm(1);
    // The billboard list survived the invalid kind, so choosing a valid one is enough to draw
    // again.
    EXPECT_EQ(draw_frame(group).size(), 1u);
}

// Places a single billboard of side 2 per case and compares its corners with hand-worked ones.
// With W the width direction and H the height direction, corner 0 is position - pivot[0] * 2W -
// pivot[1] * 2H; corner 1 adds 2W, corner 2 adds 2H and corner 3 adds both. For pivot 1 with W =
// (1, 0, 0) and H = (0, -1, 0), corner 0 is (-2, 2, 0).
TEST_F(BillboardGroupTest, CornersPerAlgorithm)
{
    // Camera at (0, 0, 10), looking down -Z: X = (1, 0, 0), Y = (0, 1, 0).
    struct Case
    {
        const char* what;
        std::uint32_t kind;
        Vector3 position;
        Vector3 normal;
        // In radians, turning W and H within the plane of the quad.
        float rotation;
        float pivot[2];
        Vector3 corner[4];
    };
    // Half the side of 2, the distance from a centred pivot to an edge.
    const float h = 1.0f;
    // In the two normal facing cases S serves as H and is not brought to unit length, so a tilted
    // normal changes the size of the quad: near X its half width is 0.905, not 1.
    const Case cases[] = {
        {"camera facing",
         0,
         {0, 0, 0},
         {},
         0.0f,
         {0.5f, 0.5f},
         {{-h, h, 0}, {h, h, 0}, {-h, -h, 0}, {h, -h, 0}}},
        {"camera facing, pivot 0",
         0,
         {0, 0, 0},
         {},
         0.0f,
         {0, 0},
         {{0, 0, 0}, {2, 0, 0}, {0, -2, 0}, {2, -2, 0}}},
        {"camera facing, pivot 1",
         0,
         {0, 0, 0},
         {},
         0.0f,
         {1, 1},
         {{-2, 2, 0}, {0, 2, 0}, {-2, 0, 0}, {0, 0, 0}}},
        {"camera facing, quarter turn",
         0,
         {0, 0, 0},
         {},
         1.5707964f,
         {0.5f, 0.5f},
         // W = H0 = (0, -1, 0), H = -W0 = (-1, 0, 0).
         {{1, 1, 0}, {1, -1, 0}, {-1, 1, 0}, {-1, -1, 0}}},
        {"axial Z", 1, {0, 0, 0}, {}, 0.0f, {0.5f, 0.5f}, {{-h, 0, h}, {h, 0, h}, {-h, 0, -h}, {h, 0, -h}}},
        // d = (0, 0, 1), n = (0, 1, 0): W = n x d = (1, 0, 0), H = -n.
        {"normal locked",
         2,
         {0, 0, 0},
         {0, 1, 0},
         0.0f,
         {0.5f, 0.5f},
         {{-h, h, 0}, {h, h, 0}, {-h, -h, 0}, {h, -h, 0}}},
        // At the camera d is zero: the quad is a line along the normal.
        {"normal locked at the eye",
         2,
         {0, 0, 10},
         {0, 1, 0},
         0.0f,
         {0.5f, 0.5f},
         {{0, h, 10}, {0, h, 10}, {0, -h, 10}, {0, -h, 10}}},
        // n = (0, 0, 1): S = n x X = (0, 1, 0), W = n x S = (-1, 0, 0).
        {"normal facing",
         3,
         {0, 0, 0},
         {0, 0, 1},
         0.0f,
         {0.5f, 0.5f},
         {{h, -h, 0}, {-h, -h, 0}, {h, h, 0}, {-h, h, 0}}},
        // Near X: S = n x Z = (0.05, -0.95, 0); W = n x S = (0, 0, -0.905).
        {"normal facing near X",
         3,
         {0, 0, 0},
         {0.95f, 0.05f, 0},
         0.0f,
         {0.5f, 0.5f},
         {{-0.05f, 0.95f, 0.905f},
          {-0.05f, 0.95f, -0.905f},
          {0.05f, -0.95f, 0.905f},
          {0.05f, -0.95f, -0.905f}}},
        {"screen aligned",
         4,
         {0, 0, 0},
         {},
         0.0f,
         {0.5f, 0.5f},
         {{-h, h, 0}, {h, h, 0}, {-h, -h, 0}, {h, -h, 0}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The kind goes in through the constructor here, which must set up the producer just as
        // set_algorithm does.
        BillboardGroup group(c.kind);
        Billboard b = square_billboard(c.position, 2.0f);
        b.normal = c.normal;
        b.rotation = c.rotation;
        b.pivot[0] = c.pivot[0];
        b.pivot[1] = c.pivot[1];
        group.billboards = {b};
        const auto got = corners(group, 0);
        for (int k = 0; k < 4; ++k) {
            expect_near_vector(got[k].position, c.corner[k], "corner");
            EXPECT_EQ(got[k].colour, 0x80ff0000u);
        }
        // u runs from texture_start to texture_end along W and v along H, so corner 1 has u = 1
        // and corners 2 and 3 have v = 1.
        EXPECT_EQ(got[0].u, 0.0f);
        EXPECT_EQ(got[1].u, 1.0f);
        EXPECT_EQ(got[2].v, 1.0f);
        EXPECT_EQ(got[3].v, 1.0f);
    }
    // A normal of (0.85, 0, 0.5) is not near X: S = n x X = (0, 0.5, 0).
    BillboardGroup facing(3);
    Billboard b = square_billboard({0, 0, 0}, 2.0f);
    // Together with the 0.95 case this brackets the limit for a normal near X: 0.95 takes the side
    // from Z, 0.85 from X.
    b.normal = {0.85f, 0.0f, 0.5f};
    facing.billboards = {b};
    // Corner 2 minus corner 0 is the height times S: 2 * (0, 0.5, 0) = (0, 1, 0). A side taken
    // from Z would be (0, -0.85, 0) and give (0, -1.7, 0).
    expect_near_vector(corners(facing, 0)[2].position - corners(facing, 0)[0].position, {0, 1.0f, 0},
                       "x-based side");
    // A full turn gives the unturned corners up to rounding.
    BillboardGroup turned(0);
    // The billboard still carries the tilted normal, which must not affect a camera-facing quad.
    // The float nearest to a full turn has a sine slightly off zero, so the corner is compared
    // with a tolerance.
    b.rotation = 6.2831855f;
    turned.billboards = {b};
    expect_near_vector(corners(turned, 0)[0].position, {-1, 1, 0}, "full turn");
}

// The producers are called without a draw before them, so they have to work from the billboard
// list as it stands.
TEST_F(BillboardGroupTest, ProducersWriteOnlyTheRangeAsked)
{
    BillboardGroup group(0);
    for (int i = 0; i < 4; ++i)
        group.billboards.push_back(square_billboard({float(10 * i), 0, 0}, 2));
    // Vertices 8 to 15: billboards 2 and 3 only.
    std::vector<std::uint8_t> bytes(8 * 24 + 24, 0xAB);
    // Output starts at the beginning of the buffer whatever the first vertex is: vertex 8 lands at
    // byte 0. The last 24 bytes are a guard that must keep their fill.
    group.geometry()->produce(bytes.data(), 8, 8);
    EXPECT_FLOAT_EQ(billboard_vertex_at(bytes, 0).position.x, 19.0f);
    // Slot 4 holds vertex 12, corner 0 of billboard 3: 30 - 1 = 29.
    EXPECT_FLOAT_EQ(billboard_vertex_at(bytes, 4).position.x, 29.0f);
    EXPECT_EQ(bytes[8 * 24], 0xAB);
    // A range past the list writes nothing beyond it; a partial quad only
    // its vertices.
    std::vector<std::uint8_t> tail(10 * 24, 0xCD);
    // Vertices 14 to 23 are asked for, but four billboards end at vertex 15, so two are written.
    // They are the lower corners of billboard 3, at 30 - 1 and 30 + 1.
    group.geometry()->produce(tail.data(), 14, 10);
    EXPECT_FLOAT_EQ(billboard_vertex_at(tail, 0).position.x, 29.0f); // vertex 14
    EXPECT_FLOAT_EQ(billboard_vertex_at(tail, 1).position.x, 31.0f); // vertex 15
    EXPECT_EQ(tail[2 * 24], 0xCD);

    // Index fill from index 12, count 7: quad 2 (base 8) and the first
    // index of quad 3 (base 12), and not one index more.
    std::vector<std::uint16_t> indices(8, 0xFFFF);
    // Six indices make a quad, so index 12 opens quad 2, whose vertices start at 2 * 4 = 8. The
    // pattern 0, 1, 2, 2, 1, 3 is shifted by that base.
    group.indices().produce(indices.data(), 12, 7);
    EXPECT_EQ(indices, (std::vector<std::uint16_t>{8, 9, 10, 10, 9, 11, 12, 0xFFFF}));
    std::uint32_t kind = 0, count = 0;
    group.indices().description(kind, count);
    EXPECT_EQ(kind, 3u);
    // Four quads of six indices.
    EXPECT_EQ(count, 24u);
    EXPECT_EQ(group.indices().largest_count, 4u);
}

TEST_F(BillboardGroupTest, ListIsCutAndDistanceChosen)
{
    BillboardGroup group(0);
    EXPECT_TRUE(draw_frame(group).empty());
    // An empty group must leave the device untouched, not issue a draw of zero triangles.
    EXPECT_TRUE(device.events().empty());

    group.billboards.assign(16001, square_billboard({0, 0, 0}, 1));
    group.render(device);
    // Rendering shortens the caller's own list, so the extra billboard is gone for good. At 16000
    // quads the highest vertex number is 63999, which a 16-bit index can still hold.
    EXPECT_EQ(group.billboards.size(), 16000u);
    EXPECT_EQ(group.atom.primitive_count, 32000u);
    EXPECT_EQ(group.atom.vertex_count, 64000u);

    group.billboards.resize(1);
    group.set_local_position({0, 0, -5});
    group.update_tree();
    // The depth comes from world positions, so update_tree has to run first. The camera at z = 10
    // and the group at z = -5 are 15 apart.
    const float depth = draw_frame(group).at(0).sort_depth;
    EXPECT_FLOAT_EQ(depth, 15.0f);
    // A negative override is used as given; a value below zero does not mean that none is set.
    group.distance_override = -2.0f;
    EXPECT_FLOAT_EQ(draw_frame(group).at(0).sort_depth, -2.0f);
}

TEST_F(BillboardGroupTest, BlendModesAndTheirStoredCodes)
{
    struct Case
    {
        std::uint32_t mode;
        std::uint32_t source, destination;
    };
    // Mode 7 is outside the known modes and gets the factors of mode 0.
    const Case cases[] = {{0, 4, 5}, {1, 1, 5}, {2, 4, 1}, {3, 1, 1}, {7, 4, 5}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        BillboardGroup group(2);
        group.name = idstring("tops");
        group.set_blend_mode(c.mode);
        EXPECT_EQ(group.source_blend, c.source);
        EXPECT_EQ(group.destination_blend, c.destination);
        // The factors exist twice, in the group's fields and in the rasterizer settings used for
        // drawing, and set_blend_mode must keep the two in step.
        EXPECT_EQ(group.parameters().rasterizer()->source_blend(), c.source);

        tvx::Archive out = write_archive();
        // The factors are stored as a single code, so loading has to turn that code back into the
        // same pair.
        tvx::ObjectDatabaseWriter::save_content(out, std::vector<const tvx::PersistentObject*>{&group});
        tvx::Archive in = read_archive(bytes_of(out), "groups.tarvex");
        tvx::ObjectDatabase database;
        database.load_content(in);
        ASSERT_EQ(database.objects.size(), 1u);
        auto* loaded = dynamic_cast<BillboardGroup*>(database.objects[0]);
        ASSERT_NE(loaded, nullptr);
        EXPECT_EQ(loaded->source_blend, c.source);
        EXPECT_EQ(loaded->destination_blend, c.destination);
        // No texture was set, and the empty reference must load as null, not fail.
        EXPECT_EQ(loaded->texture, nullptr);
        EXPECT_EQ(loaded->atom.render_template, system.find_template(idstring("Halo")));
    }
}

TEST_F(BillboardGroupTest, ShortPayloadIsRefused)
{
    BillboardGroup group(0);
    group.name = idstring("short");
    tvx::Archive out = write_archive();
    tvx::ObjectDatabaseWriter::save_content(out, std::vector<const tvx::PersistentObject*>{&group});
    std::vector<std::uint8_t> bytes = bytes_of(out);
    // The record's payload size word lies 8 bytes into the record (after
    // the object count, type id and reference id): shrink the payload by
    // the blend code.
    std::uint32_t payload = 0;
    // The object count fills bytes 0 to 3 and the record starts at 4, so its size word is at byte
    // 12.
    std::memcpy(&payload, bytes.data() + 12, 4);
    payload -= 4;
    std::memcpy(bytes.data() + 12, &payload, 4);
    // The stream is cut by the same 4 bytes as the size word, so the two agree and it is the
    // group's own reading that comes up short.
    bytes.resize(bytes.size() - 4);
    tvx::Archive in = read_archive(bytes, "short.tarvex");
    tvx::ObjectDatabase database;
    try {
        database.load_content(in);
        FAIL() << "a short payload was read";
    } catch (const std::exception& e) {
        // The message has to name the class, so that a bad file can be traced to the kind of
        // record.
        EXPECT_NE(std::string(e.what()).find("BillboardGroup"), std::string::npos) << e.what();
    }
}

// Loading sets the atom up again and nothing more: the group already sits
// under its parent (joined when the reference was patched) and its world
// transform waits for the scene update. A group that is its own parent is
// refused.
TEST_F(BillboardGroupTest, AfterLoadSetsUpTheAtomOnly)
{
    tvx::Object3D holder;
    holder.name = idstring("holder");
    holder.set_local_position({5, 0, 0});
    BillboardGroup group(1);
    group.name = idstring("tops");
    group.set_local_position({0, 1, 0});
    group.link(&holder);
    tvx::Archive out = write_archive();
    // The order of saving is the order in database.objects, which the lookups by index 0 and 1
    // below depend on.
    tvx::ObjectDatabaseWriter::save_content(out, std::vector<const tvx::PersistentObject*>{&holder, &group});
    tvx::Archive in = read_archive(bytes_of(out), "tops.tarvex");
    tvx::ObjectDatabase database;
    database.load_content(in);
    ASSERT_EQ(database.objects.size(), 2u);
    auto* loaded_holder = dynamic_cast<tvx::Object3D*>(database.objects[0]);
    auto* loaded = dynamic_cast<BillboardGroup*>(database.objects[1]);
    ASSERT_NE(loaded, nullptr);
    EXPECT_EQ(loaded->parent, loaded_holder);
    EXPECT_EQ(loaded_holder->children, std::vector<tvx::Object3D*>{loaded});
    EXPECT_EQ(loaded->atom.render_template, system.find_template(idstring("Halo")));
    // The atom must point at the loaded group's own index producer, since the draw takes its
    // indices from there.
    EXPECT_EQ(loaded->atom.index_producer, &loaded->indices());
    ASSERT_EQ(loaded->atom.geometry.size(), 1u);
    // The holder's after_load placed the holder; the group is not placed yet.
    EXPECT_EQ(loaded_holder->world.translation(), (Vector3{5, 0, 0}));
    EXPECT_TRUE(loaded->dirty);
    EXPECT_EQ(loaded->world.translation(), (Vector3{0, 0, 0}));
    // Updating the parent reaches its children: (5, 0, 0) plus the group's local (0, 1, 0) gives
    // (5, 1, 0).
    loaded_holder->update_tree();
    EXPECT_EQ(loaded->world.translation(), (Vector3{5, 1, 0}));

    // The group's parent reference (the last word of the node's part, before
    // the texture reference and the blend code) made its own reference id.
    BillboardGroup alone(0);
    alone.name = idstring("self");
    tvx::Archive self_out = write_archive();
    tvx::ObjectDatabaseWriter::save_content(self_out, std::vector<const tvx::PersistentObject*>{&alone});
    std::vector<std::uint8_t> bytes = bytes_of(self_out);
    // Parent reference, texture reference and blend code are the last three words, so the parent
    // is 12 bytes from the end. Byte 8 holds the group's own reference id, after the object count
    // and type id.
    std::memcpy(bytes.data() + bytes.size() - 12, bytes.data() + 8, 4);
    tvx::Archive self_in = read_archive(bytes, "self.tarvex");
    tvx::ObjectDatabase self_database;
    try {
        self_database.load_content(self_in);
        FAIL() << "a group that is its own parent was read";
    } catch (const tvx::ErrorWithCStack& e) {
        EXPECT_NE(std::string(e.what()).find("the parents of object self form a loop in stream 'self.tarvex'"),
                  std::string::npos)
            << e.what();
    }
}

TEST_F(BillboardGroupTest, CloneKeepsListAndAlgorithm)
{
    BillboardGroup group(3);
    group.billboards = {square_billboard({1, 2, 3}, 4)};
    group.set_blend_mode(2);
    group.distance_override = 7.0f;
    std::unique_ptr<tvx::Clonable> copy(group.clone());
    auto* clone = dynamic_cast<BillboardGroup*>(copy.get());
    ASSERT_NE(clone, nullptr);
    EXPECT_EQ(clone->algorithm(), 3u);
    EXPECT_EQ(clone->billboards.size(), 1u);
    EXPECT_EQ(clone->destination_blend, 1u);
    EXPECT_EQ(clone->distance_override, 7.0f);
    ASSERT_EQ(clone->atom.geometry.size(), 1u);
    // A clone needs a producer of its own: one shared with the original would write the original's
    // billboards into the clone's draws.
    EXPECT_NE(clone->atom.geometry[0], group.atom.geometry[0]);
    EXPECT_EQ(clone->atom.index_producer, &clone->indices());
}

TEST_F(BillboardGroupTest, ANamedTemplateIsFoundAgainAfterTheTemplatesReload)
{
    const char* templates =
        "<tarvex_render_system><render_templates>"
        "<template name=\"Sparks\"><technique name=\"default\"><method name=\"GouraudDiffuseNoLight\"/>"
        "</technique></template></render_templates></tarvex_render_system>";
    // The template has to be loaded before the group is given its name, because an unknown name
    // leaves the atom without a template.
    system.database().load_text(templates, "sparks.xml", false);
    BillboardGroup group(0);
    group.billboards.push_back(square_billboard({0, 0, 0}, 2));
    group.set_render_template(idstring("Sparks"));
    ASSERT_NE(system.find_template(idstring("Sparks")), nullptr);
    EXPECT_EQ(draw_frame(group)[0].render_template, system.find_template(idstring("Sparks")));

    // Loading another document rebuilds every template record.
    system.database().load_text(
        "<tarvex_render_system><render_templates></render_templates></tarvex_render_system>", "more.xml",
        false);
    // The group is not touched between the reload and this draw, so the template must be found
    // again through the stored name. The result is compared with a fresh lookup, not with a
    // pointer taken before the reload.
    const auto& draws = draw_frame(group);
    ASSERT_EQ(draws.size(), 1u);
    EXPECT_EQ(draws[0].render_template, system.find_template(idstring("Sparks")));
    EXPECT_EQ(group.render_template_name(), idstring("Sparks"));

    // A name the render system does not know leaves the group without one.
    group.set_render_template(idstring("NoSuchTemplate"));
    EXPECT_EQ(group.atom.render_template, nullptr);
}
