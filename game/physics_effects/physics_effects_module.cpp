/*
 * Connects the physics effects to a World through the two module hooks: install_world_systems
 * registers their system with the effects folder taken from the context's settings, and
 * world_created passes the context's camera position to the World's effect manager, if it has one.
 */
#include "physics_effects/physics_effects_module.h"
#include "physics_effects/physic_effect_system.h"
#include "world/world.h"

namespace tvx {

namespace {

class PhysicsEffectsModule : public GameModule
{
  public:
    std::string_view name() const override { return "physics_effects"; }
    void install_world_systems(WorldSystemRegistry& registry, const ModuleContext& context) const override
    {
        PhysicEffectSettings settings;
        settings.effects_folder = context.settings.effects_folder;
        install_physic_effect_system(registry, settings);
    }
    void world_created(World& world, const ModuleContext& context) const override
    {
        // World targets of physics effects cull by where the World was last
        // drawn from.
        if (auto* manager = physic_effect_manager_of(world))
            manager->camera_position = context.camera_position;
    }
};

} // namespace

const GameModule& physics_effects_module()
{
    // One instance without data members, built on the first call and shared by all callers.
    static const PhysicsEffectsModule module;
    return module;
}

} // namespace tvx
