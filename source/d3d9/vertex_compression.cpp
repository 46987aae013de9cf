/*
 * Packs vertex channels into smaller declaration types and lays out and fills the resulting
 * vertices. `make_compressor_set` picks what may be packed from the caps bits; after that the
 * sizes, offsets and conversion all go through `declaration_type`, or through the same
 * `can_compress` test, so that they agree on which channels shrink. `convert_vertices` builds a
 * view of both buffers, lets the compressor write the packed channels, asks it which ones it
 * handled, and copies the rest word for word. That list is state inside the compressor, so
 * conversions sharing one set must not overlap.
 */
#include "d3d9/vertex_compression.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>

namespace tvx::wd3d {

namespace {

// For the sign and biased exponent of a float (its top nine bits): the
// half's sign and exponent bits when the exponent fits a normal half, else 0.
struct HalfTable
{
    // 0 doubles as "no entry", which works because an accepted exponent is at least 1 and so never
    // gives 0.
    std::array<std::uint16_t, 512> entries{};

    HalfTable()
    {
        for (std::uint32_t i = 0; i < 512; ++i) {
            // Moves the exponent from the float's bias of 127 to the half's 15. For 1.0f the index
            // is 127, the exponent 15 and the entry 0x3C00. Stopping at 29 leaves room for a
            // rounding carry, which then reaches 30 and is still finite.
            int exponent = int(i & 0xFF) - 112;
            if (exponent >= 1 && exponent <= 29)
                entries[i] = std::uint16_t((exponent << 10) | ((i & 0x100) ? 0x8000 : 0));
        }
    }
};

// Built on the first call; the language makes that initialisation happen once even with several
// threads.
const HalfTable& half_table()
{
    static const HalfTable table;
    return table;
}

bool is_direction(const ChannelDescription& channel)
{
    return channel.type == 3 && (channel.channel == vertex_channel::normal ||
                                 channel.channel == vertex_channel::binormal ||
                                 channel.channel == vertex_channel::tangent);
}

// Only two-float coordinates qualify, in the eight channels from texcoord0 on; one with another
// element type is copied unpacked.
bool is_texture_coordinate(const ChannelDescription& channel)
{
    return channel.type == 2 && channel.channel >= vertex_channel::texcoord0 &&
           channel.channel < vertex_channel::texcoord0 + 8;
}

const ChannelRecord* find_record(const VertexChannelList& list, std::uint32_t channel)
{
    for (const ChannelRecord& record : list.records)
        if (record.channel == channel)
            return &record;
    return nullptr;
}

// The cast lets one view type serve both sides of a copy. Views of the source buffer must only
// ever be the second argument of `assign`, since that data is const.
template <class T> StridedArray<T> strided(const ChannelRecord& record, std::uint32_t count)
{
    return StridedArray<T>{const_cast<std::uint8_t*>(record.base), record.stride, count, record.offset};
}

// Packs direction vectors, texture coordinates or both.
class VertexCompressor : public D3DVertexCompressor
{
  public:
    VertexCompressor(bool directions, bool texture_coordinates)
        : directions_(directions), texture_coordinates_(texture_coordinates)
    {}

    void compress(const VertexChannelList& destination, const VertexChannelList& source) override
    {
        // The list describes the latest call only; without the clear, channels of an earlier
        // conversion would be reported as done and then left out of the plain copy.
        handled_.clear();
        for (const ChannelRecord& record : source.records)
            if (can_compress(ChannelDescription{record.type, record.channel}, nullptr))
                handled_.push_back(record.channel);
        for (std::uint32_t channel : handled_) {
            const ChannelRecord* from = find_record(source, channel);
            const ChannelRecord* to = find_record(destination, channel);
            if (!from || !to)
                continue;
            std::uint32_t count = std::min(from->count, to->count);
            for (std::uint32_t i = 0; i < count; ++i) {
                float in[3];
                // The type alone tells the two cases apart, since `can_compress` accepts only
                // three-float directions and two-float coordinates. `memcpy` is used because an
                // element need not be aligned for a float.
                std::memcpy(in, from->element(i), from->type == 3 ? 12 : 8);
                // The first coordinate goes into the low half, so it comes first in little-endian
                // memory: (1.0, 0.5) becomes 0x38003C00.
                std::uint32_t word = from->type == 3 ? pack_direction(in[0], in[1], in[2])
                                                     : std::uint32_t(float_to_half(in[1])) << 16 |
                                                           float_to_half(in[0]);
                std::memcpy(const_cast<std::uint8_t*>(to->element(i)), &word, 4);
            }
        }
    }

    void compressed_channels(std::vector<std::uint32_t>& channels) const override
    {
        channels.insert(channels.end(), handled_.begin(), handled_.end());
    }

