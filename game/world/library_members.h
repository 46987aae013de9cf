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

// Fills a table with the library's members and puts them into table right
// after the entry named after (at the end when after is empty or the table
// has no such entry). A name the table holds already is a programming
// error: std::logic_error "<who_adds> the member '<name>', which the
// <owner> has already".
void add_library_members(script::MemberTable& table, LibraryMembers members, const std::string& after,
                         const std::string& who_adds, const char* owner);

} // namespace tvx
