#pragma once
// The graphics layer in Direct3D 9's shape: a factory that lists adapters,
// their display modes, capabilities and format answers and makes devices,
// and the device with its states, viewport, clears, frames and back buffer.
// Results are the 32-bit codes of d3d9.h (0 success, negative failure).
//
// Two implementations: OpenGL 3.3 core through SDL2 (gl_layer.cpp), and the
// recording one (recording_layer.h) that keeps the state tables in memory,
// logs every call and fails on request, for tests.
//
// Direct3D's conventions hold at this interface: texture and back-buffer
// row 0 is the top row, clip-space depth runs 0 to 1, colours are D3DCOLOR
// (A in the high byte, B in the low one), viewports and clear rectangles are
// in pixels from the top left corner, and a clear without rectangles covers
// the viewport whatever the write masks say. All calls on one device come
// from the thread that created it.

#include "platform/d3d9/d3d9.h"
#include "platform/d3d9/layer_shaders.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace plat::d3d9 {

constexpr Result error_device_not_reset = static_cast<Result>(0x88760869u);

// Further formats, by their Direct3D numbers.
constexpr Format format_r8g8b8 = static_cast<Format>(20);
constexpr Format format_x1r5g5b5 = static_cast<Format>(24);
constexpr Format format_a1r5g5b5 = static_cast<Format>(25);
constexpr Format format_a4r4g4b4 = static_cast<Format>(26);
constexpr Format format_a8 = static_cast<Format>(28);
constexpr Format format_l8 = static_cast<Format>(50);
constexpr Format format_a8l8 = static_cast<Format>(51);
constexpr Format format_v8u8 = static_cast<Format>(60);
constexpr Format format_d16_lockable = static_cast<Format>(70);
constexpr Format format_a16b16g16r16f = static_cast<Format>(113);
constexpr Format format_r32f = static_cast<Format>(114);
constexpr Format format_a32b32g32r32f = static_cast<Format>(116);

// A four-character format code, first character in the low byte.
constexpr Format four_cc(char a, char b, char c, char d)
{
    return static_cast<Format>(std::uint32_t(std::uint8_t(a)) | std::uint32_t(std::uint8_t(b)) << 8 |
                               std::uint32_t(std::uint8_t(c)) << 16 | std::uint32_t(std::uint8_t(d)) << 24);
}

// Usage bits and resource types of format questions.
constexpr std::uint32_t usage_render_target = 1;
constexpr std::uint32_t usage_depth_stencil = 2;
enum class ResourceType : std::uint32_t
{
    surface = 1,
    texture = 3,
    cube_texture = 5,
};

// Device types.
constexpr std::uint32_t device_type_hal = 1;
constexpr std::uint32_t device_type_ref = 2;
// Creation behaviour: hardware vertex processing.
constexpr std::uint32_t create_hardware_vertex_processing = 0x40;

// Clear flags.
constexpr std::uint32_t clear_target = 1;
constexpr std::uint32_t clear_z_buffer = 2;
constexpr std::uint32_t clear_stencil = 4;

// Capability bits the engine reads.
constexpr std::uint32_t texture_caps_pow2 = 0x2;
constexpr std::uint32_t texture_caps_square_only = 0x20;
constexpr std::uint32_t texture_caps_cube_map = 0x800;
constexpr std::uint32_t texture_caps_mip_map = 0x4000;
constexpr std::uint32_t texture_caps_mip_cube_map = 0x10000;
constexpr std::uint32_t filter_caps_min_point = 0x100;
constexpr std::uint32_t filter_caps_min_linear = 0x200;
constexpr std::uint32_t filter_caps_min_anisotropic = 0x400;
constexpr std::uint32_t filter_caps_mip_point = 0x10000;
constexpr std::uint32_t filter_caps_mip_linear = 0x20000;
constexpr std::uint32_t filter_caps_mag_point = 0x1000000;
constexpr std::uint32_t filter_caps_mag_linear = 0x2000000;
constexpr std::uint32_t filter_caps_mag_anisotropic = 0x4000000;
constexpr std::uint32_t decl_type_ubyte4 = 0x1;
constexpr std::uint32_t decl_type_ubyte4n = 0x2;
constexpr std::uint32_t decl_type_short2n = 0x4;
constexpr std::uint32_t decl_type_short4n = 0x8;
constexpr std::uint32_t decl_type_ushort2n = 0x10;
constexpr std::uint32_t decl_type_ushort4n = 0x20;
constexpr std::uint32_t decl_type_float16_2 = 0x100;
constexpr std::uint32_t decl_type_float16_4 = 0x200;

