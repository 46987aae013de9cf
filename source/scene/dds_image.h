#pragma once
// DirectDraw Surface (".dds") and the engine's own ".mip" images: stored
// mipmap levels (for DDS cube maps, six faces one after the other, each with
// all its levels) read whole and converted to the requested format.
//
// Both readers lay out every level when the file is opened and check the
// layout against the file's size, so a damaged header gives an error naming
// the file rather than a read past the end or a huge allocation. A level is
// chosen by size: the one whose larger side equals the larger requested
// side, else the last level, which is then resampled to the requested size.

#include "render/image/image_producer.h"
#include "utility/archive.h"

#include <cstdint>
#include <vector>

namespace tvx {

// The stored levels of a multi-level image file.
class LevelImageParser : public ImageParser
{
  public:
    void finish() override;
    void image_info(ImageInfo& out) override { out = info_; }

  protected:
    struct Level
    {
        std::uint64_t offset = 0;
        std::uint64_t size = 0;
        std::uint32_t width = 0;
        std::uint32_t height = 0;
    };

    // The index of the level to read for a request (see above), among the
    // `count` levels starting at `first`.
    std::uint32_t choose_level(std::uint32_t first, std::uint32_t count, const ImageInfo& requested) const;
    // Reads the level and hands it over converted and resampled. A level
    // whose bytes the file does not hold fails with the archive's
    // read-past-end range error before anything is allocated or written.
    void read_stored_level(const Level& level, void* destination, const std::uint32_t* palette,
                           const ImageInfo& requested);
    // Appends the level. The first level (the largest, whose size callers
    // allocate for from the image information) must lie in the file, else
    // ImageParserException names the file; later levels are checked when
    // they are read.
    void add_level(const Level& level);

    Archive archive_;
    ImageInfo info_;
    std::vector<Level> levels_;
};

class DDSImageParser : public LevelImageParser
{
  public:
    // Errors: ErrorWithCStack "Image parser cannot open <name>.", "<name>Has
    // an unrecognized DDS file type.", ImageParserException "<name>: ..." for
    // an empty image or levels that do not fit in the file.
    void parse() override;
    std::uint32_t level_count() override { return level_count_; }
    std::uint32_t face_count() override { return face_count_; }
    // Faces beyond the last read the last face.
    void select_face(std::uint32_t face) override { face_ = face; }
    void read_level(void* destination, std::uint32_t* palette, const ImageInfo& requested) override;

    // The DDS header flag that says level 0's size is in the pitch field.
    static constexpr std::uint32_t linear_size_flag = 0x80000;
    static constexpr std::uint32_t cube_map_flag = 0x200;

  private:
    std::uint32_t header_[31] = {};
    std::uint32_t level_count_ = 1;
    std::uint32_t face_count_ = 1;
    std::uint32_t face_ = 0;
};

// A "MIP2" file stores level i (width >> i by height >> i) in bytes per
// pixel x width x height bytes, one byte per pixel for the block-compressed
// formats: a DXT1 level holds its blocks and then filler, and a level below
// 4 x 4 holds only the start of its block (the rest reads as zeros).
class MIPImageParser : public LevelImageParser
{
  public:
    // Errors: ErrorWithCStack "Image parser cannot open <name>.", "<name>
    // appears to be corrupted, or has the wrong file format" (an unknown
    // magic, palette flag, format or level layout).
    void parse() override;
    std::uint32_t level_count() override { return std::uint32_t(levels_.size()); }
    void read_level(void* destination, std::uint32_t* palette, const ImageInfo& requested) override;

    static constexpr std::uint32_t palette_offset = 24;

  private:
    std::uint32_t palette_flag_ = 0;
};

} // namespace tvx
