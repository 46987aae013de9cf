/*
 * Draws a model as atoms: draw ranges over shared vertices and indices, each with a material and a
 * shader parameter set at the same position in parallel vectors. load reads the ranges, after_load
 * repairs them once references are resolved, and wire_atoms connects the vectors.
 * setup_render_atoms can merge atoms with equal keys and records their UV ranges. Drawing tests
 * visibility, updates the bones and submits either the atoms with their own templates or the full
 * atoms with the caller's. Atoms hold raw pointers into `parameters`, so code that replaces those
 * sets must rewire the atoms and rebuild the full atoms.
 */
#include "render/model.h"

#include "render/device/render_device.h"
#include "render/device/render_device_holder.h"
#include "render/light_selection.h"
#include "render/occluder_set.h"
#include "render/render_facets.h"
#include "render/render_system.h"
#include "scene/bones.h"
#include "scene/camera.h"
#include "scene/clone_manager.h"
#include "scene/derived_producers.h"
#include "scene/light.h"
#include "scene/object_database.h"
#include "scene/persistent_fields.h"
#include "scene/texture.h"
#include "script/script_vector.h"
#include "script/script_vector3.h"
#include "utility/archive.h"
#include "utility/error_with_c_stack.h"
#include "utility/problem_list.h"
#include "utility/static_run_container.h"

#include <algorithm>
#include <limits>
#include <string>

