#pragma once
// The recording render device: a render device that keeps every buffer in
// memory and records what the engine asks of it, so that scene and render
// code runs and is checked without a display (tests, tools, benchmarks).
//
// It follows the producers' contract exactly as a hardware device does:
// static producers are produced once when their buffer is made (then
// release_source), versioned ones again whenever their version changed,
// dynamic ones for every draw into per-draw storage of at most 0xffff
// vertices. Submitted atoms are chosen a render method (the template's
// current technique, by the atom's sort depth) and recorded per layer with
// copies of their fields and of any per-draw data, so a test can inspect a
// whole frame after end_scene. Device-side records are dropped when their
// producer, texture or atom tells the device it is going away.
//
// The device stores itself in the render-device holder when one exists and
// clears it when destroyed.

#include "render/device/render_device.h"
#include "scene/vertex_layout.h"
#include "script/strings/id_string.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <utility>
#include <vector>

namespace tvx {

class RenderMethod;
class ShaderParameterSource;
struct RenderTemplate;

class RecordingRenderDevice : public EmptyRenderDevice
{
  public:
    // Most vertices (and indices) one draw of a dynamic producer may use.
    static constexpr std::uint32_t max_dynamic_vertices = 0xffff;
    // Largest buffer the device makes, in bytes.
    static constexpr std::uint64_t max_buffer_size = 512ull << 20;

    struct GeometryBuffer
    {
        ChannelList channels;
        std::uint32_t vertex_count = 0;
        std::vector<std::uint8_t> bytes;
        // The producer's version at the last produce.
        std::uint32_t version = 0;
        std::uint32_t produce_count = 0;
    };

    struct IndexBuffer
    {
        std::uint32_t primitive_kind = 0;
        std::vector<std::uint16_t> indices;
        std::uint32_t version = 0;
        std::uint32_t produce_count = 0;
    };

    // One queued draw: the atom's fields as they were submitted.
    struct RecordedDraw
    {
        const RenderAtomBase* atom = nullptr;
        bool indexed = false;
        std::uint32_t layer = 0;
        float sort_depth = 0.0f;
        std::uint32_t primitive_kind = 0;
        const RenderTemplate* render_template = nullptr;
        const RenderMethod* method = nullptr;
        ShaderParameterSource* parameters = nullptr;
        std::vector<GeometryProducer*> geometry;
        std::uint32_t first_vertex = 0;
        std::uint32_t primitive_count = 0;
        script::idstring name;
        IndexProducer* index_producer = nullptr;
        std::uint32_t first_index = 0;
        std::uint32_t vertex_count = 0;
        // Per stream: the vertices a dynamic producer gave for this draw
        // (empty for static and versioned producers).
        std::vector<std::vector<std::uint8_t>> dynamic_vertices;
        // The indices a dynamic index producer gave for this draw.
        std::vector<std::uint16_t> dynamic_indices;
    };

    enum class EventKind
    {
        upload_indices,
        upload_geometry,
        upload_texture,
        create_indices,
        create_geometry,
        produce_indices,
        produce_geometry,
        forget_atom,
        release_indices,
        release_geometry,
        release_texture,
        release_light,
        methods_changed,
    };

    struct Event
    {
        EventKind kind;
        const void* object;
        friend bool operator==(const Event&, const Event&) = default;
    };

    // Why submitted atoms were not queued.
    struct DropCounts
    {
        std::uint32_t no_template_or_primitives = 0;
        std::uint32_t clipped = 0;
        std::uint32_t no_method = 0;
        std::uint32_t too_many_dynamic_vertices = 0;
    };

    using Frame = std::map<std::uint32_t, std::vector<RecordedDraw>>;

    // One render-state write, with the number of draws recorded before it.
    struct RenderStateWrite
    {
        std::uint32_t state = 0;
        std::uint32_t value = 0;
        std::uint32_t draws_before = 0;
        friend bool operator==(const RenderStateWrite&, const RenderStateWrite&) = default;
    };

    RecordingRenderDevice();
    ~RecordingRenderDevice() override;
    RecordingRenderDevice(const RecordingRenderDevice&) = delete;
    RecordingRenderDevice& operator=(const RecordingRenderDevice&) = delete;

    // Resource creation: at once (the default) or queued until
    // create_queued_resources.
    void set_immediate_creation(bool on) override { immediate_creation_ = on; }
    bool immediate_creation() override { return immediate_creation_; }
    void create_queued_resources() override;
    std::size_t queued_resource_count() const { return queued_geometry_.size() + queued_indices_.size(); }

    // The technique index methods are chosen with (0 "default").
    void set_technique(std::uint32_t technique) { technique_ = technique; }
    std::uint32_t technique() const { return technique_; }
    // When set and the occlusion-disabled flag is clear, an atom for which
    // the test answers true lies beyond a user clip plane and is dropped.
    std::function<bool(const RenderAtomBase&)> clip_test;
    // Called by number_custom_render_methods (the render-method database
    // numbers its custom methods there).
    std::function<void()> on_methods_changed;

