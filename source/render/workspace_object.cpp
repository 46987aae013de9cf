/*
 * Gives objects on a workspace their place, order and drawing state, and builds the coloured quads
 * they are made of. `update` finds the workspace above the object and its depth within it;
 * `render_atom` uses both to cull the object, set its sorting distance and submit its atom. While
 * drawing, the device reads the matrices through the shader parameters, which choose between the
 * workspace's mode and the camera. `update` has to run before the first render, since an object
 * without a workspace is culled.
 */
#include "render/workspace_object.h"

#include "render/device/render_device.h"
#include "render/render_system.h"
#include "render/workspace.h"
#include "scene/camera.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace tvx {

namespace {

// The negated comparison also turns NaN into 0. Values between 0 and 1 are cut off, not rounded:
// 0.5 gives 127.
std::uint32_t workspace_colour_byte(float value)
{
    if (!(value > 0.0f))
        return 0;
    if (value >= 1.0f)
        return 255;
    return std::uint32_t(value * 255.0f);
}

// Identity with the third diagonal element 0: every z ends as 0.
const Matrix4& workspace_flat_projection()
{
    // Built once and kept for the life of the program, so callers may hold the reference.
    static const Matrix4 flat = [] {
        Matrix4 m = Matrix4::identity();
        m(2, 2) = 0.0f;
        return m;
    }();
    return flat;
}

const RenderTemplate* workspace_template_named(script::idstring name)
{
    RenderSystem* system = RenderSystem::instance_or_null();
    return system != nullptr ? system->find_template(name) : nullptr;
}

} // namespace

// Opaque (r, g, b) = (1, 0.5, 0) becomes 0xFFFF7F00.
std::uint32_t Color::to_argb() const
{
    return workspace_colour_byte(a) << 24 | workspace_colour_byte(r) << 16 | workspace_colour_byte(g) << 8 |
           workspace_colour_byte(b);
}

Color Color::from_argb(std::uint32_t argb)
{
    // The fields are in the order r, g, b, a, so the top byte comes last: 0x80FF0000 gives r = 1
    // and a = 128 / 255, about 0.502.
    return {float((argb >> 16) & 0xFF) / 255.0f, float((argb >> 8) & 0xFF) / 255.0f,
            float(argb & 0xFF) / 255.0f, float(argb >> 24) / 255.0f};
}

// The order and types must match the memory layout of `WorkspaceTexturedVertex`, whose bytes are
// copied to the device unchanged.
const ChannelList& workspace_textured_channels()
{
    static const ChannelList channels = {
        {3, vertex_channel::position}, {5, vertex_channel::colour0}, {2, vertex_channel::texcoord0}};
    return channels;
}

const ChannelList& workspace_coloured_channels()
{
    static const ChannelList channels = {{3, vertex_channel::position}, {5, vertex_channel::colour0}};
    return channels;
}

void copy_workspace_vertices(std::uint8_t* destination, const void* all, std::uint32_t total,
                             std::uint32_t stride, std::uint32_t first, std::uint32_t count)
{
    // This test also keeps `total - first` from wrapping below zero. With 6 vertices, first 4 and
    // count 6 copy the last 2.
    if (first >= total || destination == nullptr)
        return;
    const std::uint32_t n = std::min(count, total - first);
    std::memcpy(destination, static_cast<const std::uint8_t*>(all) + std::size_t(first) * stride,
                std::size_t(n) * stride);
}

// ---------------------------------------------------------------- WorkspaceQuad

void WorkspaceQuad::set_corners(const Vector2& position, const Vector2& extent)
{
    // Corner 0 is top left, 1 top right, 2 bottom left and 3 bottom right for a positive extent.
    // The gradient pairs, the texture corners and the triangle order all rely on this numbering.
    const float xs[4] = {position.x, position.x + extent.x, position.x, position.x + extent.x};
    const float ys[4] = {position.y, position.y, position.y + extent.y, position.y + extent.y};
    for (int k = 0; k < 4; ++k) {
        corners[k].x = xs[k];
        corners[k].y = ys[k];
        corners[k].z = 0.0f;
    }
}

// Colours all corners with `c`, then gives `g` to one edge: the bottom for mode 1, the top for 2,
// the right for 3 and the left for 4. Other modes leave a single colour.
void WorkspaceQuad::set_colors(std::uint32_t c, std::uint32_t g, std::int32_t mode)
{
    for (WorkspaceTexturedVertex& corner : corners)
        corner.colour = c;
    int pair[2];
    switch (mode) {
    case 1:
        pair[0] = 2, pair[1] = 3;
        break;
    case 2:
        pair[0] = 0, pair[1] = 1;
        break;
    case 3:
        pair[0] = 1, pair[1] = 3;
        break;
    case 4:
        pair[0] = 0, pair[1] = 2;
        break;
    default:
        return;
    }
    corners[pair[0]].colour = g;
    corners[pair[1]].colour = g;
}

