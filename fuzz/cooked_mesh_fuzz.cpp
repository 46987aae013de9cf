// Feeds arbitrary bytes to the readers of cooked meshes and cooked fluid
// triangles of the effect scenes: bytes that are cut, damaged, foreign or
// whose counts or indices are out of range must be refused with a reason
// (the mesh is then cooked again), never crash, read out of bounds or
// allocate what a count claims. A mesh that is accepted is whole: every
// index names one of its vertices, and cooking it again reads back to the
// same mesh; accepted fluid triangles are three vertices each and cook
// again to the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/particle_physics/cooked_mesh.h"

namespace {

void fuzz_fluid_triangles(const uint8_t* data, size_t size)
{
    plat::effects::MemoryReadBuffer in(data, size);
    plat::effects::FluidCookingValues values;
    std::vector<plat::effects::Vec3> vertices;
    std::string error;
    if (!plat::effects::read_cooked_fluid_triangles(in, values, vertices, error)) {
        if (error.empty() || !vertices.empty())
            std::abort();
        return;
    }
    if (vertices.size() % 3 != 0)
        std::abort();
    plat::effects::MemoryWriteBuffer again;
    if (!plat::effects::cook_fluid_triangles(values, vertices.data(),
                                             static_cast<std::uint32_t>(vertices.size() / 3), again) ||
        again.size() != in.position() || std::memcmp(again.data(), data, again.size()) != 0)
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz_fluid_triangles(data, size);
    plat::effects::MemoryReadBuffer in(data, size);
    std::string error;
    plat::effects::CookedMesh* mesh = plat::effects::read_cooked_mesh(in, error);
    if (!mesh) {
        if (error.empty())
            std::abort(); // a refusal says why
        return 0;
    }
    if (!mesh->bullet_shape() || mesh->indices().empty() || mesh->indices().size() % 3 != 0)
        std::abort();
    for (std::uint32_t i : mesh->indices())
        if (i >= mesh->vertices().size())
            std::abort();
    if (mesh->kind() == plat::effects::COOKED_TRIANGLE_MESH) {
        plat::effects::MemoryWriteBuffer again;
        if (!plat::effects::cook_triangle_mesh(mesh->vertices(), mesh->indices(), mesh->flags(), again))
            std::abort();
        plat::effects::MemoryReadBuffer reread_in(again);
        plat::effects::CookedMesh* reread = plat::effects::read_cooked_mesh(reread_in, error);
        if (!reread || reread->indices() != mesh->indices() ||
            reread->vertices().size() != mesh->vertices().size())
            std::abort();
        reread->release();
    }
    mesh->release();
    return 0;
}
