/*
 * Checks how geometry and topology are loaded, saved, reformatted and released, and what the
 * producers derive from them. Data starts in a hand-built payload or in the Quad fixture, and a
 * producer then writes vertices or indices into a plain buffer that is read back at byte offsets.
 * Stored geometry is planar, with one block per channel, while the normal and texture space
 * producers write interleaved vertices, so the offsets differ between the two. Channels are pairs
 * of an element type and an id. Producers point to geometry and topology that the test owns, and
 * these must be set before produce is called.
 */
#include "scene/derived_producers.h"
#include "scene/geometry.h"
#include "scene/object_database.h"
#include "scene/support/geometry_fixture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <stdexcept>
#include <string>

#include "utility/error_with_c_stack.h"

using namespace scene_test;
using testing::HasSubstr;
using tvx::ChannelList;
using tvx::Vector3;

namespace {

// A geometry payload of V vertices with the channels, the data bytes (0x11
// repeated) and an optional trailing part.
Payload geometry_payload(std::uint32_t v, const ChannelList& channels,
                         const std::vector<std::uint8_t>& tail = {})
{
    Payload p;
    p.u32(v).u32(std::uint32_t(channels.size()));
    for (const auto& c : channels)
        p.u32(c.type).u32(c.channel);
    const std::uint32_t bytes = v * tvx::vertex_size(channels);
    // Each byte holds its own position, cut to 8 bits, so a byte read from the wrong offset shows
    // up. The 72 bytes of three 24-byte vertices end in 71.
    for (std::uint32_t i = 0; i < bytes; ++i)
        p.u8(std::uint8_t(i));
    p.data.insert(p.data.end(), tail.begin(), tail.end());
    return p;
}

// Two triangles of a unit quad in the z = 0 plane, facing +z, as four
// vertices with positions and texture coordinates.
struct Quad
{
    // Equal markers on neighbouring vertices join them into one run; the default makes all four
    // vertices a single run.
    Quad(std::vector<std::uint8_t> markers = {0, 0, 0, 0})
    {
        // Three floats of position (id 1) and two of texture coordinates (id 7). The format has to
        // be set first, as it makes room for the channel data.
        geometry.reformat(4, {{3, 1}, {2, 7}});
        set_channel(geometry, 0, {0, 0, 0, 1, 0, 0, 1, 1, 0, 0, 1, 0});
        set_channel(geometry, 1, {0, 0, 1, 0, 1, 1, 0, 1});
        topology.primitive_kind = 3;
        // Both triangles share the diagonal from vertex 0 to vertex 2 and wind the same way, so
        // their normals add up.
        topology.indices = {0, 1, 2, 0, 2, 3};
        topology.index_count = 6;
        topology.weld_markers = std::move(markers);
    }
    tvx::Geometry geometry;
    tvx::Topology topology;
};

} // namespace

TEST(Geometry, LoadsPlanarDataAndAnOptionalName)
{
    struct Case
    {
        std::vector<std::uint8_t> tail;
        std::string name;
    };
    // The name is whatever follows the vertex data; a record that ends there loads with an empty
    // name.
    const Case cases[] = {{{}, ""}, {{'a', 'b', 'c', 0}, "abc"}};
    for (const Case& c : cases) {
        tvx::Geometry g;
        load_payload(g, geometry_payload(3, {{3, 1}, {3, 2}}, c.tail).data);
        EXPECT_EQ(g.name.str(), c.name);
        EXPECT_EQ(g.vertex_count, 3u);
        EXPECT_EQ(g.vertex_size, 24u);
        // Equal types, different ids: separate blocks, the second V x 12 on.
        EXPECT_EQ(g.channel_offsets, (std::vector<std::uint64_t>{0, 36}));
        ASSERT_EQ(g.data.size(), 72u);
        EXPECT_EQ(g.data[71], 71);
        // What it saves loads back the same.
        tvx::Geometry again;
        load_payload(again, save_payload(g));
        EXPECT_EQ(again.data, g.data);
        EXPECT_EQ(again.channels, g.channels);
        EXPECT_EQ(again.name, g.name);
    }
    // Without vertices every block is empty, so the second channel also starts at 0.
    tvx::Geometry empty;
    load_payload(empty, geometry_payload(0, {{3, 1}, {2, 7}}).data);
    EXPECT_EQ(empty.channel_offsets, (std::vector<std::uint64_t>{0, 0}));
    // No channels: a vertex size of 0, with or without vertices.
    for (std::uint32_t count : {5u, 0u}) {
        // The vertex count is kept even though 5 vertices of size 0 take no bytes, and the name is
        // still found right behind the header.
        tvx::Geometry no_channels;
        load_payload(no_channels, geometry_payload(count, {}, {'n', 0}).data);
        EXPECT_EQ(no_channels.vertex_count, count);
        EXPECT_EQ(no_channels.vertex_size, 0u);
        EXPECT_TRUE(no_channels.data.empty());
        EXPECT_EQ(no_channels.name.str(), "n");
    }
}

