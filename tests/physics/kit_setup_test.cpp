/*
 * Checks the kit's services first on local objects, then through the shared system that holds
 * them. The memory tests follow a stack block from request to release, where it becomes the cached
 * spare that a later request may take over. The stream and error tests pin down what callers get
 * back for unsupported kinds, unopenable files and repeated sources. The last test runs init,
 * error handling setup and shutdown in that order, twice, on the one object behind
 * kit_base_system().
 */
#include "physics/kit_setup.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

namespace {

using tvx::hkDebugMemory;

// Counted in spare_block_size but not in stack_bytes_left, so the two sizes of one block differ by
// this amount.
constexpr std::int32_t kKitStackHeaderBytes = hkDebugMemory::kStackHeader;

// Reads the 32-bit word that ends right where the allocation begins. The pointer must come from an
// allocation that stores this word, otherwise the read lands outside the block. memcpy keeps the
// read free of aliasing and alignment assumptions.
std::uint32_t kit_test_distance_word(void* p)
{
    std::uint32_t d = 0;
    std::memcpy(&d, static_cast<std::uint8_t*>(p) - 4, 4);
    return d;
}

TEST(KitMemory, StackBlocksAreAtLeastTheMinimumAndExactAbove)
{
    struct Case
    {
        std::int32_t request;
        std::int32_t data_bytes;
    };
    // A request of 1 gets 32768 data bytes and leaves 32767; 32768 and 32769 are met exactly and
    // leave 0.
    for (const Case c : {Case{1, 32768}, Case{32768, 32768}, Case{32769, 32769}}) {
        hkDebugMemory memory;
        void* start = memory.new_stack_block(c.request);
        EXPECT_EQ(memory.stack_bytes_left, c.data_bytes - c.request) << c.request;
        EXPECT_EQ(memory.stack_top, static_cast<std::uint8_t*>(start) + c.request);
        memory.release_stack_block(start, c.request);
        // Nothing else was taken: the spare's size is the whole block.
        EXPECT_EQ(memory.spare_block_size, c.data_bytes + kKitStackHeaderBytes) << c.request;
    }
}

TEST(KitMemory, SpareBlockIsReusedWhenLargeEnoughAndKeptOtherwise)
{
    hkDebugMemory memory;
    void* first = memory.new_stack_block(100);
    memory.release_stack_block(first, 100);
    std::uint8_t* spare = memory.spare_block;
    ASSERT_NE(spare, nullptr);
    EXPECT_EQ(memory.spare_block_size, 32768 + kKitStackHeaderBytes);

    // Up to 32768 bytes reuse the spare and leave no spare.
    memory.new_stack_block(32768);
    EXPECT_EQ(memory.current_block, spare);
    EXPECT_EQ(memory.spare_block, nullptr);
    // The start is null here, yet the block in use still becomes the spare: the release does not
    // depend on that argument to find it.
    memory.release_stack_block(nullptr, 32768);
    EXPECT_EQ(memory.spare_block, spare);

    // 40000 bytes need a new block; the small spare stays cached.
    memory.new_stack_block(40000);
    // The spare is still allocated at this point, so a new block cannot share its address.
    EXPECT_NE(memory.current_block, spare);
    EXPECT_EQ(memory.spare_block, spare);
    // Releasing frees the older spare and keeps the bigger block.
    std::uint8_t* big = memory.current_block;
    memory.release_stack_block(nullptr, 40000);
    EXPECT_EQ(memory.spare_block, big);
    EXPECT_EQ(memory.spare_block_size, 40000 + kKitStackHeaderBytes);
}

TEST(KitMemory, ReleasingRestoresTheStackFieldsOfBeforeTheBlock)
{
    hkDebugMemory memory;
    // What a memory without blocks holds here; releasing the outermost block must hand the same
    // value back.
    std::uint8_t* const no_block = memory.current_data_start;
    void* outer = memory.new_stack_block(10);
    // Stands in for 5 bytes pushed on the stack: top and bytes left move together, so left goes
    // from 32758 to 32753, and the inner block's release must bring back exactly these values.
    memory.stack_top += 5;
    memory.stack_bytes_left -= 5;
    std::uint8_t* top = memory.stack_top;
    const std::int32_t left = memory.stack_bytes_left;
    void* inner = memory.new_stack_block(50000);
    EXPECT_NE(inner, outer);
    EXPECT_EQ(memory.release_stack_block(inner, 50000), outer);
    EXPECT_EQ(memory.stack_top, top);
    EXPECT_EQ(memory.stack_bytes_left, left);
    EXPECT_EQ(memory.release_stack_block(outer, 10), no_block);
    EXPECT_EQ(memory.current_block, nullptr);
}

TEST(KitMemory, AllocationsAreAlignedAndCarryTheirDistance)
{
    hkDebugMemory memory;
    // Sizes run from 24 to 31, and each chunk is freed with the size it was allocated with.
    for (int round = 0; round < 8; ++round) {
        void* chunk = memory.allocate_chunk(24 + round, 18);
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(chunk) % 16, 0u);
        // The distance word itself takes 4 bytes in front of the data, so no smaller distance is
        // possible.
        EXPECT_GE(kit_test_distance_word(chunk), 4u);
        EXPECT_LE(kit_test_distance_word(chunk), 16u);
        memory.free_chunk(chunk, 24 + round, 18);
        void* wide = memory.allocate_aligned(64, 100, 0);
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(wide) % 64, 0u);
        EXPECT_GE(kit_test_distance_word(wide), 4u);
        memory.free_aligned(wide);
    }
    memory.free(nullptr);
    memory.free_aligned(nullptr);
    memory.free_chunk(nullptr, 0, 0);
}

