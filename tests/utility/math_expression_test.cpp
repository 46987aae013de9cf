/*
 * Drives the expression compiler and evaluator from text to value. Compiling turns a text into a
 * program of stack items, or into a bare constant when the text can be folded, and evaluation runs
 * the items against the current variable values. The fixture's helpers hide that difference and
 * turn compile errors into text, so that most cases are simple tables. Other tests look into the
 * program items, draw random numbers and register functions that work on the evaluation stack.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <string>

#include "platform/system/crt_random.h"
#include "utility/error_with_c_stack.h"
#include "utility/math_expression.h"

using tvx::MathExpression;

using tvx::Vector3;

namespace
{

struct Case
{
    const char* text;
    Vector3 expected;
};

class MathExpressionTest : public ::testing::Test
{
protected:
    MathExpression expr;
    MathExpression::Program program;

    // Gives the value whether or not the text was folded: a folded program has no items and
    // carries its result in constant. The program is reset first because an empty text leaves the
    // old constant in place, so "" would otherwise show the previous case's value.
    Vector3 value_of(const std::string& text)
    {
        program = {};
        expr.compile(text, "test.xml", 7, program);
        return program.items.empty() ? program.constant : expr.evaluate_vector3(program);
    }

    // Compiles a text that should fail and returns the message, or "no error" when nothing was
    // thrown. It also checks that a failed compile leaves no items behind. The file and line given
    // here appear at the front of each message.
    std::string error_of(const std::string& text)
    {
        try {
            program = {};
            expr.compile(text, "effects\\fire.xml", 12, program);
        } catch (const tvx::ErrorWithCStack& e) {
            EXPECT_TRUE(program.items.empty());
            return e.what();
        }
        return "no error";
    }
};

// NaN and infinity need their own paths. NaN equals nothing, itself included, and the difference
// of two equal infinities is NaN, so EXPECT_NEAR would fail on both. Only expected.x selects the
// path, and for NaN only x is checked.
void expect_vector(const Vector3& actual, const Vector3& expected, const char* text)
{
    if (std::isnan(expected.x)) {
        EXPECT_TRUE(std::isnan(actual.x)) << text;
        return;
    }
    if (std::isinf(expected.x)) {
        EXPECT_EQ(actual, expected) << text;
        return;
    }
    EXPECT_NEAR(actual.x, expected.x, 1e-6f) << text;
    EXPECT_NEAR(actual.y, expected.y, 1e-6f) << text;
    EXPECT_NEAR(actual.z, expected.z, 1e-6f) << text;
}

} // namespace

TEST_F(MathExpressionTest, OperatorsAndFunctions)
{
    const float nan = std::nanf("");
    // A scalar result fills all three components, so "1 + 2 * 3" is expected as {7, 7, 7}.
    // Functions also take an operand without parentheses: "y Y" reads the second component of the
    // unit vector Y and gives 1. Comparisons and logic yield 1 or 0, and NaN counts as true in "(0
    // / 0) and 1". test picks its second argument when the first is not zero, otherwise its third.
    // Scanning "1.2.3" gives 1.2.
    const Case cases[] = {
        {"1 + 2 * 3", {7, 7, 7}},
        {"2 - 3 - 4", {-5, -5, -5}},
        {"-2 * 3", {-6, -6, -6}},
        {"- (1 + 2)", {-3, -3, -3}},
        {"+5", {5, 5, 5}},
        {"2*-3", {-6, -6, -6}},
        {"(1 + 2) * 3", {9, 9, 9}},
        {"8 / 2 / 2", {2, 2, 2}},
        {"vector(1, 2, 3)", {1, 2, 3}},
        {"vector(1, 2, 3) * vector(2, 3, 4)", {2, 6, 12}},
        {"x(vector(1, 2, 3) * 2)", {2, 2, 2}},
        {"y Y", {1, 1, 1}},
        {"z(vector(1,2,3))", {3, 3, 3}},
        {"X + Y * 2 + Z * 3", {1, 2, 3}},
        {"normal(vector(0, 0, 0))", {0, 0, 0}},
        {"dir(vector(3, 0, 4))", {0.6f, 0, 0.8f}},
        {"length(X + Y)", {1.4142135f, 1.4142135f, 1.4142135f}},
        {"len(vector(3, 4, 0))", {5, 5, 5}},
        {"dot(vector(1, 2, 3), vector(4, 5, 6))", {32, 32, 32}},
        {"cross(X, Y)", {0, 0, 1}},
        {"abs(-4)", {4, 4, 4}},
        {"sin(0) + cos(0)", {1, 1, 1}},
        {"test(0, 5, 7)", {7, 7, 7}},
        {"test(2, 5, 7)", {5, 5, 5}},
        {"1 < 2 && 3 > 4", {0, 0, 0}},
        {"1 < 2 and 3 >= 3", {1, 1, 1}},
        {"0 or 0", {0, 0, 0}},
        {"0 || 2", {1, 1, 1}},
        {"not 0", {1, 1, 1}},
        {"!3", {0, 0, 0}},
        {"2 == 2", {1, 1, 1}},
        {"2 != 2", {0, 0, 0}},
        {"2 <> 3", {1, 1, 1}},
        {"2 <= 1", {0, 0, 0}},
        {"clamp(0.5, 0, 1)", {0.5f, 0.5f, 0.5f}},
        {"clamp(2, 0, 1)", {1, 1, 1}},
        {"clamp(-5, 0, 1)", {-5, -5, -5}},
        {"clamp(2, 3, 1)", {3, 3, 3}},
        {"1.5e-2", {0.015f, 0.015f, 0.015f}},
        {"2E+1", {20, 20, 20}},
        {"1.2.3", {1.2f, 1.2f, 1.2f}},
        {"0 / 0", {nan, nan, nan}},
        {"(0 / 0) == (0 / 0)", {0, 0, 0}},
        {"(0 / 0) != 1", {1, 1, 1}},
        {"(0 / 0) and 1", {1, 1, 1}},
        {"1e400", {INFINITY, INFINITY, INFINITY}},
        {"", {0, 0, 0}},
        {"()", {0, 0, 0}},
    };
    for (const Case& c : cases)
        expect_vector(value_of(c.text), c.expected, c.text);
}

TEST_F(MathExpressionTest, PiKeepsItsDataValue)
{
    const Vector3 pi = value_of("pi");
    // Comparing the bits pins the constant exactly; a value that is merely close to it would fail.
    EXPECT_EQ(std::bit_cast<std::uint32_t>(pi.x), 0x404956DCu);
    EXPECT_EQ(pi.x, 3.1459265f);
    EXPECT_EQ(pi.z, pi.x);
}

TEST_F(MathExpressionTest, ConstantTextsFoldAndVariablesDoNot)
{
    expr.compile("1 + 2 * 3", "f", 1, program);
    EXPECT_TRUE(program.items.empty());
    EXPECT_EQ(program.constant, (Vector3{7, 7, 7}));

    const int speed = expr.define_variable("speed", 1.0f);
    EXPECT_EQ(expr.find_variable("speed"), speed);
    // pi is a predefined value at index 0, so 0 is a valid result and only -1 means not found.
    EXPECT_EQ(expr.find_variable("pi"), 0);
    EXPECT_EQ(expr.find_variable("nothing"), -1);
    EXPECT_FALSE(expr.is_constant(speed));
    expr.compile("speed * 2", "f", 1, program);
    // Items are in postfix order: push speed, push 2, then call the multiplication.
    ASSERT_EQ(program.items.size(), 3u);
    EXPECT_EQ(program.items[0].kind, MathExpression::ProgramItem::push_value);
    // The payload depends on the kind: push_value carries an index into values(), push_number the
    // bits of a float.
    EXPECT_EQ(program.items[0].payload, static_cast<std::uint32_t>(speed));
    EXPECT_EQ(program.items[1].kind, MathExpression::ProgramItem::push_number);
    EXPECT_EQ(std::bit_cast<float>(program.items[1].payload), 2.0f);
    EXPECT_EQ(program.items[2].kind, MathExpression::ProgramItem::call);

    // Values are read when evaluating.
    expr.values()[speed] = {1, 2, 3};
    // The scalar 2 multiplies each component: {1, 2, 3} becomes {2, 4, 6}. The same program is run
    // again below after the variable has changed, with no new compile.
    EXPECT_EQ(expr.evaluate_vector3(program), (Vector3{2, 4, 6}));
    expr.values()[speed] = {5, 5, 5};
    EXPECT_EQ(expr.evaluate_float(program), 10.0f);

    // Defining more values later does not disturb compiled programs.
    for (int i = 0; i < 100; ++i)
        expr.define_variable("v" + std::to_string(i), static_cast<float>(i));
    EXPECT_EQ(expr.evaluate_float(program), 10.0f);

    // An empty text keeps the program's constant.
    MathExpression::Program keep;
    keep.constant = {4, 4, 4};
    expr.compile("", "f", 1, keep);
    EXPECT_TRUE(keep.items.empty());
    EXPECT_EQ(keep.constant, (Vector3{4, 4, 4}));
}

TEST_F(MathExpressionTest, ScannerPrefersTwoCharacterNamesAndValuesOverFunctions)
{
    const int a = expr.define_variable("a", 1.0f);
    const int b = expr.define_variable("b", 2.0f);
    expr.compile("a<=b", "f", 1, program);
    // Three items show that "<=" was taken as one operator between a and b. Since 1 <= 2, the
    // result is 1.
    ASSERT_EQ(program.items.size(), 3u);
    EXPECT_EQ(program.items[0].payload, static_cast<std::uint32_t>(a));
    EXPECT_EQ(program.items[1].payload, static_cast<std::uint32_t>(b));
    EXPECT_EQ(expr.evaluate_float(program), 1.0f);

    // A value hides a function of the same name.
    expr.define_variable("len", 9.0f);
    EXPECT_EQ(value_of("len + 1").x, 10.0f);
}

TEST_F(MathExpressionTest, RandomNumbersAreNeverFolded)
{
    // The product is zero for any finite draw, yet the items must stay, since folding would take
    // away the draw made at each evaluation.
    expr.compile("rnd * 0", "f", 1, program);
    EXPECT_FALSE(program.items.empty());
    // Seeding comes before the compile on purpose: were compiling to use up a draw, the first
    // evaluation would see 18467 instead of 41. Each evaluation then takes one further draw and
    // scales it by about 1/32767.
    plat::crt_srand(1);
    expr.compile("rnd", "f", 1, program);
    const float first = expr.evaluate_float(program);
    EXPECT_EQ(first, 41 * 3.0518509e-5f);
    const float second = expr.evaluate_float(program);
    EXPECT_EQ(second, 18467 * 3.0518509e-5f);
}

TEST_F(MathExpressionTest, OwnerFunctions)
{
    // A four-argument weight curve, as owners register it.
    auto range = [](MathExpression::Stack& s) {
        // Arguments come off the stack last first, so fade is popped before hi, lo and x. Separate
        // declarators in one declaration are evaluated from left to right, which makes this order
        // reliable.
        const float fade = s.pop().x, hi = s.pop().x, lo = s.pop().x, x = s.pop().x;
        float r = 1.0f;
        // The weight is 1 between lo and hi and falls linearly to 0 over the distance fade on both
        // sides. For range(0.5, 1, 2, 1) it is 1 - (1 - 0.5) / 1 = 0.5.
        if (x < lo)
            r = 1.0f - (lo - x) / fade;
        else if (x >= hi)
            r = 1.0f - (x - hi) / fade;
        r = std::max(r, 0.0f);
        s.push({r, r, r});
    };
    // The final 4 is the argument count. With it, a call with too few operands is refused while
    // compiling, as the range(1, 2) case shows.
    expr.define_function("range", range, 17, false, 4);
    EXPECT_EQ(value_of("range(0.5, 1, 2, 1)").x, 0.5f);
    EXPECT_EQ(value_of("range(1.5, 1, 2, 1)").x, 1.0f);
    EXPECT_EQ(error_of("range(1, 2)"), "effects\\fire.xml (12): Missing operand for range in expression \"range(1, 2)\"");

    // A function registered without its argument count cannot read below
    // the stack at evaluation time: missing operands read as zero
    // (fade 3, x = lo = hi = 0 gives 1).
    expr.define_function("greedy", range, 17, false);
    // A variable operand keeps the program from being folded, so the short stack is met during
    // evaluation.
    expr.define_variable("v", 3.0f);
    expr.compile("greedy v", "f", 1, program);
    EXPECT_EQ(expr.evaluate_float(program), 1.0f);
}

TEST_F(MathExpressionTest, ErrorsNameTheFileAndLine)
{
    // Names are case sensitive, so PI is unknown although pi exists. Messages use the operator's
    // inner name: unary minus shows as "u-" and "not" as "!", while "u" alone is no name. A number
    // must begin with a digit, so ".5" fails at the dot.
    struct ErrorCase
    {
        const char* text;
        const char* message;
    } cases[] = {
        {"speedy * 2", "effects\\fire.xml (12): Unknown identifier speedy in expression \"speedy * 2\""},
        {"1 + .5", "effects\\fire.xml (12): Unknown identifier . in expression \"1 + .5\""},
        {"2 # 3", "effects\\fire.xml (12): Unknown identifier # in expression \"2 # 3\""},
        {"PI", "effects\\fire.xml (12): Unknown identifier PI in expression \"PI\""},
        {"--1", "effects\\fire.xml (12): Missing operand for u- in expression \"--1\""},
        {"1 +", "effects\\fire.xml (12): Missing operand for + in expression \"1 +\""},
        {"vector(1, 2)", "effects\\fire.xml (12): Missing operand for vector in expression \"vector(1, 2)\""},
        {"1; 2", "effects\\fire.xml (12): Expression has no value in expression \"1; 2\""},
        {"(1;2) + 3", "effects\\fire.xml (12): Missing operand for + in expression \"(1;2) + 3\""},
        {"sin", "effects\\fire.xml (12): Missing operand for sin in expression \"sin\""},
        {"not -1", "effects\\fire.xml (12): Missing operand for ! in expression \"not -1\""},
        {"u", "effects\\fire.xml (12): Unknown identifier u in expression \"u\""},
    };
    for (const ErrorCase& c : cases)
        EXPECT_EQ(error_of(c.text), c.message) << c.text;
}

TEST_F(MathExpressionTest, EvaluatingAnEmptyProgramGivesZero)
{
    MathExpression::Program empty;
    EXPECT_EQ(expr.evaluate_vector3(empty), Vector3{});
}
