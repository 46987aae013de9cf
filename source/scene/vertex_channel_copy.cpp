#include "scene/vertex_channel_copy.h"

#include "script/number_conversion.h"

#include <algorithm>
#include <utility>

namespace tvx {

namespace {

// Copies one shared channel by its element size.
void copy_shared_vertex_channel(const ChannelRecord& to, const ChannelRecord& from,
                                std::uint32_t vertex_count, bool repeat)
{
    const std::uint32_t all = to.count;
    switch (element_size(from.type)) {
    case 4:
        StridedArray<std::uint32_t>::assign(strided_view<std::uint32_t>(to, all),
                                            strided_view<std::uint32_t>(from, vertex_count), repeat);
        break;
    case 8:
        copy_strided_elements8(strided_view<StridedArray8::Element>(to, all),
                               strided_view<StridedArray8::Element>(from, vertex_count), repeat);
        break;
    case 12:
        StridedArray<std::array<std::uint32_t, 3>>::assign(
            strided_view<std::array<std::uint32_t, 3>>(to, all),
            strided_view<std::array<std::uint32_t, 3>>(from, vertex_count), repeat);
        break;
    case 16:
        copy_strided_elements(strided_view<StridedArray16::Element>(to, all),
                              strided_view<StridedArray16::Element>(from, vertex_count), repeat);
        break;
    default:
        break;
    }
}

// Copies every channel of the source that the destination has, except
// `skipped`.
void copy_shared_vertex_channels(const VertexChannelList& destination, const VertexChannelList& source,
                                 std::uint32_t vertex_count, bool repeat, std::uint32_t skipped)
{
    // The shared channels are noted first, in the source's order.
    std::vector<std::pair<std::uint32_t, std::uint32_t>> shared; // type, id
    for (const ChannelRecord& record : source.records) {
        if (record.channel == skipped)
            continue;
        if (destination.find_channel(record.channel).present)
            shared.emplace_back(record.type, record.channel);
    }
    for (const auto& [type, id] : shared) {
        const ChannelRecord to = destination.find_channel(id);
        ChannelRecord from = source.find_channel(id);
        // The destination's element must be as large as the source's.
        if (element_size(to.type) != element_size(type))
            continue;
        from.type = type;
        copy_shared_vertex_channel(to, from, vertex_count, repeat);
    }
}

std::uint32_t read_vertex_colour(const ChannelRecord& record, std::uint32_t vertex)
{
    std::uint32_t colour;
    std::memcpy(&colour, record.element(vertex), 4);
    return colour;
}

void write_vertex_colour(const ChannelRecord& record, std::uint32_t vertex, std::uint32_t colour)
{
    std::memcpy(const_cast<std::uint8_t*>(record.element(vertex)), &colour, 4);
}

} // namespace

void copy_strided_elements8(const StridedArray8& destination, const StridedArray8& source, bool repeat)
{
    StridedArray8::assign(destination, source, repeat);
}

void copy_strided_elements(const StridedArray16& destination, const StridedArray16& source, bool repeat)
{
    StridedArray16::assign(destination, source, repeat);
}

void MeshBuilder::append_geometry(const VertexChannelList& destination, const VertexChannelList& source,
                                  std::uint32_t vertex_count) const
{
    copy_shared_vertex_channels(destination, source, vertex_count, repeat, vertex_channel::none);
}

std::uint32_t modulate_colour(std::uint32_t first, std::uint32_t second)
{
    constexpr float to_unit = 0.003921569f;
    std::uint32_t result = 0;
    for (int shift = 0; shift < 32; shift += 8) {
        float value =
            float((first >> shift) & 0xFFu) * to_unit * (float((second >> shift) & 0xFFu) * to_unit);
        if (!(value > 0.0f))
            value = 0.0f;
        else if (value > 1.0f)
            value = 1.0f;
        result |= (static_cast<std::uint32_t>(script::truncate_to_int(value * 255.0f)) & 0xFFu) << shift;
    }
    return result;
}

void TintedVertexCopy::copy(const VertexChannelList& destination, const VertexChannelList& source,
                            std::uint32_t vertex_count) const
{
    const ChannelRecord to = destination.find_channel(vertex_channel::colour0);
    if (to.present && element_size(to.type) == 4) {
        const ChannelRecord from_record = source.find_channel(vertex_channel::colour0);
        const bool has_colour = from_record.present && element_size(from_record.type) == 4;
        const std::uint32_t colours = std::min(vertex_count, to.count);
        // Vertices the source has no colour for read 0.
        const auto source_colour = [&](std::uint32_t vertex) {
            return has_colour && vertex < from_record.count ? read_vertex_colour(from_record, vertex) : 0u;
        };
        for (std::uint32_t vertex = 0; vertex < colours; ++vertex)
            write_vertex_colour(to, vertex, source_colour(vertex));
        for (const TintRange& range : ranges) {
            const std::uint32_t end = std::min(range.end, indices ? index_count : 0u);
            for (std::uint32_t position = range.first; position < end; ++position) {
                const std::uint32_t vertex = indices[position];
                if (vertex >= colours)
                    continue;
                const std::uint32_t tinted =
                    has_colour ? modulate_colour(source_colour(vertex), range.colour) : range.colour;
                write_vertex_colour(to, vertex, tinted);
            }
        }
    }
    copy_shared_vertex_channels(destination, source, vertex_count, repeat, vertex_channel::colour0);
}

} // namespace tvx
