// The type objects of the two plain kinds: booleans (payload 0 or 1) and
// numbers (payload: the bits of a 32-bit float). Both keep their whole state
// in the payload and need no table.
#pragma once

#include <cstdint>
#include <cstring>

#include "script/script_value.h"

#if defined(__SSE__) || defined(__x86_64__)
#include <xmmintrin.h>
#else
#include "platform/system/float_to_int.h"
#endif

namespace tvx::script {

class ClassBoolean : public ScriptClass
{
  public:
    // Constant-initialised and never destroyed.
    [[gnu::always_inline]] static ClassBoolean* instance();
    [[gnu::always_inline]] static ScriptValue make_value(bool value)
    {
        return ScriptValue::adopt(instance(), value ? 1u : 0u);
    }
    using ScriptClass::make_value;
    static bool is(const ScriptValue& value) { return value.type() == instance(); }

    float to_number(std::uint32_t payload) override;
    std::string to_string(std::uint32_t payload) override;
    bool to_boolean(std::uint32_t payload) override;
    std::string type_name(std::uint32_t payload) override;

  private:
    constexpr ClassBoolean() : ScriptClass(boolean_serial, false) {}
    friend union ClassBooleanStorage;
};

class ClassNumber : public ScriptClass
{
  public:
    // Constant-initialised and never destroyed.
    [[gnu::always_inline]] static ClassNumber* instance();
    [[gnu::always_inline]] static ScriptValue make_value(float value)
    {
        return ScriptValue::adopt(instance(), to_payload(value));
    }
    using ScriptClass::make_value;
    static bool is(const ScriptValue& value) { return value.type() == instance(); }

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

    // The number truncated toward zero, as the processor's conversion gives
    // it: INT32_MIN for NaN and for numbers whose truncation does not fit.
    // One instruction where the processor has it, so that a test of an index
    // reads the integer instead of comparing the number first.
    [[gnu::always_inline]] static std::int32_t truncate(float value)
    {
#if defined(__SSE__) || defined(__x86_64__)
        return _mm_cvtt_ss2si(_mm_set_ss(value));
#else
        return plat::float_to_int32(value);
#endif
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

  private:
    constexpr ClassNumber() : ScriptClass(number_serial, false) {}
    friend union ClassNumberStorage;
};

// Storage of the two type objects that is never destroyed.
union ClassBooleanStorage {
    constexpr ClassBooleanStorage() : type() {}
    ~ClassBooleanStorage() {}
    ClassBoolean type;
};
union ClassNumberStorage {
    constexpr ClassNumberStorage() : type() {}
    ~ClassNumberStorage() {}
    ClassNumber type;
};
extern constinit ClassBooleanStorage class_boolean_storage;
extern constinit ClassNumberStorage class_number_storage;

inline ClassBoolean* ClassBoolean::instance()
{
    return &class_boolean_storage.type;
}

inline ClassNumber* ClassNumber::instance()
{
    return &class_number_storage.type;
}

} // namespace tvx::script
