#pragma once
// The units' side of physics events: what the bodies raise during the
// physics step reaches the unit that holds them, which queues its script
// callbacks on the World's queue; the game time is the "game" timer's, and
// the effects are played by the World's effect player.
#include "physics/physic.h"

namespace tvx {

class TimerManager;
class World;

class UnitPhysicsEvents : public PhysicsEvents
{
  public:
    UnitPhysicsEvents(TimerManager& timers, World& world) : timers_(timers), world_(world) {}
    float game_time() const override;
    float game_time_step() const override;
    std::int32_t effect_id(script::idstring name) override;
    void play_effect(std::int32_t id, const Vector3& position, const Vector3& normal) override;
    bool unit_in_slot_mask(Unit* unit, const SlotMask& mask) override;
    void body_collision(Unit* unit, script::idstring tag, Body* body, Unit* other_unit, Body* other_body,
                        const Vector3& position, const Vector3& normal, float speed) override;
    void body_activation(Unit* unit, script::idstring tag, Body* body, bool activated) override;
    void water_collision(Unit* unit, script::idstring tag, Body* body, script::idstring surface,
                         bool entering, const Vector3& position, const Vector3& normal,
                         const Vector3& velocity) override;
    void request_update(Unit* unit, int frames) override;
    void update_active_state(Unit* unit) override;
    void refresh_constraints(Unit* unit) override;
    void collect_connected_bodies(Unit* unit, Body* body, std::vector<Body*>& out) override;

  private:
    TimerManager& timers_;
    World& world_;
};

} // namespace tvx
