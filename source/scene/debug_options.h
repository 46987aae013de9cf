#pragma once
// The debug-command facility: DebugOptions, with which subsystems register
// named console commands and a one-line help text each, and the
// ConsoleCommandRegistry that receives the application's "console_command"
// script member. Both are made by the entry point before the application and
// live for the whole run. The debug options keep the names and help texts
// of the registered commands; nothing runs them (running a console command
// does nothing). Owners register their commands (for example "atombatcher"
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

    // Registers a console command with its help text (registering a name
    // again replaces its text); unregistering forgets the name.
    void register_command(const std::string& name, const std::string& help) { commands_[name] = help; }
    void unregister_command(const std::string& name) { commands_.erase(name); }
    // The registered commands: name to help text.
    const std::map<std::string, std::string>& commands() const { return commands_; }

  private:
    std::map<std::string, bool> bool_options_{{"show_mini_physics", false}};
    std::map<std::string, std::string> commands_;
};

// A console command held by its owner: registered with the debug-options
// instance when it is made (nothing without one) and unregistered when it
// goes, while that instance is still the registered one.
class DebugCommand
{
  public:
    // The name is kept as given: a text that outlives the command.
    DebugCommand(const char* name, const char* help);
    ~DebugCommand();
    DebugCommand(const DebugCommand&) = delete;
    DebugCommand& operator=(const DebugCommand&) = delete;

  private:
    const char* name_;
    DebugOptions* options_;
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
