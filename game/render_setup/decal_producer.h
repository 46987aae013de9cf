#pragma once
// The decal producer side of decal types: the look of a decal
// (DecalAppearance), its projection onto surface triangles (DecalProjector),
// the variation record that bundles both, the producer that keeps and ages
// the decals of one type, and the shape that answers a model's triangles.
#include "animation/frame_sequence.h"
#include "render/occluder_outline.h"
#include "render_setup/decals/decal_model_builder.h"
#include "render_setup/decals/decal_projector.h"
#include "render_setup/decal_timer.h"
#include "render_setup/effect_surface_parameters.h"
#include "utility/math/matrix4.h"
#include "utility/math/vector3.h"
#include "scene/producers.h"
#include "scene/render_atom.h"
#include "script/strings/id_string.h"

#include <array>
#include <cfloat>
#include <cstdint>
#include <deque>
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

// The pseudo-random source of decal choices: integers from 0 to 32767.
using DecalRandomSource = std::function<int()>;

// How a decal looks and how long it lives.
struct DecalAppearance
{
    float sustain = 0.0f;
    float release = 1.0f;
    // The nominal area: average size x times average size y.
    float area = 0.0f;
    std::uint32_t colour = 0x00ffffff;
    bool draw_model = true;
    bool effect = false;
    // The effect spawned over an effect decal.
    script::idstring effect_name;
    // The parameters of an effect decal's effect surface, read from the
    // same element.
    EffectSurfaceParameters effect_parameters;
    Vector3 uv_offset{0, 0, 0};
    Vector3 uv_scale{1, 1, 1};
    // The texture animation every decal of this look plays, if any.
    std::shared_ptr<const FrameSequenceDefinition> uv_animation;

    // Reads color, alpha, sustain, release, effect, uv_rect and the
    // uv_animation children over the current values; the area comes from
    // the projector's average size, read just before.
    static void load(DecalAppearance& appearance, const DecalProjector& projector, const XMLNode& element);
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

// The effect surface of an effect decal: it plays the effect of the decal's
// look over the decal's model. The effects library makes them (see
// DecalProducer::effect_surface_maker); the producer owns each with its
// decal.
class DecalEffectSurface
{
  public:
    virtual ~DecalEffectSurface() = default;
    // Takes every parameter of the set (the effect, the spawn rate, ...).
    virtual void set_parameters(const EffectSurfaceParameters& parameters) = 0;
    // The surface's parameters as they stand; set_spawn_rate on them is the
    // surface's own.
    virtual EffectSurfaceParameters& parameters() = 0;
    // The spawning fades out over `time` seconds after `delay` seconds.
    virtual void fade_out(float delay, float time) = 0;
    // Once per frame: the spawns of the frame.
    virtual void update() = 0;
    // Plays the frame's spawns into the view the device draws.
    virtual void render(RenderDevice& device) = 0;
};

// Makes the effect surface over an effect decal's model; null when none can
// be made.
using DecalEffectSurfaceMaker = std::function<std::unique_ptr<DecalEffectSurface>(Model& model)>;

// Holds, ages and draws the decals of one decal type.
class DecalProducer : public Collector<TexturedTriangle>
{
  public:
    // Cost of one stored triangle against the memory limit.
    static constexpr std::uint64_t plain_triangle_cost = 540;
    static constexpr std::uint64_t effect_triangle_cost = 216;
    // A fade of full visibility.
    static constexpr std::uint32_t full_fade = 0x1000000;
    // The most triangles one draw takes: a dynamic draw holds 0xffff
    // vertices at most.
    static constexpr std::uint32_t max_drawn_triangles = 0xffff / 3;

    // The decals' vertices: position, colour (the decal's colour with its
    // alpha scaled by its fade) and texture coordinates.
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

