// The World: the game level. It is the one scene of the running game plus
// what a scene alone does not have: the rigid-body physics world built
// around the scene's objects, the level's bodies, phantoms and body groups,
// the unit manager that owns every unit and the callback queue of script
// calls raised during physics steps. Everything else of the level (decals,
// constraints, the view tests, the subsystems still to come) is a world
// system (world_system.h) that the World makes from the registry it is
// given and calls at fixed places of its steps.
//
// Contract:
// - One World exists at a time (a second is a programming error:
//   std::logic_error). Physics objects reach it as their PhysicsHost.
// - `update` steps the physics world at a fixed rate (1 / physics_rate
//   seconds a step, the accumulated game time taken in whole steps while it
//   exceeds one step, at most 4 steps a call or until the wall-clock budget
//   of max(0.2 dt, 1/150 s) is spent; the rest is dropped). The wall clock
//   is injectable, so tests step it deterministically.
// - After every step the contact and activation events of that step go to
//   the bodies, then the callback queue runs; scripts never run inside a
//   step.
// - World files: `load_world` reads an XML file of `load_scene` elements
//   (scene file, materials, world elements) and `script_data`. Errors of the
//   physics descriptions (a body with invalid mass, a body at a position
//   that is not finite) throw std::runtime_error naming the file and the
//   element; the World is then left cleared, with nothing of the file in
//   it. A file that does not load leaves the World cleared too. Elements
//   that a system claims go to that system; elements neither the World nor
//   a system knows go to the scene's reader.
#pragma once

#include "physics/physic.h"
#include "physics/physic_description.h"
#include "physics/slot_mask.h"
#include "render/occluder_set.h"
#include "scene/animation_time.h"
#include "scene/callback_queue.h"
#include "script/libraries/timer_manager.h"
#include "script/script_value.h"
#include "utility/engine_services.h"
#include "utility/math/gquat.h"
#include "utility/math/vector3.h"
#include "utility/xml_node.h"
#include "world/collision_filter.h"
#include "world/scene/scene_manager.h"
#include "world/script_typed_value.h"
#include "world/units/unit_manager.h"
#include "world/units/unit_physics_events.h"
#include "world/world_effect_player.h"
#include "world/world_system.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace tvx {

namespace script {
class ScriptVector;
}
class ScriptXMLNode;
class AnimationDefinitionDatabase;
class BodyTemplateDatabase;
class DecalDatabase;
class NovodexInterface;
class Object3D;
class RenderDevice;
class SoundDevice;
class SphereCaster;
class Timer;

// What the World drives that is not built in this library: the
// physics-effect manager. The default does nothing and knows no effect.
// (Visual effects are a world system, world_effect_player.h; decals go
// through the decal database.)
class WorldServices
{
  public:
    virtual ~WorldServices() = default;
    // Physics effects: told of every physics step; reset with the level.
    virtual void physics_step_taken(float /*step*/) {}
    virtual void reset_physics_effects() {}
    // The physics-effect manager's operations, by instance id or by name.
    virtual script::ScriptValue play_physic_effect(const script::ScriptValueVector& /*values*/) { return -1; }
    virtual void stop_physic_effect(std::int32_t /*id*/) {}
    virtual void stop_physic_effects_named(script::idstring /*name*/) {}
    virtual bool is_playing_physic_effect(std::int32_t /*id*/) { return false; }
    virtual bool is_playing_physic_effect_named(script::idstring /*name*/) { return false; }
    virtual void set_physic_effect_parameter(std::int32_t /*id*/, std::int32_t /*index*/,
                                             const script::ScriptValue& /*value*/)
    {}
    virtual void set_physic_effect_parameter_named(script::idstring /*name*/, std::int32_t /*index*/,
                                                   const script::ScriptValue& /*value*/)
    {}
};

// Where the World's unit spawns and deletions go first while a networked
// session is attached to the World (its networked-unit table, which decides
// on which peer a unit really is made or removed).
class UnitSpawnRouter
{
  public:
    virtual ~UnitSpawnRouter() = default;
    virtual Unit* spawn_unit(script::idstring type, const Vector3& position, const GQuat& rotation,
                             const script::ScriptValue& script_data) = 0;
    virtual void unspawn_unit(Unit& unit) = 0;
};

