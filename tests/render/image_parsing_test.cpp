// Pixel conversion between the engine formats, block decoding, the checker
// image and the choice of format parser by extension.
#include "render/general_image_parser.h"
#include "render/image/image_producer.h"
#include "render/image/pixel_format.h"
#include "render/support/image_files.h"
#include "scene/object_database.h"
#include "utility/archive.h"
#include "utility/data_store.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

using tvx::ImageInfo;
using namespace tvx::pixel_formats;
using image_test::Bytes;

// Converts one pixel given as a little-endian word of the source format.
std::uint32_t convert_one(std::uint32_t from, std::uint32_t to, std::uint32_t pixel)
{
    // Sixteen bytes hold one pixel of the widest format used here, four 32-bit floats.
    std::uint8_t in[16] = {}, out[16] = {};
    std::memcpy(in, &pixel, 4);
    tvx::convert_pixel_format(in, out, {from, 1, 1}, {to, 1, 1}, 1, 1);
    std::uint32_t result = 0;
    // Copies just the bytes of one destination pixel, so the upper bits of the result stay zero
    // for narrow formats: a8 gives 0x12, not a full word.
    std::memcpy(&result, out, tvx::pixel_format_bytes(to));
    return result;
}

std::vector<std::uint32_t> decode(const Bytes& blocks, std::uint32_t format, std::uint32_t width,
                                  std::uint32_t height)
{
    // The fill value is none of the expected colours, so a texel the decoder leaves untouched
    // fails the comparison.
    std::vector<std::uint32_t> pixels(std::size_t(width) * height, 0xDEADBEEFu);
    tvx::convert_pixel_format(blocks.data.data(), pixels.data(), {format, width, height},
                              {a8r8g8b8, width, height}, width, height);
    return pixels;
}

// When a colour channel changes width, its full value comes out one level below the top: 0xFFFF in
// r5g6b5 gives 0xFE in each colour. Channels of equal width pass unchanged. Alpha follows its own
// rule, so full alpha stays full even in one bit, and a source without alpha counts as opaque.
TEST(PixelConversion, ChannelsAreRescaledByTruncation)
{
    struct Case
    {
        // Both pixel words are in their own format's layout, with narrow pixels in the low bits.
        std::uint32_t from, to, pixel, expected;
    } cases[] = {
        {r5g6b5, a8r8g8b8, 0xFFFF, 0xFFFEFEFE},       // 31 and 63 become 254
        {a8r8g8b8, r5g6b5, 0xFFFFFFFF, 0xF7DE},       // and 255 becomes 30 and 62
        {a8r8g8b8, x8r8g8b8, 0x80123456, 0x00123456}, // 8-bit channels unchanged, alpha dropped
        {x8r8g8b8, a8r8g8b8, 0x00123456, 0xFF123456}, // a colour gets full alpha
        {a1r5g5b5, a8r8g8b8, 0x8000, 0xFF000000},     // one-bit alpha: 255
        {a1r5g5b5, a8r8g8b8, 0x7C00, 0x00FE0000},     // or 0
        {r8g8b8, a4r4g4b4, 0x00FF8000, 0xFE70},       // 255 becomes 14 of 15
        {a8r8g8b8, a1r5g5b5, 0xFFFFFFFF, 0xFBDE},     // an opaque alpha stays opaque in one bit
        {a8r8g8b8, a1r5g5b5, 0x80FFFFFF, 0xFBDE},     // the upper half of the levels is 1
        {a8r8g8b8, a1r5g5b5, 0x7FFFFFFF, 0x7BDE},     // the lower half 0
        {l8, x8r8g8b8, 0x80, 0x00808080},
        {a8r8g8b8, a8, 0x12345678, 0x12},
        {r5g6b5, a8, 0x1234, 0xFF}, // a colour without alpha gives 255
        {r3g3b2, r8g8b8, 0xFF, 0xFEFEFF},
    };
    for (const Case& c : cases)
        EXPECT_EQ(convert_one(c.from, c.to, c.pixel), c.expected) << c.from << " to " << c.to;
}

