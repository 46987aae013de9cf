// Live physics objects: a Physic is either a Body, which owns one rigid body
// of the physics layer and takes part in the simulation (dynamic, keyframed
// or fixed), or a Phantom, which owns one phantom volume that only reports
// what overlaps it. Each follows or drives a scene object (its object),
// carries its own copy of a body template and may belong to a unit.
//
// Contract:
// - Engine lengths are centimetres: every length, position and linear
//   velocity going to the layer is multiplied by 0.01 and every one coming
//   back by 100; forces, torques and impulses pass unconverted, application
//   points are converted.
// - Objects enter and leave the physics world only through the PhysicsHost
//   (the World); a body is created outside any world, a phantom inside the
//   host's world.
// - Kit callbacks (contacts, activation) are handed out by the host after
//   each fixed step; the handlers only play effects and queue script calls
//   through the host's PhysicsEvents, never run scripts.
// - Non-finite vectors handed in are refused silently: the physics world is
//   never poisoned.
#pragma once

#include "physics/body_template.h"
#include "physics/slot_mask.h"
#include "platform/physics/dynamics_world.h"
#include "scene/animatable.h"
#include "script/script_bound.h"
#include "script/script_value.h"
#include "script/strings/id_string.h"
#include "utility/math/gquat.h"
#include "utility/math/matrix4.h"
#include "utility/math/vector3.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <vector>

namespace tvx {

class Body;
class LandscapeShape;
class LandscapeInterface;
class ConstraintManager;
class Object3D;
class Phantom;
class PhysicDescription;
class SphereCaster;
class Unit;

constexpr float engine_to_physics = 0.01f;

plat::physics::Vec3 to_physics_vector(const Vector3& v);
Vector3 to_engine_vector(const plat::physics::Vec3& v);
GQuat to_gquat(const plat::physics::Quat& q);
plat::physics::Quat to_kit_quat(const GQuat& q);
// The rotation of a matrix (its axis rows normalised first).
GQuat rotation_of(const Matrix4& m);

// What physics objects tell the rest of the game. Every operation has a
// harmless default: without effects, units or a game clock nothing plays,
// nothing is queued and the game time stands at 0.
class PhysicsEvents
{
  public:
    virtual ~PhysicsEvents() = default;
    // The "game" timer: its time and its current step, in seconds.
    virtual float game_time() const { return 0.0f; }
    virtual float game_time_step() const { return 0.0f; }
    // The effect manager: -1 for an unknown effect.
    virtual std::int32_t effect_id(script::idstring /*name*/) { return -1; }
    virtual void play_effect(std::int32_t /*id*/, const Vector3& /*position*/, const Vector3& /*normal*/) {}
    // Whether the unit's slot is in the mask.
    virtual bool unit_in_slot_mask(Unit* /*unit*/, const SlotMask& /*mask*/) { return true; }
    // Unit callbacks, queued on the World's callback queue.
    virtual void body_collision(Unit* /*unit*/, script::idstring /*tag*/, Body* /*body*/,
                                Unit* /*other_unit*/, Body* /*other_body*/, const Vector3& /*position*/,
                                const Vector3& /*normal*/, float /*speed*/)
    {}
    virtual void body_activation(Unit* /*unit*/, script::idstring /*tag*/, Body* /*body*/, bool /*activated*/)
    {}
    virtual void water_collision(Unit* /*unit*/, script::idstring /*tag*/, Body* /*body*/,
                                 script::idstring /*surface*/, bool /*entering*/, const Vector3& /*position*/,
                                 const Vector3& /*normal*/, const Vector3& /*velocity*/)
    {}
    // The unit's scene-model instance.
    virtual void request_update(Unit* /*unit*/, int /*frames*/) {}
    virtual void update_active_state(Unit* /*unit*/) {}
    virtual void refresh_constraints(Unit* /*unit*/) {}
    // The bodies that the unit's constraints join to the body (its scene
    // model instance walks them); none by default.
    virtual void collect_connected_bodies(Unit* /*unit*/, Body* /*body*/, std::vector<Body*>& /*out*/) {}
};

// Bodies kept awake until a deadline (game time); every 15th call of
// update hands the due ones back to normal deactivation.
class DeactivationSchedule
{
  public:
    void keep_active_until(Body* body, float deadline);
    void forget(Body* body);
    void update(float now);
    void expire(float now);
    std::size_t size() const { return entries_.size(); }
    bool contains(const Body* body) const;
    float deadline(const Body* body) const;
    std::int32_t calls() const { return calls_; }

