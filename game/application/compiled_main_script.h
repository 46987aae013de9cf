#pragma once
// The main script loaded the simple way, until the script run-time
// environment loads scripts: the ".tsf" source is read through the virtual
// file system, compiled, and run once in a virtual machine whose imports
// resolve through the application's script globals. Calls of its global
// functions turn a virtual-machine error into an engine error whose message
// starts with the script file and line.

#include "application/main_script.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace tvx::script {
class Library;
class ScriptVM;
} // namespace tvx::script

class CompiledMainScript : public MainScript
{
  public:
    // Loads "<path>.tsf" (a virtual path). Throws tvx::ErrorWithCStack naming
    // the file when it is missing or does not compile, and the script error of
    // its top-level code.
    CompiledMainScript(const std::string& path, tvx::script::Library* globals);
    // Compiles a source text given directly (tests).
    CompiledMainScript(const std::string& file_name, const std::string& source,
                       tvx::script::Library* globals);
    ~CompiledMainScript() override;

    void call(tvx::script::idstring name) override;
    void call(tvx::script::idstring name, float a, float b) override;
    std::string stack_trace() const override { return stack_trace_; }

    // "file(line)" of a code position of this script; "???" and -1 outside it.
    std::string describe_position(const std::uint8_t* position, int* line) const;

  private:
    void load(const std::string& source, tvx::script::Library* globals);
    void call_with(tvx::script::idstring name, const std::vector<float>& numbers);

    std::string file_name_;
    std::vector<std::uint8_t> code_;
    std::vector<std::int32_t> positions_;
    std::unique_ptr<tvx::script::ScriptVM> vm_;
    std::string stack_trace_;
};
