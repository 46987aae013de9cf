// Atoms drawn from the device's vertex and index buffers: the buffer
// creations, fills, stream bindings and draw calls for static, versioned and
// dynamic producers (on the recording layer), compressed buffer contents,
// restoring buffers after a reset or a new device, refusal of geometry that
// does not fit, and one picture on the OpenGL layer.

#include "d3d9/atom_drawing.h"
#include "d3d9/d3d_render_device.h"
#include "d3d9/display_adapters.h"
#include "d3d9/support/device_modes.h"
#include "d3d9/support/test_producers.h"
#include "platform/d3d9/recording_layer.h"
#include "render/render_method.h"
#include "scene/producers.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace {

namespace d3d = plat::d3d9;
using namespace tvx;
using namespace tvx::wd3d;

using d3d9_test::position_colour;
using Vertices = d3d9_test::ColouredVertices;

class Indices : public IndexProducer
{
  public:
    explicit Indices(std::vector<std::uint16_t> values, std::uint32_t usage = producer_usage::static_data)
        : values(std::move(values)), usage_(usage)
    {}
    std::uint32_t usage() const override { return usage_; }
    void description(std::uint32_t& kind, std::uint32_t& count) const override
    {
        kind = 3;
        count = std::uint32_t(values.size());
    }
    void produce(std::uint16_t* destination, std::uint32_t first, std::uint32_t count) override
    {
        ++produced;
        std::memcpy(destination, values.data() + first, std::size_t(count) * 2);
    }
    std::vector<std::uint16_t> values;
    int produced = 0;

  private:
    std::uint32_t usage_;
};

// Counter-clockwise on screen (the default rasterizer culls clockwise faces).
using d3d9_test::full_screen;
// A quad over the whole screen as two triangles through four corners.
const std::vector<float> quad_corners = {-1, 1, 0.5f, -1, -1, 0.5f, 1, -1, 0.5f, 1, 1, 0.5f};
const std::vector<std::uint16_t> quad_indices = {0, 1, 2, 0, 2, 3};

struct Gouraud
{
    DefaultRenderMethod method;
    RenderTemplate render_template;
    Gouraud()
    {
        method.shader_id = 1;
        render_template.techniques = {{{&method, false, 0.0f, 0.0f}}};
    }
};

RenderAtom atom_of(const Gouraud& t, GeometryProducer* geometry, ShaderParameterSource* source,
                   IndexProducer* indices = nullptr, std::uint32_t triangles = 1)
{
    RenderAtom atom;
    atom.render_template = &t.render_template;
    atom.geometry = {geometry};
    atom.primitive_kind = 3;
    atom.primitive_count = triangles;
    atom.parameters = source;
    atom.index_producer = indices;
    if (indices)
        atom.vertex_count = geometry ? std::uint32_t(static_cast<Vertices*>(geometry)->positions.size() / 3) : 0;
    return atom;
}

class DeviceBufferDrawing : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        journal = d3d::make_recording_journal();
        previous = d3d::set_direct3d_maker([this] { return d3d::create_recording_direct3d(journal); });
        device = std::make_unique<D3DRenderDevice>();
        ASSERT_TRUE(device->set_mode(mode()));
        device->set_immediate_mode(true);
        journal->calls.clear();
    }
    void TearDown() override
    {
        device.reset();
        d3d::set_direct3d_maker(previous);
    }
    static D3DRenderDeviceParameters mode() { return d3d9_test::windowed_mode(64, 32, "Recording Adapter"); }
    // The buffer and draw calls since the last look, in order.
    std::vector<std::string> buffer_calls()
    {
        std::vector<std::string> out;
        for (const std::string& call : journal->calls)
            for (const char* prefix : {"create_vertex_buffer", "create_index_buffer", "lock(", "unlock(",
                                       "SetStreamSource", "SetIndices", "DrawPrimitive", "DrawIndexedPrimitive"})
                if (call.rfind(prefix, 0) == 0) {
                    out.push_back(call);
                    break;
                }
        journal->calls.clear();
        return out;
    }
    using Calls = std::vector<std::string>;
    // A producer that outlives the device (which holds its buffers and,
    // without a render system here, is not told of its end).
    template <class T, class... Arguments> T& make(Arguments&&... arguments)
    {
        auto made = std::make_shared<T>(std::forward<Arguments>(arguments)...);
        kept.push_back(made);
        return *made;
    }

    std::vector<std::shared_ptr<void>> kept;
    std::shared_ptr<d3d::RecordingJournal> journal;
    d3d::Direct3DMaker previous;
    std::unique_ptr<D3DRenderDevice> device;
    Gouraud gouraud;
    ShaderParameterSource source;
};

