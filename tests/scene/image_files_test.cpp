// Targa, DDS and mip files written by the tests decode to their pixels;
// damaged files fail with errors that name them.
#include "render/support/image_files.h"
#include "scene/dds_image.h"
#include "scene/targa_image.h"
#include "utility/archive.h"
#include "utility/data_store.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <stdexcept>
#include <vector>

namespace {

using image_test::Bytes;
using tvx::ImageInfo;
using namespace tvx::pixel_formats;

class ImageFiles : public ::testing::Test
{
  protected:
    // Opens a file with a parser of type P and reads it as A8R8G8B8 (or the
    // given request) into a vector of words.
    template <class P>
    std::vector<std::uint32_t> read(const std::string& name, ImageInfo request = {},
                                    ImageInfo* info = nullptr, std::uint32_t face = 0)
    {
        P parser;
        parser.path = name;
        parser.file_system = folder.files.get();
        parser.parse();
        ImageInfo own;
        parser.image_info(own);
        if (info)
            *info = own;
        if (request.width == 0)
            request = {a8r8g8b8, own.width, own.height};
        parser.select_face(face);
        std::vector<std::uint32_t> pixels((tvx::image_bytes(request) + 3) / 4);
        parser.read_level(pixels.data(), nullptr, request);
        parser.finish();
        return pixels;
    }

    template <class P> std::string error_of(const std::string& name)
    {
        try {
            read<P>(name);
        } catch (const std::exception& error) {
            return error.what();
        }
        return "no error";
    }

