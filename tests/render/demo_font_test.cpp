// The demo's bitmap font (written by tools/make_demo_font.py) loads through
// the engine's font loader: every printable character has its own glyph of
// the 128 x 64 image, lit pixels where the letter is, and the advance the
// demo's text layout relies on.
#include "render/font_maker_font.h"

#include "render/general_image_parser.h"
#include "utility/disk_file_system.h"
#include "utility/virtual_file_system.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace {

class DemoFontTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        if (tvx::Singleton<tvx::VirtualFileSystem>::exists())
            GTEST_SKIP() << "another virtual file system is alive";
        tvx::register_standard_image_parsers();
        vfs = std::make_unique<tvx::VirtualFileSystem>();
        vfs->mount("", new tvx::DiskFileSystem(std::string(PELM_SOURCE_DIR) + "/data/demo"), true);
    }

    std::unique_ptr<tvx::VirtualFileSystem> vfs;
};

TEST_F(DemoFontTest, EveryPrintableCharacterHasItsOwnGlyphCell)
{
    tvx::FontMakerFont font(vfs.get(), "data\\fonts\\demo_font");
    ASSERT_EQ(font.glyphs().size(), 95u);
    EXPECT_EQ(font.scale(), 1.0f) << "a line is one font unit";
    for (std::uint32_t code = 32; code <= 126; ++code) {
        tvx::Glyph glyph;
        font.glyph(glyph, code);
        const std::uint32_t cell = code - 32;
        EXPECT_FLOAT_EQ(glyph.left, float(cell % 16 * 8) / 128.0f) << code;
        EXPECT_FLOAT_EQ(glyph.top, float(cell / 16 * 8) / 64.0f) << code;
        EXPECT_FLOAT_EQ(glyph.right - glyph.left, 6.0f / 128.0f) << code;
        EXPECT_FLOAT_EQ(glyph.bottom - glyph.top, 8.0f / 64.0f) << code;
        EXPECT_EQ(glyph.first_spacing, 0.75f) << code;
        EXPECT_EQ(glyph.second_spacing, 0.75f) << code;
    }
    // Codes without a glyph draw as the space (glyph 0).
    for (std::uint32_t code : {0u, 31u, 127u, 0x263Au}) {
        tvx::Glyph glyph;
        font.glyph(glyph, code);
        EXPECT_EQ(glyph.left, 0.0f) << code;
        EXPECT_EQ(glyph.top, 0.0f) << code;
    }
}

TEST_F(DemoFontTest, TheImageHoldsTheLetters)
{
    tvx::FontMakerFont font(vfs.get(), "data\\fonts\\demo_font");
    tvx::GeneralImageParser& image = *font.image();
    image.parse();
    tvx::ImageInfo info;
    image.image_info(info);
    ASSERT_EQ(info.width, 128u);
    ASSERT_EQ(info.height, 64u);
    tvx::ImageInfo wanted{tvx::pixel_formats::a8r8g8b8, 128, 64};
    std::vector<std::uint32_t> pixels(128 * 64);
    image.read_level(pixels.data(), nullptr, wanted);
    image.finish();
    auto lit = [&](std::uint32_t code, std::uint32_t x, std::uint32_t y) {
        const std::uint32_t cell = code - 32;
        return pixels[(cell / 16 * 8 + y) * 128 + cell % 16 * 8 + x] == 0xFFFFFFFFu;
    };
    std::uint32_t space_pixels = 0, capital_i_pixels = 0;
    for (std::uint32_t y = 0; y < 8; ++y)
        for (std::uint32_t x = 0; x < 8; ++x) {
            space_pixels += lit(' ', x, y);
            capital_i_pixels += lit('I', x, y);
        }
    EXPECT_EQ(space_pixels, 0u);
    EXPECT_EQ(capital_i_pixels, 11u) << "two bars of three and a stem of five";
    EXPECT_TRUE(lit('A', 0, 6)) << "the left foot of A";
    EXPECT_TRUE(lit('A', 4, 6)) << "the right foot of A";
    EXPECT_FALSE(lit('A', 2, 6));
    EXPECT_TRUE(lit('T', 2, 6)) << "the stem of T";
    // Columns 5 to 7 of every cell stay dark: the gap between letters.
    for (std::uint32_t code = 32; code <= 126; ++code)
        for (std::uint32_t x = 5; x < 8; ++x)
            for (std::uint32_t y = 0; y < 8; ++y)
                EXPECT_FALSE(lit(code, x, y)) << code;
    // Letters stand on row 6; only g, j, p, q and y reach below it, into the
    // cell's last row, which stays dark under every other character (the gap
    // between lines). Their bodies start at the small letters' height, so
    // that "p" and "P" differ.
    const std::string descenders = "gjpqy";
    auto row_lit = [&](std::uint32_t code, std::uint32_t y) {
        bool any = false;
        for (std::uint32_t x = 0; x < 5; ++x)
            any = any || lit(code, x, y);
        return any;
    };
    for (std::uint32_t code = 32; code <= 126; ++code)
        EXPECT_EQ(row_lit(code, 7), descenders.find(char(code)) != std::string::npos) << char(code);
    for (const char letter : descenders) {
        EXPECT_FALSE(row_lit(std::uint32_t(letter), 1)) << letter;
        EXPECT_TRUE(row_lit(std::uint32_t(letter), 2)) << letter;
    }
    EXPECT_TRUE(lit('p', 0, 7)) << "the stem of p";
    EXPECT_TRUE(lit('P', 0, 0)) << "the stem of P starts at the top";
    EXPECT_FALSE(lit('P', 0, 7));
}

} // namespace
