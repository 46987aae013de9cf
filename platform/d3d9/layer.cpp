// The answers both implementations of the graphics layer share, and the
// choice of implementation.

#include "platform/d3d9/layer.h"

#include <algorithm>
#include <mutex>

namespace plat::d3d9 {

// The cases are raw format numbers: 113 is four half floats (8 bytes), 114 a single float (4) and
// 116 four floats (16).
std::uint32_t target_pixel_bytes(Format format)
{
    switch (static_cast<std::uint32_t>(format)) {
    case 21:
    case 22:
    case 114:
        return 4;
    case 113:
        return 8;
    case 116:
        return 16;
    default:
        return 0;
    }
}

// Works on edges, not sizes: a viewport at (10, 10) of 100 by 50 has the edges 10, 10, 110, 60,
// and a rectangle 0, 0, 50, 100 comes out as 10, 10, 50, 60. Areas keep the callers' order, and
// overlapping ones are not merged.
std::vector<Rect> clear_areas(const Viewport& viewport, std::uint32_t count, const Rect* rectangles)
{
    const Rect view{std::int32_t(viewport.x), std::int32_t(viewport.y), std::int32_t(viewport.x + viewport.width),
                    std::int32_t(viewport.y + viewport.height)};
    std::vector<Rect> areas;
    // Without rectangles one pass runs on the viewport itself, so the pointer is not read and may
    // be null.
    const std::uint32_t total = count == 0 ? 1 : count;
    for (std::uint32_t i = 0; i < total; ++i) {
        Rect area = count == 0 ? view : rectangles[i];
        area.left = std::max(area.left, view.left);
        area.top = std::max(area.top, view.top);
        area.right = std::min(area.right, view.right);
        area.bottom = std::min(area.bottom, view.bottom);
        // The strict comparison drops zero-sized areas and those whose edges crossed when clipped,
        // as when a rectangle lies wholly outside the viewport.
        if (area.left < area.right && area.top < area.bottom)
            areas.push_back(area);
    }
    return areas;
}

namespace {

// Guards installed_maker, which is read and replaced only while this is held.
std::mutex maker_lock;
// Empty until a maker is installed; empty selects the OpenGL factory.
Direct3DMaker installed_maker;

bool one_of(Format format, std::initializer_list<Format> formats)
{
    return std::find(formats.begin(), formats.end(), format) != formats.end();
}

} // namespace

std::unique_ptr<Direct3D> create_direct3d()
{
    Direct3DMaker maker;
    {
        // The lock covers only the copy. The maker runs after it is released, so one that calls
        // back into these functions does not deadlock on this non-recursive mutex.
        std::lock_guard<std::mutex> guard(maker_lock);
        maker = installed_maker;
    }
    return maker ? maker() : create_gl_direct3d();
}

Direct3DMaker set_direct3d_maker(Direct3DMaker maker)
{
    std::lock_guard<std::mutex> guard(maker_lock);
    // After the swap the parameter holds the previous maker, which the caller can pass back later
    // to restore it.
    std::swap(maker, installed_maker);
    return maker;
}

// Usage is compared whole, not bit by bit, so render target and depth-stencil combined (3) match
// no branch and are refused. The s3tc flag matters only for plain textures.
bool layer_accepts_format(std::uint32_t usage, ResourceType type, Format format, bool s3tc)
{
    const Format dxt1 = four_cc('D', 'X', 'T', '1');
    const Format dxt2 = four_cc('D', 'X', 'T', '2');
    const Format dxt3 = four_cc('D', 'X', 'T', '3');
    const Format dxt4 = four_cc('D', 'X', 'T', '4');
    const Format dxt5 = four_cc('D', 'X', 'T', '5');
    const bool texture = type == ResourceType::texture || type == ResourceType::cube_texture;
    if (usage == 0 && texture) {
        if (one_of(format, {Format::a8r8g8b8, Format::x8r8g8b8, format_r8g8b8, Format::r5g6b5, format_x1r5g5b5,
                            format_a1r5g5b5, format_a4r4g4b4, format_a8, format_l8, format_a8l8, format_v8u8,
                            format_r32f, format_a16b16g16r16f, format_a32b32g32r32f}))
            return true;
        return s3tc && one_of(format, {dxt1, dxt2, dxt3, dxt4, dxt5});
    }
    // Textures as targets may also be floating point; the surface branch below takes only the two
    // 8-bit colour formats.
    if (usage == usage_render_target && texture)
        return one_of(format, {Format::a8r8g8b8, Format::x8r8g8b8, format_r32f, format_a16b16g16r16f,
                               format_a32b32g32r32f});
    if (usage == usage_render_target && type == ResourceType::surface)
        return one_of(format, {Format::a8r8g8b8, Format::x8r8g8b8});
    if (usage == usage_depth_stencil && type == ResourceType::surface)
        return format == Format::d24s8 || format == format_d16_lockable;
    if (usage == 0 && type == ResourceType::surface)
        return one_of(format, {Format::a8r8g8b8, Format::x8r8g8b8});
    // Depth textures and the vendors' four-character formats are refused.
    return false;
}

DeviceCaps layer_caps(std::uint32_t max_texture_size, std::uint32_t max_draw_buffers, std::uint32_t max_anisotropy)
{
    DeviceCaps caps;
    caps.device_type = device_type_hal;
    // The high word marks the shader kind and the low word the version: 0x0300 is 3.0.
    caps.vertex_shader_version = 0xFFFE0300u;
    caps.pixel_shader_version = 0xFFFF0300u;
    caps.max_texture_blend_stages = 8;
    caps.max_simultaneous_textures = 8;
    caps.max_active_lights = 8;
    // Kept within 1 to 4: a reported 0 becomes 1, and 8 becomes 4.
    caps.num_simultaneous_rts = std::min<std::uint32_t>(4, std::max<std::uint32_t>(max_draw_buffers, 1));
    caps.max_texture_width = max_texture_size;
    caps.max_texture_height = max_texture_size;
    caps.max_texture_aspect_ratio = 0;
    // The power-of-two and square-only bits stay unset, since they would announce restrictions on
    // texture sizes.
    caps.texture_caps = texture_caps_mip_map | texture_caps_cube_map | texture_caps_mip_cube_map;
    caps.texture_filter_caps = filter_caps_mag_point | filter_caps_mag_linear | filter_caps_min_point |
                               filter_caps_min_linear | filter_caps_mip_point | filter_caps_mip_linear;
    // A limit of 0 or 1 means no anisotropic filtering: the filter bits stay off and the reported
    // maximum is 1.
    if (max_anisotropy > 1)
        caps.texture_filter_caps |= filter_caps_min_anisotropic | filter_caps_mag_anisotropic;
    caps.max_anisotropy = std::max<std::uint32_t>(max_anisotropy, 1);
    caps.decl_types = decl_type_ubyte4 | decl_type_ubyte4n | decl_type_short2n | decl_type_short4n |
                      decl_type_ushort2n | decl_type_ushort4n | decl_type_float16_2 | decl_type_float16_4;
    caps.max_user_clip_planes = 5;
    return caps;
}

} // namespace plat::d3d9
