/*
 * Draws single rectangles on a workspace, with a texture, a plain colour or a video picture. Each
 * constructor ties the object's atom to its producer, and `render` submits that atom through the
 * base class. Vertices are not stored: the producer builds all six from the owner's current state
 * whenever it is asked. Changes to the geometry therefore only raise the producer's version, which
 * tells the device or the batcher to ask again.
 */
#include "render/workspace_bitmap.h"

#include "render/render_system.h"
#include "scene/video_texture.h"

namespace tvx {

namespace {

// Null while there is no render system, so objects can be constructed before one exists.
const RenderTemplate* workspace_rectangle_template(const char* name)
{
    RenderSystem* system = RenderSystem::instance_or_null();
    return system != nullptr ? system->find_template(script::idstring(name)) : nullptr;
}

} // namespace

// ---------------------------------------------------------------- WorkspaceBitmap

void WorkspaceBitmap::Producer::description(ChannelList& channels, std::uint32_t& vertex_count) const
{
    // The channel list has to describe the same vertex type that `produce` writes, since the
    // vertices are copied as raw bytes.
    channels = workspace_textured_channels();
    vertex_count = 6;
}

void WorkspaceBitmap::Producer::produce(std::uint8_t* destination, std::uint32_t first, std::uint32_t count)
{
    WorkspaceTexturedVertex vertices[6];
    // All six vertices are built even when a part is requested; the copy then cuts out the range.
    owner->fill(vertices);
    copy_workspace_vertices(destination, vertices, 6, sizeof(WorkspaceTexturedVertex), first, count);
}

WorkspaceBitmap::WorkspaceBitmap(const Vector2& size_value)
{
    prepare_atom(atom, producer, "WorkspaceBitmap");
    // The size is stored directly, without `set_size`; the call to `set_uv_rect` below raises the
    // version for both.
    size = size_value;
    set_render_template(script::idstring("Gouraud"));
    set_uv_rect(0.0f, 0.0f, 1.0f, 1.0f);
}

void WorkspaceBitmap::render(RenderDevice& device)
{
    // Two primitives are the six vertices that the producer describes; the two numbers must change
    // together.
    render_atom(device, atom, 2);
}

void WorkspaceBitmap::set_render_template(script::idstring name)
{
    store_render_template(atom, name);
}

void WorkspaceBitmap::set_uv_rect(float u, float v, float w, float h)
{
    // The corners run left to right, then top to bottom, as in `WorkspaceQuad`. The rectangle
    // (0.25, 0.5, 0.5, 0.25) gives (0.25, 0.5), (0.75, 0.5), (0.25, 0.75) and (0.75, 0.75).
    set_uv_corners({u, v}, {u + w, v}, {u, v + h}, {u + w, v + h});
}

void WorkspaceBitmap::set_uv_corners(const Vector2& c0, const Vector2& c1, const Vector2& c2,
                                     const Vector2& c3)
{
    texture_corners[0] = c0;
    texture_corners[1] = c1;
    texture_corners[2] = c2;
    texture_corners[3] = c3;
    // Raised without comparing old and new corners, so even a call with the same values makes the
    // vertices be produced again.
    geometry_changed();
}

// The version stays as it is, because `fill` writes the same vertices with and without a texture.
void WorkspaceBitmap::update_render_template()
{
    if (texture_ != nullptr)
        atom.render_template = workspace_rectangle_template(diffuse ? "Diffuse" : "Sprite");
    else
        atom.render_template = workspace_rectangle_template("Gouraud");
}

void WorkspaceBitmap::fill(WorkspaceTexturedVertex (&out)[6]) const
{
    // The texture corners must be set before `write_triangles`, which copies the corners as they
    // are at that moment.
    WorkspaceQuad quad = placed_quad();
    quad.set_texture_corners(texture_corners);
    quad.write_triangles(out);
}

// ---------------------------------------------------------------- WorkspaceRect

void WorkspaceRect::Producer::description(ChannelList& channels, std::uint32_t& vertex_count) const
{
    channels = workspace_coloured_channels();
    vertex_count = 6;
}

void WorkspaceRect::Producer::produce(std::uint8_t* destination, std::uint32_t first, std::uint32_t count)
{
    WorkspaceColouredVertex vertices[6];
    // No texture coordinates are needed here, so the quad is written in the shorter coloured
    // format.
    owner->placed_quad().write_coloured_triangles(vertices);
    copy_workspace_vertices(destination, vertices, 6, sizeof(WorkspaceColouredVertex), first, count);
}

WorkspaceRect::WorkspaceRect(const Vector2& size_value, const Color& colour)
{
    prepare_atom(atom, producer, "WorkspaceRect");
    set_color(colour);
    set_size(size_value);
    set_render_template(script::idstring("Gouraud"));
}

void WorkspaceRect::render(RenderDevice& device)
{
    render_atom(device, atom, 2);
}

void WorkspaceRect::set_render_template(script::idstring name)
{
    store_render_template(atom, name);
}

// ---------------------------------------------------------------- WorkspaceVideo

void WorkspaceVideo::Producer::description(ChannelList& channels, std::uint32_t& vertex_count) const
{
    channels = workspace_textured_channels();
    vertex_count = 6;
}

void WorkspaceVideo::Producer::produce(std::uint8_t* destination, std::uint32_t first, std::uint32_t count)
{
    WorkspaceTexturedVertex vertices[6];
    owner->fill(vertices);
    copy_workspace_vertices(destination, vertices, 6, sizeof(WorkspaceTexturedVertex), first, count);
}

// No video is attached yet, hence the untextured template; the frame size is kept for `fill`.
WorkspaceVideo::WorkspaceVideo(const Vector2& size_value, float width, float height)
    : frame_width(width), frame_height(height)
{
    prepare_atom(atom, producer, "WorkspaceVideo");
    set_size(size_value);
    set_render_template(script::idstring("Gouraud"));
    parameters().flag_value = true;
}

void WorkspaceVideo::render(RenderDevice& device)
{
    render_atom(device, atom, 2);
}

void WorkspaceVideo::set_render_template(script::idstring name)
{
    store_render_template(atom, name);
}

Texture* WorkspaceVideo::texture(std::uint32_t slot)
{
    return slot == 0 ? video_ : nullptr;
}

void WorkspaceVideo::update_render_template()
{
    atom.render_template = workspace_rectangle_template(video_ != nullptr ? "Sprite" : "Gouraud");
}

void WorkspaceVideo::fill(WorkspaceTexturedVertex (&out)[6]) const
{
    WorkspaceQuad quad = placed_quad();
    float u = 1.0f, v = 1.0f;
    // Without image information, or with a zero width or height, u and v stay 1, which also avoids
    // a division by zero.
    const ImageInfo* info = video_ != nullptr ? video_->image_info() : nullptr;
    if (info != nullptr && info->width != 0 && info->height != 0) {
        // The picture may fill only a part of its texture: 640 x 480 in 1024 x 512 gives u = 639.5
        // / 1024, about 0.625, and v = 479.5 / 512, about 0.937. Ending half a pixel early puts
        // the edge on the centre of the last picture pixel, so linear filtering does not blend in
        // what lies beyond.
        u = (frame_width - 0.5f) / float(info->width);
        v = (frame_height - 0.5f) / float(info->height);
    }
    const Vector2 uv[4] = {{0.0f, 0.0f}, {u, 0.0f}, {0.0f, v}, {u, v}};
    quad.set_texture_corners(uv);
    quad.write_triangles(out);
}

} // namespace tvx
