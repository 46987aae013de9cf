#pragma once
// The decal producer side of decal types: the look of a decal
// (DecalAppearance), its projection onto surface triangles (DecalProjector),
// the variation record that bundles both, the producer that keeps and ages
// the decals of one type, and the shape that answers a model's triangles.
//
// These are the small working versions the decal database needs: the
// projector clips triangles to the decal's square in its own plane and the
// producer keeps the textured triangles of each decal in placement order.
#include "render/occluder_outline.h"
#include "render_setup/decal_timer.h"
#include "scene/math/matrix4.h"
#include "scene/math/vector3.h"
#include "scene/producers.h"
#include "scene/render_atom.h"
#include "script/strings/id_string.h"

#include <array>
#include <cfloat>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace tvx {

class Model;
class Object3D;
class RenderDevice;
class Texture;
struct RenderTemplate;
class XMLNode;

namespace decal_producer {
struct Triangle
{
    Vector3 points[3];
};
} // namespace decal_producer

struct TexturedTriangle
{
    Vector3 points[3];
    float u[3] = {0, 0, 0};
    float v[3] = {0, 0, 0};
};

// The pseudo-random source of decal choices: integers from 0 to 32767.
using DecalRandomSource = std::function<int()>;

class DecalProjector;

struct DecalAppearance
{
    struct UvFrame
    {
        float u = 0, v = 0, su = 1, sv = 1, time = 0;
    };

    float sustain = 0.0f;
    float release = 1.0f;
    float area = 0.0f;
    std::uint32_t colour = 0x00ffffff;
    bool has_effect = false;
    script::idstring effect;
    Vector3 uv_offset{0, 0, 0};
    Vector3 uv_scale{1, 1, 1};
    std::shared_ptr<const std::vector<UvFrame>> frame_sequence;

    // Reads color, alpha, sustain, release, effect, uv_rect and uv_animation
    // children; the area is the projector's size x times size y.
    static void load(DecalAppearance& appearance, const DecalProjector& projector, const XMLNode& element);
};

class DecalProjector : public Collector<decal_producer::Triangle>
{
  public:
    // Reads the projection settings; absent attributes leave the fields.
    static void load(DecalProjector& projector, const XMLNode& element);

    // Prepares one projection; random draws the size along the diagonal
    // between size min and size max.
    void set_up(const Object3D* object, const Vector3& position, const Vector3& direction,
                const Vector3& side, int random);
    // The axis-aligned box around the projected decal.
    void decal_box(Vector3& minimum, Vector3& maximum) const;
    // Clips the triangle to the decal, textures it and hands the pieces to
    // the target; fills the fit mask and lowers the nearest distance.
    void take(const decal_producer::Triangle& triangle) override;

    Collector<TexturedTriangle>* target = nullptr;
    const Object3D* object = nullptr;
    std::uint32_t projection = 1;
    float normal_min_z = -10.0f;
    float normal_max_z = 10.0f;
    float min_angle = 0.01f;
    float max_angle = 10.0f;
    bool backface_culling = true;
    Vector3 size_min{1, 1, 1};
    Vector3 size_max{1, 1, 1};
    Vector3 pivot{0.5f, 0.5f, 0.5f};
    Vector3 size{1, 1, 1};
    Vector3 position{0, 0, 0};
    Vector3 right{0, 0, 0};
    Vector3 up{0, 0, 0};
    Vector3 direction{0, 0, 0};
    Vector3 local_direction{0, 0, 0};
    float zbias = 3.0f;
    bool must_fit = false;
    std::uint32_t fit_mask = 0;
    float nearest_distance = FLT_MAX;
};

struct DecalVariation
{
    DecalAppearance appearance;
    DecalProjector projector;
    bool alpha_level = false;
    float alpha_start = 0.0f;
    float alpha_fade_in = 0.0f;
    float alpha_threshold = 0.0f;

    // Reads the element over the current values; the alpha attributes the
    // element lacks come from its parent.
    void load(const XMLNode& element);
};

// Holds and ages the decals of one decal type.
class DecalProducer : public Collector<TexturedTriangle>
{
  public:
    static constexpr std::uint32_t memory_per_triangle = 540;
    // The most triangles one draw takes: a dynamic draw holds 0xffff
    // vertices at most.
    static constexpr std::uint32_t max_drawn_triangles = 0xffff / 3;

