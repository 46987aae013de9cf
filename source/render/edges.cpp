/*
 * Loads and saves lists of shared triangle edges and picks out, for a given light, the edges where
 * lit and unlit triangles meet. The search takes positions and indices from the device's shared
 * accessor, marks each covered triangle as facing the light or not, then compares the two marks of
 * each listed edge. The marks live in a per-thread buffer reused between calls. Both outputs are
 * cleared before any early return, so a search that lacks its data yields empty lists and leaves
 * the apex as it was.
 */
#include "render/edges.h"

#include "render/device/render_device.h"
#include "render/device/render_device_holder.h"
#include "render/geometry_accessor.h"
#include "render/triangle_normals.h"
#include "scene/object_database.h"
#include "scene/persistent_fields.h"
#include "scene/producers.h"
#include "utility/archive.h"

#include <cstring>

namespace tvx {

void Edges::load(Archive& archive, ReferenceMap& references)
{
    PersistentObject::load(archive, references);
    const std::uint32_t count = archive.read_u32();
    check_payload_count(archive, count, 12, "[Edges] edge count");
    edges.assign(count, Edge{});
    for (Edge& edge : edges)
        read_fields(edge, archive, references);
}

void Edges::save(Archive& archive, ReferenceMap& references) const
{
    PersistentObject::save(archive, references);
    archive.write_u32(std::uint32_t(edges.size()));
    for (const Edge& edge : edges)
        write_fields(edge, archive, references);
}

void Edges::swap_in_rebuilt_list()
{
    // The empty temporary takes over the old buffer and frees it at the end of the statement;
    // clear() alone would keep the capacity.
    std::vector<Edge>().swap(edges);
}

void Edges::find_silhouette(const SilhouetteInput& input, Edges& silhouette, Vector3* apex,
                            std::vector<std::uint16_t>& cap_indices, const Vector3& light)
{
    // Both outputs keep their storage: the search runs again whenever the
    // light moves, and the lists are of much the same size each time.
    silhouette.edges.clear();
    cap_indices.clear();
    RenderDevice* device = current_render_device();
    if (device == nullptr || input.geometry_producer == nullptr || input.index_producer == nullptr)
        return;
    std::uint32_t kind = 0;
    std::uint32_t index_count = 0;
    input.index_producer->description(kind, index_count);
    static const std::vector<Vector3> no_normals;
    const std::vector<Vector3>& normals =
        input.triangle_normals != nullptr ? input.triangle_normals->normals() : no_normals;
    GeometryAccessor* accessor =
        device->shared_geometry_accessor(const_cast<GeometryProducer*>(input.geometry_producer),
                                         const_cast<IndexProducer*>(input.index_producer));
    if (accessor == nullptr)
        return;
    const ChannelRecord position = accessor->channels().find_channel(vertex_channel::position);
    const GeometryAccessor::IndexData indices = accessor->index_data();
    if (!position.present || position.base == nullptr || element_size(position.type) < 12 ||
        indices.indices == nullptr)
        return;
    // Only whole triangles that the index data and the normals both cover.
    std::uint32_t triangles = std::min(index_count, indices.count) / 3;
    // The shortest list decides: 30 indices and 8 normals give min(10, 8) = 8 triangles. Without
    // normals the count is 0, and every edge is then skipped too.
    triangles = std::min<std::uint32_t>(triangles, std::uint32_t(normals.size()));
    const std::uint32_t vertices = position.count;
    auto at = [&](std::uint32_t v) {
        Vector3 p;
        std::memcpy(&p, position.element(v), 12);
        return p;
    };

    // One byte per triangle: 1 when it faces away from the light.
    static thread_local std::vector<std::uint8_t> away;
    away.assign(triangles, 0);
    for (std::uint32_t t = 0; t < triangles; ++t) {
        const std::uint16_t* tri = indices.indices + 3 * std::size_t(t);
        // A triangle whose first corner has no position cannot be tested. It keeps the mark 0 and
        // so counts as facing the light.
        if (tri[0] >= vertices)
            continue;
        // One corner is enough, since every point of the triangle's plane gives the same product.
        // With the corner at the origin, normal (0, 0, 1) and light (0, 0, -5), the product is -5
        // and the triangle faces away.
        if ((light - at(tri[0])).dot(normals[t]) < 0.0f) {
            away[t] = 1;
            cap_indices.insert(cap_indices.end(), tri, tri + 3);
        }
    }
    if (input.edges == nullptr)
        return;
    for (const Edge& edge : input.edges->edges) {
        // This has to come before the lookups in away, which do not check their index.
        if (edge.face0 >= triangles || edge.face1 >= triangles || edge.vertex0 >= vertices ||
            edge.vertex1 >= vertices)
            continue;
        if (away[edge.face0] == away[edge.face1])
            continue;
        Edge copy = edge;
        // The two marks are known to differ here, so the mark of face0 alone settles the
        // direction.
        copy.orientation = away[edge.face0] == 0 ? 1 : 0;
        silhouette.edges.push_back(copy);
    }
    // The emptiness test also keeps the reciprocal below from dividing by 0. A vertex counts once
    // for each edge that names it as vertex0.
    if (apex != nullptr && !silhouette.edges.empty()) {
        Vector3 sum;
        for (const Edge& edge : silhouette.edges)
            sum += at(edge.vertex0);
        const float reciprocal = 1.0f / float(silhouette.edges.size());
        *apex = {sum.x * reciprocal, sum.y * reciprocal, sum.z * reciprocal};
    }
}

void register_edge_types(ObjectFactoryRegistry& registry)
{
    registry.register_type(type_ids::edges, &persistent_factory<Edges>);
}

} // namespace tvx
