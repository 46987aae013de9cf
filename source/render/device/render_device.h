#pragma once
// The render-device interface: the engine's one door to the graphics hardware,
// 59 virtual operations in a fixed order, followed by the few the application
// needs to drive the device as a whole (resource queueing, per-frame view-port
// counts, capabilities, the back buffer) and the render states that drawing
// steps of their own set around their draws. EmptyRenderDevice gives every
// operation a do-nothing body; NilRenderDevice (a run without a renderer) is
// an EmptyRenderDevice that needs no set-up beyond its construction.

#include "script/strings/id_string.h"

#include <cstdint>
#include <map>
#include <vector>

namespace tvx {

class RenderDeviceParameters;
class IndexProducer;
class GeometryProducer;
class Texture;
class Light;
class BackBufferCopyTexture;
class BackBufferTexture;
class DepthStencilTexture;
class RenderPass;
class RenderSettings;
class AtomBatcherRegistry;
struct RenderAtomBase;
struct RenderAtom;
class GeometryAccessor;

// Three tables of 256 gamma entries: red, green, blue.
struct GammaRamp
{
    std::uint16_t red[256];
    std::uint16_t green[256];
    std::uint16_t blue[256];
};

using NamedTextureMap = std::map<script::idstring, Texture*>;

// What one presented frame drew: the draw calls sent to the hardware
// (batches), the triangles of those draws and the texture-binding switches.
struct FrameStatistics
{
    std::uint32_t batches = 0;
    std::uint32_t triangles = 0;
    std::uint32_t texture_switches = 0;
};

// A copy of the back buffer: engine pixel format (pixel_formats::x8r8g8b8 or
// pixel_formats::a8r8g8b8 of render/image/pixel_format.h), size in pixels,
// and 4 bytes a pixel (B, G, R, A) in rows from the top without padding.
struct BackBufferImage
{
    std::uint32_t format = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint8_t> pixels;
};

class RenderDevice
{
  public:
    virtual ~RenderDevice() = default;
    virtual void* reserved_1() = 0;
    virtual void release_device() = 0;
    virtual bool set_mode(const RenderDeviceParameters& parameters) = 0;
    virtual void set_viewport(float x, float y, float width, float height) = 0;
    virtual const float* viewport() = 0;
    virtual void reserved_6(std::uintptr_t word) = 0;
    virtual void allocate_indices(IndexProducer* producer) = 0;
    virtual void allocate_geometry(GeometryProducer* producer) = 0;
    virtual void allocate_texture(Texture* texture) = 0;
    // The atom is being destroyed: forget every use of its address.
    virtual void forget_atom(const RenderAtomBase* atom) = 0;
    virtual void reserved_11(std::uintptr_t word) = 0;
    virtual void release_indices(IndexProducer* producer) = 0;
    virtual void release_geometry(GeometryProducer* producer) = 0;
    virtual void forget_texture(Texture* texture) = 0;
    virtual void release_light(Light* light) = 0;
    virtual BackBufferCopyTexture* back_buffer_copy_texture() = 0;
    virtual BackBufferTexture* back_buffer_texture() = 0;
    virtual DepthStencilTexture* depth_stencil_texture() = 0;
    // The device's one accessor of the pair (indices may be null), made on
    // first use; the device keeps a reference to it.
    virtual GeometryAccessor* shared_geometry_accessor(GeometryProducer* geometry,
                                                       IndexProducer* indices) = 0;
    virtual bool read_target_pixels(std::uint8_t* destination, Texture* target) = 0;
    virtual void number_custom_render_methods() = 0;
    virtual void set_named_textures(const NamedTextureMap& textures) = 0;
    virtual NamedTextureMap& named_textures() = 0;
    virtual void reserved_24(std::uintptr_t word) = 0;
    virtual void set_clear_colour(std::uint32_t argb) = 0;
    virtual std::uint32_t clear_colour() = 0;
    virtual void set_gamma_ramp(const GammaRamp* ramp) = 0;
    virtual void get_gamma_ramp(GammaRamp* ramp) = 0;
    virtual void build_render_passes() = 0;
    virtual void render_passes(std::vector<RenderPass>& out) = 0;
    virtual void set_render_passes(const std::vector<RenderPass>& passes) = 0;
    virtual std::uint32_t render_pass_count() = 0;
    virtual void set_pass_renderables_disabled(bool disabled) = 0;
    virtual bool pass_renderables_disabled() = 0;
    virtual void set_occlusion_disabled(bool disabled) = 0;
    virtual bool occlusion_disabled() = 0;
    // The view-frame counter: one more for every World view port counted
    // (count_world_view_port).
    virtual std::uint32_t frame_counter() = 0;
    virtual std::uint64_t statistic_1() = 0;
    virtual std::uint64_t statistic_2() = 0;
    virtual std::uint32_t texture_statistic_2() = 0;
    virtual std::uint32_t texture_statistic_1() = 0;
    virtual void* reserved_42() = 0;
    virtual std::uint32_t vertex_buffer_statistic() = 0;
    virtual std::uint32_t texture_statistic_3() = 0;
    virtual void report_textures() = 0;
    // The device memory the device's record of the texture counts, the
    // record made first when the texture has none; 0 without one.
    virtual std::uint32_t texture_memory_size(Texture& /*texture*/) { return 0; }
    virtual void set_immediate_mode(bool on) = 0;
    virtual bool immediate_mode() = 0;
    virtual void set_wireframe(bool on) = 0;
    virtual bool wireframe() = 0;
    virtual void set_render_target(std::uint32_t index, Texture* target) = 0;
    virtual void set_depth_buffer(Texture* depth) = 0;
    virtual void begin_scene() = 0;
    virtual void clear_rect(const float rectangle[4], std::uint32_t flags) = 0;
    virtual void clear(std::uint32_t flags) = 0;
    // Queue an atom for drawing; the atom must stay alive and unchanged until
    // the frame is drawn. The unindexed form reads the leading fields only.
    virtual void submit_atom_indexed(const RenderAtom& atom) = 0;
    virtual void submit_atom(const RenderAtomBase& atom) = 0;
    virtual void end_scene() = 0;
    virtual bool present() = 0;
    // Cull direction of the following passes: true culls clockwise faces,
    // false (the set-up's state) the normal counter-clockwise ones.
    virtual void set_inverted_culling(bool inverted) = 0;
    virtual bool inverted_culling() = 0;