// `align` is the point of the rectangle that lies on the local origin, as a fraction of the size:
// (0.5, 1) with size (10, 4) puts the corner at (-5, -4), so the origin is the middle of the
// bottom edge. Snapping cuts towards zero, turning an offset of -2.5 into -2.
void WorkspaceQuad::place(const Vector2& align, const Vector2& size, bool snap)
{
    Vector2 offset{-(align.x * size.x), -(align.y * size.y)};
    Vector2 extent = size;
    if (snap) {
        offset = {std::trunc(offset.x), std::trunc(offset.y)};
        extent = {std::trunc(extent.x), std::trunc(extent.y)};
    }
    set_corners(offset, extent);
}

void WorkspaceQuad::set_texture_corners(const Vector2 (&uv)[4])
{
    for (int k = 0; k < 4; ++k) {
        corners[k].u = uv[k].x;
        corners[k].v = uv[k].y;
    }
}

WorkspaceTexturedVertex* WorkspaceQuad::write_triangles(WorkspaceTexturedVertex* out) const
{
    // The triangles 0-2-1 and 1-2-3 share the diagonal and have the same winding, so face culling
    // treats both alike. The returned pointer is one past the last vertex, ready for a next quad.
    static constexpr int order[6] = {0, 2, 1, 1, 2, 3};
    for (int k : order)
        *out++ = corners[k];
    return out;
}

WorkspaceColouredVertex* WorkspaceQuad::write_coloured_triangles(WorkspaceColouredVertex* out) const
{
    // The same order as in `write_triangles`, so both formats wind alike.
    static constexpr int order[6] = {0, 2, 1, 1, 2, 3};
    for (int k : order) {
        const WorkspaceTexturedVertex& c = corners[k];
        *out++ = {c.x, c.y, c.z, c.colour};
    }
    return out;
}

// ---------------------------------------------------------------- shader parameters

const Matrix4& WorkspaceObject::ShaderParameters::view_matrix() const
{
    // Screen mode is tested first and so wins over `billboard`. An object without a workspace
    // falls back to the plain camera view.
    const Workspace* w = object->workspace;
    if (w != nullptr && w->screen)
        return Matrix4::identity();
    if (w != nullptr && w->billboard)
        return w->billboard_view_matrix();
    return camera_.view_matrix();
}

const Matrix4& WorkspaceObject::ShaderParameters::projection_matrix() const
{
    const Workspace* w = object->workspace;
    if (w != nullptr && w->screen)
        return workspace_flat_projection();
    return camera_.projection_matrix();
}

// ---------------------------------------------------------------- WorkspaceObject

WorkspaceObject::WorkspaceObject() = default;

void WorkspaceObject::update()
{
    const std::uint32_t before = world_version;
    Object3D::update();
    // Comparing with the last published version, not with `before`, also announces a move that was
    // worked out before this call.
    if (world_version != published_version) {
        publish(moved_event);
        published_version = world_version;
    }
    // The search is skipped only if the object has not moved and its workspace is still an
    // ancestor. A move forces it because `depth` is summed from the local z values on the way up.
    if (workspace != nullptr && world_version == before && workspace_still_above())
        return;
    find_workspace();
    if (workspace != nullptr)
        parameters_.depth = workspace->screen ? 0 : 1;
}

// Adds up local z from the object to just below the nearest workspace: z 0.2 inside a parent at z
// 1 gives 1.2. The workspace's own z is left out. If none is found, `workspace` ends as null and
// the sum runs to the root.
void WorkspaceObject::find_workspace()
{
    float sum = 0.0f;
    Object3D* node = this;
    workspace = nullptr;
    while (node != nullptr) {
        sum += node->local.translation().z;
        node = node->parent;
        if (node != nullptr && node->type_id() == type_ids::workspace) {
            workspace = static_cast<Workspace*>(node);
            break;
        }
    }
    depth = sum;
}

bool WorkspaceObject::workspace_still_above() const
{
    // The stored pointer is only compared, not followed, so this works even if the workspace it
    // named is gone.
    for (const Object3D* node = parent; node != nullptr; node = node->parent)
        if (node == workspace)
            return true;
    return false;
}