TEST_F(DeviceBufferDrawing, StaticGeometryIsUploadedOnceAndDrawnFromItsBuffer)
{
    auto& triangle = make<Vertices>(full_screen, 0xFF806040);
    const RenderAtom atom = atom_of(gouraud, &triangle, &source);
    device->submit_atom(atom);
    device->submit_atom(atom);
    // Default methods draw the uncompressed vertices (16 bytes each).
    EXPECT_EQ(buffer_calls(), (Calls{"create_vertex_buffer(48, 8, 0, 1)", "lock(0, 0, 0, 0)", "unlock(0)",
                                     "SetStreamSource(0, 0, 0, 16)", "DrawPrimitive(4, 0, 1)",
                                     "SetStreamSource(0, 0, 0, 16)", "DrawPrimitive(4, 0, 1)"}));
    EXPECT_EQ(triangle.produced, 1);
    EXPECT_EQ(device->atom_drawer()->draws, 2u);
    const auto& record = *device->resource_manager().producer_buffers().geometry_accessor(triangle, false, 1)
                              .slots[GeometryBufferRecord::uncompressed_slot]
                              .buffer;
    const std::vector<std::uint8_t>* bytes = d3d::recorded_bytes(&record);
    ASSERT_NE(bytes, nullptr);
    float x = 0;
    std::uint32_t colour = 0;
    std::memcpy(&x, bytes->data() + 32, 4);
    std::memcpy(&colour, bytes->data() + 28, 4);
    EXPECT_EQ(x, 3.0f);
    EXPECT_EQ(colour, 0xFF806040u);
}

// The statistics as the render-device interface answers them: the vertex
// buffer bytes follow the resource manager's buffers; the two 64-bit
// statistics and the reserved slots answer 0 and null whatever is drawn.
TEST_F(DeviceBufferDrawing, InterfaceStatisticsFollowTheBuffersAndTheReservedSlotsAnswerNothing)
{
    tvx::RenderDevice& interface = *device;
    EXPECT_EQ(interface.vertex_buffer_statistic(), 0u);
    auto& triangle = make<Vertices>(full_screen, 0xFF806040);
    device->allocate_geometry(&triangle);
    const RenderAtom atom = atom_of(gouraud, &triangle, &source);
    device->submit_atom(atom);
    const std::uint32_t bytes = device->resource_manager().vertex_buffer_bytes();
    EXPECT_GE(bytes, 48u);
    EXPECT_EQ(interface.vertex_buffer_statistic(), bytes);
    EXPECT_EQ(interface.statistic_1(), 0u);
    EXPECT_EQ(interface.statistic_2(), 0u);
    EXPECT_EQ(interface.reserved_1(), nullptr);
    EXPECT_EQ(interface.reserved_42(), nullptr);
    device->release_geometry(&triangle);
    EXPECT_EQ(interface.vertex_buffer_statistic(), device->resource_manager().vertex_buffer_bytes());
    EXPECT_LT(interface.vertex_buffer_statistic(), bytes);
}

// The frame statistics of the interface: the draw calls, their triangles
// and the texture switches between the last two presents.
TEST_F(DeviceBufferDrawing, FrameStatisticsCountTheDrawsOfTheLastPresentedFrame)
{
    tvx::RenderDevice& interface = *device;
    EXPECT_EQ(interface.last_frame_statistics().batches, 0u);
    auto& quad = make<Vertices>(quad_corners, 0xFF806040);
    auto& indices = make<Indices>(quad_indices);
    RenderAtom strip = atom_of(gouraud, &quad, &source);
    strip.primitive_kind = 4; // a strip of two triangles
    strip.primitive_count = 2;
    RenderAtom lines = atom_of(gouraud, &quad, &source);
    lines.primitive_kind = 1; // two lines: no triangles
    lines.primitive_count = 2;
    device->submit_atom_indexed(atom_of(gouraud, &quad, &source, &indices, 2));
    device->submit_atom(strip);
    device->submit_atom(lines);
    // Not taken before the frame is presented.
    EXPECT_EQ(interface.last_frame_statistics().batches, 0u);
    device->present();
    tvx::FrameStatistics drawn = interface.last_frame_statistics();
    EXPECT_EQ(drawn.batches, 3u);
    EXPECT_EQ(drawn.triangles, 4u);
    // The next frame counts its own draws only; an empty one counts none.
    device->submit_atom(strip);
    device->present();
    drawn = interface.last_frame_statistics();
    EXPECT_EQ(drawn.batches, 1u);
    EXPECT_EQ(drawn.triangles, 2u);
    device->present();
    drawn = interface.last_frame_statistics();
    EXPECT_EQ(drawn.batches, 0u);
    EXPECT_EQ(drawn.triangles, 0u);
    EXPECT_EQ(drawn.texture_switches, 0u);
}

