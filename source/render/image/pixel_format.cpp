/*
 * Converts pixels between the engine's numbered formats, computes image sizes and resizes by
 * nearest neighbour. The formats table drives it: convert_pixel_format copies equal formats, sends
 * grey and colour sources straight to convert_rescaled, and first expands block, palette and A8L8
 * sources to 32-bit pixels. convert_rescaled then brings each channel to its new width through
 * lookup tables built for that call. Block images go through decode_blocks, which works on 4 x 4
 * texels at a time with tables built once per process. A pair of formats without a route throws
 * ImageParserException with the image's name.
 */
#include "render/image/pixel_format.h"

#include <array>
#include <cstring>
#include <vector>

namespace tvx {

namespace {

// Chooses the route in convert_pixel_format: grey, colour and colour_alpha have channels that can
// be rescaled, palette and block must be expanded first, and of the formats marked other just A8L8
// can be converted. A block, palette or other format is a destination only for a source of the
// same format.
enum class PixelClass
{
    grey,
    alpha,
    colour,
    colour_alpha,
    palette,
    other,
    block,
    none,
};

// One channel: its number of levels (0: absent) and its shift in the
// little-endian pixel word.
struct Channel
{
    // A power of two up to 256, since channel_value uses levels - 1 as a bit mask and RescaleTable
    // has 256 entries.
    std::uint32_t levels = 0;
    std::uint32_t shift = 0;
};

struct FormatDescription
{
    // Bytes per pixel; the block formats have 1 here, and their real size comes from block_bytes.
    std::uint32_t bytes;
    PixelClass kind;
    Channel alpha, red, green, blue;
};

// The format number is the index into the table, so entries must keep their places. A new format
// has to come before none, because convert_pixel_format rejects every number from none upwards.
constexpr std::uint32_t format_count = 28;

// Grey formats keep their value in `red`.
constexpr FormatDescription formats[format_count] = {
    {1, PixelClass::grey, {}, {256, 0}, {}, {}},                             // 0 L8
    {1, PixelClass::alpha, {256, 0}, {}, {}, {}},                            // 1 A8
    {1, PixelClass::colour, {}, {8, 5}, {8, 2}, {4, 0}},                     // 2 R3G3B2
    {2, PixelClass::colour, {}, {32, 11}, {64, 5}, {32, 0}},                 // 3 R5G6B5
    {2, PixelClass::colour, {}, {32, 10}, {32, 5}, {32, 0}},                 // 4 X1R5G5B5
    {2, PixelClass::colour_alpha, {2, 15}, {32, 10}, {32, 5}, {32, 0}},      // 5 A1R5G5B5
    {2, PixelClass::colour, {}, {16, 8}, {16, 4}, {16, 0}},                  // 6 X4R4G4B4
    {2, PixelClass::colour_alpha, {16, 12}, {16, 8}, {16, 4}, {16, 0}},      // 7 A4R4G4B4
    {2, PixelClass::colour_alpha, {256, 8}, {8, 5}, {8, 2}, {4, 0}},         // 8 A8R3G3B2
    {3, PixelClass::colour, {}, {256, 16}, {256, 8}, {256, 0}},              // 9 R8G8B8
    {4, PixelClass::colour, {}, {256, 16}, {256, 8}, {256, 0}},              // 10 X8R8G8B8
    {4, PixelClass::colour_alpha, {256, 24}, {256, 16}, {256, 8}, {256, 0}}, // 11 A8R8G8B8
    {1, PixelClass::palette, {}, {}, {}, {}},                                // 12 P8
    {2, PixelClass::palette, {}, {}, {}, {}},                                // 13 A8P8
    {2, PixelClass::other, {}, {}, {}, {}},                                  // 14 A8L8
    {2, PixelClass::other, {}, {}, {}, {}},                                  // 15 V8U8
    {4, PixelClass::other, {}, {}, {}, {}},                                  // 16 R32F
    {8, PixelClass::other, {}, {}, {}, {}},                                  // 17 A16B16G16R16F
    {16, PixelClass::other, {}, {}, {}, {}},                                 // 18 A32B32G32R32F
    {4, PixelClass::other, {}, {}, {}, {}},                                  // 19 D24S8
    {1, PixelClass::block, {}, {}, {}, {}},                                  // 20 DXT1
    {1, PixelClass::block, {}, {}, {}, {}},                                  // 21 DXT1 with one-bit alpha
    {1, PixelClass::block, {}, {}, {}, {}},                                  // 22 DXT2
    {1, PixelClass::block, {}, {}, {}, {}},                                  // 23 DXT3
    {1, PixelClass::block, {}, {}, {}, {}},                                  // 24 DXT4
    {1, PixelClass::block, {}, {}, {}, {}},                                  // 25 DXT5
    {4, PixelClass::other, {}, {}, {}, {}},                                  // 26 shadow map
    {0, PixelClass::none, {}, {}, {}, {}},                                   // 27 none
};

PixelClass class_of(std::uint32_t format)
{
    return format < format_count ? formats[format].kind : PixelClass::none;
}

// Callers rely on this not returning: the none case in convert_pixel_format has no break after it.
[[noreturn]] void cannot_convert(const std::string& name, std::uint32_t from, std::uint32_t to)
{
    throw ImageParserException(name,
                               "cannot convert format " + std::to_string(from) + " to " + std::to_string(to));
}

// Joins the bytes lowest first, the order from which the shifts in the formats table count. The
// four-byte case uses memcpy because p need not be aligned; it takes the host's byte order, so it
// agrees with the other cases on a little-endian host.
std::uint32_t read_pixel(const std::uint8_t* p, std::uint32_t bytes)
{
    switch (bytes) {
    case 1:
        return p[0];
    case 2:
        return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8;
    case 3:
        return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16;
    default: {
        std::uint32_t value;
        std::memcpy(&value, p, 4);
        return value;
    }
    }
}

// The mirror of read_pixel: bits above the pixel's size are dropped and no byte after it is
// touched, which matters for a 3-byte pixel at the end of a buffer.
void write_pixel(std::uint8_t* p, std::uint32_t bytes, std::uint32_t value)
{
    switch (bytes) {
    case 1:
        p[0] = std::uint8_t(value);
        break;
    case 2:
        p[0] = std::uint8_t(value);
        p[1] = std::uint8_t(value >> 8);
        break;
    case 3:
        p[0] = std::uint8_t(value);
        p[1] = std::uint8_t(value >> 8);
        p[2] = std::uint8_t(value >> 16);
        break;
    default:
        std::memcpy(p, &value, 4);
        break;
    }
}

// Maps every level of a source channel to the destination channel, already
// shifted into place: step = ((to x 65536) - 65536) / (from - 1), entry i =
// (i x step) / 65536. That truncation maps every level to 0 when the
// destination has one bit (an opaque alpha would become transparent), so a
// one-bit destination takes 1 for the upper half of the source levels.
struct RescaleTable
{
    // Zero from the start, so an absent channel adds no bits when entries are combined.
    std::array<std::uint32_t, 256> entries{};