TEST(PixelConversion, PalettesAndLuminanceAlphaExpand)
{
    // A full 256 entries, since an index byte can reach 255.
    std::uint32_t palette[256] = {};
    palette[1] = 0x00112233; // mip palettes carry alpha 0
    palette[2] = 0xFF445566;
    const std::uint8_t indices[2] = {1, 2};
    std::uint32_t out[2] = {};
    tvx::convert_pixel_format(indices, out, {p8, 2, 1}, {a8r8g8b8, 2, 1}, 2, 1, palette);
    EXPECT_EQ(out[0], 0xFF112233u) << "P8 colours are opaque";
    EXPECT_EQ(out[1], 0xFF445566u);
    // Each pixel is an index byte followed by an alpha byte. The pixel's alpha replaces the
    // palette's: entry 2 has alpha 0xFF, yet the result is 0x40445566.
    const std::uint8_t indexed_alpha[4] = {2, 0x40, 1, 0x80};
    tvx::convert_pixel_format(indexed_alpha, out, {a8p8, 2, 1}, {a8r8g8b8, 2, 1}, 2, 1, palette);
    EXPECT_EQ(out[0], 0x40445566u);
    EXPECT_EQ(out[1], 0x80112233u);
    // Luminance comes first, then alpha: 0x20, 0x90 becomes 0x90202020. The second pixel keeps its
    // white although its alpha is 0.
    const std::uint8_t luminance_alpha[4] = {0x20, 0x90, 0xFF, 0x00};
    tvx::convert_pixel_format(luminance_alpha, out, {a8l8, 2, 1}, {a8r8g8b8, 2, 1}, 2, 1);
    EXPECT_EQ(out[0], 0x90202020u);
    EXPECT_EQ(out[1], 0x00FFFFFFu);
}

// Pairs the engine cannot convert fail clearly instead of leaving the
// destination as it was.
TEST(PixelConversion, UnsupportedPairsFailNamingTheImage)
{
    // Support depends on direction and on the exact pair: a8r8g8b8 converts to a8 but not back,
    // and block formats decode to colour formats but are not accepted as destinations.
    const std::pair<std::uint32_t, std::uint32_t> pairs[] = {
        {p8, a8r8g8b8} /* without a palette */,
        {v8u8, a8r8g8b8},
        {a32b32g32r32f, x8r8g8b8},
        {r32f, r5g6b5},
        {a8r8g8b8, v8u8},
        {a8, a8r8g8b8},
        {dxt5, l8},
        {a8r8g8b8, dxt1},
        {shadow_map, a8r8g8b8},
        {a8r8g8b8, 28},
    };
    // Room for 2 x 2 pixels of the widest format, 16 bytes each.
    std::uint8_t in[64] = {}, out[64] = {};
    for (const auto& [from, to] : pairs) {
        try {
            // The null palette is what makes the p8 pair fail. The last argument is the image name
            // that opens the error message.
            tvx::convert_pixel_format(in, out, {from, 2, 2}, {to, 2, 2}, 2, 2, nullptr, "faces.dds");
            ADD_FAILURE() << from << " to " << to << " converted";
        } catch (const tvx::ImageParserException& error) {
            EXPECT_EQ(std::string(error.what()), "faces.dds: cannot convert format " + std::to_string(from) +
                                                     " to " + std::to_string(to));
        }
    }
}

