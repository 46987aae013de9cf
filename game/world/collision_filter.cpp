/*
 * Decides whether two world objects may meet. A pair of bodies is settled by the bodies
 * themselves; any other pair is first arranged so that p is the phantom whose kind decides and o
 * is its partner. CollisionQueryPhantom sends its casts through the same test, using a phantom it
 * owns.
 */
#include "world/collision_filter.h"

#include "physics/body_template.h"
#include "physics/physic.h"
#include "world/units/unit_mover.h"

namespace tvx {

namespace {

constexpr std::uint32_t collision_filter_default_info = wheel_ray_filter_info;

bool collision_filter_body_has(const Body* body, std::uint32_t flag)
{
    return body && body->body_template().has(flag);
}

} // namespace

bool CollisionFilter::can_collide(const plat::physics::WorldObject& a, const plat::physics::WorldObject& b)
{
    if (!a.is_phantom() && !b.is_phantom()) {
        const Body* body_a = body_of(a);
        const Body* body_b = body_of(b);
        // An object without a Body meets nothing here, and only the first body is asked.
        return body_a && body_b && body_a->can_collide_with(*body_b);
    }
    const plat::physics::WorldObject* p = &a;
    const plat::physics::WorldObject* o = &b;
    if (a.is_phantom() && b.is_phantom()) {
        const int ka = a.properties.phantom_kind;
        // Between two phantoms a decides if its kind is listed; otherwise b does, whatever its own
        // kind. Kinds 5 and 1 in that order are swapped, so kind 1 decides.
        if (!(ka == 1 || ka == 3 || ka == 4 || ka == 7)) {
            p = &b;
            o = &a;
        }
    } else if (!a.is_phantom()) {
        p = &b;
        o = &a;
    }
    // Null for a phantom partner, which makes kinds 3 to 7 below reject other phantoms without a
    // test of their own.
    const Body* other_body = o->is_phantom() ? nullptr : body_of(*o);
    switch (p->properties.phantom_kind) {
    case 1: {
        if (other_body && other_body->phantom_exempt)
            return false;
        if (!o->is_phantom())
            return true;
        const auto* other_phantom = static_cast<const Phantom*>(o->properties.phantom);
        return o->properties.phantom_kind == 2 && (!other_phantom || !other_phantom->phantom_exempt);
    }
    case 3: {
        if (!collision_filter_body_has(other_body, body_flags::collides_with_mover))
            return false;
        // The phantom's mover (a Mover) passes the bodies of its own unit.
        const Unit* mover_unit =
            p->properties.mover ? static_cast<const Mover*>(p->properties.mover)->unit() : nullptr;
        // The null test matters: without it a mover that has no unit would pass through bodies
        // that have no unit either.
        return mover_unit == nullptr || other_body->unit() != mover_unit;
    }
    case 4:
        return collision_filter_body_has(other_body, body_flags::pushed_by_mover);
    case 5:
        return other_body && other_body != p->properties.ignored_body;
    case 6:
        return other_body != nullptr;
    case 7:
        return collision_filter_body_has(other_body, body_flags::collides_with_wheels);
    default:
        // Kinds without a case of their own meet everything, phantoms included, unless they carry
        // the wheel ray word, which narrows them to bodies that collide with wheels.
        if (p->filter_info != collision_filter_default_info)
            return true;
        return collision_filter_body_has(other_body, body_flags::collides_with_wheels);
    }
}

CollisionQueryPhantom::CollisionQueryPhantom(int kind, Mover* mover, std::uint32_t filter_info)
    : phantom_(
          std::make_unique<plat::physics::Phantom>(nullptr, plat::physics::Vec3{}, plat::physics::Quat{}))
{
    phantom_->properties.phantom_kind = kind;
    phantom_->properties.mover = mover;
    phantom_->filter_info = filter_info;
}

CollisionQueryPhantom::~CollisionQueryPhantom() = default;

bool CollisionQueryPhantom::accepts(const plat::physics::WorldObject& object) const
{
    CollisionFilter filter;
    // The query phantom goes first, which counts when the object is a phantom too: if both kinds
    // are listed, the query's kind decides.
    return filter.can_collide(*phantom_, object);
}

const plat::physics::WorldObject& CollisionQueryPhantom::object() const
{
    return *phantom_;
}

} // namespace tvx
