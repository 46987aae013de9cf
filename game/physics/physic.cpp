/*
 * Ties game objects to the physics kit's rigid bodies and phantoms and keeps both sides in step. A
 * Body or Phantom builds its kit object from a template and the pose of its Object3D, and enabling
 * it puts it into the world through the PhysicsHost. From then on update() carries the pose one
 * way: from object to kit for phantoms and keyframed bodies, from kit to object for dynamic ones,
 * with received remote states blended in. Contacts find their Body through the kit object's
 * properties and end as effects or script events. Lengths and linear velocities are scaled on
 * crossing; spins are not.
 */
#include "physics/physic.h"

#include "physics/collision_shapes.h"
#include "physics/constraints.h"
#include "physics/landscape_shape.h"
#include "physics/physic_debug.h"
#include "physics/physic_description.h"
#include "scene/object3d.h"

#include <algorithm>
#include <cmath>

namespace tvx {

using plat::physics::Quat;
using plat::physics::Vec3;

// ---------------------------------------------------------------------------
// Conversions

Vec3 to_physics_vector(const Vector3& v)
{
    // Meant for lengths and linear velocities. Forces, torques, impulses and spins must not pass
    // through here; they go to the kit with their numbers unchanged.
    return {v.x * engine_to_physics, v.y * engine_to_physics, v.z * engine_to_physics};
}

// One kit unit is 100 engine units, so a kit position of 2.5 comes back as 250.
Vector3 to_engine_vector(const Vec3& v)
{
    return {v.x * 100.0f, v.y * 100.0f, v.z * 100.0f};
}

GQuat to_gquat(const Quat& q)
{
    GQuat r;
    r.x = q.x;
    r.y = q.y;
    r.z = q.z;
    r.w = q.w;
    return r;
}

Quat to_kit_quat(const GQuat& q)
{
    return {q.x, q.y, q.z, q.w};
}

GQuat rotation_of(const Matrix4& m)
{
    GQuat q;
    q.set_from_matrix(m);
    return q;
}

namespace {

// False as soon as one component is NaN or infinite. The setters and force methods use it to drop
// such input before it can reach the solver.
bool physic_finite(const Vector3& v)
{
    return std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z);
}

// Changes only the type, not the numbers: forces, torques and impulses are already in the kit's
// units when callers pass them in.
Vec3 physic_kit_vector_w(const Vector3& v)
{
    return {v.x, v.y, v.z};
}

// Not owned. Set by register_host and cleared by unregister_host, so it is null whenever no
// registered host is alive.
PhysicsHost* physics_host_registered = nullptr;
// Receives the events of bodies that have neither a world nor a host, so that Body::events() can
// return a reference in every case.
PhysicsEvents physics_null_events;

} // namespace

// ---------------------------------------------------------------------------
// The host

PhysicsHost::~PhysicsHost()
{
    unregister_host(this);
}

// The bounds themselves count as inside. A NaN coordinate fails its comparisons and so counts as
// outside.
bool PhysicsHost::inside_world_bounds(const Vector3& p) const
{
    Vector3 lo, hi;
    world_bounds(lo, hi);
    return p.x >= lo.x && p.y >= lo.y && p.z >= lo.z && p.x <= hi.x && p.y <= hi.y && p.z <= hi.z;
}

PhysicsHost* PhysicsHost::instance()
{
    return physics_host_registered;
}

PhysicsHost& PhysicsHost::require()
{
    // For callers that cannot go on without a host; those that can use instance() and test for
    // null.
    if (!physics_host_registered)
        throw std::logic_error("physics objects need a World, and none exists");
    return *physics_host_registered;
}

void PhysicsHost::register_host(PhysicsHost* host)
{
    // Registering the same host twice is harmless. A different one is refused until the first has
    // been unregistered.
    if (physics_host_registered && physics_host_registered != host)
        throw std::logic_error("a second World was created while one exists");
    physics_host_registered = host;
}

void PhysicsHost::unregister_host(PhysicsHost* host)
{
    // The global pointer is cleared only if it names this host, but the handle is emptied in
    // either case: physics objects given this host explicitly hold the handle and see null from
    // then on instead of a dangling pointer.
    if (physics_host_registered == host)
        physics_host_registered = nullptr;
    *host->handle_ = nullptr;
}

// ---------------------------------------------------------------------------
// Deactivation schedule

void DeactivationSchedule::keep_active_until(Body* body, float deadline)
{
    // Keyed by the rigid body's serial, so there is one entry per body and a second call replaces
    // the deadline, even with an earlier one. A body without a rigid body is ignored.
    if (body && body->rigid_body())
        entries_[body->rigid_body()->serial()] = {body, deadline};
}

void DeactivationSchedule::forget(Body* body)
{
    // Must run while the rigid body still exists, since its serial is the key. An entry left
    // behind would make expire() follow a pointer to a dead body.
    if (body && body->rigid_body())
        entries_.erase(body->rigid_body()->serial());
}

bool DeactivationSchedule::contains(const Body* body) const
{
    return body && body->rigid_body() && entries_.count(body->rigid_body()->serial()) != 0;
}

float DeactivationSchedule::deadline(const Body* body) const
{
    // An unscheduled body answers 0, so use contains() where that has to be told apart from a real
    // deadline.
    if (!contains(body))
        return 0.0f;
    return entries_.at(body->rigid_body()->serial()).second;
}

void DeactivationSchedule::update(float now)
{
    ++calls_;
    // The entries are scanned on every fifteenth call only, so a body may stay active up to 14
    // calls past its deadline.
    if (calls_ % 15 == 0)
        expire(now);
}

void DeactivationSchedule::expire(float now)
{
    for (auto it = entries_.begin(); it != entries_.end();) {
        // The test is strict: an entry whose deadline equals now stays for the next scan. Mode 2
        // ends the mode 1 that keep_active_for() set.
        if (it->second.second < now) {
            it->second.first->rigid_body()->set_deactivation_mode(2);
            it = entries_.erase(it);
        } else {
            ++it;
        }
    }
}

// ---------------------------------------------------------------------------
// Physic

Physic::Physic(const BodyTemplate& body_template, Object3D* object, PhysicDescription* description)
    : Animatable(body_template.name), tag(body_template.tag), template_(body_template), description_(description),
      object_(object)
{}

Physic::~Physic() = default;

PhysicsHost* Physic::host() const
{
    // An explicitly given host, even a null one, rules out the registered host. The result is null
    // when none was given or when the given one has been destroyed and emptied its handle.
    if (!host_given_)
        return PhysicsHost::instance();
    return host_ != nullptr ? *host_ : nullptr;
}

PhysicsHost& Physic::require_host() const
{
    // Chooses the host as host() does, but throws where that would return null.
    if (!host_given_)
        return PhysicsHost::require();
    PhysicsHost* host = this->host();
    if (host == nullptr)
        throw std::logic_error("physics objects need a World, and none exists");
    return *host;
}

void Physic::attach_kit_object(plat::physics::WorldObject* kit_object)
{
    // A plain pointer; the derived class owns the kit object and must keep it alive as long as
    // this one is used.
    kit_object_ = kit_object;
    kit_object->properties.ray_response = template_.ray_response;
    kit_object->properties.has_ray_response = true;
    Vec3 lo, hi;
    kit_object->shape_box(lo, hi);
    const float dx = hi.x - lo.x, dy = hi.y - lo.y, dz = hi.z - lo.z;
    // Half the diagonal of the shape's box, in engine units. A box of 2 x 2 x 1 has a diagonal of
    // 3, which gives a radius of 150.
    const float r = 0.5f * std::sqrt(dx * dx + dy * dy + dz * dz) * 100.0f;
    // An unbounded or inverted box would give a meaningless radius, so it is recorded as 0.
    bounding_radius_ = std::isfinite(r) && hi.x >= lo.x ? r : 0.0f;
}

Vector3 Physic::position() const
{
    // Outside the world the scene object holds the true pose, inside it the kit object does. With
    // neither at hand the result is the origin.
    if (!world_ && object_)
        return object_->world.translation();
    return kit_object_ ? to_engine_vector(kit_object_->position()) : Vector3{};
}

GQuat Physic::rotation() const
{
    if (!world_ && object_)
        return rotation_of(object_->world);
    return kit_object_ ? to_gquat(kit_object_->rotation()) : GQuat{};
}

