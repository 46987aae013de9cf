#pragma once
// Billboard groups: any number of textured, coloured quads drawn in one
// indexed draw. All billboards of a group share a texture, a blend mode and
// an orientation algorithm; each has its own position, size, pivot, texture
// rectangle, rotation, colour and normal. The owner rewrites the billboard
// list whenever it likes (on the thread that renders); corner positions are
// computed only when the render device asks the group's geometry producer
// for vertices, from the camera current at that moment.
//
// Orientation algorithms (kind, width axis W0, height axis H0):
//   0 camera facing    camera X          -(camera Y)
//   1 axial Z locked   camera X          (0, 0, -1)
//   2 normal locked    n x d             -n      (d: unit direction to the camera)
//   3 normal facing    n x S             S       (S = n x X, or n x Z when n lies near X)
//   4 screen aligned   (1, 0, 0)         (0, -1, 0), positions in screen units
// A rotation r turns both axes: W = cos r W0 + sin r H0, H = cos r H0 - sin r W0.
// Vertex 0 is P - a W - b H (a = width x pivot.x, b = height x pivot.y),
// vertex 1 adds the width, vertex 2 the height, vertex 3 both.
//
// A render draws at most 16000 billboards (16-bit indices): a longer list
// is cut to 16000.
//
// Groups are made by their owners (the effects' halo groups, the swaying
// tops of scene models) with an algorithm kind. They save and load their
// persistent part, but the object database has no factory for their type
// id, so a stream cannot hold one.

#include "render/render_facets.h"
#include "render/renderable.h"
#include "scene/object3d.h"
#include "scene/producers.h"
#include "scene/render_atom.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace tvx {

class CustomSP;
class Texture;

namespace type_ids {
inline constexpr std::uint32_t billboard_group = 0x02814227;
inline constexpr std::uint32_t billboard_indices = 0x13c05e53;
inline constexpr std::uint32_t billboard_geometry = 0x43fe5360;
} // namespace type_ids

class BillboardGroup;

namespace BillboardAlgorithms {

// The orientation algorithms; each producer derives from its own. The axes
// are worked out for every fill from the camera current at that moment
// (see fill_billboard_vertices), so the algorithms keep no state.
class Algorithm
{
  public:
    virtual ~Algorithm() = default;
};

class CameraFacing : public Algorithm
{
};

class AxialZLocked : public Algorithm
{
};

class NormalLocked : public Algorithm
{
};

class NormalFacing : public Algorithm
{
};

class ScreenAligned : public Algorithm
{
};

} // namespace BillboardAlgorithms

class BillboardGroup : public RenderableObject3D, public Renderable
{
  public:
    static constexpr std::uint32_t max_billboards = 16000;
    static constexpr std::uint32_t vertex_size = 24;
    static constexpr std::uint32_t kind_count = 5;

    enum Kind : std::uint32_t
    {
        camera_facing = 0,
        axial_z_locked = 1,
        normal_locked = 2,
        normal_facing = 3,
        screen_aligned = 4,
    };

    // Seventeen 32-bit words the owner writes directly.
    struct Billboard
    {
        Vector3 position;
        float pivot[2] = {0.5f, 0.5f};
        float texture_start[2] = {0.0f, 0.0f};
        float texture_end[2] = {0.0f, 0.0f};
        float width = 0.0f;
        float height = 0.0f;
        // Radians; exactly 0 means not turned.
        float rotation = 0.0f;
        // Packed colour of all four vertices (A, R, G, B from the top byte).
        std::uint32_t colour = 0xffffffff;
        Vector3 normal;
        std::uint32_t spare = 0;
    };

    // The producer of one orientation algorithm (transient: vertices are
    // made anew for every draw).
    class Geometry : public GeometryProducer
    {
      public:
        explicit Geometry(const BillboardGroup* owner) : owner_(owner) {}
        bool is_a(std::uint32_t id) const override
        {
            return id == type_ids::billboard_geometry || GeometryProducer::is_a(id);
        }
        std::uint32_t type_id() const override { return type_ids::billboard_geometry; }
        std::uint32_t usage() const override { return producer_usage::dynamic_data; }
        // Position (three floats), packed colour, texture coordinates; four
        // vertices per billboard.
        void description(ChannelList& channels, std::uint32_t& vertex_count) const override;
        // Writes exactly the vertices first to first + count - 1 that
        // belong to billboards of the list; vertices past the list are left
        // as they are.
        void produce(std::uint8_t* destination, std::uint32_t first, std::uint32_t count) override;
        // The algorithm kind.
        virtual std::uint32_t kind() const = 0;

      protected:
        virtual void fill_quads(std::uint8_t* destination, const Billboard* billboards,
                                std::uint32_t count) = 0;
        const BillboardGroup* owner_;
    };

