#pragma once
// A game library of the tests' own, installed only through a module list:
// the World system "beacons", which counts the World's updates (script
// member World.beacon_updates()), the script global "Beacon", whose
// pulses() counts the running frame steps since the last main-script start,
// and the unit member beacon_mark(), which counts its calls on each unit in
// a component of the unit (BeaconMark).
#include "game_module/game_module.h"
#include "script/script_bound.h"
#include "world/units/unit_component.h"
#include "world/world_system.h"

#include <cstdint>

namespace beacon {

class BeaconSystem : public tvx::WorldSystem
{
  public:
    static constexpr const char* kind_name = "beacons";
    using tvx::WorldSystem::WorldSystem;
    void after_physics(float) override { ++updates; }
    std::int32_t updates = 0;
};

class Beacon : public tvx::script::ScriptBound<Beacon>
{
  public:
    static constexpr std::uint32_t script_class_id = 0x6B3A91C4;
    static constexpr const char* script_class_name = "Beacon";
    static void register_members(tvx::script::MemberTable& table);

    float pulses() const { return float(pulse_count); }
    std::int32_t pulse_count = 0;
};

// What beacon_mark() keeps on a unit. live counts the marks in existence
// in the process.
class BeaconMark : public tvx::UnitComponent
{
  public:
    static tvx::UnitComponentKey key();
    BeaconMark() { ++live; }
    ~BeaconMark() override { --live; }
    std::int32_t marks = 0;
    static inline std::int32_t live = 0;
};

const tvx::GameModule& beacon_module();

// The game's standard modules and the beacon after them.
const tvx::ModuleList& beacon_game_modules();

} // namespace beacon