// What the maker of a World hands it: the run's services (the timers its
// units, systems and physics events run on, required; the file system and
// debug options handed to its systems, null: none), the render device its
// systems draw with (null: none), the state machines its units follow
// (null: an empty set of the World's own), the sound device its units play
// on and the decal definitions of the standard systems.
struct WorldSetup
{
    EngineServices services;
    RenderDevice* render_device = nullptr;
    AnimationDefinitionDatabase* animations = nullptr;
    // The sound device of the moment the units' cues play on (null: none).
    std::function<SoundDevice*()> sounds = nullptr;
    // What the decal system of a World made without a registry places
    // decals with (null: an empty database of the World's own).
    DecalDatabase* decals = nullptr;
};

class World : public SceneManager,
              public UnitDeleter,
              public PhysicsHost,
              public script::StaticMemberSet<World>
{
  public:
    static constexpr std::uint32_t world_type_id = 0xF5A7924E;

    // A World with the standard systems (decals on the set-up's decal
    // database, constraints, culling).
    World(const std::string& texture_folder, const WorldSetup& setup);
    // A World with one system of every kind of the registry, in its order,
    // handed this World, the render device and the timers.
    World(const std::string& texture_folder, const WorldSystemRegistry& systems, const WorldSetup& setup);
    ~World() override;
    std::string type_name() override { return "<World>"; }
    // The World answers to its own type and to the scene's, in its script
    // part and in its renderable part.
    bool is_a(std::uint32_t class_id) override
    {
        return class_id == world_type_id || SceneManager::is_a(class_id);
    }
    script::ScriptInterface* cast(std::uint32_t class_id) override
    {
        if (class_id == world_type_id)
            return static_cast<script::LibraryHelper*>(this);
        return SceneManager::cast(class_id);
    }
    bool is_a(std::uint32_t class_id) const override
    {
        return class_id == world_type_id || SceneManager::is_a(class_id);
    }
    std::uint32_t type_id() const override { return world_type_id; }
    static World* instance();
    bool is_world() const override { return true; }

    // --- Level loading --------------------------------------------------
    void load_scene(const std::string& file) override { load_world(file); }
    void load_world(const std::string& file);
    void load_scene_element(const XMLNode& element) override;
    void load_xml(const XMLNode& element) override;
    // The level goes: units, bodies, phantoms, the physics world, the scene.
    void clear() override;
    // Units, batches and (with a loaded scene) the level's bodies go.
    void unload() override;
    void reset() override;
    void reset_objects() override;
    void create_physics_world();

    // --- Frame step -----------------------------------------------------
    using SceneManager::update;
    void update(float dt);
    // Steps per second of the physics world (the run configuration's fps);
    // a rate of 0 or less is refused (the rate stays), since it would make
    // the step infinite or negative.
    void set_physics_rate(std::int32_t steps_per_second)
    {
        if (steps_per_second > 0)
            physics_rate_ = steps_per_second;
    }
    std::int32_t physics_rate() const { return physics_rate_; }
    // The monotonic wall clock in seconds for the step budget; tests set
    // their own.
    void set_wall_clock(std::function<double()> clock) { wall_clock_ = std::move(clock); }
    float accumulator() const { return accumulator_; }
    float last_time_step() const { return last_step; }
    float simulated_time_this_frame() const { return simulated_time_; }
    std::uint32_t physics_step_count() const { return step_count_; }
    CallbackQueue& callback_queue() { return callback_queue_; }
    // The World's clock: game time, rewound to 0 and running after every
    // level load.
    const AnimationTime& clock() const { return clock_; }

    // --- Bodies, phantoms, gravity --------------------------------------
    void add_body(Body* body) override;
    void remove_body(Body* body) override;
    void add_phantom(Phantom* phantom) override;
    void remove_phantom(Phantom* phantom) override;
    plat::physics::DynamicsWorld* kit_world() const override { return physics_world_.get(); }
    float frame_time_step() const override { return last_step < 0.0f ? 0.0f : last_step; }
    float unsimulated_time() const override { return accumulator_; }
    // The physics bounds (the scene's box grown by 1000 units); without
    // scene objects (an empty scene box) no bounds at all, so that bodies
    // of a level made only of units are not switched off.
    void world_bounds(Vector3& min, Vector3& max) const override;
    DeactivationSchedule& deactivation_schedule() override { return schedule_; }
    PhysicsEvents& events() override { return events_ ? *events_ : null_events_; }
    // The ray-cast service bound to this World's physics world: what ray
    // casts and body searches in this World are handed. Never null.
    SphereCaster* sphere_caster() override { return ray_caster_.get(); }
    // The units' and effects' side of physics events; null restores the
    // default, which hands the bodies' events to their units.
    void set_physics_events(PhysicsEvents* events) { events_ = events; }
    void set_services(WorldServices* services) { services_ = services ? services : &null_services_; }
    // The body templates whose collision tolerance the physics world is
    // made with and whose ray types the World's ray casts name; null (the
    // default): a tolerance of 30 units and no named ray types.
    void set_body_templates(BodyTemplateDatabase* templates) { body_templates_ = templates; }
    BodyTemplateDatabase* body_templates() const override { return body_templates_; }
    // The effect scenes that mirror this World's bodies: told when the World
    // is cleared, and cooking the level's mirrored meshes as it loads; null
    // (the default): none.
    NovodexInterface* effect_scenes() const { return effect_scenes_; }
    void set_effect_scenes(NovodexInterface* scenes)
    {
        effect_scenes_ = scenes;
        descriptions_.effect_scenes = scenes;
    }
    // The timers the World runs on.
    TimerManager& timers() const { return timers_; }

    // The body entered under the name ("@world" is the anchor), or null.
    Body* body(script::idstring name) const;
    Body* anchor_body() const { return anchor_body_.get(); }
    void enable_body_group(script::idstring group, bool enabled);
    const std::vector<std::unique_ptr<Body>>& world_bodies() const { return world_bodies_; }
    const std::vector<std::unique_ptr<Phantom>>& world_phantoms() const { return phantoms_; }
    const std::map<script::idstring, std::vector<Body*>>& body_groups() const { return body_groups_; }
    Vector3 gravity() const { return gravity_; }
    void set_gravity(const Vector3& g);
    const Vector3& scene_bounds_min() const { return scene_min_; }
    const Vector3& scene_bounds_max() const { return scene_max_; }
    // Grows the scene bounds, and the physics bounds with them, by the box of
    // an object that joins the level after its physics world was made (a
    // landscape of the world file): units and bodies over it stay in.
    void include_in_scene_bounds(const Object3D& object);
    const std::string& scene_file_name() const { return scene_file_name_; }
    XMLNode& script_data() { return script_data_root_; }

    // --- Systems ----------------------------------------------------------
    // The World's system of the class, or null when it has none.
    template <class S> S* system() const
    {
        for (const auto& made : systems_)
            if (auto* found = dynamic_cast<S*>(made.get()))
                return found;
        return nullptr;
    }
    const std::vector<std::unique_ptr<WorldSystem>>& systems() const { return systems_; }

    // --- Drawing ----------------------------------------------------------
    // Drawing: 0x30 through a stelvane view port (which draws no gui, effects,
    // decals or debug lines), 0x32 otherwise.
    std::uint32_t culling_pass(const RenderSettings* settings) const override
    {
        return drawing_stelvane(settings) ? 0x30 : 0x32;
    }
    bool draws_overlays(const RenderSettings* settings) const override { return !drawing_stelvane(settings); }
    // The level's occluders: scene-model instances register their occluder
    // objects; every drawing of the World rebuilds the occlusion volumes
    // for its camera and publishes the set in the global render settings.
    ::OccluderSet& occluder_set() { return occluder_set_; }
    const ::OccluderSet& occluder_set() const { return occluder_set_; }
    static constexpr std::uint32_t stelvane_view_port_id = 0x191C277B;

    // --- Effects (world_effects.cpp) ----------------------------------------
    // The script's forms take their loosely typed values as the script
    // passes them; see world_effects.cpp for what each reads.
    std::int32_t play_effect_simple(script::idstring name, const Vector3& position);
    std::int32_t play_effect(const script::ScriptValueVector& values);
    std::int32_t play_effect_viewport(const script::ScriptValueVector& values);
    std::int32_t play_effect_exclude_viewport(const script::ScriptValueVector& values);
    void stop_effect(std::int32_t id);
    script::ScriptValue play_physic_effect(const script::ScriptValueVector& values)
    {
        return services_->play_physic_effect(values);
    }
    void stop_physic_effect(const script::ScriptValue& which);
    bool is_playing_physic_effect(const script::ScriptValue& which);
    void set_physic_effect_parameter(const script::ScriptValueVector& values);

    // --- Units ----------------------------------------------------------
    Unit* spawn_unit(script::idstring type, const Vector3& position, const GQuat& rotation,
                     const script::ScriptValue& script_data);
    // Does nothing while every unit is being deleted.
    void delete_unit(Unit& unit) override;
    void unit_destroying(Unit& unit) override;
    void destroy_unit(Unit& unit) { unit_manager_.delete_unit(unit); }
    void delete_all_units();
    void update_unit_manager() { unit_manager_.update(); }
    void preload_unit(script::idstring type, bool with_textures)
    {
        unit_manager_.factory().preload_unit(type, with_textures);
    }
    void load_textures(script::idstring type) { unit_manager_.factory().load_textures(type); }
    void unload_textures(script::idstring type) { unit_manager_.factory().unload_textures(type); }
    UnitManager& unit_manager() { return unit_manager_; }
    void set_unit_database(UnitDatabase* database) { unit_manager_.factory().set_database(database); }
    static int bulk_deletion_depth() { return s_bulk_deletion_depth; }
    // Null: spawns and deletions go straight to the unit manager, and the
    // units made are not networked (network unit id -1).
    void set_spawn_router(UnitSpawnRouter* router) { spawn_router_ = router; }
    UnitSpawnRouter* spawn_router() const { return spawn_router_; }

    // --- Script part (world_script_members.cpp): the scene manager's
    // members, then the World's, the systems' members in their places.
    static void register_members(script::MemberTable& table);
    script::MemberTable* member_set() override { return script::StaticMemberSet<World>::member_table(); }

    float last_step = -1.0f;

  private:
    // The standard systems on the set-up's decals, or on own_decals when the
    // set-up has none (the World keeps it).
    World(const std::string& texture_folder, const WorldSetup& setup,
          std::unique_ptr<DecalDatabase> own_decals);

    // Whether the record's view port is a stelvane view port.
    static bool drawing_stelvane(const RenderSettings* settings);
    void render_overlays(RenderDevice& device) override;
    void render_after_overlays(RenderDevice& device) override;
    void prepare_render_settings(RenderSettings& settings, Camera* camera) override;
    std::int32_t play_effect_from(const script::ScriptValueVector& values, std::size_t first,
                                  const script::ScriptValue& view_port, int view_port_mode);
    void release_level_objects();
    void load_bodies(const XMLNode& element);
    void destroy_physics_world();

    std::unique_ptr<plat::physics::DynamicsWorld> physics_world_;
    float accumulator_ = 0.0f;
    float simulated_time_ = 0.0f;
    std::uint32_t step_count_ = 0;
    std::int32_t physics_rate_ = 30;
    std::function<double()> wall_clock_;
    std::unique_ptr<Body> anchor_body_;
    XMLNode script_data_root_;
    PhysicDescriptionSet descriptions_;
    std::vector<std::unique_ptr<Body>> world_bodies_;
    std::map<script::idstring, std::vector<Body*>> body_groups_;
    std::vector<std::unique_ptr<Phantom>> phantoms_;
    std::map<script::idstring, Body*> bodies_by_name_;
    CollisionFilter collision_filter_;
    Vector3 gravity_{0.0f, 0.0f, -982.0f};
    Vector3 scene_min_{1.0f, 1.0f, 1.0f};
    Vector3 scene_max_{-1.0f, -1.0f, -1.0f};
    Vector3 physics_min_{-999.0f, -999.0f, -999.0f};
    Vector3 physics_max_{999.0f, 999.0f, 999.0f};
    CallbackQueue callback_queue_;
    std::string scene_file_name_;
    std::string loading_file_;
    bool deferring_world_elements_ = false;
    DeactivationSchedule schedule_;
    // The timers the World's units and physics events run on.
    TimerManager& timers_;
    AnimationTime clock_;
    // The state machines of the World's units when none were handed in.
    std::unique_ptr<AnimationDefinitionDatabase> own_animations_;
    // The standard systems' decal database when the set-up names none; it
    // outlives the systems that use it.
    std::unique_ptr<DecalDatabase> own_decals_;
    BodyTemplateDatabase* body_templates_ = nullptr;
    NovodexInterface* effect_scenes_ = nullptr;
    // The ray-cast service bound to this World's physics world.
    std::unique_ptr<SphereCaster> ray_caster_;
    UnitPhysicsEvents null_events_;
    PhysicsEvents* events_ = nullptr;
    WorldServices null_services_;
    WorldServices* services_ = &null_services_;
    UnitSpawnRouter* spawn_router_ = nullptr;
    // Outlives the units, whose instances hold handles in it.
    ::OccluderSet occluder_set_;
    UnitManager unit_manager_;
    // Made last and destroyed first: systems may hold on to everything
    // above.
    std::vector<std::unique_ptr<WorldSystem>> systems_;
    static inline int s_bulk_deletion_depth = 0;
};

} // namespace tvx
