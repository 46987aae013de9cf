#pragma once
// Energy files: the gathered energy of one baked model, exchanged between
// the processes of a distributed bake. A file has no header: the texels of
// an energy image (four floats per texel, pixel format 18) row after row,
// top row first, each float 32-bit little-endian. It is named
// "<path><number>_<model name>_energy.raw".
//
// Since nothing in a file says what it holds, a reader checks the file's
// length against the image it reads into: a file shorter than the texels it
// must hold is refused with a std::range_error naming the file; bytes after
// them are ignored.

#include "render_setup/image_manager.h"

#include <cstdint>
#include <string>

namespace tvx {

class Archive;

namespace lightmaps {

// Pixel format of energy images: four 32-bit floats per texel.
constexpr std::uint32_t energy_pixel_format = 18;
constexpr std::uint32_t energy_texel_bytes = 16;

// Whether a model name can be part of an energy file name: not empty, no
// path separator, no drive colon and no "..".
bool is_energy_model_name(const std::string& model_name);

// "<path><number>_<model name>_energy.raw"; the path is used as it stands
// (a folder ends with its separator). Throws std::invalid_argument naming
// the model when its name is not one is_energy_model_name accepts.
std::string energy_file_name(const std::string& path, std::int32_t number, const std::string& model_name);

// Where an energy file lives on the host disk: the root of the disk file
// system that opens it and the file's name below that root. A path below
// the working directory is looked up there as engine paths are (letter
// case folded); any other folder the script names (absolute, or reached
// through "..", as the shared folder of a distributed bake is) is the
// root, spelt as the script spells it. Throws as energy_file_name does.
struct EnergyFilePlace
{
    std::string root;
    std::string name;
};
EnergyFilePlace energy_file_place(const std::string& path, std::int32_t number,
                                  const std::string& model_name);

// Writes the image's texels (an energy image) at the archive's position.
void write_energy_file(Archive& archive, const ImageManager::Image& image);

// Reads an energy file into an energy image. With super_sample the file
// holds twice the image's width and height, and each texel of the image
// becomes the mean of its 2 x 2 texels of the file. Throws
// std::range_error naming the archive when the file is shorter than that,
// and std::invalid_argument when the image is not an energy image; the
// image is left as it was then.
void read_energy_file(Archive& archive, ImageManager::Image& image, bool super_sample);

// Each texel of target becomes the mean of the 2 x 2 texels of source
// (twice target's width and height) it covers. Both are energy images;
// throws std::invalid_argument when the sizes or formats do not fit.
void downsample_energy(ImageManager::Image& target, const ImageManager::Image& source);

} // namespace lightmaps
} // namespace tvx
