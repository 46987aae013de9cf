/*
 * Checks that a group draws many copies of one model as a single draw call with its own vertex and
 * index data. The fixture builds a model and keeps it alive, and the tests attach sets of matrices
 * to a group made from it. One frame is then rendered into the recording device, whose draw list
 * and buffers are compared with values worked out here. The group keeps pointers to the attached
 * sets, so a set has to stay at its address while it is attached.
 */
#include "render/model.h"
#include "render/model_builder.h"
#include "render/model_instance_group.h"
#include "render/recording_render_device.h"
#include "render/render_system.h"
#include "render/support/closed_meshes.h"
#include "scene/geometry.h"

#include <gtest/gtest.h>

#include <cstring>
#include <numeric>

using tvx::Matrix4;
using tvx::ModelInstanceGroup;
using tvx::Vector3;

namespace {

// A strip of `quads` quads: 4 vertices and 6 indices each.
tvx::ModelDescription group_strip(std::uint32_t quads)
{
    tvx::ModelDescription d;
    d.name = "strip";
    for (std::uint32_t q = 0; q < quads; ++q) {
        for (const Vector3& p : {Vector3{float(q), 0, 0}, Vector3{q + 1.0f, 0, 0}, Vector3{q + 1.0f, 1, 0},
                                 Vector3{float(q), 1, 0}})
            d.positions.push_back(p);
        for (std::uint16_t i : {0, 1, 2, 0, 2, 3})
            d.indices.push_back(std::uint16_t(4 * q + i));
    }
    d.materials = {"leaf"};
    // The one part reads first index, triangle count, first vertex, vertex count, material index.
    // 50 quads give {0, 100, 0, 200, 0}.
    d.parts = {{0, 2 * quads, 0, 4 * quads, 0}};
    return d;
}

Matrix4 translation(float x, float y, float z)
{
    Matrix4 m;
    m.set_translation({x, y, z});
    return m;
}

class InstanceGroupTest : public ::testing::Test
{
  protected:
    tvx::Model& make_model(const tvx::ModelDescription& d)
    {
        // The result is stored in the fixture, so the returned reference holds until the next
        // call. A group made from the model must be finished with by then.
        built = tvx::build_model(d);
        // Both CPU copies are kept, so vertices and indices stay readable after an upload.
        built.geometry->drop_cpu_copy = 0;
        built.topology->drop_cpu_copy = 0;
        return *built.model;
    }
    const std::vector<tvx::RecordingRenderDevice::RecordedDraw>& frame(ModelInstanceGroup& group)
    {
        device.begin_scene();
        group.render(device);
        device.end_scene();
        return device.last_frame_draws(1);
    }

    tvx::RenderSystem system;
    tvx::RecordingRenderDevice device;
    tvx::BuiltModel built;
};

} // namespace

// The instances drawn are the first N matrices in set order, N capped so
// that N times the index count stays below 65536.
TEST_F(InstanceGroupTest, DrawsTheAttachedInstancesUpTheSixteenBitLimit)
{
    struct Case
    {
        std::uint32_t quads;
        std::vector<std::size_t> sets;
        std::uint32_t expected;
    };
    // In the first case 250 instances are attached and 218 are drawn: 218 x 300 = 65400 fits,
    // while 219 x 300 = 65700 would not.
    const Case cases[] = {
        {50, {50, 50, 50, 50, 50}, 218}, // 300 indices: 75000 reaches 65536
        {1, {2, 0, 3}, 5},
        {1, {}, 0},
        {1, {0, 0}, 0},
        {10, {1092}, 1092}, // 60 x 1092 = 65520
        {10, {1093}, 1092}, // 65580 reaches the limit
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.quads * 1000 + c.sets.size());
        tvx::Model& model = make_model(group_strip(c.quads));
        ModelInstanceGroup group(model);
        std::vector<ModelInstanceGroup::InstanceSet> sets;
        for (std::size_t size : c.sets) {
            ModelInstanceGroup::InstanceSet set;
            // The matrix tells set and place apart: the second instance of the third set moves by
            // (2, 1, 0).
            for (std::size_t i = 0; i < size; ++i)
                set.push_back(translation(float(sets.size()), float(i), 0));
            sets.push_back(set);
        }
        // Pointers are taken in a second loop, once the outer vector has stopped growing. Taken
        // earlier, a reallocation would leave them dangling.
        for (const auto& set : sets)
            group.add_instances(&set);
        EXPECT_EQ(group.instance_count(), c.expected);
        const auto& draws = frame(group);
        if (c.expected == 0) {
            EXPECT_TRUE(draws.empty());
            continue;
        }
        ASSERT_EQ(draws.size(), 1u);
        // Vertices and indices of one copy. 50 quads give 200 and 300, so 218 instances make 43600
        // vertices and 21800 triangles.
        const std::uint32_t v = 4 * c.quads, l = 6 * c.quads;
        EXPECT_EQ(draws[0].primitive_count, l * c.expected / 3);
        EXPECT_EQ(draws[0].vertex_count, v * c.expected);
        EXPECT_EQ(draws[0].name, tvx::script::idstring("ModelInstanceGroup"));
        // Indices: the copy once per instance, offset to its vertices.
        const std::vector<std::uint16_t>& indices = draws[0].dynamic_indices;
        ASSERT_EQ(indices.size(), std::size_t(l) * c.expected);
        const std::vector<std::uint16_t> source = group_strip(c.quads).indices;
        // With 50 quads, index 307 is entry 7 of copy 1: the source holds 5 there, so 205 is
        // expected.
        for (std::size_t i = 0; i < indices.size(); ++i)
            ASSERT_EQ(indices[i], source[i % l] + (i / l) * v);
        // Vertices: instance k is the copy moved by its matrix; the last
        // instance drawn is the cap's, in set order.
        const auto* vertices = device.geometry_buffer(&group.geometry_producer);
        ASSERT_NE(vertices, nullptr);
        // The vertex size follows from the buffer's length, so the test depends only on positions
        // coming first in a vertex.
        const std::size_t stride = vertices->bytes.size() / (std::size_t(v) * c.expected);
        std::uint32_t k = 0;
        for (std::size_t s = 0; s < sets.size(); ++s)
            for (std::size_t i = 0; i < sets[s].size() && k < c.expected; ++i, ++k) {
                // Vertex 2 of a copy is the corner (1, 1, 0), so instance i of set s must put it
                // at (1 + s, 1 + i, 0). k counts across the sets and stops at the cap.
                Vector3 p;
                std::memcpy(&p, vertices->bytes.data() + (std::size_t(k) * v + 2) * stride, 12);
                EXPECT_EQ(p, (Vector3{1.0f + s, 1.0f + i, 0}));
            }
    }
}

