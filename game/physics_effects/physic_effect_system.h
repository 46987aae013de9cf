// The physics effects as a world system: the system owns the manager,
// loads the definitions of its folder when the World makes it, steps the
// manager after every physics step (once the step's events reached the
// bodies) and routes the World's script members to it. A destroyed unit's
// effects (played from it or its bodies) stop with it. Deleting all units,
// a level's unload, a reset and a cleared World stop every live effect.
#pragma once

#include "physics_effects/physic_effect_manager.h"
#include "world/world.h"
#include "world/world_system.h"

#include <string>

namespace tvx {

struct PhysicEffectSettings
{
    // The folder of the "p_*.xml" files; empty loads none.
    std::string effects_folder;
};

class PhysicEffectSystem : public WorldSystem
{
  public:
    static constexpr const char* kind_name = "physic_effects";

    PhysicEffectSystem(const WorldSystemServices& services, const PhysicEffectSettings& settings);
    ~PhysicEffectSystem() override;

    physics_effects::PhysicEffectManager& manager() { return manager_; }

    void deleting_all_units() override { manager_.stop_all(); }
    void unit_destroying(Unit& unit) override { manager_.remove_unit(&unit); }
    void clear() override { manager_.stop_all(); }

  private:
    // What the World calls for its physics-effect members.
    class Services : public WorldServices
    {
      public:
        explicit Services(physics_effects::PhysicEffectManager& manager) : manager_(manager) {}
        void physics_step_taken(float step) override { manager_.update(step); }
        void reset_physics_effects() override { manager_.stop_all(); }
        script::ScriptValue play_physic_effect(const script::ScriptValueVector& values) override
        {
            return static_cast<float>(manager_.play(values));
        }
        void stop_physic_effect(std::int32_t id) override { manager_.stop_id(id); }
        void stop_physic_effects_named(script::idstring name) override { manager_.stop(name); }
        bool is_playing_physic_effect(std::int32_t id) override { return manager_.is_playing_id(id); }
        bool is_playing_physic_effect_named(script::idstring name) override
        {
            return manager_.is_playing(name);
        }
        void set_physic_effect_parameter(std::int32_t id, std::int32_t index,
                                         const script::ScriptValue& value) override
        {
            manager_.set_parameter_id(id, index, value);
        }
        void set_physic_effect_parameter_named(script::idstring name, std::int32_t index,
                                               const script::ScriptValue& value) override
        {
            manager_.set_parameter(name, index, value);
        }

      private:
        physics_effects::PhysicEffectManager& manager_;
    };

    physics_effects::PhysicEffectManager manager_;
    Services services_;
};

// Installs the "physic_effects" kind.
void install_physic_effect_system(WorldSystemRegistry& registry, const PhysicEffectSettings& settings);

// The manager of the World's physics-effect system; null when it has none.
physics_effects::PhysicEffectManager* physic_effect_manager_of(World& world);

} // namespace tvx
