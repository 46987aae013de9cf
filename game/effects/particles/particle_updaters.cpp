/*
 * Moves effect particles, with one updater for each way of moving them. parse reads the settings,
 * begin_instance joins a set, init_particle prepares a particle, update runs per frame and
 * end_instance takes the set out. The Euler, velocity and custom updaters derive world_position
 * from the instance's frame in each update, so their particles follow it. The mini-physics,
 * particle-world and deflection updaters turn particles into world space in init_particle and
 * share one simulation among their sets; a live count tells when the last set has left, and
 * begin_instance must come before init_particle.
 */
#include "effects/particles/particle_updaters.h"

#include "effects/effect_manager.h"
#include "effects/particles/deflection.h"
#include "physics/physic_debug.h"
#include "platform/system/crt_random.h"
#include "scene/debug_lines.h"
#include "scene/debug_switches.h"
#include "script/libraries/timer.h"
#include "utility/xml_node.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <string>

namespace tvx {

namespace {

// Non-zero while a mini-physics world plays a collision effect (main thread
// only).
int collision_effects_playing = 0;

// Every velocity component within +-0.1: the particle counts as at rest.
bool mini_physics_at_rest(const Vector3& v)
{
    return std::fabs(v.x) <= 0.1f && std::fabs(v.y) <= 0.1f && std::fabs(v.z) <= 0.1f;
}

} // namespace

// ------------------------------------------------------------ mini physics world

float MiniPhysicsWorld::now() const
{
    Timer* timer = manager != nullptr && manager->game_timer ? manager->game_timer() : nullptr;
    return timer != nullptr ? timer->time() : 0.0f;
}

std::int32_t MiniPhysicsWorld::add_disk(const Vector3& centre, const Vector3& normal, float radius)
{
    // Freed slots are chained through link and reused before the vector grows, because queue
    // refers to disks by index and a live disk must keep its own. With disk 3 freed and then 5,
    // the next two calls return 5 and 3.
    std::int32_t index = free_head;
    if (index >= 0 && index < static_cast<std::int32_t>(disks.size())) {
        free_head = disks[static_cast<std::size_t>(index)].link;
    } else {
        index = static_cast<std::int32_t>(disks.size());
        disks.emplace_back();
    }
    CollisionDisk& disk = disks[static_cast<std::size_t>(index)];
    disk.centre = centre;
    disk.normal = normal;
    disk.radius = radius;
    disk.radius_squared = radius * radius;
    disk.link = -1;
    disk.made_at = now();
    return index;
}

void MiniPhysicsWorld::free_disk(std::int32_t index)
{
    // A disk that is already free is ignored; chaining a slot twice would make the free list loop.
    if (index < 0 || index >= static_cast<std::int32_t>(disks.size()) ||
        disks[static_cast<std::size_t>(index)].link != -1)
        return;
    disks[static_cast<std::size_t>(index)].link = free_head;
    free_head = index;
}

void MiniPhysicsWorld::clear()
{
    disks.clear();
    queue.clear();
    // The end marker is -2 because a link of -1 means a live disk: the first slot freed takes this
    // value as its link and must not look live. An old head left here would name a live slot once
    // the vector grew again.
    free_head = -2;
}

std::size_t MiniPhysicsWorld::live_disks() const
{
    return static_cast<std::size_t>(
        std::count_if(disks.begin(), disks.end(), [](const CollisionDisk& d) { return d.link == -1; }));
}

std::int32_t MiniPhysicsWorld::pick_sample_particle(std::int32_t count, float, std::int32_t instances)
{
    // Disks are queued in the order they were made, so the loop can end at the first one still
    // young enough. This comes before the count test, so old disks go even when nothing can be
    // sampled.
    if (!queue.empty()) {
        const float t = now();
        // A disk exactly life_time old stays.
        while (!queue.empty() && t - queue.front().second > sampling.life_time) {
            free_disk(queue.front().first);
            queue.pop_front();
        }
    }
    // The sampled disks as capsule caps while the debug option
    // "show_mini_physics" is on.
    static DebugSwitch show_mini_physics("show_mini_physics", DebugSwitch::Source::debug_options);
    debug_view = show_mini_physics.on();
    if (debug_view)
        if (DebugLines* lines = physics_debug_lines())
            for (const auto& entry : queue) {
                const CollisionDisk& disk = disks[static_cast<std::size_t>(entry.first)];
                lines->add_capsule(disk.centre + disk.normal, disk.radius, disk.normal, disk_debug_colour, 20,
                                   2);
            }
    if (count <= 0)
        return -1;
    // The first draw picks a particle for certain, so a new world tries for a disk at once. clear
    // does not reset the flag.
    if (!sampled_once) {
        sampled_once = true;
        return plat::crt_rand() % count;
    }
    // One set draws per frame, so dividing the period by the instances keeps each one's average
    // rate about the same. A draw below count both decides to sample and names the particle:
    // period 10, two instances and 20 particles give n = 5 and a draw from 0 to 99, of which 0 to
    // 19 sample.
    const std::int32_t n = std::max(1, sampling.sample_period / std::max(1, instances));
    const std::int64_t r = plat::crt_rand() % (static_cast<std::int64_t>(n) * count);
    return r < count ? static_cast<std::int32_t>(r) : -1;
}

void MiniPhysicsWorld::sample(const Vector3& position, const Vector3& velocity)
{
    if (!cast || mini_physics_at_rest(velocity))
        return;
    // The cast starts behind the particle so that a surface it has just reached is still found.
    // With a backstep of 10, a ray length of 100 and a particle radius of 5 it runs from 10 behind
    // to 105 ahead.
    const Vector3 d = velocity.normalized();
    SurfaceHit hit;
    if (!cast(position - d * sampling.ray_backstep, position + d * (sampling.ray_length + settings.radius),
              sampling.sphere_cast ? sampling.sphere_cast_radius : 0.0f, sampling.slot_mask, hit))
        return;
    if (!std::isfinite(hit.point.x) || !std::isfinite(hit.point.y) || !std::isfinite(hit.point.z))
        return;
    const float t = now();
    // A similar disk (near, facing alike) gives way to the new one.
    for (auto it = queue.begin(); it != queue.end(); ++it) {
        const CollisionDisk& disk = disks[static_cast<std::size_t>(it->first)];
        if ((disk.centre - hit.point).length() < sampling.similar_position_threshold &&
            disk.normal.dot(hit.normal) > sampling.similar_normal_threshold) {
            // The freed slot becomes the head of the free list, so add_disk below takes it
            // straight back. The erased iterator cannot be advanced, so the walk ends and one
            // sample replaces at most one disk.
            free_disk(it->first);
            queue.erase(it);
            break;
        }
    }
    // The size of an unknown body does not limit the disk.
    const float radius = hit.size > 0.0f ? std::min(sampling.disk_radius, hit.size) : sampling.disk_radius;
    queue.emplace_back(add_disk(hit.point, hit.normal, radius), t);
    while (!queue.empty() && queue.size() > static_cast<std::size_t>(std::max(0, sampling.max_objects))) {
        free_disk(queue.front().first);
        queue.pop_front();
    }
}

bool CollisionDisk::contact(const Vector3& p, float s, const Vector3& v, Vector3& point) const
{
    const Vector3 r = p - centre;
    // Inside the ball of radius + s: |r|^2 < (radius + s)^2.
    if (!(r.length_squared() < (2.0f * radius + s) * s + radius_squared))
        return false;
    // h is the signed height above the plane. A negative h still counts, so a particle that has
    // passed through is caught while it is inside the ball.
    const float h = r.dot(normal);
    if (!(h < s))
        return false;
    // Back along the path to the plane; a particle at rest drops onto it.
    const Vector3 dir = mini_physics_at_rest(v) ? -normal : v;
    // The division cancels the length of dir, so v need not be normalized. At height -2 under a
    // plane facing +z with v = (3, 0, -1), the factor is -2 / -1 = 2, and p - 2v lies 6 back along
    // x at height 0.
    point = p - dir * (h / dir.dot(normal));
    return true;
}

bool CollisionDisk::bounce(Vector3& p, float s, Vector3& v, Vector3* out_normal) const
{
    // The result tells whether the velocity was turned, not whether there was contact: the
    // position and out_normal can change although this returns false.
    Vector3 point;
    if (!contact(p, s, v, point))
        return false;
    if (out_normal != nullptr)
        *out_normal = normal;
    // Only a particle close to the contact point is lifted off it: one that
    // went far through the plane in this step keeps its place. A path along
    // the plane gives no finite point and no push-out.
    const float lift = std::max(s, 10.0f);
    if ((point - p).length_squared() < lift * lift)
        p = point + normal * lift;
    // Motion into the plane is mirrored, while a particle already leaving is not turned back. With
    // the normal along +z, v = (3, 0, -4) gives into = -4 and becomes (3, 0, 4), at the same
    // speed.
    const float into = v.dot(normal);
    if (into < 0.0f) {
        v -= normal * (2.0f * into);
        return true;
    }
    return false;
}

bool MiniPhysicsWorld::collide(Vector3& position, float radius, Vector3& velocity, Vector3& normal) const
{
    // Disks act one after another, each on the position and velocity the one before left. normal
    // ends up as that of the last disk touched and stays unchanged when there is none.
    bool reflected = false;
    for (const CollisionDisk& disk : disks)
        if (disk.link == -1 && disk.bounce(position, radius, velocity, &normal))
            reflected = true;
    return reflected;
}

void MiniPhysicsWorld::play_collision_effect(const Vector3& position, const Vector3& velocity,
                                             const Vector3& normal)
{
    if (manager == nullptr || settings.collision_effect.empty())
        return;
    Timer* timer = manager->game_timer ? manager->game_timer() : nullptr;
    if (timer == nullptr)
        return;
    // The quiet time is shared by the whole world, so one particle's effect silences the others'
    // too. The speed tested is the one after the bounce, which update has already reduced.
    const float now = timer->time();
    if (now - last_effect_time < settings.collision_effect_quiet_time ||
        velocity.length() < settings.collision_effect_filter)
        return;
    // The contact normal goes as the spawn's second vector (its velocity),
    // as the particle world's contacts hand theirs on.
    EffectSpawn spawn;
    spawn.position = position;
    spawn.velocity = normal;
    // begin_instance reads this count to mark sets started inside play_effect, so it must be
    // raised around exactly that call. A count, unlike a flag, stays raised for an outer play when
    // an inner one returns.
    ++collision_effects_playing;
    manager->play_effect(settings.collision_effect, &spawn, nullptr, 0.0f, 0, nullptr, nullptr);
    --collision_effects_playing;
    last_effect_time = now;
}

namespace EffectClasses {

namespace {

void write_world_state(const ParticleEffect& d, Particle& p, const Vector3& simulated, const Matrix4& frame)
{
    // Without align the frame's rotation is ignored. For a frame at (10, 0, 0) turned half round
    // z, a simulated (1, 0, 0) lands at (9, 0, 0) with align and at (11, 0, 0) without.
    p.world_position = d.align ? frame.transform_point(simulated) : simulated + frame.translation();
    if (d.normal_align)
        p.normal = d.align ? frame.transform_direction(p.velocity).normalized() : p.velocity.normalized();
}

} // namespace

// --------------------------------------------------------------------- Euler

EulerUpdater::EulerUpdater(ParticleEffect& owner) : definition(owner)
{
    if (owner.has_gravity)
        gravity = owner.gravity;
}

void EulerUpdater::update(ParticleSet& set, const float& t, const float& dt, const Matrix4& frame)
{
    const ParticleEffect& d = definition;
    // Read the gravity at update time: the definition sets it after the
    // updater is made.
    const Vector3 g0 = (d.has_gravity ? d.gravity : gravity) * dt;
    // The step must be in the space the particles are simulated in: the frame's with align, world
    // directions without. gravity_align says that the gravity is given in the frame's directions.
    // When the two flags agree nothing is converted; otherwise the row products bring world
    // gravity into the frame, or transform_direction takes it out.
    Vector3 g = g0;
    if (!d.gravity_align && d.align)
        g = {frame.row(0).dot(g0), frame.row(1).dot(g0), frame.row(2).dot(g0)};
    else if (d.gravity_align && !d.align)
        g = frame.transform_direction(g0);
    for (std::int32_t i = 0; i < set.count; ++i) {
        Particle& p = set.particles[i];
        if (!p.active_at(t))
            continue;
        // The scale applies to movement and gravity alike, and the position moves on the old
        // velocity. With s = 0.5, dt = 0.1, speed 10 and gravity -10 along one axis, the position
        // gains 0.5 and the speed drops to 9.5.
        const float s = velocity_scale(p, t);
        p.position += p.velocity * (dt * s);
        p.velocity += g * s;
        write_world_state(d, p, p.position, frame);
    }
}

// ------------------------------------------------------------------ velocity

bool VelocityUpdater::parse(const XMLNode& element)
{
    const script::idstring controller_tag("velocity_controller");
    const script::idstring assign_tag("assign_particle");
    const script::idstring key_tag("key");
    for (XMLNode* child : element.children_of(XMLNode::elements)) {
        if (child->name() != controller_tag)
            continue;
        for (XMLNode* assign : child->children_of(XMLNode::elements)) {
            if (assign->name() != assign_tag)
                continue;
            Assignment a;
            // The answer is not looked at: an element with neither attribute keeps the
            // assignment's starting numbers, and equal ones are widened to a single particle.
            read_particle_range(*assign, a.first, a.last);
            if (a.first == a.last)
                a.last = a.first + 1;
            std::string interpolation;
            assign->read_string_parameter(interpolation, XMLKey("interpolation"));
            std::unique_ptr<LinearVector3Controller> linear;
            std::unique_ptr<StepVector3Controller> stepped;
            if (interpolation == "linear")
                linear = std::make_unique<LinearVector3Controller>();
            else
                stepped = std::make_unique<StepVector3Controller>();
            for (XMLNode* key : assign->children_of(XMLNode::elements)) {
                if (key->name() != key_tag)
                    continue;
                float time = 0.0f;
                Vector3 value;
                key->read_float_parameter(time, XMLKey("t"));
                key->read_vector3_parameter(value, XMLKey("v"));
                // An infinite velocity would put the particle at no number
                // at all; a time at infinity is only a key never reached.
                if (!std::isfinite(value.x) || !std::isfinite(value.y) || !std::isfinite(value.z)) {
                    definition.manager->note_problem(*key, "a key whose value is not finite is left out");
                    continue;
                }
                if (linear)
                    linear->add_key(time, value);
                else
                    stepped->add_key(time, value);
            }
            if (linear)
                a.controller = std::move(linear);
            else
                a.controller = std::move(stepped);
            assignments.push_back(std::move(a));
        }
        // Only the first velocity_controller element counts.
        break;
    }
    return true;
}

void VelocityUpdater::update(ParticleSet& set, const float& t, const float& dt, const Matrix4& frame)
{
    for (Assignment& a : assignments) {
        // parse does not check the range against the particles, and the loop below indexes them
        // directly, so a range that does not fit this set is skipped here.
        if (!(0 <= a.first && a.first < a.last && a.last <= set.count))
            continue;
        for (std::int64_t i = a.first; i < a.last; ++i) {
            Particle& p = set.particles[i];
            // A particle that dies as it is born has no life to key over.
            if (!(p.death > p.birth))
                continue;
            float u = t / (p.death - p.birth);
            a.controller->value(u, p.velocity);
            p.position += p.velocity * (dt * velocity_scale(p, t));
            write_world_state(definition, p, p.position, frame);
        }
    }
}

// -------------------------------------------------------------------- custom

namespace {

// Variable slots shared by the custom updaters; the ints index expression.values(). The
// per-particle slots still hold the previous particle's values until update writes them, so they
// are filled before a program runs.
struct CustomVariables
{
    CustomVariables()
    {
        t = expression.define_variable("t", 0.0f);
        position = expression.define_variable("position", Vector3{});
        gravity = expression.define_variable("gravity", Vector3{});
        velocity = expression.define_variable("velocity", Vector3{});
        normal = expression.define_variable("normal", Vector3{});
    }
    MathExpression expression;
    int t, position, gravity, velocity, normal;
};

CustomVariables& custom_variables()
{
    static CustomVariables variables;
    return variables;
}

} // namespace

bool CustomUpdater::parse(const XMLNode& element)
{
    // These defaults stand when an attribute is missing. Along one axis, velocity 10 and gravity
    // -5 at age 2 give 20 and -20, so the particle is back where it started.
    std::string position_text = "position + velocity * t";
    std::string gravity_text = "gravity * (t * t)";
    element.read_string_parameter(position_text, XMLKey("position_program"));
    element.read_string_parameter(gravity_text, XMLKey("gravity_program"));
    const std::string file = definition.manager->reading_file();
    CustomVariables& v = custom_variables();
    try {
        v.expression.compile(position_text, file, static_cast<int>(element.line()), position_program);
        v.expression.compile(gravity_text, file, static_cast<int>(element.line()), gravity_program);
    } catch (const std::exception& error) {
        definition.manager->note_problem(element, std::string("a program does not compile: ") + error.what());
        return false;
    }
    return true;
}

void CustomUpdater::update(ParticleSet& set, const float& t, const float&, const Matrix4& frame)
{
    const ParticleEffect& d = definition;
    CustomVariables& v = custom_variables();
    std::vector<Vector3>& values = v.expression.values();
    if (d.has_gravity)
        values[v.gravity] = d.gravity_align ? frame.transform_direction(d.gravity) : d.gravity;
    auto run = [&](const MathExpression::Program& program) {
        return program.items.empty() ? program.constant : v.expression.evaluate_vector3(program);
    };
    for (std::int32_t i = 0; i < set.count; ++i) {
        Particle& p = set.particles[i];
        if (!p.active_at(t))
            continue;
        // The place is worked out afresh from the age and the starting values, which stay
        // unchanged, so no error adds up over frames and the time step is not needed.
        const float age = t - p.birth;
        values[v.t] = {age, age, age};
        values[v.position] = p.position;
        values[v.velocity] = p.velocity;
        values[v.normal] = p.normal;
        const Vector3 at = run(position_program);
        p.world_position = d.align ? frame.transform_point(at) : at + frame.translation();
        // Added after the frame's transform, so align does not turn the gravity part.
        if (d.has_gravity)
            p.world_position += run(gravity_program);
    }
}

// -------------------------------------------------------------- mini physics

namespace {

bool read_number(const XMLNode& element, const char* key, float& value)
{
    // A missing attribute is no failure: value keeps its default and the result is true. False
    // means that the attribute was there but not finite, and value is untouched then too.
    float read = value;
    if (!element.read_float_parameter(read, XMLKey(key)))
        return true;
    if (!std::isfinite(read))
        return false;
    value = read;
    return true;
}

} // namespace

MiniPhysicsUpdater::MiniPhysicsUpdater(ParticleEffect& owner, std::unique_ptr<MiniPhysicsWorld> made)
    : definition(owner), world(std::move(made))
{
    if (world) {
        world->manager = owner.manager;
        if (owner.manager != nullptr && !world->cast)
            world->cast = owner.manager->surface_cast;
    }
}

bool MiniPhysicsUpdater::parse(const XMLNode& element)
{
    const script::idstring tag("mini_physics");
    for (XMLNode* child : element.children_of(XMLNode::elements)) {
        if (child->name() != tag)
            continue;
        MiniPhysicsSettings& s = world->settings;
        MiniPhysicsSampling& m = world->sampling;
        // The settings hold these two in derived form, so they are turned back first and a missing
        // attribute keeps its default. velocity_damp 0.1 ends as a factor of 0.9, min_velocity 3
        // as 9.
        float damp = 1.0f - s.damp_factor;
        float min_velocity = std::sqrt(s.min_velocity_squared);
        const char* bad = nullptr;
        for (auto [key, value] : {std::pair<const char*, float*>{"radius", &s.radius},
                                  {"elasticity", &s.elasticity},
                                  {"velocity_damp", &damp},
                                  {"min_velocity", &min_velocity},
                                  {"max_bounce", &s.max_bounce},
                                  {"fade_out_time", &s.fade_out_time},
                                  {"collision_effect_filter", &s.collision_effect_filter},
                                  {"collision_effect_quiet_time", &s.collision_effect_quiet_time},
                                  {"ray_backstep", &m.ray_backstep},
                                  {"ray_length", &m.ray_length},
                                  {"disk_radius", &m.disk_radius},
                                  {"similar_position_threshold", &m.similar_position_threshold},
                                  {"similar_normal_threshold", &m.similar_normal_threshold},
                                  {"life_time", &m.life_time}})
            if (bad == nullptr && !read_number(*child, key, *value))
                bad = key;
        if (bad != nullptr) {
            definition.manager->note_problem(*child, std::string(bad) + " is not a finite number");
            return false;
        }
        s.damp_factor = 1.0f - damp;
        s.min_velocity_squared = min_velocity * min_velocity;
        child->read_idstring_parameter(s.collision_effect, XMLKey("collision_effect"));
        // The slots the sampling casts test; an empty text is every slot.
        std::string slots;
        if (child->read_string_parameter(slots, XMLKey("slot_mask"))) {
            const SlotMask mask = parse_slot_mask(slots, SlotMask::all());
            m.slot_mask = (static_cast<std::uint64_t>(mask.high) << 32) | mask.low;
        }
        // Any count is taken: a disk limit of 0 or less keeps no disk, a
        // sample period of 0 or less samples every frame, and the sampling
        // draw is made in 64 bits whatever the period.
        child->read_int_parameter(m.max_objects, XMLKey("max_objects"));
        child->read_int_parameter(m.sample_period, XMLKey("sample_period"));
        // The attribute's presence switches sphere casts on, even with the value 0.
        if (child->has_parameter(XMLKey("sphere_cast_radius"))) {
            if (!read_number(*child, "sphere_cast_radius", m.sphere_cast_radius)) {
                definition.manager->note_problem(*child, "sphere_cast_radius is not a finite number");
                return false;
            }
            m.sphere_cast = true;
        }
    }
    return true;
}

void MiniPhysicsUpdater::begin_instance(ParticleSet& set, float, const Vector3&)
{
    // Counting a set twice would leave live_instances above zero after the last end, and the disks
    // would outlive their instances.
    if (set.joined)
        return;
    set.joined = true;
    set.spawned_by_collision = collision_effects_playing > 0;
    set.updater_data = world.get();
    ++live_instances;
}

void MiniPhysicsUpdater::end_instance(ParticleSet& set)
{
    if (set.joined) {
        set.joined = false;
        // The last set to leave empties the disks, but the world stays, since it holds the
        // settings parse read.
        if (--live_instances <= 0) {
            live_instances = 0;
            world->clear();
        }
    }
    set.updater_data = nullptr;
}

void MiniPhysicsUpdater::init_particle(ParticleSet&, Particle& p, const Matrix4& frame, float)
{
    // From here on the particle lives in world space, so update needs no frame and a moving
    // instance does not drag its particles along. Word 0 counts bounces; -1 there means at rest,
    // and -2 on the first particle means that the whole set is.
    p.world_position = frame.transform_point(p.world_position);
    p.velocity = frame.transform_direction(p.velocity);
    p.updater_words[0] = 0;
}

void MiniPhysicsUpdater::update(ParticleSet& set, const float& t, const float& dt, const Matrix4&)
{
    // updated_in_frame is this set's turn within the frame: a new frame resets it to 0 and later
    // sets get 1, 2 and so on. With three live sets and a draw of 1, the second one updated does
    // the sampling. Without frame_number each call counts as a new frame.
    ++updated_in_frame;
    const std::uint32_t frame = frame_number ? frame_number() : last_frame + 1;
    if (!seen_frame || frame != last_frame) {
        seen_frame = true;
        updated_in_frame = 0;
        sample_instance = live_instances > 0 ? plat::crt_rand() % live_instances : 0;
        last_frame = frame;
        world->gravity = definition.gravity;
        world->gravity_step = definition.gravity * dt;
    }
    // Taken and cleared before the early return, so the mark covers exactly one update.
    const bool plays_effects = !set.spawned_by_collision;
    set.spawned_by_collision = false;
    if (set.count == 0 || set.updater_data == nullptr || set.particles[0].updater_words[0] == -2)
        return;
    MiniPhysicsWorld& w = *world;
    // Sampling comes before the movement, so a disk found now can already stop particles in this
    // update.
    if (updated_in_frame == sample_instance) {
        const std::int32_t index = w.pick_sample_particle(set.count, dt, live_instances);
        if (index >= 0 && index < set.count)
            w.sample(set.particles[index].world_position, set.particles[index].velocity);
    }
    const MiniPhysicsSettings& s = w.settings;
    const float r = s.radius;
    bool moving = false;
    for (std::int32_t i = 0; i < set.count; ++i) {
        Particle& p = set.particles[i];
        std::int32_t& bounce = p.updater_words[0];
        if (bounce == -1)
            continue;
        moving = true;
        // This step uses the velocity the last update left; gravity and then damping shape the
        // next one. Damping is per update, not per second: a factor of 0.9 alone leaves about 35
        // percent after ten updates.
        p.world_position += p.velocity * (velocity_scale(p, t) * dt);
        p.velocity += w.gravity_step;
        p.velocity *= s.damp_factor;
        for (const CollisionDisk& disk : w.disks) {
            if (disk.link != -1)
                continue;
            // This is contact's test turned round. collide goes through all the disks itself, so
            // the first one within reach is enough for one call; without the break a particle
            // could bounce several times in one update.
            const Vector3 rel = p.world_position - disk.centre;
            if (rel.length_squared() >= (2.0f * disk.radius + r) * r + disk.radius_squared ||
                rel.dot(disk.normal) >= r)
                continue;
            const Vector3 before = p.world_position;
            Vector3 normal;
            if (w.collide(p.world_position, r, p.velocity, normal)) {
                // Energy per unit mass: the work of the push-out against gravity comes off, then
                // elasticity scales the rest. Speed 10 is 50; a lift of 1 against gravity 10
                // leaves 40, elasticity 0.5 makes 20, and sqrt(20 / 50) brings the speed to about
                // 6.3. The floor at 0 keeps a negative number out of the root.
                const float e = p.velocity.length_squared() * 0.5f;
                const float e2 =
                    std::max(0.0f, (e + (p.world_position - before).dot(w.gravity)) * s.elasticity);
                if (e > 0.0f)
                    p.velocity *= std::sqrt(e2 / e);
                ++bounce;
                if (e2 < s.min_velocity_squared || static_cast<float>(bounce) > s.max_bounce) {
                    bounce = -1;
                    // min lets the fade-out shorten a life but not lengthen it.
                    p.death = std::min(p.death, t + s.fade_out_time);
                }
                if (plays_effects && !s.collision_effect.empty())
                    w.play_collision_effect(p.world_position, p.velocity, normal);
            }
            break;
        }
        if (definition.normal_align)
            p.normal = p.velocity.normalized();
    }
    // All particles were already at rest, so later updates can return at once. The mark sits on
    // particle 0, whose word init_particle sets back to 0.
    if (!moving)
        set.particles[0].updater_words[0] = -2;
}

// ------------------------------------------------------------ particle world

bool ParticleWorldUpdater::parse(const XMLNode& element)
{
    const script::idstring tag("novodex");
    for (XMLNode* child : element.children_of(XMLNode::elements)) {
        if (child->name() != tag)
            continue;
        // Problems found in these settings are noted but do not refuse the definition, since parse
        // answers true.
        const ParticleWorldProblemNote note = [this](const XMLNode& where, const std::string& text) {
            if (definition.manager != nullptr)
                definition.manager->note_problem(where, text);
        };
        parameters.load(*child, note);
        sampling.load(*child, note);
        std::string text;
        if (child->read_string_parameter(text, XMLKey("hardware")))
            hardware = text == "true";
    }
    return true;
}

void ParticleWorldUpdater::begin_instance(ParticleSet& set, float, const Vector3&)
{
    if (!set.joined) {
        set.joined = true;
        // The count rises even when there is no factory or it answers null, so that end_instance
        // stays balanced; the methods here test world before using it.
        if (live_instances++ == 0 && factory) {
            world = factory(parameters, sampling, hardware);
            if (world)
                world->set_normal_align(definition.normal_align);
        }
    }
    if (world)
        world->mark_start();
}

void ParticleWorldUpdater::end_instance(ParticleSet& set)
{
    if (!set.joined)
        return;
    set.joined = false;
    // The set's particles come out on their own because the simulation goes on while other sets
    // are live.
    if (world)
        world->remove_particles(set);
    if (--live_instances <= 0) {
        live_instances = 0;
        world.reset();
    }
}

void ParticleWorldUpdater::init_particle(ParticleSet&, Particle& p, const Matrix4& frame, float)
{
    p.world_position = frame.transform_point(p.world_position);
    p.velocity = frame.transform_direction(p.velocity);
    // Added after the transforms, so that the simulation receives world-space values.
    if (world)
        world->add_particle(p);
}

// ---------------------------------------------------------------- deflection

DeflectionUpdater::DeflectionUpdater(ParticleEffect& owner)
    : definition(owner), settings(std::make_unique<DeflectionSettings>())
{}

DeflectionUpdater::~DeflectionUpdater() = default;

bool DeflectionUpdater::parse(const XMLNode& element)
{
    const script::idstring tag("deflection");
    for (XMLNode* child : element.children_of(XMLNode::elements)) {
        if (child->name() != tag)
            continue;
        const std::string bad = read_deflection_settings(*child, *settings);
        if (!bad.empty()) {
            definition.manager->note_problem(*child, bad);
            return false;
        }
    }
    return true;
}

void DeflectionUpdater::begin_instance(ParticleSet& set, float, const Vector3&)
{
    if (set.joined)
        return;
    set.joined = true;
    if (live_instances++ == 0) {
        field = std::make_unique<DeflectionField>(DeflectionManager::global());
        field->parameters = settings->parameters;
        field->sampling = settings->sampling;
        field->align = definition.normal_align;
        if (definition.manager != nullptr)
            field->cast = definition.manager->surface_cast;
        // Added to the field's parameters and not to the settings, so a later field starts from
        // the read value again: acceleration -2 with gravity -10 makes -12 each time.
        field->parameters.acceleration += definition.gravity;
    }
}

void DeflectionUpdater::end_instance(ParticleSet& set)
{
    if (!set.joined)
        return;
    set.joined = false;
    // The set's address is the tag init_particle gave the field, so a set must stay at one address
    // until it ends.
    if (field)
        field->remove_particles(&set);
    if (--live_instances <= 0) {
        live_instances = 0;
        field.reset();
    }
}

void DeflectionUpdater::init_particle(ParticleSet& set, Particle& p, const Matrix4& frame, float)
{
    p.world_position = frame.transform_point(p.world_position);
    p.velocity = frame.transform_direction(p.velocity);
    if (field)
        field->add_particle(p, &set);
}

void DeflectionUpdater::update(ParticleSet&, const float&, const float& dt, const Matrix4&)
{
    if (!field)
        return;
    // Each set's update arrives here, but the shared field must advance once per frame, so the
    // first call's dt is used and the others return. stepped_once covers a first frame number that
    // happens to equal the initial last_frame. Without a frame_counter each call steps the field.
    if (frame_counter) {
        const std::uint32_t frame = frame_counter();
        if (stepped_once && frame == last_frame)
            return;
        stepped_once = true;
        last_frame = frame;
    }
    field->step(dt);
}

} // namespace EffectClasses

} // namespace tvx