  private:
    // Keyed by creation serial, so that the order does not depend on
    // addresses.
    std::map<std::uint64_t, std::pair<Body*, float>> entries_;
    std::int32_t calls_ = 0;
};

// The physics side of the World: what physics objects need of it.
class PhysicsHost
{
  public:
    // The one host (the World); null when none exists.
    static PhysicsHost* instance();
    // The host, which must exist: std::logic_error otherwise.
    static PhysicsHost& require();

    virtual ~PhysicsHost();
    virtual void add_body(Body* body) = 0;
    virtual void remove_body(Body* body) = 0;
    virtual void add_phantom(Phantom* phantom) = 0;
    virtual void remove_phantom(Phantom* phantom) = 0;
    // Null before the physics world exists.
    virtual plat::physics::DynamicsWorld* kit_world() const = 0;
    // The time step of the current world update (0 while paused).
    virtual float frame_time_step() const = 0;
    // What the fixed-step accumulator holds after the last step.
    virtual float unsimulated_time() const = 0;
    // The bounds box of the world, engine units.
    virtual void world_bounds(Vector3& min, Vector3& max) const = 0;
    // Whether a point lies in the bounds box (its faces included); a body
    // that leaves it is switched off.
    bool inside_world_bounds(const Vector3& p) const;
    virtual DeactivationSchedule& deactivation_schedule() = 0;
    virtual PhysicsEvents& events() = 0;
    // The ray-cast service bound to the host's physics world; none by
    // default.
    virtual SphereCaster* sphere_caster() { return nullptr; }
    // The body templates whose ray types the bodies name; none by default
    // (every ray-type name is then unknown).
    virtual BodyTemplateDatabase* body_templates() const { return nullptr; }
    // The constraint manager made with the host's physics world; null
    // while there is none.
    ConstraintManager* constraints() const { return constraints_; }
    // Units as script values, both ways. Physics objects only carry unit
    // pointers; the host's owner knows what a unit is and hands these in.
    // Without them a unit reads as nil and only nil is taken for a unit.
    struct UnitScriptValues
    {
        std::function<script::ScriptValue(Unit*)> to_value;
        // Null for nil; the script's type error for a value that is no unit.
        std::function<Unit*(const script::ScriptValue&)> from_value;
    };
    void set_unit_script_values(UnitScriptValues values) { unit_values_ = std::move(values); }
    script::ScriptValue unit_script_value(Unit* unit) const;
    Unit* script_value_unit(const script::ScriptValue& value) const;
    // For holders that may outlive the host (a unit taken out of its World):
    // reads the host, and null once the host has unregistered or gone.
    using Handle = std::shared_ptr<PhysicsHost* const>;
    Handle handle() const { return handle_; }

  protected:
    PhysicsHost() = default;
    PhysicsHost(const PhysicsHost&) = delete;
    PhysicsHost& operator=(const PhysicsHost&) = delete;
    static void register_host(PhysicsHost* host);
    // Also empties the host's handle.
    static void unregister_host(PhysicsHost* host);

  private:
    friend class ConstraintManager;
    ConstraintManager* constraints_ = nullptr;
    UnitScriptValues unit_values_;
    std::shared_ptr<PhysicsHost*> handle_ = std::make_shared<PhysicsHost*>(this);
};

// One quiet list: the last event time per other body (a null other stands
// for every mover contact). Entries name bodies by creation serial, so a
// new body at a dead one's address is not mistaken for it.
struct QuietEntry
{
    std::uint64_t other_serial = 0;
    float time = 0.0f;
};

class Physic : public Animatable, public script::ScriptBound<Physic>
{
  public:
    static constexpr std::uint32_t type_id = 0x7e054d50;
    static constexpr std::uint32_t script_class_id = type_id;
    static constexpr const char* script_class_name = "Physic";
    static constexpr const char* script_signature_name = "Physic";
    // The script protocol's type test stays visible beside the const one.
    using script::ScriptBound<Physic>::is_a;
    bool is_a(std::uint32_t id) const override { return id == type_id || Animatable::is_a(id); }

