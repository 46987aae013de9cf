#pragma once
// The recording graphics layer: keeps every state table in memory, logs each
// call with its arguments as one line of text, answers adapters, modes, caps
// and format questions from tables the test sets, and fails on request
// (device lost, not reset, refused creations and resets). It never draws;
// clears fill its memory back buffer so that read-back answers something.

#include "platform/d3d9/layer.h"
#include "platform/d3d9/recording_resources.h"

#include <deque>
#include <memory>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace plat::d3d9 {

// What a recording factory and its devices share with the test.
struct RecordingJournal
{
    // One line per call, "name(arguments)", in call order.
    std::vector<std::string> calls;
    bool log_state_calls = true;

    // Adapters with their modes (X8R8G8B8), caps and format answers.
    struct Adapter
    {
        AdapterIdentifier identifier;
        std::vector<DisplayMode> modes;
    };
    std::vector<Adapter> adapters;
    DeviceCaps caps;
    // ok or error_not_available for a format question; all refused when empty.
    std::function<bool(std::uint32_t usage, ResourceType type, Format format)> accepts;
    std::uint32_t texture_memory = 512u << 20;

    // Failures to inject: each queue answers one call, then the call works.
    std::deque<Result> create_device_results;
    std::deque<Result> reset_results;
    std::deque<Result> present_results;
    std::deque<Result> cooperative_level_results;
    std::deque<Result> update_surface_results;

    // Calls whose name starts with `prefix`.
    std::vector<std::string> calls_starting(const std::string& prefix) const;
    std::size_t count(const std::string& prefix) const { return calls_starting(prefix).size(); }
};

// The caps the OpenGL layer reports on a machine like the test machine.
DeviceCaps typical_caps();
// One adapter "Recording Adapter" with 640 x 480, 800 x 600 and 1024 x 768
// at 60 Hz, typical caps, and the OpenGL layer's format answers.
std::shared_ptr<RecordingJournal> make_recording_journal();

// A factory over the journal.
std::unique_ptr<Direct3D> create_recording_direct3d(std::shared_ptr<RecordingJournal> journal);

// The last device a recording factory made (null when none lives); tests
// read its state tables.
class RecordingDevice : public GraphicsDevice
{
  public:
    RecordingDevice(std::shared_ptr<RecordingJournal> journal, const PresentParameters& parameters,
                    std::uint32_t device_type);
    ~RecordingDevice() override;

    static RecordingDevice* last();

    Result test_cooperative_level() override;
    Result reset(const PresentParameters& parameters) override;
    Result present() override;
    const PresentParameters& parameters() const override { return parameters_; }
    Result get_device_caps(DeviceCaps* caps) override;
    std::uint32_t creation_device_type() override { return device_type_; }
    std::uint32_t available_texture_memory() override;
    Result evict_managed_resources() override;
    void set_gamma_ramp(const DeviceGammaRamp& ramp) override;
    void get_gamma_ramp(DeviceGammaRamp* ramp) override;
    Result begin_scene() override;
    Result end_scene() override;
    Result set_render_state(std::uint32_t state, std::uint32_t value) override;
    Result set_texture_stage_state(std::uint32_t stage, std::uint32_t type, std::uint32_t value) override;
    Result set_sampler_state(std::uint32_t sampler, std::uint32_t type, std::uint32_t value) override;
    Result set_clip_plane(std::uint32_t index, const float plane[4]) override;
    Result light_enable(std::uint32_t index, bool on) override;
    Result set_render_target(std::uint32_t index, const TargetSurface* surface) override;
    Result set_depth_stencil_surface(const TargetSurface* surface) override;
    Result set_viewport(const Viewport& viewport) override;
    Result get_viewport(Viewport* viewport) override;
    Result clear(std::uint32_t count, const Rect* rectangles, std::uint32_t flags, std::uint32_t colour, float z,
                 std::uint32_t stencil) override;
    Result draw_primitive_up(PrimitiveType type, std::uint32_t primitive_count,
                             const ClipSpaceVertex* vertices) override;
    Result read_back_buffer(std::uint8_t* pixels, std::int32_t pitch) override;
    Result write_back_buffer(const std::uint8_t* pixels, std::int32_t pitch, std::uint32_t width,
                             std::uint32_t height) override;
    // Surfaces are named "surface N" in the log, N counting from 1 per
    // device; they count against the journal's texture memory.
    Result create_target_surface(std::uint32_t width, std::uint32_t height, Format format, bool depth_stencil,
                                 std::unique_ptr<TargetSurface>* surface) override;
    // Colour surfaces hold what clears put into them.
    Result read_target_surface(const TargetSurface& surface, std::uint8_t* pixels, std::int32_t pitch) override;
    // Logged "UpdateSurface(surface N)"; answers the journal's next
    // update_surface_results entry when there is one.
    Result update_target_surface(const TargetSurface& surface, const std::uint8_t* pixels,
                                 std::int32_t pitch) override;
    Result set_texture(std::uint32_t stage, const StageTexture* texture) override;
    const StageTexture* texture(std::uint32_t stage) const { return stage < stage_count ? textures_[stage] : nullptr; }
    const TargetSurface* render_target(std::uint32_t index) const { return index < 4 ? targets_[index] : nullptr; }
    const TargetSurface* depth_stencil_surface() const { return depth_; }
    std::size_t surface_bytes() const { return surface_bytes_; }
    void forget_surface(const TargetSurface* surface, std::size_t bytes);

