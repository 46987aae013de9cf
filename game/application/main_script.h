#pragma once
// The running main script as the application sees it: a loaded script whose
// global functions it calls by name. Loading goes through the script
// run-time; tests put a recording script in its place.

#include "script/script_value.h"
#include "script/strings/id_string.h"

#include <functional>
#include <memory>
#include <string>

namespace tvx {

class MainScript
{
  public:
    virtual ~MainScript() = default;
    // Calls a global function without arguments; a missing function does
    // nothing. A script error comes out as an exception whose message starts
    // with the script file and line.
    virtual void call(tvx::script::idstring name) = 0;
    // Calls a global function with two numbers (time, step).
    virtual void call(tvx::script::idstring name, float a, float b) = 0;
    // Calls a global function with one value (the save game's handlers).
    virtual void call_with_value(tvx::script::idstring /*name*/, const tvx::script::ScriptValue& /*value*/) {}
    // The script call stack recorded when an error left the script ("" when
    // none).
    virtual std::string stack_trace() const { return {}; }
};

// Loads the script at a path without extension (below the script folder).
using MainScriptLoader = std::function<std::unique_ptr<MainScript>(const std::string& path)>;

} // namespace tvx
