// The idle units of the unit-carrying particle visualizers, kept per unit
// type so that an effect that plays again takes its units back instead of
// spawning new ones.
//
// Contract:
// - Idle units are kept in two sets: units the World's unit manager still
//   manages (the unit visualizer's; idle, they stay in the World, disabled)
//   and units taken out of the unit manager (the simple-unit visualizer's:
//   neither updated, filed in a slot, counted nor found by the World's unit
//   queries, nor saved). acquire takes from the set it is asked for; release
//   files a unit by whether it is managed.
// - acquire hands out the most recently released idle unit of the type
//   (enabled, moved and turned as asked), and spawns one through the World
//   only when none is left; an unmanaged one is then taken out of the unit
//   manager, which still owns it. Values whose unit is gone (a script or the
//   level deleted it) are dropped on the way, never handed out.
// - release disables the unit, restarts its effect surfaces and keeps it
//   idle; a value that holds no live unit is ignored.
// - The pool holds units only as script values: a unit deleted elsewhere
//   (a script, the World's unload) leaves no dangling reference, and no unit
//   is destroyed twice.
// - clear (the effect manager's clear) forgets the idle managed units, which
//   stay in the World, and deletes the idle unmanaged ones through the
//   World's unit deletion. Destroying the pool only forgets its units: the
//   unit manager owns them all.
// - A type that cannot be spawned is reported once, naming the type; acquire
//   then answers void.
#pragma once

#include "script/script_value.h"
#include "script/strings/id_string.h"
#include "utility/math/gquat.h"
#include "utility/math/vector3.h"

#include <array>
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
    ParticleUnitPool(const ParticleUnitPool&) = delete;
    ParticleUnitPool& operator=(const ParticleUnitPool&) = delete;

    // A unit of the type at the place, or void (no World, or the type cannot
    // be spawned). With unmanaged, a unit outside the unit manager.
    script::ScriptValue acquire(script::idstring type, const Vector3& position, const GQuat& rotation,
                                bool unmanaged);
    void release(const script::ScriptValue& value);
    // Forgets the idle managed units and deletes the idle unmanaged ones.
    void clear();

    // Idle values of the type in one set (live or not).
    std::size_t idle_count(script::idstring type, bool unmanaged) const;
    // How many units the pool had the World spawn.
    std::size_t spawned() const { return spawned_; }

    // The World units are spawned in and deleted from (null or empty: none).
    std::function<World*()> world;

  private:
    using IdleUnits = std::map<script::idstring, std::vector<script::ScriptValue>>;

    // Index 0: managed idle units; 1: unmanaged ones.
    std::array<IdleUnits, 2> idle_;
    std::set<script::idstring> reported_;
    std::size_t spawned_ = 0;
};

} // namespace tvx
