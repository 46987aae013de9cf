// The idle units of the unit-carrying particle visualizers, kept per unit
// type so that an effect that plays again takes its units back instead of
// spawning new ones.
//
// Contract:
// - acquire hands out the most recently released idle unit of the type
//   (enabled, moved and turned as asked), and spawns one through the World
//   only when none is left. Values whose unit is gone (a script or the level
//   deleted it) are dropped on the way, never handed out.
// - release disables the unit, restarts its effect surfaces and keeps it
//   idle; a value that holds no live unit is ignored.
// - The pool holds units only as script values: a unit deleted elsewhere
//   leaves no dangling reference.
// - clear (the effect manager's clear, the pool's destruction) deletes every
//   idle unit that still lives from the World: units the visualizers made
//   go with them.
// - A type that cannot be spawned is reported once, naming the type; acquire
//   then answers void.
#pragma once

#include "script/script_value.h"
#include "script/strings/id_string.h"
#include "utility/math/gquat.h"
#include "utility/math/vector3.h"

#include <cstddef>
#include <functional>
#include <map>
#include <set>
#include <vector>

namespace tvx {

class Unit;
class World;

// The live unit a script value holds, or null.
Unit* particle_unit_of(const script::ScriptValue& value);

class ParticleUnitPool
{
  public:
    ParticleUnitPool() = default;
    ~ParticleUnitPool();
    ParticleUnitPool(const ParticleUnitPool&) = delete;
    ParticleUnitPool& operator=(const ParticleUnitPool&) = delete;

    // A unit of the type at the place, or void (no World, or the type cannot
    // be spawned). Units taken out of the unit manager are not kept apart in
    // this build: unmanaged units are managed ones, disabled while idle.
    script::ScriptValue acquire(script::idstring type, const Vector3& position, const GQuat& rotation);
    void release(const script::ScriptValue& value);
    // Deletes the idle units that still live.
    void clear();

    // Idle values of the type (live or not).
    std::size_t idle_count(script::idstring type) const;
    // How many units the pool had the World spawn.
    std::size_t spawned() const { return spawned_; }

    // The World units are spawned in and deleted from (null or empty: none).
    std::function<World*()> world;

  private:
    std::map<script::idstring, std::vector<script::ScriptValue>> idle_;
    std::set<script::idstring> reported_;
    std::size_t spawned_ = 0;
};

} // namespace tvx