TEST(BlockDecoding, Dxt1AlwaysUsesFourOpaqueColours)
{
    // First end colour black, smaller than the second (white): still four
    // colours, none transparent. Indices 0, 1, 2, 3 along each row.
    const Bytes block = Bytes().u16(0x0000).u16(0xFFFF).u32(0xE4E4E4E4);
    const auto pixels = decode(block, dxt1, 4, 4);
    // Codes 2 and 3 are the thirds between the end colours: 255 / 3 = 85 (0x55) and 2 * 255 / 3 =
    // 170 (0xAA).
    const std::uint32_t row[4] = {0xFF000000, 0xFFFFFFFF, 0xFF555555, 0xFFAAAAAA};
    for (int i = 0; i < 16; ++i)
        EXPECT_EQ(pixels[i], row[i % 4]) << i;
    // With one-bit alpha the same block has three colours and transparency.
    const auto punched = decode(block, dxt1a, 4, 4);
    // In the three-colour mode code 2 is the midpoint, 127.5 rounded up to 0x80, and code 3 is
    // transparent black.
    EXPECT_EQ(punched[2], 0xFF808080u);
    EXPECT_EQ(punched[3], 0x00000000u);
}

TEST(BlockDecoding, ExplicitAndInterpolatedAlpha)
{
    // DXT3: alpha nibbles 0..15 in texel order over a flat red block.
    Bytes dxt3_block;
    // Two texels share a byte, the earlier one in the low nibble: byte 0 holds 0 and 1, byte 7
    // holds 14 and 15.
    for (int i = 0; i < 8; ++i)
        dxt3_block.u8((2 * i) | (2 * i + 1) << 4);
    dxt3_block.raw(image_test::flat_colour_block(0xF800).data);
    const auto explicit_alpha = decode(dxt3_block, dxt3, 4, 4);
    // A nibble is widened by 17, so 15 becomes 255. The red of the block expands to a full 0xFF,
    // unlike the 254 that converting an r5g6b5 pixel gives.
    for (std::uint32_t i = 0; i < 16; ++i)
        EXPECT_EQ(explicit_alpha[i], (i * 17) << 24 | 0x00FF0000u) << i;

    // DXT5 and DXT4: eight alphas between 255 and 0 (codes 0..7 in texels 0..7), then six
    // plus 0 and 255.
    for (std::uint32_t format : {dxt5, dxt4}) {
        // Codes are three bits each, packed from the lowest bit up. Eight of them fill 24 bits, so
        // the last three of the six code bytes are zero and texels 8 to 15 use code 0.
        std::uint64_t codes = 0;
        for (int i = 0; i < 8; ++i)
            codes |= std::uint64_t(i) << (3 * i);
        Bytes block = Bytes().u8(255).u8(0);
        for (int i = 0; i < 6; ++i)
            block.u8(std::uint32_t(codes >> (8 * i)));
        block.raw(image_test::flat_colour_block(0x001F).data);
        const auto pixels = decode(block, format, 4, 4);
        // The first alpha is larger than the second, which selects eight levels. Code 2 is 6 * 255
        // / 7 = 218.6, rounded to 219; code 7 is 255 / 7 = 36.4, rounded to 36. Texel 1 keeps its
        // full blue at alpha 0, so in both formats the colour is not scaled by alpha.
        const std::uint32_t expected[8] = {255, 0, 219, 182, 146, 109, 73, 36};
        for (int i = 0; i < 8; ++i)
            EXPECT_EQ(pixels[i], expected[i] << 24 | 0x000000FFu) << format << " " << i;

        // With the first alpha smaller, four levels lie between the ends in fifths, and codes 6
        // and 7 are fixed at 0 and 255. Code 2 is 250 / 5 = 50.
        Bytes six = Bytes().u8(0).u8(250);
        for (int i = 0; i < 6; ++i)
            six.u8(std::uint32_t(codes >> (8 * i)));
        six.raw(image_test::flat_colour_block(0).data);
        const auto alphas = decode(six, format, 4, 4);
        const std::uint32_t expected_six[8] = {0, 250, 50, 100, 150, 200, 0, 255};
        for (int i = 0; i < 8; ++i)
            EXPECT_EQ(alphas[i] >> 24, expected_six[i]) << format << " " << i;
    }
}