    Physic(const BodyTemplate& body_template, Object3D* object, PhysicDescription* description);
    ~Physic() override;
    Physic(const Physic&) = delete;
    Physic& operator=(const Physic&) = delete;

    virtual bool is_body() const = 0;
    plat::physics::WorldObject* kit_object() const { return kit_object_; }
    // The host whose physics world holds the object; null when disabled.
    PhysicsHost* world() const { return world_; }
    // The host the object was made for, whose world it enters when
    // enabled (null: none); an object made by the constructors that take
    // no host uses the registered host.
    PhysicsHost* host() const;
    bool enabled() const { return world_ != nullptr; }
    Unit* unit() const { return unit_; }
    void set_unit(Unit* unit) { unit_ = unit; }
    Object3D* object() const { return object_; }
    virtual void set_object(Object3D* object) { object_ = object; }
    PhysicDescription* description() const { return description_; }
    BodyTemplate& body_template() { return template_; }
    const BodyTemplate& body_template() const { return template_; }
    float bounding_radius() const { return bounding_radius_; }
    script::idstring tag;
    Unit* collision_free_unit = nullptr;
    // The phantom-exempt flag read by the world's collision filter.
    bool phantom_exempt = false;

    // Engine units: the object's pose outside a world, the kit's inside.
    Vector3 position() const;
    GQuat rotation() const;
    Matrix4 transform() const;
    // Makes the object's world matrix equal the given one (through its
    // parent when it has one).
    static void set_transform(Object3D& object, const Matrix4& world_matrix);

    // The pair rule of the world's collision filter for two bodies.
    bool can_collide_with(const Physic& other) const;
    // "block", "pass" or "ignore".
    script::idstring ray_mode() const;
    std::uint32_t ray_response() const;

    // Enables when the template says start_active, keeping the velocity.
    void enable_from_template();
    virtual void set_enabled(bool enable, bool keep_velocity) = 0;

    // Script members (the members of Body and Phantom begin with these).
    static void register_members(script::MemberTable& table);
    script::idstring script_name() const { return name; }
    script::idstring script_tag() const { return tag; }
    void script_set_tag(script::idstring new_tag) { tag = new_tag; }
    script::ScriptValue script_unit() const;
    bool script_is_body() const { return is_body(); }
    bool script_is_phantom() const { return !is_body(); }

    Vector3 current_animated_position;
    Vector3 previous_animated_position;
    GQuat current_animated_rotation;
    GQuat previous_animated_rotation;
    float animated_time_step = 0.0f;
    std::uint32_t object_stamp = 0;

  protected:
    void attach_kit_object(plat::physics::WorldObject* kit_object);
    // The host, which must exist: std::logic_error otherwise.
    PhysicsHost& require_host() const;
    friend class PhysicsWorldGate;

    // The host given at construction, read through its handle: empty (no
    // host) once it has gone, since a unit may outlive its World.
    std::shared_ptr<PhysicsHost* const> host_;
    bool host_given_ = false;

    plat::physics::WorldObject* kit_object_ = nullptr;
    BodyTemplate template_;
    PhysicDescription* description_;
    float bounding_radius_ = 0.0f;
    PhysicsHost* world_ = nullptr;
    Unit* unit_ = nullptr;
    Object3D* object_;

  public:
    // Only the host sets this, as the object enters or leaves its world.
    void set_world(PhysicsHost* world) { world_ = world; }
};

// Motion types of a body.
namespace motion_types {
constexpr std::int32_t dynamic = 1;
constexpr std::int32_t keyframed = 2;
constexpr std::int32_t fixed = 3;
} // namespace motion_types

class Body : public script::ScriptBound<Body, Physic>
{
  public:
    static constexpr std::uint32_t type_id = 0x4a666905;
    static constexpr std::uint32_t script_class_id = type_id;
    static constexpr const char* script_class_name = "Body";
    static constexpr const char* script_signature_name = "Body";
    using ScriptBound::is_a;
    bool is_a(std::uint32_t id) const override { return id == type_id || Physic::is_a(id); }

