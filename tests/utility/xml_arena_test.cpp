#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "utility/xml_arena.h"

namespace
{

bool word_aligned(const void* at)
{
    return reinterpret_cast<std::uintptr_t>(at) % tvx::XMLArena::word_size == 0;
}

// Room filled before it is taken: the bytes kept are those written, the
// room starts at a word whatever was taken before it, and what is taken
// after it in whole words (as the cache reader takes its nodes) follows it
// without overlapping it, in the same block or a new one.
TEST(XMLArena, RoomIsFilledThenTaken)
{
    struct Case
    {
        const char* name;
        std::size_t taken_before; // bytes taken at alignment 1 first
        std::size_t room;
        std::size_t kept;
        std::size_t words_after; // then one allocate_words of this size
    };
    const Case cases[] = {
        {"fresh arena", 0, 100, 37, 64},
        {"after an odd allocation", 3, 100, 37, 64},
        {"nothing kept", 5, 40, 0, 8},
        {"room larger than a block", 1, 3u << 20, 3u << 20, 80},
        {"block nearly used up", (16u << 10) - 20, 64, 64, 24},
        {"words after that need a new block", 0, 1000, 1000, 1u << 20},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        tvx::XMLArena arena;
        if (c.taken_before != 0)
            arena.allocate(c.taken_before, 1);
        char* const room = arena.room(c.room);
        ASSERT_TRUE(word_aligned(room));
        std::string written(c.room, '\0');
        for (std::size_t i = 0; i < c.room; ++i)
            written[i] = static_cast<char>('a' + i % 26);
        std::memcpy(room, written.data(), c.room);

        const std::size_t kept_words = (c.kept + tvx::XMLArena::word_size - 1) & ~(tvx::XMLArena::word_size - 1);
        EXPECT_EQ(arena.allocate(kept_words, 1), room);
        char* const after = static_cast<char*>(arena.allocate_words(c.words_after));
        EXPECT_TRUE(word_aligned(after));
        EXPECT_TRUE(after >= room + kept_words || after + c.words_after <= room);
        std::memset(after, 'Z', c.words_after);
        EXPECT_EQ(std::string(room, c.kept), written.substr(0, c.kept));
        // The next words follow at once while the block has room.
        char* const next = static_cast<char*>(arena.allocate_words(8));
        EXPECT_TRUE(word_aligned(next));
        EXPECT_EQ(std::string(room, c.kept), written.substr(0, c.kept));
    }
}

} // namespace
