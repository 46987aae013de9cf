#pragma once
// Targa (".tga") images: the reader of uncompressed colour-mapped, true
// colour and greyscale files, and the writer of 32-bit images (lightmaps,
// silhouette textures, screenshots, debug views).
//
// The reader takes depths 8 (P8 when colour-mapped with a palette of 24- or
// 32-bit entries, else L8, with 8 attribute bits), 16 (read as R5G6B5, no
// attribute bits), 24 (R8G8B8) and 32 (A8R8G8B8, 8 attribute bits); rows may
// be stored bottom-up or top-down, right to left or left to right, and come
// out top row first. Every size in the header is checked against the file
// before anything is read or allocated.

#include "render/image/image_producer.h"
#include "utility/archive.h"

#include <cstdint>

namespace tvx {

class TargaImageParser : public ImageParser
{
  public:
    // Opens the file and checks its header. Errors: ErrorWithCStack "Image
    // parser cannot open <name>."; ImageParserException "<name>: Unsupported
    // TARGA type", "<name>: Palettized TARGA files with palette resolution
    // other than 24 or 32 bits unsupported", "<name>: Unsupported color
    // depth", and "<name>: ..." for an empty image or a file shorter than
    // its header says.
    void parse() override;
    void finish() override;
    void image_info(ImageInfo& out) override { out = info_; }
    // The one level, resampled and converted as requested.
    void read_level(void* destination, std::uint32_t* palette, const ImageInfo& requested) override;

  private:
    Archive archive_;
    std::uint8_t header_[18] = {};
    ImageInfo info_;
    std::uint64_t palette_offset_ = 0;
    std::uint64_t pixel_offset_ = 0;
};

// Writes the 18-byte header (type 2, top-left origin, 8 alpha bits) and the
// width x height 32-bit pixels as they stand, rows top first. Only the
// formats 10 and 11 are written; any other format, or a side that does not
// fit the header's 16-bit fields, writes nothing and answers false. Errors of
// the archive pass through.
bool write_targa_image(Archive& archive, const ImageInfo& info, const void* pixels);

} // namespace tvx
