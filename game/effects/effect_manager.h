// The world's visual effect manager. It owns every effect definition read
// from the effect definition files ("e_*.xml"), plays a definition by name
// or id as a live instance with a rising numeric id, keeps the live
// instances in render groups (one drawn in every view port, and one for
// each view port an effect is limited to or kept out of), advances them once
// per frame, releases them when they end or are stopped, and draws them.
//
// Contract:
// - Ids start at 1 and are never reused, not even after clear; -1 means
//   "nothing played".
// - A definition with max_nr_instances n > 0 keeps the ids it handed out;
//   a play that finds n of them stops the oldest (whether or not it still
//   lives) first.
// - An instance may name a replacement effect: the manager releases it and
//   plays the named effect with the same arguments instead. Chains of
//   replacements deeper than max_replacement_depth answer -1, so effects
//   that name each other never recurse without end.
// - Definition files with bad elements (unknown kinds, missing names,
//   numbers that are not finite or are negative where a time or count is
//   wanted) are noted as problems naming the file and the element; the rest
//   of the file still loads. A required attribute missing (a sound without
//   its cue, a halo group without its image) throws EffectDefinitionError,
//   naming the file, the line and the element, out of load_definitions: the
//   game does not start on such a file.
// - Per-frame loops go by index and read the record again after every call
//   into an instance: an instance's update may play or stop effects.
#pragma once

#include "effects/effect_classes.h"
#include "effects/particles/surface_cast.h"
#include "render/renderable.h"
#include "utility/error_with_c_stack.h"
#include "utility/problem_list.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace tvx {

class BillboardGroup;
class FluidWorld;
struct FluidDescription;
struct NovodexParticleParameters;
struct NovodexParticleSampling;
class EffectLightPool;
class MiniPhysicsWorld;
class ParticleUnitPool;
class ParticleWorld;
class SoundDevice;
class VirtualFileSystem;
class World;
class XMLNode;

// A definition file that cannot be read on: "file (line n): <element>: why".
class EffectDefinitionError : public ErrorWithCStack
{
  public:
    using ErrorWithCStack::ErrorWithCStack;
};

// The instances drawn together: everywhere (mode 0), only in one view port
// (1), or everywhere but one view port (2).
struct EffectRenderGroup
{
    struct Record
    {
        EffectClasses::EffectInstance* instance = nullptr;
        std::shared_ptr<EffectOwnerFlags> owner_flags;
        // Keeps the timer's script object referenced; a destroyed timer
        // reads as none.
        script::ScriptValue timer;
        std::int32_t id = 0;
        float depth = 0.0f;
    };

    std::int32_t mode = 0;
    // The serial of the view port (0 for mode 0); the view port itself is
    // never reached through the group.
    std::uint64_t view_port = 0;
    bool updated = false;
    std::vector<Record> records;
    std::map<BillboardKey, BillboardGroup*> billboard_groups;
};

class EffectManager : public Renderable
{
  public:
    // Deeper replacement chains answer -1.
    static constexpr int max_replacement_depth = 16;

    EffectManager();
    // Releases every live instance (as clear does), then deletes the
    // definitions and billboard groups.
    ~EffectManager() override;
    EffectManager(const EffectManager&) = delete;
    EffectManager& operator=(const EffectManager&) = delete;

    // --- Definitions ------------------------------------------------------
    // Reads every "e_*.xml" of the folder of the files and of its immediate
    // subfolders (nothing without files, null).
    void load_definitions(VirtualFileSystem* files, const std::string& folder);
    // Reads one definition file and adds its definitions, each with the
    // next id in document order (a name read again maps to its new id; the
    // old one still plays).
    void load_file(const std::string& path);
    // Reads the definitions of a root element already in memory; file names
    // it in problems.
    void load_root(const XMLNode& root, const std::string& file);
    // An `effect` or `effect_group` body: its single producer, a combiner of
    // several, or null.
    EffectClasses::EffectProducer* parse_effect_body(const XMLNode& element, EffectManager* manager);
    // The producer of one effect element, or null for an element of no
    // known kind.
    EffectClasses::EffectProducer* create_producer(const XMLNode& element, EffectManager* manager);
    // Notes a problem of the element being read (file and element named).
    void note_problem(const XMLNode& element, const std::string& text);
    // "file (line n): <element name=...>" of an element being read.
    std::string place_of(const XMLNode& element) const;
    const ProblemList& problems() const { return problems_; }
    // The file being read, for problems.
    const std::string& reading_file() const { return reading_file_; }

