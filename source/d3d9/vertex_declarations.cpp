/*
 * Turns engine channel layouts into what Direct3D 9 needs to read vertices: a
 * flexible-vertex-format code or a list of declaration elements. For a code, a layout goes through
 * order_channels and then fvf_code. For a list, combined_elements merges the layouts of several
 * streams by way of channel_usage and declaration_type, and VertexDeclarationCache turns the
 * result into a layer handle. Stamps mark the cache's state, so that handles kept elsewhere can be
 * recognised as outdated.
 */
#include "d3d9/vertex_declarations.h"

#include <algorithm>
#include <atomic>
#include <tuple>

namespace tvx::wd3d {

namespace {
namespace d3d = plat::d3d9;

// Priority of a channel in flexible-vertex-format order; 0 drops it.
std::uint32_t channel_priority(std::uint32_t channel)
{
    // Apart from 0, what counts is the relative size: channel 17 has to sort between 1 and 2, so
    // it gets 2 and channel 2 moves up to 3.
    switch (channel) {
    case 1:
        return 1;
    case 17:
        return 2;
    case 2:
        return 3;
    case 5:
        return 5;
    case 6:
        return 6;
    default:
        return channel >= 7 && channel <= 14 ? channel : 0;
    }
}
} // namespace

bool channel_usage(std::uint32_t channel, std::uint8_t* usage, std::uint8_t* index)
{
    using namespace d3d::decl_usage;
    struct Entry
    {
        std::uint8_t usage, index;
    };
    static const Entry table[22] = {
        {0xFF, 0},          {position, 0},      {normal, 0},       {position, 1},     {normal, 1},
        {color, 0},         {color, 1},         {texcoord, 0},     {texcoord, 1},     {texcoord, 2},
        {texcoord, 3},      {texcoord, 4},      {texcoord, 5},     {texcoord, 6},     {texcoord, 7},
        {blend_indices, 0}, {blend_indices, 1}, {blend_weight, 0}, {blend_weight, 1}, {point_size, 0},
        {binormal, 0},      {tangent, 0}};
    // The extra channels that vertex programs read (landscape heights,
    // texture samples of water) take the texture-coordinate sets that no
    // material channel uses.
    if (channel >= first_extra_channel && channel < first_extra_channel + extra_channel_count) {
        *usage = texcoord;
        *index = std::uint8_t(8 + channel - first_extra_channel);
        // Channel 25, for example, gives index 8 + 25 - 22 = 11.
        return true;
    }
    // 0xFF marks channel 0, which has no usage. On false the outputs stay untouched.
    if (channel >= 22 || table[channel].usage == 0xFF)
        return false;
    *usage = table[channel].usage;
    *index = table[channel].index;
    return true;
}

bool declaration_type(std::uint32_t element_type, std::uint8_t* type)
{
    using namespace d3d::decl_type;
    // Indexed by element type. Slot 0 is a filler that the check below keeps from being returned,
    // and types 3 and 8 both map to float3.
    static const std::uint8_t types[9] = {unused,   float1, float2, float3, float4,
                                          d3dcolor, short2, short4, float3};
    if (element_type == 0 || element_type >= 9)
        return false;
    *type = types[element_type];
    return true;
}

void order_channels(ChannelList& layout, bool* changed)
{
    *changed = false;
    std::uint32_t last = 0;
    bool out_of_order = false;
    ChannelList kept;
    for (const ChannelDescription& element : layout) {
        const std::uint32_t priority = channel_priority(element.channel);
        if (priority == 0) {
            *changed = true;
            continue;
        }
        // last starts below the smallest kept priority, so the first kept channel passes. Channels
        // 7, 3, 1 lose the 3, then 1 is found after 7, and the result is 1, 7.
        if (priority <= last)
            out_of_order = true;
        last = priority;
        kept.push_back(element);
    }
    if (out_of_order) {
        std::stable_sort(kept.begin(), kept.end(),
                         [](const ChannelDescription& a, const ChannelDescription& b) {
                             return channel_priority(a.channel) < channel_priority(b.channel);
                         });
        *changed = true;
    }
    layout = std::move(kept);
}

std::uint32_t fvf_code(const ChannelList& layout)
{
    std::uint32_t code = 0, sets = 0;
    for (const ChannelDescription& element : layout) {
        switch (element.channel) {
        case 1:
            code |= d3d::fvf::xyz;
            break;
        case 2:
            code |= d3d::fvf::normal;
            break;
        case 5:
            code |= d3d::fvf::diffuse;
            break;
        case 6:
            code |= d3d::fvf::specular;
            break;
        default:
            if (element.channel >= 7 && element.channel <= 14) {
                const std::uint32_t size = element.type == 1                        ? 3
                                           : element.type == 3 || element.type == 8 ? 1
                                           : element.type == 4                      ? 2
                                                                                    : 0;
                // The set number is the count of texture elements so far, not the channel number.
                // A two-float set followed by a three-float one gives 0 at bit 16, 1 at bit 18 and
                // a count of 2.
                code |= size << (16 + 2 * sets);
                ++sets;
            }
            break;
        }
    }
    return code | (sets << d3d::fvf::tex_count_shift);
}

std::vector<d3d::VertexElement> combined_elements(const std::vector<const ChannelList*>& streams)
{
    std::vector<d3d::VertexElement> elements;
    std::uint32_t offset = 0;
    for (const ChannelList* layout : streams) {
        if (!layout)
            continue;
        for (const ChannelDescription& element : *layout) {
            std::uint8_t usage = 0, index = 0, type = 0;
            // The offset is tested before it is narrowed to 16 bits, where a larger one would wrap
            // and point at another element's bytes.
            if (channel_usage(element.channel, &usage, &index) && declaration_type(element.type, &type) &&
                offset <= 0xFFFF)
                elements.push_back({0, std::uint16_t(offset), type, 0, usage, index});
            offset += element_size(element.type);
        }
    }
    elements.push_back(d3d::declaration_end);
    return elements;
}

std::uint64_t next_vertex_stamp()
{
    // The increment comes before the read, so the first answer is 1, and being atomic it gives two
    // threads different numbers.
    static std::atomic<std::uint64_t> last{0};
    return ++last;
}

bool VertexDeclarationCache::Less::operator()(const std::vector<d3d::VertexElement>& a,
                                              const std::vector<d3d::VertexElement>& b) const
{
    return std::lexicographical_compare(
        a.begin(), a.end(), b.begin(), b.end(), [](const d3d::VertexElement& x, const d3d::VertexElement& y) {
            // The map takes two lists as equal when neither sorts first, so a field left out here
            // would let different layouts share one handle.
            return std::tie(x.stream, x.offset, x.type, x.method, x.usage, x.usage_index) <
                   std::tie(y.stream, y.offset, y.type, y.method, y.usage, y.usage_index);
        });
}

std::uint32_t VertexDeclarationCache::declaration(d3d::GraphicsDevice& layer,
                                                  const std::vector<d3d::VertexElement>& elements)
{
    auto found = entries_.find(elements);
    if (found != entries_.end()) {
        ++found->second.uses;
        return found->second.handle;
    }
    Entry entry;
    // The layer gets a pointer without a length, so the list must end in declaration_end. A
    // refused list is stored with handle 0, and later requests for it return 0 without asking the
    // layer again.
    if (d3d::failed(layer.create_vertex_declaration(elements.data(), &entry.handle)))
        entry.handle = 0;
    // The request that makes the entry counts too: use_count gives 1 after the first request and 2
    // after the second.
    entry.uses = 1;
    entries_.emplace(elements, entry);
    return entry.handle;
}

std::uint32_t VertexDeclarationCache::use_count(const std::vector<d3d::VertexElement>& elements) const
{
    auto found = entries_.find(elements);
    return found == entries_.end() ? 0 : found->second.uses;
}

void VertexDeclarationCache::release_all(d3d::GraphicsDevice* layer)
{
    if (layer)
        for (auto& [elements, entry] : entries_)
            if (entry.handle)
                layer->release_object(entry.handle);
    entries_.clear();
    // The handles are gone, so a new stamp makes declarations kept under the former one stop
    // matching.
    stamp_ = next_vertex_stamp();
}

} // namespace tvx::wd3d