TEST(KitStreams, ConsoleStreamsOfKindsOneAndTwoTakeWhatTheyAreGiven)
{
    tvx::hkCustomStreambufFactory factory;
    struct Case
    {
        int kind;
        int count;
        int answer;
    };
    // Ten characters, the terminator and one more zero fill the array, so a count of 12 stays
    // inside it.
    const char text[12] = "hello kit!";
    for (const Case c : {Case{1, 12, 12}, Case{2, 12, 12}, Case{3, 12, 0}, Case{1, 0, 0}, Case{0, 5, 0}}) {
        tvx::hkStreambuf* stream = factory.open_console_stream(c.kind);
        EXPECT_EQ(stream->write(text, c.count), c.answer) << "kind " << c.kind << " count " << c.count;
        stream->remove_reference();
    }
}

TEST(KitStreams, UnopenableFileGivesAStreamThatIsNotUsable)
{
    tvx::hkCustomStreambufFactory factory;
    tvx::hkStreambuf* stream = factory.open_file_stream("/nonexistent-folder/kit.log", 2);
    // A failed open still yields an object, so callers must ask is_ok() rather than test for null,
    // and must still drop their reference.
    ASSERT_NE(stream, nullptr);
    EXPECT_FALSE(stream->is_ok());
    EXPECT_EQ(stream->write("x", 1), 0);
    stream->remove_reference();
}

TEST(KitErrors, SourcesAreKeptOnceAndReportsAreDropped)
{
    tvx::hkCustomError error;
    error.add_source2("b.cpp", 10);
    error.add_source2("b.cpp", 10);
    error.add_source2("a.cpp", 10);
    error.add_source2("z.cpp", 5);
    ASSERT_EQ(error.sources2.size(), 3u);
    // Ordered by line, then by file name.
    auto it = error.sources2.begin();
    EXPECT_EQ(it->second, "z.cpp");
    EXPECT_EQ((++it)->second, "a.cpp");
    error.remove_source2("missing.cpp", 1);
    EXPECT_EQ(error.sources2.size(), 3u);
    error.remove_source2("a.cpp", 10);
    EXPECT_EQ(error.sources2.size(), 2u);
    // Neither a listed nor an unlisted place changes the set when reported.
    error.report2("Error", 1, "in the set", "b.cpp", 10);
    error.report2("Error", 1, "not in the set", "c.cpp", 3);
    EXPECT_EQ(error.sources2.size(), 2u);
    EXPECT_TRUE(error.sources1.empty());
    EXPECT_TRUE(error.sources3.empty());
}

TEST(KitBaseSystem, ClearingTheWorldGivesFreshServices)
{
    tvx::init_havok();
    tvx::init_havok_error_handling();
    // This reference stays valid across shutdown, but the service pointers in it are cleared and
    // must be read again after the next init.
    tvx::KitBaseSystem& kit = tvx::kit_base_system();
    ASSERT_TRUE(kit.initialised);
    EXPECT_NE(dynamic_cast<tvx::hkCustomError*>(kit.error), nullptr);
    EXPECT_NE(dynamic_cast<tvx::hkCustomStreambufFactory*>(kit.stream_factory), nullptr);
    ASSERT_NE(kit.console, nullptr);
    EXPECT_EQ(kit.console->stream(1)->write("abc", 3), 3);
    // Leaves a spare behind as a mark on this memory; finding none after the second init shows the
    // memory is fresh, even if it were to lie at the same address.
    kit.memory->new_stack_block(16);
    kit.memory->release_stack_block(nullptr, 16);
    ASSERT_NE(kit.memory->spare_block, nullptr);
    const void* old_memory = kit.memory;

    tvx::shutdown_havok();
    EXPECT_FALSE(kit.initialised);
    EXPECT_EQ(kit.memory, nullptr);
    EXPECT_EQ(kit.error, nullptr);
    tvx::shutdown_havok(); // not initialised: nothing happens

    tvx::init_havok();
    tvx::init_havok_error_handling();
    EXPECT_EQ(kit.memory->spare_block, nullptr);
    (void)old_memory;
    tvx::shutdown_havok();
}

} // namespace
