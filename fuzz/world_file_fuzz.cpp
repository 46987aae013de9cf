// World files: any text is written as the level file "data/levels/fuzz.xml"
// and loaded as the World's script member `load` loads a level
// (World::load_world): its `load_scene` elements read the scenes they name,
// either of two small model files ("data/models/drop.tarvex", the demo's
// names: the cubes "drop_ground", "drop_step", "crate_1" to "crate_3";
// "data/models/level.tarvex", the tests' names: "ground", "crate_a",
// "crate_b"), and their world elements make bodies, phantoms, constraints,
// decal surfaces and the rest; then the World steps its physics a few
// times and is cleared. An error a reader raises passes out of the load (a
// script error in the game) and leaves the World cleared; never a crash or
// a hang.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <memory>
#include <new>
#include <string>

#include "fuzz/support/temp_data_folder.h"
#include "fuzz/support/model_files.h"
#include "physics/body_template.h"
#include "render/recording_render_device.h"
#include "render/render_system.h"
#include "utility/xml_document.h"
#include "world/world.h"

namespace {

struct WorldFileFuzzSetting
{
    WorldFileFuzzSetting()
    {
        FuzzDataFolder::instance();
        render = std::make_unique<tvx::RenderSystem>();
        render->device_holder().set_device(&device);
        templates = std::make_unique<tvx::BodyTemplateDatabase>();

        FuzzModelFile drop;
        drop.add_cube("drop_ground", 100.0f, {0, 0, -100});
        drop.add_cube("drop_step", 10.0f, {30, 0, 10});
        drop.add_cube("crate_1", 5.0f, {-40, 0, 60});
        drop.add_cube("crate_2", 5.0f, {0, 0, 80});
        drop.add_cube("crate_3", 5.0f, {40, 0, 100});
        drop.write("data/models/drop.tarvex");

        FuzzModelFile level;
        level.add_cube("ground", 100.0f, {0, 0, -100});
        level.add_cube("crate_a", 10.0f, {-50, 0, 100});
        level.add_cube("crate_b", 10.0f, {50, 0, 200});
        level.add_node("marker", {0, 0, 50});
        level.write("data/models/level.tarvex");
    }

    tvx::RecordingRenderDevice device;
    std::unique_ptr<tvx::RenderSystem> render;
    std::unique_ptr<tvx::BodyTemplateDatabase> templates;
};

void world_file_fuzz_setting()
{
    static WorldFileFuzzSetting* setting = new WorldFileFuzzSetting();
    (void)setting;
}

} // namespace

// The setting is made before the first input, so that its time (a second
// under the sanitizers) is not counted against the seeds.
extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    world_file_fuzz_setting();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    tvx::XMLDocument::throw_errors = true;
    tvx::XMLDocument::includes_enabled = false;
    world_file_fuzz_setting();
    const std::string path = FuzzDataFolder::instance().write("data/levels/fuzz.xml", data, size);

    auto world = std::make_unique<tvx::World>("data\\textures\\",
                                              tvx::WorldSetup{{.timers = tvx::TimerManager::instance()}});
    world->set_wall_clock([] { return 0.0; });
    world->set_physics_rate(60);
    bool loaded = false;
    try {
        world->load_world(path);
        loaded = true;
    } catch (const std::bad_alloc&) {
        throw;
    } catch (const std::exception&) {
        // Reported as the script error of `load`; nothing of the file stays.
        if (world->kit_world() != nullptr || !world->world_bodies().empty())
            std::abort();
    }
    if (loaded) {
        for (int frame = 0; frame < 4; ++frame)
            world->update(1.0f / 30.0f);
    }
    world->clear();
    if (world->kit_world() != nullptr || !world->world_bodies().empty())
        std::abort();
    world.reset();
    return 0;
}
