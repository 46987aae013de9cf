// Debug drawing of physics objects and their oriented bounds.
//
// Collision shapes are drawn as lines (engine units) into a line object:
// the physics debug lines the application installs, or one given directly.
// Bodies draw in a colour that tells their state: grey outside a world,
// white when fixed, green when keyframed and awake, yellow when awake,
// half-transparent teal asleep; phantoms draw in blue.
#pragma once

#include "utility/math/matrix4.h"
#include "utility/math/vector3.h"

#include <cstdint>

namespace plat::physics {
class Shape;
}

namespace tvx {

class Body;
class DebugLines;
class Phantom;
class Physic;
class PhysicDescription;

namespace physic_debug_colours {
constexpr std::uint32_t outside_world = 0xff808080u;
constexpr std::uint32_t fixed = 0xffffffffu;
constexpr std::uint32_t keyframed_active = 0xff00ff00u;
constexpr std::uint32_t active = 0xffffff00u;
constexpr std::uint32_t asleep = 0x80008080u;
constexpr std::uint32_t phantom = 0xff0000ffu;
} // namespace physic_debug_colours

// Where draw_shape and draw_debug draw; null (the default) draws nothing.
void set_physics_debug_lines(DebugLines* lines);
DebugLines* physics_debug_lines();

// One kit shape at an engine matrix (rows: axes, then the translation).
void draw_kit_shape(const plat::physics::Shape& shape, const Matrix4& matrix, std::uint32_t colour,
                    DebugLines& lines);
// Every shape of a description, the matrix's axes made orthonormal first.
void draw_description_shapes(PhysicDescription& description, const Matrix4& matrix, std::uint32_t colour,
                             DebugLines& lines);

// The colour of a body's state.
std::uint32_t body_debug_colour(const Body& body);
// The object's description's shapes at its current place (a phantom only
// while in a world); nothing without a description.
void draw_shape(const Physic& physic, std::uint32_t colour, DebugLines& lines);
void draw_shape(const Physic& physic, std::uint32_t colour);
// draw_shape in the colour of the object's state. No debug switch of the
// game draws every body this way: the switches draw shapes in their own
// colours (show_raycast draws what a ray hits in red through draw_shape),
// and scripts outline a physics object with Application.draw.
void draw_debug(const Physic& physic, DebugLines& lines);
void draw_debug(const Physic& physic);

struct OrientedBox
{
    Vector3 centre;
    Vector3 axes[3];
    float half_extents[3] = {0.0f, 0.0f, 0.0f};
};

// The object's shape box in its own space, placed at its transform.
OrientedBox bounding_box(const Physic& physic);

} // namespace tvx
