/*
 * Pushes particles around with deflectors, shapes whose acceleration depends on the distance to
 * them. A DeflectorSet stores deflectors under reusable ids and ages their fades and bindings; a
 * DeflectionField moves particles through three such sets: the global one, one deflector per
 * tracked particle, and disks sampled from ray hits. Each particle keeps short candidate lists
 * that gain at most one picked id per set and step, so the cost per particle stays bounded.
 * DeflectionManager gives scripts access to the global set, which the field reads but does not
 * update.
 */
#include "effects/particles/deflection.h"

#include "platform/system/crt_random.h"
#include "scene/object3d.h"
#include "script/class_number.h"
#include "script/class_string.h"
#include "script/member_factory.h"
#include "script/number_conversion.h"
#include "script/script_errors.h"
#include "script/script_vector3.h"
#include "utility/xml_node.h"

#include <algorithm>
#include <cmath>
#include <string>

namespace tvx {

// ----------------------------------------------------------------- deflector

float Deflector::strength(const Vector3& p) const
{
    // First finds the distance d from the point to the shape, then turns it into a strength. The
    // projections on axis are lengths only when axis has unit length.
    const Vector3 r = p - position;
    float d = 0.0f;
    switch (kind) {
    case DeflectorKind::sphere:
        d = r.length();
        break;
    case DeflectorKind::plane:
        // The plane's distance is signed: a point behind it has d below 0 and so gets the full
        // max_g further down.
        d = r.dot(axis);
        break;
    case DeflectorKind::disk: {
        const float h = r.dot(axis);
        // q is how far the point lies outside the rim, 0 above the disk itself. With radius 2, a
        // point 5 out from the axis and 4 up has q = 3, h = 4 and d = 5. The inner max keeps a
        // rounding error from giving sqrt a negative number.
        float q = std::sqrt(std::max(0.0f, r.length_squared() - h * h)) - radius;
        if (q < 0.0f)
            q = 0.0f;
        d = std::sqrt(q * q + h * h);
        break;
    }
    case DeflectorKind::directional_ray:
    case DeflectorKind::radial_ray:
    case DeflectorKind::twist_ray: {
        const float t = r.dot(axis);
        const float across = (r - axis * t).length();
        // Distance along the axis beyond the nearer end of the ray, 0 between the ends: for length
        // 10, t = -2 gives 2, t = 4 gives 0 and t = 13 gives 3.
        const float along = t < 0.0f ? -t : (t <= length ? 0.0f : t - length);
        d = std::sqrt(along * along + across * across);
        break;
    }
    case DeflectorKind::none:
        break;
    }
    // Stays at max_g when d is 0 or less, which also avoids the division by zero. Otherwise, with
    // g_distance 4 and d = 2, linear gives 2 and quadratic gives 4.
    float g = max_g;
    if (d > 0.0f) {
        switch (falloff) {
        case DeflectorFalloff::quadratic:
            g = (g_distance / d) * (g_distance / d);
            break;
        case DeflectorFalloff::linear:
            g = g_distance / d;
            break;
        case DeflectorFalloff::constant:
            g = max_g;
            break;
        }
    }
    // The cap is applied before the scale, so max_g limits the falloff curve and not the final
    // strength.
    return std::min(g, max_g) * deflection_g;
}

// A sphere pushes away from its centre, a radial ray straight away from its axis and a twist ray
// around the axis; the other kinds push along the axis. invert turns the push into a pull.
Vector3 Deflector::direction(const Vector3& p) const
{
    const Vector3 r = p - position;
    Vector3 dir;
    switch (kind) {
    case DeflectorKind::sphere:
        dir = r.normalized();
        break;
    case DeflectorKind::radial_ray:
        dir = (r - axis * r.dot(axis)).normalized();
        break;
    case DeflectorKind::twist_ray:
        dir = axis.cross(r).normalized();
        break;
    default:
        dir = axis;
        break;
    }
    return invert ? -dir : dir;
}

// ---------------------------------------------------------------------- set

std::int32_t DeflectorSet::add(const Deflector& deflector)
{
    const std::int32_t position = static_cast<std::int32_t>(deflectors.size());
    deflectors.push_back(deflector);
    std::int32_t id = 0;
    // free_head is the last id freed, or -2 when none is free. A slot's next is -1 while its id is
    // in use, otherwise the next free id, or -2 at the end of the chain. After removing 3 and then
    // 5, the next two adds return 5 and then 3.
    if (free_head == -2) {
        id = static_cast<std::int32_t>(slots.size());
        slots.push_back({position, -1});
    } else {
        id = free_head;
        free_head = slots[id].next;
        slots[id] = {position, -1};
    }
    ++count_;
    deflectors.back().id = id;
    return id;
}

void DeflectorSet::remove(std::int32_t id)
{
    if (!valid(id))
        return;
    const std::int32_t at = slots[id].index;
    const std::int32_t last = static_cast<std::int32_t>(deflectors.size()) - 1;
    // Keeps the deflectors packed by moving the last one into the gap. With ids 0, 1, 2 in
    // positions 0, 1, 2, removing id 0 moves id 2 to position 0, so slots[2].index must become 0.
    // Positions therefore change on removal; only ids may be kept.
    if (at != last) {
        std::swap(deflectors[at], deflectors[last]);
        slots[deflectors[at].id].index = at;
        slots[id].index = last;
    }
    deflectors.pop_back();
    --count_;
    slots[id].next = free_head;
    free_head = id;
    // The id may be handed out again at once: what followed the removed
    // deflector must not follow the next one.
    fades.erase(std::remove_if(fades.begin(), fades.end(), [id](const Fade& f) { return f.id == id; }),
                fades.end());
    bindings.erase(
        std::remove_if(bindings.begin(), bindings.end(), [id](const Binding& b) { return b.id == id; }),
        bindings.end());
}

std::int32_t DeflectorSet::pick()
{
    if (deflectors.empty())
        return -1;
    // Steps to the next position and wraps. The modulo uses the current size, so the result is in
    // range even after removals or a fresh random start; the 64-bit sum cannot overflow at the
    // largest int.
    round_robin = static_cast<std::int32_t>((static_cast<std::int64_t>(round_robin) + 1) %
                                            static_cast<std::int64_t>(deflectors.size()));
    return deflectors[static_cast<std::size_t>(round_robin)].id;
}

void DeflectorSet::update(float dt)
{
    clock += dt;
    // Restarts the round robin at a random place, so the particles that pick in turn after this
    // update do not meet the same deflectors each time.
    round_robin = plat::crt_rand();
    // A fade or binding that goes is replaced by the last one, and the walk
    // goes on with the next position: the one moved in is looked at in the
    // next update.
    for (std::size_t i = 0; i < fades.size(); ++i) {
        Fade& fade = fades[i];
        if (!valid(fade.id)) {
            fade = fades.back();
            fades.pop_back();
            continue;
        }
        const float e = clock - fade.start_time;
        // The fade's time is over, so its deflector goes too. The id is copied first because fade
        // then holds another entry, and remove may erase from fades itself.
        if (e > fade.sustain + fade.decay) {
            const std::int32_t id = fade.id;
            fade = fades.back();
            fades.pop_back();
            remove(id);
            continue;
        }
        // Shrinks the reach linearly to 0: with sustain 1, decay 2 and a start of 3, an age of 2
        // gives 1.5. A decay of 0 never gets here, since the test above has already caught the
        // same age.
        if (e > fade.sustain)
            at(fade.id).g_distance = (1.0f - (e - fade.sustain) / fade.decay) * fade.start_g_distance;
    }
    for (std::size_t i = 0; i < bindings.size(); ++i) {
        Binding& binding = bindings[i];
        Object3D* object = nullptr;
        if (!binding.object.is_void())
            object = static_cast<Object3D*>(
                binding.object.type()->cast_to_class_id(binding.object.payload(), Object3D::script_class_id));
        // Copies the object's world position on every update. A binding is dropped once its
        // deflector is gone or its value is void or no Object3D; in the latter case the deflector
        // stays where it last was.
        if (valid(binding.id) && object != nullptr) {
            at(binding.id).position = object->world.translation();
        } else {
            binding = std::move(bindings.back());
            bindings.pop_back();
        }
    }
}

void DeflectorSet::clear()
{
    slots.clear();
    deflectors.clear();
    fades.clear();
    bindings.clear();
    // With the slots gone, the free chain must be empty as well, or add would index a slot that no
    // longer exists. Ids start from 0 again, while the clock keeps running.
    free_head = -2;
    count_ = 0;
}

void DeflectorSet::add_fade(std::int32_t id, float sustain, float decay)
{
    if (!valid(id))
        return;
    // Records the present g_distance as the value to fade from, so a later change to it lasts only
    // until the decay begins.
    fades.push_back({id, sustain, decay, at(id).g_distance, clock});
}

void DeflectorSet::add_binding(std::int32_t id, const script::ScriptValue& object)
{
    if (valid(id))
        bindings.push_back({id, object});
}

// --------------------------------------------------------------- the reader

namespace {

bool read_falloff(const std::string& text, DeflectorFalloff& falloff)
{
    // An unknown word returns false and leaves falloff as it was.
    if (text == "constant")
        falloff = DeflectorFalloff::constant;
    else if (text == "linear")
        falloff = DeflectorFalloff::linear;
    else if (text == "quadratic")
        falloff = DeflectorFalloff::quadratic;
    else
        return false;
    return true;
}

} // namespace

// Returns an empty string on success, otherwise the error message. The settings are changed in
// place as the reading goes on, so values read before a failure remain set.
std::string read_deflection_settings(const XMLNode& element, DeflectionSettings& settings)
{
    DeflectionParameters& p = settings.parameters;
    DeflectionSamplingParameters& s = settings.sampling;
    auto number = [&](const char* key, float& value) {
        // Reads into a copy so that a value that is not finite never reaches the settings. An
        // absent key counts as success and keeps the current value.
        float read = value;
        if (!element.read_float_parameter(read, XMLKey(key)))
            return true;
        if (!std::isfinite(read))
            return false;
        value = read;
        return true;
    };
    // The file gives the share of velocity lost, the settings hold the share kept: 0.1 becomes a
    // damping of 0.9. The current damping is converted first so that an absent key leaves it in
    // effect unchanged.
    float damp = 1.0f - p.damping;
    if (!number("velocity_damp", damp))
        return "velocity_damp is not a finite number";
    p.damping = 1.0f - damp;
    // Counts as written: the field tracks at most max_particles (none at 0
    // or less) and each list holds at most its limit (none at 0 or less).
    element.read_int_parameter(p.max_particles, XMLKey("max_particles"));
    Vector3 acceleration = p.acceleration;
    if (element.read_vector3_parameter(acceleration, XMLKey("acceleration"))) {
        if (!std::isfinite(acceleration.x) || !std::isfinite(acceleration.y) ||
            !std::isfinite(acceleration.z))
            return "acceleration is not three finite numbers";
        p.acceleration = acceleration;
    }
    element.read_int_parameter(p.global_limit, XMLKey("global_deflectors"));
    element.read_int_parameter(p.internal_limit, XMLKey("internal_deflectors"));
    element.read_int_parameter(p.sampled_limit, XMLKey("sampled_deflectors"));
    if (!number("fade_out_time", p.fade_out_time))
        return "fade_out_time is not a finite number";
    std::string text;
    if (element.read_string_parameter(text, XMLKey("internal_deflection")))
        p.internal_deflection = text == "true";
    if (element.has_parameter(XMLKey("internal_g_distance"))) {
        if (!number("internal_g_distance", p.internal_template.g_distance))
            return "internal_g_distance is not a finite number";
        // Must come before internal_max_g is read, so that an explicit value there replaces this
        // one.
        p.internal_template.max_g = 2.0f;
    }
    if (!number("internal_max_g", p.internal_template.max_g))
        return "internal_max_g is not a finite number";
    if (element.read_string_parameter(text, XMLKey("internal_falloff")))
        read_falloff(text, p.internal_template.falloff);

    if (element.read_string_parameter(text, XMLKey("sample")))
        s.sample = text == "true";
    if (!number("ray_backstep", s.ray_backstep) || !number("ray_length", s.ray_length))
        return "the sampling ray is not finite";
    // The mere presence of the key switches from a ray to a sphere cast.
    if (element.has_parameter(XMLKey("sphere_cast_radius"))) {
        if (!number("sphere_cast_radius", s.sphere_cast_radius))
            return "sphere_cast_radius is not a finite number";
        s.sphere_cast = true;
    }
    // Starts with all 64 slots. A list of numbers separated by spaces narrows it: "1 5" sets bits
    // 1 and 5, which is 0x22. Numbers outside 0 to 63 are skipped, and a list that sets no bit
    // leaves all slots on.
    s.slot_mask = ~std::uint64_t{0};
    if (element.read_string_parameter(text, XMLKey("slot_mask"))) {
        std::uint64_t mask = 0;
        std::size_t at = 0;
        while (at < text.size()) {
            while (at < text.size() && text[at] == ' ')
                ++at;
            std::size_t end = at;
            while (end < text.size() && text[end] != ' ')
                ++end;
            if (end > at) {
                const int slot = std::atoi(text.substr(at, end - at).c_str());
                if (slot >= 0 && slot < 64)
                    mask |= std::uint64_t{1} << slot;
            }
            at = end;
        }
        if (mask != 0)
            s.slot_mask = mask;
    }
    if (!number("sample_period", s.sample_period) || !number("disk_radius", s.disk_radius) ||
        !number("g_distance", s.g_distance) || !number("max_g", s.max_g) || !number("sustain", s.sustain) ||
        !number("decay", s.decay))
        return "a sampling number is not finite";
    return {};
}

// -------------------------------------------------------------------- field

namespace {

// Earliest start on top (a min-heap through std::push_heap).
bool later_start(const std::unique_ptr<DeflectionField::Tracked>& a,
                 const std::unique_ptr<DeflectionField::Tracked>& b)
{
    return a->start > b->start;
}

} // namespace

DeflectionField::~DeflectionField() = default;

// Birth and death are offsets from now and are converted to the field's clock. The record holds
// plain pointers, so the particle must stay in place while it is pending or tracked;
// remove_particles drops the records of an owner.
void DeflectionField::add_particle(Particle& particle, const ParticleSet* owner)
{
    auto record = std::make_unique<Tracked>();
    record->particle = &particle;
    record->owner = owner;
    record->start = clock + particle.birth;
    record->end = clock + particle.death;
    pending.push_back(std::move(record));
    std::push_heap(pending.begin(), pending.end(), later_start);
}

void DeflectionField::remove_particles(const ParticleSet* owner)
{
    const auto before = pending.size();
    pending.erase(std::remove_if(pending.begin(), pending.end(),
                                 [owner](const std::unique_ptr<Tracked>& r) { return r->owner == owner; }),
                  pending.end());
    // Erasing from the middle breaks the heap order that step relies on to find the earliest
    // start.
    if (pending.size() != before)
        std::make_heap(pending.begin(), pending.end(), later_start);
    for (auto it = tracked.begin(); it != tracked.end();) {
        if ((*it)->owner == owner) {
            if (internal.valid((*it)->own_deflector))
                internal.remove((*it)->own_deflector);
            it = tracked.erase(it);
        } else {
            ++it;
        }
    }
}

// Shortens the rest of the particle's life to fade_out_time. At clock 10 with a fade of 2 and an
// end of 15, s is -3 and the end becomes 12. Birth moves by the same amount, so the total lifetime
// is unchanged and the particle jumps ahead in age. One that ends sooner anyway is left alone.
void DeflectionField::fade_out(Tracked& record)
{
    const float f = parameters.fade_out_time;
    Particle& p = *record.particle;
    if (f == 0.0f) {
        record.end = 0.0f;
        p.death = 0.0f;
        return;
    }
    if (clock + f <= record.end) {
        const float s = clock + f - record.end;
        record.start += s;
        record.end += s;
        p.birth += s;
        p.death += s;
    }
}

// Ends the field's hold on a particle: it fades out without further integration, and its own
// deflector stops pushing others.
void DeflectionField::drop(Tracked& record)
{
    fade_out(record);
    if (internal.valid(record.own_deflector))
        internal.remove(record.own_deflector);
}

void DeflectionField::step(float dt)
{
    if (dt == 0.0f)
        return;
    clock += dt;
    // The sets are updated before the particles move, so expired deflectors are gone before any
    // candidate list is walked. The global set is not updated here.
    internal.update(dt);
    sampled.update(dt);
    while (tracked.size() > static_cast<std::size_t>(std::max(0, parameters.max_particles))) {
        drop(*tracked.back());
        tracked.pop_back();
    }
    // The heap's front has the earliest start, so the loop can stop at the first record that is
    // not due.
    while (!pending.empty() && clock > pending.front()->start) {
        std::pop_heap(pending.begin(), pending.end(), later_start);
        std::unique_ptr<Tracked> record = std::move(pending.back());
        pending.pop_back();
        // Tracking may overshoot within a step: with max_particles 100, arrivals are turned away
        // only while more than 200 are tracked. The trim above brings the number back to 100 in
        // the next step.
        if (tracked.size() > 2 * static_cast<std::size_t>(std::max(0, parameters.max_particles))) {
            fade_out(*record);
            continue;
        }
        if (parameters.internal_deflection) {
            Deflector own = parameters.internal_template;
            own.position = record->particle->world_position;
            record->own_deflector = internal.add(own);
        }
        tracked.push_front(std::move(record));
    }
    for (std::size_t i = 0; i < tracked.size();) {
        // The last record takes the place of the expired one and i does not advance, so the moved
        // record is still handled in this step.
        if (clock > tracked[i]->end) {
            std::swap(tracked[i], tracked.back());
            if (internal.valid(tracked.back()->own_deflector))
                internal.remove(tracked.back()->own_deflector);
            tracked.pop_back();
            continue;
        }
        integrate(*tracked[i], dt);
        ++i;
    }
    // A period of 0 or less would never end the loop: it samples nothing.
    if (sampling.sample && !tracked.empty() && sampling.sample_period > 0.0f) {
        // sample_period is counted in thirtieths of a second. From 0, a dt of 0.1 with a period of
        // 1 takes the accumulator to -3, which allows three samples if at least three particles
        // are tracked.
        sample_accumulator -= dt * 30.0f;
        // At most one pass over the particles per step, however large dt.
        std::size_t budget = tracked.size();
        while (sample_accumulator < 0.0f && budget-- > 0) {
            sample_index =
                static_cast<std::int32_t>((static_cast<std::size_t>(sample_index) + 1) % tracked.size());
            sample_record(*tracked[static_cast<std::size_t>(sample_index)]);
            sample_accumulator += sampling.sample_period;
        }
        // Drops what the budget left unsampled, so a long step does not cause extra casts in later
        // ones.
        if (sample_accumulator < 0.0f)
            sample_accumulator = 0.0f;
    }
}

namespace {

// Walks one candidate list: adds the picked id, drops stale and repeated
// ids, sums (or, for strongest_only, keeps the strongest of) the
// accelerations and cuts the weakest beyond the limit.
Vector3 walk_list(DeflectorSet& set, std::vector<std::int32_t>& ids, std::int32_t picked, std::int32_t skip,
                  std::int32_t limit, const Vector3& at, bool strongest_only)
{
    // skip is the particle's own deflector, which must not push the particle itself.
    if (picked >= 0 && picked != skip)
        ids.push_back(picked);
    Vector3 sum;
    Vector3 strongest;
    float strongest_length = -1.0f;
    std::size_t weakest = 0;
    float weakest_length = 0.0f;
    bool any = false;
    for (std::size_t i = 0; i < ids.size();) {
        // The pick sits at the back, so a match with the last id means it was already listed: 4, 7
        // with a new pick of 4 shrinks back to 4, 7.
        if (i + 1 < ids.size() && ids[i] == ids.back()) {
            ids.pop_back();
            continue;
        }
        if (!set.valid(ids[i])) {
            ids.erase(ids.begin() + static_cast<std::ptrdiff_t>(i));
            continue;
        }
        const Vector3 a = set.at(ids[i]).acceleration(at);
        const float l = a.length_squared();
        if (strongest_only) {
            if (l > strongest_length) {
                strongest_length = l;
                strongest = a;
            }
        } else {
            sum += a;
        }
        if (!any || l < weakest_length) {
            weakest = i;
            weakest_length = l;
            any = true;
        }
        ++i;
    }
    // Cuts one id per call, which is enough to hold the limit because a call adds at most one. The
    // id cut has already counted in this step's result.
    if (any && ids.size() > static_cast<std::size_t>(std::max(0, limit)))
        ids.erase(ids.begin() + static_cast<std::ptrdiff_t>(weakest));
    return strongest_only ? strongest : sum;
}

} // namespace

// Gathers the accelerations, updates the velocity, and then moves the particle with the new
// velocity. The scaler, looked up by age, stretches the time step and so affects both updates.
void DeflectionField::integrate(Tracked& record, float dt)
{
    Particle& p = *record.particle;
    float step = dt;
    if (p.velocity_scaler != nullptr) {
        float s = 1.0f;
        float at = clock - record.start;
        p.velocity_scaler->value(at, s);
        step = dt * s;
    }
    Vector3 a = parameters.acceleration;
    a += walk_list(global_, record.global_ids, global_.pick(), -1, parameters.global_limit, p.world_position,
                   false);
    if (parameters.internal_deflection)
        a += walk_list(internal, record.internal_ids, internal.pick(), record.own_deflector,
                       parameters.internal_limit, p.world_position, false);
    // Only the strongest sampled disk counts, so overlapping disks from repeated hits on one
    // surface do not add up.
    if (sampling.sample)
        a += walk_list(sampled, record.sampled_ids, sampled.pick(), -1, parameters.sampled_limit,
                       p.world_position, true);
    p.velocity += a * step;
    // Applied once per step whatever dt is, so the same time cut into more steps damps more.
    p.velocity *= parameters.damping;
    p.world_position += p.velocity * step;
    if (align)
        p.normal = p.velocity.normalized();
    // The deflector travels with its particle. Once it is gone its id may be handed to another
    // particle, so the record forgets it.
    if (internal.valid(record.own_deflector))
        internal.at(record.own_deflector).position = p.world_position;
    else
        record.own_deflector = -1;
}

void DeflectionField::sample_record(Tracked& record)
{
    if (!cast)
        return;
    Particle& p = *record.particle;
    // Looks along the velocity expected a tenth of a second ahead, without deflection. A particle
    // with no direction casts nothing.
    const Vector3 d = (p.velocity + parameters.acceleration * 0.1f).normalized();
    if (d == Vector3{})
        return;
    DeflectionHit hit;
    // The cast starts behind the particle, so a surface it has just crossed can still be hit. A
    // backstep of 0.5 and a length of 2 cover 2.5 units.
    if (!cast(p.world_position - d * sampling.ray_backstep, p.world_position + d * sampling.ray_length,
              sampling.sphere_cast ? sampling.sphere_cast_radius : 0.0f, sampling.slot_mask, hit))
        return;
    Deflector disk;
    disk.kind = DeflectorKind::disk;
    disk.falloff = DeflectorFalloff::linear;
    disk.position = hit.point;
    disk.axis = hit.normal;
    // A hit that reports a size limits the disk to it: disk_radius 1 and size 0.3 give 0.3. A size
    // of 0 or less means no limit.
    disk.radius = hit.size > 0.0f ? std::min(sampling.disk_radius, hit.size) : sampling.disk_radius;
    disk.g_distance = sampling.g_distance;
    disk.max_g = sampling.max_g;
    const std::int32_t id = sampled.add(disk);
    // The fade is what ends the disk's life; without it, every hit would leave a disk in the set
    // until the set is cleared.
    sampled.add_fade(id, sampling.sustain, sampling.decay);
    // A disk beyond the 64 candidates is still in the set, where pick can offer it to any
    // particle.
    if (record.sampled_ids.size() < 64)
        record.sampled_ids.push_back(id);
}

// ------------------------------------------------------------------ manager

DeflectionManager* DeflectionManager::instance()
{
    // Created on first use and never deleted, so the pointer stays valid during program exit too.
    static DeflectionManager* const manager = new DeflectionManager();
    return manager;
}

DeflectorSet& DeflectionManager::global()
{
    static DeflectorSet* const set = new DeflectorSet();
    return *set;
}

void DeflectionManager::update_global(float dt)
{
    // Fades and bindings of script deflectors advance only through this call, since
    // DeflectionField::step updates just its own two sets.
    global().update(dt);
}

void DeflectionManager::clear_global()
{
    global().clear();
}

void DeflectionManager::register_members(script::MemberTable& table)
{
    script::add_member(table, "add", &DeflectionManager::add);
    script::add_member(table, "remove", &DeflectionManager::remove);
    script::add_member(table, "set_g_distance", &DeflectionManager::set_g_distance);
    script::add_member(table, "set_max_g", &DeflectionManager::set_max_g);
    script::add_member(table, "set_position", &DeflectionManager::set_position);
}

namespace {

[[noreturn]] void variant_error()
{
    throw script::TSError("Unexpected type in variant call.");
}

bool is_number(const script::ScriptValue& v)
{
    return script::ClassNumber::is(v);
}

bool is_string(const script::ScriptValue& v)
{
    return script::ClassString::is(v);
}

Vector3 vector_argument(const script::ScriptValueVector& args, std::size_t at)
{
    // A missing argument raises the same error as one of the wrong type.
    if (at >= args.size() || !script::ClassVector3::is(args[at]))
        variant_error();
    return script::value_cast<Vector3>(args[at]);
}

float number_argument(const script::ScriptValueVector& args, std::size_t at)
{
    if (at >= args.size() || !is_number(args[at]))
        variant_error();
    return args[at].to_number();
}

} // namespace

script::ScriptValue DeflectionManager::add(const script::ScriptValueVector& args)
{
    // Arguments come as the kind, a position, what the shape needs, then options. The position may
    // be a vector, void for the origin, or an Object3D that the deflector will follow.
    if (args.size() < 2 || !is_string(args[0]))
        variant_error();
    const std::string kind = args[0].to_string();
    Deflector d;
    script::ScriptValue bound;
    if (script::ClassVector3::is(args[1])) {
        d.position = script::value_cast<Vector3>(args[1]);
    } else if (args[1].is_void()) {
        d.position = Vector3{};
    } else {
        Object3D* object = script::value_cast<Object3D*>(args[1]);
        d.position = object->world.translation();
        bound = args[1];
    }
    std::size_t at = 2;
    if (kind == "sphere") {
        d.kind = DeflectorKind::sphere;
    } else if (kind == "plane") {
        d.kind = DeflectorKind::plane;
        d.axis = vector_argument(args, at++);
    } else if (kind == "disk") {
        d.kind = DeflectorKind::disk;
        d.axis = vector_argument(args, at++);
        d.radius = number_argument(args, at++);
    } else if (kind == "directional_ray" || kind == "radial_ray" || kind == "twist_ray") {
        d.kind = kind == "directional_ray" ? DeflectorKind::directional_ray
                 : kind == "radial_ray"    ? DeflectorKind::radial_ray
                                           : DeflectorKind::twist_ray;
        // Rays are given by their end point: from the origin to (0, 0, 5) the length is 5 and the
        // axis (0, 0, 1). For a bound ray only the position follows the object; length and axis
        // stay as computed here.
        const Vector3 end = vector_argument(args, at++);
        const Vector3 span = end - d.position;
        d.length = span.length();
        d.axis = span.normalized();
    }
    float sustain = 0.0f;
    float decay = 0.0f;
    while (at < args.size()) {
        if (!is_string(args[at]))
            variant_error();
        // Each option is a word; the four named first take a number after it. A falloff name takes
        // effect inside the last condition, and an unknown word is ignored.
        const std::string option = args[at++].to_string();
        if (option == "g_distance")
            d.g_distance = number_argument(args, at++);
        else if (option == "max_g")
            d.max_g = number_argument(args, at++);
        else if (option == "sustain")
            sustain = number_argument(args, at++);
        else if (option == "decay")
            decay = number_argument(args, at++);
        else if (!read_falloff(option, d.falloff) && option == "invert")
            d.invert = true;
    }
    DeflectorSet& set = global();
    const std::int32_t id = set.add(d);
    // Without sustain and decay the deflector stays until it is removed or the set is cleared.
    // With decay alone it starts to shrink at once.
    if (sustain != 0.0f || decay != 0.0f)
        set.add_fade(id, sustain, decay);
    if (!bound.is_void())
        set.add_binding(id, bound);
    return script::ScriptValue(static_cast<float>(id));
}

// Script ids are numbers: truncated toward zero, NaN and numbers beyond the
// 32-bit range name no deflector.
void DeflectionManager::remove(float id)
{
    global().remove(script::truncate_to_int(id));
}

void DeflectionManager::set_g_distance(float id, float value)
{
    DeflectorSet& set = global();
    const std::int32_t index = script::truncate_to_int(id);
    // Scripts can hold an id longer than its deflector lives, so a stale one is ignored.
    if (set.valid(index))
        set.at(index).g_distance = value;
}

void DeflectionManager::set_max_g(float id, float value)
{
    DeflectorSet& set = global();
    const std::int32_t index = script::truncate_to_int(id);
    if (set.valid(index))
        set.at(index).max_g = value;
}

void DeflectionManager::set_position(float id, const Vector3& position)
{
    DeflectorSet& set = global();
    const std::int32_t index = script::truncate_to_int(id);
    // For a deflector bound to an object this lasts only until the next update, which copies the
    // object's position again.
    if (set.valid(index))
        set.at(index).position = position;
}

} // namespace tvx
