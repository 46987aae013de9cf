/*
 * Lets scripts print a rotation, read its axes, angles or inverse by name, and combine two
 * rotations by multiplying them. Euler angles are taken from the quaternion's matrix by
 * GQuat::to_euler and leave here in degrees. Names and operands not handled here fall to
 * ScriptClass.
 */
#include "script/script_rotation.h"

#include <locale>
#include <sstream>

#include "script/script_vector3.h"

namespace tvx::script {

namespace {
constexpr float degrees_per_radian = 57.295776f;

struct RotationNames
{
    idstring x{"x"}, y{"y"}, z{"z"}, inverse{"inverse"}, yaw{"yaw"}, pitch{"pitch"}, roll{"roll"};
};

const RotationNames& rotation_names()
{
    static const RotationNames n;
    return n;
}
} // namespace

std::string ClassQuaternion::format(const GQuat& q)
{
    float yaw = 0.0f, pitch = 0.0f, roll = 0.0f;
    GQuat::to_euler(q.to_matrix(), yaw, pitch, roll);
    // Multiplying by 1/pi and then by 180 turns radians into degrees: 1.5707964 becomes about 90.
    yaw = yaw * 0.31830987f * 180.0f;
    pitch = pitch * 0.31830987f * 180.0f;
    roll = roll * 0.31830987f * 180.0f;
    std::ostringstream out;
    // Keeps the decimal separator a point, whatever global locale the program has set.
    out.imbue(std::locale::classic());
    out << "[yaw: " << yaw << ", pitch: " << pitch << ", roll: " << roll << "]";
    return out.str();
}

float ClassQuaternion::to_number(std::uint32_t)
{
    return -1.0f;
}

std::string ClassQuaternion::to_string(std::uint32_t payload)
{
    return format(record(payload));
}

bool ClassQuaternion::to_boolean(std::uint32_t)
{
    return true;
}

ScriptValue ClassQuaternion::member(std::uint32_t payload, idstring name, bool required)
{
    const GQuat q = record(payload);
    const RotationNames& n = rotation_names();
    if (name == n.x || name == n.y || name == n.z) {
        const Matrix4 m = q.to_matrix();
        return ClassVector3::make_value(m.row(name == n.x ? 0 : name == n.y ? 1 : 2));
    }
    if (name == n.inverse) {
        // invert works in place, so it gets a copy of the const q.
        GQuat inverse = q;
        inverse.invert();
        return make_value(inverse);
    }
    if (name == n.yaw || name == n.pitch || name == n.roll) {
        float yaw = 0.0f, pitch = 0.0f, roll = 0.0f;
        GQuat::to_euler(q.to_matrix(), yaw, pitch, roll);
        const float angle = name == n.yaw ? yaw : name == n.pitch ? pitch : roll;
        return ScriptValue(angle * degrees_per_radian);
    }
    return ScriptClass::member(payload, name, required);
}

ScriptValue ClassQuaternion::multiply(std::uint32_t payload, ScriptValue other)
{
    // The other payload is read as a quaternion only after this check. Quaternion products depend
    // on order, so this value must stay on the left.
    if (!is(other))
        return ScriptClass::multiply(payload, std::move(other));
    return make_value(record(payload) * record(other.payload()));
}

} // namespace tvx::script
