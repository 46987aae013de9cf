#include "lightmaps/patch_placement.h"

#include "lightmaps/energy_file.h"
#include "lightmaps/radiosity_generator.h"
#include "render/device/render_device.h"
#include "render/geometry_accessor.h"
#include "render/line_object.h"
#include "render/model.h"
#include "render/render_settings.h"
#include "render/render_system.h"
#include "render/renderable.h"
#include "scene/producers.h"
#include "scene/render_atom.h"
#include "scene/render_targets.h"
#include "utility/math/matrix4.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <vector>

namespace tvx::lightmaps {

namespace {

float clamp_unit(float value)
{
    return std::clamp(value, 0.0f, 1.0f);
}

float frac(float value)
{
    return value - std::floor(value);
}

// A coordinate's place in the grid: its clamped value wrapped into [0, 1),
// except that a coordinate at (or beyond) the lightmap's far edge stays on
// the last texel instead of wrapping round to the first.
float grid_position(float value)
{
    const float clamped = clamp_unit(value);
    if (clamped >= 1.0f)
        return std::nextafter(1.0f, 0.0f);
    return frac(clamped);
}

// The texel index of a grid position in [0, 1), kept inside the mask even
// for values that are not finite.
std::uint32_t mask_index(float position, std::uint32_t side)
{
    const float scaled = std::floor(frac(position) * float(side - 1));
    if (!(scaled >= 0.0f))
        return 0;
    return std::min(std::uint32_t(std::min(scaled, 4294967040.0f)), side - 1);
}

bool mask_texel_set(const ImageManager::Image& mask, std::uint32_t x, std::uint32_t y)
{
    std::uint32_t word;
    std::memcpy(&word, mask.pixels.data() + (std::size_t(y) * mask.width + x) * 4, 4);
    return word != 0;
}

} // namespace

bool place_in_grid(const float (&uv)[3][2], float width, float height, int pass,
                   const ImageManager::Image& coverage_mask, GridTriangle& out)
{
    float c[3][2];
    for (int k = 0; k < 3; ++k) {
        c[k][0] = grid_position(uv[k][0]);
        c[k][1] = grid_position(-uv[k][1]);
    }
    if (pass > 0) {
        const float dx = std::max({c[0][0], c[1][0], c[2][0]}) - std::min({c[0][0], c[1][0], c[2][0]});
        const float dy = std::max({c[0][1], c[1][1], c[2][1]}) - std::min({c[0][1], c[1][1], c[2][1]});
        float sx = 1.0f, sy = 1.0f;
        // A direction without extent stays as it is: there is nothing to
        // scale, and dividing by it would make the corners meaningless.
        if (dx > 0.0f && int(std::floor(dx * width)) < pass)
            sx = float(pass) / width / dx;
        if (dy > 0.0f && int(std::floor(dy * height)) < pass)
            sy = float(pass) / height / dy;
        if (sx == 1.0f && sy == 1.0f)
            return false;
        const float mx = (c[0][0] + c[1][0] + c[2][0]) * 0.33333334f;
        const float my = (c[0][1] + c[1][1] + c[2][1]) * 0.33333334f;
        for (auto& corner : c) {
            corner[0] = (corner[0] - mx) * sx + mx;
            corner[1] = (corner[1] - my) * sy + my;
        }
        if (coverage_mask.width > 0 && coverage_mask.height > 0)
            for (const auto& corner : c)
                if (mask_texel_set(coverage_mask, mask_index(corner[0], coverage_mask.width),
                                   mask_index(-corner[1], coverage_mask.height)))
                    return false;
    }
    for (int k = 0; k < 3; ++k) {
        out.clip[k][0] = 2.0f * c[k][0] - 1.0f;
        out.clip[k][1] = 2.0f * c[k][1] - 1.0f;
        out.clip[k][2] = 0.0f;
    }
    return true;
}

void build_coverage_mask(const ImageManager::Image& positions, ImageManager::Image& coverage_mask)
{
    const std::uint32_t w = positions.width, h = positions.height;
    if (positions.format != energy_pixel_format || coverage_mask.width != w || coverage_mask.height != h ||
        ImageManager::bytes_per_pixel(coverage_mask.format) != 4 ||
        positions.pixels.size() != std::size_t(w) * h * energy_texel_bytes ||
        coverage_mask.pixels.size() != std::size_t(w) * h * 4)
        throw std::invalid_argument("The coverage mask needs a position image and a 4-byte mask of one size");
    std::vector<std::uint8_t> covered(std::size_t(w) * h, 0);
    for (std::size_t i = 0; i < covered.size(); ++i) {
        float p[3];
        std::memcpy(p, positions.pixels.data() + i * energy_texel_bytes, sizeof p);
        covered[i] = p[0] != 0.0f || p[1] != 0.0f || p[2] != 0.0f;
    }
    for (std::uint32_t y = 0; y < h; ++y)
        for (std::uint32_t x = 0; x < w; ++x) {
            const auto at = [&](std::uint32_t cx, std::uint32_t cy) {
                return covered[std::size_t(cy) * w + cx];
            };
            const bool set = at(x, y) || at(x > 0 ? x - 1 : x, y) || at(x + 1 < w ? x + 1 : x, y) ||
                             at(x, y > 0 ? y - 1 : y) || at(x, y + 1 < h ? y + 1 : y);
            const std::uint32_t word = set ? 0xFFFFFFFFu : 0u;
            std::memcpy(coverage_mask.pixels.data() + (std::size_t(y) * w + x) * 4, &word, 4);
        }
}

} // namespace tvx::lightmaps

