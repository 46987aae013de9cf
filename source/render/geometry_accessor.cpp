#include "render/geometry_accessor.h"

#include "scene/geometry.h"
#include "scene/producers.h"
#include "utility/error_with_c_stack.h"

#include <algorithm>
#include <string>

namespace tvx {

namespace {

void check_size(std::uint64_t bytes, const PersistentObject& producer)
{
    if (bytes > GeometryAccessor::max_data_size)
        throw ErrorWithCStack("GeometryAccessor: the data of producer '" + producer.name.str() + "' (" +
                              std::to_string(bytes) + " bytes) is too large");
}

} // namespace

GeometryAccessor::GeometryAccessor(GeometryProducer* geometry, IndexProducer* indices) : geometry_(geometry)
{
    read_vertices(false);
    if (indices != nullptr) {
        std::uint32_t count = 0;
        indices->description(primitive_kind_, count);
        const Topology* topology = static_cast<const IndexProducer*>(indices)->source_topology();
        // Never more indices than the topology still holds (none once it
        // dropped its copy).
        if (topology != nullptr)
            count = std::min<std::uint32_t>(count, std::uint32_t(topology->indices.size()));
        if (topology != nullptr && topology->drop_cpu_copy != 1) {
            // In place: the topology keeps its indices for good.
            index_pointer_ = topology->indices.empty() ? nullptr : topology->indices.data();
            index_count_ = count;
        } else {
            check_size(std::uint64_t(count) * 2, *indices);
            indices_.assign(count, 0);
            if (count != 0)
                indices->produce(indices_.data(), 0, count);
            index_pointer_ = indices_.empty() ? nullptr : indices_.data();
            index_count_ = count;
        }
    }
}

GeometryAccessor::IndexData GeometryAccessor::index_data() const
{
    return {index_count_, index_pointer_};
}

void GeometryAccessor::read_vertices(bool force)
{
    vertices_.clear();
    channel_types_.clear();
    channels_ = VertexChannelList{};
    vertex_count_ = 0;
    if (geometry_ == nullptr)
        return;
    const Geometry* source = static_cast<const GeometryProducer*>(geometry_)->source_geometry();
    if (!force && source != nullptr && geometry_->usage() != producer_usage::dynamic_data &&
        source->drop_cpu_copy != 1) {
        // The producer's own source, kept on the CPU for good: read in
        // place, in its planar layout. A geometry that drops its copy
        // once the device has it is copied below instead, so the
        // accessor never points at freed vertices.
        channel_types_ = source->channels;
        vertex_count_ = source->vertex_count;
        channels_ = VertexLayout::from_geometry(*source);
        return;
    }
    ChannelList types;
    std::uint32_t count = 0;
    geometry_->description(types, count);
    const std::uint64_t bytes = std::uint64_t(vertex_size(types)) * count;
    check_size(bytes, *geometry_);
    vertices_.assign(bytes, 0);
    if (count != 0)
        geometry_->produce(vertices_.data(), 0, count);
    channel_types_ = std::move(types);
    vertex_count_ = count;
    channels_ = VertexLayout::from_channel_types(channel_types_, vertices_.data(), vertex_count_);
}

bool GeometryAccessor::has_channel(std::uint32_t channel)
{
    if (channels_.find_channel(channel).present)
        return true;
    read_vertices(true);
    return channels_.find_channel(channel).present;
}

std::int32_t GeometryAccessor::release()
{
    const std::int32_t left = --references_;
    if (left <= 0)
        delete this;
    return left;
}

} // namespace tvx
