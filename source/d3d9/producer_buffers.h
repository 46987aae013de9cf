#pragma once
// The device buffers of geometry and index producers, kept by producer: a
// record of vertex buffers per geometry producer and an index buffer per
// index producer, made on first request, refilled when a versioned producer
// changes, freed when the producer is released. Also the device's shared
// CPU accessors of producer pairs, dropped with either producer so that no
// accessor outlives the data it reads.
//
// Producers are found by address in the maps (not through their device
// link alone), so a producer that another device set up is never mistaken
// for one of ours; the device link is set for the producer's own use.

#include "d3d9/geometry_buffers.h"

#include <cstdint>
#include <map>
#include <memory>
#include <utility>

namespace tvx {
class GeometryAccessor;
} // namespace tvx

namespace tvx::wd3d {

class ProducerBuffers
{
  public:
    explicit ProducerBuffers(const BufferContext& context) : context_(context) {}
    ~ProducerBuffers();
    ProducerBuffers(const ProducerBuffers&) = delete;
    ProducerBuffers& operator=(const ProducerBuffers&) = delete;

    // The producer's record, made on first request. With `fill` the slot
    // for `selector` (non-zero asks for uncompressed vertices) is filled
    // when empty or when a versioned producer changed. Throws as
    // GeometryBufferRecord::fill.
    GeometryBufferRecord& geometry_accessor(GeometryProducer& producer, bool fill, std::uint32_t selector);
    // The producer's index buffer, made and filled on first request and
    // refreshed on every request of a versioned producer.
    DeviceIndexBuffer& index_buffer(IndexProducer& producer);
    // Frees the producer's buffers and the shared accessors that read it;
    // a producer without buffers is left as it is. Null does nothing.
    void release_indices(IndexProducer* producer);
    void release_geometry(GeometryProducer* producer);

    // The device's one accessor of the pair (indices may be null), made on
    // first use; callers take their own reference. Null for a null
    // geometry producer.
    GeometryAccessor* shared_geometry_accessor(GeometryProducer* geometry, IndexProducer* indices);

    // Frees every buffer and accessor (device close). With `reset_links`
    // the producers' device links are cleared too (they must all still
    // live then); the destructor leaves them alone.
    void clear(bool reset_links = true);
    // What fills use: the device's buffers, the compressor, the scratch.
    BufferContext& context() { return context_; }

    // Bytes of the vertex buffers of static and of versioned producers.
    std::uint32_t static_bytes() const { return static_bytes_; }
    std::uint32_t dynamic_bytes() const { return dynamic_bytes_; }
    std::size_t geometry_count() const { return geometry_.size(); }
    std::size_t index_count() const { return indices_.size(); }
    std::size_t shared_accessor_count() const { return accessors_.size(); }

  private:
    void account(const GeometryProducer& producer, std::int64_t delta);
    void drop_accessors_of(const void* producer);

    BufferContext context_;
    std::map<const GeometryProducer*, std::unique_ptr<GeometryBufferRecord>> geometry_;
    std::map<const IndexProducer*, std::unique_ptr<DeviceIndexBuffer>> indices_;
    std::map<std::pair<const GeometryProducer*, const IndexProducer*>, GeometryAccessor*> accessors_;
    std::uint32_t static_bytes_ = 0;
    std::uint32_t dynamic_bytes_ = 0;
};

} // namespace tvx::wd3d