    struct DecalRecord
    {
        std::vector<TexturedTriangle> triangles;
        float release_start = 0.0f;
        float release_end = 0.0f;
        std::uint32_t colour = 0;
        std::uint32_t fade = full_fade;
        const Object3D* object = nullptr;
        // The decal's own cursor through its look's texture animation; the
        // record shares the animation so that the cursor never outlives it.
        std::shared_ptr<FrameSequence> animation;
        std::shared_ptr<const FrameSequenceDefinition> animation_frames;
        Vector3 position{0, 0, 0};
        bool uses_uv_rect = false;
        Vector3 uv_offset{0, 0, 0};
        Vector3 uv_scale{1, 1, 1};
        std::uint64_t serial = 0;
    };

    struct EffectDecal
    {
        std::unique_ptr<ModelBuilder> builder;
        float release_start = 0.0f;
        float release_end = 0.0f;
        const Object3D* object = nullptr;
        bool draw_model = true;
        // Spawns the look's effect over the model; null until the decal is
        // kept, and for a look without an effect or a World without effects.
        std::unique_ptr<DecalEffectSurface> effect_surface;
        std::uint64_t serial = 0;
    };

    // The maker of the effect decals' surfaces, process-wide; empty while no
    // World plays effects (effect decals then spawn nothing).
    static DecalEffectSurfaceMaker& effect_surface_maker();

    DecalProducer(std::int32_t soft_limit, std::int32_t limit, std::int32_t memory_limit, float min_distance);
    ~DecalProducer() override;
    DecalProducer(const DecalProducer&) = delete;
    DecalProducer& operator=(const DecalProducer&) = delete;

    // Slots 14 and up are ignored.
    void set_texture(std::uint32_t slot, std::string file, Texture* texture = nullptr);
    void set_render_template(const std::string& name);
    // An extra vertex stream drawn with the decals (the alpha levels).
    void add_geometry(GeometryProducer* geometry) { extra_geometry_.push_back(geometry); }

    // False when a stored decal lies strictly closer than min_distance.
    bool far_enough(const Vector3& position) const;
    // Starts a decal with a copy of the appearance: an effect decal when the
    // appearance has an effect, else a plain one.
    void begin_decal(const Object3D* object, const DecalAppearance& appearance, const Vector3& position);
    void take(const TexturedTriangle& triangle) override;
    // Keeps the current decal; answers the triangles it received (0 for an
    // effect decal). A decal that received none is dropped. An effect decal
    // gets its model and, when its look has an effect, an effect surface
    // with the look's parameters, its spawn rate scaled by the decal's area
    // over the look's nominal area (a nominal area of 0 or less leaves it),
    // fading out over the release after the sustain.
    std::uint32_t end_decal();
    void discard_decal();
    // The serial of the last decal kept by end_decal (0 when dropped).
    std::uint64_t last_serial() const { return last_serial_; }

    void clear();
    void remove_decals_of(const Object3D* object);
    bool holds_decals() const { return !decals_.empty() || !effect_decals_.empty(); }
    bool holds_decals_flag() const { return has_content_; }
    void update();
    // Submits one atom with every plain decal triangle (at most
    // max_drawn_triangles) when a template is set, the models of the effect
    // decals that are drawn, and plays the effect decals' surfaces. When the
    // template draws with a custom render method in the device's technique,
    // the vertices also carry the face normal and the directions of v and u
    // across the face (channels binormal and tangent).
    void render(RenderDevice& device);

    const std::deque<DecalRecord>& decals() const { return decals_; }
    const std::deque<EffectDecal>& effect_decals() const { return effect_decals_; }
    std::uint32_t triangle_count() const;
    std::uint32_t render_count() const { return render_count_; }
    // Whether the vertices carry the normal and the texture-space vectors.
    bool texture_space_vertices() const { return texture_space_; }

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
    // The template of the decals' atom: "Sprite" at first, then the one the
    // render template name finds; no draw without.
    const RenderTemplate* template_for_drawing = nullptr;

  private:
    void remove_plain(std::size_t index);
    void remove_effect(std::size_t index);

