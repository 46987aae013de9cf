#pragma once

// Polar coordinate values of scripts ("<polar>"); angles stored in radians,
// read and written by scripts in degrees.

#include <string>

#include "utility/math/polar.h"
#include "script/value_kind.h"

namespace tvx::script {

class ClassPolar : public ValueKind<ClassPolar, Polar>
{
  public:
    static constexpr const char* kind_name = "polar";
    static constexpr const char* cast_error = "Value is not of type <polar>, it is of type";
    static constexpr const char* signature_name = "Polar";

    using ScriptClass::make_value;
    using ValueKind::make_value;

    // "[spin:%f pitch:%f r:%f]" with the angles in degrees.
    static std::string format(const Polar& p);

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
    friend class ValueKind<ClassPolar, Polar>;
    ClassPolar() = default;
};

template <> struct ValueKindOf<Polar>
{
    using type = ClassPolar;
};

} // namespace tvx::script
