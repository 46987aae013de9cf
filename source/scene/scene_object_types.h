#pragma once
// Registration of the factories of the scene-graph classes and controllers,
// in the order the render system registers them.

namespace tvx {

class ObjectFactoryRegistry;

void register_scene_object_types(ObjectFactoryRegistry& registry);

} // namespace tvx
