/*
 * Reads the keys of a `novodex` element into the particle parameters and the sampling settings.
 * Each value is first read into a local that starts from the field's present value, so a missing
 * key changes nothing and several elements can be loaded one after another into the same struct. A
 * small helper wraps the element, checks numbers and counts, and passes what it could not take as
 * written to the caller's note.
 */
#include "effects/particles/novodex_particle_parameters.h"

#include "utility/math/vector2.h"
#include "utility/xml_node.h"

#include <algorithm>
#include <cmath>
#include <string>

namespace tvx {

namespace {

// One element's keys, with what is not taken as written told to the note.
class ParticleWorldKeys
{
  public:
    // Only references are kept, so the element and the note must outlive this object; both load
    // methods use it as a local.
    ParticleWorldKeys(const XMLNode& element, const ParticleWorldProblemNote& note) : e_(element), note_(note)
    {}

    void number(const char* key, float& out) const
    {
        float v = out;
        if (!e_.read_float_parameter(v, XMLKey(key)))
            return;
        // On a value that is not finite the field is left untouched, so the message can print it
        // as the value still in force.
        if (std::isfinite(v))
            out = v;
        else
            problem(std::string(key) + " " + given(key) + " is out of range; left at " + std::to_string(out));
    }

    void count(const char* key, std::int32_t& out) const
    {
        std::int32_t v = out;
        if (!e_.read_int_parameter(v, XMLKey(key)))
            return;
        // A negative count would leave the world no room at all: it is 0.
        out = std::max(v, 0);
        // For example, max_particles of -5 is stored as 0 and the note is told the key with its
        // text "-5".
        if (out != v)
            problem(std::string(key) + " " + given(key) + " must be 0 or more; taken as 0");
    }

    void flag(const char* key, bool& out) const { e_.read_bool_parameter(out, XMLKey(key)); }

    void name(const char* key, script::idstring& out) const
    {
        std::string text;
        if (e_.read_string_parameter(text, XMLKey(key)))
            out = script::idstring(text);
    }

    // The key's text as the file gives it, quoted.
    std::string given(const char* key) const
    {
        // Read again as text so that a message shows the file's own spelling, not the parsed
        // number.
        std::string text;
        e_.read_string_parameter(text, XMLKey(key));
        return "\"" + text + "\"";
    }

    void problem(const std::string& text) const
    {
        // An empty note is allowed, and problems then go unreported.
        if (note_)
            note_(e_, text);
    }

  private:
    const XMLNode& e_;
    const ParticleWorldProblemNote& note_;
};

} // namespace

void NovodexParticleParameters::load(const XMLNode& e, const ParticleWorldProblemNote& note)
{
    const ParticleWorldKeys keys(e, note);
    keys.number("restitution", restitution);
    keys.number("static_friction", static_friction);
    keys.number("dynamic_friction", dynamic_friction);
    keys.number("radius", radius);
    keys.flag("internal_collision", internal_collision);
    std::string word;
    if (e.read_string_parameter(word, XMLKey("shape"))) {
        // The order must match the Shape enum, because the index found is stored as the shape:
        // "capsule" gives 2. A new word needs a new enum value and a higher loop bound.
        static const char* const words[] = {"box", "sphere", "capsule", "havok", "edgy_box"};
        for (std::int32_t i = 0; i < 5; ++i)
            if (word == words[i])
                shape = i;
    }
    Vector3 d = dimensions;
    if (e.read_vector3_parameter(d, XMLKey("dimensions"))) {
        // One infinite or NaN component makes the sum not finite, so a single test covers all
        // three. The vector is taken whole or not at all.
        if (std::isfinite(d.x + d.y + d.z))
            dimensions = d;
        else
            keys.problem("dimensions " + keys.given("dimensions") + " is out of range; left as it was");
    }
    // Starts from the present range; x is the minimum and y the maximum, and both change together
    // or neither does.
    Vector2 spin{spin_min, spin_max};
    if (e.read_parsed_parameter(spin, XMLKey("angular_velocity"))) {
        if (std::isfinite(spin.x + spin.y)) {
            spin_min = spin.x;
            spin_max = spin.y;
        } else {
            keys.problem("angular_velocity " + keys.given("angular_velocity") +
                         " is out of range; left as it was");
        }
    }
    keys.count("max_particles", max_particles);
    keys.number("fade_out_time", fade_out_time);
    keys.number("angular_damping", angular_damping);
    keys.number("linear_damping", linear_damping);
    keys.number("mass", mass);
    keys.number("max_angular_velocity", max_angular_velocity);
    keys.number("sleep_linear_velocity", sleep_linear_velocity);
    keys.number("sleep_angular_velocity", sleep_angular_velocity);
    keys.flag("kill_sleeping", kill_sleeping);
    keys.name("collision_effect", collision_effect);
    keys.number("collision_effect_filter", collision_effect_filter);
    keys.number("collision_effect_quiet_time", collision_effect_quiet_time);
    keys.number("stage_time", stage_time);
    keys.count("max_start_per_frame", max_start_per_frame);
    keys.name("unit", unit);
    keys.name("body", body);
}

void NovodexParticleSampling::load(const XMLNode& e, const ParticleWorldProblemNote& note)
{
    const ParticleWorldKeys keys(e, note);
    std::string text;
    if (e.read_string_parameter(text, XMLKey("slot_mask")))
        slot_mask = parse_slot_mask(text, SlotMask::all());
    keys.number("mirror_radius", mirror_radius);
    keys.flag("dynamic", dynamic);
}

} // namespace tvx