// Render-state numbers the layer itself interprets.
namespace render_state {
constexpr std::uint32_t z_enable = 7;
constexpr std::uint32_t fill_mode = 8;
constexpr std::uint32_t z_write_enable = 14;
constexpr std::uint32_t src_blend = 19;
constexpr std::uint32_t dest_blend = 20;
constexpr std::uint32_t cull_mode = 22;
constexpr std::uint32_t z_func = 23;
constexpr std::uint32_t alpha_blend_enable = 27;
constexpr std::uint32_t stencil_enable = 52;
constexpr std::uint32_t clip_plane_enable = 152;
constexpr std::uint32_t color_write_enable = 168;
constexpr std::uint32_t blend_op = 171;
constexpr std::uint32_t scissor_test_enable = 174;
constexpr std::uint32_t blend_factor = 193;
constexpr std::uint32_t separate_alpha_blend_enable = 206;
constexpr std::uint32_t src_blend_alpha = 207;
constexpr std::uint32_t dest_blend_alpha = 208;
constexpr std::uint32_t blend_op_alpha = 209;
// Entries of a render-state table: numbers 0 to 209.
constexpr std::uint32_t count = 210;
} // namespace render_state

// Stages and samplers, and the entries of their state tables.
constexpr std::uint32_t stage_count = 16;
constexpr std::uint32_t stage_state_count = 64;
constexpr std::uint32_t sampler_state_count = 16;

// Sampler states (Direct3D's numbers) and their values.
namespace sampler_state {
constexpr std::uint32_t address_u = 1, address_v = 2, address_w = 3, border_color = 4, mag_filter = 5,
                        min_filter = 6, mip_filter = 7;
} // namespace sampler_state
namespace texture_address {
constexpr std::uint32_t wrap = 1, mirror = 2, clamp = 3, border = 4, mirror_once = 5;
} // namespace texture_address
namespace texture_filter {
constexpr std::uint32_t none = 0, point = 1, linear = 2, anisotropic = 3;
} // namespace texture_filter

struct AdapterIdentifier
{
    std::string driver;
    std::string description;
    std::string device_name;
    std::uint32_t vendor_id = 0;
    std::uint32_t device_id = 0;
};

struct DisplayMode
{
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t refresh_rate = 0;
    Format format = Format::x8r8g8b8;
};

// The capabilities the engine reads, with Direct3D's meanings.
struct DeviceCaps
{
    std::uint32_t device_type = device_type_hal;
    std::uint32_t texture_caps = 0;
    std::uint32_t texture_filter_caps = 0;
    std::uint32_t max_texture_width = 0;
    std::uint32_t max_texture_height = 0;
    std::uint32_t max_texture_aspect_ratio = 0;
    std::uint32_t max_anisotropy = 1;
    std::uint32_t max_texture_blend_stages = 0;
    std::uint32_t max_simultaneous_textures = 0;
    std::uint32_t max_active_lights = 0;
    std::uint32_t max_user_clip_planes = 0;
    std::uint32_t num_simultaneous_rts = 1;
    std::uint32_t decl_types = 0;
    std::uint32_t vertex_shader_version = 0;
    std::uint32_t pixel_shader_version = 0;
};

// Presentation parameters of a device; fields as Direct3D names them.
struct PresentParameters
{
    std::uint32_t back_buffer_width = 0;
    std::uint32_t back_buffer_height = 0;
    Format back_buffer_format = Format::a8r8g8b8;
    std::uint32_t back_buffer_count = 1;
    std::uint32_t multi_sample_type = 0;
    std::uint32_t swap_effect = 0; // 2 flip, 3 copy
    void* device_window = nullptr; // the SDL window; null: none (headless)
    bool windowed = true;
    bool enable_auto_depth_stencil = true;
    Format auto_depth_stencil_format = Format::d24s8;
    std::uint32_t flags = 0;
    std::uint32_t full_screen_refresh_rate = 0;
    std::uint32_t presentation_interval = 0x80000000u; // immediate
};

struct Viewport
{
    std::uint32_t x = 0;
    std::uint32_t y = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    float min_z = 0.0f;
    float max_z = 1.0f;
};

// The areas a clear touches: each rectangle (the whole viewport when there
// are none) clipped to the viewport; areas left empty are dropped.
std::vector<Rect> clear_areas(const Viewport& viewport, std::uint32_t count, const Rect* rectangles);

