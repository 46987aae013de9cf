/*
 * Reads multi-level image files in two steps: parse() walks the header and records each level's
 * offset, byte size and sides in levels_, and read_level() later picks one record and delivers its
 * pixels. Picking, bounds checks and conversion are shared by both formats, so a format supplies
 * only its layout and, for palettes, its colours. The archive opened by parse() stays open between
 * the steps, and its position is set anew before level or palette bytes are read.
 */
#include "scene/dds_image.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <memory>
#include <stdexcept>

namespace tvx {

namespace {

// The first character goes in the lowest byte, so 'D', 'X', 'T', '1' gives 0x31545844.
constexpr std::uint32_t four_cc(char a, char b, char c, char d)
{
    // Going through uint8_t keeps a negative char from spreading its sign over the higher bytes.
    return std::uint32_t(std::uint8_t(a)) | std::uint32_t(std::uint8_t(b)) << 8 |
           std::uint32_t(std::uint8_t(c)) << 16 | std::uint32_t(std::uint8_t(d)) << 24;
}

// floor(log2(side)) + 1: the levels down to a side of 1.
std::uint32_t levels_down_to_one(std::uint32_t side)
{
    // A side of 5 gives 3 levels (5, 2, 1) and a side of 256 gives 9.
    return side == 0 ? 0 : std::uint32_t(std::bit_width(side));
}

std::string size_text(std::uint32_t width, std::uint32_t height)
{
    return std::to_string(width) + "x" + std::to_string(height);
}

} // namespace

// ---------------------------------------------------------------- levels

void LevelImageParser::finish()
{
    // Only the archive is dropped; info_ and levels_ stay, so image_info() still answers.
    archive_ = Archive();
}

// Only the larger sides are compared: in a 1024 x 512 image with 11 levels, a request for 256 x
// 128 halves 1024 twice and gives level 2, while one for 300 x 300 never matches and ends at level
// 10.
std::uint32_t LevelImageParser::choose_level(std::uint32_t first, std::uint32_t count,
                                             const ImageInfo& requested) const
{
    const std::uint32_t wanted = std::max(requested.width, requested.height);
    std::uint32_t side = std::max(info_.width, info_.height);
    std::uint32_t level = 0;
    while (side != wanted && level + 1 < count) {
        side /= 2;
        ++level;
    }
    return first + level;
}

void LevelImageParser::add_level(const Level& level)
{
    // A tiny file must not make its readers allocate for a level 0 of
    // gigabytes; a file that holds its largest level but not all of the
    // smaller ones still gives the levels it holds.
    const std::uint64_t file_size = std::uint64_t(archive_.size());
    // The size is tested first so that the subtraction cannot wrap, and no sum of offset and size
    // is formed that could overflow. In a cube map only the first face's largest level is tested
    // here.
    if (levels_.empty() && (level.size > file_size || level.offset > file_size - level.size))
        throw ImageParserException(path, "level of " + size_text(level.width, level.height) + " at byte " +
                                             std::to_string(level.offset) +
                                             " runs past the end of the file (" +
                                             std::to_string(archive_.size()) + " bytes)");
    levels_.push_back(level);
}

void LevelImageParser::read_stored_level(const Level& level, void* destination, const std::uint32_t* palette,
                                         const ImageInfo& requested)
{
    if (!archive_.has_store())
        throw ImageParserException(path, "read before the file was opened");
    const ImageInfo level_info{info_.format, level.width, level.height};
    const std::uint64_t needed = image_bytes(level_info);
    // The archive is given its byte count as 32 bits, so a larger level would be cut short by the
    // casts below.
    if (needed > 0xFFFFFFFFu)
        throw ImageParserException(path, "level of " + size_text(level.width, level.height) +
                                             " is too large to read");
    // A block-compressed level of a mip file may hold fewer bytes than its
    // blocks (one byte per pixel, below 4 x 4) or more (DXT1): only the
    // level's own bytes are read, and at most the blocks.
    const std::uint64_t stored = std::min(needed, level.size);
    const std::uint64_t file_size = std::uint64_t(archive_.size());
    if (level.offset > file_size || stored > file_size - level.offset)
        Archive::throw_read_past_end(archive_.name());
    archive_.set_position(std::int64_t(level.offset), 0);
    const bool own_format = requested.format == pixel_formats::none || requested.format == info_.format;
    // With nothing to convert or resample, the bytes go straight into destination without a second
    // buffer, and the palette is not applied.
    if (own_format && requested.width == level.width && requested.height == level.height) {
        archive_.checked_read(destination, std::uint32_t(stored));
        return;
    }
    // Blocks the level does not hold are decoded from zeros.
    const std::unique_ptr<std::uint8_t[]> bytes(stored < needed ? new std::uint8_t[needed]()
                                                                : new std::uint8_t[needed]);
    // For a 2 x 2 DXT1 level of a mip file, 4 of the block's 8 bytes are read and the other 4 keep
    // the zeros the buffer was made with.
    archive_.checked_read(bytes.get(), std::uint32_t(stored));
    deliver_image(bytes.get(), level_info, destination, palette, requested, path);
}

// ---------------------------------------------------------------- DDS

void DDSImageParser::parse()
{
    archive_ = open_image_file(*this);
    // A face chosen before parse() is forgotten, so select_face() has to come after it.
    face_ = 0;
    levels_.clear();
    archive_.read_u32(); // magic
    // Word i lies at byte 4 + 4 * i of the file, so the height in header_[2] comes from byte 12.
    for (std::uint32_t& word : header_)
        word = archive_.read_u32();
    const std::uint32_t flags = header_[1];
    const std::uint32_t height = header_[2];
    const std::uint32_t width = header_[3];
    const std::uint32_t linear_size = header_[4];
    const std::uint32_t code = header_[20];
    const std::uint32_t bit_count = header_[21];
    const std::uint32_t red = header_[22], green = header_[23], blue = header_[24], alpha = header_[25];
    std::uint32_t format = 0;
    if (code == four_cc('D', 'X', 'T', '1'))
        format = pixel_formats::dxt1;
    else if (code == four_cc('D', 'X', 'T', '2'))
        format = pixel_formats::dxt2;
    else if (code == four_cc('D', 'X', 'T', '3'))
        format = pixel_formats::dxt3;
    else if (code == four_cc('D', 'X', 'T', '4'))
        format = pixel_formats::dxt4;
    else if (code == four_cc('D', 'X', 'T', '5'))
        format = pixel_formats::dxt5;
    else if (bit_count == 32 && alpha == 0xFF000000u && red == 0x00FF0000u && green == 0x0000FF00u &&
             blue == 0xFFu)
        format = pixel_formats::a8r8g8b8;
    else if (bit_count == 16 && red == 0xFFu && alpha == 0xFF00u)
        format = pixel_formats::a8l8;
    else if (code == 116)
        format = pixel_formats::a32b32g32r32f;
    else
        throw ErrorWithCStack(path + "Has an unrecognized DDS file type.");
    info_ = {format, width, height};
    if (width == 0 || height == 0)
        throw ImageParserException(path, "image of " + size_text(width, height) + " pixels has no pixels");
    // A stated count beyond the levels down to 1 x 1 is cut there.
    level_count_ =
        std::min(std::max<std::uint32_t>(header_[6], 1), levels_down_to_one(std::max(width, height)));
    face_count_ = (header_[27] & cube_map_flag) != 0 ? 6 : 1;
    // The 4-byte magic and 31 header words come before the first level.
    std::uint64_t offset = 128;
    for (std::uint32_t face = 0; face < face_count_; ++face)
        for (std::uint32_t i = 0; i < level_count_; ++i) {
            Level level;
            // Cutting the level count keeps i below 32, as the shift needs. The shorter side stops
            // at 1: level 7 of a 256 x 64 image is 2 x 1.
            level.width = std::max<std::uint32_t>(1, width >> i);
            level.height = std::max<std::uint32_t>(1, height >> i);
            level.offset = offset;
            level.size = image_bytes({format, level.width, level.height});
            if (i == 0 && is_block_compressed(format) && (flags & linear_size_flag) != 0) {
                if (linear_size < level.size)
                    throw ImageParserException(path, "linear size " + std::to_string(linear_size) +
                                                         " is too small for " + size_text(width, height) +
                                                         " pixels");
                // A larger stated size moves all later levels: a 64 x 64 DXT1 image needs 2048
                // bytes, but with 4096 stated, level 1 starts at byte 4224 instead of 2176.
                level.size = linear_size;
            }
            add_level(level);
            offset += level.size;
        }
}

void DDSImageParser::read_level(void* destination, std::uint32_t* palette, const ImageInfo& requested)
{
    // Levels are stored face by face, so with 9 levels per face, level 3 of face 2 is record 2 * 9
    // + 3 = 21.
    const std::uint32_t face = std::min(face_, face_count_ - 1);
    const std::uint32_t index = choose_level(face * level_count_, level_count_, requested);
    if (index >= levels_.size())
        throw ImageParserException(path, "read before the file was opened");
    read_stored_level(levels_[index], destination, palette, requested);
}

// ---------------------------------------------------------------- mip

void MIPImageParser::parse()
{
    archive_ = open_image_file(*this);
    levels_.clear();
    const auto corrupted = [this]() {
        return ErrorWithCStack(path + " appears to be corrupted, or has the wrong file format");
    };
    std::uint8_t magic[4];
    archive_.checked_read(magic, 4);
    const bool current = std::memcmp(magic, "MIP2", 4) == 0;
    const std::uint8_t older[4] = {0x46, 0xC4, 0x53, 0x4B};
    if (!current && std::memcmp(magic, older, 4) != 0)
        throw corrupted();
    std::uint32_t stated_levels = 0;
    if (current) {
        palette_flag_ = archive_.read_u32();
        info_.format = archive_.read_u32();
        info_.width = archive_.read_u32();
        info_.height = archive_.read_u32();
        stated_levels = archive_.read_u32();
        if (palette_flag_ > 1)
            throw corrupted();
    } else {
        // The older header has no palette flag, and a value left by an earlier parse() must not
        // survive.
        palette_flag_ = 0;
        info_.format = archive_.read_u32();
        info_.width = archive_.read_u32();
        info_.height = archive_.read_u32();
    }
    if (pixel_format_bytes(info_.format) == 0 || info_.width == 0 || info_.height == 0)
        throw corrupted();
    // Levels whose smaller side would be 0 hold no bytes; the count stops
    // before them.
    const std::uint32_t possible = levels_down_to_one(std::min(info_.width, info_.height));
    const std::uint32_t count =
        current ? std::min(std::max<std::uint32_t>(stated_levels, 1), possible) : possible;
    // A p8 file keeps 256 three-byte colours between header and levels, and they are skipped here
    // whatever the palette flag says. The older header is only 16 bytes: the magic and three
    // words.
    std::uint64_t offset =
        current ? (info_.format == pixel_formats::p8 ? palette_offset + 768 : palette_offset) : 16;
    std::uint64_t old_size =
        std::uint64_t(info_.width) * info_.height * (info_.format == pixel_formats::r8g8b8 ? 3 : 4);
    const bool blocks = is_block_compressed(info_.format);
    for (std::uint32_t i = 0; i < count; ++i) {
        Level level;
        level.width = info_.width >> i;
        level.height = info_.height >> i;
        level.offset = offset;
        // "MIP2" levels take bytes per pixel x width x height, one byte per
        // pixel for the block-compressed formats; the level's blocks are
        // its first bytes.
        const std::uint64_t packed =
            blocks ? std::uint64_t(level.width) * level.height
                   : image_bytes({info_.format, level.width, level.height});
        // An 8 x 8 DXT1 level of a "MIP2" file takes 64 bytes although its blocks fill 32, so the
        // next offset must follow this size and not the block size.
        level.size = current ? packed : old_size;
        // Blocks the level is too short for read as zeros; pixels of the
        // other formats must all be there.
        if (!blocks && level.size < image_bytes({info_.format, level.width, level.height}))
            throw corrupted();
        add_level(level);
        offset += level.size;
        // Older sizes are quartered and rounded down, not worked out from the sides: 5 x 5 at 4
        // bytes per pixel gives 100, 25 and 6 bytes, enough for the 100, 16 and 4 that the levels
        // need.
        old_size /= 4;
    }
}

void MIPImageParser::read_level(void* destination, std::uint32_t* palette, const ImageInfo& requested)
{
    if (levels_.empty())
        throw ImageParserException(path, "read before the file was opened");
    const std::uint32_t index = choose_level(0, std::uint32_t(levels_.size()), requested);
    std::uint32_t own_palette[256] = {};
    const std::uint32_t* colours = nullptr;
    if (palette_flag_ == 1 && info_.format == pixel_formats::p8) {
        // A caller that passes an array also receives the file's palette in it; otherwise the
        // local array serves for this one read. Without a palette in the file, the caller's array
        // is left alone and colours stays null.
        std::uint32_t* out = palette != nullptr ? palette : own_palette;
        std::uint8_t bytes[768];
        archive_.set_position(palette_offset, 0);
        archive_.checked_read(bytes, sizeof bytes);
        // The first byte of each three ends up highest and the top byte is zero: 0x10, 0x20, 0x30
        // become 0x00102030.
        for (int i = 0; i < 256; ++i)
            out[i] =
                std::uint32_t(bytes[3 * i]) << 16 | std::uint32_t(bytes[3 * i + 1]) << 8 | bytes[3 * i + 2];
        colours = out;
    }
    read_stored_level(levels_[index], destination, colours, requested);
}

} // namespace tvx
