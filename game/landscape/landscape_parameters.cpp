/*
 * Turns a terrain's XML element, or a bare width and height, into the description that landscapes
 * copy. Loading runs from the top attributes to the height map, then the colour map and the grid
 * sizes derived from both, and last the child elements for textures, stamps and scatter layers.
 * Images live in two managers, one for the terrain's own maps and one for static maps, and are
 * kept by name. Faults in the terrain's basic data throw a LandscapeError naming the element,
 * while incomplete effects and scatter entries are skipped.
 */
#include "landscape/landscape_parameters.h"

#include "render/general_image_parser.h"
#include "render/image/pixel_format.h"
#include "utility/problem_list.h"
#include "utility/xml_node.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <utility>

namespace tvx {

namespace {

// Pi / 180, turning degrees into radians: 45 degrees becomes about 0.785.
constexpr float landscape_degrees = 0.017453292f;

// Only the exact text "true" sets a flag; "1", "True" and an absent attribute all read as false.
bool landscape_flag(const XMLNode& element, const char* key)
{
    return element.has_parameter(key) && std::string(element.parameter(key).str()) == "true";
}

std::string landscape_text(const XMLNode& element, const char* key)
{
    return std::string(element.parameter(key).str());
}

// Reads a number as every XML attribute is read (its leading number; text
// without one reads as 0 and is reported); absent keeps the value. A value
// beyond the range of a float would make the terrain's heights or grid
// infinite.
void landscape_number(const XMLNode& element, const char* key, float& value, const std::string& where)
{
    // The number goes into a local first, so a throw leaves the caller's value as it was.
    float read = value;
    if (!element.read_float_parameter(read, key))
        return;
    if (!std::isfinite(read))
        throw LandscapeError(where + ": \"" + key + "\" is \"" + landscape_text(element, key) +
                             "\"; it must be a finite number");
    value = read;
}

// One or two numbers, read as every XML number pair is (one sets both
// components).
void landscape_pair(const XMLNode& element, const char* key, Vector2& value, const std::string& where)
{
    Vector2 read = value;
    if (!element.read_parsed_parameter(read, key))
        return;
    if (!std::isfinite(read.x) || !std::isfinite(read.y))
        throw LandscapeError(where + ": \"" + key + "\" is \"" + landscape_text(element, key) +
                             "\"; it must be one or two finite numbers");
    value = read;
}

} // namespace

// Probes for the file with the manager's own search settings, so that the search covers the same
// preferred folders and file index the manager was given.
bool landscape_map_file_exists(const ImageManager& maps, script::idstring name)
{
    GeneralImageParser parser(name.str());
    parser.search_file_index = maps.search_file_index != 0;
    parser.preferred_directories = maps.preferred_directories;
    return parser.finds_image();
}

// Builds the prefix of the error messages, for example the file and line followed by: element
// <texture name="rock">. The name part appears only when the element has one.
std::string landscape_place(const XMLNode& element, const std::string& file)
{
    std::string place = line_place(file, element.line()) + ": element <" + element.name_text();
    if (element.has_parameter("name"))
        place += " name=\"" + landscape_text(element, "name") + "\"";
    return place + ">";
}

// The position in this list is the slot used in channel_textures and channel_tiling, so
// "diffuse_texture" is slot 0 and "bump_normal_texture" slot 4. Reordering the names would move
// textures to other slots.
const std::array<const char*, LandscapeParameters::channel_count>& LandscapeParameters::channel_names()
{
    static const std::array<const char*, channel_count> names{
        "diffuse_texture",     "diffuse_texture_2",   "self_illumination_texture", "opacity_texture",
        "bump_normal_texture", "distorsion_texture",  "reflection_texture",        "ambient_texture",
        "specular_texture",    "glossiness_texture",  "specular_level_texture",    "filter_color_texture",
        "refraction_texture",  "displacement_texture"};
    return names;
}

// The folder list is held by pointer here, in the texture loader and in both map managers, so it
// must outlive this description and its copies. Null means no folders.
LandscapeParameters::LandscapeParameters(const std::vector<std::string>* folders)
    : dynamic_maps(std::make_shared<ImageManager>()), static_maps(std::make_shared<ImageManager>()),
      textures(std::make_shared<TextureLoader>()), folders_(folders)
{
    textures->folders = folders;
    // With folders to search, the maps' names are found through the file
    // index too, those below the folders first.
    if (folders != nullptr)
        for (ImageManager* maps : {dynamic_maps.get(), static_maps.get()}) {
            maps->search_file_index = 1;
            maps->preferred_directories = folders;
        }
}

// Copies share the static maps and the texture loader. The dynamic maps are shared too unless
// unique_data is set, when the copy gets an ImageManager of its own; with shared maps, a change to
// the pixels shows in every copy.
LandscapeParameters::LandscapeParameters(const LandscapeParameters& other)
    : render_template(other.render_template), min_height(other.min_height), max_height(other.max_height),
      size(other.size), heightmap_resolution(other.heightmap_resolution), patch_size(other.patch_size),
      grid_spacing(other.grid_spacing), patch_resolution(other.patch_resolution), lod(other.lod),
      lod_threshold(other.lod_threshold),
      dynamic_maps(other.unique_data ? std::make_shared<ImageManager>(*other.dynamic_maps)
                                     : other.dynamic_maps),
      static_maps(other.static_maps), heightmap(other.heightmap), colormap(other.colormap),
      textures(other.textures), channel_textures(other.channel_textures),
      channel_tiling(other.channel_tiling), effects(other.effects), scatter_layers(other.scatter_layers),
      unique_data(other.unique_data), folders_(other.folders_)
{}

LandscapeParameters::~LandscapeParameters() = default;

// Looked up by name on each call instead of keeping a pointer, so the answer follows a map that
// was removed and made again under the same name.
ImageManager::Image* LandscapeParameters::heightmap_image() const
{
    return dynamic_maps->find_named_image(heightmap);
}

ImageManager::Image* LandscapeParameters::colormap_image() const
{
    return dynamic_maps->find_named_image(colormap);
}

// A name the manager already holds skips the file check, which lets images made in memory be asked
// for without a file.
ImageManager::Image* LandscapeParameters::load_map(ImageManager& maps, script::idstring name,
                                                   const std::string& where)
{
    // The image parser would draw a name without a file as its checker
    // picture: a terrain, its stamps and its scatter maps need the file.
    if (maps.find_named_image(name) == nullptr && !landscape_map_file_exists(maps, name))
        throw LandscapeError(where + ": image \"" + name.str() +
                             "\" cannot be read: there is no such image file");
    // Whatever standard exception the loader throws is turned into a LandscapeError that tells
    // which element asked for the image.
    try {
        return maps.load_image(name, pixel_formats::a8r8g8b8);
    } catch (const std::exception& error) {
        throw LandscapeError(where + ": image \"" + name.str() + "\" cannot be read: " + error.what());
    }
}

// The order matters: the grid spacing needs both the size and the height map's pixel counts, and
// the colour map is checked against the height map. Absent numbers keep their present values.
// Fields are written as they are read, so a throw leaves the earlier ones already changed.
void LandscapeParameters::load_xml(const XMLNode& element, const std::string& file)
{
    const std::string where = landscape_place(element, file);
    unique_data = landscape_flag(element, "unique_data");
    landscape_pair(element, "size", size, where);
    landscape_number(element, "min_height", min_height, where);
    landscape_number(element, "max_height", max_height, where);
    if (!(size.x > 0.0f) || !(size.y > 0.0f))
        throw LandscapeError(where + ": \"size\" must be above 0 on both axes");
    render_template =
        script::idstring(element.has_parameter("render_template") ? landscape_text(element, "render_template")
                                                                  : std::string());

    if (!element.has_parameter("heightmap"))
        throw LandscapeError(where + ": the \"heightmap\" attribute is missing");
    heightmap = script::idstring(find_image_in_folders(landscape_text(element, "heightmap"), folders_));
    ImageManager::Image* heights = load_map(*dynamic_maps, heightmap, where);
    // The spacing below divides by the pixel count less one, so a map one pixel wide would divide
    // by zero.
    if (heights->width < 2 || heights->height < 2)
        throw LandscapeError(where + ": height map \"" + heightmap.str() + "\" is " +
                             std::to_string(heights->width) + " x " + std::to_string(heights->height) +
                             " pixels; it needs at least 2 x 2");
    heightmap_resolution = {float(heights->width), float(heights->height)};

    // Unlike the height map, the colour map may fail: when it is absent, unreadable or of another
    // size than the height map, a plain white one takes its place.
    bool colour_ok = false;
    if (element.has_parameter("colormap")) {
        colormap = script::idstring(find_image_in_folders(landscape_text(element, "colormap"), folders_));
        try {
            if (dynamic_maps->find_named_image(colormap) != nullptr ||
                landscape_map_file_exists(*dynamic_maps, colormap)) {
                ImageManager::Image* colours = dynamic_maps->load_image(colormap, pixel_formats::a8r8g8b8);
                colour_ok = colours->width == heights->width && colours->height == heights->height;
            }
        } catch (const std::exception&) {
        }
        // A rejected map is dropped from the manager, but not when it shares the height map's
        // name, since that would remove the heights as well.
        if (!colour_ok && colormap != heightmap)
            dynamic_maps->remove(colormap);
    }
    if (!colour_ok) {
        // Any earlier "default" image goes first, so the new one is made at this height map's
        // size.
        colormap = script::idstring("default");
        dynamic_maps->remove(colormap);
        ImageManager::Image* made = dynamic_maps->create_named_image(
            colormap, {pixel_formats::a8r8g8b8, heights->width, heights->height});
        // Opaque white: the vertex colour leaves the textures as they are.
        std::fill(made->pixels.begin(), made->pixels.end(), std::uint8_t(0xff));
    }

    landscape_pair(element, "patch_resolution", patch_resolution, where);
    const float rx = patch_resolution.x, ry = patch_resolution.y;
    // The range test is negated so that NaN, which fails every comparison, is refused too.
    if (!(rx >= 2.0f && rx <= 255.0f && ry >= 2.0f && ry <= 255.0f) || rx != std::trunc(rx) ||
        ry != std::trunc(ry))
        throw LandscapeError(where + ": \"patch_resolution\" must be whole numbers from 2 to 255");
    // A row of n pixels spans n - 1 cells. With a size of 1000, 513 pixels and a patch resolution
    // of 32, the spacing is 1000 / 512 = 1.953125 and a patch is 62.5 wide.
    grid_spacing = {size.x / (heightmap_resolution.x - 1.0f), size.y / (heightmap_resolution.y - 1.0f)};
    patch_size = {grid_spacing.x * rx, grid_spacing.y * ry};
    // A size near the largest float leaves the patches infinitely wide:
    // their corners would be infinite or NaN.
    if (!std::isfinite(patch_size.x) || !std::isfinite(patch_size.y))
        throw LandscapeError(where + ": \"size\" is too large for its patches");

    lod = landscape_flag(element, "lod");
    // Any finite threshold is taken; one below 0 draws every patch in front
    // of the camera at its coarsest level.
    if (lod)
        landscape_number(element, "lod_threshold", lod_threshold, where);

    // Children are taken in document order and unknown tags are ignored. When entries repeat, the
    // last texture of a channel wins, the first effect of a name wins, and scatter layers add up.
    for (const XMLNode* child : element.children_of(XMLNode::elements)) {
        const std::string& kind = child->name_text();
        if (kind == "texture")
            read_texture(*child, landscape_place(*child, file));
        else if (kind == "static_maps")
            read_static_maps(*child, file);
        else if (kind == "effects")
            read_effects(*child);
        else if (kind == "scatter")
            read_scatter(*child);
    }
}

// Makes a flat terrain without files: zeroed heights and a white colour map. The size and
// patch_resolution are used as they stand, so set them before the call; the spacing and patch size
// are derived from them here.
void LandscapeParameters::create_maps(std::uint32_t width, std::uint32_t height)
{
    // Any size the image manager can hold (ImageManager::image_bytes) is
    // made; a grid needs two points a side.
    if (width < 2 || height < 2)
        throw LandscapeError("a height map of " + std::to_string(width) + " x " + std::to_string(height) +
                             " pixels cannot be made");
    heightmap = script::idstring("heightmap");
    colormap = script::idstring("default");
    // Both names are freed before either image is made, so a second call can change the map size.
    dynamic_maps->remove(heightmap);
    dynamic_maps->remove(colormap);
    ImageManager::Image* heights =
        dynamic_maps->create_named_image(heightmap, {pixel_formats::a8r8g8b8, width, height});
    std::fill(heights->pixels.begin(), heights->pixels.end(), std::uint8_t(0));
    ImageManager::Image* colours =
        dynamic_maps->create_named_image(colormap, {pixel_formats::a8r8g8b8, width, height});
    std::fill(colours->pixels.begin(), colours->pixels.end(), std::uint8_t(0xff));
    heightmap_resolution = {float(width), float(height)};
    grid_spacing = {size.x / (heightmap_resolution.x - 1.0f), size.y / (heightmap_resolution.y - 1.0f)};
    patch_size = {grid_spacing.x * patch_resolution.x, grid_spacing.y * patch_resolution.y};
}

// All four attributes are required and an unknown channel throws, but an unknown type is simply
// loaded as a plain texture.
void LandscapeParameters::read_texture(const XMLNode& element, const std::string& where)
{
    for (const char* key : {"channel", "type", "file", "tiling"})
        if (!element.has_parameter(key))
            throw LandscapeError(where + ": the \"" + std::string(key) + "\" attribute is missing");
    const std::string channel = landscape_text(element, "channel");
    const auto& names = channel_names();
    const auto found = std::find(names.begin(), names.end(), channel);
    if (found == names.end())
        throw LandscapeError(where + ": \"" + channel + "\" is no texture channel");
    const auto slot = static_cast<std::size_t>(found - names.begin());
    const std::string type = landscape_text(element, "type");
    const int kind = type == "cubemap"     ? TextureLoader::cube
                     : type == "volumemap" ? TextureLoader::volume
                                           : TextureLoader::plain;
    channel_textures[slot] =
        textures->load_texture(script::idstring(landscape_text(element, "file")), true, kind, true);
    Vector2 tiling{0.0f, 0.0f};
    if (!element.read_parsed_parameter(tiling, "tiling"))
        tiling = {0.0f, 0.0f};
    // A zero (or unreadable) tiling leaves that axis untiled instead of
    // infinite.
    const auto inverse = [](float t) { return std::isfinite(t) && t != 0.0f ? 1.0f / t : 0.0f; };
    // Stores reciprocals with the second axis negated: a tiling of 8 and 4 becomes 0.125 and
    // -0.25. The third component stays 0.
    channel_tiling[slot] = {inverse(tiling.x), -inverse(tiling.y), 0.0f};
}

// Each map is stored under its file name exactly as written, without the folder lookup used for
// the height map's name. Entries that are not a map or have no file are skipped, but a named file
// that cannot be read throws.
void LandscapeParameters::read_static_maps(const XMLNode& element, const std::string& file)
{
    for (const XMLNode* child : element.children_of(XMLNode::elements)) {
        if (child->name_text() != "map" || !child->has_parameter("file"))
            continue;
        load_map(*static_maps, script::idstring(landscape_text(*child, "file")),
                 landscape_place(*child, file));
    }
}

// A name is taken only once a complete "crate" entry is stored, so an incomplete one does not
// block a later entry of the same name.
void LandscapeParameters::read_effects(const XMLNode& element)
{
    for (const XMLNode* child : element.children_of(XMLNode::elements)) {
        if (!child->has_parameter("name"))
            continue;
        const script::idstring name(landscape_text(*child, "name"));
        if (effects.count(name) != 0 || child->name_text() != "crate")
            continue;
        if (!child->has_parameter("heightmap") || !child->has_parameter("colormap"))
            continue;
        // The colour map comes first and the height map second; both are of the same type, so
        // swapping them would still compile.
        effects[name] = CrateEffect{script::idstring(landscape_text(*child, "colormap")),
                                    script::idstring(landscape_text(*child, "heightmap"))};
    }
}

// Without a map there is no layer. With one, the layer is added even if none of its palettes could
// be used.
void LandscapeParameters::read_scatter(const XMLNode& element)
{
    if (!element.has_parameter("map"))
        return;
    ScatterLayer layer;
    layer.map = script::idstring(landscape_text(element, "map"));
    for (const XMLNode* child : element.children_of(XMLNode::elements)) {
        if (child->name_text() != "palette")
            continue;
        std::int32_t start = 0, end = 0;
        if (!child->read_int_parameter(start, "start") || !child->read_int_parameter(end, "end"))
            continue;
        // A reversed range is accepted: start 200 and end 50 become 50 to 200. The swap comes
        // before the values are narrowed to bytes.
        if (start > end)
            std::swap(start, end);
        ScatterPalette palette;
        palette.start = static_cast<std::uint8_t>(start);
        palette.end = static_cast<std::uint8_t>(end);
        child->read_float_parameter(palette.density_scale_start, "density_scale_start");
        child->read_float_parameter(palette.density_scale_end, "density_scale_end");
        bool ok = std::isfinite(palette.density_scale_start) && std::isfinite(palette.density_scale_end);
        // One bad unit spoils its whole palette: ok turns false, the remaining units are passed
        // over and the palette is not added. Other palettes of the layer are unaffected.
        for (const XMLNode* unit_element : child->children_of(XMLNode::elements)) {
            if (!ok || unit_element->name_text() != "unit")
                continue;
            ScatterUnit unit;
            if (!unit_element->has_parameter("name") ||
                !unit_element->read_float_parameter(unit.density, "density") ||
                !std::isfinite(unit.density)) {
                ok = false;
                continue;
            }
            unit.name = script::idstring(landscape_text(*unit_element, "name"));
            float degrees = 0.0f;
            // The slope limit is kept as a cosine, which falls as the slope steepens: 60 degrees
            // gives a min_up of 0.5. The normal_clamp below stays an angle, so 30 degrees becomes
            // about 0.524 radians.
            if (unit_element->read_float_parameter(degrees, "max_slope"))
                unit.min_up = std::cos(degrees * landscape_degrees);
            if (unit_element->read_float_parameter(degrees, "normal_clamp"))
                unit.normal_clamp = degrees * landscape_degrees;
            unit_element->read_float_parameter(unit.radius, "radius");
            // Checked after the conversions, so an infinite max_slope is caught as well: its
            // cosine is NaN.
            if (!std::isfinite(unit.radius) || !std::isfinite(unit.min_up) ||
                !std::isfinite(unit.normal_clamp)) {
                ok = false;
                continue;
            }
            // Units of a palette that is later dropped count too, so this is an upper bound for
            // the radii kept in the layer, not always the exact largest.
            layer.max_radius = std::max(layer.max_radius, unit.radius);
            const std::string rotation =
                unit_element->has_parameter("rotation") ? landscape_text(*unit_element, "rotation") : "";
            // 1 stands for "random" and 2 for "align_to_gravity"; any other text, or none, gives
            // 0.
            unit.rotation = rotation == "random" ? 1u : rotation == "align_to_gravity" ? 2u : 0u;
            palette.units.push_back(unit);
        }
        if (ok)
            layer.palettes.push_back(std::move(palette));
    }
    scatter_layers.push_back(std::move(layer));
}

} // namespace tvx