    // From a description's shape and mass properties, for the object. The
    // shape must outlive the construction (the body takes its own
    // reference). Throws std::runtime_error "Mass properties not valid to
    // create rigid body" for a negative mass or an inertia tensor that is
    // singular or not finite (unless the template is fixed). A mass above
    // maximum_mass builds the body with the kit's mass bounded.
    Body(PhysicDescription& description, const BodyTemplate& body_template, Object3D* object);
    // The same, for the host (null: none; enabling the body then throws
    // std::logic_error).
    Body(PhysicsHost* host, PhysicDescription& description, const BodyTemplate& body_template,
         Object3D* object);
    // From a shape and explicit mass properties (the description-less form
    // used by the landscape and by tests and tools): the same checks.
    Body(plat::physics::Shape* shape, float mass, const plat::physics::Vec3& centre_of_mass,
         const float inertia[9], const BodyTemplate& body_template, Object3D* object);
    // The world's own fixed body ("@world"): never in a world.
    static std::unique_ptr<Body> make_world_body(Object3D* object);
    // The fixed body "landscape_body" over a landscape's height field, at
    // the landscape; it keeps the shape it samples through, so the
    // landscape must outlive it. Not in a world, and its template does not
    // start it active. Null when the landscape cannot carry a height field.
    static std::unique_ptr<Body> make_landscape_body(LandscapeInterface& landscape);
    LandscapeShape* landscape_shape() const { return landscape_shape_.get(); }
    // The landscape of the landscape body; null for every other body.
    LandscapeInterface* landscape() const { return landscape_; }
    ~Body() override;

    // The largest mass handed to the kit (in kilograms: ten thousand
    // tonnes). The kit's contact solver takes a body whose inverse mass is
    // below its float precision (a mass above about 1.45e7) for one that
    // cannot move and solves no contact between it and fixed bodies, so a
    // heavier body would fall through the ground. A body given more mass
    // (by its description, its maker or set_mass) gets this mass in the
    // kit, its inertia scaled with it; mass() answers the kit's mass.
    static constexpr float maximum_mass = 1.0e7f;

    bool is_body() const override { return true; }
    plat::physics::RigidBody* rigid_body() const { return rigid_body_.get(); }
    // Puts the body to sleep when it is a dynamic body in a world.
    void put_to_sleep()
    {
        if (rigid_body_ != nullptr && world_ != nullptr)
            rigid_body_->put_to_sleep();
    }

    // Motion.
    std::int32_t motion_type() const { return motion_type_; }
    std::int32_t pending_motion_type() const { return pending_motion_type_; }
    // The motion type the body takes when it next joins the physics world
    // (0: none pending).
    void set_pending_motion_type(std::int32_t type) { pending_motion_type_ = type; }
    void set_motion_type(std::int32_t type);
    void set_dynamic() { set_motion_type(motion_types::dynamic); }
    void set_fixed();
    // A flag converting to false makes the body dynamic.
    void set_keyframed(bool keyframed = true);
    bool fixed() const { return motion_type_ == motion_types::fixed; }
    void set_enabled(bool enable, bool keep_velocity) override;
    void set_object(Object3D* object) override;
    // The per-frame following (keyframed), write-back (dynamic) or
    // network smoothing.
    void update() override;
    // Keyframed and fixed bodies in a world read their object.
    void collect_references(std::vector<Object3D*>& out) override;
    // A dynamic body in a world writes its object: the object's own update
    // (and whatever reads it) comes after the body's.
    void collect_secondary_references(std::vector<Object3D*>& out) override;
    void sync_object();
    Vector3 animated_velocity() const;
    Vector3 animated_angular_velocity() const;
    std::int32_t still_frames() const { return still_frames_; }
    Object3D* saved_parent() const { return saved_parent_; }

