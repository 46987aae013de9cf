/*
 * Loads, saves and hands out vertex and index data, checking counts read from a file before
 * allocating memory for them. Geometry and Topology are source data on which producers take a use
 * and later drop it; the last drop may free the bulk bytes. The two archive producers instead keep
 * their own saved copy and pass themselves to the render device at the end of load(). Geometry
 * stores one block per channel while InterleavedArchiveGP addresses whole vertices, so their bytes
 * are not interchangeable.
 */
#include "scene/geometry.h"

#include "render/device/render_device_holder.h"
#include "scene/bones.h"
#include "scene/derived_producers.h"
#include "scene/object_database.h"
#include "scene/persistent_fields.h"
#include "utility/archive.h"
#include "utility/error_with_c_stack.h"

#include <algorithm>
#include <cstring>
#include <string>

namespace tvx {

namespace {

void read_bytes(Archive& archive, void* destination, std::uint64_t count)
{
    auto* out = static_cast<std::uint8_t*>(destination);
    while (count != 0) {
        // The count is 64-bit but a single read takes a 32-bit size, so large data goes in parts
        // of at most 1 GiB: 2.5 GiB takes three reads, and a count of zero makes none.
        const std::uint32_t part = std::uint32_t(std::min<std::uint64_t>(count, 1u << 30));
        archive.checked_read(out, part);
        out += part;
        count -= part;
    }
}

void write_bytes(Archive& archive, const void* source, std::uint64_t count)
{
    const auto* in = static_cast<const std::uint8_t*>(source);
    while (count != 0) {
        const std::uint32_t part = std::uint32_t(std::min<std::uint64_t>(count, 1u << 30));
        archive.checked_write(in, part);
        in += part;
        count -= part;
    }
}

void read_indices(Archive& archive, std::vector<std::uint16_t>& indices, std::uint32_t count,
                  const char* owner)
{
    // Has to precede the allocation, whose size comes straight from the file.
    check_payload_count(archive, count, 2, owner);
    // One read for the whole list: the file's indices are little-endian
    // 16-bit words.
    std::vector<std::uint8_t> bytes(std::size_t(count) * 2);
    read_bytes(archive, bytes.data(), bytes.size());
    indices.resize(count);
    for (std::size_t i = 0; i < indices.size(); ++i)
        indices[i] = std::uint16_t(bytes[2 * i] | bytes[2 * i + 1] << 8);
}

void write_indices(Archive& archive, const std::vector<std::uint16_t>& indices)
{
    std::vector<std::uint8_t> bytes(indices.size() * 2);
    for (std::size_t i = 0; i < indices.size(); ++i) {
        // The narrowing keeps the low byte, which goes first to mirror read_indices().
        bytes[2 * i] = std::uint8_t(indices[i]);
        bytes[2 * i + 1] = std::uint8_t(indices[i] >> 8);
    }
    write_bytes(archive, bytes.data(), bytes.size());
}

} // namespace

ChannelList read_channel_list(Archive& archive, std::uint32_t count, const char* owner)
{
    // Each entry takes 8 bytes, two 32-bit words.
    check_payload_count(archive, count, 8, owner);
    ChannelList channels(count);
    for (ChannelDescription& channel : channels) {
        channel.type = archive.read_u32();
        channel.channel = archive.read_u32();
        // Rejected here because callers derive vertex sizes and block offsets from the type.
        if (channel.type >= element_type_count)
            throw ErrorWithCStack(std::string(owner) + ": unknown element type " +
                                  std::to_string(channel.type) + " in '" + archive.name() + "'");
    }
    return channels;
}

void write_channel_list(Archive& archive, const ChannelList& channels)
{
    for (const ChannelDescription& channel : channels) {
        archive.write_u32(channel.type);
        archive.write_u32(channel.channel);
    }
}

void HwUploadableResource::drop_use()
{
    // A surplus drop is ignored; decrementing zero would wrap the counter and keep the copy from
    // being released.
    if (use_count == 0)
        return;
    if (--use_count == 0)
        release_cpu_copy();
}

// Geometry

// Vertices without channels load with a vertex size of 0: the geometry
// holds no vertex bytes and draws nothing, and the rest of its stream loads.
void Geometry::load(Archive& archive, ReferenceMap& references)
{
    // Clears the old contents first, since a Geometry may be loaded again; the new channels go to
    // a local list and are taken over after the size check.
    data.clear();
    channels.clear();
    channel_offsets.clear();
    vertex_size = 0;
    const std::uint32_t count = archive.read_u32();
    const std::uint32_t channel_count = archive.read_u32();
    ChannelList read = read_channel_list(archive, channel_count, "[Geometry]");
    std::uint64_t offset = 0;
    std::uint32_t size = 0;
    std::vector<std::uint64_t> offsets;
    offsets.reserve(read.size());
    // Lays the channels out as consecutive blocks: 3 vertices with elements of 12 and 8 bytes give
    // offsets 0 and 36 and 60 bytes in total. Offsets are 64-bit because 400 million vertices of
    // 12 bytes already pass the 32-bit limit.
    for (const ChannelDescription& channel : read) {
        offsets.push_back(offset);
        size += element_size(channel.type);
        offset += std::uint64_t(count) * element_size(channel.type);
    }
    check_payload_count(archive, count, size, "[Geometry] vertex data");
    vertex_count = count;
    channels = std::move(read);
    channel_offsets = std::move(offsets);
    vertex_size = size;
    data.assign(std::size_t(offset), 0);
    read_bytes(archive, data.data(), offset);
    // The base part with the name may be absent from the stream; the name is then cleared so that
    // a reload does not keep the old one.
    if (!archive.at_end())
        PersistentObject::load(archive, references);
    else
        name = {};
}

void Geometry::save(Archive& archive, ReferenceMap& references) const
{
    archive.write_u32(vertex_count);
    archive.write_u32(std::uint32_t(channels.size()));
    write_channel_list(archive, channels);
    write_bytes(archive, data.data(), data.size());
    PersistentObject::save(archive, references);
}

// Changes vertex count and channels while keeping what fits. A channel survives if both its type
// and number recur in the new list; the same number with another type starts as zeros. Growing
// from 4 to 6 vertices keeps the first 4 and zeroes the other 2.
void Geometry::reformat(std::uint32_t count, const ChannelList& new_channels)
{
    if (count == vertex_count && new_channels == channels)
        return;
    std::vector<std::uint64_t> offsets;
    std::uint64_t offset = 0;
    for (const ChannelDescription& channel : new_channels) {
        offsets.push_back(offset);
        offset += std::uint64_t(count) * element_size(channel.type);
    }
    std::vector<std::uint8_t> buffer(std::size_t(offset), 0);
    const std::uint32_t kept = std::min(count, vertex_count);
    // After release_cpu_copy() the channels are still listed but there are no bytes behind them to
    // copy.
    if (!data.empty()) {
        for (std::size_t i = 0; i < channels.size(); ++i)
            for (std::size_t j = 0; j < new_channels.size(); ++j)
                if (channels[i] == new_channels[j])
                    std::memcpy(buffer.data() + offsets[j], data.data() + channel_offsets[i],
                                std::size_t(element_size(new_channels[j].type)) * kept);
    }
    // The members are replaced only now, because the copy above still needs the old data, channels
    // and offsets.
    data = std::move(buffer);
    vertex_count = count;
    vertex_size = tvx::vertex_size(new_channels);
    channels = new_channels;
    channel_offsets = std::move(offsets);
}

void Geometry::release_cpu_copy()
{
    // Releasing is opt-in: with any value but 1 the bytes stay, even when no producer uses them.
    if (drop_cpu_copy != 1)
        return;
    data.clear();
    data.shrink_to_fit();
    // Zeroed along with the data so that a later save() writes a vertex count that matches its
    // empty byte block.
    vertex_count = 0;
    vertex_size = 0;
}

VertexChannelList VertexLayout::from_geometry(const Geometry& geometry)
{
    VertexChannelList layout;
    layout.records.reserve(geometry.channels.size());
    for (std::size_t i = 0; i < geometry.channels.size(); ++i) {
        const ChannelDescription& channel = geometry.channels[i];
        // Each channel is its own tightly packed block, so the step from one vertex to the next is
        // the element size, not the whole vertex size.
        layout.records.push_back({0, element_size(channel.type), geometry.vertex_count, geometry.block(i),
                                  channel.type, channel.channel, true});
    }
    return layout;
}

// Topology

void Topology::load(Archive& archive, ReferenceMap& references)
{
    primitive_kind = archive.read_u32();
    const std::uint32_t count = archive.read_u32();
    read_indices(archive, indices, count, "[Topology] index count");
    // Kept apart from the list's size because it must outlive the indices, which
    // release_cpu_copy() may free.
    index_count = count;
    const std::uint32_t markers = archive.read_u32();
    check_payload_count(archive, markers, 1, "[Topology] weld marker count");
    weld_markers.assign(markers, 0);
    read_bytes(archive, weld_markers.data(), markers);
    if (!archive.at_end())
        PersistentObject::load(archive, references);
    else
        name = {};
}

void Topology::save(Archive& archive, ReferenceMap& references) const
{
    archive.write_u32(primitive_kind);
    // Writes the list's own size, not index_count, so the number always matches the words that
    // follow, even after the indices were released.
    archive.write_u32(std::uint32_t(indices.size()));
    write_indices(archive, indices);
    archive.write_u32(std::uint32_t(weld_markers.size()));
    write_bytes(archive, weld_markers.data(), weld_markers.size());
    PersistentObject::save(archive, references);
}

void Topology::release_cpu_copy()
{
    if (drop_cpu_copy != 1)
        return;
    // The weld markers and index_count remain, so TopologyIP::description() still reports the
    // original count while produce() has no more indices to give.
    indices.clear();
    indices.shrink_to_fit();
}

// TopologyIP

void TopologyIP::load(Archive& archive, ReferenceMap& references)
{
    read_fields(*this, archive, references);
}

void TopologyIP::save(Archive& archive, ReferenceMap& references) const
{
    write_fields(*this, archive, references);
}

void TopologyIP::after_load()
{
    // Balanced by the drop in release_source(), after which the topology may free its indices.
    if (topology != nullptr)
        topology->add_use();
}

void TopologyIP::description(std::uint32_t& kind, std::uint32_t& count) const
{
    kind = topology != nullptr ? topology->primitive_kind : 0;
    count = topology != nullptr ? topology->index_count : 0;
}

void TopologyIP::produce(std::uint16_t* destination, std::uint32_t first, std::uint32_t count)
{
    const std::size_t size = topology != nullptr ? topology->indices.size() : 0;
    for (std::uint32_t i = 0; i < count; ++i) {
        // Added in 64 bits so that a large `first` cannot wrap round and pass the bounds test.
        const std::uint64_t at = std::uint64_t(first) + i;
        // Positions past the end, or a null topology, yield index 0, so all `count` entries of the
        // destination are written.
        destination[i] = at < size ? topology->indices[std::size_t(at)] : 0;
    }
}

void TopologyIP::release_source()
{
    if (topology != nullptr)
        topology->drop_use();
}

// TopologyArchiveIP

void TopologyArchiveIP::load(Archive& archive, ReferenceMap& references)
{
    // Here the base part leads the stream, whereas Topology has it at the end; save() must keep
    // the same order.
    PersistentObject::load(archive, references);
    primitive_kind = archive.read_u32();
    const std::uint32_t count = archive.read_u32();
    read_indices(archive, saved_indices, count, "[TopologyArchiveIP] index count");
    index_count = count;
    // Comes last, once kind, count and indices are in place for description() and produce().
    render_device_upload_indices(this);
}

void TopologyArchiveIP::save(Archive& archive, ReferenceMap& references) const
{
    PersistentObject::save(archive, references);
    archive.write_u32(primitive_kind);
    archive.write_u32(std::uint32_t(saved_indices.size()));
    write_indices(archive, saved_indices);
}

void TopologyArchiveIP::description(std::uint32_t& kind, std::uint32_t& count) const
{
    kind = primitive_kind;
    count = index_count;
}

void TopologyArchiveIP::produce(std::uint16_t* destination, std::uint32_t first, std::uint32_t count)
{
    for (std::uint32_t i = 0; i < count; ++i) {
        const std::uint64_t at = std::uint64_t(first) + i;
        destination[i] = at < saved_indices.size() ? saved_indices[std::size_t(at)] : 0;
    }
}

// InterleavedArchiveGP

void InterleavedArchiveGP::load(Archive& archive, ReferenceMap& references)
{
    PersistentObject::load(archive, references);
    const std::uint32_t count = archive.read_u32();
    const std::uint32_t channel_count = archive.read_u32();
    ChannelList read = read_channel_list(archive, channel_count, "[InterleavedArchiveGP]");
    const std::uint32_t size = tvx::vertex_size(read);
    // Bounds the allocation below, whose size is the product of two values taken from the file.
    check_payload_count(archive, count, size, "[InterleavedArchiveGP] vertex data");
    channels = std::move(read);
    vertex_count = count;
    vertex_size = size;
    saved_vertices.assign(std::size_t(std::uint64_t(count) * size), 0);
    read_bytes(archive, saved_vertices.data(), saved_vertices.size());
    // Last for the same reason as in TopologyArchiveIP: the producer must be able to answer
    // description() and produce() by now.
    render_device_upload_geometry(this);
}

void InterleavedArchiveGP::save(Archive& archive, ReferenceMap& references) const
{
    PersistentObject::save(archive, references);
    archive.write_u32(vertex_count);
    archive.write_u32(std::uint32_t(channels.size()));
    write_channel_list(archive, channels);
    write_bytes(archive, saved_vertices.data(), saved_vertices.size());
}

void InterleavedArchiveGP::description(ChannelList& out, std::uint32_t& count) const
{
    out = channels;
    count = vertex_count;
}

// Copies whole vertices and stops at the end of the saved bytes. With 12 vertices of 32 bytes,
// first 10 and count 5, it starts at byte 320 and copies 64 of the 160 requested. Unlike the index
// producers it leaves the rest of the destination untouched.
void InterleavedArchiveGP::produce(std::uint8_t* destination, std::uint32_t first, std::uint32_t count)
{
    const std::uint64_t begin = std::uint64_t(first) * vertex_size;
    const std::uint64_t bytes = std::uint64_t(count) * vertex_size;
    // Also catches a vertex size of 0, and keeps the subtraction below from wrapping.
    if (begin >= saved_vertices.size())
        return;
    std::memcpy(destination, saved_vertices.data() + begin,
                std::size_t(std::min<std::uint64_t>(bytes, saved_vertices.size() - begin)));
}

// Ties each type id to the factory that creates its object, including the derived and bone
// producers implemented elsewhere. UVScaleOffsetBase has an id but no entry here, being the shared
// base of two registered producers.
void register_geometry_types(ObjectFactoryRegistry& registry)
{
    registry.register_type(type_ids::geometry, persistent_factory<Geometry>);
    registry.register_type(type_ids::topology, persistent_factory<Topology>);
    registry.register_type(type_ids::topology_ip, persistent_factory<TopologyIP>);
    registry.register_type(type_ids::topology_archive_ip, persistent_factory<TopologyArchiveIP>);
    registry.register_type(type_ids::interleaved_archive_gp, persistent_factory<InterleavedArchiveGP>);
    registry.register_type(type_ids::normal_managing_gp, persistent_factory<NormalManagingGP>);
    registry.register_type(type_ids::texture_space_gp, persistent_factory<TextureSpaceGP>);
    registry.register_type(type_ids::skin_bones, persistent_factory<SkinBones>);
    registry.register_type(type_ids::physique_bones, persistent_factory<PhysiqueBones>);
    registry.register_type(type_ids::bone_blending_gp, persistent_factory<BoneBlendingGP>);
    registry.register_type(type_ids::bone_blending_ts_gp, persistent_factory<BoneBlendingTSGP>);
}

} // namespace tvx