    // The decals' vertices: position, colour (the appearance's colour with
    // its alpha scaled by the decal's fade) and texture coordinates.
    class Vertices : public GeometryProducer
    {
      public:
        explicit Vertices(const DecalProducer& owner) : owner_(owner) {}
        std::uint32_t usage() const override { return producer_usage::dynamic_data; }
        void description(ChannelList& channels, std::uint32_t& vertex_count) const override;
        void produce(std::uint8_t* destination, std::uint32_t first, std::uint32_t count) override;

      private:
        const DecalProducer& owner_;
    };

    struct Decal
    {
        std::uint64_t serial = 0;
        const Object3D* object = nullptr;
        Vector3 position{0, 0, 0};
        float placed = 0.0f;
        float release_start = 0.0f;
        float release = 0.0f;
        float fade = 1.0f;
        bool effect_surface = false;
        std::uint32_t colour = 0xffffffff;
        Vector3 uv_offset{0, 0, 0};
        Vector3 uv_scale{1, 1, 1};
        std::vector<TexturedTriangle> triangles;
    };

    DecalProducer(std::int32_t soft_limit, std::int32_t limit, std::int32_t memory_limit, float min_distance);

    // Slots 14 and up are ignored.
    void set_texture(std::uint32_t slot, std::string file, Texture* texture = nullptr);
    void set_render_template(const std::string& name);
    // An extra vertex stream drawn with the decals (the alpha levels).
    void add_geometry(GeometryProducer* geometry) { extra_geometry_.push_back(geometry); }

    // False when a decal lies closer to the position than the min distance.
    bool placement_allowed(const Vector3& position) const;
    // Starts a new decal with the variation's appearance.
    void begin(const Object3D* object, const DecalVariation& variation, const Vector3& position);
    void take(const TexturedTriangle& triangle) override;
    // Keeps the new decal; answers its triangle count (0 for a decal that got
    // none, which is dropped, and for an effect surface, which is kept).
    std::uint32_t commit();
    void discard();
    // The serial of the last committed decal (0 when it was dropped).
    std::uint64_t last_serial() const { return last_serial_; }

    void clear();
    void remove_decals_of(const Object3D* object);
    bool holds_decals() const { return !decals_.empty(); }
    bool holds_decals_flag() const { return holds_decals_; }
    void update();
    // Submits one atom with every decal triangle (at most
    // max_drawn_triangles) when a template is set and decals are held.
    void render(RenderDevice& device);

    const std::vector<Decal>& decals() const { return decals_; }
    std::uint32_t triangle_count() const;
    std::uint32_t render_count() const { return render_count_; }

    // The producer's time; the decal type shares it with its alpha levels.
    TimerReference timer;
    // Told of every decal removed, so that the alpha records follow.
    std::function<void(std::uint64_t)> on_remove;

    std::int32_t soft_limit;
    std::int32_t limit;
    std::int32_t memory_limit;
    float min_distance;
    std::array<std::string, 14> textures;
    std::array<Texture*, 14> slot_textures{};
    script::idstring render_template;
    // The template the render template name resolved to; no draw without.
    const RenderTemplate* template_for_drawing = nullptr;

  private:
    void remove_at(std::size_t index);

    std::vector<Decal> decals_;
    std::unique_ptr<Decal> pending_;
    float pending_sustain_ = 0.0f;
    std::vector<GeometryProducer*> extra_geometry_;
    Vertices vertices_{*this};
    RenderAtomBase atom_;
    bool holds_decals_ = false;
    std::uint64_t next_serial_ = 1;
    std::uint64_t last_serial_ = 0;
    std::uint32_t render_count_ = 0;
};

// The triangles of a model object that decals may land on, in the object's
// own frame.
class DecalSurfaceShape
{
  public:
    explicit DecalSurfaceShape(std::vector<decal_producer::Triangle> triangles)
        : triangles_(std::move(triangles))
    {}

    // The triangle-list parts of a model, read through its producers.
    // Parts whose counts or indices do not fit their buffers are skipped.
    static std::shared_ptr<DecalSurfaceShape> from_model(Model& model);

    // Hands every triangle, placed by the world matrix, whose bounds meet
    // the box to the collector.
    void query(const Vector3& minimum, const Vector3& maximum, const Matrix4& world,
               Collector<decal_producer::Triangle>& collector) const;
    // The fraction of the segment at its first hit, 1.0 or more for none.
    float ray_test(const Vector3& from, const Vector3& to, const Matrix4& world) const;

    const std::vector<decal_producer::Triangle>& triangles() const { return triangles_; }

  private:
    std::vector<decal_producer::Triangle> triangles_;
};

} // namespace tvx
