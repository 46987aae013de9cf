#pragma once

// Three-component vector values of scripts ("<vector3>").

#include <string>

#include "utility/math/vector3.h"
#include "script/value_kind.h"

namespace tvx::script {

class ClassVector3 : public ValueKind<ClassVector3, Vector3>
{
  public:
    static constexpr const char* kind_name = "vector3";
    static constexpr const char* cast_error = "Value is not of type <vector3>, it is of type";
    static constexpr const char* signature_name = "Vector3";

    using ScriptClass::make_value;
    using ValueKind::make_value;

    // "[x:%1.4f y:%1.4f z:%1.4f]"
    static std::string format(const Vector3& v);

    float to_number(std::uint32_t payload) override;
    std::string to_string(std::uint32_t payload) override;
    bool to_boolean(std::uint32_t payload) override;
    ScriptValue member(std::uint32_t payload, idstring name, bool required) override;
    ScriptValue add(std::uint32_t payload, ScriptValue other) override;
    ScriptValue subtract(std::uint32_t payload, ScriptValue other) override;
    ScriptValue multiply(std::uint32_t payload, ScriptValue other) override;
    ScriptValue divide(std::uint32_t payload, ScriptValue other) override;
    bool less(std::uint32_t payload, ScriptValue other) override;

  private:
    friend class ValueKind<ClassVector3, Vector3>;
    ClassVector3() = default;
};

// The vector (0, 0, 1) when x² + y² + z² is at most 1e-6 or not a number,
// else the vector scaled to unit length.
Vector3 normalized_or_up(const Vector3& v);

template <> struct ValueKindOf<Vector3>
{
    using type = ClassVector3;
};

} // namespace tvx::script
