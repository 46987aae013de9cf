#include "world/world_system.h"

#include "world/world.h"

#include <set>
#include <stdexcept>
#include <utility>

namespace tvx {

void WorldSystemRegistry::install(std::string name, Factory factory, Members members)
{
    if (name.empty())
        throw std::logic_error("a world system kind needs a name");
    if (!factory)
        throw std::logic_error("world system '" + name + "' has no factory");
    if (has(name))
        throw std::logic_error("world system '" + name + "' is installed twice");
    if (members != nullptr)
        add_world_system_members(*script::StaticMemberSet<World>::member_table(), name, members);
    kinds_.push_back(Kind{std::move(name), std::move(factory), members});
}

bool WorldSystemRegistry::has(const std::string& name) const
{
    for (const Kind& kind : kinds_)
        if (kind.name == name)
            return true;
    return false;
}

void add_world_system_members(script::MemberTable& table, const std::string& kind,
                              WorldSystemRegistry::Members members)
{
    // Member tables live as long as the process; a kind installed again (a
    // second application in one process) finds its members in place.
    static std::set<std::pair<const script::MemberTable*, std::string>> done;
    if (members == nullptr || done.count({&table, kind}) != 0)
        return;
    script::MemberTable added(0);
    members(added);
    for (const auto& entry : added.entries)
        if (table.find(entry.key) >= 0)
            throw std::logic_error("world system '" + kind + "' adds the member '" +
                                   script::idstring::from_index(entry.key).str() +
                                   "', which the World has already");
    for (const auto& entry : added.entries)
        table.push_back(entry.key, entry.value);
    done.insert({&table, kind});
}

} // namespace tvx
