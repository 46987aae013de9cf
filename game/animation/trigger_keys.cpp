/*
 * Turns trigger key elements of an XML tree into records and hands them to a Trigger listener when
 * their moment comes. KeyList::load settles the time base, then has each Key read when it fires
 * and its TriggerRecord read what it does, with vector expressions compiled against one shared
 * context. At run time the owner calls fire_mode for events such as enter or exit, and
 * process_times for the stretch of time just played. Both only pass records to the listener; no
 * action is carried out here. Loading has to come first, because process_times depends on the
 * relative flag that load stores.
 */
#include "animation/trigger_keys.h"

#include "animation/ground_probe.h"
#include "script/class_number.h"
#include "script/class_string.h"
#include "utility/problem_list.h"
#include "utility/xml_node.h"

#include <cmath>
#include <cstdlib>
#include <locale>
#include <sstream>

namespace tvx::animation {

namespace {

// Number-or-constant attributes: a leading digit, '.', '-' or '+' converts
// as a decimal float; any other text names a constant of the time base. An
// absent attribute or an unknown name leaves the field as it is.
void read_key_number_or_constant(const XMLNode& element, const char* key, const TimeBase& time_base,
                                 float& out)
{
    // The first character alone decides the reading: "-0.5" and ".5" are numbers, while a word is
    // looked up among the constants. A constant is taken as stored, without the time base's scale.
    std::string text;
    if (!element.read_string_parameter(text, key))
        return;
    const char first = text.empty() ? '\0' : text[0];
    if ((first >= '0' && first <= '9') || first == '.' || first == '-' || first == '+') {
        out = std::strtof(text.c_str(), nullptr);
        return;
    }
    if (time_base.constants == nullptr)
        return;
    const auto found = time_base.constants->find(idstring(text));
    if (found != time_base.constants->end())
        out = found->second;
}

void read_key_idstring(const XMLNode& element, const char* key, idstring& out)
{
    element.read_idstring_parameter(out, key);
}

void compile_key_expression(const XMLNode& element, const char* key, const Vector3& absent,
                            TriggerExpression& out)
{
    // Emptying the items first means an absent attribute leaves a program that is nothing but the
    // constant `absent`.
    out.program.items.clear();
    out.program.constant = absent;
    std::string text;
    if (element.read_string_parameter(text, key))
        trigger_expression_context().compile(text, key, static_cast<int>(element.line()), out.program);
}

} // namespace

MathExpression& trigger_expression_context()
{
    // Built on first use and never deleted, so the reference stays valid until the process ends.
    // All records compile against this one object, so a variable changed through the reference
    // changes for everyone. The names have to be defined before any expression that uses them is
    // compiled.
    static MathExpression* context = [] {
        auto* made = new MathExpression();
        made->define_variable("x", 1.0f, 0.0f, 0.0f);
        made->define_variable("y", 0.0f, 1.0f, 0.0f);
        made->define_variable("z", 0.0f, 0.0f, 1.0f);
        made->define_variable("ux", 1.0f, 0.0f, 0.0f);
        made->define_variable("uy", 0.0f, 1.0f, 0.0f);
        made->define_variable("uz", 0.0f, 0.0f, 1.0f);
        made->define_variable("p", 0.0f, 0.0f, 0.0f);
        return made;
    }();
    return *context;
}

TriggerRecord::TriggerRecord()
{
    trigger_expression_context();
    // Gives a record that is never loaded the same normal as load() gives one without the
    // attribute.
    normal.program.constant = Vector3{0.0f, 0.0f, 1.0f};
}

// Expects a fresh record: numeric fields without an attribute keep their present value, and
// callback arguments are appended to those already there.
void TriggerRecord::load(const XMLNode& element, const TimeBase& time_base)
{
    read_key_idstring(element, "name", name);
    read_key_idstring(element, "object", object);
    read_key_number_or_constant(element, "value", time_base, value);
    if (element.read_idstring_parameter(callback, "callback")) {
        read_key_idstring(element, "class_name", class_name);
        // Parameters are numbered from 1 without gaps; with param1 and param3 present, only param1
        // is taken.
        for (int n = 1;; ++n) {
            std::string text;
            if (!element.read_string_parameter(text, "param" + std::to_string(n)))
                break;
            std::istringstream stream(text);
            // The classic locale keeps '.' as the decimal point whatever the global locale is.
            stream.imbue(std::locale::classic());
            float number = 0.0f;
            // A leading number is enough to make a numeric argument: "12 left" becomes 12 and the
            // rest is dropped. Text that doesn't start with a number is passed whole as a string.
            if (stream >> number)
                arguments.push_back(script::ClassNumber::make_value(number));
            else
                arguments.push_back(script::ClassString::make_value(text));
        }
    }
    read_key_idstring(element, "effect", effect);
    compile_key_expression(element, "normal", Vector3{0.0f, 0.0f, 1.0f}, normal);
    compile_key_expression(element, "velocity", Vector3{0.0f, 0.0f, 0.0f}, velocity);
    read_key_idstring(element, "effect_surface", effect_surface);
    read_key_number_or_constant(element, "spawnrate", time_base, spawnrate);
    read_key_number_or_constant(element, "sustain", time_base, sustain);
    read_key_number_or_constant(element, "release", time_base, release);
    read_key_idstring(element, "decal", decal);
    read_key_idstring(element, "physic_effect", physic_effect);
    std::string side;
    element.read_string_parameter(side, "rumble");
    // Assumed on until the side is known; an absent or unknown side switches it off again. The
    // sides combine as bits, both (3) being left (1) plus right (2).
    rumble = true;
    if (side == "left")
        rumble_side = 1;
    else if (side == "right")
        rumble_side = 2;
    else if (side == "both")
        rumble_side = 3;
    else
        rumble = false;
    read_key_number_or_constant(element, "amplitude", time_base, amplitude);
    read_key_number_or_constant(element, "duration", time_base, duration);
    read_key_idstring(element, "sound", sound);
    read_key_idstring(element, "source", source);
    read_key_idstring(element, "parameter", parameter);
    read_key_idstring(element, "force_modifier", force_modifier);
    read_key_idstring(element, "forbid_modifier", forbid_modifier);
    read_key_idstring(element, "allow_modifier", allow_modifier);
    read_key_idstring(element, "set_global", set_global);
    read_key_idstring(element, "set_global_soft", set_global_soft);
    read_key_number_or_constant(element, "rate", time_base, rate);
    std::string test_text;
    test = element.read_string_parameter(test_text, "test") && test_text == "true";
    read_key_idstring(element, "set_statsblock", set_statsblock);
    read_key_idstring(element, "statsblock_key", statsblock_key);
    element.read_string_parameter(statsblock_value, "statsblock_value");
    // An absent or blank list selects every slot.
    std::string slots_text;
    element.read_string_parameter(slots_text, "slot_mask");
    slot_mask = parse_slot_list(slots_text, ~std::uint64_t(0));
}

bool Key::load(const XMLNode& element, const TimeBase& time_base, std::string& why)
{
    element.read_string_parameter(name, "name");
    // An interval takes precedence: when it is present, `at` isn't read at all.
    if (element.has_parameter("interval")) {
        mode = key_interval;
        std::string text;
        element.read_string_parameter(text, "interval");
        interval = std::strtof(text.c_str(), nullptr);
        // Written as a negated comparison so that NaN is rejected along with zero, negative and
        // too small values. The trigger is not loaded in that case, and the caller must discard
        // the key.
        if (!(interval >= KeyList::min_interval)) {
            why = line_place("trigger key '" + name + "'", element.line()) + ": interval '" + text +
                  "' is below 0.0001";
            return false;
        }
    } else {
        std::string at_text;
        element.read_string_parameter(at_text, "at");
        if (at_text == "enter")
            mode = key_enter;
        else if (at_text == "exit")
            mode = key_exit;
        else if (at_text == "loop")
            mode = key_loop;
        else if (at_text == "enter_strongest")
            mode = key_enter_strongest;
        else if (at_text == "exit_strongest")
            mode = key_exit_strongest;
        else if (at_text == "full_blend")
            mode = key_full_blend;
        else if (!at_text.empty() && ((at_text[0] >= '0' && at_text[0] <= '9') || at_text[0] == '.')) {
            mode = key_at;
            // Scaling happens once, here, so process_times compares without it: at="15" in frames
            // is stored as 15 x 1/30 = 0.5. An interval is not scaled.
            at = std::strtof(at_text.c_str(), nullptr) * time_base.scale;
        } else
            mode = key_enter;
    }
    mix = mix_always;
    std::string mix_text;
    if (element.read_string_parameter(mix_text, "mix") && mix_text == "strongest")
        mix = mix_strongest;
    trigger.load(element, time_base);
    return true;
}

void KeyList::load(const XMLNode& element, const TimeBase& parent)
{
    // Works on a copy, so an override holds for this list only and the parent's constants stay in
    // reach. An unknown timebase name keeps the parent's scale and relative flag.
    TimeBase base = parent;
    idstring timebase;
    if (element.read_idstring_parameter(timebase, "timebase")) {
        const std::string& text = timebase.str();
        if (text == "frames") {
            base.scale = 1.0f / 30.0f;
            base.relative = false;
        } else if (text == "seconds") {
            base.scale = 1.0f;
            base.relative = false;
        } else if (text == "relative") {
            base.scale = 1.0f;
            base.relative = true;
        }
    }
    scale = base.scale;
    relative = base.relative;
    const idstring key_name("key");
    for (XMLNode* child : element.children_of(XMLNode::elements)) {
        if (child->name() != key_name)
            continue;
        Key key;
        std::string why;
        if (key.load(*child, base, why))
            keys.push_back(std::move(key));
        else
            problems.push_back(why);
    }
}

void KeyList::fire_mode(std::uint32_t mode, Trigger* listener, bool strongest) const
{
    if (listener == nullptr)
        return;
    // Keys fire in list order. The list is being iterated while the listener runs, so trigger()
    // must not add or remove keys here.
    for (const Key& key : keys)
        if (key.mode == mode && (key.mix != mix_strongest || strongest))
            listener->trigger(key.trigger);
}

void KeyList::process_times(float t0, float t1, float length, Trigger* listener, bool strongest) const
{
    if (listener == nullptr)
        return;
    // The times arrive as fractions of the length. Relative keys compare with them directly;
    // others need them multiplied out: with length 2, the range 0.2 to 0.3 becomes 0.4 to 0.6,
    // which holds a key at 0.5.
    if (!relative) {
        t0 *= length;
        t1 *= length;
    }
    // Counts over all interval keys of one call, so an early key that uses up the limit leaves
    // none for later interval keys. Keys with a fixed time are not limited.
    int interval_firings = 0;
    for (const Key& key : keys) {
        if (key.mix == mix_strongest && !strongest)
            continue;
        if (key.mode == key_at) {
            // The range includes t0 but not t1, so adjoining ranges fire a key on their border
            // once, in the later one. A range running backwards fires nothing, so a wrap past the
            // end has to be passed as separate ranges.
            if (t0 <= key.at && key.at < t1)
                listener->trigger(key.trigger);
        } else if (key.mode == key_interval) {
            if (t0 == t1 || !(key.interval >= min_interval))
                continue;
            // Starts one step below the multiple nearest t0, so rounding can't skip the first
            // moment; those before t0 are passed over in the loop. With interval 0.1, t0 0.27 and
            // t1 0.45, 2.7 + 0.5 truncates to 3 and k starts at 2: 0.2 is too early, 0.3 and 0.4
            // fire, 0.5 ends the loop.
            const float start = std::trunc(t0 / key.interval + 0.5f) - 1.0f;
            // Beyond 2^24 a float step of 1 no longer moves k.
            if (!(std::fabs(start) < 16777216.0f))
                continue;
            // Moments before t0 don't count towards the limit, so the loop relies on k really
            // advancing to reach its end.
            for (float k = start; interval_firings < max_interval_firings; k += 1.0f) {
                const float moment = k * key.interval;
                if (!(moment < t1))
                    break;
                if (t0 <= moment) {
                    listener->trigger(key.trigger);
                    ++interval_firings;
                }
            }
        }
    }
}

} // namespace tvx::animation
