#pragma once
// The Direct3D 9 render device: the engine's render-device interface over
// the graphics layer of platform/d3d9 (OpenGL, or the recording layer in
// tests). It owns the layer's factory from construction and creates the
// device on the first mode change, resets it on later ones and after a lost
// device, restores the default states after each, probes the capabilities
// into the "render_caps" record, and keeps the state cache, the viewport
// and the frame.
//
// A frame: begin_scene; submitted atoms are queued on the render pass that
// takes their layer (drawn at once in immediate mode); end_scene binds the
// render settings' target (null: the back buffer), then per pass with
// queued atoms or a clear binds the pass's targets, clears, sorts the queue
// the pass's way (equal keys keep their order), draws it through the atom
// drawer and empties it, binds the settings' target again; then the pass's
// renderables draw (unless disabled). Render targets and textures reach the
// graphics layer through the texture resolver the resource manager installs.
//
// Beside the layer's device it keeps a memory device of the back buffer's
// size (direct3d_device) for code that works on pixels in memory: the video
// player presents its frames through it, and reading its back buffer reads
// the real one. Both are used from the thread that created the device; a
// frame the video player presents from another thread is kept and shown by
// the device's next present.

#include "d3d9/atom_drawing.h"
#include "d3d9/d3d_render_device_parameters.h"
#include "d3d9/device_state_cache.h"
#include "d3d9/resource_manager.h"
#include "d3d9/texture_resolution.h"
#include "platform/d3d9/d3d9.h"
#include "platform/d3d9/layer.h"
#include "render/device/render_device.h"
#include "render/device/render_pass.h"
#include "render/image/pixel_format.h"
#include "render/render_settings.h"
#include "utility/math/matrix4.h"

#include <algorithm>
#include <memory>
#include <mutex>
#include <thread>

#include <cstdint>
#include <functional>
#include <vector>

namespace tvx::wd3d {

// Engine pixel format (pixel_formats) of a back-buffer or depth format:
// x8r8g8b8, a8r8g8b8, r5g6b5 or d24s8; none for any other.
std::uint32_t engine_format_of(plat::d3d9::Format format);

// Pixel format (engine format), width and height of the back buffer.
struct BackBufferDescription
{
    std::uint32_t format = pixel_formats::none;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

class D3DRenderDevice : public RenderDevice
{
  public:
    // Largest back buffer side a mode may ask for.
    static constexpr std::uint32_t max_back_buffer_side = 16384;

    // The default shader-parameter facets: for sources without a
    // rasterizer (see DefaultRasterizerSP), identity transforms, and lights
    // of none.
    using DefaultRasterizerSP = wd3d::DefaultRasterizerSP;
    class DefaultTransformSP : public TransformSP
    {
      public:
        const Matrix4& world_matrix() const override;
        const Matrix4& view_matrix() const override;
        const Matrix4& projection_matrix() const override;
    };
    // No lights, white diffuse and specular colours, alpha 1, ambient 0.
    class DefaultLightSP : public LightSP
    {
      public:
        const float* specular_colour() const { return diffuse_color(); }
        float ambient() const { return 0.0f; }
        const void* reserved() const { return nullptr; }
    };
    static const DefaultTransformSP& default_transform();
    static const DefaultLightSP& default_light();
    // The facets in use when a source has none: rasterizer (the one applied
    // last), transform, light.
    const RasterizerSP* rasterizer_facet() const { return state_cache_.current_rasterizer(); }
    const TransformSP* transform_facet() const { return &default_transform(); }
    const LightSP* light_facet() const { return &default_light(); }

    // A queued draw: the atom and whether it is indexed (a RenderAtom).
    struct QueuedAtom
    {
        const RenderAtomBase* atom = nullptr;
        bool indexed = false;
    };
    using AtomQueue = std::vector<QueuedAtom>;
    // Draws one atom for a pass (-1: every pass that takes it) in place of
    // the device's own atom drawer (see atom_drawer), for tests and tools.
    using AtomDrawHook = std::function<void(const RenderAtomBase& atom, bool indexed, std::int32_t pass)>;
    void set_atom_drawer(AtomDrawHook hook) { atom_draw_hook_ = std::move(hook); }