    class Indices : public IndexProducer
    {
      public:
        explicit Indices(BillboardGroup* owner);
        bool is_a(std::uint32_t id) const override
        {
            return id == type_ids::billboard_indices || IndexProducer::is_a(id);
        }
        std::uint32_t type_id() const override { return type_ids::billboard_indices; }
        std::uint32_t usage() const override { return producer_usage::dynamic_data; }
        // Triangle list, six indices per billboard.
        void description(std::uint32_t& primitive_kind, std::uint32_t& index_count) const override;
        // Writes exactly `count` indices from index `first` on: quad q is
        // (4q, 4q+1, 4q+2, 4q+2, 4q+1, 4q+3).
        void produce(std::uint16_t* destination, std::uint32_t first, std::uint32_t count) override;

        std::uint32_t largest_count = 0;

      private:
        BillboardGroup* owner_;
    };

    class ShaderParameters : public ShaderParameterSource, public RasterizerSP, public ExponentialFogSP
    {
      public:
        explicit ShaderParameters(BillboardGroup* owner) : owner_(owner) {}
        RasterizerSP* rasterizer() override { return this; }
        TransformSP* transform() override { return transform_facet; }
        Texture* texture(std::uint32_t slot) override;
        CustomSP* custom() override { return custom_variables; }

        std::uint32_t cull_mode() const override { return 0; }
        std::uint32_t fill_mode() const override { return 2; }
        // Screen-aligned billboards draw over everything.
        std::uint32_t depth_mode() const override;
        std::uint32_t source_blend() const override;
        std::uint32_t destination_blend() const override;
        std::uint32_t blend_operation() const override { return 0; }

        CustomSP* custom_variables = nullptr;
        // Chosen by the algorithm; null for a kind outside 0-4.
        TransformSP* transform_facet = nullptr;

      private:
        BillboardGroup* owner_;
    };

    explicit BillboardGroup(std::uint32_t kind = camera_facing);
    // The node part, billboards, texture, blend factors and distance
    // override; the same algorithm.
    BillboardGroup(const BillboardGroup& other);
    BillboardGroup& operator=(const BillboardGroup&) = delete;
    ~BillboardGroup() override;

    bool is_a(std::uint32_t id) const override
    {
        return id == type_ids::billboard_group || RenderableObject3D::is_a(id);
    }
    std::uint32_t type_id() const override { return type_ids::billboard_group; }
    Clonable* clone() const override { return new BillboardGroup(*this); }
    // Payload: the node's, u32 texture reference id, u32 blend code (0
    // normal, 1 premultiplied, 2 add, 3 add without alpha). The algorithm,
    // billboards and distance override are not stored.
    void load(Archive& archive, ReferenceMap& references) override;
    void save(Archive& archive, ReferenceMap& references) const override;
    // Sets the render atom up again (a parent loop in the stream is refused).
    void after_load() override;

    void render(RenderDevice& device) override;

    // 0 (and any value not listed) source alpha / inverse source alpha,
    // 1 one / inverse source alpha, 2 source alpha / one, 3 one / one.
    void set_blend_mode(std::uint32_t mode);
    // Makes the producer of the kind; a kind outside 0-4 leaves the group
    // without producer, and it draws nothing until a valid kind is set.
    void set_algorithm(std::uint32_t kind);
    std::uint32_t algorithm() const { return algorithm_; }
    void setup_render_atom();
    // Draws with the named template (none when the render system has no
    // template of that name). The name is kept, so a reload of the render
    // templates finds the same template again.
    void set_render_template(script::idstring name);
    script::idstring render_template_name() const { return template_name_; }

    RenderAtom atom;
    std::vector<Billboard> billboards;
    Texture* texture = nullptr;
    std::uint32_t source_blend = 4;
    std::uint32_t destination_blend = 5;
    // -1 exactly: the view depth of the group's position sorts the atom;
    // any other value is the atom's distance.
    float distance_override = -1.0f;

    Geometry* geometry() const { return geometry_.get(); }
    Indices& indices() { return indices_; }
    ShaderParameters& parameters() { return parameters_; }

  private:
    std::unique_ptr<Geometry> geometry_;
    Indices indices_{this};
    ShaderParameters parameters_{this};
    TransformSP3D camera_transform_;
    ScreenAlignedBillboardTransform screen_transform_;
    std::uint32_t algorithm_ = 0;
    std::uint32_t template_revision_ = 0;
    script::idstring template_name_{"Halo"};
};

static_assert(sizeof(BillboardGroup::Billboard) == 68);

// Writes the four vertices of each billboard with the axes of algorithm
// `kind` for the current camera (vertex layout of BillboardGroup::Geometry).
// Exposed for the benchmarks and the tests; kinds outside 0-4 write
// nothing.
void fill_billboard_vertices(std::uint32_t kind, std::uint8_t* destination,
                             const BillboardGroup::Billboard* billboards, std::uint32_t count);

} // namespace tvx
