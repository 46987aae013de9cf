#pragma once
// Images the device makes itself: the faces of the normalisation cube map,
// whose texel in a direction holds that direction as a unit vector packed
// into colour bytes (red = x, green = y, blue = z, each -1..1 mapped onto
// 0..255), for per-pixel lighting without a normalisation in the shader.

#include "render/image/image_producer.h"

#include <cstdint>

namespace tvx {

class NormalizeImageGenerator : public ImageProducer
{
  public:
    // Size of the face and which face (0 to 5: +X, -X, +Y, -Y, +Z, -Z).
    void set(std::uint32_t width, std::uint32_t height, std::uint32_t face)
    {
        width_ = width;
        height_ = height;
        face_ = face;
    }
    // X8R8G8B8 at the set size.
    void image_info(ImageInfo& out) override { out = ImageInfo{10, width_, height_}; }
    // Writes the face at the requested size: straight for X8R8G8B8 and
    // A8R8G8B8 (alpha 0), converted for other formats (the conversion's
    // errors pass on).
    void read_level(void* destination, std::uint32_t* palette, const ImageInfo& requested) override;

    std::uint32_t face() const { return face_; }

  private:
    std::uint32_t width_ = 0;
    std::uint32_t height_ = 0;
    std::uint32_t face_ = 0;
};

} // namespace tvx