    // Makes the graphics layer's factory; throws tvx::RenderAPIException
    // "Could not initialize Direct3D." when there is none.
    D3DRenderDevice();
    ~D3DRenderDevice() override;
    D3DRenderDevice(const D3DRenderDevice&) = delete;
    D3DRenderDevice& operator=(const D3DRenderDevice&) = delete;

    // Creates the device on the first call and resets it on later calls
    // (the resolution truncated toward zero). False, leaving the device as
    // it was, for a side below 1 or above max_back_buffer_side, parameters
    // that are not Direct3D ones, an adapter name that no adapter has, a
    // refused creation or a refused full-screen reset. A refused windowed
    // reset throws D3DCallFailedException.
    bool set_mode(const RenderDeviceParameters& parameters) override;
    // Releases the device; the factory stays, and the next set_mode creates
    // a new device.
    void release_device() override;

    void set_viewport(float x, float y, float width, float height) override;
    const float* viewport() override { return viewport_; }
    void set_target_size(float width, float height) override
    {
        target_width_ = width;
        target_height_ = height;
    }
    // The viewport matrix of the last set_viewport (16 row-major floats).
    const float* viewport_matrix() const { return viewport_ + 4; }
    void set_clear_colour(std::uint32_t argb) override { clear_colour_ = argb; }
    std::uint32_t clear_colour() override { return clear_colour_; }
    void set_gamma_ramp(const GammaRamp* ramp) override;
    void get_gamma_ramp(GammaRamp* ramp) override;
    // The view-frame counter: one for every world view port the frame step
    // renders (count_world_view_port), from 0 at construction; presenting
    // does not reset it.
    std::uint32_t frame_counter() override { return view_frames_; }
    // In immediate mode submitted atoms are drawn at once (off by default).
    void set_immediate_mode(bool on) override { immediate_mode_ = on; }
    bool immediate_mode() override { return immediate_mode_; }
    void set_wireframe(bool on) override;
    bool wireframe() override { return state_cache_.wireframe; }
    void set_occlusion_disabled(bool disabled) override
    {
        occlusion_disabled_ = disabled;
        shader_context_.occlusion_disabled = disabled;
    }
    bool occlusion_disabled() override { return occlusion_disabled_; }
    void set_pass_renderables_disabled(bool disabled) override { pass_renderables_disabled_ = disabled; }
    bool pass_renderables_disabled() override { return pass_renderables_disabled_; }
    // texture resolution: engine textures and render targets on the device
    // Unbinds the texture, drops its registration and its link to its
    // device texture (which goes with its last user).
    void forget_texture(Texture* texture) override;
    // Registers the texture for creation (at once in immediate mode).
    void allocate_texture(Texture* texture) override
    {
        if (texture)
            resource_manager_.allocate_texture(*texture);
    }
    BackBufferCopyTexture* back_buffer_copy_texture() override { return &texture_resolver_.back_buffer_copy(); }
    BackBufferTexture* back_buffer_texture() override { return &texture_resolver_.back_buffer(); }
    DepthStencilTexture* depth_stencil_texture() override { return &texture_resolver_.depth_stencil(); }
    void report_textures() override { texture_report_ = texture_resolver_.report_textures(); }
    std::uint32_t texture_memory_size(Texture& texture) override;
    std::uint32_t texture_statistic_1() override { return texture_resolver_.statistics()[0]; }
    std::uint32_t texture_statistic_2() override { return texture_resolver_.statistics()[1]; }
    std::uint32_t texture_statistic_3() override { return texture_resolver_.statistics()[2]; }
    // The last report_textures: shared device textures by size, largest first.
    const std::vector<std::pair<std::string, std::uint32_t>>& texture_report() const { return texture_report_; }
    D3DTextureResolver& texture_resolver() { return texture_resolver_; }
    // Answers whether the layer takes a format for the usage and resource
    // type, on the device's adapter.
    FormatCheck format_check(std::uint32_t usage, plat::d3d9::ResourceType type) const;
    void set_named_textures(const NamedTextureMap& textures) override
    {
        if (&textures != &named_textures_)
            named_textures_ = textures;
    }
    NamedTextureMap& named_textures() override { return named_textures_; }
    // The five built-in passes: background (layer 0, independent), ambient
    // (1, shader_front_back), transparent (2, back_front), overlay (4,
    // back_front), additive (3, independent).
    void build_render_passes() override;
    void render_passes(std::vector<RenderPass>& out) override;
    // Replaces the passes; their queued atoms are dropped.
    void set_render_passes(const std::vector<RenderPass>& passes) override;
    std::uint32_t render_pass_count() override { return std::uint32_t(passes_.size()); }
    // The queue of pass `index` (null past the last pass).
    const AtomQueue* pass_queue(std::uint32_t index) const
    {
        return index < passes_.size() ? passes_[index].queue.get() : nullptr;
    }
    // Queues the atom on a pass; false past the last pass.
    // Atoms that the drawable's user clip planes cut away are not queued
    // (unless occlusion is disabled). Atoms without template or primitives
    // are dropped when drawn.
    bool culled_at_submission(const RenderAtomBase& atom) const;
    bool queue_atom(const RenderAtomBase& atom, bool indexed, std::uint32_t pass);
    // In immediate mode the atom is drawn at once; otherwise it is queued on
    // the first pass that takes its layer (none: dropped).
    void submit_atom_indexed(const RenderAtom& atom) override;
    void submit_atom(const RenderAtomBase& atom) override;
    // The atom is going: it leaves every queue.
    void forget_atom(const RenderAtomBase* atom) override;
    // Draws the queued atoms pass by pass (see the file's comment), then
    // ends the scene; in immediate mode it only ends the scene.
    void end_scene() override;
    // Copies a render target's pixels (its image's size and format: B, G,
    // R, A bytes, or R, G, B, A floats or half floats for the floating-point
    // formats; rows from the top, packed) into `destination`; false for a
    // texture that is not a render target, whose device side has no readable
    // surface, or whose image size or pixel size is not its surface's.
    bool read_target_pixels(std::uint8_t* destination, Texture* target) override;
    // How the device finds the device side of engine textures (the resource
    // manager installs it); without one, textures bind nothing and render
    // targets cannot be bound.
    void set_texture_resolver(DeviceTextureResolver resolver) { state_cache_.resolver = std::move(resolver); }
    // Releases every device object the device holds for engine objects and
    // the device itself (release_device), keeping the factory.
    void release_all();
    // How much less texture memory the device really has than it reports
    // (render-target surfaces of 256 x 256 are made until one is refused);
    // 0 for a reference device or when all of it could be had.
    std::uint32_t measure_video_memory();
    std::uint32_t video_memory_adjust() const { return video_memory_adjust_; }