TEST_F(DeviceBufferDrawing, IndexedGeometryBindsItsIndexBufferAndNamesTheVertexRange)
{
    auto& corners = make<Vertices>(quad_corners, 0xFF00FF00);
    auto& indices = make<Indices>(quad_indices);
    RenderAtom atom = atom_of(gouraud, &corners, &source, &indices, 2);
    device->submit_atom_indexed(atom);
    EXPECT_EQ(buffer_calls(),
              (Calls{"create_vertex_buffer(64, 8, 0, 1)", "lock(0, 0, 0, 0)", "unlock(0)",
                     "create_index_buffer(12, 8, 101, 1)", "lock(1, 0, 0, 0)", "unlock(1)",
                     "SetStreamSource(0, 0, 0, 16)", "SetIndices(1)", "DrawIndexedPrimitive(4, 0, 0, 4, 0, 2)"}));
    // The second triangle alone: its indices from 3 on.
    atom.first_index = 3;
    atom.primitive_count = 1;
    device->submit_atom_indexed(atom);
    EXPECT_EQ(buffer_calls(),
              (Calls{"SetStreamSource(0, 0, 0, 16)", "SetIndices(1)", "DrawIndexedPrimitive(4, 0, 0, 4, 3, 1)"}));
    EXPECT_EQ(indices.produced, 1);
}

TEST_F(DeviceBufferDrawing, VersionedGeometryIsRefilledWhenItsVersionMoves)
{
    auto& triangle = make<Vertices>(full_screen, 0xFF806040, producer_usage::versioned_data);
    const RenderAtom atom = atom_of(gouraud, &triangle, &source);
    device->submit_atom(atom);
    device->submit_atom(atom);
    EXPECT_EQ(triangle.produced, 1);
    ++triangle.version;
    device->submit_atom(atom);
    EXPECT_EQ(triangle.produced, 2);
    const Calls calls = buffer_calls();
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "create_vertex_buffer(48, 8, 0, 1)"), 1);
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "lock(0, 0, 0, 0)"), 2);
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "DrawPrimitive(4, 0, 1)"), 3);
}

// The declaration of a buffer's draws is kept with the buffer: found once,
// through refills of the same channels, and made anew for a new device.
TEST_F(DeviceBufferDrawing, DrawsOfOneBufferFindTheirDeclarationOnce)
{
    auto& triangle = make<Vertices>(full_screen, 0xFF806040, producer_usage::versioned_data);
    const RenderAtom atom = atom_of(gouraud, &triangle, &source);
    const auto elements = combined_elements({&position_colour});
    for (int draw = 0; draw < 3; ++draw)
        device->submit_atom(atom);
    ++triangle.version;
    device->submit_atom(atom);
    EXPECT_EQ(triangle.produced, 2);
    EXPECT_EQ(device->atom_drawer()->declarations().use_count(elements), 1u);
    EXPECT_EQ(journal->count("CreateVertexDeclaration()"), 1u);
    device->release_device();
    ASSERT_TRUE(device->set_mode(mode()));
    device->submit_atom(atom);
    device->submit_atom(atom);
    EXPECT_EQ(device->atom_drawer()->declarations().use_count(elements), 1u);
    EXPECT_EQ(journal->count("CreateVertexDeclaration()"), 2u);
    EXPECT_EQ(device->atom_drawer()->draws, 2u);
}

TEST_F(DeviceBufferDrawing, DynamicGeometryIsAppendedPerDrawAndDiscardedPerFrame)
{
    auto& triangle = make<Vertices>(full_screen, 0xFF806040, producer_usage::dynamic_data);
    auto& indices = make<Indices>(std::vector<std::uint16_t>{0, 1, 2}, producer_usage::dynamic_data);
    const RenderAtom atom = atom_of(gouraud, &triangle, &source);
    RenderAtom indexed = atom_of(gouraud, &triangle, &source, &indices);
    device->submit_atom(atom);
    device->submit_atom_indexed(indexed);
    // The frame's first append discards (0x2000), later ones do not
    // overwrite (0x1000); each draw reads its own part of the buffer.
    EXPECT_EQ(buffer_calls(),
              (Calls{"create_vertex_buffer(48, 520, 0, 0)", "lock(0, 0, 48, 8192)", "unlock(0)",
                     "SetStreamSource(0, 0, 0, 16)", "DrawPrimitive(4, 0, 1)",
                     // The buffer is full: a larger one replaces it.
                     "create_vertex_buffer(96, 520, 0, 0)", "lock(1, 0, 48, 8192)", "unlock(1)",
                     "create_index_buffer(6, 520, 101, 0)", "lock(2, 0, 6, 8192)", "unlock(2)",
                     "SetStreamSource(0, 1, 0, 16)", "SetIndices(2)", "DrawIndexedPrimitive(4, 0, 0, 3, 0, 1)"}));
    device->submit_atom(atom);
    EXPECT_EQ(buffer_calls(), (Calls{"lock(1, 48, 48, 4096)", "unlock(1)", "SetStreamSource(0, 1, 48, 16)",
                                     "DrawPrimitive(4, 0, 1)"}));
    device->present();
    device->submit_atom(atom);
    EXPECT_EQ(buffer_calls(), (Calls{"lock(1, 0, 48, 8192)", "unlock(1)", "SetStreamSource(0, 1, 0, 16)",
                                     "DrawPrimitive(4, 0, 1)"}));
    EXPECT_EQ(triangle.produced, 4);
}

