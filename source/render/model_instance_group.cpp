/*
 * Batches many placed copies of one model into a single indexed draw. The constructor reads the
 * vertices and indices of the model's first atom through the render device and keeps them on the
 * CPU, with an atom whose producers point back at the group. Rendering sets that atom's counts and
 * submits it, and the two producers then expand the copies for the device. The atom's counts, both
 * descriptions and the vertex fill depend on instance_count, so the attached sets should not
 * change between submitting the atom and filling its buffers.
 */
#include "render/model_instance_group.h"

#include "render/device/render_device.h"
#include "render/device/render_device_holder.h"
#include "render/geometry_accessor.h"
#include "render/model.h"
#include "render/render_method.h"
#include "render/render_settings.h"
#include "render/render_system.h"
#include "utility/error_with_c_stack.h"

#include <algorithm>
#include <cstring>

namespace tvx {

namespace {

bool has_channel(const ChannelList& channels, std::uint32_t id)
{
    return std::any_of(channels.begin(), channels.end(),
                       [id](const ChannelDescription& c) { return c.channel == id; });
}

// Vector (x, y, z) times the upper 3x3 of m, plus its translation when
// `point`.
void transform(const std::uint8_t* from, std::uint8_t* to, const Matrix4& m, bool point)
{
    Vector3 v;
    // Goes through a local Vector3 because a byte pointer into a vertex buffer promises no
    // alignment for one.
    std::memcpy(&v, from, 12);
    const Vector3 out = point ? m.transform_point(v) : m.transform_direction(v);
    std::memcpy(to, &out, 12);
}

} // namespace

// The atom and device tests come before the model is touched, so a failure there leaves its place
// in the scene as it was.
ModelInstanceGroup::ModelInstanceGroup(Model& model) : source_model(&model)
{
    const std::string what = "[ModelInstanceGroup] model '" + model.name.str() + "'";
    if (model.atoms.empty() || model.atoms[0].geometry.empty() || model.atoms[0].geometry[0] == nullptr)
        throw ErrorWithCStack(what + " has no render atom with vertices");
    RenderDevice* device = current_render_device();
    if (device == nullptr)
        throw ErrorWithCStack(what + ": no render device to read the vertices from");

    // With an identity world matrix the copied vertices are placed by the instance matrices alone.
    // The local matrix is written directly, so dirty is set by hand before the update.
    model.unlink();
    model.local = Matrix4();
    model.dirty = true;
    model.update();

    const RenderAtom& first = model.atoms[0];
    // Starts as a copy so that the layer and the other draw settings of the first atom carry over.
    // Then the producers and ranges are replaced with the group's own, and the primitive count
    // stays 0 until render sets it.
    atom = first;
    atom.sort_depth = Model::compute_sort_depth;
    atom.primitive_count = 0;
    atom.name = script::idstring("ModelInstanceGroup");
    atom.geometry = {&geometry_producer};
    atom.index_producer = &index_producer;
    atom.first_index = 0;
    atom.first_vertex = 0;
    atom.trailing_word = 0;

    // Uses the producers of the model's atom and not those of the copy, which by now point at this
    // group.
    GeometryAccessor* accessor = device->shared_geometry_accessor(first.geometry[0], first.index_producer);
    if (accessor == nullptr)
        throw ErrorWithCStack(what + ": the render device gives no vertex data");
    accessor->has_channel(vertex_channel::normal);
    const ChannelList channels = accessor->channel_types();
    const std::uint32_t count = accessor->vertex_count();
    vertex_copy.reformat(count, channels);
    const VertexChannelList& records = accessor->channels();
    for (std::size_t c = 0; c < channels.size(); ++c) {
        const std::uint32_t size = element_size(channels[c].type);
        const ChannelRecord record = c < records.records.size() ? records.records[c] : ChannelRecord{};
        std::uint8_t* block = vertex_copy.block(c);
        if (block == nullptr)
            continue;
        // A channel with no source memory, or whose record has another element type, is filled
        // with zeros, because its elements cannot be copied as they are.
        if (record.base == nullptr || record.type != channels[c].type) {
            std::memset(block, 0, std::size_t(size) * count);
            continue;
        }
        // Copies element by element because the source may be interleaved, while the block is
        // packed at exactly size bytes per vertex. Stopping at record.count keeps a shorter source
        // from being read past its end.
        for (std::uint32_t v = 0; v < count && v < record.count; ++v)
            std::memcpy(block + std::size_t(v) * size, record.element(v), size);
    }
    // Paired with the drop_use in the destructor.
    vertex_copy.add_use();
    // Without index data index_copy stays empty; instance_count is then 0 and render draws
    // nothing.
    const GeometryAccessor::IndexData indices = accessor->index_data();
    if (indices.indices != nullptr)
        index_copy.assign(indices.indices, indices.indices + indices.count);
}

ModelInstanceGroup::~ModelInstanceGroup()
{
    vertex_copy.drop_use();
}

void ModelInstanceGroup::add_instances(const InstanceSet* set)
{
    // Only the pointer is kept, so matrices changed in the set show up at the next render. A set
    // attached twice is drawn twice.
    instance_sets.push_back(set);
}

void ModelInstanceGroup::remove_instances(const InstanceSet* set)
{
    // Takes out one entry and keeps the order of the rest, so a set attached twice needs two
    // removals.
    const auto found = std::find(instance_sets.begin(), instance_sets.end(), set);
    if (found != instance_sets.end())
        instance_sets.erase(found);
}

std::uint32_t ModelInstanceGroup::instance_count() const
{
    // Also guards the division below against a zero size.
    if (index_copy.empty())
        return 0;
    std::uint64_t total = 0;
    for (const InstanceSet* set : instance_sets)
        total += set != nullptr ? set->size() : 0;
    // Keeps the total number of indices at 65535 or less. With 36 indices per copy, 1821 instances
    // would need 65556, so the total becomes 65535 / 36 = 1820. A model with more than 65535
    // indices of its own gets 0 instances.
    if (total * index_copy.size() >= 0x10000)
        total = 65535 / index_copy.size();
    return std::uint32_t(total);
}

// Treats the attached sets as one long list, taking each set's size off k until k falls inside
// one. With sets of 3 and 5 matrices, instance 4 is entry 1 of the second set. The reference
// points into the user's vector, so it must not be kept once that set changes size. A k past the
// end gives the identity.
const Matrix4& ModelInstanceGroup::instance(std::uint32_t k) const
{
    for (const InstanceSet* set : instance_sets) {
        if (set == nullptr)
            continue;
        if (k < set->size())
            return (*set)[k];
        k -= std::uint32_t(set->size());
    }
    return Matrix4::identity();
}

void ModelInstanceGroup::render(RenderDevice& device)
{
    const std::uint32_t n = instance_count();
    if (n == 0)
        return;
    RenderSystem* system = RenderSystem::instance_or_null();
    const std::uint32_t revision = system != nullptr ? system->database().revision() : 0;
    // The flag is needed as well as the revision: both revisions can be 0 at the first render, and
    // the templates would then never be resolved.
    if (!templates_resolved_ || revision != cached_revision) {
        source_model->resolve_render_templates();
        atom.render_template = source_model->atoms.empty() ? nullptr : source_model->atoms[0].render_template;
        cached_revision = revision;
        templates_resolved_ = true;
    }
    // The cap in instance_count keeps this product below 65536. With 36 indices and 10 instances
    // it gives 120 triangles.
    atom.primitive_count = std::uint32_t(index_copy.size() * n / 3);
    atom.vertex_count = vertex_copy.vertex_count * n;
    // The matrices can change inside the sets without any notice to the group, so each render
    // raises the version of the versioned vertex data to have it produced again. The indices are
    // dynamic data and need no such step.
    ++geometry_producer.version;
    device.submit_atom_indexed(atom);
}

// Geometry

void ModelInstanceGroup::Geometry::description(ChannelList& channels, std::uint32_t& vertex_count) const
{
    channels = group->vertex_copy.channels;
    vertex_count = group->vertex_copy.vertex_count * group->instance_count();
}

void ModelInstanceGroup::Geometry::produce(std::uint8_t* destination, std::uint32_t, std::uint32_t count)
{
    const tvx::Geometry& copy = group->vertex_copy;
    const std::uint32_t v_count = copy.vertex_count;
    // Must come before the division by v_count below.
    if (v_count == 0 || copy.data.empty())
        return;
    const ChannelList& channels = copy.channels;
    const bool normals = has_channel(channels, vertex_channel::normal);
    const bool tangents = has_channel(channels, vertex_channel::tangent);
    // What the template's method needs: tangent frames for a custom method
    // (when the copy has them), normals, or positions alone. A template
    // without a method for the technique gets positions and normals.
    bool custom = false;
    if (group->atom.render_template != nullptr) {
        // The technique of the record the current device draws with.
        const RenderDevice* device = current_render_device();
        const RenderSettings* settings = device != nullptr ? device->render_settings() : nullptr;
        const std::int32_t technique = settings != nullptr ? settings->technique : 0;
        const auto& techniques = group->atom.render_template->techniques;
        // The range tests stand before the lookup, so a technique the template does not have
        // leaves custom false.
        if (technique >= 0 && std::size_t(technique) < techniques.size() && !techniques[technique].empty() &&
            techniques[technique][0].method != nullptr)
            custom = techniques[technique][0].method->is_a(type_ids::custom_render_method);
    }
    // Mode 1 transforms positions, 3 adds normals, and 5 adds tangents and binormals. The
    // comparisons below rely on this ascending order.
    const int mode = custom && tangents ? 5 : (normals ? 3 : 1);

    const VertexChannelList source = VertexLayout::from_geometry(copy);
    const VertexChannelList target = VertexLayout::from_channel_types(channels, destination, count);
    // Fills whole instances only: room for 100 vertices with 24 per copy gives 4 instances, and
    // the last 4 vertices are left unwritten. The second bound stops at the matrices that exist.
    const std::uint32_t instances = std::min(count / v_count, group->instance_count());
    for (std::uint32_t k = 0; k < instances; ++k) {
        const Matrix4& m = group->instance(k);
        for (std::size_t c = 0; c < channels.size(); ++c) {
            const ChannelRecord& from = source.records[c];
            const ChannelRecord& to = target.records[c];
            const std::uint32_t id = channels[c].channel;
            const std::uint32_t size = element_size(channels[c].type);
            // The transform reads and writes 12 bytes, so smaller elements must not reach it.
            const bool vector = size >= 12 && channels[c].type != 5 && channels[c].type != 7;
            const bool as_point = vector && id == vertex_channel::position;
            // Normals or tangent frames the mode does not ask for are copied unchanged, still in
            // the model's own space.
            const bool as_direction =
                vector && ((mode >= 3 && id == vertex_channel::normal) ||
                           (mode == 5 && (id == vertex_channel::tangent || id == vertex_channel::binormal)));
            for (std::uint32_t v = 0; v < v_count; ++v) {
                // Instance k owns the vertices from k * v_count on, so with 24 per copy vertex 5
                // of instance 2 is written at 53. GIndices::produce relies on this same layout.
                std::uint8_t* out = const_cast<std::uint8_t*>(to.element(k * v_count + v));
                if (as_point || as_direction)
                    transform(from.element(v), out, m, as_point);
                else if (size == 4 || size == 8 || size == 12 || size == 16)
                    std::memcpy(out, from.element(v), size);
            }
        }
    }
}

// GIndices

void ModelInstanceGroup::GIndices::description(std::uint32_t& kind, std::uint32_t& count) const
{
    kind = 3;
    // Three times the primitive count that render sets, as both come from the same product.
    count = std::uint32_t(group->index_copy.size() * group->instance_count());
}

// Works out each index from its position alone, so a range may start in the middle of an instance.
// The remainder picks the copied index and the quotient the instance: with 6 indices and 4
// vertices per copy, position 13 is index 1 of instance 2, giving indices[1] + 8.
void ModelInstanceGroup::GIndices::produce(std::uint16_t* destination, std::uint32_t first,
                                           std::uint32_t count)
{
    const std::vector<std::uint16_t>& indices = group->index_copy;
    const std::uint64_t length = indices.size();
    const std::uint32_t vertices = group->vertex_copy.vertex_count;
    for (std::uint32_t i = 0; i < count; ++i) {
        const std::uint64_t at = std::uint64_t(first) + i;
        destination[i] = length == 0 ? 0 : std::uint16_t(indices[at % length] + (at / length) * vertices);
    }
}

} // namespace tvx
