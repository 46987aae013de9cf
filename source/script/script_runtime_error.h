// The error that native callers of scripts receive in place of a VMError: an
// engine error whose text names the script file and line of the failure
// ("file(line): message"). The run-time environment supplies the text through
// set_vm_error_describer (its describe_error); the run-time environment's
// Error class is this class.
#pragma once

#include <string>

#include "script/script_errors.h"
#include "utility/error_with_c_stack.h"

namespace tvx::script {

class ScriptRuntimeError : public tvx::ErrorWithCStack
{
  public:
    explicit ScriptRuntimeError(const std::string& message) : tvx::ErrorWithCStack(message) {}
};

using VMErrorDescriber = std::string (*)(const VMError& error);

// Installs the describer (null restores the default, which knows no program
// and gives "???(-1): " and the message).
void set_vm_error_describer(VMErrorDescriber describer);
std::string describe_vm_error(const VMError& error);

} // namespace tvx::script
