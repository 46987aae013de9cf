/*
 * Checks that interning gives equal texts one index, reads the text back, and pins down hash
 * values and table growth. The growth test builds its own IdStringTable, so texts interned
 * elsewhere cannot shift its counts.
 */
#include "script/strings/id_string.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace tvx::script {
namespace {

TEST(IdStringTest, EmptyTextIsZeroAndEqualTextsShareAnIndex)
{
    EXPECT_EQ(idstring("").index(), 0u);
    EXPECT_EQ(idstring(), idstring(std::string()));
    EXPECT_EQ(idstring("update"), idstring(std::string("update")));
    EXPECT_NE(idstring("Update"), idstring("update"));
    EXPECT_EQ(idstring("update").str(), "update");
}

TEST(IdStringTest, HashFollowsTheTableFormula)
{
    EXPECT_EQ(IdStringTable::hash(""), 0u);
    EXPECT_EQ(IdStringTable::hash("a"), 100u);
    EXPECT_EQ(IdStringTable::hash("\xE9"), 24u);
    EXPECT_EQ(IdStringTable::hash("ab") % 1000, 51u);
    EXPECT_EQ(IdStringTable::hash("update") % 1000, 406u);
}

TEST(IdStringTest, ZeroByteEndsTheHashButNotTheComparison)
{
    // The explicit length 3 keeps the zero byte and the b; built from the bare literal, the string
    // would be just "a".
    const std::string with_zero("a\0b", 3);
    EXPECT_EQ(IdStringTable::hash(with_zero), IdStringTable::hash("a"));
    const idstring a("a");
    const idstring azb(with_zero);
    // The hashes are equal, so only comparing the whole texts can keep the two apart.
    EXPECT_NE(a, azb);
    EXPECT_EQ(azb.str(), with_zero);
}

TEST(IdStringTest, IndexGrowsAndTextSlotsGrowWithoutMovingIndices)
{
    auto table = std::make_unique<IdStringTable>();
    EXPECT_EQ(table->count(), 1);
    EXPECT_EQ(table->bucket_count(), 1000);
    EXPECT_EQ(table->capacity(), 170000);
    EXPECT_EQ(table->intern(""), 0u);

    // The empty text holds index 0, so t1 gets 1 and each tN below gets N.
    const std::string& first_text = table->text(table->intern("t1"));
    for (int i = 2; i <= 499; ++i) {
        table->intern(std::string("t").append(std::to_string(i)));
    }
    EXPECT_EQ(table->count(), 500);
    EXPECT_EQ(table->bucket_count(), 1000);
    // The 501st entry goes past half of the 1000 buckets, and the table rehashes to 1211.
    table->intern("t500");
    EXPECT_EQ(table->count(), 501);
    EXPECT_EQ(table->bucket_count(), 1211);
    EXPECT_EQ(table->find("t250"), 250);

    for (int i = 501; i < 170000; ++i) {
        table->intern(std::string("t").append(std::to_string(i)));
    }
    EXPECT_EQ(table->count(), 170000);
    EXPECT_EQ(table->capacity(), 170000);
    table->intern("one more");
    EXPECT_EQ(table->capacity(), 180000);
    EXPECT_EQ(table->find("t123456"), 123456);
    EXPECT_EQ(table->text(77), "t77");
    // The reference was taken before both growths, so stored strings must stay readable through
    // it.
    EXPECT_EQ(first_text, "t1");
    EXPECT_EQ(table->find("never"), -1);
}

} // namespace
} // namespace tvx::script
