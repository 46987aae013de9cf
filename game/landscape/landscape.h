#pragma once
// The terrain scene object: a grid of patches over the height map, drawn
// with level-of-detail index lists, cratered by its landscape effects and
// sampled in place by the physics height field.
//
// The landscape keeps its own copy of the description (LandscapeManager),
// so one parsed description serves several landscapes. Patches are laid
// row by row from the top (highest y), patches_x to a row; patch (c, r)
// reads height-map pixel column c * res_x + i and image row r * res_y + j.
//
// Drawing: only the patches whose boxes reach into the current camera's
// view volume draw. With lod set, each patch in view takes the first level
// k whose error allows the patch's view depth (d <= (lod_errors[k] / 255 *
// max_height + min_height) * lod_threshold), less one; neighbouring levels
// are then brought to within one of each other (forwards, then backwards),
// and a patch stitches every side whose neighbour is coarser; patches out
// of view keep their levels. Without lod every patch draws level 0.
#include "landscape/landscape_parameters.h"
#include "landscape/patch_geometry.h"
#include "render/render_settings.h"
#include "render/renderable.h"
#include "scene/custom_shader_parameter_source.h"
#include "scene/landscape_interface.h"
#include "scene/object3d.h"
#include "scene/render_atom.h"
#include "script/script_bound.h"

#include <array>
#include <memory>
#include <utility>
#include <vector>

namespace tvx {

class Landscape;
class RenderDevice;
struct Plane;
struct RenderTemplate;

// The landscape's per-copy state: its parameters and the samplers that
// follow its height map. Scripts reach it as "<LandscapeManager>" (the
// landscape's member `manager`), with the members `reload_dynamic_maps`
// and `reload_static_maps`.
class LandscapeManager : public LandscapeParameters, public script::ScriptBound<LandscapeManager>
{
  public:
    static constexpr std::uint32_t script_class_id = 0x1990421d;
    static constexpr const char* script_class_name = "LandscapeManager";
    static void register_members(script::MemberTable& table);

    LandscapeManager(Landscape& landscape, const LandscapeParameters& parameters)
        : LandscapeParameters(parameters), landscape_(landscape)
    {}

    // Reads the height map and colour map files again (undoing craters of
    // shared maps; copied maps stay), re-uploads every patch and refills
    // the samplers that follow the height map. A map that cannot be read
    // again, or comes back at another size, keeps its current pixels.
    void reload_dynamic_maps();
    void reload_static_maps();

    std::vector<std::pair<LandscapeSampler*, std::uint32_t>> samplers;

