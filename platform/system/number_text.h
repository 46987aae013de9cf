// Number texts in the C locale: the one place where the engine turns numbers
// into text and text into numbers.
//
// Everything here is independent of the process locale (the decimal point is
// always '.', there are no digit groups) and gives the same text on every
// machine. The decisions, made once for the whole engine:
//
//  1. Rounding. Digits are those of the exact binary value, rounded to the
//     requested count. A value exactly halfway between two outputs is rounded
//     half away from zero: 0.125 with two decimals is "0.13", 0.03125 with
//     four is "0.0313", 2.5 with none is "3". (Values that only look like a
//     tie, such as 2.675, are rounded by their binary value: "2.67".)
//  2. Exponents have a sign and at least two digits: "1e+07", "1.5e-05",
//     "1e+100".
//  3. Infinities are "inf" and "-inf"; NaN is "nan" whatever its sign bit
//     ("INF"/"NAN" for the upper-case conversions). Zero padding is not
//     applied to them.
//  4. Parsing is decimal only: optional white space (space, \t, \n, \v, \f,
//     \r), an optional sign, digits with an optional '.', an optional
//     exponent ('e' or 'E', optional sign, at least one digit; otherwise the
//     'e' is not part of the number). "inf", "nan" and hexadecimal floats are
//     not numbers: only their valid prefix (often none) is read. Floats are
//     correctly rounded from the decimal text (a float is read directly as a
//     float, not through a double). A float text out of range gives +-infinity
//     when too large and +-0 when too small.
//  5. Integer parsing saturates: texts above the type's range give its
//     maximum, below it its minimum.
//  6. "%x" parsing accepts an optional sign and an optional "0x"/"0X"
//     prefix; values above 0xFFFFFFFF saturate; a '-' negates modulo 2^32.
//  7. Where the C function would read a partial number (atof("1.5abc")),
//     the valid prefix is used; no number gives 0 and uses no characters.
//
// Float to integer conversion is in platform/system/float_to_int.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

namespace plat {

// ---- Formatting -----------------------------------------------------------

// "%.Nf" (decimals N; "%f" is 6). showpoint ("%#.Nf") keeps the '.' when N is 0.
std::string format_fixed(double value, int decimals = 6, bool showpoint = false);

// "%.Ne": one digit, '.', N decimals, exponent.
std::string format_scientific(double value, int decimals = 6, bool showpoint = false);

// "%.Pg": P significant digits (0 is taken as 1), fixed or scientific as
// printf chooses, trailing zeros removed. showpoint ("%#.Pg") keeps them.
std::string format_general(double value, int precision = 6, bool showpoint = false);

// What an output stream with default settings writes for a float or double:
// "%g" (six significant digits).
std::string format_stream(double value);

// One printf argument: an integer, a float or a text.
class FormatArgument
{
  public:
    enum class Kind
    {
        Signed,
        Unsigned,
        Float,
        Text
    };

    FormatArgument(int v) : kind_(Kind::Signed), signed_(v) {}
    FormatArgument(long v) : kind_(Kind::Signed), signed_(v) {}
    FormatArgument(long long v) : kind_(Kind::Signed), signed_(v) {}
    FormatArgument(unsigned v) : kind_(Kind::Unsigned), unsigned_(v) {}
    FormatArgument(unsigned long v) : kind_(Kind::Unsigned), unsigned_(v) {}
    FormatArgument(unsigned long long v) : kind_(Kind::Unsigned), unsigned_(v) {}
    FormatArgument(char v) : kind_(Kind::Signed), signed_(v) {}
    FormatArgument(bool v) : kind_(Kind::Signed), signed_(v ? 1 : 0) {}
    FormatArgument(double v) : kind_(Kind::Float), float_(v) {}
    FormatArgument(float v) : kind_(Kind::Float), float_(v) {}
    FormatArgument(const char* v) : kind_(Kind::Text), text_(v ? std::string_view(v) : std::string_view()) {}
    FormatArgument(std::string_view v) : kind_(Kind::Text), text_(v) {}
    FormatArgument(const std::string& v) : kind_(Kind::Text), text_(v) {}

    Kind kind() const { return kind_; }
    std::int64_t as_signed() const;
    std::uint64_t as_unsigned() const;
    double as_float() const;
    std::string_view as_text() const { return kind_ == Kind::Text ? text_ : std::string_view(); }

  private:
    Kind kind_;
    std::int64_t signed_ = 0;
    std::uint64_t unsigned_ = 0;
    double float_ = 0.0;
    std::string_view text_;
};

// printf in the C locale. Supports flags "-+ #0", width and precision (also
// '*'), the length modifiers hh h l ll j z t L I64 (64-bit integers only with
// ll, j, z, t and I64; otherwise integers are cut to 32 bits as on the
// engine's first platform), and the conversions d i u o x X c s f F e E g G %.
// A missing argument counts as 0 or ""; an argument of another kind is
// converted (a float for %d is truncated with float_to_int semantics); an
// unknown conversion is copied to the output as written.
std::string format_printf(std::string_view format, std::initializer_list<FormatArgument> arguments);

// format_c("[x:%1.4f y:%1.4f]", x, y)
template <class... Args> std::string format_c(std::string_view format, const Args&... arguments)
{
    return format_printf(format, {FormatArgument(arguments)...});
}

// ---- Parsing --------------------------------------------------------------
// "used", where given, receives the count of characters read, leading white
// space included; 0 when the text holds no number.

// atoi: saturating.
std::int32_t parse_int(std::string_view text, std::size_t* used = nullptr) noexcept;
std::int64_t parse_int64(std::string_view text, std::size_t* used = nullptr) noexcept;

// atof / strtod.
double parse_double(std::string_view text, std::size_t* used = nullptr) noexcept;

// strtof (and what sscanf "%f" stores).
float parse_float(std::string_view text, std::size_t* used = nullptr) noexcept;

// strtoul with base 16 / sscanf "%x" (see decision 6).
std::uint32_t parse_hex(std::string_view text, std::size_t* used = nullptr) noexcept;

// Steps of sscanf: each skips white space from pos, reads one number and moves
// pos past it. On failure (no number) they answer false and change nothing.
bool scan_float(std::string_view text, std::size_t& pos, float& value) noexcept;       // "%f"
bool scan_double(std::string_view text, std::size_t& pos, double& value) noexcept;     // "%lf"
bool scan_int(std::string_view text, std::size_t& pos, std::int32_t& value) noexcept;  // "%d"
bool scan_hex(std::string_view text, std::size_t& pos, std::uint32_t& value) noexcept; // "%x"

// sscanf(text, "%f %f ... %f") for count values: reads numbers in order until
// one fails; values not read keep what they held. Returns how many were read.
int scan_floats(std::string_view text, float* values, int count) noexcept;

} // namespace plat
