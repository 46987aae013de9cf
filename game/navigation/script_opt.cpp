/*
 * Binds the script member navpoint_vector, through which scripts obtain new, empty way-point
 * lists.
 */
#include "navigation/script_opt.h"

#include "script/member_factory.h"
#include "script/static_member_set.h"

namespace tvx {

void ScriptOpt::register_members(script::MemberTable& table)
{
    script::add_member(table, "navpoint_vector", &ScriptOpt::navpoint_vector);
}

} // namespace tvx
