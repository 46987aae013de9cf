#pragma once
// tvx::Unit: the game object. A unit wraps the scene-model instance built
// for its unit type and carries what the game adds around it: its type,
// slot, enabled and visible state, statistics blocks, extensions, links to
// other units and the list links through which the unit manager keeps it.
//
// Units are made only by the unit factory and owned by the unit manager,
// which removes them from its lists before the factory destroys them.
#include "script/script_bound.h"
#include "script/script_value.h"
#include "script/strings/id_string.h"
#include "utility/math/gquat.h"
#include "utility/math/vector3.h"
#include "world/script_typed_value.h"
#include "world/stats_blocks/stats_block.h"
#include "world/units/unit_component.h"
#include "world/units/unit_extension.h"
#include "world/units/unit_model.h"

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace tvx {

namespace animation {
class StateMachineInstance;
}

class AnimationDefinitionDatabase;
class Animatable;
class Body;
class Material;
class Mover;
class RayCast;
class SphereCaster;
struct RayCastHit;
class Object3D;
class Phantom;
class ScriptXMLNode;
class Sound;
class Timer;
class TimerManager;
class UnitAnimation;
class UnitManager;
class XMLNode;
struct Matrix4;
struct UnitScriptState;

namespace script {
class ScriptVector;
}

// Frees the unit's script-side state (its sounds first).
struct UnitScriptStateDeleter
{
    void operator()(UnitScriptState* state) const;
};

namespace unit_database {
class UnitData;
struct UnitMethodTable;
} // namespace unit_database

// Scripts see a unit as a native object of the type "<Unit>"; its values
// answer false once the unit is destroyed.
class Unit : public script::ScriptBound<Unit>
{
  public:
    static constexpr std::uint32_t script_class_id = 0x1B630B6F;
    static constexpr const char* script_class_name = "Unit";
    static constexpr const char* script_signature_name = "Unit";
    static void register_members(script::MemberTable& table);
    // The type's members (Unit's own, then its statistics blocks and
    // extensions), or Unit's own for a unit without a type.
    script::MemberTable* member_set() override;

    // The list links the unit manager keeps in each unit.
    enum Link : int
    {
        link_slot = 0,
        link_newer = 1,
        link_older = 2,
        link_slot_time = 3,
        link_enabled_index = 6,
        link_update_index = 7,
    };

    // A unit on the process's timers, in no World.
    explicit Unit(std::int32_t id);
    // A unit of the World and on the timers the services name; null timers
    // are a programming error (std::logic_error).
    Unit(std::int32_t id, const UnitServices& services);
    virtual ~Unit();
    Unit(const Unit&) = delete;
    Unit& operator=(const Unit&) = delete;

    // List links: an entry counts only while present.
    bool has_link(int link) const;
    // The value, or fallback when the entry is absent.
    std::intptr_t link_value(int link, std::intptr_t fallback = -1) const;
    void set_link(int link, std::intptr_t value);
    void clear_link(int link);
    Unit* link_unit(int link) const;
    void set_link_unit(int link, Unit* unit);
    float slot_time() const;
    void set_slot_time(float time);

    // Set-up by the unit factory.
    void set_model_instance(std::unique_ptr<UnitModel> instance);
    // Hands the instance back (the factory returns it to its loader).
    std::unique_ptr<UnitModel> take_model_instance();
    UnitModel* model_instance() const { return model_.get(); }
    void set_statsblocks(std::vector<std::unique_ptr<StatsBlock>> blocks);
    void set_extension(std::unique_ptr<UnitExtension> extension, std::size_t index);
    void set_manager(UnitManager* manager) { manager_ = manager; }
    UnitManager* manager() const { return manager_; }

    // The slot the unit wants; a change queues it for re-slotting.
    void set_slot(std::int32_t slot);
    std::int32_t slot() const { return slot_; }
    bool in_slot_mask(std::uint64_t mask) const;

    void set_enabled(bool enabled);
    bool enabled() const { return enabled_; }
    void set_visible(bool visible);
    bool visible() const { return visible_; }
    bool in_update_list() const { return in_update_list_; }
    void refresh_update_flags();
    void refresh_extension_update();
    // A GUI view's drawing of the unit: when it is visible, its scene-model
    // instance, then every extension that accepts the device, in list order.
    void render(RenderDevice& device);
    bool extensions_need_update() const { return extensions_need_update_; }
    // Passes the rumble to the controller of every controller extension.
    void rumble(int motor, float strength, float duration);

    // The clock of the unit's updates: the timer manager's game timer
    // until another timer is set. A null setting (a script's nil) is kept
    // as it is, and the game timer drives the unit meanwhile.
    Timer& timer() const;
    // Also for the unit's children, recursively.
    void set_timer(Timer* timer);
    Timer* timer_setting() const { return timer_; }
    // The timers the unit's clocks come from.
    TimerManager& timers() const { return *timers_; }
    // The sound device the unit's cues play on; null: none (the unit is
    // silent).
    SoundDevice* sound_device() const { return sounds_ ? sounds_() : nullptr; }
    // The World the unit was made in; null for a unit made outside one and
    // once that World is gone.
    World* world() const;
    // The ray-cast service of the unit's World; null without one.
    SphereCaster* sphere_caster() const;

    // Calls a script method and answers its result, nil when there is
    // nothing to call. With an accessor, the method is looked up on what the
    // unit's own member of that name answers when called without arguments;
    // without one (the empty idstring), on the target.
    script::ScriptValue call_script_method(script::idstring accessor, const script::ScriptValue& target,
                                           script::idstring method,
                                           const script::ScriptValueVector& arguments);

    // Frame passes, run by the unit manager.
    virtual void update();
    virtual void post_update();

    // Linking: the unit follows parent (null unlinks it). A parent that
    // already follows this unit is refused (false): links form no cycle.
    bool set_parent(Unit* parent, Object3D* link_object = nullptr);
    void link_to(Unit* parent) { set_parent(parent); }
    // The plain link: the child follows this unit; a child linking itself
    // is unlinked. False for a null child or a refused cycle.
    bool link(Unit* child);
    // The object link: the child's top-level objects hang below this unit's
    // object of the name, keeping their world placement, and the animations
    // of the child and the units below it are released. False (nothing
    // changes) for a null child, this unit itself, a child with a mover, a
    // missing object or a refused cycle.
    bool link_to_object(script::idstring object_name, Unit* child);
    // The coinciding link: the child is placed so that its object of the
    // second name coincides with this unit's object of the first name. With
    // keep, a child already linked to this unit keeps its link bookkeeping.
    // False (nothing changes) for a null child, this unit itself, a child
    // with a mover, a missing object or a refused cycle.
    bool link_coinciding(script::idstring object_name, Unit* child, script::idstring child_object_name,
                         bool keep);
    // Leaves the parent: every top-level object of the instance keeps its
    // world placement below no parent, the root's placement becomes the
    // unit's; the unit's timer becomes the game timer again.
    void unlink();
    Unit* parent() const { return parent_; }
    Object3D* link_object() const { return link_object_; }
    const std::vector<Unit*>& children() const { return children_; }

    // --- Movers ------------------------------------------------------
    struct MoverEntry
    {
        std::unique_ptr<Mover> mover;
        float height = 0.0f; // the mover's centre above the unit's origin
    };
    // Appended in the order of the type's mover descriptions; the first
    // becomes the active mover.
    void add_mover(std::unique_ptr<Mover> mover, float height);
    const std::vector<MoverEntry>& movers() const { return movers_; }
    // The last entry whose mover has the name; null when none.
    const MoverEntry* mover_entry(script::idstring mover_name) const;
    Mover* mover() const { return mover_; }
    Mover* selected_mover() const { return selected_mover_; }
    bool has_active_mover() const { return mover_ != nullptr; }
    float mover_height() const { return mover_height_; }
    void activate_mover(script::idstring mover_name, const Vector3& velocity = Vector3{});
    void kill_mover();
    // The place the mover of the name could take at the unit's position, or
    // false (also when there is no such mover).
    bool can_activate_mover(script::idstring mover_name, float distance, Vector3& out);
    bool driving() const { return driving_; }
    void set_driving_flag(bool flag);
    Vector3 gravity() const;
    void set_gravity(const Vector3& g);

    // --- Placement ---------------------------------------------------
    // The translation and rotation of world_matrix.
    Vector3 world_position() const { return world_matrix().translation(); }
    GQuat world_rotation() const;
    void set_position(const Vector3& p);
    void set_rotation(const GQuat& q);
    static void place_root_at(Object3D& root, const Matrix4& world);
    // Relative: a correction the unit manager made (separate_to) stays one.
    void move(const Vector3& offset);
    void rotate_with(const GQuat& q) { apply_rotation(rotation * q); }
    // Placed without a mover step by the next frame update.
    void warp_to(const GQuat& new_rotation, const Vector3& position);
    // With a mover: dropped onto what lies below p.
    void warp_to_floor(const GQuat& new_rotation, const Vector3& p);
    bool warp_pending() const { return warp_pending_; }
    // "animation", "script" or "orientation_object"; other texts do nothing.
    void set_driving(const std::string& mode);
    std::int32_t airborne_frames() const { return airborne_frames_; }
    // Places the unit absolutely: a pending correction is dropped.
    void apply_position(const Vector3& p);
    // The unit manager's separation: apply_position, with the step from the
    // position of the last update kept as a correction. The active mover
    // carries it out in the next update but does not count it as velocity,
    // so bodies in its way are not thrown.
    void separate_to(const Vector3& p);
    void apply_rotation(const GQuat& q);
    GQuat local_rotation() const;
    Matrix4 local_matrix() const;
    Matrix4 world_matrix() const;
    // The mover part of the frame update: where the active mover took the
    // wanted placement.
    void mover_step(const Vector3& p, const GQuat& q, Vector3& out_position, GQuat& out_rotation);
    const Vector3& position() const { return position_; }
    const Vector3& applied_position() const { return applied_position_; }
    void set_applied_position(const Vector3& position) { applied_position_ = position; }
    bool object_linked() const { return parent_ != nullptr && object_linked_; }
    // An animator or an active mover carries the placement, not the root
    // object alone.
    bool placement_driven() const;

    // --- Velocity, pushes and forces ---------------------------------
    Vector3 velocity() const;
    void set_velocity(const Vector3& v);
    void add_velocity(const Vector3& v);
    void push(float mass, const Vector3& velocity);
    void push_at(float mass, const Vector3& velocity, const Vector3& point);
    void push_sphere(float mass, float speed, const Vector3& centre, float radius);
    // Random pushes, drawn from the engine's C-runtime generator: a fresh
    // vector for the mover and for each body.
    void push_rnd(float mass, float magnitude);
    void push_cone(float mass, const Vector3& velocity, float angle_degrees);
    // What physics effects apply: to the active mover's accumulated
    // acceleration and to every body, then to the units linked below. A
    // disabled unit takes none of them, nor do the units below it.
    void accelerate(const Vector3& a);
    void accelerate_at(const Vector3& a, const Vector3& point);
    // The force in physics units.
    void add_force(const Vector3& force);
    void add_force_at(const Vector3& force, const Vector3& point);
    void accelerate_angular(const Vector3& alpha);
    float mass() const;
    float volume() const;
    float area() const;
    // The first body's angular velocity as the physics kit holds it; zero
    // with an active mover or without bodies.
    Vector3 angular_velocity() const;

    // --- Physics callbacks -------------------------------------------
    void set_body_collision_callback(const script::ScriptValue& value) { body_collision_callback_ = value; }
    void set_body_activation_callback(const script::ScriptValue& value);
    void clear_body_activation_callbacks() { activation_callbacks_.clear(); }
    void add_body_activation_callback(const script::ScriptValue& value)
    {
        activation_callbacks_.push_back(value);
    }
    void remove_body_activation_callback(const script::ScriptValue& value);
    const std::vector<script::ScriptValue>& activation_callbacks() const { return activation_callbacks_; }
    // Raised by the unit's bodies during the physics step: queued on the
    // World's callback queue, which runs them after the step. A disabled
    // unit drops them.
    void call_body_collision_callback(script::idstring tag, Body* body, Unit* other_unit, Body* other_body,
                                      const Vector3& position, const Vector3& normal, float speed);
    void call_body_activation_callback(script::idstring tag, Body* body, bool active);

    // --- Frame update ------------------------------------------------
    // The animation level of detail: an interval below 1 counts as 1.
    void set_animation_lod(std::int32_t interval, float near_distance, float margin, float far_distance);
    std::int32_t lod_interval() const { return lod_interval_; }
    std::int32_t lod_counter() const { return lod_counter_; }
    // Whether the unit's bounding sphere lies behind the World's occluders;
    // tested at most once per main time.
    bool occluded();
    float occlusion_time() const { return occlusion_time_; }
    // The animation state machine the unit runs (owned); null when none.
    animation::StateMachineInstance* state_machine() const { return state_machine_.get(); }
    // Makes the unit's state machine from the definition registered under
    // the name; none when the animation definitions hold no such machine.
    void create_state_machine(script::idstring machine_name, AnimationDefinitionDatabase& definitions);
    bool state_machine_updates = true;
    // The clock of the animation: the game_animation timer until another is
    // set; a null setting is kept, and game_animation drives meanwhile.
    Timer& animation_timer() const;
    void set_animation_timer(Timer* timer);
    Timer* animation_timer_setting() const { return animation_timer_; }

    // --- Spatial queries ---------------------------------------------
    // The bodies of this unit and of every unit linked below it whose
    // positions lie within the sphere (surface included), nearest first.
    std::vector<Body*> find_bodies_in_sphere(const Vector3& centre, float radius) const;
    // The query cast so that it never finds this unit (whatever unit the
    // query was told to ignore before).
    RayCastHit raycast(RayCast query);
    std::int32_t num_extensions() const { return static_cast<std::int32_t>(extensions_.size()); }
    UnitExtension* extension(std::size_t index) const;
    script::ScriptValue extension_value(std::size_t index,
                                        const std::vector<script::ScriptValue>& arguments) const;
    script::ScriptValue find_extension(script::idstring name,
                                       const std::vector<script::ScriptValue>& arguments) const;
    StatsBlock* statsblock(std::int32_t index) const;
    // The members a unit type adds, by statistics-block or extension index:
    // nil (or nothing) for an index the unit has nothing at.
    StatsBlock* statsblock_property(int index) { return statsblock(index); }
    void set_statsblock_property(int index, StatsBlock* block);
    script::ScriptValue extension_property(int index);
    void set_extension_property(int index, script::ScriptValue value);
    script::ScriptValue extension_method(int index, const script::ScriptValueVector& arguments);
    std::int32_t find_statsblock(script::idstring name) const;
    std::int32_t num_statsblocks() const { return static_cast<std::int32_t>(statsblocks_.size()); }

    // --- Script members -------------------------------------------------
    // The built-in members every unit type's table starts with, in their
    // fixed order (unit_script_members*.cpp), with the members the game's
    // libraries installed in their places (install_unit_members). A member that reaches a part
    // of the unit that is not there answers as for a unit without it.
    static void register_builtin_methods(script::MemberTable* table);
    // The unit registered under an editor id, or null.
    static Unit* find_by_editor_id(std::int32_t id);
    // What the script members keep beyond the unit's own fields: made on
    // first use, or null while none was needed.
    UnitScriptState& script_state();
    UnitScriptState* existing_script_state() const { return script_state_.get(); }
    // The material of the name among the unit's materials; none are
    // reachable from the unit yet, so always null.
    Material* material(script::idstring name) const;

    // --- Sound playback ----------------------------------------------
    // Starts the cue at the object (at the cue's source object); the
    // instance handle, or 0 when nothing started.
    int play_cue_on(script::idstring cue, script::idstring object,
                    const std::vector<script::idstring>& parameters);
    int play_cue(script::idstring cue, const std::vector<script::idstring>& parameters);
    void add_sound_bank(script::idstring bank);
    // The sound of the cue for the key, made from the first bank that holds
    // the cue and kept; null when no bank holds it (nothing is kept then).
    Sound* sound_for(script::idstring cue, script::idstring key);
    // The object the cue plays at: its entry of cue_sources, else the
    // default source.
    script::idstring cue_source(script::idstring cue) const;

    // What the game's libraries keep per unit (unit_component.h).
    UnitComponents& components() { return components_; }
    const UnitComponents& components() const { return components_; }

    // Marked for deletion at the end of the running unit pass.
    void set_doomed() { doomed_ = true; }
    bool doomed() const { return doomed_; }
    void set_removed() { removed_ = true; }
    bool removed() const { return removed_; }
    bool destroying() const { return destroying_; }

    // Identity and the type's data.
    std::int32_t id() const { return id_; }
    // The network unit id is given again when the server assigns one.
    void set_id(std::int32_t id) { id_ = id; }
    // Counts the units made in the process: records that outlive a unit
    // (collision-from partners) name it by this, as a unit made later at
    // the same address is another unit.
    std::uint64_t serial() const { return serial_; }
    script::idstring name;
    script::idstring type;
    const unit_database::UnitData* unit_data = nullptr;
    // The shared script members of the units of the type; null: Unit's own.
    const unit_database::UnitMethodTable* method_table = nullptr;
    const XMLNode* script_data = nullptr;
    script::ScriptValue spawn_data;
    // Set by the mass-unit manager on the units it spawns or adopts.
    bool mass_unit = false;
    float radius = 0.0f;
    // What places the unit at each update: the root motion of its animation,
    // its script, or its root object (which the physics moves).
    static constexpr std::int32_t orientation_animation = 0;
    static constexpr std::int32_t orientation_script = 1;
    static constexpr std::int32_t orientation_object = 2;
    std::int32_t orientation_source = orientation_object;
    bool active = true;
    bool separate = true;
    float separate_distance = 80.0f;
    std::vector<script::idstring> sound_banks;
    script::idstring default_sound_source;
    const std::map<script::idstring, script::idstring>* cue_sources = nullptr;
    GQuat rotation;
    GQuat applied_rotation;
    std::int32_t editor_id = -1;
    // Taken out of the network session's units: kept here as a local unit
    // and left out of saves.
    bool detached = false;

  private:
    struct ListLink
    {
        bool present = false;
        std::intptr_t value = 0;
    };

    void unlink_from_parent();
    template <typename Visit> void for_unit_and_children(Visit&& visit);
    template <typename Visit> void for_enabled_unit_and_children(Visit&& visit);
    void place_root(const Vector3& p, const GQuat& q);
    bool animate(animation::Animator& animator);

    std::vector<ListLink> links_;
    std::unique_ptr<UnitModel> model_;
    std::vector<std::unique_ptr<StatsBlock>> statsblocks_;
    std::vector<std::unique_ptr<UnitExtension>> extensions_;
    UnitComponents components_;
    UnitManager* manager_ = nullptr;
    TimerManager* timers_ = nullptr;
    std::function<SoundDevice*()> sounds_;
    // The World's host handle (PhysicsHost::Handle): empties when it goes.
    std::shared_ptr<PhysicsHost* const> host_;
    Timer* timer_ = nullptr;
    Unit* parent_ = nullptr;
    std::vector<Unit*> children_;
    Vector3 position_;
    Vector3 applied_position_;
    Vector3 separation_correction_;
    std::vector<MoverEntry> movers_;
    Mover* mover_ = nullptr;
    Mover* selected_mover_ = nullptr;
    float mover_height_ = 0.0f;
    bool driving_ = true;
    bool warp_pending_ = false;
    bool object_linked_ = false;
    Object3D* link_object_ = nullptr;
    std::int32_t airborne_frames_ = 1;
    std::unique_ptr<UnitAnimation> animation_link_;
    std::unique_ptr<animation::StateMachineInstance> state_machine_;
    Timer* animation_timer_ = nullptr;
    float last_occlusion_test_ = 0.0f;
    float occlusion_time_ = 0.0f;
    bool occluded_ = false;
    std::int32_t lod_interval_ = 3;
    std::int32_t lod_counter_ = 0;
    float view_near_ = 500.0f;
    float view_margin_ = 500.0f;
    float view_far_ = 10000.0f;
    script::ScriptValue body_collision_callback_;
    std::vector<script::ScriptValue> activation_callbacks_;
    std::int32_t id_;
    std::uint64_t serial_ = next_serial();
    static std::uint64_t next_serial();
    std::int32_t slot_ = -1;
    bool enabled_ = true;
    bool visible_ = true;
    bool in_update_list_ = true;
    bool extensions_need_update_ = false;
    bool removed_ = false;
    bool doomed_ = false;
    bool destroying_ = false;
    // Last, so that it goes first: its sounds play at the instance's objects.
    std::unique_ptr<UnitScriptState, UnitScriptStateDeleter> script_state_;
};

} // namespace tvx
