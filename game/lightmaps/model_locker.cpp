/*
 * Merges rigid models into a few large ones, so that many sources draw as one model per lightmap
 * texture and batch. create_lock groups the models by texture, splits each group into batches that
 * 16-bit indices can address, and has a MergedModel built for each batch. Merging hides the
 * sources, joins their triangles by material and leaves the vertices to LockerGeometry, which
 * transforms them when the data is asked for. Source order ties the two halves together: indices
 * are offset by the vertices of the sources before them, and the vertices must be written in that
 * same order. remove_lock undoes the hiding.
 */
#include "lightmaps/model_locker.h"

#include "cameras/application_view_port.h"
#include "render/device/render_device.h"
#include "render/device/render_device_holder.h"
#include "render/geometry_accessor.h"
#include "render/render_settings.h"
#include "render/render_system.h"
#include "render/view_port.h"
#include "scene/camera.h"
#include "scene/texture.h"
#include "utility/static_run_container.h"
#include "world/scene/culling_manager.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

namespace tvx::lightmaps {

namespace {

// This value and the next, as near and far, stand for "no range" in create_lock; render also tests
// near against this one by itself.
constexpr float lowest_float = -std::numeric_limits<float>::max();
constexpr float largest_float = std::numeric_limits<float>::max();
// Merged indices are 16 bits wide. With at most 65535 vertices in a batch the highest index is
// 65534.
constexpr std::uint32_t batch_vertex_limit = 65535;
// The culling-group kind of a lock's group.
constexpr std::uint32_t lock_group_kind = 3;

const script::idstring& lightmap_texture_name()
{
    static const script::idstring name("lightmap_texture");
    return name;
}

// A model the locker can merge: rigid, with atoms that all draw from the
// first atom's geometry and index producers.
bool lockable(const Model& model)
{
    // The parameter check matters to lightmap_key, which reads the first parameters without
    // testing for them.
    if (model.has_bones() || model.atoms.empty() || model.parameters.size() < model.atoms.size())
        return false;
    const RenderAtom& first = model.atoms[0];
    // Both producers are dereferenced or handed to the device later without another test, so a
    // model lacking either is turned away here.
    if (first.geometry.empty() || first.geometry[0] == nullptr || first.index_producer == nullptr)
        return false;
    // Merging uses one accessor and one vertex offset per model, which is right only while all its
    // atoms share their producers.
    return std::all_of(model.atoms.begin(), model.atoms.end(), [&first](const RenderAtom& atom) {
        return !atom.geometry.empty() && atom.geometry[0] == first.geometry[0] &&
               atom.index_producer == first.index_producer;
    });
}

// The vertices a model adds to a batch: its producer's full count, which
// the merge copies, or the first atom's when that is larger.
std::uint64_t batch_vertices(const Model& model)
{
    ChannelList channels;
    std::uint32_t count = 0;
    model.atoms[0].geometry[0]->description(channels, count);
    return std::max<std::uint64_t>(count, model.first_atom_vertex_count());
}

// The texture a model's lightmap lies in: an atlas sub-texture counts as its
// atlas; null without a lightmap.
Texture* lightmap_key(Model& model)
{
    // The first atom's parameters speak for the whole model. The pointer is read unchecked, which
    // holds for models that passed lockable.
    CustomSP* custom = model.parameters[0]->custom();
    Texture* texture = custom != nullptr ? custom->texture_value(lightmap_texture_name()) : nullptr;
    // Pieces of one atlas can share a batch because LockerGeometry::produce writes each source's
    // own scale and offset into its lightmap coordinates.
    if (texture != nullptr && texture->is_a(type_ids::atlas_sub_texture))
        return static_cast<AtlasSubTexture*>(texture)->parent;
    return texture;
}

// The vertex count is the sum of batch_vertices over the models and stays within
// batch_vertex_limit.
struct Batch
{
    std::vector<Model*> models;
    std::uint64_t vertices = 0;
};

// Compares whole descriptions, whereas remove_first goes by the channel id alone.
bool has_channel_of(const ChannelList& list, const ChannelDescription& channel)
{
    return std::find(list.begin(), list.end(), channel) != list.end();
}

void remove_first(ChannelList& list, std::uint32_t id)
{
    const auto found =
        std::find_if(list.begin(), list.end(), [id](const ChannelDescription& c) { return c.channel == id; });
    if (found != list.end())
        list.erase(found);
}

// Copies the 12 bytes of three floats instead of casting the pointer, since vertex data need not
// be aligned for a Vector3.
Vector3 read_vector(const std::uint8_t* from)
{
    Vector3 v;
    std::memcpy(&v, from, 12);
    return v;
}

void write_vector(std::uint8_t* to, const Vector3& v)
{
    std::memcpy(to, &v, 12);
}

} // namespace

// ------------------------------------------------------------------ locker

LightmapModelLocker::LightmapModelLocker(culling_manager::CullingManager& culling) : culling_(&culling) {}

LightmapModelLocker::~LightmapModelLocker()
{
    delete_all();
}

// Null when no lock has the name.
LightmapModelLocker::Lock* LightmapModelLocker::find(script::idstring name) const
{
    const auto found = locks_.find(name);
    return found != locks_.end() ? found->second.get() : nullptr;
}

// Builds the whole lock before storing it under its name. Models that are null, not lockable or
// too large for a batch are passed over and go on drawing by themselves, as do those of a batch
// that fails to merge.
void LightmapModelLocker::create_lock(script::idstring name, std::vector<Model*> models, bool depth_only,
                                      float near, float far)
{
    // The old lock's models would otherwise stay hidden with nothing left
    // to show them.
    remove_lock(name);

    auto lock = std::make_unique<Lock>();
    lock->depth_only = depth_only;
    lock->near = near;
    lock->far = far;
    // Both ends have to be at their extremes for the lock to count as unlimited; near 0 with the
    // largest far still makes a range that render tests.
    lock->has_range = !(near == lowest_float && far == largest_float);

    // Texture keys in creation order, the null key first.
    std::map<std::uint64_t, std::pair<Texture*, std::vector<Batch>>> groups;
    for (Model* model : models) {
        if (model == nullptr || !lockable(*model))
            continue;
        const std::uint64_t n = batch_vertices(*model);
        if (n > batch_vertex_limit)
            continue;
        Texture* key = lightmap_key(*model);
        // Adding one to the serial leaves key 0 free for models without a lightmap. Ordering by
        // serial and not by address keeps the order of the groups the same from run to run.
        auto& [texture, batches] = groups[key != nullptr ? key->creation_serial() + 1 : 0];
        texture = key;
        // Takes the first batch with room. With 60000 vertices in the first, a model of 10000
        // would make 70000 and opens a second batch; a later one of 5000 still goes into the
        // first, making 65000.
        auto batch = std::find_if(batches.begin(), batches.end(),
                                  [n](const Batch& b) { return b.vertices + n <= batch_vertex_limit; });
        // Takes the iterator insert returns, because growth of the vector makes the old ones
        // invalid.
        if (batch == batches.end())
            batch = batches.insert(batches.end(), Batch{});
        batch->models.push_back(model);
        batch->vertices += n;
    }

    RenderDevice* device = current_render_device();
    for (auto& [serial, group] : groups)
        for (Batch& batch : group.second) {
            // The merged model keeps a plain pointer to the lock. Moving the unique_ptr into the
            // map at the end leaves the lock at the same address, so the pointer stays good.
            auto merged = std::make_unique<MergedModel>(lock.get(), name, std::move(batch.models));
            // Without vertex data from the device the batch's models keep
            // drawing by themselves.
            if (device != nullptr && merged->merge(*device, group.first))
                lock->merged_models.push_back(std::move(merged));
        }

    // Made after merging, so it holds only models that merged. With no device the lock still
    // exists, with an empty group.
    lock->group = culling_->create_group(nullptr, lock_group_kind, true);
    for (const auto& merged : lock->merged_models)
        lock->group->add_renderable(static_cast<Renderable*>(merged.get()));
    StaticRunContainer::run();
    locks_[name] = std::move(lock);
}

// Disabling comes first, to release the device data of an enabled lock, then the sources are
// shown. Both need the merged models, so the erase is last. An unknown name does nothing.
void LightmapModelLocker::remove_lock(script::idstring name)
{
    const auto found = locks_.find(name);
    if (found == locks_.end())
        return;
    found->second->set_enabled(false);
    found->second->show_sources();
    locks_.erase(found);
}

void LightmapModelLocker::set_enabled(script::idstring name, bool enabled)
{
    if (Lock* lock = find(name))
        lock->set_enabled(enabled);
}

// Drops the locks without showing their sources again; for that, remove each lock by name with
// remove_lock.
void LightmapModelLocker::delete_all()
{
    locks_.clear();
}

// The factory makes one locker for each culling manager it is called with, and the caller owns it.
void install_model_locker()
{
    set_model_locker_factory([](culling_manager::CullingManager& culling) -> std::unique_ptr<ModelLocker> {
        return std::make_unique<LightmapModelLocker>(culling);
    });
}

// -------------------------------------------------------------------- lock

LightmapModelLocker::Lock::~Lock()
{
    // The group refers to the merged models as renderables, so it goes before they do.
    group.reset();
    merged_models.clear();
}

// A call that changes nothing returns at once, so each upload is matched by one release. The group
// is switched together with the device data.
void LightmapModelLocker::Lock::set_enabled(bool on)
{
    if (on == enabled)
        return;
    enabled = on;
    // Stays set once the lock has been enabled; state uses it to tell a disabled lock from a fresh
    // one.
    if (on)
        ever_enabled = true;
    if (group != nullptr)
        group->set_enabled(on, false);
    for (const auto& merged : merged_models) {
        if (on) {
            render_device_upload_geometry(merged->geometry.get());
            render_device_upload_indices(merged->indices.get());
        } else {
            render_device_release_geometry(merged->geometry.get());
            render_device_release_indices(merged->indices.get());
        }
    }
}

void LightmapModelLocker::Lock::show_sources()
{
    for (const auto& merged : merged_models)
        merged->show_sources();
}

LightmapModelLocker::Lock::State LightmapModelLocker::Lock::state() const
{
    if (enabled)
        return State::enabled;
    return ever_enabled ? State::disabled : State::fresh;
}

// ------------------------------------------------------ lightmap variables

const Vector3& MergedLightmapSP::vector3_value(script::idstring name) const
{
    // The merged vertices already carry mapped lightmap coordinates, so the scale is one; handing
    // out a source's scale here would apply it twice. The offset is not answered here but by the
    // base class.
    static const script::idstring scale_name("lightmap_scale");
    static const Vector3 unit_scale{1.0f, 1.0f, 0.0f};
    if (name == scale_name)
        return unit_scale;
    return CustomSP::vector3_value(name);
}

Texture* MergedLightmapSP::texture_value(script::idstring name) const
{
    return name == lightmap_texture_name() ? texture : nullptr;
}

// Reports the kinds even when the texture is null, as it is in the batch of models without a
// lightmap.
std::uint32_t MergedLightmapSP::variable_kind(script::idstring name) const
{
    static const script::idstring scale_name("lightmap_scale");
    static const script::idstring offset_name("lightmap_offset");
    if (name == lightmap_texture_name())
        return kind_texture;
    if (name == scale_name || name == offset_name)
        return kind_vector3;
    return kind_absent;
}

// ------------------------------------------------------------ merged model

MergedModel::MergedModel(LightmapModelLocker::Lock* lock, script::idstring lock_name,
                         std::vector<Model*> models)
    : lock(lock)
{
    // Kept as references that read as null once the scene deletes a model, so every use below
    // tests them.
    for (Model* source : models)
        sources.emplace_back(source);
    name = lock_name;
    force_visible = true;
}

MergedModel::~MergedModel()
{
    // Mirrors the end of merge, which attaches the parameters only when atoms were made; a model
    // whose merge failed has nothing to detach.
    if (!atoms.empty())
        remove_custom_sp(&lightmap_parameters);
    // The atoms go with the model part; they only point at the producers.
    geometry.reset();
    // The index producer points at the topology, so it is released first.
    indices.reset();
    topology.reset();
}

// Encloses all living sources in one world-space box and puts the model at its centre, without
// rotation or scale. merge needs this done before it hands the world matrix to the geometry.
void MergedModel::update_bounds()
{
    Vector3 low{1.0f, 1.0f, 1.0f}, high{-1.0f, -1.0f, -1.0f};
    bool empty = true;
    for (const ModelReference& reference : sources) {
        const Model* source = reference.get();
        if (source == nullptr)
            continue;
        const BoundingVolume& v = source->bounding_volume();
        // The three bits of the counter pick the smaller or larger side on each axis: 5, binary
        // 101, takes max x, min y and max z. All eight corners are needed because a rotated box
        // can reach furthest at any of them.
        for (int c = 0; c < 8; ++c) {
            const Vector3 corner{(c & 1) ? v.max.x : v.min.x, (c & 2) ? v.max.y : v.min.y,
                                 (c & 4) ? v.max.z : v.min.z};
            const Vector3 p = source->world.transform_point(corner);
            // The first corner replaces the starting values, which would otherwise pull the box
            // towards the origin.
            if (empty) {
                low = high = p;
                empty = false;
                continue;
            }
            low = {std::min(low.x, p.x), std::min(low.y, p.y), std::min(low.z, p.z)};
            high = {std::max(high.x, p.x), std::max(high.y, p.y), std::max(high.z, p.z)};
        }
    }
    const Vector3 centre = (low + high) * 0.5f;
    local = Matrix4();
    local.set_translation(centre);
    dirty = true;
    update();
    // Bounds are relative to the centre: sources spanning x from 2 to 6 give a centre of 4 and a
    // volume from -2 to 2. The radius is the distance from the centre to a corner of the box.
    volume.min = low - centre;
    volume.max = high - centre;
    volume.radius = std::sqrt(std::max(volume.min.dot(volume.min), volume.max.dot(volume.max)));
    volume.flags = BoundingVolume::box_valid | BoundingVolume::sphere_valid;
    publish(2);
}

// Works in four steps: take the accessors, collect channels and atoms from the sources, group the
// materials that are equal, and write one atom per group. It can fail only in the first step,
// before any source is hidden.
bool MergedModel::merge(RenderDevice& device, Texture* lightmap)
{
    // The models the lock was given a moment ago, all still there.
    std::vector<Model*> models;
    for (const ModelReference& reference : sources)
        if (Model* source = reference.get())
            models.push_back(source);
    // Every accessor first: a batch the device cannot read stays as it was.
    std::map<GeometryProducer*, GeometryAccessor*> taken;
    // Models may share a producer; the map keeps one accessor, and so one reference, for each
    // producer.
    for (Model* source : models) {
        GeometryProducer* producer = source->atoms[0].geometry[0];
        if (taken.count(producer) != 0)
            continue;
        GeometryAccessor* accessor =
            device.shared_geometry_accessor(producer, source->atoms[0].index_producer);
        // Gives back the references taken so far, so a failed merge leaves none behind.
        if (accessor == nullptr) {
            for (auto& [p, a] : taken)
                a->release();
            return false;
        }
        accessor->add_reference();
        accessor->has_channel(vertex_channel::normal);
        taken[producer] = accessor;
    }

    lightmap_parameters.texture = lightmap;
    update_bounds();
    geometry = std::make_unique<LockerGeometry>();
    geometry->set_transform(world);
    // From here the geometry answers for the references taken above and gives them back in
    // drop_accessors.
    geometry->accessors = taken;

    // One source atom as a material group needs it: base is where its model's vertices start in
    // the merged buffer, vertices is how many that model has, used to check its indices.
    struct Pair
    {
        const RenderAtom* atom;
        GeometryAccessor* accessor;
        std::uint32_t base;
        std::uint32_t vertices;
    };
    std::vector<Material*> materials;
    std::map<const Material*, std::vector<Pair>> pairs;
    ChannelList working;
    std::uint32_t base = 0;
    std::uint64_t triangles = 0;
    for (Model* source : models) {
        if (source->visible)
            source->set_visible(false);
        // Collected in the merged model's own flags, which have to be put back after
        // set_atoms_and_materials.
        if (source->cast_shadows())
            flags |= cast_shadows_flag;
        GeometryProducer* producer = source->atoms[0].geometry[0];
        ChannelList channels;
        std::uint32_t count = 0;
        producer->description(channels, count);
        // The merged layout is the union of the sources' channels, so a source may lack some of
        // them.
        for (const ChannelDescription& c : channels)
            if (!has_channel_of(working, c))
                working.push_back(c);
        GeometryAccessor* accessor = taken[producer];
        // Added in the same order in which base grows. produce moves on by the accessor's vertex
        // count where this loop adds the producer's, so the two counts must agree for the indices
        // to hit the right vertices.
        geometry->sources.push_back({accessor, ModelReference(source)});
        for (std::size_t i = 0; i < source->atoms.size(); ++i) {
            Material* material = i < source->atom_materials.size() ? source->atom_materials[i] : nullptr;
            // An atom without material draws nothing by itself either.
            if (material == nullptr)
                continue;
            materials.push_back(material);
            pairs[material].push_back({&source->atoms[i], accessor, base, count});
        }
        // Only an estimate for the reserve below: it counts a source's whole index list, whatever
        // its atoms use.
        triangles += accessor->index_data().count / 3;
        base += count;
    }

    // Material sets, representatives and members in creation order.
    struct Set
    {
        Material* representative;
        std::map<std::uint64_t, Material*> members;
    };
    std::map<std::uint64_t, Set> sets;
    // Equal materials form a set around the first one met. Members are keyed by serial, so a
    // material used by several atoms appears once; the pairs of a material already cover all its
    // atoms, and a second mention would write the triangles twice.
    for (Material* material : materials) {
        auto set = std::find_if(sets.begin(), sets.end(),
                                [material](auto& s) { return s.second.representative->equals(*material); });
        if (set == sets.end())
            set = sets.emplace(material->creation_serial(), Set{material, {}}).first;
        set->second.members[material->creation_serial()] = material;
    }

    const auto any_representative_has = [&sets](std::uint32_t slot) {
        return std::any_of(sets.begin(), sets.end(),
                           [slot](auto& s) { return s.second.representative->textures[slot] != nullptr; });
    };
    // Binormal, tangent and the second texture coordinates are dropped when no set has a bump
    // texture, which makes each vertex smaller. Asking the representatives is enough, since the
    // merged atoms draw with them alone.
    if (!any_representative_has(Material::bump_normal_texture)) {
        remove_first(working, vertex_channel::binormal);
        remove_first(working, vertex_channel::tangent);
        remove_first(working, vertex_channel::texcoord0 + 1);
    }
    if (!any_representative_has(Material::opacity_texture))
        remove_first(working, vertex_channel::texcoord0 + 4);
    // The list must be final here: description reports it and produce lays out the vertices by it.
    geometry->channels = working;
    geometry->vertex_count = base;

    topology = std::make_unique<Topology>(3, 0);
    topology->drop_cpu_copy = 0;
    // The cap limits what is reserved in advance to 2^24 triangles; the list itself can still grow
    // beyond it.
    topology->indices.reserve(std::size_t(std::min<std::uint64_t>(triangles, 1u << 24) * 3));
    indices = std::make_unique<TopologyIP>();
    indices->topology = topology.get();

    std::vector<RenderAtom> merged_atoms;
    std::vector<Material*> merged_materials;
    for (auto& [serial, set] : sets) {
        // Taken before the set's triangles are appended, so it marks where this atom's part of the
        // shared index list begins.
        const std::uint32_t first_index = std::uint32_t(topology->indices.size());
        // Low starts above every possible index and high at zero, so the first corner sets low and
        // the range then only widens.
        std::uint32_t low = batch_vertex_limit, high = 0, count = 0, layer = render_layer::solids;
        bool layer_taken = false;
        for (auto& [member_serial, member] : set.members)
            for (const Pair& pair : pairs[member]) {
                // A merged atom has a single layer, taken from the first source atom of its set.
                if (!layer_taken) {
                    layer = pair.atom->layer;
                    layer_taken = true;
                }
                const GeometryAccessor::IndexData data = pair.accessor->index_data();
                for (std::uint32_t t = 0; t < pair.atom->primitive_count; ++t) {
                    // Computed in 64 bits so that a large first index cannot wrap round: first
                    // index 30 and triangle 2 give 36, covering entries 36 to 38. Running past the
                    // list ends the atom, because later triangles lie further on still.
                    const std::uint64_t at = std::uint64_t(pair.atom->first_index) + 3ull * t;
                    // Triangles past the index list, or naming vertices past
                    // the source's, are left out.
                    if (data.indices == nullptr || at + 3 > data.count)
                        break;
                    const std::uint16_t* corner = data.indices + at;
                    if (corner[0] >= pair.vertices || corner[1] >= pair.vertices ||
                        corner[2] >= pair.vertices)
                        continue;
                    for (int k = 0; k < 3; ++k) {
                        // Moves the index from the source's numbering to the merged one: corner 5
                        // of a source starting at 1000 becomes 1005. The batch limit keeps the sum
                        // within 16 bits.
                        const std::uint32_t value = pair.base + corner[k];
                        topology->indices.push_back(std::uint16_t(value));
                        low = std::min(low, value);
                        high = std::max(high, value);
                    }
                    ++count;
                }
            }
        // A set whose triangles were all left out gets no atom, so the merged model has no empty
        // draws.
        if (count == 0)
            continue;
        RenderAtom atom;
        atom.layer = layer;
        atom.primitive_kind = 3;
        atom.geometry = {geometry.get()};
        // The vertex range spans the indices actually used: lowest 40 and highest 99 give 60
        // vertices from 40 on.
        atom.first_vertex = low;
        atom.vertex_count = high - low + 1;
        atom.primitive_count = count;
        atom.index_producer = indices.get();
        atom.first_index = first_index;
        merged_atoms.push_back(std::move(atom));
        merged_materials.push_back(set.representative);
    }
    topology->index_count = std::uint32_t(topology->indices.size());

    // The merged model casts shadows when a source does; the atoms' set-up
    // clears the flags.
    const std::uint32_t source_flags = flags;
    set_atoms_and_materials(merged_atoms, merged_materials);
    flags = source_flags;
    resolve_render_templates();
    // The destructor tests the same condition before it detaches the parameters.
    if (!atoms.empty())
        add_custom_sp(&lightmap_parameters);
    return true;
}

void MergedModel::show_sources()
{
    for (const ModelReference& reference : sources)
        if (Model* source = reference.get(); source != nullptr && !source->visible)
            source->set_visible(true);
}

// Applies the lock's range first and then draws, either normally or through the depth-only
// template. Without render settings, or without a camera in them, the range is not applied.
void MergedModel::render(RenderDevice& device)
{
    if (lock != nullptr && lock->has_range) {
        const RenderSettings* settings = device.render_settings();
        const ViewPort* view_port = settings != nullptr ? settings->view_port : nullptr;
        // For this kind of view port no distance is measured: a lock whose near is at its extreme
        // is skipped, and other ranged locks are drawn.
        if (view_port != nullptr && view_port->type_id() == StelvaneViewPort::script_class_id) {
            if (lock->near == lowest_float)
                return;
        } else if (settings != nullptr && settings->camera != nullptr) {
            const Matrix4& v = settings->camera->view;
            const Vector3 p = world.translation();
            // The third component of the model's centre in view space, worked out alone because
            // only the depth is needed.
            const float d = p.x * v(0, 2) + p.y * v(1, 2) + p.z * v(2, 2) + v(3, 2);
            const float r = volume.radius;
            // Skips the model only when its whole sphere lies outside the range. With near 10, far
            // 50 and radius 5, depth 3 is skipped since 8 is below 10, depth 6 is drawn, and depth
            // 56 is skipped since 51 is above 50.
            if (d + r < lock->near || d - r > lock->far)
                return;
        }
    }
    if (lock != nullptr && lock->depth_only) {
        static const script::idstring depth_only("depth_only");
        RenderSystem* system = RenderSystem::instance_or_null();
        render_with(device, system != nullptr ? system->find_template(depth_only) : nullptr);
        return;
    }
    Model::render(device);
}

// ---------------------------------------------------------- merged geometry

LockerGeometry::~LockerGeometry()
{
    drop_accessors();
}

// Inverts by transposing the rotation and turning the translation back, which is exact only for a
// matrix without scale. update_bounds supplies a plain move: a translation of (4, 0, 0) gives an
// inverse of (-4, 0, 0).
void LockerGeometry::set_transform(const Matrix4& w)
{
    inverse = Matrix4();
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c)
            inverse(r, c) = w(c, r);
    const Vector3 t = w.translation();
    inverse.set_translation({-t.dot(w.row(0)), -t.dot(w.row(1)), -t.dot(w.row(2))});
}

