/*
 * Empties both script stacks entirely, so values of frames below the failed one go too.
 */
#include "support/script_error_text.h"

#include "script/script_vm.h"

namespace test_support {

void unwind_script_stacks()
{
    tvx::script::ScriptVM::value_stack().resize(0);
    tvx::script::ScriptVM::call_positions().set_size(0);
}

} // namespace test_support
