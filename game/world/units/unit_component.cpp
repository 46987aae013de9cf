/*
 * Gives each kind of component a small process-wide index and uses it as the slot number in every
 * unit's component array. It also keeps the process-wide list of script members that libraries add
 * to the Unit, applying each set to the Unit's own table at once and keeping it for tables filled
 * later.
 */
#include "world/units/unit_component.h"

#include "script/static_member_set.h"
#include "world/units/unit.h"

#include <algorithm>
#include <set>
#include <stdexcept>
#include <utility>

namespace tvx {

UnitComponentKey UnitComponentKey::of(const std::string& kind)
{
    if (kind.empty())
        throw std::logic_error("a unit component kind needs a name");
    static std::vector<std::string> kinds;
    // The key is the position in this list, and entries are never removed or reordered, so keys
    // stay valid. The first kind gets 0, the second 1, and asking for the first again gives 0.
    const auto found = std::find(kinds.begin(), kinds.end(), kind);
    if (found != kinds.end())
        return UnitComponentKey(static_cast<std::uint32_t>(found - kinds.begin()));
    kinds.push_back(kind);
    return UnitComponentKey(static_cast<std::uint32_t>(kinds.size() - 1));
}

void UnitComponents::set(UnitComponentKey key, std::unique_ptr<UnitComponent> component)
{
    // Slots grow only for a real component: key 3 on an array of one resizes it to four, leaving
    // slots 1 and 2 null. Removing from beyond the end does nothing.
    if (key.index() >= held_.size()) {
        if (component == nullptr)
            return;
        held_.resize(key.index() + 1);
    }
    // The old component goes before the new one takes its place, so that
    // nothing sees both.
    held_[key.index()].reset();
    held_[key.index()] = std::move(component);
}

void UnitComponents::clear()
{
    while (!held_.empty()) {
        held_.back().reset();
        held_.pop_back();
    }
}

std::size_t UnitComponents::count() const
{
    // Null slots left by growth or removal are not counted, so this can be less than the array's
    // size.
    return static_cast<std::size_t>(
        std::count_if(held_.begin(), held_.end(), [](const auto& held) { return held != nullptr; }));
}

namespace {

struct InstalledUnitMembers
{
    std::string kind;
    LibraryMembers members = nullptr;
    std::string after;
};

std::vector<InstalledUnitMembers>& installed_unit_members()
{
    static std::vector<InstalledUnitMembers> installed;
    return installed;
}

void add_unit_members_to(script::MemberTable& table, const InstalledUnitMembers& set)
{
    add_library_members(table, set.members, set.after, "unit members '" + set.kind + "' add", "Unit");
}

} // namespace

void install_unit_members(const std::string& kind, LibraryMembers members, const std::string& after)
{
    if (kind.empty() || members == nullptr)
        throw std::logic_error("unit members need a kind and their members");
    auto& installed = installed_unit_members();
    if (std::any_of(installed.begin(), installed.end(),
                    [&](const InstalledUnitMembers& set) { return set.kind == kind; }))
        return;
    const InstalledUnitMembers set{kind, members, after};
    // Recorded only after the table took the members: if adding throws, the kind is not marked as
    // installed.
    add_unit_members_to(*script::StaticMemberSet<Unit>::member_table(), set);
    installed.push_back(set);
}

void add_installed_unit_members(script::MemberTable& table)
{
    // Members installed at the end are the library's extras, not part of
    // the built-in order.
    for (const InstalledUnitMembers& set : installed_unit_members())
        if (!set.after.empty())
            add_unit_members_to(table, set);
}

} // namespace tvx
