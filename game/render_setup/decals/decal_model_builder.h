#pragma once
// The model of an effect decal: the clipped triangles of one decal collected
// into a model of their own, with flat-shaded vertices of the decal's colour
// served by the builder's own geometry and index producers.
#include "render/render_facets.h"
#include "render/render_settings.h"
#include "render_setup/decals/decal_projector.h"
#include "scene/producers.h"
#include "scene/render_atom.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace tvx {

class Model;
class Texture;
struct RenderTemplate;

// The facets decal geometry is drawn with: no culling, solid, depth test
// without writing, alpha blending; the world matrix given, the current
// camera's view and projection; the decal type's texture slots; the global
// render settings' fog while fog is switched on there.
class DecalShaderParameters : public ShaderParameterSource,
                              public RasterizerSP,
                              public TransformSP,
                              public FogSPRenderingEnvironment
{
  public:
    static constexpr std::uint32_t texture_slots = 14;

    DecalShaderParameters(const Matrix4* world, Texture* const* textures, std::uint8_t byte)
        : world_(world), textures_(textures), byte_(byte)
    {}
    void set_world(const Matrix4* world) { world_ = world; }
    RasterizerSP* rasterizer() override { return this; }
    TransformSP* transform() override { return this; }
    LinearFogSP* linear_fog() override
    {
        return fog_switched_on() ? static_cast<LinearFogSP*>(this) : nullptr;
    }
    ExponentialFogSP* exponential_fog() override
    {
        return fog_switched_on() ? static_cast<ExponentialFogSP*>(this) : nullptr;
    }
    Texture* texture(std::uint32_t slot) override
    {
        return textures_ != nullptr && slot < texture_slots ? textures_[slot] : nullptr;
    }

    std::uint32_t cull_mode() const override { return 0; }
    std::uint32_t fill_mode() const override { return 2; }
    std::uint32_t depth_mode() const override { return 1; }
    std::uint32_t source_blend() const override { return 4; }
    std::uint32_t destination_blend() const override { return 5; }
    std::uint8_t byte_value() const override { return byte_; }

    const Matrix4& world_matrix() const override { return world_ != nullptr ? *world_ : Matrix4::identity(); }
    const Matrix4& view_matrix() const override { return camera_.view_matrix(); }
    const Matrix4& projection_matrix() const override { return camera_.projection_matrix(); }

  private:
    const Matrix4* world_;
    Texture* const* textures_;
    std::uint8_t byte_;
    TransformSP3D camera_;
};

class ModelBuilder : public Collector<TexturedTriangle>
{
  public:
    // Indices are 16 bits wide: triangles beyond this many are refused.
    static constexpr std::uint32_t max_triangles = 0xffff / 3;
    // Bytes of one vertex: position, colour, texture coordinate, normal.
    static constexpr std::uint32_t vertex_bytes = 40;

    class ModelBuilderGP : public GeometryProducer
    {
      public:
        explicit ModelBuilderGP(const ModelBuilder& owner) : owner_(owner) {}
        void description(ChannelList& channels, std::uint32_t& vertex_count) const override;
        void produce(std::uint8_t* destination, std::uint32_t first, std::uint32_t count) override;

      private:
        const ModelBuilder& owner_;
    };

    class ModelBuilderIP : public IndexProducer
    {
      public:
        explicit ModelBuilderIP(const ModelBuilder& owner) : owner_(owner) {}
        void description(std::uint32_t& primitive_kind, std::uint32_t& index_count) const override;
        void produce(std::uint16_t* destination, std::uint32_t first, std::uint32_t count) override;

      private:
        const ModelBuilder& owner_;
    };

    // textures: the producer's 14 texture slots (may be null).
    ModelBuilder(const RenderTemplate* render_template, std::uint32_t colour, Texture* const* textures = nullptr);
    ~ModelBuilder() override;
    ModelBuilder(const ModelBuilder&) = delete;
    ModelBuilder& operator=(const ModelBuilder&) = delete;

    // Appends the triangle (refused past max_triangles), grows the bounds
    // and adds its area.
    void take(const TexturedTriangle& triangle) override;
    // Makes the model with one atom over all triangles; the builder keeps
    // it. A second call answers the same model.
    Model& build_model();

    Model* model() const { return model_.get(); }
    const std::vector<TexturedTriangle>& triangles() const { return triangles_; }
    std::uint32_t triangle_count() const { return static_cast<std::uint32_t>(triangles_.size()); }
    const Vector3& bounds_maximum() const { return maximum_; }
    const Vector3& bounds_minimum() const { return minimum_; }
    float area() const { return area_; }
    std::uint32_t colour() const { return colour_; }
    const RenderAtom& atom() const { return atom_; }

  private:
    std::unique_ptr<Model> model_;
    RenderAtom atom_;
    // The model's world matrix once built.
    DecalShaderParameters shader_parameters_;
    ModelBuilderGP geometry_{*this};
    ModelBuilderIP indices_{*this};
    std::vector<TexturedTriangle> triangles_;
    Vector3 maximum_{-1, -1, -1};
    Vector3 minimum_{1, 1, 1};
    std::uint32_t colour_;
    float area_ = 0.0f;
};

} // namespace tvx
