/*
 * Draws a height map as a grid of patches, answers height, normal and coordinate queries on it,
 * and stamps craters into it. maps_changed() hands views of the map images to the patches and
 * registered samplers; a patch then rebuilds its geometry on demand in fit_bounds(). render()
 * culls, picks levels of detail and submits one atom per visible patch, all sharing one set of
 * index lists. Views and samplers point straight into the image pixels, so these must be changed
 * in place and the patches refreshed afterwards.
 */
#include "landscape/landscape.h"

#include "render/device/render_device.h"
#include "render/image/pixel_format.h"
#include "render/light_selection.h"
#include "render/render_facets.h"
#include "scene/camera.h"
#include "world/script_typed_value.h"

#include <algorithm>
#include <cmath>

namespace tvx {

// --- Shader variables --------------------------------------------------------------------

class Landscape::CustomParameters : public CustomSP
{
  public:
    explicit CustomParameters(const Landscape& landscape) : landscape_(landscape) {}

    std::uint32_t variable_kind(script::idstring name) const override
    {
        return slot(name) >= 0 ? kind_vector3 : kind_absent;
    }
    // Slots 0 and 1 are assembled in value_, so the returned reference holds only until the next
    // call for either of them. The others refer to the manager's own values.
    const Vector3& vector3_value(script::idstring name) const override
    {
        static const Vector3 zero{0.0f, 0.0f, 0.0f};
        const LandscapeParameters& p = landscape_.manager();
        switch (slot(name)) {
        case 0:
            value_ = {p.min_height, p.max_height, 0.0f};
            return value_;
        case 1:
            value_ = {p.grid_spacing.x, p.grid_spacing.y, 0.0f};
            return value_;
        case 2:
            return p.channel_tiling[0];
        case 3:
            return p.channel_tiling[1];
        case 4:
            return p.channel_tiling[4];
        default:
            return zero;
        }
    }

  private:
    static int slot(script::idstring name)
    {
        // The position in this list is the slot number that vector3_value() switches on, so the
        // order here and the cases there must change together, as must the loop bound.
        static const script::idstring names[] = {
            script::idstring("height"), script::idstring("grid_size"), script::idstring("diffuse_tiling"),
            script::idstring("diffuse_tiling_2"), script::idstring("bump_normal_tiling")};
        for (int i = 0; i < 5; ++i)
            if (names[i] == name)
                return i;
        return -1;
    }

