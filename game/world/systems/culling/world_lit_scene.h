// The World as the scene the texture generator's scene-lit steps draw: the
// deferred shading step takes the World's lights, the shadow mapper its
// global shadow caster and the casters its culling finds from the light.
#pragma once

#include "render_setup/tg_deferred_shading.h"
#include "render_setup/tg_shadow_mapper.h"

namespace tvx {

class World;

class WorldLitScene : public tg::DeferredShadingScene, public tg::ShadowMapperScene
{
  public:
    // Installs itself as both steps' scene while it lives.
    explicit WorldLitScene(World& world);
    ~WorldLitScene() override;
    WorldLitScene(const WorldLitScene&) = delete;
    WorldLitScene& operator=(const WorldLitScene&) = delete;

    LightSet* deferred_lights() override;
    Light* global_shadow_caster() override;
    void cull_casters(const Camera& camera, std::vector<Renderable*>& casters) override;

  private:
    World& world_;
};

} // namespace tvx
