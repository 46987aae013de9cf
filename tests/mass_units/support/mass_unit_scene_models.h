// Scene models for the mass-unit World fixture: the quad model "leaf" in
// data/models/plant.tarvex, the description of every type's model
// (data\models\prop.xml in the objects folder; the leaf with a box of
// volume for bodies) over it, and a scene-model loader for the World, as
// the application gives it.
#pragma once

#include "mass_unit_world_fixture.h"
#include "render/model_builder.h"
#include "scene_models/scene_model_loader.h"

#include <memory>
#include <string>
#include <vector>

namespace mass_unit_test {

class MassUnitSceneModelFixture : public MassUnitWorldFixture
{
  protected:
    // `extra` joins the description after the tarvex and the object.
    void make_plant_world(const std::vector<std::pair<std::string, std::string>>& types,
                          const std::string& extra = "")
    {
        std::vector<tvx::BuiltModel> models;
        models.push_back(tvx::build_model(scene_test::quad("leaf")));
        std::vector<tvx::PersistentObject*> list;
        for (const tvx::BuiltModel& model : models)
            for (tvx::PersistentObject* object : model.object_list())
                list.push_back(object);
        write_database("data/models/plant.tarvex", list);
        write_text("data/objects/data/models/prop.xml",
                   "<dynamic_object><tarvex file='data/models/plant.tarvex' orientation_object=''/>"
                   "<object name='leaf' bounding_volume='1 1 1'/>" +
                       extra + "</dynamic_object>");
        make_world(types);
        tvx::SceneModelLoader::Settings settings;
        settings.objects_folder = "data\\objects\\";
        settings.textures_folder = "data\\textures\\";
        settings.body_templates = templates.get();
        world->unit_manager().factory().set_loader(std::make_unique<tvx::SceneModelLoader>(settings));
    }
};

} // namespace mass_unit_test