void LockerGeometry::description(ChannelList& out_channels, std::uint32_t& out_count) const
{
    out_channels = channels;
    out_count = vertex_count;
}

// Builds the vertices on the first call and keeps a copy; later calls are answered from that copy,
// so they still work after the accessors have been released.
void LockerGeometry::produce(std::uint8_t* destination, std::uint32_t, std::uint32_t count)
{
    const std::size_t bytes = std::size_t(vertex_size(channels)) * count;
    if (!produced.empty()) {
        // Copies no more than either side holds, in case a later call asks for another count.
        std::memcpy(destination, produced.data(), std::min(bytes, produced.size()));
        return;
    }
    static const script::idstring offset_name("lightmap_offset");
    static const script::idstring scale_name("lightmap_scale");
    const VertexChannelList out = VertexLayout::from_channel_types(channels, destination, count);
    std::uint32_t o = 0;
    for (const Source& source : sources) {
        // The source's accessor pointer carries no reference of its own; once drop_accessors has
        // emptied the map it must not be followed.
        if (source.accessor == nullptr || accessors.empty())
            break;
        const std::uint32_t n = source.accessor->vertex_count();
        const Model* model = source.model.get();
        if (model == nullptr) {
            // A source the scene has deleted: its vertices (and its mesh
            // data, which the accessor may read in place) may be gone, so
            // its triangles collapse to one point and draw nothing.
            for (std::size_t c = 0; c < channels.size(); ++c) {
                const std::uint32_t size = element_size(channels[c].type);
                for (std::uint32_t v = 0; v < n && o + v < count && size != 0; ++v)
                    std::memset(const_cast<std::uint8_t*>(out.records[c].element(o + v)), 0, size);
            }
            // The place of a deleted source is still counted, otherwise the vertices of all later
            // sources would slide away from their indices.
            o += n;
            continue;
        }
        const VertexChannelList& in = source.accessor->channels();
        // Held by value on purpose: a lightmap entry answers both questions through the same
        // static, so a reference to the offset would show the scale after the second call.
        Vector3 offset, scale;
        if (!model->parameters.empty())
            if (CustomSP* custom = model->parameters[0]->custom()) {
                offset = custom->vector3_value(offset_name);
                scale = custom->vector3_value(scale_name);
            }
        // Takes a source vertex to world space and from there into the merged model's space, in
        // that order of multiplication.
        const Matrix4 x = model->world * inverse;
        for (std::size_t c = 0; c < channels.size(); ++c) {
            const std::uint32_t id = channels[c].channel;
            const std::uint32_t size = element_size(channels[c].type);
            ChannelRecord from = in.find_channel(id);
            // Channels are copied only between equal types; nothing is converted, and a channel
            // the source lacks is passed over.
            if (!from.present || from.base == nullptr || from.type != channels[c].type || size == 0)
                continue;
            const ChannelRecord& to = out.records[c];
            // Only elements of 12 bytes are treated as three floats and transformed; positions and
            // directions stored in another size fall through to the plain copy below.
            const bool point = id == vertex_channel::position && size == 12;
            const bool direction = (id == vertex_channel::normal || id == vertex_channel::binormal ||
                                    id == vertex_channel::tangent) &&
                                   size == 12;
            const bool lightmap = id == vertex_channel::texcoord0 + 3 && size == 8;
            // Three limits apply: the source's vertex count, what this channel really holds, and
            // the room left in the destination.
            for (std::uint32_t v = 0; v < n && v < from.count && o + v < count; ++v) {
                std::uint8_t* target = const_cast<std::uint8_t*>(to.element(o + v));
                const std::uint8_t* element = from.element(v);
                if (point) {
                    write_vector(target, x.transform_point(read_vector(element)));
                } else if (direction) {
                    // Directions turn with the source but must not take up its translation, hence
                    // a different call from that for positions.
                    write_vector(target, x.transform_direction(read_vector(element)));
                } else if (lightmap) {
                    float uv[2];
                    std::memcpy(uv, element, 8);
                    // Applies the source's place in the atlas for good: with scale 0.5 and offset
                    // 0.25, a coordinate of 1 becomes 0.75. This is why MergedLightmapSP reports a
                    // scale of one.
                    const float mapped[2] = {scale.x * uv[0] + offset.x, scale.y * uv[1] + offset.y};
                    std::memcpy(target, mapped, 8);
                } else {
                    std::memcpy(target, element, size);
                }
            }
        }
        o += n;
    }
    // Filled only after all sources are written, since a non-empty copy makes the next call skip
    // the build.
    produced.assign(destination, destination + bytes);
}

// Gives up the source data but not the produced copy, from which later calls to produce are still
// served.
void LockerGeometry::release_source()
{
    drop_accessors();
}

void LockerGeometry::drop_accessors()
{
    // The sources keep their own data: they draw again once unlocked.
    for (auto& [producer, accessor] : accessors)
        accessor->release();
    // Emptying the map keeps the destructor from releasing the same references again after
    // release_source, and tells produce that the accessors are gone.
    accessors.clear();
}

} // namespace tvx::lightmaps