    // Velocities, forces and state (engine units unless said).
    Vector3 velocity() const;
    Vector3 angular_velocity() const;
    void set_velocity(const Vector3& v);
    void set_angular_velocity(const Vector3& w);
    void set_position(const Vector3& p);
    void apply_force(const Vector3& force);
    void apply_force_at(const Vector3& force, const Vector3& point);
    void apply_torque(const Vector3& torque);
    void apply_lin_impulse(const Vector3& impulse);
    void apply_lin_impulse_at(const Vector3& impulse, const Vector3& point);
    void apply_ang_impulse(const Vector3& impulse);
    void stop();
    // A push by a mass m at a velocity (engine units): only a dynamic body
    // in a world takes the impulse 2 m M / (M + m) x velocity x 0.01, M its
    // own mass; nothing when M + m is 0.
    void push(float mass, const Vector3& velocity);
    void push_at(float mass, const Vector3& velocity, const Vector3& position);
    // Passes the vector unconverted to the kit's force of the body's
    // motion (the point converted), while dynamic, in a world and the game
    // runs.
    void apply_velocity_change(const Vector3& change);
    void apply_velocity_change_at(const Vector3& change, const Vector3& point);
    float mass() const;
    void set_mass(float mass);
    // The volume of the body's mass properties in engine units (0 for a
    // body made without a description); the surface area estimated from
    // its world box and that volume, computed once and kept.
    float volume() const;
    float area() const;
    Vector3 center_of_mass() const;
    void replace(Body& other);
    void restore_state(const Vector3& position, const GQuat& rotation, const Vector3& linear,
                       const Vector3& angular);
    void set_remote_state(const Vector3& position, const GQuat& rotation, const Vector3& linear,
                          const Vector3& angular, float time, std::uint16_t sequence);
    bool remote_pending() const { return remote_.pending; }
    // When the last remote state was set and the number of the datagram it
    // arrived in.
    float remote_time() const { return remote_.time; }
    std::uint16_t remote_sequence() const { return remote_.sequence; }
    // Where the body was when its state last went to the session's peers.
    const Vector3& last_sent_position() const { return last_sent_position_; }
    void set_last_sent_position(const Vector3& position) { last_sent_position_ = position; }
    // Its own mass plus that of every body joined to it through its unit's
    // constraints (keyframed ones add nothing; infinite masses count 0).
    float connected_mass() const;
    // The bodies joined to it through its unit's constraints; none without
    // a unit.
    void collect_connected_bodies(std::vector<Body*>& out) const;
    void wake();
    bool active() const;

    // Ray types and collision settings.
    void add_ray_type(script::idstring name);
    void remove_ray_type(script::idstring name);
    bool has_ray_type(script::idstring name) const;
    void set_collision_effect(script::idstring name);
    void set_collision_effect_id(std::int32_t id);
    void set_collision_script_tag(script::idstring tag);
    void set_disable_collision_with_unit(Unit* unit);
    // Whether the body receives contact events.
    bool listens_to_contacts() const { return effect_listening_ || script_listening_; }

    // Script members.
    static void register_members(script::MemberTable& table);
    bool script_dynamic() const { return motion_type_ == motion_types::dynamic; }
    bool script_keyframed() const { return motion_type_ == motion_types::keyframed; }
    bool script_fixed() const { return motion_type_ == motion_types::fixed; }
    void script_set_dynamic() { set_dynamic(); }
    void script_set_fixed() { set_fixed(); }
    void script_set_keyframed(const script::ScriptValueVector& args);
    script::idstring script_activate_tag() const { return template_.activate_tag; }
    script::idstring script_deactivate_tag() const { return template_.deactivate_tag; }
    bool script_enabled() const { return enabled(); }
    void script_set_enabled(bool enable) { set_enabled(enable, true); }
    void script_enable_with_no_velocity() { set_enabled(true, false); }
    void script_replace(Body* other);
    // Setters of the body's own template copy.
    template <float BodyTemplate::*Field> void script_set_template_number(float value)
    {
        template_.*Field = value;
    }
    template <script::idstring BodyTemplate::*Field> void script_set_template_name(script::idstring value)
    {
        template_.*Field = value;
    }
    void script_set_enter_water_effect(script::idstring name);
    void script_set_exit_water_effect(script::idstring name);
    script::ScriptValue script_constrained_bodies();
    script::ScriptValue script_landscape() const;
    void script_set_disable_collision_with_unit(const script::ScriptValue& unit);

    // Events, called by the host after a step.
    void entity_activated();
    void entity_deactivated();
    void contact(const plat::physics::ContactEvent& event, bool this_is_a);
    void collide_with_mover(Unit* mover_unit, const Vector3& position, const Vector3& normal);
    // The water contact (position, normal, the water surface's name) is
    // kept for what is given: null positions and normals and an empty name
    // leave the stored ones.
    void set_in_water(float value, const Vector3* position, const Vector3* normal, script::idstring surface);
    float in_water() const { return in_water_; }
    void keep_active_for(float seconds);
    static bool check_quiet_time(std::vector<QuietEntry>& list, const Body* other, float quiet_time,
                                 float now);
    std::vector<QuietEntry>& script_quiet_list() { return script_quiet_; }
    std::vector<QuietEntry>& effect_quiet_list() { return effect_quiet_; }

