/*
 * Hooks the terrain into the engine through one stateless module object, which passes the
 * registry, settings and world it is given straight to the landscape's two install functions.
 */
#include "landscape/landscape_module.h"
#include "landscape/landscape_scene_part.h"
#include "landscape/landscape_system.h"

namespace tvx {

namespace {

class LandscapeModule : public GameModule
{
  public:
    std::string_view name() const override { return "landscape"; }
    void install_world_systems(WorldSystemRegistry& registry, const ModuleContext&) const override
    {
        install_landscape_system(registry);
    }
    void install_scene_parts(SceneModelLoaderSettings& settings, World& world,
                             const ModuleContext&) const override
    {
        install_landscape_scene_part(settings, world);
    }
};

} // namespace

const GameModule& landscape_module()
{
    // Built on the first call and kept until the program ends, so callers may hold the reference.
    static const LandscapeModule module;
    return module;
}

} // namespace tvx
