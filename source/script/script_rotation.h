#pragma once

// Rotation values of scripts ("<rotation>"), held as quaternions.

#include <string>

#include "utility/math/gquat.h"
#include "script/value_kind.h"

namespace tvx::script {

class ClassQuaternion : public ValueKind<ClassQuaternion, GQuat>
{
  public:
    static constexpr const char* kind_name = "rotation";
    static constexpr const char* cast_error = "Value is not of type <rotation>, it is of type";
    static constexpr const char* signature_name = "Rotation";

    using ScriptClass::make_value;
    using ValueKind::make_value;

    // "[yaw: Y, pitch: P, roll: R]" in degrees, numbers as a stream writes them.
    static std::string format(const GQuat& q);

    float to_number(std::uint32_t payload) override;
    std::string to_string(std::uint32_t payload) override;
    bool to_boolean(std::uint32_t payload) override;
    ScriptValue member(std::uint32_t payload, idstring name, bool required) override;
    ScriptValue multiply(std::uint32_t payload, ScriptValue other) override;

  private:
    friend class ValueKind<ClassQuaternion, GQuat>;
    ClassQuaternion() = default;
};

template <> struct ValueKindOf<GQuat>
{
    using type = ClassQuaternion;
};

} // namespace tvx::script
