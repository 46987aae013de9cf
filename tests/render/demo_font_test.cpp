// The demo's bitmap font (written by tools/make_demo_font.py) loads through
// the engine's font loader: every printable character has its own glyph of
// the 128 x 64 image, lit pixels where the letter is, and the advance the
// demo's text layout relies on.
#include "render/font_maker_font.h"

#include "render/general_image_parser.h"
#include "utility/virtual_file_system.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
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
    tvx::FontMakerFont font("data\\fonts\\demo_font");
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
    tvx::FontMakerFont font("data\\fonts\\demo_font");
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
    // Column 5 to 7 and row 7 of every cell stay dark: the gap between letters.
    for (std::uint32_t code = 32; code <= 126; ++code)
        for (std::uint32_t x = 0; x < 8; ++x)
            EXPECT_FALSE(lit(code, x, 7) || (x >= 5 && lit(code, x, 0))) << code;
}

} // namespace
