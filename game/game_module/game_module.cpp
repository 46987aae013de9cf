/*
 * Gathers script globals in the order they are added, then arranges a copy to follow a caller's
 * list of names.
 */
#include "game_module/game_module.h"

#include <algorithm>

namespace tvx {

void ScriptGlobals::add(std::string name, script::Library* library)
{
    entries_.push_back(Entry{std::move(name), library});
}

std::vector<ScriptGlobals::Entry> ScriptGlobals::in_order(const std::vector<std::string_view>& order) const
{
    std::vector<Entry> ordered;
    ordered.reserve(entries_.size());
    // The order must not repeat a name, or the entries of that name come out twice.
    for (std::string_view name : order)
        for (const Entry& entry : entries_)
            if (entry.name == name)
                ordered.push_back(entry);
    for (const Entry& entry : entries_)
        if (std::find(order.begin(), order.end(), std::string_view(entry.name)) == order.end())
            ordered.push_back(entry);
    return ordered;
}

} // namespace tvx
