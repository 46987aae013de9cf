#pragma once
// The shadow method that builds the volume on the CPU from the silhouette
// seen from the light. Whenever the light's model-space position changes
// (or the caster's producers report a new version) the silhouette is found
// again and the side geometry rewritten: per silhouette edge a quad to
// infinity away from the light (w = 0 marks a point at infinity) and a
// triangle to the silhouette's centre. The cap draws the model's own
// vertices with the triangles that face away from the light. The templates
// "silhouette_shadow_volume" and "cap_shadow_volume" draw the two parts.

#include "render/edges.h"
#include "render/material.h"
#include "render/shadow_caster.h"
#include "render/shadow_shader_parameters.h"
#include "scene/producers.h"
#include "scene/render_atom.h"

#include <memory>
#include <vector>

namespace tvx {

class Model;
class Light;

class SilhouetteFindingShadowMethod : public ShadowMethod
{
  public:
    // The volume's sides: one float4 position channel, nine vertices per
    // silhouette edge; produced again after every rebuild.
    class ShadowGeometry : public GeometryProducer
    {
      public:
        std::uint32_t usage() const override { return producer_usage::versioned_data; }
        void description(ChannelList& channels, std::uint32_t& vertex_count) const override;
        void produce(std::uint8_t* destination, std::uint32_t first, std::uint32_t count) override;

        Edges silhouette;
        Vector3 apex;
        const GeometryProducer* source_geometry = nullptr;
        const IndexProducer* source_indices = nullptr;
    };

    // The cap's triangle list.
    class CapIP : public IndexProducer
    {
      public:
        std::uint32_t usage() const override { return producer_usage::versioned_data; }
        void description(std::uint32_t& kind, std::uint32_t& count) const override;
        void produce(std::uint16_t* destination, std::uint32_t first, std::uint32_t count) override;

        std::vector<std::uint16_t> indices;
    };

    // The parameter set of both draws.
    using ShaderParameters = ShadowShaderParameters;

    struct Record
    {
        Vector3 light_position;
        RenderAtomBase atom;
        ShadowGeometry shadow_geometry;
        CapIP cap_indices;
    };

    explicit SilhouetteFindingShadowMethod(ShadowCaster* caster) : ShadowMethod(caster) {}

    // Makes the record and the cap atom; always true.
    bool setup() override;
    void render(RenderDevice& device) override;
    std::int32_t kind() const override { return ShadowCaster::silhouette_kind; }

    // Records stay at one address (the device keeps their atoms).
    std::vector<std::unique_ptr<Record>> records;
    RenderAtom cap_atom;
    std::uint32_t geometry_version = 0;
    std::uint32_t indices_version = 0;
    SilhouetteInput source;
    ShaderParameters parameters;

  private:
    // Looks the two templates up again when the render-method database
    // changed since setup (its records move when it is rebuilt).
    void refresh_templates();
    std::uint32_t template_revision_ = 0;
};

} // namespace tvx
