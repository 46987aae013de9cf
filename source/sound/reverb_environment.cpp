/*
 * Keeps a list of named EAX reverb environments and one current environment, which it sends to
 * effect slot 0. The list starts with the presets; load rebuilds it from XML, where an environment
 * starts from its parent's values and overrides some of them. select and blend_to look up a name,
 * change current and pass it on through apply. Nothing is sent unless audible is set, but current
 * changes all the same, so a later apply can send it.
 */
#include "sound/reverb_environment.h"

#include "utility/math/vector3.h"
#include "utility/xml_node.h"

#include <cstdint>
#include <cstring>

namespace openal {
namespace {

// t is not clamped: 0 gives a, 1 gives b, and values outside that range run past them.
float mix(float a, float b, float t)
{
    return (1.0f - t) * a + t * b;
}

// The cast truncates towards zero: -1000 and -501 at t = 0.5 mix to -750.5, which becomes -750.
std::int32_t mix_level(std::int32_t a, std::int32_t b, float t)
{
    return static_cast<std::int32_t>(mix(static_cast<float>(a), static_cast<float>(b), t));
}

} // namespace

// Sends the whole reverb block in one call, where a result of 0 means success. The echo and milieu
// fields lie outside the block and are not sent here.
bool Environment::select() const
{
    return plat::sound::eax_set(&plat::sound::eax_fx_slot0, plat::sound::eax_all_parameters, 0, &reverb,
                                sizeof reverb) == 0;
}

// Works on a copy, so neither environment changes and the result keeps this one's name.
Environment Environment::blend_to(const Environment& target, float t) const
{
    Environment out = *this;
    const auto& a = reverb;
    const auto& b = target.reverb;
    auto& r = out.reverb;
    // An index and a set of flags have no halfway value, so the target's are taken even at t = 0.
    r.environment = b.environment;
    r.flags = b.flags;
    r.environment_size = mix(a.environment_size, b.environment_size, t);
    r.environment_diffusion = mix(a.environment_diffusion, b.environment_diffusion, t);
    r.room = mix_level(a.room, b.room, t);
    r.room_hf = mix_level(a.room_hf, b.room_hf, t);
    r.room_lf = mix_level(a.room_lf, b.room_lf, t);
    r.decay_time = mix(a.decay_time, b.decay_time, t);
    r.decay_hf_ratio = mix(a.decay_hf_ratio, b.decay_hf_ratio, t);
    r.decay_lf_ratio = mix(a.decay_lf_ratio, b.decay_lf_ratio, t);
    r.reflections = mix_level(a.reflections, b.reflections, t);
    r.reflections_delay = mix(a.reflections_delay, b.reflections_delay, t);
    r.reverb = mix_level(a.reverb, b.reverb, t);
    r.reverb_delay = mix(a.reverb_delay, b.reverb_delay, t);
    for (int i = 0; i < 3; ++i) {
        r.reflections_pan[i] = mix(a.reflections_pan[i], b.reflections_pan[i], t);
        r.reverb_pan[i] = mix(a.reverb_pan[i], b.reverb_pan[i], t);
    }
    r.echo_time = mix(a.echo_time, b.echo_time, t);
    r.echo_depth = mix(a.echo_depth, b.echo_depth, t);
    r.modulation_time = mix(a.modulation_time, b.modulation_time, t);
    r.modulation_depth = mix(a.modulation_depth, b.modulation_depth, t);
    r.air_absorption_hf = mix(a.air_absorption_hf, b.air_absorption_hf, t);
    r.hf_reference = mix(a.hf_reference, b.hf_reference, t);
    r.lf_reference = mix(a.lf_reference, b.lf_reference, t);
    r.room_rolloff_factor = mix(a.room_rolloff_factor, b.room_rolloff_factor, t);
    out.echo_distance = mix(echo_distance, target.echo_distance, t);
    out.echo_gain = mix(echo_gain, target.echo_gain, t);
    out.milieu_range = mix(milieu_range, target.milieu_range, t);
    return out;
}

EnvironmentList::EnvironmentList()
{
    // These zeros are what apply would send before a first select or blend has found its name.
    std::memset(static_cast<void*>(&current.reverb), 0, sizeof current.reverb);
    for (int i = 0; i < preset_count; ++i)
        environments.push_back(preset_environment(i));
}

int EnvironmentList::index_of(const std::string& name) const
{
    for (std::size_t i = 0; i < environments.size(); ++i)
        if (environments[i].name == name)
            return static_cast<int>(i);
    return -1;
}

// The pointer goes into the vector's storage and turns stale when environments grows or is
// replaced, so callers copy what they need before that.
const Environment* EnvironmentList::find(const std::string& name) const
{
    const int i = index_of(name);
    return i < 0 ? nullptr : &environments[static_cast<std::size_t>(i)];
}

void EnvironmentList::apply()
{
    if (audible)
        current.select();
}

void EnvironmentList::select(const std::string& name)
{
    const Environment* found = find(name);
    if (!found)
        return;
    current = *found;
    apply();
}

// Blends from current, not from a fixed start, so calls add up: a room level of 0 going to -1000
// at t = 0.5 gives -500, and a second such call gives -750. The name becomes the target's at once,
// even for a small t.
void EnvironmentList::blend_to(const std::string& name, float t)
{
    const Environment* found = find(name);
    if (!found)
        return;
    Environment mixed = current.blend_to(*found, t);
    mixed.name = found->name;
    mixed.reverb.environment = custom_index;
    mixed.echo_distance = 500.0f;
    mixed.echo_gain = 1.0f;
    mixed.milieu_range = 1000.0f;
    current = mixed;
    apply();
}

namespace {

void read_float(const tvx::XMLNode& element, const char* key, float& out)
{
    element.read_float_parameter(out, key);
}

void read_level(const tvx::XMLNode& element, const char* key, std::int32_t& out)
{
    element.read_int_parameter(out, key);
}

// Writes back only after a successful read, so a pan taken from the parent survives when the
// element gives none.
void read_pan(const tvx::XMLNode& element, const char* key, float (&out)[3])
{
    tvx::Vector3 v{out[0], out[1], out[2]};
    if (element.read_vector3_parameter(v, key)) {
        out[0] = v.x;
        out[1] = v.y;
        out[2] = v.z;
    }
}

Environment read_environment(const tvx::XMLNode& element, const EnvironmentList& list)
{
    Environment env;
    env.reverb = plat::sound::EaxReverb{};
    std::memset(static_cast<void*>(&env.reverb), 0, sizeof env.reverb);
    element.read_string_parameter(env.name, "name");
    std::string parent = "generic";
    element.read_string_parameter(parent, "parent");
    // During load the list already holds the elements read so far, so a parent must be a preset or
    // stand earlier in the file. An element may name itself as parent to start from the record it
    // will replace.
    if (const Environment* base = list.find(parent)) {
        // Copying the parent would overwrite the name just read.
        const std::string name = env.name;
        env = *base;
        env.name = name;
    }
    auto& r = env.reverb;
    r.environment = EnvironmentList::custom_index;
    read_float(element, "environment_size", r.environment_size);
    read_float(element, "environment_diffusion", r.environment_diffusion);
    read_level(element, "room", r.room);
    read_level(element, "room_hf", r.room_hf);
    read_level(element, "room_lf", r.room_lf);
    read_float(element, "decay_time", r.decay_time);
    read_float(element, "decay_hf_ratio", r.decay_hf_ratio);
    read_float(element, "decay_lf_ratio", r.decay_lf_ratio);
    read_level(element, "reflections", r.reflections);
    read_float(element, "reflections_delay", r.reflections_delay);
    read_pan(element, "reflections_pan", r.reflections_pan);
    read_level(element, "reverb", r.reverb);
    read_float(element, "reverb_delay", r.reverb_delay);
    read_pan(element, "reverb_pan", r.reverb_pan);
    read_float(element, "echo_time", r.echo_time);
    read_float(element, "echo_depth", r.echo_depth);
    read_float(element, "modulation_time", r.modulation_time);
    read_float(element, "modulation_depth", r.modulation_depth);
    read_float(element, "air_absorption_hf", r.air_absorption_hf);
    read_float(element, "hf_reference", r.hf_reference);
    read_float(element, "lf_reference", r.lf_reference);
    read_float(element, "room_rolloff_factor", r.room_rolloff_factor);
    read_float(element, "echo_distance", env.echo_distance);
    read_float(element, "echo_gain", env.echo_gain);
    read_float(element, "milieu_range", env.milieu_range);
    return env;
}

} // namespace

void EnvironmentList::load(const tvx::XMLNode& element)
{
    // After a partial blend this is already the target's name, so the select at the end jumps to
    // that environment in full.
    const std::string remembered = current.name;
    bool include_defaults = true;
    element.read_bool_parameter(include_defaults, "include_eax_defaults");
    std::vector<Environment> loaded;
    for (int i = 0; i < (include_defaults ? preset_count : 1); ++i)
        loaded.push_back(preset_environment(i));
    // Must be in place before the children are read, since read_environment looks up parents in
    // this list.
    environments = std::move(loaded);
    for (const tvx::XMLNode* child : element.children_of(tvx::XMLNode::elements)) {
        if (child->name_text() != "environment")
            continue;
        // A name defined again (a preset's, or an earlier element's) takes
        // the earlier record's place, so that the new values are found.
        Environment environment = read_environment(*child, *this);
        const int earlier = index_of(environment.name);
        if (earlier >= 0)
            environments[static_cast<std::size_t>(earlier)] = std::move(environment);
        else
            environments.push_back(std::move(environment));
    }
    // Brings the active environment up to its new values. If its name is gone, select finds
    // nothing and current keeps the old ones.
    if (!remembered.empty())
        select(remembered);
}

} // namespace openal