Matrix4 Physic::transform() const
{
    // Outside the world the object's matrix is returned as it stands. Inside, it is rebuilt from
    // rotation and position, so anything else the object's matrix holds does not appear.
    if (!world_ && object_)
        return object_->world;
    Matrix4 m;
    m.set_rotation_translation(rotation(), position());
    return m;
}

void Physic::set_transform(Object3D& object, const Matrix4& world_matrix)
{
    // A world matrix is local times parent, so the local one is found by multiplying with the
    // parent's inverse. Without a parent the two are the same.
    if (!object.parent) {
        object.local = world_matrix;
    } else {
        Matrix4 inverse_parent = object.parent->world;
        inverse_parent.invert();
        object.local = world_matrix * inverse_parent;
    }
    // The object must be marked before the update so that its world matrix is recomputed from the
    // new local one; callers read world and world_version straight afterwards.
    object.dirty = true;
    object.update_world_transform();
}

std::uint32_t Physic::ray_response() const
{
    // An object without a response of its own answers 0, which ray_mode() reports as "block".
    if (!kit_object_ || !kit_object_->properties.has_ray_response)
        return 0;
    return kit_object_->properties.ray_response;
}

script::idstring Physic::ray_mode() const
{
    static const script::idstring block("block"), pass("pass"), ignore("ignore");
    const std::uint32_t r = ray_response();
    // 0 blocks, 1 lets the ray pass, and any other value is reported as "ignore".
    return r == 0 ? block : r == 1 ? pass : ignore;
}

// The tests run in order and the first that applies decides. The ray rule in particular returns at
// once, so the minor body, no collision and static rules further down are not consulted for a body
// that collides as a ray.
bool Physic::can_collide_with(const Physic& b) const
{
    const Physic& a = *this;
    const BodyTemplate& ta = a.template_;
    const BodyTemplate& tb = b.template_;
    // The group masks count only within one unit, and both directions must agree. Two bodies
    // without a unit have equal null units, so their masks are compared as well.
    if (a.unit_ == b.unit_ && ((ta.collision_group_mask & tb.collides_with_mask) == 0 ||
                               (ta.collides_with_mask & tb.collision_group_mask) == 0))
        return false;
    // An exemption set on either side is enough to part the pair, hence the same test with the
    // roles swapped below.
    if (a.collision_free_unit && b.unit_ == a.collision_free_unit)
        return false;
    if (b.collision_free_unit && a.unit_ == b.collision_free_unit)
        return false;
    // Such a body collides with exactly what would block a ray, meaning a partner whose ray
    // response is 0.
    if (ta.has(body_flags::collides_as_ray))
        return b.ray_response() == 0;
    if (tb.has(body_flags::collides_as_ray))
        return a.ray_response() == 0;
    if (ta.has(body_flags::minor_body) && tb.has(body_flags::minor_body))
        return false;
    if (ta.has(body_flags::no_collision) || tb.has(body_flags::no_collision))
        return false;
    auto is_static = [](const Physic& p) {
        // A phantom has no motion type and is not static here. Neither is the world body, whose
        // motion type is 0.
        if (!p.is_body())
            return false;
        const std::int32_t t = static_cast<const Body&>(p).motion_type();
        return t == motion_types::fixed || t == motion_types::keyframed;
    };
    const bool sa = is_static(a), sb = is_static(b);
    // Neither of two static bodies can be pushed by the other, so a contact between them would
    // have no effect on their motion.
    if (sa && sb)
        return false;
    if ((ta.has(body_flags::ignore_static) && sb) || (tb.has(body_flags::ignore_static) && sa))
        return false;
    return true;
}

void Physic::enable_from_template()
{
    // Velocity is kept, so an object that was moving before it joined the world goes on moving.
    set_enabled(template_.start_active, true);
}

Physic* physic_of(const plat::physics::WorldObject& object)
{
    // The property is cast back to the class it was stored as and only then converted to Physic.
    // Casting it straight to Physic would go wrong if that base did not lie at the start of the
    // object.
    if (object.properties.body)
        return static_cast<Body*>(object.properties.body);
    if (object.properties.phantom)
        return static_cast<Phantom*>(object.properties.phantom);
    return nullptr;
}

Body* body_of(const plat::physics::WorldObject& object)
{
    // Null for a phantom or any other kit object that carries no Body.
    return static_cast<Body*>(object.properties.body);
}

// ---------------------------------------------------------------------------
// Body: construction

namespace {

// Only a negative mass or an inertia tensor that cannot be inverted is
// refused. A mass that is not a number reaches the kit as 0 (a body that
// cannot be moved), an infinite one as the largest mass the kit solves; an
// inertia tensor that is not finite never reaches it.
bool physic_mass_valid(float mass, const float inertia[9])
{
    if (mass < 0.0f)
        return false;
    for (int i = 0; i < 9; ++i)
        if (!std::isfinite(inertia[i]))
            return false;
    // The determinant is worked out in double because the tensors of small bodies have tiny
    // entries. With 1e-4 on the diagonal it is 1e-12 and passes; with 1e-6 it is 1e-18 and the
    // tensor is refused as not invertible.
    const double det = double(inertia[0]) * (double(inertia[4]) * inertia[8] - double(inertia[5]) * inertia[7]) -
                       double(inertia[1]) * (double(inertia[3]) * inertia[8] - double(inertia[5]) * inertia[6]) +
                       double(inertia[2]) * (double(inertia[3]) * inertia[7] - double(inertia[4]) * inertia[6]);
    return std::fabs(det) > 1e-15;
}

} // namespace

// Fills in the base only. rigid_body_ stays empty until create_rigid_body() or make_world_body()
// sets it, and most methods use it without a test.
Body::Body(const BodyTemplate& body_template, Object3D* object, PhysicDescription* description)
    : ScriptBound(body_template, object, description)
{}

Body::Body(PhysicDescription& description, const BodyTemplate& body_template, Object3D* object)
    : Body(body_template, object, &description)
{
    create_from(description);
}

Body::Body(PhysicsHost* host, PhysicDescription& description, const BodyTemplate& body_template,
           Object3D* object)
    : Body(body_template, object, &description)
{
    if (host != nullptr)
        host_ = host->handle();
    // Set even for a null host: the body then has no host at all, instead of falling back to the
    // registered one.
    host_given_ = true;
    create_from(description);
}

void Body::create_from(PhysicDescription& description)
{
    const MassProperties& m = description.mass_properties;
    // A fixed body is exempt because it is not moved by forces; the landscape body, for one, comes
    // with zero mass and zero inertia.
    if (!template_.has(body_flags::fixed) && !physic_mass_valid(m.mass, m.inertia))
        throw std::runtime_error("Mass properties not valid to create rigid body");
    create_rigid_body(description.shape(), m.mass, m.centre_of_mass, m.inertia);
}

// Takes the shape and mass directly. With no description behind it the body reports a volume of 0.
Body::Body(plat::physics::Shape* shape, float mass, const Vec3& centre_of_mass, const float inertia[9],
           const BodyTemplate& body_template, Object3D* object)
    : Body(body_template, object, nullptr)
{
    if (!template_.has(body_flags::fixed) && !physic_mass_valid(mass, inertia))
        throw std::runtime_error("Mass properties not valid to create rigid body");
    create_rigid_body(shape, mass, centre_of_mass, inertia);
}

// Wraps the kit's own world body instead of building one from a shape, so create_rigid_body() and
// its motion type setup are bypassed. The result has no name, tag, object or description.
std::unique_ptr<Body> Body::make_world_body(Object3D* object)
{
    BodyTemplate t;
    t.name = script::idstring();
    t.tag = script::idstring();
    std::unique_ptr<Body> body(new Body(t, object, nullptr));
    body->rigid_body_ = plat::physics::RigidBody::make_world_body();
    body->attach_kit_object(body->rigid_body_.get());
    body->rigid_body_->properties.body = body.get();
    // The physics world owns how its anchor behaves: the body carries none
    // of the game's motion types (fixed, keyframed and dynamic all answer
    // false).
    body->motion_type_ = 0;
    return body;
}

