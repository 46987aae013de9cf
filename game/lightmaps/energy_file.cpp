/*
 * Stores energy images as raw little-endian floats, four to a texel, and builds the names and
 * places of their files. The files carry no header, so the image passed to the reader must already
 * have the right format and size, and it decides how much is read. Reading can take a file of
 * twice the width and height and average it down to the image. The format check comes first in
 * reading, writing and averaging, because the code after it computes byte offsets without further
 * tests.
 */
#include "lightmaps/energy_file.h"

#include "utility/archive.h"

#include <cstring>
#include <stdexcept>
#include <vector>

namespace tvx::lightmaps {

namespace {

void require_energy_image(const ImageManager::Image& image, const std::string& what)
{
    // The pixel count must fit the dimensions exactly; texel_value and the row loops rely on it to
    // stay inside the buffer.
    if (image.format != energy_pixel_format ||
        image.pixels.size() != std::size_t(image.width) * image.height * energy_texel_bytes)
        throw std::invalid_argument(what + " is not an energy image (pixel format 18)");
}

// One row of little-endian floats from the host's floats, and back.
void encode_row(const std::uint8_t* texels, std::size_t floats, std::uint8_t* out)
{
    for (std::size_t i = 0; i < floats; ++i) {
        std::uint32_t bits;
        std::memcpy(&bits, texels + 4 * i, 4);
        // Shifting the value fixes the byte order whatever the host's own is: 1.0f has the bits
        // 0x3F800000 and is written as 00 00 80 3F.
        for (int b = 0; b < 4; ++b)
            out[4 * i + b] = std::uint8_t(bits >> (8 * b));
    }
}

void decode_row(const std::uint8_t* bytes, std::size_t floats, std::uint8_t* texels)
{
    for (std::size_t i = 0; i < floats; ++i) {
        std::uint32_t bits = 0;
        for (int b = 0; b < 4; ++b)
            bits |= std::uint32_t(bytes[4 * i + b]) << (8 * b);
        std::memcpy(texels + 4 * i, &bits, 4);
    }
}

float texel_value(const ImageManager::Image& image, std::size_t x, std::size_t y, int channel)
{
    float value;
    // Four floats of four bytes make a texel: in an image 4 wide, channel 3 of texel (1, 2) lies
    // at ((2 * 4 + 1) * 4 + 3) * 4 = byte 156.
    std::memcpy(&value, image.pixels.data() + ((y * image.width + x) * 4 + std::size_t(channel)) * 4, 4);
    return value;
}

} // namespace

bool is_energy_model_name(const std::string& model_name)
{
    // Two dots are refused anywhere in the name, even inside a word, which is stricter than the
    // component test for paths below.
    return !model_name.empty() && model_name.find_first_of("/\\:") == std::string::npos &&
           model_name.find("..") == std::string::npos;
}

std::string energy_file_name(const std::string& path, std::int32_t number, const std::string& model_name)
{
    if (!is_energy_model_name(model_name))
        throw std::invalid_argument("Model name '" + model_name +
                                    "' cannot name an energy file (empty, a path separator or '..')");
    // No separator is added, so the path must bring its own: "maps/", 3 and "house" give
    // "maps/3_house_energy.raw".
    return path + std::to_string(number) + "_" + model_name + "_energy.raw";
}

namespace {

bool is_path_separator(char c)
{
    return c == '/' || c == '\\';
}

// Whether a path stays below the working directory: not absolute, no ".."
// component and no drive colon.
bool is_below_working_directory(const std::string& path)
{
    if (path.empty())
        return true;
    if (is_path_separator(path.front()) || path.find(':') != std::string::npos)
        return false;
    for (std::size_t at = path.find(".."); at != std::string::npos; at = path.find("..", at + 1)) {
        // Two dots count only as a whole component, so "a/..b" passes while "a/../b" is refused,
        // even though it would lead back inside.
        const bool starts = at == 0 || is_path_separator(path[at - 1]);
        const bool ends = at + 2 == path.size() || is_path_separator(path[at + 2]);
        if (starts && ends)
            return false;
    }
    return true;
}

} // namespace

EnergyFilePlace energy_file_place(const std::string& path, std::int32_t number, const std::string& model_name)
{
    if (is_below_working_directory(path))
        return {"", energy_file_name(path, number, model_name)};
    const std::size_t cut = path.find_last_of("/\\");
    // A path of just ".." arrives here without a separator; joined to the number it becomes part
    // of a plain file name such as "..3_house_energy.raw".
    if (cut == std::string::npos)
        return {"", energy_file_name(path, number, model_name)};
    // The cut keeps the separator with the directory and leaves any prefix to the name:
    // "C:/out/bake_" becomes "C:/out/" and "bake_3_house_energy.raw".
    return {path.substr(0, cut + 1), energy_file_name(path.substr(cut + 1), number, model_name)};
}

void write_energy_file(Archive& archive, const ImageManager::Image& image)
{
    require_energy_image(image, "The image written to energy file '" + archive.name() + "'");
    const std::size_t row_bytes = std::size_t(image.width) * energy_texel_bytes;
    std::vector<std::uint8_t> row(row_bytes);
    for (std::uint32_t y = 0; y < image.height; ++y) {
        encode_row(image.pixels.data() + y * row_bytes, row_bytes / 4, row.data());
        archive.checked_write(row.data(), std::uint32_t(row_bytes));
    }
}

void read_energy_file(Archive& archive, ImageManager::Image& image, bool super_sample)
{
    require_energy_image(image, "The image read from energy file '" + archive.name() + "'");
    const std::uint32_t scale = super_sample ? 2 : 1;
    // Widened to 64 bits before doubling, so a large 32-bit width cannot wrap.
    const std::uint64_t width = std::uint64_t(image.width) * scale,
                        height = std::uint64_t(image.height) * scale;
    const std::uint64_t row_bytes = width * energy_texel_bytes;
    const std::uint64_t needed = row_bytes * height;
    const std::int64_t left = archive.size() - archive.position();
    // Only a shortage is refused; bytes beyond the needed ones stay unread. A 64 x 64 image read
    // with super_sample needs 128 * 128 * 16 = 262144 bytes from the current position.
    if (left < 0 || std::uint64_t(left) < needed)
        throw std::range_error("Energy file '" + archive.name() + "' holds " +
                               std::to_string(left < 0 ? 0 : left) + " bytes where a " +
                               std::to_string(width) + " x " + std::to_string(height) +
                               " energy image needs " + std::to_string(needed));

    // The rows go into a separate image, so the caller's pixels stay as they were until the last
    // row has been read.
    ImageManager::Image read;
    read.format = energy_pixel_format;
    read.width = std::uint32_t(width);
    read.height = std::uint32_t(height);
    read.pixels.resize(std::size_t(needed));
    std::vector<std::uint8_t> row(static_cast<std::size_t>(row_bytes));
    for (std::uint64_t y = 0; y < height; ++y) {
        archive.checked_read(row.data(), std::uint32_t(row_bytes));
        decode_row(row.data(), std::size_t(row_bytes / 4), read.pixels.data() + y * row_bytes);
    }
    if (super_sample)
        downsample_energy(image, read);
    else
        image.pixels.swap(read.pixels);
}

// Each target texel is the plain average of a 2 x 2 block, channel by channel: target (3, 1) takes
// source columns 6 and 7 of rows 2 and 3, and values 1, 2, 3 and 6 give 3.
void downsample_energy(ImageManager::Image& target, const ImageManager::Image& source)
{
    require_energy_image(target, "The target of the downsampling");
    require_energy_image(source, "The source of the downsampling");
    if (std::uint64_t(source.width) != 2ull * target.width ||
        std::uint64_t(source.height) != 2ull * target.height)
        throw std::invalid_argument("Downsampling needs a source of twice the target's width and height");
    for (std::size_t y = 0; y < target.height; ++y)
        for (std::size_t x = 0; x < target.width; ++x)
            for (int c = 0; c < 4; ++c) {
                // Float sums depend on their order, so rearranging these terms can change the last
                // bits of the result.
                const float sum =
                    texel_value(source, 2 * x + 1, 2 * y, c) + texel_value(source, 2 * x, 2 * y, c) +
                    texel_value(source, 2 * x, 2 * y + 1, c) + texel_value(source, 2 * x + 1, 2 * y + 1, c);
                const float mean = sum * 0.25f;
                std::memcpy(target.pixels.data() + ((y * target.width + x) * 4 + std::size_t(c)) * 4, &mean,
                            4);
            }
}

} // namespace tvx::lightmaps
