/*
 * Turns a VMError into text through one shared describer pointer, which is never null because
 * installing null puts the default back.
 */
#include "script/script_runtime_error.h"

#include <cstdio>

namespace tvx::script {

namespace {

std::string describe_unknown(const VMError& error)
{
    return std::string("??"
                       "?(-1): ") +
           error.what();
}

VMErrorDescriber current_describer = &describe_unknown;

} // namespace

void set_vm_error_describer(VMErrorDescriber describer)
{
    current_describer = describer != nullptr ? describer : &describe_unknown;
}

std::string describe_vm_error(const VMError& error)
{
    return current_describer(error);
}

} // namespace tvx::script