std::unique_ptr<Body> Body::make_landscape_body(LandscapeInterface& landscape)
{
    std::unique_ptr<LandscapeShape> shape(create_landscape_shape(&landscape));
    // Null tells the caller that the landscape yielded no shape to collide with.
    if (!shape)
        return nullptr;
    BodyTemplate body_template;
    // Keeps enable_from_template() from switching the body on; whoever made it has to enable it.
    body_template.start_active = false;
    body_template.flags |= body_flags::fixed | body_flags::collides_with_mover;
    // The height field is Y up, its rows running towards -y from the
    // terrain's top edge; the kit centres the field on its box, so the body
    // sits at the box's centre.
    const Vector3 position = landscape.position();
    const Vector2 size = landscape.size();
    const Vec3 centre = plat::physics::height_field_centre_offset(shape->info());
    // A temporary that only lends the constructor a pose. It dies with this function, so the body
    // must let go of it before returning.
    Object3D placement;
    placement.world = Matrix4::identity();
    // Each row is where one axis of the field ends up: its x stays x, its y (height) becomes z,
    // and its z (rows) becomes -y.
    placement.world.set_row(0, {1.0f, 0.0f, 0.0f});
    placement.world.set_row(1, {0.0f, 0.0f, 1.0f});
    placement.world.set_row(2, {0.0f, -1.0f, 0.0f});
    // The landscape's position is the middle of its area in x and y. With a size of 1000 by 1000
    // at the origin and a centre offset of (5, 1, 5), the body lands at -500 + 500 = 0, 500 - 500
    // = 0 and 100.
    placement.world.set_translation({position.x - 0.5f * size.x + 100.0f * centre.x,
                                     position.y + 0.5f * size.y - 100.0f * centre.z,
                                     position.z + 100.0f * centre.y});
    const float no_inertia[9] = {};
    auto body = std::make_unique<Body>(shape->shape(), 0.0f, Vec3{0.0f, 0.0f, 0.0f}, no_inertia,
                                       body_template, &placement);
    body->name = script::idstring("landscape_body");
    // Detaches the temporary placement object; leaving it would make the body point into a dead
    // stack frame.
    body->set_object(nullptr);
    // The rigid body was made from this shape, so the Body takes it over and keeps it for its own
    // lifetime.
    body->landscape_shape_ = std::move(shape);
    body->landscape_ = &landscape;
    return body;
}

// Builds the rigid body, registers it with the base class and puts it into its starting motion
// type. It does not enter the world here; that is left to set_enabled().
void Body::create_rigid_body(plat::physics::Shape* shape, float mass, const Vec3& centre_of_mass,
                             const float inertia[9])
{
    plat::physics::RigidBodyInfo info;
    // A heavier body reaches the kit as the same shape of the largest mass
    // its contact solver can move.
    float inertia_scale = 1.0f;
    info.mass = mass;
    // Inertia shrinks by the same factor as the mass, so the body turns as the same shape made
    // lighter: at four times the maximum, mass and inertia both drop to a quarter. For an infinite
    // mass that factor would be 0 and wipe out the inertia, so it stays 1.
    if (mass > maximum_mass) {
        info.mass = maximum_mass;
        if (std::isfinite(mass))
            inertia_scale = maximum_mass / mass;
    }
    info.centre_of_mass = centre_of_mass;
    for (int i = 0; i < 9; ++i)
        info.inertia[i] = inertia[i] * inertia_scale;
    info.filter_info = template_.collision_group_mask;
    // Without an object the rigid body starts at the default pose of the info.
    if (object_) {
        info.position = to_physics_vector(object_->world.translation());
        info.rotation = to_kit_quat(rotation_of(object_->world));
    }
    info.linear_damping = template_.linear_damping;
    info.angular_damping = template_.angular_damping;
    info.friction = template_.friction;
    info.restitution = template_.restitution;
    rigid_body_ = std::make_unique<plat::physics::RigidBody>(shape, info);
    attach_kit_object(rigid_body_.get());
    rigid_body_->properties.body = this;
    rigid_body_->set_angular_velocity({});
    rigid_body_->set_linear_velocity({});
    // Both samples start equal, so the first velocity taken from them is zero and not a jump from
    // the origin.
    if (object_) {
        current_animated_position = previous_animated_position = object_->world.translation();
        current_animated_rotation = previous_animated_rotation = rotation_of(object_->world);
    }
    animated_time_step = 0.0f;
    effect_listening_ = !template_.collision_effect.empty();
    script_listening_ = !template_.collision_script_tag.empty();
    refresh_contact_listening();
    // A fixed body starts keyframed so that it can still be placed when it is enabled.
    // set_enabled() makes it truly fixed once it is in the world, through pending_motion_type_.
    if (template_.has(body_flags::fixed)) {
        motion_type_ = motion_types::keyframed;
        rigid_body_->set_motion_type(plat::physics::MOTION_KEYFRAMED);
        pending_motion_type_ = motion_types::fixed;
    } else if (template_.has(body_flags::keyframed)) {
        motion_type_ = motion_types::keyframed;
        rigid_body_->set_motion_type(plat::physics::MOTION_KEYFRAMED);
    } else {
        motion_type_ = motion_types::dynamic;
        rigid_body_->set_motion_type(plat::physics::MOTION_DYNAMIC);
        if (unit_)
            events().request_update(unit_, 1);
    }
    rigid_body_->set_linear_velocity({});
    rigid_body_->set_angular_velocity({});
    // A fast body is swept: it stops at a surface instead of sinking in.
    if (template_.sweep)
        make_swept_shape(rigid_body_->shape(), rigid_body_.get(), template_.sweep_velocity * 0.01f);
}

// Everything that could still reach this body is cut off in turn: constraints, the deactivation
// schedule, the game's world, the kit's world and last the back pointer in the kit object.
// rigid_body_ has to live through all of it, since its serial and kit world are needed on the way.
Body::~Body()
{
    // No constraint may keep holding a body that goes.
    ConstraintManager* constraints = host_given_ ? nullptr : ConstraintManager::instance();
    // A body with a host of its own looks for its constraints there; the global manager may belong
    // to another world.
    if (PhysicsHost* host = this->host(); host_given_ && host != nullptr)
        constraints = host->constraints();
    if (constraints != nullptr)
        constraints->release_body(this);
    if (PhysicsHost* host = this->host())
        host->deactivation_schedule().forget(this);
    if (rigid_body_) {
        if (world_)
            world_->remove_body(this);
        // A host that went first leaves the kit object to its kit world.
        if (rigid_body_->world())
            rigid_body_->world()->remove(*rigid_body_);
        rigid_body_->properties.body = nullptr;
    }
}

PhysicsEvents& Body::events() const
{
    // The world comes first, then the host, then the shared null receiver, so callers need no test
    // of their own.
    if (world_)
        return world_->events();
    if (PhysicsHost* host = this->host())
        return host->events();
    return physics_null_events;
}

void Body::refresh_contact_listening()
{
    // Called after each change to the effect or the script tag, so that the kit reports contacts
    // only for bodies that do something with them.
    if (rigid_body_)
        rigid_body_->set_contact_listening(listens_to_contacts());
}

void Body::refilter()
{
    // Makes the kit ask the pair filter again for this body. Outside a kit world there are no
    // pairs to revise.
    if (rigid_body_ && rigid_body_->world())
        rigid_body_->world()->refilter(*rigid_body_);
}

// ---------------------------------------------------------------------------
// Body: motion and synchronisation

void Body::detach_object()
{
    // A dynamic body drives its object in world space, and a parent would move the object a second
    // time. The object is therefore unlinked and the parent remembered; its world matrix is put
    // back afterwards so that it does not jump.
    if (object_ && object_->parent && motion_type_ == motion_types::dynamic && world_) {
        saved_parent_ = object_->parent;
        const Matrix4 world_matrix = object_->world;
        object_->unlink();
        set_transform(*object_, world_matrix);
    }
}

void Body::reattach_object()
{
    // Links only if nobody has given the object a new parent meanwhile. The remembered parent is
    // dropped either way.
    if (saved_parent_ && object_ && !object_->parent) {
        const Matrix4 world_matrix = object_->world;
        object_->link(saved_parent_);
        set_transform(*object_, world_matrix);
    }
    saved_parent_ = nullptr;
}

