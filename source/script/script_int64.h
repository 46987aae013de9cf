#pragma once

// Signed 64-bit integer values of scripts ("<int64>").

#include <cstdint>
#include <string>

#include "script/counted_pool_class.h"
#include "script/member_factory.h"

namespace tvx::script {

class ClassInt64 : public CountedPoolClass<std::int64_t>
{
  public:
    static ClassInt64* instance();
    // (The base's make_value from a payload stays reachable through
    // ScriptClass; it is not brought in here, as integers would be ambiguous.)
    static ScriptValue make_value(std::int64_t v) { return instance()->make_record_value(v); }

    // Throws TSError "Value is not of type <int64>, it is of type " + name.
    static std::int64_t cast(const ScriptValue& value);
    static bool is(const ScriptValue& value) { return value.type() == instance(); }

    // Truncates toward zero; not-a-number and values outside the 64-bit
    // range give INT64_MIN.
    static std::int64_t truncate(double value);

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
    ClassInt64() = default;
};

// Binding of native members: arguments of this type must be values of exactly
// this kind; results become new values of it.
template <> struct ArgumentTraits<std::int64_t>
{
    using Stored = std::int64_t;
    static Stored convert(const ScriptValue& v) { return ClassInt64::cast(v); }
    static const char* name() { return "object"; }
};

template <> struct ResultTraits<std::int64_t>
{
    static ScriptValue wrap(const std::int64_t& r) { return ClassInt64::make_value(r); }
    static const char* name() { return "object"; }
};

template <> inline decltype(auto) value_cast<std::int64_t>(const ScriptValue& value)
{
    return ClassInt64::cast(value);
}

} // namespace tvx::script
