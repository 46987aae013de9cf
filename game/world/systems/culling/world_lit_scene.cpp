#include "world/systems/culling/world_lit_scene.h"

#include "world/scene/culling_manager.h"
#include "world/world.h"

namespace tvx {

WorldLitScene::WorldLitScene(World& world) : world_(world)
{
    tg::set_deferred_shading_scene(this);
    tg::set_shadow_mapper_scene(this);
}

WorldLitScene::~WorldLitScene()
{
    if (tg::deferred_shading_scene() == this)
        tg::set_deferred_shading_scene(nullptr);
    if (tg::shadow_mapper_scene() == this)
        tg::set_shadow_mapper_scene(nullptr);
}

LightSet* WorldLitScene::deferred_lights()
{
    return &world_.lights;
}

Light* WorldLitScene::global_shadow_caster()
{
    return world_.global_shadow_caster;
}

void WorldLitScene::cull_casters(const Camera& camera, std::vector<Renderable*>& casters)
{
    if (world_.culling_manager)
        // The levels of detail chosen for the view: the light's camera must
        // neither choose others nor lower the units' levels.
        world_.culling_manager->cull(casters, &camera, culling_manager::caster_pass_flag, true);
}

} // namespace tvx
