#pragma once
// Script members that a game library adds to a native class of the World
// layer (the World, the Unit): the library fills a table of its own, and
// its members join the class's table right after a member of the class, so
// that a class's table reads in the same order whichever libraries of the
// game put their members in. Tables sort themselves on their first lookup;
// nothing here looks members up, so a table just filled keeps its order.
#include "script/library.h"

#include <string>

namespace tvx {

// Appends a library's script members to a member table.
using LibraryMembers = void (*)(script::MemberTable& table);

// The first member name of added that table holds already, or the empty
// string when every name is new.
std::string first_member_clash(const script::MemberTable& table, const script::MemberTable& added);

// Puts the entries of added into table right after the entry named after;
// at the end when after is empty or the table has no such entry.
void insert_members_after(script::MemberTable& table, const script::MemberTable& added,
                          const std::string& after);

} // namespace tvx