void Body::set_motion_type(std::int32_t type)
{
    // Must come first: detach_object() below acts only if motion_type_ already says dynamic.
    motion_type_ = type;
    // Fixed and keyframed bodies get their parent back, since their object leads and the body
    // follows. Any value other than these two is handed to the kit as dynamic.
    if (type == motion_types::fixed) {
        rigid_body_->set_motion_type(plat::physics::MOTION_FIXED);
        reattach_object();
    } else if (type == motion_types::keyframed) {
        rigid_body_->set_motion_type(plat::physics::MOTION_KEYFRAMED);
        reattach_object();
    } else {
        rigid_body_->set_motion_type(plat::physics::MOTION_DYNAMIC);
        detach_object();
        if (unit_)
            events().request_update(unit_, 1);
    }
    // The pair filter is asked only when a pair is made.
    refilter();
}

void Body::set_fixed()
{
    set_motion_type(motion_types::fixed);
}

void Body::set_keyframed(bool keyframed)
{
    // False means dynamic, even if the body was fixed before.
    set_motion_type(keyframed ? motion_types::keyframed : motion_types::dynamic);
}

void Body::set_object(Object3D* object)
{
    // The old object gets its parent back before it is let go, so it must still be alive here. The
    // new one is then detached in its place if the body is dynamic and in the world.
    if (saved_parent_) {
        if (object_ && !object_->parent) {
            const Matrix4 world_matrix = object_->world;
            object_->link(saved_parent_);
            set_transform(*object_, world_matrix);
        }
        saved_parent_ = nullptr;
    }
    object_ = object;
    detach_object();
}

void Body::place_at_object()
{
    // Moves the body to its object in one step. A body that is fixed in the world is left where it
    // is.
    if (!object_ || rigid_body_->is_fixed_in_world())
        return;
    rigid_body_->activate();
    rigid_body_->set_position_and_rotation(to_physics_vector(object_->world.translation()),
                                           to_kit_quat(rotation_of(object_->world)));
}

void Body::set_enabled(bool enable, bool keep_velocity)
{
    // Being in a world is the enabled state itself, so a repeated call does nothing and sends no
    // events.
    if (enable == (world_ != nullptr))
        return;
    PhysicsHost& host = require_host();
    if (!enable) {
        // The body leaves the world first, then its object is linked to its old parent again and
        // follows the scene from there on.
        host.remove_body(this);
        if (unit_)
            host.events().refresh_constraints(unit_);
        reattach_object();
    } else {
        // The object may have moved while the body was out of the world, so the body is placed
        // before it is added and does not appear at its old pose.
        if (object_) {
            rigid_body_->activate();
            rigid_body_->set_position_and_rotation(to_physics_vector(object_->world.translation()),
                                                   to_kit_quat(rotation_of(object_->world)));
        }
        host.add_body(this);
        if (!world_)
            return; // the host has no physics world yet
        // Applied only now that the body is placed and in the world. The field is cleared first,
        // so a later enable keeps whatever motion type was set in between.
        if (pending_motion_type_ != 0) {
            const std::int32_t pending = pending_motion_type_;
            pending_motion_type_ = 0;
            set_motion_type(pending);
        }
        // The body carries on with the motion its object had between the last two samples: 50
        // engine units in 0.1 s become 0.5 / 0.1 = 5 kit units a second. The lower limit on the
        // time step guards the division.
        if (keep_velocity && object_ && motion_type_ == motion_types::dynamic && animated_time_step > 1e-5f) {
            const Vec3 cur = to_physics_vector(current_animated_position);
            const Vec3 prev = to_physics_vector(previous_animated_position);
            const float dt = animated_time_step;
            rigid_body_->activate();
            rigid_body_->set_linear_velocity({(cur.x - prev.x) / dt, (cur.y - prev.y) / dt, (cur.z - prev.z) / dt});
            // The body is in the world now: the turn comes from the samples,
            // not from the rigid body's own spin.
            const Vector3 w = sampled_angular_velocity();
            rigid_body_->activate();
            rigid_body_->set_angular_velocity({w.x, w.y, w.z});
        } else {
            rigid_body_->set_linear_velocity({});
            rigid_body_->set_angular_velocity({});
        }
        if (unit_)
            host.events().refresh_constraints(unit_);
        // Needed for a body that was dynamic all along. If the pending type has just detached the
        // object, it has no parent any more and this does nothing.
        detach_object();
    }
    if (unit_)
        host.events().update_active_state(unit_);
}

Vector3 Body::animated_velocity() const
{
    // Outside the world, or while keyframed, the object leads and its last two samples give the
    // speed. Otherwise the kit's velocity counts, converted to engine units.
    if ((!world_ || motion_type_ == motion_types::keyframed) && animated_time_step > 1e-5f)
        return (current_animated_position - previous_animated_position) / animated_time_step;
    if (world_)
        return to_engine_vector(rigid_body_->linear_velocity());
    return {};
}

Vector3 Body::sampled_angular_velocity() const
{
    // Written as a negated comparison so that a NaN time step is refused along with a zero one.
    if (!(animated_time_step > 1e-5f))
        return {};
    // For a unit quaternion the conjugate is the inverse, so the product below is the turn from
    // the previous sample to the current one.
    GQuat conj = previous_animated_rotation;
    conj.x = -conj.x;
    conj.y = -conj.y;
    conj.z = -conj.z;
    GQuat d = current_animated_rotation * conj;
    d.normalize();
    // Turns of less than about 1.6 degrees (2 acos 0.9999) count as none: the axis would be the
    // normalised form of a nearly zero vector.
    if (std::fabs(d.w) >= 0.9999f)
        return {};
    Vector3 axis = Vector3{d.x, d.y, d.z}.normalized();
    // A quaternion and its negative are the same turn. With w negative the axis is flipped and |w|
    // used below, which takes the shorter way round.
    if (d.w < 0.0f)
        axis = axis * -1.0f;
    // A quarter turn has w = 0.7071, so the angle is 2 x 0.785 = 1.571 radians; taken in 0.1 s
    // that is a spin of 15.7 radians a second.
    const float angle = 2.0f * std::acos(std::min(1.0f, std::fabs(d.w)));
    return axis * (angle / animated_time_step);
}

Vector3 Body::animated_angular_velocity() const
{
    // Chooses between samples and kit just as animated_velocity() does. The result is in radians a
    // second on both paths.
    if ((!world_ || motion_type_ == motion_types::keyframed) && animated_time_step > 1e-5f)
        return sampled_angular_velocity();
    if (world_) {
        const Vec3 w = rigid_body_->angular_velocity();
        return {w.x, w.y, w.z};
    }
    return {};
}

void Body::update()
{
    // The order matters: a keyframed body with an object in the world follows that object even
    // while a remote state is pending. A fixed body with nothing pending needs no work.
    if (motion_type_ == motion_types::keyframed && object_ && world_)
        keyframed_following();
    else if (remote_.pending)
        remote_smoothing();
    else if (motion_type_ == motion_types::dynamic)
        dynamic_write_back();
}

void Body::keyframed_following()
{
    const float dt = world_->frame_time_step();
    // No time passes while paused. Returning before the samples shift keeps the last velocity and
    // avoids a zero time step.
    if (dt == 0.0f)
        return;
    previous_animated_position = current_animated_position;
    previous_animated_rotation = current_animated_rotation;
    animated_time_step = dt;
    const Vector3 p = object_->world.translation();
    const GQuat q = rotation_of(object_->world);
    // An unchanged version means nobody moved the object, which saves the comparison of poses.
    const bool counter_same = object_->world_version == object_stamp;
    const Vector3 d = current_animated_position - p;
    // Movement is measured from the last accepted sample, not from the previous frame, so slow
    // creeping adds up: at 1 unit a frame the offsets 1, 2 and 3 still count as rest, and at 4 the
    // object has moved.
    const bool resting = counter_same || (std::fabs(d.x) <= 3.0f && std::fabs(d.y) <= 3.0f &&
                                          std::fabs(d.z) <= 3.0f && !GQuat::differs(current_animated_rotation, q, 0.01f));
    if (!counter_same && !resting)
        still_frames_ = 0;
    if (resting) {
        // The first three frames at rest still place the body, the fourth stops it, and after that
        // nothing is done until the object moves again. The value 4 marks that the stop has been
        // made.
        if (still_frames_ < 3) {
            ++still_frames_;
        } else if (still_frames_ == 3) {
            stop();
            still_frames_ = 4;
            return;
        } else {
            return;
        }
    }
    if (!rigid_body_->is_active())
        rigid_body_->activate();
    if (!rigid_body_->is_fixed_in_world())
        rigid_body_->set_position_and_rotation(to_physics_vector(p), to_kit_quat(q));
    object_stamp = object_->world_version;
    // At rest the current sample stays as it was. As the previous one was set equal to it above,
    // the sampled velocity is zero.
    if (!resting) {
        current_animated_position = p;
        current_animated_rotation = q;
    }
}

