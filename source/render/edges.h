#pragma once
// Edge lists: for every edge that two triangles of a closed mesh share, the
// two triangles and the edge's two vertices, as the first triangle refers to
// them. Triangle t is formed by indices 3t to 3t + 2 of the mesh's triangle
// list. Edge lists come with the model data (they are read from model files,
// never built here); the shadow code reads them.
//
// The stored order of the edges is kept as loaded: the silhouette and the
// shadow edge batches follow it. Consumers never trust the stored indices:
// an edge naming a triangle or vertex past the mesh is skipped.

#include "utility/math/vector3.h"
#include "scene/persistent_object.h"

#include <cstdint>
#include <vector>

namespace tvx {

class Edges;
class GeometryProducer;
class IndexProducer;
class ObjectFactoryRegistry;
class TriangleNormals;

namespace type_ids {
inline constexpr std::uint32_t edges = 0x3b444659;
} // namespace type_ids

// What a silhouette is found from; none of the pointers is owned.
struct SilhouetteInput
{
    const Edges* edges = nullptr;
    const GeometryProducer* geometry_producer = nullptr;
    const IndexProducer* index_producer = nullptr;
    TriangleNormals* triangle_normals = nullptr;
};

class Edges : public WithTypeId<type_ids::edges, PersistentObject>
{
  public:
    struct Edge
    {
        std::uint32_t face0 = 0;
        std::uint32_t face1 = 0;
        std::uint16_t vertex0 = 0;
        std::uint16_t vertex1 = 0;
        // In a silhouette: 1 when face0 faces the light and face1 away, 0 for
        // the opposite. Not stored in files.
        std::uint32_t orientation = 0;
        friend bool operator==(const Edge&, const Edge&) = default;

        // The stored record: 12 bytes.
        template <class Self, class Visit> static void fields(Self& self, Visit& visit)
        {
            visit(self.face0);
            visit(self.face1);
            visit(self.vertex0);
            visit(self.vertex1);
        }
    };

    // Payload: name, u32 E, E entries of u32 face0, u32 face1, u16 vertex0,
    // u16 vertex1. A count that does not fit the record throws
    // ErrorWithCStack before anything is allocated.
    void load(Archive& archive, ReferenceMap& references) override;
    void save(Archive& archive, ReferenceMap& references) const override;
    // Keeps the stored order.
    void after_load() override {}

    // Empties the list and gives its memory back.
    void swap_in_rebuilt_list();

    // The silhouette of the mesh seen from `light` (model space): the
    // triangles facing away from the light go, three indices each in source
    // order, to `cap_indices`; the edges whose triangles differ in facing go,
    // in list order and with their orientation, to `silhouette`; `apex`
    // (when not null and the silhouette is not empty) becomes the mean of
    // the silhouette edges' vertex0 positions. A product of exactly 0 counts
    // as facing the light. Needs a current render device for the vertex
    // data; without one both outputs stay empty.
    static void find_silhouette(const SilhouetteInput& input, Edges& silhouette, Vector3* apex,
                                std::vector<std::uint16_t>& cap_indices, const Vector3& light);

    std::vector<Edge> edges;
};

void register_edge_types(ObjectFactoryRegistry& registry);

} // namespace tvx
