#pragma once
// Halos: glow sprites placed in a model. A halo draws a textured square of
// side 2 x |size| (world units) centred on its position and parallel to the
// camera's image plane, additively (blend one / one) with the render
// template "Halo". The square keeps its world size: it shrinks with
// perspective like any object and does not fade. The size is also the
// margin of the frustum test, so a negative size is drawn only while the
// centre lies |size| inside every plane (and its square is turned half a
// turn). A size of 0, or one that is not finite, draws nothing. One shared
// static producer holds the unit square for every halo.

#include "render/render_facets.h"
#include "render/renderable.h"
#include "scene/object3d.h"
#include "scene/producers.h"
#include "scene/render_atom.h"

#include <cstdint>

namespace tvx {

class Texture;

namespace type_ids {
inline constexpr std::uint32_t halo = 0x145350d0;
} // namespace type_ids

class Halo : public RenderableObject3D, public Renderable
{
  public:
    // The unit square (-1..1 in x and y), position and texture coordinates.
    class SquareProducer : public GeometryProducer
    {
      public:
        std::uint32_t usage() const override { return producer_usage::static_data; }
        void description(ChannelList& channels, std::uint32_t& vertex_count) const override;
        // Copies vertices first to first + count - 1 of the square (those
        // past its four are left alone).
        void produce(std::uint8_t* destination, std::uint32_t first, std::uint32_t count) override;
    };

    class ShaderParameters : public ShaderParameterSource, public RasterizerSP, public TransformSP
    {
      public:
        explicit ShaderParameters(Halo* owner) : owner_(owner) {}
        RasterizerSP* rasterizer() override { return this; }
        TransformSP* transform() override { return this; }
        Texture* texture(std::uint32_t slot) override;

        std::uint32_t cull_mode() const override { return 0; }
        std::uint32_t fill_mode() const override { return 2; }
        std::uint32_t depth_mode() const override { return 1; }
        std::uint32_t source_blend() const override;
        std::uint32_t destination_blend() const override;
        std::uint32_t blend_operation() const override { return 0; }

        const Matrix4& world_matrix() const override { return drawing_matrix; }
        const Matrix4& view_matrix() const override { return camera_transform_.view_matrix(); }
        const Matrix4& projection_matrix() const override { return camera_transform_.projection_matrix(); }

        // Rewritten by every render: the camera's axes scaled by the size,
        // then the halo's position.
        Matrix4 drawing_matrix;

      private:
        Halo* owner_;
        TransformSP3D camera_transform_;
    };

    Halo();
    Halo(const Halo&) = delete;
    Halo& operator=(const Halo&) = delete;
    ~Halo() override = default;

    bool is_a(std::uint32_t id) const override
    {
        return id == type_ids::halo || RenderableObject3D::is_a(id);
    }
    std::uint32_t type_id() const override { return type_ids::halo; }
    // Halos are not copied.
    Clonable* clone() const override { return nullptr; }
    // Payload: the node's, u32 texture reference id, the stored word and the
    // size (f32). The blend factors are not stored.
    void load(Archive& archive, ReferenceMap& references) override;
    void save(Archive& archive, ReferenceMap& references) const override;

    void render(RenderDevice& device) override;

    // The producer every halo draws with.
    static SquareProducer& square();

    ShaderParameters& parameters() { return parameters_; }

    RenderAtomBase atom;
    Texture* texture = nullptr;
    std::uint32_t stored_word = 0;
    // Half the side of the square in world units (its magnitude when
    // negative).
    float size = 0.0f;
    std::uint32_t source_blend = 1;
    std::uint32_t destination_blend = 1;

  private:
    ShaderParameters parameters_{this};
    std::uint32_t template_revision_ = 0;
};

// Registers the factory of halos.
void register_halo_types(ObjectFactoryRegistry& registry);

} // namespace tvx
