#include "effects/particles/novodex_particle_parameters.h"

#include "utility/math/vector2.h"
#include "utility/xml_node.h"

#include <algorithm>
#include <cmath>
#include <string>

namespace tvx {

namespace {

void particle_world_float(const XMLNode& e, const char* key, float& out)
{
    float v = out;
    if (e.read_float_parameter(v, XMLKey(key)) && std::isfinite(v))
        out = v;
}

void particle_world_count(const XMLNode& e, const char* key, std::int32_t& out)
{
    std::int32_t v = out;
    if (e.read_int_parameter(v, XMLKey(key)))
        out = std::clamp(v, 0, 100000);
}

void particle_world_bool(const XMLNode& e, const char* key, bool& out)
{
    e.read_bool_parameter(out, XMLKey(key));
}

void particle_world_name(const XMLNode& e, const char* key, script::idstring& out)
{
    std::string text;
    if (e.read_string_parameter(text, XMLKey(key)))
        out = script::idstring(text);
}

} // namespace

void NovodexParticleParameters::load(const XMLNode& e)
{
    particle_world_float(e, "restitution", restitution);
    particle_world_float(e, "static_friction", static_friction);
    particle_world_float(e, "dynamic_friction", dynamic_friction);
    particle_world_float(e, "radius", radius);
    particle_world_bool(e, "internal_collision", internal_collision);
    std::string word;
    if (e.read_string_parameter(word, XMLKey("shape"))) {
        static const char* const words[] = {"box", "sphere", "capsule", "havok", "edgy_box"};
        for (std::int32_t i = 0; i < 5; ++i)
            if (word == words[i])
                shape = i;
    }
    Vector3 d = dimensions;
    if (e.read_vector3_parameter(d, XMLKey("dimensions")) && std::isfinite(d.x + d.y + d.z))
        dimensions = d;
    Vector2 spin{spin_min, spin_max};
    if (e.read_parsed_parameter(spin, XMLKey("angular_velocity")) && std::isfinite(spin.x + spin.y)) {
        spin_min = spin.x;
        spin_max = spin.y;
    }
    particle_world_count(e, "max_particles", max_particles);
    particle_world_float(e, "fade_out_time", fade_out_time);
    particle_world_float(e, "angular_damping", angular_damping);
    particle_world_float(e, "linear_damping", linear_damping);
    particle_world_float(e, "mass", mass);
    particle_world_float(e, "max_angular_velocity", max_angular_velocity);
    particle_world_float(e, "sleep_linear_velocity", sleep_linear_velocity);
    particle_world_float(e, "sleep_angular_velocity", sleep_angular_velocity);
    particle_world_bool(e, "kill_sleeping", kill_sleeping);
    particle_world_name(e, "collision_effect", collision_effect);
    particle_world_float(e, "collision_effect_filter", collision_effect_filter);
    particle_world_float(e, "collision_effect_quiet_time", collision_effect_quiet_time);
    particle_world_float(e, "stage_time", stage_time);
    particle_world_count(e, "max_start_per_frame", max_start_per_frame);
    particle_world_name(e, "unit", unit);
    particle_world_name(e, "body", body);
}

void NovodexParticleSampling::load(const XMLNode& e)
{
    std::string text;
    if (e.read_string_parameter(text, XMLKey("slot_mask")))
        slot_mask = parse_slot_mask(text, SlotMask::all());
    particle_world_float(e, "mirror_radius", mirror_radius);
    particle_world_bool(e, "dynamic", dynamic);
}

} // namespace tvx