    RescaleTable() = default;
    RescaleTable(Channel from, Channel to)
    {
        if (from.levels < 2 || to.levels == 0)
            return;
        // From 256 levels, values 128 to 255 set the bit; from 16 levels, values 8 to 15 do.
        if (to.levels == 2) {
            for (std::uint32_t i = from.levels / 2; i < from.levels; ++i)
                entries[i] = 1u << to.shift;
            return;
        }
        // A 16.16 fixed-point step. From 16 to 256 levels it is 255 x 65536 / 15 = 1114112,
        // exactly 17, so level 9 becomes 153. Where the division is not exact, both roundings go
        // down: from 32 levels the step is 539086 and level 31 becomes 254.
        const std::uint64_t step = (std::uint64_t(to.levels) * 65536 - 65536) / (from.levels - 1);
        for (std::uint32_t i = 0; i < from.levels; ++i)
            entries[i] = std::uint32_t((i * step) / 65536) << to.shift;
    }
};

std::uint32_t channel_value(std::uint32_t pixel, Channel c)
{
    // With levels 0 the mask would be all ones and the result could index past a table, so callers
    // pass only channels that the format has.
    return (pixel >> c.shift) & (c.levels - 1);
}

// The grey, colour and colour-with-alpha conversions of the table.
void convert_rescaled(const std::uint8_t* source, std::uint8_t* destination, std::uint32_t from,
                      std::uint32_t to, std::uint64_t count, const std::string& name)
{
    const FormatDescription& s = formats[from];
    const FormatDescription& d = formats[to];
    // An alpha-only destination takes nothing from the colours: a source with alpha has it
    // rescaled, and one without counts as opaque, 255 in each byte.
    if (d.kind == PixelClass::alpha) {
        if (s.kind == PixelClass::colour_alpha) {
            const RescaleTable alpha(s.alpha, d.alpha);
            for (std::uint64_t i = 0; i < count; ++i)
                destination[i] = std::uint8_t(
                    alpha.entries[channel_value(read_pixel(source + i * s.bytes, s.bytes), s.alpha)]);
        } else if (s.kind == PixelClass::grey || s.kind == PixelClass::colour) {
            std::memset(destination, 255, count);
        } else {
            cannot_convert(name, from, to);
        }
        return;
    }
    if (d.kind != PixelClass::colour && d.kind != PixelClass::colour_alpha)
        cannot_convert(name, from, to);
    // A grey source feeds its one channel, kept in red, to all three colours. The tables still
    // differ, because the destination channels can differ in size and shift: grey 128 to R5G6B5
    // gives 15, 31 and 15.
    const bool grey = s.kind == PixelClass::grey;
    if (!grey && s.kind != PixelClass::colour && s.kind != PixelClass::colour_alpha)
        cannot_convert(name, from, to);
    const RescaleTable red(s.red, d.red);
    const RescaleTable green(grey ? s.red : s.green, d.green);
    const RescaleTable blue(grey ? s.red : s.blue, d.blue);
    const Channel source_green = grey ? s.red : s.green;
    const Channel source_blue = grey ? s.red : s.blue;
    // Alpha is carried over when both sides have it. Otherwise a destination with alpha gets
    // full_alpha, for A4R4G4B4 15 << 12 = 0xF000, and one without gets no alpha bits.
    const bool keep_alpha = d.kind == PixelClass::colour_alpha && s.kind == PixelClass::colour_alpha;
    const RescaleTable alpha = keep_alpha ? RescaleTable(s.alpha, d.alpha) : RescaleTable();
    // A colour without alpha gets the largest alpha.
    const std::uint32_t full_alpha =
        d.kind == PixelClass::colour_alpha && !keep_alpha ? (d.alpha.levels - 1) << d.alpha.shift : 0;
    for (std::uint64_t i = 0; i < count; ++i) {
        const std::uint32_t pixel = read_pixel(source + i * s.bytes, s.bytes);
        // The entries are already shifted and the channels do not overlap, so the pixel can be put
        // together without masking.
        std::uint32_t out = red.entries[channel_value(pixel, s.red)] |
                            green.entries[channel_value(pixel, source_green)] |
                            blue.entries[channel_value(pixel, source_blue)] | full_alpha;
        if (keep_alpha)
            out |= alpha.entries[channel_value(pixel, s.alpha)];
        write_pixel(destination + i * d.bytes, d.bytes, out);
    }
}

// ---------------------------------------------------------------- blocks

std::uint32_t expand5(std::uint32_t c)
{
    // Adding 15, half the divisor, rounds to nearest: 16 gives (4080 + 15) / 31 = 132, where the
    // exact value is 131.6.
    return (c * 255 + 15) / 31;
}
std::uint32_t expand6(std::uint32_t c)
{
    return (c * 255 + 31) / 63;
}
// a x ka + b x kb over the divisor, on 5- or 6-bit values, expanded to 8
// bits and rounded to nearest.
std::uint32_t blend(std::uint32_t a, std::uint32_t b, std::uint32_t ka, std::uint32_t kb,
                    std::uint32_t divisor, std::uint32_t top)
{
    // The divisor is ka + kb, and top is the largest input value, 31 or 63. Scaling to 8 bits
    // before the single division means rounding once: a = 31, b = 0 with weights 2 and 1 gives
    // 15810 / 93 = 170.
    const std::uint32_t numerator = (a * ka + b * kb) * 255;
    const std::uint32_t denominator = divisor * top;
    return (2 * numerator + denominator) / (2 * denominator);
}

std::uint32_t argb(std::uint32_t a, std::uint32_t r, std::uint32_t g, std::uint32_t b)
{
    // Each part must be at most 255, or it spills into its neighbour.
    return a << 24 | r << 16 | g << 8 | b;
}

// Channel tables of the colour blocks: the 5- and 6-bit end values
// expanded to 8 bits, and the two middle values of every pair of them,
// (2 x c0 + c1) / 3 and (c0 + 2 x c1) / 3 (and (c0 + c1) / 2 for the
// three-colour mode), rounded to nearest; built once.
struct BlockTables
{
    std::uint8_t expand_5[32];
    std::uint8_t expand_6[64];
    // The first index carries the double weight, so block_palette gets the other middle colour by
    // swapping the indices.
    std::uint8_t third_5[32][32]; // (2 x a + b) / 3
    std::uint8_t third_6[64][64];
    std::uint8_t half_5[32][32];
    std::uint8_t half_6[64][64];

