// Runs a file or archive operation for a script member: engine failures are
// not script errors of their own, so the script sees their text as one.
#pragma once

#include <exception>

#include "script/script_errors.h"

namespace tvx {

template <class Action> auto as_script_error(Action&& action) -> decltype(action())
{
    try {
        return action();
    } catch (const script::TSBaseError&) {
        throw;
    } catch (const std::exception& error) {
        throw script::TSError(error.what());
    }
}

} // namespace tvx