// Bytes of one pixel of a colour render-target format as read_target_surface
// writes it: 4 for A8R8G8B8, X8R8G8B8 and R32F, 8 for A16B16G16R16F, 16 for
// A32B32G32R32F; 0 for any other format.
std::uint32_t target_pixel_bytes(Format format);

// Three tables of 256 entries, as a display takes them.
struct DeviceGammaRamp
{
    std::uint16_t red[256];
    std::uint16_t green[256];
    std::uint16_t blue[256];
};

enum class PrimitiveType : std::uint32_t
{
    point_list = 1,
    line_list = 2,
    line_strip = 3,
    triangle_list = 4,
    triangle_strip = 5,
    triangle_fan = 6,
};

// A vertex already in clip space (Direct3D's: depth 0 to w) with a D3DCOLOR.
struct ClipSpaceVertex
{
    float x, y, z, w;
    std::uint32_t colour;
};

class ResourceDevice;
class Buffer;

// Vertex streams a device binds buffers to.
constexpr std::uint32_t stream_count = 16;

// A buffer bound as a vertex stream: bytes from `offset` on, `stride` a vertex.
struct StreamBinding
{
    const Buffer* buffer = nullptr;
    std::uint32_t offset = 0;
    std::uint32_t stride = 0;
};

// The checks of a draw from bound streams: every stream the declaration's
// `elements` read is bound, each element lies within the stride, and
// vertices [first_vertex, first_vertex + vertex_count) lie within every
// such buffer; error_invalid_call otherwise (also for no vertices).
Result check_stream_draw(const std::vector<VertexElement>& elements, const StreamBinding* streams,
                         std::uint64_t first_vertex, std::uint64_t vertex_count);
// What a texture stage samples: a texture the device's resource layer made
// or a colour render target.
class StageTexture
{
  public:
    virtual ~StageTexture() = default;
};

// A surface the device draws into or reads from: a colour render target
// (its format one that check_device_format accepts for usage_render_target)
// or a depth-stencil surface (D24S8). Made by the device that binds it; one
// that outlives its device holds nothing any more.
class TargetSurface : public StageTexture
{
  public:
    virtual ~TargetSurface() = default;
    virtual std::uint32_t width() const = 0;
    virtual std::uint32_t height() const = 0;
    virtual Format format() const = 0;
    virtual bool is_depth_stencil() const = 0;
};

class GraphicsDevice
{
  public:
    virtual ~GraphicsDevice() = default;

    virtual Result test_cooperative_level() = 0;
    // New presentation parameters; on failure the device keeps the old ones.
    virtual Result reset(const PresentParameters& parameters) = 0;
    // Shows the back buffer in the device's window.
    virtual Result present() = 0;
    virtual const PresentParameters& parameters() const = 0;
    virtual Result get_device_caps(DeviceCaps* caps) = 0;
    // The device type the device was created with.
    virtual std::uint32_t creation_device_type() = 0;
    // Bytes of texture memory, rounded as Direct3D does (to whole megabytes).
    virtual std::uint32_t available_texture_memory() = 0;
    // True when the layer could not ask the driver and the texture memory
    // above is its estimate.
    virtual bool texture_memory_is_estimate() { return false; }
    virtual Result evict_managed_resources() = 0;
    virtual void set_gamma_ramp(const DeviceGammaRamp& ramp) = 0;
    virtual void get_gamma_ramp(DeviceGammaRamp* ramp) = 0;

    virtual Result begin_scene() = 0;
    virtual Result end_scene() = 0;
    virtual Result set_render_state(std::uint32_t state, std::uint32_t value) = 0;
    virtual Result set_texture_stage_state(std::uint32_t stage, std::uint32_t type, std::uint32_t value) = 0;
    virtual Result set_sampler_state(std::uint32_t sampler, std::uint32_t type, std::uint32_t value) = 0;
    virtual Result set_clip_plane(std::uint32_t index, const float plane[4]) = 0;
    virtual Result light_enable(std::uint32_t index, bool on) = 0;
    // Index 0 without a surface binds the back buffer; other indices without
    // one unbind. A colour target of another size than target 0's, or a
    // depth-stencil surface as colour target, is refused. Binding index 0
    // sets the viewport to the whole target.
    virtual Result set_render_target(std::uint32_t index, const TargetSurface* surface) = 0;
    // Null binds the automatic depth-stencil surface.
    virtual Result set_depth_stencil_surface(const TargetSurface* surface) = 0;
    // A viewport outside the bound target is refused with error_invalid_call.
    virtual Result set_viewport(const Viewport& viewport) = 0;
    virtual Result get_viewport(Viewport* viewport) = 0;
    // Rectangles are clipped to the viewport; none clears the viewport.
    virtual Result clear(std::uint32_t count, const Rect* rectangles, std::uint32_t flags, std::uint32_t colour,
                         float z, std::uint32_t stencil) = 0;
    // Draws with the current states; vertices in Direct3D clip space.
    virtual Result draw_primitive_up(PrimitiveType type, std::uint32_t primitive_count,
                                     const ClipSpaceVertex* vertices) = 0;