// Placing a baked model's patches on the GPU: its triangles drawn flat into
// lightmap space with the template "find_patch_locations", which writes the
// interpolated world position into colour target 0 and the world normal into
// colour target 1; both targets read back give one patch per covered texel.

namespace tvx::lightmaps {

namespace {

constexpr std::uint32_t placement_float_format = energy_pixel_format;
constexpr std::uint32_t placement_depth_format = 19;
constexpr std::uint32_t placement_clear_all = 7;
constexpr std::uint32_t placement_three_floats = 3;
constexpr std::uint32_t placement_triangle_list = 3;

// One triangle drawn from its record: clip-space positions (used as they
// are), world positions as the first texture coordinates and world normals.
// The one drawable is refilled before every draw, which the device's
// immediate drawing makes safe.
class MeshTriangle : public Renderable
{
  public:
    // The record: clip positions, world positions, world normals of the
    // three vertices.
    static constexpr int record_floats = 27;

    class Geometry : public GeometryProducer
    {
      public:
        explicit Geometry(MeshTriangle* owner) : owner_(owner) {}
        // Produced again at every draw.
        std::uint32_t usage() const override { return producer_usage::dynamic_data; }
        void description(ChannelList& channels, std::uint32_t& vertex_count) const override
        {
            channels = {{placement_three_floats, vertex_channel::position},
                        {placement_three_floats, vertex_channel::texcoord0},
                        {placement_three_floats, vertex_channel::normal}};
            vertex_count = 3;
        }
        void produce(std::uint8_t* destination, std::uint32_t, std::uint32_t) override
        {
            const float* record = owner_->record;
            for (int k = 0; k < 3; ++k) {
                std::memcpy(destination + 36 * k, record + 3 * k, 12);
                std::memcpy(destination + 36 * k + 12, record + 9 + 3 * k, 12);
                std::memcpy(destination + 36 * k + 24, record + 18 + 3 * k, 12);
            }
        }

      private:
        MeshTriangle* owner_;
    };

    // Identity transforms, so that the clip positions reach the rasteriser
    // unchanged; nothing else.
    class ShaderParameters : public ShaderParameterSource, public RasterizerSP, public TransformSP
    {
      public:
        RasterizerSP* rasterizer() override { return this; }
        TransformSP* transform() override { return this; }
        const Matrix4& world_matrix() const override { return Matrix4::identity(); }
        const Matrix4& view_matrix() const override { return Matrix4::identity(); }
        const Matrix4& projection_matrix() const override { return Matrix4::identity(); }
    };

    explicit MeshTriangle(script::idstring template_name) : template_name_(template_name)
    {
        atom.layer = render_layer::solids;
        atom.parameters = &parameters_;
        atom.geometry = {&geometry_};
        atom.primitive_kind = placement_triangle_list;
        atom.primitive_count = 1;
    }
    ~MeshTriangle() override
    {
        // The atom goes before the producer and parameters it names.
        atom = RenderAtom{};
    }
    MeshTriangle(const MeshTriangle&) = delete;
    MeshTriangle& operator=(const MeshTriangle&) = delete;