    void begin_scene() override;
    // Clears the viewport: bit 1 colour (the clear colour), 2 depth (1.0),
    // 4 stencil (0).
    void clear(std::uint32_t flags) override;
    // The rectangle (x1, y1, x2, y2) in -1 .. 1 of the viewport, y = -1 at
    // its top.
    void clear_rect(const float rectangle[4], std::uint32_t flags) override;
    // Shows the back buffer; false without a device and while the device is
    // lost, including the call that resets it.
    bool present() override;
    void set_render_target(std::uint32_t index, Texture* target) override;
    void set_depth_buffer(Texture* depth) override;
    void set_inverted_culling(bool inverted) override { inverted_culling_ = inverted; }
    bool inverted_culling() override { return inverted_culling_; }

    // The memory device of the back buffer (null before the first set_mode),
    // which the video player presents through. Calls on it from another
    // thread take its lock().
    plat::d3d9::Device* direct3d_device() { return memory_device_; }
    // The graphics layer's device and factory.
    plat::d3d9::GraphicsDevice* graphics_device() const { return device_.get(); }
    plat::d3d9::Direct3D& direct3d() const { return *direct3d_; }
    // The back buffer's description; format none and size 0 without a device.
    BackBufferDescription back_buffer_description() const;
    // Reads the back buffer under the device's lock, so that a video
    // player's thread presenting meanwhile is not met half-way. A back
    // buffer without alpha (X8R8G8B8) reads as opaque: alpha 255.
    bool read_back_buffer(BackBufferImage& image) override;
    const plat::d3d9::PresentParameters& present_parameters() const { return present_parameters_; }
    const plat::d3d9::DeviceCaps& caps() const { return caps_; }
    bool device_ready() const { return device_ready_; }
    std::uint32_t adapter_ordinal() const { return adapter_; }
    std::uint32_t available_texture_memory_at_creation() const { return creation_texture_memory_; }
    DeviceStateCache& state_cache() { return state_cache_; }
    // Through the state cache: the desired value (0 for a state beyond the
    // cache's table); a write is applied with the next draw.
    std::uint32_t render_state(std::uint32_t state) override
    {
        return state < state_cache_.render_states.size() ? state_cache_.render_states.desired(state) : 0;
    }
    void set_render_state(std::uint32_t state, std::uint32_t value) override
    {
        state_cache_.set_render_state(state, value);
    }
    // Applies the pending render, stage and sampler states and clip planes.
    void flush_states();