TEST(Geometry, RefusesCountsTheRecordCannotHoldAndUnknownTypes)
{
    struct Case
    {
        Payload payload;
        const char* message;
    };
    Payload huge;
    // 0x40000000 vertices of 12 bytes would wrap a 32-bit size to 0.
    huge.u32(0x40000000).u32(1).u32(3).u32(1);
    Payload many_channels;
    // At 8 bytes a channel, 0x20000000 channels need 0x100000000 bytes, which is 0 in 32 bits. The
    // count must be refused before it is trusted as a size.
    many_channels.u32(1).u32(0x20000000);
    Case cases[] = {
        {huge, "vertex data"},
        {many_channels, "[Geometry]"},
        {geometry_payload(1, {{9, 1}}), "unknown element type 9"},
    };
    for (Case& c : cases) {
        tvx::Geometry g;
        try {
            // A load that doesn't throw goes on to ADD_FAILURE. The data must be empty after a
            // refusal too, so no partly loaded geometry is left.
            load_payload(g, c.payload.data);
            ADD_FAILURE() << c.message;
        } catch (const std::exception& e) {
            EXPECT_THAT(e.what(), HasSubstr(c.message));
        }
        EXPECT_TRUE(g.data.empty());
    }
}

TEST(Geometry, ReformatKeepsTheChannelsThatStay)
{
    tvx::Geometry g;
    // One float per vertex in each channel, so the planar data is 1 2 3 4 5 6.
    g.reformat(3, {{1, 1}, {1, 7}});
    set_channel(g, 0, {1, 2, 3});
    set_channel(g, 1, {4, 5, 6});
    const auto before = g.data;
    // Reformatting to the same layout has to leave the bytes as they are.
    g.reformat(3, {{1, 1}, {1, 7}});
    EXPECT_EQ(g.data, before);

    // Smaller count; channel 1 twice, channel 7 dropped.
    g.reformat(2, {{1, 1}, {1, 1}});
    float values[4];
    std::memcpy(values, g.data.data(), 16);
    EXPECT_EQ(std::vector<float>(values, values + 4), (std::vector<float>{1, 2, 1, 2}));

    // With the flag at 0 the release does nothing. With 1 it drops the data and sets the vertex
    // count to 0, but keeps the channel list.
    g.drop_cpu_copy = 0;
    g.release_cpu_copy();
    EXPECT_EQ(g.vertex_count, 2u);
    g.drop_cpu_copy = 1;
    g.release_cpu_copy();
    EXPECT_EQ(g.vertex_count, 0u);
    EXPECT_TRUE(g.data.empty());
    EXPECT_EQ(g.channels.size(), 2u);
}

TEST(VertexLayout, InterleavedAndPlanarRecords)
{
    // Interleaved: the second channel starts behind the 12 bytes of the first, and both step by
    // the whole vertex of 12 + 8 = 20 bytes.
    const auto layout = tvx::VertexLayout::from_channel_types({{3, 1}, {2, 7}}, nullptr, 10);
    ASSERT_EQ(layout.records.size(), 2u);
    EXPECT_EQ(layout.records[0].offset, 0u);
    EXPECT_EQ(layout.records[1].offset, 12u);
    EXPECT_EQ(layout.records[1].stride, 20u);
    EXPECT_EQ(layout.records[1].count, 10u);

    tvx::Geometry g;
    g.reformat(4, {{3, 1}, {2, 7}});
    // Planar: the second block begins after 4 positions of 12 bytes, at 48, and its stride is only
    // its own 8 bytes.
    const auto planar = tvx::VertexLayout::from_geometry(g);
    EXPECT_EQ(planar.records[1].base, g.data.data() + 48);
    EXPECT_EQ(planar.records[1].stride, 8u);
}

