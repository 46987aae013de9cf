/*
 * Turns the XML description of a particle effect into a definition and plays it as pooled
 * instances. Parsing settles the effect's time first, picks one updater and then fills one
 * template per particle. A spawn copies the templates into the instance's own array and adds
 * random velocity, normal and life times; each update then advances the clock, lets the updater
 * move the particles and lets the visualizers follow. The definition owns the updater, the
 * velocity scalers and the instances, live or pooled, so it has to outlive every instance it hands
 * out. A range outside the particle count refuses the whole definition, while unknown elements are
 * noted and ignored.
 */
#include "effects/particles/particle_effect.h"

#include "effects/effect_manager.h"
#include "effects/particles/halo_visualizer.h"
#include "effects/particles/light_visualizer.h"
#include "effects/particles/model_visualizer.h"
#include "effects/particles/particle_math.h"
#include "effects/particles/particle_updaters.h"
#include "effects/particles/unit_visualizers.h"
#include "effects/simple_halo_group.h"
#include "platform/system/crt_random.h"
#include "scene/object3d.h"
#include "script/libraries/timer.h"
#include "utility/xml_node.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>

namespace tvx {

// The factor is 1 without a scaler. read_particle stores the scaler's keys at effect times rather
// than at fractions of a life, so t has to be on that same scale.
float velocity_scale(const Particle& particle, float t)
{
    float s = 1.0f;
    if (particle.velocity_scaler != nullptr)
        particle.velocity_scaler->value(t, s);
    return s;
}

namespace EffectClasses {

namespace {

// Null for a void value. The static_cast checks nothing itself: the test that the value really is
// an Object3D rests on cast_to_class_id. Both start and update go through here, as the object can
// be gone by a later update.
Object3D* attached_object(const script::ScriptValue& value)
{
    if (value.is_void())
        return nullptr;
    return static_cast<Object3D*>(value.type()->cast_to_class_id(value.payload(), Object3D::script_class_id));
}

// One number as "%i" reads it (decimal, "0x" hexadecimal or "0" octal, white
// space first), moving text past it; false, changing nothing, when no number
// starts there. Numbers beyond the int32 range saturate, as the `index`
// reader's do, so that a huge number never wraps round to a small index.
bool scan_particle_number(const char*& text, std::int64_t& value)
{
    char* end = nullptr;
    const long long read = std::strtoll(text, &end, 0);
    if (end == text)
        return false;
    text = end;
    // The clamp comes before the callers add 1 or compare with the particle count, so their 64-bit
    // sums cannot overflow.
    value = std::clamp<long long>(read, std::numeric_limits<std::int32_t>::min(),
                                  std::numeric_limits<std::int32_t>::max());
    return true;
}

} // namespace

// Gives a half-open range, first included and last not; `range` wins over `index`. "2 5" means 2,
// 3 and 4, while "3" and "3 3" both mean only 3. The order is not checked: "2-5" reads as 2 and
// then -5, giving first 2 and last -5, so callers must refuse first > last before looping.
bool read_particle_range(const XMLNode& element, std::int64_t& first, std::int64_t& last)
{
    std::string text;
    if (element.read_string_parameter(text, XMLKey("range"))) {
        std::int64_t a = 0;
        std::int64_t b = 0;
        const char* at = text.c_str();
        // No second number: the one template of the first (0 without any).
        if (scan_particle_number(at, a) && !scan_particle_number(at, b))
            b = a;
        first = a;
        // One past the last int32 index still fits.
        last = a == b ? a + 1 : b;
        return true;
    }
    std::int32_t index = 0;
    if (element.read_int_parameter(index, XMLKey("index"))) {
        first = index;
        last = first + 1;
        return true;
    }
    return false;
}

// ------------------------------------------------------------------ instance

ParticleInstance::ParticleInstance(ParticleEffect& owner, Timer* timer)
    : EffectInstance(timer), definition(&owner)
{
    // particles.particles points into particle_array, so the array must not be resized while that
    // pointer is in use. capacity may be larger than count, but only count particles have storage
    // here.
    particle_array.resize(static_cast<std::size_t>(owner.num_particles));
    particles.particles = particle_array.data();
    particles.count = owner.num_particles;
    particles.capacity = owner.capacity;
    visualizers.reserve(owner.visualizers.size());
    for (const auto& visualizer : owner.visualizers)
        visualizers.emplace_back(visualizer->create_instance(*this));
}

ParticleInstance::~ParticleInstance()
{
    // The definition deletes instances only after release has taken them out of live, so this
    // second call finds nothing to erase and leaves the pool alone. It still stops the visualizers
    // and ends the instance with the updater again, so the updater must still exist.
    release();
}

// The timer's step scaled by the clock's speed, and 0 while the clock stands still, so that the
// updater does not move particles during a pause. A timer step of 0.02 at speed 0.5 gives 0.01.
float ParticleInstance::time_step() const
{
    if (clock.paused || clock.timer == nullptr || clock.target_reached())
        return 0.0f;
    return clock.speed * clock.timer->delta_time();
}

// Sets up every particle anew, which a pooled instance relies on. The clock must already run,
// since its time goes to the updater, and begin_instance has to come before the init_particle
// calls.
void ParticleInstance::start(const EffectSpawn& spawn, const EffectParameters& given)
{
    ParticleEffect& d = *definition;
    d.updater->begin_instance(particles, clock.time(), spawn.position);
    parameters = given;
    // Without gravity_align or align the spawn's rotation and normal are ignored and the frame
    // keeps the world's axes. The translation is set below in all three cases.
    if (!d.gravity_align && !d.align)
        frame = Matrix4();
    else if (spawn.use_rotation)
        frame.set_rotation_translation(spawn.rotation, spawn.position);
    else
        frame = frame_from_normal(spawn.normal);
    frame.set_translation(spawn.position);
    attachment = spawn.object;
    Object3D* object = attached_object(attachment);
    // Remembers that there was an object at the start, so that update can tell a lost object from
    // an effect that never had one.
    attached = object != nullptr;

    for (std::int32_t i = 0; i < particles.count; ++i) {
        const Particle& from = d.templates[static_cast<std::size_t>(i)];
        Particle& p = particles.particles[i];
        p.position = from.position;
        p.world_position = from.position;
        p.velocity = from.velocity;
        p.rotation = GQuat{0.0f, 0.0f, 0.0f, 0.0f};
        p.velocity_scaler = from.velocity_scaler;
        // The array is reused with a pooled instance, so words left by the updater in the previous
        // run have to be cleared.
        p.updater_words[0] = p.updater_words[1] = p.updater_words[2] = 0;
        if (from.velocity == Vector3{}) {
            // Equal limits give the velocity directly and draw nothing. Otherwise three fractions
            // are drawn in the order z, y, x; changing that order, or drawing where nothing was
            // drawn, shifts all later results of the same generator. With limits -1 and 1, a
            // fraction of 0.25 gives -0.5.
            if (d.velocity_min == d.velocity_max) {
                p.velocity = d.velocity_min;
            } else {
                const Vector3 range = d.velocity_max - d.velocity_min;
                const float rz = particle_random_fraction();
                const float ry = particle_random_fraction();
                const float rx = particle_random_fraction();
                p.velocity = {d.velocity_min.x + rx * range.x, d.velocity_min.y + ry * range.y,
                              d.velocity_min.z + rz * range.z};
            }
        } else {
            // The template's velocity counts twice.
            p.velocity = from.velocity + p.velocity;
        }
        // Takes the final velocity, so it has to follow the block above. The template's normal and
        // the jitter are then both unused, and no jitter is drawn.
        if (d.normal_align) {
            p.normal = p.velocity.normalized();
        } else {
            p.normal = from.normal;
            // j is already half of the `normal_jitter` read, so each axis moves between -j and +j.
            // A parameter of 0.4 gives j = 0.2, and a fraction of 0.75 then adds -0.2 + 0.75 * 0.4
            // = 0.1. The sum is normalized again because the offset changes its length.
            const Vector3& j = d.normal_jitter;
            if (!(j == Vector3{})) {
                const float rz = particle_random_fraction();
                const float ry = particle_random_fraction();
                const float rx = particle_random_fraction();
                p.normal += Vector3{-j.x + rx * 2.0f * j.x, -j.y + ry * 2.0f * j.y, -j.z + rz * 2.0f * j.z};
                p.normal = p.normal.normalized();
            }
        }
        // Turns the normal from effect space through the spawn frame and then through the object's
        // world matrix. Only the normal is turned here; position and velocity stay as the template
        // gives them and reach the updater with the frame.
        if (d.align) {
            p.normal = frame.transform_direction(p.normal);
            if (attached)
                p.normal = object->world.transform_direction(p.normal);
        }
        // The variation is the full width, centred on the template's time: birth 0.5 with
        // variation 0.4 lands between 0.3 and 0.7. The fraction is drawn even when the variation
        // is 0, so the number of draws does not depend on it.
        p.birth = from.birth + from.birth_variation * (particle_random_fraction() - 0.5f);
        if (p.birth > d.time)
            p.birth = d.time;
        else if (p.birth < 0.0f)
            p.birth = 0.0f;
        // Clamped against the birth just computed, so birth must be settled first. A death drawn
        // before the birth becomes the birth, which leaves a life of no length instead of a
        // negative one.
        p.death = from.death + from.death_variation * (particle_random_fraction() - 0.5f);
        if (p.death > d.time)
            p.death = d.time;
        else if (p.death < p.birth)
            p.death = p.birth;
        // Comes last in the loop because the updater receives the particle with its position,
        // velocity, normal and times already set.
        d.updater->init_particle(particles, p, frame, clock.time());
    }
    for (auto& visualizer : visualizers)
        visualizer->start(spawn, parameters);
}

void ParticleInstance::update()
{
    // The clock goes first, since both the time and the step passed to the updater are read from
    // it.
    clock.update();
    ParticleEffect& d = *definition;
    if (Object3D* object = attached_object(attachment)) {
        // The spawn frame is taken as relative to the object and carried into the world on every
        // update, so the effect follows the object. The three axes are transformed as directions
        // and only row 3 as a point; otherwise the object's translation would leak into the axes.
        Matrix4 combined = frame;
        for (int row = 0; row < 3; ++row)
            combined.set_row(row, object->world.transform_direction(frame.row(row)));
        combined.set_row(3, object->world.transform_point(frame.translation()));
        d.updater->update(particles, clock.time(), time_step(), combined);
        finished = d.updater->finished();
    } else if (attached) {
        // The object the effect was attached to is gone, so the instance ends. It returns before
        // the updater and the visualizers run, as there is no longer a frame to place the
        // particles in.
        finished = true;
        return;
    } else {
        d.updater->update(particles, clock.time(), time_step(), frame);
        finished = d.updater->finished();
    }
    for (auto& visualizer : visualizers)
        visualizer->update();
}

bool ParticleInstance::is_alive()
{
    // The end time itself still counts as alive. The updater may end the instance earlier, but
    // cannot keep it going past end_time.
    return clock.time() <= end_time && !finished;
}

void ParticleInstance::render(RenderDevice& device)
{
    for (auto& visualizer : visualizers)
        visualizer->render(device);
}

void ParticleInstance::release()
{
    // Only the call that really removes the instance from live puts it into the pool. A second
    // call would otherwise pool it twice, and two spawns would share one instance.
    if (definition->live.erase(this) != 0)
        definition->pool.push_back(this);
    for (auto& visualizer : visualizers)
        visualizer->stop();
    definition->updater->end_instance(particles);
}

// ---------------------------------------------------------------- definition

ParticleEffect::~ParticleEffect()
{
    // release erases the instance from live, which invalidates an iterator to it, so each pass
    // starts again at begin(). Afterwards all instances are in the pool and are deleted from
    // there, while the updater they use in their destructors still exists.
    while (!live.empty())
        (*live.begin())->release();
    for (ParticleInstance* instance : pool)
        delete instance;
    pool.clear();
}

// The definition keeps ownership of the returned instance: release hands it back to the pool, and
// the definition deletes it. Callers must not use the pointer after releasing it, since the next
// spawn may take it over.
EffectInstance* ParticleEffect::create_instance(const EffectSpawn& spawn, const EffectParameters& parameters,
                                                float start_time, Timer* timer, ViewPort*)
{
    ParticleInstance* instance = nullptr;
    if (!pool.empty()) {
        instance = pool.back();
        pool.pop_back();
        instance->clock.timer = timer;
    } else {
        instance = new ParticleInstance(*this, timer);
    }
    // The part of the effect's time left after start_time: with time 2 and start_time 0.5 it is
    // 1.5, which is_alive compares with the clock.
    instance->end_time = time - start_time;
    // Has to precede start, which reads the clock. The flags below are reset because a pooled
    // instance still carries those of its last run.
    instance->start_clock(timer, start_time);
    instance->finished = false;
    instance->attached = false;
    live.insert(instance);
    instance->start(spawn, parameters);
    return instance;
}

// -------------------------------------------------------------------- reader

namespace {

// Notes a problem with the element and answers false.
bool refuse(EffectManager* manager, const XMLNode& element, const std::string& text)
{
    // Always false, so that a reader can note the problem and give up in one return statement.
    // manager is used unchecked and must not be null.
    manager->note_problem(element, text);
    return false;
}

bool read_finite(EffectManager* manager, const XMLNode& element, const char* key, float& value)
{
    // False only for a number that was read and is not finite. A key that cannot be read leaves
    // value at the caller's default and counts as success; reading into a copy keeps a bad number
    // out of value.
    float read = value;
    if (!element.read_float_parameter(read, XMLKey(key)))
        return true;
    if (!std::isfinite(read))
        return refuse(manager, element, std::string(key) + " is not a finite number");
    value = read;
    return true;
}

bool read_finite(EffectManager* manager, const XMLNode& element, const char* key, Vector3& value,
                 bool* given = nullptr)
{
    Vector3 read = value;
    if (!element.read_vector3_parameter(read, XMLKey(key)))
        return true;
    if (!finite_vector(read))
        return refuse(manager, element, std::string(key) + " is not three finite numbers");
    value = read;
    // Only ever set to true, so the caller has to start it at false.
    if (given != nullptr)
        *given = true;
    return true;
}

bool has_child(const XMLNode& element, const char* name)
{
    const script::idstring id(name);
    for (XMLNode* child : element.children_of(XMLNode::elements))
        if (child->name() == id)
            return true;
    return false;
}

// The children whose presence chooses the updater (read by the updater).
bool is_updater_element(const XMLNode& element)
{
    // Keeps the final loop of parse from reporting these children as unknown. The tag of a new
    // updater has to be added here as well as to the choice in parse.
    const std::string& name = element.name_text();
    return name == "mini_physics" || name == "novodex" || name == "deflection" ||
           name == "velocity_controller";
}

std::string exact_text(const XMLNode& element, const char* key)
{
    std::string text;
    element.read_string_parameter(text, XMLKey(key));
    return text;
}

bool read_particle(ParticleEffect& d, const XMLNode& element)
{
    // Needs the effect's time, num_particles and the templates in place. False refuses the whole
    // definition; a particle that merely names no range is noted and answers true.
    EffectManager* manager = d.manager;
    std::int64_t first = 0;
    std::int64_t last = 0;
    const bool ranged = read_particle_range(element, first, last);
    float start = 0.0f;
    float end = 1.0f;
    // These defaults were already multiplied by the effect's time in parse, while a value on the
    // element itself is still a fraction of it. The two flags keep the default from being scaled
    // twice: with time 4, an inherited 0.5 is already 2 and would become 8.
    float start_variation = d.particle_start_variation;
    float end_variation = d.particle_end_variation;
    bool scaled_start = false;
    bool scaled_end = false;
    Vector3 velocity;
    Vector3 position;
    Vector3 normal{0.0f, 0.0f, 1.0f};
    if (!read_finite(manager, element, "start", start) || !read_finite(manager, element, "end", end))
        return false;
    if (element.has_parameter(XMLKey("start_variation"))) {
        if (!read_finite(manager, element, "start_variation", start_variation))
            return false;
        scaled_start = true;
    }
    if (element.has_parameter(XMLKey("end_variation"))) {
        if (!read_finite(manager, element, "end_variation", end_variation))
            return false;
        scaled_end = true;
    }
    if (!read_finite(manager, element, "velocity", velocity) ||
        !read_finite(manager, element, "position", position) ||
        !read_finite(manager, element, "normal", normal))
        return false;
    normal = normal.normalized();
    if (scaled_start)
        start_variation *= d.time;
    if (scaled_end)
        end_variation *= d.time;

    // All templates of the range share this one controller through a plain pointer, and d.scalers
    // owns it. With several velocity_scaler children the last one is used, though the earlier ones
    // stay in d.scalers too.
    FloatController* scaler = nullptr;
    const script::idstring scaler_tag("velocity_scaler");
    for (XMLNode* child : element.children_of(XMLNode::elements)) {
        if (child->name() != scaler_tag)
            continue;
        const bool linear = exact_text(*child, "interpolation") == "linear";
        std::unique_ptr<FloatController> made;
        auto add_keys = [&](auto& controller) {
            for (XMLNode* key : child->children_of(XMLNode::elements)) {
                // t runs from 0 at the particle's start to 1 at its end, and the key is stored at
                // effect time. With time 4, start 0.25 and end 0.75, t = 0.5 lands at 1 + 0.5 *
                // 0.5 * 4 = 2. The random variation of birth and death does not move the keys.
                float t = 0.0f;
                float v = 0.0f;
                key->read_float_parameter(t, XMLKey("t"));
                key->read_float_parameter(v, XMLKey("v"));
                // An infinite scale would put the particle at no number at
                // all, and so would a key at no time (an infinite t over a
                // life of no length), which the ordered keys cannot hold; a
                // key at infinity is only one never reached.
                const float at = start * d.time + t * (end - start) * d.time;
                if (!std::isfinite(v) || std::isnan(at)) {
                    manager->note_problem(*key, "a key whose value is not finite or whose time is not a number is left out");
                    continue;
                }
                controller.add_key(at, v);
            }
        };
        if (linear) {
            auto controller = std::make_unique<LinearFloatController>();
            add_keys(*controller);
            made = std::move(controller);
        } else {
            auto controller = std::make_unique<StepFloatController>();
            add_keys(*controller);
            made = std::move(controller);
        }
        // The pointer has to be taken before the move empties made. It stays valid when d.scalers
        // grows, because only the owning pointers are moved and not the controllers.
        scaler = made.get();
        d.scalers.push_back(std::move(made));
    }
    if (!ranged) {
        manager->note_problem(element, "a particle without range or index sets no particle");
        return true;
    }
    // last is exclusive, so it may equal num_particles: of 10 particles "8 10" sets 8 and 9, and
    // "8 11" is refused. A reversed range must not pass, as the loop below stops only when i
    // equals last.
    if (first < 0 || last > d.num_particles || first > last)
        return refuse(manager, element,
                      "the particle range " + std::to_string(first) + " to " + std::to_string(last) +
                          " reaches outside the " + std::to_string(d.num_particles) + " particles");
    // Every field listed is overwritten, also with defaults for parameters the element lacks.
    // Where ranges overlap, the later element therefore wins completely and nothing is merged.
    for (std::int64_t i = first; i != last; ++i) {
        Particle& t = d.templates[static_cast<std::size_t>(i)];
        t.velocity = velocity;
        t.birth = start * d.time;
        t.death = end * d.time;
        t.birth_variation = start_variation;
        t.death_variation = end_variation;
        t.position = position;
        t.normal = normal;
        t.velocity_scaler = scaler;
    }
    return true;
}

// Reads one visualizer element; false refuses the whole definition.
bool read_visualizer(ParticleEffect& d, const XMLNode& element)
{
    // True also covers a visualizer that is skipped, so one unusable visualizer does not cost the
    // effect its others. Only a bad assigned range answers false.
    EffectManager* manager = d.manager;
    std::string type;
    if (!element.read_string_parameter(type, XMLKey("type"))) {
        manager->note_problem(element, "a visualizer without type is skipped");
        return true;
    }
    std::vector<std::int32_t> assigned;
    const script::idstring assign_tag("assign_particle");
    for (XMLNode* child : element.children_of(XMLNode::elements)) {
        if (child->name() != assign_tag)
            continue;
        std::int64_t first = 0;
        std::int64_t last = 0;
        if (!read_particle_range(*child, first, last)) {
            manager->note_problem(*child, "assign_particle without range or index assigns nothing");
            continue;
        }
        if (first < 0 || last > d.num_particles || first > last)
            return refuse(manager, *child,
                          "the assigned range " + std::to_string(first) + " to " + std::to_string(last) +
                              " reaches outside the " + std::to_string(d.num_particles) + " particles");
        // Ranges may overlap or repeat, and duplicates are kept, so the bounds check alone does
        // not limit the total. It does guarantee that last - first is not negative, which the cast
        // to an unsigned size depends on.
        if (assigned.size() + static_cast<std::size_t>(last - first) >
            static_cast<std::size_t>(ParticleEffect::max_particles))
            return refuse(manager, *child,
                          "more than " + std::to_string(ParticleEffect::max_particles) +
                              " particles assigned to one visualizer");
        for (std::int64_t i = first; i != last; ++i)
            assigned.push_back(static_cast<std::int32_t>(i));
    }
    std::unique_ptr<Visualizer> made;
    if (type == "halo") {
        auto* halo = HaloVisualizer::parse(d, element);
        made.reset(halo);
        // The parser may answer null, so the key is read only from a halo that was made.
        if (halo != nullptr)
            manager->register_billboard_weight(halo->billboard_key);
    } else if (type == "light") {
        made.reset(LightVisualizer::parse(d, element));
    } else if (type == "unit") {
        made.reset(UnitVisualizer::parse(d, element));
    } else if (type == "unit_spawner") {
        made.reset(UnitSpawnVisualizer::parse(d, element));
    } else if (type == "model") {
        made.reset(ModelVisualizer::parse(d, element));
    } else if (type == "simple_unit") {
        made.reset(SimpleUnitVisualizer::parse(d, element));
    } else {
        manager->note_problem(element, "unknown visualizer type '" + type + "'; skipped");
        return true;
    }
    if (!made)
        return true;
    made->assigned_particles = std::move(assigned);
    d.visualizers.push_back(std::move(made));
    return true;
}

} // namespace

// Gives the caller ownership of the new definition, or null when it is refused; until the release
// at the end, every early return frees what was built. The effect's time is read first because the
// variations, the particle times and the scaler keys are all multiplied by it.
ParticleEffect* ParticleEffect::parse(const XMLNode& element, EffectManager* manager)
{
    auto d = std::make_unique<ParticleEffect>(manager);
    d->time = 1.0f;
    if (!read_finite(manager, element, "time", d->time) ||
        !read_finite(manager, element, "particle_start_variation", d->particle_start_variation) ||
        !read_finite(manager, element, "particle_end_variation", d->particle_end_variation))
        return nullptr;
    d->particle_start_variation *= d->time;
    d->particle_end_variation *= d->time;
    bool gravity_given = false;
    if (!read_finite(manager, element, "gravity", d->gravity, &gravity_given))
        return nullptr;
    // A gravity written as zero counts the same as none given.
    d->has_gravity = gravity_given && !(d->gravity == Vector3{});

    const bool novodex = has_child(element, "novodex");
    const bool mini_physics = has_child(element, "mini_physics");
    const bool deflection = has_child(element, "deflection");
    const bool velocity_controller = has_child(element, "velocity_controller");
    // The first match wins, so the order of these tests is the priority. A novodex element without
    // a particle world source falls through to the rest: together with mini_physics it gets that
    // updater, and alone, without program parameters, the plain Euler one.
    if (novodex && manager->particle_worlds) {
        auto updater = std::make_unique<ParticleWorldUpdater>(*d, manager->particle_worlds);
        updater->restart_pending = manager->particle_world_restart_pending;
        d->updater = std::move(updater);
    } else if (mini_physics) {
        std::unique_ptr<MiniPhysicsWorld> world = manager->mini_physics_worlds
                                                      ? manager->mini_physics_worlds()
                                                      : std::make_unique<MiniPhysicsWorld>();
        auto updater = std::make_unique<MiniPhysicsUpdater>(*d, std::move(world));
        updater->frame_number = manager->frame_counter;
        d->updater = std::move(updater);
    } else if (deflection) {
        auto updater = std::make_unique<DeflectionUpdater>(*d);
        updater->frame_counter = manager->frame_counter;
        d->updater = std::move(updater);
    } else if (element.has_parameter(XMLKey("position_program")) ||
               element.has_parameter(XMLKey("gravity_program"))) {
        d->updater = std::make_unique<CustomUpdater>(*d);
    } else if (velocity_controller) {
        d->updater = std::make_unique<VelocityUpdater>(*d);
    } else {
        d->updater = std::make_unique<EulerUpdater>(*d);
    }
    // At this point the definition holds its time, variations and gravity, but num_particles,
    // capacity and the templates have not been read yet, so an updater's parse must not depend on
    // them.
    if (!d->updater->parse(element))
        return nullptr;

    d->gravity_align = exact_text(element, "gravity_align") == "normal";
    d->align = exact_text(element, "align") == "normal";
    d->normal_align = exact_text(element, "normal_align") == "velocity";
    Vector3 variation;
    bool varied = false;
    Vector3 velocity;
    bool fixed = false;
    // velocity_variation wins over velocity, and velocity over the pair of limits, which is read
    // only when both are there. A variation of 2 on an axis gives limits of -1 and 1; a plain
    // velocity makes both limits equal, so start draws nothing.
    if (!read_finite(manager, element, "velocity_variation", variation, &varied))
        return nullptr;
    if (varied) {
        d->velocity_min = variation * -0.5f;
        d->velocity_max = variation * 0.5f;
    } else {
        if (!read_finite(manager, element, "velocity", velocity, &fixed))
            return nullptr;
        if (fixed) {
            d->velocity_min = d->velocity_max = velocity;
        } else if (element.has_parameter(XMLKey("velocity_min")) &&
                   element.has_parameter(XMLKey("velocity_max"))) {
            if (!read_finite(manager, element, "velocity_min", d->velocity_min) ||
                !read_finite(manager, element, "velocity_max", d->velocity_max))
                return nullptr;
        }
    }
    if (!read_finite(manager, element, "normal_jitter", d->normal_jitter))
        return nullptr;
    // Halved once here, so that start can use it as the largest offset to either side.
    d->normal_jitter *= 0.5f;
    d->num_particles = 1;
    element.read_int_parameter(d->num_particles, XMLKey("num_particles"));
    // Checked before the count sizes the templates. Zero is allowed, but then any particle or
    // assign_particle range is out of bounds and refuses the effect.
    if (d->num_particles < 0 || d->num_particles > max_particles) {
        manager->note_problem(element, "num_particles " + std::to_string(d->num_particles) +
                                           " is outside 0 to " + std::to_string(max_particles));
        return nullptr;
    }
    d->capacity = d->num_particles;
    element.read_int_parameter(d->capacity, XMLKey("capacity"));
    // A capacity outside its limits is corrected instead of refused: 10 particles with capacity 4
    // get 10. As num_particles is at most max_particles, the upper cap cannot push it back below
    // the count.
    if (d->capacity < d->num_particles)
        d->capacity = d->num_particles;
    if (d->capacity > max_particles)
        d->capacity = max_particles;

    // The template for particles that no particle element names: they end with the effect and use
    // the effect's own variations.
    Particle blank;
    blank.death = d->time;
    blank.birth_variation = d->particle_start_variation;
    blank.death_variation = d->particle_end_variation;
    d->templates.assign(static_cast<std::size_t>(d->num_particles), blank);

    const script::idstring particle_tag("particle");
    const script::idstring visualizer_tag("visualizer");
    // Has to follow the sizing of the templates, which read_particle writes by index. Children are
    // taken in document order, and the first refused one discards the whole definition.
    for (XMLNode* child : element.children_of(XMLNode::elements)) {
        if (child->name() == particle_tag) {
            if (!read_particle(*d, *child))
                return nullptr;
        } else if (child->name() == visualizer_tag) {
            if (!read_visualizer(*d, *child))
                return nullptr;
        } else if (!is_updater_element(*child)) {
            // Most likely a misspelt updater: the particles then move by
            // another updater than the author meant.
            manager->note_problem(*child, "unknown element '" + child->name_text() +
                                              "' in a particle effect is ignored");
        }
    }
    // Also reached when every visualizer was skipped above, not only when the element has none.
    if (d->visualizers.empty()) {
        manager->note_problem(element, "a particle effect without a visualizer draws nothing; left out");
        return nullptr;
    }
    return d.release();
}

} // namespace EffectClasses

} // namespace tvx
