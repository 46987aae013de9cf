#pragma once
// Workspace objects: the 2D drawables placed below a workspace (bitmaps,
// rectangles, videos, texts, polylines). Each is a scene-graph node whose
// local matrix places it in its workspace's plane (x right, y down, the
// workspace's unit square); z only orders objects for drawing: a larger
// local z lies further back. Each draws a small triangle list through the
// render device (or the GUI's atom batcher) with layer 2, a render template
// looked up by name and refreshed when the render-method database changes,
// and shader parameters that take the view and projection from the
// workspace's mode (screen: identity view and a projection that flattens z;
// billboard: the workspace's turned view; world: the current camera).
//
// WorkspaceQuad builds the four corners of a rectangle (corner 0 top left,
// 1 top right, 2 bottom left, 3 bottom right) and writes them as the two
// triangles 0, 2, 1 and 1, 2, 3.

#include "render/render_facets.h"
#include "render/renderable.h"
#include "utility/math/vector2.h"
#include "scene/object3d.h"
#include "scene/producers.h"
#include "scene/render_atom.h"
#include "script/strings/id_string.h"

#include <cstdint>

namespace tvx {

class Workspace;
class Texture;

// A colour of four floats (red, green, blue, alpha), nominally 0 to 1.
struct Color
{
    float r = 1.0f;
    float g = 1.0f;
    float b = 1.0f;
    float a = 1.0f;
    friend bool operator==(const Color&, const Color&) = default;

    // Packed as alpha << 24 | red << 16 | green << 8 | blue, each component
    // clamped to [0, 1] (not a number counts as 0), times 255, truncated.
    std::uint32_t to_argb() const;
    // The colour of a packed ARGB value, each byte divided by 255.
    static Color from_argb(std::uint32_t argb);
};

// Position (three floats), colour (ARGB), texture coordinates: 24 bytes.
struct WorkspaceTexturedVertex
{
    float x = 0.0f, y = 0.0f, z = 0.0f;
    std::uint32_t colour = 0xFFFFFFFF;
    float u = 0.0f, v = 0.0f;
};
static_assert(sizeof(WorkspaceTexturedVertex) == 24);

// Position and colour: 16 bytes.
struct WorkspaceColouredVertex
{
    float x = 0.0f, y = 0.0f, z = 0.0f;
    std::uint32_t colour = 0xFFFFFFFF;
};
static_assert(sizeof(WorkspaceColouredVertex) == 16);

// The channel lists of the two formats.
const ChannelList& workspace_textured_channels();
const ChannelList& workspace_coloured_channels();

// Copies vertices first to first + count - 1 of `all` (total vertices of
// `stride` bytes) to the destination; the part of the range past the end
// is left alone.
void copy_workspace_vertices(std::uint8_t* destination, const void* all, std::uint32_t total,
                             std::uint32_t stride, std::uint32_t first, std::uint32_t count);

class WorkspaceQuad
{
  public:
    // Corners at (x, y), (x + w, y), (x, y + h), (x + w, y + h), z 0.
    void set_corners(const Vector2& position, const Vector2& extent);
    // Every corner gets c; mode 1 puts g on corners 2 and 3 (bottom), 2 on
    // 0 and 1 (top), 3 on 1 and 3 (right), 4 on 0 and 2 (left); other
    // modes change nothing more.
    void set_colors(std::uint32_t c, std::uint32_t g, std::int32_t mode);
    // Corners from -(align x size) over size, offset and size truncated
    // toward zero when snap is set.
    void place(const Vector2& align, const Vector2& size, bool snap);
    void set_texture_corners(const Vector2 (&uv)[4]);
    // The six vertices 0, 2, 1, 1, 2, 3; returns the position after them.
    WorkspaceTexturedVertex* write_triangles(WorkspaceTexturedVertex* out) const;
    WorkspaceColouredVertex* write_coloured_triangles(WorkspaceColouredVertex* out) const;

    WorkspaceTexturedVertex corners[4];
};

class WorkspaceObject : public RenderableObject3D, public Renderable
{
  public:
    class ShaderParameters : public ShaderParameterSource, public TransformSP, public RasterizerSP
    {
      public:
        explicit ShaderParameters(WorkspaceObject* object) : object(object), transform_owner(object) {}
        RasterizerSP* rasterizer() override { return this; }
        TransformSP* transform() override { return this; }
        Texture* texture(std::uint32_t slot) override { return object->texture(slot); }