void Body::extrapolate(Vector3& position, GQuat& rotation) const
{
    const float t = world_ ? world_->unsimulated_time() : 0.0f;
    // The kit steps may lag behind the frame, so the pose is carried on at the present velocities
    // to keep motion smooth: at 300 engine units a second and 0.01 s left over, the object is
    // drawn 3 units ahead. The kit body itself is not moved.
    if (t > 0.001f) {
        position += to_engine_vector(rigid_body_->linear_velocity()) * t;
        const Vec3 av = rigid_body_->angular_velocity();
        const Vector3 w{av.x * t, av.y * t, av.z * t};
        const float len = w.length();
        GQuat turn;
        // A spin too small to give an axis is turned about a zero vector instead, which avoids
        // dividing by almost nothing.
        turn.set_axis_angle(len < 0.0001f ? Vector3{} : w / len, len);
        rotation = rotation * turn;
    }
}

void Body::dynamic_write_back()
{
    // Out of the world the object's pose is sampled every update, so that set_enabled() can pass
    // its motion on when the body joins.
    if (!world_) {
        if (!object_)
            return;
        previous_animated_position = current_animated_position;
        previous_animated_rotation = current_animated_rotation;
        current_animated_position = object_->world.translation();
        current_animated_rotation = rotation_of(object_->world);
        if (PhysicsHost* host = this->host())
            animated_time_step = host->frame_time_step();
        return;
    }
    // A sleeping body has not moved, so its object is left alone.
    if (!rigid_body_->is_active())
        return;
    GQuat q = rotation();
    Vector3 p = position();
    // Tested on the simulated position, before extrapolation. set_enabled() clears world_, so
    // nothing below may run after it.
    if (!world_->inside_world_bounds(p)) {
        // A body that falls out of the level is switched off.
        set_enabled(false, true);
        return;
    }
    extrapolate(p, q);
    if (object_) {
        Matrix4 m;
        m.set_rotation_translation(q, p);
        set_transform(*object_, m);
        object_stamp = object_->world_version;
    }
    // A limit of 0 or less means none. The velocity is shortened without changing its direction: a
    // limit of 1000 engine units is 10 in the kit, so a speed of 20 is halved.
    const float max_v = template_.max_velocity;
    if (max_v > 0.0f) {
        const Vec3 v = rigid_body_->linear_velocity();
        const float len = std::sqrt(v.x * v.x + v.y * v.y + v.z * v.z);
        const float limit = max_v * engine_to_physics;
        if (len >= limit && len > 0.0f) {
            const float f = limit / len;
            rigid_body_->activate();
            rigid_body_->set_linear_velocity({v.x * f, v.y * f, v.z * f});
        }
    }
    // The angular limit is compared with the kit's value directly, as neither is a length.
    const float max_w = template_.max_angular_velocity;
    if (max_w > 0.0f) {
        const Vec3 w = rigid_body_->angular_velocity();
        const float len = std::sqrt(w.x * w.x + w.y * w.y + w.z * w.z);
        if (len >= max_w && len > 0.0f) {
            const float f = max_w / len;
            rigid_body_->activate();
            rigid_body_->set_angular_velocity({w.x * f, w.y * f, w.z * f});
        }
    }
}

// Puts a fresh remote state into the kit body once, then lets the visible object catch up over
// several frames instead of jumping. The kit body is right at once; only the object lags.
void Body::remote_smoothing()
{
    // Paused (inside a world or out of one): the state is dropped and the
    // body goes on as a plain dynamic body.
    const PhysicsHost* host = world_ != nullptr ? world_ : this->host();
    if (host == nullptr || host->frame_time_step() == 0.0f) {
        remote_.pending = false;
        dynamic_write_back();
        return;
    }
    if (!world_) {
        remote_.pending = false;
        return;
    }
    // Done once for each received state. Afterwards the simulation carries the body on, and the
    // frames that follow only blend the object.
    if (remote_.fresh) {
        if (!rigid_body_->is_fixed_in_world()) {
            rigid_body_->activate();
            rigid_body_->set_position_and_rotation(to_physics_vector(remote_.position), to_kit_quat(remote_.rotation));
        }
        rigid_body_->activate();
        rigid_body_->set_linear_velocity(to_physics_vector(remote_.linear));
        // The peer sends the spin in radians a second, as the kit has it:
        // it is not scaled like a length.
        rigid_body_->activate();
        rigid_body_->set_angular_velocity({remote_.angular.x, remote_.angular.y, remote_.angular.z});
        remote_.fresh = false;
    }
    // The blend is over, or there was none, as after restore_state(): the object is written from
    // the kit directly from now on.
    if (remote_.blend_frames < 2) {
        remote_.pending = false;
        dynamic_write_back();
        return;
    }
    GQuat q = rotation();
    Vector3 p = position();
    extrapolate(p, q);
    const int n = remote_.blend_frames;
    // Counted down before the test for an object, so the pending state also ends for a body
    // without one.
    --remote_.blend_frames;
    // Starting at 5 the weights are 1/5, 1/4, 1/3 and 1/2. Against a target at rest these leave
    // 0.8, 0.6, 0.4 and 0.2 of the gap, an even approach, and the plain write-back closes the
    // rest.
    const float f = 1.0f / static_cast<float>(n);
    if (!object_)
        return;
    const Vector3 op = object_->world.translation();
    const GQuat oq = rotation_of(object_->world);
    const Vector3 bp = op * (1.0f - f) + p * f;
    GQuat bq;
    bq.slerp(oq, q, f);
    Matrix4 m;
    m.set_rotation_translation(bq, bp);
    set_transform(*object_, m);
    object_stamp = object_->world_version;
}

void Body::sync_object()
{
    // Here the object leads and the kit body is brought to it; in the branch below the body leads
    // and the object is written. The samples and the stamp are brought up to date so that the next
    // update does not take this for a new move.
    if ((motion_type_ == motion_types::keyframed && object_ && world_) || (remote_.pending && object_)) {
        if (!rigid_body_->is_fixed_in_world()) {
            rigid_body_->activate();
            rigid_body_->set_position_and_rotation(to_physics_vector(object_->world.translation()),
                                                   to_kit_quat(rotation_of(object_->world)));
        }
        object_stamp = object_->world_version;
        current_animated_position = object_->world.translation();
        current_animated_rotation = rotation_of(object_->world);
    } else if (motion_type_ == motion_types::dynamic && world_ && object_) {
        GQuat q = rotation();
        Vector3 p = position();
        extrapolate(p, q);
        Matrix4 m;
        m.set_rotation_translation(q, p);
        set_transform(*object_, m);
        object_stamp = object_->world_version;
    }
}

// ---------------------------------------------------------------------------
// Body: forces, velocities and state

Vector3 Body::velocity() const
{
    return world_ ? to_engine_vector(rigid_body_->linear_velocity()) : Vector3{};
}

Vector3 Body::angular_velocity() const
{
    if (!world_)
        return {};
    const Vec3 w = rigid_body_->angular_velocity();
    return {w.x, w.y, w.z};
}

void Body::wake()
{
    rigid_body_->activate();
}

bool Body::active() const
{
    return world_ && rigid_body_->is_active();
}

void Body::set_velocity(const Vector3& v)
{
    // Without a world there is no simulation to carry a velocity, and a value that is not finite
    // would spread through the solver, so both are dropped silently.
    if (!world_ || !physic_finite(v))
        return;
    rigid_body_->activate();
    rigid_body_->set_linear_velocity(to_physics_vector(v));
}

void Body::set_angular_velocity(const Vector3& w)
{
    if (!world_ || !physic_finite(w))
        return;
    rigid_body_->activate();
    rigid_body_->set_angular_velocity({w.x, w.y, w.z});
}

