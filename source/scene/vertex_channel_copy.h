#pragma once
// Copying vertex data between two vertex layouts whose channels only partly
// coincide: strided views of one channel and their element copies, the
// channel-by-channel copy of every channel both layouts have
// (MeshBuilder::append_geometry), and the copy that multiplies the vertex
// colours of index ranges by a colour per range (TintedVertexCopy), which
// builders of merged or recoloured geometry use.
//
// A copy never writes past either view: without repetition it copies as many
// elements as both views hold; with repetition it fills the destination by
// repeating the source from its first element.

#include "scene/vertex_layout.h"

#include <array>
#include <cstdint>
#include <cstring>
#include <vector>

namespace tvx {

// A view of one channel of interleaved vertices: element i lies at
// base + offset + i * stride.
template <class T> struct StridedArray
{
    using Element = T;

    std::uint8_t* base = nullptr;
    std::uint32_t stride = 0;
    std::uint32_t count = 0;
    std::uint32_t offset = 0;

    std::uint8_t* element(std::uint32_t i) const { return base + offset + std::size_t(i) * stride; }

    // Copies source's elements into destination's. With `tile` and counts
    // that differ, the source is repeated until the destination is full;
    // otherwise the first elements are copied, as many as both hold.
    static void assign(const StridedArray& destination, const StridedArray& source, bool tile)
    {
        if (!tile || source.count == destination.count) {
            const std::uint32_t count = source.count < destination.count ? source.count : destination.count;
            if (source.stride == sizeof(T) && destination.stride == sizeof(T)) {
                // Both tightly packed: one block.
                if (count != 0)
                    std::memmove(destination.element(0), source.element(0), std::size_t(count) * sizeof(T));
                return;
            }
            for (std::uint32_t i = 0; i < count; ++i)
                std::memcpy(destination.element(i), source.element(i), sizeof(T));
            return;
        }
        if (source.count == 0)
            return;
        std::uint32_t remaining = destination.count;
        while (remaining > 0) {
            std::uint32_t run = source.count < remaining ? source.count : remaining;
            std::uint32_t first = destination.count - remaining;
            for (std::uint32_t i = 0; i < run; ++i)
                std::memcpy(destination.element(first + i), source.element(i), sizeof(T));
            remaining -= run;
        }
    }
};

// Elements of 8 and 16 bytes (two and four words).
using StridedArray8 = StridedArray<std::array<std::uint32_t, 2>>;
using StridedArray16 = StridedArray<std::array<std::uint32_t, 4>>;

// The view of a channel record, of at most `count` elements.
template <class T> StridedArray<T> strided_view(const ChannelRecord& record, std::uint32_t count)
{
    StridedArray<T> view;
    // Views are written through only when they are the destination.
    view.base = const_cast<std::uint8_t*>(record.base);
    view.stride = record.stride;
    view.offset = record.offset;
    view.count = record.count < count ? record.count : count;
    return view;
}

// Strided copies of 8-byte and 16-byte elements, as StridedArray::assign.
void copy_strided_elements8(const StridedArray8& destination, const StridedArray8& source, bool repeat);
void copy_strided_elements(const StridedArray16& destination, const StridedArray16& source, bool repeat);

// The plain copy of every channel two layouts share.
class MeshBuilder
{
  public:
    // Copies, channel by channel, every channel of the source that the
    // destination has too, by its element size (4, 8, 12 or 16 bytes;
    // channels of another size are left out). The source gives at most
    // `vertex_count` vertices; channels only the destination has are left
    // as they are.
    void append_geometry(const VertexChannelList& destination, const VertexChannelList& source,
                         std::uint32_t vertex_count) const;

    // Repeat the source until each destination channel is full.
    bool repeat = false;
};

// A colour for the vertices that the index positions [first, end) name.
struct TintRange
{
    std::uint32_t first = 0;
    std::uint32_t end = 0;
    // Packed A8R8G8B8.
    std::uint32_t colour = 0;
};

// The copy that tints: vertex colours (channel 5) of the vertices that the
// index ranges name are multiplied channel by channel by the range's colour.
class TintedVertexCopy
{
  public:
    // Copies the colours of the first `vertex_count` vertices (0 where the
    // source has no colours), then tints, range by range, the vertices the
    // ranges' index positions name (the source colour times the range
    // colour; just the range colour without source colours; a vertex of
    // several ranges keeps the last range's result), then copies every other
    // shared channel as MeshBuilder does. Without a colour channel in the
    // destination only the other channels are copied; index positions
    // beyond `index_count` and indices of vertices beyond the copied ones
    // are skipped.
    void copy(const VertexChannelList& destination, const VertexChannelList& source,
              std::uint32_t vertex_count) const;

    std::uint32_t index_count = 0;
    const std::uint16_t* indices = nullptr;
    std::vector<TintRange> ranges;
    bool repeat = false;
};

// The product of two packed A8R8G8B8 colours, channel by channel (each
// channel taken as value / 255, the product clamped to [0, 1], times 255,
// truncated).
std::uint32_t modulate_colour(std::uint32_t first, std::uint32_t second);

} // namespace tvx
