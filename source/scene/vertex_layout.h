#pragma once
// The vocabulary of vertex data: channel ids (what a channel holds), element
// types (how one element is stored), channel lists and vertex layouts (where
// the elements of each channel lie in memory).
//
// Channel ids: 0 none, 1 position, 2 normal, 3 second position, 4 second
// normal, 5 and 6 colours, 7 to 14 texture coordinates of sets 0 to 7, 15 and
// 16 blend indices, 17 and 18 blend weights, 19 point size, 20 binormal,
// 21 tangent; ids from 22 on are not drawn.
// Element types: 0 none (0 bytes), 1 to 4 one to four floats, 5 packed
// colour (four bytes), 6 two and 7 four signed 16-bit integers, 8 three
// floats; any other type has no size.

#include <cstdint>
#include <vector>

namespace tvx {

namespace vertex_channel {
inline constexpr std::uint32_t none = 0;
inline constexpr std::uint32_t position = 1;
inline constexpr std::uint32_t normal = 2;
inline constexpr std::uint32_t position2 = 3;
inline constexpr std::uint32_t normal2 = 4;
inline constexpr std::uint32_t colour0 = 5;
inline constexpr std::uint32_t colour1 = 6;
inline constexpr std::uint32_t texcoord0 = 7;
inline constexpr std::uint32_t blend_indices = 15;
inline constexpr std::uint32_t blend_indices2 = 16;
inline constexpr std::uint32_t blend_weights = 17;
inline constexpr std::uint32_t blend_weights2 = 18;
inline constexpr std::uint32_t point_size = 19;
inline constexpr std::uint32_t binormal = 20;
inline constexpr std::uint32_t tangent = 21;
inline constexpr std::uint32_t first_undrawn = 22;
} // namespace vertex_channel

inline constexpr std::uint32_t element_type_count = 9;

// Bytes of one element of the type; 0 for type 0 and unknown types.
inline constexpr std::uint32_t element_size(std::uint32_t type)
{
    constexpr std::uint32_t sizes[element_type_count] = {0, 4, 8, 12, 16, 4, 4, 8, 12};
    return type < element_type_count ? sizes[type] : 0;
}

// Whether an element of the type starts with two floats (a texture
// coordinate's u and v): the float types of two, three or four floats.
inline constexpr bool starts_with_two_floats(std::uint32_t type)
{
    return type == 2 || type == 3 || type == 4 || type == 8;
}

struct ChannelDescription
{
    std::uint32_t type = 0;
    std::uint32_t channel = 0;
    friend constexpr bool operator==(const ChannelDescription&, const ChannelDescription&) = default;
};

using ChannelList = std::vector<ChannelDescription>;

// The sum of the element sizes of the list.
std::uint32_t vertex_size(const ChannelList& channels);

// Where the elements of one channel lie: the element of vertex k is at
// base + offset + k * stride.
struct ChannelRecord
{
    std::uint32_t offset = 0;
    std::uint32_t stride = 0;
    std::uint32_t count = 0;
    const std::uint8_t* base = nullptr;
    std::uint32_t type = 0;
    std::uint32_t channel = 0;
    // True for a record found in a layout (find_channel).
    bool present = false;

    const std::uint8_t* element(std::uint32_t vertex) const
    {
        return base + offset + std::uint64_t(vertex) * stride;
    }
};

struct VertexChannelList
{
    std::vector<ChannelRecord> records;
    std::uint32_t first_vertex = 0;

    // A copy of the first record with the id, starting at first_vertex; a
    // missing channel gives a record with type, channel and present 0.
    ChannelRecord find_channel(std::uint32_t channel) const;
};

namespace VertexLayout {
// Interleaved vertices: channel i at the sum of the sizes before it, stride
// the vertex size.
VertexChannelList from_channel_types(const ChannelList& channels, const std::uint8_t* base,
                                     std::uint32_t vertex_count);
// Planar blocks: channel i at vertex_count times the sizes before it,
// stride its element size.
VertexChannelList from_planar(const ChannelList& channels, const std::uint8_t* base,
                              std::uint32_t vertex_count);
} // namespace VertexLayout

// Primitive kinds: 0 point list, 1 line list, 2 line strip, 3 triangle list,
// 4 triangle strip, 5 triangle fan.
inline constexpr std::uint32_t primitive_kind_count = 6;

// The indices (or vertices) that count primitives of the kind use; 0 for an
// unknown kind. Computed in 64 bits so that no count wraps.
std::uint64_t primitive_element_count(std::uint32_t kind, std::uint32_t primitive_count);

} // namespace tvx
