// The combined custom-variable facet: the first member that holds a name
// answers it, the answer's member is remembered until a member is removed,
// and a name nobody holds is asked again every time.
#include "render/custom_sp_combiner.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace {

using tvx::CustomSP;
using tvx::CustomSPCombiner;
using tvx::script::idstring;

// Holds scalar variables of its own and counts the kind questions asked.
class CombinerTestSource : public CustomSP
{
  public:
    explicit CombinerTestSource(std::map<std::string, float> values) : values_(std::move(values)) {}
    std::uint32_t variable_kind(idstring name) const override
    {
        ++asked;
        return values_.count(name.str()) ? kind_float : kind_absent;
    }
    float float_value(idstring name) const override
    {
        auto found = values_.find(name.str());
        return found == values_.end() ? -1.0f : found->second;
    }
    mutable int asked = 0;

  private:
    std::map<std::string, float> values_;
};

TEST(CustomSPCombiner, TheFirstMemberHoldingANameAnswersIt)
{
    CombinerTestSource first({{"glow", 1.0f}}), second({{"glow", 2.0f}, {"depth", 5.0f}}),
        third({{"glow", 3.0f}, {"depth", 6.0f}});
    CustomSPCombiner combiner;
    EXPECT_TRUE(combiner.is_a(0x5b95473e));
    EXPECT_TRUE(combiner.is_a(0x65956df7));
    EXPECT_EQ(combiner.type_id(), 0x5b95473eu);
    combiner.add(&first);
    combiner.add(&second);
    EXPECT_EQ(combiner.float_value(idstring("glow")), 1.0f);
    EXPECT_EQ(combiner.float_value(idstring("depth")), 5.0f);
    combiner.add(&third);
    EXPECT_EQ(combiner.float_value(idstring("glow")), 1.0f) << "a later member never wins";

    // The remembered member is asked directly: the scan happens once.
    const int asked = first.asked + second.asked;
    combiner.float_value(idstring("glow"));
    combiner.variable_kind(idstring("depth"));
    EXPECT_EQ(first.asked + second.asked, asked + 1) << "only the kind question itself reaches a member";
}

TEST(CustomSPCombiner, RemovingAMemberMovesTheLastIntoItsPlaceAndForgets)
{
    CombinerTestSource first({{"glow", 1.0f}}), second({{"glow", 2.0f}}), third({{"glow", 3.0f}});
    CustomSPCombiner combiner;
    combiner.add(&first);
    combiner.add(&second);
    combiner.add(&third);
    EXPECT_EQ(combiner.float_value(idstring("glow")), 1.0f);
    combiner.remove(&first);
    // The order is now (third, second).
    ASSERT_EQ(combiner.members().size(), 2u);
    EXPECT_EQ(combiner.members()[0], &third);
    EXPECT_EQ(combiner.float_value(idstring("glow")), 3.0f);
    combiner.remove(&first);
    EXPECT_EQ(combiner.members().size(), 2u) << "an unknown member changes nothing";
}

TEST(CustomSPCombiner, ANameNobodyHoldsIsAskedAgain)
{
    CombinerTestSource only({{"glow", 1.0f}});
    CustomSPCombiner combiner;
    combiner.add(&only);
    EXPECT_EQ(combiner.variable_kind(idstring("missing")), std::uint32_t(CustomSP::kind_absent));
    EXPECT_EQ(combiner.float_value(idstring("missing")), 0.0f);
    const int asked = only.asked;
    combiner.variable_kind(idstring("missing"));
    EXPECT_EQ(only.asked, asked + 1);
}

} // namespace
