// Bitmap fonts: both glyph-file versions, the character map, spacing, and
// damaged glyph files that fail naming the font.
#include "render/font_maker_font.h"

#include "render/support/image_files.h"
#include "utility/virtual_file_system.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>

namespace {

using image_test::Bytes;

// One glyph is 24 bytes: four floats for left, top, right and bottom, then four 16-bit fields of
// which the middle two are the spacings. The left edge doubles as the glyph's identity, since the
// tests tell glyphs apart by it alone.
Bytes glyph_record(float left, std::int16_t first, std::int16_t second)
{
    // The casts keep the bit pattern of a negative spacing, so -6 is written as 0xFFFA and must be
    // read back as signed.
    return Bytes()
        .f32(left)
        .f32(0.5f)
        .f32(left + 1.0f)
        .f32(0.75f)
        .u16(0)
        .u16(std::uint16_t(first))
        .u16(std::uint16_t(second))
        .u16(0);
}

// Glyph i gets left edge i, so code c in the run should come back with left equal to c - first.
Bytes version4(std::uint32_t size, std::uint32_t first, std::uint32_t count)
{
    Bytes b = Bytes().u32(4).u32(size).u32(0).u32(0).u32(0).u16(first).u16(0).u32(count);
    for (std::uint32_t i = 0; i < count; ++i)
        b.raw(glyph_record(float(i), 12, -6).data);
    return b;
}

// The table has one entry per character code from 0, and the header stores its highest index
// rather than its length. An empty table would make that index wrap, so callers pass at least one
// entry.
Bytes version5(float size, float numerator, const std::vector<std::uint16_t>& indices, std::uint32_t count)
{
    Bytes b = Bytes().u32(5).f32(size).u32(0).u32(0).f32(numerator).u16(std::uint32_t(indices.size() - 1));
    for (std::uint16_t index : indices)
        b.u16(index);
    b.u32(count);
    for (std::uint32_t i = 0; i < count; ++i)
        b.raw(glyph_record(float(i), 3, 0).data);
    return b;
}

class FontTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        if (tvx::Singleton<tvx::VirtualFileSystem>::exists())
            GTEST_SKIP() << "another virtual file system is alive";
        vfs = std::make_unique<tvx::VirtualFileSystem>();
        vfs->mount("", new tvx::DiskFileSystem(folder.root.string()), true);
    }

    // Writes the file and loads it as a font, returning the exception's text. The fallback text
    // matches none of the expected messages, so a load that wrongly succeeds also fails the test.
    std::string error_of(const std::string& name, const Bytes& file)
    {
        folder.write(name + ".abc", file.data);
        try {
            tvx::FontMakerFont font(vfs.get(), name);
        } catch (const std::exception& error) {
            return error.what();
        }
        return "no error";
    }

    // Declared before the file system so that it is destroyed after it.
    image_test::Folder folder;
    std::unique_ptr<tvx::VirtualFileSystem> vfs;
};

TEST_F(FontTest, VersionFourMapsARunOfCodes)
{
    folder.write("plain.abc", version4(24, 32, 95).data);
    tvx::FontMakerFont font(vfs.get(), "plain");
    tvx::Glyph glyph;
    font.glyph(glyph, 32);
    EXPECT_EQ(glyph.left, 0.0f);
    font.glyph(glyph, 126);
    EXPECT_EQ(glyph.left, 94.0f);
    EXPECT_EQ(glyph.first_spacing, 0.5f) << "12 over a size of 24";
    EXPECT_EQ(glyph.second_spacing, -0.25f);
    EXPECT_EQ(glyph.bottom, 0.75f);
    // 31 and 127 lie just outside the run of 32 to 126, and 0x10000 does not fit in 16 bits. The
    // glyph still holds left 94 from the lookup above, so reading 0 shows that it was overwritten.
    for (std::uint32_t missing : {31u, 127u, 0x10000u}) {
        font.glyph(glyph, missing);
        EXPECT_EQ(glyph.left, 0.0f) << missing << " gets glyph 0";
    }
    EXPECT_EQ(font.scale(), 1.0f);
    ASSERT_NE(font.texture(), nullptr);
    EXPECT_EQ(font.image()->image_name, "plain");
}

