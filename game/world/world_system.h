// World systems: the parts of the level that are not the World's own core
// (decals, constraints, the view tests, and the subsystems still to come)
// plug into the World through this seam instead of growing the World.
//
// Contract:
// - The application fills a WorldSystemRegistry at start-up, before it makes
//   the World: one kind a system, each a name and a factory (and, for a
//   system of a library above the World, the script members it adds to the
//   World's member table).
// - The World makes one system of every kind of the registry in its
//   constructor, in the order the kinds were installed, handing each the
//   services it needs (WorldSystemServices); it destroys them after its own
//   teardown, in the reverse order. Systems never fetch these services
//   through a process-wide instance.
// - The World calls the hooks at fixed places of its own steps, every
//   system in order: see the comment of each hook. A hook that a system does
//   not override does nothing.
// - World files: a system claims element names of a world file's
//   `load_scene` element; the first system (in registry order) that claims
//   a name reads every element of that name, after the physics world exists.
//   Errors of an element are std::runtime_error naming the file and the
//   element; the World is then left cleared.
#pragma once

#include "script/library.h"
#include "utility/math/vector3.h"
#include "world/library_members.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace tvx {

class Body;
class DebugOptions;
class Unit;
class World;
class PhysicsHost;
class RenderDevice;
class SoundDevice;
class TimerManager;
class VirtualFileSystem;
class XMLNode;

// What a system is handed when it is made. The render device and the timers
// may be null (a World made without a device, as headless tools and tests
// make it); so may the sound device of the moment (unset: none), the files
// its definitions are read from and the debug options its console commands
// register with.
struct WorldSystemServices
{
    World& world;
    PhysicsHost& physics;
    RenderDevice* render_device = nullptr;
    TimerManager* timers = nullptr;
    std::function<SoundDevice*()> sounds = nullptr;
    VirtualFileSystem* file_system = nullptr;
    DebugOptions* debug_options = nullptr;
};

class WorldSystem
{
  public:
    explicit WorldSystem(const WorldSystemServices& services) : services_(services) {}
    virtual ~WorldSystem() = default;
    WorldSystem(const WorldSystem&) = delete;
    WorldSystem& operator=(const WorldSystem&) = delete;

    // --- Frame step (World::update) --------------------------------------
    // Before the physics loop, after the units' pre-update.
    virtual void before_physics(float /*dt*/) {}
    // Right after each physics step, before the step's events reach the
    // bodies.
    virtual void physics_step_taken(float /*step*/) {}
    // After the physics loop, at the system's place of the level's update
    // (frame_place): the level updates its scene objects, then its units,
    // then the scene's gui, then decals, then visual effects, and last the
    // culling groups, which see what all of these moved.
    virtual void after_physics(float /*dt*/) {}
    enum class FramePlace
    {
        // Right after the scene's updated objects (effect surfaces).
        with_scene_objects,
        // After the unit manager's update (mass units).
        after_units,
        // After the scene's gui (decals).
        after_gui,
        // After the decals, before the culling groups (visual effects).
        before_culling,
    };
    virtual FramePlace frame_place() const { return FramePlace::before_culling; }
    // Drawing, at the system's place (draw_place): the level draws its gui,
    // then visual effects, then decals, then the debug lines (these only
    // through a view port that draws overlays), then mass units.
    virtual void render(RenderDevice& /*device*/) {}
    enum class DrawPlace
    {
        // Over the gui, before the decals (visual effects).
        before_decals,
        // With the decals, before the debug lines.
        overlays,
        // After the debug lines, also through a view port that draws no
        // overlays (mass units).
        after_overlays,
    };
    virtual DrawPlace draw_place() const { return DrawPlace::overlays; }

    // --- Physics world ----------------------------------------------------
    // A body joined the physics world awake, or woke during a step (after
    // the step's other events): its island of bodies is active.
    virtual void island_activated(Body& /*body*/) {}
    // The physics world and the anchor body exist (a level's load).
    virtual void physics_world_created() {}
    // The physics world is about to go; the bodies are still in it.
    virtual void physics_world_destroying() {}

    // --- Level lifecycle ----------------------------------------------------
    // World::delete_all_units, before the units go.
    virtual void deleting_all_units() {}
    // A unit is about to be destroyed (not through delete_all_units): what
    // the system keeps of it goes.
    virtual void unit_destroying(Unit& /*unit*/) {}
    // A body of the unit met a water surface during the physics step
    // (entering it or leaving it); the unit's script callback, if a system
    // keeps one, is queued on the World's callback queue.
    virtual void unit_water_collision(Unit& /*unit*/, script::idstring /*tag*/, Body* /*body*/,
                                      script::idstring /*surface*/, bool /*entering*/,
                                      const Vector3& /*position*/, const Vector3& /*normal*/,
                                      const Vector3& /*velocity*/)
    {}
    // The level's bodies and phantoms are about to go: what joins them goes
    // first.
    virtual void release_level_objects() {}
    // World::unload, after the units are deleted.
    virtual void unload() {}
    // World::reset_objects (also reached by reset).
    virtual void reset_objects() {}
    // World::clear, after unload.
    virtual void clear() {}
    // The end of World::clear: the scene's contents and light lists are gone.
    virtual void cleared() {}

    // --- World files --------------------------------------------------------
    // True for an element name of a world file that this system reads.
    virtual bool claims_element(const std::string& /*name*/) const { return false; }
    // Reads a claimed element; file names the world file for errors.
    virtual void load_element(const XMLNode& /*element*/, const std::string& /*file*/) {}

    // --- Script lookups ------------------------------------------------------
    // The script value of the World's object of a kind ("effect_surface")
    // and a name, for the World's own lookup members; void when this system
    // has none.
    virtual script::ScriptValue script_object(const char* /*kind*/, script::idstring /*name*/) { return {}; }

  protected:
    World& world() const { return services_.world; }
    PhysicsHost& physics() const { return services_.physics; }
    RenderDevice* render_device() const { return services_.render_device; }
    TimerManager* timers() const { return services_.timers; }

  private:
    WorldSystemServices services_;
};

class WorldSystemRegistry
{
  public:
    using Factory = std::function<std::unique_ptr<WorldSystem>(const WorldSystemServices&)>;
    // Appends a system's script members to a member table.
    using Members = LibraryMembers;

    struct Kind
    {
        std::string name;
        Factory factory;
        Members members = nullptr;
        std::string members_after;
    };

    // Adds a kind; its members, when given, join the World's member table
    // right after the member members_after (at the end when empty), once
    // for the process; the names must be new to the table. Tables of the
    // World filled later (World::register_members) get them at the same
    // place. A name installed before, an empty name or a missing factory is
    // a programming error (std::logic_error).
    void install(std::string name, Factory factory, Members members = nullptr,
                 std::string members_after = {});
    bool has(const std::string& name) const;
    const std::vector<Kind>& kinds() const { return kinds_; }

  private:
    std::vector<Kind> kinds_;
};

// Adds the members of the named system kind to the table, right after the
// member after (at the end when empty or absent), unless this was done for
// that name before. A member name that the table holds already is a
// programming error (std::logic_error naming both).
void add_world_system_members(script::MemberTable& table, const std::string& kind,
                              WorldSystemRegistry::Members members, const std::string& after = {});

// Adds the members of every kind a registry installed so far in this
// process at a place among the World's members (members_after given), in
// the order of installing, to a table of the World's members.
void add_installed_world_system_members(script::MemberTable& table);

} // namespace tvx
