/*
 * Plugs the mass units into the game through a single stateless module object, built on first
 * request, that offers a world system and a script global.
 */
#include "mass_units/mass_units_module.h"
#include "mass_units/mass_unit_system.h"
#include "world/world.h"

namespace tvx {

namespace {

class MassUnitsModule : public GameModule
{
  public:
    std::string_view name() const override { return "mass_units"; }
    void install_world_systems(WorldSystemRegistry& registry, const ModuleContext&) const override
    {
        install_mass_unit_system(registry);
    }
    void install_script_globals(ScriptGlobals& globals, const ModuleContext& context) const override
    {
        // The global is registered even without a world, and is then a null pointer.
        globals.add("MassUnitManager", context.world ? mass_unit_manager_of(*context.world) : nullptr);
    }
};

} // namespace

const GameModule& mass_units_module()
{
    static const MassUnitsModule module;
    return module;
}

} // namespace tvx