void Body::set_position(const Vector3& p)
{
    if (!world_ || !physic_finite(p))
        return;
    rigid_body_->activate();
    // The rotation is kept. Only the kit body moves here; the object follows with the next
    // write-back.
    if (!rigid_body_->is_fixed_in_world())
        rigid_body_->set_position_and_rotation(to_physics_vector(p), rigid_body_->rotation());
}

// Shared entry test of the force methods; it returns from the method that uses it. The body must
// be dynamic and in the world, the vector finite, and the game step above zero, so nothing piles
// up while paused. The step test is negated to catch NaN too. A body that passes is woken.
#define PELM_BODY_FORCE_GATE(...)                                                                                  \
    if (motion_type_ != motion_types::dynamic || !world_ || !(events().game_time_step() > 0.0f) ||               \
        !physic_finite(__VA_ARGS__))                                                                               \
        return;                                                                                                    \
    rigid_body_->activate();

void Body::apply_force(const Vector3& force)
{
    PELM_BODY_FORCE_GATE(force)
    rigid_body_->apply_force(physic_kit_vector_w(force));
}

void Body::apply_force_at(const Vector3& force, const Vector3& point)
{
    PELM_BODY_FORCE_GATE(force)
    if (!physic_finite(point))
        return;
    // Only the point is a place in the world and is scaled; the force goes through as it is.
    rigid_body_->apply_force_at(physic_kit_vector_w(force), to_physics_vector(point));
}

void Body::apply_torque(const Vector3& torque)
{
    PELM_BODY_FORCE_GATE(torque)
    rigid_body_->apply_torque(physic_kit_vector_w(torque));
}

void Body::apply_lin_impulse(const Vector3& impulse)
{
    PELM_BODY_FORCE_GATE(impulse)
    rigid_body_->apply_linear_impulse(physic_kit_vector_w(impulse));
}

void Body::apply_lin_impulse_at(const Vector3& impulse, const Vector3& point)
{
    PELM_BODY_FORCE_GATE(impulse)
    if (!physic_finite(point))
        return;
    rigid_body_->apply_impulse_at(physic_kit_vector_w(impulse), to_physics_vector(point));
}

void Body::apply_ang_impulse(const Vector3& impulse)
{
    PELM_BODY_FORCE_GATE(impulse)
    rigid_body_->apply_angular_impulse(physic_kit_vector_w(impulse));
}

#undef PELM_BODY_FORCE_GATE

void Body::stop()
{
    // Writes a velocity only where there is one to remove, so a body already at rest is not
    // touched.
    const Vec3 v = rigid_body_->linear_velocity();
    if (v.x != 0.0f || v.y != 0.0f || v.z != 0.0f)
        rigid_body_->set_linear_velocity({});
    const Vec3 w = rigid_body_->angular_velocity();
    if (w.x != 0.0f || w.y != 0.0f || w.z != 0.0f)
        rigid_body_->set_angular_velocity({});
}

void Body::push(float mass, const Vector3& velocity)
{
    if (motion_type_ != motion_types::dynamic || !world_ || !physic_finite(velocity) || !std::isfinite(mass))
        return;
    const float own = this->mass();
    // Two zero masses would divide by zero. If only the body's own mass is 0, the impulse below
    // comes out as zero.
    if (own + mass == 0.0f)
        return;
    // The impulse of a fully elastic hit on a body at rest. A mass of 10 at 400 engine units a
    // second against 30 gives 2 x 10 x 30 / 40 = 15, times 4 kit units = 60, so the body gains 2
    // kit units a second, or 200 in engine units.
    const float f = 2.0f * mass * own / (own + mass) * engine_to_physics;
    rigid_body_->activate();
    rigid_body_->apply_linear_impulse({velocity.x * f, velocity.y * f, velocity.z * f});
}

void Body::push_at(float mass, const Vector3& velocity, const Vector3& position)
{
    if (motion_type_ != motion_types::dynamic || !world_ || !physic_finite(velocity) || !physic_finite(position) ||
        !std::isfinite(mass))
        return;
    // Struck off its centre, the body takes part of the push as spin: with
    // r the lever (physics units) and I its smallest principal moment, the
    // share is 2 M I / (m M r^2 + m I + M I); at r = 0 that of push.
    const float own = this->mass();
    // The lever is measured from position(), not from the centre of mass, and is needed in kit
    // units to match the moments of inertia.
    const float r = (this->position() - position).length() * engine_to_physics;
    const Vec3 moments = rigid_body_->local_inertia();
    const float inertia = std::min({moments.x, moments.y, moments.z});
    const float denominator = mass * own * r * r + mass * inertia + own * inertia;
    if (denominator == 0.0f || !std::isfinite(denominator))
        return;
    // With both masses 10, a moment of 1 and a lever of 0.1 the denominator is 1 + 10 + 10 = 21
    // and the factor 10 x 20 / 21 = 9.5, against 10 for a push through the centre.
    const float f = mass * (2.0f * own * inertia / denominator) * engine_to_physics;
    rigid_body_->activate();
    rigid_body_->apply_impulse_at({velocity.x * f, velocity.y * f, velocity.z * f}, to_physics_vector(position));
}

void Body::apply_velocity_change(const Vector3& change)
{
    apply_force(change);
}

void Body::apply_velocity_change_at(const Vector3& change, const Vector3& point)
{
    apply_force_at(change, point);
}

void Body::collect_connected_bodies(std::vector<Body*>& out) const
{
    // Joints are known per unit, so a body without a unit adds nothing to the list.
    if (unit_)
        events().collect_connected_bodies(unit_, const_cast<Body*>(this), out);
}

float Body::connected_mass() const
{
    float total = mass();
    std::vector<Body*> joined;
    collect_connected_bodies(joined);
    // The body's own mass is already in the total and must not be added again if the list names
    // it. Keyframed bodies are left out.
    for (const Body* b : joined)
        if (b && b != this && b->motion_type_ != motion_types::keyframed)
            total += b->mass();
    return total;
}

void Body::collect_references(std::vector<Object3D*>& out)
{
    // The object is reported here when the body takes its pose from it, and by
    // collect_secondary_references() when a dynamic body writes to it, so one of the two at most
    // names it.
    if (world_ && motion_type_ != motion_types::dynamic && object_)
        out.push_back(object_);
}

void Body::collect_secondary_references(std::vector<Object3D*>& out)
{
    if (world_ && motion_type_ == motion_types::dynamic && object_)
        out.push_back(object_);
}

float Body::mass() const
{
    // The kit gives an immovable body an inverse mass of 0; this answers 0 for it instead of
    // dividing.
    const float inv = rigid_body_->inverse_mass();
    return inv == 0.0f ? 0.0f : 1.0f / inv;
}

float Body::volume() const
{
    // From cubic kit units to cubic engine units, a factor of 100 cubed: 0.002 becomes 2000.
    // Without a description the volume is 0.
    return description() != nullptr ? description()->mass_properties.volume * 1000000.0f : 0.0f;
}

float Body::area() const
{
    // Worked out on first use and then kept; a negative value means not yet known.
    if (area_ < 0.0f) {
        const OrientedBox box = bounding_box(*this);
        const float a = box.half_extents[0], b = box.half_extents[1], c = box.half_extents[2];
        // One face of each pair of the bounding box, from its half extents. The sum is scaled by
        // the 2/3 power of the filled share of the box, as area grows with volume: half extents of
        // 10 give 1200, and a body filling 1/8 of the 8000 gets a quarter, 300.
        const float faces = 4.0f * ((a + b) * c + a * b);
        const float box_volume = 8.0f * a * b * c;
        // A flat box has no volume to scale by: its own faces are the area.
        area_ = box_volume > 0.0f ? faces * std::pow(volume() / box_volume, 2.0f / 3.0f) : faces;
    }
    return area_;
}

void Body::set_mass(float mass)
{
    // Bounded as at construction; a mass that is not a number is the kit's
    // to ignore.
    rigid_body_->set_mass(mass > maximum_mass ? maximum_mass : mass);
}

Vector3 Body::center_of_mass() const
{
    // Outside the world the object's origin stands in for the centre of mass.
    if (!world_ && object_)
        return object_->world.translation();
    return to_engine_vector(rigid_body_->centre_of_mass_world());
}

