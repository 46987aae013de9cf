#include "utility/heap.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace {

#if defined(PELM_HEAP_HOOK)

TEST(HeapHook, NewAndDeleteGoThroughTheEngineHeap)
{
    const tvx::HeapAllocators& heap = tvx::heap_allocators();
    const std::int32_t slots_before = heap.slots->live_count(1);
    int* small = new int(5);
    EXPECT_EQ(tvx::heap_owner(small), heap.slots);
    EXPECT_EQ(heap.slots->live_count(1), slots_before + 1);
    delete small;
    EXPECT_EQ(heap.slots->live_count(1), slots_before);

    std::vector<double> values(10, 1.5);
    EXPECT_EQ(tvx::heap_owner(values.data()), heap.granule16);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(values.data()) % 16, 0u);

    const std::int64_t malloc_before = heap.malloc->used_bytes();
    auto* big = new char[1000];
    EXPECT_EQ(tvx::heap_owner(big), heap.malloc);
    EXPECT_GT(heap.malloc->used_bytes(), malloc_before);
    delete[] big;
    EXPECT_EQ(heap.malloc->used_bytes(), malloc_before);

    std::string text(100, 'x');
    EXPECT_EQ(tvx::heap_owner(text.data()), heap.granule16);
    auto shared = std::make_shared<long>(3);
    EXPECT_NE(tvx::heap_owner(shared.get()), heap.malloc);
}

TEST(HeapHook, AlignedAndNothrowForms)
{
    struct alignas(64) Wide
    {
        char bytes[64];
    };
    auto* wide = new Wide();
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(wide) % 64, 0u);
    EXPECT_EQ(tvx::heap_owner(wide), tvx::heap_allocators().malloc);
    delete wide;
    auto* wides = new Wide[3];
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(wides) % 64, 0u);
    delete[] wides;

    int* p = new (std::nothrow) int(1);
    ASSERT_NE(p, nullptr);
    delete p;
    char* huge = new (std::nothrow) char[std::size_t(1) << 62];
    EXPECT_EQ(huge, nullptr);
}

// delete of a complete object passes its size, which the heap checks and
// relies on: the figures come back exactly and no size is found wrong.
TEST(HeapHook, SizedDeleteFreesByTheGivenSize)
{
    struct HookFortyBytes
    {
        char bytes[40];
    };
    struct HookThreeHundredBytes
    {
        char bytes[300];
    };
    tvx::SmallHeapAllocator& g16 = *tvx::heap_allocators().granule16;
    const std::int64_t used_before = g16.used_bytes();
    const std::int64_t mismatches_before = tvx::heap_size_mismatch_count();
    auto* forty = new HookFortyBytes();
    auto* three_hundred = new HookThreeHundredBytes();
    auto* array = new HookFortyBytes[5];
    // (Asking for the owners keeps the compiler from leaving out the pairs
    // of new and delete.)
    for (const void* p : {static_cast<const void*>(forty), static_cast<const void*>(three_hundred),
                          static_cast<const void*>(array)})
        EXPECT_EQ(tvx::heap_owner(p), &g16);
    EXPECT_EQ(g16.used_bytes(), used_before + 48 + 304 + 208);
    delete forty;
    delete three_hundred;
    delete[] array;
    EXPECT_EQ(g16.used_bytes(), used_before);
    EXPECT_EQ(tvx::heap_size_mismatch_count(), mismatches_before);
    // The size reaches the heap: a wrong one is caught there, and the block
    // is still freed whole.
    void* raw = ::operator new(48);
    ::operator delete(raw, 100);
    EXPECT_EQ(tvx::heap_size_mismatch_count(), mismatches_before + 1);
    EXPECT_EQ(g16.used_bytes(), used_before);
}

#else

TEST(HeapHook, SwitchedOffInThisBuild)
{
    // The runtime's own operator new serves this build; the engine heap never
    // claims its blocks as its own small blocks.
    int* small = new int(5);
    EXPECT_EQ(tvx::heap_owner(small), tvx::heap_allocators().malloc);
    delete small;
}

#endif

} // namespace
