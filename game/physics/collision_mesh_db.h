// CollisionMeshDB: the process-wide store of welded triangle meshes that
// mesh-shaped bodies collide with, one per source geometry (a geometry
// producer and its index producer), shared by every body built from it.
//
// A MeshGeometry keeps each distinct position of its source once (exact
// equality of all three coordinates; first use decides the order), tightly
// packed (12 bytes a vertex), and the source's triangles as 16-bit indices
// into them. It is reference-counted (tvx::ReferenceCounted): a new mesh
// starts on the deferred-release list, the database holds one reference,
// and a body that keeps a mesh takes its own.
#pragma once

#include "platform/physics/physics_shape.h"
#include "utility/math/vector3.h"
#include "utility/reference_counted.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace tvx {

class Model;

// What the render side hands over for one geometry: its 16-bit indices and
// the strided position channel (three floats each). name names the model in
// errors.
struct CollisionMeshSource
{
    std::string name;
    const std::uint16_t* indices = nullptr;
    std::uint32_t index_count = 0;
    const std::uint8_t* positions = nullptr;
    std::uint32_t stride = 12;
    std::uint32_t vertex_count = 0;
};

class CollisionMeshDB
{
  public:
    class MeshGeometry : public ReferenceCounted
    {
      public:
        // Welds the source into a new mesh (count 1, on the deferred-release
        // list). Throws ErrorWithCStack naming the model, before anything is
        // made, when an index names a vertex past the channel's end, when the
        // stride is below 12 bytes, or when data is missing for the counts.
        static MeshGeometry* weld(const CollisionMeshSource& source);

        const std::vector<std::uint16_t>& indices() const { return indices_; }
        const std::vector<Vector3>& positions() const { return positions_; }
        // The mesh as the physics layer reads it (whole triangles only).
        plat::physics::TriangleMeshView view() const;

      private:
        explicit MeshGeometry(const CollisionMeshSource& source);

        std::vector<std::uint16_t> indices_;
        std::vector<Vector3> positions_;
    };

    // Identity of a source: the geometry producer and the index producer.
    using Key = std::pair<const void*, const void*>;
    // Makes the source of a key on first use; false when the model has no
    // geometry with positions.
    using SourceReader = std::function<bool(CollisionMeshSource& out)>;

    // The one database (made empty on first use, never destroyed).
    static CollisionMeshDB& shape_cache_instance();

    // The stored mesh of the key, else one welded from what read gives,
    // stored and returned; null when read answers false. The mesh belongs to
    // the database: a caller that keeps it takes its own reference.
    MeshGeometry* get_mesh(const Key& key, const SourceReader& read);
    // The mesh of a model's geometry: the first geometry producer (atoms in
    // order, producers in order) with a position channel of at least three
    // floats decides, with its atom's index producer; its data is produced
    // on the CPU once per pair. Null when no producer has positions. A
    // source whose indices name missing vertices throws ErrorWithCStack
    // naming the model.
    MeshGeometry* get_mesh(Model* model);
    // Drops the database's reference to every mesh and empties it.
    void clear();
    std::size_t size() const { return meshes_.size(); }

  private:
    // The stored mesh of a key; null when there is none.
    MeshGeometry* find(const Key& key) const;
    // Welds the source and stores the mesh under the key.
    MeshGeometry* store(const Key& key, const CollisionMeshSource& source);

    std::map<Key, MeshGeometry*> meshes_;
};

} // namespace tvx
