/*
 * Converts numbers to text and back without consulting the locale, and builds a printf-style
 * formatter on top. Output goes through std::to_chars, but values lying exactly halfway between
 * two texts are detected first and nudged so that they round away from zero rather than to the
 * even digit. General notation is composed from the scientific and fixed forms, and the formatter
 * adds signs, prefixes and padding around those bodies. Input is scanned by hand to find the
 * extent of a number, so that trailing text is tolerated and the characters used can be reported.
 * The scan functions wrap the same parsers with a position that advances only on success.
 */
#include "platform/system/number_text.h"

#include "platform/system/float_to_int.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <system_error>
#include <type_traits>

namespace plat {
namespace {

// Large enough for any double in fixed notation with up to kMaxPrecision
// decimals (309 integer digits, a sign and a point).
constexpr int kMaxPrecision = 400;
// The longest fixed text takes 1 + 309 + 1 + 400 = 711 characters. General notation may ask for up
// to 403 decimals, but only for values below 1, which have a single integer digit.
constexpr std::size_t kBufferSize = 800;

// A negative precision means none was given and selects the printf default of 6.
int clamp_precision(int precision)
{
    if (precision < 0)
        return 6;
    return precision > kMaxPrecision ? kMaxPrecision : precision;
}

// x = m * 2^e with m odd (x finite, non-zero).
void split_binary(double x, std::uint64_t& m, int& e)
{
    int exponent = 0;
    const double fraction = std::frexp(std::fabs(x), &exponent); // [0.5, 1)
    // The fraction scaled by 2^53 is an exact integer, since a double has at most 53 significant
    // bits. For 0.375 the fraction is 0.75 and the exponent -1, so m starts as 3 * 2^51 with e =
    // -54, and the loop below reduces this to m = 3, e = -3. A zero would never leave that loop,
    // hence the precondition.
    m = static_cast<std::uint64_t>(std::ldexp(fraction, 53));
    e = exponent - 53;
    while ((m & 1) == 0) {
        m >>= 1;
        ++e;
    }
}

// True when x lies exactly halfway between two texts of `decimals` decimals.
// x has exactly -e fractional digits, the last of them a 5.
bool is_fixed_tie(double x, int decimals)
{
    if (x == 0.0 || !std::isfinite(x))
        return false;
    std::uint64_t m;
    int e;
    split_binary(x, m, e);
    // 0.125 is 1 * 2^-3 and has three decimals, so it is a tie for two decimals, between 0.12 and
    // 0.13. An integer (e >= 0) has no fractional digits and cannot be a tie.
    return e < 0 && -e == decimals + 1;
}

// Zero counts as one digit.
int decimal_digits(unsigned __int128 v)
{
    int n = 1;
    while (v >= 10) {
        v /= 10;
        ++n;
    }
    return n;
}

// True when x lies exactly halfway between two texts with `decimals` digits
// after the first significant digit.
bool is_scientific_tie(double x, int decimals)
{
    if (x == 0.0 || !std::isfinite(x))
        return false;
    std::uint64_t m;
    int e;
    split_binary(x, m, e);
    // One digit before the point, the decimals kept, and the final 5 that decides the rounding.
    const int wanted = decimals + 2; // significant digits of a tie
    if (e < 0) {
        // The exact text has -e fractional digits ending in 5; the number of
        // significant digits is (decimal exponent) + (-e) + 1.
        char buffer[64];
        // Only the exponent of this shortest text is used. For 2.5 it is 0 and e is -1, giving 0 +
        // 1 + 1 = 2 significant digits, a tie when no decimals are wanted.
        auto result =
            std::to_chars(buffer, buffer + sizeof buffer, std::fabs(x), std::chars_format::scientific);
        const char* exponent_mark = static_cast<const char*>(std::memchr(buffer, 'e', result.ptr - buffer));
        if (exponent_mark == nullptr)
            return false;
        // The text after the mark carries a sign and may have leading zeros, as in "+05", both of
        // which parse_int accepts.
        const int decimal_exponent =
            static_cast<int>(parse_int(std::string_view(exponent_mark + 1, result.ptr - exponent_mark - 1)));
        return decimal_exponent + (-e) + 1 == wanted;
    }
    // An integer. Stripped of trailing zeros it ends in 5 only when m holds
    // more factors of 5 than the power of two; m < 2^53 holds at most 22.
    if (e > 22)
        return false;
    // With m below 2^53 and e at most 22 the value stays below 2^75, too wide for 64 bits but well
    // within 128. 250 becomes 125 << 1, is stripped to 25 and has two digits, so it is a tie for
    // zero decimals and is written as 3e+02.
    unsigned __int128 v = static_cast<unsigned __int128>(m) << e;
    while (v % 10 == 0)
        v /= 10;
    return v % 10 == 5 && decimal_digits(v) == wanted;
}

// The next long double away from zero: pushes an exact tie just past the
// halfway point, so that the correctly rounding conversion rounds away.
long double nudge_away(double x)
{
    // Every double converts exactly to long double, and the step is far too small to alter any
    // digit but the one the tie decides.
    const long double lx = x;
    return std::nextafter(lx, x < 0 ? -std::numeric_limits<long double>::infinity()
                                    : std::numeric_limits<long double>::infinity());
}

// NaN is written without a sign whatever its sign bit; only infinity shows a minus.
std::string non_finite_text(double x, bool upper)
{
    if (std::isnan(x))
        return upper ? "NAN" : "nan";
    if (x < 0)
        return upper ? "-INF" : "-inf";
    return upper ? "INF" : "inf";
}

// Plain fixed text (no padding), x finite.
std::string fixed_text(double x, int decimals, bool showpoint)
{
    char buffer[kBufferSize];
    std::to_chars_result result;
    // Without the nudge, 2.5 with no decimals would be rounded to the even digit and give "2";
    // with it the text is "3".
    if (is_fixed_tie(x, decimals))
        result =
            std::to_chars(buffer, buffer + sizeof buffer, nudge_away(x), std::chars_format::fixed, decimals);
    else
        result = std::to_chars(buffer, buffer + sizeof buffer, x, std::chars_format::fixed, decimals);
    std::string text(buffer, result.ptr);
    // With decimals present the point is already there, so only the bare integer form needs one.
    if (showpoint && decimals == 0)
        text += '.';
    return text;
}

// Plain scientific text (no padding), x finite.
std::string scientific_text(double x, int decimals, bool showpoint, bool upper)
{
    char buffer[kBufferSize];
    std::to_chars_result result;
    if (is_scientific_tie(x, decimals))
        result = std::to_chars(buffer, buffer + sizeof buffer, nudge_away(x), std::chars_format::scientific,
                               decimals);
    else
        result = std::to_chars(buffer, buffer + sizeof buffer, x, std::chars_format::scientific, decimals);
    std::string text(buffer, result.ptr);
    // The point belongs before the exponent, turning "3e+00" into "3.e+00". This runs before the
    // upper-casing because it looks for a lower-case 'e'.
    if (showpoint && decimals == 0) {
        const auto e = text.find('e');
        text.insert(e, 1, '.');
    }
    if (upper) {
        const auto e = text.find('e');
        if (e != std::string::npos)
            text[e] = 'E';
    }
    return text;
}

// Needs text that contains an exponent mark, as scientific_text gives for finite values.
int exponent_of(const std::string& scientific)
{
    const auto e = scientific.find_first_of("eE");
    return parse_int(std::string_view(scientific).substr(e + 1));
}

// Works on the mantissa alone: "1.500e+10" becomes "1.5e+10" and "2.000" becomes "2". Without a
// point nothing is removed, so "100" keeps its zeros and the exponent's zeros are never touched.
void strip_trailing_zeros(std::string& text)
{
    const auto e = text.find_first_of("eE");
    const std::string exponent = e == std::string::npos ? std::string() : text.substr(e);
    std::string mantissa = e == std::string::npos ? text : text.substr(0, e);
    if (mantissa.find('.') != std::string::npos) {
        while (!mantissa.empty() && mantissa.back() == '0')
            mantissa.pop_back();
        if (!mantissa.empty() && mantissa.back() == '.')
            mantissa.pop_back();
    }
    text = mantissa + exponent;
}

// Plain general text (no padding), x finite.
std::string general_text(double x, int precision, bool showpoint, bool upper)
{
    // Precision counts significant digits here, and there is at least one.
    if (precision == 0)
        precision = 1;
    const std::string scientific = scientific_text(x, precision - 1, showpoint, upper);
    // The exponent is taken after rounding, because rounding can raise it. 999999.5 with precision
    // 6 becomes 1.00000e+06, so the exponent is 6 and scientific form is chosen, where the
    // unrounded value would have suggested 5 and fixed form.
    const int exponent = x == 0.0 ? 0 : exponent_of(scientific);
    std::string text;
    if (exponent < precision && exponent >= -4)
        text = fixed_text(x, precision - 1 - exponent, showpoint);
    else
        text = scientific;
    if (!showpoint)
        strip_trailing_zeros(text);
    else if (text.find('.') == std::string::npos) {
        const auto e = text.find_first_of("eE");
        text.insert(e == std::string::npos ? text.size() : e, 1, '.');
    }
    return text;
}

bool is_space(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool is_digit(char c)
{
    return c >= '0' && c <= '9';
}

// Returns -1 for anything but a hexadecimal digit, so callers use it both as test and as value.
int hex_value(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// The extent of a decimal float text starting at pos (after white space).
struct DecimalSpan
{
    std::size_t begin = 0; // first character of the number (sign included)
    std::size_t end = 0;   // one past its last character; == begin: no number
    bool negative = false;
    bool all_zero = true;    // every mantissa digit is 0
    long long magnitude = 0; // decimal exponent of the first non-zero digit (approximate)
};

// Finds where a decimal number starts and ends without computing its value. White space and a sign
// are skipped, and either side of the point may be empty, as in "5." or ".5", but not both. Words
// such as "inf" or "nan" have no digits and count as no number.
DecimalSpan scan_decimal(std::string_view text, std::size_t pos)
{
    DecimalSpan span;
    std::size_t i = pos;
    while (i < text.size() && is_space(text[i]))
        ++i;
    span.begin = i;
    span.end = i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        span.negative = text[i] == '-';
        ++i;
    }
    std::size_t digits = 0;
    long long integer_digits = 0;         // significant digits before the point
    long long leading_fraction_zeros = 0; // zeros after the point before the first non-zero digit
    bool seen_nonzero = false;
    while (i < text.size() && is_digit(text[i])) {
        if (text[i] != '0')
            seen_nonzero = true;
        // Leading zeros are not counted, so "0012" has two integer digits here.
        if (seen_nonzero)
            ++integer_digits;
        ++digits;
        ++i;
    }
    if (i < text.size() && text[i] == '.') {
        ++i;
        while (i < text.size() && is_digit(text[i])) {
            if (text[i] != '0')
                seen_nonzero = true;
            else if (!seen_nonzero)
                ++leading_fraction_zeros;
            ++digits;
            ++i;
        }
    }
    // A lone sign or point leaves end equal to begin, which is the signal for no number.
    if (digits == 0)
        return span; // no number
    span.all_zero = !seen_nonzero;
    long long exponent = 0;
    if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
        std::size_t j = i + 1;
        bool exponent_negative = false;
        if (j < text.size() && (text[j] == '+' || text[j] == '-')) {
            exponent_negative = text[j] == '-';
            ++j;
        }
        // An exponent mark without digits is not part of the number: for "2e+" the span ends after
        // the 2.
        if (j < text.size() && is_digit(text[j])) {
            while (j < text.size() && is_digit(text[j])) {
                // Digits past this bound are consumed but ignored, which keeps exponent far from
                // overflowing while still leaving it beyond the range of a double.
                if (exponent < 1000000000)
                    exponent = exponent * 10 + (text[j] - '0');
                ++j;
            }
            if (exponent_negative)
                exponent = -exponent;
            i = j;
        }
    }
    span.end = i;
    // "12.5e3" has two integer digits, giving 1 + 3 = 4, since it equals 1.25e4. "0.001" has two
    // zeros after the point, giving -3.
    span.magnitude = (integer_digits > 0 ? integer_digits - 1 : -leading_fraction_zeros - 1) + exponent;
    return span;
}

// Lets scan_decimal fix the extent, then hands just that range to std::from_chars. A null used is
// allowed; otherwise it receives 0 for no number, or the count from pos, white space included.
template <class Float> Float parse_decimal(std::string_view text, std::size_t pos, std::size_t* used)
{
    const DecimalSpan span = scan_decimal(text, pos);
    if (span.end == span.begin) {
        if (used)
            *used = 0;
        return Float(0);
    }
    if (used)
        *used = span.end - pos;
    // std::from_chars does not accept a leading '+', so the sign is skipped here and applied at
    // the end, which also makes "-0" a negative zero.
    std::size_t begin = span.begin;
    if (text[begin] == '+' || text[begin] == '-')
        ++begin;
    Float value = 0;
    if (!span.all_zero) {
        const char* first = text.data() + begin;
        const char* last = text.data() + span.end;
        const auto result = std::from_chars(first, last, value, std::chars_format::general);
        // std::from_chars reports overflow and underflow with the same error and leaves value
        // unset, so the estimated magnitude tells them apart: "1e400" gives infinity and "1e-400"
        // gives 0.
        if (result.ec == std::errc::result_out_of_range)
            value = span.magnitude > 0 ? std::numeric_limits<Float>::infinity() : Float(0);
        else if (result.ec != std::errc())
            value = 0;
    }
    return span.negative ? -value : value;
}

// Works on an unsigned magnitude and applies the sign last. Out-of-range text gives the nearest
// bound of Int, not a wrapped value, and used still covers all its digits.
template <class Int> Int parse_decimal_int(std::string_view text, std::size_t pos, std::size_t* used)
{
    std::size_t i = pos;
    while (i < text.size() && is_space(text[i]))
        ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    if (i >= text.size() || !is_digit(text[i])) {
        if (used)
            *used = 0;
        return 0;
    }
    // Accumulate the magnitude, saturating at the bound of the sign.
    using Unsigned = std::make_unsigned_t<Int>;
    // The negative range reaches one further than the positive one, for example 2147483648 against
    // 2147483647 for 32 bits.
    const Unsigned limit =
        negative ? Unsigned(std::numeric_limits<Int>::max()) + 1 : Unsigned(std::numeric_limits<Int>::max());
    Unsigned magnitude = 0;
    bool saturated = false;
    while (i < text.size() && is_digit(text[i])) {
        const unsigned digit = static_cast<unsigned>(text[i] - '0');
        if (!saturated) {
            // Tested before multiplying, so magnitude cannot exceed limit. With limit 2147483647
            // and magnitude 214748364, a digit of 7 gives (limit - 7) / 10 = 214748364 and passes,
            // while 8 gives 214748363 and saturates.
            if (magnitude > (limit - digit) / 10)
                saturated = true;
            else
                magnitude = magnitude * 10 + digit;
        }
        ++i;
    }
    if (used)
        *used = i - pos;
    if (saturated)
        return negative ? std::numeric_limits<Int>::min() : std::numeric_limits<Int>::max();
    // The smallest value is returned directly, since its magnitude does not fit Int and could not
    // be negated there.
    if (negative)
        return magnitude == Unsigned(std::numeric_limits<Int>::max()) + 1 ? std::numeric_limits<Int>::min()
                                                                          : -static_cast<Int>(magnitude);
    return static_cast<Int>(magnitude);
}

std::uint32_t parse_hex_at(std::string_view text, std::size_t pos, std::size_t* used)
{
    std::size_t i = pos;
    while (i < text.size() && is_space(text[i]))
        ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    // The prefix is skipped only when a hexadecimal digit follows it. In "0xg" the number is
    // therefore the single "0", and the 'x' is left for the caller.
    if (i + 2 < text.size() + 0 && text[i] == '0' && (text[i + 1] == 'x' || text[i + 1] == 'X') &&
        hex_value(text[i + 2]) >= 0)
        i += 2;
    if (i >= text.size() || hex_value(text[i]) < 0) {
        if (used)
            *used = 0;
        return 0;
    }
    std::uint64_t value = 0;
    while (i < text.size() && hex_value(text[i]) >= 0) {
        // Growth stops once the value passes 32 bits, so the 64-bit accumulator cannot wrap
        // however many digits follow.
        if (value <= 0xFFFFFFFFull)
            value = value * 16 + static_cast<unsigned>(hex_value(text[i]));
        ++i;
    }
    if (used)
        *used = i - pos;
    std::uint32_t result = value > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<std::uint32_t>(value);
    // A minus negates modulo 2^32, so "-1" gives 0xFFFFFFFF.
    return negative ? static_cast<std::uint32_t>(0u - result) : result;
}

// ---- printf ----

struct Directive
{
    bool left = false, plus = false, space = false, alternate = false, zero = false;
    int width = 0;
    // -1 means no precision was given, which differs from 0: integers then allow zero padding and
    // floats use 6.
    int precision = -1;
    int length_bits = 32; // integer size: 8, 16, 32 or 64
    char conversion = 0;
};

// Brings body to at least the directive's width and never shortens it. Left alignment wins over
// the zero flag, and zeros are used only when the caller allows them for this conversion.
void pad(std::string& out, const std::string& body, const Directive& directive, bool numeric_zero_pad)
{
    const int fill = directive.width - static_cast<int>(body.size());
    if (fill <= 0) {
        out += body;
        return;
    }
    if (directive.left) {
        out += body;
        out.append(static_cast<std::size_t>(fill), ' ');
    } else if (numeric_zero_pad && directive.zero) {
        // Zeros go after the sign and any "0x" prefix.
        std::size_t prefix = 0;
        if (!body.empty() && (body[0] == '-' || body[0] == '+' || body[0] == ' '))
            prefix = 1;
        if (body.size() >= prefix + 2 && body[prefix] == '0' &&
            (body[prefix + 1] == 'x' || body[prefix + 1] == 'X'))
            prefix += 2;
        // "%06d" with -42 has three places to fill, so it writes "-", then "000", then "42".
        // "%#06x" with 255 gives "0x00ff" in the same way.
        out.append(body, 0, prefix);
        out.append(static_cast<std::size_t>(fill), '0');
        out.append(body, prefix, std::string::npos);
    } else {
        out.append(static_cast<std::size_t>(fill), ' ');
        out += body;
    }
}

std::string float_body(double x, const Directive& directive)
{
    const char c = directive.conversion;
    const bool upper = c == 'F' || c == 'E' || c == 'G';
    std::string body;
    if (!std::isfinite(x)) {
        body = non_finite_text(x, upper);
        // Positive infinity takes the plus or space flag like a number; NaN never does.
        if (!std::isnan(x) && x > 0) {
            if (directive.plus)
                body.insert(0, 1, '+');
            else if (directive.space)
                body.insert(0, 1, ' ');
        }
        return body;
    }
    const int precision = directive.precision < 0 ? 6 : clamp_precision(directive.precision);
    if (c == 'f' || c == 'F')
        body = fixed_text(x, precision, directive.alternate);
    else if (c == 'e' || c == 'E')
        body = scientific_text(x, precision, directive.alternate, upper);
    else
        body = general_text(x, precision, directive.alternate, upper);
    // The text is tested rather than the value, so negative zero, which prints as "-0...", does
    // not get a second sign.
    if (body[0] != '-') {
        if (directive.plus)
            body.insert(0, 1, '+');
        else if (directive.space)
            body.insert(0, 1, ' ');
    }
    return body;
}

// v cut to its low 8, 16 or 32 bits as the same-signed integer of that size
// (any other size keeps all 64 bits).
template <class Int> Int narrowed(Int v, int bits)
{
    constexpr bool is_signed = std::is_signed_v<Int>;
    switch (bits) {
    // With 8 bits a signed 200 becomes -56, and an unsigned 300 becomes 44.
    case 8:
        return static_cast<std::conditional_t<is_signed, std::int8_t, std::uint8_t>>(v);
    case 16:
        return static_cast<std::conditional_t<is_signed, std::int16_t, std::uint16_t>>(v);
    case 32:
        return static_cast<std::conditional_t<is_signed, std::int32_t, std::uint32_t>>(v);
    default:
        return v;
    }
}

// Builds the digits from an unsigned magnitude and then prepends in a fixed order: precision
// zeros, the octal zero or hexadecimal prefix, and last the sign. Changing that order would put
// zeros before the prefix or the sign. A null argument formats as 0.
std::string integer_body(const FormatArgument* argument, const Directive& directive)
{
    const char c = directive.conversion;
    const bool is_signed = c == 'd' || c == 'i';
    std::uint64_t magnitude = 0;
    bool negative = false;
    if (is_signed) {
        std::int64_t v = narrowed(argument ? argument->as_signed() : 0, directive.length_bits);
        negative = v < 0;
        // Negating in unsigned arithmetic also works for the smallest 64-bit value, whose
        // magnitude 2^63 has no signed form.
        magnitude = negative ? 0 - static_cast<std::uint64_t>(v) : static_cast<std::uint64_t>(v);
    } else {
        magnitude = narrowed(argument ? argument->as_unsigned() : 0, directive.length_bits);
    }
    const int base = (c == 'x' || c == 'X') ? 16 : c == 'o' ? 8 : 10;
    char buffer[80];
    auto result = std::to_chars(buffer, buffer + sizeof buffer, magnitude, base);
    std::string digits(buffer, result.ptr);
    if (c == 'X')
        for (char& ch : digits)
            if (ch >= 'a' && ch <= 'f')
                ch = static_cast<char>(ch - 'a' + 'A');
    if (directive.precision >= 0) {
        // An explicit precision of 0 prints the value zero as no digits at all; with '#' the octal
        // form still gets its single "0" below.
        if (directive.precision == 0 && magnitude == 0)
            digits.clear();
        const int p = clamp_precision(directive.precision);
        if (static_cast<int>(digits.size()) < p)
            digits.insert(0, static_cast<std::size_t>(p) - digits.size(), '0');
    }
    if (directive.alternate && c == 'o' && (digits.empty() || digits[0] != '0'))
        digits.insert(0, 1, '0');
    // Zero never takes the hexadecimal prefix.
    if (directive.alternate && base == 16 && magnitude != 0)
        digits.insert(0, c == 'X' ? "0X" : "0x");
    if (negative)
        digits.insert(0, 1, '-');
    else if (is_signed && directive.plus)
        digits.insert(0, 1, '+');
    else if (is_signed && directive.space)
        digits.insert(0, 1, ' ');
    return digits;
}

} // namespace

// Converts whatever was passed, so a mismatched directive stays well defined: a float is truncated
// toward zero, making 3.9 print as 3 under "%d", and text counts as 0.
std::int64_t FormatArgument::as_signed() const
{
    switch (kind_) {
    case Kind::Signed:
        return signed_;
    case Kind::Unsigned:
        return static_cast<std::int64_t>(unsigned_);
    case Kind::Float:
        return float_to_int64(float_);
    case Kind::Text:
        return 0;
    }
    return 0;
}

// A negative value wraps modulo 2^64; "%u" then keeps the low 32 bits, so -1 prints as 4294967295.
std::uint64_t FormatArgument::as_unsigned() const
{
    switch (kind_) {
    case Kind::Signed:
        return static_cast<std::uint64_t>(signed_);
    case Kind::Unsigned:
        return unsigned_;
    case Kind::Float:
        return static_cast<std::uint64_t>(float_to_int64(float_));
    case Kind::Text:
        return 0;
    }
    return 0;
}

double FormatArgument::as_float() const
{
    switch (kind_) {
    case Kind::Signed:
        return static_cast<double>(signed_);
    case Kind::Unsigned:
        return static_cast<double>(unsigned_);
    case Kind::Float:
        return float_;
    case Kind::Text:
        return 0.0;
    }
    return 0.0;
}

// Non-finite values must be handled here because fixed_text expects a finite one. Negative
// decimals select 6, and more than 400 are cut to 400.
std::string format_fixed(double value, int decimals, bool showpoint)
{
    if (!std::isfinite(value))
        return non_finite_text(value, false);
    return fixed_text(value, clamp_precision(decimals), showpoint);
}

std::string format_scientific(double value, int decimals, bool showpoint)
{
    if (!std::isfinite(value))
        return non_finite_text(value, false);
    return scientific_text(value, clamp_precision(decimals), showpoint, false);
}

std::string format_general(double value, int precision, bool showpoint)
{
    if (!std::isfinite(value))
        return non_finite_text(value, false);
    return general_text(value, clamp_precision(precision), showpoint, false);
}

// Matches the default formatting of a C++ output stream, six significant digits: 1234567 gives
// "1.23457e+06" and 0.5 gives "0.5".
std::string format_stream(double value)
{
    return format_general(value, 6, false);
}

// Copies plain characters and handles each directive in the order flags, width, precision, length,
// conversion. Arguments are consumed in that same order, so a '*' width or precision takes its
// argument before the value does.
std::string format_printf(std::string_view format, std::initializer_list<FormatArgument> arguments)
{
    std::string out;
    out.reserve(format.size() + 16);
    const FormatArgument* next = arguments.begin();
    const FormatArgument* end = arguments.end();
    // Returns null once the arguments run out; the conversions then use 0 or empty text instead of
    // reading past the list.
    auto take = [&]() -> const FormatArgument* { return next != end ? next++ : nullptr; };

    std::size_t i = 0;
    while (i < format.size()) {
        const char ch = format[i];
        if (ch != '%') {
            out += ch;
            ++i;
            continue;
        }
        // Remembers the '%' so that an unusable directive can be copied out as it was written.
        const std::size_t start = i++;
        Directive directive;
        for (; i < format.size(); ++i) {
            const char f = format[i];
            if (f == '-')
                directive.left = true;
            else if (f == '+')
                directive.plus = true;
            else if (f == ' ')
                directive.space = true;
            else if (f == '#')
                directive.alternate = true;
            else if (f == '0')
                directive.zero = true;
            else
                break;
        }
        if (i < format.size() && format[i] == '*') {
            const FormatArgument* a = take();
            long long w = a ? a->as_signed() : 0;
            // A negative '*' width means left alignment within its absolute value.
            if (w < 0) {
                directive.left = true;
                w = -w;
            }
            directive.width = static_cast<int>(w > kMaxPrecision ? kMaxPrecision : w);
            ++i;
        } else {
            while (i < format.size() && is_digit(format[i])) {
                // Further digits are skipped once the limit is reached, so width never exceeds
                // 3999 before the cut below and cannot overflow.
                if (directive.width < kMaxPrecision)
                    directive.width = directive.width * 10 + (format[i] - '0');
                ++i;
            }
            if (directive.width > kMaxPrecision)
                directive.width = kMaxPrecision;
        }
        if (i < format.size() && format[i] == '.') {
            ++i;
            // A point with no digits after it means precision 0, not the default.
            directive.precision = 0;
            if (i < format.size() && format[i] == '*') {
                const FormatArgument* a = take();
                const long long p = a ? a->as_signed() : 0;
                // A negative '*' precision counts as not given.
                directive.precision = p < 0 ? -1 : static_cast<int>(p > kMaxPrecision ? kMaxPrecision : p);
                ++i;
            } else {
                while (i < format.size() && is_digit(format[i])) {
                    if (directive.precision < kMaxPrecision)
                        directive.precision = directive.precision * 10 + (format[i] - '0');
                    ++i;
                }
                if (directive.precision > kMaxPrecision)
                    directive.precision = kMaxPrecision;
            }
        }
        // Length modifiers.
        if (format.substr(i, 3) == "I64") {
            directive.length_bits = 64;
            i += 3;
        } else if (format.substr(i, 2) == "hh") {
            // Two-letter modifiers are tested before the single letters, otherwise "hh" would be
            // taken as 'h' followed by an unknown conversion.
            directive.length_bits = 8;
            i += 2;
        } else if (format.substr(i, 2) == "ll") {
            directive.length_bits = 64;
            i += 2;
        } else if (i < format.size()) {
            switch (format[i]) {
            case 'h':
                directive.length_bits = 16;
                ++i;
                break;
            // A single 'l' keeps the 32-bit size, even where long has 64 bits, so "%ld" prints
            // only the low 32 bits; "ll" or "I64" is needed for more.
            case 'l':
            case 'L':
                ++i;
                break;
            case 'j':
            case 'z':
            case 't':
                directive.length_bits = 64;
                ++i;
                break;
            default:
                break;
            }
        }
        // The format ended inside a directive, so its text is kept: "50%" comes out unchanged.
        if (i >= format.size()) {
            out.append(format.substr(start));
            break;
        }
        directive.conversion = format[i++];
        switch (directive.conversion) {
        case '%':
            out += '%';
            break;
        case 'd':
        case 'i':
        case 'u':
        case 'o':
        case 'x':
        case 'X': {
            const std::string body = integer_body(take(), directive);
            // A given precision already fixes the number of digits, so the zero flag is then
            // ignored and spaces fill the width.
            pad(out, body, directive, directive.precision < 0);
            break;
        }
        case 'c': {
            const FormatArgument* a = take();
            // The length is given explicitly, so a value of 0 yields one NUL character, not an
            // empty string.
            const std::string body(1, static_cast<char>(a ? a->as_signed() : 0));
            pad(out, body, directive, false);
            break;
        }
        case 's': {
            const FormatArgument* a = take();
            std::string_view text = a ? a->as_text() : std::string_view();
            // Precision limits the bytes, not the characters, so it can cut a multi-byte UTF-8
            // character in two.
            if (directive.precision >= 0 && static_cast<std::size_t>(directive.precision) < text.size())
                text = text.substr(0, static_cast<std::size_t>(directive.precision));
            pad(out, std::string(text), directive, false);
            break;
        }
        case 'f':
        case 'F':
        case 'e':
        case 'E':
        case 'g':
        case 'G': {
            const FormatArgument* a = take();
            const double x = a ? a->as_float() : 0.0;
            const std::string body = float_body(x, directive);
            // Infinity and NaN are padded with spaces even under the zero flag.
            pad(out, body, directive, std::isfinite(x));
            break;
        }
        default:
            // An unknown conversion is copied literally and takes no value argument, though any
            // '*' in it has already taken its own.
            out.append(format.substr(start, i - start));
            break;
        }
    }
    return out;
}

std::int32_t parse_int(std::string_view text, std::size_t* used) noexcept
{
    return parse_decimal_int<std::int32_t>(text, 0, used);
}

std::int64_t parse_int64(std::string_view text, std::size_t* used) noexcept
{
    return parse_decimal_int<std::int64_t>(text, 0, used);
}

double parse_double(std::string_view text, std::size_t* used) noexcept
{
    return parse_decimal<double>(text, 0, used);
}

float parse_float(std::string_view text, std::size_t* used) noexcept
{
    return parse_decimal<float>(text, 0, used);
}

std::uint32_t parse_hex(std::string_view text, std::size_t* used) noexcept
{
    return parse_hex_at(text, 0, used);
}

namespace {

// Reads a value at pos with parse; on success stores it and moves pos past it.
template <class T, class Parse> bool scan_with(std::string_view text, std::size_t& pos, T& value, Parse parse)
{
    // A position at the very end is allowed and simply finds no number; one beyond it is refused.
    if (pos > text.size())
        return false;
    std::size_t used = 0;
    const T v = parse(text, pos, &used);
    // The count, not the value, marks failure, since 0 is a valid result. Both pos and value stay
    // as they were. Reading floats from "1 2.5 x" moves pos from 0 to 1 and then to 5, and the
    // third attempt fails there.
    if (used == 0)
        return false;
    value = v;
    pos += used;
    return true;
}

} // namespace

bool scan_float(std::string_view text, std::size_t& pos, float& value) noexcept
{
    return scan_with(text, pos, value, parse_decimal<float>);
}

bool scan_double(std::string_view text, std::size_t& pos, double& value) noexcept
{
    return scan_with(text, pos, value, parse_decimal<double>);
}

bool scan_int(std::string_view text, std::size_t& pos, std::int32_t& value) noexcept
{
    return scan_with(text, pos, value, parse_decimal_int<std::int32_t>);
}

bool scan_hex(std::string_view text, std::size_t& pos, std::uint32_t& value) noexcept
{
    return scan_with(text, pos, value, parse_hex_at);
}

// Reads numbers separated by white space and stops at the first thing that is not one, so "1,2"
// yields a single value. Elements from the returned count onward are left unwritten.
int scan_floats(std::string_view text, float* values, int count) noexcept
{
    std::size_t pos = 0;
    int read = 0;
    while (read < count && scan_float(text, pos, values[read]))
        ++read;
    return read;
}

} // namespace plat
