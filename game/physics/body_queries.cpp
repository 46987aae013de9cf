/*
 * Runs a body finder's candidates through a chain of collectors and delivers the accepted bodies,
 * optionally sorted by distance, and finds phantoms at a point. Items flow through take, and
 * finish then closes the chain; sorting depends on it, since the sorter holds everything until
 * then.
 */
#include "physics/body_queries.h"

#include "physics/physic.h"
#include "physics/ray_cast.h"
#include "platform/physics/world_queries.h"

namespace tvx {

Vector3 sort_position(Body* body)
{
    return body->position();
}

bool body_finder_accepts_unit(const BodyFinder& finder, const Unit* unit)
{
    return unit != finder.ignored_unit && finder.unit_in_slot_mask(unit);
}

void BodyFinderBodyCollector::take(Body* const& body)
{
    if (body == nullptr || !body->enabled() || body->unit() == nullptr)
        return;
    if (!body_finder_accepts_unit(finder_, body->unit()))
        return;
    // The unit rules above come first because they are cheaper than a shape overlap. Without the
    // intersect option only the body's position counts, not its extent.
    const bool inside = finder_.intersect ? finder_.intersects(*body, finder_.physics_world())
                                          : finder_.contains(body->position(), 0.0f);
    if (inside)
        pass_on(body);
}

void IgnorePhantomUnitCollector::take(Phantom* const& phantom)
{
    // The null check on ignored_ matters: without it, phantoms that have no unit would be dropped
    // when nothing is ignored.
    if (phantom != nullptr && (ignored_ == nullptr || phantom->unit() != ignored_))
        pass_on(phantom);
}

void find_bodies(BodyFinder& finder, Collector<Body*>& out)
{
    if (finder.kind == BodyFinder::none)
        return;
    BodyFinderBodyCollector filter(finder, &out);
    // run collects before it hands out, so the filter's exact tests may use
    // the physics world freely.
    finder.run(finder.physics_world(), [&filter](Body* body) { filter.take(body); });
    filter.finish();
}

void find_bodies_sorted(BodyFinder& finder, Collector<Body*>& out)
{
    if (finder.kind == BodyFinder::none)
        return;
    // Setting a box, an object or everywhere does not write position, so the caller must assign it
    // for a meaningful order.
    SortCollector<Body*> sorter(finder.position, &out);
    find_bodies(finder, sorter);
}

void find_phantoms(const plat::physics::DynamicsWorld* world, const Vector3& position,
                   Collector<Phantom*>& out)
{
    if (world != nullptr) {
        const plat::physics::Vec3 p = to_physics_vector(position);
        // Passing the same point as both corners makes a box of zero size.
        for (plat::physics::WorldObject* object : plat::physics::objects_in_box(world, p, p))
            if (auto* phantom = dynamic_cast<Phantom*>(physic_of(*object)))
                out.take(phantom);
    }
    out.finish();
}

} // namespace tvx
