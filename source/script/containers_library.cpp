/*
 * Lets scripts create containers by name: register_members ties each name to a method, and each
 * method hands the script a newly allocated object as a bare pointer, built from the call's
 * arguments where it takes any.
 */
#include "script/containers_library.h"

#include <memory>

namespace tvx::script {

void ContainersLibrary::register_members(MemberTable& table)
{
    // Two spellings lead to the same method, so a change to it shows under both.
    add_member(table, "callback_handler", &ContainersLibrary::callback_handler);
    add_member(table, "CallbackHandler", &ContainersLibrary::callback_handler);
    add_member(table, "Bitfield", &ContainersLibrary::bit_field);
    add_member(table, "Vector", &ContainersLibrary::vector);
    add_member(table, "Range", &ContainersLibrary::range);
    add_member(table, "List", &ContainersLibrary::list);
    add_member(table, "Map", &ContainersLibrary::map);
}

ScriptTCList* ContainersLibrary::callback_handler()
{
    return new ScriptTCList(true);
}

ScriptBitField* ContainersLibrary::bit_field(const ScriptValueVector& args)
{
    return new ScriptBitField(args, true);
}

ScriptVector* ContainersLibrary::vector(const ScriptValueVector& args)
{
    return new ScriptVector(args, true);
}

ScriptVector* ContainersLibrary::range(const ScriptValueVector& args)
{
    // Held by a unique_ptr so that an exception while the range is filled frees the vector;
    // release() then passes it on. Two arguments, such as (0, 5), use a step of 1.
    auto result = std::make_unique<ScriptVector>(true);
    if (args.size() == 2)
        result->set_range(args[0].to_number(), args[1].to_number(), 1.0f);
    else if (args.size() == 3)
        result->set_range(args[0].to_number(), args[1].to_number(), args[2].to_number());
    return result.release();
}

ScriptList* ContainersLibrary::list(const ScriptValueVector& args)
{
    return new ScriptList(args, true);
}

ScriptMap* ContainersLibrary::map(const ScriptValueVector& args)
{
    return new ScriptMap(args, true);
}

} // namespace tvx::script