    // Resource creation: while immediate creation is off, resources handed
    // to the device are only queued, and create_queued_resources makes them
    // in the order queued.
    virtual void set_immediate_creation(bool on) = 0;
    virtual bool immediate_creation() = 0;
    virtual void create_queued_resources() = 0;
    // Counts one World view port prepared for the current frame.
    virtual void count_world_view_port() = 0;
    // The highest anisotropic filtering level the device offers; 0 when it
    // does not know.
    virtual std::uint32_t max_anisotropy() = 0;
    // The longest side, in pixels, of a texture or render target the device
    // can make; 0 when it does not know (no hardware device made yet).
    virtual std::uint32_t max_texture_side() { return 0; }
    // Copies the back buffer into the image; false, the image untouched,
    // without a back buffer or when its format is not one of the two that
    // BackBufferImage holds.
    virtual bool read_back_buffer(BackBufferImage& image) = 0;
    // The stelvane-mode byte: set while a stelvane view port draws, so that
    // the device can draw that secondary view its own way.
    virtual void set_stelvane_mode(std::uint8_t mode) = 0;
    virtual std::uint8_t stelvane_mode() = 0;
    // What the frame last presented drew; all 0 before the first present.
    virtual FrameStatistics last_frame_statistics() = 0;
    // Render states by their Direct3D numbers, as the device's state cache
    // holds them: the value the next draw takes, and a write of it (sent to
    // the hardware with the next draw). A state the device does not know
    // reads 0.
    virtual std::uint32_t render_state(std::uint32_t state) = 0;
    virtual void set_render_state(std::uint32_t state, std::uint32_t value) = 0;
    // The size in pixels that viewport fractions are measured against,
    // from the next set_viewport on: normally the bound colour target's,
    // which binding colour target 0 sets again. A pass that draws only into
    // a depth buffer larger than its stand-in colour target gives the depth
    // buffer's size here.
    virtual void set_target_size(float width, float height) = 0;

    // The record of the frame the device draws (camera, view port, fog,
    // technique, render target, caps and settings), handed to it by its
    // owner once both exist; null until then. Whatever draws with the device
    // reads and changes the frame's record through it.
    RenderSettings* render_settings() const { return render_settings_; }
    void set_render_settings(RenderSettings* settings) { render_settings_ = settings; }

    // The atom-batcher registry that batched model instances queue their
    // atoms in when drawn with this device, handed to it by its owner (who
    // hands the new one when the registry is made again); null: instances
    // draw nothing batched.
    AtomBatcherRegistry* atom_batchers() const { return atom_batchers_; }
    void set_atom_batchers(AtomBatcherRegistry* registry) { atom_batchers_ = registry; }

