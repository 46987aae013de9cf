/*
 * Gives particles an actor in a physics scene and copies the actors' motion back into them on
 * every update. A particle waits in a queue ordered by start time, may fly through a staging list
 * without an actor, and then stays in a scene's live list until its end time passes. Scenes come
 * from the effects interface, can be shared with other worlds and can vanish, so their pointers
 * are checked with it first. When a scene gets crowded the world may switch to another and drain
 * the former one. The records hold plain particle pointers, so remove_particles must run before
 * the particles are freed.
 */
#include "effects/particles/novodex_particle_world.h"

#include "effects/effect_manager.h"
#include "effects/particles/mirror_bodies.h"
#include "physics/body_queries.h"
#include "physics/novodex_scenes.h"
#include "physics/physic.h"
#include "platform/system/crt_random.h"
#include "utility/math/gquat.h"
#include "world/units/unit.h"
#include "world/units/unit_manager.h"
#include "world/units/unit_model.h"
#include "world/world.h"

#include <algorithm>
#include <cmath>

namespace tvx {

namespace {

constexpr float kDegreesToRadians = 0.017453292f;
// The kit's gravity in engine units, for staged particles.
constexpr float kStagedGravity = 981.0f;
// The key kind of the edgy box hull in the cooked-mesh cache.
constexpr std::int32_t kEdgyBoxKeyKind = 3;

// A unit vector along (r3, r2, r1) of three draws; all zero gives x.
Vector3 particle_world_random_axis()
{
    const float r1 = static_cast<float>(plat::crt_rand());
    const float r2 = static_cast<float>(plat::crt_rand());
    const float r3 = static_cast<float>(plat::crt_rand());
    const Vector3 axis{r3, r2, r1};
    // Three zero draws have no direction, and dividing by their length would give NaN.
    if (axis.length_squared() <= 0.0f)
        return {1.0f, 0.0f, 0.0f};
    return axis * (1.0f / axis.length());
}

Vector3 particle_world_direction(const Vector3& velocity)
{
    // A particle that hardly moves gets the zero vector, which avoids dividing by a length near 0.
    return velocity.length() < 0.0001f ? Vector3{} : velocity * (1.0f / velocity.length());
}

} // namespace

// -------------------------------------------------------------- collector

void SampleCollector::take(Body* const& body)
{
    if (body == nullptr)
        return;
    const std::uint32_t flags = body->body_template().flags;
    if ((flags & body_flags::novodex_disabled) != 0 ||
        ((flags & body_flags::no_collision) != 0 && (flags & body_flags::novodex_exclusive) == 0))
        return;
    // Counts accepted bodies only, so bodies skipped above do not use up the limit.
    if (count_ >= kMostBodies)
        return;
    ++count_;
    const bool moving = dynamic_ && body->motion_type() != motion_types::fixed;
    scene_.mirror_collidable(*body, moving ? mirror_modes::moving : mirror_modes::static_mirror);
}

// ----------------------------------------------------------------- records

void NovodexParticleWorld::ParticleActorRecord::end_with(float fade, float now)
{
    // Without a fade the particle ends at once: its death is 0, and the next read_back finds the
    // end time passed.
    if (fade == 0.0f) {
        end = 0.0f;
        particle->death = 0.0f;
        return;
    }
    // With now 10, fade 0.5 and end 12, t is 10.5 and d is -1.5. Start, end, birth and death all
    // move back by 1.5, so the life keeps its length and the particle jumps to its last half
    // second. A record that ends sooner is left alone, and so a repeated call on a later frame
    // does not put the end off again.
    const float t = now + fade;
    if (t <= end) {
        const float d = t - end;
        end += d;
        start += d;
        particle->birth += d;
        particle->death += d;
    }
}

// ------------------------------------------------------------------- world

NovodexParticleWorld::NovodexParticleWorld(bool hardware, NovodexParticleServices services)
    : services_(std::move(services)), hardware_(hardware)
{
    // The parameters are still the defaults here, so the collision group chosen now may be wrong;
    // configure sets it again.
    acquire_scene();
}

NovodexParticleWorld::~NovodexParticleWorld()
{
    // Works after the effects physics has gone too, since release_scene then only clears the
    // record.
    release_scene(current_);
    for (SceneRecord& old : old_scenes_)
        release_scene(old);
    old_scenes_.clear();
    // The template unit was made here, out of the unit manager's lists: it
    // goes here too, whichever peer this is.
    template_body_ = nullptr;
    template_unit_.reset();
}

float NovodexParticleWorld::now() const
{
    return services_.now ? services_.now() : 0.0f;
}

NovodexInterface* NovodexParticleWorld::scenes() const
{
    return services_.scenes ? services_.scenes() : nullptr;
}

bool NovodexParticleWorld::scene_alive(const SceneRecord& record) const
{
    NovodexInterface* interface = scenes();
    return record.scene != nullptr && interface != nullptr &&
           interface->holds_scene(record.scene, record.kit);
}

bool NovodexParticleWorld::has_scene() const
{
    return scene_alive(current_);
}

void NovodexParticleWorld::turn_on_contact_reports(SceneRecord& record)
{
    // The scene is given this object as its receiver of contacts, so release_scene must withdraw
    // it before the world dies. Reports are asked for only on software scenes and only when there
    // is an effect to play.
    if (scene_alive(record) && !record.scene->hardware() && !parameters_.collision_effect.empty())
        record.scene->set_group_pair_flags(record.group, this);
}

void NovodexParticleWorld::configure(const NovodexParticleParameters& parameters,
                                     const NovodexParticleSampling& sampling)
{
    parameters_ = parameters;
    sampling_ = sampling;
    if (!has_scene())
        return;
    // The group follows internal_collision as long as no particle flies in
    // the scene yet (the scene was taken before the parameters came).
    const bool internal = parameters_.internal_collision;
    if (current_.live.empty()) {
        const std::uint16_t group = internal ? 30 : 31;
        current_.group = group;
    }
    // A running step has to end before the pair flags are changed.
    current_.scene->fetch_results();
    turn_on_contact_reports(current_);
}

void NovodexParticleWorld::acquire_scene()
{
    NovodexInterface* interface = scenes();
    if (interface == nullptr)
        return;
    NovodexInterface& n = *interface;
    NovodexFXScene* scene = hardware_ ? n.hardware_fx_scene() : n.software_fx_scene();
    if (scene == nullptr)
        return;
    // The interface gave out the scene already in use. The extra claim is returned at once, so
    // that each record stands for one claim and one release.
    if (scene == current_.scene && has_scene()) {
        n.release_scene(scene);
        return;
    }
    // Particles may still fly in the former scene, so its record is kept; update reads it back and
    // releases it once it is empty.
    if (current_.scene != nullptr) {
        old_scenes_.push_back(std::move(current_));
        current_ = SceneRecord{};
    }
    current_.scene = scene;
    current_.kit = scene->scene();
    scene->fetch_results();
    current_.group = parameters_.internal_collision ? 30 : 31;
    turn_on_contact_reports(current_);
    // Lets the next add_particle decide whether the surroundings must be mirrored into the new
    // scene.
    sample_pending_ = true;
}

void NovodexParticleWorld::release_scene(SceneRecord& record)
{
    if (scene_alive(record)) {
        NovodexFXScene& scene = *record.scene;
        scene.fetch_results();
        // A shared scene outlives this world: its particles go now.
        for (ParticleActorRecord& r : record.live)
            scene.release_actor(r.actor);
        // The scene forgets this world as the receiver of the group's
        // contacts; the group keeps colliding with the mirrors for the
        // other worlds of a shared scene.
        scene.add_collision_group(record.group);
        // After this the kit no longer reports contacts between the two groups, so none reaches
        // this world once it is gone.
        record.kit->set_group_pair_flags(scene.actor_group, record.group, 0);
        if (record.has_material)
            record.kit->release_material(record.material);
        // The scene goes last, because the actors, pair flags and material above still needed it.
        scenes()->release_scene(&scene);
    }
    record.live.clear();
    record.scene = nullptr;
    record.kit = nullptr;
    record.has_material = false;
}

void NovodexParticleWorld::recentre_scene(const Vector3& position)
{
    // read_back adds the origin to every pose, so moving it under existing actors would make their
    // particles jump. Height is left out: a position of (5000, -2000, 300) gives the origin (5000,
    // -2000, 0).
    if (has_scene() && current_.scene->actor_count() == 0)
        current_.scene->origin = {position.x, position.y, 0.0f};
}

void NovodexParticleWorld::mirror_around(const Vector3& q)
{
    if (!has_scene())
        return;
    // Done even when there is no world to search for bodies.
    recentre_scene(q);
    if (services_.world == nullptr)
        return;
    BodyFinder finder;
    finder.caster = services_.world->sphere_caster();
    finder.slot_mask = sampling_.slot_mask;
    finder.set_sphere(q, sampling_.mirror_radius, BodyFinder::broad_sphere);
    SampleCollector collector(*current_.scene, sampling_.dynamic);
    find_mirror_bodies(finder, collector);
}

void NovodexParticleWorld::add_particle(Particle& p)
{
    const float t = now();
    ParticleActorRecord r;
    r.particle = &p;
    // Birth and death count from now: at time 20, a birth of 0.5 and a death of 3 become start
    // 20.5 and end 23.
    r.start = t + p.birth;
    r.end = t + p.death;
    start_queue_.push_back(r);
    // The greater-than comparison turns the standard heap around, so the earliest start is at the
    // front. pop_start_queue and remove_particles must use the same comparison.
    std::push_heap(
        start_queue_.begin(), start_queue_.end(),
        [](const ParticleActorRecord& a, const ParticleActorRecord& b) { return a.start > b.start; });
    if (sample_pending_) {
        const Vector3 d = p.world_position - sample_centre_;
        const float radius = sampling_.mirror_radius;
        // Mirrors only when no centre is known or the particle lies outside the last sample. With
        // a radius of 300, a particle 400 away compares 160000 with 90000 and samples again; one
        // 200 away does not.
        if (!sample_centre_valid_ || d.length_squared() > radius * radius) {
            mirror_around(p.world_position);
            sample_centre_ = p.world_position;
            sample_centre_valid_ = true;
        }
    }
    // Cleared even if nothing was mirrored: only the first particle after taking a scene makes the
    // check.
    sample_pending_ = false;
}

void NovodexParticleWorld::pop_start_queue()
{
    // Moves the earliest record to the back, where it can be popped. The queue must not be empty.
    std::pop_heap(
        start_queue_.begin(), start_queue_.end(),
        [](const ParticleActorRecord& a, const ParticleActorRecord& b) { return a.start > b.start; });
    start_queue_.pop_back();
}

void NovodexParticleWorld::remove_particles(const ParticleSet& set)
{
    auto in_set = [&set](const ParticleActorRecord& r) {
        // Membership is a test on addresses within the set's array, so the set must still be the
        // one the particles were added from.
        return set.particles != nullptr && r.particle >= set.particles &&
               r.particle < set.particles + set.count;
    };
    start_queue_.erase(std::remove_if(start_queue_.begin(), start_queue_.end(), in_set), start_queue_.end());
    // Erasing from the middle breaks the heap order, which the later pops rely on.
    std::make_heap(
        start_queue_.begin(), start_queue_.end(),
        [](const ParticleActorRecord& a, const ParticleActorRecord& b) { return a.start > b.start; });
    staging_.erase(std::remove_if(staging_.begin(), staging_.end(), in_set), staging_.end());
    auto drop = [&](SceneRecord& record) {
        for (auto it = record.live.begin(); it != record.live.end();) {
            if (in_set(*it)) {
                // An actor of a vanished scene went with it, so only the record is erased. The
                // particles' times are left alone here, unlike in release_back.
                if (scene_alive(record))
                    record.scene->release_actor(it->actor);
                it = record.live.erase(it);
            } else {
                ++it;
            }
        }
    };
    drop(current_);
    for (SceneRecord& old : old_scenes_)
        drop(old);
}

void NovodexParticleWorld::release_back(SceneRecord& record)
{
    // Needs a live list that is not empty. The end is moved first, so the particle still has its
    // fade to live out after its actor is gone.
    ParticleActorRecord& back = record.live.back();
    back.end_with(parameters_.fade_out_time, now());
    if (scene_alive(record))
        record.scene->release_actor(back.actor);
    record.live.pop_back();
}

void NovodexParticleWorld::release_oldest(SceneRecord& record)
{
    // start_particle adds at the front, so the oldest record is at the back, apart from the swaps
    // read_back makes.
    release_back(record);
}

std::uint16_t NovodexParticleWorld::material_index()
{
    if (!current_.has_material) {
        plat::effects::MaterialDescriptor m;
        m.dynamic_friction = parameters_.dynamic_friction;
        m.static_friction = parameters_.static_friction;
        m.restitution = parameters_.restitution;
        m.friction_combine = plat::effects::COMBINE_MAX;
        m.restitution_combine = plat::effects::COMBINE_MAX;
        current_.material = current_.kit->create_material(m);
        // Index 0 counts as not made: it is returned as it is, never released, and the next call
        // tries again.
        current_.has_material = current_.material != 0;
    }
    return current_.material;
}

plat::effects::CookedMesh* NovodexParticleWorld::edgy_box_mesh()
{
    const Vector3 h = parameters_.dimensions * 0.5f;
    ConvexPrimitiveKey key;
    key.kind = kEdgyBoxKeyKind;
    key.values[0] = h.x;
    key.values[1] = h.y;
    key.values[2] = h.z;
    NovodexInterface& n = *scenes();
    // The key is made of the half extents, so worlds with the same dimensions share one cooked
    // mesh. The caller must have checked that the interface exists.
    if (plat::effects::CookedMesh* mesh = n.find_convex_mesh(key))
        return mesh;
    // The thinnest axis k (the first on ties) becomes the third coordinate
    // while the points are written.
    const float c[3] = {h.x, h.y, h.z};
    int k = 0;
    for (int i = 1; i < 3; ++i)
        if (c[i] < c[k])
            k = i;
    // The two other axes in rising order: k of 0 gives 1 and 2, k of 1 gives 0 and 2, k of 2 gives
    // 0 and 1.
    const int pi = k == 0 ? 1 : 0;
    const int qi = k == 2 ? 1 : 2;
    const float p = c[pi];
    const float q = c[qi];
    const float m = c[k];
    // Rings at +m, at 0 (the rim, pushed out by m) and at -m, each in the
    // order (-,-), (-,+), (+,+), (+,-).
    const float ring[3][3] = {{p, q, m}, {p + m, q + m, 0.0f}, {p, q, -m}};
    // Dimensions of (20, 10, 4) have halves 10, 5 and 2, so z is the thin axis: the outer rings
    // are 10 by 5 at z 2 and -2, and the rim is 12 by 7 at z 0.
    const float signs[4][2] = {{-1, -1}, {-1, 1}, {1, 1}, {1, -1}};
    Vector3 corners[12];
    for (int r = 0; r < 3; ++r)
        for (int s = 0; s < 4; ++s) {
            float v[3];
            v[pi] = signs[s][0] * ring[r][0];
            v[qi] = signs[s][1] * ring[r][1];
            v[k] = ring[r][2];
            corners[4 * r + s] = {v[0], v[1], v[2]};
        }
    // Twenty triangles over the twelve corners. Corner 4 * r + s belongs to ring r, so 0 to 3 are
    // the upper ring, 4 to 7 the rim and 8 to 11 the lower ring.
    static const int triangles[60] = {0,  3, 2, 1, 0, 2, 4, 0,  1,  5, 4, 1, 8,  4, 5, 9, 8,  5,  5, 1,
                                      2,  6, 5, 2, 9, 5, 6, 10, 9,  6, 6, 2, 3,  7, 6, 3, 10, 6,  7, 11,
                                      10, 7, 2, 3, 0, 4, 2, 0,  11, 2, 4, 8, 11, 4, 8, 9, 10, 11, 8, 10};
    std::vector<Vector3> points;
    points.reserve(60);
    for (int index : triangles)
        points.push_back(corners[index]);
    return n.get_convex_mesh(key, points);
}

Body* NovodexParticleWorld::template_body()
{
    if (template_tried_)
        return template_body_;
    // Set before anything can fail, so a missing world, name or unit is not tried again for each
    // particle.
    template_tried_ = true;
    World* world = services_.world;
    if (world == nullptr || parameters_.unit.empty())
        return nullptr;
    // Spawned here and now on every peer: the unit only lends its body's
    // shape and never takes part in the game.
    Unit* unit =
        world->unit_manager().spawn(parameters_.unit, {0.0f, 0.0f, 0.0f}, GQuat{}, script::ScriptValue(), 0);
    if (unit == nullptr)
        return nullptr;
    if (UnitModel* model = unit->model_instance()) {
        // Disabled so that the unit's bodies take no part in the game's physics while it serves as
        // a pattern.
        for (Body* b : model->body_list())
            b->set_enabled(false, false);
        template_body_ = model->body(parameters_.body);
    }
    // The unit leaves the manager and is owned here; template_body_ points into it and stays valid
    // only as long as it is held.
    template_unit_ = world->unit_manager().remove_unit(*unit);
    // make_shape reads the shape through the rigid body, so a body without one is of no use.
    if (template_body_ != nullptr && template_body_->rigid_body() == nullptr)
        template_body_ = nullptr;
    return template_body_;
}

bool NovodexParticleWorld::make_shape(std::vector<std::unique_ptr<plat::effects::ShapeDescriptor>>& shapes)
{
    using plat::effects::ShapeDescriptor;
    const float radius = parameters_.radius * kNovodexScale;
    const Vector3& dims = parameters_.dimensions;
    // Dimensions left at zero mean that the radius alone gives the size.
    const bool sized = dims.length_squared() > 0.0f;
    switch (parameters_.shape) {
    case NovodexParticleParameters::sphere: {
        auto s = std::make_unique<ShapeDescriptor>(plat::effects::SHAPE_DESC_SPHERE);
        s->radius = radius;
        shapes.push_back(std::move(s));
        break;
    }
    case NovodexParticleParameters::box: {
        auto s = std::make_unique<ShapeDescriptor>(plat::effects::SHAPE_DESC_BOX);
        // Dimensions of (20, 10, 4) give half extents of 0.1, 0.05 and 0.02; without them a radius
        // of 10 gives a cube with half extents of 0.1.
        s->half_extents =
            sized ? plat::effects::Vec3{dims.x * 0.5f * kNovodexScale, dims.y * 0.5f * kNovodexScale,
                                        dims.z * 0.5f * kNovodexScale}
                  : plat::effects::Vec3{radius, radius, radius};
        shapes.push_back(std::move(s));
        break;
    }
    case NovodexParticleParameters::capsule: {
        auto s = std::make_unique<ShapeDescriptor>(plat::effects::SHAPE_DESC_CAPSULE);
        // Here x is the radius itself, not a width, y is the height, and z is not used.
        s->radius = sized ? dims.x * kNovodexScale : radius;
        s->height = sized ? dims.y * kNovodexScale : 2.0f * radius;
        shapes.push_back(std::move(s));
        break;
    }
    case NovodexParticleParameters::edgy_box: {
        plat::effects::CookedMesh* mesh = edgy_box_mesh();
        if (mesh == nullptr)
            return false;
        auto s = std::make_unique<ShapeDescriptor>(plat::effects::SHAPE_DESC_CONVEX);
        s->mesh = mesh;
        shapes.push_back(std::move(s));
        break;
    }
    case NovodexParticleParameters::havok: {
        Body* body = template_body();
        if (body == nullptr)
            return false;
        current_.scene->convert_shape(*body, mirror_modes::moving, shapes, body->rigid_body()->shape(),
                                      Matrix4::identity());
        break;
    }
    default:
        return false;
    }
    // The conversion of a body's shape may add nothing, and front() below needs an entry.
    if (shapes.empty())
        return false;
    shapes.front()->group = current_.group;
    shapes.front()->material = material_index();
    return true;
}

void NovodexParticleWorld::start_particle(ParticleActorRecord r)
{
    const float t = now();
    if (!has_scene()) {
        // Every way out without an actor shortens the particle's life, so that it does not hang in
        // place until its planned death.
        r.end_with(parameters_.fade_out_time, t);
        return;
    }
    NovodexInterface& n = *scenes();
    if (n.restart_pending()) {
        // The kit is about to restart, so the particle ends now, without a fade.
        r.end_with(0.0f, t);
        return;
    }
    // With 100 actors in the emptiest hardware scene, the world looks for another scene from 401
    // actors in its own.
    if (n.hardware_in_use() && current_.scene->actor_count() > n.fewest_hardware_fx_actors() + 300)
        rebalance_scene();
    // Asked again because rebalancing may have put another record in current_. With max_particles
    // of 200, a new particle is refused from 401 live ones on.
    if (!has_scene() || current_.scene->actor_count() >= n.hw_actors ||
        current_.live.size() > 2 * static_cast<std::size_t>(parameters_.max_particles)) {
        r.end_with(parameters_.fade_out_time, t);
        return;
    }
    Particle& p = *r.particle;
    // Must come before scene_pose below, which places the actor in this scene. It has an effect
    // only for the first actor.
    recentre_scene(p.world_position);

    plat::effects::BodyDescriptor body;
    body.mass = parameters_.mass;
    body.linear_damping = parameters_.linear_damping;
    body.angular_damping = parameters_.angular_damping;
    body.max_angular_velocity = parameters_.max_angular_velocity * kDegreesToRadians;
    // The negative defaults pass through the conversion and stay negative: -57.29578 degrees
    // becomes about -1, and the linear -100 below becomes -1.
    body.sleep_angular_velocity = parameters_.sleep_angular_velocity * kDegreesToRadians;
    body.sleep_linear_velocity = parameters_.sleep_linear_velocity * kNovodexScale;
    body.wake_up_counter = 0.4f;
    body.flags = plat::effects::BODY_FLAG_DEFAULT;
    body.solver_iterations = 1;
    body.linear_velocity = engine_to_novodex(p.velocity);
    if (parameters_.spin_min != 0.0f || parameters_.spin_max != 0.0f) {
        const Vector3 axis = particle_world_random_axis();
        // The factor is 1/32767: with a range of 90 to 180, a draw of 0 gives 90 and one of 32767
        // gives 180.
        const float speed = parameters_.spin_min + (parameters_.spin_max - parameters_.spin_min) *
                                                       static_cast<float>(plat::crt_rand()) * 3.0518509e-05f;
        // The two factors together are pi/180, turning degrees per second into radians per second.
        const Vector3 w = axis * (speed * 0.0055555557f * 3.1415927f);
        body.angular_velocity = {w.x, w.y, w.z};
    }

    std::vector<std::unique_ptr<plat::effects::ShapeDescriptor>> shapes;
    // The result is not needed, because a failure leaves the list empty and that is tested below.
    make_shape(shapes);

    const Vector3 axis = particle_world_random_axis();
    // A draw of 32767 gives 2 pi, so the start angle covers a full turn.
    const float angle = static_cast<float>(plat::crt_rand()) * 0.00019175345f;
    GQuat orientation;
    orientation.set_axis_angle(axis, angle);
    Matrix4 pose = orientation.to_matrix();
    pose.set_translation(p.world_position);

    plat::effects::Actor* actor = nullptr;
    if (!shapes.empty()) {
        plat::effects::ActorDescriptor descriptor;
        // The descriptor only borrows the shapes and the body, so both must live until
        // create_actor has returned.
        for (const auto& s : shapes)
            descriptor.shapes.push_back(s.get());
        descriptor.body = &body;
        descriptor.global_pose = current_.scene->scene_pose(pose);
        actor = current_.scene->create_actor(descriptor);
    }
    if (actor == nullptr) {
        r.end_with(parameters_.fade_out_time, t);
        return;
    }
    actor->set_group(current_.group);
    r.actor = actor;
    // Spares the new record the end and sleep tests in its first read_back, so the particle takes
    // over its actor's pose at least once.
    r.fresh = true;
    current_.live.push_front(r);
}

void NovodexParticleWorld::read_back(SceneRecord& record)
{
    const float t = now();
    if (NovodexInterface* interface = scenes(); interface != nullptr && interface->restart_pending()) {
        // The actors must be gone before the kit restarts; their particles fade out on their own.
        while (!record.live.empty())
            release_oldest(record);
        return;
    }
    if (!scene_alive(record)) {
        // The scene went with the kit: its particles end where they are.
        for (ParticleActorRecord& r : record.live)
            r.end_with(parameters_.fade_out_time, t);
        record.live.clear();
        return;
    }
    const Vector3 origin = record.scene->origin;
    for (std::size_t i = 0; i < record.live.size();) {
        ParticleActorRecord& r = record.live[i];
        if (!r.fresh) {
            if (t > r.end) {
                // Swapping with the last record removes this one without shifting the rest. The
                // index stays, so the record swapped in is looked at next, and r must not be used
                // after this.
                std::swap(record.live[i], record.live.back());
                release_back(record);
                continue;
            }
            // The actor is kept while the particle fades, and is released once the shortened end
            // has passed.
            if (parameters_.kill_sleeping && r.actor->sleeping())
                r.end_with(parameters_.fade_out_time, t);
        }
        Particle& p = *r.particle;
        const plat::effects::Transform pose = r.actor->global_pose();
        // Poses are relative to the scene's origin, so it is added after the conversion to engine
        // units.
        p.world_position = novodex_to_engine(pose.translation) + origin;
        p.velocity = novodex_to_engine(r.actor->linear_velocity());
        // An aligned particle gets only its direction of motion, and its rotation is not written.
        if (align_) {
            p.normal = particle_world_direction(p.velocity);
        } else {
            // The kit's columns are the engine's axis rows.
            Matrix4 m = Matrix4::identity();
            // Row 0 takes the entries 0, 3 and 6 of the kit's rotation, row 1 takes 1, 4 and 7.
            for (int row = 0; row < 3; ++row)
                m.set_row(row, {pose.rotation[row], pose.rotation[3 + row], pose.rotation[6 + row]});
            p.rotation.set_from_rotation_matrix(m);
        }
        r.fresh = false;
        ++i;
    }
}

void NovodexParticleWorld::rebalance_scene()
{
    // With no other scene of its own, the world asks the interface, which may hand back the same
    // one.
    if (old_scenes_.empty()) {
        acquire_scene();
        return;
    }
    std::size_t fewest = 0;
    float fewest_actors = 3.4028235e38f;
    for (std::size_t i = 0; i < old_scenes_.size(); ++i) {
        const SceneRecord& old = old_scenes_[i];
        // A vanished scene counts as the fullest possible, so a living one is preferred.
        const float actors = scene_alive(old) ? static_cast<float>(old.scene->actor_count()) : 3.4028235e38f;
        if (actors < fewest_actors) {
            fewest_actors = actors;
            fewest = i;
        }
    }
    const float current_actors =
        has_scene() ? static_cast<float>(current_.scene->actor_count()) : 3.4028235e38f;
    // With 500 actors here and 300 and 200 in the old scenes, the one with 200 becomes current.
    // Swapping whole records keeps each particle with the scene that holds its actor.
    if (fewest_actors <= current_actors)
        std::swap(current_, old_scenes_[fewest]);
}

void NovodexParticleWorld::update()
{
    if (!has_scene())
        return;
    // The step must be over before actors are released, created or read.
    current_.scene->fetch_results();
    const float t = now();
    const float dt = services_.step ? services_.step() : 0.0f;
    // Trims before starting new particles, so the count may pass the limit until the next update.
    while (current_.live.size() > static_cast<std::size_t>(parameters_.max_particles))
        release_oldest(current_);
    std::int32_t started = 0;
    if (parameters_.stage_time == 0.0f) {
        // Particles beyond the frame's allowance stay queued and start on later frames.
        while (!start_queue_.empty() && start_queue_.front().start < t &&
               started < parameters_.max_start_per_frame) {
            ParticleActorRecord r = start_queue_.front();
            pop_start_queue();
            start_particle(r);
            ++started;
        }
    } else {
        // Moving to staging creates no actor and is not limited; only the starts below are
        // counted.
        while (!start_queue_.empty() && start_queue_.front().start < t) {
            staging_.push_back(start_queue_.front());
            pop_start_queue();
        }
        // Each staged particle starts once it has flown its stage time.
        while (!staging_.empty() && staging_.front().start + parameters_.stage_time < t &&
               started < parameters_.max_start_per_frame) {
            ParticleActorRecord r = staging_.front();
            staging_.pop_front();
            // The actor takes over the position and velocity reached while staged.
            start_particle(r);
            ++started;
        }
        for (ParticleActorRecord& r : staging_) {
            Particle& p = *r.particle;
            // Velocity changes before position: with dt 0.1 a particle at rest gets -98.1 and
            // drops 9.81 units in its first step.
            p.velocity.z -= kStagedGravity * dt;
            p.world_position += p.velocity * dt;
            if (align_)
                p.normal = particle_world_direction(p.velocity);
        }
    }
    // Runs after the starts, so new particles get their first pose in the same frame.
    read_back(current_);
    for (std::size_t i = 0; i < old_scenes_.size();) {
        SceneRecord& old = old_scenes_[i];
        read_back(old);
        if (old.live.empty()) {
            // An old scene is given back as soon as its last particle has gone. The index stays,
            // since the next record moves into this place.
            release_scene(old);
            old_scenes_.erase(old_scenes_.begin() + static_cast<std::ptrdiff_t>(i));
            continue;
        }
        ++i;
    }
}

void NovodexParticleWorld::on_contact_notify(plat::effects::Actor& first, plat::effects::Actor& second,
                                             std::uint32_t)
{
    const float t = now();
    // The quiet time is shared by all particles of this world, not kept for each one.
    if (t - last_effect_time_ < parameters_.collision_effect_quiet_time || services_.effects == nullptr ||
        parameters_.collision_effect.empty())
        return;
    // If both actors belong to the group, the first one's speed decides.
    plat::effects::Actor& particle = first.group() == current_.group ? first : second;
    // Compared in engine units: a filter of 100 lets through kit speeds from 1 upwards.
    if (novodex_to_engine(particle.linear_velocity()).length() < parameters_.collision_effect_filter)
        return;
    // The reporting scene is the one whose contact stream is open.
    const SceneRecord* reporting = &current_;
    // Without an open contact in an old scene, the current one is taken.
    for (const SceneRecord& old : old_scenes_)
        if (old.kit != nullptr && old.kit->current_contact().has_point)
            reporting = &old;
    plat::effects::ContactStream stream;
    if (reporting->kit != nullptr)
        stream = reporting->kit->current_contact();
    EffectSpawn spawn;
    if (stream.has_point) {
        const Vector3 origin = reporting->scene != nullptr ? reporting->scene->origin : Vector3{};
        spawn.position = novodex_to_engine(stream.point) + origin;
        // The contact normal travels in the velocity field; it is a direction, so it is not
        // scaled.
        spawn.velocity = {stream.normal.x, stream.normal.y, stream.normal.z};
    }
    services_.effects->play_effect(parameters_.collision_effect, &spawn, nullptr, 0.0f, 0, nullptr, nullptr);
    // Set only when an effect was played, so contacts that were too slow do not prolong the quiet
    // time.
    last_effect_time_ = t;
}

} // namespace tvx
