/*
 * Gives scripts their three-float vector type: text form, named members, arithmetic and ordering.
 * The interpreter calls these operators through the type object when its two-number shortcut does
 * not apply. Each operator reads the vector behind the payload and answers with a newly made
 * value, so the operands keep their components.
 */
#include "script/script_vector3.h"

#include <cmath>
#include <cstdio>

#include "script/class_number.h"
#include "script/script_rotation.h"

namespace tvx::script {

namespace {
const idstring& id_x()
{
    // Built on the first call and then kept, so later member lookups compare idstrings without
    // making this one again.
    static const idstring id("x");
    return id;
}
const idstring& id_y()
{
    static const idstring id("y");
    return id;
}
const idstring& id_z()
{
    static const idstring id("z");
    return id;
}
const idstring& id_len()
{
    static const idstring id("len");
    return id;
}
const idstring& id_normalized()
{
    static const idstring id("normalized");
    return id;
}

// Three float pairs in order: the first unequal pair decides; a pair with a
// not-a-number decides false.
bool less_in_order(const float (&a)[3], const float (&b)[3])
{
    for (int i = 0; i < 3; ++i) {
        if (std::isnan(a[i]) || std::isnan(b[i]))
            return false;
        // For (1, 5, 0) and (1, 3, 9) the x pair ties and y decides: 5 < 3 is false, and z is not
        // looked at.
        if (a[i] != b[i])
            return a[i] < b[i];
    }
    return false;
}
} // namespace

Vector3 normalized_or_up(const Vector3& v)
{
    const float sq = v.x * v.x + v.y * v.y + v.z * v.z;
    // Written as a negated test because every comparison with a not-a-number is false, which sends
    // such vectors here too. (0.0005, 0, 0) has sq 2.5e-7 and also becomes up.
    if (!(sq > 0.000001f))
        return {0.0f, 0.0f, 1.0f};
    // For (3, 0, 4), sq is 25 and k is 0.2, giving (0.6, 0, 0.8).
    const float k = 1.0f / std::sqrt(sq);
    return {v.x * k, v.y * k, v.z * k};
}

std::string ClassVector3::format(const Vector3& v)
{
    char buffer[160];
    std::snprintf(buffer, sizeof buffer, "[x:%1.4f y:%1.4f z:%1.4f]", static_cast<double>(v.x),
                  static_cast<double>(v.y), static_cast<double>(v.z));
    std::string text(buffer);
    if (text.size() + 1 >= sizeof buffer) {
        // Huge components: print again into a buffer of the right size.
        int n = std::snprintf(nullptr, 0, "[x:%1.4f y:%1.4f z:%1.4f]", static_cast<double>(v.x),
                              static_cast<double>(v.y), static_cast<double>(v.z));
        text.assign(static_cast<std::size_t>(n) + 1, '\0');
        std::snprintf(text.data(), text.size(), "[x:%1.4f y:%1.4f z:%1.4f]", static_cast<double>(v.x),
                      static_cast<double>(v.y), static_cast<double>(v.z));
        text.resize(static_cast<std::size_t>(n));
    }
    return text;
}

float ClassVector3::to_number(std::uint32_t)
{
    return -1.0f;
}

std::string ClassVector3::to_string(std::uint32_t payload)
{
    return format(record(payload));
}

bool ClassVector3::to_boolean(std::uint32_t)
{
    // Even (0, 0, 0) counts as true in a script condition.
    return true;
}

ScriptValue ClassVector3::member(std::uint32_t payload, idstring name, bool required)
{
    const Vector3 v = record(payload);
    if (name == id_x())
        return ScriptValue(v.x);
    if (name == id_y())
        return ScriptValue(v.y);
    if (name == id_z())
        return ScriptValue(v.z);
    if (name == id_len())
        return ScriptValue(std::sqrt(v.x * v.x + v.y * v.y + v.z * v.z));
    if (name == id_normalized())
        return make_value(normalized_or_up(v));
    return ScriptClass::member(payload, name, required);
}

ScriptValue ClassVector3::add(std::uint32_t payload, ScriptValue other)
{
    const Vector3 b = cast(other);
    const Vector3 a = record(payload);
    return make_value({a.x + b.x, a.y + b.y, a.z + b.z});
}

ScriptValue ClassVector3::subtract(std::uint32_t payload, ScriptValue other)
{
    const Vector3 b = cast(other);
    const Vector3 a = record(payload);
    return make_value({a.x - b.x, a.y - b.y, a.z - b.z});
}

ScriptValue ClassVector3::multiply(std::uint32_t payload, ScriptValue other)
{
    const Vector3 v = record(payload);
    // Tested before the conversion to a number below. The vector is a row on the left of the
    // matrix, so (1, 0, 0) becomes row 0 plus the offsets in row 3.
    if (ClassQuaternion::is(other)) {
        const Matrix4 m = ClassQuaternion::cast(other).to_matrix();
        return make_value({v.x * m(0, 0) + v.y * m(1, 0) + v.z * m(2, 0) + m(3, 0),
                           v.x * m(0, 1) + v.y * m(1, 1) + v.z * m(2, 1) + m(3, 1),
                           v.x * m(0, 2) + v.y * m(1, 2) + v.z * m(2, 2) + m(3, 2)});
    }
    // The interpreter swaps the operands when a number is on the left, so 2 * v arrives here as
    // well.
    const float k = other.to_number();
    return make_value({v.x * k, v.y * k, v.z * k});
}

ScriptValue ClassVector3::divide(std::uint32_t payload, ScriptValue other)
{
    const Vector3 v = record(payload);
    // One division serves three components: dividing (2, 4, 8) by 4 gives k = 0.25 and (0.5, 1,
    // 2).
    const float k = 1.0f / other.to_number();
    return make_value({v.x * k, v.y * k, v.z * k});
}

bool ClassVector3::less(std::uint32_t payload, ScriptValue other)
{
    // Only a value of this same type has a payload that record can read as a vector below.
    if (other.type() != this)
        return ScriptClass::less(payload, std::move(other));
    const Vector3 a = record(payload);
    const Vector3 b = record(other.payload());
    const float fa[3] = {a.x, a.y, a.z};
    const float fb[3] = {b.x, b.y, b.z};
    return less_in_order(fa, fb);
}

} // namespace tvx::script
