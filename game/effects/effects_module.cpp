#include "effects/effects_module.h"
#include "effects/cloth/cloth_scene_model_part.h"
#include "effects/effect_surface_scene_part.h"
#include "effects/effect_surface_system.h"
#include "effects/effect_system.h"
#include "effects/merge_patch_scene_part.h"
#include "effects/particles/deflection.h"
#include "effects/particles/effect_light_pool.h"
#include "script/libraries/timer_manager.h"
#include "world/world.h"

namespace tvx {

namespace {

class EffectsModule : public GameModule
{
  public:
    std::string_view name() const override { return "effects"; }

    void attach(const ModuleContext& context) const override
    {
        context.hooks.running_steps.push_back(
            {"deflectors", [](float game_step) { DeflectionManager::update_global(game_step); }});
        // Deflectors that scripts placed belong to the script that placed
        // them.
        context.hooks.restart_cleared.push_back([] { DeflectionManager::clear_global(); });
        // The effects limited to a view port, or kept out of it, go with it.
        context.hooks.view_port_released.push_back([](World& world, std::uint64_t view_port) {
            if (auto* effects = world.system<EffectSystem>())
                effects->manager().forget_view_port(view_port);
        });
    }

    void install_world_systems(WorldSystemRegistry& registry, const ModuleContext& context) const override
    {
        // The pool is made at its first use, with the size configured here.
        EffectLightPool::configure(context.settings.effect_light_pool_size);
        EffectSystemSettings effects;
        effects.effects_folder = context.settings.effects_folder;
        effects.texture_folder = context.settings.texture_folder;
        effects.light_pool = &EffectLightPool::instance();
        install_effect_system(registry, effects);
        install_effect_surface_system(registry);
    }

    void world_created(World& world, const ModuleContext& context) const override
    {
        // Effect selectors test string variables of the application's
        // statistics blocks.
        if (auto* effects = world.system<EffectSystem>())
            effects->manager().statsblock_text = context.statsblock_text;
    }

    void install_scene_parts(SceneModelLoaderSettings& settings, World& world,
                             const ModuleContext& context) const override
    {
        // Cloth moves by the animation clock of the frame being drawn.
        TimerManager* timers = context.services.timers;
        settings.parts["cloth"] = cloth_scene_model_part_factory(
            [timers] { return timers ? timers->game_animation().delta_time() : 0.0f; });
        install_merge_patch_scene_part(settings, world);
        install_effect_surface_scene_part(settings, world);
    }

    void install_script_globals(ScriptGlobals& globals, const ModuleContext&) const override
    {
        globals.add("Deflection", DeflectionManager::instance());
    }
};

} // namespace

const GameModule& effects_module()
{
    static const EffectsModule module;
    return module;
}

} // namespace tvx