    // The back buffer's pixels as B, G, R, A bytes, rows top first, `pitch`
    // bytes apart (at least width × 4).
    virtual Result read_back_buffer(std::uint8_t* pixels, std::int32_t pitch) = 0;
    // Replaces the back buffer's pixels (same layout), for pictures made in
    // memory such as video frames; a size other than the back buffer's is
    // refused.
    virtual Result write_back_buffer(const std::uint8_t* pixels, std::int32_t pitch, std::uint32_t width,
                                     std::uint32_t height) = 0;

    // buffers, textures and surfaces
    // The device's maker of buffers (layer_resources.h); lives as long as
    // the device.
    virtual ResourceDevice* resources() = 0;
    // frame, targets and passes
    // A colour render target (usage_render_target formats) or, with
    // `depth_stencil`, a D24S8 depth-stencil surface. Sizes of 0 or above the
    // caps' largest texture and unusable formats are error_invalid_call;
    // more than the device's texture memory error_out_of_video_memory.
    virtual Result create_target_surface(std::uint32_t width, std::uint32_t height, Format format,
                                         bool depth_stencil, std::unique_ptr<TargetSurface>* surface) = 0;
    // A colour surface's pixels, rows top first, `pitch` bytes apart: B, G,
    // R, A bytes for A8R8G8B8 and X8R8G8B8; R, G, B, A floats for
    // A32B32G32R32F, half floats for A16B16G16R16F, one float for R32F
    // (target_pixel_bytes each). A layer that cannot read a format, and a
    // pitch shorter than a row, are error_invalid_call.
    virtual Result read_target_surface(const TargetSurface& surface, std::uint8_t* pixels, std::int32_t pitch) = 0;
    // Replaces a colour surface's pixels with a picture in memory of its
    // size and layout (as read_target_surface answers it), `pitch` bytes a
    // row: Direct3D's UpdateSurface from a system-memory surface. Formats
    // the layer cannot read, depth-stencil surfaces and a pitch shorter
    // than a row are error_invalid_call.
    virtual Result update_target_surface(const TargetSurface& surface, const std::uint8_t* pixels,
                                         std::int32_t pitch) = 0;
    // Binds a texture of the device's resource layer or a colour render
    // target of this device on a stage; null unbinds. A depth-stencil
    // surface or another device's object is error_invalid_call.
    virtual Result set_texture(std::uint32_t stage, const StageTexture* texture) = 0;
    // shaders, declarations and drawing (layer_shaders.h). A device without
    // them answers error_not_available.
    // The element list ends with declaration_end.
    virtual Result create_vertex_declaration(const VertexElement* elements, std::uint32_t* handle);
    // Byte code the layer cannot parse is refused with error_invalid_call.
    virtual Result create_shader(ShaderKind kind, const std::uint8_t* code, std::size_t size,
                                 std::uint32_t* handle);
    // Releases a declaration or shader; the current one stays usable until
    // another is set.
    virtual void release_object(std::uint32_t handle);
    virtual Result set_vertex_declaration(std::uint32_t handle);
    virtual Result set_fvf(std::uint32_t code);
    virtual Result set_shader(ShaderKind kind, std::uint32_t handle);
    // Float, integer and boolean constant registers from `start`; `count`
    // registers of four values (booleans: one value each).
    virtual Result set_shader_constant_f(ShaderKind kind, std::uint32_t start, const float* values,
                                         std::uint32_t count);
    virtual Result set_shader_constant_i(ShaderKind kind, std::uint32_t start, const std::int32_t* values,
                                         std::uint32_t count);
    virtual Result set_shader_constant_b(ShaderKind kind, std::uint32_t start, const std::int32_t* values,
                                         std::uint32_t count);
    virtual Result set_transform(std::uint32_t kind, const Matrix& matrix);
    virtual Result set_material(const Material& material);
    virtual Result set_light(std::uint32_t index, const Light& light);
    // Draws from vertices in the caller's memory, laid out as stream 0 of the
    // current declaration or code, `stride` bytes apart.
    virtual Result draw_user_primitive(PrimitiveType type, std::uint32_t primitive_count, const void* vertices,
                                       std::uint32_t stride);
    // Indices are 16 bits; `vertex_count` vertices from index 0 are read.
    virtual Result draw_user_indexed_primitive(PrimitiveType type, std::uint32_t vertex_count,
                                               std::uint32_t primitive_count, const std::uint16_t* indices,
                                               const void* vertices, std::uint32_t stride);
    // Binds a vertex buffer of this device's resources to a stream (below
    // stream_count): vertices from byte `offset` on, `stride` bytes apart;
    // null unbinds.
    virtual Result set_stream_source(std::uint32_t stream, const Buffer* buffer, std::uint32_t offset,
                                     std::uint32_t stride);
    // Binds an index buffer (16-bit indices) of this device; null unbinds.
    virtual Result set_indices(const Buffer* buffer);
    // Draws from the bound streams, from vertex `start_vertex` on. Streams
    // the declaration reads that are unbound or too short for the draw are
    // error_invalid_call, and nothing is drawn.
    virtual Result draw_primitive(PrimitiveType type, std::uint32_t start_vertex, std::uint32_t primitive_count);
    // Draws the indices from `start_index` on of the bound index buffer;
    // index i reads vertex base_vertex + i of each stream. The indices lie
    // in [min_index, min_index + vertex_count), and those vertices must lie
    // within the streams (checked as draw_primitive); the caller keeps the
    // index values inside that range.
    virtual Result draw_indexed_primitive(PrimitiveType type, std::int32_t base_vertex, std::uint32_t min_index,
                                          std::uint32_t vertex_count, std::uint32_t start_index,
                                          std::uint32_t primitive_count);
};

