/*
 * Lets scripts print polar values, read their parts by name, do arithmetic on them and order them.
 * record turns a payload into its Polar, and arithmetic results go back through make_value. Angles
 * stay in radians, except that format and member convert them to degrees. Member names and
 * comparisons not handled here fall to ScriptClass.
 */
#include "script/script_polar.h"

#include <cmath>
#include <cstdio>

namespace tvx::script {

namespace {
constexpr float to_degrees = 57.295776f;

struct NameSet
{
    idstring a, b, c;
    bool has(idstring name) const { return name == a || name == b || name == c; }
};

const NameSet& radius_names()
{
    // Built on the first call and kept, so the names are made into idstrings once, not on each
    // lookup.
    static const NameSet names{idstring("r"), idstring("radius"), idstring("len")};
    return names;
}
const NameSet& pitch_names()
{
    static const NameSet names{idstring("tilt"), idstring("pitch"), idstring("theta")};
    return names;
}
const NameSet& spin_names()
{
    static const NameSet names{idstring("spin"), idstring("yaw"), idstring("phi")};
    return names;
}
} // namespace

std::string ClassPolar::format(const Polar& p)
{
    const double spin = static_cast<double>(p.spin * to_degrees);
    const double pitch = static_cast<double>(p.pitch * to_degrees);
    const double r = static_cast<double>(p.r);
    // The first call only measures: n excludes the terminating zero, which the second call still
    // writes, hence the extra byte that resize then drops.
    int n = std::snprintf(nullptr, 0, "[spin:%f pitch:%f r:%f]", spin, pitch, r);
    std::string text(static_cast<std::size_t>(n) + 1, '\0');
    std::snprintf(text.data(), text.size(), "[spin:%f pitch:%f r:%f]", spin, pitch, r);
    text.resize(static_cast<std::size_t>(n));
    return text;
}

float ClassPolar::to_number(std::uint32_t)
{
    return -1.0f;
}

std::string ClassPolar::to_string(std::uint32_t payload)
{
    return format(record(payload));
}

bool ClassPolar::to_boolean(std::uint32_t)
{
    return true;
}

ScriptValue ClassPolar::member(std::uint32_t payload, idstring name, bool required)
{
    const Polar p = record(payload);
    if (radius_names().has(name))
        return ScriptValue(p.r);
    if (pitch_names().has(name))
        return ScriptValue(p.pitch * to_degrees);
    if (spin_names().has(name))
        return ScriptValue(p.spin * to_degrees);
    return ScriptClass::member(payload, name, required);
}

ScriptValue ClassPolar::add(std::uint32_t payload, ScriptValue other)
{
    const Polar b = cast(other);
    const Polar a = record(payload);
    // The sums are not wrapped to a full turn here: spins of 4 and 3 add up to 7 radians.
    return make_value({a.r + b.r, a.pitch + b.pitch, a.spin + b.spin});
}

ScriptValue ClassPolar::subtract(std::uint32_t payload, ScriptValue other)
{
    const Polar b = cast(other);
    return make_value(record(payload) - b);
}

ScriptValue ClassPolar::multiply(std::uint32_t payload, ScriptValue other)
{
    const Polar a = record(payload);
    const float k = other.to_number();
    return make_value({a.r * k, a.pitch * k, a.spin * k});
}

ScriptValue ClassPolar::divide(std::uint32_t payload, ScriptValue other)
{
    const Polar a = record(payload);
    const float k = 1.0f / other.to_number();
    return make_value({a.r * k, a.pitch * k, a.spin * k});
}

bool ClassPolar::less(std::uint32_t payload, ScriptValue other)
{
    // The other payload may be read as a Polar only once its type is known to match.
    if (other.type() != this)
        return ScriptClass::less(payload, std::move(other));
    const Polar a = record(payload);
    const Polar b = record(other.payload());
    const float fa[3] = {a.r, a.pitch, a.spin};
    const float fb[3] = {b.r, b.pitch, b.spin};
    // The first differing part decides: {1, 2, 9} is less than {1, 3, 0} because 2 < 3. A NaN
    // reached before that, on either side, makes the answer false.
    for (int i = 0; i < 3; ++i) {
        if (std::isnan(fa[i]) || std::isnan(fb[i]))
            return false;
        if (fa[i] != fb[i])
            return fa[i] < fb[i];
    }
    return false;
}

} // namespace tvx::script
