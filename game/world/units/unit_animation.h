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
    explicit UnitAnimation(Unit& unit);
    script::ScriptValue unit_script_value() override;
    animation::Animator* animator() override;
    Object3D* find_object(script::idstring object_name) override;
    Matrix4 world_matrix() override;
    GQuat local_rotation() override;
    Vector3 base_position() override;
    void rumble(std::uint32_t side, float amplitude, float duration) override;
    // Through the World's effect player: the normal is the effect's
    // direction, the velocity its second vector.
    void play_effect(script::idstring effect, const Vector3& position, const Vector3& velocity,
                     const Vector3& normal) override;
    // Through the World's physics effects.
    void play_physic_effect(const std::vector<script::ScriptValue>& arguments) override;
    // Through the scene model's effect surface of that name.
    bool set_effect_surface(script::idstring surface, script::idstring effect, float spawn_rate,
                            float sustain, float release) override;
    // Decals go through the World's decals, pointing up, turned at random.
    void place_decal(script::idstring decal, const Vector3& position, std::uint64_t slot_mask) override;
    void set_control(script::idstring sound, script::idstring parameter, float value) override;
    void set_control_by_id(script::idstring sound, script::idstring source, float value) override;
    void set_control_for(script::idstring sound, float value) override;
    bool set_statsblock_value(script::idstring statsblock, script::idstring key,
                              const std::string& text) override;
    // A white sphere of radius 200 on the shared debug lines game code
    // draws into.
    void draw_test_sphere(const Vector3& position) override;
    // The foot modifiers probe the ground through the World's physics world
    // and read how many mover steps ago the unit last stood on a floor.
    animation::GroundProbe* ground_probe() override { return &ground_probe_; }
    std::int32_t airborn() override;

  private:
    Unit& unit_;
    WorldGroundProbe ground_probe_;
};

} // namespace tvx