TEST_F(DeviceBufferDrawing, SeveralDynamicStreamsOfOneDrawEachGetTheirOwnPartOfTheBuffer)
{
    // Decals with alpha levels: the decal vertices and their levels are two
    // dynamic producers of one atom, each bound at its own stream.
    auto& triangle = make<Vertices>(full_screen, 0xFF806040, producer_usage::dynamic_data);
    auto& levels = make<Vertices>(full_screen, 0, producer_usage::dynamic_data,
                                  ChannelList{{4, vertex_channel::colour1}});
    RenderAtom atom = atom_of(gouraud, &triangle, &source);
    atom.geometry.push_back(&levels);
    // The first draw of the frame: the levels do not fit behind the
    // vertices in the buffer made for them, so a larger buffer replaces it
    // and both streams are written into that one.
    device->submit_atom(atom);
    EXPECT_EQ(buffer_calls(),
              (Calls{"create_vertex_buffer(48, 520, 0, 0)", "lock(0, 0, 48, 8192)", "unlock(0)",
                     "create_vertex_buffer(96, 520, 0, 0)", "lock(1, 0, 48, 8192)", "unlock(1)",
                     "lock(1, 0, 48, 4096)", "unlock(1)", "lock(1, 48, 48, 4096)", "unlock(1)",
                     "SetStreamSource(0, 1, 0, 16)", "SetStreamSource(1, 1, 48, 16)", "DrawPrimitive(4, 0, 1)"}));
    // Each stream keeps its own channels in the declaration.
    EXPECT_EQ(device->atom_drawer()->declarations().use_count(
                  {{0, 0, d3d::decl_type::float3, 0, d3d::decl_usage::position, 0},
                   {0, 12, d3d::decl_type::d3dcolor, 0, d3d::decl_usage::color, 0},
                   {1, 0, d3d::decl_type::float4, 0, d3d::decl_usage::color, 1},
                   d3d::declaration_end}),
              1u);
    // The next frame: both fit, one behind the other.
    device->present();
    device->submit_atom(atom);
    EXPECT_EQ(buffer_calls(), (Calls{"lock(1, 0, 48, 8192)", "unlock(1)", "lock(1, 48, 48, 4096)", "unlock(1)",
                                     "SetStreamSource(0, 1, 0, 16)", "SetStreamSource(1, 1, 48, 16)",
                                     "DrawPrimitive(4, 0, 1)"}));
    EXPECT_EQ(device->atom_drawer()->draws, 2u);
    EXPECT_EQ(levels.produced, 3);
}

TEST_F(DeviceBufferDrawing, CompressedBuffersPackNormalsAndTextureCoordinates)
{
    const ChannelList layout = {{3, vertex_channel::position}, {3, vertex_channel::normal},
                                {2, vertex_channel::texcoord0}};
    auto& triangle = make<Vertices>(full_screen, 0, producer_usage::static_data, layout);
    DeviceBufferSource& source_of = *device->buffer_source();
    VertexSource::Vertices packed, plain;
    ASSERT_TRUE(source_of.vertices(triangle, 3, false, &packed));
    ASSERT_TRUE(source_of.vertices(triangle, 3, true, &plain));
    // Position 12 bytes, normal as one colour word, uv as two halves.
    EXPECT_EQ(packed.stride, 20u);
    EXPECT_EQ(packed.compression, &device->resource_manager().compressors());
    EXPECT_EQ(plain.stride, 32u);
    EXPECT_EQ(plain.compression, nullptr);
    EXPECT_NE(packed.buffer, plain.buffer);
    EXPECT_EQ(buffer_calls(), (Calls{"create_vertex_buffer(60, 8, 0, 1)", "lock(0, 0, 0, 0)", "unlock(0)",
                                     "create_vertex_buffer(96, 8, 0, 1)", "lock(1, 0, 0, 0)", "unlock(1)"}));
    const std::vector<std::uint8_t>& bytes = *d3d::recorded_bytes(packed.buffer);
    std::uint32_t normal = 0;
    std::uint16_t uv[2] = {};
    std::memcpy(&normal, bytes.data() + 20 + 12, 4);
    std::memcpy(uv, bytes.data() + 20 + 16, 4);
    EXPECT_EQ(normal, pack_direction(0.0f, 0.0f, 1.0f));
    EXPECT_EQ(uv[0], float_to_half(0.5f));
    EXPECT_EQ(uv[1], float_to_half(-2.0f));
    // Asked again, neither is filled again.
    ASSERT_TRUE(source_of.vertices(triangle, 3, false, &packed));
    EXPECT_TRUE(buffer_calls().empty());
    EXPECT_EQ(triangle.produced, 2);
}

