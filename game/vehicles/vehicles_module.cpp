/*
 * Plugs the vehicles into the game's module scheme: one hook binds the Unit's script member, the
 * other adds the scene-model part.
 */
#include "vehicles/vehicles_module.h"
#include "vehicles/vehicle_scene_part.h"

namespace tvx {

namespace {

class VehiclesModule : public GameModule
{
  public:
    std::string_view name() const override { return "vehicles"; }
    void install_world_systems(WorldSystemRegistry&, const ModuleContext&) const override
    {
        // No World system is registered here; this hook only binds the script member.
        install_vehicle_unit_members();
    }
    void install_scene_parts(SceneModelLoaderSettings& settings, World&, const ModuleContext&) const override
    {
        install_vehicle_scene_part(settings);
    }
};

} // namespace

const GameModule& vehicles_module()
{
    static const VehiclesModule module;
    return module;
}

} // namespace tvx
