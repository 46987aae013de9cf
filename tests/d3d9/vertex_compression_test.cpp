/*
 * Pins down bit by bit how vertex data shrinks for Direct3D 9: floats to half floats, directions
 * to the bytes of a colour word, and whole interleaved vertices channel by channel. The packers
 * float_to_half and pack_direction are held to literal results first, because the vertex test uses
 * them to compute its expected words. Capability bits go into make_compressor_set, and the set it
 * returns then governs declaration types, vertex size and conversion, which must agree on one
 * layout. Strided copies are tested separately on plain integers, and the tests share no state.
 */
#include "d3d9/vertex_compression.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

namespace {

using namespace tvx;
using namespace tvx::wd3d;

TEST(VertexCompressionTest, HalfFloatsRoundToNearestWithTiesAwayFromZero)
{
    struct Case
    {
        float value;
        std::uint16_t half;
    };
    const float inf = std::numeric_limits<float>::infinity();
    // 65504 is the largest finite half and 65520 lies midway to 65536, so the tie goes to
    // infinity. Negative zero loses its sign, while negative overflow keeps it. 1e-8 is less than
    // half the smallest subnormal and drops to zero.
    const Case cases[] = {
        {1.0f, 0x3C00},        {-2.0f, 0xC000},          {65504.0f, 0x7BFF},      {65520.0f, 0x7C00},
        {1e-8f, 0x0000},       {-0.0f, 0x0000},          {0.0f, 0x0000},          {0.5f, 0x3800},
        {inf, 0x7C00},         {-inf, 0xFC00},           {1e10f, 0x7C00},         {-1e10f, 0xFC00},
        // The smallest subnormal half, and half of it (a tie) rounds away.
        {5.9604645e-8f, 0x0001}, {2.98023224e-8f, 0x0001}, {6.1035156e-5f, 0x0400}, // smallest normal
        // 1 + 2^-11 lies halfway between two halves: away from zero.
        {1.00048828125f, 0x3C01}, {-1.00048828125f, 0xBC01},
        // A mantissa carry into the exponent.
        {1.99951171875f, 0x4000},
        // The largest value the table path handles, rounding into exponent 30.
        {32767.0f, 0x7800},
    };
    for (const Case& c : cases)
        EXPECT_EQ(float_to_half(c.value), c.half) << c.value;
    // A NaN stays a NaN whatever its payload.
    std::uint32_t quiet = 0x7F800001u;
    float nan;
    std::memcpy(&nan, &quiet, 4);
    const std::uint16_t half = float_to_half(nan);
    EXPECT_EQ(half & 0x7C00, 0x7C00);
    EXPECT_NE(half & 0x03FF, 0);
}

TEST(VertexCompressionTest, DirectionsPackIntoColourBytes)
{
    // Each component maps from -1..1 to 0..255 as (c * 0.5 + 0.5) * 255, with x in bits 16 to 23,
    // y in 8 to 15 and z in 0 to 7. Zero gives 127.5, which rounds to 128 (0x80); the top byte
    // stays zero.
    EXPECT_EQ(pack_direction(0, 0, 1), 0x008080FFu);
    EXPECT_EQ(pack_direction(0, 0, -1), 0x00808000u);
    EXPECT_EQ(pack_direction(1, -1, 0), 0x00FF0080u);
    // Out of range components keep only their low byte, never clamp.
    EXPECT_EQ(pack_direction(2, 0, 0) >> 16, std::uint32_t(std::lrintf(1.5f * 255.0f)) & 255u);
    // Nothing a float can hold crashes the packing.
    EXPECT_NO_FATAL_FAILURE(pack_direction(std::numeric_limits<float>::quiet_NaN(), 1e30f, -1e30f));
}

TEST(VertexCompressionTest, CompressorChoiceFollowsDeclarationCaps)
{
    const ChannelDescription normal{3, vertex_channel::normal};
    const ChannelDescription uv{2, vertex_channel::texcoord0 + 3};
    struct Case
    {
        std::uint32_t caps;
        std::uint32_t normal_type;
        std::uint32_t uv_type;
    };
    // The two choices are independent: either dec3n or float16_4 turns normals into d3dcolor, and
    // float16_2 alone decides the texture coordinates. float16_4 by itself therefore leaves them
    // at float2.
    const Case cases[] = {
        {decl_caps_dec3n | decl_caps_float16_2, decl_type::d3dcolor, decl_type::float16_2},
        {decl_caps_float16_4 | decl_caps_float16_2, decl_type::d3dcolor, decl_type::float16_2},
        {decl_caps_dec3n, decl_type::d3dcolor, decl_type::float2},
        {decl_caps_float16_2, decl_type::float3, decl_type::float16_2},
        {decl_caps_float16_4, decl_type::d3dcolor, decl_type::float2},
        {0, decl_type::float3, decl_type::float2},
    };
    for (const Case& c : cases) {
        CompressorSet set = make_compressor_set(c.caps);
        EXPECT_EQ(declaration_type(set, normal, false), c.normal_type) << c.caps;
        EXPECT_EQ(declaration_type(set, uv, false), c.uv_type) << c.caps;
        // With the last argument true the channel keeps its full float type, whatever the caps
        // offer.
        EXPECT_EQ(declaration_type(set, normal, true), decl_type::float3);
        EXPECT_EQ(declaration_type(set, uv, true), decl_type::float2);
    }
    CompressorSet both = make_compressor_set(decl_caps_float16_4 | decl_caps_float16_2);
    // Only two-float texture coordinates and three-float directions pack.
    EXPECT_EQ(declaration_type(both, {3, vertex_channel::texcoord0}, false), decl_type::float3);
    // The offset of 3 used above packs, but 8 is past the texture coordinate channels that do, so
    // two floats alone are not enough.
    EXPECT_EQ(declaration_type(both, {2, vertex_channel::texcoord0 + 8}, false), decl_type::float2);
    EXPECT_EQ(declaration_type(both, {3, vertex_channel::position}, false), decl_type::float3);
    EXPECT_EQ(declaration_type(both, {3, vertex_channel::tangent}, false), decl_type::d3dcolor);
    // A channel with no components has no declaration type, even with every compressor present.
    EXPECT_EQ(declaration_type(both, {0, vertex_channel::position}, false), decl_type::none);
}

TEST(VertexCompressionTest, ConvertedVerticesHoldExactBytes)
{
    CompressorSet set = make_compressor_set(decl_caps_float16_4 | decl_caps_float16_2);
    // Size 5 marks a packed colour: one 4-byte word, not five floats.
    const ChannelList channels = {{3, vertex_channel::position},
                                  {3, vertex_channel::normal},
                                  {5, vertex_channel::colour0},
                                  {2, vertex_channel::texcoord0},
                                  {4, vertex_channel::blend_weights}};
    // Position 12, normal 4, colour 4, uv 4, weights 16.
    ASSERT_EQ(compressed_vertex_size(set, channels), 40u);
    struct Source
    {
        float position[3];
        float normal[3];
        std::uint32_t colour;
        float uv[2];
        float weights[4];
    };
    // The array is handed over as raw bytes, so the struct must match the channel list without
    // padding: 12 + 12 + 4 + 8 + 16 = 52.
    static_assert(sizeof(Source) == 52);
    std::vector<Source> source = {
        {{1, 2, 3}, {0, 0, 1}, 0xAABBCCDD, {1.0f, -2.0f}, {0.25f, 0.5f, 0.125f, 0.125f}},
        {{-4, 5, -6}, {0, 0, -1}, 0x11223344, {0.5f, 65504.0f}, {1, 0, 0, 0}},
    };
    // The filler makes a skipped byte visible. Zeros would hide one, since the second vertex's
    // weights contain zeros; the loop below checks all 40 bytes of each vertex.
    std::vector<std::uint8_t> out(2 * 40, 0xEE);
    convert_vertices(set, out.data(), channels, reinterpret_cast<const std::uint8_t*>(source.data()), channels, 2);
    for (std::size_t v = 0; v < source.size(); ++v) {
        const std::uint8_t* vertex = out.data() + v * 40;
        EXPECT_EQ(std::memcmp(vertex, source[v].position, 12), 0);
        std::uint32_t word;
        std::memcpy(&word, vertex + 12, 4);
        EXPECT_EQ(word, pack_direction(source[v].normal[0], source[v].normal[1], source[v].normal[2]));
        std::memcpy(&word, vertex + 16, 4);
        EXPECT_EQ(word, source[v].colour);
        std::memcpy(&word, vertex + 20, 4);
        EXPECT_EQ(word, std::uint32_t(float_to_half(source[v].uv[1])) << 16 | float_to_half(source[v].uv[0]));
        EXPECT_EQ(std::memcmp(vertex + 24, source[v].weights, 16), 0);
    }
    // The loop took its expectations from the packers themselves, so the first vertex is also
    // compared with literals: 1.0 is 0x3C00 and -2.0 is 0xC000.
    std::uint32_t word;
    std::memcpy(&word, out.data() + 12, 4);
    EXPECT_EQ(word, 0x008080FFu);
    std::memcpy(&word, out.data() + 20, 4);
    EXPECT_EQ(word, 0xC0003C00u); // u = 1.0 first in memory, v = -2.0 after it

    // Without a compressor the bytes are the source's.
    CompressorSet none = make_compressor_set(0);
    std::vector<std::uint8_t> plain(2 * sizeof(Source));
    convert_vertices(none, plain.data(), channels, reinterpret_cast<const std::uint8_t*>(source.data()), channels, 2);
    EXPECT_EQ(std::memcmp(plain.data(), source.data(), plain.size()), 0);
}

TEST(VertexCompressionTest, TiledCopyRepeatsTheSource)
{
    std::uint32_t from[3] = {10, 11, 12};
    std::uint32_t to[8] = {};
    StridedArray<std::uint32_t> source{reinterpret_cast<std::uint8_t*>(from), 4, 3, 0};
    StridedArray<std::uint32_t> destination{reinterpret_cast<std::uint8_t*>(to), 4, 8, 0};
    // Destination element i takes source element i modulo 3, so the copy may stop partway through
    // a repeat: the eighth element, i = 7, gets source element 1, which is 11.
    StridedArray<std::uint32_t>::assign(destination, source, true);
    const std::uint32_t expected[8] = {10, 11, 12, 10, 11, 12, 10, 11};
    EXPECT_EQ(std::memcmp(to, expected, sizeof(to)), 0);
    std::uint32_t untiled[8] = {};
    // Moving the base keeps the stride and the count of 8, so the untiled copy has room for more
    // than the source's three elements and must still stop after them.
    destination.base = reinterpret_cast<std::uint8_t*>(untiled);
    StridedArray<std::uint32_t>::assign(destination, source, false);
    const std::uint32_t copied[8] = {10, 11, 12, 0, 0, 0, 0, 0};
    EXPECT_EQ(std::memcmp(untiled, copied, sizeof(untiled)), 0);
    // An empty source leaves a tiled destination as it is.
    source.count = 0;
    // A count of zero gives no index to wrap to, so nothing may be written. The buffer still holds
    // 10, 11, 12 from the previous copy, which would reveal a stray write.
    StridedArray<std::uint32_t>::assign(destination, source, true);
    EXPECT_EQ(std::memcmp(untiled, copied, sizeof(untiled)), 0);
}

} // namespace
