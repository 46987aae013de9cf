#pragma once
// CPU access to the vertices and indices of one geometry producer and index
// producer pair, for the code that works on model data outside the device
// (face normals, silhouettes, shadow edges, instance groups, the atom
// batcher). It does not depend on a device: every render device answers its
// accessors with this class (or one derived from it).
//
// The vertex side is read when the accessor is made: a producer that reads
// a geometry of its own which keeps its CPU copy for good (and is not
// dynamic) is read in place, in the geometry's planar layout; any other is
// produced into a buffer of the accessor's, described interleaved, so a
// geometry that drops its copy after upload leaves no accessor pointing at
// freed vertices. Asking for a channel that the in-place vertices lack
// produces the vertices anew (see has_channel). The index side, when an
// index producer is given, points at the producer's topology when it keeps
// its indices for good, else is produced into a list of 16-bit indices
// (never past the indices a topology still holds). The accessor is
// reference-counted: it starts with one reference and is deleted when the
// last one is released.

#include "scene/vertex_layout.h"

#include <cstdint>
#include <vector>

namespace tvx {

class GeometryProducer;
class IndexProducer;

class GeometryAccessor
{
  public:
    // Largest vertex or index data an accessor copies, in bytes.
    static constexpr std::uint64_t max_data_size = 512ull << 20;

    struct IndexData
    {
        std::uint32_t count = 0;
        const std::uint16_t* indices = nullptr;
    };

    // Produces the data of the pair (indices may be null). Data larger than
    // max_data_size throws ErrorWithCStack naming the producer.
    GeometryAccessor(GeometryProducer* geometry, IndexProducer* indices);
    virtual ~GeometryAccessor() = default;
    GeometryAccessor(const GeometryAccessor&) = delete;
    GeometryAccessor& operator=(const GeometryAccessor&) = delete;

    virtual IndexData index_data() const;
    virtual const ChannelList& channel_types() const { return channel_types_; }
    virtual const VertexChannelList& channels() const { return channels_; }
    // True when the vertices hold the channel. Vertices read in place hold
    // only the geometry's own channels: when the channel is missing, the
    // producer's full output (with the normals or tangent frames it adds)
    // is produced into the accessor and looked at again. False when the
    // producer gives no such channel either.
    virtual bool has_channel(std::uint32_t channel);

    std::uint32_t vertex_count() const { return vertex_count_; }
    std::uint32_t primitive_kind() const { return primitive_kind_; }

    void add_reference() { ++references_; }
    // Deletes the accessor when the last reference goes; answers the count
    // left.
    std::int32_t release();
    std::int32_t reference_count() const { return references_; }

  private:
    // Reads the producer's vertices: in place when allowed and not forced,
    // else produced into vertices_.
    void read_vertices(bool force);

    GeometryProducer* geometry_ = nullptr;
    std::vector<std::uint8_t> vertices_;
    ChannelList channel_types_;
    VertexChannelList channels_;
    std::uint32_t vertex_count_ = 0;
    std::vector<std::uint16_t> indices_;
    const std::uint16_t* index_pointer_ = nullptr;
    std::uint32_t index_count_ = 0;
    std::uint32_t primitive_kind_ = 0;
    std::int32_t references_ = 1;
};

} // namespace tvx
