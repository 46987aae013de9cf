/*
 * Tests the 64-slot mask on its own, without script values: its layout in two 32-bit words, its
 * range checks, its text form, its set operations and the parser that reads a mask from text.
 * Expected masks are built with add_slot, so the first two tests support the later ones.
 */
#include "physics/slot_mask.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using tvx::parse_slot_mask;
using tvx::SlotMask;

SlotMask slot_mask_of(std::initializer_list<int> slots)
{
    SlotMask m;
    for (int s : slots)
        m.add_slot(s);
    return m;
}

TEST(SlotMask, SlotsMapToBitsOfTheTwoWords)
{
    // These are the first and last bit of each word: slots 0 and 31 fill low, 32 and 63 fill high.
    const SlotMask m = slot_mask_of({0, 31, 32, 63});
    EXPECT_EQ(m.low, 0x80000001u);
    EXPECT_EQ(m.high, 0x80000001u);
}

TEST(SlotMask, NumbersOutsideTheSlotsChangeNothing)
{
    SlotMask m = SlotMask::all();
    // Keeping just the low six bits would turn 64 into slot 0 and 4294967295 into slot 63.
    for (long long bad : {-1LL, 64LL, 1000LL, -2147483648LL, 4294967295LL}) {
        m.remove_slot(bad);
        EXPECT_EQ(m, SlotMask::all()) << bad;
        SlotMask empty;
        empty.add_slot(bad);
        EXPECT_FALSE(empty.any()) << bad;
        EXPECT_FALSE(m.has(bad));
    }
}

TEST(SlotMask, TextFormListsSlotsInOrder)
{
    EXPECT_EQ(SlotMask().to_string(), "[]");
    EXPECT_EQ(slot_mask_of({3, 1}).to_string(), "[1 3]");
    std::string every = "[";
    for (int i = 0; i < 64; ++i)
        every += (i ? " " : "") + std::to_string(i);
    EXPECT_EQ(SlotMask::all().to_string(), every + "]");
}

TEST(SlotMask, UnionAndDifference)
{
    SlotMask m = slot_mask_of({1, 2, 3});
    m.add(slot_mask_of({40}));
    m.remove(slot_mask_of({3}));
    EXPECT_EQ(m, slot_mask_of({1, 2, 40}));
}

TEST(ParseSlotMask, Texts)
{
    struct Case
    {
        const char* text;
        SlotMask expected;
    };
    const SlotMask fallback = slot_mask_of({7});
    // Blank text yields the fallback, while a word without leading digits counts as 0 and so names
    // slot 0.
    const Case cases[] = {
        {"", fallback},
        {"   ", fallback},
        {"1  3 ", slot_mask_of({1, 3})},
        {"a", slot_mask_of({0})},
        {"12abc", slot_mask_of({12})},
        {"1\t3", slot_mask_of({1})},    // only the blank separates
        {"-1 64 5", slot_mask_of({5})}, // outside the slots: ignored
        {"99999999999999999999 2", slot_mask_of({2})},
        {"+4", slot_mask_of({4})},
    };
    for (const Case& c : cases)
        EXPECT_EQ(parse_slot_mask(c.text, fallback), c.expected) << '"' << c.text << '"';
}

} // namespace