  private:
    RenderSettings* render_settings_ = nullptr;
    AtomBatcherRegistry* atom_batchers_ = nullptr;
};

// Every operation does nothing or answers null, 0 or false.
class EmptyRenderDevice : public RenderDevice
{
  public:
    void* reserved_1() override { return nullptr; }
    void release_device() override {}
    bool set_mode(const RenderDeviceParameters&) override { return false; }
    void set_viewport(float, float, float, float) override {}
    const float* viewport() override { return nullptr; }
    void reserved_6(std::uintptr_t) override {}
    void allocate_indices(IndexProducer*) override {}
    void allocate_geometry(GeometryProducer*) override {}
    void allocate_texture(Texture*) override {}
    void forget_atom(const RenderAtomBase*) override {}
    void reserved_11(std::uintptr_t) override {}
    void release_indices(IndexProducer*) override {}
    void release_geometry(GeometryProducer*) override {}
    void forget_texture(Texture*) override {}
    void release_light(Light*) override {}
    BackBufferCopyTexture* back_buffer_copy_texture() override { return nullptr; }
    BackBufferTexture* back_buffer_texture() override { return nullptr; }
    DepthStencilTexture* depth_stencil_texture() override { return nullptr; }
    GeometryAccessor* shared_geometry_accessor(GeometryProducer*, IndexProducer*) override { return nullptr; }
    bool read_target_pixels(std::uint8_t*, Texture*) override { return false; }
    void number_custom_render_methods() override {}
    // The setter does nothing; the getter answers one empty map shared by
    // every empty device, made on first use.
    void set_named_textures(const NamedTextureMap&) override {}
    NamedTextureMap& named_textures() override;
    void reserved_24(std::uintptr_t) override {}
    void set_clear_colour(std::uint32_t) override {}
    std::uint32_t clear_colour() override { return 0; }
    void set_gamma_ramp(const GammaRamp*) override {}
    void get_gamma_ramp(GammaRamp*) override {}
    void build_render_passes() override {}
    void render_passes(std::vector<RenderPass>&) override {}
    void set_render_passes(const std::vector<RenderPass>&) override {}
    std::uint32_t render_pass_count() override { return 0; }
    void set_pass_renderables_disabled(bool) override {}
    bool pass_renderables_disabled() override { return false; }
    void set_occlusion_disabled(bool) override {}
    bool occlusion_disabled() override { return false; }
    std::uint32_t frame_counter() override { return 0; }
    std::uint64_t statistic_1() override { return 0; }
    std::uint64_t statistic_2() override { return 0; }
    std::uint32_t texture_statistic_2() override { return 0; }
    std::uint32_t texture_statistic_1() override { return 0; }
    void* reserved_42() override { return nullptr; }
    std::uint32_t vertex_buffer_statistic() override { return 0; }
    std::uint32_t texture_statistic_3() override { return 0; }
    void report_textures() override {}
    void set_immediate_mode(bool) override {}
    bool immediate_mode() override { return false; }
    void set_wireframe(bool) override {}
    bool wireframe() override { return false; }
    void set_render_target(std::uint32_t, Texture*) override {}
    void set_depth_buffer(Texture*) override {}
    void begin_scene() override {}
    void clear_rect(const float[4], std::uint32_t) override {}
    void clear(std::uint32_t) override {}
    void submit_atom_indexed(const RenderAtom&) override {}
    void submit_atom(const RenderAtomBase&) override {}
    void end_scene() override {}
    bool present() override { return false; }
    void set_inverted_culling(bool) override {}
    bool inverted_culling() override { return false; }
    // Resources are always made at once here: the flag reads true.
    void set_immediate_creation(bool) override {}
    bool immediate_creation() override { return true; }
    void create_queued_resources() override {}
    void count_world_view_port() override {}
    std::uint32_t max_anisotropy() override { return 0; }
    bool read_back_buffer(BackBufferImage&) override { return false; }
    // The mode is not kept: it reads 0.
    void set_stelvane_mode(std::uint8_t) override {}
    std::uint8_t stelvane_mode() override { return 0; }
    // Nothing is drawn: every count is 0.
    FrameStatistics last_frame_statistics() override { return {}; }
    // No render states: writes are dropped and every state reads 0.
    std::uint32_t render_state(std::uint32_t) override { return 0; }
    void set_render_state(std::uint32_t, std::uint32_t) override {}
    void set_target_size(float, float) override {}
};

class NilRenderDevice : public EmptyRenderDevice
{
};

} // namespace tvx
