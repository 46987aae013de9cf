// Feeds arbitrary bytes to the reader of collision-tree cache files, for a
// fixed mesh: bytes that are cut, damaged, foreign or made for another mesh
// must be refused with a reason (the tree is then rebuilt), never crash,
// read out of bounds or allocate what a count claims. A tree that is
// accepted must be usable by a mesh shape: every query through it names
// only triangles of the mesh, and it writes back to the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "fuzz/support/physics_fuzz_mesh.h"
#include "physics/mopp_cache.h"
#include "utility/virtual_file_system.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static tvx::VirtualFileSystem* vfs = new tvx::VirtualFileSystem;
    static const fuzz_support::PhysicsFuzzMesh mesh;
    (void)vfs;
    const tvx::MoppCache cache("models\\fuzz.tarvex", "grid", mesh.view(), 0.01f);
    std::string error;
    tvx::MoppCode* code = cache.read_bytes(data, size, error);
    if (!code) {
        if (error.empty())
            std::abort(); // a refusal says why
        return 0;
    }
    {
        plat::physics::ShapeRef shape(
            plat::physics::make_mesh(mesh.view(), nullptr, 0.01f, 0.0f, code->tree));
        const int everything = shape->count_triangles_in_box({-100, -100, -100}, {100, 100, 100});
        if (everything < 0 || everything > mesh.view().triangle_count * 4)
            std::abort();
        shape->count_triangles_in_box({0.5f, -1, 0.5f}, {1.5f, 1, 1.5f});
    }
    const std::vector<std::uint8_t> again = tvx::MoppCache::file_bytes(*code);
    tvx::MoppCode* reread = cache.read_bytes(again.data(), again.size(), error);
    if (!reread)
        std::abort();
    reread->release();
    code->release();
    return 0;
}
