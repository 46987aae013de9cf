/*
 * Turns declared meshes into places where decals can land and finds the nearest hit among them.
 * DecalMesh::load resolves objects to shapes and decal materials; a DecalSurface keeps one state
 * beside each entry under the same index, and project and ray_test walk both together. Results go
 * into the caller's DecalBestHit, which is replaced only by something nearer, so one record can be
 * passed over several surfaces. Types that projected onto a DecalSurface are remembered weakly, so
 * that their decals can be removed when a mesh is switched off or the surface dies. The landscape
 * surface makes its triangles from the height grid instead of a stored shape.
 */
#include "render_setup/decal_surface.h"

#include "render/material_manager.h"
#include "render/model.h"
#include "render_setup/decal_shape_list.h"
#include "scene/object3d.h"
#include "script/member_factory.h"
#include "utility/xml_node.h"

#include <algorithm>
#include <cmath>

namespace tvx {

namespace {

// Adapts one shape and the object carrying it to the triangle source a decal type pulls from. It
// holds references only, so it must not outlive either; project makes a fresh one on the stack for
// each type.
class DecalSurfaceTriangleProducer : public DecalType::TriangleProducer
{
  public:
    DecalSurfaceTriangleProducer(const DecalSurfaceShape& shape, const Object3D& object)
        : shape_(shape), object_(object)
    {}
    void produce(const Vector3& minimum, const Vector3& maximum,
                 Collector<decal_producer::Triangle>& collector) override
    {
        // The world transform is read at the time of the query, so an object that has moved since
        // loading is met where it stands now.
        shape_.query(minimum, maximum, object_.world, collector);
    }