void Body::replace(Body& other)
{
    // Swaps one body of a unit for another, so it needs two different bodies of the same unit, the
    // other in the world and this one out of it. Anything else is ignored.
    if (&other == this || other.unit_ != unit_ || !other.world_ || world_)
        return;
    PhysicsHost& host = require_host();
    rigid_body_->activate();
    rigid_body_->set_position_and_rotation(other.rigid_body_->position(), other.rigid_body_->rotation());
    rigid_body_->set_angular_velocity(other.rigid_body_->angular_velocity());
    rigid_body_->set_linear_velocity(other.rigid_body_->linear_velocity());
    // The parent goes back first: if both bodies share an object, detach_object() at the end can
    // then find that parent and remember it for this body.
    other.reattach_object();
    host.remove_body(&other);
    host.add_body(this);
    detach_object();
}

void Body::restore_state(const Vector3& position, const GQuat& rotation, const Vector3& linear,
                         const Vector3& angular)
{
    // One bad vector rejects the whole state, so the body is never left half restored.
    if (!physic_finite(position) || !physic_finite(linear) || !physic_finite(angular))
        return;
    if (!rigid_body_->is_fixed_in_world()) {
        rigid_body_->activate();
        rigid_body_->set_position_and_rotation(to_physics_vector(position), to_kit_quat(rotation));
    }
    rigid_body_->activate();
    rigid_body_->set_linear_velocity(to_physics_vector(linear));
    // The saved angular velocity is in radians per second: it is passed on
    // unscaled (scaling it like a length would lose 99% of every spin).
    rigid_body_->activate();
    rigid_body_->set_angular_velocity({angular.x, angular.y, angular.z});
    // The object is moved at once, so the restored pose already shows before the next update.
    if (motion_type_ == motion_types::dynamic && object_) {
        Matrix4 m;
        m.set_rotation_translation(rotation, position);
        set_transform(*object_, m);
    }
    // With no blend frames, the next remote_smoothing() ends the pending state at once and writes
    // the object from the kit. Until then sync_object() treats the object as the leader.
    remote_.pending = true;
    remote_.blend_frames = 0;
}

void Body::set_remote_state(const Vector3& position, const GQuat& rotation, const Vector3& linear,
                            const Vector3& angular, float time, std::uint16_t sequence)
{
    if (!physic_finite(position) || !physic_finite(linear) || !physic_finite(angular))
        return;
    // Only recorded here; remote_smoothing() applies it on a later update. A newer state replaces
    // one not yet applied and restarts the blend.
    remote_.position = position;
    remote_.rotation = rotation;
    remote_.linear = linear;
    remote_.angular = angular;
    remote_.time = time;
    remote_.sequence = sequence;
    remote_.pending = true;
    remote_.fresh = true;
    // Five gives four blended frames, with the fifth writing the object straight from the kit.
    remote_.blend_frames = 5;
}

// ---------------------------------------------------------------------------
// Body: filtering settings and activation

namespace {

// The mask bit of a named ray type in the templates of the body's host; 0
// for a name they cannot hold and without a host or templates.
std::uint32_t body_ray_type_bit(const Body& body, script::idstring name)
{
    PhysicsHost* host = body.host();
    BodyTemplateDatabase* templates = host != nullptr ? host->body_templates() : nullptr;
    const std::int32_t i = templates != nullptr ? templates->ray_type_index(name) : -1;
    // A mask has 32 bits, and shifting by a negative count or by 32 and more is undefined, so such
    // an index yields no bit.
    return i >= 0 && i < 32 ? 1u << i : 0u;
}

} // namespace

void Body::add_ray_type(script::idstring name)
{
    // A name without a bit adds 0 and leaves the mask as it is; removing one likewise changes
    // nothing, and asking for one answers false.
    template_.ray_type_mask |= body_ray_type_bit(*this, name);
}

void Body::remove_ray_type(script::idstring name)
{
    template_.ray_type_mask &= ~body_ray_type_bit(*this, name);
}

bool Body::has_ray_type(script::idstring name) const
{
    return (template_.ray_type_mask & body_ray_type_bit(*this, name)) != 0;
}

void Body::set_collision_effect(script::idstring name)
{
    // Throws without a host, since a name can be turned into an effect id only there.
    set_collision_effect_id(require_host().events().effect_id(name));
}

// The listener is on while an effect or a script tag is set: two flags in
// place of a count that could drift below zero or stay above it.
void Body::set_collision_effect_id(std::int32_t id)
{
    // A negative id means no effect and switches this half of the contact listening off.
    effect_listening_ = id >= 0;
    template_.collision_effect_id = id;
    refresh_contact_listening();
}

void Body::set_collision_script_tag(script::idstring tag)
{
    template_.collision_script_tag = tag;
    // An empty tag ends the script half of the listening; the effect half is not affected.
    script_listening_ = !tag.empty();
    refresh_contact_listening();
}

void Body::set_disable_collision_with_unit(Unit* unit)
{
    // Null lifts the exemption. The body is filtered anew because existing pairs were made under
    // the old setting.
    collision_free_unit = unit;
    refilter();
}

void Body::entity_activated()
{
    // Keyframed bodies are left out here and in entity_deactivated(): waking or sleeping in the
    // kit does not change what their object does.
    if (unit_ && motion_type_ != motion_types::keyframed)
        events().request_update(unit_, 1);
    if (!template_.activate_tag.empty() && unit_)
        events().body_activation(unit_, template_.activate_tag, this, true);
}

void Body::entity_deactivated()
{
    if (unit_ && motion_type_ != motion_types::keyframed)
        events().update_active_state(unit_);
    if (!template_.deactivate_tag.empty() && unit_)
        events().body_activation(unit_, template_.deactivate_tag, this, false);
}

// ---------------------------------------------------------------------------
// Body: contacts and water

bool Body::check_quiet_time(std::vector<QuietEntry>& list, const Body* other, float quiet_time, float now)
{
    // Partners are told apart by serial and not by address, since a new body may be made where a
    // dead one was. 0 stands for a partner without a body, such as a mover.
    const std::uint64_t serial = other && other->rigid_body_ ? other->rigid_body_->serial() : 0;
    if (list.empty()) {
        list.push_back({serial, now});
        return true;
    }
    bool quiet = false;
    for (auto it = list.begin(); it != list.end();) {
        // Entries past the quiet time are dropped on the way, which also keeps the list from
        // growing without end.
        if (now - it->time > quiet_time) {
            it = list.erase(it);
            continue;
        }
        if (it->other_serial == serial) {
            // Each hit renews the quiet time, so lasting contact stays silent. With 0.5 s and hits
            // at 0, 0.4 and 0.8 only the first reports; one at 1.4 reports again.
            it->time = now;
            quiet = true;
        }
        ++it;
    }
    if (quiet)
        return false;
    list.push_back({serial, now});
    return true;
}

std::int32_t Body::resolve_effect(std::int32_t& cache, script::idstring name) const
{
    // The id is looked up by name on first use and kept in the caller's cache. A negative cache
    // means not resolved yet.
    if (cache < 0 && !name.empty())
        cache = events().effect_id(name);
    return cache;
}