// The small mip levels (2 x 2, 1 x 1, 3 x 1) are decoded from their one
// block, clipped to the image, and nothing past the image is written.
TEST(BlockDecoding, ImagesSmallerThanABlockAreDecoded)
{
    const Bytes block = Bytes().u16(0xF800).u16(0x07E0).u32(0x00000004); // texel 1 is green, the rest red
    const std::pair<std::uint32_t, std::uint32_t> sizes[] = {{1, 1}, {2, 2}, {3, 1}, {5, 6}};
    for (const auto& [w, h] : sizes) {
        // Block counts round up in each direction: 5 x 6 needs 2 x 2 blocks, while the smaller
        // sizes need one.
        Bytes blocks;
        for (std::uint32_t i = 0; i < ((w + 3) / 4) * ((h + 3) / 4); ++i)
            blocks.raw(block.data);
        // One pixel more than the image holds, as a guard against writes past the end.
        std::vector<std::uint32_t> pixels(w * h + 1, 0x12345678u);
        tvx::convert_pixel_format(blocks.data.data(), pixels.data(), {dxt1, w, h}, {a8r8g8b8, w, h}, w, h);
        EXPECT_EQ(pixels[0], 0xFFFF0000u) << w << "x" << h;
        // At width 1 there is no second texel in the row; for 1 x 1, element 1 is the guard pixel.
        if (w > 1) {
            EXPECT_EQ(pixels[1], 0xFF00FF00u) << w << "x" << h;
        }
        EXPECT_EQ(pixels[w * h], 0x12345678u) << "nothing written past " << w << "x" << h;
    }
    // Into another colour format.
    std::uint16_t r5g6b5_pixel = 0;
    // The destination is a single 16-bit variable, so writing more than the one clipped pixel
    // would overrun it.
    tvx::convert_pixel_format(block.data.data(), &r5g6b5_pixel, {dxt1, 1, 1}, {r5g6b5, 1, 1}, 1, 1);
    EXPECT_EQ(r5g6b5_pixel, 0xF000) << "255 truncates to 30";
}

TEST(CheckerImage, IsAYellowAndBlueCheckWithoutAlpha)
{
    tvx::CheckerTextureProducer checker;
    ImageInfo info;
    checker.image_info(info);
    EXPECT_EQ(info, (ImageInfo{x8r8g8b8, 8, 8}));
    for (std::uint32_t format : {x8r8g8b8, a8r8g8b8}) {
        std::vector<std::uint32_t> pixels(64);
        checker.read_level(pixels.data(), nullptr, {format, 8, 8});
        // The four corners are sampled: diagonal ones match and neighbours differ. Alpha stays 0
        // even when the destination format has an alpha channel.
        EXPECT_EQ(pixels[0], 0x00FFFF00u);
        EXPECT_EQ(pixels[7], 0x000000FFu);
        EXPECT_EQ(pixels[7 * 8], 0x000000FFu);
        EXPECT_EQ(pixels[63], 0x00FFFF00u);
    }
    // A smaller size still gives the whole check, one pixel per corner colour. Full channels
    // truncate as in pixel conversion: yellow is 30, 62, 0, which packs to 0xF7C0.
    std::vector<std::uint16_t> small(4);
    checker.read_level(small.data(), nullptr, {r5g6b5, 2, 2});
    EXPECT_EQ(small, (std::vector<std::uint16_t>{0xF7C0, 0x001E, 0x001E, 0xF7C0}));
}

class GeneralParserTest : public ::testing::Test
{
  protected:
    // The general parser picks from registered format parsers, so they must be registered before a
    // test parses anything.
    GeneralParserTest() { tvx::register_standard_image_parsers(); }

    // The order matters: the file system is set before parsing, and the size is known only after
    // it, so the pixel buffer is allocated last.
    std::vector<std::uint32_t> read(tvx::GeneralImageParser& parser)
    {
        parser.file_system = folder.files.get();
        parser.parse();
        ImageInfo info;
        parser.image_info(info);
        std::vector<std::uint32_t> pixels(std::size_t(info.width) * info.height);
        parser.read_level(pixels.data(), nullptr, {a8r8g8b8, info.width, info.height});
        return pixels;
    }

