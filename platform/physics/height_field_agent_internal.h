// The collision agent of height fields. Included by the layer's own .cpp
// files only (Bullet headers).
#pragma once

#include <BulletCollision/CollisionDispatch/btCollisionDispatcher.h>

#include <memory>

namespace plat::physics {

// Bodies touch a height field through spheres that stand for their shapes
// (a sphere's centre, a capsule's two end spheres, a box's and a hull's
// corners rounded by the convex radius, more points along a box's faces
// where they span cells): each sphere is held by the vertical separation
// from the surface below it. A body that sinks into the surface within a
// step, or falls below it, is pushed back up the surface normal rather
// than out through the nearest triangle side, so that bodies cannot tunnel
// through the field. Shapes of other kinds keep Bullet's own agent.
class HeightFieldAgents
{
  public:
    HeightFieldAgents();
    ~HeightFieldAgents();
    HeightFieldAgents(const HeightFieldAgents&) = delete;
    HeightFieldAgents& operator=(const HeightFieldAgents&) = delete;

    // Registers the agents with the dispatcher, which must not outlive them.
    void install(btCollisionDispatcher& dispatcher);

  private:
    struct Funcs;
    std::unique_ptr<Funcs> funcs_;
};

} // namespace plat::physics
