// The World's decal members. Without the decal system no decal type has a
// name: nothing is placed and the members answer the empty name.
#include "script/static_member_set.h"
#include "world/systems/decals/decal_system.h"
#include "world/world.h"

namespace tvx {

void register_decal_members(script::MemberTable& table)
{
    using script::add_member;
    using script::ScriptValueVector;
    add_member(table, "project_decal", [](World& world, const ScriptValueVector& args) {
        DecalSystem* decals = world.system<DecalSystem>();
        return decals ? decals->project_decal(args) : script::idstring();
    });
    add_member(table, "pick_decal_effect", [](World& world, const ScriptValueVector& args) {
        DecalSystem* decals = world.system<DecalSystem>();
        return decals ? decals->pick_decal_effect(args) : script::idstring();
    });
}

} // namespace tvx
