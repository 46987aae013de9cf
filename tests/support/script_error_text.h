// Helpers of the tests that expect script errors.
#pragma once

#include <functional>
#include <string>

#include "script/script_errors.h"

namespace test_support {

// The text of the error of class Error (or of a class derived from it) that
// action throws; "(no error)" when it throws none. Other exceptions pass on.
template <class Error = tvx::script::TSError> std::string error_text(const std::function<void()>& action)
{
    try {
        action();
    } catch (const Error& error) {
        return error.what();
    }
    return "(no error)";
}

// A script error leaves its frame's values on the machine's stacks; the
// native caller drops them.
void unwind_script_stacks();

} // namespace test_support
