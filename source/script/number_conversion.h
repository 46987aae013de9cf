// Number conversions of the script language that must match the engine's
// texts exactly: float-to-integer truncation with x86 semantics, the script
// text of a number and the "%f" scan of a text.
#pragma once

#include <cstdint>
#include <string>

namespace tvx::script {

// Truncates toward zero to a 32-bit integer; NaN and out-of-range values give
// INT32_MIN (as the x86 conversion instruction does).
std::int32_t truncate_to_int(float value);

// "%1.8g" of the value with at least three exponent digits.
std::string format_general8(double value);

// Reads a float from the start of the text as "%f" does (leading white space
// skipped); false when no number is there.
bool scan_float(const std::string& text, float& value);

} // namespace tvx::script
