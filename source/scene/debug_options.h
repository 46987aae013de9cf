#pragma once
// The debug-command facility: DebugOptions, with which subsystems register
// named console commands and a one-line help text each, and the
// ConsoleCommandRegistry that receives the application's "console_command"
// script member. Both are made by the entry point before the application and
// live for the whole run. The facility is inert: registering a command
// records nothing and running one does nothing; what is kept is the
// protocol, so owners can register their commands (for example "atombatcher"
// "Displays registered atom batchers.") without knowing whether a console
// exists.

#include <cstdint>
#include <list>
#include <map>
#include <mutex>
#include <string>

namespace tvx {

class DebugOptions
{
  public:
    // Makes and registers the debug-options instance; the name is not kept
    // (the engine uses "XCMD"). A second instance while one is registered
    // throws tvx::ErrorWithCStack.
    explicit DebugOptions(const std::string& name);
    // Unregisters itself.
    ~DebugOptions();
    DebugOptions(const DebugOptions&) = delete;
    DebugOptions& operator=(const DebugOptions&) = delete;

    // The registered instance, or null.
    static DebugOptions* instance();
    // Makes the object the instance; throws when another one is registered.
    static void register_instance(DebugOptions* options);
    // Clears the instance when it is this object.
    static void unregister_instance(DebugOptions* options);

    // The boolean debug option of that name ("show_mini_physics", off at
    // first), or null when there is no such option. The address stays valid
    // for the life of the object.
    bool* bool_address_by_name(const std::string& name);

    // No effect.
    void register_command(const std::string& /*name*/, const std::string& /*help*/) {}
    void unregister_command(const std::string& /*name*/) {}

  private:
    std::map<std::string, bool> bool_options_{{"show_mini_physics", false}};
};

class ConsoleCommandRegistry
{
  public:
    // Becomes the registry instance; a second registry while one exists
    // throws tvx::ErrorWithCStack.
    ConsoleCommandRegistry();
    // Empties the containers and clears the instance when it is this one.
    ~ConsoleCommandRegistry();
    ConsoleCommandRegistry(const ConsoleCommandRegistry&) = delete;
    ConsoleCommandRegistry& operator=(const ConsoleCommandRegistry&) = delete;

    // The registry instance, or null.
    static ConsoleCommandRegistry* instance();

    // Runs a console command line: does nothing.
    void run_command(const std::string& /*line*/) {}

  private:
    std::uint8_t flag_ = 0;
    // Made and deleted with the registry, never taken: all use is on the
    // main thread.
    std::mutex lock_;
    std::uint32_t word_ = 0;
    std::list<std::string> commands_;
    std::list<std::string> pending_;
    std::map<std::string, std::string> help_texts_;
    std::map<std::string, std::string> owners_;
};

} // namespace tvx
