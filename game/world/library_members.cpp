/*
 * Merges a library's script members into an existing class table. The library fills a temporary
 * table, its keys are checked against the target, and only then are the entries inserted as one
 * block, in the order they were added.
 */
#include "world/library_members.h"

#include <algorithm>
#include <stdexcept>

namespace tvx {

namespace {

bool library_members_holds(const script::MemberTable& table, std::uint32_t key)
{
    return std::any_of(table.entries.begin(), table.entries.end(),
                       [key](const auto& entry) { return entry.key == key; });
}

std::string first_member_clash(const script::MemberTable& table, const script::MemberTable& added)
{
    for (const auto& entry : added.entries)
        if (library_members_holds(table, entry.key))
            return script::idstring::from_index(entry.key).str();
    return {};
}

void insert_members_after(script::MemberTable& table, const script::MemberTable& added,
                          const std::string& after)
{
    auto at = table.entries.end();
    if (!after.empty()) {
        const std::uint32_t key = script::idstring(after).index();
        const auto anchor = std::find_if(table.entries.begin(), table.entries.end(),
                                         [key](const auto& entry) { return entry.key == key; });
        // With entries A, C and after naming A, an added B gives A, B, C. An unknown name leaves
        // the insertion point at the end.
        if (anchor != table.entries.end())
            at = anchor + 1;
    }
    table.entries.insert(at, added.entries.begin(), added.entries.end());
    // Inserting shifts the later entries, so an index built before no longer matches.
    table.index_valid = false;
}

} // namespace

void add_library_members(script::MemberTable& table, LibraryMembers members, const std::string& after,
                         const std::string& who_adds, const char* owner)
{
    script::MemberTable added(0);
    members(added);
    // Checked before the insertion, so a clash throws with the class's table unchanged.
    if (const std::string clash = first_member_clash(table, added); !clash.empty())
        throw std::logic_error(who_adds + " the member '" + clash + "', which the " + owner + " has already");
    insert_members_after(table, added, after);
}

} // namespace tvx