  private:
    const DecalSurfaceShape& shape_;
    const Object3D& object_;
};

// The shape a decal shape list builds over the model's parts of the names
// (every part with none); null when the model lacks one of them.
std::shared_ptr<DecalSurfaceShape> decal_mesh_shape(const std::string& cache_path, Model& model,
                                                    const std::vector<script::idstring>& names)
{
    DecalShapeList list;
    if (!list.add_mesh(cache_path, model, names) || list.empty())
        return nullptr;
    // The shared pointer keeps the shape alive after the local list is gone.
    return list.entries().front().shape;
}

int decal_grid_index(float value, float grid_points)
{
    // Truncation towards zero; NaN and values beyond the grid are clamped.
    const float last = std::max(0.0f, grid_points - 1.0f);
    // The negated comparison also catches NaN, which compares false, and gives 0 for it.
    if (!(value > 0.0f))
        return 0;
    // Clamping precedes the cast because converting a float beyond the range of int is undefined.
    // With 513 grid points the last index is 512, so 600.0 gives 512 and 37.9 gives 37.
    if (value >= last)
        return static_cast<int>(last);
    return static_cast<int>(value);
}

} // namespace

// Each object a child selects takes one of two ways: a single entry over the whole of it, or one
// entry per decal material. Entries are appended, so a second call adds to the list. The list's
// name serves as the cache path and must be set before the call.
void DecalMesh::load(const XMLNode& element, const std::map<script::idstring, Object3D*>& objects,
                     const std::map<script::idstring, script::idstring>& materials,
                     const std::map<script::idstring, std::shared_ptr<DecalSurfaceShape>>& shapes)
{
    for (const XMLNode* child : element.children_of(XMLNode::elements)) {
        if (child->name_text() != "ds_mesh" && child->name_text() != "mesh")
            continue;
        std::string pattern;
        child->read_string_parameter(pattern, "object");
        std::vector<Object3D*> found;
        collect_by_name_pattern(objects, pattern, found);
        bool enabled = true;
        child->read_bool_parameter(enabled, "enabled");
        script::idstring material;
        const bool has_material = child->read_idstring_parameter(material, "material");
        for (Object3D* object : found) {
            if (object == nullptr)
                continue;
            // A given shape wins over the model's own triangles, and it is the only way in for an
            // object that is not a model.
            const auto given = shapes.find(object->name);
            const bool is_model = object->is_a(type_ids::model);
            if (given == shapes.end() && !is_model)
                continue;
            if (has_material || given != shapes.end()) {
                // One mesh over the whole object.
                std::shared_ptr<DecalSurfaceShape> shape =
                    given != shapes.end() ? given->second
                                          : decal_mesh_shape(name, static_cast<Model&>(*object), {});
                // Either the map holds a null shape for this object or the model's could not be
                // made; the object then gets no entry.
                if (shape == nullptr)
                    continue;
                entries.push_back(
                    {object->name, has_material ? material : script::idstring(), shape, enabled});
                continue;
            }
            // No material given: one mesh per decal material of the model's
            // materials, over the parts drawn with them (named by their
            // materials), in the order of the decal materials' names. A
            // material the map does not know has the empty decal material;
            // a part without a material has none to group it by.
            Model& model = static_cast<Model&>(*object);
            // Decal material to the names of the part materials that map to it. Parts with
            // materials a, b, a, where a and b both map to stone, give one group: stone with a, b.
            std::map<script::idstring, std::vector<script::idstring>> groups;
            for (std::size_t i = 0; i < model.atoms.size(); ++i) {
                const Material* part_material =
                    i < model.atom_materials.size() ? model.atom_materials[i] : nullptr;
                if (part_material == nullptr)
                    continue;
                const auto decal = materials.find(part_material->name);
                std::vector<script::idstring>& names =
                    groups[decal != materials.end() ? decal->second : script::idstring()];
                // A name stands for all the parts drawn with it, so one mention is enough. Each
                // group gets at least one name, which matters because decal_mesh_shape takes an
                // empty list to mean the whole model.
                if (std::find(names.begin(), names.end(), part_material->name) == names.end())
                    names.push_back(part_material->name);
            }
            for (const auto& [decal_material, names] : groups)
                if (std::shared_ptr<DecalSurfaceShape> shape = decal_mesh_shape(name, model, names))
                    entries.push_back({object->name, decal_material, std::move(shape), enabled});
        }
    }
}

std::map<script::idstring, script::idstring> decal_materials_by_name(const GlobalMaterialManager* own)
{
    std::map<script::idstring, script::idstring> decal_materials;
    if (own != nullptr)
        for (const auto& [name, entry] : own->materials)
            decal_materials[name] = entry.decal_material;
    const GlobalMaterialManager& global = GlobalMaterialManager::instance();
    // emplace leaves an existing key alone, so a name defined in both managers keeps the decal
    // material from own. The address test avoids a second pass when own is the process-wide
    // manager itself.
    if (&global != own)
        for (const auto& [name, entry] : global.materials)
            decal_materials.emplace(name, entry.decal_material);
    return decal_materials;
}

// Builds the states in the order of the entries, which ties state i to entry i. The mesh list is
// held by reference and must outlive the surface, since the destructor still reads it. A name that
// objects lacks leaves a null object, and project and ray_test pass that mesh over.
DecalSurface::DecalSurface(const DecalMesh& meshes, std::map<script::idstring, Object3D*> objects)
    : meshes_(meshes), objects_(std::move(objects))
{
    for (const DecalMeshEntry& entry : meshes_.entries)
        states_.push_back({resolve(entry.object_name), entry.enabled, {}});
}

DecalSurface::~DecalSurface()
{
    for (DecalType* type : applied_types())
        if (type->producer->holds_decals())
            for (const DecalMeshEntry& entry : meshes_.entries)
                if (Object3D* object = resolve(entry.object_name))
                    type->producer->remove_decals_of(object);
}

// The locks are released before the return, so the raw pointers hold only while something else
// owns the types. Use them at once and do not store them.
std::vector<DecalType*> DecalSurface::applied_types() const
{
    std::vector<DecalType*> live;
    for (const std::weak_ptr<DecalType>& type : applied_types_)
        if (const std::shared_ptr<DecalType> held = type.lock())
            live.push_back(held.get());
    return live;
}

// Keeps each live type once, in the order of first projection. The type must be owned by a
// shared_ptr, otherwise weak_from_this gives an empty reference that the next call drops as
// expired.
void DecalSurface::note_applied(DecalType& type)
{
    // Types a reset of the database freed are dropped on the way.
    std::erase_if(applied_types_, [](const std::weak_ptr<DecalType>& held) { return held.expired(); });
    for (const std::weak_ptr<DecalType>& held : applied_types_)
        if (held.lock().get() == &type)
            return;
    applied_types_.push_back(type.weak_from_this());
}

Object3D* DecalSurface::resolve(script::idstring name) const
{
    auto found = objects_.find(name);
    return found != objects_.end() ? found->second : nullptr;
}

// The index must be valid for the states and the entries alike; project and ray_test ensure this
// by bounding their loops with both sizes.
script::idstring DecalSurface::material_of(std::size_t index) const
{
    const script::idstring override_material = states_[index].material_override;
    return override_material.empty() ? meshes_.entries[index].decal_material : override_material;
}

void DecalSurface::project(DecalDatabase& database, script::idstring name, const Vector3& position,
                           const Vector3& direction, const Vector3& side, const Vector3& normal,
                           DecalBestHit& best)
{
    for (std::size_t i = 0; i < states_.size() && i < meshes_.entries.size(); ++i) {
        const MeshState& state = states_[i];
        // A mesh whose object is gone has nothing to decorate.
        if (!state.enabled || state.object == nullptr || meshes_.entries[i].shape == nullptr)
            continue;
        const script::idstring material = material_of(i);
        // Selected anew for each mesh, because the material, with its override, can differ from
        // mesh to mesh.
        const std::vector<DecalType*> types = database.select_types(name, material, direction, normal);
        for (DecalType* type : types) {
            DecalSurfaceTriangleProducer triangles(*meshes_.entries[i].shape, *state.object);
            const float d = type->project(state.object, position, direction, side, normal, triangles);
            // Strictly nearer only: on a tie the earlier type or mesh stays, or what the caller
            // brought in.
            if (d < best.distance)
                best = {d, material};
            // Noted whatever distance came back, because a type whose result did not win may still
            // have left decals to remove.
            note_applied(*type);
        }
    }
}

// The effect name is ignored, and no type is selected or noted: this only looks for a mesh.
void DecalSurface::ray_test(script::idstring, const Vector3& from, const Vector3& to, DecalBestHit& best)
{
    for (std::size_t i = 0; i < states_.size() && i < meshes_.entries.size(); ++i) {
        const MeshState& state = states_[i];
        if (!state.enabled || state.object == nullptr || meshes_.entries[i].shape == nullptr)
            continue;
        const float t = meshes_.entries[i].shape->ray_test(from, to, state.object->world);
        // A t of 1 or more is no hit, even if best came in with a larger distance. With best at
        // 0.6, a t of 0.4 replaces it and 0.7 does not.
        if (t < 1.0f && t < best.distance)
            best = {t, material_of(i)};
    }
}

void DecalSurface::register_members(script::MemberTable& table)
{
    script::add_member(table, "set_mesh_material", &DecalSurface::set_mesh_material);
    script::add_member(table, "set_mesh_enabled", &DecalSurface::set_mesh_enabled);
}

// Gives the first entry in list order, or -1 when none has the name. An object that load split by
// decal material has several entries under one name.
int DecalSurface::find_mesh_index(script::idstring object_name) const
{
    for (std::size_t i = 0; i < meshes_.entries.size(); ++i)
        if (meshes_.entries[i].object_name == object_name)
            return static_cast<int>(i);
    return -1;
}

// The override is looked up on each projection and ray test, so it counts from the next one on;
// decals already placed are left as they are.
void DecalSurface::set_mesh_material(script::idstring object_name, script::idstring material)
{
    const int i = find_mesh_index(object_name);
    if (i >= 0)
        states_[static_cast<std::size_t>(i)].material_override = material;
}

void DecalSurface::set_mesh_enabled(script::idstring object_name, bool enabled)
{
    const int i = find_mesh_index(object_name);
    if (i < 0)
        return;
    states_[static_cast<std::size_t>(i)].enabled = enabled;
    if (enabled)
        return;
    // Removal goes by object and reaches only types noted here that are still alive and hold
    // decals.
    for (DecalType* type : applied_types())
        if (type->producer->holds_decals())
            if (Object3D* object = resolve(object_name))
                type->producer->remove_decals_of(object);
}

// Maps the box to a rectangle of grid points and hands over two triangles for each cell in it. The
// cells are not tested against the box again, so triangles above or below its height range can
// reach the collector.
void LandscapeDecalSurfaceTriangleProducer::produce(const Vector3& minimum, const Vector3& maximum,
                                                    Collector<decal_producer::Triangle>& collector)
{
    float lo_u = FLT_MAX, lo_v = FLT_MAX, hi_u = -FLT_MAX, hi_v = -FLT_MAX;
    // The bits of k choose maximum (set) or minimum (clear) for x, y and z: k = 5 is maximum x,
    // minimum y, maximum z. All eight corners are needed because the grid need not line up with
    // the world axes.
    for (int k = 0; k < 8; ++k) {
        const Vector3 corner{k & 1 ? maximum.x : minimum.x, k & 2 ? maximum.y : minimum.y,
                             k & 4 ? maximum.z : minimum.z};
        const Vector2 grid = landscape_.world_to_pixel(corner);
        const float u = grid.x, v = grid.y;
        lo_u = std::min(lo_u, u);
        lo_v = std::min(lo_v, v);
        hi_u = std::max(hi_u, u);
        hi_v = std::max(hi_v, v);
    }
    const Vector2 grid_size = landscape_.heightmap_resolution();
    const float size_u = grid_size.x, size_v = grid_size.y;
    if (!(size_u >= 1.0f) || !(size_v >= 1.0f))
        return;
    const int u0 = decal_grid_index(lo_u, size_u);
    const int v0 = decal_grid_index(lo_v, size_v);
    // One point past the truncated maximum completes the cell that holds it: 10.3 to 12.7 becomes
    // points 10 to 13, four columns and three cells.
    const int u1 = decal_grid_index(std::trunc(hi_u) + 1.0f, size_u);
    const int v1 = decal_grid_index(std::trunc(hi_v) + 1.0f, size_v);
    const std::int64_t cols = std::int64_t(u1) - u0 + 1;
    const std::int64_t rows = std::int64_t(v1) - v0 + 1;
    // Counted in 64 bits so that the product cannot overflow; 256 by 256 points still pass, 257 by
    // 256 do not.
    if (cols <= 0 || rows <= 0 || cols * rows > max_points)
        return;
    // Static, so the capacity is reused from call to call. All instances share it, so calls must
    // not overlap.
    static std::vector<Vector3> points;
    points.clear();
    for (std::int64_t r = 0; r < rows; ++r)
        for (std::int64_t c = 0; c < cols; ++c)
            points.push_back(landscape_.pixel_to_world(float(u0 + int(c)), float(v0 + int(r))));
    auto at = [&](std::int64_t r, std::int64_t c) { return points[std::size_t(r * cols + c)]; };
    for (std::int64_t r = 0; r + 1 < rows; ++r)
        for (std::int64_t c = 0; c + 1 < cols; ++c) {
            const Vector3 a = at(r, c), b = at(r, c + 1), cc = at(r + 1, c), d = at(r + 1, c + 1);
            // Both triangles share the diagonal from b to cc and run the same way round, so their
            // facing agrees.
            collector.take({{a, b, cc}});
            collector.take({{b, d, cc}});
        }
}

void LandscapeDecalSurface::project(DecalDatabase& database, script::idstring name, const Vector3& position,
                                    const Vector3& direction, const Vector3& side, const Vector3& normal,
                                    DecalBestHit& best)
{
    const script::idstring landscape("landscape");
    const std::vector<DecalType*> types = database.select_types(name, landscape, direction, normal);
    for (DecalType* type : types) {
        LandscapeDecalSurfaceTriangleProducer triangles(landscape_);
        // The terrain has no Object3D, so the type gets a null object along with world positions.
        const float d = type->project(nullptr, position, direction, side, normal, triangles);
        if (d < best.distance)
            best = {d, landscape};
    }
}

void LandscapeDecalSurface::ray_test(script::idstring, const Vector3&, const Vector3&, DecalBestHit& best)
{
    // Nothing at a distance of 0 or more can replace this afterwards, as the other tests ask for
    // strictly less.
    if (best.distance > 0.0f)
        best = {0.0f, script::idstring("landscape")};
}

} // namespace tvx
