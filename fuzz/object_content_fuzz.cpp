// Object-database streams read through the engine's own classes: the
// factories the render system registers (geometry, topology, bones,
// controllers, nodes, lights, cameras, textures, models, materials, edges,
// shadow casters) and the render device's shader libraries with their passes
// and shader byte code. Any byte string must load or fail with an exception,
// never crash, hang or take memory the stream does not pay for. A stream that
// loads and can be written back must load again without a crash.
#include "d3d9/shader_library.h"
#include "fuzz/support/database_input.h"
#include "fuzz/support/input_archive.h"
#include "render/render_system.h"
#include "scene/object_database.h"
#include "utility/archive.h"
#include "utility/data_store.h"

#include <cstdint>
#include <exception>
#include <vector>

namespace {

void make_content_registry()
{
    static tvx::ObjectFactoryRegistry* made = [] {
        auto* registry = new tvx::ObjectFactoryRegistry();
        // The same registrations as a run of the engine: the render system's,
        // then the render device's shader library classes.
        tvx::register_render_factories(*registry);
        tvx::wd3d::register_shader_library_types(*registry);
        return registry;
    }();
    (void)made;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    make_content_registry();
    tvx::ObjectDatabase db;
    if (!load_fuzz_database(db, data, size))
        return 0;

    // Some loaded states cannot be written (a model without atoms); those
    // that can must read back.
    std::vector<std::uint8_t> bytes;
    try {
        tvx::Archive out("rewritten.tarvex", new tvx::MemoryDataStore(), 0, 0, true);
        tvx::ObjectDatabaseWriter::save_content(out, db.objects);
        auto* store = static_cast<tvx::MemoryDataStore*>(out.store());
        bytes.assign(store->data(), store->data() + out.size());
    } catch (const std::exception&) {
        return 0;
    }
    tvx::ObjectDatabase again;
    try {
        tvx::Archive reread = fuzz_input_archive(bytes.data(), bytes.size(), "fuzz.tarvex");
        again.load_content(reread);
    } catch (const std::exception&) {
    }
    return 0;
}
