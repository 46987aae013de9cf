#include "utility/error_with_c_stack.h"
#include "utility/heap.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <map>
#include <mutex>
#include <random>
#include <sstream>
#include <thread>
#include <vector>

namespace {

std::uintptr_t address(const void* p)
{
    return reinterpret_cast<std::uintptr_t>(p);
}

// A page source that can refuse reservations or commits.
class FailingPages : public tvx::PageAllocator
{
  public:
    bool refuse_reserve = false;
    bool refuse_commit = false;
    void* reserve(std::size_t size) override
    {
        return refuse_reserve ? nullptr : tvx::Win32PageAllocator::instance()->reserve(size);
    }
    void* commit(void* address, std::size_t size) override
    {
        return refuse_commit ? nullptr : tvx::Win32PageAllocator::instance()->commit(address, size);
    }
};

tvx::PageAllocator& pages()
{
    return *tvx::Win32PageAllocator::instance();
}

// The heap's allocator list with small reservations, for routing tests.
struct TestHeap
{
    tvx::SlotAllocator slots{4, pages(), 1 << 20};
    tvx::SmallHeapAllocator granule16{512, 16, pages(), 1 << 20};
    tvx::SmallHeapAllocator granule4{512, 4, pages(), 1 << 20};
    tvx::MallocAllocator malloc_allocator;
    tvx::AllocatorList list;
    std::vector<void*> live;

