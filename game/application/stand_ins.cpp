#include "application/stand_ins.h"

#include "render/atom_batcher.h"

namespace tvx {

tvx::script::MemberTable* StandInScriptObject::member_set()
{
    // One empty table shared by every stand-in; never freed.
    static tvx::script::MemberTable* const table = new tvx::script::MemberTable(0);
    return table;
}

} // namespace tvx
