#pragma once
// Vertex compression for static geometry: on hardware that reads the small
// vertex types, direction vectors (normal, binormal, tangent: three floats)
// are stored as one D3DCOLOR word (each component mapped from -1..1 to a
// byte, red = x) and texture coordinates (two floats) as two half floats.
// The device keeps one compressor set, chosen from the caps' declaration
// types; the buffer fill asks it for declaration types and offsets and to
// convert vertices. Also the strided copies that move the other channels.

#include "scene/vertex_channel_copy.h"
#include "scene/vertex_layout.h"

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

namespace tvx::wd3d {

// Direct3D vertex declaration types.
namespace decl_type {
inline constexpr std::uint32_t float1 = 0;
inline constexpr std::uint32_t float2 = 1;
inline constexpr std::uint32_t float3 = 2;
inline constexpr std::uint32_t float4 = 3;
inline constexpr std::uint32_t d3dcolor = 4;
inline constexpr std::uint32_t short2 = 6;
inline constexpr std::uint32_t short4 = 7;
inline constexpr std::uint32_t float16_2 = 15;
inline constexpr std::uint32_t none = 0xFFFFFFFFu;
} // namespace decl_type

// Declaration-type caps bits.
inline constexpr std::uint32_t decl_caps_dec3n = 0x80;
inline constexpr std::uint32_t decl_caps_float16_2 = 0x100;
inline constexpr std::uint32_t decl_caps_float16_4 = 0x200;

// The declaration type of an uncompressed element type (none for type 0 and
// unknown types).
std::uint32_t uncompressed_declaration_type(std::uint32_t element_type);
// Bytes of one element of a declaration type; 0 for none and unknown ones.
std::uint32_t declaration_type_size(std::uint32_t type);

// IEEE half of a float, rounded to nearest with ties away from zero; zeros
// and values too small for a subnormal give +0, too large ones infinity.
std::uint16_t float_to_half(float value);
// A direction as a D3DCOLOR word: red = x, green = y, blue = z, each
// round((c / 2 + 0.5) * 255) keeping the low 8 bits; alpha 0.
std::uint32_t pack_direction(float x, float y, float z);

class D3DVertexCompressor
{
  public:
    virtual ~D3DVertexCompressor() = default;
    // Converts every channel of `source` that can_compress accepts into the
    // channel of the same number in `destination` (channels the destination
    // lacks are skipped), over the smaller of the two counts.
    virtual void compress(const VertexChannelList& destination, const VertexChannelList& source) = 0;
    // Appends the channel numbers the last compress handled.
    virtual void compressed_channels(std::vector<std::uint32_t>& channels) const = 0;
    // Whether this compressor packs the channel; writes the compressed
    // declaration type when `type` is not null.
    virtual bool can_compress(const ChannelDescription& channel, std::uint32_t* type) const = 0;
};

struct CompressorSet
{
    std::unique_ptr<D3DVertexCompressor> compressor;
    // Handed to the strided copies.
    bool tile = false;
};

// The compressor the caps' declaration types allow (none when neither half
// floats nor packed normals can be read).
CompressorSet make_compressor_set(std::uint32_t decl_types);

// The channel's declaration type: the uncompressed one when `uncompressed`,
// without a compressor or for a channel it does not pack.
std::uint32_t declaration_type(const CompressorSet& set, const ChannelDescription& channel, bool uncompressed);

// The bytes of one vertex of the channels with the set's compression.
std::uint32_t compressed_vertex_size(const CompressorSet& set, const ChannelList& channels);

// The view of `count` compressed vertices at `destination`: the channels in
// order, each at the sum of the declaration sizes before it.
VertexChannelList vertex_layout(const CompressorSet& set, std::uint8_t* destination, const ChannelList& channels,
                                std::uint32_t count);

// Converts `count` interleaved vertices of `source_channels` into the
// compressed layout of `destination_channels` at `destination`: packed
// channels through the compressor, the others copied by element size.
void convert_vertices(const CompressorSet& set, std::uint8_t* destination, const ChannelList& destination_channels,
                      const std::uint8_t* source, const ChannelList& source_channels, std::uint32_t count);

} // namespace tvx::wd3d
