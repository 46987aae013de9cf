/*
 * Supplies a game module that registers the network units system with the World system registry;
 * its one static instance is built on the first call and shared afterwards.
 */
#include "network/units/network_units_module.h"
#include "network/units/network_units.h"

namespace tvx {

namespace {

class NetworkUnitsModule : public GameModule
{
  public:
    std::string_view name() const override { return "network_units"; }
    void install_world_systems(WorldSystemRegistry& registry, const ModuleContext&) const override
    {
        install_network_units_system(registry);
    }
};

} // namespace

const GameModule& network_units_module()
{
    static const NetworkUnitsModule module;
    return module;
}

} // namespace tvx