    TestHeap()
    {
        list.push_back(&malloc_allocator);
        list.push_front(&granule4);
        list.push_front(&granule16);
        list.push_front(&slots);
    }
    ~TestHeap()
    {
        for (void* p : live)
            list.free(p);
    }
    void* allocate(std::size_t size)
    {
        void* p = list.allocate(size);
        live.push_back(p);
        return p;
    }
};

TEST(Heap, AllocatorListRoutesBySize)
{
    TestHeap heap;
    for (std::size_t size = 0; size <= 600; ++size) {
        void* p = heap.allocate(size);
        tvx::Allocator* expected;
        const std::size_t rounded = (size + 3) & ~std::size_t(3);
        if (size <= 4)
            expected = &heap.slots;
        else if (size > 512)
            expected = &heap.malloc_allocator;
        else if (rounded % 16 == 0)
            expected = &heap.granule16; // 13-16, 29-32, ... 512
        else
            expected = &heap.granule4; // 5-12, 17-28, ...
        ASSERT_EQ(heap.list.owner(p), expected) << size;
        std::memset(p, 0xCD, size);
        if (expected == &heap.granule16 || expected == &heap.malloc_allocator) {
            ASSERT_EQ(address(p) % 16, 0u) << size;
        }
    }
    // Frees go back to the owners.
    for (void* p : heap.live)
        EXPECT_TRUE(heap.list.free(p));
    heap.live.clear();
    EXPECT_EQ(heap.slots.live_count(1), 0);
    EXPECT_EQ(heap.malloc_allocator.used_bytes(), 0);
    EXPECT_EQ(heap.granule16.used_bytes(), 0);
    EXPECT_EQ(heap.granule4.used_bytes(), 0);
}

TEST(Heap, ProcessHeapRoutingAndAlignment)
{
    const tvx::HeapAllocators& heap = tvx::heap_allocators();
    void* zero = tvx::heap_allocate(0);
    EXPECT_EQ(tvx::heap_owner(zero), heap.slots);
    std::vector<void*> blocks;
    for (std::size_t size = 1; size <= 1100; size += (size < 40 ? 1 : 37)) {
        void* p = tvx::heap_allocate(size);
        blocks.push_back(p);
        if (size <= 4) {
            EXPECT_EQ(tvx::heap_owner(p), heap.slots) << size;
        } else {
            // Above 4 bytes every block is 16-byte aligned: the granule-16
            // heap up to 512 bytes, malloc beyond.
            EXPECT_EQ(address(p) % 16, 0u) << size;
            EXPECT_EQ(tvx::heap_owner(p), size <= 512 ? static_cast<tvx::Allocator*>(heap.granule16)
                                                      : static_cast<tvx::Allocator*>(heap.malloc))
                << size;
        }
    }
    for (std::size_t alignment : {8, 16, 32, 64, 256, 4096}) {
        void* p = tvx::heap_allocate_aligned(24, alignment);
        EXPECT_EQ(address(p) % alignment, 0u) << alignment;
        blocks.push_back(p);
        void* tiny = tvx::heap_allocate_aligned(1, alignment);
        EXPECT_EQ(address(tiny) % alignment, 0u) << alignment;
        blocks.push_back(tiny);
    }
    for (void* p : blocks)
        tvx::heap_free(p);
    tvx::heap_free(zero);
    tvx::heap_free(nullptr); // does nothing
}

TEST(SlotAllocator, EmptiedPageIsReusedFromItsStart)
{
    tvx::SlotAllocator slots(4, pages(), 1 << 20);
    void* first = slots.allocate(4);
    EXPECT_EQ(address(first) % 4096, 16u);
    EXPECT_EQ(slots.allocate(0), static_cast<char*>(first) + 4); // 0 bytes still takes a slot
    std::vector<void*> page;
    page.push_back(first);
    page.push_back(static_cast<char*>(first) + 4);
    for (int i = 2; i < 1020; ++i)
        page.push_back(slots.allocate(3));
    // 1020 slots fill the first page; the next one starts a second page.
    void* other = slots.allocate(4);
    EXPECT_EQ(address(other) - address(first), 4096u);
    EXPECT_EQ(slots.live_count(1), 1021);

    // Releasing every slot of the first page moves it to the free-page list
    // and takes its slots off the free list.
    std::shuffle(page.begin(), page.end(), std::mt19937(1));
    for (void* p : page)
        slots.free(p);
    EXPECT_EQ(slots.free_page_count(), 1);
    EXPECT_EQ(slots.free_slot_count(1), 0u);
    EXPECT_EQ(slots.live_count(1), 1);
    EXPECT_EQ(slots.peak_count(1), 1021);

    // Emptying the second page too: the next request reuses a page from byte 16.
    slots.free(other);
    EXPECT_EQ(slots.free_page_count(), 2);
    void* again = slots.allocate(4);
    EXPECT_EQ(address(again) % 4096, 16u);
    EXPECT_EQ(slots.free_page_count(), 1);
    EXPECT_EQ(slots.committed_bytes(), 8192u);
    slots.free(again);
}

TEST(SlotAllocator, UsedUpRangeDeclinesAndTheNextAllocatorServes)
{
    tvx::SlotAllocator slots(4, pages(), 8192); // two pages
    tvx::MallocAllocator fallback;
    tvx::AllocatorList list;
    list.push_back(&fallback);
    list.push_front(&slots);
    std::vector<void*> blocks;
    for (int i = 0; i < 2040; ++i)
        blocks.push_back(list.allocate(4));
    EXPECT_EQ(list.owner(blocks.back()), &slots);
    EXPECT_EQ(slots.allocate(4), nullptr);
    void* spill = list.allocate(4);
    EXPECT_EQ(list.owner(spill), &fallback);
    EXPECT_EQ(slots.committed_bytes(), 8192u);
    list.free(spill);
    for (void* p : blocks)
        list.free(p);
}

TEST(SmallHeapAllocator, CarvingAndMerging)
{
    tvx::SmallHeapAllocator heap(512, 16, pages(), 1 << 20);
    EXPECT_EQ(heap.bitmap_bytes(), 64);
    char* a = static_cast<char*>(heap.allocate(16));
    // A new page is one 4032-byte block; 16 bytes are carved from its start.
    EXPECT_EQ(address(a) % 4096, 64u);
    EXPECT_EQ(heap.large_block_sizes(), std::vector<std::size_t>{4016});
    char* b = static_cast<char*>(heap.allocate(32));
    char* c = static_cast<char*>(heap.allocate(16));
    EXPECT_EQ(b, a + 16);
    EXPECT_EQ(c, b + 32);
    EXPECT_EQ(heap.block_size(b), 32u);
    EXPECT_EQ(heap.used_bytes(), 64);

    heap.free(a); // no free neighbour
    EXPECT_EQ(heap.free_count(1), 1);
    heap.free(c); // merges with the rest of the page
    EXPECT_EQ(heap.large_block_sizes(), std::vector<std::size_t>{4032 - 48});
    heap.free(b); // between two free blocks: all of them become one
    EXPECT_EQ(heap.large_block_sizes(), std::vector<std::size_t>{4032});
    EXPECT_EQ(heap.free_count(1), 0);
    EXPECT_EQ(heap.free_count(2), 0);
    EXPECT_EQ(heap.used_bytes(), 0);
    EXPECT_EQ(heap.peak_used_bytes(), 64);
    EXPECT_EQ(heap.committed_bytes(), 4096u);
}

TEST(SmallHeapAllocator, SplitsALargerClassAndFreesAtThePageEnd)
{
    tvx::SmallHeapAllocator heap(512, 16, pages(), 1 << 20);
    std::vector<void*> big;
    for (int i = 0; i < 7; ++i)
        big.push_back(heap.allocate(512));
    // 4032 - 7 * 512 = 448 bytes remain, on the list of their size.
    EXPECT_TRUE(heap.large_block_sizes().empty());
    EXPECT_EQ(heap.free_count(28), 1);
    char* last = static_cast<char*>(heap.allocate(96)); // split of the 448 block
    EXPECT_EQ(heap.free_count(22), 1);                  // 352 bytes left
    EXPECT_EQ(heap.free_count(28), 0);
    char* tail = static_cast<char*>(heap.allocate(352));
    EXPECT_EQ(address(tail + 352) % 4096, 0u); // ends at the page end
    heap.free(tail);                           // no block after it to merge with
    EXPECT_EQ(heap.free_count(22), 1);
    heap.free(last); // merges with the free tail
    EXPECT_EQ(heap.free_count(22), 0);
    EXPECT_EQ(heap.free_count(28), 1);
    for (void* p : big)
        heap.free(p);
    EXPECT_EQ(heap.large_block_sizes(), std::vector<std::size_t>{4032});
}

// A cache's refill: blocks side by side cut from one larger block, each a
// block of its own to the heap; when only a new page would give such a run,
// free blocks of the size are taken one by one instead.
TEST(SmallHeapAllocator, TakeBlocksCutsARunAndFallsBackToFreeBlocks)
{
    tvx::SmallHeapAllocator heap(512, 16, pages(), 1 << 20);
    void* run[8];
    ASSERT_EQ(heap.take_blocks(48, 8, run), 8);
    for (int i = 0; i < 8; ++i) {
        EXPECT_EQ(address(run[i]), address(run[0]) + 48u * static_cast<unsigned>(i));
        EXPECT_EQ(heap.block_size(run[i]), 48u);
    }
    // Taken blocks are no one's yet: not counted as used, but not free.
    EXPECT_EQ(heap.used_bytes(), 0);
    EXPECT_EQ(heap.free_count(3), 0);
    // Back one by one, they merge into the page again.
    for (void* p : run)
        heap.give_back_block(p);
    EXPECT_EQ(heap.large_block_sizes(), std::vector<std::size_t>{4032});

    // Fill the page with seven 512-byte blocks and seven of 64 bytes (the
    // last 448 bytes), then free blocks of 64 bytes that cannot merge: a run
    // would need a new page, so the free blocks come first.
    std::vector<void*> fill;
    for (int i = 0; i < 7; ++i)
        fill.push_back(heap.allocate(512));
    std::vector<char*> pieces;
    for (int i = 0; i < 7; ++i)
        pieces.push_back(static_cast<char*>(heap.allocate(64)));
    EXPECT_EQ(heap.committed_bytes(), 4096u);
    heap.free(pieces[0]);
    heap.free(pieces[2]);
    heap.free(pieces[4]);
    EXPECT_EQ(heap.free_count(4), 3);
    void* reused[3];
    EXPECT_EQ(heap.take_blocks(64, 3, reused), 3);
    EXPECT_EQ(heap.committed_bytes(), 4096u);
    EXPECT_EQ(heap.free_count(4), 0);
    for (void* p : reused)
        heap.give_back_block(p);
    for (char* p : {pieces[1], pieces[3], pieces[5], pieces[6]})
        heap.free(p);
    for (void* p : fill)
        heap.free(p);
    EXPECT_EQ(heap.large_block_sizes(), std::vector<std::size_t>{4032});
    EXPECT_EQ(heap.used_bytes(), 0);
}

// A page of its own for a cache, for sizes across the classes: the whole
// page cut into blocks of the size from its first block on, each in use in
// the bitmap yet not counted as used; the piece left at the page's end is a
// free block of the heap. The page's class settles the size of its blocks
// (and of no other size, nor of the piece at the end) while any of them is
// out of the heap: blocks that come back keep their places and sizes, wait
// on their class's own list (free blocks of the class, taken again as they
// are) and merge with nothing; once all are back the page is one free block
// again (with the piece at its end) and its class 0.
struct PageCase
{
    std::size_t size;
    std::size_t rest; // bytes left at the page's end
};

class TakePage : public ::testing::TestWithParam<PageCase>
{
};

TEST_P(TakePage, CutsAWholePageIntoBlocksOfOneClass)
{
    const std::size_t size = GetParam().size;
    const std::size_t rest = GetParam().rest;
    const auto size_class = static_cast<std::int32_t>(size / 16);
    tvx::SmallHeapAllocator heap(512, 16, pages(), 1 << 20);
    char* first = nullptr;
    const std::int32_t n = heap.take_page(size, first);
    ASSERT_EQ(static_cast<std::size_t>(n), 4032 / size);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(address(first) % 4096, 64u);
    EXPECT_EQ(heap.committed_bytes(), 4096u);
    EXPECT_EQ(heap.allocated_count(size_class), n);
    EXPECT_EQ(heap.used_bytes(), 0);
    EXPECT_EQ(heap.page_class(first), size_class);
    const std::size_t base = address(heap.range_base());
    for (std::int32_t i = 0; i < n; ++i) {
        char* block = first + std::size_t(i) * size;
        EXPECT_EQ(heap.block_size(block), size) << i;
        EXPECT_TRUE(heap.is_block_of_size(block, size)) << i;
        const std::size_t offset = address(block) - base;
        EXPECT_TRUE(
            tvx::SmallHeapAllocator::holds_block_in_page_of_class<16>(heap.page_classes(), offset, size));
        EXPECT_FALSE(tvx::SmallHeapAllocator::holds_block_in_page_of_class<16>(heap.page_classes(), offset,
                                                                               size + 16));
        if (size > 16) {
            EXPECT_FALSE(tvx::SmallHeapAllocator::holds_block_in_page_of_class<16>(heap.page_classes(),
                                                                                   offset, size - 16));
        }
    }
    char* end_piece = first + std::size_t(n) * size;
    if (rest != 0) {
        EXPECT_EQ(heap.free_count(static_cast<std::int32_t>(rest / 16)), 1);
        EXPECT_EQ(heap.block_size(end_piece), rest);
        // A block of the page's class from the piece's place would pass the
        // page's end: the class does not settle it.
        EXPECT_FALSE(tvx::SmallHeapAllocator::holds_block_in_page_of_class<16>(
            heap.page_classes(), address(end_piece) - base, size));
        // Handed out and released, the piece leaves the page's class alone.
        void* piece = heap.allocate(rest);
        EXPECT_EQ(piece, end_piece);
        heap.free(piece);
        EXPECT_EQ(heap.page_class(first), size_class);
    }
    // The class's own list now empty and no whole page free: a second call
    // takes a new page.
    char* second = nullptr;
    EXPECT_EQ(heap.take_page(size, second), n);
    EXPECT_EQ(address(second), address(first) + 4096);
    for (std::int32_t i = 0; i < n; ++i) {
        EXPECT_EQ(heap.page_class(second), size_class) << i;
        heap.give_back_block(second + std::size_t(i) * size);
    }
    EXPECT_EQ(heap.page_class(second), 0);
    EXPECT_EQ(heap.free_count(size_class), 0);
    // Blocks back, the rest out: the class still answers for every block of
    // the page, the blocks back are free blocks of the class and nothing
    // else, and they are taken again as they are (newest first).
    heap.give_back_block(first);
    heap.give_back_block(first + size);
    EXPECT_EQ(heap.page_class(first), size_class);
    EXPECT_EQ(heap.free_count(size_class), 2);
    EXPECT_EQ(heap.allocated_count(size_class), n - 2);
    for (std::int32_t i = 0; i < n; ++i) {
        EXPECT_EQ(heap.block_size(first + std::size_t(i) * size), size) << i;
        EXPECT_TRUE(tvx::SmallHeapAllocator::holds_block_in_page_of_class<16>(
            heap.page_classes(), address(first + std::size_t(i) * size) - base, size))
            << i;
    }
    void* again[4] = {};
    EXPECT_EQ(heap.take_listed_blocks(size, 4, again), 0);
    EXPECT_EQ(heap.take_classed_blocks(size + 16 <= 512 ? size + 16 : size - 16, 4, again), 0);
    EXPECT_EQ(heap.take_classed_blocks(size, 4, again), 2);
    EXPECT_EQ(again[0], first + size);
    EXPECT_EQ(heap.free_count(size_class), 0);
    EXPECT_EQ(heap.allocated_count(size_class), n);
    // A smaller request neither splits them nor finds them.
    if (rest == 0) {
        heap.give_back_block(first);
        void* small = heap.allocate(16);
        EXPECT_TRUE(address(small) < address(first) || address(small) >= address(first) + 4096);
        heap.free(small);
    } else {
        heap.give_back_block(first);
    }
    EXPECT_EQ(heap.page_class(first), size_class);
    heap.give_back_block(first + size);
    for (std::int32_t i = 2; i < n; ++i) {
        EXPECT_EQ(heap.page_class(first), size_class) << i;
        heap.give_back_block(first + std::size_t(i) * size);
    }
    EXPECT_EQ(heap.page_class(first), 0);
    EXPECT_EQ(heap.allocated_count(size_class), 0);
    EXPECT_EQ(heap.free_count(size_class), 0);
    EXPECT_EQ(heap.large_block_sizes(), (std::vector<std::size_t>{4032, 4032}));
    EXPECT_EQ(heap.used_bytes(), 0);
    // Cut up again, for another class.
    const std::size_t other = size == 16 ? 32 : 16;
    EXPECT_EQ(heap.take_page(other, second), static_cast<std::int32_t>(4032 / other));
    EXPECT_EQ(heap.page_class(second), static_cast<std::int32_t>(other / 16));
    EXPECT_EQ(heap.block_size(second), other);
}

INSTANTIATE_TEST_SUITE_P(SmallHeapAllocator, TakePage,
                         ::testing::Values(PageCase{16, 0}, PageCase{48, 0}, PageCase{112, 0},
                                           PageCase{304, 80}, PageCase{400, 32}, PageCase{512, 448}));

// Where the blocks for a cache come from: free blocks of the class from its
// own list alone; a page of its own: a new page when the large-block list
// holds only a piece of a page; nothing while a free block of the class
// waits on its list (it is taken first); a whole free page found behind a
// piece at the list's head; and nothing when the list holds many pieces and
// no whole page, so that a heap full of pieces is carved rather than grown.
TEST(SmallHeapAllocator, TakePageTakesWholeFreePages)
{
    tvx::SmallHeapAllocator heap(512, 16, pages(), 1 << 22);
    const std::uintptr_t base = address(heap.range_base());
    char* first = nullptr;
    void* a = heap.allocate(64);
    void* b = heap.allocate(64);
    EXPECT_EQ(heap.take_page(32, first), 4032 / 32);
    EXPECT_EQ(address(first), base + 4096 + 64);
    EXPECT_EQ(heap.large_block_sizes(), std::vector<std::size_t>{4032 - 128});
    char* second_page = first;
    heap.free(a);
    EXPECT_EQ(heap.take_page(64, first), 0);
    EXPECT_EQ(heap.allocated_count(4), 1);
    void* listed[8];
    EXPECT_EQ(heap.take_listed_blocks(64, 8, listed), 1);
    EXPECT_EQ(listed[0], a);
    EXPECT_EQ(heap.take_listed_blocks(64, 8, listed), 0);
    EXPECT_EQ(heap.take_listed_blocks(24, 8, listed), 0);
    heap.give_back_block(a);
    heap.free(b); // the first page is whole again
    // Forty blocks of the second page back: they wait on their class's
    // list, the page keeps its class, and no page is taken for the class
    // while they wait.
    for (int i = 0; i < 40; ++i)
        heap.give_back_block(second_page + 32 * i);
    EXPECT_EQ(heap.large_block_sizes(), std::vector<std::size_t>{4032});
    EXPECT_EQ(heap.page_class(second_page), 2);
    EXPECT_EQ(heap.free_count(2), 40);
    EXPECT_EQ(heap.take_page(32, first), 0);
    EXPECT_EQ(heap.take_page(32, first, 40 * 32 + 1), 4032 / 32);
    EXPECT_EQ(heap.page_class(first), 2);
    for (int i = 0; i < 4032 / 32; ++i)
        heap.give_back_block(first + 32 * i);
    EXPECT_EQ(heap.large_block_sizes(), std::vector<std::size_t>{4032});
    // The rest back: the second page is whole again, at the list's head.
    for (int i = 40; i < 4032 / 32; ++i)
        heap.give_back_block(second_page + 32 * i);
    EXPECT_EQ(heap.page_class(second_page), 0);
    EXPECT_EQ(heap.free_count(2), 0);
    EXPECT_EQ(heap.large_block_sizes(), (std::vector<std::size_t>{4032, 4032}));
    // A piece of it heads the list, the whole first page lies behind it.
    void* carved = heap.allocate(512);
    EXPECT_EQ(address(carved), base + 4096 + 64);
    EXPECT_EQ(heap.large_block_sizes(), (std::vector<std::size_t>{4032 - 512, 4032}));
    EXPECT_EQ(heap.take_page(64, first), 4032 / 64);
    EXPECT_EQ(address(first), base + 64);
    EXPECT_EQ(heap.committed_bytes(), 8192u);
    EXPECT_EQ(heap.page_class(first), 4);
    EXPECT_EQ(heap.page_class(second_page), 0);
    // Sizes the heap's classes do not have are refused.
    EXPECT_EQ(heap.take_page(520, first), 0);
    EXPECT_EQ(heap.take_page(24, first), 0);

    // Twenty pages of seven 512-byte blocks, the first two and the fourth
    // and fifth of each freed: forty pieces of 1024 bytes, no whole page.
    tvx::SmallHeapAllocator pieces(512, 16, pages(), 1 << 22);
    std::vector<void*> filled;
    for (int i = 0; i < 20 * 7; ++i)
        filled.push_back(pieces.allocate(512));
    for (int page = 0; page < 20; ++page)
        for (int i : {0, 1, 3, 4})
            pieces.free(filled[static_cast<std::size_t>(page * 7 + i)]);
    EXPECT_EQ(pieces.large_block_sizes().size(), 40u);
    EXPECT_EQ(pieces.take_page(64, first), 0);
    EXPECT_EQ(pieces.committed_bytes(), 20u * 4096u);
}

// With a bound on the class's listed bytes, a cache takes a page of its own
// while its class's own list holds fewer bytes of free blocks than the bound
// (they are left where they are), and nothing from there on (the listed
// blocks are then taken first). The default bound is any block at all.
TEST(SmallHeapAllocator, TakePageWhileFewBlocksAreListed)
{
    struct Case
    {
        int listed; // free 64-byte blocks on the class's list
        std::size_t bound;
        bool takes_page;
    };
    const Case cases[] = {{0, 1, true},    {1, 1, false},     {1, 65, true},
                          {2, 128, false}, {20, 1280, false}, {20, 1281, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.listed << " listed, bound " << c.bound);
        tvx::SmallHeapAllocator heap(512, 16, pages(), 1 << 22);
        std::vector<void*> blocks;
        for (int i = 0; i < 2 * c.listed; ++i)
            blocks.push_back(heap.allocate(64));
        // Every other block freed: each stays a block of 64 bytes.
        for (int i = 0; i < c.listed; ++i)
            heap.free(blocks[static_cast<std::size_t>(2 * i)]);
        ASSERT_EQ(heap.free_count(4), c.listed);
        char* first = nullptr;
        const std::int32_t n = heap.take_page(64, first, c.bound);
        EXPECT_EQ(n, c.takes_page ? 4032 / 64 : 0);
        EXPECT_EQ(heap.free_count(4), c.listed);
        if (c.takes_page) {
            EXPECT_EQ(heap.page_class(first), 4);
            EXPECT_EQ(address(first) % 4096, 64u);
            EXPECT_EQ(heap.allocated_count(4), c.listed + n);
        } else {
            EXPECT_EQ(heap.allocated_count(4), c.listed);
        }
    }
}

// Slots for a cache once the page being filled is full: while fewer free
// slots than the bound wait on the free list, a run from a new page (they
// stay where they are); from the bound on, the free slots first.
TEST(SlotAllocator, TakeSlotsFillANewPageWhileFewSlotsAreFree)
{
    struct Case
    {
        int free; // slots given back from the full page
        std::int32_t bound;
        bool new_page;
    };
    const Case cases[] = {{0, 1, true}, {1, 1, false}, {5, 6, true}, {6, 6, false}, {20, 4096, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.free << " free, bound " << c.bound);
        tvx::SlotAllocator slots(4, pages(), 1 << 20);
        std::vector<void*> full(1020);
        std::size_t filled = 0;
        while (filled < full.size())
            filled += static_cast<std::size_t>(slots.take_slots(4, 16, full.data() + filled));
        ASSERT_EQ(filled, 1020u);
        ASSERT_EQ(slots.committed_bytes(), 4096u);
        for (int i = 0; i < c.free; ++i)
            slots.give_back_slot(full[static_cast<std::size_t>(3 * i)]);
        void* taken[16];
        const std::int32_t n = slots.take_slots(4, 16, taken, c.bound);
        if (c.new_page) {
            ASSERT_EQ(n, 12);
            EXPECT_EQ(address(taken[0]) % 4096, 16u);
            EXPECT_EQ(slots.committed_bytes(), 8192u);
            EXPECT_EQ(slots.free_slot_count(1), static_cast<std::size_t>(c.free));
        } else {
            ASSERT_EQ(n, 16);
            EXPECT_EQ(address(taken[0]) - address(full[0]) < 4096, true);
            EXPECT_EQ(slots.free_slot_count(1), 0u);
        }
    }
}

// Slots for a cache: neighbours up to the end of a cache line from the page
// being filled; one slot comes from the free list as before.
TEST(SlotAllocator, TakeSlotsGivesNeighboursUpToALineEnd)
{
    tvx::SlotAllocator slots(4, pages(), 1 << 20);
    void* taken[28];
    // The page's first slot is at byte 16: 12 slots reach the line end.
    ASSERT_EQ(slots.take_slots(4, 16, taken), 12);
    EXPECT_EQ(address(taken[0]) % 4096, 16u);
    for (int i = 1; i < 12; ++i)
        EXPECT_EQ(address(taken[i]), address(taken[0]) + 4u * static_cast<unsigned>(i));
    ASSERT_EQ(slots.take_slots(4, 16, taken + 12), 16);
    EXPECT_EQ(address(taken[12]) % 64, 0u);
    EXPECT_EQ(slots.live_count(1), 0); // a cache's slots are not live
    slots.give_back_slot(taken[3]);
    void* one = nullptr;
    ASSERT_EQ(slots.take_slots(4, 1, &one), 1);
    EXPECT_EQ(one, taken[3]);
    for (int i = 0; i < 12; ++i)
        slots.give_back_slot(taken[i]);
    for (int i = 12; i < 28; ++i)
        slots.give_back_slot(taken[i]);
    EXPECT_EQ(slots.free_page_count(), 1);
}

TEST(SmallHeapAllocator, Granule4BlockGrownPastTheTopClass)
{
    // Leave a 516-byte large block: a 512-byte request then takes all of it
    // (a 4-byte remainder cannot be a block). Releasing it must file it on the
    // large-block list, not in a class past the end of the tables.
    tvx::SmallHeapAllocator heap(512, 4, pages(), 1 << 20);
    EXPECT_EQ(heap.bitmap_bytes(), 128);
    std::vector<void*> blocks;
    for (int i = 0; i < 6; ++i)
        blocks.push_back(heap.allocate(512));
    blocks.push_back(heap.allocate(380));
    EXPECT_EQ(heap.large_block_sizes(), std::vector<std::size_t>{516});
    void* grown = heap.allocate(512);
    EXPECT_EQ(heap.block_size(grown), 516u);
    EXPECT_EQ(heap.allocated_count(128), 7);
    heap.free(grown);
    EXPECT_EQ(heap.large_block_sizes(), std::vector<std::size_t>{516});
    EXPECT_EQ(heap.allocated_count(128), 6);
    EXPECT_EQ(heap.free_count(128), 0);
    EXPECT_EQ(heap.used_bytes(), 6 * 512 + 380);
    std::ostringstream text;
    heap.dump_statistics(text, 2); // walks every class without trouble
    for (void* p : blocks)
        heap.free(p);
    EXPECT_EQ(heap.large_block_sizes(), std::vector<std::size_t>{3968});
    EXPECT_EQ(heap.used_bytes(), 0);
}

TEST(SmallHeapAllocator, RandomUseKeepsBlocksApartAndMergesBack)
{
    for (int granule : {16, 4}) {
        tvx::SmallHeapAllocator heap(512, granule, pages(), 4 << 20);
        std::mt19937 random(static_cast<unsigned>(granule));
        struct Live
        {
            unsigned char* p;
            std::size_t size;
            unsigned char tag;
        };
        std::vector<Live> live;
        for (int step = 0; step < 40000; ++step) {
            if (live.empty() || random() % 100 < 55) {
                std::size_t size = 5 + random() % 508;
                size = (size + 3) & ~std::size_t(3);
                if (granule == 16)
                    size = (size + 15) & ~std::size_t(15);
                auto* p = static_cast<unsigned char*>(heap.allocate(size));
                ASSERT_NE(p, nullptr);
                ASSERT_GE(heap.block_size(p), size);
                const auto tag = static_cast<unsigned char>(step);
                std::memset(p, tag, size);
                live.push_back({p, size, tag});
            } else {
                const std::size_t k = random() % live.size();
                const Live item = live[k];
                for (std::size_t i = 0; i < item.size; ++i)
                    ASSERT_EQ(item.p[i], item.tag) << "block overwritten";
                heap.free(item.p);
                live[k] = live.back();
                live.pop_back();
            }
        }
        for (const Live& item : live)
            heap.free(item.p);
        EXPECT_EQ(heap.used_bytes(), 0);
        // Every page's space is free again (some neighbours may stay unmerged).
        std::size_t free_bytes = 0;
        for (std::size_t s : heap.large_block_sizes())
            free_bytes += s;
        for (int c = 1; c <= 512 / granule; ++c)
            free_bytes +=
                static_cast<std::size_t>(heap.free_count(c)) * static_cast<std::size_t>(c * granule);
        const std::size_t page_count = heap.committed_bytes() / 4096;
        EXPECT_EQ(free_bytes, page_count * (4096 - static_cast<std::size_t>(heap.bitmap_bytes()))) << granule;
    }
}

// The glance of the size check with the granule folded in, as the process
// heap's release path uses it: the same answer as the general one.
bool glance_with_granule(const tvx::SmallHeapAllocator& heap, const void* p, std::size_t size)
{
    const char* block = static_cast<const char*>(p);
    return heap.granule() == 16 ? heap.holds_block_of_granule_size<16>(block, size)
                                : heap.holds_block_of_granule_size<4>(block, size);
}

// The size check of sized release agrees with the size search for every
// block of a heap in random use (blocks across bitmap words and at page
// ends among them), for the right size and for wrong ones, and answers no
// for a freed block. Its quick glance settles every block of up to 56 units
// (at a page's end too), and the glance with the granule folded in answers
// as the general one.
TEST(SmallHeapAllocator, SizeCheckAgreesWithTheSizeSearch)
{
    for (int granule : {16, 4}) {
        tvx::SmallHeapAllocator heap(512, granule, pages(), 4 << 20);
        std::mt19937 random(static_cast<unsigned>(granule) + 7);
        std::vector<void*> live;
        void* freed = nullptr;
        int page_end_blocks = 0;
        for (int step = 0; step < 6000; ++step) {
            if (live.empty() || random() % 100 < 60) {
                const auto g = static_cast<std::size_t>(granule);
                const std::size_t size = ((5 + random() % 508) + g - 1) / g * g;
                live.push_back(heap.allocate(size));
                ASSERT_NE(live.back(), nullptr);
            } else {
                const std::size_t k = random() % live.size();
                if (freed == nullptr)
                    freed = live[k];
                else
                    heap.free(live[k]);
                live[k] = live.back();
                live.pop_back();
            }
        }
        for (void* p : live) {
            const std::size_t size = heap.block_size(p);
            for (std::size_t asked : {size, size - static_cast<std::size_t>(granule), size + static_cast<std::size_t>(granule),
                                      2 * size, std::size_t(512), std::size_t(16), std::size_t(0)})
            {
                ASSERT_EQ(heap.is_block_of_size(p, asked), asked == size)
                    << "granule " << granule << ", block of " << size << ", asked " << asked;
                // The quick part may leave a block to the search, but never
                // takes a wrong size.
                const bool glance = heap.holds_block_of_size(static_cast<const char*>(p), asked);
                if (glance) {
                    ASSERT_EQ(asked, size) << "granule " << granule;
                }
                ASSERT_EQ(glance_with_granule(heap, p, asked), glance)
                    << "granule " << granule << ", block of " << size << ", asked " << asked;
            }
            const std::size_t unit = static_cast<std::size_t>(std::max(granule / 2, 4));
            // Every block of fewer than 64 units is settled at a glance.
            if (size / unit <= 63) {
                ASSERT_TRUE(heap.holds_block_of_size(static_cast<const char*>(p), size))
                    << "granule " << granule << ", block of " << size << " at page offset "
                    << address(p) % 4096;
            }
            if ((address(p) + size) % 4096 == 0)
                ++page_end_blocks;
        }
        // The random use left blocks at page ends among those checked.
        EXPECT_GT(page_end_blocks, 0) << "granule " << granule;
        // The block kept aside is freed last, after its neighbours changed.
        ASSERT_NE(freed, nullptr);
        const std::size_t freed_size = heap.block_size(freed);
        heap.free(freed);
        EXPECT_FALSE(heap.is_block_of_size(freed, freed_size));
        EXPECT_FALSE(heap.holds_block_of_size(static_cast<const char*>(freed), freed_size));
        EXPECT_FALSE(glance_with_granule(heap, freed, freed_size));
        for (void* p : live)
            heap.free(p);
        EXPECT_EQ(heap.used_bytes(), 0);
    }
}

// Sized release through the process heap: the right size frees the block as
// an unsized release does; a wrong one is counted and the block is still
// freed by its real size (filed where a request of that size finds it), so
// the figures stay exact.
TEST(Heap, SizedReleaseTrustsOnlyAMatchingSize)
{
    const tvx::HeapAllocators& heap = tvx::heap_allocators();
    tvx::SmallHeapAllocator& g16 = *heap.granule16;
    std::thread([&] {
        const std::int64_t used_before = g16.used_bytes();
        const std::int64_t mismatches_before = tvx::heap_size_mismatch_count();
        for (std::size_t size : {5u, 16u, 17u, 100u, 496u, 500u, 512u}) {
            void* p = tvx::heap_allocate(size);
            ASSERT_EQ(tvx::heap_owner(p), heap.granule16) << size;
            tvx::heap_free_sized(p, size);
            EXPECT_EQ(g16.used_bytes(), used_before) << size;
        }
        EXPECT_EQ(tvx::heap_size_mismatch_count(), mismatches_before);

        struct WrongSize
        {
            std::size_t allocated;
            std::size_t claimed;
        };
        const WrongSize cases[] = {{48, 100}, {112, 20}, {512, 400}, {100, 512}, {64, 65}};
        std::int64_t mismatches = mismatches_before;
        for (const WrongSize& c : cases) {
            void* neighbours[3];
            for (void*& n : neighbours)
                n = tvx::heap_allocate(16);
            void* p = tvx::heap_allocate(c.allocated);
            tvx::heap_free_sized(p, c.claimed);
            EXPECT_EQ(tvx::heap_size_mismatch_count(), ++mismatches) << c.allocated << " as " << c.claimed;
            const std::int64_t used_with_neighbours = used_before + 3 * 16;
            EXPECT_EQ(g16.used_bytes(), used_with_neighbours) << c.allocated << " as " << c.claimed;
            // Filed under its real size: the next request of that size takes it.
            void* again = tvx::heap_allocate(c.allocated);
            EXPECT_EQ(again, p) << c.allocated << " as " << c.claimed;
            tvx::heap_free_sized(again, c.allocated);
            for (void* n : neighbours)
                tvx::heap_free_sized(n, 16);
        }
        EXPECT_EQ(g16.used_bytes(), used_before);
        // Slot, malloc and null blocks ignore the size.
        void* slot = tvx::heap_allocate(4);
        void* large = tvx::heap_allocate(2000);
        tvx::heap_free_sized(slot, 4);
        tvx::heap_free_sized(large, 2000);
        tvx::heap_free_sized(nullptr, 100);
        EXPECT_EQ(tvx::heap_size_mismatch_count(), mismatches);
    }).join();
}

// Sized release, which takes the quick path through the thread's cache where
// it can, and unsized release leave the same figures for every size around
// the classes' edges, the slot sizes and the sizes the quick size check
// leaves to the search among them; a block freed either way is the next one
// handed out for its size.
TEST(Heap, SizedAndUnsizedReleaseAgree)
{
    const tvx::HeapAllocators& heap = tvx::heap_allocators();
    tvx::SmallHeapAllocator& g16 = *heap.granule16;
    tvx::SlotAllocator& slots = *heap.slots;
    std::thread([&] {
        const std::int64_t mismatches = tvx::heap_size_mismatch_count();
        for (std::size_t size : {1u,   2u,   3u,   4u,   5u,   16u,  17u,  32u,  33u,  100u,
                                 448u, 449u, 456u, 457u, 464u, 500u, 511u, 512u, 513u, 2000u})
            for (bool sized : {true, false}) {
                const std::int64_t used_before = g16.used_bytes();
                const std::int32_t slots_before = slots.live_count(1);
                const std::int64_t malloc_before = heap.malloc->used_bytes();
                void* p = tvx::heap_allocate(size);
                const tvx::Allocator* expected = size <= 4     ? static_cast<tvx::Allocator*>(heap.slots)
                                                 : size <= 512 ? static_cast<tvx::Allocator*>(heap.granule16)
                                                               : static_cast<tvx::Allocator*>(heap.malloc);
                ASSERT_EQ(tvx::heap_owner(p), expected) << size;
                for (int round = 0; round < 2; ++round) {
                    if (sized)
                        tvx::heap_free_sized(p, size);
                    else
                        tvx::heap_free(p);
                    EXPECT_EQ(g16.used_bytes(), used_before) << size << (sized ? " sized" : " unsized");
                    EXPECT_EQ(slots.live_count(1), slots_before) << size << (sized ? " sized" : " unsized");
                    EXPECT_EQ(heap.malloc->used_bytes(), malloc_before)
                        << size << (sized ? " sized" : " unsized");
                    if (round == 0 && size <= 512) {
                        void* again = tvx::heap_allocate(size);
                        EXPECT_EQ(again, p) << size << (sized ? " sized" : " unsized");
                        p = again;
                    } else if (round == 0) {
                        p = tvx::heap_allocate(size);
                    }
                }
            }
        EXPECT_EQ(tvx::heap_size_mismatch_count(), mismatches);
    }).join();
}

// Once an allocator is registered in front of the process heap's, requests
// reach it before any thread's cache, and releases go to the owners through
// the list, not to a cache. Run in a child process: the registration is for
// good.
TEST(HeapDeathTest, RegisteredAllocatorComesBeforeTheThreadCache)
{
    EXPECT_EXIT(
        {
            const tvx::HeapAllocators& heap = tvx::heap_allocators();
            bool right = true;
            // Blocks of 96 bytes wait in the thread's cache, and the
            // thread's count has room to take them again at once.
            void* kept = tvx::heap_allocate(96);
            std::vector<void*> blocks(100);
            for (void*& b : blocks)
                b = tvx::heap_allocate(96);
            for (void* b : blocks)
                tvx::heap_free_sized(b, 96);
            void* cached = blocks.back(); // the cache's next block of 96
            static tvx::SmallHeapAllocator front(512, 16, pages(), 1 << 20);
            tvx::register_allocator_front(&front);
            void* p = tvx::heap_allocate(96);
            right = right && tvx::heap_owner(p) == &front && p != cached;
            tvx::heap_free_sized(p, 96);
            right = right && front.used_bytes() == 0;
            // A block of the granule-16 heap goes back to it through the list.
            const std::int64_t used = heap.granule16->used_bytes();
            tvx::heap_free_sized(kept, 96);
            right = right && heap.granule16->used_bytes() == used - 96;
            // Slots still come from the slot allocator (the one in front
            // takes no 4-byte blocks) and go back to it.
            const std::int32_t slots_used = heap.slots->live_count(1);
            void* slot = tvx::heap_allocate(3);
            right =
                right && tvx::heap_owner(slot) == heap.slots && heap.slots->live_count(1) == slots_used + 1;
            tvx::heap_free_sized(slot, 3);
            right = right && heap.slots->live_count(1) == slots_used;
            std::_Exit(right ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(SmallHeapAllocator, UsedUpOrFailedRangesDecline)
{
    FailingPages failing;
    failing.refuse_reserve = true;
    tvx::SmallHeapAllocator none(512, 16, failing, 1 << 20);
    EXPECT_FALSE(none.can_allocate(16));
    EXPECT_FALSE(none.owns(nullptr));
    tvx::SlotAllocator no_slots(4, failing, 1 << 20);
    EXPECT_FALSE(no_slots.can_allocate(4));

    failing.refuse_reserve = false;
    failing.refuse_commit = true;
    tvx::SmallHeapAllocator uncommitted(512, 16, failing, 1 << 20);
    EXPECT_EQ(uncommitted.allocate(16), nullptr);

    tvx::SmallHeapAllocator one_page(512, 16, pages(), 4096);
    tvx::MallocAllocator fallback;
    tvx::AllocatorList list;
    list.push_back(&fallback);
    list.push_front(&one_page);
    list.push_front(&uncommitted);
    list.push_front(&none);
    std::vector<void*> blocks;
    for (int i = 0; i < 7; ++i)
        blocks.push_back(list.allocate(512));
    EXPECT_EQ(list.owner(blocks.back()), &one_page);
    blocks.push_back(list.allocate(512)); // only 448 bytes left on the page
    EXPECT_EQ(list.owner(blocks.back()), &fallback);
    for (void* p : blocks)
        list.free(p);
    EXPECT_EQ(fallback.used_bytes(), 0);
}

TEST(MallocAllocator, AlignmentCountsAndOutOfMemory)
{
    tvx::MallocAllocator m;
    std::vector<void*> blocks;
    for (std::size_t size : {1, 7, 513, 4000, 100000}) {
        void* p = m.allocate(size);
        EXPECT_EQ(address(p) % 16, 0u);
        std::memset(p, 1, size);
        blocks.push_back(p);
    }
    EXPECT_EQ(m.used_bytes(), 1 + 7 + 513 + 4000 + 100000 + 5 * 36);
    void* aligned = m.allocate_aligned(100, 4096);
    EXPECT_EQ(address(aligned) % 4096, 0u);
    blocks.push_back(aligned);
    for (void* p : blocks)
        m.free(p);
    EXPECT_EQ(m.used_bytes(), 0);
    EXPECT_EQ(m.peak_used_bytes(), 1 + 7 + 513 + 4000 + 100000 + 100 + 6 * 36);

    try {
        m.allocate(std::numeric_limits<std::size_t>::max() - 8);
        FAIL() << "no error";
    } catch (const tvx::ErrorWithCStack& e) {
        EXPECT_EQ(std::string(e.what()), "Out of memory allocating 18446744073709551607 bytes");
    }
}

TEST(Heap, OutOfMemoryLeavesTheLockFree)
{
    tvx::MallocAllocator m;
    tvx::AllocatorList list;
    list.push_back(&m);
    EXPECT_THROW(list.allocate(std::numeric_limits<std::size_t>::max() - 100), tvx::ErrorWithCStack);
#if !defined(PELM_ADDRESS_SANITIZER)
    // A request that malloc itself refuses (64 TiB; unless the system is set
    // to promise any amount of memory).
    std::ifstream overcommit("/proc/sys/vm/overcommit_memory");
    int mode = 0;
    overcommit >> mode;
    if (mode != 1) {
        EXPECT_THROW(list.allocate(std::size_t(1) << 46), tvx::ErrorWithCStack);
    }
#endif
    // Another thread can still allocate: the lock was not left held.
    bool done = false;
    std::thread([&] {
        void* p = tvx::heap_allocate(100);
        tvx::heap_free(p);
        done = true;
    }).join();
    EXPECT_TRUE(done);
    // With no allocator taking the request, the list reports it.
    tvx::AllocatorList empty;
    EXPECT_THROW(empty.allocate(8), tvx::ErrorWithCStack);
}

// Blocks that a thread frees wait in its cache for its next requests; the
// heap's figures count them as free all the same, and take them back into
// use (and into the peak) when the thread takes them again.
TEST(Heap, ThreadCacheKeepsTheFiguresExact)
{
    const tvx::HeapAllocators& heap = tvx::heap_allocators();
    tvx::SmallHeapAllocator& g16 = *heap.granule16;
    std::thread([&] {
        constexpr std::int32_t kClass = 96 / 16;
        std::vector<void*> blocks;
        blocks.reserve(40);
        const std::int32_t allocated_before = g16.allocated_count(kClass);
        const std::int64_t used_before = g16.used_bytes();
        for (int i = 0; i < 40; ++i)
            blocks.push_back(tvx::heap_allocate(90));
        EXPECT_EQ(g16.allocated_count(kClass), allocated_before + 40);
        EXPECT_EQ(g16.used_bytes(), used_before + 40 * 96);
        const std::int64_t peak = g16.peak_used_bytes();
        EXPECT_GE(peak, g16.used_bytes());
        const std::int32_t free_with_blocks = g16.free_count(kClass);
        for (void* p : blocks)
            tvx::heap_free(p);
        EXPECT_EQ(g16.allocated_count(kClass), allocated_before);
        EXPECT_EQ(g16.used_bytes(), used_before);
        EXPECT_EQ(g16.free_count(kClass), free_with_blocks + 40);
        // Taken again from the cache: counted in use again, and the peak
        // does not move for the same amount taken a second time.
        for (void*& p : blocks)
            p = tvx::heap_allocate(96);
        EXPECT_EQ(g16.allocated_count(kClass), allocated_before + 40);
        EXPECT_EQ(g16.used_bytes(), used_before + 40 * 96);
        EXPECT_EQ(g16.peak_used_bytes(), peak);
        for (void* p : blocks)
            tvx::heap_free(p);
        // A flush changes where the blocks are, not the figures.
        tvx::heap_flush_thread_cache();
        EXPECT_EQ(g16.allocated_count(kClass), allocated_before);
        EXPECT_EQ(g16.used_bytes(), used_before);
    }).join();
    // A thread that ends gives its cache back: the blocks it left there are
    // free blocks of the heap again.
    const std::int64_t used_before = g16.used_bytes();
    std::thread([] {
        for (int i = 0; i < 50; ++i)
            tvx::heap_free(tvx::heap_allocate(200));
    }).join();
    EXPECT_EQ(g16.used_bytes(), used_before);
    std::ostringstream text;
    g16.dump_statistics(text, 0);
    EXPECT_NE(text.str().find("Heap allocator (16):"), std::string::npos);
}

// Sized releases go the quick way into the thread's cache until a class
// reaches its limit, and the full way from there, which gives the class's
// excess back to the heap. Either way every figure stays exact: read while
// blocks sit in the cache, after a churn that takes them back and files
// them again, and once the cache is flushed.
TEST(Heap, SizedReleasesPastTheCacheLimitKeepTheFiguresExact)
{
    struct Case
    {
        std::size_t size;
        std::size_t rounded;
    };
    // A slot, a small class with a long cache and the top class with a short one.
    const Case cases[] = {{3, 4}, {90, 96}, {500, 512}};
    const tvx::HeapAllocators& heap = tvx::heap_allocators();
    tvx::SmallHeapAllocator& g16 = *heap.granule16;
    tvx::SlotAllocator& slots = *heap.slots;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        std::thread([&] {
            constexpr int kBlocks = 700; // past every class's cache limit
            const bool slot = c.rounded == 4;
            const auto size_class = static_cast<std::int32_t>(c.rounded / 16);
            // The figures of the allocator that serves the case.
            const auto used = [&]() -> std::int64_t {
                return slot ? std::int64_t(slots.live_count(1)) * 4 : g16.used_bytes();
            };
            const auto peak = [&]() -> std::int64_t {
                return slot ? std::int64_t(slots.peak_count(1)) * 4 : g16.peak_used_bytes();
            };
            const auto allocated = [&]() {
                return slot ? slots.live_count(1) : g16.allocated_count(size_class);
            };
            std::vector<void*> blocks(kBlocks);
            const std::int64_t used_before = used();
            const std::int32_t allocated_before = allocated();
            const auto held = std::int64_t(kBlocks) * static_cast<std::int64_t>(c.rounded);
            for (int round = 0; round < 2; ++round) {
                for (void*& p : blocks)
                    p = tvx::heap_allocate(c.size);
                EXPECT_EQ(used(), used_before + held);
                EXPECT_EQ(allocated(), allocated_before + kBlocks);
                const std::int64_t top = peak();
                EXPECT_GE(top, used_before + held);
                // A churn: each block released by its size and taken again
                // (from the cache now), half of them twice.
                for (int k = 0; k < 2 * kBlocks; ++k) {
                    void*& p = blocks[static_cast<std::size_t>((k * 7) % kBlocks)];
                    tvx::heap_free_sized(p, c.size);
                    p = tvx::heap_allocate(c.size);
                }
                EXPECT_EQ(used(), used_before + held);
                EXPECT_EQ(peak(), top);
                std::vector<void*> sorted(blocks);
                std::sort(sorted.begin(), sorted.end());
                EXPECT_EQ(std::adjacent_find(sorted.begin(), sorted.end()), sorted.end());
                for (void* p : blocks)
                    tvx::heap_free_sized(p, c.size);
                EXPECT_EQ(used(), used_before);
                EXPECT_EQ(allocated(), allocated_before);
                EXPECT_EQ(peak(), top);
                if (round == 1) {
                    tvx::heap_flush_thread_cache();
                    EXPECT_EQ(used(), used_before);
                    EXPECT_EQ(allocated(), allocated_before);
                }
            }
        }).join();
    }
}

// Threads count their blocks on their own, yet every figure read between
// their steps is exact: with all threads holding their blocks at once, the
// bytes and slots in use are the sums, and the peaks are exactly those sums
// (grown in parallel, then freed, then grown again to the same height).
TEST(Heap, FiguresStayExactAcrossThreads)
{
    const tvx::HeapAllocators& heap = tvx::heap_allocators();
    tvx::SmallHeapAllocator& g16 = *heap.granule16;
    tvx::SlotAllocator& slots = *heap.slots;
    constexpr int kThreads = 4;
    constexpr int kBlocks = 3000; // well past any room a thread holds
    constexpr std::int64_t kBytes = 112;
    std::barrier sync(kThreads + 1);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&] {
            std::vector<void*> blocks(kBlocks);
            std::vector<void*> small(kBlocks);
            sync.arrive_and_wait(); // the main thread reads the figures
            sync.arrive_and_wait();
            for (int round = 0; round < 2; ++round) {
                for (int i = 0; i < kBlocks; ++i) {
                    blocks[static_cast<std::size_t>(i)] = tvx::heap_allocate(kBytes - 5);
                    small[static_cast<std::size_t>(i)] = tvx::heap_allocate(3);
                }
                sync.arrive_and_wait(); // all blocks held
                sync.arrive_and_wait(); // figures checked
                for (int i = 0; i < kBlocks; ++i) {
                    tvx::heap_free(blocks[static_cast<std::size_t>(i)]);
                    tvx::heap_free(small[static_cast<std::size_t>(i)]);
                }
                sync.arrive_and_wait(); // all blocks freed
                sync.arrive_and_wait(); // figures checked
            }
        });
    sync.arrive_and_wait();
    const std::int64_t used_before = g16.used_bytes();
    const std::int64_t peak_before = g16.peak_used_bytes();
    const std::int32_t slots_before = slots.live_count(1);
    const std::int32_t slot_peak_before = slots.peak_count(1);
    sync.arrive_and_wait();
    const std::int64_t held = std::int64_t(kThreads) * kBlocks * kBytes;
    const std::int32_t held_slots = kThreads * kBlocks;
    for (int round = 0; round < 2; ++round) {
        sync.arrive_and_wait();
        EXPECT_EQ(g16.used_bytes(), used_before + held);
        EXPECT_EQ(g16.peak_used_bytes(), std::max(peak_before, used_before + held));
        EXPECT_EQ(slots.live_count(1), slots_before + held_slots);
        EXPECT_EQ(slots.peak_count(1), std::max(slot_peak_before, slots_before + held_slots));
        sync.arrive_and_wait();
        sync.arrive_and_wait();
        EXPECT_EQ(g16.used_bytes(), used_before);
        EXPECT_EQ(slots.live_count(1), slots_before);
        EXPECT_EQ(g16.peak_used_bytes(), std::max(peak_before, used_before + held));
        EXPECT_EQ(slots.peak_count(1), std::max(slot_peak_before, slots_before + held_slots));
        sync.arrive_and_wait();
    }
    for (auto& t : threads)
        t.join();
}

// A meter shared by threads that each count through a share: the sums and
// the peak are exact after every phase, whether the counts stayed within the
// shares' room or went past it.
TEST(UsageMeter, SharesSumExactly)
{
    tvx::UsageMeter meter;
    meter.add(1000);
    meter.remove(1000);
    EXPECT_EQ(meter.used(), 0);
    EXPECT_EQ(meter.peak(), 1000);
    constexpr int kThreads = 4;
    std::barrier sync(kThreads + 1);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            tvx::UsageMeter::Share share;
            meter.attach(share);
            // Up to 400 * (t + 1), with ups and downs on the way.
            for (int i = 0; i < 400; ++i) {
                meter.add(share, t + 3);
                meter.remove(share, 2);
            }
            sync.arrive_and_wait();
            sync.arrive_and_wait();
            for (int i = 0; i < 400; ++i)
                meter.remove(share, t + 1);
            // Counted out of use here, counted into use by another share:
            // the base share takes this thread's remainder when it leaves.
            meter.remove(share, 5);
            meter.detach(share);
        });
    sync.arrive_and_wait();
    const std::int64_t all = 400 * (1 + 2 + 3 + 4);
    EXPECT_EQ(meter.used(), all);
    // Each thread stood 2 above its final count just before its last step.
    EXPECT_GE(meter.peak(), all + 2);
    EXPECT_LE(meter.peak(), all + 2 * kThreads);
    sync.arrive_and_wait();
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(meter.used(), -5 * kThreads);
    meter.add(5 * kThreads);
    EXPECT_EQ(meter.used(), 0);
}

