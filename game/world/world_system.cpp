#include "world/world_system.h"

#include "world/world.h"

#include <algorithm>
#include <set>
#include <stdexcept>
#include <utility>

namespace tvx {

namespace {

struct InstalledWorldMembers
{
    std::string kind;
    WorldSystemRegistry::Members members = nullptr;
    std::string after;
};

// The member sets installed in this process, for tables of the World filled
// after their installing.
std::vector<InstalledWorldMembers>& installed_world_members()
{
    static std::vector<InstalledWorldMembers> installed;
    return installed;
}

} // namespace

void WorldSystemRegistry::install(std::string name, Factory factory, Members members,
                                  std::string members_after)
{
    if (name.empty())
        throw std::logic_error("a world system kind needs a name");
    if (!factory)
        throw std::logic_error("world system '" + name + "' has no factory");
    if (has(name))
        throw std::logic_error("world system '" + name + "' is installed twice");
    if (members != nullptr) {
        add_world_system_members(*script::StaticMemberSet<World>::member_table(), name, members,
                                 members_after);
        auto& installed = installed_world_members();
        const bool known = std::any_of(installed.begin(), installed.end(),
                                       [&](const InstalledWorldMembers& set) { return set.kind == name; });
        if (!known)
            installed.push_back({name, members, members_after});
    }
    kinds_.push_back(Kind{std::move(name), std::move(factory), members, std::move(members_after)});
}

bool WorldSystemRegistry::has(const std::string& name) const
{
    for (const Kind& kind : kinds_)
        if (kind.name == name)
            return true;
    return false;
}

void add_world_system_members(script::MemberTable& table, const std::string& kind,
                              WorldSystemRegistry::Members members, const std::string& after)
{
    // Member tables live as long as the process; a kind installed again (a
    // second application in one process) finds its members in place.
    static std::set<std::pair<const script::MemberTable*, std::string>> done;
    if (members == nullptr || done.count({&table, kind}) != 0)
        return;
    add_library_members(table, members, after, "world system '" + kind + "' adds", "World");
    done.insert({&table, kind});
}

void add_installed_world_system_members(script::MemberTable& table)
{
    // Members installed at the end are the system's extras, not part of the
    // World's own order.
    for (const InstalledWorldMembers& set : installed_world_members())
        if (!set.after.empty())
            add_world_system_members(table, set.kind, set.members, set.after);
}

} // namespace tvx
