#pragma once
// Images kept in main memory: unnamed working images and images under a name.
// The manager owns every image it made; a pixel buffer holds width x height
// pixels of its engine pixel format, rows top first, without padding.

#include "render/image/pixel_format.h"
#include "script/strings/id_string.h"

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

namespace tvx {

class ImageManager
{
  public:
    struct Image
    {
        std::uint32_t format = 27;
        std::uint32_t width = 0;
        std::uint32_t height = 0;
        std::vector<std::uint8_t> pixels;

        tvx::ImageInfo info() const { return {format, width, height}; }
        // Sets every byte of the pixels to 0.
        void clear();
    };

    ImageManager() = default;
    ImageManager(const ImageManager&) = delete;
    ImageManager& operator=(const ImageManager&) = delete;

    // Bytes per pixel of an engine pixel format (0 for 27, "none"). Throws
    // std::invalid_argument for a format the engine does not know.
    static std::uint32_t bytes_per_pixel(std::uint32_t format);
    // Bytes of an image of this description. Throws std::invalid_argument for
    // an unknown format and std::length_error when the size exceeds 4 GB.
    static std::size_t image_bytes(const tvx::ImageInfo& info);

    // A new unnamed image of the description, its pixels zeroed; the
    // manager keeps it. Throws as image_bytes does.
    Image* create_image(const tvx::ImageInfo& info);
    // Frees an unnamed image of this manager; any other pointer is ignored.
    void destroy_image(Image* image);
    // A new image under the name; null (and nothing changed) when the name
    // is taken. Throws as image_bytes does.
    Image* create_named_image(tvx::script::idstring name, const tvx::ImageInfo& info);
    // The image of that name, or null.
    Image* find_named_image(tvx::script::idstring name);
    // Frees every image, named or not.
    void clear();

    std::size_t image_count() const { return images_.size(); }
    std::size_t named_image_count() const { return named_.size(); }

  private:
    std::vector<std::unique_ptr<Image>> images_;
    std::map<tvx::script::idstring, std::unique_ptr<Image>> named_;
};

} // namespace tvx
