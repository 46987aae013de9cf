#pragma once
// What the units' script side needs to know of the program that runs them:
// whether the game is paused, whether it runs as the editor, whether it is
// shutting down, the script run-time environment that loads the unit
// extension factory program and the data folder that program's path starts
// from. The application installs its own host for the run; without one
// every answer is the plain default (running, not the editor, no script
// environment, "\data\").
#include <string>

namespace tvx {

class Timer;

namespace script {
class ScriptRTE;
}

class UnitScriptHost
{
  public:
    virtual ~UnitScriptHost() = default;
    virtual bool paused() const { return false; }
    virtual bool editor_mode() const { return false; }
    virtual bool shutting_down() const { return false; }
    // Null when scripts cannot be loaded.
    virtual script::ScriptRTE* script_rte() const { return nullptr; }
    virtual std::string data_folder() const { return "\\data\\"; }
    // The clock of paused updates; null (the default): the wall timer of
    // the unit's own timers.
    virtual Timer* wall_timer() const { return nullptr; }

    // The installed host, or the default one.
    static UnitScriptHost& current();
    // Null restores the default host. The caller keeps the host alive while
    // it is installed.
    static void install(UnitScriptHost* host);
};

} // namespace tvx