TEST(Topology, LoadsAndFreesItsIndicesAfterTheLastProducer)
{
    Payload p;
    p.u32(3).u32(6);
    for (std::uint16_t i : {0, 1, 2, 2, 1, 3})
        p.u16(i);
    // The record ends with this zero, and both the weld markers and the name come out empty.
    p.u32(0);
    tvx::Topology topology;
    load_payload(topology, p.data);
    EXPECT_TRUE(topology.weld_markers.empty());
    EXPECT_TRUE(topology.name.empty());

    tvx::TopologyIP a;
    tvx::TopologyIP b;
    a.topology = &topology;
    b.topology = &topology;
    // Each after_load registers one more user of the topology. Two are registered, so the first
    // release_source leaves the indices and the second frees them.
    a.after_load();
    b.after_load();
    std::uint16_t second[3];
    // Starts at index 3 and writes 3 indices, the second triangle.
    a.produce(second, 3, 3);
    EXPECT_EQ(std::vector<std::uint16_t>(second, second + 3), (std::vector<std::uint16_t>{2, 1, 3}));
    a.release_source();
    EXPECT_EQ(topology.indices.size(), 6u);
    b.release_source();
    EXPECT_TRUE(topology.indices.empty());
    std::uint32_t kind = 0;
    std::uint32_t count = 0;
    // The count survives the release, because it doesn't depend on the size of the freed index
    // array.
    a.description(kind, count);
    EXPECT_EQ(count, 6u);
    // Released data is never read back: the indices come out as 0.
    a.produce(second, 0, 3);
    EXPECT_EQ(second[0], 0);

    Payload too_many;
    // 0x7fffffff indices of 2 bytes are far more than the record holds, so loading must throw.
    too_many.u32(3).u32(0x7fffffff);
    tvx::Topology bad;
    EXPECT_THROW(load_payload(bad, too_many.data), tvx::ErrorWithCStack);
}

// Archive-backed producers keep their bytes: with no render device at load
// time they still produce later, and they save what they loaded.
TEST(ArchiveProducers, KeepTheirDataWithoutDevice)
{
    Payload ip;
    // A name, the primitive kind 3, the count 3 and then the indices themselves.
    ip.text("indices").u32(3).u32(3).u16(2).u16(0).u16(1);
    tvx::TopologyArchiveIP indices;
    load_payload(indices, ip.data);
    std::uint16_t produced[3] = {};
    indices.produce(produced, 0, 3);
    EXPECT_EQ(std::vector<std::uint16_t>(produced, produced + 3), (std::vector<std::uint16_t>{2, 0, 1}));
    // Saving must give back the very bytes that were loaded, even after produce has used them.
    EXPECT_EQ(save_payload(indices), ip.data);

    Payload gp;
    // Two vertices with one channel of type 1 and id 1, a single float each.
    gp.text("vertices").u32(2).u32(1).u32(1).u32(1).f32(1.5f).f32(-2.0f);
    tvx::InterleavedArchiveGP vertices;
    load_payload(vertices, gp.data);
    float out[2] = {};
    vertices.produce(reinterpret_cast<std::uint8_t*>(out), 0, 2);
    EXPECT_EQ(out[0], 1.5f);
    EXPECT_EQ(out[1], -2.0f);
    EXPECT_EQ(save_payload(vertices), gp.data);

    Payload empty;
    // An empty name and a count of 0 form a valid record.
    empty.text("").u32(3).u32(0);
    tvx::TopologyArchiveIP none;
    load_payload(none, empty.data);
    EXPECT_EQ(none.index_count, 0u);
}

TEST(NormalManagingGP, OutputChannels)
{
    struct Case
    {
        ChannelList in;
        ChannelList out;
    };
    // The normal channel {3, 2} is added to the input channels, whose order is kept. In these
    // three cases it lands directly before the last one, also when a position channel occurs twice
    // or not at all.
    const Case cases[] = {
        {{{3, 1}, {2, 7}}, {{3, 1}, {3, 2}, {2, 7}}},
        {{{3, 1}, {4, 17}, {3, 1}}, {{3, 1}, {4, 17}, {3, 2}, {3, 1}}},
        {{{2, 7}}, {{3, 2}, {2, 7}}},
    };
    for (const Case& c : cases) {
        tvx::Geometry g;
        // Only the channel list is set: describing the output needs neither vertex data nor a
        // topology.
        g.channels = c.in;
        tvx::NormalManagingGP producer;
        producer.geometry = &g;
        ChannelList out;
        std::uint32_t count = 0;
        producer.description(out, count);
        EXPECT_EQ(out, c.out);
    }
}

