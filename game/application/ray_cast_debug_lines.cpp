/*
 * Answers each debug-drawing query by fetching the global block anew and reading one named boolean
 * from it.
 */
#include "application/ray_cast_debug_lines.h"

#include "world/stats_blocks/stats_block.h"

namespace tvx {

// Without a getter, or while it returns null, the switch counts as off.
bool ApplicationRayCastLines::switch_on(const char* name) const
{
    const StatsBlock* global = global_ ? global_() : nullptr;
    if (global == nullptr)
        return false;
    return global->get_bool_by_name(script::idstring(name));
}

bool ApplicationRayCastLines::show_raycast() const
{
    return switch_on("show_raycast");
}

bool ApplicationRayCastLines::show_ballistics() const
{
    return switch_on("show_ballistics");
}

bool ApplicationRayCastLines::show_collision_mover() const
{
    return switch_on("show_collision_mover");
}

} // namespace tvx
