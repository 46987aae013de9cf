/*
 * Turns debug drawing into data that a test can inspect. Drawing code handed the recorder through
 * its DebugLines base appends one flat record a call to `shapes`, in call order, and the test then
 * reads that list directly or through the filtering helpers. Separately, a scoped object installs
 * a lookup that answers switch names from its own map, so a test decides which drawing is on
 * before running the code. The two halves share no state; a test sets the switches, runs the
 * drawing, then looks at the shapes.
 */
#pragma once
// Debug drawing under test: a DebugLines that records every call with its
// parameters, and the settings switches ("show_water" and the like) served
// from a map for as long as the object lives.
#include "scene/debug_lines.h"
#include "scene/debug_switches.h"

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace debug_switch_test {

// One record serves every kind of shape, so a field's meaning depends on `kind`, and what a shape
// lacks stays at its default. The `push_back` calls below fill it by position: changing the order
// of the fields means changing each of those calls.
struct DrawnShape
{
    std::string kind; // "line", "sphere", "cylinder", "capsule", "hemisphere", ...
    tvx::Vector3 a;   // from, centre or point
    tvx::Vector3 b;   // to or axis
    // Also holds the size of a "plane"; 0 for "line" and "arc".
    float radius = 0.0f;
    std::uint32_t colour = 0;
    // The whole-number parameters in the order of the call: a cylinder with 12 segments, 3 rings
    // and 4 lines gives {12, 3, 4}, a line gives an empty list.
    std::vector<std::int32_t> counts;
};

class RecordingDebugLines : public tvx::DebugLines
{
  public:
    void add_line(const tvx::Vector3& from, const tvx::Vector3& to, std::uint32_t colour) override
    {
        shapes.push_back({"line", from, to, 0.0f, colour, {}});
    }
    void add_circle(const tvx::Vector3& centre, float radius, std::int32_t segments, std::uint32_t colour,
                    const tvx::Vector3& normal) override
    {
        shapes.push_back({"circle", centre, normal, radius, colour, {segments}});
    }
    // The unnamed float and the last vector are not recorded, so a test cannot check them; `b`
    // holds the start point.
    void add_arc(const tvx::Vector3& centre, const tvx::Vector3& start, float, std::int32_t segments,
                 std::uint32_t colour, const tvx::Vector3&) override
    {
        shapes.push_back({"arc", centre, start, 0.0f, colour, {segments}});
    }
    void add_plane(const tvx::Vector3& point, const tvx::Vector3& normal, float size, std::uint32_t colour,
                   std::int32_t divisions) override
    {
        shapes.push_back({"plane", point, normal, size, colour, {divisions}});
    }
    void add_sphere(const tvx::Vector3& centre, float radius, std::uint32_t colour, std::int32_t segments,
                    std::int32_t rings) override
    {
        shapes.push_back({"sphere", centre, {}, radius, colour, {segments, rings}});
    }
    void add_hemisphere(const tvx::Vector3& centre, float radius, const tvx::Vector3& axis,
                        std::uint32_t colour, std::int32_t segments, std::int32_t rings) override
    {
        shapes.push_back({"hemisphere", centre, axis, radius, colour, {segments, rings}});
    }
    void add_cylinder(const tvx::Vector3& from, const tvx::Vector3& to, float radius, std::uint32_t colour,
                      std::int32_t segments, std::int32_t rings, std::int32_t lines) override
    {
        shapes.push_back({"cylinder", from, to, radius, colour, {segments, rings, lines}});
    }
    void add_cone(const tvx::Vector3& apex, const tvx::Vector3& base, float radius, std::uint32_t colour,
                  std::int32_t segments, std::int32_t lines) override
    {
        shapes.push_back({"cone", apex, base, radius, colour, {segments, lines}});
    }
    void add_capsule(const tvx::Vector3& point, float radius, const tvx::Vector3& axis, std::uint32_t colour,
                     std::int32_t segments, std::int32_t rings) override
    {
        shapes.push_back({"capsule", point, axis, radius, colour, {segments, rings}});
    }
    // Drops the record as well, so shapes must be read before the code under test clears its
    // lines.
    void clear() override { shapes.clear(); }

    // Answers copies in drawing order, which stay valid when `shapes` grows or is cleared later.
    std::vector<DrawnShape> of_kind(const std::string& kind) const
    {
        std::vector<DrawnShape> found;
        for (const DrawnShape& s : shapes)
            if (s.kind == kind)
                found.push_back(s);
        return found;
    }
    std::size_t count(const std::string& kind, std::uint32_t colour) const
    {
        std::size_t n = 0;
        // The conditional binds more loosely than `&&`, so a shape adds 1 only when both kind and
        // colour match.
        for (const DrawnShape& s : shapes)
            n += s.kind == kind && s.colour == colour ? 1 : 0;
        return n;
    }

    std::vector<DrawnShape> shapes;
};

// Serves the settings switches from `values` (a name not in the map has no
// boolean) until destroyed.
class ScopedSettingsSwitches
{
  public:
    // The lookup keeps a pointer to this object and reads `values` at each call, so a test may
    // change a switch after construction and the next lookup sees it.
    explicit ScopedSettingsSwitches(std::map<std::string, bool> initial = {}) : values(std::move(initial))
    {
        tvx::set_settings_switch_lookup([this](const std::string& name) -> const bool* {
            const auto found = values.find(name);
            // Null tells "no such switch" apart from a switch that is false. The pointer leads
            // into the map and holds until that entry is erased.
            return found != values.end() ? &found->second : nullptr;
        });
    }
    // Installs an empty lookup, not the one that was there before, so keep one of these alive at a
    // time.
    ~ScopedSettingsSwitches() { tvx::set_settings_switch_lookup({}); }
    // A copy would leave the installed lookup pointing at the first object, and its destructor
    // would remove the lookup early.
    ScopedSettingsSwitches(const ScopedSettingsSwitches&) = delete;
    ScopedSettingsSwitches& operator=(const ScopedSettingsSwitches&) = delete;

    std::map<std::string, bool> values;
};

} // namespace debug_switch_test
