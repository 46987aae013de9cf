#include "application/entry_point.h"
#include "utility/error_with_c_stack.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace {

TEST(ProtectedRegion, EveryKindOfFailureIsRecordedWithTheScriptStack)
{
    auto stack = [] { return std::string("\tmain.tsf(4)\n"); };

    FailureRecord none = run_protected([] {}, stack);
    EXPECT_FALSE(none.failed);
    EXPECT_EQ(none.script_stack, "");

    FailureRecord engine = run_protected([] { throw tvx::ErrorWithCStack("engine"); }, stack);
    EXPECT_TRUE(engine.failed);
    EXPECT_EQ(engine.message, "engine");
    EXPECT_EQ(engine.c_stack, "");
    EXPECT_EQ(engine.script_stack, "\tmain.tsf(4)\n");

    // A failure with an empty message is a failure all the same.
    FailureRecord empty = run_protected([] { throw std::runtime_error(""); }, stack);
    EXPECT_TRUE(empty.failed);
    EXPECT_EQ(empty.message, "");

    // Exceptions outside the standard base are caught and named.
    FailureRecord other = run_protected([] { throw 42; }, stack);
    EXPECT_TRUE(other.failed);
    EXPECT_EQ(other.message, "Unknown exception");
    EXPECT_EQ(other.script_stack, "\tmain.tsf(4)\n");
}

} // namespace
