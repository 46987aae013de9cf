#pragma once

// Three-component vector values of scripts ("<vector3>").

#include <string>

#include "scene/math/vector3.h"
#include "script/counted_pool_class.h"
#include "script/member_factory.h"

namespace tvx::script {

class ClassVector3 : public CountedPoolClass<Vector3>
{
  public:
    // The one type object, with its store (created on first use).
    static ClassVector3* instance();
    static ScriptValue make_value(const Vector3& v) { return instance()->make_record_value(v); }
    using ScriptClass::make_value;

    // The stored vector of a vector3 value; any other value throws TSError
    // "Value is not of type <vector3>, it is of type" + its type name.
    static Vector3 cast(const ScriptValue& value);
    static bool is(const ScriptValue& value) { return value.type() == instance(); }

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
    std::string type_name(std::uint32_t payload) override;

  private:
    ClassVector3() = default;
};

// The vector (0, 0, 1) when x² + y² + z² is at most 1e-6 or not a number,
// else the vector scaled to unit length.
Vector3 normalized_or_up(const Vector3& v);

// Binding of native members: arguments of this type must be values of exactly
// this kind; results become new values of it.
template <> struct ArgumentTraits<Vector3>
{
    using Stored = Vector3;
    static Stored convert(const ScriptValue& v) { return ClassVector3::cast(v); }
    static const char* name() { return "Vector3"; }
};

template <> struct ResultTraits<Vector3>
{
    static ScriptValue wrap(const Vector3& r) { return ClassVector3::make_value(r); }
    static const char* name() { return "Vector3"; }
};

template <> inline decltype(auto) value_cast<Vector3>(const ScriptValue& value)
{
    return ClassVector3::cast(value);
}

} // namespace tvx::script