    bool can_compress(const ChannelDescription& channel, std::uint32_t* type) const override
    {
        if (directions_ && is_direction(channel)) {
            if (type)
                *type = decl_type::d3dcolor;
            return true;
        }
        if (texture_coordinates_ && is_texture_coordinate(channel)) {
            if (type)
                *type = decl_type::float16_2;
            return true;
        }
        return false;
    }

  private:
    bool directions_;
    bool texture_coordinates_;
    std::vector<std::uint32_t> handled_;
};

} // namespace

std::uint32_t uncompressed_declaration_type(std::uint32_t element_type)
{
    // Indexed by element type; types 3 and 8 both map to float3. The range check below keeps an
    // unknown type from reading past the array.
    constexpr std::uint32_t types[element_type_count] = {
        decl_type::none,     decl_type::float1, decl_type::float2, decl_type::float3, decl_type::float4,
        decl_type::d3dcolor, decl_type::short2, decl_type::short4, decl_type::float3};
    return element_type < element_type_count ? types[element_type] : decl_type::none;
}

std::uint32_t declaration_type_size(std::uint32_t type)
{
    switch (type) {
    case decl_type::float1:
    case decl_type::d3dcolor:
    case decl_type::short2:
    case decl_type::float16_2:
        return 4;
    case decl_type::float2:
    case decl_type::short4:
        return 8;
    case decl_type::float3:
        return 12;
    case decl_type::float4:
        return 16;
    default:
        return 0;
    }
}

std::uint16_t float_to_half(float value)
{
    std::uint32_t bits = std::bit_cast<std::uint32_t>(value);
    // Drops the sign bit for the test, so -0 also becomes +0.
    if ((bits & 0x7FFFFFFFu) == 0)
        return 0;
    std::uint32_t mantissa = bits & 0x7FFFFFu;
    // The usual path. Adding 0x1000 before the shift rounds to nearest, and a carry out of the
    // mantissa runs into the exponent as it should: the float just below 2.0 gives 0x3C00 + 0x400
    // = 0x4000, which is 2.0.
    if (std::uint16_t entry = half_table().entries[bits >> 23])
        return std::uint16_t(entry + ((mantissa + 0x1000) >> 13));
    std::uint32_t sign = (bits >> 16) & 0x8000;
    std::uint32_t biased = (bits >> 23) & 0xFF;
    int exponent = int(biased) - 112;
    if (exponent <= 0) {
        // Below 2^-25, half the smallest subnormal, everything rounds to zero, and the sign is
        // dropped.
        if (exponent < -10)
            return 0;
        // Makes the implicit leading 1 explicit and shifts it to the subnormal scale. 2^-15 has
        // exponent 0, so 0x800000 becomes 0x400000 and the result is 0x200. At exponent -10 the
        // leading 1 lands on the rounding bit, so 2^-25 rounds up to 1.
        std::uint32_t shifted = (mantissa | 0x800000) >> (1 - exponent);
        if (shifted & 0x1000)
            shifted += 0x2000;
        return std::uint16_t(sign | (shifted >> 13));
    }
    if (biased == 255) {
        if (mantissa == 0)
            return std::uint16_t(sign | 0x7C00);
        // Keeps the top ten payload bits of a NaN; if they are all zero, 1 is used, since an empty
        // mantissa would mean infinity.
        std::uint32_t payload = mantissa >> 13;
        return std::uint16_t(sign | 0x7C00 | (payload ? payload : 1));
    }
    // Past the largest normal half: round, and overflow to infinity.
    if (mantissa & 0x1000) {
        // Only exponents of 30 and up get here. 65504 has the rounding bit clear and gives 0x7BFF,
        // the largest finite half; 65520 has it set, carries to exponent 31 and becomes infinity.
        mantissa += 0x2000;
        if (mantissa & 0x800000) {
            mantissa = 0;
            ++exponent;
        }
    }
    if (exponent > 30)
        return std::uint16_t(sign | 0x7C00);
    return std::uint16_t(sign | std::uint32_t(exponent) << 10 | (mantissa >> 13));
}

std::uint32_t pack_direction(float x, float y, float z)
{
    auto byte = [](float c) -> std::uint32_t {
        // Maps -1 to 0 and 1 to 255; 0 gives 127.5, which the default rounding mode takes to the
        // even 128, so (1, 0, 0) packs to 0xFF8080. Nothing is clamped: 1.01 gives 256, which
        // wraps to 0, so components should stay within -1..1.
        float scaled = (c * 0.5f + 0.5f) * 255.0f;
        // Far out-of-range values keep no meaningful low bits; any byte will do.
        if (!(std::fabs(scaled) < 2147483520.0f))
            return 0;
        // The check above is written as a negated comparison so that NaN fails it too; what
        // remains fits a 32-bit long, as `lrintf` needs.
        return std::uint32_t(std::lrintf(scaled)) & 255u;
    };
    return byte(x) << 16 | byte(y) << 8 | byte(z);
}

CompressorSet make_compressor_set(std::uint32_t decl_types)
{
    bool dec3n = decl_types & decl_caps_dec3n;
    bool half2 = decl_types & decl_caps_float16_2;
    bool half4 = decl_types & decl_caps_float16_4;
    CompressorSet set;
    // Either the packed-normal or the four-half bit turns on direction packing, and only the
    // two-half bit turns on coordinate packing. Caps of 0x300 give both, 0x200 directions alone,
    // and with none of the three bits the pointer stays null.
    if ((dec3n || half4) && half2)
        set.compressor = std::make_unique<VertexCompressor>(true, true);
    else if (dec3n)
        set.compressor = std::make_unique<VertexCompressor>(true, false);
    else if (half2)
        set.compressor = std::make_unique<VertexCompressor>(false, true);
    else if (half4)
        set.compressor = std::make_unique<VertexCompressor>(true, false);
    return set;
}

std::uint32_t declaration_type(const CompressorSet& set, const ChannelDescription& channel, bool uncompressed)
{
    std::uint32_t compressed = decl_type::none;
    if (!uncompressed && set.compressor && set.compressor->can_compress(channel, &compressed))
        return compressed;
    return uncompressed_declaration_type(channel.type);
}

std::uint32_t compressed_vertex_size(const CompressorSet& set, const ChannelList& channels)
{
    // With both kinds packed, a three-float position, a normal and a coordinate pair take 12 + 4 +
    // 4 = 20 bytes instead of 32. A channel without a declaration type adds nothing.
    std::uint32_t size = 0;
    for (const ChannelDescription& channel : channels)
        size += declaration_type_size(declaration_type(set, channel, false));
    return size;
}

VertexChannelList vertex_layout(const CompressorSet& set, std::uint8_t* destination, const ChannelList& channels,
                                std::uint32_t count)
{
    std::uint32_t stride = compressed_vertex_size(set, channels);
    VertexChannelList list;
    std::uint32_t offset = 0;
    for (const ChannelDescription& channel : channels) {
        ChannelRecord record;
        record.offset = offset;
        record.stride = stride;
        record.count = count;
        record.base = destination;
        // The record keeps the channel's unpacked element type even where the stored element is
        // packed, so a slot's size must come from `declaration_type`, as the offset below does,
        // and not from this field.
        record.type = channel.type;
        record.channel = channel.channel;
        record.present = true;
        list.records.push_back(record);
        offset += declaration_type_size(declaration_type(set, channel, false));
    }
    return list;
}

void convert_vertices(const CompressorSet& set, std::uint8_t* destination, const ChannelList& destination_channels,
                      const std::uint8_t* source, const ChannelList& source_channels, std::uint32_t count)
{
    VertexChannelList to = vertex_layout(set, destination, destination_channels, count);
    VertexChannelList from = VertexLayout::from_channel_types(source_channels, source, count);
    std::vector<std::uint32_t> compressed;
    if (set.compressor) {
        set.compressor->compress(to, from);
        set.compressor->compressed_channels(compressed);
    }
    for (const ChannelRecord& record : from.records) {
        // A packed channel has only 4 bytes in the destination; copying its 8 or 12 source bytes
        // over it would undo the packing and run into the next channel.
        if (std::find(compressed.begin(), compressed.end(), record.channel) != compressed.end())
            continue;
        const ChannelRecord* target = find_record(to, record.channel);
        if (!target)
            continue;
        // The size comes from the source record alone, so a channel copied here must have the same
        // element type in both lists. Elements move as whole 32-bit words without conversion, and
        // sizes other than these four are not copied.
        switch (element_size(record.type)) {
        case 4:
            StridedArray<std::uint32_t>::assign(strided<std::uint32_t>(*target, count),
                                                strided<std::uint32_t>(record, count), set.tile);
            break;
        case 8:
            StridedArray<std::array<std::uint32_t, 2>>::assign(strided<std::array<std::uint32_t, 2>>(*target, count),
                                                               strided<std::array<std::uint32_t, 2>>(record, count),
                                                               set.tile);
            break;
        case 12:
            StridedArray<std::array<std::uint32_t, 3>>::assign(strided<std::array<std::uint32_t, 3>>(*target, count),
                                                               strided<std::array<std::uint32_t, 3>>(record, count),
                                                               set.tile);
            break;
        case 16:
            StridedArray<std::array<std::uint32_t, 4>>::assign(strided<std::array<std::uint32_t, 4>>(*target, count),
                                                               strided<std::array<std::uint32_t, 4>>(record, count),
                                                               set.tile);
            break;
        default:
            break;
        }
    }
}

} // namespace tvx::wd3d