namespace tvx {

namespace {

// Returned by reference from lights() and palette() when the model has no light set or no bones,
// so they must live as long as the program.
const std::vector<Light*> no_lights;
const std::vector<Matrix4*> no_palette;

struct AllOnesCube
{
    float cube[6][4];
    AllOnesCube()
    {
        for (auto& face : cube)
            for (float& c : face)
                c = 1.0f;
    }
};
// What ambient_cube() answers without a light selection: a factor of 1 in each direction.
const AllOnesCube all_ones_cube;

// The ordering that groups atoms for merging: bone lists first, then the
// materials (unique ones by identity, others slot by slot, then by the
// template they select). Creation serials stand in for addresses so that
// the order never depends on the heap.
struct AtomKey
{
    const Material* material = nullptr;
    // Null for a model without bones; compare_keys then goes straight to the materials. It points
    // into a list that must stay in place while the keys are in use.
    const std::vector<std::uint32_t>* bones = nullptr;
    const RenderTemplate* render_template = nullptr;
};

int compare_serials(const Clonable* a, const Clonable* b)
{
    // The added 1 keeps 0 free for null, so a null pointer sorts before an object even if that
    // object's serial is 0.
    const std::uint64_t sa = a != nullptr ? a->creation_serial() + 1 : 0;
    const std::uint64_t sb = b != nullptr ? b->creation_serial() + 1 : 0;
    return sa < sb ? -1 : (sa > sb ? 1 : 0);
}

int compare_keys(const AtomKey& left, const AtomKey& right)
{
    if (left.bones != nullptr && right.bones != nullptr) {
        const std::vector<std::uint32_t>& a = *left.bones;
        const std::vector<std::uint32_t>& b = *right.bones;
        // Elements compare as signed numbers, so 0xffffffff counts as -1 and sorts before 0. When
        // one list is the beginning of the other, the shorter comes first.
        for (std::size_t i = 0; i < std::min(a.size(), b.size()); ++i)
            if (std::int32_t(a[i]) != std::int32_t(b[i]))
                return std::int32_t(a[i]) < std::int32_t(b[i]) ? -1 : 1;
        if (a.size() != b.size())
            return a.size() < b.size() ? -1 : 1;
    }
    const Material* l = left.material;
    const Material* r = right.material;
    if (l == r)
        return 0;
    // A unique material is not compared by its textures: it shares a group with itself alone,
    // which the pointer test above has already handled.
    if (l == nullptr || r == nullptr || l->unique || r->unique)
        return compare_serials(l, r);
    for (std::uint32_t slot = 0; slot < Material::slot_count; ++slot) {
        const Texture* a = l->textures[slot];
        const Texture* b = r->textures[slot];
        if (a == b)
            continue;
        // Within a slot, an empty one sorts before a plain texture, and a plain texture before an
        // atlas piece.
        if (a == nullptr)
            return -1;
        if (b == nullptr)
            return 1;
        const bool atlas_a = a->is_a(type_ids::atlas_sub_texture);
        const bool atlas_b = b->is_a(type_ids::atlas_sub_texture);
        // Two pieces of the same atlas count as equal, so materials that differ just in their
        // piece can be merged. The difference survives in the UV ranges that record_uv_range
        // stores for each original atom.
        if (atlas_a && atlas_b) {
            const int c = compare_serials(static_cast<const AtlasSubTexture*>(a)->parent,
                                          static_cast<const AtlasSubTexture*>(b)->parent);
            if (c != 0)
                return c;
            continue;
        }
        if (atlas_a)
            return 1;
        if (atlas_b)
            return -1;
        return compare_serials(a, b);
    }
    if (left.render_template != right.render_template)
        return std::less<const RenderTemplate*>()(left.render_template, right.render_template) ? -1 : 1;
    return 0;
}

// One stored atom record: the atom's layer and draw range, then the index of
// its material in the model's group.
template <class Atom, class Index, class Visit>
void model_atom_record_fields(Atom& atom, Index& material_index, Visit& visit)
{
    // load and save both come through here, with a reader or a writer as `visit`, so the order of
    // these six fields is the stored format. A field added here also changes the 24 bytes an atom
    // that load checks against.
    visit(atom.layer);
    visit(atom.first_vertex);
    visit(atom.primitive_count);
    visit(atom.first_index);
    visit(atom.vertex_count);
    visit(material_index);
}

std::uint32_t index_count_of(const IndexProducer* producer)
{
    if (producer == nullptr)
        return 0;
    std::uint32_t kind = 0;
    std::uint32_t count = 0;
    producer->description(kind, count);
    return count;
}

std::uint32_t vertex_count_of(const GeometryProducer* producer)
{
    if (producer == nullptr)
        return 0;
    ChannelList channels;
    std::uint32_t count = 0;
    producer->description(channels, count);
    return count;
}

// The index list a producer read from a file holds, which the model may
// repair; null for any other producer.
std::vector<std::uint16_t>* stored_indices(IndexProducer* producer)
{
    // The caller writes repaired indices through this pointer, so it has to be the producer's own
    // list and not a copy.
    if (Topology* topology = producer->source_topology())
        return &topology->indices;
    if (producer->is_a(type_ids::topology_archive_ip))
        return &static_cast<TopologyArchiveIP*>(producer)->saved_indices;
    return nullptr;
}

// Leaves out the primitives of an atom that use an index past the vertices
// of its geometry: the device draws nothing of an index buffer that names a
// vertex it does not hold, and the CPU passes would read past the vertices.
// In a list (points, lines, triangles) every index of such a primitive takes
// the value of its first index within the vertices (0 when it has none), so
// the primitive is degenerate; in a strip or fan the index takes the value
// of the element before it (of the first good one for a leading element).
// Each atom with such primitives is reported once, naming the model, the
// first bad index and the stream. Indices count from the geometry's first
// vertex; runs once the stream's references are resolved.
void skip_primitives_past_vertices(const Model& model)
{
    std::vector<std::uint16_t> indices;
    for (std::size_t i = 0; i < model.atoms.size(); ++i) {
        const RenderAtom& atom = model.atoms[i];
        GeometryProducer* geometry = atom.geometry.empty() ? nullptr : atom.geometry[0];
        if (atom.index_producer == nullptr || geometry == nullptr)
            continue;
        const std::uint64_t elements = primitive_element_count(atom.primitive_kind, atom.primitive_count);
        // The sum is made in 64 bits so that a huge first_index cannot wrap round and pass as a
        // valid range.
        if (elements == 0 || std::uint64_t(atom.first_index) + elements > index_count_of(atom.index_producer))
            continue; // an index range outside the list draws nothing
        const std::uint32_t vertices = vertex_count_of(geometry);
        indices.assign(std::size_t(elements), 0);
        atom.index_producer->produce(indices.data(), atom.first_index, std::uint32_t(elements));
        const std::size_t first_bad = std::size_t(
            std::find_if(indices.begin(), indices.end(), [&](std::uint16_t v) { return v >= vertices; }) -
            indices.begin());
        if (first_bad == indices.size())
            continue;
        // Kept for the report, because the repair below overwrites this element.
        const std::uint16_t bad_value = indices[first_bad];

        std::size_t skipped = 0;
        const std::uint32_t kind = atom.primitive_kind;
        // The number of indices in one primitive: three for a triangle, two for a line, one for a
        // point. In strips and fans an index belongs to several primitives, so those are repaired
        // index by index instead.
        const std::size_t group = kind == 3 ? 3 : (kind == 1 ? 2 : 1);
        if (kind == 0 || kind == 1 || kind == 3) {
            for (std::size_t at = 0; at + group <= indices.size(); at += group) {
                const auto begin = indices.begin() + std::ptrdiff_t(at);
                const auto end = begin + std::ptrdiff_t(group);
                if (std::all_of(begin, end, [&](std::uint16_t v) { return v < vertices; }))
                    continue;
                const auto good = std::find_if(begin, end, [&](std::uint16_t v) { return v < vertices; });
                // With 4 vertices, the triangle 2 9 3 becomes 2 2 2, and 9 8 7 becomes 0 0 0. The
                // number of indices stays the same, so the ranges of the other atoms still fit.
                std::fill(begin, end, good != end ? *good : std::uint16_t(0));
                ++skipped;
            }
        } else {
            const auto good =
                std::find_if(indices.begin(), indices.end(), [&](std::uint16_t v) { return v < vertices; });
            // Seeds the repair for bad elements at the start. With 4 vertices, the strip 9 0 1 8 2
            // becomes 0 0 1 1 2 and counts two skipped indices.
            std::uint16_t last = good != indices.end() ? *good : std::uint16_t(0);
            for (std::uint16_t& v : indices) {
                if (v >= vertices) {
                    v = last;
                    ++skipped;
                }
                // Taken after the repair, so a run of bad indices repeats the last good one.
                last = v;
            }
        }
        // The repaired range goes back at the atom's own offset, which leaves the rest of the
        // shared list alone. The size test covers a stored list that is shorter than the count its
        // producer describes.
        if (std::vector<std::uint16_t>* stored = stored_indices(atom.index_producer))
            for (std::size_t at = 0; at < indices.size(); ++at)
                if (std::size_t(atom.first_index) + at < stored->size())
                    (*stored)[std::size_t(atom.first_index) + at] = indices[at];
        // Index producers stored with their indices upload themselves when
        // read: a buffer made from the bad indices is out of date.
        ++atom.index_producer->version;
        if (atom.index_producer->device_object != nullptr)
            render_device_release_indices(atom.index_producer);

        const char* what = kind == 3 ? " triangle" : (kind == 1 ? " line" : (kind == 0 ? " point" : " index"));
        std::string problem = "[Model] '" + model.name.str() + "': atom " + std::to_string(i) + ": " +
                              std::to_string(skipped) + what + (skipped == 1 ? "" : "s") +
                              (group > 1 ? " with an index" : "") + " past the " + std::to_string(vertices) +
                              " vertices of its geometry left out (first: index " + std::to_string(bad_value) +
                              " at element " + std::to_string(std::uint64_t(atom.first_index) + first_bad) + ")";
        // Empty when no stream name is known; the report then ends without one.
        const std::string& stream = ObjectDatabase::stream_in_after_load();
        if (!stream.empty())
            problem += " in stream '" + stream + "'";
        report_problem(problem);
    }
}

} // namespace

// ShaderParameters

Model::ShaderParameters::ShaderParameters(const ShaderParameters& other)
    : Material::Shader(other), MatrixBlendingSP(), BoundingVolumeSP(), model(other.model),
      atom_index(other.atom_index), template_override(other.template_override)
{
    // The combiner is held by a unique_ptr, so the copy builds its own from the same members.
    // Adding or removing a source on one set later does not change the other.
    if (other.combiner != nullptr) {
        combiner = std::make_unique<CustomSPCombiner>();
        for (CustomSP* member : other.combiner->members())
            combiner->add(member);
    }
}

script::idstring Model::ShaderParameters::shading_mode() const
{
    // An override, set through set_render_template, goes before the template the material names.
    if (!template_override.empty())
        return template_override;
    return material != nullptr ? material->render_template : script::idstring();
}

const Matrix4& Model::ShaderParameters::world_matrix() const
{
    return model != nullptr ? model->world : Matrix4::identity();
}

const Matrix4& Model::ShaderParameters::view_matrix() const
{
    return current_view_matrix();
}

const Matrix4& Model::ShaderParameters::projection_matrix() const
{
    return current_projection_matrix();
}

CustomSP* Model::ShaderParameters::custom()
{
    // The combiner replaces the material here without losing it, because add_custom_sp puts the
    // material in as the first member.
    if (combiner != nullptr)
        return combiner.get();
    return material;
}

const BoundingVolume* Model::ShaderParameters::bounding_volume() const
{
    return model != nullptr ? &model->volume : nullptr;
}

const std::vector<Light*>& Model::ShaderParameters::lights() const
{
    return model != nullptr && model->light_set != nullptr ? model->light_set->lights : no_lights;
}

Light* Model::ShaderParameters::selected_light(std::uint32_t index, bool second) const
{
    const LightSelection* selection = model != nullptr ? model->light_selection() : nullptr;
    return selection != nullptr ? selection->selected_light(index, second) : nullptr;
}

const float (&Model::ShaderParameters::ambient_cube() const)[6][4]
{
    LightSelection* selection = model != nullptr ? model->light_selection() : nullptr;
    if (selection == nullptr)
        return all_ones_cube.cube;
    return selection->blend_ambient_cube(*model);
}

const std::vector<Matrix4*>& Model::ShaderParameters::palette() const
{
    if (model == nullptr || model->bones == nullptr)
        return no_palette;
    // atom_index picks the atom's own bone palette, so it has to follow the atom's position
    // whenever atoms are regrouped.
    return model->bones->palette(atom_index);
}

// Model

Model::Model() = default;

// The members are copied as they are, so the new model still refers to the source's geometry,
// materials and bones until patch_clone_references runs. Its atoms also point at the source's
// parameter sets until finish_clone wires them. The full atoms are not copied; finish_clone builds
// them.
Model::Model(const Model& other)
    : RenderableObject3D(other), Renderable(other), sort_depth(other.sort_depth), atoms(other.atoms),
      material_indices(other.material_indices), material_group(other.material_group),
      atom_materials(other.atom_materials), light_set(other.light_set), force_visible(other.force_visible),
      bones(other.bones), flags(other.flags), volume(other.volume)
{
    render_word = 0;
    published_version = other.world_version;
    // The new sets take over the atom index but neither template overrides nor custom sources.
    // Their materials come from wire_atoms.
    for (const auto& set : other.parameters) {
        auto fresh = std::make_unique<ShaderParameters>(this);
        fresh->atom_index = set->atom_index;
        parameters.push_back(std::move(fresh));
    }
}

Model::~Model() = default;

script::ScriptInterface* Model::cast(std::uint32_t id)
{
    if (id == type_ids::model)
        return this;
    return RenderableObject3D::cast(id);
}

void Model::load(Archive& archive, ReferenceMap& references)
{
    RenderableObject3D::load(archive, references);
    const std::uint32_t kind = archive.read_u32();
    const std::uint32_t geometry_id = archive.read_u32();
    const std::uint32_t indices_id = archive.read_u32();
    const std::uint32_t count = archive.read_u32();
    // The count comes from the stream, so it is checked against the payload, at 24 bytes an atom,
    // before it sizes the vectors below.
    check_payload_count(archive, count, 24, "[Model] atom count");
    atoms.clear();
    full_atoms.clear();
    // Sized once, before the loop: request is handed the pointer slots inside these atoms, and
    // they must not move before the references are filled in.
    atoms.resize(count);
    material_indices.assign(count, 0);
    atom_materials.assign(count, nullptr);
    parameters.clear();
    for (std::uint32_t i = 0; i < count; ++i)
        parameters.push_back(std::make_unique<ShaderParameters>(this));
    FieldReader reader(archive, references);
    for (std::uint32_t i = 0; i < count; ++i) {
        RenderAtom& atom = atoms[i];
        model_atom_record_fields(atom, material_indices[i], reader);
        // The stream stores kind, geometry and index producer once, so each atom gets the same
        // three.
        atom.primitive_kind = kind;
        atom.geometry.assign(1, nullptr);
        references.request(geometry_id, atom.geometry[0]);
        references.request(indices_id, atom.index_producer);
    }
    read_fields(*this, archive, references);
}

void Model::save(Archive& archive, ReferenceMap& references) const
{
    // The kind and both producers are written from the first atom, so an empty model has nothing
    // to write for them.
    if (atoms.empty())
        throw ErrorWithCStack("[Model] a model without atoms cannot be saved: '" + name.str() + "'");
    RenderableObject3D::save(archive, references);
    // load gives these shared values to each atom, so what the first atom holds stands for the
    // whole model in the stream.
    const RenderAtom& first = atoms[0];
    archive.write_u32(first.primitive_kind);
    archive.write_u32(references.lookup(first.geometry.empty() ? nullptr : first.geometry[0]));
    archive.write_u32(references.lookup(first.index_producer));
    archive.write_u32(std::uint32_t(atoms.size()));
    FieldWriter writer(archive, references);
    for (std::size_t i = 0; i < atoms.size(); ++i) {
        const std::uint32_t material_index = i < material_indices.size() ? material_indices[i] : 0;
        model_atom_record_fields(atoms[i], material_index, writer);
    }
    write_fields(*this, archive, references);
}

void Model::after_load()
{
    RenderableObject3D::after_load();
    // Runs before the ranges are cut below and passes over atoms whose index range does not fit;
    // the loop then empties those.
    skip_primitives_past_vertices(*this);
    const std::size_t group_size = material_group != nullptr ? material_group->materials.size() : 0;
    for (std::size_t i = 0; i < atoms.size(); ++i) {
        const std::uint32_t index = material_indices[i];
        // An index past the group, or a missing group, leaves the atom without a material instead
        // of reading beyond the list.
        atom_materials[i] = index < group_size ? material_group->materials[index] : nullptr;
        // An index range outside the shared index list draws nothing.
        RenderAtom& atom = atoms[i];
        const std::uint64_t end = std::uint64_t(atom.first_index) +
                                  primitive_element_count(atom.primitive_kind, atom.primitive_count);
        if (end > index_count_of(atom.index_producer))
            atom.primitive_count = 0;
        const std::uint32_t vertices = vertex_count_of(atom.geometry.empty() ? nullptr : atom.geometry[0]);
        // Cuts the vertex range to what the geometry holds. With 100 vertices, first 90 and count
        // 20 become 90 and 10, while first 120 becomes 100 with count 0.
        if (std::uint64_t(atom.first_vertex) + atom.vertex_count > vertices) {
            atom.first_vertex = std::min(atom.first_vertex, vertices);
            atom.vertex_count = vertices - atom.first_vertex;
        }
    }
    // Has to come before build_full_atoms, which copies the names and parameter pointers set here.
    wire_atoms();
    flags = 0;
    build_full_atoms();
}

void Model::wire_atoms()
{
    // Needs `parameters` and `atom_materials` to be at least as long as `atoms`; callers size them
    // first. Running it again is harmless, since it just overwrites the links.
    for (std::size_t i = 0; i < atoms.size(); ++i) {
        ShaderParameters& set = *parameters[i];
        set.material = atom_materials[i];
        set.atom_index = std::uint32_t(i);
        atoms[i].parameters = &set;
        atoms[i].name = atom_name(atom_materials[i]);
    }
}

script::idstring Model::atom_name(const Material* material) const
{
    std::string text = name.empty() ? std::string("MODEL_WITHOUT_NAME") : name.str();
    // A model "door" with the material "wood" gives "door:wood".
    if (material != nullptr)
        text += ":" + material->name.str();
    return script::idstring(text);
}

void Model::build_full_atoms()
{
    full_atoms.clear();
    if (atoms.empty())
        return;
    // Each atom of a model with bones has its own palette, so one atom cannot stand for the whole
    // model and the list stays split.
    if (bones != nullptr) {
        full_atoms = atoms;
        return;
    }
    const RenderAtom& first = atoms[0];
    RenderAtom whole;
    whole.layer = first.layer;
    whole.primitive_kind = first.primitive_kind;
    whole.geometry = first.geometry;
    whole.name = first.name;
    whole.parameters = first.parameters;
    whole.index_producer = first.index_producer;
    whole.vertex_count = vertex_count_of(first.geometry.empty() ? nullptr : first.geometry[0]);
    // Covers the complete index list, read as triangles: 300 indices give 100 primitives. The
    // atoms' own ranges play no part.
    whole.primitive_count = index_count_of(first.index_producer) / 3;
    full_atoms.push_back(std::move(whole));
}

// Lists the pointers that patch_clone_references replaces, so the two functions must change
// together. Index producers appear in neither, which means that a clone goes on using the index
// list of its source.
void Model::collect_clone_dependencies(DependentSet& set)
{
    RenderableObject3D::collect_clone_dependencies(set);
    for (RenderAtom& atom : atoms)
        for (GeometryProducer* producer : atom.geometry)
            set.add(producer);
    for (Material* material : atom_materials)
        set.add(material);
    set.add(bones);
}

void Model::patch_clone_references(const CloneMapping& mapping)
{
    RenderableObject3D::patch_clone_references(mapping);
    for (RenderAtom& atom : atoms)
        for (GeometryProducer*& producer : atom.geometry)
            mapping.patch(producer);
    for (Material*& material : atom_materials)
        mapping.patch(material);
    mapping.patch(bones);
}

void Model::finish_clone()
{
    RenderableObject3D::finish_clone();
    // The copied atoms still point at the source model's parameter sets. Wiring turns them to this
    // model's sets, and the full atoms can then copy the right pointers.
    wire_atoms();
    build_full_atoms();
}

// Merging and atlas ranges

void Model::record_uv_range(UVScaleOffsetBase& producer, const Material* material, std::uint32_t first,
                            std::uint32_t primitive_count) const
{
    UVRange range;
    range.first_index = first;
    // The last index is inclusive: 4 triangles from index 30 cover 30 to 41.
    range.last_index = first + 3 * primitive_count - 1;
    if (material != nullptr) {
        // Pairs each texture slot with the vertex channel that receives its coordinates. Slots not
        // listed here get no UV transform.
        static const std::pair<std::uint32_t, std::uint32_t> pairs[] = {
            {Material::diffuse_texture, 7},
            {Material::bump_normal_texture, 8},
            {Material::self_illumination_texture, 9},
            {Material::opacity_texture, 11},
        };
        const ChannelList empty;
        const ChannelList& channels = producer.geometry != nullptr ? producer.geometry->channels : empty;
        for (const auto& [slot, channel] : pairs) {
            const Texture* texture = material->textures[slot];
            if (texture == nullptr)
                continue;
            UVTransform transform;
            const std::uint32_t wanted = channel;
            // Reads the slot's own channel when the geometry has it and channel 7 otherwise. A
            // bump texture on a geometry without channel 8 thus takes its coordinates from 7 and
            // still targets 8.
            transform.source_channel =
                std::any_of(channels.begin(), channels.end(),
                            [&](const ChannelDescription& c) { return c.channel == wanted; })
                    ? channel
                    : 7;
            transform.target_channel = channel;
            // Atlas pieces bring their offset, scale, tiling and rotation; another texture keeps
            // the defaults of the transform.
            if (texture->is_a(type_ids::atlas_sub_texture)) {
                const auto* sub = static_cast<const AtlasSubTexture*>(texture);
                transform.offset_u = sub->offset[0];
                transform.offset_v = sub->offset[1];
                transform.scale_u = sub->scale[0];
                transform.scale_v = sub->scale[1];
                transform.keep_u = sub->tiled_u ? 1 : 0;
                transform.keep_v = sub->tiled_v ? 1 : 0;
                transform.rotation = std::int32_t(sub->rotation);
            }
            transform.texture_name = texture->name;
            transform.model_name = name;
            range.transforms.push_back(transform);
        }
    }
    producer.uv_ranges.push_back(std::move(range));
}

void Model::setup_render_atoms(bool keep_separate)
{
    if (atoms.empty() || atoms[0].geometry.empty())
        return;
    // Models whose geometry does not come through a UV scale and offset producer are left as they
    // are, unmerged.
    auto* producer = dynamic_cast<UVScaleOffsetBase*>(atoms[0].geometry[0]);
    if (producer == nullptr)
        return;
    Topology* topology =
        atoms[0].index_producer != nullptr ? atoms[0].index_producer->source_topology() : nullptr;
    // The ranges describe this model's index list as it is now: a second
    // call (or another model sharing the producer) starts them afresh.
    producer->uv_ranges.clear();

    // Merging rewrites the index list, so it needs a topology that still holds its indices in
    // memory.
    const bool can_merge = topology != nullptr && topology->indices.size() >= topology->index_count;
    if (keep_separate || atoms.size() < 2 || !can_merge) {
        // Positions are counted as if the atoms followed one another in the list, without looking
        // at first_index: 10 and then 4 triangles give the ranges 0 to 29 and 30 to 41.
        std::uint32_t position = 0;
        for (std::size_t i = 0; i < atoms.size(); ++i) {
            record_uv_range(*producer, atom_materials[i], position, atoms[i].primitive_count);
            position += 3 * atoms[i].primitive_count;
        }
        return;
    }

    // Group the atoms by key, in key order, keeping atom order inside.
    std::vector<std::vector<std::uint32_t>> old_groups;
    // A copy, because the bones' own groups are cleared below while the keys still read these
    // lists.
    if (bones != nullptr)
        old_groups = bones->palette_groups;
    // Atoms without a group get an empty one. This must happen before the keys take addresses,
    // since a resize could move the lists.
    if (bones != nullptr && old_groups.size() < atoms.size())
        old_groups.resize(atoms.size());
    std::vector<AtomKey> keys(atoms.size());
    for (std::size_t i = 0; i < atoms.size(); ++i) {
        keys[i].material = atom_materials[i];
        if (bones != nullptr)
            keys[i].bones = &old_groups[i];
        keys[i].render_template =
            atom_materials[i] != nullptr ? atom_materials[i]->select_render_template() : nullptr;
    }
    std::vector<std::uint32_t> order(atoms.size());
    for (std::uint32_t i = 0; i < order.size(); ++i)
        order[i] = i;
    // Stable, so atoms with equal keys keep their order and the merged index list comes out the
    // same each time.
    std::stable_sort(order.begin(), order.end(),
                     [&](std::uint32_t a, std::uint32_t b) { return compare_keys(keys[a], keys[b]) < 0; });

    // atom_materials is refilled group by group, while the loop still needs the materials by old
    // atom number.
    const std::vector<Material*> old_materials = atom_materials;
    atom_materials.clear();
    if (bones != nullptr)
        bones->palette_groups.clear();
    std::vector<RenderAtom> new_atoms;
    std::vector<std::unique_ptr<ShaderParameters>> new_parameters;
    std::vector<std::uint16_t> new_indices;
    new_indices.reserve(topology->indices.size());

    std::size_t at = 0;
    while (at < order.size()) {
        // Sorting has put equal keys side by side, so a group is the run from `at` up to the first
        // key that differs.
        std::size_t end = at + 1;
        while (end < order.size() && compare_keys(keys[order[at]], keys[order[end]]) == 0)
            ++end;
        const std::uint32_t first_atom = order[at];
        atom_materials.push_back(old_materials[first_atom]);
        if (bones != nullptr)
            bones->palette_groups.push_back(*keys[first_atom].bones);
        RenderAtom merged = atoms[first_atom];
        merged.first_index = std::uint32_t(new_indices.size());
        merged.primitive_count = 0;
        // Starts at the largest value so that the first atom's vertex always lowers it or equals
        // it.
        merged.first_vertex = std::numeric_limits<std::uint32_t>::max();
        // The group's own first atom gives the parameter set, whatever the
        // names of the other materials.
        new_parameters.push_back(std::make_unique<ShaderParameters>(*parameters[first_atom]));
        std::uint64_t largest_end = 0;
        for (std::size_t k = at; k < end; ++k) {
            const RenderAtom& atom = atoms[order[k]];
            // Where this atom's indices begin in the new list. Its UV range must describe that
            // place, not the old one, because the new list replaces the old.
            const std::uint32_t written = std::uint32_t(new_indices.size());
            merged.primitive_count += atom.primitive_count;
            merged.first_vertex = std::min(merged.first_vertex, atom.first_vertex);
            largest_end =
                std::max<std::uint64_t>(largest_end, std::uint64_t(atom.first_vertex) + atom.vertex_count);
            merged.geometry = atom.geometry;
            merged.render_template = atom.render_template;
            merged.index_producer = atom.index_producer;
            merged.layer = atom.layer;
            merged.primitive_kind = atom.primitive_kind;
            const std::uint64_t from = atom.first_index;
            // Three indices a primitive, in 64 bits so that the product cannot overflow; the loop
            // also stops at the end of the old list.
            const std::uint64_t count = 3ull * atom.primitive_count;
            for (std::uint64_t i = from; i < from + count && i < topology->indices.size(); ++i)
                new_indices.push_back(topology->indices[std::size_t(i)]);
            record_uv_range(*producer, old_materials[order[k]], written, atom.primitive_count);
        }
        if (merged.first_vertex == std::numeric_limits<std::uint32_t>::max())
            merged.first_vertex = 0;
        // Spans from the lowest first vertex to the highest end, gaps included. Vertices 0 to 39
        // and 100 to 119 give first 0 and count 120.
        merged.vertex_count = std::uint32_t(largest_end - merged.first_vertex);
        new_atoms.push_back(std::move(merged));
        at = end;
    }
    // Palettes are built from the groups pushed above, one for each merged atom, so this waits
    // until the loop is done.
    if (bones != nullptr)
        bones->build_palettes();

    // Replaced after the loop, since each group copies its indices out of the old list.
    topology->indices = std::move(new_indices);
    topology->index_count = std::uint32_t(topology->indices.size());
    // A device buffer made from the old order is out of date.
    if (atoms[0].index_producer != nullptr) {
        ++atoms[0].index_producer->version;
        if (atoms[0].index_producer->device_object != nullptr)
            render_device_release_indices(atoms[0].index_producer);
    }
    atoms = std::move(new_atoms);
    parameters = std::move(new_parameters);
    // The merged atoms no longer line up with the stored material indices; from here on
    // atom_materials says which material an atom has.
    material_indices.assign(atoms.size(), 0);
    for (std::size_t i = 0; i < atoms.size(); ++i) {
        parameters[i]->model = this;
        // The copied sets still carry the old atom number, which would pick the wrong bone
        // palette.
        parameters[i]->atom_index = std::uint32_t(i);
        parameters[i]->material = atom_materials[i];
        atoms[i].parameters = parameters[i].get();
    }
    // Merging is part of a loader's long job: the periodic callbacks get
    // their turn.
    StaticRunContainer::run();
    // The full atoms pointed at the old parameter sets.
    build_full_atoms();
}

// Drawing

void Model::resolve_render_templates()
{
    RenderSystem* system = RenderSystem::instance_or_null();
    for (std::size_t i = 0; i < atoms.size(); ++i) {
        const ShaderParameters& set = *parameters[i];
        // Same order of preference as shading_mode(): the override first, then the material.
        // Without a render system an overridden atom gets no template.
        if (!set.template_override.empty())
            atoms[i].render_template =
                system != nullptr ? system->find_template(set.template_override) : nullptr;
        else
            atoms[i].render_template =
                set.material != nullptr ? set.material->select_render_template() : nullptr;
    }
    // Remembered so that render can notice a changed template database and resolve again before it
    // submits pointers from the old one.
    template_revision = system != nullptr ? system->database().revision() : 0;
}

void Model::restore_atom_parameters()
{
    // Puts back the materials the model itself records, for sets whose material was exchanged for
    // a time. Template overrides stay and still win in the resolve below.
    for (std::size_t i = 0; i < parameters.size() && i < atom_materials.size(); ++i)
        parameters[i]->material = atom_materials[i];
    resolve_render_templates();
}

void Model::set_atoms_and_materials(const std::vector<RenderAtom>& new_atoms,
                                    const std::vector<Material*>& materials)
{
    atoms = new_atoms;
    atom_materials = materials;
    // A short material list is filled up with null and a long one is cut, which gives wire_atoms
    // one entry for each atom.
    atom_materials.resize(atoms.size(), nullptr);
    material_indices.assign(atoms.size(), 0);
    parameters.clear();
    for (std::size_t i = 0; i < atoms.size(); ++i)
        parameters.push_back(std::make_unique<ShaderParameters>(this));
    wire_atoms();
    flags = 0;
    build_full_atoms();
}

bool Model::is_visible_now(const RenderSettings* settings) const
{
    // Goes before everything else: a forced model is drawn even when `visible` is false or it lies
    // outside the view.
    if (force_visible)
        return true;
    if (!visible)
        return false;
    if (settings != nullptr && settings->camera != nullptr) {
        const float r = volume.radius;
        const Vector3 c = world.translation();
        // Hidden when the whole sphere lies behind one plane. A centre 5 behind is hidden with
        // radius 3, since -5 < -3, but kept with radius 6. The sphere is centred on the model's
        // origin, not on the middle of its box.
        for (const Plane& plane : settings->camera->view_volume)
            if ((c - plane.point).dot(plane.normal) < -r)
                return false;
    }
    if (settings != nullptr && settings->occluder_set != nullptr &&
        settings->occluder_set->hides(world.translation(), volume.radius))
        return false;
    return true;
}

void Model::update_bones()
{
    if (bones == nullptr)
        return;
    // Comes before sync_version below, which lets the skinning producers see the new palette.
    bones->update();
    // The skinning producers follow the palette: a changed palette makes the
    // device skin the vertices again.
    for (RenderAtom& atom : atoms)
        for (GeometryProducer* producer : atom.geometry)
            if (auto* skinning = dynamic_cast<BoneBlendingGP*>(producer))
                skinning->sync_version();
}

float Model::depth_for_submission(const RenderSettings* settings) const
{
    // compute_sort_depth is a marker, not a depth; with another value the caller has fixed the
    // depth and the camera does not matter.
    if (sort_depth != compute_sort_depth)
        return sort_depth;
    if (settings == nullptr || settings->camera == nullptr)
        return 0.0f;
    const Matrix4& v = settings->camera->view;
    const Vector3 p = world.translation();
    // The z of the model's origin in view space, with the position as a row vector. If the view
    // just shifts z by -10, a model at z 25 gets depth 15.
    return p.x * v(0, 2) + p.y * v(1, 2) + p.z * v(2, 2) + v(3, 2);
}

void Model::render(RenderDevice& device)
{
    // Tested first, so a hidden model costs no bone update.
    if (atoms.empty() || !is_visible_now(device.render_settings()))
        return;
    update_bones();
    RenderSystem* system = RenderSystem::instance_or_null();
    if (system != nullptr && system->database().revision() != template_revision)
        resolve_render_templates();
    if (device.immediate_mode()) {
        // Immediate submission leaves the atoms' sort depth as it was.
        for (const RenderAtom& atom : atoms)
            device.submit_atom_indexed(atom);
        return;
    }
    const float depth = depth_for_submission(device.render_settings());
    for (RenderAtom& atom : atoms) {
        atom.sort_depth = depth;
        device.submit_atom_indexed(atom);
    }
}

void Model::render_with(RenderDevice& device, const RenderTemplate* render_template)
{
    if (full_atoms.empty() || !is_visible_now(device.render_settings()))
        return;
    update_bones();
    const float depth = depth_for_submission(device.render_settings());
    for (RenderAtom& atom : full_atoms) {
        // The template is written into the full atoms and stays there until the next call; the
        // normal atoms keep the templates render uses.
        atom.render_template = render_template;
        atom.sort_depth = depth;
        device.submit_atom_indexed(atom);
    }
}

// Statistics

RenderAtom* Model::find_atom(script::idstring material_name)
{
    // The first match wins. The returned pointer goes bad when the atom list is replaced, as in
    // setup_render_atoms or set_atoms_and_materials.
    for (std::size_t i = 0; i < atoms.size(); ++i)
        if (parameters[i]->material != nullptr && parameters[i]->material->name == material_name)
            return &atoms[i];
    return nullptr;
}

std::uint32_t Model::first_atom_vertex_count() const
{
    if (atoms.empty() || atoms[0].geometry.empty() || atoms[0].geometry[0] == nullptr)
        return 0;
    const GeometryProducer* producer = atoms[0].geometry[0];
    // The source geometry's own count is preferred; the producer's description is used when there
    // is no source.
    if (const Geometry* source = producer->source_geometry())
        return source->vertex_count;
    return vertex_count_of(producer);
}

std::uint32_t Model::first_atom_triangle_count() const
{
    // Counts the complete index list of the first atom's producer, not just the range that atom
    // draws.
    return atoms.empty() ? 0 : index_count_of(atoms[0].index_producer) / 3;
}

void Model::compute_bounding_volume(BoundingVolume& out) const
{
    // Cleared first, so each early return below leaves a volume that is marked as not valid; min,
    // max and radius keep their old values then.
    out.flags = 0;
    if (atoms.empty() || atoms[0].geometry.empty() || atoms[0].geometry[0] == nullptr)
        return;
    GeometryProducer* producer = atoms[0].geometry[0];
    ChannelList channels;
    std::uint32_t count = 0;
    producer->description(channels, count);
    const Geometry* source = producer->source_geometry();
    const bool has_position = std::any_of(channels.begin(), channels.end(), [](const ChannelDescription& c) {
        return c.channel == vertex_channel::position;
    });
    if (!has_position || source == nullptr)
        return;
    const ChannelRecord position =
        VertexLayout::from_geometry(*source).find_channel(vertex_channel::position);
    // A geometry whose CPU copy was dropped has no vertices left to walk.
    if (!position.present || position.base == nullptr || element_size(position.type) < 12)
        return;
    const float big = 3.4028235e38f;
    // Starts inside out, so the first vertex sets both corners.
    Vector3 low{big, big, big};
    Vector3 high{-big, -big, -big};
    count = std::min(count, position.count);
    for (std::uint32_t v = 0; v < count; ++v) {
        const Vector3 p = geometry_detail::read_vector3(position, v);
        low = {std::min(low.x, p.x), std::min(low.y, p.y), std::min(low.z, p.z)};
        high = {std::max(high.x, p.x), std::max(high.y, p.y), std::max(high.z, p.z)};
    }
    out.min = low;
    out.max = high;
    // Half the diagonal: a box of 2 by 4 by 4 has the diagonal 6 and gives radius 3.
    out.radius = 0.5f * (high - low).length();
    out.flags = BoundingVolume::box_valid | BoundingVolume::sphere_valid;
}

// Per-material changes

bool Model::matches(const ShaderParameters& set, script::idstring material_name) const
{
    // An empty name means each set, including those without a material.
    return material_name.empty() || (set.material != nullptr && set.material->name == material_name);
}

void Model::set_render_template(script::idstring template_name, script::idstring material_name)
{
    for (auto& set : parameters)
        if (matches(*set, material_name))
            set->template_override = template_name;
    // Atoms cache their template pointer, so a new override shows in render after this.
    resolve_render_templates();
}

script::idstring Model::atom_render_template(script::idstring material_name, bool own_only) const
{
    for (const auto& set : parameters) {
        // Unlike in matches, an empty name is no wildcard here. The first set with that material
        // decides, even if later ones have other overrides.
        if (set->material == nullptr || set->material->name != material_name)
            continue;
        if (!set->template_override.empty())
            return set->template_override;
        return own_only ? script::idstring() : set->material->render_template;
    }
    return {};
}

void Model::add_custom_sp(CustomSP* source, script::idstring material_name)
{
    for (auto& set : parameters) {
        if (!matches(*set, material_name))
            continue;
        if (set->combiner == nullptr) {
            set->combiner = std::make_unique<CustomSPCombiner>();
            // custom() returns the combiner in place of the material, so the material goes in
            // first to keep its own values in the result.
            set->combiner->add(set->material);
        }
        set->combiner->add(source);
    }
}

void Model::remove_custom_sp(CustomSP* source, script::idstring material_name)
{
    for (auto& set : parameters) {
        if (!matches(*set, material_name) || set->combiner == nullptr)
            continue;
        set->combiner->remove(source);
        // With at most one member left, only the material remains in the usual case, and without a
        // combiner custom() returns it directly.
        if (set->combiner->members().size() <= 1)
            set->combiner.reset();
    }
}

// Script members

script::ScriptValue Model::script_materials()
{
    // A new list each time, so a script that changes it does not change the model. Null materials
    // become nil, which keeps list positions equal to atom numbers.
    auto* list = new script::ScriptVector(true);
    for (Material* material : atom_materials)
        list->push_back(material != nullptr
                            ? script::ScriptValue(static_cast<script::LibraryHelper*>(material))
                            : script::ScriptValue());
    return script::ScriptValue(static_cast<script::LibraryHelper*>(list));
}

script::ScriptValue Model::script_ambient_cube()
{
    LightSelection* selection = light_selection();
    if (selection == nullptr)
        return {};
    // Blended for this model at the moment of the call; the script gets the first three numbers of
    // each face as a vector.
    const float(&cube)[6][4] = selection->blend_ambient_cube(*this);
    auto* list = new script::ScriptVector(true);
    for (const auto& face : cube)
        list->push_back(script::ScriptValue(Vector3{face[0], face[1], face[2]}));
    return script::ScriptValue(static_cast<script::LibraryHelper*>(list));
}

void Model::register_members(script::MemberTable& table)
{
    RenderableObject3D::register_members(table);
    script::add_member(table, "has_bones", &Model::has_bones);
    script::add_member(table, "has_opacity", &Model::has_opacity);
    script::add_member(table, "cast_shadows", &Model::cast_shadows);
    script::add_member(table, "materials", &Model::script_materials);
    script::add_member(table, "ambient_cube", &Model::script_ambient_cube);
}

void register_model_types(ObjectFactoryRegistry& registry)
{
    registry.register_type(type_ids::model, persistent_factory<Model>);
}

} // namespace tvx
