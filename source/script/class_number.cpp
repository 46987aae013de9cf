/*
 * Carries out the operations of script booleans and numbers on their 32-bit payloads. The type
 * objects hold no value of their own: a number method decodes the payload to a float, computes,
 * and packs an arithmetic result into a new value through make_value.
 */
#include "script/class_number.h"

#include <cmath>
#include <cstdio>

#include "platform/system/float_to_int.h"
#include "script/number_conversion.h"

namespace tvx::script {

// Constant initialisation makes both objects usable from other files' static initialisers,
// whatever order those run in.
constinit ClassBooleanStorage class_boolean_storage;
constinit ClassNumberStorage class_number_storage;

float ClassBoolean::to_number(std::uint32_t payload)
{
    return payload != 0 ? 1.0f : 0.0f;
}

std::string ClassBoolean::to_string(std::uint32_t payload)
{
    return payload != 0 ? "true" : "false";
}

bool ClassBoolean::to_boolean(std::uint32_t payload)
{
    return payload != 0;
}

std::string ClassBoolean::type_name(std::uint32_t)
{
    return "<boolean>";
}

std::string ClassNumber::format(float value)
{
    // Truncate through 64 bits and wrap to 32, as the engine always has.
    const auto i = static_cast<std::int32_t>(static_cast<std::uint32_t>(plat::float_to_int64(value)));
    // Only a value that survives the round trip prints as an integer: 3 gives "3", while 2.5
    // truncates to 2 and differs. 3e9 wraps to a negative integer and also takes the general
    // format, as does NaN, which equals nothing. Negative zero compares equal to 0 and prints "0".
    if (static_cast<float>(i) == value) {
        char buffer[16];
        std::snprintf(buffer, sizeof buffer, "%i", i);
        return buffer;
    }
    return format_general8(static_cast<double>(value));
}

float ClassNumber::to_number(std::uint32_t payload)
{
    return from_payload(payload);
}

std::string ClassNumber::to_string(std::uint32_t payload)
{
    return format(from_payload(payload));
}

bool ClassNumber::to_boolean(std::uint32_t payload)
{
    // Numbers close to zero count as false, 0.00001 for example, and so does NaN, because its
    // comparison fails.
    return std::fabs(static_cast<double>(from_payload(payload))) > 5e-5;
}

ScriptValue ClassNumber::add(std::uint32_t payload, ScriptValue other)
{
    return make_value(from_payload(payload) + other.to_number());
}

ScriptValue ClassNumber::subtract(std::uint32_t payload, ScriptValue other)
{
    return make_value(from_payload(payload) - other.to_number());
}

ScriptValue ClassNumber::multiply(std::uint32_t payload, ScriptValue other)
{
    return make_value(from_payload(payload) * other.to_number());
}

ScriptValue ClassNumber::divide(std::uint32_t payload, ScriptValue other)
{
    return make_value(from_payload(payload) / other.to_number());
}

bool ClassNumber::less(std::uint32_t payload, ScriptValue other)
{
    // Two numbers compare directly as floats, so NaN is less than nothing; any other type is left
    // to the base class.
    if (other.type() == this) {
        return from_payload(payload) < from_payload(other.payload());
    }
    return ScriptClass::less(payload, std::move(other));
}

std::string ClassNumber::type_name(std::uint32_t)
{
    return "<number>";
}

} // namespace tvx::script
