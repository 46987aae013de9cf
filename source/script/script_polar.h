#pragma once

// Polar coordinate values of scripts ("<polar>"); angles stored in radians,
// read and written by scripts in degrees.

#include <string>

#include "scene/math/polar.h"
#include "script/counted_pool_class.h"
#include "script/member_factory.h"

namespace tvx::script {

class ClassPolar : public CountedPoolClass<Polar>
{
  public:
    static ClassPolar* instance();
    static ScriptValue make_value(const Polar& p) { return instance()->make_record_value(p); }
    using ScriptClass::make_value;

    // Throws TSError "Value is not of type <polar>, it is of type" + name.
    static Polar cast(const ScriptValue& value);
    static bool is(const ScriptValue& value) { return value.type() == instance(); }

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
    std::string type_name(std::uint32_t payload) override;

  private:
    ClassPolar() = default;
};

// Binding of native members: arguments of this type must be values of exactly
// this kind; results become new values of it.
template <> struct ArgumentTraits<Polar>
{
    using Stored = Polar;
    static Stored convert(const ScriptValue& v) { return ClassPolar::cast(v); }
    static const char* name() { return "Polar"; }
};

template <> struct ResultTraits<Polar>
{
    static ScriptValue wrap(const Polar& r) { return ClassPolar::make_value(r); }
    static const char* name() { return "Polar"; }
};

template <> inline decltype(auto) value_cast<Polar>(const ScriptValue& value)
{
    return ClassPolar::cast(value);
}

} // namespace tvx::script
