#pragma once
// Merge patches of units: the scene-model part that a scene model's
// "merge_patch" element makes. The element's "object" names the model to
// hook; an element without "object", or whose object is missing or not a
// model, makes no part and no message. The rays go through the World's
// ray-cast service, along the unit's down axis.
#include "scene_models/scene_model_loader.h"

namespace tvx {

class World;

// The patches cast their rays in the World handed in.
void install_merge_patch_scene_part(SceneModelLoader::Settings& settings, World& world);

} // namespace tvx