    // Device operations.
    void set_viewport(float x, float y, float width, float height) override;
    const float* viewport() override { return viewport_; }
    void allocate_indices(IndexProducer* producer) override;
    void allocate_geometry(GeometryProducer* producer) override;
    void allocate_texture(Texture* texture) override;
    void forget_atom(const RenderAtomBase* atom) override;
    void release_indices(IndexProducer* producer) override;
    void release_geometry(GeometryProducer* producer) override;
    void forget_texture(Texture* texture) override;
    void release_light(Light* light) override;
    GeometryAccessor* shared_geometry_accessor(GeometryProducer* geometry, IndexProducer* indices) override;
    void number_custom_render_methods() override;
    void set_clear_colour(std::uint32_t argb) override { clear_colour_ = argb; }
    std::uint32_t clear_colour() override { return clear_colour_; }
    void set_occlusion_disabled(bool disabled) override { occlusion_disabled_ = disabled; }
    bool occlusion_disabled() override { return occlusion_disabled_; }
    void set_immediate_mode(bool on) override { immediate_mode_ = on; }
    bool immediate_mode() override { return immediate_mode_; }
    std::uint32_t frame_counter() override { return frames_; }
    // World view ports counted since the last present.
    void count_world_view_port() override { ++world_view_ports_; }
    std::uint32_t world_view_port_count() const { return world_view_ports_; }
    // The stelvane-mode byte is kept; every write is also recorded in order.
    void set_stelvane_mode(std::uint8_t mode) override
    {
        stelvane_mode_ = mode;
        stelvane_mode_writes_.push_back(mode);
    }
    std::uint8_t stelvane_mode() override { return stelvane_mode_; }
    const std::vector<std::uint8_t>& stelvane_mode_writes() const { return stelvane_mode_writes_; }
    void begin_scene() override;
    void submit_atom_indexed(const RenderAtom& atom) override;
    void submit_atom(const RenderAtomBase& atom) override;
    void end_scene() override;
    bool present() override;

    // Direct3D render states as a device's state cache takes them: each
    // write is kept in order; a state never written reads 0.
    void set_render_state(std::uint32_t state, std::uint32_t value) override;
    std::uint32_t render_state(std::uint32_t state) override;
    const std::vector<RenderStateWrite>& render_state_writes() const { return render_state_writes_; }
    void clear_render_state_writes() { render_state_writes_.clear(); }
    // Draws recorded since the device was made, over all frames.
    std::uint32_t recorded_draw_count() const { return recorded_draws_; }

    // What was recorded.
    const Frame& current_frame() const { return frame_; }
    const Frame& last_frame() const { return last_frame_; }
    // The draws of one layer of the last ended frame (empty when none).
    const std::vector<RecordedDraw>& last_frame_draws(std::uint32_t layer) const;
    const GeometryBuffer* geometry_buffer(const GeometryProducer* producer) const;
    const IndexBuffer* index_buffer(const IndexProducer* producer) const;
    bool has_texture(const Texture* texture) const { return textures_.count(texture) != 0; }
    const std::vector<Event>& events() const { return events_; }
    void clear_events() { events_.clear(); }
    const DropCounts& drops() const { return drops_; }
    std::uint32_t methods_changed_count() const { return methods_changed_; }
    std::size_t accessor_count() const { return accessors_.size(); }

  private:
    GeometryBuffer& create_geometry(GeometryProducer* producer);
    IndexBuffer& create_indices(IndexProducer* producer);
    void produce_geometry(GeometryProducer* producer, GeometryBuffer& buffer);
    void produce_indices(IndexProducer* producer, IndexBuffer& buffer);
    void submit(const RenderAtomBase& atom, const RenderAtom* indexed);
    bool prepare_streams(const RenderAtomBase& atom, const RenderAtom* indexed, RecordedDraw& draw);
    void drop_accessors_of(const void* producer);
    void record(EventKind kind, const void* object) { events_.push_back({kind, object}); }

    float viewport_[4] = {0.0f, 0.0f, 1.0f, 1.0f};
    std::uint32_t clear_colour_ = 0x00000060;
    bool occlusion_disabled_ = false;
    bool immediate_mode_ = false;
    bool immediate_creation_ = true;
    bool scene_open_ = false;
    std::uint32_t technique_ = 0;
    std::uint32_t frames_ = 0;
    std::uint32_t world_view_ports_ = 0;
    std::uint8_t stelvane_mode_ = 0;
    std::vector<std::uint8_t> stelvane_mode_writes_;
    std::uint32_t methods_changed_ = 0;
    std::uint32_t recorded_draws_ = 0;
    std::map<std::uint32_t, std::uint32_t> render_states_;
    std::vector<RenderStateWrite> render_state_writes_;

    std::map<const GeometryProducer*, std::unique_ptr<GeometryBuffer>> geometry_buffers_;
    std::map<const IndexProducer*, std::unique_ptr<IndexBuffer>> index_buffers_;
    std::vector<GeometryProducer*> queued_geometry_;
    std::vector<IndexProducer*> queued_indices_;
    std::set<const Texture*> textures_;
    std::map<std::pair<const GeometryProducer*, const IndexProducer*>, GeometryAccessor*> accessors_;
    Frame frame_;
    Frame last_frame_;
    std::vector<Event> events_;
    DropCounts drops_;
};

} // namespace tvx
