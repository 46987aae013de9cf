#include "scene/debug_options.h"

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

DebugOptions* DebugOptions::instance()
{
    return g_debug_options;
}

void DebugOptions::register_instance(DebugOptions* options)
{
    if (g_debug_options != nullptr && g_debug_options != options)
        throw tvx::ErrorWithCStack("DebugOptions: a debug-options instance is already registered");
    g_debug_options = options;
}

void DebugOptions::unregister_instance(DebugOptions* options)
{
    if (g_debug_options == options)
        g_debug_options = nullptr;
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
