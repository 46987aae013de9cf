#pragma once
// The unit as its animation state machine sees it: the adapter that the
// unit owns and hands to its StateMachineInstance, through which fired
// trigger records reach the unit (its animator, objects and placement).
#include "animation/state_machine_instance.h"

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

  private:
    Unit& unit_;
};

} // namespace tvx
