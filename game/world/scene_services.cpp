/*
 * Keeps named model locks, and five shared debug-line places that a DebugLineSwap overrides for
 * its lifetime and then restores, so nested swaps must end in reverse order.
 */
#include "world/scene_services.h"

#include <algorithm>

namespace tvx {

void ModelLocker::create_lock(script::idstring name, std::vector<Model*> models, bool flag, float lower,
                              float upper)
{
    // Replaces an existing lock of this name whole; the new one starts enabled.
    locks[name] = Lock{std::move(models), flag, lower, upper, true};
}

void ModelLocker::set_enabled(script::idstring name, bool enabled)
{
    auto found = locks.find(name);
    if (found != locks.end())
        found->second.enabled = enabled;
}

LineObject3D** debug_line_places()
{
    static LineObject3D* places[5] = {};
    return places;
}

DebugLineSwap::DebugLineSwap(LineObject3D* const (&lines)[4])
{
    LineObject3D** places = debug_line_places();
    std::copy(places, places + 5, remembered_);
    // The swap leaves place 3 alone: the fourth line goes to place 4.
    const int targets[4] = {0, 1, 2, 4};
    for (int i = 0; i < 4; ++i)
        if (lines[i] != nullptr)
            places[targets[i]] = lines[i];
}

DebugLineSwap::~DebugLineSwap()
{
    std::copy(remembered_, remembered_ + 5, debug_line_places());
}

} // namespace tvx
