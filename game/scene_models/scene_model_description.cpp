#include "scene_models/scene_model_description.h"

#include "render_setup/decal_surface.h"

namespace tvx {

SceneModelDescription::SceneModelDescription(std::string file_name) : name(std::move(file_name))
{
    script_data.set_name(idstring("dynamic_object"));
}

SceneModelDescription::~SceneModelDescription() = default;

std::int32_t SceneModelDescription::object_index_of(idstring key) const
{
    const auto it = object_index.find(key);
    return it == object_index.end() ? -1 : it->second;
}

const GraphicObjectSettings* SceneModelDescription::settings_of(idstring key) const
{
    const auto it = object_settings.find(key);
    return it == object_settings.end() ? nullptr : &it->second;
}

} // namespace tvx
