#include "render_setup/image_manager.h"

#include <algorithm>
#include <stdexcept>
#include <string>

namespace tvx {

void ImageManager::Image::clear()
{
    std::fill(pixels.begin(), pixels.end(), std::uint8_t{0});
}

std::uint32_t ImageManager::bytes_per_pixel(std::uint32_t format)
{
    if (format > tvx::pixel_formats::none)
        throw std::invalid_argument("Unknown pixel format " + std::to_string(format));
    return tvx::pixel_format_bytes(format);
}

std::size_t ImageManager::image_bytes(const tvx::ImageInfo& info)
{
    // Width x height fits in 64 bits; the pixel size (at most 16) is applied
    // only below the limit, so nothing can wrap.
    const std::uint32_t pixel = bytes_per_pixel(info.format);
    const std::uint64_t pixels = std::uint64_t{info.width} * info.height;
    const std::uint64_t limit = 0xFFFFFFFFull;
    if (pixel != 0 && pixels > limit / pixel)
        throw std::length_error("Image of " + std::to_string(info.width) + " x " +
                                std::to_string(info.height) + " pixels is too large");
    return static_cast<std::size_t>(pixels * pixel);
}

namespace {

std::unique_ptr<ImageManager::Image> make_image(const tvx::ImageInfo& info)
{
    auto image = std::make_unique<ImageManager::Image>();
    image->format = info.format;
    image->width = info.width;
    image->height = info.height;
    image->pixels.resize(ImageManager::image_bytes(info));
    return image;
}

} // namespace

ImageManager::Image* ImageManager::create_image(const tvx::ImageInfo& info)
{
    images_.push_back(make_image(info));
    return images_.back().get();
}

void ImageManager::destroy_image(Image* image)
{
    auto found = std::find_if(images_.begin(), images_.end(),
                              [image](const std::unique_ptr<Image>& held) { return held.get() == image; });
    if (found == images_.end())
        return;
    // The last image takes the freed place.
    std::swap(*found, images_.back());
    images_.pop_back();
}

ImageManager::Image* ImageManager::create_named_image(tvx::script::idstring name, const tvx::ImageInfo& info)
{
    if (named_.count(name))
        return nullptr;
    auto image = make_image(info);
    Image* result = image.get();
    named_.emplace(name, std::move(image));
    return result;
}

ImageManager::Image* ImageManager::find_named_image(tvx::script::idstring name)
{
    auto found = named_.find(name);
    return found == named_.end() ? nullptr : found->second.get();
}

void ImageManager::clear()
{
    images_.clear();
    named_.clear();
}

} // namespace tvx
