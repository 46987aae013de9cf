/*
 * Offers the water to the game as a module whose one hook registers the water surface system; the
 * module is built once, on first request.
 */
#include "water/water_module.h"
#include "water/water_surface_system.h"

namespace tvx {

namespace {

class WaterModule : public GameModule
{
  public:
    std::string_view name() const override { return "water"; }
    void install_world_systems(WorldSystemRegistry& registry, const ModuleContext&) const override
    {
        install_water_surface_system(registry);
    }
};

} // namespace

const GameModule& water_module()
{
    static const WaterModule module;
    return module;
}

} // namespace tvx