    image_test::Folder folder;
};

// ---------------------------------------------------------------- Targa

TEST_F(ImageFiles, TargaDepthsAndPalettesDecodeToTheirPixels)
{
    struct Case
    {
        const char* name;
        Bytes file;
        std::uint32_t format;
        std::vector<std::uint32_t> argb;
    } cases[] = {
        {"grey.tga",
         image_test::targa_header(3, 2, 1, 8, 0x28).u8(0x10).u8(0xF0),
         l8,
         {0xFF101010, 0xFFF0F0F0}},
        {"p24.tga",
         image_test::targa_header(1, 2, 1, 8, 0x28, 1, 2, 24).u8(1).u8(2).u8(3).u8(4).u8(5).u8(6).u8(2).u8(1),
         p8,
         {0xFF060504, 0xFF030201}},
        {"p32.tga",
         image_test::targa_header(1, 1, 1, 8, 0x28, 0, 1, 32).u32(0x80112233).u8(0),
         p8,
         {0xFF112233}},
        {"r5g6b5.tga", image_test::targa_header(2, 1, 1, 16, 0x20).u16(0x07E0), r5g6b5, {0xFF00FE00}},
        {"rgb.tga",
         image_test::targa_header(2, 1, 1, 24, 0x20, 0, 0, 0, 3).u8(0x33).u8(0x22).u8(0x11),
         r8g8b8,
         {0xFF112233}},
        {"argb.tga",
         image_test::targa_header(2, 2, 1, 32, 0x28).u32(0x80112233).u32(0x01020304),
         a8r8g8b8,
         {0x80112233, 0x01020304}},
    };
    for (Case& c : cases) {
        folder.write(c.name, c.file.data);
        ImageInfo info;
        EXPECT_EQ(read<tvx::TargaImageParser>(c.name, {}, &info), c.argb) << c.name;
        EXPECT_EQ(info.format, c.format) << c.name;
    }
    // The palette output receives the colour map at its first entry.
    tvx::TargaImageParser parser;
    parser.path = "p24.tga";
    parser.file_system = folder.files.get();
    parser.parse();
    std::uint32_t palette[256] = {};
    std::uint8_t indices[2] = {};
    parser.read_level(indices, palette, {p8, 2, 1});
    EXPECT_EQ(palette[1], 0xFF030201u);
    EXPECT_EQ(palette[2], 0xFF060504u);
    EXPECT_EQ(indices[0], 2);
}

TEST_F(ImageFiles, TargaRowOrderAndResampling)
{
    // 3 x 2 pixels: row 0 = 1 2 3, row 1 = 4 5 6 (top first).
    folder.write("down.tga",
                 image_test::targa_header(2, 3, 2, 32, 0x28).u32(1).u32(2).u32(3).u32(4).u32(5).u32(6).data);
    folder.write("up.tga",
                 image_test::targa_header(2, 3, 2, 32, 0x08).u32(4).u32(5).u32(6).u32(1).u32(2).u32(3).data);
    folder.write("mirror.tga",
                 image_test::targa_header(2, 3, 2, 32, 0x18).u32(6).u32(5).u32(4).u32(3).u32(2).u32(1).data);
    const std::vector<std::uint32_t> expected = {1, 2, 3, 4, 5, 6};
    for (const char* name : {"down.tga", "up.tga", "mirror.tga"})
        EXPECT_EQ(read<tvx::TargaImageParser>(name), expected) << name;

    // 128 x 128 asked as 64 x 64: every second pixel of every second row.
    Bytes big = image_test::targa_header(2, 128, 128, 32, 0x28);
    for (std::uint32_t i = 0; i < 128 * 128; ++i)
        big.u32(i);
    folder.write("big.tga", big.data);
    const auto half = read<tvx::TargaImageParser>("big.tga", {a8r8g8b8, 64, 64});
    for (std::uint32_t y = 0; y < 64; y += 21)
        for (std::uint32_t x = 0; x < 64; x += 13)
            EXPECT_EQ(half[y * 64 + x], (2 * y) * 128 + 2 * x);
}

// Images tall enough to be read in several runs: bottom-up rows (also
// right to left, and 24-bit rows of an odd length) read as the same image
// stored top-down, rows whole across the runs' edges.
TEST_F(ImageFiles, TargaRowsReadInSeveralRunsKeepTheirOrder)
{
    struct RunCase
    {
        std::uint32_t width, height, depth, descriptor_bits;
    };
    for (const RunCase& c : {RunCase{300, 700, 32, 0x08}, RunCase{301, 1100, 24, 0x00}, RunCase{64, 2100, 32, 0x08}}) {
        SCOPED_TRACE(c.width * 1000 + c.height);
        const std::uint32_t bytes = c.depth / 8;
        Bytes down = image_test::targa_header(2, c.width, c.height, c.depth, c.descriptor_bits | 0x20);
        Bytes up = image_test::targa_header(2, c.width, c.height, c.depth, c.descriptor_bits);
        Bytes mirrored = image_test::targa_header(2, c.width, c.height, c.depth, c.descriptor_bits | 0x10);
        auto byte_at = [&](std::uint32_t x, std::uint32_t y, std::uint32_t b) {
            return std::uint8_t((x * 7 + y * 13 + b * 101) ^ (y >> 3));
        };
        for (std::uint32_t y = 0; y < c.height; ++y)
            for (std::uint32_t x = 0; x < c.width; ++x)
                for (std::uint32_t b = 0; b < bytes; ++b) {
                    down.data.push_back(byte_at(x, y, b));
                    up.data.push_back(byte_at(x, c.height - 1 - y, b));
                    mirrored.data.push_back(byte_at(c.width - 1 - x, c.height - 1 - y, b));
                }
        folder.write("down.tga", down.data);
        folder.write("up.tga", up.data);
        folder.write("mirrored.tga", mirrored.data);
        const std::vector<std::uint32_t> expected = read<tvx::TargaImageParser>("down.tga");
        EXPECT_EQ(read<tvx::TargaImageParser>("up.tga"), expected);
        EXPECT_EQ(read<tvx::TargaImageParser>("mirrored.tga"), expected);
    }
}

TEST_F(ImageFiles, TargaWrittenByTheEngineReadsBackAsArgb)
{
    const std::vector<std::uint32_t> pixels = {0x00112233, 0xFF445566, 0x80778899, 0x01AABBCC, 0x7FDDEEFF, 0};
    auto* store = new tvx::MemoryDataStore();
    tvx::Archive archive("written.tga", store, 0, 0, true);
    ASSERT_TRUE(tvx::write_targa_image(archive, {x8r8g8b8, 3, 2}, pixels.data()));
    folder.write("written.tga", std::vector<std::uint8_t>(store->data(), store->data() + store->size()));
    ImageInfo info;
    EXPECT_EQ(read<tvx::TargaImageParser>("written.tga", {}, &info), pixels);
    EXPECT_EQ(info, (ImageInfo{a8r8g8b8, 3, 2}));
}

TEST_F(ImageFiles, DamagedTargaFilesFailNamingTheFile)
{
    struct Case
    {
        const char* name;
        Bytes file;
        const char* message;
    } cases[] = {
        {"rle.tga", image_test::targa_header(10, 1, 1, 32, 0x28).u32(0), "rle.tga: Unsupported TARGA type"},
        {"map16.tga", image_test::targa_header(1, 1, 1, 8, 0x28, 0, 1, 16).u16(0).u8(0),
         "map16.tga: Palettized TARGA files with palette resolution other than 24 or 32 bits unsupported"},
        {"grey0.tga", image_test::targa_header(3, 1, 1, 8, 0x20).u8(0), "grey0.tga: Unsupported color depth"},
        {"rgb8.tga", image_test::targa_header(2, 1, 1, 24, 0x28).u8(0).u8(0).u8(0),
         "rgb8.tga: Unsupported color depth"},
        {"short.tga", image_test::targa_header(2, 4, 4, 32, 0x28).u32(0),
         "short.tga: file of 22 bytes is shorter"},
        {"huge.tga", image_test::targa_header(2, 65535, 65535, 32, 0x28),
         "huge.tga: file of 18 bytes is shorter"},
        {"longid.tga", image_test::targa_header(2, 1, 1, 32, 0x28, 0, 0, 0, 200),
         "longid.tga: file of 218 bytes"},
        {"empty.tga", image_test::targa_header(2, 0, 5, 32, 0x28), "empty.tga: image of 0x5 pixels"},
        {"cut.tga", Bytes().u8(0).u8(0).u8(2), "Attempt to read past end"},
    };
    for (Case& c : cases) {
        folder.write(c.name, c.file.data);
        EXPECT_NE(error_of<tvx::TargaImageParser>(c.name).find(c.message), std::string::npos)
            << c.name << ": " << error_of<tvx::TargaImageParser>(c.name);
    }
    EXPECT_EQ(error_of<tvx::TargaImageParser>("absent.tga"), "Image parser cannot open absent.tga.");
    // Colour-map entries past the 256 slots are ignored.
    Bytes wide = image_test::targa_header(1, 1, 1, 8, 0x28, 250, 20, 24);
    for (int i = 0; i < 20; ++i)
        wide.u8(i).u8(i).u8(i);
    folder.write("wide.tga", wide.u8(255).data);
    EXPECT_EQ(read<tvx::TargaImageParser>("wide.tga"), std::vector<std::uint32_t>{0xFF050505u});
}

// ---------------------------------------------------------------- DDS

TEST_F(ImageFiles, DdsCubeFacesAndLevelsAreLaidOutFaceByFace)
{
    // A8R8G8B8 cube, 64 x 64, seven levels: every pixel holds its face and level.
    Bytes file = image_test::dds_header(64, 64, 7, 0, 32, 0xFF0000, 0xFF00, 0xFF, 0xFF000000u, true);
    for (std::uint32_t face = 0; face < 6; ++face)
        for (std::uint32_t level = 0, side = 64; level < 7; ++level, side /= 2)
            for (std::uint32_t i = 0; i < side * side; ++i)
                file.u32(face << 8 | level);
    folder.write("cube.dds", file.data);
    tvx::DDSImageParser parser;
    parser.path = "cube.dds";
    parser.file_system = folder.files.get();
    parser.parse();
    EXPECT_EQ(parser.level_count(), 7u);
    EXPECT_EQ(parser.face_count(), 6u);
    EXPECT_EQ(read<tvx::DDSImageParser>("cube.dds", {a8r8g8b8, 32, 32}, nullptr, 3),
              std::vector<std::uint32_t>(32 * 32, 3 << 8 | 1));
    EXPECT_EQ(read<tvx::DDSImageParser>("cube.dds", {a8r8g8b8, 1, 1}, nullptr, 5),
              std::vector<std::uint32_t>{5 << 8 | 6});

    // DXT5 cube of 8 x 8: its 2 x 2 and 1 x 1 levels take 16 bytes each, and
    // the next face starts after them. Each face is a flat colour.
    Bytes dxt = image_test::dds_header(8, 8, 4, image_test::four_cc("DXT5"), 0, 0, 0, 0, 0, true);
    const std::uint32_t colours[6] = {0xF800, 0x07E0, 0x001F, 0xFFE0, 0xF81F, 0x07FF};
    for (std::uint32_t face = 0; face < 6; ++face)
        for (std::uint32_t blocks : {4, 1, 1, 1})
            for (std::uint32_t b = 0; b < blocks; ++b)
                dxt.u8(255).u8(255).u16(0).u32(0).raw(image_test::flat_colour_block(colours[face]).data);
    folder.write("dxt.dds", dxt.data);
    const std::uint32_t argb[6] = {0xFFFF0000, 0xFF00FF00, 0xFF0000FF, 0xFFFFFF00, 0xFFFF00FF, 0xFF00FFFF};
    for (std::uint32_t face = 0; face < 6; ++face) {
        EXPECT_EQ(read<tvx::DDSImageParser>("dxt.dds", {a8r8g8b8, 1, 1}, nullptr, face)[0], argb[face])
            << face;
        EXPECT_EQ(read<tvx::DDSImageParser>("dxt.dds", {a8r8g8b8, 2, 2}, nullptr, face)[3], argb[face])
            << face;
    }
}

TEST_F(ImageFiles, DdsFormatsAndLevelChoice)
{
    folder.write("al.dds",
                 image_test::dds_header(2, 1, 1, 0, 16, 0xFF, 0, 0, 0xFF00).u16(0x8010).u16(0x00FF).data);
    ImageInfo info;
    EXPECT_EQ(read<tvx::DDSImageParser>("al.dds", {}, &info),
              (std::vector<std::uint32_t>{0x80101010, 0x00FFFFFF}));
    EXPECT_EQ(info.format, a8l8);
    folder.write("x8.dds", image_test::dds_header(1, 1, 1, 0, 32, 0xFF0000, 0xFF00, 0xFF, 0).u32(0).data);
    EXPECT_EQ(error_of<tvx::DDSImageParser>("x8.dds"), "x8.ddsHas an unrecognized DDS file type.");

    // 4 x 4 with levels 4, 2, 1: a request that matches no level gets the
    // smallest, resampled to the requested size.
    Bytes levels = image_test::dds_header(4, 4, 3, 0, 32, 0xFF0000, 0xFF00, 0xFF, 0xFF000000u);
    for (std::uint32_t level = 0, side = 4; level < 3; ++level, side /= 2)
        for (std::uint32_t i = 0; i < side * side; ++i)
            levels.u32(0xFF000000u | level);
    folder.write("levels.dds", levels.data);
    EXPECT_EQ(read<tvx::DDSImageParser>("levels.dds", {a8r8g8b8, 2, 2}),
              std::vector<std::uint32_t>(4, 0xFF000001u));
    EXPECT_EQ(read<tvx::DDSImageParser>("levels.dds", {a8r8g8b8, 3, 3}),
              std::vector<std::uint32_t>(9, 0xFF000002u));
    EXPECT_EQ(read<tvx::DDSImageParser>("levels.dds", {x8r8g8b8, 2, 1}),
              std::vector<std::uint32_t>(2, 0x00000001u));

    // Blocks cannot be resampled: a block-compressed request of a size no
    // level has fails naming the file and leaves the destination alone
    // (only the smallest level's blocks could be written, and not as the
    // requested size's blocks).
    Bytes blocks = image_test::dds_header(8, 8, 1, image_test::four_cc("DXT1"));
    for (int block = 0; block < 4; ++block)
        blocks.raw(image_test::flat_colour_block(0xF800).data);
    folder.write("blocks.dds", blocks.data);
    tvx::DDSImageParser parser;
    parser.path = "blocks.dds";
    parser.file_system = folder.files.get();
    parser.parse();
    std::vector<std::uint8_t> destination(8, 0xAB);
    try {
        parser.read_level(destination.data(), nullptr, {dxt1, 4, 4});
        ADD_FAILURE() << "a 4x4 block level was read from an 8x8 file";
    } catch (const tvx::ImageParserException& error) {
        EXPECT_EQ(std::string(error.what()), "blocks.dds: no level of 4x4 to read in format " + std::to_string(dxt1));
    }
    EXPECT_EQ(destination, std::vector<std::uint8_t>(8, 0xAB));
    // Its own size still reads.
    std::vector<std::uint8_t> whole(32, 0);
    parser.read_level(whole.data(), nullptr, {dxt1, 8, 8});
    EXPECT_EQ(whole[1], 0xF8);
}

TEST_F(ImageFiles, DamagedDdsFilesFailNamingTheFile)
{
    const std::uint32_t dxt1 = image_test::four_cc("DXT1");
    // A mip count beyond the levels down to 1 x 1 is cut there: this file
    // holds exactly the three levels of a 4 x 4 DXT1 image.
    Bytes capped = image_test::dds_header(4, 4, 0xFFFFFFFFu, dxt1);
    for (int i = 0; i < 3; ++i)
        capped.raw(image_test::flat_colour_block(0xF800).data);
    folder.write("capped.dds", capped.data);
    EXPECT_EQ(read<tvx::DDSImageParser>("capped.dds", {a8r8g8b8, 1, 1}),
              std::vector<std::uint32_t>{0xFFFF0000u});

    struct Case
    {
        const char* name;
        Bytes file;
        const char* message;
    } cases[] = {
        {"short.dds", image_test::dds_header(8, 8, 1, dxt1).u32(0),
         "short.dds: level of 8x8 at byte 128 runs past"},
        {"huge.dds", image_test::dds_header(0x40000000, 0x40000000, 31, dxt1),
         "huge.dds: level of 1073741824x1073741824"},
        {"linear.dds", image_test::dds_header(8, 8, 1, dxt1, 0, 0, 0, 0, 0, false, 0x80000, 8).u32(0).u32(0),
         "linear.dds: linear size 8 is too small"},
        {"zero.dds", image_test::dds_header(0, 4, 1, dxt1), "zero.dds: image of 0x4 pixels"},
        {"header.dds", Bytes().raw("DDS ").u32(124), "Attempt to read past end"},
    };
    for (Case& c : cases) {
        folder.write(c.name, c.file.data);
        EXPECT_NE(error_of<tvx::DDSImageParser>(c.name).find(c.message), std::string::npos)
            << c.name << ": " << error_of<tvx::DDSImageParser>(c.name);
    }
}

// ---------------------------------------------------------------- mip

TEST_F(ImageFiles, MipFilesOfBothVariants)
{
    Bytes argb = Bytes().raw("MIP2").u32(0).u32(a8r8g8b8).u32(2).u32(2).u32(2);
    argb.u32(1).u32(2).u32(3).u32(4).u32(9);
    folder.write("argb.mip", argb.data);
    EXPECT_EQ(read<tvx::MIPImageParser>("argb.mip"), (std::vector<std::uint32_t>{1, 2, 3, 4}));
    EXPECT_EQ(read<tvx::MIPImageParser>("argb.mip", {a8r8g8b8, 1, 1}), std::vector<std::uint32_t>{9});

    Bytes paletted = Bytes().raw("MIP2").u32(1).u32(p8).u32(2).u32(1).u32(1);
    for (int i = 0; i < 256; ++i)
        paletted.u8(i).u8(255 - i).u8(7);
    folder.write("p8.mip", paletted.u8(3).u8(200).data);
    EXPECT_EQ(read<tvx::MIPImageParser>("p8.mip"), (std::vector<std::uint32_t>{0xFF03FC07, 0xFFC83707}));
    tvx::MIPImageParser parser;
    parser.path = "p8.mip";
    parser.file_system = folder.files.get();
    parser.parse();
    std::uint32_t palette[256] = {};
    std::uint8_t indices[2] = {};
    parser.read_level(indices, palette, {p8, 2, 1});
    EXPECT_EQ(palette[3], 0x0003FC07u) << "mip palettes carry alpha 0";
    EXPECT_EQ(indices[1], 200);

    // The older variant: 256 x 64 has 7 levels, each a quarter of the last.
    Bytes old = Bytes().u8(0x46).u8(0xC4).u8(0x53).u8(0x4B).u32(r8g8b8).u32(256).u32(64);
    std::uint64_t size = 256 * 64 * 3;
    for (int level = 0; level < 7; ++level, size /= 4)
        for (std::uint64_t i = 0; i < size; ++i)
            old.u8(level);
    folder.write("old.mip", old.data);
    tvx::MIPImageParser old_parser;
    old_parser.path = "old.mip";
    old_parser.file_system = folder.files.get();
    old_parser.parse();
    EXPECT_EQ(old_parser.level_count(), 7u);
    EXPECT_EQ(read<tvx::MIPImageParser>("old.mip", {a8r8g8b8, 32, 8})[0], 0xFF030303u);
}

TEST_F(ImageFiles, MipLevelsOfBlockFormatsTakeOneBytePerPixel)
{
    // DXT1, 8 x 8, two levels: 64 and 16 bytes, each level's blocks first
    // (flat red for level 0, flat green for level 1) and the rest of the
    // level filled with blue blocks.
    const Bytes red = image_test::flat_colour_block(0xF800), green = image_test::flat_colour_block(0x07E0),
                blue = image_test::flat_colour_block(0x001F);
    Bytes dxt1 = Bytes().raw("MIP2").u32(0).u32(tvx::pixel_formats::dxt1).u32(8).u32(8).u32(2);
    for (int block = 0; block < 8; ++block)
        dxt1.raw((block < 4 ? red : blue).data);
    dxt1.raw(green.data).raw(blue.data);
    folder.write("dxt1.mip", dxt1.data);
    EXPECT_EQ(read<tvx::MIPImageParser>("dxt1.mip"), std::vector<std::uint32_t>(64, 0xFFFF0000u));
    EXPECT_EQ(read<tvx::MIPImageParser>("dxt1.mip", {a8r8g8b8, 4, 4}),
              std::vector<std::uint32_t>(16, 0xFF00FF00u));
    // In its own format a level gives its blocks and no more.
    std::vector<std::uint32_t> own = read<tvx::MIPImageParser>("dxt1.mip", {tvx::pixel_formats::dxt1, 4, 4});
    EXPECT_EQ(own.size(), 2u);
    EXPECT_EQ(own[0], 0x07E007E0u);

    // DXT5, 4 x 4, three levels of 16, 4 and 1 bytes (21 in all). The
    // levels below one block hold the start of a block: the rest is read
    // as zeros (black), and nothing past the level is read.
    Bytes dxt5 = Bytes().raw("MIP2").u32(0).u32(tvx::pixel_formats::dxt5).u32(4).u32(4).u32(3);
    dxt5.u8(255).u8(255).u16(0).u32(0).raw(red.data);
    dxt5.u8(255).u8(0).u8(0).u8(0);
    dxt5.u8(0x80);
    folder.write("dxt5.mip", dxt5.data);
    tvx::MIPImageParser parser;
    parser.path = "dxt5.mip";
    parser.file_system = folder.files.get();
    parser.parse();
    EXPECT_EQ(parser.level_count(), 3u);
    std::uint8_t bytes[16];
    std::memset(bytes, 0xAB, sizeof bytes);
    parser.read_level(bytes, nullptr, {tvx::pixel_formats::dxt5, 2, 2});
    EXPECT_EQ(std::vector<std::uint8_t>(bytes, bytes + 5), (std::vector<std::uint8_t>{255, 0, 0, 0, 0xAB}));
    parser.read_level(bytes, nullptr, {tvx::pixel_formats::dxt5, 1, 1});
    EXPECT_EQ(bytes[0], 0x80);
    EXPECT_EQ(bytes[1], 0);
    parser.finish();
    EXPECT_EQ(read<tvx::MIPImageParser>("dxt5.mip"), std::vector<std::uint32_t>(16, 0xFFFF0000u));
    EXPECT_EQ(read<tvx::MIPImageParser>("dxt5.mip", {a8r8g8b8, 2, 2}), std::vector<std::uint32_t>(4, 0xFF000000u));
    EXPECT_EQ(read<tvx::MIPImageParser>("dxt5.mip", {a8r8g8b8, 1, 1}), std::vector<std::uint32_t>{0x80000000u});

}

// A file that holds its first level but not every later one opens; the
// levels it holds read as usual, and a level whose bytes are missing fails
// when it is read, with the archive's read-past-end error, leaving the
// destination as it was. (A first level the file does not hold is refused
// when the file is opened: readers allocate for it from the image size.)
TEST_F(ImageFiles, LevelsTheFileDoesNotHoldFailWhenRead)
{
    const Bytes red = image_test::flat_colour_block(0xF800);
    struct Case
    {
        const char* name;
        Bytes file;
        ImageInfo held, missing;
        std::uint32_t face_of_missing;
    } cases[] = {
        // Cube map of 4 x 4 DXT1 faces, one level each: only face 0 stored.
        {"cubeshort.dds", image_test::dds_header(4, 4, 1, image_test::four_cc("DXT1"), 0, 0, 0, 0, 0, true).raw(red.data),
         {a8r8g8b8, 4, 4}, {a8r8g8b8, 4, 4}, 1},
        // 8 x 8 DXT1 that states four levels and stores the first two.
        {"mipsshort.dds", image_test::dds_header(8, 8, 4, image_test::four_cc("DXT1")).raw(red.data).raw(red.data).raw(red.data)
                              .raw(red.data).raw(red.data),
         {a8r8g8b8, 4, 4}, {a8r8g8b8, 2, 2}, 0},
        // DXT5 mip of 4 x 4 in three levels of 16, 4 and 1 bytes: the last
        // byte is missing.
        {"dxt5short.mip", Bytes().raw("MIP2").u32(0).u32(dxt5).u32(4).u32(4).u32(3).raw(Bytes().u32(0).u32(0).data)
                              .raw(red.data).u32(0),
         {a8r8g8b8, 2, 2}, {a8r8g8b8, 1, 1}, 0},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        folder.write(c.name, c.file.data);
        const bool dds = std::string(c.name).ends_with(".dds");
        std::unique_ptr<tvx::LevelImageParser> parser;
        if (dds)
            parser = std::make_unique<tvx::DDSImageParser>();
        else
            parser = std::make_unique<tvx::MIPImageParser>();
        parser->path = c.name;
        parser->file_system = folder.files.get();
        ASSERT_NO_THROW(parser->parse());
        std::vector<std::uint32_t> pixels(std::size_t(c.held.width) * c.held.height, 0xABABABABu);
        EXPECT_NO_THROW(parser->read_level(pixels.data(), nullptr, c.held));
        EXPECT_NE(pixels[0], 0xABABABABu);
        parser->select_face(c.face_of_missing);
        std::vector<std::uint32_t> missing(std::size_t(c.missing.width) * c.missing.height, 0xABABABABu);
        try {
            parser->read_level(missing.data(), nullptr, c.missing);
            ADD_FAILURE() << "a missing level was read";
        } catch (const std::range_error& error) {
            EXPECT_EQ(std::string(error.what()),
                      "Archive::checked_read() Attempt to read past end of archive '" + std::string(c.name) + "'");
        }
        EXPECT_EQ(missing, std::vector<std::uint32_t>(missing.size(), 0xABABABABu));
        parser->finish();
    }
}

TEST_F(ImageFiles, DamagedMipFilesFailNamingTheFile)
{
    const std::string corrupted = " appears to be corrupted, or has the wrong file format";
    struct Case
    {
        const char* name;
        Bytes file;
        std::string message;
    } cases[] = {
        {"magic.mip", Bytes().raw("MIP3").u32(0), "magic.mip" + corrupted},
        {"flag.mip", Bytes().raw("MIP2").u32(2).u32(a8r8g8b8).u32(1).u32(1).u32(1).u32(0),
         "flag.mip" + corrupted},
        {"format.mip", Bytes().raw("MIP2").u32(0).u32(27).u32(1).u32(1).u32(1).u32(0),
         "format.mip" + corrupted},
        {"zero.mip", Bytes().raw("MIP2").u32(0).u32(a8r8g8b8).u32(0).u32(1).u32(1), "zero.mip" + corrupted},
        {"oldfloat.mip", Bytes().u8(0x46).u8(0xC4).u8(0x53).u8(0x4B).u32(a32b32g32r32f).u32(1).u32(1).u32(0),
         "oldfloat.mip" + corrupted},
        {"short.mip", Bytes().raw("MIP2").u32(0).u32(a8r8g8b8).u32(4).u32(4).u32(3).u32(0),
         "short.mip: level of 4x4"},
        {"huge.mip",
         Bytes().raw("MIP2").u32(0).u32(a32b32g32r32f).u32(0xFFFFFFFF).u32(0xFFFFFFFF).u32(0xFFFFFFFF),
         "huge.mip: level of 4294967295x4294967295"},
        {"nopal.mip", Bytes().raw("MIP2").u32(1).u32(p8).u32(1).u32(1).u32(1),
         "nopal.mip: level of 1x1 at byte 792"},
    };
    for (Case& c : cases) {
        folder.write(c.name, c.file.data);
        EXPECT_NE(error_of<tvx::MIPImageParser>(c.name).find(c.message), std::string::npos)
            << c.name << ": " << error_of<tvx::MIPImageParser>(c.name);
    }
}

} // namespace
