/*
 * Merges many small draws of the same geometry into fewer large ones. ModelInstance queues its
 * atoms in the batchers that get_batcher chose, a batcher spreads them over batches by pass,
 * capacity and textures, and render_batches submits one atom for a filled scope. The vertex and
 * index producers hold repeated copies of the geometry, numbered by instance, while the values of
 * the instances are collected at draw time. Queued atoms are raw pointers and must outlive the
 * queue, and current_pass must be the same for queuing and drawing. The registry owns the
 * batchers, and its generation tells instances when their pointers are outdated.
 */
#include "render/atom_batcher.h"

#include "render/device/render_device.h"
#include "render/device/render_device_holder.h"
#include "render/geometry_accessor.h"
#include "render/render_facets.h"
#include "render/render_settings.h"
#include "render/render_system.h"
#include "scene/bones.h"
#include "scene/camera.h"
#include "scene/debug_options.h"
#include "utility/error_with_c_stack.h"
#include "utility/xml_document.h"

#include <algorithm>
#include <cstring>

namespace tvx {

namespace {

AtomBatcherRegistry* the_registry = nullptr;
// Shared by every registry of the process, so that generations never repeat.
std::uint64_t last_generation = 0;

} // namespace

namespace atombatcher {

// Scope parameters

RasterizerSP* AtomBatcher::RenderScope::ShaderParameters::rasterizer()
{
    // draw sets first_instance before it submits, and that instance answers for the whole batch.
    // Without one, or without its parameters, the answer is null.
    RenderAtom* first = scope->first_instance;
    return first != nullptr && first->parameters != nullptr ? first->parameters->rasterizer() : nullptr;
}

Texture* AtomBatcher::RenderScope::ShaderParameters::texture(std::uint32_t slot)
{
    RenderAtom* first = scope->first_instance;
    return first != nullptr && first->parameters != nullptr ? first->parameters->texture(slot) : nullptr;
}

const Matrix4& AtomBatcher::RenderScope::ShaderParameters::view_matrix() const
{
    return current_view_matrix();
}

const Matrix4& AtomBatcher::RenderScope::ShaderParameters::projection_matrix() const
{
    return current_projection_matrix();
}

// The batcher

AtomBatcher::AtomBatcher(AtomBatcherRegistry& owner, const RenderAtom& atom, GeometryAccessor* shared,
                         const InstanceParameters& structure_copy, std::int32_t batch_capacity,
                         script::idstring batcher_name)
    : capacity(batch_capacity), accessor(shared), structure(structure_copy), registry(&owner),
      name(batcher_name)
{
    accessor->add_reference();
    accessor->has_channel(vertex_channel::normal);
    const GeometryAccessor::IndexData data = accessor->index_data();
    const std::uint64_t from = atom.first_index;
    const std::uint64_t to = from + 3ull * atom.primitive_count;
    // Maps a source vertex to its compact number, with -1 for not met yet. Indices 10, 11, 12, 12,
    // 11, 13 become 0, 1, 2, 2, 1, 3 and vertex_map holds 10, 11, 12, 13, so the copies carry no
    // vertex that the atom does not use.
    std::vector<std::int32_t> local(accessor->vertex_count(), -1);
    // Whole triangles only; a triangle with an index past the vertices is
    // left out as a whole, so the triangles after it keep their corners.
    for (std::uint64_t i = from; i + 3 <= to && i + 3 <= data.count && data.indices != nullptr; i += 3) {
        const std::uint16_t* corners = data.indices + i;
        if (corners[0] >= local.size() || corners[1] >= local.size() || corners[2] >= local.size())
            continue;
        for (int c = 0; c < 3; ++c) {
            const std::uint16_t v = corners[c];
            if (local[v] < 0) {
                local[v] = std::int32_t(vertex_map.size());
                vertex_map.push_back(v);
            }
            local_indices.push_back(std::uint16_t(local[v]));
        }
    }
    local_vertex_count = std::uint32_t(vertex_map.size());
    local_index_count = std::uint32_t(local_indices.size());
    RasterizerSP* rasterizer = atom.parameters != nullptr ? atom.parameters->rasterizer() : nullptr;
    // Taken from the atom the batcher is made for. An empty name leaves cached_template null in
    // render.
    template_name = rasterizer != nullptr ? rasterizer->shading_mode() : script::idstring();
}

AtomBatcher::~AtomBatcher()
{
    batches.clear();
    accessor->release();
}

bool AtomBatcher::compatible(RenderAtom* a, RenderAtom* b) const
{
    // Only textures that the structure names can keep two atoms apart. An atom without custom
    // parameters has nothing to compare and is let in.
    if (structure.textures.empty())
        return true;
    CustomSP* ca = a->parameters != nullptr ? a->parameters->custom() : nullptr;
    CustomSP* cb = b->parameters != nullptr ? b->parameters->custom() : nullptr;
    if (ca == nullptr || cb == nullptr)
        return true;
    for (const InstanceParameters::TextureEntry& entry : structure.textures)
        if (ca->texture_value(entry.name) != cb->texture_value(entry.name))
            return false;
    return true;
}

bool AtomBatcher::add_to(Batch& batch, RenderAtom* atom, std::int32_t pass)
{
    // Scopes are indexed by pass, so a first request for pass 2 also makes the empty scopes 0 and
    // 1. Their atoms point at the batcher's own producers, so one set of copies serves all its
    // batches.
    while (batch.scopes.size() <= std::size_t(pass)) {
        auto scope = std::make_unique<RenderScope>(structure);
        RenderAtom& a = scope->atom;
        a.primitive_kind = 3;
        a.parameters = &scope->shader_parameters;
        a.geometry = {&geometry};
        a.index_producer = &indices;
        a.name = name;
        batch.scopes.push_back(std::move(scope));
    }
    RenderScope& scope = *batch.scopes[std::size_t(pass)];
    if (scope.instances.size() >= std::size_t(capacity))
        return false;
    if (!scope.instances.empty() && !compatible(scope.instances.front(), atom))
        return false;
    scope.instances.push_back(atom);
    // allocated_instances is the largest instance count met so far and sizes both producers. After
    // a scope of 5, one of 3 draws the front part of the same copies, while a sixth instance
    // raises the count and the versions, which mark the content as outdated.
    if (scope.instances.size() > allocated_instances) {
        ++allocated_instances;
        ++geometry.version;
        ++indices.version;
    }
    return true;
}

void AtomBatcher::add_instance(RenderAtom* atom, std::int32_t pass)
{
    if (pass < 0)
        return;
    // This call ends with an entry in active_batches, so the batcher registers once and not again
    // until that list has been emptied.
    if (active_batches.empty())
        registry->pending.push_back(this);
    if (first_open_.size() <= std::size_t(pass))
        first_open_.resize(std::size_t(pass) + 1, 0);
    // The reference is taken after the resize, which may move the elements. Batches before this
    // index are full for the pass, so the search skips them.
    std::size_t& first_open = first_open_[std::size_t(pass)];
    for (std::size_t i = first_open; i < batches.size(); ++i) {
        Batch& batch = *batches[i];
        // Read before add_to, after which the scope would no longer show that the batch still has
        // to be listed as active.
        const bool was_empty =
            batch.scopes.size() <= std::size_t(pass) || batch.scopes[std::size_t(pass)]->instances.empty();
        const bool added = add_to(batch, atom, pass);
        // Tested even when the atom was refused, so the index also passes batches that filled out
        // of turn. At capacity 2, if batch 1 filled while batch 0 waited for a matching texture,
        // filling batch 0 moves the index to 1 and the next call moves it to 2.
        if (i == first_open && batch.scopes[std::size_t(pass)]->instances.size() >= std::size_t(capacity))
            ++first_open;
        if (added) {
            if (was_empty)
                active_batches.push_back(&batch);
            return;
        }
    }
    batches.push_back(std::make_unique<Batch>());
    // A new batch always takes its first atom (capacity is at least 1).
    add_to(*batches.back(), atom, pass);
    // The raw pointer stays valid while batches grows, because the Batch itself lives behind a
    // unique_ptr.
    active_batches.push_back(batches.back().get());
    if (first_open == batches.size() - 1 && std::size_t(capacity) <= 1)
        ++first_open;
}

void AtomBatcher::draw(RenderScope& scope, RenderDevice& device)
{
    if (scope.instances.empty())
        return;
    scope.first_instance = scope.instances.front();
    double depth = 0.0;
    for (const RenderAtom* atom : scope.instances)
        depth += atom->sort_depth;
    RenderAtom& atom = scope.atom;
    atom.sort_depth = float(depth / double(scope.instances.size()));
    // The batch is drawn in the layer of its first instance.
    atom.layer = scope.first_instance->layer;
    scope.parameters.collect(scope.instances);
    atom.render_template = template_override != nullptr ? template_override : cached_template;
    const std::uint32_t n = std::uint32_t(scope.instances.size());
    // The producers may hold more copies than this draw needs, so the counts limit it to the first
    // n. With 36 local indices, 24 vertices and 5 instances that makes 60 triangles and 120
    // vertices.
    atom.primitive_count = local_index_count / 3 * n;
    atom.vertex_count = local_vertex_count * n;
    device.submit_atom_indexed(atom);
    scope.instances.clear();
}

void AtomBatcher::render(RenderDevice& device, std::int32_t pass)
{
    RenderSystem* system = RenderSystem::instance_or_null();
    const std::uint32_t revision = system != nullptr ? system->database().revision() : 0;
    // A new revision of the template database calls for a new lookup. The flag covers the first
    // call, when the revision could match by chance.
    if (template_override == nullptr && (!template_looked_up_ || revision != cached_revision)) {
        cached_template =
            system != nullptr && !template_name.empty() ? system->find_template(template_name) : nullptr;
        cached_revision = revision;
        template_looked_up_ = true;
    }
    for (Batch* batch : active_batches)
        if (pass >= 0 && std::size_t(pass) < batch->scopes.size())
            draw(*batch->scopes[std::size_t(pass)], device);
    // The override holds for one render; without this reset the next plain one would draw with it
    // too.
    template_override = nullptr;
    active_batches.clear();
    // Drawing has emptied the scopes of this pass, so the search for room starts at batch 0 again.
    if (pass >= 0 && std::size_t(pass) < first_open_.size())
        first_open_[std::size_t(pass)] = 0;
}

void AtomBatcher::clear_batches()
{
    // active_batches points into batches, so both are emptied together. allocated_instances stays,
    // and with it the size of the producers' content.
    first_open_.clear();
    active_batches.clear();
    batches.clear();
}

void AtomBatcher::Geometry::description(ChannelList& channels, std::uint32_t& vertex_count) const
{
    channels = owner->accessor->channel_types();
    // Positions widen to four floats, which leaves room for the instance number that produce
    // writes behind x, y and z.
    for (ChannelDescription& c : channels)
        if (c.channel == vertex_channel::position)
            c.type = 4;
    vertex_count = owner->allocated_instances * owner->local_vertex_count;
}

void AtomBatcher::Geometry::produce(std::uint8_t* destination, std::uint32_t, std::uint32_t count)
{
    ChannelList channels;
    std::uint32_t described = 0;
    description(channels, described);
    const std::uint32_t local = owner->local_vertex_count;
    if (local == 0)
        return;
    const VertexChannelList& source = owner->accessor->channels();
    const VertexChannelList target = VertexLayout::from_channel_types(channels, destination, count);
    const std::uint32_t copies = count / local;
    for (std::uint32_t k = 0; k < copies; ++k)
        for (std::uint32_t v = 0; v < local; ++v) {
            // Copy k of local vertex v lands at k * local + v: with 24 local vertices, vertex 3 of
            // copy 2 is number 51. vertex_map leads back to the source vertex.
            const std::uint32_t s = owner->vertex_map[v];
            for (std::size_t c = 0; c < channels.size() && c < source.records.size(); ++c) {
                const ChannelRecord& from = source.records[c];
                std::uint8_t* out = const_cast<std::uint8_t*>(target.records[c].element(k * local + v));
                if (from.base == nullptr || s >= from.count)
                    continue;
                if (channels[c].channel == vertex_channel::position) {
                    std::memcpy(out, from.element(s), 12);
                    const float instance = float(k);
                    std::memcpy(out + 12, &instance, 4);
                    continue;
                }
                const std::uint32_t size = element_size(channels[c].type);
                if (size == 4 || size == 8 || size == 12 || size == 16)
                    std::memcpy(out, from.element(s), size);
            }
        }
}

void AtomBatcher::Indices::description(std::uint32_t& kind, std::uint32_t& count) const
{
    kind = 3;
    count = owner->allocated_instances * owner->local_index_count;
}

void AtomBatcher::Indices::produce(std::uint16_t* destination, std::uint32_t first, std::uint32_t count)
{
    const std::vector<std::uint16_t>& local = owner->local_indices;
    const std::uint64_t length = local.size();
    for (std::uint32_t i = 0; i < count; ++i) {
        const std::uint64_t at = std::uint64_t(first) + i;
        // The place is counted over all copies, so a fill may start in the middle of one. With 6
        // local indices and 4 local vertices, place 13 is index 1 of copy 2 and gives local[1] +
        // 8. The capacity limit in get_batcher keeps the sums within 16 bits.
        destination[i] =
            length == 0 ? 0 : std::uint16_t(local[at % length] + (at / length) * owner->local_vertex_count);
    }
}

// Batched model instances

ModelInstance::ModelInstance(const Model& model) : Model(model)
{
    // Wires the copied atoms to their materials and parameter sets.
    Model::finish_clone();
}

// The copy queues into the same batchers, which it does not own, and takes the generation along so
// that refresh_batchers can tell when they are gone.
ModelInstance::ModelInstance(const ModelInstance& other)
    : Model(other), batchers(other.batchers), structure_name(other.structure_name),
      group_name(other.group_name), registry_generation(other.registry_generation)
{}

void ModelInstance::refresh_batchers(RenderDevice& device)
{
    AtomBatcherRegistry* registry = device.atom_batchers();
    // Without a registry nothing is queued (prepare), and the old pointers
    // are never followed.
    if (batchers.empty() || registry == nullptr || registry->generation() == registry_generation)
        return;
    // Another generation means that the batchers behind these pointers are gone, so the list is
    // dropped unread and built anew from the stored names.
    batchers.clear();
    registry->get_batcher(*this, structure_name, group_name, &device);
}

void ModelInstance::render(RenderDevice& device)
{
    refresh_batchers(device);
    if (batchers.empty()) {
        Model::render(device);
        return;
    }
    float depth = 0.0f;
    if (!prepare(device, depth))
        return;
    const std::int32_t pass = device.atom_batchers()->current_pass;
    for (std::size_t i = 0; i < atoms.size() && i < batchers.size(); ++i) {
        RenderAtom& atom = atoms[i];
        if (!device.occlusion_disabled() && atom.parameters != nullptr) {
            // Clip planes cull the instance by its bounding sphere.
            RasterizerSP* rasterizer = atom.parameters->rasterizer();
            BoundingVolumeSP* volume_facet = atom.parameters->bounding_volume();
            TransformSP* transform = atom.parameters->transform();
            const BoundingVolume* volume =
                volume_facet != nullptr ? volume_facet->bounding_volume() : nullptr;
            if (rasterizer != nullptr && volume != nullptr && transform != nullptr &&
                !rasterizer->clip_planes().empty()) {
                Vector3 p = transform->view_matrix().transform_point(transform->world_matrix().translation());
                p.z = -p.z;
                const std::vector<float>& planes = rasterizer->clip_planes();
                bool culled = false;
                // Planes come as four numbers, a normal and a distance. For 1, 0, 0, 2 and radius
                // 3, a point at x = 6 gives 6 - 2 = 4 and is culled, while x = 5 gives 3 and
                // stays. An incomplete group at the end is ignored.
                for (std::size_t k = 0; k + 3 < planes.size(); k += 4)
                    if (planes[k] * p.x + planes[k + 1] * p.y + planes[k + 2] * p.z - planes[k + 3] >
                        volume->radius)
                        culled = true;
                if (culled)
                    continue;
            }
        }
        atom.sort_depth = depth;
        // The batcher keeps the atom's address, so atoms must not be resized or destroyed until
        // the batches are drawn or cleared.
        batchers[i]->add_instance(&atom, pass);
    }
}

bool ModelInstance::prepare(const RenderDevice& device, float& depth)
{
    AtomBatcherRegistry* registry = device.atom_batchers();
    // With no registry or a negative pass nothing may be queued, and the callers then draw
    // nothing.
    if (registry == nullptr || registry->current_pass < 0)
        return false;
    depth = depth_for_submission(device.render_settings());
    update_bones();
    RenderSystem* system = RenderSystem::instance_or_null();
    if (system != nullptr && system->database().revision() != template_revision)
        resolve_render_templates();
    return true;
}

void ModelInstance::render_with(RenderDevice& device, const RenderTemplate* render_template)
{
    refresh_batchers(device);
    if (batchers.empty()) {
        Model::render_with(device, render_template);
        return;
    }
    float depth = 0.0f;
    if (!prepare(device, depth))
        return;
    const std::int32_t pass = device.atom_batchers()->current_pass;
    for (std::size_t i = 0; i < atoms.size() && i < batchers.size(); ++i) {
        atoms[i].sort_depth = depth;
        batchers[i]->add_instance(&atoms[i], pass);
        // The override belongs to the batcher, not the atom: it applies to whatever is queued
        // there for the coming render, and the last caller's template wins.
        batchers[i]->template_override = render_template;
    }
}

} // namespace atombatcher

// The registry

bool AtomBatcherRegistry::KeyLess::operator()(const Key& a, const Key& b) const
{
    // std::less orders unrelated pointers consistently, which a plain < does not promise and the
    // map needs.
    if (std::get<0>(a) != std::get<0>(b))
        return std::less<const GeometryAccessor*>()(std::get<0>(a), std::get<0>(b));
    if (std::get<1>(a) != std::get<1>(b))
        return std::get<1>(a) < std::get<1>(b);
    return std::get<2>(a) < std::get<2>(b);
}

AtomBatcherRegistry::AtomBatcherRegistry()
{
    if (the_registry != nullptr)
        throw ErrorWithCStack("[AtomBatcherRegistry] a second registry was made");
    the_registry = this;
    generation_ = ++last_generation;
}

AtomBatcherRegistry::AtomBatcherRegistry(const std::string& file_path, DebugOptions* debug_options)
    : AtomBatcherRegistry()
{
    XMLDocument document;
    // The delegated constructor has finished, so an exception from here on runs the destructor,
    // which clears the_registry again. A file that does not load leaves the registry without
    // structures.
    if (document.load(file_path))
        read_structures(document.root());
    if (debug_options != nullptr)
        debug_options->register_command("atombatcher", "Displays registered atom batchers.");
}

AtomBatcherRegistry::~AtomBatcherRegistry()
{
    pending.clear();
    batchers.clear();
    structures.clear();
    if (the_registry == this)
        the_registry = nullptr;
}

AtomBatcherRegistry* AtomBatcherRegistry::instance()
{
    return the_registry;
}

void AtomBatcherRegistry::read_structures(const XMLNode& root)
{
    static const script::idstring struct_word("instance_struct");
    for (const XMLNode* child : root.children_of(XMLNode::elements)) {
        std::string name_text;
        if (child->name() != struct_word || !child->read_string_parameter(name_text, "name"))
            continue;
        const script::idstring name(name_text);
        // The first structure of a name wins. One that fails to read is not stored, so a later
        // element can still supply the name.
        if (structures.count(name) != 0)
            continue;
        auto structure = std::make_unique<atombatcher::InstanceParameters>();
        if (structure->read(*child))
            structures[name] = std::move(structure);
    }
}

const atombatcher::InstanceParameters* AtomBatcherRegistry::structure(script::idstring name) const
{
    const auto found = structures.find(name);
    return found != structures.end() ? found->second.get() : nullptr;
}

void AtomBatcherRegistry::get_batcher(atombatcher::ModelInstance& instance, script::idstring structure_name,
                                      script::idstring group, RenderDevice* device)
{
    // Emptied first, so that an early return below leaves no batchers and ModelInstance draws
    // itself as a plain model.
    instance.batchers.clear();
    instance.structure_name = structure_name;
    instance.group_name = group;
    instance.registry_generation = generation_;
    const atombatcher::InstanceParameters* found = structure(structure_name);
    if (found == nullptr || instance.atoms.empty())
        return;
    const RenderAtom& first = instance.atoms[0];
    if (device == nullptr)
        device = current_render_device();
    if (device == nullptr || first.geometry.empty() || first.geometry[0] == nullptr)
        return;
    GeometryAccessor* accessor = device->shared_geometry_accessor(first.geometry[0], first.index_producer);
    if (accessor == nullptr)
        return;
    const ChannelRecord position = accessor->channels().find_channel(vertex_channel::position);
    // A geometry without positions is drawn unbatched.
    if (!position.present || position.count == 0)
        return;
    // Batched indices have 16 bits, which limits the vertices of all copies together: 1000
    // positions allow 65 copies even if the structure asks for more. The lower bound of 1 is what
    // add_instance relies on for a new batch.
    const std::int32_t capacity = std::max<std::int32_t>(
        1, std::min<std::int32_t>(found->instances_per_batch, std::int32_t(65535 / position.count)));
    std::vector<atombatcher::AtomBatcher*> list;
    for (std::size_t i = 0; i < instance.atoms.size(); ++i) {
        const RenderAtom& atom = instance.atoms[i];
        const Material* material = i < instance.atom_materials.size() ? instance.atom_materials[i] : nullptr;
        const script::idstring material_name = material != nullptr ? material->name : script::idstring();
        // A named group leaves the accessor out of the key, so its instances share a batcher for
        // each material name. An existing batcher keeps the geometry, structure and capacity it
        // was made with, so members of a group must suit those.
        const Key key{group.empty() ? accessor : nullptr, group, material_name};
        auto& slot = batchers[key];
        if (slot == nullptr) {
            const std::string text = "AtomBatcher::" + (group.empty() ? instance.name.str() : group.str()) +
                                     "::" + material_name.str();
            slot = std::make_unique<atombatcher::AtomBatcher>(*this, atom, accessor, *found, capacity,
                                                              script::idstring(text));
        }
        list.push_back(slot.get());
    }
    instance.batchers = std::move(list);
}

void AtomBatcherRegistry::render_batches(RenderDevice& device)
{
    // render empties the batcher's active list, so it enters pending anew when it is next queued
    // into.
    for (atombatcher::AtomBatcher* batcher : pending)
        batcher->render(device, current_pass);
    pending.clear();
}

void AtomBatcherRegistry::reset()
{
    // pending points into batchers, so it is emptied first. The new generation makes instances
    // fetch new batchers instead of following old pointers.
    pending.clear();
    batchers.clear();
    generation_ = ++last_generation;
}

void AtomBatcherRegistry::clear_batches()
{
    // Drops the queued atoms but keeps the batchers, so the generation stays and the pointers held
    // by instances remain valid.
    for (auto& [key, batcher] : batchers)
        batcher->clear_batches();
    pending.clear();
}

} // namespace tvx
