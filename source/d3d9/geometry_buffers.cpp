/*
 * Moves vertices and indices from producers into Direct3D 9 buffers, in two ways. Lasting geometry
 * is filled whole into managed buffers: `GeometryBufferRecord` picks a slot by layout, sizes its
 * buffer and refills it, and `DeviceIndexBuffer` does the same for indices by version. Dynamic
 * geometry is appended behind what the frame has already written, and the caller gets back the
 * position of its first vertex or index. Device calls that fail throw, and buffer fields are reset
 * before a new buffer is created, so that a failure leaves an empty state and not a stale size.
 */
#include "d3d9/geometry_buffers.h"

#include "d3d9/d3d_errors.h"
#include "scene/producers.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace tvx::wd3d {

namespace pd = plat::d3d9;

namespace {

constexpr std::uint64_t max_buffer_bytes = 0xFFFFFFFFull;

// Callers multiply in 64 bits and narrow the result here, so an oversized product throws instead
// of wrapping round to a small buffer.
std::uint32_t checked_bytes(std::uint64_t bytes, const char* what)
{
    if (bytes > max_buffer_bytes)
        throw std::runtime_error(std::string(what) + " of " + std::to_string(bytes) +
                                 " bytes do not fit one device buffer.");
    return std::uint32_t(bytes);
}

// Locks the whole buffer for writing; throws with `message` on failure.
std::uint8_t* lock_whole(pd::Buffer& buffer, std::uint32_t flags, const char* message)
{
    // Offset 0 with size 0 asks Direct3D for the whole buffer.
    void* data = nullptr;
    if (pd::Result result = buffer.lock(0, 0, flags, &data); pd::failed(result))
        throw D3DCallFailedException(message, result);
    return static_cast<std::uint8_t*>(data);
}

void unlock(pd::Buffer& buffer, const char* message)
{
    if (pd::Result result = buffer.unlock(); pd::failed(result))
        throw D3DCallFailedException(message, result);
}

std::uint32_t bytes_of(const std::unique_ptr<pd::Buffer>& buffer)
{
    return buffer ? buffer->desc().size : 0;
}

// Copies the channels of `to_channels` out of vertices laid out as
// `from_channels`, each by its 4, 8, 12 or 16 bytes; other channels keep
// their place and are left as they are.
void copy_reordered(std::uint8_t* to, const ChannelList& to_channels, std::uint32_t to_stride,
                    const std::uint8_t* from, const ChannelList& from_channels, std::uint32_t count)
{
    // The source vertices are tightly packed, so their stride follows from their channels; the
    // target's stride comes from the caller.
    const std::uint32_t from_stride = vertex_size(from_channels);
    std::uint32_t to_offset = 0;
    for (const ChannelDescription& channel : to_channels) {
        const std::uint32_t size = element_size(channel.type);
        // Sums the sizes of the channels before the match. With source channels A, B, C of 12, 12
        // and 8 bytes and a target of C, A, channel C is read at 24 and written at 0, and A is
        // read at 0 and written at 8.
        std::uint32_t from_offset = 0;
        const ChannelDescription* source = nullptr;
        for (const ChannelDescription& candidate : from_channels) {
            if (candidate.channel == channel.channel) {
                source = &candidate;
                break;
            }
            from_offset += element_size(candidate.type);
        }
        // The source element must be as large as the one copied.
        if (source && (size == 4 || size == 8 || size == 12 || size == 16) && element_size(source->type) >= size)
            for (std::uint32_t i = 0; i < count; ++i)
                std::memcpy(to + std::size_t(i) * to_stride + to_offset,
                            from + std::size_t(i) * from_stride + from_offset, size);
        // Advanced for skipped channels as well, or all later ones would land in the wrong place.
        to_offset += size;
    }
}

bool packs_any(const CompressorSet& set, const ChannelList& channels)
{
    // The set must have a compressor here; callers test for it first. One channel that can be
    // packed is enough.
    for (const ChannelDescription& channel : channels)
        if (set.compressor->can_compress(channel, nullptr))
            return true;
    return false;
}

} // namespace

