#pragma once
// Trigger keys: the `keys` element of an animation or a state and its `key`
// elements. A key says when it fires (an event of the playing animation, a
// time, or every multiple of an interval) and carries a TriggerRecord, the
// actions a fired key asks of its unit. Firing hands the record to an
// animation::Trigger, which queues it.
//
// The readers report nothing for misspelt or missing attributes (defaults
// stay); a key whose interval is below min_interval is left out of its list
// and named in the list's problems, so that firing always ends.

#include "script/script_value.h"
#include "script/strings/id_string.h"
#include "utility/math/vector3.h"
#include "utility/math_expression.h"

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace tvx {
class XMLNode;
}

namespace tvx::animation {

using script::idstring;

// The reading context a `keys` element gets from the definition holding it.
struct TimeBase
{
    float scale = 1.0f;
    bool relative = true;
    const std::map<idstring, float>* constants = nullptr;
};

// A direction or velocity: a compiled formula, or the constant when the
// program is empty.
struct TriggerExpression
{
    MathExpression::Program program;
};

// The process-wide context in which `normal` and `velocity` are compiled and
// evaluated; variables x, y, z, ux, uy, uz, p (value numbers in this order).
MathExpression& trigger_expression_context();

class TriggerRecord
{
  public:
    TriggerRecord();
    void load(const XMLNode& element, const TimeBase& time_base);

    idstring name;
    idstring object;
    idstring callback;
    idstring effect;
    idstring effect_surface;
    idstring decal;
    idstring physic_effect;
    idstring sound;
    idstring source;
    idstring parameter;
    idstring class_name;
    float spawnrate = 10.0f;
    float sustain = 1.0f;
    float release = 0.0f;
    float amplitude = 1.0f;
    float duration = 1.0f;
    float value = 0.0f;
    std::uint32_t rumble_side = 0;
    idstring force_modifier;
    idstring forbid_modifier;
    idstring allow_modifier;
    idstring set_global;
    idstring set_global_soft;
    // The blend factor of a soft global change; a full step unless given.
    float rate = 1.0f;
    bool rumble = false;
    bool test = false;
    // Slots a decal is projected onto (bit n = slot n); every slot unless
    // `slot_mask` lists some.
    std::uint64_t slot_mask = ~std::uint64_t(0);
    idstring set_statsblock;
    idstring statsblock_key;
    std::string statsblock_value;
    std::vector<script::ScriptValue> arguments;
    TriggerExpression normal;
    TriggerExpression velocity;
};

enum KeyMode : std::uint32_t
{
    key_enter = 0,
    key_exit = 1,
    key_loop = 2,
    key_at = 3,
    key_interval = 4,
    key_enter_strongest = 5,
    key_exit_strongest = 6,
    key_full_blend = 7
};

enum KeyMix : std::uint32_t
{
    mix_always = 0,
    mix_strongest = 1
};

// Receives fired keys (the unit trigger queues them).
class Trigger
{
  public:
    virtual ~Trigger() = default;
    virtual void trigger(const TriggerRecord& record) = 0;
};

struct Key
{
    // Reads one `key` element; false (with why) when the key must be left
    // out: an interval below KeyList::min_interval.
    bool load(const XMLNode& element, const TimeBase& time_base, std::string& why);

    std::string name;
    std::uint32_t mode = key_enter;
    float at = 0.0f;
    float interval = 0.0f;
    std::uint32_t mix = mix_always;
    TriggerRecord trigger;
};

class KeyList
{
  public:
    // Shortest interval a key may have: a smaller one would fire without end.
    static constexpr float min_interval = 1e-4f;
    // Most firings of interval keys in one process_times call.
    static constexpr int max_interval_firings = 1000;

    // Appends the `key` children of a `keys` element; the list's scale and
    // relative flag become the element's.
    void load(const XMLNode& element, const TimeBase& parent);

    // Fires every key of one mode, in list order.
    void fire_mode(std::uint32_t mode, Trigger* listener, bool strongest) const;
    void fire_enter(Trigger* l, bool s) const { fire_mode(key_enter, l, s); }
    void fire_exit(Trigger* l, bool s) const { fire_mode(key_exit, l, s); }
    void fire_loop(Trigger* l, bool s) const { fire_mode(key_loop, l, s); }
    void fire_enter_strongest(Trigger* l, bool s) const { fire_mode(key_enter_strongest, l, s); }
    void fire_exit_strongest(Trigger* l, bool s) const { fire_mode(key_exit_strongest, l, s); }
    void fire_full_blend(Trigger* l, bool s) const { fire_mode(key_full_blend, l, s); }
    // Fires the time keys whose moments fall in [t0, t1); t0 and t1 are
    // fractions of length, scaled by it when the list holds seconds.
    void process_times(float t0, float t1, float length, Trigger* listener, bool strongest) const;

    std::size_t size() const { return keys.size(); }

    std::vector<Key> keys;
    bool relative = true;
    float scale = 1.0f;
    // Keys left out while reading, with why.
    std::vector<std::string> problems;
};

} // namespace tvx::animation