  private:
    Landscape& landscape_;
};

// Scripts see a landscape as "<Landscape>": the members of every drawable
// node and `manager`.
class Landscape : public script::ScriptBound<Landscape, RenderableObject3D>,
                  public Renderable,
                  public LandscapeInterface
{
  public:
    static constexpr std::uint32_t landscape_type_id = 0x3631277b;
    static constexpr std::uint32_t script_class_id = landscape_type_id;
    static constexpr const char* script_class_name = "Landscape";
    static void register_members(script::MemberTable& table);

    class Patch;

    // Builds the landscape from a description (copied) at a transform.
    Landscape(const LandscapeParameters& parameters, const Matrix4& transform);
    ~Landscape() override;
    Landscape(const Landscape&) = delete;
    Landscape& operator=(const Landscape&) = delete;

    using ScriptBound::is_a;
    bool is_a(std::uint32_t id) const override
    {
        return id == landscape_type_id || RenderableObject3D::is_a(id);
    }
    std::uint32_t type_id() const override { return landscape_type_id; }
    Clonable* clone() const override { return nullptr; }

    void update() override;
    void render(RenderDevice& device) override;
    // The box of the whole terrain in its own frame.
    const BoundingVolume& bounding_volume() const override { return bounds_; }

    // LandscapeInterface.
    void refresh_patches() override;
    void register_sampler(LandscapeSampler& sampler, std::uint32_t flag) override;
    void unregister_sampler(const LandscapeSampler& sampler) override;
    bool play_landscape_effect(script::idstring effect, const Vector3& position, float depth) override;
    Vector2 size() const override { return manager_->size; }
    Vector2 heightmap_resolution() const override { return manager_->heightmap_resolution; }
    float min_height() const override { return manager_->min_height; }
    float max_height() const override { return manager_->max_height; }
    Vector3 position() const override { return world.translation(); }
    Vector2 world_to_pixel(const Vector3& point) const override;
    Vector3 pixel_to_world(float x, float y) const override;

    // The height at whole height-map coordinates (y from the bottom row),
    // clamped to the map.
    float sample(std::int32_t x, std::int32_t y) const;
    // The unit normal of the surface at height-map coordinates, in the
    // landscape's own frame.
    Vector3 normal_at(float x, float y) const;
    // Stamps a crater with a height-map point in image coordinates (y from
    // the top row) and a depth in height bytes.
    void apply_crater(const CrateEffect& effect, float x, float y, std::int32_t depth);

    LandscapeManager& manager() const { return *manager_; }
    const std::vector<std::unique_ptr<Patch>>& patches() const { return patches_; }
    Patch* patch(std::int32_t column, std::int32_t row) const;
    std::int32_t patches_x() const { return patches_x_; }
    std::int32_t patches_y() const { return patches_y_; }
    std::int32_t levels() const { return levels_; }
    // The list of a level and variant.
    CommonPatchIndices& index_list(std::int32_t level, std::int32_t variant) const
    {
        return *index_lists_[std::size_t(level * 16 + variant)];
    }
    CommonPatchGeometry& common_geometry() const { return *common_geometry_; }

    // Marks the patches whose boxes reach into the current camera's view
    // volume (all of them without a camera).
    void cull_patches();
    // Chooses the levels and variants of the patches in view for the
    // current camera; the others keep theirs.
    void choose_levels();

    // Called when the dynamic maps' pixels moved.
    void maps_changed();

  private:
    class CustomParameters;
    LandscapeImageView height_view() const;
    float sample_in(const LandscapeImageView& view, std::int32_t x, std::int32_t y) const;
    LandscapeImageView colour_view() const;
    void fill_sampler(LandscapeSampler& sampler) const;
    const RenderTemplate* find_template();

    std::unique_ptr<LandscapeManager> manager_;
    std::unique_ptr<CommonPatchGeometry> common_geometry_;
    std::vector<std::unique_ptr<CommonPatchIndices>> index_lists_;
    std::vector<std::unique_ptr<Patch>> patches_;
    std::unique_ptr<CustomParameters> custom_;
    std::int32_t patches_x_ = 0, patches_y_ = 0, levels_ = 0;
    BoundingVolume bounds_;
    mutable Matrix4 inverse_world_;
    mutable std::uint32_t inverse_version_ = ~0u;
    const RenderTemplate* render_template_ = nullptr;
    std::uint32_t template_revision_ = ~0u;
};

// A patch answers the transform and light facets: its world matrix, and
// the lights the culling picked for the landscape (no light list of its
// own, a black opaque diffuse colour).
class Landscape::Patch : public ShaderParameterSource, public TransformSP, public LightSP
{
  public:
    Patch(Landscape& landscape, std::int32_t column, std::int32_t row);

    TransformSP* transform() override { return this; }
    LightSP* light() override { return this; }
    const float* diffuse_color() const override;
    // The ambient colour of the global render settings, as materials answer.
    std::uint32_t ambient_colour() const override;
    Light* selected_light(std::uint32_t index, bool second) const override;
    Texture* texture(std::uint32_t slot) override;
    CustomSP* custom() override;
    const Matrix4& world_matrix() const override { return world_; }
    const Matrix4& view_matrix() const override;
    const Matrix4& projection_matrix() const override;

    // Bumps the unique geometry's version: the device fetches it again.
    void refresh() { ++unique_geometry.version; }
    void set_lod(std::int32_t level, std::int32_t variant);
    // Follows the landscape's world transform.
    void place();
    // Measures the height range and the level errors of a changed geometry
    // (the device produces it only after the draw is queued).
    void fit_bounds();
    std::int32_t level() const { return lod_state / 16; }
    std::int32_t variant() const { return lod_state % 16; }
    // The patch's centre in the landscape's frame.
    Vector3 local_position() const { return local_position_; }
    // Whether the patch's box (its fitted height range) reaches inside all
    // six planes of a view volume.
    bool inside(const Plane* volume);
    void render(RenderDevice& device, const RenderTemplate* render_template);

    UniquePatchGeometry unique_geometry;
    std::int32_t column, row;
    // Top, right, bottom, left; null at the grid's border.
    std::array<Patch*, 4> neighbours{};
    std::int32_t lod_state = 0;
    // Set by the last cull: drawn, and its level chosen, only while true.
    bool in_view = true;
    RenderAtom atom;
    // Height range of the patch, fitted to its geometry version.
    float min_z = 0.0f, max_z = 0.0f;
    std::uint32_t bounds_version = ~0u;

  private:
    Landscape& landscape_;
    Vector3 local_position_;
    Matrix4 world_;
};

} // namespace tvx
