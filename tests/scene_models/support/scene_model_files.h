// Shared set-up of the scene-model tests: model files written with the
// engine's object-database writer into a temporary folder, descriptions
// written as text beside them, and a loader over that folder.
#pragma once

#include "animation/animation_definitions.h"
#include "physics/body_template.h"
#include "render/model.h"
#include "render/model_builder.h"
#include "scene/light.h"
#include "scene/object3d.h"
#include "scene_models/scene_model_instance.h"
#include "scene_models/scene_model_loader.h"
#include "support/world_test_rig.h"
#include "world/scene_test_support.h"

#include <memory>
#include <string>
#include <vector>

namespace scene_model_test {

// The objects of one model file, kept alive until written.
struct ModelFileObjects
{
    std::vector<tvx::BuiltModel> models;
    std::vector<std::unique_ptr<tvx::PersistentObject>> others;

    tvx::Model* add_model(const std::string& name)
    {
        models.push_back(tvx::build_model(scene_test::quad(name)));
        return models.back().model;
    }
    template <class T> T* add(std::unique_ptr<T> object, const char* name)
    {
        object->name = tvx::script::idstring(name);
        T* raw = object.get();
        others.push_back(std::move(object));
        return raw;
    }
    std::vector<tvx::PersistentObject*> list() const
    {
        std::vector<tvx::PersistentObject*> out;
        for (const auto& object : others)
            out.push_back(object.get());
        for (const tvx::BuiltModel& model : models)
            for (tvx::PersistentObject* object : model.object_list())
                out.push_back(object);
        return out;
    }
};

class SceneModelTest : public scene_test::SceneFilesTest, protected world_test::WorldTestRig
{
  protected:
    // The state machines and animatable sets the loader's instances use.
    tvx::AnimationDefinitionDatabase animations;
    // tank.tarvex: the models "hull", "turret" (below "hull"), "gun",
    // "hull_far" and "col_box", the node "root" at (0, 0, 5), the light
    // "lamp" and the node "marker".
    void write_tank(const std::string& path = "data/models/tank.tarvex")
    {
        ModelFileObjects tank;
        tvx::Model* hull = tank.add_model("hull");
        tvx::Model* turret = tank.add_model("turret");
        turret->link(hull);
        turret->set_local_position(tvx::Vector3{0, 0, 2});
        tank.add_model("gun");
        tank.add_model("hull_far");
        tank.add_model("col_box");
        auto* root = tank.add(std::make_unique<tvx::Object3D>(), "root");
        root->set_local_position(tvx::Vector3{0, 0, 5});
        tank.add(std::make_unique<tvx::Light>(), "lamp");
        tank.add(std::make_unique<tvx::Object3D>(), "marker");
        write_database(path, tank.list());
    }
    void write_description(const std::string& name, const std::string& body)
    {
        write_text("data/objects/" + name, "<dynamic_object>\n" + body + "</dynamic_object>\n");
    }

    void SetUp() override
    {
        SceneFilesTest::SetUp();
        if (IsSkipped())
            return;
        make_body_templates();
        tvx::SceneModelLoader::Settings settings = loader->settings();
        settings.animations = &animations;
        settings.body_templates = templates.get();
        loader->set_settings(std::move(settings));
    }
    void TearDown() override
    {
        loader.reset();
        release_world();
        SceneFilesTest::TearDown();
    }

    // The culling manager and light list instances register with; the
    // other settings stay.
    void set_scene_services(tvx::culling_manager::CullingManager* culling, tvx::LightSet* lights)
    {
        tvx::SceneModelLoader::Settings settings = loader->settings();
        settings.culling = culling;
        settings.scene_lights = lights;
        loader->set_settings(std::move(settings));
    }
    tvx::LightSet scene_lights;
    std::unique_ptr<tvx::SceneModelLoader> loader = std::make_unique<tvx::SceneModelLoader>(
        tvx::SceneModelLoader::Settings{"data\\objects\\", "data\\textures\\", nullptr, &scene_lights});
};

} // namespace scene_model_test
