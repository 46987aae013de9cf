/*
 * Hands number conversion to the platform layer and adds only the padding of short exponents.
 */
#include "script/number_conversion.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/system/float_to_int.h"
#include "platform/system/number_text.h"

namespace tvx::script {

std::int32_t truncate_to_int(float value)
{
    return plat::float_to_int32(value);
}

std::string format_general8(double value)
{
    std::string text = plat::format_general(value, 8);
    // The engine's texts carry at least three exponent digits.
    const std::size_t e = text.find('e');
    if (e != std::string::npos && e + 2 < text.size()) {
        // Skips the e and its sign: in "1e+20" e is 1, leaving 2 digits, so one zero goes in at
        // index 3, giving "1e+020".
        const std::size_t digits = text.size() - (e + 2);
        if (digits < 3) {
            text.insert(e + 2, 3 - digits, '0');
        }
    }
    return text;
}

bool scan_float(const std::string& text, float& value)
{
    std::size_t pos = 0;
    // pos is dropped, so callers cannot tell whether text follows the number.
    return plat::scan_float(text, pos, value);
}

} // namespace tvx::script