        const Matrix4& world_matrix() const override { return transform_owner->world; }
        const Matrix4& view_matrix() const override;
        const Matrix4& projection_matrix() const override;

        std::uint32_t cull_mode() const override { return 0; }
        std::uint32_t fill_mode() const override { return 2; }
        std::uint32_t depth_mode() const override { return depth; }
        std::uint32_t source_blend() const override { return source; }
        std::uint32_t destination_blend() const override { return destination; }
        bool flag() const override { return flag_value; }
        std::uint32_t blend_operation() const override { return 0; }

        WorkspaceObject* object;
        Object3D* transform_owner;
        std::uint32_t depth = 1;
        std::uint32_t source = 4;
        std::uint32_t destination = 5;
        bool flag_value = false;

      private:
        TransformSP3D camera_;
    };

    WorkspaceObject();
    WorkspaceObject(const WorkspaceObject&) = delete;
    WorkspaceObject& operator=(const WorkspaceObject&) = delete;
    ~WorkspaceObject() override = default;

    bool is_a(std::uint32_t id) const override { return RenderableObject3D::is_a(id); }
    std::uint32_t type_id() const override { return RenderableObject3D::type_id(); }
    // Workspace objects belong to their GUI widgets and are not cloned.
    Clonable* clone() const override { return nullptr; }

    // Finds the workspace when the object first updates, again whenever
    // its world transform changed, and whenever the cached workspace is no
    // longer above it (it was unlinked or destroyed), so that the pointer
    // never outlives the workspace; an object without a workspace ancestor
    // keeps its depth mode (it is culled anyway).
    void update() override;

    // Each stores a value that differs from the current one and then calls
    // geometry_changed.
    virtual void set_align(const Vector2& value);
    virtual const Vector2& get_size() const { return size; }
    virtual void set_size(const Vector2& value);
    void set_color(const Color& value);
    // Stores the name and looks the template up.
    virtual void set_render_template(script::idstring name) = 0;
    // Makes the producer write its vertices again.
    virtual void geometry_changed() {}
    // The texture of a material slot, or null.
    virtual Texture* texture(std::uint32_t /*slot*/) { return nullptr; }

    // The view depth of the workspace centre (world workspaces) plus `depth`.
    float sort_depth() const;
    // True when the object must not be drawn: no workspace, invisible, or
    // (world workspaces) outside the camera's view volume.
    bool cull() const;
    bool outside_view(float radius) const;
    // Sets `workspace` and `depth` from the parent chain.
    void find_workspace();

    ShaderParameters& parameters() { return parameters_; }

    Vector2 align{0.0f, 0.0f};
    Vector2 size{1.0f, 1.0f};
    Color color;
    Color gradient_color;
    std::int32_t gradient = 0;
    Workspace* workspace = nullptr;
    float depth = 0.0f;
    bool snap = false;

  protected:
    // The render template cache: the stored name, its record in the atom
    // and the database revision of the lookup.
    void store_render_template(RenderAtomBase& atom, script::idstring name);
    void refresh_render_template(RenderAtomBase& atom);
    // Fills the atom fields every workspace atom shares.
    void prepare_atom(RenderAtomBase& atom, GeometryProducer& producer, const char* name);
    // Cull test, primitive count, distance, template refresh, submission.
    void render_atom(RenderDevice& device, RenderAtomBase& atom, std::uint32_t primitives);
    // The quad of the object's rectangle: colours and corners.
    WorkspaceQuad placed_quad() const;

    script::idstring template_name_;
    std::uint32_t template_revision_ = 0;

  private:
    bool workspace_still_above() const;

    ShaderParameters parameters_{this};
};

// Group nodes of the GUI: they draw nothing.
class EmptyWorkspaceObject : public WorkspaceObject
{
  public:
    void render(RenderDevice&) override {}
    void set_render_template(script::idstring) override {}
};

// A group node whose children are placed relative to its pivot: setting
// align or size moves its own local translation to -(size x align).
class AlignWorkspaceObject : public WorkspaceObject
{
  public:
    void render(RenderDevice&) override {}
    void set_render_template(script::idstring) override {}
    void set_align(const Vector2& value) override;
    void set_size(const Vector2& value) override;

  private:
    void move_to_pivot();
};

} // namespace tvx
