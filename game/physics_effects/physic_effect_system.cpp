/*
 * Ties the manager's lifetime to the World: construction gives the manager the World's game time
 * as its clock and registers the script services, and destruction withdraws them. The two free
 * functions install the system's factory and look up its manager.
 */
#include "physics_effects/physic_effect_system.h"

namespace tvx {

PhysicEffectSystem::PhysicEffectSystem(const WorldSystemServices& services,
                                       const PhysicEffectSettings& settings)
    : WorldSystem(services),
      manager_(
          &services.world,
          [&world = services.world] { return static_cast<double>(world.events().game_time()); },
          services.debug_options),
      services_(manager_)
{
    if (!settings.effects_folder.empty())
        manager_.load_definitions(services.file_system, settings.effects_folder);
    world().set_services(&services_);
}

PhysicEffectSystem::~PhysicEffectSystem()
{
    // The services are a member of this system, so the World must drop its pointer before they are
    // destroyed.
    world().set_services(nullptr);
}

void install_physic_effect_system(WorldSystemRegistry& registry, const PhysicEffectSettings& settings)
{
    registry.install(PhysicEffectSystem::kind_name, [settings](const WorldSystemServices& services) {
        return std::make_unique<PhysicEffectSystem>(services, settings);
    });
}

physics_effects::PhysicEffectManager* physic_effect_manager_of(World& world)
{
    PhysicEffectSystem* system = world.system<PhysicEffectSystem>();
    return system != nullptr ? &system->manager() : nullptr;
}

} // namespace tvx