// Positions follow the whole matrix, normals only its rotation; other
// channels are copied.
TEST_F(InstanceGroupTest, NormalsTurnWithTheInstanceButDoNotMove)
{
    tvx::Model& model = make_model(render_test::cube());
    // A producer that hands the accessor interleaved vertices with normals
    // and tangents.
    tvx::InterleavedArchiveGP producer;
    // Three channels of three floats and one of two make 11 floats, 44 bytes: position at 0,
    // normal at 12, tangent at 24, texture coordinates at 36.
    producer.channels = {{3, 1}, {3, 2}, {3, 21}, {2, 7}};
    producer.vertex_count = 8;
    producer.vertex_size = 44;
    producer.saved_vertices.assign(8 * 44, 0);
    for (std::uint32_t v = 0; v < 8; ++v) {
        // The low three bits of v choose the signs of the corner, so vertex 5 is (1, -1, 1). The
        // last float carries v itself and shows which vertex was copied.
        const float values[11] = {v & 1 ? 1.0f : -1.0f,
                                  v & 2 ? 1.0f : -1.0f,
                                  v & 4 ? 1.0f : -1.0f,
                                  1,
                                  0,
                                  0,
                                  0,
                                  1,
                                  0,
                                  0.25f,
                                  float(v)};
        std::memcpy(producer.saved_vertices.data() + v * 44, values, 44);
    }
    model.atoms[0].geometry = {&producer};
    ModelInstanceGroup group(model);
    // A quarter turn about z: x goes to y and y to -x. Corner (1, 1, 1) becomes (-1, 1, 1), and
    // the translation takes it to (9, 21, 31).
    Matrix4 turn;
    turn.set_row(0, {0, 1, 0});
    turn.set_row(1, {-1, 0, 0});
    turn.set_translation({10, 20, 30});
    ModelInstanceGroup::InstanceSet set = {Matrix4(), turn};
    group.add_instances(&set);
    ASSERT_EQ(frame(group).size(), 1u);
    const auto* vertices = device.geometry_buffer(&group.geometry_producer);
    ASSERT_NE(vertices, nullptr);
    EXPECT_EQ(vertices->channels, producer.channels);
    ASSERT_EQ(vertices->bytes.size(), 16u * 44);
    auto read = [&](std::uint32_t vertex, std::uint32_t offset) {
        Vector3 out;
        std::memcpy(&out, vertices->bytes.data() + vertex * 44 + offset, 12);
        return out;
    };
    // Vertex 7 (1, 1, 1) of the second instance.
    EXPECT_EQ(read(15, 0), (Vector3{9, 21, 31}));
    // The normal (1, 0, 0) turns to (0, 1, 0). Had the translation been applied, it would read
    // (10, 21, 30).
    EXPECT_EQ(read(15, 12), (Vector3{0, 1, 0}));
    EXPECT_EQ(read(15, 24), (Vector3{0, 1, 0})); // the tangent is copied
    float uv[2];
    std::memcpy(uv, vertices->bytes.data() + 15 * 44 + 36, 8);
    EXPECT_EQ(uv[0], 0.25f);
    EXPECT_EQ(uv[1], 7.0f);
    EXPECT_EQ(read(7, 12), (Vector3{1, 0, 0}));
}

TEST_F(InstanceGroupTest, SetsAreDetachedOnceAndBadModelsRefused)
{
    tvx::Model& model = make_model(group_strip(1));
    ModelInstanceGroup group(model);
    ModelInstanceGroup::InstanceSet a = {Matrix4()}, b = {Matrix4(), Matrix4()};
    group.add_instances(&a);
    group.add_instances(&b);
    group.add_instances(&a);
    group.remove_instances(&a);
    // The list was a, b, a. One removal takes out the first a only, which leaves 2 + 1 = 3
    // instances.
    EXPECT_EQ(group.instance_sets, (std::vector<const ModelInstanceGroup::InstanceSet*>{&b, &a}));
    ModelInstanceGroup::InstanceSet unknown;
    // Removing a set that was not attached changes nothing.
    group.remove_instances(&unknown);
    EXPECT_EQ(group.instance_count(), 3u);

    // A model without atoms gives the group nothing to copy, so the constructor throws.
    tvx::Model empty;
    EXPECT_THROW(ModelInstanceGroup{empty}, std::exception);
}
