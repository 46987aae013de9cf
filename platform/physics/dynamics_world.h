// The rigid-body world of the physics layer: a world that steps rigid
// bodies and holds phantoms, with the program's pair filter, contact and
// activation events, and the three motion types the game uses.
//
// Contract:
// - Lengths are physics units (metres); rotations are unit quaternions.
// - A rigid body's pose is the pose of its shape's frame (the frame its
//   centre of mass and inertia tensor were given in), whatever the layer
//   does inside to put the centre of mass at the origin.
// - Our motion type is authoritative: dynamic bodies have their mass,
//   keyframed and fixed ones an infinite one; a change while in a world
//   takes the body out and puts it back.
// - Nothing changes the world during a step: the pair filter and the
//   contact and activation hooks only record. After each step the world
//   hands out the contacts (in the order they were found) and the activation
//   changes (in creation order of the bodies), then the caller may act.
// - Every setter refuses non-finite vectors (they would poison a whole
//   island of bodies) and answers false; nothing else changes then.
#pragma once

#include "platform/physics/physics_shape.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <vector>

class btCollisionObject;
class btRigidBody;
class btDiscreteDynamicsWorld;

namespace plat::physics {

struct Quat
{
    float x = 0.0f;
    float y = 0.0f;
    float z = 0.0f;
    float w = 1.0f;
};

// Motion types, numbered as the kit numbers them.
enum MotionType : int
{
    MOTION_DYNAMIC = 1,
    MOTION_KEYFRAMED = 6,
    MOTION_FIXED = 7,
};

class DynamicsWorld;

// What the program attaches to a world object (the kit's numbered
// properties): the program's body (key 0) or phantom (key 1), the ray
// response (key 3), a phantom's kind (key 4), the body a phantom ignores
// (key 5) and a phantom's mover (key 6).
struct ObjectProperties
{
    void* body = nullptr;
    void* phantom = nullptr;
    std::uint32_t ray_response = 0;
    bool has_ray_response = false;
    std::int32_t phantom_kind = 0;
    void* ignored_body = nullptr;
    void* mover = nullptr;
};

// The common part of rigid bodies and phantoms.
class WorldObject
{
  public:
    WorldObject(const WorldObject&) = delete;
    WorldObject& operator=(const WorldObject&) = delete;
    virtual ~WorldObject();

    bool is_phantom() const { return phantom_; }
    // The world that holds the object; null when in none.
    DynamicsWorld* world() const { return world_; }
    // Unique and increasing in creation order: deterministic orderings.
    std::uint64_t serial() const { return serial_; }
    ObjectProperties properties;
    // The collision-filter word.
    std::uint32_t filter_info = 0;

    // The object's own placement, the frame its shape is given in and that
    // RigidBody::set_position_and_rotation sets: for a rigid body whose
    // centre of mass lies off its origin this is not the centre of mass
    // (RigidBody::centre_of_mass_world answers that).
    Vec3 position() const;
    Quat rotation() const;
    Shape* shape() const { return shape_.get(); }
    // Axis-aligned box of the shape under the identity transform.
    void shape_box(Vec3& min, Vec3& max) const;

    btCollisionObject* bullet_object() const { return object_; }
    // The world object of a Bullet object the layer made; null otherwise.
    static WorldObject* from_bullet(const btCollisionObject* object);

  protected:
    WorldObject(bool phantom, Shape* shape);
    friend class DynamicsWorld;

    bool phantom_;
    std::uint64_t serial_;
    DynamicsWorld* world_ = nullptr;
    ShapeRef shape_;
    btCollisionObject* object_ = nullptr;
};

struct RigidBodyInfo
{
    float mass = 1.0f;
    Vec3 centre_of_mass;
    float inertia[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1}; // row-major, about the centre of mass
    Vec3 position;
    Quat rotation;
    // Rates, as the game gives them (the layer converts them to Bullet's
    // fraction lost per second).
    float linear_damping = 0.0f;
    float angular_damping = 0.05f;
    float friction = 0.5f;
    float restitution = 0.4f;
    std::uint32_t filter_info = 0;
};

class RigidBody : public WorldObject
{
  public:
    // The shape gets one more reference. A null shape makes an empty one.
    RigidBody(Shape* shape, const RigidBodyInfo& info);
    // The world's own fixed body: no shape, never in a world.
    static std::unique_ptr<RigidBody> make_world_body();
    ~RigidBody() override;

