#pragma once

// Signed 64-bit integer values of scripts ("<int64>").

#include <cstdint>
#include <string>

#include "script/value_kind.h"

namespace tvx::script {

class ClassInt64 : public ValueKind<ClassInt64, std::int64_t>
{
  public:
    static constexpr const char* kind_name = "int64";
    static constexpr const char* cast_error = "Value is not of type <int64>, it is of type ";
    static constexpr const char* signature_name = "object";

    // (ScriptClass's make_value from a payload is not brought in here: with
    // integers the two would be ambiguous.)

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

  private:
    friend class ValueKind<ClassInt64, std::int64_t>;
    ClassInt64() = default;
};

template <> struct ValueKindOf<std::int64_t>
{
    using type = ClassInt64;
};

} // namespace tvx::script