GeometryBufferRecord::Slot GeometryBufferRecord::slot_for(const CompressorSet& set, const GeometryProducer& producer,
                                                          bool uncompressed) const
{
    // A reordered record comes before all other choices, so neither the `uncompressed` request nor
    // dynamic usage changes its slot.
    if (reordered)
        return reordered_slot;
    if (uncompressed || producer.usage() == producer_usage::dynamic_data || !set.compressor)
        return uncompressed_slot;
    // A negative `packs_` means not yet known. The answer is kept, so the producer is asked for
    // its channels only once between fills; `fill` works it out anew.
    if (packs_ < 0) {
        ChannelList channels;
        std::uint32_t count = 0;
        producer.description(channels, count);
        packs_ = packs_any(set, channels);
    }
    return packs_ ? compressed_slot : uncompressed_slot;
}

bool GeometryBufferRecord::needs_fill(const CompressorSet& set, const GeometryProducer& producer,
                                      bool uncompressed) const
{
    const VertexBufferSlot& slot = slots[slot_for(set, producer, uncompressed)];
    if (!slot.filled)
        return true;
    // Only versioned data is compared with its producer. For other usages a slot, once filled,
    // counts as current.
    return producer.usage() == producer_usage::versioned_data && producer.version != slot.version;
}

void GeometryBufferRecord::ensure_capacity(const BufferContext& context, VertexBufferSlot& slot,
                                           std::uint32_t vertex_count)
{
    const std::uint32_t needed = checked_bytes(std::uint64_t(slot.stride) * vertex_count, "Vertices");
    std::uint32_t wanted = slot.capacity;
    if (needed == 0) {
        // Nothing to hold: no buffer, and nothing is drawn from it.
        slot.buffer.reset();
        slot.capacity = 0;
        slot.small_fills = 0;
        return;
    }
    // Growing at least doubles, to spare a new buffer at each small increase. With 6400 bytes held
    // and 7000 needed, doubling gives 12800; if the stride times the vertex limit is 10000, that
    // is used, and if it is 5000, the needed 7000 stands.
    if (needed > slot.capacity || !slot.buffer) {
        // Doubling stops at the vertex limit, but never below what is needed.
        const std::uint64_t doubled = std::max<std::uint64_t>(2ull * slot.capacity, needed);
        const std::uint64_t limit = std::max<std::uint64_t>(std::uint64_t(slot.stride) * doubling_vertex_limit, needed);
        wanted = std::uint32_t(std::min(doubled, limit));
        slot.small_fills = 0;
    } else if (needed < slot.capacity / 2) {
        // Shrinks only after several small fills in a row, so that a size that swings up and down
        // does not remake the buffer each time. With a capacity of 6400, 3199 bytes count as small
        // and 3200 do not; a fill that is not small starts the count again.
        if (++slot.small_fills < shrink_after_small_fills)
            return;
        wanted = needed;
        slot.small_fills = 0;
    } else {
        slot.small_fills = 0;
        return;
    }
    // The old buffer goes first, so the two never take up memory together. Its contents are lost,
    // which is why `fill` writes all vertices after this call.
    slot.buffer.reset();
    slot.capacity = 0;
    std::unique_ptr<pd::Buffer> buffer;
    pd::Result result = context.resources->create_vertex_buffer(wanted, pd::usage_write_only, 0, pd::Pool::managed,
                                                                &buffer);
    // A call that reports success but yields no buffer is also an error, and then needs an error
    // code of its own.
    if (pd::failed(result) || !buffer)
        throw D3DCallFailedException("Could not load geometry because IDirect3D9::CreateVertexBuffer failed.",
                                     pd::failed(result) ? result : pd::error_invalid_call);
    slot.buffer = std::move(buffer);
    slot.capacity = wanted;
}