// Threads counting as the heap's quick paths do (the quick count first,
// the full count when it answers false) keep the sums and the peaks exact
// at every quiet moment: climbing together, halfway down, back to the same
// height (no new peak) and one step past it (a new peak of exactly that
// step). Whether shares count on their own or not (as after the quick
// counts have ended, and where the system has no process-wide barrier), and
// with steps far past the room a share keeps, so that room is taken from
// and given back to the pool many times on the way.
struct QuickCountCase
{
    bool quick;
    std::int64_t step;
    int steps;
};

class QuickCounts : public ::testing::TestWithParam<QuickCountCase>
{
};

TEST_P(QuickCounts, KeepTheFiguresExact)
{
    const QuickCountCase param = GetParam();
    constexpr int kThreads = 3;
    constexpr std::int64_t kStart = 5000;
    tvx::UsageMeter meter;
    meter.add(kStart);
    if (!param.quick)
        meter.end_quick_counts();
    std::barrier sync(kThreads + 1);
    std::atomic<int> quick_counts{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            tvx::UsageMeter::Share share;
            meter.attach(share);
            int quick = 0;
            const auto add = [&](std::int64_t bytes) {
                if (meter.try_add(share, bytes))
                    ++quick;
                else
                    meter.add(share, bytes);
            };
            const auto remove = [&](std::int64_t bytes) {
                if (meter.try_remove(share, bytes))
                    ++quick;
                else
                    meter.remove(share, bytes);
            };
            for (int i = 0; i < param.steps; ++i)
                add(param.step);
            sync.arrive_and_wait(); // all at the top
            sync.arrive_and_wait();
            for (int i = 0; i < param.steps / 2; ++i)
                remove(param.step);
            sync.arrive_and_wait(); // halfway down
            sync.arrive_and_wait();
            for (int i = 0; i < param.steps / 2; ++i)
                add(param.step);
            sync.arrive_and_wait(); // back at the top
            sync.arrive_and_wait();
            if (t == 0)
                add(param.step);
            sync.arrive_and_wait(); // one step past it
            sync.arrive_and_wait();
            for (int i = 0; i < param.steps; ++i)
                remove(param.step);
            quick_counts.fetch_add(quick);
            meter.detach(share);
        });
    const std::int64_t top = kStart + std::int64_t(kThreads) * param.steps * param.step;
    const std::int64_t half = kStart + std::int64_t(kThreads) * (param.steps - param.steps / 2) * param.step;
    const std::int64_t expected[][2] = {
        {top, top}, {half, top}, {top, top}, {top + param.step, top + param.step}};
    for (const auto& [used, peak] : expected) {
        sync.arrive_and_wait();
        std::int64_t read_used = 0;
        std::int64_t read_peak = 0;
        meter.read(read_used, read_peak);
        EXPECT_EQ(read_used, used);
        EXPECT_EQ(read_peak, peak);
        EXPECT_EQ(meter.peak(), peak);
        sync.arrive_and_wait();
    }
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(meter.used(), kStart + param.step);
    EXPECT_EQ(meter.peak(), top + param.step);
    // Shares that do not count on their own never count quickly.
    if (!param.quick)
        EXPECT_EQ(quick_counts.load(), 0);
    else
        EXPECT_GT(quick_counts.load(), 0);
}

