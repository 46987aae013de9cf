/*
 * Collects render atoms between frames of the GUI, sorts them, and redraws compatible neighbours
 * as one larger triangle list. `submit_atom` turns each atom into an entry; `render` sorts the
 * entries, assigns runs of them to pooled batches and submits one atom per batch. When the device
 * asks such an atom for vertices, its producer walks the collected atoms and `copy_transformed`
 * supplies their world-space vertices, from the cache where possible. Entries and batches hold
 * plain pointers to atoms, so an atom has to stay alive until the device has finished with the
 * batch that contains it.
 */
#include "render/workspace_batcher.h"

#include "scene/texture.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

namespace tvx {

namespace {

// Null when the atom has no parameters or they offer no transform. `submit_atom` marks such atoms
// unbatchable, which is why the code handling batched atoms dereferences the result without a
// test.
const TransformSP* batcher_transform_of(const RenderAtomBase* atom)
{
    return atom->parameters != nullptr ? atom->parameters->transform() : nullptr;
}

// Distances that are not numbers sort as the nearest.
float batcher_sort_distance(float d)
{
    // A NaN compares false with everything, which would break the strict ordering that
    // std::stable_sort requires. Minus infinity comes last in the descending order, so such atoms
    // are drawn on top.
    return std::isnan(d) ? -std::numeric_limits<float>::infinity() : d;
}

// Entries with depths 5, 2, 2 and texture serials 1, 4, 7 come out as 5, then serial 7, then
// serial 4. Equal depth and serial count as equivalent, so the stable sort keeps their order of
// submission.
bool batcher_atom_before(const AtomBatcher::Entry& a, const AtomBatcher::Entry& b)
{
    const float da = batcher_sort_distance(a.atom->sort_depth),
                db = batcher_sort_distance(b.atom->sort_depth);
    if (da != db)
        return da > db;
    return a.texture_serial > b.texture_serial;
}

// The join conditions between an atom and a batch's first atom (both
// batchable): template, slot-0 texture, view, projection, vertex layout.
bool batcher_compatible(const AtomBatcher::Entry& e, const AtomBatcher::Entry& prototype)
{
    // The cheap comparisons come first; the two matrix comparisons run only for atoms that already
    // agree in everything else.
    if (e.atom->render_template != prototype.atom->render_template || e.texture != prototype.texture ||
        !(e.layout == prototype.layout))
        return false;
    const TransformSP* a = batcher_transform_of(e.atom);
    const TransformSP* b = batcher_transform_of(prototype.atom);
    return a->view_matrix() == b->view_matrix() && a->projection_matrix() == b->projection_matrix();
}

// Positions are row vectors with an implied fourth component of 1, so row 3 of the matrix is the
// translation: one of (10, 0, 0) takes (1, 2, 3) to (11, 2, 3). There is no division by a fourth
// component, and the other channels keep their values. A layout without a position is left as it
// is.
void batcher_transform_positions(std::uint8_t* vertices, std::uint32_t n,
                                 const AtomBatcher::VertexLayout& layout, const Matrix4& w)
{
    if (layout.position_offset < 0)
        return;
    for (std::uint32_t k = 0; k < n; ++k) {
        std::uint8_t* at = vertices + std::size_t(k) * layout.stride + std::size_t(layout.position_offset);
        float p[3];
        // Copying through a local array avoids reading floats from a byte address that may not be
        // aligned for them.
        std::memcpy(p, at, sizeof p);
        const float out[3] = {
            p[0] * w(0, 0) + p[1] * w(1, 0) + p[2] * w(2, 0) + w(3, 0),
            p[0] * w(0, 1) + p[1] * w(1, 1) + p[2] * w(2, 1) + w(3, 1),
            p[0] * w(0, 2) + p[1] * w(1, 2) + p[2] * w(2, 2) + w(3, 2),
        };
        std::memcpy(at, out, sizeof out);
    }
}

} // namespace

// ---------------------------------------------------------------- batch parts

AtomBatcher::Batch::Batch(AtomBatcher* owner, const RenderAtomBase* first) : prototype(first), batcher(owner)
{
    // The atom points at the batch's own `parameters` and `producer`. A batch therefore must stay
    // at one address, which the deleted copy operations and the unique_ptr pool ensure.
    atom.layer = render_layer::transparent;
    atom.primitive_kind = 3;
    atom.parameters = &parameters;
    atom.geometry = {&producer};
    atom.name = script::idstring("AtomBatcher");
}

RasterizerSP* AtomBatcher::BatchParameters::rasterizer()
{
    return batch->prototype->parameters->rasterizer();
}

Texture* AtomBatcher::BatchParameters::texture(std::uint32_t slot)
{
    return batch->prototype->parameters->texture(slot);
}

const Matrix4& AtomBatcher::BatchParameters::view_matrix() const
{
    return batcher_transform_of(batch->prototype)->view_matrix();
}

const Matrix4& AtomBatcher::BatchParameters::projection_matrix() const
{
    return batcher_transform_of(batch->prototype)->projection_matrix();
}

void AtomBatcher::BatchProducer::description(ChannelList& channels, std::uint32_t& vertex_count) const
{
    // The prototype describes the channels for the whole batch, but its vertex count covers only
    // its own atom and is replaced by three per primitive of the batch.
    std::uint32_t ignored = 0;
    batch->prototype->geometry[0]->description(channels, ignored);
    vertex_count = 3 * batch->atom.primitive_count;
}

// Writes the atoms' vertices back to back in batch order. Atoms of 2 and 4 primitives fill
// vertices 0 to 5 and 6 to 17. A request for a part of the batch, such as first 6 and count 6,
// builds all 18 in a scratch buffer and copies out 6 to 11.
void AtomBatcher::BatchProducer::produce(std::uint8_t* destination, std::uint32_t first, std::uint32_t count)
{
    const VertexLayout& layout = batch->layout;
    const std::uint32_t total = 3 * batch->atom.primitive_count;
    std::vector<std::uint8_t> scratch;
    const bool whole = first == 0 && count >= total;
    std::uint8_t* out = destination;
    if (!whole) {
        scratch.resize(std::size_t(total) * layout.stride);
        out = scratch.data();
    }
    std::uint32_t written = 0;
    for (const RenderAtomBase* a : batch->atoms) {
        const std::uint32_t n = 3 * a->primitive_count;
        // `total` was fixed when `render` summed the primitives. An atom whose count has grown
        // since then must not write past the end of the buffer.
        if (written + n > total)
            break;
        batch->batcher->copy_transformed(a->geometry[0], out, n, layout,
                                         batcher_transform_of(a)->world_matrix(), *batch);
        out += std::size_t(n) * layout.stride;
        written += n;
    }
    // A range starting at or past the end copies nothing, and the count is cut to what remains:
    // with 18 vertices, first 12 and count 10 copy 6.
    if (!whole && first < total)
        std::memcpy(destination, scratch.data() + std::size_t(first) * layout.stride,
                    std::size_t(std::min(count, total - first)) * layout.stride);
}

// ---------------------------------------------------------------- AtomBatcher

AtomBatcher::~AtomBatcher()
{
    batch_pool.clear();
    clear();
}

// Channels are taken as packed in list order, so the stride is the sum of their sizes: a position
// of 12 bytes followed by channels of 4 and 8 gives stride 24 and offset 0. Only the first
// position channel counts. Without a first producer the result is stride 0 and offset -1.
AtomBatcher::VertexLayout AtomBatcher::vertex_layout(const RenderAtomBase& atom)
{
    VertexLayout layout;
    if (atom.geometry.empty() || atom.geometry[0] == nullptr)
        return layout;
    ChannelList channels;
    std::uint32_t count = 0;
    atom.geometry[0]->description(channels, count);
    std::uint32_t offset = 0;
    for (const ChannelDescription& c : channels) {
        if (c.channel == vertex_channel::position && layout.position_offset < 0)
            layout.position_offset = std::int32_t(offset);
        offset += element_size(c.type);
    }
    layout.stride = offset;
    return layout;
}

void AtomBatcher::submit_atom(const RenderAtomBase& atom)
{
    Entry e;
    e.atom = &atom;
    const TransformSP* transform = batcher_transform_of(&atom);
    // Triangle lists of static or versioned producers only: vertices made
    // anew for every draw are left to the target.
    bool batchable = atom.primitive_kind == 3 && !atom.geometry.empty() && atom.geometry[0] != nullptr &&
                     atom.geometry[0]->usage() != producer_usage::dynamic_data && atom.first_vertex == 0 &&
                     transform != nullptr && atom.primitive_count != 0 &&
                     std::uint64_t(atom.primitive_count) * 3 <= max_batch_vertices;
    // The same walk as in `vertex_layout`, done here because the vertex count is needed too and
    // the member list can reuse its storage from atom to atom.
    if (batchable) {
        std::uint32_t count = 0;
        atom.geometry[0]->description(scratch_channels_, count);
        std::uint32_t offset = 0;
        for (const ChannelDescription& c : scratch_channels_) {
            if (c.channel == vertex_channel::position && e.layout.position_offset < 0)
                e.layout.position_offset = std::int32_t(offset);
            offset += element_size(c.type);
        }
        e.layout.stride = offset;
        // The transform rewrites 12 bytes at the position offset, so they must end within the
        // stride: offset 8 in a stride of 16 is refused. Tripling the primitive count cannot
        // overflow here, as the test above has already limited it to 21845.
        batchable = offset != 0 && count >= 3 * atom.primitive_count &&
                    (e.layout.position_offset < 0 || std::uint32_t(e.layout.position_offset) + 12 <= offset);
    }
    if (!batchable) {
        // Strips, fans, points, transient producers, producers that write
        // fewer vertices than the atom draws: drawn as they are.
        if (target != nullptr)
            target->submit_atom(atom);
        // The entry is kept although the atom has been passed on: after sorting it ends the run it
        // falls into, because `can_join` refuses it.
        entries.push_back(e);
        return;
    }
    e.batchable = true;
    e.texture = atom.parameters->texture(0);
    // Serial 0 puts atoms without a texture behind those with a higher serial at the same
    // distance, which keeps equal textures next to each other.
    e.texture_serial = e.texture != nullptr ? e.texture->creation_serial() : 0;
    entries.push_back(e);
}

void AtomBatcher::submit_atom_indexed(const RenderAtom& atom)
{
    if (target != nullptr)
        target->submit_atom_indexed(atom);
    Entry e;
    e.atom = &atom;
    entries.push_back(e);
}

bool AtomBatcher::can_join(const Entry& e, const Batch& batch) const
{
    // A batch of 65532 vertices takes one more triangle but not two. Both terms are at most
    // 0xffff, so the sum cannot wrap.
    if (!e.batchable || batch.vertex_count + 3 * e.atom->primitive_count > max_batch_vertices)
        return false;
    // The comparison is with the batch's first atom, whose matrices, rasterizer and textures the
    // whole batch is drawn with.
    Entry prototype;
    prototype.atom = batch.prototype;
    prototype.layout = batch.layout;
    prototype.texture = batch.prototype->parameters->texture(0);
    return batcher_compatible(e, prototype);
}

// Tells whether the cached vertices of a producer still hold for this batch and matrix. Even a
// failed check on a producer that is not dynamic creates the entry if needed and stamps it with
// the current render, so a batch redrawn without any copying still keeps its entries from being
// dropped.
bool AtomBatcher::cache_current(const GeometryProducer* producer, const Matrix4& world, const Batch& batch)
{
    const std::uint32_t kind = producer->usage();
    if (kind == producer_usage::dynamic_data)
        return false;
    VertexCacheEntry& entry = vertex_cache[producer];
    entry.last_render = render_count_;
    // The map is keyed by address, and a new producer may come to sit where a destroyed one was;
    // the instance id tells them apart. The batch must match as well, so an atom that moved to
    // another batch counts as changed.
    if (!entry.valid || entry.batch != &batch || entry.instance_id != producer->instance_id)
        return false;
    // Static producers are not asked for a version, since their data is taken as fixed.
    if (kind != producer_usage::static_data && entry.version != producer->version)
        return false;
    return entry.matrix == world;
}

// Checks that the batch's atoms reappear in the same order from entry `at` on, each with a current
// cache entry. A batch fresh from the pool has no atoms and fails at once. An atom behind the run
// that could now join is not considered; it begins the next batch.
bool AtomBatcher::batch_unchanged(Batch& batch, std::size_t at)
{
    if (batch.atoms.empty() || entries.size() - at < batch.atoms.size())
        return false;
    const Entry& first = entries[at];
    if (!first.batchable || !(first.layout == batch.layout))
        return false;
    for (std::size_t j = 0; j < batch.atoms.size(); ++j) {
        const Entry& e = entries[at + j];
        if (e.atom != batch.atoms[j] || !e.batchable)
            return false;
        // Atoms that stopped matching the first one (another texture or
        // template) must not stay in its batch.
        if (j > 0 && !batcher_compatible(e, first))
            return false;
        if (!cache_current(e.atom->geometry[0], batcher_transform_of(e.atom)->world_matrix(), batch))
            return false;
    }
    // Template and distance can change without touching a vertex, so they are taken over while the
    // producer's version stays the same.
    batch.atom.render_template = first.atom->render_template;
    batch.atom.sort_depth = first.atom->sort_depth;
    batch.prototype = first.atom;
    return true;
}

void AtomBatcher::start_batch(Batch& batch, const Entry& first)
{
    batch.atom.render_template = first.atom->render_template;
    batch.atom.sort_depth = first.atom->sort_depth;
    batch.atom.primitive_count = 0;
    batch.prototype = first.atom;
    batch.layout = first.layout;
    batch.atoms.clear();
    batch.vertex_count = 0;
    // The raised version tells the device that vertices it kept for this batch are out of date.
    ++batch.producer.version;
}

void AtomBatcher::render(RenderDevice& device)
{
    // Returning before the counter is raised means that frames without atoms do not age the cache.
    if (entries.empty())
        return;
    ++render_count_;
    std::stable_sort(entries.begin(), entries.end(), batcher_atom_before);
    used_batches = 0;
    std::size_t i = 0;
    const std::size_t n = entries.size();
    while (true) {
        while (i < n && !entries[i].batchable)
            ++i;
        if (i == n)
            break;
        // The k-th batch of a frame reuses the k-th pool slot. This is what lets `batch_unchanged`
        // recognise last frame's batch when the order of atoms is the same.
        if (used_batches == batch_pool.size())
            batch_pool.push_back(std::make_unique<Batch>(this, entries[i].atom));
        Batch& batch = *batch_pool[used_batches];
        if (batch_unchanged(batch, i)) {
            i += batch.atoms.size();
        } else {
            start_batch(batch, entries[i]);
            // The first atom enters without `can_join`, as it defines what the others are compared
            // with. Sorted entries A, A, X, A with X unbatchable thus give two batches, of two
            // atoms and of one.
            do {
                batch.atoms.push_back(entries[i].atom);
                batch.vertex_count += 3 * entries[i].atom->primitive_count;
                ++i;
            } while (i < n && can_join(entries[i], batch));
        }
        ++used_batches;
    }
    entries.clear();
    for (std::uint32_t k = 0; k < used_batches; ++k) {
        Batch& batch = *batch_pool[k];
        std::uint32_t primitives = 0;
        for (const RenderAtomBase* a : batch.atoms)
            primitives += a->primitive_count;
        // Set for unchanged batches too, and before the submit, because the batch's producer
        // derives its vertex count from it.
        batch.atom.primitive_count = primitives;
        device.submit_atom(batch.atom);
    }
    // Producers not drawn for a while (hidden or destroyed objects) lose
    // their entries, so the cache does not grow with every object ever
    // drawn.
    if (vertex_cache.size() > 64) {
        // At render 20 an entry last used at 12 stays and one last used at 11 goes. Small caches
        // of up to 64 entries are not searched.
        for (auto it = vertex_cache.begin(); it != vertex_cache.end();)
            it = render_count_ - it->second.last_render > 8 ? vertex_cache.erase(it) : std::next(it);
    }
}

// With its cache entries gone, each batch fails `batch_unchanged` at the next render, so it is
// started anew and its vertices are produced again.
void AtomBatcher::clear()
{
    vertex_cache.clear();
}

void AtomBatcher::copy_transformed(GeometryProducer* producer, std::uint8_t* destination, std::uint32_t n,
                                   const VertexLayout& layout, const Matrix4& world, const Batch& batch)
{
    const std::size_t bytes = std::size_t(n) * layout.stride;
    if (bytes == 0)
        return;
    // Dynamic vertices are produced and transformed directly in the destination, as a cached copy
    // would be of no use for the next draw.
    if (producer->usage() == producer_usage::dynamic_data) {
        ++uncached_copies;
        producer->produce(destination, 0, n);
        batcher_transform_positions(destination, n, layout, world);
        return;
    }
    if (cache_current(producer, world, batch)) {
        VertexCacheEntry& entry = vertex_cache[producer];
        // The primitive count is not part of `cache_current`, so the size is compared here: going
        // from 2 to 4 primitives at stride 24 needs 288 bytes instead of 144 and leads to a
        // refill.
        if (entry.buffer.size() == bytes) {
            std::memcpy(destination, entry.buffer.data(), bytes);
            return;
        }
    }
    ++refills;
    // The buffer keeps the vertices after the transform, so a later hit is a plain copy. A
    // producer has one entry, which the latest matrix and batch overwrite.
    VertexCacheEntry& entry = vertex_cache[producer];
    entry.buffer.resize(bytes);
    entry.valid = true;
    entry.version = producer->version;
    entry.instance_id = producer->instance_id;
    entry.matrix = world;
    entry.batch = &batch;
    entry.last_render = render_count_;
    producer->produce(entry.buffer.data(), 0, n);
    batcher_transform_positions(entry.buffer.data(), n, layout, world);
    std::memcpy(destination, entry.buffer.data(), bytes);
}

} // namespace tvx
