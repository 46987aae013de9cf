#pragma once
// The model of an effect decal: the clipped triangles of one decal collected
// into a model of their own, with flat-shaded vertices of the decal's colour
// served by the builder's own geometry and index producers.
#include "render_setup/decals/decal_projector.h"
#include "scene/producers.h"
#include "scene/render_atom.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace tvx {

class Model;
struct RenderTemplate;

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

    ModelBuilder(const RenderTemplate* render_template, std::uint32_t colour);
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
    ModelBuilderGP geometry_{*this};
    ModelBuilderIP indices_{*this};
    std::vector<TexturedTriangle> triangles_;
    Vector3 maximum_{-1, -1, -1};
    Vector3 minimum_{1, 1, 1};
    std::uint32_t colour_;
    float area_ = 0.0f;
};

} // namespace tvx
