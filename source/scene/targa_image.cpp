#include "scene/targa_image.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace tvx {

namespace {

std::uint32_t u16_at(const std::uint8_t* p)
{
    return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8;
}

} // namespace

void TargaImageParser::parse()
{
    archive_ = open_image_file(*this);
    archive_.checked_read(header_, sizeof header_);
    const std::uint32_t id_length = header_[0];
    const std::uint32_t image_type = header_[2];
    const std::uint32_t map_length = u16_at(header_ + 5);
    const std::uint32_t entry_bits = header_[7];
    const std::uint32_t depth = header_[16];
    const std::uint32_t attribute_bits = header_[17] & 15;
    if (image_type < 1 || image_type > 3)
        throw ImageParserException(path, "Unsupported TARGA type");
    const bool mapped = image_type == 1;
    if (mapped && entry_bits != 24 && entry_bits != 32)
        throw ImageParserException(
            path, "Palettized TARGA files with palette resolution other than 24 or 32 bits unsupported");
    std::uint32_t format = 0;
    if (depth == 8 && attribute_bits == 8)
        format = mapped ? pixel_formats::p8 : pixel_formats::l8;
    else if (depth == 16 && attribute_bits == 0)
        format = pixel_formats::r5g6b5;
    else if (depth == 24 && attribute_bits == 0)
        format = pixel_formats::r8g8b8;
    else if (depth == 32 && attribute_bits == 8)
        format = pixel_formats::a8r8g8b8;
    else
        throw ImageParserException(path, "Unsupported color depth");
    info_ = {format, u16_at(header_ + 12), u16_at(header_ + 14)};
    if (info_.width == 0 || info_.height == 0)
        throw ImageParserException(path, "image of " + std::to_string(info_.width) + "x" +
                                             std::to_string(info_.height) + " pixels has no pixels");
    palette_offset_ = 18 + id_length;
    pixel_offset_ = palette_offset_ + std::uint64_t(map_length) * ((entry_bits + 1) / 8);
    const std::uint64_t end = pixel_offset_ + std::uint64_t(info_.width) * info_.height * ((depth + 1) / 8);
    if (end > std::uint64_t(archive_.size()))
        throw ImageParserException(path, "file of " + std::to_string(archive_.size()) +
                                             " bytes is shorter than its header says (" +
                                             std::to_string(end) + " bytes)");
}

void TargaImageParser::finish()
{
    archive_ = Archive();
}

