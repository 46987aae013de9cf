/*
 * Turns the children of a fluid's XML element into a FluidDescription. read sets the defaults and
 * then walks the children twice: first for the fluid's own values and the sampling of its
 * surroundings, then for particle groups and emitters, whose limits and units build on what is
 * known by then. FluidKeys ties one child to the problem callback, so that its numbers and vectors
 * share one rule: an absent key leaves the target as it was, and a value that is not finite is
 * reported and dropped.
 */
#include "effects/particles/fluid_description.h"

#include "physics/novodex_interface.h"
#include "utility/xml_node.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>

namespace tvx {

namespace {

bool fluid_description_finite(const Vector3& v)
{
    return std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z);
}

// One element's keys, read with the problems noted against it.
class FluidKeys
{
  public:
    FluidKeys(const XMLNode& element, const FluidProblemNote& note) : e_(element), note_(note) {}

    // Reads into a copy, so that out changes only once the new value has proved finite; the note
    // can then still quote the value that was kept.
    void number(const char* key, float& out) const
    {
        float v = out;
        if (!e_.read_float_parameter(v, XMLKey(key)))
            return;
        if (std::isfinite(v))
            out = v;
        else
            problem(std::string(key) + " is out of range; left at " + std::to_string(out));
    }

    void vector(const char* key, Vector3& out) const
    {
        Vector3 v = out;
        if (!e_.read_vector3_parameter(v, XMLKey(key)))
            return;
        if (fluid_description_finite(v))
            out = v;
        else
            problem(std::string(key) + " is out of range; left as it was");
    }

    // out holds scaled values while the text holds unscaled ones. The present value is divided
    // back first, so an absent or refused key returns it unchanged but for rounding: with a scale
    // of 0.01, 2 becomes 200 and then 2 again. The scale must not be 0.
    void vector(const char* key, plat::effects::Vec3& out, float scale = 1.0f) const
    {
        Vector3 v{out.x / scale, out.y / scale, out.z / scale};
        vector(key, v);
        out = {v.x * scale, v.y * scale, v.z * scale};
    }

    // Only the exact text "true" sets the flag; other text, such as "1" or "True", clears it, and
    // an absent key leaves it alone.
    void flag(const char* key, bool& out) const
    {
        std::string text;
        if (e_.read_string_parameter(text, XMLKey(key)))
            out = text == "true";
    }

    // The fallback is clamped as well, so an absent key can also raise a note: with a limit of 0,
    // a fallback of 1 is returned as 0 and reported.
    std::int32_t count(const char* key, std::int32_t fallback, std::int32_t limit) const
    {
        std::int32_t v = fallback;
        e_.read_int_parameter(v, XMLKey(key));
        const std::int32_t kept = std::clamp(v, 0, limit);
        if (kept != v)
            problem(std::string(key) + " must be 0 to " + std::to_string(limit) + "; taken as " +
                    std::to_string(kept));
        return kept;
    }

    void problem(const std::string& text) const
    {
        if (note_)
            note_(e_, text);
    }

  private:
    // Both are references, so an instance must not outlive the element or the callback; read makes
    // a new one for each child it visits.
    const XMLNode& e_;
    const FluidProblemNote& note_;
};

} // namespace

