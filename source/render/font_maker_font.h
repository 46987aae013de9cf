#pragma once
// Bitmap fonts of the GUI and of 2D workspaces: one image holding every
// glyph, and a glyph file of the same name with the extension ".abc" that
// says where each character's glyph lies in the image and how far it
// advances.
//
// Glyph files (little-endian) start with a u32 version. Version 4 maps a
// run of character codes from a first code to its glyphs in order; version
// 5 has a table of glyph indices for the codes 0 to a last code (0: no
// glyph) and a scale. Each glyph record is 24 bytes: left, top, right,
// bottom (f32, the rectangle in the image), a u16, two i16 spacings (divided
// by the font size) and a u16. Every count and index is checked against the
// file: a damaged file gives an error naming it, never a read past the end.

#include "render/general_image_parser.h"
#include "scene/texture.h"
#include "script/strings/id_string.h"

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace tvx {

struct Glyph
{
    float left = 0.0f;
    float top = 0.0f;
    float right = 0.0f;
    float bottom = 0.0f;
    float first_spacing = 0.0f;
    float second_spacing = 0.0f;
};

class Font
{
  public:
    virtual ~Font() = default;
    // The font image as a texture.
    virtual Texture* texture() = 0;
    // The glyph of a character code: glyph 0 for a code without one, an
    // all-zero glyph for a font without glyphs.
    virtual void glyph(Glyph& out, std::uint32_t code) = 0;
    virtual float scale() = 0;
};

class FontMakerFont : public Font
{
  public:
    // Loads "<name>.abc" through `files` (without files no font is found)
    // and makes the texture over the image "<name>" (any registered image
    // extension; the checker image when there is none). Errors: ErrorWithCStack
    // "[FontMakerFont]Cant find abc file (<name>)" when the glyph file cannot
    // be opened, "[FontMakerFont]Damaged abc file (<name>): ..." for counts,
    // indices or a size the file cannot hold, and the archive's range error
    // for a file cut short.
    FontMakerFont(FileSystem* files, const std::string& name);
    FontMakerFont(const FontMakerFont&) = delete;
    FontMakerFont& operator=(const FontMakerFont&) = delete;

    Texture* texture() override { return texture_.get(); }
    void glyph(Glyph& out, std::uint32_t code) override;
    float scale() override { return scale_; }

    const std::vector<Glyph>& glyphs() const { return glyphs_; }
    // (character code, glyph index), sorted by code.
    const std::vector<std::pair<std::uint32_t, std::uint32_t>>& character_map() const
    {
        return character_map_;
    }
    GeneralImageParser* image() const { return image_.get(); }

  private:
    std::vector<Glyph> glyphs_;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> character_map_;
    float scale_ = 1.0f;
    std::shared_ptr<SimpleTexture> texture_;
    std::shared_ptr<GeneralImageParser> image_;
};

// Makes each font once by name, from the fonts directory of the run
// configuration.
class FontCache
{
  public:
    // Fonts are read through `files`.
    explicit FontCache(FileSystem* files, std::string fonts_directory = std::string())
        : files_(files), fonts_directory_(std::move(fonts_directory))
    {}

    // A new font of the fonts directory followed by the name; the errors of
    // FontMakerFont pass through.
    std::unique_ptr<Font> create(script::idstring name);
    // The font of the name, made on first use and kept.
    Font* get(script::idstring name);

  private:
    FileSystem* files_;
    std::string fonts_directory_;
    std::map<script::idstring, std::unique_ptr<Font>> fonts_;
};

} // namespace tvx