void GeometryBufferRecord::fill(const BufferContext& context, GeometryProducer& producer, bool uncompressed)
{
    ChannelList channels;
    std::uint32_t count = 0;
    producer.description(channels, count);
    // Must come before `slot_for`, which would otherwise choose by an answer kept from the
    // producer's earlier channels.
    packs_ = context.compressors->compressor ? packs_any(*context.compressors, channels) : 0;
    const Slot index = slot_for(*context.compressors, producer, uncompressed);
    VertexBufferSlot& slot = slots[index];

    // The producer's own order is always its current one; only the
    // reordered slot keeps the order it was given.
    // A fill that changes the channels makes the declaration kept with the
    // slot stale.
    const ChannelList& layout =
        index != reordered_slot || reordered_layout.empty() ? channels : reordered_layout;
    // A new stamp is taken only when the layout differs, so refilling with the same channels
    // leaves the stamp unchanged.
    if (slot.layout_stamp == 0 || slot.layout != layout) {
        slot.layout = layout;
        slot.layout_stamp = next_vertex_stamp();
    }
    const bool compress = index == compressed_slot;
    slot.stride = compress ? compressed_vertex_size(*context.compressors, slot.layout) : vertex_size(slot.layout);
    // Cleared until the end of the fill: if anything below throws, `needs_fill` still reports the
    // slot as unfilled.
    slot.filled = false;
    slot.vertex_count = 0;
    ensure_capacity(context, slot, count);
    slot.version = producer.version;

    // Vertices without channels (vertex size 0) have no buffer to fill.
    if (count != 0 && slot.buffer) {
        const char* lock_failed = "Could not load geometry because IDirect3DVertexBuffer9::Lock failed.";
        // The producer writes its own layout, so only the uncompressed slot can take it straight
        // into device memory. The other slots need it in scratch first, to be packed or reordered
        // from there.
        if (index == uncompressed_slot) {
            std::uint8_t* memory = lock_whole(*slot.buffer, 0, lock_failed);
            producer.produce(memory, 0, count);
            unlock(*slot.buffer, lock_failed);
        } else {
            std::vector<std::uint8_t>& scratch = *context.scratch;
            const std::uint32_t bytes = checked_bytes(std::uint64_t(vertex_size(channels)) * count, "Vertices");
            // The scratch memory only grows and may be larger than this fill, so `bytes` and
            // `count`, not its size, say how much is valid.
            if (scratch.size() < bytes)
                scratch.resize(bytes);
            producer.produce(scratch.data(), 0, count);
            std::uint8_t* memory = lock_whole(*slot.buffer, 0, lock_failed);
            if (compress)
                convert_vertices(*context.compressors, memory, slot.layout, scratch.data(), channels, count);
            else
                copy_reordered(memory, slot.layout, slot.stride, scratch.data(), channels, count);
            unlock(*slot.buffer, lock_failed);
        }
    }
    slot.vertex_count = count;
    slot.filled = true;
    // Comes last, since the producer's source must stay available until the vertices have been
    // produced.
    producer.release_source();
}

std::uint32_t GeometryBufferRecord::buffer_bytes() const
{
    std::uint32_t total = 0;
    for (const VertexBufferSlot& slot : slots)
        total += bytes_of(slot.buffer);
    return total;
}

DeviceIndexBuffer::DeviceIndexBuffer(pd::ResourceDevice& resources, IndexProducer& producer)
{
    refresh(resources, producer);
}

