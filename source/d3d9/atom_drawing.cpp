/*
 * Draws render atoms through the graphics layer. A draw selects the atom's render method by
 * technique and distance, asks a vertex source for each producer's output, and finds a vertex
 * declaration that fits those streams before it applies shaders and states and sends the
 * primitives. The source answers with pointers into memory or with device buffers, and a draw that
 * would mix the two is refused. The drawer remembers what it bound last to spare repeated calls,
 * so that record must be cleared when the layer's objects or the shader libraries change. Stamps
 * on layouts and on the declaration cache tell whether a declaration kept with a producer still
 * fits.
 */
#include "d3d9/atom_drawing.h"

#include "render/render_method.h"
#include "render/render_settings.h"
#include "utility/math/matrix4.h"
#include "scene/producers.h"

#include <algorithm>
#include <cstring>

namespace tvx::wd3d {

namespace {
namespace d3d = plat::d3d9;

// Vertices (or indices) a topology of n primitives uses; 0 for an unknown one.
std::uint32_t element_count(std::uint32_t kind, std::uint32_t n)
{
    // Four triangles take 3 * 4 = 12 elements as a list (kind 3) but 4 + 2 = 6 as a strip or fan
    // (kinds 4 and 5), where each triangle after the first adds one vertex.
    switch (kind) {
    case 0:
        return n;
    case 1:
        return 2 * n;
    case 2:
        return n + 1;
    case 3:
        return 3 * n;
    case 4:
    case 5:
        return n + 2;
    default:
        return 0;
    }
}
} // namespace

// Refills the producer's entry when it is stale, then hands out pointers into it. They hold until
// the entry is refilled or forgotten; entries made for other producers do not move it, because map
// nodes stay in place. The needed count is left to prepare, which compares it with the count
// returned here.
bool ProducedVertexMemory::vertices(GeometryProducer& producer, std::uint32_t, bool, Vertices* out)
{
    Entry& e = entries_[&producer];
    const std::uint32_t usage = producer.usage();
    // Static data stays fresh once made, versioned data while its version stands, and any other
    // usage is produced again on each call. The instance id catches a different producer that now
    // lives at the address used as the key.
    const bool fresh = e.made && e.instance == producer.instance_id &&
                       (usage == producer_usage::static_data ||
                        (usage == producer_usage::versioned_data && e.version == producer.version));
    if (!fresh) {
        ChannelList layout;
        e.count = 0;
        producer.description(layout, e.count);
        // New channels make the declaration kept with the entry stale.
        if (e.layout_stamp == 0 || layout != e.layout) {
            e.layout = std::move(layout);
            // A changed stamp makes kept_declaration turn down a declaration recorded under the
            // old one.
            e.layout_stamp = next_vertex_stamp();
        }
        // Computed in 64 bits so that the limit check sees the true size: 64 bytes times
        // 0x08000000 vertices is 8 GB, which would wrap to 0 in 32 bits and pass.
        const std::uint64_t size = std::uint64_t(vertex_size(e.layout)) * e.count;
        if (size > max_bytes || vertex_size(e.layout) == 0) {
            e.count = 0;
            e.bytes.clear();
        } else {
            e.bytes.assign(std::size_t(size), 0);
            if (e.count)
                producer.produce(e.bytes.data(), 0, e.count);
            ++produce_count;
        }
        // Set even when the output was empty or over the limit, so a static producer of that kind
        // is not asked again on every draw; it just keeps answering false below.
        e.made = true;
        e.instance = producer.instance_id;
        e.version = producer.version;
    }
    if (e.count == 0)
        return false;
    *out = {};
    out->layout = &e.layout;
    out->bytes = e.bytes.data();
    out->stride = vertex_size(e.layout);
    out->count = e.count;
    out->layout_stamp = e.layout_stamp;
    out->declaration = &e.declaration;
    return true;
}

// Works like vertices, with the entry's index members. The limit counts two bytes an index, so up
// to 134217728 indices are kept, and a larger total is treated as having none.
bool ProducedVertexMemory::indices(IndexProducer& producer, Indices* out)
{
    Entry& e = entries_[&producer];
    const std::uint32_t usage = producer.usage();
    const bool fresh = e.made && (usage == producer_usage::static_data ||
                                  (usage == producer_usage::versioned_data && e.version == producer.version));
    if (!fresh) {
        std::uint32_t kind = 0, total = 0;
        producer.description(kind, total);
        if (std::uint64_t(total) * 2 > max_bytes)
            total = 0;
        e.indices.assign(total, 0);
        if (total)
            producer.produce(e.indices.data(), 0, total);
        // The largest value is found once per fill rather than per draw. The empty case is split
        // off because max_element would return the end iterator, which must not be read.
        e.max_index = e.indices.empty() ? 0 : *std::max_element(e.indices.begin(), e.indices.end());
        ++produce_count;
        e.made = true;
        e.version = producer.version;
    }
    if (e.indices.empty())
        return false;
    *out = {};
    out->values = e.indices.data();
    out->count = std::uint32_t(e.indices.size());
    out->max_value = e.max_index;
    return true;
}

// Drops the kept output together with its declaration record, so a later producer at the same
// address starts from an empty entry. Pointers handed out for this producer end here.
void ProducedVertexMemory::forget(const void* producer)
{
    entries_.erase(producer);
}

// Dynamic producers are described and appended to the shared buffer for each draw; the others come
// from a slot of their buffer record. Any false makes the gathering in prepare fail, and
// gather_again then tells whether a second try is worthwhile.
bool DeviceBufferSource::vertices(GeometryProducer& producer, std::uint32_t needed, bool uncompressed,
                                  Vertices* out)
{
    d3d::ResourceDevice* resources = manager_.resources();
    if (!resources)
        return false;
    if (producer.usage() == producer_usage::dynamic_data) {
        // Each dynamic stream of a draw needs a layout of its own, since prepare reads them after
        // the whole gathering; the count restarts in begin_draw.
        if (dynamic_streams_ >= dynamic_layouts_.size())
            return false;
        ChannelList& layout = dynamic_layouts_[dynamic_streams_];
        std::uint32_t count = 0;
        layout.clear();
        producer.description(layout, count);
        if (count < needed || needed == 0 || vertex_size(layout) == 0)
            return false;
        DynamicVertexBuffer& dynamic = manager_.dynamic_vertices();
        std::uint32_t stride = 0;
        const std::uint32_t first = dynamic.append_vertices(*resources, *frame_, producer, stride, needed);
        // The stride reported by the append must agree with the layout just described, or the
        // declaration's offsets would not match the bytes in the buffer.
        if (!dynamic.buffer || stride != vertex_size(layout))
            return false;
        if (dynamic_streams_ == 0) {
            // buffers_made serves as the identity of the current buffer: if it differs when a
            // later stream is appended, the buffer was replaced in between.
            dynamic_buffer_ = dynamic.buffers_made;
        } else if (dynamic.buffers_made != dynamic_buffer_) {
            // The earlier streams are in the buffer just let go. Nothing
            // was drawn from the new one yet: the next gathering fills
            // it from its start.
            dynamic.write_offset = 0;
            moved_ = true;
            return false;
        }
        ++dynamic_streams_;
        *out = {};
        out->layout = &layout;
        out->buffer = dynamic.buffer.get();
        // The append answers in vertices and the binding wants bytes: first vertex 100 with a
        // stride of 24 gives offset 2400. The atom's own first vertex is added later, by the draw
        // call.
        out->offset = first * stride;
        out->stride = stride;
        out->count = needed;
        return true;
    }
    GeometryBufferRecord& record =
        manager_.producer_buffers().geometry_accessor(producer, true, uncompressed ? 1 : 0);
    // The slot depends on the uncompressed flag, so one producer can serve fixed-function draws
    // with plain channels and custom draws with packed ones.
    const GeometryBufferRecord::Slot index = record.slot_for(manager_.compressors(), producer, uncompressed);
    const VertexBufferSlot& slot = record.slots[index];
    if (!slot.buffer || slot.vertex_count == 0)
        return false;
    *out = {};
    out->layout = &slot.layout;
    out->buffer = slot.buffer.get();
    out->stride = slot.stride;
    out->count = slot.vertex_count;
    // Tells prepare to take element types and sizes from the packed forms; with null it uses the
    // channels' own types.
    if (index == GeometryBufferRecord::compressed_slot)
        out->compression = &manager_.compressors();
    // A slot drawn before its first fill (or with a buffer lost since)
    // has no declaration to keep.
    if (slot.filled) {
        out->layout_stamp = slot.layout_stamp;
        out->declaration = &record.slots[index].declaration;
    }
    return true;
}

// Dynamic indices are appended anew for each draw and start wherever the append put them. Other
// producers have a buffer of their own, so start keeps its default of 0.
bool DeviceBufferSource::indices(IndexProducer& producer, Indices* out)
{
    d3d::ResourceDevice* resources = manager_.resources();
    if (!resources)
        return false;
    if (producer.usage() == producer_usage::dynamic_data) {
        std::uint32_t kind = 0, count = 0;
        producer.description(kind, count);
        if (count == 0)
            return false;
        DynamicIndexBuffer& dynamic = manager_.dynamic_indices();
        const std::uint32_t start = dynamic.append_indices(*resources, *frame_, producer);
        if (!dynamic.buffer)
            return false;
        *out = {};
        out->buffer = dynamic.buffer.get();
        out->start = start;
        out->count = count;
        // Belongs to the append just made, so it has to be read before another dynamic index
        // producer is appended.
        out->max_value = dynamic.last_max_index;
        return true;
    }
    DeviceIndexBuffer& buffer = manager_.producer_buffers().index_buffer(producer);
    if (!buffer.buffer || buffer.index_count == 0)
        return false;
    *out = {};
    out->buffer = buffer.buffer.get();
    out->count = buffer.index_count;
    out->max_value = buffer.max_index;
    return true;
}

// Publishes the drawer's light cache through the context, so the context must outlive the drawer,
// whose destructor uses it again. A source passed in is not owned and must also stay alive as long
// as the drawer draws.
AtomDrawer::AtomDrawer(ShaderContext* context, VertexSource* source)
    : context_(context), lights_(context), source_(source)
{
    context_->lights = &lights_;
    if (!source_) {
        own_source_ = std::make_unique<ProducedVertexMemory>();
        source_ = own_source_.get();
    }
}

AtomDrawer::~AtomDrawer()
{
    // Cleared only if it still points here, so that a light cache installed later by someone else
    // is left in place.
    if (context_->lights == &lights_)
        context_->lights = nullptr;
    declarations_.release_all(context_->layer);
}

// Lets go of the declarations, light state and shaders made by the drawer, then resets the record
// of bindings. The vertex source is not touched.
void AtomDrawer::release_all()
{
    declarations_.release_all(context_->layer);
    lights_.release_for_reset();
    fixed_function_.clear();
    for (auto& shader : builtin_)
        shader.reset();
    // 0xFFFFFFFF stands for nothing known to be bound. Zero would not do for the vertex shader,
    // because draw_default uses handle 0 for the fixed-function pipeline and would then skip its
    // binding.
    bound_declaration_ = bound_vertex_shader_ = bound_pixel_shader_ = 0xFFFFFFFF;
    // The built-in shaders were just destroyed; a new one could be allocated at the same address
    // and wrongly pass for the one already applied.
    applied_pixel_shader_ = nullptr;
    applied_pass_ = nullptr;
}

// The key is the whole list, order included, so the same providers in another order get a separate
// shader. The returned reference holds until release_all, even while other shaders are added.
D3DFixedFunctionShader& AtomDrawer::fixed_function_shader(const std::vector<std::uint32_t>& providers)
{
    auto found = fixed_function_.find(providers);
    if (found == fixed_function_.end())
        found =
            fixed_function_.emplace(providers, std::make_unique<D3DFixedFunctionShader>(context_, providers))
                .first;
    return *found->second;
}

D3DPixelShader* AtomDrawer::builtin_pixel_shader(std::uint32_t number)
{
    if (number >= builtin_pixel_shader_count)
        return nullptr;
    // Made on first use and kept. If making it gives null, nothing is kept and the next request
    // tries again.
    if (!builtin_[number])
        builtin_[number] = make_builtin_pixel_shader(number, context_);
    return builtin_[number].get();
}

// Clears the shader part of the record only. The bound declaration stays, as it comes from the
// drawer's own cache and not from a shader library.
void AtomDrawer::forget_applied_shaders()
{
    bound_vertex_shader_ = bound_pixel_shader_ = 0xFFFFFFFF;
    applied_pixel_shader_ = nullptr;
    applied_pass_ = nullptr;
}

// The caller must have checked that the atom has a render template, as it is dereferenced here.
// Without settings technique 0 is used; a negative technique selects no method.
const RenderMethodEntry* AtomDrawer::select_method(const RenderAtomBase& atom) const
{
    const RenderSettings* settings = context_->settings;
    const std::int32_t technique = settings ? settings->technique : 0;
    return technique < 0
               ? nullptr
               : select_render_method(*atom.render_template, std::uint32_t(technique), atom.sort_depth);
}

// Applies the same selection as draw but draws nothing. A custom method whose shader is not found
// still answers true, with an empty list, so the result alone does not promise that anything will
// be drawn.
bool AtomDrawer::custom_passes(const RenderAtomBase& atom, std::vector<std::uint32_t>* passes) const
{
    passes->clear();
    if (!atom.render_template || atom.primitive_count == 0)
        return false;
    const RenderMethodEntry* entry = select_method(atom);
    if (!entry || !entry->method || !entry->method->is_a(tvx::type_ids::custom_render_method))
        return false;
    const auto& method = static_cast<const CustomRenderMethod&>(*entry->method);
    const D3DShader* shader = libraries_ ? libraries_->shader(std::int32_t(method.shader_number)) : nullptr;
    if (shader)
        for (std::uint32_t p = 0; p < pass_ids.size(); ++p)
            if (shader->pass_count(pass_ids[p]) > 0)
                passes->push_back(p);
    return true;
}

// Chooses the method, stores the fade weight and branches on the method's type. A path that draws
// nothing ends in the skipped count, while success returns before reaching it.
bool AtomDrawer::draw(const RenderAtomBase& atom, const RenderAtom* indexed, std::int32_t pass)
{
    if (!atom.render_template || atom.primitive_count == 0) {
        ++skipped;
        return false;
    }
    const RenderMethodEntry* entry = select_method(atom);
    if (atom.parameters) {
        float fade = 1.0f;
        // Fades from 1 at lod_from to 0 at lod_to: with a range of 10 to 20, a depth of 15 gives 1
        // - 5 / 10 = 0.5. An empty range keeps 1 and so avoids dividing by zero.
        if (entry && entry->has_lod_distance && entry->lod_to > entry->lod_from)
            fade = 1.0f - (atom.sort_depth - entry->lod_from) / (entry->lod_to - entry->lod_from);
        // Written before either draw path runs, because both pass these parameters to the shaders.
        // It is also written when no method was found, so no weight from an earlier draw lingers.
        atom.parameters->weight = fade;
    }
    if (!entry || !entry->method) {
        ++skipped;
        return false;
    }
    if (entry->method->is_a(tvx::type_ids::default_render_method)) {
        const auto& method = static_cast<const DefaultRenderMethod&>(*entry->method);
        // A negative shader id means there is no pixel shader to use; testing it first keeps the
        // cast to unsigned from turning it into a huge number.
        if (method.shader_id >= 0 &&
            draw_default(atom, indexed, std::uint32_t(method.shader_id), method.providers))
            return true;
    } else if (entry->method->is_a(tvx::type_ids::custom_render_method)) {
        const auto& method = static_cast<const CustomRenderMethod&>(*entry->method);
        if (draw_custom(atom, indexed, method.shader_number, pass))
            return true;
    }
    ++skipped;
    return false;
}

// Gathers the streams, checks that they and the indices cover the draw, and finds the declaration.
// The output is written only on success. In the memory case it points into the source or into
// combined_, so it must be sent before the next prepare.
bool AtomDrawer::prepare(const RenderAtomBase& atom, const RenderAtom* indexed, bool uncompressed, Prepared* out)
{
    const std::uint32_t elements = element_count(atom.primitive_kind, atom.primitive_count);
    if (elements == 0 || atom.geometry.empty() || atom.geometry.size() > d3d::stream_count)
        return false;
    // The vertices every stream must have.
    const std::uint64_t needed = indexed ? std::uint64_t(indexed->first_vertex) + indexed->vertex_count
                                         : std::uint64_t(atom.first_vertex) + elements;
    // The sum is formed in 64 bits, so a first vertex near the 32-bit limit is refused here
    // instead of wrapping to a small count.
    if (needed > 0xFFFFFFFFu)
        return false;
    bool in_memory = true, in_buffers = true;
    std::uint32_t stride = 0;
    std::uint32_t available = 0xFFFFFFFFu;
    // Starts from a clean state each time, because a second run must not keep streams or totals
    // from the first. Every stream must hold the needed vertices, and available ends as the
    // shortest stream's count.
    const auto gather = [&] {
        source_->begin_draw();
        streams_.clear();
        in_memory = in_buffers = true;
        stride = 0;
        available = 0xFFFFFFFFu;
        for (GeometryProducer* producer : atom.geometry) {
            VertexSource::Vertices v;
            if (!producer || !source_->vertices(*producer, std::uint32_t(needed), uncompressed, &v) ||
                v.count < needed)
                return false;
            streams_.push_back(v);
            stride += v.stride;
            available = std::min(available, v.count);
            in_memory = in_memory && v.bytes;
            in_buffers = in_buffers && v.buffer;
        }
        return true;
    };
    // Gathers at most twice. The second run happens only if the source says that a later stream
    // moved the earlier ones; any other failure ends the draw.
    if (!gather() && !(source_->gather_again() && gather()))
        return false;
    // Both flags are false when some streams are in memory and others in buffers, which neither
    // kind of draw call can take.
    if (!in_memory && !in_buffers)
        return false;
    Prepared p;
    p.needed = std::uint32_t(needed);
    p.buffers = in_buffers;
    if (indexed) {
        VertexSource::Indices ix;
        if (!indexed->index_producer || !source_->indices(*indexed->index_producer, &ix) ||
            std::uint64_t(indexed->first_index) + elements > ix.count)
            return false;
        // Indices are absolute vertex numbers here, as the draw passes a base vertex of 0. With 4
        // vertices available the values 0 to 3 pass and a largest value of 4 is refused.
        if (in_buffers) {
            // Every index must name a vertex the buffers hold.
            if (!ix.buffer || ix.max_value >= available)
                return false;
            p.index_buffer = ix.buffer;
            // Two offsets add up: where the producer's indices begin in the buffer, and where the
            // atom begins among them. A start of 300 and a first index of 6 give 306.
            p.start_index = ix.start + indexed->first_index;
        } else {
            if (!ix.values)
                return false;
            p.indices = ix.values + indexed->first_index;
        }
    }
    // The declaration is built from the streams' layouts only when none
    // is kept with the first stream for these streams.
    p.declaration = kept_declaration();
    std::vector<d3d::VertexElement> layout;
    if (in_buffers) {
        // One stream per producer, each element at its offset in its own
        // stream, with the types the buffer holds.
        for (std::size_t s = 0; s < streams_.size(); ++s) {
            const VertexSource::Vertices& v = streams_[s];
            p.streams[s] = {v.buffer, v.offset, v.stride};
            // With a kept declaration just the stream bindings are needed, so the walk over the
            // channels is skipped.
            if (p.declaration)
                continue;
            std::uint32_t offset = 0;
            for (const ChannelDescription& channel : *v.layout) {
                std::uint8_t usage = 0, index = 0, type = 0;
                std::uint32_t size = element_size(channel.type);
                bool typed = false;
                if (v.compression) {
                    const std::uint32_t packed = wd3d::declaration_type(*v.compression, channel, false);
                    size = declaration_type_size(packed);
                    typed = packed != decl_type::none;
                    type = std::uint8_t(packed);
                } else {
                    typed = declaration_type(channel.type, &type);
                }
                if (channel_usage(channel.channel, &usage, &index) && typed && offset <= 0xFFFF)
                    layout.push_back({std::uint16_t(s), std::uint16_t(offset), type, 0, usage, index});
                // Advances for channels left out of the declaration too, since their bytes still
                // lie in the buffer and later channels come after them.
                offset += size;
            }
        }
        layout.push_back(d3d::declaration_end);
        p.stream_total = std::uint32_t(streams_.size());
        p.stride = streams_[0].stride;
    } else {
        p.vertices = streams_[0].bytes;
        if (streams_.size() > 1) {
            // Interleaves the streams vertex by vertex. With strides 12 and 8 a combined vertex
            // takes 20 bytes, so vertex 3 starts at byte 60 with 12 bytes from offset 36 of the
            // first stream, then 8 from offset 24 of the second. A single stream is used where it
            // lies, without a copy.
            combined_.resize(std::size_t(needed) * stride);
            std::size_t at = 0;
            for (std::uint64_t i = 0; i < needed; ++i)
                for (const VertexSource::Vertices& s : streams_) {
                    std::memcpy(&combined_[at], s.bytes + i * s.stride, s.stride);
                    at += s.stride;
                }
            p.vertices = combined_.data();
        }
        p.stride = stride;
        if (!p.declaration) {
            std::vector<const ChannelList*> layouts;
            for (const VertexSource::Vertices& v : streams_)
                layouts.push_back(v.layout);
            layout = combined_elements(layouts);
        }
    }
    // Zero means no declaration, both from the kept one and from the cache. The element list was
    // filled only in this case, so it must not be looked up otherwise.
    if (!p.declaration)
        p.declaration = find_declaration(layout);
    if (!p.declaration)
        return false;
    *out = p;
    return true;
}

// Reuses the first stream's declaration only if it was recorded under the current cache stamp and
// for the same layout stamps in the same order. A stamp of 0 marks a layout without a lasting
// identity and rules out reuse. It needs at least one gathered stream.
std::uint32_t AtomDrawer::kept_declaration() const
{
    const CachedDeclaration* kept = streams_[0].declaration;
    if (!kept || kept->handle == 0 || kept->cache_stamp != declarations_.stamp() ||
        kept->layout_stamps.size() != streams_.size())
        return 0;
    for (std::size_t s = 0; s < streams_.size(); ++s)
        if (streams_[s].layout_stamp == 0 || streams_[s].layout_stamp != kept->layout_stamps[s])
            return 0;
    return kept->handle;
}

std::uint32_t AtomDrawer::find_declaration(const std::vector<d3d::VertexElement>& elements)
{
    const std::uint32_t handle = declarations_.declaration(*context_->layer, elements);
    // Dynamic streams carry no record, so a draw that starts with one looks its declaration up
    // each time. The record is overwritten whole, so a producer remembers just the last
    // combination of streams it led.
    if (CachedDeclaration* kept = streams_[0].declaration) {
        kept->handle = handle;
        kept->cache_stamp = declarations_.stamp();
        kept->layout_stamps.clear();
        for (const VertexSource::Vertices& v : streams_)
            kept->layout_stamps.push_back(v.layout_stamp);
    }
    return handle;
}

// Sends the declaration only when it changes. Both draw paths bind through here, which keeps
// bound_declaration_ in step with the layer.
void AtomDrawer::bind_declaration(std::uint32_t declaration)
{
    if (bound_declaration_ != declaration) {
        context_->layer->set_vertex_declaration(declaration);
        bound_declaration_ = declaration;
    }
}

bool AtomDrawer::send_draw(const RenderAtomBase& atom, const RenderAtom* indexed, const Prepared& p)
{
    // Counted before the call, so the cache's totals include draws that the layer then refuses,
    // unlike the drawer's own counts below.
    ++context_->cache->draws;
    // Topologies 3 to 5 (lists, strips and fans) draw a triangle a primitive.
    if (atom.primitive_kind >= 3 && atom.primitive_kind <= 5)
        context_->cache->triangles += atom.primitive_count;
    // Direct3D numbers its primitive types from 1 (point list) to 6 (triangle fan), so kind 0
    // becomes 1 and kind 3, the triangle list, becomes 4.
    const auto type = static_cast<d3d::PrimitiveType>(atom.primitive_kind + 1);
    d3d::GraphicsDevice& layer = *context_->layer;
    d3d::Result result;
    if (p.buffers) {
        // Bound for every draw: a buffer freed since the last one may have
        // left its address to another.
        for (std::uint32_t s = 0; s < p.stream_total; ++s)
            layer.set_stream_source(s, p.streams[s].buffer, p.streams[s].offset, p.streams[s].stride);
        if (indexed) {
            layer.set_indices(p.index_buffer);
            result = layer.draw_indexed_primitive(type, 0, indexed->first_vertex, indexed->vertex_count,
                                                  p.start_index, atom.primitive_count);
        } else {
            result = layer.draw_primitive(type, atom.first_vertex, atom.primitive_count);
        }
    } else if (indexed) {
        result = layer.draw_user_indexed_primitive(type, p.needed, atom.primitive_count, p.indices, p.vertices,
                                                   p.stride);
    } else {
        // The user-memory call has no first-vertex argument, so the pointer is moved instead:
        // first vertex 10 with a stride of 20 skips 200 bytes.
        result = layer.draw_user_primitive(type, atom.primitive_count,
                                           p.vertices + std::size_t(atom.first_vertex) * p.stride, p.stride);
    }
    if (d3d::failed(result))
        return false;
    ++draws;
    if (p.buffers)
        ++buffer_draws;
    return true;
}

// Pairs a built-in pixel shader with the fixed-function vertex stage. Everything that can fail
// before the draw call is checked first, so a refused atom leaves the layer's bindings and the
// applied records as they were.
bool AtomDrawer::draw_default(const RenderAtomBase& atom, const RenderAtom* indexed,
                              std::uint32_t shader_number, const std::vector<std::uint32_t>& providers)
{
    D3DPixelShader* pixel = builtin_pixel_shader(shader_number);
    Prepared prepared;
    if (!pixel || !prepare(atom, indexed, true, &prepared))
        return false;
    d3d::GraphicsDevice& layer = *context_->layer;
    // A default draw sets its pixel shader's states every time: whatever
    // changed them since (a reset, the device's own render states) is put
    // right; the state cache sends only what differs.
    applied_pass_ = nullptr;
    D3DFixedFunctionShader& vertex = fixed_function_shader(providers);
    if (bound_vertex_shader_ != 0) {
        // In Direct3D 9 a null vertex shader selects the fixed-function pipeline. The record uses
        // 0 for it, so the next custom draw sees a different handle and binds its own shader.
        layer.set_shader(d3d::ShaderKind::vertex, 0);
        bound_vertex_shader_ = 0;
    }
    bind_declaration(prepared.declaration);
    vertex.apply(atom.parameters);
    if (bound_pixel_shader_ != pixel->shader_handle()) {
        layer.set_shader(d3d::ShaderKind::pixel, pixel->shader_handle());
        bound_pixel_shader_ = pixel->shader_handle();
    }
    pixel->apply_states();
    applied_pixel_shader_ = pixel;
    pixel->bind_textures(atom.parameters);
    context_->cache->apply_rasterizer(atom.parameters ? atom.parameters->rasterizer() : nullptr, nullptr,
                                      false, true, true);
    context_->cache->flush_lights(layer);
    // The flushes come last because the steps above put their states through the context and its
    // cache; the draw has to follow them.
    context_->flush();
    return send_draw(atom, indexed, prepared);
}

// Prepares the geometry once and reuses it for every pass, then draws the passes of one render
// pass or, with a negative only_pass, of all in list order. It answers true if at least one pass
// was drawn.
bool AtomDrawer::draw_custom(const RenderAtomBase& atom, const RenderAtom* indexed,
                             std::uint32_t shader_number, std::int32_t only_pass)
{
    if (only_pass >= 0 && std::size_t(only_pass) >= pass_ids.size())
        return false;
    const D3DShader* shader = libraries_ ? libraries_->shader(std::int32_t(shader_number)) : nullptr;
    if (!shader)
        return false;
    Prepared prepared;
    if (!prepare(atom, indexed, false, &prepared))
        return false;
    d3d::GraphicsDevice& layer = *context_->layer;
    bool drew = false;
    for (std::size_t p = 0; p < pass_ids.size(); ++p) {
        if (only_pass >= 0 && p != std::size_t(only_pass))
            continue;
        const script::idstring pass_id = pass_ids[p];
        const std::uint32_t passes = shader->pass_count(pass_id);
        for (std::uint32_t k = 0; k < passes; ++k) {
            const D3DShaderPass* pass = shader->find_pass(pass_id, k);
            auto* pixel = pass ? dynamic_cast<D3DCustomPixelShader*>(pass->pixel_shader.get()) : nullptr;
            auto* vertex = pass ? dynamic_cast<D3DCustomVertexShader*>(pass->vertex_shader.get()) : nullptr;
            // A pass is drawn only with both a custom pixel and a custom vertex shader; one
            // lacking either is passed over and the rest still run.
            if (!pixel || !vertex)
                continue;
            // Repeated draws of one pass skip its render states, unless direct_states is set,
            // which forces them to be applied again.
            if (applied_pass_ != pass || context_->direct_states) {
                pass->apply_render_states(*context_, atom.parameters);
                applied_pass_ = pass;
            }
            if (bound_pixel_shader_ != pixel->shader_handle()) {
                layer.set_shader(d3d::ShaderKind::pixel, pixel->shader_handle());
                bound_pixel_shader_ = pixel->shader_handle();
            }
            if (applied_pixel_shader_ != pixel || context_->direct_states) {
                pixel->apply_states();
                applied_pixel_shader_ = pixel;
                pass->apply_sampler_states(*context_, atom.parameters);
            }
            pixel->bind_textures(atom.parameters);
            bind_declaration(prepared.declaration);
            if (bound_vertex_shader_ != vertex->shader_handle()) {
                layer.set_shader(d3d::ShaderKind::vertex, vertex->shader_handle());
                bound_vertex_shader_ = vertex->shader_handle();
            }
            vertex->apply(atom.parameters);
            // The user clip planes, their distances rewritten for the
            // projection of the drawable.
            const TransformSP* transform = atom.parameters ? atom.parameters->transform() : nullptr;
            context_->cache->apply_rasterizer(atom.parameters ? atom.parameters->rasterizer() : nullptr,
                                              transform ? transform->projection_matrix().m : nullptr, true, false,
                                              context_->occlusion_disabled);
            context_->flush();
            context_->cache->flush_clip_planes(layer);
            // send_draw stands on the left of the || on purpose: the other way round, the first
            // success would short-circuit the test and the later passes would not be drawn.
            drew = send_draw(atom, indexed, prepared) || drew;
        }
    }
    return drew;
}

} // namespace tvx::wd3d
