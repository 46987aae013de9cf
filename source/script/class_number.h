// The type objects of the two plain kinds: booleans (payload 0 or 1) and
// numbers (payload: the bits of a 32-bit float). Both keep their whole state
// in the payload and need no table.
#pragma once

#include <cstdint>
#include <cstring>

#include "script/script_value.h"

namespace tvx::script {

class ClassBoolean : public ScriptClass
{
  public:
    [[gnu::always_inline]] static ClassBoolean* instance()
    {
        static ClassBoolean* const type = new ClassBoolean();
        return type;
    }
    [[gnu::always_inline]] static ScriptValue make_value(bool value)
    {
        return ScriptValue::adopt(instance(), value ? 1u : 0u);
    }
    using ScriptClass::make_value;
    static bool is(const ScriptValue& value) { return value.type() == instance(); }

    ClassBoolean() { counted_ = false; }

    float to_number(std::uint32_t payload) override;
    std::string to_string(std::uint32_t payload) override;
    bool to_boolean(std::uint32_t payload) override;
    std::string type_name(std::uint32_t payload) override;
};

class ClassNumber : public ScriptClass
{
  public:
    [[gnu::always_inline]] static ClassNumber* instance()
    {
        static ClassNumber* const type = new ClassNumber();
        return type;
    }
    [[gnu::always_inline]] static ScriptValue make_value(float value)
    {
        return ScriptValue::adopt(instance(), to_payload(value));
    }
    using ScriptClass::make_value;
    static bool is(const ScriptValue& value) { return value.type() == instance(); }

    ClassNumber() { counted_ = false; }

    static std::uint32_t to_payload(float value)
    {
        std::uint32_t bits;
        std::memcpy(&bits, &value, sizeof bits);
        return bits;
    }
    static float from_payload(std::uint32_t bits)
    {
        float value;
        std::memcpy(&value, &bits, sizeof value);
        return value;
    }

    // The script text of a number: an integral value as "%i", any other as
    // "%1.8g" with at least three exponent digits ("1e+010").
    static std::string format(float value);

    float to_number(std::uint32_t payload) override;
    std::string to_string(std::uint32_t payload) override;
    bool to_boolean(std::uint32_t payload) override;
    ScriptValue add(std::uint32_t payload, ScriptValue other) override;
    ScriptValue subtract(std::uint32_t payload, ScriptValue other) override;
    ScriptValue multiply(std::uint32_t payload, ScriptValue other) override;
    ScriptValue divide(std::uint32_t payload, ScriptValue other) override;
    bool less(std::uint32_t payload, ScriptValue other) override;
    std::string type_name(std::uint32_t payload) override;
};

} // namespace tvx::script
