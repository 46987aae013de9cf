#pragma once
// The device buffers that carry vertices and indices to the graphics card.
//
// Static and versioned geometry producers get a record of vertex buffers of
// their own, filled once or whenever the producer's version changes; static
// and versioned index producers an index buffer of their own. Dynamic
// producers (usage 1) are copied at every draw into one device-wide vertex
// buffer and one index buffer that are refilled from the start in every
// presented frame: the frame's first append discards the old contents, the
// later ones promise not to overwrite what earlier draws read.
//
// A record keeps one buffer per kind of content: compressed vertices (the
// producer's channel order, packed as the compressor set allows),
// uncompressed ones in the same order, and the layout reordered for
// flexible vertex formats. A buffer is never smaller than the vertices
// written into it; a producer without vertices leaves its buffer empty.

#include "d3d9/vertex_compression.h"
#include "d3d9/vertex_declarations.h"
#include "platform/d3d9/layer_resources.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace tvx {
class GeometryProducer;
class IndexProducer;
} // namespace tvx

namespace tvx::wd3d {

// What a buffer fill needs from the device.
struct BufferContext
{
    plat::d3d9::ResourceDevice* resources = nullptr;
    const CompressorSet* compressors = nullptr;
    // Room for producers that write somewhere else first.
    std::vector<std::uint8_t>* scratch = nullptr;
};

struct VertexBufferSlot
{
    std::unique_ptr<plat::d3d9::Buffer> buffer;
    // Consecutive fills that used less than half the capacity.
    std::uint32_t small_fills = 0;
    std::uint32_t stride = 0;
    std::uint32_t vertex_count = 0;
    std::uint32_t version = 0;
    std::uint32_t capacity = 0;
    // False until the first fill (a fill of no vertices counts).
    bool filled = false;
    // The channels the buffer holds, in order, and the fill they are of
    // (next_vertex_stamp).
    ChannelList layout;
    std::uint64_t layout_stamp = 0;
    // The declaration of the last draw these vertices led.
    CachedDeclaration declaration;
};

// Fills that use less than half of a buffer before it is made smaller.
inline constexpr std::uint32_t shrink_after_small_fills = 300;
// Vertices a buffer grows to by doubling, at most; a larger producer gets
// exactly what it needs.
inline constexpr std::uint32_t doubling_vertex_limit = 65535;

class GeometryBufferRecord
{
  public:
    enum Slot : std::uint32_t
    {
        compressed_slot = 0,
        uncompressed_slot = 1,
        reordered_slot = 2,
        slot_count = 3,
    };

    // The slot a fill with these arguments uses: the reordered one when the
    // record is reordered, else the compressed one when compression is on
    // (not asked for uncompressed, the producer not dynamic, a compressor
    // present that packs one of its channels at least), else the
    // uncompressed one; so a layout that nothing packs keeps one buffer.
    Slot slot_for(const CompressorSet& set, const GeometryProducer& producer, bool uncompressed) const;
    // True when the slot has never been filled, or the producer is
    // versioned and its version differs from the slot's.
    bool needs_fill(const CompressorSet& set, const GeometryProducer& producer, bool uncompressed) const;
    // Fills the slot slot_for chooses with the producer's vertices. Throws
    // D3DCallFailedException when a buffer cannot be made or locked, and
    // std::runtime_error for vertex data past 4 GiB.
    void fill(const BufferContext& context, GeometryProducer& producer, bool uncompressed);

    // The bytes the record's buffers take on the card.
    std::uint32_t buffer_bytes() const;

    VertexBufferSlot slots[slot_count];
    // Reordered for a flexible vertex format; the reordered slot then holds
    // `reordered_layout`'s channels (set with the flag by the declaration
    // code).
    bool reordered = false;
    ChannelList reordered_layout;

  private:
    void ensure_capacity(const BufferContext& context, VertexBufferSlot& slot, std::uint32_t vertex_count);
    // Whether the compressor packs a channel of the producer's layout: -1
    // until known, then set again by every fill.
    mutable std::int8_t packs_ = -1;
};

// The index buffer of one static or versioned index producer.
class DeviceIndexBuffer
{
  public:
    // Makes and fills the buffer (as refresh).
    DeviceIndexBuffer(plat::d3d9::ResourceDevice& resources, IndexProducer& producer);
    // Uploads the producer's indices again when its version changed; a
    // producer without indices leaves the buffer as it is. Throws
    // D3DCallFailedException when the buffer cannot be made or locked.
    void refresh(plat::d3d9::ResourceDevice& resources, IndexProducer& producer);

    std::uint32_t version = 0xFFFFFFFFu;
    std::unique_ptr<plat::d3d9::Buffer> buffer;
    std::uint32_t index_count = 0;
    // The largest index in the buffer, so that draws can tell whether
    // their vertices cover every index.
    std::uint16_t max_index = 0;
};

// The device's buffer for the vertices of dynamic producers.
class DynamicVertexBuffer
{
  public:
    // Appends `count` vertices of the producer (at most the vertices it
    // has) for the presented frame `frame`; writes the vertex size to
    // `stride` and answers the first vertex's number in the buffer. A
    // producer without vertices answers 0 and writes nothing. More than
    // 0xFFFF vertices throw std::runtime_error "Dynamic atom cannot contain
    // more than 0xffff vertices."; a buffer that cannot be made or locked
    // throws D3DCallFailedException.
    std::uint32_t append_vertices(plat::d3d9::ResourceDevice& resources, std::uint32_t frame,
                                  GeometryProducer& producer, std::uint32_t& stride, std::uint32_t count);
    // Drops the buffer (before a reset); the next append makes a new one.
    void release();

    std::uint32_t last_frame = 0xFFFFFFFFu;
    std::unique_ptr<plat::d3d9::Buffer> buffer;
    ChannelList channels;
    std::uint32_t capacity = 0;
    std::uint32_t write_offset = 0;
    // Buffers made so far: it moves whenever an append replaces the buffer.
    std::uint64_t buffers_made = 0;
};

// The device's buffer for the indices of dynamic producers.
class DynamicIndexBuffer
{
  public:
    // Appends the producer's indices for the presented frame `frame` and
    // answers the first one's number in the buffer. Throws as
    // DynamicVertexBuffer::append_vertices.
    std::uint32_t append_indices(plat::d3d9::ResourceDevice& resources, std::uint32_t frame,
                                 IndexProducer& producer);
    void release();

    std::unique_ptr<plat::d3d9::Buffer> buffer;
    std::uint32_t capacity = 0;
    std::uint32_t write_offset = 0;
    std::uint32_t last_frame = 0xFFFFFFFFu;
    // The largest index of the last append.
    std::uint16_t last_max_index = 0;

  private:
    std::vector<std::uint16_t> scratch_;
};

} // namespace tvx::wd3d
