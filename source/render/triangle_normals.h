#pragma once
// A cache of one face normal per triangle of a geometry and index producer
// pair, for the silhouette and shadow code. The normals are recomputed when
// either producer's version changed or the list was emptied, through the
// current render device's geometry accessor of the pair.

#include "utility/math/vector3.h"
#include "scene/persistent_object.h"

#include <cstdint>
#include <vector>

namespace tvx {

class GeometryProducer;
class IndexProducer;
class ObjectFactoryRegistry;

namespace type_ids {
inline constexpr std::uint32_t triangle_normals = 0x003b15e1;
} // namespace type_ids

class TriangleNormals : public WithTypeId<type_ids::triangle_normals, PersistentObject>
{
  public:
    // Payload: the geometry and index producer reference ids.
    void load(Archive& archive, ReferenceMap& references) override;
    void save(Archive& archive, ReferenceMap& references) const override;
    template <class Self, class Visit> static void fields(Self& self, Visit& visit)
    {
        visit(self.geometry_producer);
        visit(self.index_producer);
    }

    // The face normals (not normalised), one per whole triangle; recomputed
    // first when stale. Without a render device the list is left as it is.
    // A triangle with an index past the vertices gets the zero normal.
    const std::vector<Vector3>& normals();
    // Empties the list and gives its memory back; the next call computes.
    void swap_in_rebuilt_list();

    void collect_clone_dependencies(DependentSet& set) override;
    // A fresh cache when either producer is not static; else null (shared).
    Clonable* clone() const override;
    void patch_clone_references(const CloneMapping& mapping) override;

    const GeometryProducer* geometry_producer = nullptr;
    const IndexProducer* index_producer = nullptr;
    std::uint32_t geometry_version = 0;
    std::uint32_t index_version = 0;

  private:
    std::vector<Vector3> normals_;
};

} // namespace tvx
