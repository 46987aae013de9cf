// The World's view-test members. Without the culling system every point is
// in view and nothing is occluded, as for a World without a view.
#include "script/static_member_set.h"
#include "world/systems/culling/culling_system.h"
#include "world/world.h"

namespace tvx {

void register_culling_members(script::MemberTable& table)
{
    using script::add_member;
    add_member(table, "set_in_view_options",
               [](World& world, float near_distance, float margin, float far_distance) {
                   if (CullingSystem* culling = world.system<CullingSystem>())
                       culling->set_in_view_options(near_distance, margin, far_distance);
               },
               {script::ScriptValue(15000.0f)});
    add_member(table, "in_view", [](World& world, const Vector3& position) {
        const CullingSystem* culling = world.system<CullingSystem>();
        return culling == nullptr || culling->in_view(position);
    });
    add_member(table, "occluded", [](World& world, const Vector3& position, float radius) {
        const CullingSystem* culling = world.system<CullingSystem>();
        return culling != nullptr && culling->occluded(position, radius);
    });
}

} // namespace tvx
