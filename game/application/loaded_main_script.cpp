/*
 * Runs a loaded script's global functions by name. Loading gets the script from the run-time
 * environment and the destructor gives it back to the same environment, which must therefore
 * outlive this object. The public call methods pack their arguments into a vector and go through
 * call_with, the one place where an error's stack trace is captured.
 */
#include "application/loaded_main_script.h"

#include "script/class_number.h"
#include "script/script_value.h"

namespace tvx {

LoadedMainScript::~LoadedMainScript()
{
    // With either pointer null there is nothing to release.
    if (rte_ && script_)
        rte_->release_library(script_);
}

std::unique_ptr<MainScript> LoadedMainScript::load(tvx::script::ScriptRTE* rte, const std::string& path)
{
    tvx::script::ScriptRTE::LoadedScript* script = rte->get_library(path, nullptr);
    return std::make_unique<LoadedMainScript>(rte, script);
}

void LoadedMainScript::call(tvx::script::idstring name)
{
    std::vector<tvx::script::ScriptValue> args;
    call_with(name, args);
}

void LoadedMainScript::call(tvx::script::idstring name, float a, float b)
{
    std::vector<tvx::script::ScriptValue> args;
    args.reserve(2);
    args.push_back(tvx::script::ClassNumber::make_value(a));
    args.push_back(tvx::script::ClassNumber::make_value(b));
    call_with(name, args);
}

void LoadedMainScript::call_with_value(tvx::script::idstring name, const tvx::script::ScriptValue& value)
{
    std::vector<tvx::script::ScriptValue> args{value};
    call_with(name, args);
}

void LoadedMainScript::call_with(tvx::script::idstring name, std::vector<tvx::script::ScriptValue>& args)
{
    tvx::script::ScriptValue result;
    try {
        script_->call(result, name, args);
    } catch (const tvx::script::ScriptRTE::Error&) {
        // The active calls' positions stay on the call-position stack after
        // the error: read them before anything else runs a script.
        stack_trace_ = rte_->current_stack_trace();
        // The error goes on unchanged. A later successful call does not clear stack_trace_.
        throw;
    }
}

} // namespace tvx
