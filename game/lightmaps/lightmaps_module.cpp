/*
 * Plugs the lightmap code into the game: attaching installs the model locker factory, and
 * installing the script globals creates the radiosity generator and the lightmap manager that
 * bakes through it.
 */
#include "lightmaps/lightmaps_module.h"
#include "lightmaps/lightmap_manager.h"
#include "lightmaps/model_locker.h"
#include "lightmaps/radiosity_generator.h"
#include "world/scene/scene_services.h"

namespace tvx {

namespace {

class LightmapsModule : public GameModule
{
  public:
    std::string_view name() const override { return "lightmaps"; }

    void attach(const ModuleContext& context) const override
    {
        // Scenes merge their locked models into lightmapped ones.
        lightmaps::install_model_locker();
        // Setting null takes the factory out again at shutdown.
        context.hooks.shutdown.push_back([] { set_model_locker_factory(nullptr); });
    }

    void install_script_globals(ScriptGlobals& globals, const ModuleContext& context) const override
    {
        auto* radiosity = globals.own(std::make_unique<lightmaps::RadiosityGenerator>(
            nullptr, context.settings.run_mode, context.services.file_system, context.layers));
        globals.add("RadiosityGenerator", radiosity);
        // The manager keeps a plain pointer to the generator, so the generator is made first; the
        // globals own both.
        auto* manager = globals.own(std::make_unique<lightmaps::LightmapManager>(
            radiosity, context.services.file_system, context.texture_index));
        // The restart hook below captures this plain pointer, so the manager has to live as long
        // as the hook can run.
        globals.add("LightmapManager", manager);
        // Lightmap entries belong to the script that made them.
        context.hooks.restart_begin.push_back([manager] { manager->hard_reset(); });
    }
};

} // namespace

const GameModule& lightmaps_module()
{
    static const LightmapsModule module;
    return module;
}

} // namespace tvx