void DeviceIndexBuffer::refresh(pd::ResourceDevice& resources, IndexProducer& producer)
{
    if (producer.version == version && buffer)
        return;
    std::uint32_t kind = 0, count = 0;
    producer.description(kind, count);
    if (count == 0)
        return;
    const std::uint32_t bytes = checked_bytes(2ull * count, "Indices");
    // The buffer is reused only for the same count, so it always fits exactly: 300 indices of 16
    // bits take 600 bytes.
    if (count != index_count || !buffer) {
        buffer.reset();
        index_count = 0;
        pd::Result result =
            resources.create_index_buffer(bytes, pd::usage_write_only, pd::format_index16, pd::Pool::managed, &buffer);
        if (pd::failed(result) || !buffer)
            throw D3DCallFailedException("Could not load indices because IDirect3D9::CreateIndexBuffer failed.",
                                         pd::failed(result) ? result : pd::error_invalid_call);
        index_count = count;
    }
    const char* lock_failed = "Could not load indices because IDirect3DIndexBuffer9::Lock failed.";
    // Made in memory first: the largest index is read there, not from the
    // card's write-only memory.
    std::vector<std::uint16_t> values(count, 0);
    producer.produce(values.data(), 0, count);
    auto* memory = lock_whole(*buffer, 0, lock_failed);
    std::memcpy(memory, values.data(), bytes);
    unlock(*buffer, lock_failed);
    // `count` is not 0 here, so there is an element to read.
    max_index = *std::max_element(values.begin(), values.end());
    // Taken only after the upload has succeeded; a failed lock leaves the old version standing,
    // and the next refresh tries again.
    version = producer.version;
    producer.release_source();
}

std::uint32_t DynamicVertexBuffer::append_vertices(pd::ResourceDevice& resources, std::uint32_t frame,
                                                   GeometryProducer& producer, std::uint32_t& stride,
                                                   std::uint32_t count)
{
    bool first = false;
    // A new frame writes from the start of the buffer again.
    if (frame != last_frame) {
        write_offset = 0;
        last_frame = frame;
        first = true;
    }
    // Producers append their channels to the list they are given.
    channels.clear();
    std::uint32_t vertex_count = 0;
    producer.description(channels, vertex_count);
    // Set before the early returns, so the caller gets the stride even when nothing is appended.
    stride = vertex_size(channels);
    if (vertex_count == 0 || stride == 0)
        return 0;
    if (count > 0xFFFF)
        throw std::runtime_error("Dynamic atom cannot contain more than 0xffff vertices.");
    // The producer has no more vertices than it says.
    count = std::min(count, vertex_count);
    // The 0 returned for an empty append is also a valid first vertex, so it does not show whether
    // anything was written.
    if (count == 0)
        return 0;
    const std::uint64_t bytes = std::uint64_t(stride) * count;
    // Rounds up to a whole vertex of this stride, because the position is returned as a vertex
    // number and appends may differ in stride. With 100 bytes written and a stride of 32, the
    // offset becomes 128 and the result is vertex 4.
    std::uint64_t offset = (std::uint64_t(write_offset) + stride - 1) / stride * stride;
    // Besides the space, the vertex numbers are limited: the start plus `count` may be at most
    // 0xFFFE, which keeps them within 16 bits.
    if (!buffer || offset + bytes > capacity || offset / stride + count + 1 > 0xFFFF) {
        // Doubles only for lack of space: capacity 1000, offset 960 and 320 more bytes give 2000.
        // If only the vertex limit was reached, the new buffer has the same size as the old one.
        std::uint64_t wanted = offset + bytes > capacity ? 2ull * capacity : 0;
        wanted = std::min(std::max(wanted, offset + bytes), std::uint64_t(stride) * 0xFFFF);
        // Starting again at 0 needs room for this append at least.
        wanted = std::max(wanted, bytes);
        const std::uint32_t size = std::max(capacity, checked_bytes(wanted, "Dynamic vertices"));
        buffer.reset();
        capacity = 0;
        pd::Result result = resources.create_vertex_buffer(size, pd::usage_dynamic | pd::usage_write_only, 0,
                                                           pd::Pool::default_pool, &buffer);
        if (pd::failed(result) || !buffer)
            throw D3DCallFailedException(
                "Could not load dynamic geometry because IDirect3D9::CreateVertexBuffer failed.",
                pd::failed(result) ? result : pd::error_invalid_call);
        ++buffers_made;
        capacity = size;
        // The new buffer is empty, so this append goes to its start and may discard.
        offset = 0;
        first = true;
    }
    const char* lock_failed = "Could not load dynamic geometry because IDirect3DVertexBuffer9::Lock failed.";
    void* memory = nullptr;
    // Discarding lets the driver hand out fresh memory while the card still reads the old.
    // No-overwrite promises to leave vertices already in use alone, so the lock need not wait for
    // the card.
    pd::Result result = buffer->lock(std::uint32_t(offset), std::uint32_t(bytes),
                                     first ? pd::lock_discard : pd::lock_no_overwrite, &memory);
    if (pd::failed(result))
        throw D3DCallFailedException(lock_failed, result);
    producer.produce(static_cast<std::uint8_t*>(memory), 0, count);
    unlock(*buffer, lock_failed);
    write_offset = std::uint32_t(offset + bytes);
    return std::uint32_t(offset / stride);
}