    const Landscape& landscape_;
    mutable Vector3 value_;
};

// --- Manager -------------------------------------------------------------------------------

namespace {

// Reads a map file again as four-byte pixels; keeps the current image when
// the file is gone, cannot be read or changed its size.
void reload_landscape_map(ImageManager& maps, script::idstring name)
{
    // Images that were not loaded from a file have nothing to be read again from.
    ImageManager::Image* current = maps.find_named_image(name);
    if (current == nullptr || !current->from_file)
        return;
    // A file that went away would read as the checker picture.
    if (!landscape_map_file_exists(maps, name))
        return;
    // A separate manager does the loading, so that the image already held under this name is not
    // simply returned. It borrows the search settings to find the same file.
    ImageManager fresh;
    fresh.search_file_index = maps.search_file_index;
    fresh.preferred_directories = maps.preferred_directories;
    try {
        ImageManager::Image* image = fresh.load_image(name, pixel_formats::a8r8g8b8);
        // Views keep the width and height along with the pixel pointer, so an image of another
        // size cannot be swapped in beneath them.
        if (image->width == current->width && image->height == current->height &&
            image->pixels.size() == current->pixels.size())
            current->pixels = image->pixels;
    } catch (const std::exception&) {
    }
}

} // namespace

void LandscapeManager::reload_dynamic_maps()
{
    // The pixels are copied into the images in place, so that every view of
    // them (patches, samplers) stays valid.
    reload_landscape_map(*dynamic_maps, heightmap);
    // With one image serving as both maps, a second read would be wasted.
    if (colormap != heightmap)
        reload_landscape_map(*dynamic_maps, colormap);
    // Patches rebuild from the new pixels. Craters dug since the last load are gone wherever the
    // file was read.
    landscape_.maps_changed();
}

void LandscapeManager::reload_static_maps()
{
    std::vector<script::idstring> names;
    for (const auto& layer : scatter_layers)
        names.push_back(layer.map);
    for (const auto& [name, effect] : effects) {
        names.push_back(effect.heightmap);
        names.push_back(effect.colormap);
    }
    // No refresh follows, because apply_crater() looks its stamps up by name each time. A name
    // listed twice is just read twice.
    for (script::idstring name : names)
        reload_landscape_map(*static_maps, name);
}

// --- Landscape -----------------------------------------------------------------------------

Landscape::Landscape(const LandscapeParameters& parameters, const Matrix4& transform)
    : manager_(std::make_unique<LandscapeManager>(*this, parameters)),
      custom_(std::make_unique<CustomParameters>(*this))
{
    // The world matrix is set here as well, since the patches place themselves by it before the
    // first update().
    local = transform;
    world = transform;
    const LandscapeParameters& p = *manager_;
    const auto res_x = static_cast<std::int32_t>(p.patch_resolution.x);
    const auto res_y = static_cast<std::int32_t>(p.patch_resolution.y);
    // Patches take pointers to this geometry and to the index lists in their constructor, so both
    // must exist first. With 16 x 16 cells the loop below runs for steps 1, 2, 4 and 8: four
    // levels with 16 variants each, stored in the order level * 16 + variant.
    common_geometry_ = std::make_unique<CommonPatchGeometry>(p.patch_size, res_x, res_y);
    // Levels while the coarsest still has two cells on each side.
    for (std::int32_t step = 1; step <= std::min(res_x, res_y) / 2; step *= 2, ++levels_)
        for (std::int32_t variant = 0; variant < 16; ++variant)
            index_lists_.push_back(std::make_unique<CommonPatchIndices>(res_x, res_y, step, step, variant));
    const auto width = static_cast<std::int32_t>(p.heightmap_resolution.x);
    const auto height = static_cast<std::int32_t>(p.heightmap_resolution.y);
    // A height byte v stands for min_height + v / 255 * max_height.
    const Vector3 corner{p.size.x * 0.5f, p.size.y * 0.5f, p.min_height + std::max(p.max_height, 0.0f)};
    // A negative max_height makes the heights run down from min_height, so both ends are sorted.
    // min_height 10 and max_height -4 give z from 6 to 10.
    bounds_.min = {-corner.x, -corner.y, p.min_height + std::min(p.max_height, 0.0f)};
    bounds_.max = corner;
    bounds_.radius = std::sqrt(corner.x * corner.x + corner.y * corner.y + corner.z * corner.z);
    bounds_.flags = BoundingVolume::box_valid | BoundingVolume::sphere_valid;
    // Rounded up, so a partly filled patch covers the remainder: a width of 257 with 64 cells per
    // patch gives 5 columns.
    patches_x_ = (width + res_x - 1) / res_x;
    patches_y_ = (height + res_y - 1) / res_y;
    // Stored row by row, which is the order patch() computes its index from.
    for (std::int32_t row = 0; row < patches_y_; ++row)
        for (std::int32_t column = 0; column < patches_x_; ++column)
            patches_.push_back(std::make_unique<Patch>(*this, column, row));
    // A second pass, because a patch's neighbours to the right and below do not exist yet while it
    // is being made.
    for (std::int32_t row = 0; row < patches_y_; ++row)
        for (std::int32_t column = 0; column < patches_x_; ++column) {
            Patch& patch = *this->patch(column, row);
            // The order is row above, next column, row below, previous column, with null at the
            // border. choose_levels() uses the position in this list as the bit number of the edge
            // variant. `this->` is needed because the local name hides the method.
            patch.neighbours = {this->patch(column, row - 1), this->patch(column + 1, row),
                                this->patch(column, row + 1), this->patch(column - 1, row)};
        }
    maps_changed();
}

// Samplers are borrowed pointers that are written to here, so one that dies earlier must be
// unregistered first.
Landscape::~Landscape()
{
    // Samplers still registered stop reading this landscape's maps.
    for (auto& [sampler, flag] : manager_->samplers)
        *sampler = LandscapeSampler{};
}

Landscape::Patch* Landscape::patch(std::int32_t column, std::int32_t row) const
{
    if (column < 0 || row < 0 || column >= patches_x_ || row >= patches_y_)
        return nullptr;
    return patches_[std::size_t(row * patches_x_ + column)].get();
}

LandscapeImageView Landscape::height_view() const
{
    const ImageManager::Image* image = manager_->heightmap_image();
    // Four bytes per pixel are needed. A smaller or absent image gives an empty view, which
    // sample_in() reads as flat ground. Widening the width first keeps the product from
    // overflowing 32 bits.
    if (image == nullptr || image->pixels.size() < std::size_t(image->width) * image->height * 4)
        return {};
    return {image->pixels.data(), std::int32_t(image->width), std::int32_t(image->height)};
}

LandscapeImageView Landscape::colour_view() const
{
    const ImageManager::Image* image = manager_->colormap_image();
    if (image == nullptr || image->pixels.size() < std::size_t(image->width) * image->height * 4)
        return {};
    return {image->pixels.data(), std::int32_t(image->width), std::int32_t(image->height)};
}

void Landscape::maps_changed()
{
    const LandscapeImageView heights = height_view(), colours = colour_view();
    for (auto& patch : patches_) {
        patch->unique_geometry.heights = heights;
        patch->unique_geometry.colours = colours;
        patch->refresh();
    }
    // Samplers registered with another flag keep whatever they were given.
    for (auto& [sampler, flag] : manager_->samplers)
        if (flag == follow_height_map)
            fill_sampler(*sampler);
}

void Landscape::refresh_patches()
{
    for (auto& patch : patches_)
        patch->refresh();
}

void Landscape::fill_sampler(LandscapeSampler& sampler) const
{
    const ImageManager::Image* image = manager_->heightmap_image();
    // Cleared first, so that a missing map leaves an empty sampler rather than pointers to old
    // pixels.
    sampler = LandscapeSampler{};
    if (image == nullptr)
        return;
    // The sampler does not own the pixels; it stays usable only as long as the image keeps this
    // buffer.
    sampler.heights = image->pixels.data();
    sampler.height_bytes = image->pixels.size();
    sampler.element_size = 4;
    sampler.samples_per_row = std::int32_t(image->width);
    sampler.rows = std::int32_t(image->height);
    // Height is the first byte of a pixel, and offset and scale are those of sample_in(), so both
    // read the same heights.
    sampler.height_byte = 0;
    sampler.height_offset = manager_->min_height;
    sampler.height_scale = manager_->max_height;
}

void Landscape::register_sampler(LandscapeSampler& sampler, std::uint32_t flag)
{
    if (flag == follow_height_map)
        fill_sampler(sampler);
    // Registering twice makes two entries; unregister_sampler() removes both.
    manager_->samplers.emplace_back(&sampler, flag);
}

void Landscape::unregister_sampler(const LandscapeSampler& sampler)
{
    auto& list = manager_->samplers;
    list.erase(
        std::remove_if(list.begin(), list.end(), [&](const auto& entry) { return entry.first == &sampler; }),
        list.end());
}

void Landscape::update()
{
    // The base update may recompute the world matrix. Comparing versions avoids placing each patch
    // again while the landscape stands still.
    const std::uint32_t before = world_version;
    RenderableObject3D::update();
    if (world_version != before)
        for (auto& patch : patches_)
            patch->place();
}

float Landscape::sample(std::int32_t x, std::int32_t y) const
{
    return sample_in(height_view(), x, y);
}

float Landscape::sample_in(const LandscapeImageView& view, std::int32_t x, std::int32_t y) const
{
    if (view.pixels == nullptr)
        return manager_->min_height;
    // Clamping repeats the edge pixels, so callers may ask for ix + 1 and iy + 1 at the border
    // without a check.
    x = std::clamp(x, 0, view.width - 1);
    y = std::clamp(y, 0, view.height - 1);
    // Image rows run from the top while y runs upwards: in a map 4 pixels high, y = 0 reads row 3.
    const std::int32_t row = view.height - y - 1;
    const std::uint8_t byte = view.pixels[(std::size_t(row) * std::size_t(view.width) + std::size_t(x)) * 4];
    // The constant is 1/255. Byte 51 with max_height 100 and min_height 10 gives 0.2 * 100 + 10 =
    // 30.
    return float(byte) * 0.003921569f * manager_->max_height + manager_->min_height;
}

namespace {

// Whole part of a height-map coordinate, kept within reach of the map (NaN
// counts as 0).
std::int32_t landscape_cell(float v, std::int32_t limit)
{
    // Written as a negated comparison so that NaN fails it and ends up in cell 0.
    if (!(v > 0.0f))
        return 0;
    // Tested while still a float, because converting a value beyond the integer range is
    // undefined.
    if (v >= float(limit))
        return limit;
    return static_cast<std::int32_t>(v);
}

// The part of a coordinate beyond its cell: 0 off the map's edges.
float landscape_fraction(float v, std::int32_t cell, std::int32_t limit)
{
    if (!(v > 0.0f) || cell >= limit)
        return 0.0f;
    return std::clamp(v - float(cell), 0.0f, 1.0f);
}

} // namespace

Vector3 Landscape::pixel_to_world(float x, float y) const
{
    const LandscapeParameters& p = *manager_;
    const auto width = std::int32_t(p.heightmap_resolution.x),
               height = std::int32_t(p.heightmap_resolution.y);
    const std::int32_t ix = landscape_cell(x, width - 1), iy = landscape_cell(y, height - 1);
    const float fx = landscape_fraction(x, ix, width - 1), fy = landscape_fraction(y, iy, height - 1);
    float h;
    const LandscapeImageView view = height_view();
    // Exactly on a grid point one sample is enough.
    if (fx == 0.0f && fy == 0.0f) {
        h = sample_in(view, ix, iy);
    } else {
        const float h00 = sample_in(view, ix, iy), h10 = sample_in(view, ix + 1, iy),
                    h01 = sample_in(view, ix, iy + 1), h11 = sample_in(view, ix + 1, iy + 1);
        // Each cell is two triangles split along the diagonal from h00 to h11, and the height lies
        // on the plane of the one that holds the point. With h00 = 0, h01 = 4, h11 = 8, fx = 0.25
        // and fy = 0.5 the first branch gives -2 + 1 + 4 = 3.
        if (fx <= fy)
            h = (1.0f - fy) * (h00 - h01) + fx * (h11 - h01) + h01;
        else
            h = (1.0f - fx) * (h00 - h10) + fy * (h11 - h10) + h10;
    }
    // The landscape is centred on its local origin, hence the half size. Points off the map have
    // been moved to its edge by now.
    const Vector3 local_point{p.grid_spacing.x * (float(ix) + fx) - p.size.x * 0.5f,
                              p.grid_spacing.y * (float(iy) + fy) - p.size.y * 0.5f, h};
    return world.transform_point(local_point);
}

Vector2 Landscape::world_to_pixel(const Vector3& point) const
{
    // Inverting is costly, so the inverse is kept until the world matrix changes its version.
    if (inverse_version_ != world_version) {
        inverse_world_ = world;
        inverse_world_.invert();
        inverse_version_ = world_version;
    }
    const Vector3 l = inverse_world_.transform_point(point);
    const LandscapeParameters& p = *manager_;
    // Undoes the x and y steps of pixel_to_world() but does not clamp, so a point beside the
    // landscape yields coordinates off the map.
    return {(l.x + p.size.x * 0.5f) / p.grid_spacing.x, (l.y + p.size.y * 0.5f) / p.grid_spacing.y};
}

Vector3 Landscape::normal_at(float x, float y) const
{
    const LandscapeParameters& p = *manager_;
    const auto width = std::int32_t(p.heightmap_resolution.x),
               height = std::int32_t(p.heightmap_resolution.y);
    const std::int32_t ix = landscape_cell(x, width - 1), iy = landscape_cell(y, height - 1);
    const float fx = landscape_fraction(x, ix, width - 1), fy = landscape_fraction(y, iy, height - 1);
    const float sx = p.grid_spacing.x, sy = p.grid_spacing.y;
    const LandscapeImageView view = height_view();
    const float h00 = sample_in(view, ix, iy), h10 = sample_in(view, ix + 1, iy),
                h01 = sample_in(view, ix, iy + 1), h11 = sample_in(view, ix + 1, iy + 1);
    // This is the upward normal of the triangle that pixel_to_world() uses for the same point,
    // scaled by sx * sy to avoid divisions. With spacing 1 and a rise of 1 along x only, it is
    // (-1, 0, 1) before normalising. The result stays in the landscape's local space.
    Vector3 n = fy < fx ? Vector3{-(h10 - h00) * sy, (h10 - h11) * sx, sx * sy}
                        : Vector3{(h01 - h11) * sy, -(h01 - h00) * sx, sx * sy};
    const float length = std::sqrt(n.x * n.x + n.y * n.y + n.z * n.z);
    // Also true for NaN, so a caller gets a zero vector instead of an invalid normal.
    if (!(length >= 0.0001f))
        return {0.0f, 0.0f, 0.0f};
    return {n.x / length, n.y / length, n.z / length};
}

bool Landscape::play_landscape_effect(script::idstring effect, const Vector3& position, float depth)
{
    const auto found = manager_->effects.find(effect);
    if (found == manager_->effects.end())
        return false;
    const LandscapeParameters& p = *manager_;
    const Vector2 pixel = world_to_pixel(position);
    // Pixel coordinates count from the bottom and image rows from the top, so y is turned over: 0
    // on a map of height 256 becomes row 255.
    const float x = pixel.x, y = p.heightmap_resolution.y - pixel.y - 1.0f;
    // A flat height range (or a depth that is no number) digs nothing.
    const float range = p.max_height - p.min_height;
    const float bytes = range != 0.0f ? depth / range * 255.0f : 0.0f;
    // Limited before the cast, as an oversized float cannot be converted. The bound also keeps the
    // product with a stamp byte in apply_crater() within 32 bits.
    const std::int32_t depth_bytes =
        std::isfinite(bytes) ? static_cast<std::int32_t>(std::clamp(bytes, -65536.0f, 65536.0f)) : 0;
    apply_crater(found->second, x, y, depth_bytes);
    return true;
}

void Landscape::apply_crater(const CrateEffect& effect, float x, float y, std::int32_t depth)
{
    ImageManager::Image* heights = manager_->heightmap_image();
    ImageManager::Image* colours = manager_->colormap_image();
    const ImageManager::Image* stamp = manager_->static_maps->find_named_image(effect.heightmap);
    const ImageManager::Image* colour_stamp = manager_->static_maps->find_named_image(effect.colormap);
    const auto four_bytes = [](const ImageManager::Image* image) {
        return image != nullptr && image->pixels.size() >= std::size_t(image->width) * image->height * 4;
    };
    // Points that are no number, or far off the map, stamp nothing.
    if (!four_bytes(heights) || !four_bytes(stamp) || !(std::fabs(x) < 1e9f) || !(std::fabs(y) < 1e9f))
        return;
    const std::int64_t w = stamp->width, h = stamp->height;
    const std::int64_t width = heights->width, height = heights->height;
    // The stamp is centred on the point and its end is exclusive: 5 pixels wide at x = 10 covers 8
    // to 12.
    std::int64_t x0 = std::int64_t(x) - w / 2, y0 = std::int64_t(y) - h / 2;
    std::int64_t x1 = x0 + w, y1 = y0 + h;
    std::int64_t sx0 = 0, sy0 = 0;
    if (x0 >= width || x1 <= 0 || y0 >= height || y1 <= 0)
        return;
    // Cutting off the part left of the map moves the start within the stamp by the same amount, so
    // x0 = -3 begins at stamp column 3. The top edge works alike.
    if (x0 < 0) {
        sx0 = std::min(-x0, w);
        x0 = 0;
    }
    if (y0 < 0) {
        sy0 = std::min(-y0, h);
        y0 = 0;
    }
    x1 = std::min(x1, width);
    y1 = std::min(y1, height);
    // Colours are painted only if both colour images are usable and the colour map matches the
    // height map pixel for pixel. Otherwise just the heights change.
    const bool blend = four_bytes(colours) && colours->width == heights->width &&
                       colours->height == heights->height && four_bytes(colour_stamp);
    for (std::int64_t row = y0; row < y1; ++row) {
        const std::int64_t srow = sy0 + (row - y0);
        for (std::int64_t column = x0; column < x1; ++column) {
            const std::int64_t scolumn = sx0 + (column - x0);
            std::uint8_t* d = heights->pixels.data() + (row * width + column) * 4;
            const std::uint8_t* s = stamp->pixels.data() + (srow * w + scolumn) * 4;
            // Stamp byte 127 is neutral, lower ones dig and higher ones raise. With depth 64,
            // stamp byte 255 adds 64 and 0 takes off 64, as the shift rounds down. Byte 2 of the
            // same pixel is the floor that the height cannot fall below.
            const std::int32_t t = std::int32_t(d[0]) + ((std::int32_t(s[0]) - 127) * depth >> 7);
            // A raised height stops at the top byte instead of wrapping.
            d[0] = t > std::int32_t(d[2]) ? std::uint8_t(std::min(t, 255)) : d[2];
            d[3] = s[3];
            // The colour stamp may be smaller than the height stamp; pixels beyond it keep their
            // colour.
            if (!blend || srow >= std::int64_t(colour_stamp->height) ||
                scolumn >= std::int64_t(colour_stamp->width))
                continue;
            std::uint8_t* c = colours->pixels.data() + (row * width + column) * 4;
            const std::uint8_t* cs = colour_stamp->pixels.data() + (srow * colour_stamp->width + scolumn) * 4;
            const std::int32_t a = cs[3];
            // Mixes by the stamp's alpha, with a shift in place of a division by 255. Colour 200,
            // stamp 100 and alpha 128 give 38200 >> 8 = 149.
            for (int k = 0; k < 3; ++k)
                c[k] = std::uint8_t((std::int32_t(c[k]) * (255 - a) + std::int32_t(cs[k]) * a) >> 8);
            c[3] = 0;
        }
    }
    const LandscapeParameters& p = *manager_;
    const auto res_x = std::int64_t(p.patch_resolution.x), res_y = std::int64_t(p.patch_resolution.y);
    // Only patches near the stamp are rebuilt. The last index is rounded up and inclusive, then
    // held inside the grid: with 64 cells per patch and x1 = 40, columns 0 and 1 are refreshed.
    const std::int64_t c0 = x0 / res_x, r0 = y0 / res_y;
    const std::int64_t c1 = std::min<std::int64_t>((x1 + res_x - 1) / res_x, patches_x_ - 1);
    const std::int64_t r1 = std::min<std::int64_t>((y1 + res_y - 1) / res_y, patches_y_ - 1);
    for (std::int64_t row = r0; row <= r1; ++row)
        for (std::int64_t column = c0; column <= c1; ++column)
            patch(std::int32_t(column), std::int32_t(row))->refresh();
}

// --- Levels of detail ----------------------------------------------------------------------

void Landscape::choose_levels()
{
    const LandscapeParameters& p = *manager_;
    for (auto& patch : patches_) {
        if (!patch->in_view)
            continue;
        // Makes sure the level errors belong to the current heights. Without a camera, culling has
        // not done this.
        patch->fit_bounds();
        const float d = view_depth_of(patch->world_matrix().translation());
        // Finds the first level whose limit reaches the distance and takes the one before it. With
        // limits of 50, 100 and 200, a distance of 120 stops at k = 2 and gives level 1. If no
        // limit reaches that far, the coarsest level is used.
        std::int32_t k = 0;
        for (; k < levels_; ++k) {
            const float error = float(patch->unique_geometry.lod_errors[std::size_t(k)]) * 0.003921569f;
            if (d <= (error * p.max_height + p.min_height) * p.lod_threshold)
                break;
        }
        patch->set_lod(std::max(k - 1, 0), 0);
    }
    // Brings neighbours to within one level of each other by refining the coarser one: levels 0
    // and 3 become 0 and 1. The variant is left at 0 here, since it depends on the final levels.
    const auto settle = [](Patch& patch) {
        if (!patch.in_view)
            return;
        for (Patch* neighbour : patch.neighbours) {
            if (neighbour == nullptr || neighbour->level() == patch.level())
                continue;
            Patch& finer = neighbour->level() < patch.level() ? *neighbour : patch;
            Patch& coarser = &finer == &patch ? *neighbour : patch;
            coarser.set_lod(finer.level() + 1, 0);
        }
    };
    for (auto& patch : patches_)
        settle(*patch);
    // Refining a patch can open a new gap to one already visited, so a pass in the opposite order
    // carries the change back.
    for (auto it = patches_.rbegin(); it != patches_.rend(); ++it)
        settle(**it);
    for (auto& patch : patches_) {
        if (!patch->in_view)
            continue;
        // One bit for each side whose neighbour is coarser, so that the finer patch can adapt that
        // edge and leave no crack. Coarser neighbours at sides 1 and 3 give 2 + 8 = 10.
        std::int32_t variant = 0;
        for (int side = 0; side < 4; ++side)
            if (patch->neighbours[std::size_t(side)] != nullptr &&
                patch->neighbours[std::size_t(side)]->level() > patch->level())
                variant |= 1 << side;
        patch->set_lod(patch->level(), variant);
    }
}

const RenderTemplate* Landscape::find_template()
{
    const std::uint32_t revision = render_template_revision();
    // The lookup by name is repeated only when the templates have changed, or on each call while
    // none has been found.
    if (revision != template_revision_ || render_template_ == nullptr) {
        const std::string name = manager_->render_template == script::idstring()
                                     ? std::string("Landscape")
                                     : manager_->render_template.str();
        render_template_ = find_render_template(name.c_str());
        template_revision_ = revision;
    }
    return render_template_;
}

void Landscape::cull_patches()
{
    const Camera* camera = current_camera();
    // With no current camera nothing is culled.
    for (auto& patch : patches_)
        patch->in_view = camera == nullptr || patch->inside(camera->view_volume);
}

void Landscape::render(RenderDevice& device)
{
    if (!visible)
        return;
    // Culling comes first because choose_levels() skips patches out of view. With `lod` off,
    // patches stay at the level they have.
    cull_patches();
    if (manager_->lod)
        choose_levels();
    const RenderTemplate* render_template = find_template();
    for (auto& patch : patches_)
        if (patch->in_view)
            patch->render(device, render_template);
}

// --- Patch ---------------------------------------------------------------------------------

Landscape::Patch::Patch(Landscape& landscape, std::int32_t column_, std::int32_t row_)
    : unique_geometry(column_, row_, std::int32_t(landscape.manager().patch_resolution.x),
                      std::int32_t(landscape.manager().patch_resolution.y), landscape.levels()),
      column(column_), row(row_), landscape_(landscape)
{
    const LandscapeParameters& p = landscape.manager();
    // The centre of the patch, with row 0 on the +y side because image rows start at the top. For
    // size 100 and patch size 25, the first patch lies at (-37.5, 37.5).
    local_position_ = {-p.size.x * 0.5f + float(column) * p.patch_size.x + p.patch_size.x * 0.5f,
                       p.size.y * 0.5f - float(row) * p.patch_size.y - p.patch_size.y * 0.5f, 0.0f};
    atom.primitive_kind = CommonPatchIndices::triangle_strip;
    atom.layer = render_layer::solids;
    atom.geometry = {&landscape.common_geometry(), &unique_geometry};
    // The atom points back into this patch, so a patch must not move in memory; the landscape
    // holds each one through a unique_ptr.
    atom.parameters = this;
    atom.name = script::idstring("LandscapePatch");
    atom.vertex_count = unique_geometry.vertex_count();
    set_lod(0, 0);
    place();
}

void Landscape::Patch::set_lod(std::int32_t level, std::int32_t variant)
{
    level = std::clamp(level, 0, std::max(landscape_.levels() - 1, 0));
    // The low four bits hold the variant and the rest the level: level 2 with variant 5 is 37.
    lod_state = level * 16 + variant;
    // A patch with fewer than two cells on a side has no levels and thus no index list to select.
    if (landscape_.levels() == 0)
        return;
    CommonPatchIndices& list = landscape_.index_list(level, variant);
    atom.index_producer = &list;
    // A strip of n indices draws n - 2 triangles; shorter lists count as none.
    atom.primitive_count = list.draw_count() >= 2 ? list.draw_count() - 2 : 0;
}

void Landscape::Patch::place()
{
    // Rotation and scale come from the landscape, and only the translation is the patch's own.
    world_ = landscape_.world;
    world_.set_translation(landscape_.world.transform_point(local_position_));
}

bool Landscape::Patch::inside(const Plane* volume)
{
    fit_bounds();
    const LandscapeParameters& p = landscape_.manager();
    const Matrix4& w = landscape_.world;
    // The middle of the patch's box. Its height comes from the actual heights, so fit_bounds() has
    // to run before this.
    const Vector3 centre = w.transform_point(local_position_ + Vector3{0.0f, 0.0f, (min_z + max_z) * 0.5f});
    const float hx = p.patch_size.x * 0.5f, hy = p.patch_size.y * 0.5f, hz = (max_z - min_z) * 0.5f;
    const Vector3 ax = w.row(0), ay = w.row(1), az = w.row(2);
    for (int k = 0; k < Camera::plane_count; ++k) {
        const Plane& plane = volume[k];
        const Vector3& n = plane.normal;
        // How far the box extends along the plane's normal. Using the world axes as they are takes
        // in rotation and scale.
        const float reach = std::fabs(n.dot(ax)) * hx + std::fabs(n.dot(ay)) * hy + std::fabs(n.dot(az)) * hz;
        // Normals point into the view. With a reach of 10, a centre 12 behind a plane puts the
        // whole box outside, while one 8 behind still counts as visible. A box beyond a corner of
        // the view may pass, which costs only drawing time.
        if ((centre - plane.point).dot(n) + reach < 0.0f)
            return false;
    }
    return true;
}

void Landscape::Patch::fit_bounds()
{
    // Several callers per frame ask for this, and the geometry is rebuilt only when its version
    // has moved on.
    if (bounds_version == unique_geometry.version)
        return;
    const LandscapeParameters& p = landscape_.manager();
    unique_geometry.produce_from(unique_geometry.heights, unique_geometry.colours, nullptr);
    min_z = float(unique_geometry.min_height_byte) * 0.003921569f * p.max_height + p.min_height;
    max_z = float(unique_geometry.max_height_byte) * 0.003921569f * p.max_height + p.min_height;
    // Read after the rebuild, so the version stored is the one the bounds belong to.
    bounds_version = unique_geometry.version;
}

const float* Landscape::Patch::diffuse_color() const
{
    static const float black[4] = {0.0f, 0.0f, 0.0f, 1.0f};
    return black;
}

std::uint32_t Landscape::Patch::ambient_colour() const
{
    const RenderSettings* settings = RenderSettings::global();
    return settings != nullptr ? settings->ambient : 0;
}

Light* Landscape::Patch::selected_light(std::uint32_t index, bool second) const
{
    // The landscape's render_word holds the address of its light selection, or 0 for none, so all
    // patches are lit by the same lights.
    const auto* selection = reinterpret_cast<const LightSelection*>(landscape_.render_word);
    return selection != nullptr ? selection->selected_light(index, second) : nullptr;
}

Texture* Landscape::Patch::texture(std::uint32_t slot)
{
    return slot < LandscapeParameters::channel_count ? landscape_.manager().channel_textures[slot] : nullptr;
}

CustomSP* Landscape::Patch::custom()
{
    return landscape_.custom_.get();
}

const Matrix4& Landscape::Patch::view_matrix() const
{
    return current_view_matrix();
}

const Matrix4& Landscape::Patch::projection_matrix() const
{
    return current_projection_matrix();
}

void Landscape::Patch::render(RenderDevice& device, const RenderTemplate* render_template)
{
    // Needed here too, because with no camera and `lod` off nothing before this has brought the
    // geometry up to date.
    fit_bounds();
    atom.sort_depth = view_depth_of(world_.translation());
    atom.render_template = render_template;
    device.submit_atom_indexed(atom);
}

// --- Script members ------------------------------------------------------------------------

namespace {
// Carries the type name for the typed script value as a template argument.
struct LandscapeManagerSignature
{
    static constexpr const char* text = "LandscapeManager";
};
} // namespace

void Landscape::register_members(script::MemberTable& table)
{
    RenderableObject3D::register_members(table);
    // Scripts get a pointer to the manager, which the landscape owns. The cast picks the base
    // class before the pointer is wrapped.
    script::add_member(table, "manager", [](Landscape& landscape) {
        return TypedScriptValue<LandscapeManagerSignature>(
            script::ScriptValue(static_cast<script::LibraryHelper*>(&landscape.manager())));
    });
}

void LandscapeManager::register_members(script::MemberTable& table)
{
    script::add_member(table, "reload_dynamic_maps", &LandscapeManager::reload_dynamic_maps);
    script::add_member(table, "reload_static_maps", &LandscapeManager::reload_static_maps);
}

} // namespace tvx
