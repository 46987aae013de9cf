#pragma once
// The description of one terrain, read from a `landscape` element of a
// world file: the height map and colour map (kept in the dynamic maps,
// which craters change), the static maps (crater stamps, scatter maps), the
// patch textures by channel, the derived grid values, the landscape effects
// and the scatter layers.
//
// Height-map and colour-map pixels are four bytes (A8R8G8B8, in memory B,
// G, R, A): byte 0 of a height pixel is the height, byte 2 the lowest height
// a crater may dig to. Every map is converted to that format when read.
//
// Bad input throws LandscapeError naming the file, the line and what was
// wrong: a missing or unreadable height map, one smaller than 2 x 2, a patch
// resolution outside 2..255, a size, height or threshold that is not a
// finite number (sizes must be above 0), a texture element without one of
// its attributes or with an unknown channel, an unreadable static map.
// Crate effects, scatter layers, palettes and units that cannot be read are
// dropped.
#include "render/texture_loader.h"
#include "render_setup/image_manager.h"
#include "script/strings/id_string.h"
#include "utility/math/vector2.h"
#include "utility/math/vector3.h"

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace tvx {

class Texture;
class XMLNode;
class LandscapeEffectManager;

class LandscapeError : public std::runtime_error
{
  public:
    using std::runtime_error::runtime_error;
};

struct ScatterUnit
{
    script::idstring name;
    float density = 0.0f;
    // Cosine of the steepest slope allowed; -1 for any slope.
    float min_up = -1.0f;
    float normal_clamp = 3.1415927f; // radians
    float radius = 0.0f;
    // 0 none, 1 random about the normal, 2 turned downhill.
    std::uint32_t rotation = 0;
};

struct ScatterPalette
{
    std::vector<ScatterUnit> units;
    std::uint8_t start = 0;
    std::uint8_t end = 0;
    float density_scale_start = 1.0f;
    float density_scale_end = 1.0f;
};

struct ScatterLayer
{
    std::vector<ScatterPalette> palettes;
    script::idstring map;
    float max_radius = 0.0f;
};

// A terrain's crater: a height stamp added to the height map (byte 0: 127
// leaves the height, 255 raises it by the depth, 0 lowers it; byte 3 is
// copied) and a colour stamp blended into the colour map (bytes 0..2 the
// colour, byte 3 its opacity), both from the static maps.
struct CrateEffect
{
    script::idstring colormap;
    script::idstring heightmap;
};

class LandscapeParameters
{
  public:
    static constexpr int channel_count = 14;
    // The texture channels in slot order.
    static const std::array<const char*, channel_count>& channel_names();

    // Texture names of image files are looked for in `folders` first (not
    // owned; may be null).
    explicit LandscapeParameters(const std::vector<std::string>* folders = nullptr);
    // A landscape's own copy: static maps and textures shared; the dynamic
    // maps shared too, unless unique_data is set (then every image is
    // copied, so craters stay on the copy).
    LandscapeParameters(const LandscapeParameters& other);
    LandscapeParameters& operator=(const LandscapeParameters&) = delete;
    ~LandscapeParameters();

    // Reads a landscape element; `file` names the description for errors.
    void load_xml(const XMLNode& element, const std::string& file);
    // A description made in memory (tools, tests, benchmarks): a height map
    // "heightmap" of the size, heights 0 and dig floors 0, an opaque white
    // colour map "default", and the grid values of the current size and
    // patch resolution. Throws LandscapeError below 2 x 2 pixels.
    void create_maps(std::uint32_t width, std::uint32_t height);

    // The height map and colour map (null when missing).
    ImageManager::Image* heightmap_image() const;
    ImageManager::Image* colormap_image() const;

    script::idstring render_template;
    float min_height = 0.0f;
    float max_height = 500.0f;
    Vector2 size{1000.0f, 1000.0f};
    Vector2 heightmap_resolution{0.0f, 0.0f};
    Vector2 patch_size{0.0f, 0.0f};
    Vector2 grid_spacing{0.0f, 0.0f};
    Vector2 patch_resolution{32.0f, 32.0f};
    bool lod = false;
    float lod_threshold = 100.0f;
    std::shared_ptr<ImageManager> dynamic_maps;
    std::shared_ptr<ImageManager> static_maps;
    script::idstring heightmap;
    script::idstring colormap;
    std::shared_ptr<TextureLoader> textures;
    std::array<Texture*, channel_count> channel_textures{};
    std::array<Vector3, channel_count> channel_tiling{};
    std::map<script::idstring, CrateEffect> effects;
    std::vector<ScatterLayer> scatter_layers;
    bool unique_data = false;

  private:
    void read_texture(const XMLNode& element, const std::string& where);
    void read_static_maps(const XMLNode& element, const std::string& file);
    void read_effects(const XMLNode& element);
    void read_scatter(const XMLNode& element);
    ImageManager::Image* load_map(ImageManager& maps, script::idstring name, const std::string& where);

    const std::vector<std::string>* folders_ = nullptr;
};

// Whether an image file of the name is there for the maps to read (a name
// without one would read as the image parser's checker picture).
bool landscape_map_file_exists(const ImageManager& maps, script::idstring name);

// "file: line N: element <landscape name="x">" for errors.
std::string landscape_place(const XMLNode& element, const std::string& file);

} // namespace tvx
