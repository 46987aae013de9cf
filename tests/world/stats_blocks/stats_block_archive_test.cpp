#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "script/class_number.h"
#include "script/script_polar.h"
#include "script/script_value_serializer.h"
#include "utility/data_store.h"
#include "world/stats_blocks/stats_block.h"
#include "world/stats_blocks/stats_block_archive.h"
#include "support/serializer_round_trip.h"

namespace {

using namespace tvx::script;
using Bytes = std::vector<std::uint8_t>;

class StatsBlockArchiveTest : public test_support::SerializerRoundTripTest
{
  protected:
    StatsBlockArchiveTest() { tvx::register_stats_block_kind(serializer); }
};

TEST_F(StatsBlockArchiveTest, BlocksRoundTripWithNestedBlocks)
{
    auto* block = new tvx::StatsBlock();
    block->script_owned = true;
    ScriptValue held(block);
    block->add_value(idstring("speed"), tvx::StatsBlock::type_number);
    block->add_value(idstring("name"), tvx::StatsBlock::type_string);
    block->add_value(idstring("inner"), tvx::StatsBlock::type_object);
    block->set_value(0, ScriptValue(4.0f));
    block->set_value(1, ScriptValue("unit"));
    auto* inner = new tvx::StatsBlock();
    inner->script_owned = true;
    inner->add_value(idstring("flag"), tvx::StatsBlock::type_boolean);
    inner->set_value(0, ClassBoolean::make_value(true));
    block->set_value(2, ScriptValue(inner));

    ScriptValue back = round_trip(held);
    auto* copy = value_cast<tvx::StatsBlock*>(back);
    ASSERT_NE(copy, nullptr);
    EXPECT_NE(copy, block);
    EXPECT_TRUE(copy->script_owned);
    EXPECT_TRUE(copy->layout()->finalised);
    ASSERT_EQ(copy->value_count(), 3);
    EXPECT_EQ(copy->value_name(1).str(), "name");
    EXPECT_EQ(copy->value_type(2), tvx::StatsBlock::type_object);
    EXPECT_EQ(copy->get_value(0).to_number(), 4.0f);
    EXPECT_EQ(copy->get_value(1).to_string(), "unit");
    auto* inner_copy = value_cast<tvx::StatsBlock*>(copy->get_value(2));
    ASSERT_NE(inner_copy, nullptr);
    EXPECT_TRUE(inner_copy->get_value(0).to_boolean());
}

TEST_F(StatsBlockArchiveTest, ValueWithoutAKindReadsBackAsVoid)
{
    // A block holding a polar value writes its other values and answers
    // false; the polar value reads back as void.
    auto* block = new tvx::StatsBlock();
    block->script_owned = true;
    ScriptValue held(block);
    block->add_value(idstring("a"), 0);
    block->add_value(idstring("b"), 3);
    block->add_value(idstring("c"), 1);
    block->set_value(0, ScriptValue(1.0f));
    block->set_value(1, ClassPolar::make_value({1, 0, 0}));
    block->set_value(2, ScriptValue("s"));
    EXPECT_FALSE(serializer.is_serializable(held));
    EXPECT_FALSE(write(held));
    ScriptValue back = read(bytes);
    auto* copy = value_cast<tvx::StatsBlock*>(back);
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(copy->get_value(0).to_number(), 1.0f);
    EXPECT_TRUE(copy->get_value(1).is_void());
    EXPECT_EQ(copy->get_value(2).to_string(), "s");
}

TEST_F(StatsBlockArchiveTest, BlockThatHoldsItselfIsCut)
{
    auto* block = new tvx::StatsBlock();
    block->script_owned = true;
    ScriptValue held(block);
    block->add_value(idstring("self"), 3);
    block->set_value(0, held);
    EXPECT_FALSE(serializer.is_serializable(held));
    EXPECT_FALSE(write(held));
    // The inner reference is written as a value without a kind.
    ASSERT_GE(bytes.size(), 4u);
    EXPECT_EQ(Bytes(bytes.end() - 4, bytes.end()), (Bytes{0, 0, 0, 0}));
    block->set_value(0, ScriptValue()); // break the cycle so the block can go
}

TEST_F(StatsBlockArchiveTest, BlockOverTheCountLimitWritesWhatReadsBack)
{
    // The value count is 16 bits: a block of 65537 values writes its first
    // 65535 and answers false, and the stream reads back whole rather than
    // as a block of one value followed by stray bytes.
    auto* block = new tvx::StatsBlock();
    block->script_owned = true;
    ScriptValue held(block);
    const std::int32_t total = 65537;
    for (std::int32_t i = 0; i < total; ++i) {
        block->add_value(idstring("v" + std::to_string(i)), tvx::StatsBlock::type_number);
        block->set_value(i, ScriptValue(static_cast<float>(i)));
    }
    EXPECT_FALSE(write(held));
    ScriptValue back = read(bytes);
    EXPECT_EQ(consumed, static_cast<std::int64_t>(bytes.size()));
    auto* copy = value_cast<tvx::StatsBlock*>(back);
    ASSERT_NE(copy, nullptr);
    ASSERT_EQ(copy->value_count(), 65535);
    EXPECT_EQ(copy->value_name(65534).str(), "v65534");
    EXPECT_EQ(copy->get_value(0).to_number(), 0.0f);
    EXPECT_EQ(copy->get_value(65534).to_number(), 65534.0f);
    // The block written from is untouched.
    EXPECT_EQ(block->value_count(), total);
}

TEST_F(StatsBlockArchiveTest, HostileStreamsFailCleanly)
{
    const std::uint8_t stats[] = {0xD0, 0x28, 0x53, 0x18};
    // A statistics block with a bad type code.
    Bytes bad_type(stats, stats + 4);
    bad_type.insert(bad_type.end(), {1, 0, 'a', 0, 9});
    EXPECT_THROW(read(bad_type), std::range_error);
    // A count larger than the stream.
    Bytes short_stream(stats, stats + 4);
    short_stream.insert(short_stream.end(), {0xFF, 0xFF, 'a', 0, 0});
    EXPECT_THROW(read(short_stream), std::range_error);
    // Blocks nested far deeper than any real data.
    Bytes deep;
    for (int i = 0; i < 1000; ++i) {
        deep.insert(deep.end(), stats, stats + 4);
        deep.insert(deep.end(), {1, 0, 'x', 0, 3});
    }
    EXPECT_THROW(read(deep), std::range_error);
    // Without the kind registered, a block is an unknown id: void.
    ScriptValueSerializer plain;
    tvx::Archive in("in", new tvx::ConstMemoryDataStore(stats, 4), 0, 4, false);
    EXPECT_TRUE(plain.read(in).is_void());
}

} // namespace
