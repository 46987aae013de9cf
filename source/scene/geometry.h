#pragma once
// CPU-side vertex and index data of models, and the producers that hand it
// to the render device.
//
// A Geometry holds vertices planar: one block per channel, each holding the
// channel's elements for every vertex back to back. A Topology holds 16-bit
// indices (read as triangle lists by every consumer here) and one weld
// marker per vertex; runs of consecutive vertices with equal markers are
// copies of one surface point. Both may drop their CPU copy once every
// producer that reads them has been uploaded (HwUploadableResource).
//
// Loading checks every count against the bytes left in the record before
// anything is allocated, rejects unknown element types, and keeps the data
// of archive-backed producers: they own a copy of their bytes, so they can
// be produced again (a later device, deferred creation) and saved.

#include "scene/producers.h"

#include <cstdint>
#include <vector>

namespace tvx {

class ObjectFactoryRegistry;

namespace type_ids {
inline constexpr std::uint32_t geometry = 0x7ab072d3;
inline constexpr std::uint32_t topology = 0x4c507a13;
inline constexpr std::uint32_t topology_ip = 0x03b634bd;
inline constexpr std::uint32_t topology_archive_ip = 0x45367e67;
inline constexpr std::uint32_t interleaved_archive_gp = 0x32741afd;
} // namespace type_ids

// CPU-side data that may be dropped once the device holds its own copy.
class HwUploadableResource
{
  public:
    virtual ~HwUploadableResource() = default;
    // Drops the CPU data when the owner allows it.
    virtual void release_cpu_copy() = 0;

    // The producers that still need the CPU data.
    std::uint32_t use_count = 0;

    // One producer more needs the data.
    void add_use() { ++use_count; }
    // One producer less; the last one releases the CPU copy.
    void drop_use();
};

class Geometry : public WithTypeId<type_ids::geometry, PersistentObject>, public HwUploadableResource
{
  public:
    Geometry() = default;
    ~Geometry() override = default;

    // Payload: u32 vertex count, u32 channel count, the channel
    // descriptions, the planar data, then an optional name. Counts that do
    // not fit the record and unknown element types throw ErrorWithCStack
    // naming the stream; nothing is allocated for them.
    void load(Archive& archive, ReferenceMap& references) override;
    void save(Archive& archive, ReferenceMap& references) const override;

    // Gives the geometry the count and channels, keeping the data of every
    // channel that stays (the first min(old, new) elements).
    void reformat(std::uint32_t count, const ChannelList& new_channels);
    void release_cpu_copy() override;

    // The planar block of channel i, or null without data.
    std::uint8_t* block(std::size_t i) { return data.empty() ? nullptr : data.data() + channel_offsets[i]; }
    const std::uint8_t* block(std::size_t i) const
    {
        return data.empty() ? nullptr : data.data() + channel_offsets[i];
    }

    std::uint32_t vertex_count = 0;
    ChannelList channels;
    std::vector<std::uint64_t> channel_offsets;
    std::uint32_t vertex_size = 0;
    std::vector<std::uint8_t> data;
    std::uint8_t drop_cpu_copy = 1;
};

namespace VertexLayout {
// The planar layout of a geometry's own data.
VertexChannelList from_geometry(const Geometry& geometry);
} // namespace VertexLayout

class Topology : public WithTypeId<type_ids::topology, PersistentObject>, public HwUploadableResource
{
  public:
    explicit Topology(std::uint32_t kind = 0, std::uint32_t count = 0)
        : primitive_kind(kind), indices(count, 0), index_count(count)
    {}

    // Payload: u32 kind, u32 N, N u16 indices, u32 M, M markers, optional
    // name. Counts are checked against the record.
    void load(Archive& archive, ReferenceMap& references) override;
    void save(Archive& archive, ReferenceMap& references) const override;
    void release_cpu_copy() override;

    // The weld marker of a vertex; a vertex past the end of the list has
    // none and answers a value no marker has (it forms a run of its own).
    std::uint32_t marker(std::uint32_t vertex) const
    {
        return vertex < weld_markers.size() ? weld_markers[vertex] : 0x100u + (vertex & 1u);
    }

    std::uint32_t primitive_kind = 0;
    std::vector<std::uint16_t> indices;
    // The loaded count; kept when the CPU copy is dropped.
    std::uint32_t index_count = 0;
    std::vector<std::uint8_t> weld_markers;
    std::uint8_t drop_cpu_copy = 1;
};

// Serves a topology's indices.
class TopologyIP : public WithTypeId<type_ids::topology_ip, IndexProducer>
{
  public:
    void load(Archive& archive, ReferenceMap& references) override;
    void save(Archive& archive, ReferenceMap& references) const override;
    // No name is stored.
    template <class Self, class Visit> static void fields(Self& self, Visit& visit) { visit(self.topology); }
    void after_load() override;

    void description(std::uint32_t& kind, std::uint32_t& count) const override;
    // Copies indices first to first + count - 1; indices past the list are
    // written as 0.
    void produce(std::uint16_t* destination, std::uint32_t first, std::uint32_t count) override;
    void release_source() override;
    Topology* source_topology() override { return topology; }
    const Topology* source_topology() const override { return topology; }

    Topology* topology = nullptr;
};

// Indices stored in the index producer's own record. The indices are kept
// (saved_indices), so the producer can be produced and saved at any time.
class TopologyArchiveIP : public WithTypeId<type_ids::topology_archive_ip, IndexProducer>
{
  public:
    // Payload: name, u32 kind, u32 N, N u16 indices; uploads itself.
    void load(Archive& archive, ReferenceMap& references) override;
    void save(Archive& archive, ReferenceMap& references) const override;
    void description(std::uint32_t& kind, std::uint32_t& count) const override;
    void produce(std::uint16_t* destination, std::uint32_t first, std::uint32_t count) override;

    std::uint32_t index_count = 0;
    std::uint32_t primitive_kind = 0;
    std::vector<std::uint16_t> saved_indices;
};

// Interleaved vertices stored in the producer's own record, ready to draw.
// The bytes are kept (saved_vertices).
class InterleavedArchiveGP : public WithTypeId<type_ids::interleaved_archive_gp, GeometryProducer>
{
  public:
    // Payload: name, u32 V, u32 C, channel descriptions, V interleaved
    // vertices; uploads itself.
    void load(Archive& archive, ReferenceMap& references) override;
    void save(Archive& archive, ReferenceMap& references) const override;
    void description(ChannelList& out, std::uint32_t& count) const override;
    void produce(std::uint8_t* destination, std::uint32_t first, std::uint32_t count) override;

    ChannelList channels;
    std::uint32_t vertex_count = 0;
    std::uint32_t vertex_size = 0;
    std::vector<std::uint8_t> saved_vertices;
};

// Reads a channel list of `count` descriptions, rejecting element types
// above 8 (ErrorWithCStack naming `owner` and the stream).
ChannelList read_channel_list(Archive& archive, std::uint32_t count, const char* owner);
void write_channel_list(Archive& archive, const ChannelList& channels);

// Registers the factories of geometries, topologies, the producers and the
// bone palettes.
void register_geometry_types(ObjectFactoryRegistry& registry);

} // namespace tvx
