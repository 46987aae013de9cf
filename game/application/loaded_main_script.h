#pragma once
// The main script as the script run-time environment loads it: the loaded
// script's virtual machine runs the global functions the frame step calls.
// Letting go of it releases the script through the environment.

#include "application/main_script.h"
#include "script/script_rte.h"

#include <string>

namespace tvx {

class LoadedMainScript : public MainScript
{
  public:
    // Takes over a script that rte->get_library returned.
    LoadedMainScript(tvx::script::ScriptRTE* rte, tvx::script::ScriptRTE::LoadedScript* script)
        : rte_(rte), script_(script)
    {}
    ~LoadedMainScript() override;
    LoadedMainScript(const LoadedMainScript&) = delete;
    LoadedMainScript& operator=(const LoadedMainScript&) = delete;

    // Loads "<path>" (a virtual path without extension) through the
    // environment; its errors (missing script, compile errors, an error of
    // the top-level code) pass as tvx::script::ScriptRTE::Error.
    static std::unique_ptr<MainScript> load(tvx::script::ScriptRTE* rte, const std::string& path);

    void call(tvx::script::idstring name) override;
    void call(tvx::script::idstring name, float a, float b) override;
    void call_with_value(tvx::script::idstring name, const tvx::script::ScriptValue& value) override;
    std::string stack_trace() const override { return stack_trace_; }

    tvx::script::ScriptRTE::LoadedScript* loaded_script() const { return script_; }

  private:
    void call_with(tvx::script::idstring name, std::vector<tvx::script::ScriptValue>& args);

    tvx::script::ScriptRTE* rte_;
    tvx::script::ScriptRTE::LoadedScript* script_;
    std::string stack_trace_;
};

} // namespace tvx