TEST(NormalManagingGP, NormalsFollowWeldRuns)
{
    struct Case
    {
        std::vector<std::uint8_t> markers;
        std::vector<std::uint16_t> indices;
        std::vector<Vector3> normals;
    };
    const Vector3 up{0, 0, 1};
    // Vertices of a run share the sum of the face normals that touch it, scaled to length 1. A
    // vertex that no triangle uses, such as vertex 3 in the last three cases, gets a zero normal,
    // and so does a run whose sum is zero; neither may turn into NaN.
    const Case cases[] = {
        // One run: every vertex gets the face normal.
        {{0, 0, 0, 0}, {0, 1, 2, 0, 2, 3}, {up, up, up, up}},
        // A triangle facing the other way cancels the sum of its run.
        {{0, 0, 0, 0}, {0, 1, 2, 0, 2, 1}, {{}, {}, {}, {}}},
        // Markers alternate: each vertex keeps its own face normals.
        {{0, 1, 0, 1}, {0, 1, 2}, {up, up, up, {}}},
        // Missing markers: each vertex is a run of its own.
        {{}, {0, 1, 2}, {up, up, up, {}}},
        // Indices past the vertex count are skipped.
        {{0, 1, 0, 1}, {0, 1, 2, 0, 9, 3}, {up, up, up, {}}},
    };
    for (const Case& c : cases) {
        Quad quad(c.markers);
        quad.topology.indices = c.indices;
        tvx::NormalManagingGP producer;
        producer.geometry = &quad.geometry;
        producer.topology = &quad.topology;
        // An output vertex has 12 bytes of position, 12 of normal and 8 of coordinates: stride 32,
        // normal at 12. The fill byte 0xcd keeps an unwritten normal from passing as the expected
        // zero.
        std::vector<std::uint8_t> out(4 * 32, 0xcd);
        producer.produce(out.data(), 0, 4);
        for (std::uint32_t v = 0; v < 4; ++v) {
            EXPECT_EQ(vector_at(out.data(), 32, 12, v), c.normals[v]) << "vertex " << v;
            // The positions and coordinates are copied.
            EXPECT_EQ(vector_at(out.data(), 32, 0, v).x, v == 1 || v == 2 ? 1.0f : 0.0f);
        }
    }
}

