#pragma once
// Game modules: how a game library puts itself into the game. A library
// (water, landscape, effects, ...) defines one GameModule; the application
// walks a module list (game/modules) and hands every module, in the list's
// order, the services it needs at each step of its start-up:
//
//   1. attach: the application exists (and again at each initialisation);
//      process-wide services and the module's hooks. A hook added at any
//      step lasts until the modules attach again;
//   2. install_world_systems: before the World is made, its system kinds go
//      into the registry, after the engine's own;
//   3. world_created: the World exists with its unit database;
//   4. install_scene_parts: the scene-model loader's part builders;
//   5. install_script_globals: the module's script globals, which the
//      application registers with its own in the run's fixed order (a name
//      the application does not place comes after all it does).
//
// A module never fetches the application or its managers through a
// process-wide instance: what it may use is in the ModuleContext. Every
// step a module does not override does nothing. Modules hold no state of
// their own: what a hook needs it captures when it is installed.
#include "script/library.h"
#include "script/strings/id_string.h"
#include "utility/engine_services.h"
#include "utility/math/vector3.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tvx {

class DecalDatabase;
class FileIndex;
class LayerManager;
class RenderDevice;
class SoundDevice;
class World;
class WorldSystemRegistry;
struct SceneModelLoaderSettings;

// The run's settings a module reads (the context file's, or these defaults
// when the application runs without one).
struct ModuleSettings
{
    std::string texture_folder = "\\data\\textures\\";
    std::string effects_folder = "\\data\\effects\\";
    std::int32_t effect_light_pool_size = 10;
    // The context's run mode ("normal", "lightmap_server", ...); empty
    // without a context.
    std::string run_mode;
};

// What modules hook into the frame step, the main-script start and the
// application's teardown. Hooks run in the order they were added.
struct ModuleHooks
{
    // A step of a running frame (never of a paused one), after the input
    // triggers and before the main script's "update", given the game time
    // step; the frame trace names it.
    struct FrameStep
    {
        std::string name;
        std::function<void(float game_step)> run;
    };
    std::vector<FrameStep> running_steps;
    // A main-script start, first of all: before the scenes are reset.
    std::vector<std::function<void()>> restart_begin;
    // A main-script start once the shared materials and the scenes are
    // cleared, before the World's units and the dynamic textures go.
    std::vector<std::function<void()>> restart_cleared;
    // A script's view port is going (by its serial number); the World is
    // the application's of the moment.
    std::vector<std::function<void(World& world, std::uint64_t view_port)>> view_port_released;
    // The application's teardown, before its managers go (in reverse order
    // of adding).
    std::vector<std::function<void()>> shutdown;
};

// The services a module is handed. Pointers are null where the application
// has none (yet); the functions may be empty.
struct ModuleContext
{
    ModuleContext(const ModuleSettings& module_settings, ModuleHooks& module_hooks)
        : settings(module_settings), hooks(module_hooks)
    {}

    const ModuleSettings& settings;
    ModuleHooks& hooks;
    // The run's file systems, timers and render settings.
    EngineServices services;
    RenderDevice* render_device = nullptr;
    // The sound device of the moment (the application may change it).
    std::function<SoundDevice*()> sounds;
    // The decal definitions of the run.
    DecalDatabase* decals = nullptr;
    // The index of the textures the run's files reach.
    FileIndex* texture_index = nullptr;
    // The layers file of the moment, whose render targets texture effects
    // draw with (answers null while there is none; may be empty).
    std::function<const LayerManager*()> layers;
    // The World, from install_scene_parts on.
    World* world = nullptr;
    // A text variable of a statistics block by the block's and the
    // variable's name ("global" is the script global "Global",
    // "render_settings" the global render settings); null when there is
    // none.
    std::function<const std::string*(script::idstring block, script::idstring variable)> statsblock_text;
    // Where the World was last drawn from.
    std::function<Vector3()> camera_position;
};

// The script globals of a start-up, collected before they are registered.
class ScriptGlobals
{
  public:
    // Takes an object that the application is to own with its globals
    // (they go after every manager).
    using Keeper = std::function<void(std::unique_ptr<script::LibraryHelper>)>;

    struct Entry
    {
        std::string name;
        script::Library* library = nullptr;
    };

    explicit ScriptGlobals(Keeper keeper) : keeper_(std::move(keeper)) {}

    // The object becomes the script global of the name; a later entry of
    // the same name comes after it (and so replaces it).
    void add(std::string name, script::Library* library);
    // Hands the object to the application to own, and returns it.
    template <typename T> T* own(std::unique_ptr<T> object)
    {
        T* made = object.get();
        keeper_(std::unique_ptr<script::LibraryHelper>(std::move(object)));
        return made;
    }

    const std::vector<Entry>& entries() const { return entries_; }
    // The entries in the order given by the names (every entry of a name,
    // in the order added), then the entries of names the order leaves out,
    // in the order added.
    std::vector<Entry> in_order(const std::vector<std::string_view>& order) const;

  private:
    Keeper keeper_;
    std::vector<Entry> entries_;
};

class GameModule
{
  public:
    virtual ~GameModule() = default;
    // The library's name ("water", "effects"), for messages.
    virtual std::string_view name() const = 0;

    virtual void attach(const ModuleContext& /*context*/) const {}
    virtual void install_world_systems(WorldSystemRegistry& /*registry*/,
                                       const ModuleContext& /*context*/) const
    {}
    virtual void world_created(World& /*world*/, const ModuleContext& /*context*/) const {}
    virtual void install_scene_parts(SceneModelLoaderSettings& /*settings*/, World& /*world*/,
                                     const ModuleContext& /*context*/) const
    {}
    virtual void install_script_globals(ScriptGlobals& /*globals*/, const ModuleContext& /*context*/) const {}
};

// The modules of a game, in the order they install themselves.
using ModuleList = std::vector<const GameModule*>;

} // namespace tvx