    int motion_type() const { return motion_type_; }
    void set_motion_type(int kit_motion_type);
    // Keyframed and fixed bodies, and dynamic ones of mass 0, have an
    // inverse mass of 0.
    float inverse_mass() const;
    float mass() const { return mass_; }
    // Mass 0 or below: infinite mass, the body stays dynamic.
    void set_mass(float mass);
    // The principal moments of inertia for the mass (in the principal frame).
    Vec3 local_inertia() const { return local_inertia_; }

    // Fixed by motion type while in a world: moving it is skipped.
    bool is_fixed_in_world() const { return world_ != nullptr && motion_type_ == MOTION_FIXED; }
    bool is_active() const;
    // Wakes the body.
    void activate();
    // Puts a dynamic body of a world to sleep (with its island, as far as
    // the layer is concerned, until a contact or a push wakes it); a body
    // kept awake (deactivation mode 1), keyframed, fixed or out of a world
    // is left alone.
    void put_to_sleep();
    // 1 keeps the body awake; 2 lets it go to sleep again.
    void set_deactivation_mode(int mode);
    int deactivation_mode() const { return deactivation_mode_; }

    bool set_position_and_rotation(const Vec3& position, const Quat& rotation);
    Vec3 linear_velocity() const;
    Vec3 angular_velocity() const;
    // The world inertia tensor times a vector (an angular acceleration
    // gives the torque that causes it); axes of infinite inertia give 0.
    Vec3 world_inertia_times(const Vec3& v) const;
    bool set_linear_velocity(const Vec3& v);
    bool set_angular_velocity(const Vec3& w);
    // The inverse world inertia tensor times a vector (a torque gives the
    // angular acceleration it causes); 0 for bodies that cannot turn.
    Vec3 world_inverse_inertia_times(const Vec3& v) const;
    // The centre of mass in world space.
    Vec3 centre_of_mass_world() const;
    // Moves the centre of mass to a point of the shape's frame, keeping the
    // principal axes, the body's placement and the motion of its material.
    // False (nothing changes) for a point that is not finite.
    bool set_centre_of_mass(const Vec3& point);
    // Turns the principal frame to the shape frame's axes, keeping the
    // centre of mass, the body's placement and its motion: for a caller that
    // gives the body an inertia whose axes are those of the shape's frame
    // (the principal moments are kept until it does).
    void align_principal_axes();
    // The velocity of the body's material at a world point.
    Vec3 point_velocity(const Vec3& point) const;

    bool apply_force(const Vec3& f);
    bool apply_force_at(const Vec3& f, const Vec3& world_point);
    bool apply_torque(const Vec3& t);
    bool apply_linear_impulse(const Vec3& impulse);
    bool apply_impulse_at(const Vec3& impulse, const Vec3& world_point);
    bool apply_angular_impulse(const Vec3& impulse);

    // Continuous collision for a fast body: a step that would carry the
    // body further than half the smallest half extent of its shape's box
    // sweeps a sphere of 0.8 times that half extent, centred on the body,
    // along the motion, and a surface in its way stops the body there
    // instead of letting it sink in or pass through. Off by default.
    void enable_continuous_collision();
    bool continuous_collision() const;

    // Contact events are recorded for a pair while either side listens.
    void set_contact_listening(bool on);
    bool contact_listening() const { return contact_listening_; }

    btRigidBody* bullet_body() const;
    // The frame of the centre of mass and principal axes in the shape's
    // frame (the frame of the layer's Bullet body).
    const Transform& principal_frame() const { return principal_; }

  private:
    friend class DynamicsWorld;
    RigidBody();
    void apply_mass_for_motion_type();