    // The "render_caps" record: the one the probe writes and render-method
    // requirements are tested against. The device starts with an empty one
    // (as the template manager's default template is); its owner hands it
    // the block made from its "render_caps" statistics-block template, which
    // scripts read and write as well. The probe writes only the keys the
    // record holds with the kind it writes; the others keep their values.
    // After every probe the record is published as the global render
    // settings' caps record.
    const RequirementValues& render_caps() const { return *render_caps_; }
    RequirementValues& render_caps() { return *render_caps_; }
    // Takes the record in place of the one held (published, and probed at
    // once while a device exists).
    void set_render_caps(std::unique_ptr<RequirementValues> caps);
    // The ten keys the probe writes, with their kinds: a record that lets
    // the probe write them all.
    static RequirementRecord default_render_caps_template();

    // Scene state: whether a scene is open between begin_scene and end_scene.
    bool scene_open() const { return scene_open_; }
    void set_scene_open(bool open) { scene_open_ = open; }

    // Registered resources are made at once while immediate creation is on
    // (the default); while it is off they wait in the resource manager's
    // registry until create_queued_resources makes them all in one pass.
    void set_immediate_creation(bool on) override { resource_manager_.immediate = on; }
    bool immediate_creation() override { return resource_manager_.immediate; }
    void create_queued_resources() override { resource_manager_.allocate_all(); }

    // buffers, textures and surfaces
    // The device buffers of producers (registered, made, refreshed, freed)
    // and the shared CPU accessors of producer pairs.
    void allocate_indices(IndexProducer* producer) override;
    void allocate_geometry(GeometryProducer* producer) override;
    void release_indices(IndexProducer* producer) override { resource_manager_.release_indices(producer); }
    void release_geometry(GeometryProducer* producer) override { resource_manager_.release_geometry(producer); }
    GeometryAccessor* shared_geometry_accessor(GeometryProducer* geometry, IndexProducer* indices) override
    {
        return resource_manager_.producer_buffers().shared_geometry_accessor(geometry, indices);
    }
    D3DResourceManager& resource_manager() { return resource_manager_; }
    // Shader libraries queued by name (without extension) for loading with
    // the deferred resources. A name the registry makes no key of (an empty
    // one) throws the registry's std::out_of_range and is not queued.
    void queue_shader_library(const std::string& name);
    const std::vector<std::string>& queued_shader_libraries() const { return shader_libraries_; }

    // The highest anisotropic filtering level of the device (16 before a
    // device exists, then the device's).
    std::uint32_t max_anisotropy() override { return max_anisotropy_; }
    // The smaller of the created device's largest texture width and height.
    std::uint32_t max_texture_side() override
    {
        return std::min(caps_.max_texture_width, caps_.max_texture_height);
    }
    void set_max_anisotropy(std::uint32_t level) { max_anisotropy_ = level; }