INSTANTIATE_TEST_SUITE_P(UsageMeter, QuickCounts,
                         ::testing::Values(QuickCountCase{true, 112, 4000}, QuickCountCase{false, 112, 4000},
                                           QuickCountCase{true, 4096, 300}, QuickCountCase{true, 1, 70000}));

// A share that is not on a meter, or no longer, counts nothing quickly: the
// heap relies on it to turn away releases into a thread's cache before the
// cache is listed and after it has ended.
TEST(UsageMeter, QuickCountsNeedAnAttachedShare)
{
    tvx::UsageMeter meter;
    meter.add(100000);
    meter.remove(100000);
    tvx::UsageMeter::Share share;
    EXPECT_FALSE(meter.try_remove(share, 16));
    EXPECT_FALSE(meter.try_add(share, 16));
    meter.attach(share);
    meter.add(share, 64); // takes room from the pool
    // Past the room a share keeps: it gives the excess back and keeps half
    // of that, room for quick counts either way.
    meter.remove(share, 16384);
    EXPECT_TRUE(meter.try_add(share, 16));
    EXPECT_TRUE(meter.try_remove(share, 16));
    meter.add(share, 16384);
    meter.remove(share, 64);
    meter.detach(share);
    EXPECT_FALSE(meter.try_remove(share, 16));
    EXPECT_FALSE(meter.try_add(share, 16));
    EXPECT_EQ(meter.used(), 0);
    EXPECT_EQ(meter.peak(), 100000);
}