class Direct3D
{
  public:
    virtual ~Direct3D() = default;

    virtual std::uint32_t adapter_count() = 0;
    virtual Result adapter_identifier(std::uint32_t adapter, AdapterIdentifier* identifier) = 0;
    virtual std::uint32_t adapter_mode_count(std::uint32_t adapter, Format format) = 0;
    virtual Result enum_adapter_modes(std::uint32_t adapter, Format format, std::uint32_t mode,
                                      DisplayMode* display_mode) = 0;
    virtual Result get_device_caps(std::uint32_t adapter, std::uint32_t device_type, DeviceCaps* caps) = 0;
    // ok when the format can be used so; error_not_available otherwise.
    virtual Result check_device_format(std::uint32_t adapter, std::uint32_t device_type, Format adapter_format,
                                       std::uint32_t usage, ResourceType type, Format format) = 0;
    // The refresh rate of the desktop on the adapter's display (0 unknown).
    virtual std::uint32_t desktop_refresh_rate(std::uint32_t adapter) = 0;
    // The device outlives no factory: release devices first.
    virtual Result create_device(std::uint32_t adapter, std::uint32_t device_type, void* focus_window,
                                 std::uint32_t behaviour, const PresentParameters& parameters,
                                 std::unique_ptr<GraphicsDevice>* device) = 0;
};

// Makes the factory: the installed maker's, else the OpenGL one. Null when
// no graphics can be started.
std::unique_ptr<Direct3D> create_direct3d();
// Installs the maker that create_direct3d uses (tests install the
// recording layer); an empty one restores the OpenGL layer. Answers the
// maker it replaced.
using Direct3DMaker = std::function<std::unique_ptr<Direct3D>()>;
Direct3DMaker set_direct3d_maker(Direct3DMaker maker);
// The OpenGL layer's factory; null when SDL video or an OpenGL 3.3 core
// context cannot be had.
std::unique_ptr<Direct3D> create_gl_direct3d();

} // namespace plat::d3d9

namespace plat::d3d9 {

// The format answers of the OpenGL layer (S3TC formats only with the
// extension): what CheckDeviceFormat accepts for a usage and resource type.
bool layer_accepts_format(std::uint32_t usage, ResourceType type, Format format, bool s3tc);
// The caps of the OpenGL layer, from what the context reports.
DeviceCaps layer_caps(std::uint32_t max_texture_size, std::uint32_t max_draw_buffers, std::uint32_t max_anisotropy);

} // namespace plat::d3d9