    image_test::Folder folder;
};

TEST_F(GeneralParserTest, ChoosesTheFirstExtensionWhoseFileExists)
{
    // The two files hold different pixels, so the decoded colour alone tells which one was read.
    folder.write("both.tga", image_test::targa_header(2, 1, 1, 32, 0x28).u32(0xFF010203).data);
    folder.write(
        "both.dds",
        image_test::dds_header(1, 1, 1, 0, 32, 0xFF0000, 0xFF00, 0xFF, 0xFF000000u).u32(0xFF0A0B0C).data);
    folder.write("only.tga", image_test::targa_header(2, 1, 1, 32, 0x28).u32(0xFF010203).data);
    // Without an explicit extension the .dds file is preferred when both exist, and .tga is used
    // when it is the only one.
    tvx::GeneralImageParser both("both");
    EXPECT_EQ(read(both), std::vector<std::uint32_t>{0xFF0A0B0Cu});
    EXPECT_NE(dynamic_cast<tvx::ImageParser*>(both.format_parser()), nullptr);
    EXPECT_EQ(both.format_parser()->path, "both.dds");
    tvx::GeneralImageParser only("only");
    EXPECT_EQ(read(only), std::vector<std::uint32_t>{0xFF010203u});
    tvx::GeneralImageParser named("only.tga");
    named.explicit_extension = true;
    EXPECT_EQ(read(named), std::vector<std::uint32_t>{0xFF010203u});
}

TEST_F(GeneralParserTest, WithoutAFileOrParserTheCheckerIsShown)
{
    // This file exists, but no parser takes its extension, so existence alone is not enough to
    // find an image.
    folder.write("odd.png", {1, 2, 3});
    struct Name
    {
        const char* name;
        bool explicit_extension;
    };
    const Name names[] = {
        {"missing", false}, {"missing.tga", true}, {"odd.png", true}, {"noextension", true}};
    for (const auto& [name, explicit_extension] : names) {
        tvx::GeneralImageParser parser(name);
        parser.explicit_extension = explicit_extension;
        parser.file_system = folder.files.get();
        // Asked before parsing, so the search itself must report the failure; the checker is put
        // in place by the parse that follows.
        EXPECT_FALSE(parser.finds_image()) << name;
        const auto pixels = read(parser);
        ASSERT_EQ(pixels.size(), 64u) << name;
        EXPECT_EQ(pixels[0], 0x00FFFF00u) << name;
        EXPECT_NE(dynamic_cast<tvx::CheckerTextureProducer*>(parser.format_parser()), nullptr) << name;
    }
    // Before parsing there is not even a checker: the caller's values are overwritten with a
    // default ImageInfo instead of being left as they were.
    tvx::GeneralImageParser unopened("missing");
    ImageInfo info{1, 2, 3};
    unopened.image_info(info);
    EXPECT_EQ(info, ImageInfo());
}

TEST_F(GeneralParserTest, TheImageNameIsItsPersistentPayload)
{
    tvx::GeneralImageParser parser("textures\\rock");
    parser.name = tvx::script::idstring("rock");
    auto* store = new tvx::MemoryDataStore();
    tvx::Archive out("parser", store, 0, 0, true);
    tvx::ReferenceMap references;
    parser.save(out, references);
    // Rewinds the archive, so loading starts at the first byte that saving wrote.
    out.set_position(0, 0);
    tvx::GeneralImageParser loaded;
    loaded.load(out, references);
    EXPECT_EQ(loaded.image_name, "textures\\rock");
    EXPECT_EQ(loaded.name, parser.name);
    EXPECT_TRUE(loaded.is_a(tvx::type_ids::image_producer));
    EXPECT_TRUE(loaded.is_a(tvx::type_ids::persistent_object));
}

} // namespace
