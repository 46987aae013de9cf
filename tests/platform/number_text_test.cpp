/*
 * Checks the conversion between numbers and text in both directions: printf-style formatting,
 * parsing of a whole text, and scanning of several numbers in turn. Tables fix the edge cases,
 * above all exact ties, which are rounded away from zero. A random comparison with the C library
 * then covers ordinary values and accepts a difference at such ties alone. Parsers report how many
 * characters they used, while scanners move a shared position forward and leave their output alone
 * on failure. The last test joins both directions by reading formatted floats back.
 */
#include "platform/system/number_text.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <random>

namespace {

struct NumberFormatCase
{
    const char* format;
    double value;
    const char* expected;
};

// A value is a tie only if its binary form lies exactly halfway. 0.03125 is 1/32 and exact, so
// four digits give 0.0313, where rounding to even would give 0.0312. 2.675 is stored slightly
// below its decimal form and goes down to 2.67.
TEST(NumberText, PrintfFloatTable)
{
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Further rules the rows hold: %g turns to an exponent below 1e-4 or once the exponent reaches
    // the precision, judged after rounding, so 99950 at three digits becomes 1e+05. It drops
    // trailing zeros unless # is given. A NaN has no sign, and the 0 flag pads infinity with
    // spaces, since zeros before "inf" would be no number.
    const NumberFormatCase cases[] = {
        {"%f", 0.0, "0.000000"},
        {"%f", 1.5, "1.500000"},
        {"%f", -0.0, "-0.000000"},
        {"%f", 2.0 * 3.0, "6.000000"},
        {"%1.4f", 0.03125, "0.0313"}, // exact tie: half away from zero
        {"%1.4f", -0.03125, "-0.0313"},
        {"%.2f", 0.125, "0.13"},
        {"%.2f", 0.375, "0.38"},
        {"%.0f", 2.5, "3"},
        {"%.0f", 3.5, "4"},
        {"%.0f", 0.5, "1"},
        {"%.0f", -0.5, "-1"},
        {"%.2f", 2.675, "2.67"}, // not a tie in binary
        {"%.1f", 0.05, "0.1"},   // 0.05 is slightly above in binary
        {"%.1f", 0.25, "0.3"},
        {"%.3f", 1.0005, "1.000"}, // 1.0005 is below in binary
        {"%#.0f", 3.0, "3."},
        {"%8.3f", 3.14159, "   3.142"},
        {"%-8.3f|", 3.14159, "3.142   |"},
        {"%08.3f", -3.14159, "-003.142"},
        {"%+.1f", 2.0, "+2.0"},
        {"% .1f", 2.0, " 2.0"},
        {"%e", 12345.678, "1.234568e+04"},
        {"%e", 0.0, "0.000000e+00"},
        {"%.2e", 1.5e-5, "1.50e-05"},
        {"%.0e", 2.5, "3e+00"},       // tie
        {"%.1e", 1.25e10, "1.3e+10"}, // integer tie
        {"%.1e", 1.35e10, "1.4e+10"},
        {"%E", 1e100, "1.000000E+100"},
        {"%g", 100000.0, "100000"},
        {"%g", 1000000.0, "1e+06"},
        {"%g", 1e-4, "0.0001"},
        {"%g", 1e-5, "1e-05"},
        {"%g", 0.5, "0.5"},
        {"%g", 2.5, "2.5"},
        {"%g", 123456789.0, "1.23457e+08"},
        {"%g", 1234565.0, "1.23457e+06"}, // integer tie at 6 digits
        {"%g", 0.0, "0"},
        {"%.0g", 0.0, "0"},
        {"%#g", 1.0, "1.00000"},
        {"%#g", 0.0, "0.00000"},
        {"%#.3g", 1e10, "1.00e+10"},
        {"%.3g", 9.9951, "10"},
        {"%.3g", 99950.0, "1e+05"}, // tie rounds up into the next decade
        {"%.2g", 0.000125, "0.00013"},
        {"%G", 1e-10, "1E-10"},
        {"%f", inf, "inf"},
        {"%f", -inf, "-inf"},
        {"%f", nan, "nan"},
        {"%f", -nan, "nan"},
        {"%F", inf, "INF"},
        {"%g", nan, "nan"},
        {"%e", -inf, "-inf"},
        {"%08f", inf, "     inf"},
        {"%+f", inf, "+inf"},
    };
    for (const NumberFormatCase& c : cases)
        EXPECT_EQ(plat::format_printf(c.format, {c.value}), c.expected) << c.format << " of " << c.value;
}

TEST(NumberText, NamedFormatters)
{
    // Without a count, six digits are used. The third argument acts like the # flag: it keeps the
    // bare point in "2." and the trailing zeros in "0.100000".
    EXPECT_EQ(plat::format_fixed(1.0 / 3.0), "0.333333");
    EXPECT_EQ(plat::format_fixed(2.5, 0), "3");
    EXPECT_EQ(plat::format_fixed(2.0, 0, true), "2.");
    EXPECT_EQ(plat::format_fixed(0.03125, 4), "0.0313");
    EXPECT_EQ(plat::format_scientific(123.0, 2), "1.23e+02");
    EXPECT_EQ(plat::format_general(1234567.0), "1.23457e+06");
    EXPECT_EQ(plat::format_general(0.1, 6, true), "0.100000");
    // A stream with default settings writes six significant digits.
    EXPECT_EQ(plat::format_stream(3.14159265), "3.14159");
    // The float nearest 0.1 widens to about 0.1000000015, and six significant digits hide the
    // difference.
    EXPECT_EQ(plat::format_stream(static_cast<float>(0.1)), "0.1");
    EXPECT_EQ(plat::format_stream(1e21), "1e+21");
    EXPECT_EQ(plat::format_stream(-45.0), "-45");
    EXPECT_EQ(plat::format_stream(std::numeric_limits<double>::infinity()), "inf");
    // Huge counts are limited rather than exhausting memory.
    EXPECT_LE(plat::format_fixed(1.0, 100000000).size(), 500u);
}

TEST(NumberText, PrintfIntegersTextsAndMalformedFormats)
{
    // Zero padding goes between sign and digits, and the sign counts towards the width: -42 in
    // five places is -0042.
    EXPECT_EQ(plat::format_c("%d|%5d|%-5d|%05d", 42, 42, 42, -42), "42|   42|42   |-0042");
    EXPECT_EQ(plat::format_c("%x %X %#x %08x", 255, 255, 255, 0xBEEF), "ff FF 0xff 0000beef");
    // An int is read as its 32-bit pattern, hence eight digits of f and not sixteen.
    EXPECT_EQ(plat::format_c("%x", -1), "ffffffff");
    EXPECT_EQ(plat::format_c("%u", -1), "4294967295");
    EXPECT_EQ(plat::format_c("%lld %I64d", 1LL << 40, -(1LL << 40)), "1099511627776 -1099511627776");
    // 1LL << 40 has its one set bit above the low 32, so nothing remains without a 64-bit length
    // prefix. The line above shows both accepted spellings of it.
    EXPECT_EQ(plat::format_c("%d", 1LL << 40), "0"); // cut to 32 bits
    EXPECT_EQ(plat::format_c("%.3d", 7), "007");
    EXPECT_EQ(plat::format_c("%s=%.2s|%6s", "key", "value", "r"), "key=va|     r");
    EXPECT_EQ(plat::format_c("%c%c", 'o', 'k'), "ok");
    EXPECT_EQ(plat::format_c("100%%"), "100%");
    // Each star takes an argument before the value does: width 8, then precision 2.
    EXPECT_EQ(plat::format_c("%*.*f", 8, 2, 3.14159), "    3.14");
    EXPECT_EQ(plat::format_c("[x:%1.4f y:%1.4f z:%1.4f]", 1.0f, -0.5f, 0.25f),
              "[x:1.0000 y:-0.5000 z:0.2500]");
    // Missing arguments count as zero or empty; odd conversions pass through.
    EXPECT_EQ(plat::format_c("%d %s %f"), "0  0.000000");
    EXPECT_EQ(plat::format_c("%q %", 1), "%q %");
    // The argument is converted to what the conversion letter asks for, towards zero for %d,
    // instead of having its bytes misread as in C's printf.
    EXPECT_EQ(plat::format_c("%d", 3.9), "3");
    EXPECT_EQ(plat::format_c("%f", 2), "2.000000");
}

// Away from exact ties, the texts are the C library's (in the C locale).
TEST(NumberText, AgreesWithTheCLibraryOffTies)
{
    // The fixed seed makes a failing value come up again on the next run.
    std::mt19937_64 random(12345);
    const char* formats[] = {"%f",   "%.1f",  "%.4f", "%e",   "%.3e",  "%g",
                             "%.3g", "%.10g", "%#g",  "%.0f", "%12.5f"};
    char expected[512];
    int ties = 0;
    for (int i = 0; i < 20000; ++i) {
        double x;
        // Even rounds take raw bit patterns, for a wide spread of exponents. Odd rounds take
        // thousandths from -1000 to 1000, which include values such as 2.5 and 0.25 and so supply
        // exact ties.
        if (i % 2 == 0) {
            const std::uint64_t bits = random();
            std::memcpy(&x, &bits, sizeof x);
            // Infinities, NaNs and extreme sizes are replaced, not skipped. The top 53 bits scaled
            // by 2^-40 lie from 0 to just below 8192, so subtracting 4096 gives a value between
            // -4096 and 4096.
            if (!std::isfinite(x) || std::fabs(x) > 1e30 || std::fabs(x) < 1e-30)
                x = std::ldexp(static_cast<double>(bits >> 11), -40) - 4096.0;
        } else {
            x = static_cast<double>(static_cast<std::int64_t>(random() % 2000001) - 1000000) / 1000.0;
        }
        for (const char* format : formats) {
            std::snprintf(expected, sizeof expected, format, x);
            const std::string ours = plat::format_printf(format, {x});
            if (ours != expected) {
                // Only an exact tie may differ: ours rounds it away from zero,
                // as the C library does for a value just past the tie.
                std::string long_format(format);
                // The L goes before the conversion letter, turning "%.3e" into "%.3Le"; snprintf
                // needs it to read a long double.
                long_format.insert(long_format.size() - 1, "L");
                // Moves one long double step away from zero, which is far smaller than a double
                // step where the type is wider. For 2.5 with %.0f the library rounds to even and
                // writes 2, but just past the tie it writes 3, as ours does. A wrong digit
                // anywhere else would not match the nudged text.
                const long double away =
                    std::nextafter(static_cast<long double>(x), x < 0 ? -1e4000L : 1e4000L);
                char nudged[512];
                std::snprintf(nudged, sizeof nudged, long_format.c_str(), away);
                if (ours != nudged) {
                    // Stops at the first real mismatch, so a broken formatter does not report
                    // thousands of them.
                    ADD_FAILURE() << format << " of " << x << ": " << ours << " vs " << expected;
                    return;
                }
                ++ties;
            }
        }
    }
    // Without a tie in the sample, the branch above would go untested and the test would still
    // pass.
    EXPECT_GT(ties, 0); // the sample holds some exact ties
}

TEST(NumberText, FormattingIgnoresTheProcessLocale)
{
    // German writes a comma as the decimal point. The result is null where that locale is not
    // installed, and the checks then run in the current one.
    const char* german = std::setlocale(LC_NUMERIC, "de_DE.UTF-8");
    EXPECT_EQ(plat::format_fixed(1.5, 2), "1.50");
    EXPECT_FLOAT_EQ(plat::parse_float("1.5"), 1.5f);
    // The locale belongs to the whole process, so it is put back for the tests that follow.
    if (german != nullptr)
        std::setlocale(LC_NUMERIC, "C");
}

// The count used includes leading white space and is 0 when no number was found.
struct ParseCase
{
    const char* text;
    double value;
    std::size_t used;
};

TEST(NumberText, ParseDoubleTable)
{
    const double inf = std::numeric_limits<double>::infinity();
    // "  -2.25xyz" uses 7 characters, two spaces and five of number. White space alone uses none.
    // "0x1A" stops after the 0, and the words inf and nan are not read as numbers. A value out of
    // range becomes infinity or zero but still uses its full text, and an exponent too long for an
    // integer does the same.
    const ParseCase cases[] = {
        {"1.5", 1.5, 3},
        {"  -2.25xyz", -2.25, 7},
        {"+.5", 0.5, 3},
        {"5.", 5.0, 2},
        {"1e3", 1000.0, 3},
        {"1E-2", 0.01, 4},
        {"1e", 1.0, 1}, // an 'e' without digits is not part of the number
        {"1e+", 1.0, 1},
        {"2e+2x", 200.0, 4},
        {"0x1A", 0.0, 1}, // decimal only
        {"inf", 0.0, 0},
        {"nan", 0.0, 0},
        {"-infinity", 0.0, 0},
        {"", 0.0, 0},
        {"   ", 0.0, 0},
        {".", 0.0, 0},
        {"-", 0.0, 0},
        {"1e400", inf, 5},
        {"-1e400", -inf, 6},
        {"1e-400", 0.0, 6},
        {"0.000", 0.0, 5},
        {"\t\n12", 12.0, 4},
        {"1e99999999999999999999", inf, 22},
    };
    for (const ParseCase& c : cases) {
        // Starts at a count that no row expects, so a parser that left it unwritten on failure
        // would be caught.
        std::size_t used = 99;
        EXPECT_EQ(plat::parse_double(c.text, &used), c.value) << '"' << c.text << '"';
        EXPECT_EQ(used, c.used) << '"' << c.text << '"';
    }
    // Minus zero compares equal to zero, so the table could not tell them apart; the sign bit can.
    // It also survives underflow.
    EXPECT_TRUE(std::signbit(plat::parse_double("-0")));
    EXPECT_TRUE(std::signbit(plat::parse_double("-1e-400")));
}

TEST(NumberText, ParseFloatRoundsOnceFromTheText)
{
    // 1.00000005960464477539062500000001 lies just above the midpoint between
    // two floats; reading through a double would round down to 1.
    EXPECT_EQ(plat::parse_float("1.00000005960464477539062500000001"), 1.0000001f);
    EXPECT_EQ(plat::parse_float("0.1"), 0.1f);
    // The largest float is about 3.4028235e38. This text lies more than half a step above it, so
    // it rounds to infinity and not down to the maximum.
    EXPECT_EQ(plat::parse_float("3.4028236e38"), std::numeric_limits<float>::infinity());
    EXPECT_EQ(plat::parse_float("1e-50"), 0.0f);
    // The shortened decimal form of the smallest normal float must come back as exactly that
    // float.
    EXPECT_EQ(plat::parse_float("1.17549435e-38"), std::numeric_limits<float>::min());
}

TEST(NumberText, ParseIntegersSaturate)
{
    struct Case
    {
        const char* text;
        std::int32_t value;
        std::size_t used;
    };
    // A number out of range stops at the nearest limit, yet all its digits are used: 2147483648 is
    // one too many and still counts 10. The negative limit is one further from zero, so
    // -2147483648 fits exactly. A sign must touch its digits, so "- 5" is no number.
    const Case cases[] = {
        {"42", 42, 2},
        {"  -17abc", -17, 5},
        {"+8", 8, 2},
        {"3.9", 3, 1},
        {"2147483647", 2147483647, 10},
        {"2147483648", INT32_MAX, 10},
        {"-2147483648", INT32_MIN, 11},
        {"-2147483649", INT32_MIN, 11},
        {"99999999999999999999", INT32_MAX, 20},
        {"abc", 0, 0},
        {"", 0, 0},
        {"- 5", 0, 0},
    };
    for (const Case& c : cases) {
        std::size_t used = 99;
        EXPECT_EQ(plat::parse_int(c.text, &used), c.value) << c.text;
        EXPECT_EQ(used, c.used) << c.text;
    }
    EXPECT_EQ(plat::parse_int64("9223372036854775807"), INT64_MAX);
    EXPECT_EQ(plat::parse_int64("9223372036854775808"), INT64_MAX);
    EXPECT_EQ(plat::parse_int64("-9223372036854775808"), INT64_MIN);
    EXPECT_EQ(plat::parse_int64("-99999999999999999999"), INT64_MIN);
}

TEST(NumberText, ParseHex)
{
    struct Case
    {
        const char* text;
        std::uint32_t value;
        std::size_t used;
    };
    // The prefix counts only when a hex digit follows, so "0xg" reads the 0 and uses one
    // character. A minus wraps modulo 2^32, making -1 all ones. Nine digits do not fit into 32
    // bits and give the maximum, not the low eight digits.
    const Case cases[] = {
        {"ff", 0xFF, 2},
        {"0x1A", 0x1A, 4},
        {"  0XdeadBEEF", 0xDEADBEEF, 12},
        {"0xg", 0, 1},
        {"-1", 0xFFFFFFFF, 2},
        {"123456789", 0xFFFFFFFF, 9},
        {"g", 0, 0},
        {"", 0, 0},
        {"7fz", 0x7F, 2},
    };
    for (const Case& c : cases) {
        std::size_t used = 99;
        EXPECT_EQ(plat::parse_hex(c.text, &used), c.value) << c.text;
        EXPECT_EQ(used, c.used) << c.text;
    }
}

TEST(NumberText, ScanLikeSscanf)
{
    // The result is the number of values stored, and filling the array with 7 shows which entries
    // were written.
    float v[3] = {7.0f, 7.0f, 7.0f};
    EXPECT_EQ(plat::scan_floats("1 2", v, 3), 2);
    EXPECT_EQ(v[0], 1.0f);
    EXPECT_EQ(v[1], 2.0f);
    EXPECT_EQ(v[2], 7.0f); // not converted: keeps its value

    float w[3] = {0, 0, 0};
    EXPECT_EQ(plat::scan_floats("7 8 9 x", w, 3), 3);
    EXPECT_EQ(w[2], 9.0f);
    // A sign ends one number and begins the next. In "1.5.5" below, the second point does the
    // same, giving 1.5 and .5.
    EXPECT_EQ(plat::scan_floats("1-2+3", w, 3), 3); // no white space needed between numbers
    EXPECT_EQ(w[1], -2.0f);
    EXPECT_EQ(plat::scan_floats("abc", w, 3), 0);
    EXPECT_EQ(plat::scan_floats("1.5.5", w, 2), 2);
    EXPECT_EQ(w[1], 0.5f);

    std::size_t pos = 0;
    std::int32_t i = 5;
    // The position ends just after the digits, at 3, so a further call can go on from there.
    EXPECT_TRUE(plat::scan_int(" 12 x", pos, i));
    EXPECT_EQ(i, 12);
    EXPECT_EQ(pos, 3u);
    // The scan meets the x after the space and fails. The position stays at 3, before that space,
    // so the caller can try another kind of value from the same place.
    EXPECT_FALSE(plat::scan_int(" 12 x", pos, i));
    EXPECT_EQ(pos, 3u);
    EXPECT_EQ(i, 12);

    pos = 0;
    std::uint32_t h = 0;
    EXPECT_TRUE(plat::scan_hex("0x10 20", pos, h));
    EXPECT_EQ(h, 16u);
    // Goes on from position 4, skips the space and reads "20" as hex, with no prefix needed, which
    // is 32. The call after it finds the end of the text and fails.
    EXPECT_TRUE(plat::scan_hex("0x10 20", pos, h));
    EXPECT_EQ(h, 32u);
    EXPECT_FALSE(plat::scan_hex("0x10 20", pos, h));

    double d = 0;
    pos = 100;
    EXPECT_FALSE(plat::scan_double("1", pos, d)); // a position past the end is refused
}

TEST(NumberText, FormattedFloatsReadBack)
{
    // Nine significant digits are enough to tell any two floats apart, so reading the text back
    // must give the same float, not just a close one.
    std::mt19937 random(7);
    for (int i = 0; i < 2000; ++i) {
        // The whole number is below 2^20 and fits a float's 24 bits exactly, and the exponents
        // from -40 to 19 avoid overflow and subnormals, so scaling loses nothing.
        const float f =
            std::ldexp(static_cast<float>(random() % 1000000), static_cast<int>(random() % 60) - 40);
        EXPECT_EQ(plat::parse_float(plat::format_printf("%.9g", {f})), f);
    }
}

} // namespace