TEST_F(FontTest, VersionFiveMapsByItsTable)
{
    std::vector<std::uint16_t> indices(256, 0);
    indices[65] = 3;
    indices[66] = 1;
    folder.write("table.abc", version5(12.0f, 18.0f, indices, 4).data);
    tvx::FontMakerFont font(vfs.get(), "table");
    tvx::Glyph glyph;
    font.glyph(glyph, 65);
    EXPECT_EQ(glyph.left, 3.0f);
    EXPECT_EQ(glyph.first_spacing, 0.25f);
    font.glyph(glyph, 66);
    EXPECT_EQ(glyph.left, 1.0f);
    font.glyph(glyph, 67);
    EXPECT_EQ(glyph.left, 0.0f);
    // Of the 256 table entries only the two that are not zero enter the map; code 67 reaches glyph
    // 0 as the fallback.
    EXPECT_EQ(font.character_map().size(), 2u);
    // The scale is numerator over size, 18 / 12.
    EXPECT_EQ(font.scale(), 1.5f);

    // Another version reads no glyphs; lookups then answer an empty glyph.
    folder.write("old.abc", Bytes().u32(3).u32(99).data);
    tvx::FontMakerFont old(vfs.get(), "old");
    EXPECT_TRUE(old.glyphs().empty());
    // The glyph still has right 1 and first spacing 0.25 from code 67, so the zeros below show
    // that the lookup clears it.
    old.glyph(glyph, 65);
    EXPECT_EQ(glyph.right, 0.0f);
    EXPECT_EQ(glyph.first_spacing, 0.0f);
}

TEST_F(FontTest, DamagedGlyphFilesFailNamingTheFont)
{
    std::vector<std::uint16_t> bad_index(3, 0);
    bad_index[2] = 4;
    // The first count times 24 bytes is 0x600000000, whose low 32 bits are zero, so a size check
    // done in 32 bits would let it pass. The last file claims two glyphs, 48 bytes, but holds only
    // 28.
    const std::pair<Bytes, std::string> cases[] = {
        {Bytes().u32(4).u32(24).u32(0).u32(0).u32(0).u16(32).u16(0).u32(0x40000000),
         "[FontMakerFont]Damaged abc file (font): 1073741824 glyphs do not fit in the file"},
        {version5(12.0f, 1.0f, bad_index, 4),
         "[FontMakerFont]Damaged abc file (font): character 2 names glyph 4 of 4"},
        {version4(0, 32, 1), "[FontMakerFont]Damaged abc file (font): font size 0"},
        {version5(0.0f, 1.0f, {0, 1}, 2), "[FontMakerFont]Damaged abc file (font): font size 0.000000"},
        {Bytes().u32(5).f32(10.0f), "Attempt to read past end"},
        {Bytes()
             .u32(4)
             .u32(24)
             .u32(0)
             .u32(0)
             .u32(0)
             .u16(32)
             .u16(0)
             .u32(2)
             .raw(glyph_record(0, 0, 0).data)
             .u32(0),
         "2 glyphs do not fit"},
    };
    for (const auto& [file, message] : cases)
        EXPECT_NE(error_of("font", file).find(message), std::string::npos) << error_of("font", file);
    // Loaded directly because error_of would create the file first.
    try {
        tvx::FontMakerFont font(vfs.get(), "absent");
        ADD_FAILURE() << "loaded";
    } catch (const tvx::ErrorWithCStack& error) {
        EXPECT_STREQ(error.what(), "[FontMakerFont]Cant find abc file (absent)");
    }
}

TEST_F(FontTest, TheCacheMakesEachFontOnceFromTheFontsDirectory)
{
    std::filesystem::create_directories(folder.root / "fonts");
    folder.write("fonts/small.abc", version4(10, 65, 2).data);
    tvx::FontCache cache(vfs.get(), "fonts\\");
    tvx::Font* font = cache.get(tvx::script::idstring("small"));
    ASSERT_NE(font, nullptr);
    // The same pointer shows that the second request did not build another font.
    EXPECT_EQ(cache.get(tvx::script::idstring("small")), font);
    EXPECT_THROW(cache.get(tvx::script::idstring("missing")), tvx::ErrorWithCStack);
    // A cache given no files finds no font.
    tvx::FontCache without_files(nullptr, "fonts\\");
    EXPECT_THROW(without_files.get(tvx::script::idstring("small")), tvx::ErrorWithCStack);
}

} // namespace
