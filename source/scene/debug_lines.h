#pragma once
// Debug drawing: coloured line segments, and shapes made of them, that game
// code adds for the renderer to draw with the frame. The renderer's line
// objects take them; code below the renderer (sound, physics) draws through
// this interface alone. Lines stay until clear(); shapes that would have no
// size or no subdivisions draw nothing.

#include "utility/math/vector3.h"

#include <cstdint>

namespace tvx {

class DebugLines
{
  public:
    virtual ~DebugLines() = default;

    virtual void add_line(const Vector3& from, const Vector3& to, std::uint32_t colour) = 0;
    virtual void add_circle(const Vector3& centre, float radius, std::int32_t segments, std::uint32_t colour,
                            const Vector3& normal) = 0;
    virtual void add_arc(const Vector3& centre, const Vector3& start, float angle, std::int32_t segments,
                         std::uint32_t colour, const Vector3& axis) = 0;
    virtual void add_plane(const Vector3& point, const Vector3& normal, float size, std::uint32_t colour,
                           std::int32_t divisions) = 0;
    virtual void add_sphere(const Vector3& centre, float radius, std::uint32_t colour, std::int32_t segments,
                            std::int32_t rings) = 0;
    virtual void add_hemisphere(const Vector3& centre, float radius, const Vector3& axis,
                                std::uint32_t colour, std::int32_t segments, std::int32_t rings) = 0;
    virtual void add_cylinder(const Vector3& from, const Vector3& to, float radius, std::uint32_t colour,
                              std::int32_t segments, std::int32_t rings, std::int32_t lines) = 0;
    virtual void add_cone(const Vector3& apex, const Vector3& base, float radius, std::uint32_t colour,
                          std::int32_t segments, std::int32_t lines) = 0;
    // A capsule's end cap: the half sphere at point that bulges towards the
    // axis.
    virtual void add_capsule(const Vector3& point, float radius, const Vector3& axis, std::uint32_t colour,
                             std::int32_t segments, std::int32_t rings)
    {
        add_hemisphere(point, radius, -axis, colour, segments, rings);
    }
    // Removes every line added so far.
    virtual void clear() = 0;
};

// The renderer's shared debug-line targets, by index below
// debug_line_target_count (0 is the one game code draws into); null for
// another index, and before the renderer offered them.
inline constexpr std::uint32_t debug_line_target_count = 5;
DebugLines* debug_lines(std::uint32_t index);
// Offers (or with null withdraws) a shared target; another index is ignored.
void set_debug_lines(std::uint32_t index, DebugLines* lines);

} // namespace tvx
