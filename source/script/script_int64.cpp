#include "script/script_int64.h"

#include <cmath>
#include <limits>

namespace tvx::script {

namespace {
const idstring& id_hi()
{
    static const idstring id("hi");
    return id;
}
const idstring& id_lo()
{
    static const idstring id("lo");
    return id;
}

// The type object exists from program start, as scripts and native code may
// make 64-bit values before anything else of this kind is touched.
[[maybe_unused]] ClassInt64* const early_instance = ClassInt64::instance();

std::int64_t wrap(std::uint64_t v)
{
    return static_cast<std::int64_t>(v);
}
} // namespace

std::int64_t ClassInt64::truncate(double value)
{
    // The range check keeps the conversion defined: NaN and everything outside
    // [-2^63, 2^63) give the smallest 64-bit integer, as the x86 instruction does.
    if (!(value >= -9223372036854775808.0 && value < 9223372036854775808.0))
        return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(value);
}

float ClassInt64::to_number(std::uint32_t payload)
{
    return static_cast<float>(record(payload));
}

std::string ClassInt64::to_string(std::uint32_t payload)
{
    return std::to_string(record(payload));
}

bool ClassInt64::to_boolean(std::uint32_t payload)
{
    return record(payload) != 0;
}

ScriptValue ClassInt64::member(std::uint32_t payload, idstring name, bool required)
{
    const std::int64_t v = record(payload);
    if (name == id_hi())
        return ScriptValue(static_cast<float>(v >> 32));
    if (name == id_lo())
        return ScriptValue(static_cast<float>(static_cast<std::uint32_t>(v)));
    return ScriptClass::member(payload, name, required);
}

namespace {
std::int64_t operand(const ScriptValue& other)
{
    if (ClassInt64::is(other))
        return ClassInt64::cast(other);
    return ClassInt64::truncate(other.to_number());
}
} // namespace

ScriptValue ClassInt64::add(std::uint32_t payload, ScriptValue other)
{
    const std::uint64_t b = static_cast<std::uint64_t>(operand(other));
    return make_value(wrap(static_cast<std::uint64_t>(record(payload)) + b));
}

ScriptValue ClassInt64::subtract(std::uint32_t payload, ScriptValue other)
{
    const std::uint64_t b = static_cast<std::uint64_t>(operand(other));
    return make_value(wrap(static_cast<std::uint64_t>(record(payload)) - b));
}

ScriptValue ClassInt64::multiply(std::uint32_t payload, ScriptValue other)
{
    const std::uint64_t b = static_cast<std::uint64_t>(operand(other));
    return make_value(wrap(static_cast<std::uint64_t>(record(payload)) * b));
}

ScriptValue ClassInt64::divide(std::uint32_t payload, ScriptValue other)
{
    const std::int64_t b = operand(other);
    const std::int64_t a = record(payload);
    if (b == 0)
        throw TSError("Int64 division by zero");
    // The one quotient outside the range wraps around like the other results.
    if (b == -1)
        return make_value(wrap(0u - static_cast<std::uint64_t>(a)));
    return make_value(a / b);
}

bool ClassInt64::less(std::uint32_t payload, ScriptValue other)
{
    const std::int64_t a = record(payload);
    if (is(other))
        return a < record(other.payload());
    const float b = other.to_number();
    if (std::isnan(b))
        return false;
    return static_cast<double>(a) < static_cast<double>(b);
}

} // namespace tvx::script
