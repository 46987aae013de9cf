/*
 * Builds the convex hull of a point cloud with qhull and returns it as indexed triangles with one
 * plane per triangle. Points are checked and flattened into a coordinate array, qhull runs on it,
 * and its facets are then copied out before its memory is released. All qhull state lives in a
 * context local to the call, so calls share just the output stream.
 */
#include "platform/physics/convex_hull.h"

extern "C" {
#include <libqhull_r/qhull_ra.h>
}

#include <cmath>
#include <cstdio>
#include <map>
#include <mutex>

namespace plat::physics {

namespace {

// qhull writes its complaints to a stream; they go nowhere.
FILE* convex_hull_quiet_stream()
{
    static FILE* sink = nullptr;
    static std::once_flag once;
    std::call_once(once, [] { sink = std::fopen("/dev/null", "w"); });
    return sink;
}

} // namespace

bool compute_convex_hull(const std::vector<Vec3>& points, ConvexHull& out)
{
    // Cleared before any check, so an early return leaves an empty hull; points must therefore not
    // be a list held inside out.
    out = ConvexHull{};
    if (points.size() < 4)
        return false;
    std::vector<coordT> coords;
    coords.reserve(points.size() * 3);
    for (const Vec3& p : points) {
        if (!std::isfinite(p.x) || !std::isfinite(p.y) || !std::isfinite(p.z))
            return false;
        coords.push_back(p.x);
        coords.push_back(p.y);
        coords.push_back(p.z);
    }
    // The context sits on the stack uninitialised, so qh_zero has to run before qh_new_qhull reads
    // it.
    qhT context;
    qhT* qh = &context;
    FILE* quiet = convex_hull_quiet_stream();
    qh_zero(qh, quiet);
    // Qt has qhull split facets with more than three vertices into triangles, which the loop below
    // relies on.
    char options[] = "qhull Qt W1e-7 E1e-7";
    // qhull reports failures through its exit code (it recovers from them
    // with its own longjmp inside this call).
    const int code =
        qh_new_qhull(qh, 3, static_cast<int>(points.size()), coords.data(), False, options, nullptr, quiet);
    bool ok = code == 0;
    if (ok) {
        std::map<int, int> index_of; // qhull point id -> hull vertex
        auto hull_vertex = [&](vertexT* v) {
            const int id = qh_pointid(qh, v->point);
            // The size is taken before the push, so it is the index the new vertex will get: with
            // two vertices stored, an unseen id maps to 2, and later facets sharing it get 2
            // again.
            auto [it, added] = index_of.emplace(id, static_cast<int>(out.vertices.size()));
            if (added)
                out.vertices.push_back(points[static_cast<std::size_t>(id)]);
            return it->second;
        };
        facetT* facet;
        // Planes and triangles are pushed in pairs and share an index, so coplanar triangles
        // repeat their plane: a cube gives 8 vertices, 12 triangles and 12 planes.
        FORALLfacets
        {
            if (!facet->simplicial || qh_setsize(qh, facet->vertices) != 3)
                continue;
            int corner[3];
            for (int k = 0; k < 3; ++k)
                corner[k] = hull_vertex(static_cast<vertexT*>(facet->vertices->e[k].p));
            // qhull's vertex order is oriented by toporient; make every
            // triangle counter-clockwise seen from outside.
            const Vec3& a = out.vertices[static_cast<std::size_t>(corner[0])];
            const Vec3& b = out.vertices[static_cast<std::size_t>(corner[1])];
            const Vec3& c = out.vertices[static_cast<std::size_t>(corner[2])];
            const double ux = b.x - a.x, uy = b.y - a.y, uz = b.z - a.z;
            const double vx = c.x - a.x, vy = c.y - a.y, vz = c.z - a.z;
            const double nx = uy * vz - uz * vy, ny = uz * vx - ux * vz, nz = ux * vy - uy * vx;
            const double along = nx * facet->normal[0] + ny * facet->normal[1] + nz * facet->normal[2];
            if (along < 0)
                std::swap(corner[1], corner[2]);
            out.triangles.push_back({corner[0], corner[1], corner[2]});
            Plane plane;
            plane.normal = {static_cast<float>(facet->normal[0]), static_cast<float>(facet->normal[1]),
                            static_cast<float>(facet->normal[2])};
            plane.d = static_cast<float>(facet->offset);
            out.planes.push_back(plane);
        }
        // A tetrahedron is the smallest closed hull, with 4 triangles and 4 vertices.
        ok = out.triangles.size() >= 4 && out.vertices.size() >= 4;
    }
    // Runs after failures too, and only once the facets have been read, since they live in this
    // memory. The long blocks go first, then the short ones.
    qh_freeqhull(qh, !qh_ALL);
    int still_long = 0, total_long = 0;
    qh_memfreeshort(qh, &still_long, &total_long);
    if (!ok)
        out = ConvexHull{};
    return ok;
}

} // namespace plat::physics