FluidDescription FluidDescription::read(const XMLNode& element, const FluidProblemNote& note)
{
    FluidDescription d;
    d.fluid.max_particles = plat::effects::kFluidParticleLimit;
    d.fluid.method = plat::effects::FLUID_METHOD_SPH;
    d.fluid.static_restitution = 1.0f;
    d.fluid.dynamic_restitution = 1.0f;
    d.hardware = NovodexInterface::use_hardware();
    const std::int32_t limit = static_cast<std::int32_t>(plat::effects::kFluidParticleLimit);
    for (XMLNode* child : element.children_of(XMLNode::elements)) {
        const std::string name = child->name().str();
        const FluidKeys keys(*child, note);
        if (name == "fluid_properties") {
            plat::effects::FluidDescriptor& f = d.fluid;
            keys.number("particle_life_time", d.particle_life_time);
            // Starts as false, so a fluid_properties element without fluid_model switches the
            // fluid from the SPH default to no interaction.
            bool sph = false;
            keys.flag("fluid_model", sph);
            f.method = sph ? plat::effects::FLUID_METHOD_SPH : plat::effects::FLUID_METHOD_NO_INTERACTION;
            // The fallback here is 2000, so the preset particle limit survives only when there is
            // no fluid_properties element at all.
            f.max_particles = static_cast<std::uint32_t>(keys.count("max_particles", 2000, limit));
            keys.number("stiffness", f.stiffness);
            keys.number("viscosity", f.viscosity);
            keys.number("damping", f.damping);
            keys.vector("external_force", f.external_acceleration);
            keys.number("static_collision_restitution", f.static_restitution);
            keys.number("static_collision_adhesion", f.static_adhesion);
            keys.number("dynamic_collision_restitution", f.dynamic_restitution);
            keys.number("dynamic_collision_adhesion", f.dynamic_adhesion);
            keys.number("dynamic_actor_reaction_smoothing", f.reaction_smoothing);
            keys.number("dynamic_actor_reaction_scaling", f.reaction_scaling);
            keys.vector("gravity", d.gravity);
        } else if (name == "sample") {
            keys.number("mirror_radius", d.mirror_radius);
            keys.flag("dynamic", d.dynamic);
            // Every sample writes it: no text (or none of its words) is
            // every slot.
            std::string slots;
            child->read_string_parameter(slots, XMLKey("slot_mask"));
            d.slot_mask = parse_slot_mask(slots, SlotMask::all());
            keys.flag("collide_as_ray", d.collide_as_ray);
            // As written; a limit of 0 or less lets no mesh vertex be baked.
            child->read_int_parameter(d.max_mesh_vertices_soft, XMLKey("max_mesh_vertices_soft"));
            child->read_int_parameter(d.max_mesh_vertices_hard, XMLKey("max_mesh_vertices_hard"));
            keys.number("min_area", d.min_area);
        }
    }
    // Taken after the first pass so that a group is bounded by the fluid's final count even when
    // it stands before fluid_properties: with max_particles 500, a num of 800 becomes 500 and is
    // noted.
    const std::int32_t group_limit = static_cast<std::int32_t>(d.fluid.max_particles);
    for (XMLNode* child : element.children_of(XMLNode::elements)) {
        const std::string name = child->name().str();
        const FluidKeys keys(*child, note);
        if (name == "particles") {
            FluidParticleGroup g;
            g.num = keys.count("num", 1, group_limit);
            keys.vector("velocity", g.velocity);
            keys.vector("random_velocity", g.random_velocity);
            keys.vector("position", g.position);
            keys.vector("random_position", g.random_position);
            d.groups.push_back(g);
        } else if (name == "emitter") {
            FluidEmitterRecord r;
            plat::effects::FluidEmitterDescriptor& e = r.emitter;
            keys.vector("position", r.position);
            std::string text;
            if (child->read_string_parameter(text, XMLKey("type"))) {
                // An unknown word is passed over without a note and leaves the descriptor's own
                // type; the shape below works the same way.
                if (text == "constant_pressure")
                    e.type = plat::effects::FLUID_EMITTER_CONSTANT_PRESSURE;
                else if (text == "constant_flow_rate")
                    e.type = plat::effects::FLUID_EMITTER_CONSTANT_FLOW_RATE;
            }
            // Bounded by the overall particle limit, not by this fluid's max_particles as the
            // groups are.
            e.max_particles = static_cast<std::uint32_t>(keys.count("max_particles", 100, limit));
            if (child->read_string_parameter(text, XMLKey("shape"))) {
                if (text == "rectangular")
                    e.shape = plat::effects::FLUID_EMITTER_SHAPE_RECTANGULAR;
                else if (text == "ellipse")
                    e.shape = plat::effects::FLUID_EMITTER_SHAPE_ELLIPSE;
            }
            if (child->read_string_parameter(text, XMLKey("dimension"))) {
                float x = 0.0f, y = 0.0f;
                const int n = std::sscanf(text.c_str(), "%f %f", &x, &y);
                // One number makes a square: "50" gives 50 by 50, "50 20" gives 50 by 20, and a
                // second number that is missing or not finite is replaced by the first. Text
                // without a leading number fails the test and is noted.
                if (n >= 1 && std::isfinite(x)) {
                    if (n < 2 || !std::isfinite(y))
                        y = x;
                    e.dimension_x = x * kNovodexScale;
                    e.dimension_y = y * kNovodexScale;
                } else {
                    keys.problem("dimension must be one or two numbers; left at 0");
                }
            }
            keys.vector("random_position", e.random_position, kNovodexScale);
            float angle = 0.0f;
            keys.number("random_angle", angle);
            // The text gives degrees and the emitter takes radians: 90 becomes about 1.5708.
            e.random_angle = angle * 0.017453292f;
            // The default of 100 is in engine units, before scaling, and replaces the descriptor's
            // own velocity even when the key is absent.
            float velocity = 100.0f;
            keys.number("velocity", velocity);
            e.velocity = velocity * kNovodexScale;
            keys.number("rate", e.rate);
            d.emitters.push_back(r);
        }
    }
    return d;
}

} // namespace tvx
