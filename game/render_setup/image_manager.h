#pragma once
// Images kept in main memory: unnamed working images and images under a name
// (optionally read from image files). The manager owns every image it made; a
// pixel buffer holds width x height pixels of its engine pixel format, rows
// top first, without padding. ImageManager::ImageProducer hands one of its
// images to a texture.

#include "render/image/image_producer.h"
#include "render/image/pixel_format.h"
#include "script/strings/id_string.h"

#include <cstdint>
#include <map>
#include <memory>
#include <string>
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
        // A named image read from an image file (reload_file_images reads
        // it again).
        bool from_file = false;

        tvx::ImageInfo info() const { return {format, width, height}; }
        // Sets every byte of the pixels to 0.
        void clear();
    };

    // Feeds one image of a manager to a texture: the image's format and
    // size, one level (a texture over it has one level), read again
    // whenever the device uses it (the image may change). The image must
    // outlive the producer.
    class ImageProducer : public tvx::ImageProducer
    {
      public:
        explicit ImageProducer(const Image* image) : image_(image) {}

        bool is_dynamic() const override { return true; }
        void image_info(tvx::ImageInfo& out) override;
        std::uint32_t level_count() override { return 1; }
        std::uint32_t face_count() override { return 1; }
        // Copies the image's bytes unchanged (no conversion, no scaling)
        // into the buffer of the request (format 27: the image's own): as
        // many as both hold, the rest of the request zeroed. An unknown
        // requested format throws ImageParserException.
        void read_level(void* destination, std::uint32_t* palette, const tvx::ImageInfo& requested) override;

      private:
        const Image* image_;
    };

    ImageManager() = default;
    // A copy of every named image (pixels included, none marked as from a
    // file) and of the file-index flag; unnamed images are not copied.
    ImageManager(const ImageManager& other);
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
    // Frees the named image; an absent name is ignored.
    void remove(tvx::script::idstring name);
    // The named image; when there is none yet, reads the image file of the
    // name (through a general image parser, which shows its missing-image
    // picture for a file it cannot find) in `format` (27: the file's own)
    // and keeps it under the name. An image already there is answered
    // whatever its format. Errors of the parser (among them a file that
    // does not hold the pixels its header claims, found before anything is
    // allocated), an unknown format and an image larger than image_bytes
    // allows throw; nothing is stored then.
    Image* load_image(tvx::script::idstring name, std::uint32_t format);
    // Reads every image that came from a file again, in its file's own
    // format, in name order. An image is replaced only once its file has
    // been read; an error passes on and leaves that image as it was.
    void reload_file_images();
    // Fills texels of value 0 of a 4-byte image from their four neighbours
    // (above, below, left, right, clamped to the image), averaging the
    // channels of those that are not 0, `passes` times over. Images of
    // other pixel sizes are left alone.
    void dilate_image(Image& image, std::uint32_t passes);
    // Frees every image, named or not.
    void clear();

    std::size_t image_count() const { return images_.size(); }
    std::size_t named_image_count() const { return named_.size(); }

    // Image names are looked up in the index of reachable texture files
    // (files below the preferred directories first) before the registered
    // image extensions are tried on them.
    std::uint32_t search_file_index = 0;
    // Not owned; null prefers none.
    const std::vector<std::string>* preferred_directories = nullptr;

  private:
    std::unique_ptr<Image> read_image_file(tvx::script::idstring name, std::uint32_t format) const;

    std::vector<std::unique_ptr<Image>> images_;
    std::map<tvx::script::idstring, std::unique_ptr<Image>> named_;
};

} // namespace tvx
