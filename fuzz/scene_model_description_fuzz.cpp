// Scene-model descriptions: any text is written as the description file
// "fuzz.xml" of the objects folder and loaded the way the unit factory loads
// a unit type's scene model (SceneModelLoader::load), against a small model
// file ("data/models/tank.tarvex": the cubes "hull", "turret" below it,
// "gun" and "col_box", the node "root"), a body-template database of two
// templates and a world with a physics world. The instance built is
// updated, animated by group and released. A description that cannot be had
// leaves the loader's reason (the unit factory notes it); never a crash, a
// hang, or a body, phantom or instance left behind.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <memory>
#include <string>

#include "fuzz/support/temp_data_folder.h"
#include "fuzz/support/model_files.h"
#include "physics/body_template.h"
#include "platform/physics/dynamics_world.h"
#include "render/recording_render_device.h"
#include "render/render_system.h"
#include "scene_models/scene_model_instance.h"
#include "scene_models/scene_model_loader.h"
#include "utility/xml_document.h"
#include "world/units/unit_model.h"
#include "world/world.h"

namespace {

using tvx::script::idstring;

struct SceneModelFuzzWorld
{
    SceneModelFuzzWorld()
    {
        FuzzDataFolder::instance();
        render = std::make_unique<tvx::RenderSystem>();
        render->device_holder().set_device(&device);
        templates = std::make_unique<tvx::BodyTemplateDatabase>();
        tvx::XMLDocument document;
        document.parse_memory("<physics><body_templates><template name='heavy' friction='0.9'/>"
                              "<template name='ghost' no_collision='true' keyframed='true'/>"
                              "</body_templates></physics>");
        templates->read(document.root());

        FuzzModelFile tank;
        tvx::Model* hull = tank.add_cube("hull", 10.0f, {0, 0, 0});
        tvx::Model* turret = tank.add_cube("turret", 4.0f, {0, 0, 12});
        turret->link(hull);
        tank.add_cube("gun", 2.0f, {0, 10, 12});
        tank.add_cube("col_box", 12.0f, {0, 0, 0});
        tank.add_node("root", {0, 0, 5});
        tank.write("data/models/tank.tarvex");
        // The world whose physics world takes the instances' bodies and
        // phantoms, and whose culling manager and lights serve them.
        world = std::make_unique<tvx::World>("data\\textures\\",
                                             tvx::WorldSetup{{.timers = tvx::TimerManager::instance()}});
        world->create_physics_world();
    }

    tvx::RecordingRenderDevice device;
    std::unique_ptr<tvx::RenderSystem> render;
    std::unique_ptr<tvx::BodyTemplateDatabase> templates;
    std::unique_ptr<tvx::World> world;
};

SceneModelFuzzWorld& scene_model_fuzz_world()
{
    static SceneModelFuzzWorld* world = new SceneModelFuzzWorld();
    return *world;
}

} // namespace

// The setting is made before the first input, so that its time is not
// counted against the seeds.
extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    scene_model_fuzz_world();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    tvx::XMLDocument::throw_errors = true;
    tvx::XMLDocument::includes_enabled = false;
    SceneModelFuzzWorld& world = scene_model_fuzz_world();
    FuzzDataFolder::instance().write("data/objects/fuzz.xml", data, size);

    tvx::SceneModelLoader loader(
        tvx::SceneModelLoader::Settings{"data\\objects\\", "data\\textures\\", nullptr, nullptr});
    // A description that cannot be built fails with its error (passed to
    // the spawn's caller); one that cannot be had answers null and says why.
    std::unique_ptr<tvx::UnitModel> model;
    try {
        model = loader.load("fuzz.xml", tvx::Vector3{1, 2, 3}, tvx::GQuat(), "fuzz_unit", "");
    } catch (const std::exception&) {
        loader.clear();
        return 0;
    }
    if (model == nullptr) {
        if (loader.why().empty())
            std::abort(); // a failure must say why
        loader.clear();
        return 0;
    }
    auto* instance = dynamic_cast<tvx::SceneModelInstance*>(model.get());
    if (instance == nullptr)
        std::abort();
    loader.model_script_data("fuzz.xml");
    instance->set_enabled(true);
    instance->set_visible(true);
    for (int frame = 0; frame < 3; ++frame) {
        for (idstring group : {idstring(), idstring("tracks"), idstring("flag")}) {
            instance->anim_play(group, 1.0f);
            instance->anim_time(group);
        }
        instance->request_update(1);
        instance->update();
        instance->post_update();
    }
    instance->apply_lod(2);
    instance->set_animations_enabled(false);
    instance->set_visible(false);
    loader.release_instance(std::move(model));
    loader.clear();
    if (loader.live_instance_count() != 0 || world.world->kit_world()->rigid_body_count() != 0 ||
        world.world->kit_world()->phantom_count() != 0)
        std::abort(); // something of the instance stayed behind
    return 0;
}
