/*
 * Fills, copies and exposes to scripts the parameters of an effect surface. Loading lays an
 * element's keys over the current values, so defaults or an earlier load show through where keys
 * are absent. The spawn rate goes through its virtual setter both when loaded and when set by
 * script, which lets a derived surface react; assignment writes the fields directly.
 */
#include "render_setup/effect_surface_parameters.h"

#include "script/member_factory.h"
#include "utility/xml_node.h"

#include <cstdlib>
#include <string>

namespace tvx {

namespace {

// The float of the key's text; `otherwise` when the text holds no number.
// False when the key is absent.
bool surface_float(const XMLNode& element, const char* key, float otherwise, float& out)
{
    if (!element.has_parameter(XMLKey(key)))
        return false;
    // Leading numbers count even with text behind them: "12abc" gives 12, while "abc" converts
    // nothing and gives the fallback.
    const std::string text = element.parameter(XMLKey(key));
    char* end = nullptr;
    const float value = std::strtof(text.c_str(), &end);
    out = end == text.c_str() ? otherwise : value;
    return true;
}

} // namespace

EffectSurfaceParameters& EffectSurfaceParameters::operator=(const EffectSurfaceParameters& other)
{
    script::LibraryHelper::operator=(other);
    // The list is written by hand, so a new parameter must be added here as well; the defaulted
    // copy constructor picks it up by itself.
    spawn_rate = other.spawn_rate;
    variation = other.variation;
    max_time = other.max_time;
    far_distance_clip = other.far_distance_clip;
    near_distance_clip = other.near_distance_clip;
    sound = other.sound;
    disable_culling = other.disable_culling;
    sustain_and_release = other.sustain_and_release;
    sustain = other.sustain;
    release = other.release;
    active = other.active;
    parent = other.parent;
    pause_on_cull = other.pause_on_cull;
    culling_radius = other.culling_radius;
    spawn_distance = other.spawn_distance;
    distance_size_x = other.distance_size_x;
    align_culling_object_to_world = other.align_culling_object_to_world;
    culling_object = other.culling_object;
    effect = other.effect;
    return *this;
}

void EffectSurfaceParameters::load(const XMLNode& element)
{
    // Unlike the other parameters, the effect is cleared first, so an element without the key does
    // not inherit the previous name.
    effect = script::idstring();
    element.read_idstring_parameter(effect, XMLKey("effect"));
    float rate = 0.0f;
    if (surface_float(element, "spawn_rate", 60.0f, rate))
        set_spawn_rate(rate);
    surface_float(element, "variation", 0.0f, variation);
    // Both keys write the same field. far_distance_clip is read second and wins when both are
    // present.
    surface_float(element, "distance_clip", 0.0f, far_distance_clip);
    surface_float(element, "far_distance_clip", 0.0f, far_distance_clip);
    surface_float(element, "near_distance_clip", 0.0f, near_distance_clip);
    surface_float(element, "max_time", 0.1f, max_time);
    element.read_float_parameter(spawn_distance, XMLKey("spawn_dist"));
    element.read_float_parameter(distance_size_x, XMLKey("dist_size_x"));
    // Decided anew on each load, and only the pair counts: with just one of the keys the flag is
    // false and neither time is read.
    sustain_and_release =
        element.has_parameter(XMLKey("sustain")) && element.has_parameter(XMLKey("release"));
    if (sustain_and_release) {
        element.read_float_parameter(sustain, XMLKey("sustain"));
        element.read_float_parameter(release, XMLKey("release"));
    }
    element.read_bool_parameter(sound, XMLKey("sound"));
    element.read_bool_parameter(disable_culling, XMLKey("disable_culling"));
    // Written straight to the field, so loading does not run set_active(), whereas a script's
    // change does.
    element.read_bool_parameter(active, XMLKey("active"));
    element.read_bool_parameter(parent, XMLKey("parent"));
    element.read_bool_parameter(pause_on_cull, XMLKey("pause_on_cull"));
    element.read_float_parameter(culling_radius, XMLKey("culling_radius"));
    element.read_idstring_parameter(culling_object, XMLKey("culling_object"));
    element.read_bool_parameter(align_culling_object_to_world, XMLKey("align_culling_object_to_world"));
}

void EffectSurfaceParameters::register_members(script::MemberTable& table)
{
    using C = EffectSurfaceParameters;
    using script::add_member;
    // Some script names differ from the XML keys: "spawnrate" for spawn_rate and "sound_surface"
    // for sound. Maximum time, sustain and release, pausing on cull, and the culling radius and
    // object are not registered here.
    add_member(table, "variation", &C::script_variation, &C::script_set_variation);
    add_member(table, "spawnrate", &C::script_spawn_rate, &C::script_set_spawn_rate);
    add_member(table, "align_culling_object_to_world", &C::script_align, &C::script_set_align);
    add_member(table, "spawn_dist", &C::script_spawn_dist, &C::script_set_spawn_dist);
    add_member(table, "dist_size_x", &C::script_dist_size_x, &C::script_set_dist_size_x);
    // Two script names share one pair of accessors, matching the two XML keys for the far
    // distance.
    add_member(table, "distance_clip", &C::script_far_clip, &C::script_set_far_clip);
    add_member(table, "far_distance_clip", &C::script_far_clip, &C::script_set_far_clip);
    add_member(table, "near_distance_clip", &C::script_near_clip, &C::script_set_near_clip);
    // Registered with a setter function alone, so this entry gives scripts no way to read the
    // effect back.
    add_member(table, "set_effect", &C::script_set_effect);
    add_member(table, "sound_surface", &C::script_sound, &C::script_set_sound);
    add_member(table, "disable_culling", &C::script_disable_culling, &C::script_set_disable_culling);
    add_member(table, "active", &C::script_active, &C::script_set_active);
    add_member(table, "parent", &C::script_parent, &C::script_set_parent);
}

} // namespace tvx
