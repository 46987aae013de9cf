/*
 * Turns a glyph file into a glyph list and a table from character codes to glyph indices, then
 * answers lookups from memory alone. The constructor does all the reading, in file order, and the
 * helpers before it reject a glyph count that exceeds the bytes left. The table must be sorted by
 * code because the lookup is a binary search. The cache stores a font only once its construction
 * has succeeded, so a name that failed to load is tried again at the next request.
 */
#include "render/font_maker_font.h"

#include "utility/archive.h"
#include "utility/error_with_c_stack.h"
#include "utility/file_system.h"

#include <algorithm>
#include <cmath>

namespace tvx {

namespace {

constexpr std::uint64_t glyph_record_bytes = 24;

std::uint64_t bytes_left(const Archive& archive)
{
    // A position at or past the end gives 0 rather than a difference that wraps round to a huge
    // number.
    return archive.position() < archive.size() ? std::uint64_t(archive.size() - archive.position()) : 0;
}

[[noreturn]] void damaged(const std::string& name, const std::string& what)
{
    throw ErrorWithCStack("[FontMakerFont]Damaged abc file (" + name + "): " + what);
}

std::vector<Glyph> read_glyphs(Archive& archive, const std::string& name, float size)
{
    const std::uint32_t count = archive.read_u32();
    // The product is formed in 64 bits and tested before the vector is sized. In 32 bits a count
    // of 178956971 would wrap to 8 bytes and pass.
    if (count * glyph_record_bytes > bytes_left(archive))
        damaged(name, std::to_string(count) + " glyphs do not fit in the file");
    std::vector<Glyph> glyphs(count);
    for (Glyph& glyph : glyphs) {
        glyph.left = archive.read_f32();
        glyph.top = archive.read_f32();
        glyph.right = archive.read_f32();
        glyph.bottom = archive.read_f32();
        archive.read_u16();
        // The cast restores the sign: a stored 0xFFFE becomes -2, which at size 16 gives -0.125.
        // Both callers have ruled out a size of 0.
        glyph.first_spacing = float(std::int16_t(archive.read_u16())) / size;
        glyph.second_spacing = float(std::int16_t(archive.read_u16())) / size;
        archive.read_u16();
    }
    return glyphs;
}

} // namespace

FontMakerFont::FontMakerFont(FileSystem* files, const std::string& name)
{
    Archive archive;
    if (files != nullptr)
        archive = files->open(name + ".abc", "r");
    if (!archive.has_store())
        throw ErrorWithCStack("[FontMakerFont]Cant find abc file (" + name + ")");
    image_ = std::make_shared<GeneralImageParser>(name);
    texture_ = std::make_shared<SimpleTexture>();
    texture_->producer = image_.get();

    const std::uint32_t version = archive.read_u32();
    if (version == 4) {
        const std::uint32_t size = archive.read_u32();
        if (size == 0)
            damaged(name, "font size 0");
        // These values are dropped, but the reads must stay: they move the archive on to the first
        // character code.
        archive.read_u32();
        archive.read_u32();
        archive.read_u32();
        const std::uint32_t first = archive.read_u16();
        archive.read_u16();
        glyphs_ = read_glyphs(archive, name, float(size));
        // Codes ascend as they are added, so no sort is needed: first = 32 with three glyphs gives
        // (32, 0), (33, 1), (34, 2). The sum is formed in 32 bits and can pass 65535 without
        // wrapping.
        for (std::uint32_t i = 0; i < glyphs_.size(); ++i)
            character_map_.emplace_back(first + i, i);
    } else if (version == 5) {
        const float size = archive.read_f32();
        if (!std::isfinite(size) || !(size > 0.0f))
            damaged(name, "font size " + std::to_string(size));
        archive.read_u32();
        archive.read_u32();
        const float numerator = archive.read_f32();
        const std::uint32_t last = archive.read_u16();
        // The last code is itself included, hence the + 1. As it is a 16-bit value, the table has
        // at most 65536 entries.
        std::vector<std::uint16_t> indices(std::size_t(last) + 1);
        for (std::uint16_t& index : indices)
            index = archive.read_u16();
        glyphs_ = read_glyphs(archive, name, size);
        scale_ = numerator / size;
        for (std::uint32_t code = 0; code <= last; ++code) {
            const std::uint32_t index = indices[code];
            // A code left out of the map gets glyph 0 from the lookup.
            if (index == 0)
                continue;
            if (index >= glyphs_.size())
                damaged(name, "character " + std::to_string(code) + " names glyph " + std::to_string(index) +
                                  " of " + std::to_string(glyphs_.size()));
            character_map_.emplace_back(code, index);
        }
        std::sort(character_map_.begin(), character_map_.end());
    }
}

void FontMakerFont::glyph(Glyph& out, std::uint32_t code)
{
    const auto found = std::lower_bound(character_map_.begin(), character_map_.end(), code,
                                        [](const auto& entry, std::uint32_t c) { return entry.first < c; });
    // The search stops at the first code not below the one asked for, which may be a higher one:
    // 40 among 32 and 50 finds 50. Hence the test for equality.
    const std::uint32_t index = found != character_map_.end() && found->first == code ? found->second : 0;
    out = index < glyphs_.size() ? glyphs_[index] : Glyph();
}

std::unique_ptr<Font> FontCache::create(script::idstring name)
{
    return std::make_unique<FontMakerFont>(files_, fonts_directory_ + name.str());
}

Font* FontCache::get(script::idstring name)
{
    auto found = fonts_.find(name);
    if (found == fonts_.end())
        found = fonts_.emplace(name, create(name)).first;
    // The cache owns the font and removes no entry, so the pointer stays good as long as the cache
    // lives.
    return found->second.get();
}

} // namespace tvx