    // The template is looked up at every draw: none while the render system
    // has no template of that name, and the atom is then not drawn.
    void render(RenderDevice& device) override
    {
        const RenderSystem* system = RenderSystem::instance_or_null();
        atom.render_template = system != nullptr ? system->find_template(template_name_) : nullptr;
        device.submit_atom(atom);
    }

    float record[record_floats] = {};
    RenderAtom atom;

  private:
    Geometry geometry_{this};
    ShaderParameters parameters_;
    script::idstring template_name_;
};

Vector3 read_vector3(const ChannelRecord& channel, std::uint32_t vertex)
{
    float v[3];
    std::memcpy(v, channel.element(vertex), sizeof v);
    return {v[0], v[1], v[2]};
}

// A channel of at least `floats` floats per vertex.
bool has_floats(const ChannelRecord& channel, std::uint32_t floats)
{
    return channel.present && channel.base != nullptr && element_size(channel.type) >= 4 * floats &&
           (channel.type == 2 || channel.type == 3 || channel.type == 4);
}

// Binds the placement's targets for the life of the object; every target is
// unbound and dropped by the device before it goes.
struct PlacementTargets
{
    PlacementTargets(RenderDevice& device, std::uint32_t width, std::uint32_t height)
        : device(device), positions(placement_float_format, width, height),
          normals(placement_float_format, width, height), depth(placement_depth_format, width, height)
    {
        positions.disable_clear = true;
        normals.disable_clear = true;
        device.set_depth_buffer(&depth);
        device.set_render_target(0, &positions);
        device.set_render_target(1, &normals);
    }
    ~PlacementTargets()
    {
        device.set_render_target(0, nullptr);
        device.set_render_target(1, nullptr);
        device.set_depth_buffer(nullptr);
        device.forget_texture(&positions);
        device.forget_texture(&normals);
        device.forget_texture(&depth);
    }
    PlacementTargets(const PlacementTargets&) = delete;
    PlacementTargets& operator=(const PlacementTargets&) = delete;

    RenderDevice& device;
    SimpleRenderTarget positions;
    SimpleRenderTarget normals;
    SimpleRenderTarget depth;
};

// Images of the image manager that go with the object.
struct ScopedImage
{
    ScopedImage(ImageManager& images, std::uint32_t format, std::uint32_t width, std::uint32_t height)
        : images(images), image(images.create_image({format, width, height}))
    {
        std::fill(image->pixels.begin(), image->pixels.end(), std::uint8_t(0));
    }
    ~ScopedImage() { images.destroy_image(image); }
    ScopedImage(const ScopedImage&) = delete;
    ScopedImage& operator=(const ScopedImage&) = delete;

