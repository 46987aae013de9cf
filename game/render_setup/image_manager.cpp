/*
 * Keeps pixel images in main memory in two stores: a list of unnamed images that are destroyed by
 * pointer, and a map of named ones found by key. One helper builds the images of both stores and
 * sizes their buffers through a checked multiplication, so creation, copying and file loading
 * share one size rule. A file is read into a fresh image that enters the map only after the
 * reading succeeded. Dilation borrows an unnamed image as its second buffer, and the producer
 * copies an image's bytes into whatever buffer a texture wants filled.
 */
#include "render_setup/image_manager.h"

#include "render/general_image_parser.h"
#include "script/number_conversion.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string>

namespace tvx {

void ImageManager::Image::clear()
{
    std::fill(pixels.begin(), pixels.end(), std::uint8_t{0});
}

std::uint32_t ImageManager::bytes_per_pixel(std::uint32_t format)
{
    // The value none itself passes this test: it is a known format that takes no bytes, and
    // load_image uses it to ask for the file's own format.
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
    // Dividing the limit keeps the test itself from overflowing, and the test for 0 keeps format
    // none from dividing by zero. With 4 bytes per pixel the limit is 1073741823 pixels, so 32768
    // x 32768 (1073741824) throws while 32768 x 32767 passes.
    if (pixel != 0 && pixels > limit / pixel)
        throw std::length_error("Image of " + std::to_string(info.width) + " x " +
                                std::to_string(info.height) + " pixels is too large");
    return static_cast<std::size_t>(pixels * pixel);
}

namespace {

std::unique_ptr<ImageManager::Image> make_managed_image(const tvx::ImageInfo& info)
{
    auto image = std::make_unique<ImageManager::Image>();
    image->format = info.format;
    image->width = info.width;
    image->height = info.height;
    // The resize fills the buffer with zeros. When image_bytes throws, the half-made image is
    // freed and neither store has been touched.
    image->pixels.resize(ImageManager::image_bytes(info));
    return image;
}

} // namespace

ImageManager::Image* ImageManager::create_image(const tvx::ImageInfo& info)
{
    // The list holds pointers, so its growth moves only those and the Image handed out stays at
    // its address until it is destroyed or the manager is cleared.
    images_.push_back(make_managed_image(info));
    return images_.back().get();
}

void ImageManager::destroy_image(Image* image)
{
    // The search compares addresses in the unnamed list only, so the pointer of a named image is
    // not found here and that image stays.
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
    // The name is tested before the description, so a taken name gives null even when the format
    // is unknown or the size too large.
    if (named_.count(name))
        return nullptr;
    auto image = make_managed_image(info);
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

// The directory list is shared by pointer, so it has to outlive the copy as well as the original.
ImageManager::ImageManager(const ImageManager& other) : search_file_index(other.search_file_index), preferred_directories(other.preferred_directories)
{
    for (const auto& [name, image] : other.named_) {
        // The map starts empty and the source's names are unique, so this cannot return null. The
        // new image's from_file stays false, which makes reload_file_images pass over it.
        Image* copy = create_named_image(name, image->info());
        copy->pixels = image->pixels;
    }
}

void ImageManager::remove(tvx::script::idstring name)
{
    named_.erase(name);
}

std::unique_ptr<ImageManager::Image> ImageManager::read_image_file(tvx::script::idstring name,
                                                                   std::uint32_t format) const
{
    tvx::GeneralImageParser parser(name.str());
    parser.search_file_index = search_file_index != 0;
    parser.preferred_directories = preferred_directories;
    parser.parse();
    // The parser lets go of its file however the reading ends.
    struct FinishParser
    {
        // The guard is declared after the parser and so is destroyed before it, on a return and on
        // a throw alike; the reference is still good when finish() runs.
        tvx::GeneralImageParser& parser;
        ~FinishParser() { parser.finish(); }
    } finish{parser};

    tvx::ImageInfo info;
    parser.image_info(info);
    // The requested format replaces the one in the header before the buffer is sized, so the
    // buffer and read_level agree on the converted size.
    if (format != tvx::pixel_formats::none)
        info.format = format;
    // A reading in "the image's own format" would not fit a buffer sized
    // for no format.
    if (info.format == tvx::pixel_formats::none)
        throw tvx::ImageParserException(name.str(), "image has no pixel format");
    // The parser has checked that the file holds the pixels its header
    // claims, so the buffer is bounded by the file's bytes (times the
    // growth of a conversion to the requested format).
    auto image = make_managed_image(info);
    // A block-compressed level may take more bytes than one per pixel.
    const std::uint64_t decoded = tvx::image_bytes(info);
    // The buffer is only ever enlarged here, so it never falls below the size that
    // make_managed_image gave it.
    if (decoded > image->pixels.size())
        image->pixels.resize(static_cast<std::size_t>(decoded));
    parser.read_level(image->pixels.data(), nullptr, info);
    image->from_file = true;
    return image;
}

ImageManager::Image* ImageManager::load_image(tvx::script::idstring name, std::uint32_t format)
{
    // This lookup comes before the format check, so a name already loaded is answered even when
    // the format asked for is unknown.
    if (Image* existing = find_named_image(name))
        return existing;
    if (format > tvx::pixel_formats::none)
        throw std::invalid_argument("Unknown pixel format " + std::to_string(format) +
                                    " requested for image " + name.str());
    std::unique_ptr<Image> image = read_image_file(name, format);
    Image* result = image.get();
    named_.emplace(name, std::move(image));
    return result;
}

void ImageManager::reload_file_images()
{
    std::vector<tvx::script::idstring> names;
    for (const auto& [name, image] : named_)
        if (image->from_file)
            names.push_back(name);
    for (tvx::script::idstring name : names) {
        std::unique_ptr<Image> fresh = read_image_file(name, tvx::pixel_formats::none);
        // The assignment frees the old Image, so a pointer got earlier from load_image or
        // find_named_image must be looked up again. An image first loaded with a conversion comes
        // back in its file's own format.
        named_[name] = std::move(fresh);
    }
}

namespace {

// One texel of a dilation pass: a texel of value 0 takes the average of its
// neighbours that are not 0, channel by channel.
std::uint32_t dilated_texel(const std::uint8_t* source, std::uint32_t width, std::uint32_t height,
                            std::uint32_t x, std::uint32_t y)
{
    const auto texel = [&](std::uint32_t column, std::uint32_t row) {
        std::uint32_t value;
        // Copying the four bytes avoids reading a byte buffer through a wider pointer type.
        std::memcpy(&value, source + (std::size_t(row) * width + column) * 4, 4);
        return value;
    };
    const std::uint32_t own = texel(x, y);
    if (own != 0)
        return own;
    // At a border the clamped coordinate names the texel itself, which is known to be 0 here, so
    // the loop below skips it and it does not weigh on the average.
    const std::uint32_t neighbours[4] = {texel(x, y == 0 ? 0 : y - 1), texel(x, y + 1 < height ? y + 1 : y),
                                         texel(x == 0 ? 0 : x - 1, y), texel(x + 1 < width ? x + 1 : x, y)};
    constexpr float to_unit = 0.003921569f;
    float sums[4] = {0.0f, 0.0f, 0.0f, 0.0f}; // alpha, red, green, blue
    int contributors = 0;
    for (std::uint32_t neighbour : neighbours) {
        if (neighbour == 0)
            continue;
        // The count is of texels, not channels: a neighbour with red 0 but some other channel set
        // still pulls the red average down.
        ++contributors;
        for (int channel = 0; channel < 4; ++channel)
            sums[channel] += float((neighbour >> (24 - 8 * channel)) & 0xFFu) * to_unit;
    }
    if (contributors == 0)
        return 0;
    const float scale = 1.0f / float(contributors);
    std::uint32_t packed = 0;
    for (int channel = 0; channel < 4; ++channel) {
        float value = sums[channel] * scale;
        if (!(value > 0.0f))
            value = 0.0f;
        else if (value > 1.0f)
            value = 1.0f;
        // The fraction is cut off, not rounded: two neighbours with red 33 and 64 average 48.5,
        // which is stored as 48.
        const auto byte = static_cast<std::uint32_t>(tvx::script::truncate_to_int(value * 255.0f)) & 0xFFu;
        packed |= byte << (24 - 8 * channel);
    }
    return packed;
}

} // namespace

void ImageManager::dilate_image(Image& image, std::uint32_t passes)
{
    const std::uint32_t width = image.width, height = image.height;
    const std::size_t bytes = std::size_t(width) * height * 4;
    if (passes == 0 || width == 0 || height == 0 || tvx::pixel_format_bytes(image.format) != 4 ||
        image.pixels.size() < bytes)
        return;
    // With a second buffer each pass reads only the result of the pass before, so colour spreads
    // one texel per pass whatever the scan order. The first pass writes every texel of this image
    // before any is read from it.
    Image* work = create_image(image.info());
    std::uint8_t* from = image.pixels.data();
    std::uint8_t* to = work->pixels.data();
    for (std::uint32_t pass = 0; pass < passes; ++pass) {
        for (std::uint32_t y = 0; y < height; ++y)
            for (std::uint32_t x = 0; x < width; ++x) {
                const std::uint32_t value = dilated_texel(from, width, height, x, y);
                std::memcpy(to + (std::size_t(y) * width + x) * 4, &value, 4);
            }
        // With 3 passes the writes go to the working image, the caller's image and the working
        // image again, so a copy back is needed; with 2 they end in the caller's image.
        std::swap(from, to);
    }
    // After an odd number of passes the result is in the working image.
    if (from != image.pixels.data())
        std::memcpy(image.pixels.data(), from, bytes);
    destroy_image(work);
}

// ------------------------------------------------------------ producer

void ImageManager::ImageProducer::image_info(tvx::ImageInfo& out)
{
    out = image_ ? image_->info() : tvx::ImageInfo{};
}

void ImageManager::ImageProducer::read_level(void* destination, std::uint32_t*,
                                             const tvx::ImageInfo& requested)
{
    tvx::ImageInfo wanted = requested;
    // Without an image the format stays none, and the check below throws.
    if (wanted.format == tvx::pixel_formats::none && image_)
        wanted.format = image_->format;
    if (wanted.format >= tvx::pixel_formats::none)
        throw tvx::ImageParserException("image",
                                        "cannot read an image in format " + std::to_string(requested.format));
    // This size comes from the request, not from the image, and the destination must hold all of
    // it. A 4 x 4 request on a 2 x 2 image, both at 4 bytes per pixel, gets 16 bytes copied and 48
    // zeroed.
    const std::uint64_t wanted_bytes = tvx::image_bytes(wanted);
    const std::uint64_t held = image_ ? image_->pixels.size() : 0;
    const auto copied = static_cast<std::size_t>(std::min(wanted_bytes, held));
    auto* bytes = static_cast<std::uint8_t*>(destination);
    // A null image counts as holding 0 bytes, so this test also keeps it from being dereferenced.
    if (copied != 0)
        std::memcpy(bytes, image_->pixels.data(), copied);
    std::memset(bytes + copied, 0, static_cast<std::size_t>(wanted_bytes - copied));
}

} // namespace tvx