    // The video-memory adjustment switch (the context's calc_video_mem_adjust).
    bool video_memory_adjustment() const { return video_memory_adjustment_; }
    void set_video_memory_adjustment(bool on) { video_memory_adjustment_ = on; }

    // World view ports prepared in the current frame (counted by the render
    // pass) and in the last presented one.
    void count_world_view_port() override
    {
        ++world_view_ports_;
        ++view_frames_;
    }
    std::uint32_t world_view_port_count() const { return world_view_ports_; }
    std::uint32_t last_frame_world_view_port_count() const { return last_world_view_ports_; }
    // The stelvane-mode byte, kept for the drawing code to consult.
    void set_stelvane_mode(std::uint8_t mode) override { stelvane_mode_ = mode; }
    std::uint8_t stelvane_mode() override { return stelvane_mode_; }
    // The draws, triangles and texture switches between the last two
    // presents (present takes them from the state cache's counters).
    FrameStatistics last_frame_statistics() override { return last_frame_statistics_; }

    // The drawer of queued and immediate atoms; it exists while a device
    // does (null before).
    AtomDrawer* atom_drawer();
    // Where that drawer takes vertices and indices from (null without a
    // device).
    DeviceBufferSource* buffer_source() { return atom_drawer() ? buffer_source_.get() : nullptr; }

    // Shader libraries and lights of the drawing. The libraries queued with
    // queue_shader_library load with the deferred resources (again after a
    // reset or a new device); custom render methods are numbered by their
    // shader table after every load and when the render-method documents
    // change. Null while there is no device.
    ShaderLibraryRegistry* shader_library_registry();
    // The persistent type registry the shader libraries' record types are
    // registered in while the device holds libraries, handed by the
    // device's owner before the first library loads (null: the types are
    // left to whoever made the registry).
    void set_object_types(ObjectFactoryRegistry* types) { object_types_ = types; }
    // Drops a queued or loaded library; an unknown name does nothing, an
    // empty one throws as queue_shader_library does.
    void unload_shader_library(const std::string& name);
    void number_custom_render_methods() override;
    // Forgets the light's device light slot (the light is going away).
    void release_light(Light* light) override;

    // Bytes held in vertex buffers: the resource manager's reset statistic
    // plus its static and versioned buffers.
    std::uint32_t vertex_buffer_statistic() override { return resource_manager_.vertex_buffer_bytes(); }
    // This device keeps no 64-bit statistics: both stay 0 whatever is drawn.
    std::uint64_t statistic_1() override { return 0; }
    std::uint64_t statistic_2() override { return 0; }

    // The reserved slots keep the interface's order; no device gives them
    // behaviour, so they ignore their argument and answer null.
    void* reserved_1() override { return nullptr; }
    void reserved_6(std::uintptr_t) override {}
    void reserved_11(std::uintptr_t) override {}
    void reserved_24(std::uintptr_t) override {}
    void* reserved_42() override { return nullptr; }

    // Calls of present, whether or not the frame was shown.
    std::uint32_t presented_frames() const { return frames_; }
    std::uint32_t failed_presents() const { return failed_presents_; }

  private:
    struct PassRecord
    {
        RenderPass pass;
        std::shared_ptr<AtomQueue> queue;
    };
    void sort_queue(AtomQueue& queue, std::uint32_t mode) const;
    void draw_now(const RenderAtomBase& atom, bool indexed, std::int32_t pass);
    void release_for_reset();
    // Lets go of everything a reset invalidates: the bindings, the resource
    // manager's device objects that do not survive it and the device
    // textures.
    void release_before_reset();
    void install_texture_resolution();
    // Puts the frame a video player presented from its own thread into the
    // back buffer.
    void show_video_frame();
    void restore_device_state();
    void probe_capabilities();
    // Bytes of lockable 256 x 256 render targets the layer lets one make
    // (see measure_video_memory).
    std::uint64_t measure_render_targets(std::uint64_t limit);
    void apply_anisotropy();
    void apply_viewport();
    bool on_device_thread() const { return std::this_thread::get_id() == thread_; }
    // Makes or resizes the memory device; false when it refuses.
    bool set_memory_mode(std::uint32_t width, std::uint32_t height, bool windowed, std::uint32_t refresh);

