/*
 * Builds the channel records that tell where each vertex channel lies in memory, and looks them up
 * again. Both layout builders walk the channel list once, adding up element sizes, so the order of
 * the list fixes the order in memory. find_channel reads such records back, shifted to the
 * layout's first vertex.
 */
#include "scene/vertex_layout.h"

namespace tvx {

std::uint32_t vertex_size(const ChannelList& channels)
{
    std::uint32_t size = 0;
    for (const ChannelDescription& channel : channels)
        size += element_size(channel.type);
    return size;
}

ChannelRecord VertexChannelList::find_channel(std::uint32_t channel) const
{
    for (const ChannelRecord& record : records) {
        if (record.channel != channel)
            continue;
        ChannelRecord found = record;
        found.present = true;
        // Moving the base makes element(0) the first vertex wanted; the count shrinks with it and
        // stops at 0 instead of wrapping. With first_vertex 10, stride 24 and count 100, the base
        // moves 240 bytes and 90 elements remain.
        if (first_vertex >= 1) {
            found.base += std::uint64_t(first_vertex) * found.stride;
            found.count = found.count > first_vertex ? found.count - first_vertex : 0;
        }
        return found;
    }
    return ChannelRecord{};
}

VertexChannelList VertexLayout::from_channel_types(const ChannelList& channels, const std::uint8_t* base,
                                                   std::uint32_t vertex_count)
{
    VertexChannelList layout;
    const std::uint32_t stride = vertex_size(channels);
    std::uint32_t offset = 0;
    layout.records.reserve(channels.size());
    for (const ChannelDescription& channel : channels) {
        // Types 3, 5 and 2 (12, 4 and 8 bytes) get offsets 0, 12 and 16, all with stride 24.
        layout.records.push_back({offset, stride, vertex_count, base, channel.type, channel.channel, true});
        offset += element_size(channel.type);
    }
    return layout;
}

VertexChannelList VertexLayout::from_planar(const ChannelList& channels, const std::uint8_t* base,
                                            std::uint32_t vertex_count)
{
    VertexChannelList layout;
    std::uint64_t block = 0;
    layout.records.reserve(channels.size());
    for (const ChannelDescription& channel : channels) {
        const std::uint32_t size = element_size(channel.type);
        // The block's start goes into the base, so the offset is 0; a null base stays null. With
        // 100 vertices of types 3 and 5, the second block starts at byte 1200.
        layout.records.push_back(
            {0, size, vertex_count, base ? base + block : nullptr, channel.type, channel.channel, true});
        block += std::uint64_t(vertex_count) * size;
    }
    return layout;
}

std::uint64_t primitive_element_count(std::uint32_t kind, std::uint32_t primitive_count)
{
    const std::uint64_t p = primitive_count;
    switch (kind) {
    case 0:
        return p;
    case 1:
        return 2 * p;
    case 2:
        return p + 1;
    case 3:
        return 3 * p;
    case 4:
    case 5:
        return p + 2;
    default:
        return 0;
    }
}

} // namespace tvx
