#pragma once
// Writing images as uncompressed Targa files (lightmaps, silhouette textures,
// screenshots, debug views).

#include <cstdint>

namespace tvx {

class Archive;

// What an image is: its engine pixel format (10 X8R8G8B8, 11 A8R8G8B8, ...;
// 27 means none), width and height in pixels.
struct ImageInfo
{
    std::uint32_t format = 27;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

// Writes the 18-byte header (type 2, top-left origin, 8 alpha bits) and the
// width x height 32-bit pixels as they stand, rows top first. Only the
// formats 10 and 11 are written; any other format, or a side that does not
// fit the header's 16-bit fields, writes nothing and answers false. Errors of
// the archive pass through.
bool write_targa_image(Archive& archive, const ImageInfo& info, const void* pixels);

} // namespace tvx
