// The parameter set of an effect surface: what effect to play over a model,
// how often, how to cull and how to fade. Scene-model descriptions, the
// world's surfaces and effect decals read one from their XML element;
// scripts change it through its members (on a surface, or on a set alone,
// as the decal code hands out). A copy is a new script object with every
// parameter of the original.
#pragma once

#include "script/library.h"
#include "script/script_bound.h"
#include "script/strings/id_string.h"

#include <cstdint>

namespace tvx {

class XMLNode;

class EffectSurfaceParameters : public script::ScriptBound<EffectSurfaceParameters>
{
  public:
    static constexpr std::uint32_t script_class_id = 0xEB246A34;
    static constexpr const char* script_class_name = "EffectSurfaceParameters";

    EffectSurfaceParameters() = default;
    EffectSurfaceParameters(const EffectSurfaceParameters& other) = default;
    // Every parameter is copied; the target keeps being its own script
    // object (its handle is given up, as for every script-bound object).
    EffectSurfaceParameters& operator=(const EffectSurfaceParameters& other);
    ~EffectSurfaceParameters() override = default;

    static void register_members(script::MemberTable& table);

    // Reads the keys of an element over the current values (see the .cpp
    // for the order and the defaults of text that does not parse).
    void load(const XMLNode& element);

    // A set alone stores both unchanged; a surface may do more.
    virtual void set_spawn_rate(float rate) { spawn_rate = rate; }
    virtual bool set_active(bool on)
    {
        active = on;
        return on;
    }
    virtual std::uint32_t type_id() const { return script_class_id; }

    float spawn_rate = 60.0f;
    float variation = 0.0f;
    float max_time = 0.1f;
    float far_distance_clip = -1.0f;
    float near_distance_clip = -1.0f;
    bool sound = false;
    bool disable_culling = false;
    bool sustain_and_release = false;
    float sustain = 0.0f;
    float release = 0.0f;
    bool active = true;
    bool parent = false;
    bool pause_on_cull = false;
    float culling_radius = -1.0f;
    float spawn_distance = -1.0f;
    float distance_size_x = 50.0f;
    bool align_culling_object_to_world = false;
    script::idstring culling_object;
    script::idstring effect;

  private:
    float script_variation() { return variation; }
    void script_set_variation(float v) { variation = v; }
    float script_spawn_rate() { return spawn_rate; }
    void script_set_spawn_rate(float v) { set_spawn_rate(v); }
    bool script_align() { return align_culling_object_to_world; }
    void script_set_align(bool v) { align_culling_object_to_world = v; }
    float script_spawn_dist() { return spawn_distance; }
    void script_set_spawn_dist(float v) { spawn_distance = v; }
    float script_dist_size_x() { return distance_size_x; }
    void script_set_dist_size_x(float v) { distance_size_x = v; }
    float script_far_clip() { return far_distance_clip; }
    void script_set_far_clip(float v) { far_distance_clip = v; }
    float script_near_clip() { return near_distance_clip; }
    void script_set_near_clip(float v) { near_distance_clip = v; }
    void script_set_effect(script::idstring name) { effect = name; }
    bool script_sound() { return sound; }
    void script_set_sound(bool v) { sound = v; }
    bool script_disable_culling() { return disable_culling; }
    void script_set_disable_culling(bool v) { disable_culling = v; }
    bool script_active() { return active; }
    void script_set_active(bool v) { set_active(v); }
    bool script_parent() { return parent; }
    void script_set_parent(bool v) { parent = v; }
};

} // namespace tvx