TEST_F(DeviceBufferDrawing, RegisteredBuffersComeBackOnANewDeviceAndDynamicOnesAfterAReset)
{
    auto& triangle = make<Vertices>(full_screen, 0xFF806040);
    auto& indices = make<Indices>(std::vector<std::uint16_t>{0, 1, 2});
    auto& moving = make<Vertices>(full_screen, 0xFF0000FF, producer_usage::dynamic_data);
    device->allocate_geometry(&triangle);
    device->allocate_indices(&indices);
    EXPECT_EQ(triangle.produced, 1);
    const RenderAtom atom = atom_of(gouraud, &triangle, &source, &indices);
    const RenderAtom dynamic = atom_of(gouraud, &moving, &source);
    device->submit_atom_indexed(atom);
    device->submit_atom(dynamic);
    buffer_calls();

    // A lost device: reset, the dynamic buffer is made again by its next
    // append; the registered ones are kept and not filled again.
    journal->present_results.push_back(d3d::error_device_lost);
    journal->cooperative_level_results.push_back(d3d::error_device_not_reset);
    EXPECT_FALSE(device->present());
    EXPECT_EQ(journal->count("Reset("), 1u);
    device->submit_atom_indexed(atom);
    device->submit_atom(dynamic);
    EXPECT_EQ(buffer_calls(), (Calls{"SetStreamSource(0, 0, 0, 16)", "SetIndices(1)",
                                     "DrawIndexedPrimitive(4, 0, 0, 3, 0, 1)", "create_vertex_buffer(48, 520, 0, 0)",
                                     "lock(3, 0, 48, 8192)", "unlock(3)", "SetStreamSource(0, 3, 0, 16)",
                                     "DrawPrimitive(4, 0, 1)"}));
    EXPECT_EQ(triangle.produced, 1);

    // A new device: every registered buffer is made and filled before the
    // first draw.
    device->release_device();
    ASSERT_TRUE(device->set_mode(mode()));
    EXPECT_EQ(buffer_calls(), (Calls{"create_vertex_buffer(48, 8, 0, 1)", "lock(0, 0, 0, 0)", "unlock(0)",
                                     "create_index_buffer(6, 8, 101, 1)", "lock(1, 0, 0, 0)", "unlock(1)"}));
    EXPECT_EQ(triangle.produced, 2);
    EXPECT_EQ(indices.produced, 2);
    device->submit_atom_indexed(atom);
    EXPECT_EQ(buffer_calls(),
              (Calls{"SetStreamSource(0, 0, 0, 16)", "SetIndices(1)", "DrawIndexedPrimitive(4, 0, 0, 3, 0, 1)"}));
    device->release_geometry(&triangle);
    device->release_indices(&indices);
}

TEST_F(DeviceBufferDrawing, EveryDefaultDrawAppliesTheStatesOfItsPixelShader)
{
    auto& triangle = make<Vertices>(full_screen, 0xFF806040);
    Gouraud diffuse;
    diffuse.method.shader_id = 2;
    const RenderAtom atom = atom_of(diffuse, &triangle, &source);
    d3d::RecordingDevice& layer = *d3d::RecordingDevice::last();
    const auto stage_0 = [&] { return layer.stage_state(0, d3d::stage_state::color_op); };
    device->submit_atom(atom);
    ASSERT_EQ(stage_0(), d3d::texture_op::modulate);
    // A reset puts every stage back to its default; the same shader drawn
    // next sets its own stages again.
    journal->present_results.push_back(d3d::error_device_lost);
    journal->cooperative_level_results.push_back(d3d::error_device_not_reset);
    EXPECT_FALSE(device->present());
    ASSERT_EQ(stage_0(), d3d::texture_op::disable);
    device->submit_atom(atom);
    EXPECT_EQ(stage_0(), d3d::texture_op::modulate);
    // So does a mode switch.
    ASSERT_TRUE(device->set_mode(d3d9_test::windowed_mode(32, 32, "Recording Adapter")));
    ASSERT_EQ(stage_0(), d3d::texture_op::disable);
    device->submit_atom(atom);
    EXPECT_EQ(stage_0(), d3d::texture_op::modulate);
    // A texture factor set through the device between two White draws is
    // White's own again when it draws.
    Gouraud white;
    white.method.shader_id = 0;
    const RenderAtom white_atom = atom_of(white, &triangle, &source);
    device->submit_atom(white_atom);
    ASSERT_EQ(layer.render_state(60), 0xFFFFFFFFu);
    device->set_render_state(60, 0x12345678u);
    device->submit_atom(white_atom);
    EXPECT_EQ(layer.render_state(60), 0xFFFFFFFFu);
    EXPECT_EQ(device->atom_drawer()->draws, 5u);
}