// Bytes counted out by one thread and then into use by another never stand
// above the peak at any moment: the peak must not move, whether the meter
// runs serially (no headroom at first) or hands the freed room from one
// thread to the other. Then one more count is a new peak. Both for a meter
// of bytes and for one of whole slots (much smaller headroom and room).
struct RoomPassedCase
{
    std::int64_t count_size;
    std::int64_t step;
};

class RoomPassedBetweenThreads : public ::testing::TestWithParam<RoomPassedCase>
{
};

TEST_P(RoomPassedBetweenThreads, KeepsThePeak)
{
    constexpr std::int64_t kStart = 100000;
    constexpr int kSteps = 6000;
    // 48000 bytes or 6000 slots pass, well past any room a share keeps.
    const std::int64_t kStep = GetParam().step;
    constexpr int kLead = 3000;
    tvx::UsageMeter meter;
    meter.set_count_size(GetParam().count_size);
    meter.add(kStart);
    std::atomic<int> freed{0};
    std::atomic<int> taken{0};
    std::thread giver([&] {
        tvx::UsageMeter::Share share;
        meter.attach(share);
        for (int i = 0; i < kSteps; ++i) {
            // At most kLead steps ahead of the taker.
            while (taken.load(std::memory_order_acquire) < i - kLead)
                std::this_thread::yield();
            meter.remove(share, kStep);
            freed.store(i + 1, std::memory_order_release);
        }
        meter.detach(share);
    });
    std::thread taker([&] {
        tvx::UsageMeter::Share share;
        meter.attach(share);
        for (int i = 0; i < kSteps; ++i) {
            // Trails the giver by about kLead steps (enough headroom for
            // the shares to count on their own), and then catches up.
            while (freed.load(std::memory_order_acquire) < std::min(i + 1 + kLead, kSteps))
                std::this_thread::yield();
            meter.add(share, kStep);
            taken.store(i + 1, std::memory_order_release);
        }
        // Back at the start: no room is left anywhere, so one more count
        // is a new peak.
        EXPECT_EQ(meter.peak(), kStart);
        meter.add(share, kStep);
        EXPECT_EQ(meter.peak(), kStart + kStep);
        meter.detach(share);
    });
    giver.join();
    taker.join();
    std::int64_t used = 0;
    std::int64_t peak = 0;
    meter.read(used, peak);
    EXPECT_EQ(used, kStart + kStep);
    EXPECT_EQ(peak, kStart + kStep);
}

