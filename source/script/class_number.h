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

    // The whole number 0 <= n < count that the number of these bits is
    // (both zeros are 0), or count where it is none: its truncation, where
    // that is below count and equals the number. From 1 up to 2^24 the
    // exponent tells how many low bits of the significand are fraction, so
    // those numbers need integer operations only; the rest (zeros, numbers
    // below 1, from 2^24 up, negatives, NaN and infinities) compare the
    // truncation with the number itself. NaN and numbers too large to
    // truncate give a negative integer, and of the numbers between -1 and 0
    // only -0 equals its truncation.
    [[gnu::always_inline]] static std::uint32_t whole_below(std::uint32_t bits, std::uint32_t count)
    {
        if (const std::uint32_t shift = fraction_bits(bits); shift < 24) [[likely]] {
            std::uint32_t whole;
            return whole_part(bits, shift, whole) && whole < count ? whole : count;
        }
        const float x = from_payload(bits);
        const auto whole = static_cast<std::uint32_t>(truncate(x));
        return whole < count && static_cast<float>(whole) == x ? whole : count;
    }

    // True, with the number in whole, where these are the bits of +0 or of
    // a whole number from 1 up to 2^24 - 1; integer operations only.
    [[gnu::always_inline]] static bool small_whole(std::uint32_t bits, std::uint32_t& whole)
    {
        if (const std::uint32_t shift = fraction_bits(bits); shift < 24) {
            return whole_part(bits, shift, whole);
        }
        whole = 0;
        return bits == 0;
    }

    // How many low bits of the significand of the number of these bits are
    // fraction: 23 for 1 <= x < 2 down to 0 for 2^23 <= x < 2^24; past 23
    // (or wrapped) for every other number, negatives included.
    [[gnu::always_inline]] static std::uint32_t fraction_bits(std::uint32_t bits)
    {
        return 150u - (bits >> 23);
    }
    // For a number of these bits from 1 up to 2^24 (fraction_bits below
    // 24): its integer part in whole, and whether that is all of it.
    [[gnu::always_inline]] static bool whole_part(std::uint32_t bits, std::uint32_t shift,
                                                  std::uint32_t& whole)
    {
        const std::uint32_t significand = (bits & 0x7FFFFFu) | 0x800000u;
        whole = significand >> shift;
        return whole << shift == significand;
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
