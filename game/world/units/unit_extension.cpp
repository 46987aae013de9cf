/*
 * Turns extension elements of a unit type into descriptions, using creators looked up by element
 * name, and manages the script program that supplies script-defined extension classes. load_script
 * fetches the program and runs its `init`, script_class asks it for a descriptor, and the
 * destructor runs its `destroy` before releasing it. These calls all go through call_program,
 * which answers nil once the program or its script runtime is gone. Descriptions collect their own
 * reports for the database to copy.
 */
#include "world/units/unit_extension.h"

#include "script/script_vm.h"
#include "utility/problem_list.h"
#include "utility/virtual_file_system.h"
#include "utility/xml_node.h"
#include "world/units/unit_controller.h"
#include "world/units/unit_script_extension.h"
#include "world/units/unit_script_host.h"

namespace tvx {

namespace {

std::string unit_extension_report_text(const XMLNode& element, const char* kind, const std::string& message)
{
    // Held by reference so that the string_view made from it below has a live string behind it.
    const std::string& file = element.source_path();
    return line_place(file.empty() ? std::string_view("(unit type)") : file, element.line()) + ": " + kind +
           " in <" + element.name_text() + ">: " + message;
}

} // namespace

// Only records the text. UnitDatabase::read_child copies the reports after the description has
// been created.
void UE_Description::warning_in_xml(const XMLNode& element, const std::string& message) const
{
    reports_.push_back(unit_extension_report_text(element, "warning", message));
}

// Differs from a warning in the word written; whether the description is kept is decided by its
// valid().
void UE_Description::error_in_xml(const XMLNode& element, const std::string& message) const
{
    reports_.push_back(unit_extension_report_text(element, "error", message));
}

UnitExtensionFactory::~UnitExtensionFactory()
{
    // `destroy` has to run before drop_program, which clears the pointer the call needs.
    if (program_ != nullptr) {
        // The program's `destroy` runs even while shutting down; its errors
        // cannot leave a destructor.
        try {
            script::ScriptValueVector none;
            call_program(script::idstring("destroy"), none);
        } catch (const std::exception&) {
        }
    }
    drop_program();
}

// Compares the runtime that loaded the program with the current one. If that runtime has ended or
// been replaced, program_ must not be used any more.
bool UnitExtensionFactory::program_alive() const
{
    return program_ != nullptr && program_rte_ != nullptr && script::ScriptRTE::instance() == program_rte_;
}

void UnitExtensionFactory::drop_program()
{
    // With the runtime gone there is nothing to release the library to, so the pointers are merely
    // forgotten.
    if (program_alive())
        program_rte_->release_library(program_);
    program_ = nullptr;
    program_rte_ = nullptr;
    program_path_.clear();
}

script::ScriptValue UnitExtensionFactory::call_program(script::idstring name,
                                                       script::ScriptValueVector& arguments)
{
    script::ScriptValue result;
    if (!program_alive())
        return result;
    // Lets a program leave out functions such as `init` or `destroy`: a missing one reads as false
    // and the call is skipped with a nil result.
    if (!program_->vm()->get(name).to_boolean())
        return result;
    program_->call(result, name, arguments);
    return result;
}

void UnitExtensionFactory::load_script(const std::string& path)
{
    UnitScriptHost& host = UnitScriptHost::current();
    const std::string base = host.data_folder() + path;
    const bool have_files = Singleton<VirtualFileSystem>::exists();
    // Either file extension will do; get_library below is given the path without one.
    const bool found = have_files && (VirtualFileSystem::file_exists(base + ".tsf") ||
                                      VirtualFileSystem::file_exists(base + ".txe"));
    // Comes before the early return, so a failed search leaves no program loaded rather than the
    // previous one.
    drop_program();
    script::ScriptRTE* rte = host.script_rte();
    if (!found || rte == nullptr)
        return;
    program_ = rte->get_library(base, nullptr);
    // Both pointers must be set before `init`, because call_program checks them through
    // program_alive.
    program_rte_ = rte;
    program_path_ = base;
    script::ScriptValueVector none;
    call_program(script::idstring("init"), none);
}

// Passes the class name as text. The answer is nil when no program is loaded or it lacks
// `create_descriptor`.
script::ScriptValue UnitExtensionFactory::script_class(script::idstring name)
{
    script::ScriptValueVector arguments;
    arguments.emplace_back(name.str());
    return call_program(script::idstring("create_descriptor"), arguments);
}

void UnitExtensionFactory::register_creator(script::idstring element_name, Creator creator)
{
    // emplace keeps the first creator of a name; registering the name again has no effect.
    creators_.emplace(element_name.index(), std::move(creator));
}

void UnitExtensionFactory::register_builtin()
{
    register_creator(script::idstring("controller"),
                     [](const XMLNode& element, UnitExtensionFactory&) -> std::unique_ptr<UE_Description> {
                         return std::make_unique<UED_UnitController>(element);
                     });
    // Unlike the controller, this description also receives the factory, through which it can
    // reach the program's classes.
    register_creator(
        script::idstring("script_class"),
        [](const XMLNode& element, UnitExtensionFactory& factory) -> std::unique_ptr<UE_Description> {
            return std::make_unique<UED_ScriptExtension>(element, factory);
        });
}

std::unique_ptr<UE_Description> UnitExtensionFactory::create_description(script::idstring element_name,
                                                                         const XMLNode& element)
{
    // Null stands for an unknown name or an empty creator, and a creator may return null itself,
    // so callers have to test the result.
    const auto found = creators_.find(element_name.index());
    if (found == creators_.end() || !found->second)
        return nullptr;
    return found->second(element, *this);
}

bool is_valid_parameter_name(const std::string& text)
{
    if (text.empty())
        return false;
    // Compares plain ASCII ranges, so the answer does not vary with the locale.
    auto letter = [](unsigned char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
    };
    if (!letter(static_cast<unsigned char>(text[0])))
        return false;
    // "speed_2" passes; "2speed" fails on its first character and "max-speed" on the hyphen.
    for (unsigned char c : text)
        if (!letter(c) && !(c >= '0' && c <= '9'))
            return false;
    return true;
}

bool is_valid_parameter_name(script::idstring name)
{
    return is_valid_parameter_name(name.str());
}

} // namespace tvx
