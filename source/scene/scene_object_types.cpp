#include "scene/scene_object_types.h"

#include "scene/camera.h"
#include "scene/geometry.h"
#include "scene/light.h"
#include "scene/object3d.h"
#include "scene/object_database.h"
#include "scene/rotation_controller.h"
#include "scene/sound_source.h"

namespace tvx {

void register_scene_object_types(ObjectFactoryRegistry& registry)
{
    registry.register_type(type_ids::object3d, persistent_factory<Object3D>);
    registry.register_type(type_ids::light_set, persistent_factory<LightSet>);
    register_sound_source_types(registry);
    registry.register_type(type_ids::camera, persistent_factory<Camera>);
    registry.register_type(type_ids::light, persistent_factory<Light>);
    register_controller_types(registry);
    register_rotation_controller_types(registry);
    registry.register_type(type_ids::animation_data, persistent_factory<AnimationData>);
    registry.register_type(type_ids::animatable, persistent_factory<Animatable>);
    register_geometry_types(registry);
}

} // namespace tvx
