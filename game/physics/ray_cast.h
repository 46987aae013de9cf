// Ray casts and sphere casts through the World's physics world.
//
// A RayCast is a plain query made on the stack: a straight segment (swept
// by a sphere when the radius is not 0) or a ballistic trajectory cast as a
// chain of straight segments, with the filters that decide which physics
// objects it may hit (ray response, ignore and target body or unit, unit
// slots, ray types). `cast` answers the first blocking hit; objects whose
// ray response is "pass" can be reported nearest first while a straight
// ray goes through them.
//
// Contract:
// - Positions, distances and radii are engine units (centimetres); the
//   physics world is reached through the SphereCaster the query is handed,
//   the World's (no caster or no world: nothing is hit).
// - A segment of zero length, or with a coordinate that is not finite, hits
//   nothing; so does an invalid query.
// - A hit on the landscape's height field reports the surface's own world
//   normal (pointing up out of the ground); height fields are hit from above
//   only.
// - A negative sphere radius sweeps a sphere of its magnitude.
// - A ballistic cast always ends: without velocity or acceleration it hits
//   nothing, and it casts at most 10000 segments.
#pragma once

#include "physics/slot_mask.h"
#include "utility/math/vector3.h"
#include "script/script_value.h"

#include <cstdint>
#include <functional>
#include <vector>

namespace plat::physics {
class DynamicsWorld;
}

namespace tvx {

class Body;
class DebugLines;
class Phantom;
class Physic;
class Unit;

struct RayCastHit
{
    bool hit = false;
    Physic* physic = nullptr;
    Phantom* phantom = nullptr;
    Body* body = nullptr;
    Unit* unit = nullptr;
    float fraction = 0.0f;
    float distance = 0.0f;
    Vector3 from;
    Vector3 to;
    Vector3 position;
    Vector3 normal;
};

// One object with the ray response "pass" that a straight ray went through.
struct RayPassRecord
{
    Physic* physic = nullptr;
    Unit* unit = nullptr;
    float fraction = 0.0f;
    Vector3 position;
    float distance = 0.0f;
    Vector3 ray; // the ray's unit direction; zero for a segment shorter than 0.0001
    Vector3 normal;
};

class RayCast;
class SphereCaster;

// Hands the pass-through objects of a ray to the query's passed function
// (the script side builds a result table for each). The records come
// nearest first, all at once.
class RayPassReporter
{
  public:
    virtual ~RayPassReporter() = default;
    virtual void report(const RayCast& query, const std::vector<RayPassRecord>& records) = 0;
};

// The debug switches and line objects of ray casts: script ray casts and
// the casts of capsule movers draw into the first, ballistic casts into the
// second, while their switch is on. The default draws nothing.
class RayCastLines
{
  public:
    virtual ~RayCastLines() = default;
    virtual bool show_raycast() const { return false; }
    virtual bool show_ballistics() const { return false; }
    virtual bool show_collision_mover() const { return false; }
    virtual DebugLines* raycast_lines() const { return nullptr; }
    virtual DebugLines* ballistic_lines() const { return nullptr; }
};

class RayCast
{
  public:
    using Hit = RayCastHit;
    static constexpr std::uint32_t mode_straight = 0;
    static constexpr std::uint32_t mode_ballistic = 1;
    static constexpr int max_ballistic_segments = 10000;

    RayCast() = default;

    // The ray-cast service cast through (its physics world, unit slot test
    // and debug lines), handed by the cast's maker; unset, nothing is hit.
    SphereCaster* caster = nullptr;
    // The caster's physics world and debug lines; null without a caster.
    plat::physics::DynamicsWorld* physics_world() const;
    RayCastLines* lines() const;

    SlotMask slot_mask = SlotMask::all();
    std::uint32_t ray_type_include = 1;
    std::uint32_t ray_type_exclude = 0;
    Body* ignore_body = nullptr;
    Body* target_body = nullptr;
    Unit* ignore_unit = nullptr;
    Unit* target_unit = nullptr;
    float sphere_cast_radius = 0.0f;
    Vector3 gravity{0.0f, 0.0f, -982.0f};
    Vector3 wind_speed;
    float drag = 1.0f;
    Vector3 from;
    Vector3 to;
    Vector3 velocity;
    float length = 0.0f;
    std::uint32_t mode = mode_straight;
    bool invalid = false;

    void set_segment_points(const Vector3& segment_from, const Vector3& segment_to);
    void set_ballistic(const Vector3& start, const Vector3& start_velocity, float path_length);
    void set_passed(const script::ScriptValue& value) { passed_ = value; }
    const script::ScriptValue& passed() const { return passed_; }
    // Where pass-through objects go while the passed value is true; null
    // reports nothing.
    void set_pass_reporter(RayPassReporter* reporter) { reporter_ = reporter; }

    Hit cast() const;
    Hit cast_segment(const Vector3& segment_from, const Vector3& segment_to) const;
    Hit cast_ballistic() const;
    // Whether the query may hit the object.
    bool accepts(const Physic& physic) const;

  private:
    script::ScriptValue passed_;
    RayPassReporter* reporter_ = nullptr;
};

// Whether a unit's slot is in a mask; the World installs the answer (the
// default lets every unit pass).
using UnitSlotTest = bool (*)(const Unit* unit, const SlotMask& mask);

// The ray-cast service a World owns: the physics world casts go to, the
// unit slot test, the World's units that unit searches walk and the debug
// lines of ballistic casts.
class SphereCaster
{
  public:
    SphereCaster() = default;
    SphereCaster(const SphereCaster&) = delete;
    SphereCaster& operator=(const SphereCaster&) = delete;
    // The World binds its physics world when it makes it and null when it
    // clears it.
    void set_world(plat::physics::DynamicsWorld* world) { world_ = world; }
    plat::physics::DynamicsWorld* world() const { return world_; }
    void set_unit_slot_test(UnitSlotTest test) { slot_test_ = test; }
    bool unit_in_slot_mask(const Unit* unit, const SlotMask& mask) const
    {
        return slot_test_ == nullptr || slot_test_(unit, mask);
    }
    // The units of the masked slots (bit i: slot i) that unit searches
    // walk: every unit with `disabled`, else the enabled ones. The World
    // installs the walk when it is made; without one no unit is found.
    using UnitWalk = std::function<std::vector<Unit*>(std::uint64_t mask, bool disabled)>;
    void set_unit_walk(UnitWalk walk) { unit_walk_ = std::move(walk); }
    std::vector<Unit*> units(std::uint64_t mask, bool disabled) const
    {
        return unit_walk_ ? unit_walk_(mask, disabled) : std::vector<Unit*>{};
    }
    void set_lines(RayCastLines* lines) { lines_ = lines; }
    RayCastLines* lines() const { return lines_; }
    // Whether the previous ballistic cast drew lines.
    bool drew_ballistics = false;

  private:
    plat::physics::DynamicsWorld* world_ = nullptr;
    UnitSlotTest slot_test_ = nullptr;
    UnitWalk unit_walk_;
    RayCastLines* lines_ = nullptr;
};

// Where a long-lived caster of rays asks for the ray-cast service on each
// cast (its World may change or go); null answers cast nothing.
using SphereCasterSource = std::function<SphereCaster*()>;

} // namespace tvx