TEST(UVTransforms, RotateWrapScaleAndOffset)
{
    struct Case
    {
        std::vector<float> uv;
        tvx::UVTransform transform;
        std::vector<float> expected;
    };
    // The order is rotation, scale, offset. Turning (0.25, -0.5) by 90 degrees gives (0.5, 0.25);
    // then u = 0.5 * 2 + 0.5 = 1.5 and v = 0.25 * 3 + 1 = 1.75. Scaling before the turn would give
    // other numbers.
    tvx::UVTransform rotate;
    rotate.rotation = 90;
    rotate.scale_u = 2.0f;
    rotate.offset_u = 0.5f;
    rotate.scale_v = 3.0f;
    rotate.offset_v = 1.0f;
    // With keep_u at 0 the whole part of u is taken off: 2.2, 2.6 and 2.4 become 0.2, 0.6 and 0.4.
    tvx::UVTransform wrap;
    wrap.keep_u = 0;
    const Case cases[] = {
        {{0.25f, -0.5f, 0.25f, -0.5f, 0.25f, -0.5f},
         rotate,
         {0.5f * 2 + 0.5f, 0.25f * 3 + 1, 1.5f, 1.75f, 1.5f, 1.75f}},
        {{2.2f, 0.0f, 2.6f, 0.0f, 2.4f, 0.0f}, wrap, {0.2f, 0.0f, 0.6f, 0.0f, 0.4f, 0.0f}},
    };
    // Coordinates of three or four floats (or the second three-float type)
    // have their first two floats transformed, as float pairs do.
    for (const Case& c : cases)
        for (std::uint32_t uv_type : {2u, 3u, 4u, 8u}) {
            // The four types give 2, 3, 4 and 3 floats. Floats past the second are filled with 9,
            // so using one of them as a coordinate would show.
            const std::uint32_t floats = tvx::element_size(uv_type) / 4;
            std::vector<float> uv;
            for (std::size_t v = 0; v < 3; ++v)
                for (std::uint32_t k = 0; k < floats; ++k)
                    uv.push_back(k < 2 ? c.uv[2 * v + k] : 9.0f);
            tvx::Geometry g;
            g.reformat(3, {{3, 1}, {uv_type, 7}});
            set_channel(g, 0, {0, 0, 0, 1, 0, 0, 0, 1, 0});
            set_channel(g, 1, uv);
            tvx::Topology t(3, 3);
            t.indices = {0, 1, 2};
            t.weld_markers = {0, 1, 0};
            tvx::NormalManagingGP producer;
            producer.geometry = &g;
            producer.topology = &t;
            // With the bounds 0 and 2 all three vertices are transformed.
            producer.uv_ranges.push_back({0, 2, {c.transform}});
            // The coordinates follow 12 bytes of position and 12 of normal, so they start at 24
            // and the stride grows with their width.
            const std::uint32_t stride = 24 + 4 * floats;
            std::vector<std::uint8_t> out(3 * stride);
            producer.produce(out.data(), 0, 3);
            for (std::uint32_t v = 0; v < 3; ++v) {
                float written[2];
                // Compares the first two floats only; those behind them are not checked here.
                std::memcpy(written, out.data() + v * stride + 24, 8);
                EXPECT_NEAR(written[0], c.expected[2 * v], 1e-5f) << "type " << uv_type;
                EXPECT_NEAR(written[1], c.expected[2 * v + 1], 1e-5f) << "type " << uv_type;
            }
        }
}

TEST(TextureSpaceGP, FrameOfAFlatQuad)
{
    Quad quad;
    tvx::TextureSpaceGP producer;
    producer.texcoord_set = 0;
    producer.geometry = &quad.geometry;
    producer.topology = &quad.topology;
    ChannelList channels;
    std::uint32_t count = 0;
    producer.description(channels, count);
    // The three frame channels go behind the input channels. That puts the binormal at 12 + 8 =
    // 20, the tangent at 32 and the normal at 44, with a stride of 56.
    EXPECT_EQ(channels, (ChannelList{{3, 1}, {2, 7}, {3, 20}, {3, 21}, {3, 2}}));
    std::vector<std::uint8_t> out(4 * 56);
    producer.produce(out.data(), 0, 4);
    for (std::uint32_t v = 0; v < 4; ++v) {
        // u runs along x, v along y: tangent x, binormal y, and the normal
        // turned to agree with the faces, +z.
        EXPECT_EQ(vector_at(out.data(), 56, 20, v), (Vector3{0, 1, 0}));
        EXPECT_EQ(vector_at(out.data(), 56, 32, v), (Vector3{1, 0, 0}));
        EXPECT_EQ(vector_at(out.data(), 56, 44, v), (Vector3{0, 0, 1}));
    }

    // Collinear coordinates (det 0) still give the edge estimates, and
    // vertices without marker are their own runs: nothing is non-finite.
    set_channel(quad.geometry, 1, {0, 0, 1, 0, 2, 0, 3, 0});
    quad.topology.weld_markers.clear();
    producer.produce(out.data(), 0, 4);
    // Goes through every float of all four vertices, copied channels included, since one NaN or
    // infinity anywhere in the output is a failure.
    for (std::size_t i = 0; i < out.size() / 4; ++i) {
        float f;
        std::memcpy(&f, out.data() + 4 * i, 4);
        EXPECT_TRUE(std::isfinite(f));
    }
    // Vertex 1 belongs to the first triangle only, so its binormal comes from that triangle's edge
    // estimate alone.
    EXPECT_EQ(vector_at(out.data(), 56, 20, 1), (Vector3{1, 0, 0}));
}

