// Feeds arbitrary text to the math-expression compiler and evaluates what
// compiles: unknown names and missing operands must be refused with an
// error, and evaluation must never read outside the value stack.
#include <cstddef>
#include <cstdint>
#include <string>

#include "utility/error_with_c_stack.h"
#include "utility/math_expression.h"

using tvx::MathExpression;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static MathExpression* expression = [] {
        auto* e = new MathExpression;
        e->define_variable("t", 0.5f);
        e->define_variable("speed", 1.0f, 2.0f, 3.0f);
        e->define_variable("d", 0.0f);
        return e;
    }();
    const std::string text(reinterpret_cast<const char*>(data), size);
    MathExpression::Program program;
    try {
        expression->compile(text, "fuzz.xml", 1, program);
    } catch (const tvx::ErrorWithCStack&) {
        return 0;
    }
    if (!program.items.empty()) {
        volatile float x = expression->evaluate_vector3(program).x;
        (void)x;
    }
    return 0;
}
