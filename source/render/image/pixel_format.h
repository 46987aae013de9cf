#pragma once
// The engine's pixel formats and the one routine that converts pixels
// between them.
//
// A format is a number from 0 to 27 (27 means "none": keep an image's own
// format). Pixels are little-endian integers of the format's byte size,
// rows top first without padding; colour formats keep Direct3D's channel
// order (an A8R8G8B8 pixel is the bytes blue, green, red, alpha). The
// block-compressed formats (DXT1 to DXT5) hold 4 x 4 texels in 8 or 16
// bytes, blocks in rows from the top left.

#include "utility/error_with_c_stack.h"

#include <cstdint>
#include <string>

namespace tvx {

// What an image is: its engine pixel format, width and height in pixels.
struct ImageInfo
{
    std::uint32_t format = 27;
    std::uint32_t width = 0;
    std::uint32_t height = 0;

    friend bool operator==(const ImageInfo&, const ImageInfo&) = default;
};

namespace pixel_formats {
enum : std::uint32_t
{
    l8 = 0,
    a8 = 1,
    r3g3b2 = 2,
    r5g6b5 = 3,
    x1r5g5b5 = 4,
    a1r5g5b5 = 5,
    x4r4g4b4 = 6,
    a4r4g4b4 = 7,
    a8r3g3b2 = 8,
    r8g8b8 = 9,
    x8r8g8b8 = 10,
    a8r8g8b8 = 11,
    p8 = 12,
    a8p8 = 13,
    a8l8 = 14,
    v8u8 = 15,
    r32f = 16,
    a16b16g16r16f = 17,
    a32b32g32r32f = 18,
    d24s8 = 19,
    dxt1 = 20,
    dxt1a = 21,
    dxt2 = 22,
    dxt3 = 23,
    dxt4 = 24,
    dxt5 = 25,
    shadow_map = 26,
    none = 27,
};
} // namespace pixel_formats

// Errors of image files and of conversions; the message starts with the
// file name (or the name the caller gave) and ": ".
class ImageParserException : public ErrorWithCStack
{
  public:
    ImageParserException(const std::string& file, const std::string& text)
        : ErrorWithCStack(file + ": " + text)
    {}
};

// Bytes per pixel of a format (1 for the block-compressed ones, an
// allocation bound); 0 for 27 and for numbers that are no format.
std::uint32_t pixel_format_bytes(std::uint32_t format);
// True for DXT1 to DXT5 (20 to 25).
bool is_block_compressed(std::uint32_t format);
// Bytes of one 4 x 4 block: 8 for DXT1, 16 for DXT2 to DXT5; 0 otherwise.
std::uint32_t block_bytes(std::uint32_t format);
// The bytes an image of this description holds: whole blocks for the
// block-compressed formats (a partial block counts whole), otherwise bytes
// per pixel x width x height. 64-bit; a size beyond 64 bits answers
// UINT64_MAX.
std::uint64_t image_bytes(const ImageInfo& info);

// Converts width x height pixels from the source (in source.format) into the
// destination (in destination.format); the sizes of the two records are not
// used. Same formats copy. Grey, colour and colour-with-alpha formats are
// rescaled channel by channel (truncating, as the engine always has); the
// block-compressed formats are decoded (partial blocks at the edges
// included); palette formats take their colours from `palette` (256
// A8R8G8B8 entries). Any pair the engine cannot convert, and a palette
// format without a palette, throws ImageParserException "<name>: cannot
// convert format a to b".
void convert_pixel_format(const void* source, void* destination, const ImageInfo& source_info,
                          const ImageInfo& destination_info, std::uint32_t width, std::uint32_t height,
                          const std::uint32_t* palette = nullptr, const std::string& name = "image");

// Nearest-neighbour resampling of pixels of one format (not block
// compressed): destination pixel (x, y) takes source pixel
// (x * ((source width << 16) / width) >> 16, likewise for y).
void resample_nearest(const void* source, std::uint32_t source_width, std::uint32_t source_height,
                      void* destination, std::uint32_t width, std::uint32_t height,
                      std::uint32_t bytes_per_pixel);

} // namespace tvx