void TargaImageParser::read_level(void* destination, std::uint32_t* palette, const ImageInfo& requested)
{
    if (!archive_.has_store())
        throw ImageParserException(path, "read before the file was opened");
    const ImageInfo wanted{requested.format == pixel_formats::none ? info_.format : requested.format,
                           requested.width, requested.height};
    // The colour map goes to the caller's palette, or serves the conversion
    // of the palette indices. Entries outside the 256 slots are ignored.
    std::uint32_t own_palette[256] = {};
    const bool mapped = header_[2] == 1;
    const bool needs_palette =
        mapped && info_.format == pixel_formats::p8 && wanted.format != pixel_formats::p8;
    std::uint32_t* colour_map = palette != nullptr ? palette : (needs_palette ? own_palette : nullptr);
    if (mapped && colour_map != nullptr) {
        const std::uint32_t first = u16_at(header_ + 3);
        const std::uint32_t length = u16_at(header_ + 5);
        const std::uint32_t entry_bytes = header_[7] == 32 ? 4 : 3;
        std::vector<std::uint8_t> entries(std::size_t(length) * entry_bytes);
        archive_.set_position(std::int64_t(palette_offset_), 0);
        if (!entries.empty())
            archive_.checked_read(entries.data(), std::uint32_t(entries.size()));
        for (std::uint32_t i = 0; i < length && first + i < 256; ++i) {
            const std::uint8_t* e = &entries[std::size_t(i) * entry_bytes];
            colour_map[first + i] =
                entry_bytes == 4 ? std::uint32_t(e[0]) | std::uint32_t(e[1]) << 8 |
                                       std::uint32_t(e[2]) << 16 | std::uint32_t(e[3]) << 24
                                 : 0xFF000000u | std::uint32_t(e[2]) << 16 | std::uint32_t(e[1]) << 8 | e[0];
        }
    }
    const std::uint32_t bytes_per_pixel = pixel_format_bytes(info_.format);
    const bool direct = wanted == info_;
    std::vector<std::uint8_t> temporary;
    auto* image = static_cast<std::uint8_t*>(destination);
    if (!direct) {
        temporary.resize(image_bytes(info_));
        image = temporary.data();
    }
    const std::uint64_t row_bytes = std::uint64_t(info_.width) * bytes_per_pixel;
    const bool top_down = (header_[17] & 0x20) != 0;
    const bool right_to_left = (header_[17] & 0x10) != 0;
    archive_.set_position(std::int64_t(pixel_offset_), 0);
    // The pixel block is read in large runs of whole rows as it lies in the
    // file (a run stays below 4 GB). Rows stored top-down go straight to
    // their place; bottom-up ones come through a buffer of a quarter of a
    // megabyte (small enough to stay in the cache while its rows are copied)
    // and go to their rows in reverse order.
    if (top_down) {
        const std::uint64_t rows_per_read = std::max<std::uint64_t>(1, (1ull << 30) / row_bytes);
        for (std::uint64_t y = 0; y < info_.height; y += rows_per_read) {
            const std::uint64_t rows = std::min<std::uint64_t>(rows_per_read, info_.height - y);
            archive_.checked_read(image + y * row_bytes, std::uint32_t(rows * row_bytes));
        }
    } else {
        const std::uint64_t rows_per_read = std::max<std::uint64_t>(1, (1ull << 18) / row_bytes);
        std::vector<std::uint8_t> rows_read(std::size_t(std::min<std::uint64_t>(rows_per_read, info_.height) * row_bytes));
        for (std::uint64_t file_row = 0; file_row < info_.height; file_row += rows_per_read) {
            const std::uint64_t rows = std::min<std::uint64_t>(rows_per_read, info_.height - file_row);
            archive_.checked_read(rows_read.data(), std::uint32_t(rows * row_bytes));
            for (std::uint64_t i = 0; i < rows; ++i)
                std::memcpy(image + (info_.height - 1 - file_row - i) * row_bytes, rows_read.data() + i * row_bytes,
                            std::size_t(row_bytes));
        }
    }
    if (right_to_left)
        for (std::uint64_t y = 0; y < info_.height; ++y) {
            std::uint8_t* row = image + y * row_bytes;
            for (std::uint64_t a = 0, b = info_.width - 1; a < b; ++a, --b)
                std::swap_ranges(row + a * bytes_per_pixel, row + (a + 1) * bytes_per_pixel,
                                 row + b * bytes_per_pixel);
        }
    if (!direct)
        deliver_image(image, info_, destination, colour_map, wanted, path);
}

bool write_targa_image(Archive& archive, const ImageInfo& info, const void* pixels)
{
    if (info.format != 10 && info.format != 11)
        return false;
    // The header keeps each side in 16 bits; a larger image would be written
    // with a wrong size and unreadable pixels.
    if (info.width > 0xFFFF || info.height > 0xFFFF)
        return false;
    const std::uint32_t bytes_per_pixel = 4;
    std::uint8_t header[18] = {};
    header[2] = 2; // uncompressed true colour
    header[12] = static_cast<std::uint8_t>(info.width);
    header[13] = static_cast<std::uint8_t>(info.width >> 8);
    header[14] = static_cast<std::uint8_t>(info.height);
    header[15] = static_cast<std::uint8_t>(info.height >> 8);
    header[16] = static_cast<std::uint8_t>(8 * bytes_per_pixel);
    header[17] = 0x28; // 8 alpha bits, top-left origin
    archive.checked_write(header, sizeof header);
    // Row by row, so that no single write needs a count above 32 bits.
    const std::uint32_t row_bytes = info.width * bytes_per_pixel;
    const auto* row = static_cast<const std::uint8_t*>(pixels);
    for (std::uint32_t y = 0; y < info.height && row_bytes > 0; ++y, row += row_bytes)
        archive.checked_write(row, row_bytes);
    return true;
}

} // namespace tvx
