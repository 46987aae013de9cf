// Way points for scripts: Navpoint (a position with an optional unit, a
// group and a kind) held by value in a NavpointVector, which chains them
// into closed loops followed by at most one open run. Links are indices, so
// they survive the list's storage moving; script references to a way point
// fail once the storage moves or the list is cleared. A way point holds its
// unit as a script value: `unit` answers nil once the unit is gone.
#pragma once

#include "script/script_bound.h"
#include "script/script_value.h"
#include "script/strings/id_string.h"
#include "utility/math/vector3.h"

#include <cstdint>
#include <deque>

namespace tvx {

class NavpointVector;
class Unit;

enum class NavpointKind : std::int32_t
{
    normal = 0,
    goal = 1,
    enter = 2,
};

class Navpoint : public script::ScriptBound<Navpoint>
{
  public:
    static constexpr std::uint32_t script_class_id = 0x3bfd0510;
    static constexpr const char* script_class_name = "Navpoint";
    static constexpr const char* script_signature_name = "Navpoint";

    Navpoint() = default;
    static void register_members(script::MemberTable& table);

    // Script members.
    script::ScriptValue unit_value();
    Navpoint* prev_point();
    Navpoint* next_point();
    Vector3 pos() { return position; }
    script::idstring group_name() { return group; }
    bool is_normal() { return kind == NavpointKind::normal; }
    bool is_goal() { return kind == NavpointKind::goal; }
    bool is_enter() { return kind == NavpointKind::enter; }
    void set_normal() { kind = NavpointKind::normal; }
    void set_goal() { kind = NavpointKind::goal; }
    void set_enter() { kind = NavpointKind::enter; }

    // The unit while it exists.
    Unit* live_unit() const;
    // Script ordering: unit (by creation), then the first unequal coordinate, then
    // the group index.
    bool compare(LibraryHelper* other) override;
    // Same unit object, exactly equal position, same group.
    bool same_place(const Navpoint& other) const;

    NavpointVector* owner = nullptr;
    script::ScriptValue unit;
    std::int32_t next = -1;
    std::int32_t prev = -1;
    Vector3 position;
    script::idstring group;
    NavpointKind kind = NavpointKind::normal;
};

class NavpointVector : public script::ScriptBound<NavpointVector>
{
  public:
    static constexpr std::uint32_t script_class_id = 0x7402ab5a;
    static constexpr const char* script_class_name = "NavpointVector";
    static constexpr const char* script_signature_name = "NavpointVector";
    static constexpr script::ScriptRelease script_release = script::ScriptRelease::when_owned;

    explicit NavpointVector(bool owned_by_scripts) : script_owned(owned_by_scripts) {}
    static void register_members(script::MemberTable& table);

    // Script members.
    void clear();
    Navpoint& add(Unit* unit, const Vector3& position, script::idstring group);
    void close_loop();
    int size() { return static_cast<int>(points.size()); }
    // Nil outside the list (the script member `get`).
    Navpoint* point_at(int index);
    Navpoint* back();
    bool contains(const Navpoint& point);
    NavpointVector* copy();
    // The way point whose segment to its successor passes nearest; way
    // points without a successor and zero-length segments never win.
    Navpoint* closest_segment(const Vector3& p);

    bool script_owned;
    // A deque: way points stay in place while the list grows, so script
    // references to them stay valid until `clear` or the list's end.
    std::deque<Navpoint> points;
    std::int32_t open_run_start = -1;
};

// The squared distance from p to the segment a-b in 32-bit floats; NaN for
// a zero-length segment.
float point_segment_distance_squared(const Vector3& p, const Vector3& a, const Vector3& b);

} // namespace tvx