// Called for one side of a contact; this_is_a says which. The effect and the script report are
// decided separately, each with its own speed filter, slot mask and list of quiet partners.
void Body::contact(const plat::physics::ContactEvent& event, bool this_is_a)
{
    PhysicsEvents& ev = events();
    const Vector3 position = to_engine_vector(event.position);
    // The kit's normal points from b to a; for this body it points away from
    // the other side.
    Vector3 normal{event.normal.x, event.normal.y, event.normal.z};
    if (!this_is_a)
        normal = normal * -1.0f;
    const float speed = event.approach_speed * 100.0f;
    const float now = ev.game_time();
    plat::physics::RigidBody* other_kit = this_is_a ? event.b : event.a;
    Body* other = other_kit ? body_of(*other_kit) : nullptr;
    if (!other)
        return;
    Unit* other_unit = other->unit_;

    const float my_inv = rigid_body_->inverse_mass();
    // An inverse mass of 0 marks an immovable body and turns into a mass of 0 here, not an
    // infinite one. The comparison below therefore also asks for the other's motion type.
    const float other_inv = other->rigid_body_->inverse_mass();
    const float my_mass = my_inv == 0.0f ? 0.0f : 1.0f / my_inv;
    const float other_mass = other_inv == 0.0f ? 0.0f : 1.0f / other_inv;
    // Between two dynamic bodies the lighter one plays its effect: a crate of 5 against one of 50
    // does, the heavy one does not. Against a partner that is not dynamic the body plays its own
    // whatever the masses.
    if (my_mass < other_mass || other->motion_type_ != motion_types::dynamic) {
        const std::int32_t id = resolve_effect(template_.collision_effect_id, template_.collision_effect);
        // The quiet time comes last because check_quiet_time() records the hit. Asked earlier, a
        // contact too slow to be heard would silence the next loud one.
        if (id >= 0 && speed >= template_.collision_effect_filter &&
            (!other_unit || ev.unit_in_slot_mask(other_unit, template_.collision_effect_slot_mask)) &&
            (template_.collision_effect_quiet_time == 0.0f ||
             check_quiet_time(effect_quiet_, other, template_.collision_effect_quiet_time, now)))
            ev.play_effect(id, position, normal);
    }
    // A script report names both sides, so unlike the effect it needs a unit on each.
    if (!template_.collision_script_tag.empty() && speed >= template_.collision_script_filter && unit_ &&
        other_unit && ev.unit_in_slot_mask(other_unit, template_.collision_script_slot_mask) &&
        (template_.collision_script_quiet_time == 0.0f ||
         check_quiet_time(script_quiet_, other, template_.collision_script_quiet_time, now)))
        ev.body_collision(unit_, template_.collision_script_tag, this, other_unit, other, position, normal, speed);
}

void Body::collide_with_mover(Unit* mover_unit, const Vector3& position, const Vector3& normal)
{
    PhysicsEvents& ev = events();
    // There is no kit contact event for a mover, so the body's own speed stands in for the
    // approach speed.
    const float speed = velocity().length();
    const float now = ev.game_time();
    const std::int32_t id = resolve_effect(template_.collision_effect_id, template_.collision_effect);
    // The mover is passed as a null body, so all movers share the entry with serial 0 and one
    // quiet time.
    if (id >= 0 && speed >= template_.collision_effect_filter &&
        ev.unit_in_slot_mask(mover_unit, template_.collision_effect_slot_mask) &&
        (template_.collision_effect_quiet_time == 0.0f ||
         check_quiet_time(effect_quiet_, nullptr, template_.collision_effect_quiet_time, now)))
        ev.play_effect(id, position, normal);
    if (!template_.collision_script_tag.empty() && speed >= template_.collision_script_filter && unit_ &&
        ev.unit_in_slot_mask(mover_unit, template_.collision_script_slot_mask) &&
        (template_.collision_script_quiet_time == 0.0f ||
         check_quiet_time(script_quiet_, nullptr, template_.collision_script_quiet_time, now)))
        ev.body_collision(unit_, template_.collision_script_tag, this, mover_unit, nullptr, position, normal, speed);
}

void Body::set_in_water(float value, const Vector3* position, const Vector3* normal, script::idstring surface)
{
    if (position)
        water_position_ = *position;
    if (normal)
        water_normal_ = *normal;
    if (!surface.empty())
        water_ = surface;
    // Only a change between zero and non-zero counts as entering or leaving. Going from 0.3 to 0.8
    // returns here, and in_water_ keeps the 0.3.
    if ((value != 0.0f) == (in_water_ != 0.0f))
        return;
    PhysicsEvents& ev = events();
    const Vec3 v = rigid_body_->linear_velocity();
    const Vector3 velocity_engine = to_engine_vector(v);
    const float speed = velocity_engine.length();
    const bool entering = value != 0.0f;
    // A reference, so that the id resolved below is stored in the template and the name is not
    // looked up next time.
    std::int32_t& cache = entering ? template_.enter_water_effect_id : template_.exit_water_effect_id;
    const script::idstring effect = entering ? template_.enter_water_effect : template_.exit_water_effect;
    const float effect_filter = entering ? template_.enter_water_effect_filter : template_.exit_water_effect_filter;
    const script::idstring tag = entering ? template_.enter_water_script_tag : template_.exit_water_script_tag;
    const float script_filter = entering ? template_.enter_water_script_filter : template_.exit_water_script_filter;
    const std::int32_t id = resolve_effect(cache, effect);
    if (id >= 0 && speed >= effect_filter)
        ev.play_effect(id, water_position_, Vector3{0.0f, 0.0f, 1.0f});
    if (!tag.empty() && speed >= script_filter && unit_)
        ev.water_collision(unit_, tag, this, water_, entering, water_position_, water_normal_, velocity_engine);
    // Set last, after the events have been sent.
    in_water_ = value;
}

void Body::keep_active_for(float seconds)
{
    // Mode 1 holds until the schedule sets mode 2 after the deadline. The deadline is in game
    // time, so DeactivationSchedule::update() must be given the same clock.
    rigid_body_->set_deactivation_mode(1);
    PhysicsHost& host = require_host();
    host.deactivation_schedule().keep_active_until(this, host.events().game_time() + seconds);
}

// ---------------------------------------------------------------------------
// Phantom

Phantom::Phantom(PhysicDescription& description, const BodyTemplate& body_template, Object3D* object)
    : ScriptBound(body_template, object, &description)
{
    create(description.shape());
}

Phantom::Phantom(PhysicsHost* host, PhysicDescription& description, const BodyTemplate& body_template,
                 Object3D* object)
    : ScriptBound(body_template, object, &description)
{
    // The host must be known before create(), which already adds the phantom to it.
    if (host != nullptr)
        host_ = host->handle();
    host_given_ = true;
    create(description.shape());
}

Phantom::Phantom(plat::physics::Shape* shape, const BodyTemplate& body_template, Object3D* object)
    : ScriptBound(body_template, object, nullptr)
{
    create(shape);
}

void Phantom::create(plat::physics::Shape* shape)
{
    Vec3 position;
    Quat rotation;
    // Without an object the phantom starts at the kit's default position and rotation.
    if (object_) {
        position = to_physics_vector(object_->world.translation());
        rotation = to_kit_quat(rotation_of(object_->world));
        current_animated_position = previous_animated_position = object_->world.translation();
        current_animated_rotation = previous_animated_rotation = rotation_of(object_->world);
    }
    phantom_ = std::make_unique<plat::physics::Phantom>(shape, position, rotation);
    phantom_->filter_info = template_.collision_group_mask;
    attach_kit_object(phantom_.get());
    phantom_->properties.phantom = this;
    // Unlike a body, a phantom joins its host's world as soon as it is made, whatever start_active
    // says. Without a host it stays outside until it is enabled.
    if (PhysicsHost* host = this->host())
        host->add_phantom(this);
}

Phantom::~Phantom()
{
    // Leaves the game's world first, then the kit's if it is still in one, and only then clears
    // the back pointer through which physic_of() finds it.
    if (world_)
        world_->remove_phantom(this);
    if (phantom_ && phantom_->world())
        phantom_->world()->remove(*phantom_);
    if (phantom_)
        phantom_->properties.phantom = nullptr;
}

void Phantom::set_enabled(bool enable, bool)
{
    // The velocity argument is ignored, as a phantom has no velocity to keep.
    if (enable == (world_ != nullptr))
        return;
    PhysicsHost& host = require_host();
    if (enable)
        host.add_phantom(this);
    else
        host.remove_phantom(this);
}

void Phantom::update()
{
    // Moving a phantom is skipped while paused and when its object's version shows no move since
    // the last time.
    if (!world_ || !object_ || world_->frame_time_step() == 0.0f || object_->world_version == object_stamp)
        return;
    phantom_->set_transform(to_physics_vector(object_->world.translation()), to_kit_quat(rotation_of(object_->world)));
    object_stamp = object_->world_version;
}

std::vector<Physic*> Phantom::overlapping() const
{
    std::vector<Physic*> out;
    // Outside a kit world nothing can overlap, so the list is empty.
    if (!phantom_->world())
        return out;
    for (plat::physics::WorldObject* o : phantom_->world()->overlapping(*phantom_))
        if (Physic* p = physic_of(*o))
            out.push_back(p);
    return out;
}

} // namespace tvx
