// Drawers of dormant mass units: renderable nodes that draw every record of
// their draw list in one go. The type refills the list before each render;
// the list only points at records (the type's band records, or the records
// embedded in its live-unit entries) that stay put for the frame.
//
// Drawer: the draw list and the distance settings of a drawer element:
//   draw_on_unit (false), start_draw (1000), full_draw (1100),
//   max_distance (1e20), fade_in_at (= max_distance).
// BillboardDrawer: one camera-facing quad per record showing the atlas cell
//   of the view that faces the camera best (see the .cpp for the layout).
// ModelDrawer: one copy of a model object of the type per record.
//
// A billboard's texture file is not checked: a name without a file draws as
// the image parser's stand-in. A model drawer that finds no model to copy
// draws nothing and reports that once through its reporter.
#pragma once

#include "mass_units/mass_unit_bands.h"
#include "render/render_facets.h"
#include "render/render_settings.h"
#include "render/renderable.h"
#include "scene/object3d.h"
#include "scene/producers.h"
#include "scene/render_atom.h"
#include "script/script_value.h"
#include "utility/math/vector2.h"

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace tvx {

class ImageParser;
class RenderDevice;
class RenderSettings;
class SimpleTexture;
class Texture;
class XMLNode;
class World;
class Unit;
class Model;
struct RenderTemplate;

class Drawer : public RenderableObject3D, public Renderable
{
  public:
    Drawer() = default;
    Drawer(const Drawer&) = delete;
    Drawer& operator=(const Drawer&) = delete;
    ~Drawer() override = default;

    using RenderableObject3D::is_a;
    bool is_a(std::uint32_t id) const override { return RenderableObject3D::is_a(id); }
    std::uint32_t type_id() const override { return RenderableObject3D::type_id(); }
    Clonable* clone() const override { return nullptr; }

    // Reads the five distance settings; absent ones keep their value.
    virtual void load_xml(const XMLNode& element);
    virtual void load_textures(RenderDevice* /*device*/) {}
    virtual void unload_textures(RenderDevice* /*device*/) {}
    // Turns a record toward the view its billboard showed.
    virtual void align_record(MassUnitRecord& /*record*/) {}
    virtual float bounding_radius() const = 0;
    virtual Vector3 center_offset() const = 0;

    void clear_draw_list() { draw_list.clear(); }

    // The record of the frame the drawer last drew in (taken from the device
    // by render): the producers write their vertices for its technique.
    const RenderSettings* drawn_with = nullptr;
    void add_to_draw_list(MassUnitRecord* record) { draw_list.push_back(record); }

    // Receives the drawer's reports of what it misses.
    std::function<void(const std::string&)> reporter;

    std::vector<MassUnitRecord*> draw_list;
    bool draw_on_unit = false;
    float start_draw = 1000.0f;
    float full_draw = 1100.0f;
    float max_distance = 1e20f;
    float fade_in_at = 1e20f;
};

struct BillboardView
{
    Vector3 direction;
    float ua = 0.0f, va = 0.0f, ub = 1.0f, vb = 1.0f;
};

class BillboardDrawer : public Drawer
{
  public:
    static constexpr std::uint32_t vertex_size = 24;
    // With a custom render method each vertex is followed by the normal
    // (side x up), the up axis and the side axis, three floats each.
    static constexpr std::uint32_t custom_vertex_size = 60;
    // Records of one atom: the render devices take at most 0xffff vertices
    // and 0xffff indices from one draw of a dynamic producer, and a record
    // has four vertices and six indices.
    static constexpr std::uint32_t records_per_atom = 0xffff / 6;
    static constexpr std::uint32_t texture_slot_count = 14;

    BillboardDrawer();
    ~BillboardDrawer() override;

    void load_xml(const XMLNode& element) override;
    void load_textures(RenderDevice* device) override;
    void unload_textures(RenderDevice* device) override;
    void align_record(MassUnitRecord& record) override;
    float bounding_radius() const override;
    Vector3 center_offset() const override { return offset; }
    void render(RenderDevice& device) override;

    // The view whose direction, turned by q, points most directly along the
    // horizontal direction h (the earliest of equal scores).
    std::uint32_t choose_view(const GQuat& q, const Vector3& h) const;
    // Writes the vertices of records [first, first + count) of the draw list
    // (24 bytes each vertex, or 60 with `custom`; four per record) for the
    // camera position and camera x axis given.
    void fill_records(std::uint8_t* destination, std::size_t first, std::size_t count, const Vector3& camera,
                      const Vector3& camera_x, bool custom = false);
    // The fade alpha at distance d from the camera.
    std::uint8_t alpha_at(float d) const;

    Vector3 offset;
    Vector2 size;
    bool flip_billboard = false;
    std::vector<BillboardView> views;
    std::array<SimpleTexture*, texture_slot_count> textures{};
    script::idstring render_template_name;
    Vector3 camera_position;

  private:
    class Chunk;
    class Parameters : public ShaderParameterSource, public RasterizerSP, public ExponentialFogSP
    {
      public:
        explicit Parameters(BillboardDrawer* owner) : owner_(owner) {}
        RasterizerSP* rasterizer() override { return this; }
        TransformSP* transform() override { return &transform_; }
        ExponentialFogSP* exponential_fog() override { return this; }
        Texture* texture(std::uint32_t slot) override;
        std::uint32_t cull_mode() const override { return 0; }

      private:
        BillboardDrawer* owner_;
        TransformSP3D transform_;
    };

    const RenderTemplate* render_template_ = nullptr;
    std::uint32_t seen_generation_ = 0;
    // The named template was looked up since the drawer was loaded.
    bool looked_up_name_ = false;
    bool textures_loaded_ = false;
    Parameters parameters_{this};
    std::vector<std::unique_ptr<Chunk>> chunks_;
    std::vector<std::unique_ptr<ImageParser>> parsers_;
    std::vector<std::unique_ptr<SimpleTexture>> owned_textures_;
};

// Draws every record as a copy of one model object of the type: the object's
// vertices once per record, turned by the record's rotation and moved to its
// position, with its indices repeated per record. The object comes from a
// template unit spawned through the World at the origin at the first render
// that has records; the unit manager keeps it outside its lists until the
// drawer is released (unload_textures) or destroyed, which deletes it
// through the World.
//
// A template unit that cannot be spawned, or that has no model object of the
// drawer's name, draws nothing and is reported once; the next load_textures
// tries again.
class ModelDrawer : public Drawer
{
  public:
    // Most vertices and indices of one atom: draw lists whose copies do not
    // fit are split into several atoms.
    static constexpr std::uint32_t max_atom_elements = 0xffff;

    ModelDrawer(World* world, script::idstring unit_type);
    ~ModelDrawer() override;

    void load_xml(const XMLNode& element) override;
    void load_textures(RenderDevice* device) override;
    void unload_textures(RenderDevice* device) override;
    float bounding_radius() const override { return radius_; }
    Vector3 center_offset() const override { return {}; }
    void render(RenderDevice& device) override;

    // Deletes the template unit and the copies of the object's data.
    void release();
    bool prepared() const { return prepared_; }
    // The atom the draws are made from: the object's first atom with this
    // drawer's name (its render template decides the turned channels).
    RenderAtom& atom() { return atom_; }

    // Writes vertices [first, first + count) of the copies of draw-list
    // records [first_record, first_record + records).
    void fill_vertices(std::uint8_t* destination, std::size_t first_record, std::uint32_t records,
                       std::uint32_t first, std::uint32_t count) const;

    script::idstring unit_type;
    script::idstring object_name;
    // The object's vertices once, interleaved by `channels`.
    ChannelList channels;
    std::uint32_t vertices_per_record = 0;
    std::vector<std::uint8_t> vertices;
    std::vector<std::uint16_t> indices;

  private:
    class Chunk;
    bool prepare(RenderDevice& device);

    // The template unit while it lives (void before preparation and once
    // it is gone).
    Unit* template_unit() const;

    World* world_;
    script::ScriptValue template_unit_;
    Model* template_object_ = nullptr;
    RenderAtom atom_;
    std::uint32_t seen_generation_ = 0;
    bool prepared_ = false;
    // Preparation failed; tried again at the next load_textures.
    bool failed_ = false;
    float radius_ = 100.0f;
    std::uint32_t records_per_atom_ = 0;
    std::vector<std::unique_ptr<Chunk>> chunks_;
};

} // namespace tvx
