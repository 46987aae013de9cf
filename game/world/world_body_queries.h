// The body and unit queries of the World and its units, for native callers
// and scripts: the unit collectors of the body finder, its three run modes
// and the script argument grammar.
//
// Script arguments, left to right: an optional Unit to leave out; the
// options "intersect" and "disabled" (exact texts); a shape keyword and its
// arguments ("sphere" position radius, "cone" apex base-centre radius,
// "cylinder" and "capsule" end end radius, "aabb" min max, "object" an
// Object3D, "unit" a Unit, "all"); then slots for the slot mask (none: every
// slot). An unknown keyword, a nil object or unit, and a radius that is
// negative or not finite find nothing. Too few shape arguments, or a value
// of the wrong type, is a script error that names the member.
#pragma once

#include "physics/body_queries.h"
#include "script/script_value.h"
#include "script/script_vector.h"

namespace tvx {

class SphereCaster;
class Unit;

// The position a sorted unit query measures a unit by.
Vector3 sort_position(Unit* unit);

// The region of a unit: the bounding volume of its scene-model description
// (none without an instance) placed by the instance's root object.
void body_finder_set_unit(BodyFinder& finder, const Unit& unit);

// Units of the masked slots inside the finder's shape: quick mode tests the
// unit's world position (grown by its description's bounding-sphere radius
// for the touching sphere), exact mode
// its bodies in the world, each unit at most once per unit handed in.
class BodyFinderUnitCollector : public Filter<Unit*, Unit*>
{
  public:
    BodyFinderUnitCollector(BodyFinder& finder, bool quick, Collector<Unit*>* next)
        : Filter(next), finder_(finder), quick_(quick)
    {}
    void take(Unit* const& unit) override;

  private:
    BodyFinder& finder_;
    bool quick_;
};

// Every body of an accepted unit.
class ExtractBodiesCollector : public Filter<Unit*, Body*>
{
  public:
    ExtractBodiesCollector(BodyFinder& finder, Collector<Body*>* next) : Filter(next), finder_(finder) {}
    void take(Unit* const& unit) override;

  private:
    BodyFinder& finder_;
};

// The unit of each accepted body in the shape, once per unit.
class UnitsFromBodiesCollector : public Filter<Body*, Unit*>
{
  public:
    UnitsFromBodiesCollector(BodyFinder& finder, Collector<Unit*>* next) : Filter(next), finder_(finder) {}
    void take(Body* const& body) override;

  private:
    BodyFinder& finder_;
    std::vector<Unit*> passed_;
};

// The bodies of a unit that are in the physics world (none without one).
std::vector<Body*> unit_bodies_in_world(const Unit& unit, const plat::physics::DynamicsWorld* world);

// The run modes over the World's units: quick (unit positions) and from
// bodies (the units' bodies; the broad phase when the finder's
// units-by-bodies flag is set).
void find_units(BodyFinder& finder, Collector<Unit*>& out);
void find_units_sorted(BodyFinder& finder, Collector<Unit*>& out);
void find_units_from_bodies(BodyFinder& finder, Collector<Unit*>& out);
void find_units_from_bodies_sorted(BodyFinder& finder, Collector<Unit*>& out);

// Reads script arguments into the finder (see the top of the file); member
// names the script member in errors.
void body_finder_from_script(BodyFinder& finder, const script::ScriptValueVector& args, const char* member);

// The script queries: a new script-owned vector of bodies, units or
// phantoms, searched through the ray-cast service handed in (a World's;
// null finds nothing).
script::ScriptVector* script_find_bodies(SphereCaster* caster, const script::ScriptValueVector& args,
                                         const char* member = "find_bodies");
script::ScriptVector* script_find_units(SphereCaster* caster, const script::ScriptValueVector& args,
                                        const char* member = "find_units");
script::ScriptVector* script_find_units_quick(SphereCaster* caster, const script::ScriptValueVector& args,
                                              const char* member = "find_units_quick");
// Arguments: a position, then optionally a Unit whose phantoms are left out.
script::ScriptVector* script_find_phantoms(SphereCaster* caster, const script::ScriptValueVector& args);

} // namespace tvx