    std::int32_t effect_id(script::idstring name) const;
    std::size_t definition_count() const { return producers_.size(); }
    EffectClasses::EffectProducer* definition(std::int32_t id) const;
    const std::vector<script::idstring>& producer_names() const { return producer_names_; }

    // --- Playing ------------------------------------------------------------
    std::int32_t play_effect(script::idstring name, const EffectSpawn* spawn,
                             const EffectParameters* parameters, float start_time, std::int32_t mode,
                             ViewPort* view_port, Timer* timer);
    std::int32_t play_effect_id(std::int32_t id, const EffectSpawn* spawn, const EffectParameters* parameters,
                                float start_time, std::int32_t mode, ViewPort* view_port, Timer* timer);
    std::int32_t spawn(EffectClasses::EffectProducer* producer, const EffectSpawn* spawn,
                       const EffectParameters* parameters, float start_time, std::int32_t mode,
                       ViewPort* view_port, Timer* timer);
    bool stop_effect(std::int32_t id);
    // The per-frame step.
    void update();
    void render(RenderDevice& device) override;
    // Releases every live instance; definitions, billboard groups and the
    // last id stay.
    void clear();
    // Releases every live instance as clear does, but keeps the idle units
    // of the particle unit pool: the World's reset (and a save-game load)
    // leaves them standing, so the next effect takes them again instead of
    // leaving them behind disabled.
    void end_live_effects();
    // A view port goes: its groups' instances are released and the groups
    // deleted, then every view-port listener is told its serial.
    void forget_view_port(std::uint64_t serial);
    // Told the serial of each view port that goes, for what its owner keeps
    // per view port (an effect surface's views). The listener is called
    // while the returned handle lives; dropping the handle is all it takes
    // to stop listening, so owner and manager may go in either order.
    using ViewPortListener = std::function<void(std::uint64_t serial)>;
    [[nodiscard]] std::shared_ptr<ViewPortListener> listen_for_view_ports(ViewPortListener listener);

    // --- Billboards -----------------------------------------------------------
    BillboardKey billboard_key(script::idstring texture_name, std::int32_t blend_mode,
                               std::int32_t billboard_type, script::idstring render_template);
    // The group of the key in the render group being spawned into.
    BillboardGroup* billboard_group(const BillboardKey& key);
    void register_billboard_weight(const BillboardKey& key);
    std::int32_t billboard_order(const BillboardKey& key) const;
    void push_order_weight(float weight) { order_weight_stack_.push_back({0, weight}); }
    void pop_order_weight()
    {
        if (!order_weight_stack_.empty())
            order_weight_stack_.pop_back();
    }

    // --- Script side -------------------------------------------------------------
    // A number n gives the value (n, n, n), a Vector3 that value, a Unit the
    // unit, any other Object3D the object; other values are a script error.
    EffectParameter read_spawn_parameter(const script::ScriptValue& value) const;

    // --- Inspection --------------------------------------------------------------
    std::int32_t last_id() const { return last_id_; }
    const EffectRenderGroup& default_group() const { return default_group_; }
    const std::vector<std::unique_ptr<EffectRenderGroup>>& view_port_groups() const
    {
        return view_port_groups_;
    }
    std::size_t live_count() const;
    const std::set<std::int32_t>* live_ids(const EffectClasses::EffectProducer* producer) const;
    // Every instance in a group right now, drawn or not.
    EffectClasses::EffectInstance* instance(std::int32_t id) const;

