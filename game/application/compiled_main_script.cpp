/*
 * Compiles script source to byte code, runs its top-level code once, and then calls functions in
 * the resulting machine by name. Both constructors end in load, which stores the code and its line
 * table before the machine starts; both call overloads end in call_with. Errors that the machine
 * throws are caught at these two places and rethrown with a position in front. That position is
 * worked out from the stored code and line table, so the two must stay a matching pair for as long
 * as the machine lives.
 */
#include "application/compiled_main_script.h"

#include "script/compiler/generator.h"
#include "script/compiler/parser.h"
#include "script/compiler/scanner.h"
#include "script/script_errors.h"
#include "script/script_runtime_error.h"
#include "script/script_value.h"
#include "script/script_vm.h"
#include "utility/archive.h"
#include "utility/error_with_c_stack.h"
#include "utility/virtual_file_system.h"

#include <cstdio>

namespace {

// Reads the whole file through the virtual file system; false when missing.
bool read_file(const std::string& path, std::string& out)
{
    if (!tvx::Singleton<tvx::VirtualFileSystem>::exists() || !tvx::VirtualFileSystem::file_exists(path))
        return false;
    tvx::Archive archive = tvx::VirtualFileSystem::open_file(path, "r");
    std::int64_t size = archive.size();
    // The limit is 64 << 20, or 67108864 bytes. A larger file is reported like a missing one, and
    // the bound also keeps the cast to 32 bits below from losing digits.
    if (size < 0 || size > (64 << 20))
        return false;
    out.resize(static_cast<size_t>(size));
    // An empty file skips the read but still counts as success, so the compiler receives an empty
    // source.
    if (size > 0)
        archive.checked_read(out.data(), static_cast<std::uint32_t>(size));
    return true;
}

} // namespace

CompiledMainScript::CompiledMainScript(const std::string& path, tvx::script::Library* globals)
    : file_name_(path + ".tsf")
{
    std::string source;
    if (!read_file(file_name_, source))
        throw tvx::ErrorWithCStack("Could not load script " + file_name_);
    load(source, globals);
}

CompiledMainScript::CompiledMainScript(const std::string& file_name, const std::string& source,
                                       tvx::script::Library* globals)
    : file_name_(file_name)
{
    load(source, globals);
}

CompiledMainScript::~CompiledMainScript() = default;

void CompiledMainScript::load(const std::string& source, tvx::script::Library* globals)
{
    tvx::script::StringScanner scanner(source, file_name_);
    tvx::script::Generator generator;
    std::string errors;
    bool compiled = false;
    try {
        compiled = tvx::script::compile_script(scanner, generator, errors);
    } catch (const tvx::script::TSBaseError& error) {
        throw tvx::ErrorWithCStack(file_name_ + ": " + error.what());
    }
    if (!compiled)
        throw tvx::ErrorWithCStack(file_name_ + ": " + errors);
    // The machine runs directly on this buffer and error positions are addresses inside it, so
    // code_ must not be changed or resized while vm_ exists.
    code_ = std::move(generator.code);
    positions_ = std::move(generator.positions);
    vm_ = std::make_unique<tvx::script::ScriptVM>(globals);
    stack_trace_.clear();
    try {
        vm_->run(code_.data(), code_.size());
    } catch (const tvx::script::VMError& error) {
        int line = -1;
        std::string where = describe_position(error.position, &line);
        vm_.reset();
        throw tvx::script::ScriptRuntimeError(where + ": " + error.what());
    }
}

std::string CompiledMainScript::describe_position(const std::uint8_t* position, int* line) const
{
    *line = -1;
    if (position && !code_.empty() && position >= code_.data() && position <= code_.data() + code_.size()) {
        // The position lies just past the failing instruction's opcode: look
        // back to the nearest byte with a recorded line.
        std::size_t offset = static_cast<std::size_t>(position - code_.data());
        for (std::size_t i = offset + 1; i-- > 0;) {
            if (i < positions_.size() && positions_[i] > 0) {
                *line = positions_[i];
                break;
            }
        }
        char text[32];
        std::snprintf(text, sizeof text, "(%d)", *line);
        return file_name_ + text;
    }
    return "??"
           "?(-1)";
}

void CompiledMainScript::call(tvx::script::idstring name)
{
    call_with(name, {});
}

void CompiledMainScript::call(tvx::script::idstring name, float a, float b)
{
    call_with(name, {a, b});
}

void CompiledMainScript::call_with(tvx::script::idstring name, const std::vector<float>& numbers)
{
    if (!vm_)
        return;
    tvx::script::ScriptValueVector args;
    for (float number : numbers)
        args.emplace_back(number);
    // The list is reached through a static function, not through vm_. It is emptied first so that
    // the handler below sees the positions added during this call.
    auto& positions = tvx::script::ScriptVM::call_positions();
    positions.set_size(0);
    try {
        tvx::script::ScriptValue result = vm_->call_function(name, args);
    } catch (const tvx::script::VMError& error) {
        // The active calls' positions, newest first, then the failing one.
        stack_trace_.clear();
        int line = -1;
        for (std::uint32_t i = positions.size(); i-- > 0;) {
            std::string where = describe_position(positions.at(i), &line);
            stack_trace_ += "\t" + where + "\n";
        }
        // The failing position goes into the exception message, not into stack_trace_. The trace
        // is replaced at the next failure, and a successful call leaves it as it was.
        std::string where = describe_position(error.position, &line);
        throw tvx::script::ScriptRuntimeError(where + ": " + error.what());
    }
}
