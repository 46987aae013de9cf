/*
 * Packs strided vertex data into meshes where equal positions are shared, and keeps one mesh per
 * key. On a miss, get_mesh asks the reader for the data and passes it to store, which has weld
 * check and build the mesh. The constructor reads positions without bounds checks, so it relies on
 * weld having run first. The map owns one reference to each mesh, taken in store and given back in
 * clear.
 */
#include "physics/collision_mesh_db.h"

#include "utility/error_with_c_stack.h"

#include <cstring>
#include <tuple>

namespace tvx {

namespace {

// Orders by x, then y, then z. Since 0.0 and -0.0 compare equal, such positions weld too, and the
// first one met is kept.
struct CollisionMeshPositionOrder
{
    bool operator()(const Vector3& a, const Vector3& b) const
    {
        return std::tie(a.x, a.y, a.z) < std::tie(b.x, b.y, b.z);
    }
};

[[noreturn]] void collision_mesh_refuse(const CollisionMeshSource& source, const std::string& what)
{
    throw ErrorWithCStack("Collision mesh of model " + source.name + ": " + what);
}

} // namespace

CollisionMeshDB::MeshGeometry* CollisionMeshDB::MeshGeometry::weld(const CollisionMeshSource& source)
{
    if (source.index_count > 0 && !source.indices)
        collision_mesh_refuse(source, "index data is missing");
    if (source.stride < 12)
        collision_mesh_refuse(source,
                              "position stride " + std::to_string(source.stride) + " is below 12 bytes");
    if (source.vertex_count > 0 && !source.positions)
        collision_mesh_refuse(source, "position data is missing");
    // With a vertex count of 0 this refuses any index, so the null positions allowed in that case
    // are not read.
    for (std::uint32_t i = 0; i < source.index_count; ++i)
        if (source.indices[i] >= source.vertex_count)
            collision_mesh_refuse(source, "index " + std::to_string(i) + " names vertex " +
                                              std::to_string(source.indices[i]) + " of " +
                                              std::to_string(source.vertex_count));
    return new MeshGeometry(source);
}

CollisionMeshDB::MeshGeometry::MeshGeometry(const CollisionMeshSource& source)
{
    // Exact equality welds: NaN never equals itself, and the map's order
    // would break on it, so NaN positions stay apart (the shape builder
    // refuses them later).
    std::map<Vector3, std::uint16_t, CollisionMeshPositionOrder> known;
    indices_.reserve(source.index_count);
    for (std::uint32_t i = 0; i < source.index_count; ++i) {
        const std::uint16_t index = source.indices[i];
        Vector3 p;
        // Copied bytewise because the stride need not leave the floats aligned. The 12 bytes fill
        // x, y and z in one go.
        std::memcpy(&p.x, source.positions + static_cast<std::size_t>(index) * source.stride, 12);
        const bool comparable = p.x == p.x && p.y == p.y && p.z == p.z;
        if (comparable) {
            const auto found = known.find(p);
            if (found != known.end()) {
                // For vertices A B C A, the indices 0 1 2 2 1 3 become 0 1 2 2 1 0 over the three
                // positions A B C.
                indices_.push_back(found->second);
                continue;
            }
        }
        // At most one position per source index value: 65536 fit 16 bits.
        const auto fresh = static_cast<std::uint16_t>(positions_.size());
        positions_.push_back(p);
        if (comparable)
            known.emplace(p, fresh);
        indices_.push_back(fresh);
    }
}

// The view points into the mesh's vectors, so it is valid only while the mesh lives.
plat::physics::TriangleMeshView CollisionMeshDB::MeshGeometry::view() const
{
    plat::physics::TriangleMeshView v;
    v.positions = reinterpret_cast<const std::uint8_t*>(positions_.data());
    v.stride = sizeof(Vector3);
    v.vertex_count = static_cast<int>(positions_.size());
    v.indices = indices_.data();
    // The division drops an incomplete triangle: 7 indices give 2 triangles.
    v.triangle_count = static_cast<int>(indices_.size() / 3);
    return v;
}

CollisionMeshDB& CollisionMeshDB::shape_cache_instance()
{
    static CollisionMeshDB* instance = new CollisionMeshDB;
    return *instance;
}

CollisionMeshDB::MeshGeometry* CollisionMeshDB::find(const Key& key) const
{
    const auto found = meshes_.find(key);
    return found == meshes_.end() ? nullptr : found->second;
}

// Call only after find has missed: emplace would keep an existing entry, and the new mesh would be
// returned without being in the map. If weld throws, the map is unchanged.
CollisionMeshDB::MeshGeometry* CollisionMeshDB::store(const Key& key, const CollisionMeshSource& source)
{
    MeshGeometry* mesh = MeshGeometry::weld(source);
    mesh->add_reference();
    meshes_.emplace(key, mesh);
    return mesh;
}

CollisionMeshDB::MeshGeometry* CollisionMeshDB::get_mesh(const Key& key, const SourceReader& read)
{
    if (MeshGeometry* known = find(key))
        return known;
    CollisionMeshSource source;
    // Nothing is stored on false, so the next call for this key asks the reader again.
    if (!read(source))
        return nullptr;
    return store(key, source);
}

void CollisionMeshDB::clear()
{
    // The map holds plain pointers, so erasing the entries alone would not give the references
    // back.
    for (auto& entry : meshes_)
        entry.second->remove_reference();
    meshes_.clear();
}

} // namespace tvx