    std::deque<DecalRecord> decals_;
    std::deque<EffectDecal> effect_decals_;
    // 0 plain, 1 effect: the kind of the decal being laid.
    int mode_ = 0;
    bool laying_ = false;
    DecalAppearance current_;
    std::uint32_t first_triangle_ = 0;
    std::uint32_t triangles_ = 0;
    std::vector<GeometryProducer*> extra_geometry_;
    Vertices vertices_{*this};
    // Vertices are written in world space: the identity as world matrix.
    DecalShaderParameters shader_parameters_{nullptr, slot_textures.data(), 0};
    RenderAtomBase atom_;
    // The render-method database's revision of the last template look-up.
    std::uint32_t template_revision_ = 0;
    bool has_content_ = false;
    std::uint64_t next_serial_ = 1;
    std::uint64_t last_serial_ = 0;
    std::uint32_t render_count_ = 0;
    bool texture_space_ = false;
};

// A collision tree over the triangles of a decal surface shape, in their
// order there, positions in the shape's own frame (engine units).
class DecalSurfaceTree
{
  public:
    virtual ~DecalSurfaceTree() = default;
    // Appends the index of every triangle whose tree box meets the box (a
    // superset of the triangles that meet it).
    virtual void triangles_near_box(const Vector3& minimum, const Vector3& maximum,
                                    std::vector<int>& out) const = 0;
    // The fraction of the segment at its first hit; more than 1.0 for none.
    virtual float first_hit(const Vector3& from, const Vector3& to) const = 0;
};

// The triangles of a model object that decals may land on, in the object's
// own frame, with a bounding-box tree over them so that a query visits only
// the triangles near its box.
class DecalSurfaceShape
{
  public:
    // Triangles with a corner that is not a finite number are left out.
    explicit DecalSurfaceShape(std::vector<decal_producer::Triangle> triangles);

    // Appends the triangles of one triangle-list atom (nothing for another
    // kind of atom, or one whose counts or indices do not fit its buffers).
    static void append_atom_triangles(const RenderAtom& atom, std::vector<decal_producer::Triangle>& out);

    // Hands every triangle whose bounds meet the world box to the
    // collector, in the object's own frame (world places the object).
    void query(const Vector3& minimum, const Vector3& maximum, const Matrix4& world,
               Collector<decal_producer::Triangle>& collector) const;
    // The same for a box in the object's own frame.
    void query_local(const Vector3& minimum, const Vector3& maximum,
                     Collector<decal_producer::Triangle>& collector) const;
    // The fraction of the world segment at its first hit, more than 1.0 for
    // none. Only the tree's boxes that the segment meets are visited.
    float ray_test(const Vector3& from, const Vector3& to, const Matrix4& world) const;
    // The same for a segment in the object's own frame.
    float ray_test_local(const Vector3& from, const Vector3& to) const;
    // How many triangles the last ray test tried (what the tree saves).
    std::uint32_t last_ray_triangle_tests() const { return last_ray_tests_; }

    const std::vector<decal_producer::Triangle>& triangles() const { return triangles_; }

    // Answers the queries through the tree (built over triangles() in their
    // order) in place of the shape's own; null goes back to its own.
    void use_tree(std::shared_ptr<const DecalSurfaceTree> tree) { tree_ = std::move(tree); }
    const DecalSurfaceTree* tree() const { return tree_.get(); }

  private:
    struct Node
    {
        Vector3 minimum;
        Vector3 maximum;
        // Leaves: the triangles [first, first + count) of order_; inner
        // nodes: count 0 and the children first and first + 1.
        std::uint32_t first = 0;
        std::uint32_t count = 0;
    };
    void build(std::uint32_t node, std::uint32_t begin, std::uint32_t end);

    std::vector<decal_producer::Triangle> triangles_;
    std::vector<std::uint32_t> order_;
    std::vector<Node> nodes_;
    std::shared_ptr<const DecalSurfaceTree> tree_;
    mutable std::uint32_t last_ray_tests_ = 0;
};

} // namespace tvx
