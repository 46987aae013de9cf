#pragma once
// The unit as its animation state machine sees it: the adapter that the
// unit owns and hands to its StateMachineInstance, through which fired
// trigger records reach the unit (its animator, objects and placement).
#include "animation/state_machine_instance.h"
#include "world/world_ground_probe.h"

namespace tvx {

class Unit;

class UnitAnimation : public animation::AnimatedUnit
{
  public:
    explicit UnitAnimation(Unit& unit) : unit_(unit) {}
    script::ScriptValue unit_script_value() override;
    animation::Animator* animator() override;
    Object3D* find_object(script::idstring object_name) override;
    Matrix4 world_matrix() override;
    GQuat local_rotation() override;
    Vector3 base_position() override;
    void rumble(std::uint32_t side, float amplitude, float duration) override;
    // The foot modifiers probe the ground through the World's physics world
    // and read how many mover steps ago the unit last stood on a floor.
    animation::GroundProbe* ground_probe() override { return &ground_probe_; }
    std::int32_t airborn() override;

  private:
    Unit& unit_;
    WorldGroundProbe ground_probe_;
};

} // namespace tvx
