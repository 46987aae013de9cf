// Bullet query callbacks of the layer that see only the objects a query
// accepts. Included by the layer's own .cpp files only (Bullet headers).
#pragma once

#include "platform/physics/dynamics_world.h"
#include "platform/physics/world_queries.h"

#include <btBulletCollisionCommon.h>

namespace plat::physics {

template <class BulletCallback>
class AcceptedObjectsCallback : public BulletCallback
{
  public:
    explicit AcceptedObjectsCallback(RayQuery& filter) : filter_(filter) {}

    bool needsCollision(btBroadphaseProxy* proxy) const override
    {
        const auto* object = static_cast<const btCollisionObject*>(proxy->m_clientObject);
        WorldObject* mine = WorldObject::from_bullet(object);
        return mine != nullptr && filter_.accepts(*mine);
    }

  protected:
    RayQuery& filter_;
};

} // namespace plat::physics