TEST_F(DeviceBufferDrawing, GeometryThatDoesNotFitIsNotDrawn)
{
    auto& triangle = make<Vertices>(full_screen, 0xFF806040);
    auto& many = make<Vertices>(full_screen, 0xFF806040, producer_usage::dynamic_data);
    auto& past_the_end = make<Indices>(std::vector<std::uint16_t>{0, 1, 3});
    auto& dynamic_past_the_end = make<Indices>(std::vector<std::uint16_t>{0, 1, 7}, producer_usage::dynamic_data);
    struct Case
    {
        const char* what;
        RenderAtom atom;
        bool indexed;
    };
    RenderAtom beyond = atom_of(gouraud, &triangle, &source);
    beyond.first_vertex = 1;
    RenderAtom too_many_indices = atom_of(gouraud, &triangle, &source, &past_the_end);
    too_many_indices.first_index = 1;
    // Topologies come from model files: one past the triangle fan is none.
    RenderAtom unknown_topology = atom_of(gouraud, &triangle, &source);
    unknown_topology.primitive_kind = 6;
    auto& three = make<Indices>(std::vector<std::uint16_t>{0, 1, 2});
    RenderAtom unknown_indexed_topology = atom_of(gouraud, &triangle, &source, &three);
    unknown_indexed_topology.primitive_kind = 6;
    // A model's producer reference that named nothing.
    RenderAtom null_producer = atom_of(gouraud, nullptr, &source);
    RenderAtom no_producer = atom_of(gouraud, &triangle, &source);
    no_producer.geometry.clear();
    RenderAtom more_producers_than_streams = atom_of(gouraud, &triangle, &source);
    more_producers_than_streams.geometry.assign(d3d::stream_count + 1, &triangle);
    const Case cases[] = {
        {"an unknown topology", unknown_topology, false},
        {"an indexed unknown topology", unknown_indexed_topology, true},
        {"a null producer", null_producer, false},
        {"no producer", no_producer, false},
        {"more producers than streams", more_producers_than_streams, false},
        {"vertices past the producer's", beyond, false},
        {"an index past the vertices", atom_of(gouraud, &triangle, &source, &past_the_end), true},
        {"a dynamic index past the vertices", atom_of(gouraud, &triangle, &source, &dynamic_past_the_end), true},
        {"indices past the producer's", too_many_indices, true},
        {"no index producer", atom_of(gouraud, &triangle, &source), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::uint64_t draws = device->atom_drawer()->draws;
        if (c.indexed)
            device->submit_atom_indexed(c.atom);
        else
            device->submit_atom(c.atom);
        EXPECT_EQ(device->atom_drawer()->draws, draws);
        EXPECT_EQ(journal->count("Draw"), 0u);
    }
    // A dynamic draw of more than 0xffff vertices is not drawn either, and
    // its error reaches whoever drew it; 0xffff vertices are drawn.
    many.count_override = 0x20000;
    RenderAtom huge = atom_of(gouraud, &many, &source);
    huge.primitive_count = 0x10000 / 3 + 1;
    try {
        device->submit_atom(huge);
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "Dynamic atom cannot contain more than 0xffff vertices.");
    }
    EXPECT_EQ(journal->count("Draw"), 0u);
    huge.primitive_count = 0xffff / 3;
    device->submit_atom(huge);
    EXPECT_EQ(journal->count("DrawPrimitive(4, 0, 21845)"), 1u);
}