    // --- What the manager reaches ----------------------------------------------
    // Drawn only while set.
    bool visible = true;
    // The World that decal effects place their decals in (null: none).
    World* world = nullptr;
    // The sound device sound effects play on (unset or null: they play
    // nothing).
    std::function<SoundDevice*()> sound_device;
    // Loads a texture by name (default: the texture loader over the texture
    // folders).
    std::function<Texture*(script::idstring name)> texture_loader;
    // The timer of a spawn without one (the effects system sets its World's
    // "game" timer; unset: none).
    std::function<Timer*()> game_timer;
    // Whether the physics runs on PhysX hardware (fluids and selector rules
    // ask); off by default.
    bool physx_hardware = false;
    // Makes the simulation of a fluid effect from the description its
    // definition read; fluids play only with PhysX hardware and a factory
    // (none by default).
    std::function<std::unique_ptr<FluidWorld>(const FluidDescription& fluid, const Vector3& around)>
        fluid_worlds;
    // The text of a string variable of a statistics block; null when the
    // block, the variable or a string value is missing (the default
    // answers null for every question).
    std::function<const std::string*(script::idstring block, script::idstring variable)> statsblock_text;
    // Makes the particle world of a particle effect with a `novodex` element
    // (the parameters and sampling its definition read, and whether to run
    // in hardware). Without one such effects take the next updater that
    // fits.
    std::function<std::unique_ptr<ParticleWorld>(const NovodexParticleParameters& parameters,
                                                 const NovodexParticleSampling& sampling, bool hardware)>
        particle_worlds;
    // Whether the particle worlds are about to restart (their effects end).
    std::function<bool()> particle_world_restart_pending;
    // Makes the collision world of a mini-physics particle effect (default:
    // one without surface sampling).
    std::function<std::unique_ptr<MiniPhysicsWorld>()> mini_physics_worlds;
    // Finds surfaces for the particle simulations that sample them
    // (deflection fields, mini physics); the effects system casts against
    // its World's bodies. Unset, nothing is found.
    SurfaceCast surface_cast;
    // The pool particle lights borrow from (default: the process-wide one).
    EffectLightPool* light_pool = nullptr;
    // The idle units of the unit visualizers (made with the manager; clear
    // deletes them from the World).
    std::unique_ptr<ParticleUnitPool> unit_pool;
    // The number of the frame step (the timer manager's, which counts the
    // updates whether or not a frame is drawn): fluids, deflection fields
    // and mini-physics effects do their once-a-frame work when it changes.
    std::function<std::uint32_t()> frame_counter;
    // Folders textures of billboard keys are looked for in, in order.
    std::vector<std::string> texture_folders;

  private:
    EffectClasses::EffectProducer* make_producer(const XMLNode& element, EffectManager* manager);
    EffectRenderGroup* choose_group(std::int32_t mode, ViewPort* view_port);
    std::int32_t play_id_at_depth(std::int32_t id, const EffectSpawn* spawn,
                                  const EffectParameters* parameters, float start_time, std::int32_t mode,
                                  ViewPort* view_port, Timer* timer, int depth);
    std::int32_t spawn_at_depth(EffectClasses::EffectProducer* producer, const EffectSpawn* spawn,
                                const EffectParameters* parameters, float start_time, std::int32_t mode,
                                ViewPort* view_port, Timer* timer, int depth);
    void update_group(EffectRenderGroup& group);
    void render_group(EffectRenderGroup& group, RenderDevice& device);
    void release_group(EffectRenderGroup& group);
    void delete_definitions();

    std::map<script::idstring, std::int32_t> names_;
    std::vector<std::unique_ptr<EffectClasses::EffectProducer>> producers_;
    std::vector<script::idstring> producer_names_;
    std::vector<std::unique_ptr<BillboardGroup>> billboard_groups_;
    std::map<script::idstring, Texture*> textures_;
    EffectRenderGroup default_group_;
    std::vector<std::unique_ptr<EffectRenderGroup>> view_port_groups_;
    std::vector<std::weak_ptr<ViewPortListener>> view_port_listeners_;
    // The listener count at which dropped listeners are next swept out.
    std::size_t listener_sweep_at_ = 16;
    EffectRenderGroup* current_group_ = &default_group_;
    std::int32_t last_id_ = 0;
    std::map<BillboardKey, std::pair<std::int32_t, float>> billboard_weights_;
    std::vector<std::pair<std::int32_t, float>> order_weight_stack_;
    std::map<const EffectClasses::EffectProducer*, std::set<std::int32_t>> live_ids_;
    std::vector<std::size_t> sort_list_;
    ProblemList problems_;
    std::string reading_file_;
    std::unique_ptr<class TextureLoader> owned_loader_;
    std::vector<std::string> loader_folders_;
};

// The serial of a view port (0 for none): view ports are told apart by the
// serial they were made with, never by address.
std::uint64_t view_port_serial(const ViewPort* view_port);

} // namespace tvx
