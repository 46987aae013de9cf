#pragma once
// Landscapes of units: the scene-model part that a scene model's
// `landscape` element (with a `name`) makes. It builds a terrain from the
// element (a landscape description, read as the World's are) under the
// scene model's orientation object, or at the unit's placement when the
// model has none; draws it through the World's culling group and gives it a
// fixed physics body over its height field while the unit is enabled. The
// landscape is among the unit's objects (found by its name), its body among
// the unit's bodies and a decal surface over it among the unit's decal
// surfaces. The unit's `landscape` part answers its <Landscape> object.
//
// A description that cannot be read, or a height map that cannot carry a
// height field, is reported as a problem naming the file, the line and the
// element; the unit then has no landscape of that element.
#include "scene_models/scene_model_loader.h"

namespace tvx {

class World;

// Installs the `landscape` element's part into the scene-model loader's
// settings; the landscapes draw and collide in the World.
void install_landscape_scene_part(SceneModelLoader::Settings& settings, World& world);

} // namespace tvx
