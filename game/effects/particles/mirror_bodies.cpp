/*
 * Collects the bodies a finder's query meets by gathering broad phase candidates, dropping
 * disabled and refused ones, testing the rest exactly and passing them on through a distance
 * sorter.
 */
#include "effects/particles/mirror_bodies.h"

#include "physics/body_finder.h"
#include "physics/body_queries.h"
#include "physics/physic.h"

#include <vector>

namespace tvx {

void find_mirror_bodies(BodyFinder& finder, Collector<Body*>& out)
{
    if (finder.kind == BodyFinder::none)
        return;
    // The broad phase first: the exact tests below may use the physics
    // world freely.
    std::vector<Body*> met;
    finder.run(finder.physics_world(), [&met](Body* body) { met.push_back(body); });
    SortCollector<Body*> nearest_first(finder.position, &out);
    for (Body* body : met) {
        if (body == nullptr || !body->enabled())
            continue;
        if (body->unit() != nullptr && !body_finder_accepts_unit(finder, body->unit()))
            continue;
        // Without the intersect flag a body counts by its position alone, so a large body whose
        // centre lies outside is left out.
        const bool inside = finder.intersect ? finder.intersects(*body, finder.physics_world())
                                             : finder.contains(body->position(), 0.0f);
        if (inside)
            nearest_first.take(body);
    }
    nearest_first.finish();
}

} // namespace tvx
