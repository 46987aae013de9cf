/*
 * Registers one ScriptOpt helper as a script global and hands out the module as a shared constant
 * object.
 */
#include "navigation/navigation_module.h"
#include "navigation/script_opt.h"

namespace tvx {

namespace {

class NavigationModule : public GameModule
{
  public:
    std::string_view name() const override { return "navigation"; }
    void install_script_globals(ScriptGlobals& globals, const ModuleContext&) const override
    {
        globals.add("ScriptOpt", globals.own(std::make_unique<ScriptOpt>()));
    }
};

} // namespace

const GameModule& navigation_module()
{
    // Built on the first call; later calls return the same object.
    static const NavigationModule module;
    return module;
}

} // namespace tvx
