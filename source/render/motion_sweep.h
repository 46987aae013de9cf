#pragma once
// Dynamic objects and motion sweeps.
//
// A DynamicObject3D produces its vertices itself on every request: its
// embedded producer forwards the device's questions (usage, description,
// fill) to virtual operations of the object.
//
// A MotionSweep is the trail left behind a moving object: two edge points
// in the sweep's own space (the sweep is parented to the mover). While it
// emits, every update samples the world positions of both edges; the
// samples form a triangle strip, oldest first, that fades out over the
// sample lifetime (the first sample after emission starts and the one after
// it stops have weight 0, so the strip fades to nothing at both ends), with
// a texture coordinate u that follows the distance travelled. A sweep holds
// at most 32767 samples (the oldest go first), so a strip never needs more
// vertices than one dynamic draw takes.

#include "render/render_facets.h"
#include "render/renderable.h"
#include "scene/object3d.h"
#include "scene/producers.h"
#include "scene/render_atom.h"

#include <cstdint>
#include <deque>
#include <functional>

namespace tvx {

class Texture;

namespace type_ids {
inline constexpr std::uint32_t motion_sweep = 0x12bb3e9e;
} // namespace type_ids

class DynamicObject3D : public RenderableObject3D, public Renderable
{
  public:
    // The producer that asks the object.
    class DynamicObject3DGP : public GeometryProducer
    {
      public:
        explicit DynamicObject3DGP(DynamicObject3D* owner) : owner_(owner) {}
        std::uint32_t usage() const override { return owner_->vertex_usage(); }
        void description(ChannelList& channels, std::uint32_t& vertex_count) const override
        {
            owner_->describe_vertices(channels, vertex_count);
        }
        void produce(std::uint8_t* destination, std::uint32_t first, std::uint32_t count) override
        {
            owner_->fill_vertices(destination, first, count);
        }

      private:
        DynamicObject3D* owner_;
    };

    DynamicObject3D() = default;
    DynamicObject3D(const DynamicObject3D& other) = default;

    // Transient by default: vertices made anew for every draw.
    virtual std::uint32_t vertex_usage() const { return producer_usage::dynamic_data; }
    virtual void describe_vertices(ChannelList&, std::uint32_t& vertex_count) const { vertex_count = 0; }
    virtual void fill_vertices(std::uint8_t*, std::uint32_t, std::uint32_t) {}
};

class MotionSweep : public DynamicObject3D
{
  public:
    // Most samples a sweep keeps.
    static constexpr std::size_t max_samples = 32767;

    struct Sample
    {
        Vector3 a;
        Vector3 b;
        float time = 0.0f;
        float length = 0.0f;
        float weight = 0.0f;
    };

    class ShaderParameters : public ShaderParameterSource,
                             public TransformSP3D,
                             public FogSPRenderingEnvironment,
                             public RasterizerSP
    {
      public:
        explicit ShaderParameters(MotionSweep* owner) : owner_(owner) {}
        RasterizerSP* rasterizer() override { return this; }
        TransformSP* transform() override { return this; }
        // Offered only while fog is switched on in the render settings.
        ExponentialFogSP* exponential_fog() override;
        Texture* texture(std::uint32_t slot) override;

        std::uint32_t cull_mode() const override { return 0; }
        std::uint32_t fill_mode() const override { return 2; }
        std::uint32_t depth_mode() const override { return 1; }
        std::uint32_t source_blend() const override { return 4; }
        std::uint32_t destination_blend() const override { return 1; }
        std::uint32_t blend_operation() const override { return 0; }
        std::uint32_t fog_colour() const override { return FogSPRenderingEnvironment::fog_colour(); }

      private:
        MotionSweep* owner_;
    };

    MotionSweep();
    MotionSweep(const MotionSweep&) = delete;
    MotionSweep& operator=(const MotionSweep&) = delete;
    ~MotionSweep() override = default;

    bool is_a(std::uint32_t id) const override
    {
        return id == type_ids::motion_sweep || RenderableObject3D::is_a(id);
    }
    std::uint32_t type_id() const override { return type_ids::motion_sweep; }
    Clonable* clone() const override { return nullptr; }

    // The node update, then: a sample while emitting (and one more after it
    // stops), expired samples dropped (the last one only when it too has
    // expired, taking the strip with it), the primitive count set.
    void update() override;
    void render(RenderDevice& device) override;
    // Position, packed colour, texture coordinates; two vertices a sample.
    void describe_vertices(ChannelList& channels, std::uint32_t& vertex_count) const override;
    // Writes vertices first to first + count - 1 of the strip (those past
    // its end are left alone).
    void fill_vertices(std::uint8_t* destination, std::uint32_t first, std::uint32_t count) override;

    // Stores the texture; the template becomes "Diffuse" with a texture,
    // "Gouraud" without.
    void set_texture(Texture* texture);
    // The template of that name (null when the database has none).
    void set_render_template(script::idstring name);

    const std::deque<Sample>& samples() const { return samples_; }
    ShaderParameters& parameters() { return parameters_; }
    DynamicObject3DGP& producer() { return producer_; }

    // The time source, in seconds, set by whoever makes the sweep; without
    // one the time stands at 0.
    std::function<float()> clock;

    RenderAtomBase atom;
    Texture* texture = nullptr;
    Vector3 edge_a;
    Vector3 edge_b;
    float now = 0.0f;
    float lifetime = 1.0f;
    float total_length = 0.0f;
    float texture_scale = 1.0f;
    std::uint32_t colour = 0xffffffff;
    bool emitting = false;
    bool was_emitting = false;
    bool reverse_texture = false;

  private:
    void add_sample();
    float current_time() const;

    DynamicObject3DGP producer_{this};
    std::deque<Sample> samples_;
    ShaderParameters parameters_{this};
};

} // namespace tvx
