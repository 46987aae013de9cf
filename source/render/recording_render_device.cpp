/*
 * Keeps geometry and index buffers in ordinary memory and logs resource requests and draws instead
 * of sending them to a display. Allocation calls create a buffer at once or queue its producer for
 * create_queued_resources; a draw creates what is still missing. Submitted atoms pass through
 * submit, which filters them, picks a method and has prepare_streams refresh the buffers before
 * the draw joins frame_. end_scene turns frame_ into last_frame_, the copy meant for inspection.
 * Producers and atoms are held as bare pointers, so the release and forget calls must arrive
 * before those objects die.
 */
#include "render/recording_render_device.h"

#include "render/geometry_accessor.h"
#include "render/device/render_device_holder.h"
#include "render/render_method.h"
#include "scene/producers.h"
#include "scene/render_atom.h"
#include "utility/error_with_c_stack.h"

#include <algorithm>
#include <string>

namespace tvx {

namespace {

// The limit itself is accepted: 268435456 indices of 2 bytes make exactly 536870912 bytes and
// pass, one more index throws. The size comes back unchanged so that the check can sit inside an
// expression.
std::uint64_t checked_buffer_size(std::uint64_t bytes, const PersistentObject& producer)
{
    if (bytes > RecordingRenderDevice::max_buffer_size)
        throw ErrorWithCStack("RecordingRenderDevice: the buffer of producer '" + producer.name.str() +
                              "' (" + std::to_string(bytes) + " bytes) is too large");
    return bytes;
}

// last_frame_draws returns a reference, so its empty answer needs an object that outlives the
// call.
const std::vector<RecordingRenderDevice::RecordedDraw> no_draws;

} // namespace

RecordingRenderDevice::RecordingRenderDevice()
{
    // Takes over the holder even if another device is stored there; the destructor therefore
    // clears the holder only while it still names this device.
    if (RenderDeviceHolder* holder = RenderDeviceHolder::instance())
        holder->set_device(this);
}

RecordingRenderDevice::~RecordingRenderDevice()
{
    if (RenderDeviceHolder* holder = RenderDeviceHolder::instance())
        if (holder->device() == this)
            holder->set_device(nullptr);
    // Producers may outlive the device: they must not keep its records.
    for (auto& [producer, buffer] : geometry_buffers_)
        const_cast<GeometryProducer*>(producer)->device_object = nullptr;
    for (auto& [producer, buffer] : index_buffers_)
        const_cast<IndexProducer*>(producer)->device_object = nullptr;
    // The map holds plain pointers, so its own destruction would not release the accessors made by
    // shared_geometry_accessor.
    for (auto& [key, accessor] : accessors_)
        accessor->release();
}

void RecordingRenderDevice::set_viewport(float x, float y, float width, float height)
{
    viewport_[0] = x;
    viewport_[1] = y;
    viewport_[2] = width;
    viewport_[3] = height;
}

// Resources

void RecordingRenderDevice::allocate_geometry(GeometryProducer* producer)
{
    if (producer == nullptr)
        return;
    // Recorded before the usage and duplicate checks, so the log shows each request for a
    // producer, including those that create nothing.
    record(EventKind::upload_geometry, producer);
    // Dynamic producers never get a lasting buffer; prepare_streams asks them for data at each
    // draw.
    if (producer->usage() == producer_usage::dynamic_data)
        return;
    if (immediate_creation_) {
        if (geometry_buffers_.count(producer) == 0)
            create_geometry(producer);
    } else if (std::find(queued_geometry_.begin(), queued_geometry_.end(), producer) ==
               queued_geometry_.end()) {
        // The search above keeps a producer in the queue at most once, however often it is
        // allocated before the queue is worked off.
        queued_geometry_.push_back(producer);
    }
}

void RecordingRenderDevice::allocate_indices(IndexProducer* producer)
{
    if (producer == nullptr)
        return;
    record(EventKind::upload_indices, producer);
    if (producer->usage() == producer_usage::dynamic_data)
        return;
    if (immediate_creation_) {
        if (index_buffers_.count(producer) == 0)
            create_indices(producer);
    } else if (std::find(queued_indices_.begin(), queued_indices_.end(), producer) == queued_indices_.end()) {
        queued_indices_.push_back(producer);
    }
}

void RecordingRenderDevice::create_queued_resources()
{
    // The queues are swapped into locals first, so a producer queued while these are being created
    // goes into the emptied member queue and cannot invalidate the loops. The count checks skip
    // producers whose buffer a draw has made in the meantime.
    std::vector<GeometryProducer*> geometry;
    std::vector<IndexProducer*> indices;
    geometry.swap(queued_geometry_);
    indices.swap(queued_indices_);
    for (GeometryProducer* producer : geometry)
        if (geometry_buffers_.count(producer) == 0)
            create_geometry(producer);
    for (IndexProducer* producer : indices)
        if (index_buffers_.count(producer) == 0)
            create_indices(producer);
}

RecordingRenderDevice::GeometryBuffer& RecordingRenderDevice::create_geometry(GeometryProducer* producer)
{
    record(EventKind::create_geometry, producer);
    auto buffer = std::make_unique<GeometryBuffer>();
    // The buffer lives on the heap behind a unique_ptr, so this reference and the producer's
    // device_object stay valid when the pointer moves into the map and when other entries come or
    // go.
    GeometryBuffer& made = *buffer;
    geometry_buffers_[producer] = std::move(buffer);
    producer->device_object = &made;
    produce_geometry(producer, made);
    // Comes after the produce step, which still needs the source. The version-driven refresh in
    // prepare_streams calls produce_geometry directly and does not pass here again.
    producer->release_source();
    return made;
}

void RecordingRenderDevice::produce_geometry(GeometryProducer* producer, GeometryBuffer& buffer)
{
    record(EventKind::produce_geometry, producer);
    buffer.channels.clear();
    producer->description(buffer.channels, buffer.vertex_count);
    // Widened to 64 bits before multiplying: 32 bytes times 134217728 vertices is 2 to the power
    // 32, which would wrap to 0 in 32 bits and slip past the size check.
    const std::uint64_t bytes =
        checked_buffer_size(std::uint64_t(vertex_size(buffer.channels)) * buffer.vertex_count, *producer);
    // Zero-filled at the full size, so bytes the producer leaves unwritten read as 0, also when an
    // older buffer is refilled in place.
    buffer.bytes.assign(bytes, 0);
    if (buffer.vertex_count != 0)
        producer->produce(buffer.bytes.data(), 0, buffer.vertex_count);
    // prepare_streams compares this stamp with the producer's version to decide whether a
    // versioned buffer needs producing again.
    buffer.version = producer->version;
    ++buffer.produce_count;
}

RecordingRenderDevice::IndexBuffer& RecordingRenderDevice::create_indices(IndexProducer* producer)
{
    record(EventKind::create_indices, producer);
    auto buffer = std::make_unique<IndexBuffer>();
    IndexBuffer& made = *buffer;
    index_buffers_[producer] = std::move(buffer);
    producer->device_object = &made;
    produce_indices(producer, made);
    producer->release_source();
    return made;
}

// Works as produce_geometry does, but with a fixed 2 bytes per index. The buffer object is
// refilled in place, so pointers to it survive a refresh while pointers into its index vector may
// not.
void RecordingRenderDevice::produce_indices(IndexProducer* producer, IndexBuffer& buffer)
{
    record(EventKind::produce_indices, producer);
    std::uint32_t count = 0;
    producer->description(buffer.primitive_kind, count);
    checked_buffer_size(std::uint64_t(count) * 2, *producer);
    buffer.indices.assign(count, 0);
    if (count != 0)
        producer->produce(buffer.indices.data(), 0, count);
    buffer.version = producer->version;
    ++buffer.produce_count;
}

void RecordingRenderDevice::release_geometry(GeometryProducer* producer)
{
    if (producer == nullptr)
        return;
    record(EventKind::release_geometry, producer);
    // Without this, create_queued_resources would later call into a producer that has gone away.
    std::erase(queued_geometry_, producer);
    if (geometry_buffers_.erase(producer) != 0)
        producer->device_object = nullptr;
    drop_accessors_of(producer);
}

void RecordingRenderDevice::release_indices(IndexProducer* producer)
{
    if (producer == nullptr)
        return;
    record(EventKind::release_indices, producer);
    std::erase(queued_indices_, producer);
    if (index_buffers_.erase(producer) != 0)
        producer->device_object = nullptr;
    drop_accessors_of(producer);
}

// An accessor is shared by a geometry and index pair, so losing either half ends it. Both callers
// have already turned away null, so accessors made without an index producer are not matched by
// their empty half.
void RecordingRenderDevice::drop_accessors_of(const void* producer)
{
    for (auto it = accessors_.begin(); it != accessors_.end();) {
        if (it->first.first == producer || it->first.second == producer) {
            it->second->release();
            it = accessors_.erase(it);
        } else {
            ++it;
        }
    }
}

void RecordingRenderDevice::allocate_texture(Texture* texture)
{
    // Recorded before the null check: a null texture shows up in the log but is not added to the
    // set.
    record(EventKind::upload_texture, texture);
    if (texture != nullptr)
        textures_.insert(texture);
}

void RecordingRenderDevice::forget_texture(Texture* texture)
{
    record(EventKind::release_texture, texture);
    textures_.erase(texture);
}

void RecordingRenderDevice::release_light(Light* light)
{
    record(EventKind::release_light, light);
}

void RecordingRenderDevice::forget_atom(const RenderAtomBase* atom)
{
    // Only atoms that were drawn are worth an event: every destroyed atom
    // passes here.
    bool queued = false;
    // Draws of the open frame are removed outright, while those of the finished frame below only
    // lose their atom pointer, so that frame can still be inspected with its copied fields.
    // recorded_draws_ is not lowered.
    for (auto& [layer, draws] : frame_)
        queued |= std::erase_if(draws, [atom](const RecordedDraw& d) { return d.atom == atom; }) != 0;
    for (auto& [layer, draws] : last_frame_)
        for (RecordedDraw& draw : draws)
            if (draw.atom == atom) {
                draw.atom = nullptr;
                queued = true;
            }
    if (queued)
        record(EventKind::forget_atom, atom);
}

GeometryAccessor* RecordingRenderDevice::shared_geometry_accessor(GeometryProducer* geometry,
                                                                  IndexProducer* indices)
{
    if (geometry == nullptr)
        return nullptr;
    // A null index producer is a valid half of the key, so geometry used without indices gets an
    // accessor of its own. Repeated calls with the same pair return the same object until one of
    // the two producers is released.
    const std::pair<const GeometryProducer*, const IndexProducer*> key(geometry, indices);
    auto found = accessors_.find(key);
    if (found != accessors_.end())
        return found->second;
    auto* accessor = new GeometryAccessor(geometry, indices);
    accessors_[key] = accessor;
    return accessor;
}

void RecordingRenderDevice::number_custom_render_methods()
{
    record(EventKind::methods_changed, nullptr);
    ++methods_changed_;
    if (on_methods_changed)
        on_methods_changed();
}

// Frames

void RecordingRenderDevice::begin_scene()
{
    scene_open_ = true;
    // Draws submitted since the last end_scene are discarded here; last_frame_ is left as it was.
    frame_.clear();
}

void RecordingRenderDevice::submit_atom_indexed(const RenderAtom& atom)
{
    // The atom is passed twice: once as its base for the common fields, once as the pointer
    // through which submit and prepare_streams reach the index fields. submit_atom passes null
    // there, which marks the draw as not indexed.
    submit(atom, &atom);
}

void RecordingRenderDevice::submit_atom(const RenderAtomBase& atom)
{
    submit(atom, nullptr);
}

void RecordingRenderDevice::submit(const RenderAtomBase& atom, const RenderAtom* indexed)
{
    // The tests run in a fixed order and return at the first failure, so a dropped atom is counted
    // under one reason only. This one must come first because the template is dereferenced for the
    // method choice below.
    if (atom.render_template == nullptr || atom.primitive_count == 0) {
        ++drops_.no_template_or_primitives;
        return;
    }
    if (!occlusion_disabled_ && clip_test && clip_test(atom)) {
        ++drops_.clipped;
        return;
    }
    const RenderMethodEntry* entry = select_render_method(*atom.render_template, technique_, atom.sort_depth);
    if (entry == nullptr || entry->method == nullptr) {
        ++drops_.no_method;
        return;
    }

    // The fields are copied so the record survives later changes to the atom. Template, method,
    // parameters and producers are copied as pointers only and still refer to the live objects.
    RecordedDraw draw;
    draw.atom = &atom;
    draw.indexed = indexed != nullptr;
    draw.layer = atom.layer;
    draw.sort_depth = atom.sort_depth;
    draw.primitive_kind = atom.primitive_kind;
    draw.render_template = atom.render_template;
    draw.method = entry->method;
    draw.parameters = atom.parameters;
    draw.geometry = atom.geometry;
    draw.first_vertex = atom.first_vertex;
    draw.primitive_count = atom.primitive_count;
    draw.name = atom.name;
    if (indexed != nullptr) {
        draw.index_producer = indexed->index_producer;
        draw.first_index = indexed->first_index;
        draw.vertex_count = indexed->vertex_count;
    }
    // Runs before the draw is stored, so a refused draw never appears in a frame. Buffers created
    // or refreshed for its earlier streams stay, as do their events.
    if (!prepare_streams(atom, indexed, draw)) {
        ++drops_.too_many_dynamic_vertices;
        return;
    }
    frame_[atom.layer].push_back(std::move(draw));
    ++recorded_draws_;
}

void RecordingRenderDevice::set_render_state(std::uint32_t state, std::uint32_t value)
{
    render_states_[state] = value;
    // The running draw count places the write among the draws: a state written after two recorded
    // draws stores 2, so it precedes the third. The count spans frames and ignores dropped atoms.
    render_state_writes_.push_back({state, value, recorded_draws_});
}

std::uint32_t RecordingRenderDevice::render_state(std::uint32_t state)
{
    const auto found = render_states_.find(state);
    return found == render_states_.end() ? 0 : found->second;
}

// Brings every buffer of the draw up to date and copies the per-draw data of
// dynamic producers; false when a dynamic producer would need more than the
// per-draw storage holds.
bool RecordingRenderDevice::prepare_streams(const RenderAtomBase& atom, const RenderAtom* indexed,
                                            RecordedDraw& draw)
{
    // If the primitives come to 6 elements, an indexed draw with a vertex_count of 4 takes 4
    // vertices and 6 indices, while a draw without indices takes 6 vertices.
    const std::uint64_t elements = primitive_element_count(atom.primitive_kind, atom.primitive_count);
    const std::uint64_t used_vertices = indexed != nullptr ? indexed->vertex_count : elements;
    // Sized to the atom's streams so that both lists share one index; null, static and versioned
    // streams keep an empty entry.
    draw.dynamic_vertices.resize(atom.geometry.size());
    for (std::size_t stream = 0; stream < atom.geometry.size(); ++stream) {
        GeometryProducer* producer = atom.geometry[stream];
        if (producer == nullptr)
            continue;
        switch (producer->usage()) {
        case producer_usage::dynamic_data: {
            // 65535 vertices still pass, 65536 make the whole draw fail.
            if (used_vertices > max_dynamic_vertices)
                return false;
            ChannelList channels;
            std::uint32_t count = 0;
            producer->description(channels, count);
            std::vector<std::uint8_t>& bytes = draw.dynamic_vertices[stream];
            bytes.assign(std::size_t(used_vertices) * vertex_size(channels), 0);
            // The requested range starts at first_vertex but is written from the start of the
            // storage: with first_vertex 100 and 4 vertices, vertices 100 to 103 land in places 0
            // to 3. Dynamic indices below are shifted by first_index in the same way.
            if (used_vertices != 0)
                producer->produce(bytes.data(), atom.first_vertex, std::uint32_t(used_vertices));
            record(EventKind::produce_geometry, producer);
            break;
        }
        case producer_usage::versioned_data: {
            // A missing buffer is created, which also produces its data and stamps the version;
            // only an existing buffer with a different version is produced again, so no draw fills
            // it twice.
            auto found = geometry_buffers_.find(producer);
            if (found == geometry_buffers_.end())
                create_geometry(producer);
            else if (found->second->version != producer->version)
                produce_geometry(producer, *found->second);
            break;
        }
        // Other usages are produced once, when the buffer is made; a later change of version has
        // no effect here.
        default:
            if (geometry_buffers_.count(producer) == 0)
                create_geometry(producer);
            break;
        }
    }

    IndexProducer* indices = indexed != nullptr ? indexed->index_producer : nullptr;
    if (indices == nullptr)
        return true;
    switch (indices->usage()) {
    case producer_usage::dynamic_data: {
        // For an indexed draw the vertex check above looked at vertex_count, so the number of
        // indices needs its own check against the same limit.
        if (elements > max_dynamic_vertices)
            return false;
        draw.dynamic_indices.assign(std::size_t(elements), 0);
        if (elements != 0)
            indices->produce(draw.dynamic_indices.data(), indexed->first_index, std::uint32_t(elements));
        record(EventKind::produce_indices, indices);
        break;
    }
    case producer_usage::versioned_data: {
        auto found = index_buffers_.find(indices);
        if (found == index_buffers_.end())
            create_indices(indices);
        else if (found->second->version != indices->version)
            produce_indices(indices, *found->second);
        break;
    }
    default:
        if (index_buffers_.count(indices) == 0)
            create_indices(indices);
        break;
    }
    return true;
}

void RecordingRenderDevice::end_scene()
{
    scene_open_ = false;
    last_frame_ = std::move(frame_);
    // A moved-from map is only guaranteed to be in some valid state, so it is emptied explicitly.
    frame_.clear();
}

bool RecordingRenderDevice::present()
{
    // Only the counters change; the recorded draws are governed by begin_scene and end_scene
    // alone.
    world_view_ports_ = 0;
    ++frames_;
    return true;
}

const std::vector<RecordingRenderDevice::RecordedDraw>&
RecordingRenderDevice::last_frame_draws(std::uint32_t layer) const
{
    // The returned list belongs to last_frame_, so the reference must not be kept past the next
    // end_scene.
    auto found = last_frame_.find(layer);
    return found == last_frame_.end() ? no_draws : found->second;
}

const RecordingRenderDevice::GeometryBuffer*
RecordingRenderDevice::geometry_buffer(const GeometryProducer* producer) const
{
    auto found = geometry_buffers_.find(producer);
    return found == geometry_buffers_.end() ? nullptr : found->second.get();
}

const RecordingRenderDevice::IndexBuffer*
RecordingRenderDevice::index_buffer(const IndexProducer* producer) const
{
    auto found = index_buffers_.find(producer);
    return found == index_buffers_.end() ? nullptr : found->second.get();
}

} // namespace tvx
