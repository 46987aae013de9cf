#pragma once
// Small closed meshes for the shadow and instancing tests: a cube and bars
// of boxes along x, with their edge lists and (for bars) two-influence bone
// weights, as model descriptions for build_model.

#include "render/edges.h"
#include "render/model_builder.h"

#include <map>
#include <utility>
#include <vector>

namespace render_test {

// Appends quads (a, b, c, d) as triangles (a, b, c), (a, c, d), each wound
// so that its face normal points away from the mesh's centre (the meshes
// here are convex).
inline void add_quads(tvx::ModelDescription& d, const std::vector<std::array<std::uint16_t, 4>>& quads)
{
    tvx::Vector3 centre;
    for (const tvx::Vector3& p : d.positions)
        centre += p;
    centre = centre / float(d.positions.size());
    for (auto q : quads) {
        const tvx::Vector3 a = d.positions[q[0]];
        const tvx::Vector3 n = (d.positions[q[1]] - a).cross(d.positions[q[2]] - a);
        const tvx::Vector3 mid = (a + d.positions[q[2]]) * 0.5f;
        if (n.dot(mid - centre) < 0)
            std::swap(q[1], q[3]);
        for (std::uint16_t i : {q[0], q[1], q[2], q[0], q[2], q[3]})
            d.indices.push_back(i);
    }
}

// A cube from -1 to 1 with eight shared corners (vertex index: bit 0 x,
// bit 1 y, bit 2 z); its first two triangles form the +z face.
inline tvx::ModelDescription cube(const std::string& name = "cube")
{
    tvx::ModelDescription d;
    d.name = name;
    for (std::uint16_t v = 0; v < 8; ++v)
        d.positions.push_back({v & 1 ? 1.0f : -1.0f, v & 2 ? 1.0f : -1.0f, v & 4 ? 1.0f : -1.0f});
    add_quads(d, {{4, 5, 7, 6}, {0, 1, 3, 2}, {0, 1, 5, 4}, {2, 3, 7, 6}, {0, 2, 6, 4}, {1, 3, 7, 5}});
    d.materials = {"stone"};
    d.parts = {{0, 12, 0, 8, 0}};
    return d;
}

// A bar of `segments` unit boxes along x (rings of four vertices at x = 0
// .. segments). With bones, ring r follows bone min(r, bones - 1) fully, or
// (when `shared_middle`) ring 1 is shared half and half by bones 0 and 1.
inline tvx::ModelDescription bar(std::uint16_t segments, std::uint32_t bones, bool shared_middle = false)
{
    tvx::ModelDescription d;
    d.name = "bar";
    for (std::uint16_t r = 0; r <= segments; ++r)
        for (int k = 0; k < 4; ++k)
            d.positions.push_back({float(r), k & 1 ? 0.5f : -0.5f, k & 2 ? 0.5f : -0.5f});
    std::vector<std::array<std::uint16_t, 4>> quads = {{0, 1, 3, 2}};
    const std::uint16_t last = std::uint16_t(4 * segments);
    quads.push_back({last, std::uint16_t(last + 1), std::uint16_t(last + 3), std::uint16_t(last + 2)});
    for (std::uint16_t r = 0; r < segments; ++r) {
        const std::uint16_t a = std::uint16_t(4 * r), b = std::uint16_t(4 * r + 4);
        quads.push_back({a, std::uint16_t(a + 1), std::uint16_t(b + 1), b});
        quads.push_back(
            {std::uint16_t(a + 2), std::uint16_t(a + 3), std::uint16_t(b + 3), std::uint16_t(b + 2)});
        quads.push_back({a, std::uint16_t(a + 2), std::uint16_t(b + 2), b});
        quads.push_back(
            {std::uint16_t(a + 1), std::uint16_t(a + 3), std::uint16_t(b + 3), std::uint16_t(b + 1)});
    }
    add_quads(d, quads);
    d.materials = {"metal"};
    d.parts = {{0, std::uint32_t(d.indices.size() / 3), 0, std::uint32_t(d.positions.size()), 0}};
    if (bones > 0) {
        for (std::uint32_t b = 0; b < bones; ++b)
            d.bones.push_back({"bone" + std::to_string(b),
                               b == 0 ? -1 : std::int32_t(b - 1),
                               {b == 0 ? 0.0f : 1.0f, 0, 0}});
        for (std::uint16_t r = 0; r <= segments; ++r)
            for (int k = 0; k < 4; ++k) {
                const std::uint8_t bone = std::uint8_t(std::min<std::uint32_t>(r, bones - 1));
                if (shared_middle && r == 1) {
                    d.bone_indices.push_back({0, 1, 0, 0});
                    d.bone_weights.push_back({0.5f, 0.5f, 0, 0});
                } else {
                    d.bone_indices.push_back({bone, bone, 0, 0});
                    d.bone_weights.push_back({1.0f, 0, 0, 0});
                }
            }
    }
    return d;
}

// The edge list of a closed triangle list: one edge per pair of triangles
// sharing two vertices, face0 the earlier triangle, the vertices in its
// order; edges in the order of their second triangle.
inline std::vector<tvx::Edges::Edge> edges_of(const std::vector<std::uint16_t>& indices)
{
    std::map<std::pair<std::uint16_t, std::uint16_t>,
             std::pair<std::uint32_t, std::pair<std::uint16_t, std::uint16_t>>>
        open;
    std::vector<tvx::Edges::Edge> edges;
    for (std::uint32_t t = 0; t < indices.size() / 3; ++t)
        for (int c = 0; c < 3; ++c) {
            const std::uint16_t a = indices[3 * t + c];
            const std::uint16_t b = indices[3 * t + (c + 1) % 3];
            const auto key = std::minmax(a, b);
            auto found = open.find(key);
            if (found == open.end()) {
                open[key] = {t, {a, b}};
                continue;
            }
            tvx::Edges::Edge edge;
            edge.face0 = found->second.first;
            edge.face1 = t;
            edge.vertex0 = found->second.second.first;
            edge.vertex1 = found->second.second.second;
            edges.push_back(edge);
            open.erase(found);
        }
    return edges;
}

} // namespace render_test