    int motion_type_ = MOTION_DYNAMIC;
    int deactivation_mode_ = 2;
    float mass_ = 1.0f;
    Vec3 local_inertia_;          // principal moments for mass_
    Transform principal_;         // principal frame in the shape's frame
    Transform principal_inverse_; // shape frame in the principal frame
    bool contact_listening_ = false;
    bool was_active_ = false;
    struct Parts;
    std::unique_ptr<Parts> parts_;
};

// A volume that only reports what overlaps it.
class Phantom : public WorldObject
{
  public:
    Phantom(Shape* shape, const Vec3& position, const Quat& rotation);
    ~Phantom() override;
    bool set_transform(const Vec3& position, const Quat& rotation);
};

// A contact point found during a step (halfway between the two surfaces);
// the normal points from b to a.
struct ContactEvent
{
    RigidBody* a = nullptr;
    RigidBody* b = nullptr;
    Vec3 position;
    Vec3 normal;
    // The speed at which the two sides approach along the normal (physics
    // units per second, positive when approaching).
    float approach_speed = 0.0f;
};

struct ActivationEvent
{
    RigidBody* body = nullptr;
    bool active = false;
};

// Decides whether two world objects may collide.
class PairFilter
{
  public:
    virtual ~PairFilter() = default;
    virtual bool can_collide(const WorldObject& a, const WorldObject& b) = 0;
};

struct WorldInfo
{
    Vec3 gravity{0.0f, 0.0f, -9.82f};
    Vec3 broad_phase_min{-1000.0f, -1000.0f, -1000.0f};
    Vec3 broad_phase_max{1000.0f, 1000.0f, 1000.0f};
    float collision_tolerance = 0.3f;
};

// Runs at the start of every step of a world, before any body moves
// (vehicles apply their wheel impulses there).
class StepHandler
{
  public:
    virtual ~StepHandler() = default;
    virtual void before_step(float dt) = 0;
};

class DynamicsWorld
{
  public:
    explicit DynamicsWorld(const WorldInfo& info);
    // Objects still in the world are taken out (they stay alive).
    ~DynamicsWorld();
    DynamicsWorld(const DynamicsWorld&) = delete;
    DynamicsWorld& operator=(const DynamicsWorld&) = delete;

    const WorldInfo& info() const { return info_; }
    void set_gravity(const Vec3& g);
    Vec3 gravity() const { return info_.gravity; }
    // The filter stays the caller's; null lets every pair collide.
    void set_pair_filter(PairFilter* filter) { filter_ = filter; }
    PairFilter* pair_filter() const { return filter_; }

    // Adding an object that is in another world, or removing one of another
    // world, is refused (false).
    bool add(RigidBody& body);
    bool remove(RigidBody& body);
    bool add(Phantom& phantom);
    bool remove(Phantom& phantom);
    // Forgets every pair of the object, so that the filter is asked again
    // (after a change that the filter reads).
    void refilter(WorldObject& object);

    // Exactly one step of dt seconds, then the events of that step.
    void step(float dt);
    // Handlers run in the order they were added; the caller keeps them and
    // removes them before they die.
    void add_step_handler(StepHandler& handler);
    void remove_step_handler(StepHandler& handler);
    std::vector<ContactEvent> take_contact_events();
    std::vector<ActivationEvent> take_activation_events();

    std::size_t rigid_body_count() const { return bodies_.size(); }
    std::size_t phantom_count() const { return phantoms_.size(); }
    // The phantoms in the world by creation order.
    std::vector<Phantom*> phantoms() const;
    std::vector<RigidBody*> rigid_bodies() const;

    // The world objects overlapping a phantom of this world now, by
    // creation order; empty for a phantom of another world.
    std::vector<WorldObject*> overlapping(const Phantom& phantom) const;
    // Brings the broad phase up to date after a move.
    void update_bounds(WorldObject& object);
    // For the layer's own queries (casts), which include Bullet.
    btDiscreteDynamicsWorld* bullet_world() const;

    // Used by the contact hook.
    void record_contact(const ContactEvent& event) { contacts_.push_back(event); }

  private:
    struct Parts;
    WorldInfo info_;
    PairFilter* filter_ = nullptr;
    std::unique_ptr<Parts> parts_;
    std::map<std::uint64_t, RigidBody*> bodies_;
    std::map<std::uint64_t, Phantom*> phantoms_;
    std::vector<ContactEvent> contacts_;
    std::vector<ActivationEvent> activations_;
    std::vector<StepHandler*> step_handlers_;
};

} // namespace plat::physics