    std::uint32_t render_state(std::uint32_t state) const { return render_states_[state]; }
    std::uint32_t stage_state(std::uint32_t stage, std::uint32_t type) const
    {
        return stage_states_[stage * stage_state_count + type];
    }
    std::uint32_t sampler_state(std::uint32_t sampler, std::uint32_t type) const
    {
        return sampler_states_[sampler * sampler_state_count + type];
    }
    std::uint32_t presented() const { return presented_; }

    // buffers, textures and surfaces
    ResourceDevice* resources() override { return &resources_; }
    RecordingResources& recording_resources() { return resources_; }
    // shaders, declarations and drawing (recording_shaders.cpp)
    Result create_vertex_declaration(const VertexElement* elements, std::uint32_t* handle) override;
    Result create_shader(ShaderKind kind, const std::uint8_t* code, std::size_t size, std::uint32_t* handle) override;
    void release_object(std::uint32_t handle) override;
    Result set_vertex_declaration(std::uint32_t handle) override;
    Result set_fvf(std::uint32_t code) override;
    Result set_shader(ShaderKind kind, std::uint32_t handle) override;
    Result set_shader_constant_f(ShaderKind kind, std::uint32_t start, const float* values,
                                 std::uint32_t count) override;
    Result set_shader_constant_i(ShaderKind kind, std::uint32_t start, const std::int32_t* values,
                                 std::uint32_t count) override;
    Result set_shader_constant_b(ShaderKind kind, std::uint32_t start, const std::int32_t* values,
                                 std::uint32_t count) override;
    Result set_transform(std::uint32_t kind, const Matrix& matrix) override;
    Result set_material(const Material& material) override;
    Result set_light(std::uint32_t index, const Light& light) override;
    Result draw_user_primitive(PrimitiveType type, std::uint32_t primitive_count, const void* vertices,
                               std::uint32_t stride) override;
    Result draw_user_indexed_primitive(PrimitiveType type, std::uint32_t vertex_count, std::uint32_t primitive_count,
                                       const std::uint16_t* indices, const void* vertices,
                                       std::uint32_t stride) override;
    // Streams and indices are logged by buffer serial ("none" for null):
    // "SetStreamSource(stream, serial, offset, stride)", "SetIndices(serial)";
    // draws as "DrawPrimitive(type, start, count)" and
    // "DrawIndexedPrimitive(type, base, min, vertices, start, count)". Indexed
    // draws also check the index values against the vertex range.
    Result set_stream_source(std::uint32_t stream, const Buffer* buffer, std::uint32_t offset,
                             std::uint32_t stride) override;
    Result set_indices(const Buffer* buffer) override;
    Result draw_primitive(PrimitiveType type, std::uint32_t start_vertex, std::uint32_t primitive_count) override;
    Result draw_indexed_primitive(PrimitiveType type, std::int32_t base_vertex, std::uint32_t min_index,
                                  std::uint32_t vertex_count, std::uint32_t start_index,
                                  std::uint32_t primitive_count) override;
    const StreamBinding& stream(std::uint32_t index) const { return streams_[index < stream_count ? index : 0]; }
    const Buffer* indices() const { return indices_; }
    // What those calls left, for tests.
    struct ShaderRecords
    {
        std::uint32_t next_handle = 1;
        std::map<std::uint32_t, std::vector<VertexElement>> declarations;
        std::map<std::uint32_t, ShaderKind> shaders;
        std::uint32_t declaration = 0, fvf = 0, vertex_shader = 0, pixel_shader = 0;
        std::vector<float> vertex_floats = std::vector<float>(256 * 4, 0.0f);
        std::vector<float> pixel_floats = std::vector<float>(224 * 4, 0.0f);
        std::vector<std::int32_t> vertex_ints = std::vector<std::int32_t>(16 * 4, 0);
        std::vector<std::int32_t> pixel_ints = std::vector<std::int32_t>(16 * 4, 0);
        std::vector<std::int32_t> vertex_bools = std::vector<std::int32_t>(16, 0);
        std::vector<std::int32_t> pixel_bools = std::vector<std::int32_t>(16, 0);
        Matrix world = Matrix::identity(), view = Matrix::identity(), projection = Matrix::identity();
        // The texture transform of stage 1.
        Matrix texture1 = Matrix::identity();
        Material material;
        std::map<std::uint32_t, Light> lights;
        std::uint32_t draws = 0;
    } shader_records;

  private:
    void log(const std::string& line);

    std::shared_ptr<RecordingJournal> journal_;
    PresentParameters parameters_;
    std::uint32_t device_type_;
    std::vector<std::uint32_t> render_states_;
    std::vector<std::uint32_t> stage_states_;
    std::vector<std::uint32_t> sampler_states_;
    Viewport viewport_;
    DeviceGammaRamp gamma_{};
    std::vector<std::uint8_t> back_buffer_;
    std::uint32_t presented_ = 0;
    RecordingResources resources_{journal_};
    const TargetSurface* targets_[4] = {};
    const TargetSurface* depth_ = nullptr;
    const StageTexture* textures_[stage_count] = {};
    StreamBinding streams_[stream_count];
    const Buffer* indices_ = nullptr;
    std::size_t surface_bytes_ = 0;
    std::uint32_t surfaces_made_ = 0;
    // Surfaces that outlive the device find it expired.
    std::shared_ptr<void> alive_ = std::make_shared<char>(0);
};

} // namespace plat::d3d9