    ImageManager& images;
    ImageManager::Image* image;
};

} // namespace

bool RadiosityGenerator::find_patch_locations(BakedModel& baked, const Vector2& grid)
{
    RenderDevice* const drawing = bake_device();
    Model* const model = baked.model.get();
    // Texture-coordinate sets 0 to 7 (vertex channels 7 to 14).
    if (drawing == nullptr || model == nullptr || model->atoms.empty() || model->atoms[0].geometry.empty() ||
        model->atoms[0].geometry[0] == nullptr || baked.coordinate_set < 0 || baked.coordinate_set > 7)
        return false;
    // A super-sampled grid is twice the lightmap's side.
    const float largest_grid = float(2 * largest_lightmap_side());
    if (!(grid.x >= 1.0f && grid.y >= 1.0f && grid.x <= largest_grid && grid.y <= largest_grid))
        return false;
    const auto w = std::uint32_t(grid.x), h = std::uint32_t(grid.y);
    RenderDevice& d = *drawing;

    // 1. The mesh view of the first atom and the channels placement reads.
    GeometryAccessor* view =
        d.shared_geometry_accessor(model->atoms[0].geometry[0], model->atoms[0].index_producer);
    if (view == nullptr)
        return false;
    const std::uint32_t lightmap_channel = vertex_channel::texcoord0 + std::uint32_t(baked.coordinate_set);
    view->has_channel(vertex_channel::normal);
    const ChannelRecord lightmap = view->channels().find_channel(lightmap_channel);
    const ChannelRecord positions = view->channels().find_channel(vertex_channel::position);
    if (!has_floats(lightmap, 2) || !has_floats(positions, 3))
        return false;
    view->add_reference();
    if (baked.mesh_view != nullptr)
        baked.mesh_view->release();
    baked.mesh_view = view;
    baked.positions = positions;
    baked.normals = view->channels().find_channel(vertex_channel::normal);
    baked.lightmap_coordinates = lightmap;
    const GeometryAccessor::IndexData index_data = view->index_data();
    baked.index_count = index_data.indices != nullptr ? index_data.count : 0;
    baked.indices = index_data.indices;
    const bool with_normals = has_floats(baked.normals, 3);
    const std::uint32_t vertex_count = std::min({view->vertex_count(), positions.count, lightmap.count,
                                                 with_normals ? baked.normals.count : view->vertex_count()});

    // 2. Drawing set-up.
    const std::size_t start = patches.size();
    {
        MeshTriangle triangle(script::idstring("find_patch_locations"));
        PlacementTargets targets(d, w, h);
        ScopedImage read_positions(images, placement_float_format, w, h);
        const float saved_viewport[4] = {
            d.viewport() ? d.viewport()[0] : 0.0f, d.viewport() ? d.viewport()[1] : 0.0f,
            d.viewport() ? d.viewport()[2] : 1.0f, d.viewport() ? d.viewport()[3] : 1.0f};
        const std::uint32_t saved_clear = d.clear_colour();
        d.set_clear_colour(0);
        d.set_viewport(0.0f, 0.0f, 1.0f, 1.0f);
        d.clear(placement_clear_all);
        const bool saved_immediate = d.immediate_mode();
        d.set_immediate_mode(true);
        d.begin_scene();
        {
            ScopedImage mask(images, pixel_formats::a8r8g8b8, w, h);
            // 3. Texel centres: coordinates shifted by half a texel.
            const float hx = -(0.5f / float(w)), hy = -(0.5f / float(h));
            const std::uint32_t triangles = baked.index_count / 3;
            const Matrix4& world = model->world;
            // 4. Pass 0 draws every triangle; passes 1 to 3 widen slivers.
            for (int pass = 0; pass < 4; ++pass) {
                for (std::uint32_t t = 0; t < triangles; ++t) {
                    const std::uint16_t* corner = baked.indices + 3 * std::size_t(t);
                    if (corner[0] >= vertex_count || corner[1] >= vertex_count || corner[2] >= vertex_count)
                        continue;
                    float uv[3][2];
                    for (int k = 0; k < 3; ++k) {
                        std::memcpy(uv[k], lightmap.element(corner[k]), 8);
                        uv[k][0] += hx;
                        uv[k][1] += hy;
                    }
                    GridTriangle placed;
                    if (!place_in_grid(uv, float(w), float(h), pass, *mask.image, placed))
                        continue;
                    for (int k = 0; k < 3; ++k) {
                        const Vector3 p = world.transform_point(read_vector3(positions, corner[k]));
                        const Vector3 n =
                            with_normals ? world.transform_direction(read_vector3(baked.normals, corner[k]))
                                         : Vector3{};
                        std::memcpy(triangle.record + 3 * k, placed.clip[k], 12);
                        const float world_position[3] = {p.x, p.y, p.z};
                        const float world_normal[3] = {n.x, n.y, n.z};
                        std::memcpy(triangle.record + 9 + 3 * k, world_position, 12);
                        std::memcpy(triangle.record + 18 + 3 * k, world_normal, 12);
                    }
                    triangle.render(d);
                }
                if (pass == 0 &&
                    d.read_target_pixels(read_positions.image->pixels.data(), &targets.positions))
                    build_coverage_mask(*read_positions.image, *mask.image);
            }
        }
        // 5. Finish drawing.
        d.end_scene();
        d.set_immediate_mode(saved_immediate);
        d.set_clear_colour(saved_clear);
        d.set_viewport(saved_viewport[0], saved_viewport[1], saved_viewport[2], saved_viewport[3]);

        // 6. Read back both targets; 7. one patch per covered texel.
        ScopedImage read_normals(images, placement_float_format, w, h);
        if (!d.read_target_pixels(read_positions.image->pixels.data(), &targets.positions) ||
            !d.read_target_pixels(read_normals.image->pixels.data(), &targets.normals))
            return false;
        if (!add_patches(*read_positions.image, *read_normals.image, baked))
            return false;
    }
    if (show_sample_points)
        if (LineObject3D* lines = global_line_object(2))
            for (std::size_t i = start; i < patches.size(); ++i) {
                const Patch& patch = patches[i];
                lines->add_line(patch.position, patch.position + patch.normal * 10.0f, 0xFFFFFFFFu);
            }
    return patches.size() > start;
}

} // namespace tvx::lightmaps
