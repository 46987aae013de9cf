/*
 * Special members and name lookups of a parsed description. The destructors and moves are defined
 * here because the header only forward-declares types held through unique_ptr, and destroying
 * those needs the complete types included below.
 */
#include "scene_models/scene_model_description.h"

#include "render/general_image_parser.h"
#include "render_setup/decal_surface.h"
#include "scene/texture.h"

namespace tvx {

SweeperDescription::SweeperDescription() = default;
// The texture reads from its source: it goes first.
SweeperDescription::~SweeperDescription()
{
    texture.reset();
}
SweeperDescription::SweeperDescription(SweeperDescription&&) noexcept = default;
SweeperDescription& SweeperDescription::operator=(SweeperDescription&&) noexcept = default;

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

// The pointer refers into the map's own node, so adding other settings later leaves it valid.
const GraphicObjectSettings* SceneModelDescription::settings_of(idstring key) const
{
    const auto it = object_settings.find(key);
    return it == object_settings.end() ? nullptr : &it->second;
}

} // namespace tvx