INSTANTIATE_TEST_SUITE_P(UsageMeter, RoomPassedBetweenThreads,
                         ::testing::Values(RoomPassedCase{1, 8}, RoomPassedCase{256, 1}, RoomPassedCase{1024, 1}));

// The heap's and the meters' lock: threads that take it at once each
// change a plain count under it (a lost update shows a section entered by
// two at once), both while holders keep it for a moment and while one keeps
// it long enough that the others stop spinning and sleep on it, from which
// each unlock must wake them. try_lock fails while it is held.
TEST(HeapSpinLock, ExcludesAndWakesSleepers)
{
    tvx::HeapSpinLock lock;
    ASSERT_TRUE(lock.try_lock());
    EXPECT_FALSE(lock.try_lock());
    lock.unlock();
    EXPECT_TRUE(lock.try_lock());
    lock.unlock();

    struct Case
    {
        int rounds;
        bool long_hold; // one holder sleeps under the lock every round
    };
    for (const Case& c : {Case{20000, false}, Case{40, true}}) {
        SCOPED_TRACE(c.long_hold ? "sleepers" : "spinners");
        constexpr int kThreads = 4;
        std::int64_t count = 0;
        std::barrier start(kThreads);
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t)
            threads.emplace_back([&, t] {
                start.arrive_and_wait();
                for (int i = 0; i < c.rounds; ++i) {
                    std::lock_guard<tvx::HeapSpinLock> guard(lock);
                    const std::int64_t seen = count;
                    if (c.long_hold && t == 0)
                        std::this_thread::sleep_for(std::chrono::milliseconds(2));
                    count = seen + 1;
                }
            });
        for (auto& thread : threads)
            thread.join();
        EXPECT_EQ(count, std::int64_t(kThreads) * c.rounds);
        EXPECT_TRUE(lock.try_lock());
        lock.unlock();
    }
}

// The out-of-memory error is made without the heap, and the reserve kept for
// the error path is given back to the C runtime once one has happened.
TEST(Heap, OutOfMemoryErrorNeedsNoHeap)
{
    const tvx::OutOfMemoryError error(123456789);
    EXPECT_STREQ(error.what(), "Out of memory allocating 123456789 bytes");
    EXPECT_STREQ(tvx::OutOfMemoryError(0).what(), "Out of memory allocating 0 bytes");
    EXPECT_STREQ(tvx::OutOfMemoryError(std::numeric_limits<std::size_t>::max()).what(),
                 "Out of memory allocating 18446744073709551615 bytes");
    try {
        tvx::heap_allocate(std::numeric_limits<std::size_t>::max() - 3);
        FAIL() << "no error";
    } catch (const tvx::ErrorWithCStack& e) {
        EXPECT_STREQ(e.what(), "Out of memory allocating 18446744073709551612 bytes");
    }
    EXPECT_EQ(tvx::heap_error_reserve(), 0u);
}

TEST(Heap, ManyThreads)
{
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([t] {
            std::mt19937 random(static_cast<unsigned>(t));
            std::vector<void*> blocks;
            for (int i = 0; i < 20000; ++i) {
                if (blocks.size() < 100 && random() % 2 == 0) {
                    const std::size_t size = random() % 700;
                    blocks.push_back(tvx::heap_allocate(size));
                    std::memset(blocks.back(), t, size);
                } else if (!blocks.empty()) {
                    tvx::heap_free(blocks.back());
                    blocks.pop_back();
                }
            }
            for (void* p : blocks)
                tvx::heap_free(p);
        });
    for (auto& t : threads)
        t.join();
}

namespace {

// A block handed out in the threaded tests, with the tag written over it.
struct HeapTestBlock
{
    unsigned char* bytes;
    std::size_t size;
    unsigned char tag;
};

// How many of the blocks overlap the next one in address order.
int heap_block_overlaps(std::vector<HeapTestBlock> all)
{
    std::sort(all.begin(), all.end(),
              [](const HeapTestBlock& a, const HeapTestBlock& b) { return a.bytes < b.bytes; });
    int overlaps = 0;
    for (std::size_t k = 0; k + 1 < all.size(); ++k)
        if (all[k].bytes + all[k].size > all[k + 1].bytes)
            ++overlaps;
    return overlaps;
}

} // namespace

