/*
 * Keeps the process-wide pointers to the debug options and the console registry, and ties commands
 * to the options. A DebugOptions object registers itself when made and withdraws when destroyed,
 * and a change of that pointer calls debug_switch_sources_changed().
 */
#include "scene/debug_options.h"
#include "scene/debug_switches.h"

#include "utility/error_with_c_stack.h"

namespace tvx {

namespace {
DebugOptions* g_debug_options = nullptr;
ConsoleCommandRegistry* g_console_registry = nullptr;
} // namespace

DebugOptions::DebugOptions(const std::string&)
{
    register_instance(this);
}

DebugOptions::~DebugOptions()
{
    unregister_instance(this);
}

bool* DebugOptions::bool_address_by_name(const std::string& name)
{
    // Looking up with find() adds no option for an unknown name, and map elements do not move, so
    // the address can be kept.
    const auto found = bool_options_.find(name);
    return found != bool_options_.end() ? &found->second : nullptr;
}

DebugOptions* DebugOptions::instance()
{
    return g_debug_options;
}

void DebugOptions::register_instance(DebugOptions* options)
{
    if (g_debug_options != nullptr && g_debug_options != options)
        throw tvx::ErrorWithCStack("DebugOptions: a debug-options instance is already registered");
    // Registering the current instance again is accepted and sends no notice.
    if (g_debug_options != options)
        debug_switch_sources_changed();
    g_debug_options = options;
}

void DebugOptions::unregister_instance(DebugOptions* options)
{
    if (g_debug_options == options && options != nullptr) {
        g_debug_options = nullptr;
        debug_switch_sources_changed();
    }
}

// The instance is looked up once, so a command made before the options object stays unregistered.
DebugCommand::DebugCommand(const char* name, const char* help)
    : name_(name), options_(DebugOptions::instance())
{
    if (options_ != nullptr)
        options_->register_command(name, help);
}

DebugCommand::~DebugCommand()
{
    // The pointers are compared before use because the options object may have gone first.
    if (options_ != nullptr && options_ == DebugOptions::instance())
        options_->unregister_command(name_);
}

ConsoleCommandRegistry::ConsoleCommandRegistry()
{
    if (g_console_registry != nullptr)
        throw tvx::ErrorWithCStack("ConsoleCommandRegistry: a console-command registry already exists");
    g_console_registry = this;
}

ConsoleCommandRegistry::~ConsoleCommandRegistry()
{
    help_texts_.clear();
    owners_.clear();
    commands_.clear();
    pending_.clear();
    if (g_console_registry == this)
        g_console_registry = nullptr;
}

ConsoleCommandRegistry* ConsoleCommandRegistry::instance()
{
    return g_console_registry;
}

} // namespace tvx
