#pragma once
// Debug line objects (the renderer's side of scene/debug_lines.h): coloured
// line segments collected by game code and drawn with the render template
// "LineObject", in blocks of at most 30001 segments (one unindexed line-list
// atom each). Lines accumulate until clear(); while disabled nothing is
// added; beyond 2000000 stored vertices further segments are dropped. Shapes
// (circles, arcs, planes, spheres, hemispheres, cylinders, cones) are made
// of lines; shapes that would have no size or no subdivisions draw nothing.
// A line object is a drawable scene node: it may hang in the scene graph,
// and its lines are drawn through its world transform.

#include "render/render_settings.h"
#include "render/renderable.h"
#include "scene/debug_lines.h"
#include "scene/object3d.h"
#include "scene/producers.h"
#include "scene/render_atom.h"
#include "utility/math/matrix4.h"
#include "utility/math/vector3.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace tvx {

class LineObject3D : public RenderableObject3D, public Renderable, public DebugLines
{
  public:
    static constexpr std::uint32_t max_block_segments = 30000;
    static constexpr std::size_t max_vertices = 2000000;
    static constexpr std::uint32_t line_layer = 3;

    struct LineVertex
    {
        float x, y, z;
        std::uint32_t colour;
    };

    class LineSP : public ShaderParameterSource, public RasterizerSP, public TransformSP
    {
      public:
        explicit LineSP(const LineObject3D* owner) : owner_(owner) {}
        RasterizerSP* rasterizer() override { return this; }
        TransformSP* transform() override { return this; }

        std::uint32_t cull_mode() const override { return 0; }
        std::uint32_t depth_mode() const override { return depth; }
        std::uint8_t byte_value() const override { return 15; }
        const Matrix4& world_matrix() const override { return owner_->world; }
        const Matrix4& view_matrix() const override;
        const Matrix4& projection_matrix() const override;

        // 0 draws over everything, 1 tests against the depth buffer.
        std::uint32_t depth = 1;

      private:
        const LineObject3D* owner_;
    };

    class LineProducer : public GeometryProducer
    {
      public:
        explicit LineProducer(const LineObject3D* owner) : owner_(owner) {}
        std::uint32_t usage() const override { return producer_usage::dynamic_data; }
        void description(ChannelList& channels, std::uint32_t& vertex_count) const override;
        // Copies stored vertices; any part of the range past the stored
        // vertices is left as it is.
        void produce(std::uint8_t* destination, std::uint32_t first, std::uint32_t count) override;

      private:
        const LineObject3D* owner_;
    };

    LineObject3D();
    ~LineObject3D() override;
    LineObject3D(const LineObject3D&) = delete;
    LineObject3D& operator=(const LineObject3D&) = delete;

    // A line object answers as the drawable node; it has no id of its own.
    bool is_a(std::uint32_t id) const override { return RenderableObject3D::is_a(id); }
    std::uint32_t type_id() const override { return RenderableObject3D::type_id(); }
    // Line objects are not copied.
    Clonable* clone() const override { return nullptr; }
    // The node's transform update; a moved line object tells no subscriber.
    void update() override { Object3D::update(); }

    void render(RenderDevice& device) override;

    void add_line(const Vector3& from, const Vector3& to, std::uint32_t colour) override;
    void add_circle(const Vector3& centre, float radius, std::int32_t segments, std::uint32_t colour,
                    const Vector3& normal) override;
    void add_arc(const Vector3& centre, const Vector3& start, float angle, std::int32_t segments,
                 std::uint32_t colour, const Vector3& axis) override;
    void add_plane(const Vector3& point, const Vector3& normal, float size, std::uint32_t colour,
                   std::int32_t divisions) override;
    void add_sphere(const Vector3& centre, float radius, std::uint32_t colour, std::int32_t segments,
                    std::int32_t rings) override;
    void add_hemisphere(const Vector3& centre, float radius, const Vector3& axis, std::uint32_t colour,
                        std::int32_t segments, std::int32_t rings) override;
    void add_cylinder(const Vector3& from, const Vector3& to, float radius, std::uint32_t colour,
                      std::int32_t segments, std::int32_t rings, std::int32_t lines) override;
    void add_cone(const Vector3& apex, const Vector3& base, float radius, std::uint32_t colour,
                  std::int32_t segments, std::int32_t lines) override;
    void clear() override;

    const std::vector<LineVertex>& vertices() const { return vertices_; }
    const std::vector<std::unique_ptr<RenderAtomBase>>& blocks() const { return blocks_; }
    LineSP& parameters() { return parameters_; }
    LineProducer& producer() { return producer_; }

    // Lines in screen space: drawn with the identity view and a projection
    // that puts every line at depth 0. Other lines are seen through the
    // current camera of the render settings.
    bool screen_space = false;
    bool enabled = true;

    // Lets go of the templates of the render system that is going away; the
    // next render looks them up in whichever system is there then.
    void forget_templates();

  private:
    void make_block();
    bool full() const { return vertices_.size() > max_vertices; }
    // Lines along centre + U cos(a) + W sin(a) for a = step, 2 step, ...,
    // segments step, starting at centre + U; stops at the vertex cap.
    void add_arc_lines(const Vector3& centre, const Vector3& U, const Vector3& W, float step,
                       std::int32_t segments, std::uint32_t colour);

    LineSP parameters_{this};
    LineProducer producer_{this};
    std::vector<std::unique_ptr<RenderAtomBase>> blocks_;
    std::uint32_t cached_revision_ = 0;
    bool templates_known_ = false;
    std::vector<LineVertex> vertices_;
};

// The five global line objects the render system makes; null before.
LineObject3D* global_line_object(std::uint32_t index);
// Sets the lines up as the global line object of that index is: the second
// (index 1) draws over everything, the fourth (3) too and in screen space,
// the others test against the depth buffer as made.
void set_up_as_global_line_object(LineObject3D& lines, std::uint32_t index);
// Makes the five global line objects once (later calls do nothing) and
// offers them as the shared debug-line targets (scene/debug_lines.h) of the
// same indices.
void make_global_line_objects();

} // namespace tvx
