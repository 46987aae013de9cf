// The small mesh whose collision-tree cache the cache fuzz target reads:
// a 4 x 4 grid of quads (32 triangles), in engine units.
#pragma once

#include "platform/physics/physics_shape.h"

#include <cstdint>
#include <vector>

namespace fuzz_support {

// Fills both arrays in the constructor from fixed formulas, so each new instance holds the same
// data, and lends them out through view().
struct PhysicsFuzzMesh
{
    std::vector<float> positions;
    std::vector<std::uint16_t> indices;

    PhysicsFuzzMesh()
    {
        const int cells = 4;
        for (int z = 0; z <= cells; ++z)
            for (int x = 0; x <= cells; ++x) {
                positions.push_back(x * 100.0f);
                // Heights cycle through 0, 20 and 40: x = 1, z = 2 gives 5 % 3 = 2, so 40.
                positions.push_back(((x + 2 * z) % 3) * 20.0f);
                positions.push_back(z * 100.0f);
            }
        for (int z = 0; z < cells; ++z)
            for (int x = 0; x < cells; ++x) {
                const auto a = static_cast<std::uint16_t>(z * (cells + 1) + x);
                // The vertex one row further in z. The last cell has a = 18, b = 23 and triangles
                // 18, 19, 23 and 19, 24, 23.
                const auto b = static_cast<std::uint16_t>(a + cells + 1);
                indices.insert(indices.end(), {a, static_cast<std::uint16_t>(a + 1), b});
                indices.insert(indices.end(),
                               {static_cast<std::uint16_t>(a + 1), static_cast<std::uint16_t>(b + 1), b});
            }
    }

    // The view borrows the vectors' storage, so this object must outlive it unchanged.
    plat::physics::TriangleMeshView view() const
    {
        plat::physics::TriangleMeshView v;
        v.positions = reinterpret_cast<const std::uint8_t*>(positions.data());
        v.vertex_count = static_cast<int>(positions.size() / 3);
        v.indices = indices.data();
        v.triangle_count = static_cast<int>(indices.size() / 3);
        return v;
    }
};

} // namespace fuzz_support
