// The body finder: a region of the world (a sphere, a cone, a cylinder, a
// capsule, an axis-aligned box, the bounding volume of an object, or
// everywhere) with a slot mask, an ignored unit and the intersect option.
// It answers the exact point test of its shape, the coarse box the physics
// world's broad phase is asked for, the bodies whose boxes meet that box,
// and the exact overlap of a body with the shape.
//
// Contract:
// - Positions and radii are engine units; the physics world works in
//   physics units (x 0.01).
// - A finder of kind none finds nothing; an object whose bounding volume
//   has neither a box nor a sphere makes a query that finds nothing.
// - Runs hand the bodies to the caller's function in creation order; a
//   function may start another query.
#pragma once

#include "physics/slot_mask.h"
#include "platform/physics/physics_shape.h"
#include "utility/math/matrix4.h"
#include "utility/math/vector3.h"
#include "scene/object3d.h"

#include <cstdint>
#include <functional>

namespace plat::physics {
class DynamicsWorld;
class Shape;
} // namespace plat::physics

namespace tvx {

class Body;
class DebugLines;
class SphereCaster;
class Unit;

class BodyFinder
{
  public:
    enum Kind : std::int32_t
    {
        none = 0,
        sphere = 1,
        cone = 2,
        box = 3,
        bounding_volume = 4,
        touching_sphere = 5,
        capsule = 6,
        cylinder = 7,
        broad_sphere = 8,
        all = 9,
    };

    BodyFinder() = default;
    ~BodyFinder();
    BodyFinder(const BodyFinder&) = delete;
    BodyFinder& operator=(const BodyFinder&) = delete;

    // The sphere kinds (sphere, touching sphere, broad sphere).
    void set_sphere(const Vector3& centre, float r, Kind sphere_kind = sphere);
    void set_cone(const Vector3& apex, const Vector3& base_centre, float base_radius);
    void set_cylinder(const Vector3& a, const Vector3& b, float r);
    void set_capsule(const Vector3& a, const Vector3& b, float r);
    void set_box(const Vector3& minimum, const Vector3& maximum);
    void set_object(const Object3D& object);
    void set_all() { kind = all; }

    // The exact point test; only the touching sphere uses the extra radius.
    bool contains(const Vector3& p, float extra_radius) const;
    // The coarse box (engine units); false when there is none to ask for
    // (kind none and all, an object without volumes).
    bool coarse_box(Vector3& minimum, Vector3& maximum) const;
    // The exact overlap of the body with the shape, in the physics world.
    bool intersects(const Body& body, const plat::physics::DynamicsWorld* world);
    // Every body whose broad-phase box meets the coarse box, in creation
    // order (kind all: every body that is not fixed, the active ones first).
    void run(const plat::physics::DynamicsWorld* world, const std::function<void(Body*)>& add) const;

    // The ray-cast service searched through (its physics world and unit
    // slot test), handed by the finder's maker; unset, nothing is found.
    SphereCaster* caster = nullptr;
    // The caster's physics world; null without a caster.
    plat::physics::DynamicsWorld* physics_world() const;
    // Whether the caster's slot test lets the unit pass (every unit does
    // without a caster).
    bool unit_in_slot_mask(const Unit* unit) const;

    SlotMask slot_mask = SlotMask::all();
    Unit* ignored_unit = nullptr;
    Kind kind = none;
    Vector3 position;
    float radius = 0.0f;
    Vector3 end;
    Vector3 box_max{-1.0f, -1.0f, -1.0f};
    Vector3 box_min{1.0f, 1.0f, 1.0f};
    BoundingVolume volume;
    float radius_squared = 0.0f;
    Vector3 axis;
    float length_squared = 0.0f;
    Matrix4 world_matrix;
    Matrix4 inverse_world_matrix;
    bool intersect = false;
    bool disabled = false;
    // Native callers only: unit queries from bodies ask the broad phase for
    // bodies instead of walking the units of the masked slots.
    bool units_by_bodies = false;

  private:
    void set_axis();
    // The query shape of the intersect test: built once; pass-all and
    // fail-all kinds build none.
    enum class Probe
    {
        unbuilt,
        shape,
        pass_all,
        fail_all,
    };
    void build_probe();
    Probe probe_ = Probe::unbuilt;
    plat::physics::Shape* probe_shape_ = nullptr;
    plat::physics::Vec3 probe_translation_;
};

// The twelve edges of a box given in physics units, drawn in engine units.
void draw_physics_box(const plat::physics::Vec3& minimum, const plat::physics::Vec3& maximum,
                      std::uint32_t colour, DebugLines& lines);

} // namespace tvx
