/*
 * Keeps the device buffers of geometry and index producers in maps keyed by producer address,
 * along with the accessors shared by producer pairs. A request finds or makes the entry and brings
 * it up to date, and a release drops the accessors first and then the buffers. Byte totals follow
 * the vertex buffers as records are filled and freed, so a change of a record's size has to pass
 * through account.
 */
#include "d3d9/producer_buffers.h"

#include "render/geometry_accessor.h"
#include "scene/producers.h"

namespace tvx::wd3d {

ProducerBuffers::~ProducerBuffers()
{
    clear(false);
}

// Adds a change in vertex buffer bytes to the total of the producer's usage; other usages are not
// counted. The sum is made in 64 bits and held between 0 and 0xFFFFFFFF, so it cannot wrap.
void ProducerBuffers::account(const GeometryProducer& producer, std::int64_t delta)
{
    std::uint32_t* total = nullptr;
    if (producer.usage() == producer_usage::static_data)
        total = &static_bytes_;
    else if (producer.usage() == producer_usage::versioned_data)
        total = &dynamic_bytes_;
    if (!total)
        return;
    const std::int64_t updated = std::int64_t(*total) + delta;
    *total = updated < 0 ? 0 : std::uint32_t(std::min<std::int64_t>(updated, 0xFFFFFFFFll));
}

GeometryBufferRecord& ProducerBuffers::geometry_accessor(GeometryProducer& producer, bool fill,
                                                         std::uint32_t selector)
{
    auto found = geometry_.find(&producer);
    if (found == geometry_.end()) {
        found = geometry_.emplace(&producer, std::make_unique<GeometryBufferRecord>()).first;
        producer.device_object = found->second.get();
    }
    GeometryBufferRecord& record = *found->second;
    const bool uncompressed = selector != 0;
    if (fill && record.needs_fill(*context_.compressors, producer, uncompressed)) {
        const std::uint32_t before = record.buffer_bytes();
        try {
            record.fill(context_, producer, uncompressed);
        } catch (...) {
            // A fill can throw after it has already replaced or dropped a buffer, so the
            // difference is booked on this path as well.
            account(producer, std::int64_t(record.buffer_bytes()) - before);
            throw;
        }
        account(producer, std::int64_t(record.buffer_bytes()) - before);
    }
    return record;
}

DeviceIndexBuffer& ProducerBuffers::index_buffer(IndexProducer& producer)
{
    auto found = indices_.find(&producer);
    if (found != indices_.end()) {
        if (producer.usage() == producer_usage::versioned_data)
            found->second->refresh(*context_.resources, producer);
        return *found->second;
    }
    // The constructor fills the buffer and may throw; link and map entry are set only afterwards,
    // so a failed request leaves nothing behind and the next one tries again.
    auto buffer = std::make_unique<DeviceIndexBuffer>(*context_.resources, producer);
    producer.device_object = buffer.get();
    return *indices_.emplace(&producer, std::move(buffer)).first->second;
}

void ProducerBuffers::release_indices(IndexProducer* producer)
{
    if (!producer)
        return;
    // Comes before the lookup because a pair can have an accessor although this producer never got
    // a buffer.
    drop_accessors_of(producer);
    auto found = indices_.find(producer);
    if (found == indices_.end())
        return;
    // The link is cleared only if it points to this buffer; another device may have set its own.
    if (producer->device_object == found->second.get())
        producer->device_object = nullptr;
    indices_.erase(found);
}

void ProducerBuffers::release_geometry(GeometryProducer* producer)
{
    if (!producer)
        return;
    drop_accessors_of(producer);
    auto found = geometry_.find(producer);
    if (found == geometry_.end())
        return;
    // Has to happen before the erase, as the size is read from the record.
    account(*producer, -std::int64_t(found->second->buffer_bytes()));
    if (producer->device_object == found->second.get())
        producer->device_object = nullptr;
    geometry_.erase(found);
}

GeometryAccessor* ProducerBuffers::shared_geometry_accessor(GeometryProducer* geometry, IndexProducer* indices)
{
    if (!geometry)
        return nullptr;
    const std::pair<const GeometryProducer*, const IndexProducer*> key(geometry, indices);
    auto found = accessors_.find(key);
    if (found != accessors_.end())
        return found->second;
    auto* accessor = new GeometryAccessor(geometry, indices);
    // The map holds a plain pointer, so whoever removes an entry must call release on the
    // accessor, as drop_accessors_of and clear do.
    accessors_.emplace(key, accessor);
    return accessor;
}

void ProducerBuffers::drop_accessors_of(const void* producer)
{
    for (auto it = accessors_.begin(); it != accessors_.end();) {
        if (it->first.first == producer || it->first.second == producer) {
            it->second->release();
            // erase answers the following entry, so the loop advances itself only when nothing was
            // removed.
            it = accessors_.erase(it);
        } else {
            ++it;
        }
    }
}

void ProducerBuffers::clear(bool reset_links)
{
    for (auto& [key, accessor] : accessors_)
        accessor->release();
    accessors_.clear();
    // Links are compared with the addresses of the records and buffers, so this runs before the
    // maps are emptied.
    if (reset_links) {
        for (auto& [producer, record] : geometry_)
            if (producer->device_object == record.get())
                const_cast<GeometryProducer*>(producer)->device_object = nullptr;
        for (auto& [producer, buffer] : indices_)
            if (producer->device_object == buffer.get())
                const_cast<IndexProducer*>(producer)->device_object = nullptr;
    }
    geometry_.clear();
    indices_.clear();
    static_bytes_ = 0;
    dynamic_bytes_ = 0;
}

} // namespace tvx::wd3d
