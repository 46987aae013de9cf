#pragma once
// Effect surfaces of units: the scene-model part that a scene model's
// `effect_surface` element makes (attributes `name`, `effect`, `object` and
// the keys of EffectSurfaceParameters::load). The surface covers the unit's
// clone of the model that `object` names and culls the clone that
// `culling_object` names (the model when none). It is updated after every
// physics step while the unit is enabled and drawn with the World's own
// surfaces (EffectSurfaceSystem) while the unit is enabled and the surface
// shown (active); it runs on the unit's timer. The unit's
// `get_objects_by_type("effect_surface")` lists the described surfaces,
// and its `effect_surface` member and its
// animation trigger keys find it by name, a later element of the same name
// hiding an earlier one.
//
// An element without `name`, `effect` or `object`, or whose object is no
// model of the unit, makes no surface (as the description leaves it out);
// neither does a World without the effects and effect-surface systems. A
// model without triangles makes a surface that never spawns.
#include "scene_models/scene_model_loader.h"

namespace tvx {

class World;

// Installs the `effect_surface` element's part into the scene-model
// loader's settings; surfaces play through the World's effect systems.
void install_effect_surface_scene_part(SceneModelLoader::Settings& settings, World& world);

// Restarts every effect surface of the instance (on again, sustain and
// release re-armed): a unit taken back for reuse starts its surfaces anew.
void restart_effect_surfaces(SceneModelInstance& instance);

} // namespace tvx