TEST(DeviceBufferDrawingGl, AModelDrawnThroughDeviceBuffersReadsBackRight)
{
    // The left half as an indexed static model, the right half as a
    // dynamic strip; the producers outlive the device.
    Vertices left({-1, 1, 0.5f, -1, -1, 0.5f, 0, -1, 0.5f, 0, 1, 0.5f}, 0xFF20C040);
    Indices quad(quad_indices);
    Vertices right({0, 1, 0.5f, 0, -1, 0.5f, 1, 1, 0.5f, 1, -1, 0.5f}, 0xFFC02040, producer_usage::dynamic_data);
    D3DRenderDevice device;
    const D3DRenderDeviceParameters parameters = d3d9_test::windowed_mode(16, 8);
    ASSERT_FALSE(parameters.adapter_name.empty());
    ASSERT_TRUE(device.set_mode(parameters));
    d3d::GraphicsDevice& layer = *device.graphics_device();
    const auto pixel = [&layer](int x, int y) { return d3d9_test::back_buffer_pixel(layer, 16, 8, x, y); };
    Gouraud gouraud;
    ShaderParameterSource source;
    device.allocate_geometry(&left);
    device.allocate_indices(&quad);
    const RenderAtom model = atom_of(gouraud, &left, &source, &quad, 2);
    RenderAtom strip = atom_of(gouraud, &right, &source, nullptr, 2);
    strip.primitive_kind = 4;
    device.begin_scene();
    layer.clear(0, nullptr, d3d::clear_target | d3d::clear_z_buffer, 0xFF000000, 1.0f, 0);
    device.submit_atom_indexed(model);
    device.submit_atom(strip);
    device.end_scene();
    EXPECT_EQ(pixel(3, 4), 0xFF20C040u);
    EXPECT_EQ(pixel(12, 4), 0xFFC02040u);
    EXPECT_EQ(device.atom_drawer()->draws, 2u);
    // Drawn from the device's buffers: the model's own and the frame's.
    EXPECT_EQ(device.resource_manager().producer_buffers().geometry_count(), 1u);
    EXPECT_EQ(device.resource_manager().producer_buffers().index_count(), 1u);
    EXPECT_NE(device.resource_manager().dynamic_vertices().buffer, nullptr);
    EXPECT_EQ(left.produced, 1);
}

// Producers append their channels to the list they are given (the decal
// producer does): the device must hand them an empty one every time.
class AppendingVertices : public Vertices
{
  public:
    using Vertices::Vertices;
    void description(ChannelList& channels, std::uint32_t& vertex_count) const override
    {
        channels.insert(channels.end(), position_colour.begin(), position_colour.end());
        vertex_count = std::uint32_t(positions.size() / 3);
    }
};

TEST(DeviceBufferDrawingGl, DynamicStripsAreDrawnInEveryFrame)
{
    // Non-indexed dynamic atoms over the left and the right half, drawn in
    // several presented frames, the right one in a colour of its own each
    // frame; later frames start the frame's buffer with the right one.
    AppendingVertices left({-1, 1, 0.5f, -1, -1, 0.5f, 0, 1, 0.5f, 0, -1, 0.5f}, 0xFF20C040,
                           producer_usage::dynamic_data);
    AppendingVertices right({0, 1, 0.5f, 0, -1, 0.5f, 1, 1, 0.5f, 1, -1, 0.5f}, 0xFFC02040,
                            producer_usage::dynamic_data);
    D3DRenderDevice device;
    const D3DRenderDeviceParameters parameters = d3d9_test::windowed_mode(16, 8);
    ASSERT_FALSE(parameters.adapter_name.empty());
    ASSERT_TRUE(device.set_mode(parameters));
    d3d::GraphicsDevice& layer = *device.graphics_device();
    const auto pixel = [&layer](int x, int y) { return d3d9_test::back_buffer_pixel(layer, 16, 8, x, y); };
    Gouraud gouraud;
    ShaderParameterSource source;
    RenderAtom left_strip = atom_of(gouraud, &left, &source, nullptr, 2);
    left_strip.primitive_kind = 4;
    RenderAtom right_strip = atom_of(gouraud, &right, &source, nullptr, 2);
    right_strip.primitive_kind = 4;
    const std::uint32_t colours[] = {0xFFC02040, 0xFF4080C0, 0xFF10F010, 0xFFF0F0F0, 0xFF804020};
    for (int frame = 0; frame < 5; ++frame) {
        SCOPED_TRACE(frame);
        right.colour = colours[frame];
        device.begin_scene();
        layer.clear(0, nullptr, d3d::clear_target | d3d::clear_z_buffer, 0xFF000000, 1.0f, 0);
        if (frame < 2)
            device.submit_atom(left_strip);
        device.submit_atom(right_strip);
        device.end_scene();
        EXPECT_EQ(pixel(3, 4), frame < 2 ? 0xFF20C040u : 0xFF000000u);
        EXPECT_EQ(pixel(12, 4), colours[frame]);
        EXPECT_EQ(device.atom_drawer()->skipped, 0u);
        device.present();
    }
    EXPECT_EQ(device.atom_drawer()->draws, 7u);
}

} // namespace

