// Feeds arbitrary geometry to the collision mesh reader: a u32 vertex count,
// a u32 stride (12 to 64 bytes) and a u32 index count, each clamped to what
// the input holds, then the vertex bytes and the 16-bit indices. A source
// whose indices name vertices past its end must be refused with an error
// naming the model; a welded mesh must pass the shape builder's own check or
// be refused by it, and a sound one must build a collision tree and a mesh
// shape whose mass walk completes.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <vector>

#include "physics/collision_mesh_db.h"
#include "physics/mass_properties.h"
#include "platform/physics/triangle_tree.h"
#include "utility/deferred_release_list.h"
#include "utility/error_with_c_stack.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 12)
        return 0;
    std::uint32_t header[3];
    std::memcpy(header, data, 12);
    const std::uint8_t* rest = data + 12;
    std::size_t left = size - 12;
    const std::uint32_t stride = 12 + header[1] % 53;
    const std::uint32_t vertices = std::min<std::uint64_t>(header[0], left / stride);
    const std::uint8_t* positions = rest;
    rest += static_cast<std::size_t>(vertices) * stride;
    left -= static_cast<std::size_t>(vertices) * stride;
    const std::uint32_t index_count =
        std::min<std::uint64_t>(header[2], std::min<std::size_t>(left / 2, 3000));
    std::vector<std::uint16_t> indices(index_count);
    if (index_count)
        std::memcpy(indices.data(), rest, index_count * 2u);

    tvx::CollisionMeshSource source;
    source.name = "fuzz";
    source.positions = vertices ? positions : nullptr;
    source.vertex_count = vertices;
    source.stride = stride;
    source.indices = indices.data();
    source.index_count = index_count;
    tvx::CollisionMeshDB::MeshGeometry* mesh = nullptr;
    try {
        mesh = tvx::CollisionMeshDB::MeshGeometry::weld(source);
    } catch (const tvx::ErrorWithCStack&) {
        for (std::uint16_t i : indices)
            if (i >= vertices)
                return 0;
        if (vertices == 0 && index_count > 0)
            return 0;
        std::abort(); // refused a sound source
    }
    mesh->add_reference();
    const plat::physics::TriangleMeshView view = mesh->view();
    if (view.check().empty() && view.triangle_count > 0) {
        plat::physics::TriangleTree* tree = plat::physics::TriangleTree::build(view, 0.01f);
        try {
            plat::physics::ShapeRef shape(plat::physics::make_mesh(view, nullptr, 0.01f, 0.01f, tree));
            tvx::MassProperties mass;
            tvx::compute_shape_mass_properties(*shape.get(), 1.0f, mass);
        } catch (const std::exception&) {
            std::abort(); // a checked mesh and its own tree are accepted
        }
        tree->release();
    }
    mesh->remove_reference();
    tvx::DeferredReleaseList::release_all();
    return 0;
}