void WorkspaceObject::set_align(const Vector2& value)
{
    // An equal value leaves the producer's version alone, so cached vertices stay in use when a
    // setter is called with the same value every frame. `set_size` and `set_color` do the same.
    if (value == align)
        return;
    align = value;
    geometry_changed();
}

void WorkspaceObject::set_size(const Vector2& value)
{
    if (value == size)
        return;
    size = value;
    geometry_changed();
}

void WorkspaceObject::set_color(const Color& value)
{
    if (value == color)
        return;
    color = value;
    geometry_changed();
}

// In the world, objects of one workspace share the view depth of its centre and differ only by
// their own `depth`, so the tilt of the plane does not disturb their order. Larger values are
// drawn first by the batcher.
float WorkspaceObject::sort_depth() const
{
    if (workspace != nullptr && !workspace->screen)
        return view_depth_of(workspace->world.transform_point({0.5f, 0.5f, 0.0f})) + depth;
    return depth;
}

// The radius is the full diagonal in world units, size (3, 4) at scale 1 giving 5. Measured from
// the object's origin, it reaches the farthest corner for any `align` between 0 and 1.
bool WorkspaceObject::cull() const
{
    const float rx = world.row(0).length() * size.x;
    const float ry = world.row(1).length() * size.y;
    return outside_view(std::sqrt(rx * rx + ry * ry));
}

bool WorkspaceObject::outside_view(float radius) const
{
    if (workspace == nullptr || !visible)
        return true;
    if (workspace->screen)
        return false;
    Vector3 position = world.translation();
    // A billboard is drawn turned, so its position is tested turned; the radius is unaffected by a
    // rotation.
    if (workspace->billboard)
        position = workspace->billboard_world_matrix().transform_point(position);
    const Camera* camera = current_camera();
    if (camera == nullptr)
        return false;
    // The plane normals point into the view, so a distance below -radius means wholly outside:
    // with radius 5, -6 is culled and -4 is kept.
    for (const Plane& plane : camera->view_volume)
        if ((position - plane.point).dot(plane.normal) < -radius)
            return true;
    return false;
}

void WorkspaceObject::store_render_template(RenderAtomBase& atom, script::idstring name)
{
    // The name is kept beside the pointer so that `refresh_render_template` can look it up again
    // once the revision has changed.
    template_name_ = name;
    atom.render_template = workspace_template_named(name);
    template_revision_ = render_template_revision();
}

void WorkspaceObject::refresh_render_template(RenderAtomBase& atom)
{
    const std::uint32_t revision = render_template_revision();
    // One comparison per draw replaces a lookup by name while the set of templates is unchanged.
    if (revision == template_revision_)
        return;
    atom.render_template = workspace_template_named(template_name_);
    template_revision_ = revision;
}

void WorkspaceObject::prepare_atom(RenderAtomBase& atom, GeometryProducer& producer, const char* name)
{
    atom.layer = render_layer::transparent;
    atom.primitive_kind = 3;
    // The atom keeps the addresses of the parameters and the producer, so both must live as long
    // as the atom does.
    atom.parameters = &parameters_;
    atom.geometry = {&producer};
    atom.first_vertex = 0;
    atom.name = script::idstring(name);
}

void WorkspaceObject::render_atom(RenderDevice& device, RenderAtomBase& atom, std::uint32_t primitives)
{
    if (cull())
        return;
    atom.primitive_count = primitives;
    // Distance and template must be set before the submit, since a device may draw the atom at
    // once or keep it for sorting.
    atom.sort_depth = sort_depth();
    refresh_render_template(atom);
    device.submit_atom(atom);
}

WorkspaceQuad WorkspaceObject::placed_quad() const
{
    WorkspaceQuad quad;
    quad.set_colors(color.to_argb(), gradient_color.to_argb(), gradient);
    quad.place(align, size, snap);
    return quad;
}

// ---------------------------------------------------------------- AlignWorkspaceObject

void AlignWorkspaceObject::set_align(const Vector2& value)
{
    // Here alignment moves the object itself instead of its vertices, so no geometry change is
    // reported.
    align = value;
    move_to_pivot();
}

void AlignWorkspaceObject::set_size(const Vector2& value)
{
    size = value;
    move_to_pivot();
}

void AlignWorkspaceObject::move_to_pivot()
{
    // With size (9, 4) and align (0.5, 1) the position becomes (-4.5, -4), or (-4, -4) when
    // snapped. It replaces the whole local position, z included.
    float x = -(size.x * align.x), y = -(size.y * align.y);
    if (snap) {
        x = std::trunc(x);
        y = std::trunc(y);
    }
    set_local_position({x, y, 0.0f});
}

} // namespace tvx
