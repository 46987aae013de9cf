// The World's constraint members, by constraint name. Without the
// constraint system no constraint has a name: the members do nothing or
// answer false.
#include "script/static_member_set.h"
#include "world/script_typed_value.h"
#include "world/systems/constraints/constraint_system.h"
#include "world/world.h"

namespace tvx {

// The lambdas capture nothing and look the system up in the World of each call, so the table holds
// no pointer to a particular World or system.
void register_constraint_members(script::MemberTable& table)
{
    using script::add_member;
    using script::idstring;
    // A null system makes the call a silent no-op, the same result a script gets for an unknown
    // name.
    add_member(table, "release_constraint", [](World& world, idstring name) {
        if (ConstraintSystem* constraints = world.system<ConstraintSystem>())
            constraints->release(name);
    });
    add_member(table, "disable_constraint", [](World& world, idstring name) {
        if (ConstraintSystem* constraints = world.system<ConstraintSystem>())
            constraints->disable(name);
    });
    // The script value arrives wrapped in a ScriptVariant; only its inner value is passed on,
    // unconverted, for the manager to interpret.
    add_member(table, "configure_constraint",
               [](World& world, idstring name, idstring parameter, ScriptVariant value) {
                   if (ConstraintSystem* constraints = world.system<ConstraintSystem>())
                       constraints->configure(name, parameter, value.value);
               });
    add_member(table, "enable_constraint", [](World& world, idstring name) {
        if (ConstraintSystem* constraints = world.system<ConstraintSystem>())
            constraints->enable(name);
    });
    // Asks only whether the name is registered, so a disabled constraint still answers true.
    add_member(table, "has_constraint", [](World& world, idstring name) {
        const ConstraintSystem* constraints = world.system<ConstraintSystem>();
        return constraints != nullptr && constraints->has_constraint(name);
    });
    // Stricter than has_constraint: the name must be known, a manager must exist, and the manager
    // must report the slot as enabled.
    add_member(table, "is_constraint_enabled", [](World& world, idstring name) {
        const ConstraintSystem* constraints = world.system<ConstraintSystem>();
        return constraints != nullptr && constraints->is_enabled(name);
    });
}

} // namespace tvx