  private:
    Body(const BodyTemplate& body_template, Object3D* object, PhysicDescription* description);
    void create_from(PhysicDescription& description);
    void create_rigid_body(plat::physics::Shape* shape, float mass, const plat::physics::Vec3& centre_of_mass,
                           const float inertia[9]);
    void detach_object();
    void reattach_object();
    void keyframed_following();
    void dynamic_write_back();
    void remote_smoothing();
    void extrapolate(Vector3& position, GQuat& rotation) const;
    // The turn between the last two animated rotations over the animated
    // time step (zero without a step or for a turn too small to measure).
    Vector3 sampled_angular_velocity() const;
    void place_at_object();
    void refresh_contact_listening();
    void refilter();
    PhysicsEvents& events() const;
    std::int32_t resolve_effect(std::int32_t& cache, script::idstring name) const;

    // The height field a landscape body samples through; it goes after the
    // rigid body that collides with it.
    std::unique_ptr<LandscapeShape> landscape_shape_;
    LandscapeInterface* landscape_ = nullptr;
    std::unique_ptr<plat::physics::RigidBody> rigid_body_;
    Object3D* saved_parent_ = nullptr;
    std::int32_t motion_type_ = motion_types::dynamic;
    std::int32_t pending_motion_type_ = 0;
    std::int32_t still_frames_ = 0;
    bool effect_listening_ = false;
    bool script_listening_ = false;
    std::vector<QuietEntry> script_quiet_;
    std::vector<QuietEntry> effect_quiet_;
    float in_water_ = 0.0f;
    mutable float area_ = -1.0f;
    Vector3 water_position_;
    Vector3 water_normal_;
    script::idstring water_;
    struct RemoteState
    {
        bool pending = false;
        bool fresh = false;
        Vector3 position;
        GQuat rotation;
        Vector3 linear;
        Vector3 angular;
        float time = -3.40282347e38f;
        std::uint16_t sequence = 0;
        std::int32_t blend_frames = 0;
    } remote_;
    Vector3 last_sent_position_;
};

class Phantom : public script::ScriptBound<Phantom, Physic>
{
  public:
    static constexpr std::uint32_t type_id = 0xf0a43d6e;
    static constexpr std::uint32_t script_class_id = type_id;
    static constexpr const char* script_class_name = "Phantom";
    static constexpr const char* script_signature_name = "Phantom";
    using ScriptBound::is_a;
    bool is_a(std::uint32_t id) const override { return id == type_id || Physic::is_a(id); }

    // A phantom of the description's shape at the object; it enters the
    // host's physics world at once when a host exists (the registered one
    // for the constructors that take no host).
    Phantom(PhysicDescription& description, const BodyTemplate& body_template, Object3D* object);
    Phantom(PhysicsHost* host, PhysicDescription& description, const BodyTemplate& body_template,
            Object3D* object);
    Phantom(plat::physics::Shape* shape, const BodyTemplate& body_template, Object3D* object);
    ~Phantom() override;

    bool is_body() const override { return false; }
    plat::physics::Phantom* kit_phantom() const { return phantom_.get(); }
    void set_enabled(bool enable, bool keep_velocity = false) override;
    // Copies a moved object's transform to the phantom.
    void update() override;
    // The bodies and phantoms overlapping it now.
    std::vector<Physic*> overlapping() const;

    // Script members: the overlap queries take slot numbers or tables of
    // them (no arguments: every slot); objects without a unit are left out.
    static void register_members(script::MemberTable& table);
    script::ScriptValue get_overlapping_bodies(const script::ScriptValueVector& slots);
    script::ScriptValue get_overlapping_phantoms(const script::ScriptValueVector& slots);
    script::ScriptValue get_overlapping_units(const script::ScriptValueVector& slots);
    bool script_enabled() const { return enabled(); }
    void script_set_enabled(bool enable) { set_enabled(enable); }

  private:
    void create(plat::physics::Shape* shape);
    std::unique_ptr<plat::physics::Phantom> phantom_;
};

// The program object of a kit object (key 0 or 1); null for kit objects the
// program did not make.
Physic* physic_of(const plat::physics::WorldObject& object);
Body* body_of(const plat::physics::WorldObject& object);

} // namespace tvx
