#pragma once
// Vehicles of units: the scene-model part that a scene model's `vehicle`
// element makes. It builds a Vehicle on the instance's body that the
// chassis names, in the physics world of that body's host (the World), and
// once a frame updates it, places its wheel objects and passes its skid
// callbacks to the unit of the chassis. The unit's `vehicle` member answers
// its <Vehicle> object.
//
// A description no vehicle can be built from, or a chassis that names no
// body of the scene model (or a body outside a physics world), fails the
// unit's load with a VehicleInfoError naming the file and the element's
// line.
//
// A skid callback whose class_name names no member of the unit, or whose
// object has no method of the name called, is reported once per vehicle
// (the file, the element's line and the name) and then left out.
#include "scene_models/scene_model_loader.h"

namespace tvx {

// Installs the `vehicle` element's part into the scene-model loader's
// settings.
void install_vehicle_scene_part(SceneModelLoader::Settings& settings);

// Binds the Unit's script member `vehicle` (once per process): the
// <Vehicle> of the unit's scene-model instance, nil when it has none.
void install_vehicle_unit_members();

} // namespace tvx
