#pragma once
// What the physics effects' "volume" and "area" variables read of a body:
// the volume and the surface area of its collision shape, in engine units
// (a physics metre is 100 engine units). Lists, transforms and welders add
// up their children; a box, hull or mesh counts without its convex radius;
// a triangle counts both faces; height fields and empty shapes count 0.
namespace plat::physics {
class Shape;
}

namespace tvx::physics_effects {

// Cubic engine units.
float shape_volume(const plat::physics::Shape& shape);
// Square engine units.
float shape_area(const plat::physics::Shape& shape);

} // namespace tvx::physics_effects