namespace {

// Draws from streams the layer cannot read wholly are refused, on both
// layers, before anything reaches the graphics card.
TEST(StreamDrawChecks, DrawsPastTheBoundBuffersAreRefused)
{
    for (bool gl : {false, true}) {
        SCOPED_TRACE(gl ? "OpenGL" : "recording");
        auto journal = d3d::make_recording_journal();
        std::unique_ptr<d3d::Direct3D> direct3d =
            gl ? d3d::create_gl_direct3d() : d3d::create_recording_direct3d(journal);
        ASSERT_NE(direct3d, nullptr);
        d3d::PresentParameters parameters;
        parameters.back_buffer_width = 8;
        parameters.back_buffer_height = 8;
        std::unique_ptr<d3d::GraphicsDevice> layer;
        ASSERT_EQ(direct3d->create_device(0, d3d::device_type_hal, nullptr, d3d::create_hardware_vertex_processing,
                                          parameters, &layer),
                  d3d::ok);
        std::unique_ptr<d3d::Buffer> vertices, indices, other;
        // Three vertices of a position and a colour (16 bytes).
        ASSERT_EQ(layer->resources()->create_vertex_buffer(48, d3d::usage_write_only, 0, d3d::Pool::managed,
                                                           &vertices),
                  d3d::ok);
        ASSERT_EQ(layer->resources()->create_index_buffer(6, d3d::usage_write_only, d3d::format_index16,
                                                          d3d::Pool::managed, &indices),
                  d3d::ok);
        void* memory = nullptr;
        ASSERT_EQ(indices->lock(0, 0, 0, &memory), d3d::ok);
        const std::uint16_t values[3] = {0, 1, 2};
        std::memcpy(memory, values, 6);
        indices->unlock();
        const d3d::VertexElement elements[] = {
            {0, 0, d3d::decl_type::float3, 0, d3d::decl_usage::position, 0},
            {0, 12, d3d::decl_type::d3dcolor, 0, d3d::decl_usage::color, 0},
            d3d::declaration_end};
        std::uint32_t declaration = 0;
        ASSERT_EQ(layer->create_vertex_declaration(elements, &declaration), d3d::ok);
        layer->set_vertex_declaration(declaration);
        const auto triangle = d3d::PrimitiveType::triangle_list;

        // A stream with no buffer, and index buffers bound as streams, are refused.
        EXPECT_EQ(layer->draw_primitive(triangle, 0, 1), d3d::error_invalid_call);
        EXPECT_EQ(layer->set_stream_source(0, indices.get(), 0, 16), d3d::error_invalid_call);
        EXPECT_EQ(layer->set_indices(vertices.get()), d3d::error_invalid_call);
        EXPECT_EQ(layer->set_stream_source(d3d::stream_count, vertices.get(), 0, 16), d3d::error_invalid_call);

        struct Case
        {
            const char* what;
            std::uint32_t offset, stride, start;
            d3d::Result result;
        };
        const Case cases[] = {
            {"the whole buffer", 0, 16, 0, d3d::ok},
            {"one vertex past the end", 0, 16, 1, d3d::error_invalid_call},
            {"an offset past the end", 16, 16, 0, d3d::error_invalid_call},
            {"a stride shorter than the elements", 0, 12, 0, d3d::error_invalid_call},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.what);
            ASSERT_EQ(layer->set_stream_source(0, vertices.get(), c.offset, c.stride), d3d::ok);
            EXPECT_EQ(layer->draw_primitive(triangle, c.start, 1), c.result);
        }
        layer->set_stream_source(0, vertices.get(), 0, 16);
        EXPECT_EQ(layer->draw_indexed_primitive(triangle, 0, 0, 3, 0, 1), d3d::error_invalid_call)
            << "no index buffer";
        ASSERT_EQ(layer->set_indices(indices.get()), d3d::ok);
        EXPECT_EQ(layer->draw_indexed_primitive(triangle, 0, 0, 3, 0, 1), d3d::ok);
        EXPECT_EQ(layer->draw_indexed_primitive(triangle, 0, 0, 3, 1, 1), d3d::error_invalid_call)
            << "indices past the index buffer";
        EXPECT_EQ(layer->draw_indexed_primitive(triangle, 1, 0, 3, 0, 1), d3d::error_invalid_call)
            << "vertices past the streams";
        EXPECT_EQ(layer->draw_indexed_primitive(triangle, -1, 0, 3, 0, 1), d3d::error_invalid_call)
            << "a negative base";
        layer->set_stream_source(0, nullptr, 0, 0);
        layer->set_indices(nullptr);
        vertices.reset();
        indices.reset();
        layer->release_object(declaration);
    }
}

} // namespace