    BlockTables()
    {
        for (std::uint32_t a = 0; a < 64; ++a) {
            if (a < 32)
                expand_5[a] = std::uint8_t(expand5(a));
            expand_6[a] = std::uint8_t(expand6(a));
            for (std::uint32_t b = 0; b < 64; ++b) {
                if (a < 32 && b < 32) {
                    third_5[a][b] = std::uint8_t(blend(a, b, 2, 1, 3, 31));
                    half_5[a][b] = std::uint8_t(blend(a, b, 1, 1, 2, 31));
                }
                third_6[a][b] = std::uint8_t(blend(a, b, 2, 1, 3, 63));
                half_6[a][b] = std::uint8_t(blend(a, b, 1, 1, 2, 63));
            }
        }
    }
};

const BlockTables& block_tables()
{
    // Built on the first call; C++ runs this initialisation once even when several threads arrive
    // together, and the tables are only read afterwards.
    static const BlockTables tables;
    return tables;
}

// The four colours of a colour block as A8R8G8B8. `punch_through` enables
// the three-colour mode with transparent black (DXT1 with one-bit alpha).
void block_palette(const std::uint8_t* block, bool punch_through, std::uint32_t colours[4],
                   const BlockTables& t)
{
    // The end colours are two little-endian R5G6B5 words, and their order as plain numbers also
    // chooses the mode below.
    const std::uint32_t c0 = std::uint32_t(block[0]) | std::uint32_t(block[1]) << 8;
    const std::uint32_t c1 = std::uint32_t(block[2]) | std::uint32_t(block[3]) << 8;
    const std::uint32_t r0 = c0 >> 11, g0 = (c0 >> 5) & 63, b0 = c0 & 31;
    const std::uint32_t r1 = c1 >> 11, g1 = (c1 >> 5) & 63, b1 = c1 & 31;
    colours[0] = argb(255, t.expand_5[r0], t.expand_6[g0], t.expand_5[b0]);
    colours[1] = argb(255, t.expand_5[r1], t.expand_6[g1], t.expand_5[b1]);
    // In the format with one-bit alpha, c0 <= c1 means three opaque colours and transparent black.
    // For the other formats the order is ignored and the block has four opaque colours.
    if (punch_through && c0 <= c1) {
        colours[2] = argb(255, t.half_5[r0][r1], t.half_6[g0][g1], t.half_5[b0][b1]);
        colours[3] = 0;
        return;
    }
    colours[2] = argb(255, t.third_5[r0][r1], t.third_6[g0][g1], t.third_5[b0][b1]);
    colours[3] = argb(255, t.third_5[r1][r0], t.third_6[g1][g0], t.third_5[b1][b0]);
}

// Decodes one block into 16 texels (A8R8G8B8), rows of four.
void decode_block(const std::uint8_t* block, std::uint32_t format, std::uint32_t texels[16],
                  const BlockTables& tables)
{
    std::uint32_t alpha[16];
    const std::uint8_t* colour_block = block;
    bool explicit_alpha = false;
    if (format == pixel_formats::dxt2 || format == pixel_formats::dxt3) {
        // Four bits a texel, the low half of each byte first. Times 17 spreads 0 to 15 exactly
        // over 0 to 255: 8 becomes 136 and 15 becomes 255.
        for (int i = 0; i < 16; ++i)
            alpha[i] = ((block[i / 2] >> (4 * (i & 1))) & 15) * 17;
        colour_block = block + 8;
        explicit_alpha = true;
    } else if (format == pixel_formats::dxt4 || format == pixel_formats::dxt5) {
        const std::uint32_t a0 = block[0], a1 = block[1];
        std::uint32_t values[8] = {a0, a1};
        // The order of the end values picks the mode. With a0 > a1 six values lie between them in
        // sevenths: 255 and 0 give (2 x 6 x 255 + 7) / 14 = 219 for index 2.
        if (a0 > a1) {
            for (std::uint32_t k = 2; k < 8; ++k)
                values[k] = (2 * ((8 - k) * a0 + (k - 1) * a1) + 7) / 14;
        } else {
            // Otherwise, also for equal end values, there are four steps in fifths and then fixed
            // 0 and 255: a0 = 0 and a1 = 255 give (2 x 255 + 5) / 10 = 51 for index 2.
            for (std::uint32_t k = 2; k < 6; ++k)
                values[k] = (2 * ((6 - k) * a0 + (k - 1) * a1) + 5) / 10;
            values[6] = 0;
            values[7] = 255;
        }
        // Sixteen 3-bit indices fill six bytes. They are gathered in one word because an index can
        // straddle two bytes: texel 2 uses bits 6 to 8.
        std::uint64_t bits = 0;
        for (int i = 0; i < 6; ++i)
            bits |= std::uint64_t(block[2 + i]) << (8 * i);
        for (int i = 0; i < 16; ++i)
            alpha[i] = values[(bits >> (3 * i)) & 7];
        colour_block = block + 8;
        explicit_alpha = true;
    }
    std::uint32_t colours[4];
    block_palette(colour_block, format == pixel_formats::dxt1a, colours, tables);
    std::uint32_t indices;
    // Two bits a texel, the first texel lowest; the shifts below expect the word in little-endian
    // order.
    std::memcpy(&indices, colour_block + 4, 4);
    for (int i = 0; i < 16; ++i) {
        const std::uint32_t c = colours[(indices >> (2 * i)) & 3];
        // Separate alpha replaces the palette's 255. The colours stay as stored, so DXT2 decodes
        // like DXT3 and DXT4 like DXT5.
        texels[i] = explicit_alpha ? (c & 0x00FFFFFFu) | alpha[i] << 24 : c;
    }
}

// Decodes a block-compressed image into A8R8G8B8 pixels, rows of width;
// the blocks at the right and bottom edges are clipped to the image.
void decode_blocks(const std::uint8_t* source, std::uint8_t* destination, std::uint32_t format,
                   std::uint32_t width, std::uint32_t height)
{
    const std::uint32_t size = block_bytes(format);
    // Rounded up: a width of 10 takes 3 blocks, as the source holds whole blocks even where the
    // image ends inside one.
    const std::uint64_t blocks_across = (std::uint64_t(width) + 3) / 4;
    const std::uint64_t blocks_down = (std::uint64_t(height) + 3) / 4;
    const std::uint64_t row_bytes = std::uint64_t(width) * 4;
    std::uint32_t texels[16];
    const BlockTables& tables = block_tables();
    for (std::uint64_t by = 0; by < blocks_down; ++by) {
        const std::uint32_t rows = std::uint32_t(std::min<std::uint64_t>(4, height - by * 4));
        for (std::uint64_t bx = 0; bx < blocks_across; ++bx) {
            decode_block(source + (by * blocks_across + bx) * size, format, texels, tables);
            const std::uint32_t columns = std::uint32_t(std::min<std::uint64_t>(4, width - bx * 4));
            // A block covers 4 destination rows and, across, 4 pixels of 4 bytes, hence bx * 16.
            std::uint8_t* out = destination + by * 4 * row_bytes + bx * 16;
            if (columns == 4) {
                for (std::uint32_t y = 0; y < rows; ++y)
                    std::memcpy(out + y * row_bytes, texels + y * 4, 16);
            } else {
                // A width of 10 leaves 10 - 8 = 2 columns here. Copying all 4 would write into the
                // next row and, in the last row, past the end of the buffer.
                for (std::uint32_t y = 0; y < rows; ++y)
                    std::memcpy(out + y * row_bytes, texels + y * 4, columns * 4);
            }
        }
    }
}

} // namespace

std::uint32_t pixel_format_bytes(std::uint32_t format)
{
    // Not a usable size for block formats, where the table says 1; image_bytes handles those.
    // Unknown formats give 0.
    return format < format_count ? formats[format].bytes : 0;
}

bool is_block_compressed(std::uint32_t format)
{
    return format >= pixel_formats::dxt1 && format <= pixel_formats::dxt5;
}

std::uint32_t block_bytes(std::uint32_t format)
{
    if (!is_block_compressed(format))
        return 0;
    // The two DXT1 formats have just the 8-byte colour block; the others put 8 bytes of alpha
    // before it.
    return format <= pixel_formats::dxt1a ? 8 : 16;
}

std::uint64_t image_bytes(const ImageInfo& info)
{
    // Partial blocks count as whole ones: 10 x 10 in DXT1 takes 3 x 3 x 8 = 72 bytes.
    if (is_block_compressed(info.format))
        return ((std::uint64_t(info.width) + 3) / 4) * ((std::uint64_t(info.height) + 3) / 4) *
               block_bytes(info.format);
    // Up to 16 bytes of 2^64 pixels: saturates instead of wrapping.
    const std::uint64_t pixels = std::uint64_t(info.width) * info.height;
    const std::uint64_t bytes = pixel_format_bytes(info.format);
    // Tested by division because the product itself could already have wrapped. The saturated size
    // makes an allocation fail instead of giving a buffer that is too small.
    if (bytes != 0 && pixels > UINT64_MAX / bytes)
        return UINT64_MAX;
    return pixels * bytes;
}

void convert_pixel_format(const void* source_bytes, void* destination_bytes, const ImageInfo& source_info,
                          const ImageInfo& destination_info, std::uint32_t width, std::uint32_t height,
                          const std::uint32_t* palette, const std::string& name)
{
    const std::uint32_t from = source_info.format;
    const std::uint32_t to = destination_info.format;
    const auto* source = static_cast<const std::uint8_t*>(source_bytes);
    auto* destination = static_cast<std::uint8_t*>(destination_bytes);
    // The sizes inside the two info records are not read: width and height describe both images,
    // and both buffers must match them.
    const std::uint64_t count = std::uint64_t(width) * height;
    // none stands for the image's own format and must be replaced by a real one before this call,
    // as deliver_image does.
    if (from >= pixel_formats::none || to >= pixel_formats::none)
        cannot_convert(name, from, to);
    // Comes before the choice by class, so formats without a conversion, such as R32F, can still
    // be copied. A palette image is copied as indices and needs no palette here.
    if (from == to) {
        std::memcpy(destination, source, image_bytes({from, width, height}));
        return;
    }
    const PixelClass to_class = class_of(to);
    // Formats the table does not rescale are first expanded to A8R8G8B8.
    std::vector<std::uint8_t> expanded;
    std::uint32_t expanded_format = pixel_formats::a8r8g8b8;
    switch (class_of(from)) {
    case PixelClass::block: {
        if (to_class != PixelClass::colour && to_class != PixelClass::colour_alpha)
            cannot_convert(name, from, to);
        if (to == pixel_formats::a8r8g8b8) {
            decode_blocks(source, destination, from, width, height);
            return;
        }
        expanded.resize(count * 4);
        decode_blocks(source, expanded.data(), from, width, height);
        break;
    }
    case PixelClass::palette: {
        // Indices are not checked against the palette, so it must hold 256 entries, one for each
        // value of a byte.
        if (palette == nullptr || (to_class != PixelClass::colour && to_class != PixelClass::colour_alpha))
            cannot_convert(name, from, to);
        expanded.resize(count * 4);
        if (from == pixel_formats::p8) {
            // P8 has no alpha of its own: its colours are opaque.
            expanded_format = pixel_formats::x8r8g8b8;
            for (std::uint64_t i = 0; i < count; ++i)
                write_pixel(&expanded[i * 4], 4, palette[source[i]] & 0x00FFFFFFu);
        } else {
            // The first byte is the index and the second the alpha; the palette entry's top byte
            // is masked off so that it cannot mix with that alpha.
            for (std::uint64_t i = 0; i < count; ++i)
                write_pixel(&expanded[i * 4], 4,
                            (palette[source[2 * i]] & 0x00FFFFFFu) | std::uint32_t(source[2 * i + 1]) << 24);
        }
        break;
    }
    case PixelClass::other: {
        if (from != pixel_formats::a8l8 ||
            (to_class != PixelClass::colour && to_class != PixelClass::colour_alpha))
            cannot_convert(name, from, to);
        expanded.resize(count * 4);
        for (std::uint64_t i = 0; i < count; ++i) {
            const std::uint32_t l = source[2 * i];
            write_pixel(&expanded[i * 4], 4, argb(source[2 * i + 1], l, l, l));
        }
        break;
    }
    case PixelClass::none:
        cannot_convert(name, from, to);
    // Grey, alpha, colour and colour_alpha sources are left; convert_rescaled itself turns down
    // the pairs it cannot do, such as A8 to a colour format.
    default:
        convert_rescaled(source, destination, from, to, count, name);
        return;
    }
    // For P8 the expanded format is X8R8G8B8, so a request for A8R8G8B8 goes on to
    // convert_rescaled and gets its alpha of 255 there.
    if (to == expanded_format) {
        std::memcpy(destination, expanded.data(), count * 4);
        return;
    }
    convert_rescaled(expanded.data(), destination, expanded_format, to, count, name);
}

void resample_nearest(const void* source_bytes, std::uint32_t source_width, std::uint32_t source_height,
                      void* destination_bytes, std::uint32_t width, std::uint32_t height,
                      std::uint32_t bytes_per_pixel)
{
    // Without this, a zero destination size would divide by zero and a zero source size would wrap
    // in the - 1 below. Nothing is written in these cases.
    if (width == 0 || height == 0 || source_width == 0 || source_height == 0)
        return;
    const auto* source = static_cast<const std::uint8_t*>(source_bytes);
    auto* destination = static_cast<std::uint8_t*>(destination_bytes);
    // A 16.16 fixed-point step, rounded down. From 8 to 3 columns it is 524288 / 3 = 174762, so
    // the source columns taken are 0, 2 and 5.
    const std::uint64_t step_x = (std::uint64_t(source_width) << 16) / width;
    const std::uint64_t step_y = (std::uint64_t(source_height) << 16) / height;
    for (std::uint64_t y = 0; y < height; ++y) {
        const std::uint64_t sy = std::min<std::uint64_t>((y * step_y) >> 16, source_height - 1);
        // Rows are taken as tightly packed in both images, with whole pixels of bytes_per_pixel;
        // block-compressed data does not fit this layout.
        const std::uint8_t* row = source + sy * source_width * bytes_per_pixel;
        std::uint8_t* out = destination + y * width * bytes_per_pixel;
        for (std::uint64_t x = 0; x < width; ++x) {
            const std::uint64_t sx = std::min<std::uint64_t>((x * step_x) >> 16, source_width - 1);
            std::memcpy(out + x * bytes_per_pixel, row + sx * bytes_per_pixel, bytes_per_pixel);
        }
    }
}

} // namespace tvx
