#pragma once

// Rotation values of scripts ("<rotation>"), held as quaternions.

#include <string>

#include "scene/math/gquat.h"
#include "script/counted_pool_class.h"
#include "script/member_factory.h"

namespace tvx::script {

class ClassQuaternion : public CountedPoolClass<GQuat>
{
  public:
    static ClassQuaternion* instance();
    static ScriptValue make_value(const GQuat& q) { return instance()->make_record_value(q); }
    using ScriptClass::make_value;

    // Throws TSError "Value is not of type <rotation>, it is of type" + name.
    static GQuat cast(const ScriptValue& value);
    static bool is(const ScriptValue& value) { return value.type() == instance(); }

    // "[yaw: Y, pitch: P, roll: R]" in degrees, numbers as a stream writes them.
    static std::string format(const GQuat& q);

    float to_number(std::uint32_t payload) override;
    std::string to_string(std::uint32_t payload) override;
    bool to_boolean(std::uint32_t payload) override;
    ScriptValue member(std::uint32_t payload, idstring name, bool required) override;
    ScriptValue multiply(std::uint32_t payload, ScriptValue other) override;
    std::string type_name(std::uint32_t payload) override;

  private:
    ClassQuaternion() = default;
};

// Binding of native members: arguments of this type must be values of exactly
// this kind; results become new values of it.
template <> struct ArgumentTraits<GQuat>
{
    using Stored = GQuat;
    static Stored convert(const ScriptValue& v) { return ClassQuaternion::cast(v); }
    static const char* name() { return "Rotation"; }
};

template <> struct ResultTraits<GQuat>
{
    static ScriptValue wrap(const GQuat& r) { return ClassQuaternion::make_value(r); }
    static const char* name() { return "Rotation"; }
};

template <> inline decltype(auto) value_cast<GQuat>(const ScriptValue& value)
{
    return ClassQuaternion::cast(value);
}

} // namespace tvx::script