// Blocks made by one thread and released by another, sized and unsized, in
// sizes for every allocator of the heap, while all threads count at once:
// every live block is a block of its own (no two overlap, and each keeps the
// bytes its maker wrote until it is released), and once every block is
// released the figures are back where they started (none lost, none
// counted twice).
TEST(Heap, BlocksPassedBetweenThreadsStayDistinct)
{
    const tvx::HeapAllocators& heap = tvx::heap_allocators();
    constexpr int kThreads = 4;
    constexpr int kRounds = 25;
    constexpr int kBlocks = 500;
    using Block = HeapTestBlock;
    std::vector<std::vector<Block>> made(kThreads);
    std::barrier sync(kThreads);
    std::atomic<int> overlaps{0};
    std::atomic<int> overwritten{0};
    std::vector<std::thread> threads;
    threads.reserve(kThreads); // before the figures are read
    const std::int64_t used_before = heap.granule16->used_bytes();
    const std::int32_t slots_before = heap.slots->live_count(1);
    const std::int64_t mismatches_before = tvx::heap_size_mismatch_count();
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            std::mt19937 random(static_cast<unsigned>(t) + 7u);
            for (int round = 0; round < kRounds; ++round) {
                std::vector<Block>& mine = made[static_cast<std::size_t>(t)];
                mine.clear();
                for (int i = 0; i < kBlocks; ++i) {
                    // Mostly the sizes the thread caches serve, some slots
                    // and some malloc blocks.
                    const unsigned r = random() % 100;
                    const std::size_t size = r < 10 ? 1 + random() % 4 : r < 95 ? 5 + random() % 508 : 513 + random() % 600;
                    const auto tag = static_cast<unsigned char>(1 + (t * 61 + round * 7 + i) % 255);
                    auto* bytes = static_cast<unsigned char*>(tvx::heap_allocate(size));
                    std::memset(bytes, tag, size);
                    mine.push_back(Block{bytes, size, tag});
                }
                sync.arrive_and_wait();
                if (t == 0) {
                    std::vector<Block> all;
                    for (const std::vector<Block>& blocks : made)
                        all.insert(all.end(), blocks.begin(), blocks.end());
                    overlaps.fetch_add(heap_block_overlaps(std::move(all)));
                }
                sync.arrive_and_wait();
                // The next thread's blocks, checked and released here.
                int index = 0;
                for (const Block& block : made[static_cast<std::size_t>((t + 1) % kThreads)]) {
                    if (std::any_of(block.bytes, block.bytes + block.size,
                                    [&](unsigned char c) { return c != block.tag; }))
                        overwritten.fetch_add(1);
                    if (index++ % 2 == 0)
                        tvx::heap_free_sized(block.bytes, block.size);
                    else
                        tvx::heap_free(block.bytes);
                }
                sync.arrive_and_wait();
            }
        });
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(overlaps.load(), 0);
    EXPECT_EQ(overwritten.load(), 0);
    EXPECT_EQ(heap.granule16->used_bytes(), used_before);
    EXPECT_EQ(heap.slots->live_count(1), slots_before);
    EXPECT_EQ(tvx::heap_size_mismatch_count(), mismatches_before);
}

// Bytes of the process heap's granule-16 pages that lie in no block: every
// byte after a page's bitmap belongs to exactly one block, in use (thread
// caches included) or on a free list. A block lost on its way back (in
// neither) makes the answer positive; one filed twice, negative. Read while
// no other thread uses the heap.
std::int64_t granule16_bytes_in_no_block()
{
    const tvx::SmallHeapAllocator& heap = *tvx::heap_allocators().granule16;
    // The list of sizes grows as the large blocks are read: read once before,
    // so that its buffers come from this thread's cache the second time
    // rather than from the large blocks being read.
    heap.large_block_sizes();
    std::int64_t in_blocks = 0;
    for (std::size_t size : heap.large_block_sizes())
        in_blocks += static_cast<std::int64_t>(size);
    for (std::int32_t c = 1; c <= 512 / 16; ++c)
        in_blocks += std::int64_t(heap.allocated_count(c) + heap.free_count(c)) * 16 * c;
    const auto pages = static_cast<std::int64_t>(heap.committed_bytes() / 4096);
    return pages * (4096 - heap.bitmap_bytes()) - in_blocks;
}

// Blocks whose maker has ended, released by other threads while those make
// blocks of their own. The makers release some of their blocks before they
// end, so that their caches have blocks to give back as they go. Every live
// block stays a block of its own (a block handed out again while its first
// owner still holds it overlaps it, or overwrites its bytes); once all are
// released, every figure is back where it started, per class too, and every
// byte of the granule-16 heap is in exactly one block.
TEST(Heap, BlocksOutliveTheThreadThatMadeThem)
{
    const tvx::HeapAllocators& heap = tvx::heap_allocators();
    constexpr int kThreads = 4;
    constexpr int kRounds = 8;
    constexpr int kBlocks = 400;
    constexpr std::int32_t kClasses = 512 / 16;
    using Block = HeapTestBlock;
    // Everything the test keeps is made before the figures are read.
    std::vector<std::vector<Block>> orphans(kThreads);
    std::vector<std::vector<Block>> fresh(kThreads);
    for (int t = 0; t < kThreads; ++t) {
        orphans[static_cast<std::size_t>(t)].reserve(kBlocks);
        fresh[static_cast<std::size_t>(t)].reserve(kBlocks);
    }
    std::vector<Block> all;
    all.reserve(2 * kThreads * kBlocks);
    std::vector<std::thread> threads;
    threads.reserve(kThreads);
    std::barrier sync(kThreads);
    std::atomic<int> overlaps{0};
    std::atomic<int> overwritten{0};
    auto make = [](std::mt19937& random, unsigned char tag) {
        // Slots, granule-16 blocks of every class and some malloc blocks.
        const unsigned r = random() % 100;
        const std::size_t size = r < 10 ? 1 + random() % 4 : r < 95 ? 5 + random() % 508 : 513 + random() % 600;
        auto* bytes = static_cast<unsigned char*>(tvx::heap_allocate(size));
        std::memset(bytes, tag, size);
        return Block{bytes, size, tag};
    };
    auto release = [&](const Block& block, bool sized) {
        if (std::any_of(block.bytes, block.bytes + block.size, [&](unsigned char c) { return c != block.tag; }))
            overwritten.fetch_add(1);
        if (sized)
            tvx::heap_free_sized(block.bytes, block.size);
        else
            tvx::heap_free(block.bytes);
    };
    std::vector<std::int32_t> allocated_before(kClasses + 1);
    tvx::heap_flush_thread_cache();
    const std::int64_t used_before = heap.granule16->used_bytes();
    const std::int32_t slots_before = heap.slots->live_count(1);
    const std::int64_t mismatches_before = tvx::heap_size_mismatch_count();
    for (std::int32_t c = 1; c <= kClasses; ++c)
        allocated_before[static_cast<std::size_t>(c)] = heap.granule16->allocated_count(c);
    ASSERT_EQ(granule16_bytes_in_no_block(), 0);
    for (int round = 0; round < kRounds; ++round) {
        // The makers: each keeps every other block it made and ends.
        for (int t = 0; t < kThreads; ++t)
            threads.emplace_back([&, t] {
                std::mt19937 random(static_cast<unsigned>(round * kThreads + t));
                std::vector<Block>& kept = orphans[static_cast<std::size_t>(t)];
                kept.clear();
                for (int i = 0; i < 2 * kBlocks; ++i) {
                    const Block block = make(random, static_cast<unsigned char>(1 + (t * 31 + i) % 251));
                    if (i % 2 == 0)
                        kept.push_back(block);
                    else
                        release(block, i % 4 == 1);
                }
            });
        for (auto& t : threads)
            t.join();
        threads.clear();
        // Other threads make blocks while the orphans live, then release
        // the orphans and their own blocks.
        for (int t = 0; t < kThreads; ++t)
            threads.emplace_back([&, t] {
                std::mt19937 random(static_cast<unsigned>(1000 + round * kThreads + t));
                std::vector<Block>& mine = fresh[static_cast<std::size_t>(t)];
                mine.clear();
                for (int i = 0; i < kBlocks; ++i)
                    mine.push_back(make(random, static_cast<unsigned char>(1 + (t * 17 + i) % 253)));
                sync.arrive_and_wait();
                if (t == 0) {
                    all.clear();
                    for (int k = 0; k < kThreads; ++k) {
                        all.insert(all.end(), orphans[static_cast<std::size_t>(k)].begin(),
                                   orphans[static_cast<std::size_t>(k)].end());
                        all.insert(all.end(), fresh[static_cast<std::size_t>(k)].begin(),
                                   fresh[static_cast<std::size_t>(k)].end());
                    }
                    overlaps.fetch_add(heap_block_overlaps(std::move(all)));
                }
                sync.arrive_and_wait();
                int index = 0;
                for (const Block& block : orphans[static_cast<std::size_t>((t + round) % kThreads)])
                    release(block, index++ % 2 == 0);
                for (const Block& block : mine)
                    release(block, index++ % 2 == 0);
            });
        for (auto& t : threads)
            t.join();
        threads.clear();
        ASSERT_EQ(overlaps.load(), 0) << "round " << round;
        ASSERT_EQ(overwritten.load(), 0) << "round " << round;
        ASSERT_EQ(heap.granule16->used_bytes(), used_before) << "round " << round;
        ASSERT_EQ(heap.slots->live_count(1), slots_before) << "round " << round;
        for (std::int32_t c = 1; c <= kClasses; ++c)
            ASSERT_EQ(heap.granule16->allocated_count(c), allocated_before[static_cast<std::size_t>(c)])
                << "class " << c << ", round " << round;
        ASSERT_EQ(granule16_bytes_in_no_block(), 0) << "round " << round;
    }
    EXPECT_EQ(tvx::heap_size_mismatch_count(), mismatches_before);
}