// Texture coordinates of three or four floats (or the second three-float
// type) give the frame of their first two floats: u along x, v along y.
TEST(TextureSpaceGP, FrameOfWiderTextureCoordinates)
{
    for (std::uint32_t uv_type : {2u, 3u, 4u, 8u}) {
        const std::uint32_t floats = tvx::element_size(uv_type) / 4;
        Quad quad;
        // Changing the format can't be relied on to convert the coordinates to the new type, so
        // both channels are filled again below.
        quad.geometry.reformat(4, {{3, 1}, {uv_type, 7}});
        set_channel(quad.geometry, 0, {0, 0, 0, 1, 0, 0, 1, 1, 0, 0, 1, 0});
        const float uv[4][2] = {{0, 0}, {1, 0}, {1, 1}, {0, 1}};
        std::vector<float> coordinates;
        for (const auto& c : uv)
            for (std::uint32_t k = 0; k < floats; ++k)
                coordinates.push_back(k < 2 ? c[k] : 9.0f);
        set_channel(quad.geometry, 1, coordinates);
        tvx::TextureSpaceGP producer;
        producer.texcoord_set = 0;
        producer.geometry = &quad.geometry;
        producer.topology = &quad.topology;
        ChannelList channels;
        std::uint32_t count = 0;
        producer.description(channels, count);
        const std::uint32_t stride = tvx::vertex_size(channels);
        // The binormal moves with the coordinate width. For four floats it starts at 12 + 16 = 28,
        // the tangent at 40 and the normal at 52, in a stride of 64.
        const std::uint32_t binormal = 12 + 4 * floats;
        std::vector<std::uint8_t> out(4 * stride);
        producer.produce(out.data(), 0, 4);
        for (std::uint32_t v = 0; v < 4; ++v) {
            EXPECT_EQ(vector_at(out.data(), stride, binormal, v), (Vector3{0, 1, 0})) << "type " << uv_type;
            EXPECT_EQ(vector_at(out.data(), stride, binormal + 12, v), (Vector3{1, 0, 0})) << "type " << uv_type;
            EXPECT_EQ(vector_at(out.data(), stride, binormal + 24, v), (Vector3{0, 0, 1})) << "type " << uv_type;
            // The coordinates must also arrive unchanged, since the producer only reads them to
            // find the frame.
            float copied[2];
            std::memcpy(copied, out.data() + v * stride + 12, 8);
            EXPECT_EQ(copied[0], uv[v][0]) << "type " << uv_type;
            EXPECT_EQ(copied[1], uv[v][1]) << "type " << uv_type;
        }
    }
}

namespace {

// A producer that keeps the base's geometry and topology operations.
class PlainGeometryProducer : public tvx::GeometryProducer
{
  public:
    // Reports an empty vertex stream, and produce writes nothing; the two overrides are only there
    // so that the class can be instantiated.
    void description(tvx::ChannelList& channels, std::uint32_t& vertex_count) const override
    {
        channels.clear();
        vertex_count = 0;
    }
    void produce(std::uint8_t*, std::uint32_t, std::uint32_t) override {}
};

TEST(GeometryProducerBase, AnswersItsTypeAndRefusesNewGeometryOrTopology)
{
    PlainGeometryProducer producer;
    EXPECT_EQ(producer.type_id(), 0x5b504537u);
    // The first id is the producer's own type_id; is_a accepts two more besides it and refuses the
    // one below.
    for (std::uint32_t id : {0x5b504537u, 0x2eb43c77u, 0x63be3013u})
        EXPECT_TRUE(producer.is_a(id)) << std::hex << id;
    EXPECT_FALSE(producer.is_a(0x4b3b2ecc));
    // Returns the error text so that the whole message can be compared. The fallback text makes a
    // call that doesn't throw fail the comparison, and an exception of another type escapes and
    // fails the test.
    const auto message = [](const std::function<void()>& action) {
        try {
            action();
        } catch (const tvx::ErrorWithCStack& error) {
            return std::string(error.what());
        }
        return std::string("(no error)");
    };
    // Even a null pointer is refused, so the base rejects the operation itself, whatever the
    // argument.
    EXPECT_EQ(message([&] { producer.set_geometry(nullptr); }),
              "[GeometryProducer] Cant set geometry to this type of GeometryProducer.");
    EXPECT_EQ(message([&] { producer.set_topology(nullptr); }),
              "[GeometryProducer] Cant set topology to this type of GeometryProducer.");
}

} // namespace