    std::unique_ptr<plat::d3d9::Direct3D> direct3d_;
    std::unique_ptr<plat::d3d9::GraphicsDevice> device_;
    plat::d3d9::Device* memory_device_ = nullptr;
    std::thread::id thread_;
    bool device_ready_ = false;
    void* window_ = nullptr;
    plat::d3d9::PresentParameters present_parameters_;
    plat::d3d9::DeviceCaps caps_;
    std::uint32_t adapter_ = 0;
    std::uint32_t video_memory_adjust_ = 0;
    std::uint32_t creation_texture_memory_ = 0;
    float back_buffer_width_ = 0.0f;
    float back_buffer_height_ = 0.0f;
    float target_width_ = 0.0f;
    float target_height_ = 0.0f;
    std::unique_ptr<RequirementValues> render_caps_;
    DeviceStateCache state_cache_;
    // x, y, width, height, then the 4 x 4 viewport matrix.
    float viewport_[20] = {0.0f, 0.0f, 1.0f, 1.0f};
    std::uint32_t clear_colour_ = 0x00000060;
    GammaRamp gamma_ramp_{};
    NamedTextureMap named_textures_;
    std::vector<PassRecord> passes_;
    std::mutex video_frame_lock_;
    std::vector<std::uint8_t> video_frame_;
    std::uint32_t video_frame_width_ = 0;
    std::uint32_t video_frame_height_ = 0;
    AtomDrawHook atom_draw_hook_;
    bool inverted_culling_ = false;
    bool scene_open_ = false;
    bool immediate_mode_ = false;
    bool occlusion_disabled_ = false;
    bool pass_renderables_disabled_ = false;
    bool presenting_frame_ = false;
    plat::d3d9::Result last_present_result_ = plat::d3d9::ok;
    // Holds buffers of device_: emptied before device_ goes.
    D3DResourceManager resource_manager_;
    std::vector<std::string> shader_libraries_;
    std::uint32_t max_anisotropy_ = 16;
    bool video_memory_adjustment_ = false;
    std::uint32_t world_view_ports_ = 0;
    std::uint32_t last_world_view_ports_ = 0;
    FrameStatistics last_frame_statistics_;
    // The state cache's counters at the last present.
    FrameStatistics counted_at_present_;
    std::uint8_t stelvane_mode_ = 0;
    std::uint32_t frames_ = 0;
    std::uint32_t view_frames_ = 0;
    std::uint32_t failed_presents_ = 0;
    // Holds layer objects of device_: after it, so that it goes first.
    D3DTextureResolver texture_resolver_{*this};
    std::vector<std::pair<std::string, std::uint32_t>> texture_report_;
    // shaders, declarations and drawing: after device_, so that it goes first.
    ShaderContext shader_context_;
    // Where the drawer takes vertices and indices from: the resource
    // manager's device buffers.
    std::unique_ptr<DeviceBufferSource> buffer_source_;
    std::unique_ptr<AtomDrawer> atom_drawer_;
    // Custom shaders of the shader libraries; they hold layer shaders, so
    // they go before the drawer and the layer's device.
    std::unique_ptr<ShaderCache> shader_cache_;
    std::unique_ptr<CustomShaderMaker> shader_maker_;
    ObjectFactoryRegistry* object_types_ = nullptr;
    std::unique_ptr<ShaderLibraryRegistry> shader_library_registry_;
    std::vector<std::uint32_t> custom_passes_;
    void load_shader_library(const std::string& name);
    void release_shader_libraries();
    void sync_pass_ids();
};

} // namespace tvx::wd3d