// Pages of their own: a thread that makes many blocks of one size gets them
// from whole pages cut up for it. Another thread releases half of them, sized
// and unsized: they wait in that thread's cache, which hands exactly those
// blocks out again (newest first), while the maker's further blocks come
// from elsewhere; no block is ever held twice, each keeps what its holder
// wrote, and the figures come back. Once both threads have ended, every
// block is back with the heap: a page that still has its class (blocks of
// it held elsewhere) answers for every block of it with the class's size,
// and every byte lies in exactly one block.
TEST(Heap, PagesOfTheirOwnAcrossThreads)
{
    const tvx::HeapAllocators& heap = tvx::heap_allocators();
    tvx::SmallHeapAllocator& g16 = *heap.granule16;
    constexpr std::size_t kSize = 48;
    constexpr std::int32_t kClass = kSize / 16;
    constexpr int kBlocks = 600;
    constexpr int kPassed = kBlocks / 2;
    using Block = HeapTestBlock;
    std::vector<Block> made;
    std::vector<Block> more;
    std::vector<Block> again;
    made.reserve(kBlocks);
    more.reserve(kPassed);
    again.reserve(kPassed);
    std::vector<std::thread> threads;
    threads.reserve(2);
    std::barrier sync(2);
    std::atomic<int> own_page_blocks{0};
    std::atomic<int> overwritten{0};
    std::atomic<int> not_reused{0};
    auto make = [](unsigned char tag) {
        auto* bytes = static_cast<unsigned char*>(tvx::heap_allocate(kSize));
        std::memset(bytes, tag, kSize);
        return Block{bytes, kSize, tag};
    };
    auto intact = [](const Block& block) {
        return std::all_of(block.bytes, block.bytes + block.size,
                           [&](unsigned char c) { return c == block.tag; });
    };
    tvx::heap_flush_thread_cache();
    const std::int64_t used_before = g16.used_bytes();
    const std::int32_t allocated_before = g16.allocated_count(kClass);
    const std::int64_t mismatches_before = tvx::heap_size_mismatch_count();
    ASSERT_EQ(granule16_bytes_in_no_block(), 0);
    // The maker.
    threads.emplace_back([&] {
        for (int i = 0; i < kBlocks; ++i) {
            made.push_back(make(static_cast<unsigned char>(1 + i % 200)));
            if (g16.page_class(made.back().bytes) == kClass)
                own_page_blocks.fetch_add(1);
        }
        sync.arrive_and_wait(); // the other thread releases half of them
        sync.arrive_and_wait();
        for (int i = 0; i < kPassed; ++i)
            more.push_back(make(static_cast<unsigned char>(201 + i % 50)));
        sync.arrive_and_wait(); // checked by the other thread
        sync.arrive_and_wait();
        for (const Block& block : more)
            tvx::heap_free_sized(block.bytes, block.size);
        for (int i = kPassed; i < kBlocks; ++i)
            tvx::heap_free(made[static_cast<std::size_t>(i)].bytes);
    });
    // The other thread.
    threads.emplace_back([&] {
        sync.arrive_and_wait();
        for (int i = 0; i < kPassed; ++i) {
            const Block& block = made[static_cast<std::size_t>(i)];
            if (!intact(block))
                overwritten.fetch_add(1);
            if (i % 2 == 0)
                tvx::heap_free_sized(block.bytes, block.size);
            else
                tvx::heap_free(block.bytes);
        }
        for (int i = 0; i < kPassed; ++i) {
            again.push_back(make(static_cast<unsigned char>(251)));
            if (again.back().bytes != made[static_cast<std::size_t>(kPassed - 1 - i)].bytes)
                not_reused.fetch_add(1);
        }
        sync.arrive_and_wait(); // the maker makes more
        sync.arrive_and_wait();
        std::vector<Block> all(again);
        all.insert(all.end(), made.begin() + kPassed, made.end());
        all.insert(all.end(), more.begin(), more.end());
        if (heap_block_overlaps(all) != 0)
            overwritten.fetch_add(1000);
        for (const Block& block : all)
            if (!intact(block))
                overwritten.fetch_add(1);
        sync.arrive_and_wait();
        for (const Block& block : again)
            tvx::heap_free_sized(block.bytes, block.size);
    });
    for (auto& t : threads)
        t.join();
    // Read before this thread allocates anything (it could take one of the
    // pages for its own cache).
    int wrong_sizes = 0;
    for (const std::vector<Block>* blocks : {&made, &more})
        for (const Block& block : *blocks) {
            const std::int32_t page_class = g16.page_class(block.bytes);
            if (page_class == 0)
                continue;
            const std::uintptr_t page = address(block.bytes) & ~std::uintptr_t(4095);
            const std::size_t size = std::size_t(page_class) * 16;
            for (std::size_t at = 64; at + size <= 4096; at += size)
                wrong_sizes += g16.block_size(reinterpret_cast<const void*>(page + at)) != size;
            wrong_sizes += page_class != kClass;
        }
    EXPECT_EQ(wrong_sizes, 0);
    // At least a page and a half of the maker's blocks lie on its own pages.
    EXPECT_GE(own_page_blocks.load(), 4032 / int(kSize) * 3 / 2);
    EXPECT_EQ(overwritten.load(), 0);
    EXPECT_EQ(not_reused.load(), 0);
    EXPECT_EQ(g16.used_bytes(), used_before);
    EXPECT_EQ(g16.allocated_count(kClass), allocated_before);
    EXPECT_EQ(tvx::heap_size_mismatch_count(), mismatches_before);
    EXPECT_EQ(granule16_bytes_in_no_block(), 0);
}

// A block of a page of its own released with a wrong size is counted and
// filed under its real size, as any other block is.
TEST(Heap, WrongSizeOnAPageOfItsOwn)
{
    const tvx::HeapAllocators& heap = tvx::heap_allocators();
    tvx::SmallHeapAllocator& g16 = *heap.granule16;
    std::thread([&] {
        struct WrongSize
        {
            std::size_t allocated;
            std::size_t claimed;
        };
        const WrongSize cases[] = {{48, 64}, {48, 32}, {512, 448}, {400, 512}, {16, 20}};
        for (const WrongSize& c : cases) {
            // Enough blocks for one to lie on a page of its own.
            std::vector<void*> blocks;
            void* own = nullptr;
            for (int i = 0; i < 2000 && own == nullptr; ++i) {
                blocks.push_back(tvx::heap_allocate(c.allocated));
                if (g16.page_class(blocks.back()) == static_cast<std::int32_t>(c.allocated / 16))
                    own = blocks.back();
            }
            ASSERT_NE(own, nullptr) << c.allocated;
            const std::int64_t used = g16.used_bytes();
            const std::int64_t mismatches = tvx::heap_size_mismatch_count();
            tvx::heap_free_sized(own, c.claimed);
            EXPECT_EQ(tvx::heap_size_mismatch_count(), mismatches + 1) << c.allocated << " as " << c.claimed;
            EXPECT_EQ(g16.used_bytes(), used - static_cast<std::int64_t>(c.allocated));
            EXPECT_EQ(tvx::heap_allocate(c.allocated), own) << c.allocated << " as " << c.claimed;
            for (void* p : blocks)
                tvx::heap_free(p);
        }
    }).join();
}

// ---- Statistics texts ----

TEST(HeapStatistics, FreshGranule4HeapLevel0)
{
    tvx::SmallHeapAllocator heap(512, 4, pages(), 201326592);
    std::ostringstream out;
    EXPECT_EQ(heap.dump_statistics(out, 0), 0);
    EXPECT_EQ(out.str(), "Heap allocator ( 4):   0     B in 0 objects, 201    MB address space.\n");
}

TEST(HeapStatistics, SlotAllocatorLevels)
{
    tvx::SlotAllocator slots(8, pages(), 1 << 20);
    std::vector<void*> blocks;
    for (int i = 0; i < 3; ++i)
        blocks.push_back(slots.allocate(4));
    blocks.push_back(slots.allocate(8));
    slots.free(blocks[0]);
    std::ostringstream level0;
    EXPECT_EQ(slots.dump_statistics(level0, 0), 16);
    EXPECT_EQ(level0.str(), "Slot allocator:       16     B in 3 objects,   1.05 MB address space.\n");

    std::ostringstream level2;
    EXPECT_EQ(slots.dump_statistics(level2, 2), 16);
    EXPECT_EQ(level2.str(), "Slot allocator\n"
                            "--------------\n"
                            "\n"
                            "2 objects of size 4 (max count 3)\n"
                            "1 objects of size 8 (max count 1)\n"
                            "\n"
                            "Objects:          3\n"
                            "Free pages:       0\n"
                            "Used memory:       16     B\n"
                            "Allocated memory:   8.19 KB\n"
                            "Overhead:           8.18 KB\n"
                            "Address space:      1.05 MB\n"
                            "\n");
    std::ostringstream level1;
    slots.dump_statistics(level1, 1);
    EXPECT_EQ(level1.str().find("objects of size"), std::string::npos);
    EXPECT_EQ(level1.str().substr(0, 32), "Slot allocator\n--------------\n\nO");
    for (std::size_t i = 1; i < blocks.size(); ++i)
        slots.free(blocks[i]);
}

TEST(HeapStatistics, SmallHeapAndMallocLevels)
{
    tvx::SmallHeapAllocator heap(512, 16, pages(), 1 << 20);
    void* a = heap.allocate(16);
    void* b = heap.allocate(48);
    void* c = heap.allocate(48);
    heap.free(b);
    std::ostringstream level2;
    EXPECT_EQ(heap.dump_statistics(level2, 2), 64);
    EXPECT_EQ(level2.str(), "Heap allocator (16)\n"
                            "------------------\n"
                            "\n"
                            "1 objects of size 16, 0 free slots.\n"
                            "1 objects of size 48, 1 free slots.\n"
                            "\n"
                            "Objects:          2\n"
                            "Used memory:       64     B\n"
                            "Max used memory:  112     B\n"
                            "Allocated memory:   4.10 KB\n"
                            "Unused allocated:  48     B\n"
                            "Overhead:           3.98 KB\n"
                            "Address space:      1.05 MB\n"
                            "\n");
    std::ostringstream level0;
    heap.dump_statistics(level0, 0);
    EXPECT_EQ(level0.str(), "Heap allocator (16):  64     B in 2 objects,   1.05 MB address space.\n");
    heap.free(a);
    heap.free(c);

    tvx::MallocAllocator m;
    void* big = m.allocate(1000);
    std::ostringstream malloc0, malloc1;
    EXPECT_EQ(m.dump_statistics(malloc0, 0), 1036);
    EXPECT_EQ(malloc0.str(), "Malloc allocator:      1.04 KB\n");
    m.free(big);
    m.dump_statistics(malloc1, 1);
    EXPECT_EQ(malloc1.str(), "Malloc allocator\n"
                             "---------------\n"
                             "Used memory:        0     B\n"
                             "Max used memory:    1.04 KB\n\n");
}

TEST(HeapStatistics, ProcessHeapListsEveryAllocator)
{
    std::ostringstream out;
    tvx::dump_heap_statistics(out, 0);
    const std::string text = out.str();
    const auto slot = text.find("Slot allocator:");
    const auto g16 = text.find("Heap allocator (16):");
    const auto g4 = text.find("Heap allocator ( 4):");
    const auto m = text.find("Malloc allocator:");
    ASSERT_NE(slot, std::string::npos);
    EXPECT_LT(slot, g16);
    EXPECT_LT(g16, g4);
    EXPECT_LT(g4, m);
    EXPECT_NE(text.find(" 67.1  MB address space."), std::string::npos);
    EXPECT_NE(text.find("268    MB address space."), std::string::npos);
}

TEST(FormatByteSize, Table)
{
    struct Case
    {
        std::int32_t amount, smallest, largest;
        const char* text;
    };
    const Case cases[] = {
        {0, 1, 1000000000, "  0     B"},
        {0, 1, 0, ""},
        {500, 1, 1000000000, "500     B"},
        {999, 1, 1000000000, "999     B"},
        {1000, 1, 1000000000, "  1.00 KB"},
        {1536, 1, 1000000000, "  1.54 KB"},
        {9994, 1, 1000000000, "  9.99 KB"},
        {9999, 1, 1000000000, " 10.0  KB"}, // rounds into the next decade
        {12345, 1, 1000000000, " 12.3  KB"},
        {99999, 1, 1000000000, "100    KB"}, // stays 9 characters wide
        {100000, 1, 1000000000, "100    KB"},
        {150000, 1, 1000000000, "150    KB"},
        {201326592, 1, 1000000000, "201    MB"},
        {67108864, 1, 1000000000, " 67.1  MB"},
        {2147483647, 1, 1000000000, "  2.15 GB"},
        {1536, 1, 1, "1536     B"},           // largest unit 1: bytes only, wider
        {500, 1000, 1000000000, "  0.50 KB"}, // bytes not allowed
        {5, 1000000, 1000000000, "  0.00 MB"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(tvx::format_byte_size(c.amount, c.smallest, c.largest), c.text)
            << c.amount << " " << c.smallest << " " << c.largest;
}

} // namespace