// Direct3D 9 cannot reset a device while default-pool buffers exist, so they have to be released
// before that. The next append creates a buffer again.
void DynamicVertexBuffer::release()
{
    buffer.reset();
    capacity = 0;
    write_offset = 0;
    last_frame = 0xFFFFFFFFu;
}

std::uint32_t DynamicIndexBuffer::append_indices(pd::ResourceDevice& resources, std::uint32_t frame,
                                                 IndexProducer& producer)
{
    bool first = false;
    if (frame != last_frame) {
        write_offset = 0;
        last_frame = frame;
        first = true;
    }
    std::uint32_t kind = 0, count = 0;
    producer.description(kind, count);
    // Nothing is written, and the result is the index position reached so far.
    if (count == 0)
        return write_offset / 2;
    const std::uint64_t bytes = 2ull * count;
    std::uint64_t offset = write_offset;
    // No rounding is needed as for vertices, since each append is a whole number of 2-byte
    // indices. With capacity 600, offset 500 and 200 more bytes, the new buffer gets 1200 bytes
    // and writing starts at 0.
    if (!buffer || offset + bytes > capacity) {
        // Starting again at 0 needs room for this append at least.
        const std::uint64_t wanted = std::max<std::uint64_t>(2ull * capacity, offset + bytes);
        // Doubling past the 32-bit limit falls back to that limit. Only when this append alone is
        // larger does `checked_bytes` throw.
        const std::uint32_t size =
            checked_bytes(wanted > max_buffer_bytes ? std::max(bytes, max_buffer_bytes) : wanted, "Dynamic indices");
        buffer.reset();
        capacity = 0;
        pd::Result result = resources.create_index_buffer(size, pd::usage_dynamic | pd::usage_write_only,
                                                          pd::format_index16, pd::Pool::default_pool, &buffer);
        if (pd::failed(result) || !buffer)
            throw D3DCallFailedException("Could not load dynamic indices because IDirect3D9::CreateIndexBuffer failed.",
                                         pd::failed(result) ? result : pd::error_invalid_call);
        capacity = size;
        offset = 0;
        first = true;
    }
    const char* lock_failed = "Could not load dynamic indices because IDirect3DIndexBuffer9::Lock failed.";
    void* memory = nullptr;
    pd::Result result = buffer->lock(std::uint32_t(offset), std::uint32_t(bytes),
                                     first ? pd::lock_discard : pd::lock_no_overwrite, &memory);
    if (pd::failed(result))
        throw D3DCallFailedException(lock_failed, result);
    // Produced in ordinary memory, because the maximum is read back below and reading write-only
    // device memory is slow or undefined.
    scratch_.assign(count, 0);
    producer.produce(scratch_.data(), 0, count);
    std::memcpy(memory, scratch_.data(), std::size_t(bytes));
    unlock(*buffer, lock_failed);
    last_max_index = *std::max_element(scratch_.begin(), scratch_.end());
    write_offset = std::uint32_t(offset + bytes);
    // Counted in indices, not bytes: offset 600 gives 300.
    return std::uint32_t(offset / 2);
}

void DynamicIndexBuffer::release()
{
    buffer.reset();
    capacity = 0;
    write_offset = 0;
    // Reset with the rest, so that the next append starts a frame afresh.
    last_frame = 0xFFFFFFFFu;
}

} // namespace tvx::wd3d
