#pragma once
// The shadow method whose volume the vertex shader extrudes. The caster's
// triangles become edge geometry once: every triangle gets three vertices of
// its own carrying its face normal, and every edge between two triangles a
// degenerate quad joining the two triangles' copies of the edge. The
// template "shadow_volume" (or "skinned_shadow_volume", one draw per bone
// batch) moves the vertices that face away from the light to infinity,
// which opens the quads along the silhouette into the volume's sides.
//
// The edge index list is built when the method is set up, from a copy of
// the edge list: the caster's edge list is never emptied (copies of the
// caster share it), the index count is what was written, and a quad whose
// second triangle has no corner at an end of the edge is left out. The edge
// producers are shared by the copies of a caster that keep its geometry.
//
// Skinned models: SkinnedEdgeGP packs the edges into batches of at most 29
// distinct bones; each output vertex carries two influences of its own
// vertex and the two dominant bones of its triangle.

#include "render/edges.h"
#include "render/material.h"
#include "render/shadow_caster.h"
#include "render/shadow_shader_parameters.h"
#include "scene/producers.h"
#include "scene/render_atom.h"

#include <map>
#include <memory>
#include <tuple>
#include <vector>

namespace tvx {

class Bones;
class Light;
class Model;

class ShaderShadowMethod : public ShadowMethod
{
  public:
    static constexpr std::uint32_t max_batch_bones = 29;

    // (batch, triangle, source vertex) -> output vertex.
    using CornerNumbers = std::map<std::tuple<std::uint32_t, std::uint32_t, std::uint32_t>, std::uint32_t>;

    // The edge geometry of either kind.
    class ShadowGP : public GeometryProducer
    {
      public:
        Clonable* clone() const override { return nullptr; }
    };

    // Unskinned edge geometry: position and unit face normal per triangle
    // corner; output vertex 3t + c is corner c of triangle t.
    class EdgeGP : public ShadowGP
    {
      public:
        void description(ChannelList& channels, std::uint32_t& vertex_count) const override;
        void produce(std::uint8_t* destination, std::uint32_t first, std::uint32_t count) override;
        // After the upload: gives back the triangle normals' list. It is a
        // cache, computed again from the source when next asked for, so a
        // later upload (a device rebuilt) produces the same vertices.
        void release_source() override;

        TriangleNormals* triangle_normals = nullptr;
        const GeometryProducer* source_geometry = nullptr;
        const IndexProducer* source_indices = nullptr;
    };

    // Skinned edge geometry in bone batches (56-byte vertices: position,
    // face normal, two vertex bone slots, two weights, two face bone slots,
    // two face weights).
    class SkinnedEdgeGP : public ShadowGP
    {
      public:
        struct Corner
        {
            std::uint32_t vertex = 0;
            std::uint32_t triangle = 0;
            std::uint8_t bones[2] = {};
            float weights[2] = {};
            std::uint8_t face_bones[2] = {};
            float face_weights[2] = {};
        };
        struct CornerLess
        {
            bool operator()(const Corner& a, const Corner& b) const;
        };

        // Builds the batches from the model and edges; false when the
        // source has no bone-index or bone-weight channel (or bone indices
        // of a width other than bytes or 16-bit values). Needs a current
        // render device.
        bool build(Model& model, const Edges& edges);
        // Per batch, the skin matrices of the batch's palette slots.
        void build_batch_palettes(std::vector<std::vector<Matrix4*>>& palettes, Bones& bones) const;

        void description(ChannelList& channels, std::uint32_t& vertex_count) const override;
        void produce(std::uint8_t* destination, std::uint32_t first, std::uint32_t count) override;
        // After the upload: gives back the corner lists and the triangle
        // normals' list (a cache, computed again when next asked for). The
        // output vertices stay for a later upload, and the batches' bones
        // for the palettes of copies.
        void release_source() override;

        TriangleNormals* triangle_normals = nullptr;
        const GeometryProducer* source_geometry = nullptr;
        const IndexProducer* source_indices = nullptr;
        CornerNumbers* corner_numbers = nullptr;
        std::vector<std::uint32_t>* batch_edge_ends = nullptr;
        std::vector<std::vector<Corner>> batch_corners;
        std::vector<std::vector<std::uint8_t>> batch_bones;

      private:
        // The output vertices, ready to copy.
        std::vector<std::uint8_t> vertices_;
    };

    // The triangles and the quads of every edge, batch by batch.
    class EdgeIP : public IndexProducer
    {
      public:
        void description(std::uint32_t& kind, std::uint32_t& count) const override;
        void produce(std::uint16_t* destination, std::uint32_t first, std::uint32_t count) override;

        // Writes the list from the edges, the source and (skinned) the
        // corner numbers; fills batch_index_ends. Needs a current render
        // device.
        void build(const CornerNumbers* skinned_corners, const std::vector<std::uint32_t>& batch_edge_ends);

        std::vector<Edges::Edge> edges;
        TriangleNormals* triangle_normals = nullptr;
        const GeometryProducer* source_geometry = nullptr;
        const IndexProducer* source_indices = nullptr;
        std::vector<std::uint16_t> indices;
        // Per batch, the index count up to its end.
        std::vector<std::uint32_t> batch_index_ends;
    };

    class ShaderParameters : public ShadowShaderParameters, public MatrixBlendingSP
    {
      public:
        MatrixBlendingSP* matrix_blending() override { return this; }
        const std::vector<Matrix4*>& bone_matrices() const override
        {
            return palette ? *palette : MatrixBlendingSP::bone_matrices();
        }

        const std::vector<Matrix4*>* palette = nullptr;
    };

    explicit ShaderShadowMethod(ShadowCaster* caster) : ShadowMethod(caster) {}
    // A copy for a clone: same caster (patched later), copies of the
    // parameter sets and atoms, the shared producers.
    ShaderShadowMethod(const ShaderShadowMethod& other);
    ShaderShadowMethod& operator=(const ShaderShadowMethod&) = delete;
    ~ShaderShadowMethod() override;

    bool setup() override;
    void render(RenderDevice& device) override;
    std::int32_t kind() const override { return ShadowCaster::shader_kind; }

    void collect_clone_dependencies(DependentSet& set) override;
    Clonable* clone() const override { return new ShaderShadowMethod(*this); }
    void patch_clone_references(const CloneMapping& mapping) override;
    void finish_clone() override;

    CornerNumbers corner_numbers;
    std::vector<std::uint32_t> batch_edge_ends;
    std::vector<std::vector<Matrix4*>> palettes;
    std::shared_ptr<EdgeIP> edge_indices;
    std::shared_ptr<ShadowGP> edge_geometry;
    std::vector<std::unique_ptr<ShaderParameters>> parameters;
    // One per batch; kept at one address while drawn.
    std::vector<std::unique_ptr<RenderAtom>> atoms;
    bool shares_source = false;

  private:
    void wire(std::size_t count, bool skinned);
    // Looks the template up again when the render-method database changed
    // since it was taken (its records move when it is rebuilt).
    void refresh_templates();
    std::uint32_t template_revision_ = 0;
};

} // namespace tvx
