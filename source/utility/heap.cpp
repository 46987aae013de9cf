// The process heap: its allocators in static storage, set up by the first
// request, with each thread's cache of free blocks in front of them; the
// malloc allocator, the allocator list and its lock, and the error of an
// exhausted heap. The page allocators are in heap_pages.cpp, the usage
// meters in heap_meter.cpp.
#include "utility/heap.h"
#include "utility/heap_internal.h"

#include "platform/system/lock.h"
#include "platform/system/number_text.h"
#include "utility/error_with_c_stack.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>
#include <new>
#include <ostream>

namespace tvx {

// ---- Out of memory ------------------------------------------------------------

namespace {

// Set aside at start-up and given back to the C runtime on the first
// allocation that fails, so that the error path (the message, the crash
// report) can still allocate.
constexpr std::size_t kErrorReserveBytes = std::size_t(8) << 20;
constinit std::atomic<void*> g_error_reserve{nullptr};
constinit std::atomic<std::size_t> g_error_reserve_bytes{0};

void set_aside_error_reserve()
{
    // Address space is what runs out first under a limit, so the pages need
    // not be touched.
    void* reserve = std::malloc(kErrorReserveBytes);
    if (reserve == nullptr)
        return;
    g_error_reserve.store(reserve, std::memory_order_release);
    g_error_reserve_bytes.store(kErrorReserveBytes, std::memory_order_relaxed);
}

// Builds nothing on the heap, so that it works when the heap is exhausted.
[[noreturn]] void throw_out_of_memory(std::size_t size)
{
    if (void* reserve = g_error_reserve.exchange(nullptr, std::memory_order_acq_rel)) {
        g_error_reserve_bytes.store(0, std::memory_order_relaxed);
        std::free(reserve);
    }
    throw OutOfMemoryError(size);
}

} // namespace

OutOfMemoryError::OutOfMemoryError(std::size_t size) noexcept : ErrorWithCStack("")
{
    // Written by hand: no formatting function that could allocate.
    static constexpr char prefix[] = "Out of memory allocating ";
    static constexpr char suffix[] = " bytes";
    char digits[24];
    int n = 0;
    do {
        digits[n++] = static_cast<char>('0' + size % 10);
        size /= 10;
    } while (size != 0);
    char* out = text_;
    for (const char* c = prefix; *c != 0; ++c)
        *out++ = *c;
    while (n > 0)
        *out++ = digits[--n];
    for (const char* c = suffix; *c != 0; ++c)
        *out++ = *c;
    *out = 0;
}

std::size_t heap_error_reserve()
{
    return g_error_reserve_bytes.load(std::memory_order_relaxed);
}

// ---- Malloc allocator ----------------------------------------------------------
// Above every block: the requested size (8 bytes) and the raw malloc address
// (8 bytes) that free() hands back.

namespace {
constexpr std::size_t kMallocHeader = 16;
// Bytes counted per block: the request plus the figure kept for the C
// runtime's own overhead.
constexpr std::int64_t kMallocOverhead = 36;
constexpr std::size_t kMaxMallocRequest = std::size_t(1) << 47;
} // namespace

bool MallocAllocator::can_allocate(std::size_t) const
{
    return true;
}

bool MallocAllocator::owns(const void*) const
{
    return true;
}

void* MallocAllocator::allocate(std::size_t size)
{
    return allocate_aligned(size, 16);
}

void* MallocAllocator::allocate_aligned(std::size_t size, std::size_t alignment)
{
    if (alignment < 16)
        alignment = 16;
    // No request beyond the address space can be served; refusing it here
    // also keeps the sums below from wrapping.
    if (size > kMaxMallocRequest || alignment > kMaxMallocRequest)
        throw_out_of_memory(size);
    const std::size_t extra = alignment == 16 ? kMallocHeader + 16 : kMallocHeader + alignment;
    char* raw = static_cast<char*>(std::malloc(size + extra));
    if (raw == nullptr)
        throw_out_of_memory(size);
    const std::uintptr_t start = reinterpret_cast<std::uintptr_t>(raw) + kMallocHeader;
    char* block = raw + ((start + alignment - 1) & ~std::uintptr_t(alignment - 1)) -
                  reinterpret_cast<std::uintptr_t>(raw);
    const std::uint64_t recorded = size;
    std::memcpy(block - 16, &recorded, 8);
    std::memcpy(block - 8, &raw, sizeof raw);
    used_bytes_ += static_cast<std::int64_t>(size) + kMallocOverhead;
    if (used_bytes_ > peak_used_bytes_)
        peak_used_bytes_ = used_bytes_;
    return block;
}

void MallocAllocator::free(void* p)
{
    char* block = static_cast<char*>(p);
    std::uint64_t recorded;
    char* raw;
    std::memcpy(&recorded, block - 16, 8);
    std::memcpy(&raw, block - 8, sizeof raw);
    used_bytes_ -= static_cast<std::int64_t>(recorded) + kMallocOverhead;
    std::free(raw);
}

std::int32_t MallocAllocator::dump_statistics(std::ostream& out, std::int32_t level)
{
    if (level <= 0) {
        out << "Malloc allocator:    " << bytes(used_bytes_) << endl;
        return clamp32(used_bytes_);
    }
    out << "Malloc allocator\n---------------\n";
    out << "Used memory:      " << bytes(used_bytes_) << endl;
    out << "Max used memory:  " << bytes(peak_used_bytes_) << "\n\n";
    return clamp32(used_bytes_);
}

// ---- Allocator list ----------------------------------------------------------------

namespace {

// The one lock of the engine heap (and of every AllocatorList). Not
// re-entrant: nothing allocates while holding it (the out-of-memory error is
// made without the heap).
using HeapLock = HeapSpinLock;

// Takes the lock only while the process has more than one thread (no
// thread can be started while the only one is inside the heap).
class HeapLockGuard
{
  public:
    explicit HeapLockGuard(HeapLock& lock) : lock_(lock), taken_(!__libc_single_threaded)
    {
        if (taken_)
            lock_.lock();
    }
    ~HeapLockGuard()
    {
        if (taken_)
            lock_.unlock();
    }
    HeapLockGuard(const HeapLockGuard&) = delete;
    HeapLockGuard& operator=(const HeapLockGuard&) = delete;

  private:
    HeapLock& lock_;
    bool taken_;
};

constinit HeapLock g_heap_lock;

} // namespace

void AllocatorList::push_back(Allocator* allocator)
{
    HeapLockGuard guard(g_heap_lock);
    if (count_ < kCapacity)
        list_[count_++] = allocator;
}

void AllocatorList::push_front(Allocator* allocator)
{
    HeapLockGuard guard(g_heap_lock);
    if (count_ >= kCapacity)
        return;
    for (int i = count_; i > 0; --i)
        list_[i] = list_[i - 1];
    list_[0] = allocator;
    ++count_;
}

void* AllocatorList::allocate(std::size_t size)
{
    for (int i = 0; i < count_; ++i) {
        Allocator* allocator = list_[i];
        if (!allocator->can_allocate(size))
            continue;
        void* p;
        {
            HeapLockGuard guard(g_heap_lock);
            p = allocator->allocate(size);
        }
        if (p != nullptr)
            return p;
    }
    throw_out_of_memory(size);
}

bool AllocatorList::free(void* p)
{
    Allocator* allocator = owner(p);
    if (allocator == nullptr)
        return false;
    HeapLockGuard guard(g_heap_lock);
    allocator->free(p);
    return true;
}

Allocator* AllocatorList::owner(const void* p) const
{
    for (int i = 0; i < count_; ++i)
        if (list_[i]->owns(p))
            return list_[i];
    return nullptr;
}

// ---- The process heap ----------------------------------------------------------------
// Everything lives in static storage, constant-initialised, because the first
// allocation happens during static initialisation. Nothing is ever destroyed.

namespace {

template <class T> struct Storage
{
    alignas(T) unsigned char bytes[sizeof(T)] = {};
    T* get() { return std::launder(reinterpret_cast<T*>(bytes)); }
};

constinit AllocatorList g_heap;
constinit Win32PageAllocator g_page_source;
constinit Storage<MallocAllocator> g_malloc_storage;
constinit Storage<SlotAllocator> g_slot_storage;
constinit Storage<SmallHeapAllocator> g_granule16_storage;
constinit Storage<SmallHeapAllocator> g_granule4_storage;
constinit HeapAllocators g_allocators{};
// Taken only by the set-up, whose own allocations re-enter it.
constinit plat::RecursiveLock g_setup_lock;
constinit bool g_setup_begun = false;
// What the quick paths read, on one line of its own: the bases of the
// granule-16 heap and of the slot allocator (their spans are the
// reservations) and the granule-16 heap's page classes, copied at set-up.
// The ranges are empty until then, and again once an allocator is
// registered (the list then decides), so that they own nothing and the
// releases take the full path. default_layout is true while the list holds
// just the four allocators of the set-up, in their order: allocation and
// release then address them directly. A range's base is kNoQuickRange while
// it owns nothing: every user-space address lies far below it, so the
// offset from it is never below a span.
constexpr std::uintptr_t kNoQuickRange = std::uintptr_t(1) << 63;
struct alignas(64) QuickHeapRanges
{
    std::atomic<std::uintptr_t> granule16_base{kNoQuickRange};
    std::atomic<std::uintptr_t> slots_base{kNoQuickRange};
    const std::atomic<std::uint8_t>* granule16_classes = nullptr;
    std::atomic<bool> default_layout{false};
};
constinit QuickHeapRanges g_quick_ranges;
constinit std::atomic<bool> g_ready{false};

constexpr std::size_t kSlotReservation = 67108864;       // 64 MB
constexpr std::size_t kGranule16Reservation = 268435456; // 256 MB
constexpr std::size_t kGranule4Reservation = 201326592;  // 192 MB

// ---- Thread caches ----
// Each thread keeps, per granule-16 class, a stack of free blocks: their
// 32-bit offsets in a table of the thread's own (16 KB), last filed first
// handed out, so that neither a request nor a release touches the block
// itself (a block released long after it was made has mostly left the
// processor's caches, and a link written into it or read out of it cost a
// miss on many requests). A class holds at most 16 KB of blocks (at
// least 16 blocks; the smallest classes as many as fit in the 16 KB, so that
// a thread that frees a few hundred small objects at once and makes them
// again does not pass them through the heap each time); past that, half of
// them go back to the heap. The caches are on a list so that the heap's
// figures can count their blocks as free.

constexpr std::int32_t kCacheClasses = 512 / 16 + 1;

constexpr std::int32_t cache_limit_of(std::int32_t size_class)
{
    return std::max(16384 / (16 * std::max(size_class, 1)), 16);
}

inline std::int32_t cache_limit(std::int32_t size_class)
{
    return cache_limit_of(size_class);
}

// Blocks a cache takes from the heap at once when a class runs dry.
constexpr std::int32_t kRefillBlocks = 8;

// A cache whose class runs dry takes a page of its own rather than the
// class's free blocks while these are fewer than this many bytes: blocks
// given back by the caches lie scattered over pages that other threads use
// as well, so that threads taking them write to the same cache lines, while
// the blocks of a page of its own lie side by side and are the thread's
// alone. Past the bound the free blocks are taken first, so that the heap
// does not grow while they wait.
constexpr std::size_t kListedBytesBeforePage = 65536;

// Entries of a class's stack: its limit and one more, as a release files
// its block before the class's excess goes back.
constexpr std::int32_t cache_room_of(std::int32_t size_class)
{
    return size_class == 0 ? 0 : cache_limit_of(size_class) + 1;
}

// Where a class's stack starts in the thread's table.
constexpr std::int32_t cache_first_of(std::int32_t size_class)
{
    std::int32_t first = 0;
    for (std::int32_t c = 0; c < size_class; ++c)
        first += cache_room_of(c);
    return first;
}

constexpr std::int32_t kCachedBlockRoom = cache_first_of(kCacheClasses);

// A page of its own (less the granule-16 heap's 64 bytes of bitmap) fills a
// class's stack at most to its limit.
constexpr bool page_fits_every_class()
{
    for (std::int32_t c = 1; c < kCacheClasses; ++c)
        if (static_cast<std::int32_t>((kPageSize - 64) / (16 * std::size_t(c))) > cache_limit_of(c))
            return false;
    return true;
}
static_assert(page_fits_every_class());

// One class of a thread's cache: where its stack starts, its length and its
// limit side by side, so that a request or a release touches one line of the
// cache for them (and the stack's top).
struct CacheClass
{
    std::int32_t first = 0;
    // Written by the owning thread only; read by the figures of any thread.
    std::atomic<std::int32_t> count{0};
    std::int32_t limit = 0;
    std::int32_t unused = 0;
};

struct alignas(64) ThreadCache
{
    // First, on one line, what every quick path reads besides its class:
    // the thread's count of granule-16 bytes in use. Its limit also tells
    // whether the cache takes releases: it is 0 until the cache is listed
    // and again once it has ended.
    UsageMeter::Share share;
    bool listed = false;
    bool ended = false;
    // Free 4-byte slots of the slot allocator, linked through their
    // offsets (0: none).
    std::uint32_t slot_head = 0;
    std::atomic<std::int32_t> slot_count{0};
    alignas(64) CacheClass classes[kCacheClasses];
    ThreadCache* next = nullptr;
    ThreadCache* previous = nullptr;
    // The thread's count of 4-byte slots in use.
    UsageMeter::Share slot_share;

    constexpr ThreadCache()
    {
        for (std::int32_t c = 0; c < kCacheClasses; ++c) {
            classes[c].first = cache_first_of(c);
            classes[c].limit = cache_limit_of(c);
        }
    }
    // Trivially destructible, so that reaching it costs no check of whether
    // the thread has set it up yet; release(), run when the thread ends,
    // gives its blocks back.
    void release();
    void enlist();
    // Of the calling thread's cache (the table of offsets is the thread's).
    void give_back(std::int32_t size_class, std::int32_t keep);
    void give_back_slots(std::int32_t keep);
};

// The class of blocks of rounded bytes (a multiple of 16 up to 512): the
// classes are 16 bytes each, so the block size is the class's offset.
static_assert(sizeof(CacheClass) == 16);
PELM_HEAP_INLINE CacheClass& class_entry(ThreadCache& cache, std::size_t rounded)
{
    return *reinterpret_cast<CacheClass*>(reinterpret_cast<char*>(cache.classes) + rounded);
}

constexpr std::int32_t kSlotCacheLimit = 256;
constexpr std::int32_t kSlotRefill = 16;
// As kListedBytesBeforePage for the slots: a cache takes slots side by side
// from a new page rather than free slots one by one while fewer than this
// many are free (16 KB of them).
constexpr std::int32_t kListedSlotsBeforePage = 4096;

constinit std::mutex g_cache_list_lock;
constinit ThreadCache* g_cache_list = nullptr;
constinit thread_local ThreadCache t_cache;
// The stacks of the thread's cache: offsets of blocks from the granule-16
// heap's base. Apart from t_cache, whose set-up values would otherwise
// make every new thread copy the whole table in.
constinit thread_local std::uint32_t t_cached_blocks[kCachedBlockRoom];

// Entry index (from 0 at the bottom) of a class's stack.
PELM_HEAP_INLINE std::uint32_t& cached_entry(const CacheClass& entry, std::int32_t index)
{
    return t_cached_blocks[entry.first + index];
}

// Releases the thread's cache when the thread ends; armed by the cache's
// enlist.
struct ThreadCacheRelease
{
    bool armed = false;
    ~ThreadCacheRelease()
    {
        if (armed)
            t_cache.release();
    }
};
thread_local ThreadCacheRelease t_cache_release;

std::int32_t cached_block_count(std::int32_t size_class)
{
    if (size_class <= 0 || size_class >= kCacheClasses)
        return 0;
    std::int32_t n = 0;
    std::lock_guard<std::mutex> guard(g_cache_list_lock);
    for (const ThreadCache* c = g_cache_list; c != nullptr; c = c->next)
        n += c->classes[size_class].count.load(std::memory_order_relaxed);
    return n;
}

void ThreadCache::enlist()
{
    std::lock_guard<std::mutex> guard(g_cache_list_lock);
    next = g_cache_list;
    if (next != nullptr)
        next->previous = this;
    g_cache_list = this;
    g_allocators.granule16->usage().attach(share);
    g_allocators.slots->live_meter(1).attach(slot_share);
    listed = true;
    t_cache_release.armed = true;
}

std::int32_t cached_slot_count(std::int32_t size_class)
{
    if (size_class != 1)
        return 0;
    std::int32_t n = 0;
    std::lock_guard<std::mutex> guard(g_cache_list_lock);
    for (const ThreadCache* c = g_cache_list; c != nullptr; c = c->next)
        n += c->slot_count.load(std::memory_order_relaxed);
    return n;
}

// Returns all but keep cached slots to the slot allocator.
void ThreadCache::give_back_slots(std::int32_t keep)
{
    std::int32_t count = slot_count.load(std::memory_order_relaxed);
    if (count <= keep)
        return;
    SlotAllocator* slots = g_allocators.slots;
    HeapLockGuard guard(g_heap_lock);
    while (count > keep) {
        void* slot = slots->at(slot_head);
        slot_head = load32(slot);
        slots->give_back_slot(slot);
        slot_count.store(--count, std::memory_order_relaxed);
    }
}

// Returns all but keep blocks of a class to the heap.
void ThreadCache::give_back(std::int32_t size_class, std::int32_t keep)
{
    std::int32_t count = classes[size_class].count.load(std::memory_order_relaxed);
    if (count <= keep)
        return;
    SmallHeapAllocator* heap = g_allocators.granule16;
    char* base = const_cast<char*>(heap->range_base());
    HeapLockGuard guard(g_heap_lock);
    while (count > keep) {
        --count;
        heap->give_back_block(base + cached_entry(classes[size_class], count));
        // Kept exact at every step: a figure read meanwhile sees each block
        // either cached or back in the heap.
        classes[size_class].count.store(count, std::memory_order_relaxed);
    }
}

void ThreadCache::release()
{
    ended = true;
    if (!listed)
        return;
    for (std::int32_t c = 1; c < kCacheClasses; ++c)
        give_back(c, 0);
    give_back_slots(0);
    std::lock_guard<std::mutex> guard(g_cache_list_lock);
    g_allocators.granule16->usage().detach(share);
    g_allocators.slots->live_meter(1).detach(slot_share);
    if (previous != nullptr)
        previous->next = next;
    else
        g_cache_list = next;
    if (next != nullptr)
        next->previous = previous;
    listed = false;
}

// A block of size bytes (a multiple of 16 up to 512) from the calling
// thread's cache, or from the granule-16 heap; null when that heap is full.
inline void* cached_allocate(std::size_t size)
{
    ThreadCache& cache = t_cache;
    const auto c = static_cast<std::int32_t>(size >> 4);
    SmallHeapAllocator* heap = g_allocators.granule16;
    if (!cache.listed) [[unlikely]] {
        if (cache.ended) {
            // The thread is past its cache: straight from the heap.
            HeapLockGuard guard(g_heap_lock);
            return heap->allocate(size);
        }
        cache.enlist();
    }
    CacheClass& entry = cache.classes[c];
    char* base = const_cast<char*>(heap->range_base());
    void* block;
    if (const std::int32_t cached = entry.count.load(std::memory_order_relaxed); cached != 0) {
        block = base + cached_entry(entry, cached - 1);
        entry.count.store(cached - 1, std::memory_order_relaxed);
    } else {
        // The class ran dry. The thread takes a page of its own for the
        // class, whose blocks it then hands out and takes back without the
        // lock, and whose class settles their size on release without a
        // look at the bitmap; free blocks of the class are taken first when
        // there are many of them (see kListedBytesBeforePage), or when no
        // whole page is free: first those of pages cut up for caches, whose
        // page's class still settles their size, then the others. Otherwise, while other threads compete for
        // the lock, a few more blocks come along under it, so that the next
        // requests find them in the cache.
        HeapLockGuard guard(g_heap_lock);
        const std::int32_t wanted = __libc_single_threaded ? 1 : kRefillBlocks;
        void* taken[kRefillBlocks];
        char* first = nullptr;
        const std::int32_t page_blocks = heap->take_page(size, first, kListedBytesBeforePage);
        std::int32_t n = 0;
        if (page_blocks == 0) {
            n = heap->take_classed_blocks(size, wanted, taken);
            if (n == 0)
                n = heap->take_listed_blocks(size, wanted, taken);
        }
        std::int32_t count = 0; // the class ran dry
        if (page_blocks > 0) {
            // Handed out in address order, the first now.
            const auto first_offset = static_cast<std::uint32_t>(first - base);
            for (std::int32_t i = page_blocks - 1; i >= 1; --i)
                cached_entry(entry, count++) = first_offset + static_cast<std::uint32_t>(i) * size;
            entry.count.store(count, std::memory_order_relaxed);
            block = first;
        } else {
            if (n == 0)
                n = heap->take_blocks(size, wanted, taken);
            if (n == 0)
                return nullptr;
            block = taken[0];
            for (std::int32_t i = n - 1; i >= 1; --i) {
                cached_entry(entry, count) = static_cast<std::uint32_t>(static_cast<char*>(taken[i]) - base);
                entry.count.store(++count, std::memory_order_relaxed);
            }
        }
    }
    heap->usage().add(cache.share, static_cast<std::int64_t>(size));
    return block;
}

// A 4-byte slot from the calling thread's cache, or from the slot
// allocator; null when that allocator is full.
inline void* cached_slot_allocate(std::size_t size)
{
    ThreadCache& cache = t_cache;
    SlotAllocator* slots = g_allocators.slots;
    if (!cache.listed) [[unlikely]] {
        if (cache.ended) {
            HeapLockGuard guard(g_heap_lock);
            return slots->allocate(size);
        }
        cache.enlist();
    }
    void* slot;
    if (cache.slot_head != 0) {
        slot = slots->at(cache.slot_head);
        cache.slot_head = load32(slot);
        cache.slot_count.store(cache.slot_count.load(std::memory_order_relaxed) - 1,
                               std::memory_order_relaxed);
    } else {
        HeapLockGuard guard(g_heap_lock);
        void* taken[kSlotRefill];
        const std::int32_t n =
            slots->take_slots(size, __libc_single_threaded ? 1 : kSlotRefill, taken, kListedSlotsBeforePage);
        if (n == 0)
            return nullptr;
        slot = taken[0];
        std::int32_t count = cache.slot_count.load(std::memory_order_relaxed);
        for (std::int32_t i = n - 1; i >= 1; --i) {
            store32(taken[i], cache.slot_head);
            cache.slot_head = slots->offset_of(taken[i]);
            cache.slot_count.store(++count, std::memory_order_relaxed);
        }
    }
    slots->live_meter(1).add(cache.slot_share, 1);
    return slot;
}

// Files a 4-byte slot in the calling thread's cache.
inline void cached_slot_free(void* slot)
{
    ThreadCache& cache = t_cache;
    SlotAllocator* slots = g_allocators.slots;
    if (cache.ended) {
        HeapLockGuard guard(g_heap_lock);
        slots->free(slot);
        return;
    }
    if (!cache.listed)
        cache.enlist();
    store32(slot, cache.slot_head);
    cache.slot_head = slots->offset_of(slot);
    const std::int32_t count = cache.slot_count.load(std::memory_order_relaxed) + 1;
    cache.slot_count.store(count, std::memory_order_relaxed);
    slots->live_meter(1).remove(cache.slot_share, 1);
    if (count > kSlotCacheLimit) [[unlikely]]
        cache.give_back_slots(kSlotCacheLimit / 2);
}

constinit std::atomic<std::int64_t> g_size_mismatches{0};

// Puts a granule-16 block of size bytes (its size in the heap) on the
// calling thread's cache.
PELM_HEAP_INLINE void file_in_cache(ThreadCache& cache, SmallHeapAllocator* heap, void* block,
                                    std::size_t size)
{
    const auto c = static_cast<std::int32_t>(size >> 4);
    CacheClass& entry = cache.classes[c];
    const std::int32_t count = entry.count.load(std::memory_order_relaxed);
    cached_entry(entry, count) = static_cast<std::uint32_t>(static_cast<char*>(block) - heap->range_base());
    entry.count.store(count + 1, std::memory_order_relaxed);
    heap->usage().remove(cache.share, static_cast<std::int64_t>(size));
    if (count + 1 > cache_limit(c)) [[unlikely]]
        cache.give_back(c, cache_limit(c) / 2);
}

// Files a granule-16 block in the calling thread's cache.
inline void cached_free(void* block)
{
    ThreadCache& cache = t_cache;
    SmallHeapAllocator* heap = g_allocators.granule16;
    if (cache.ended) {
        // The thread is past its cache (its thread-local objects are being
        // destroyed): straight back to the heap.
        HeapLockGuard guard(g_heap_lock);
        heap->free(block);
        return;
    }
    if (!cache.listed)
        cache.enlist();
    // The block's line is fetched while its size is read from the page.
    __builtin_prefetch(block, 1);
    file_in_cache(cache, heap, block, heap->block_size(block));
}

// cached_free for a block said to be of size bytes (a multiple of 16 up to
// 512): the size is checked, not searched for, in the page's bitmap.
PELM_HEAP_INLINE void cached_free_sized(void* block, std::size_t size)
{
    ThreadCache& cache = t_cache;
    SmallHeapAllocator* heap = g_allocators.granule16;
    if (cache.ended || !cache.listed) [[unlikely]] {
        cached_free(block);
        return;
    }
    if (!heap->holds_block_of_size(static_cast<const char*>(block), size)) [[unlikely]] {
        // Found by a search instead (a block at a page's end, a large one,
        // or a wrong size).
        const std::size_t found = heap->block_size(block);
        if (found != size) {
            g_size_mismatches.fetch_add(1, std::memory_order_relaxed);
            size = found;
        }
    }
    file_in_cache(cache, heap, block, size);
}

SmallHeapAllocator* process_granule16()
{
    return g_granule16_storage.get();
}

SlotAllocator* process_slots()
{
    return g_slot_storage.get();
}

// The quick path of heap_allocate for requests of 5 to 512 bytes: a block
// from the calling thread's cache while the class holds one and the
// thread's share of the meter has room for it. Null when either is not so
// (nothing is taken or counted then, and the full path serves the request).
// A cache holds blocks only once the heap is set up and while its thread
// runs, and no share has room once an allocator has been registered (the
// list then serves every request).
PELM_HEAP_INLINE void* quick_cached_allocate(std::size_t size)
{
    ThreadCache& cache = t_cache;
    const std::size_t rounded = (size + 15) & ~std::size_t(15);
    CacheClass& entry = class_entry(cache, rounded);
    const std::int32_t count = entry.count.load(std::memory_order_relaxed);
    if (count == 0) [[unlikely]]
        return nullptr;
    SmallHeapAllocator* heap = process_granule16();
    if (!heap->usage().try_add(cache.share, static_cast<std::int64_t>(rounded))) [[unlikely]]
        return nullptr;
    entry.count.store(count - 1, std::memory_order_relaxed);
    return const_cast<char*>(heap->range_base()) + cached_entry(entry, count - 1);
}

// The same for requests of 1 to 4 bytes: a slot from the thread's cache.
PELM_HEAP_INLINE void* quick_cached_slot_allocate()
{
    ThreadCache& cache = t_cache;
    const std::uint32_t head = cache.slot_head;
    if (head == 0) [[unlikely]]
        return nullptr;
    SlotAllocator* slots = process_slots();
    if (!slots->live_meter(1).try_add(cache.slot_share, 1)) [[unlikely]]
        return nullptr;
    char* slot = slots->at(head);
    cache.slot_head = load32(slot);
    cache.slot_count.store(cache.slot_count.load(std::memory_order_relaxed) - 1, std::memory_order_relaxed);
    return slot;
}

// Files the granule-16 block at offset from the heap's base, of rounded
// bytes (its size, settled), in the calling thread's cache, counted out
// through the thread's share; declined (false, nothing done) for a class at
// its limit, a thread without its cache or a share without room. The full
// path then files the block and gives the class's excess back, so the quick
// path has one outcome to test.
PELM_HEAP_INLINE bool file_quickly(std::uint32_t offset, std::size_t rounded)
{
    ThreadCache& cache = t_cache;
    CacheClass& entry = class_entry(cache, rounded);
    const std::int32_t count = entry.count.load(std::memory_order_relaxed) + 1;
    if (count > entry.limit) [[unlikely]]
        return false;
    if (!process_granule16()->usage().try_remove(cache.share, static_cast<std::int64_t>(rounded)))
        [[unlikely]]
        return false;
    cached_entry(entry, count - 1) = offset;
    entry.count.store(count, std::memory_order_relaxed);
    return true;
}

// The quick path of heap_free_sized for sizes of 5 to 512 bytes, for a
// granule-16 block of a page cut into blocks of one class (the blocks of
// the threads' own pages), whose class settles its size at a glance.
// Declined for every other case (another allocator's block, a block of a
// page of mixed blocks, a wrong size, a class at its limit, a thread without
// its cache, a share without room).
PELM_HEAP_INLINE bool quick_cached_free(void* p, std::size_t size)
{
    const std::uintptr_t offset =
        reinterpret_cast<std::uintptr_t>(p) - g_quick_ranges.granule16_base.load(std::memory_order_relaxed);
    const std::size_t rounded = (size + 15) & ~std::size_t(15);
    if (offset >= kGranule16Reservation || !SmallHeapAllocator::holds_block_in_page_of_class<16>(
                                               g_quick_ranges.granule16_classes, offset, rounded))
        [[unlikely]]
        return false;
    return file_quickly(static_cast<std::uint32_t>(offset), rounded);
}

// The same for a slot of the slot allocator (every slot has the one size,
// so the size given is not needed).
PELM_HEAP_INLINE bool quick_cached_slot_free(void* p)
{
    const std::uintptr_t offset =
        reinterpret_cast<std::uintptr_t>(p) - g_quick_ranges.slots_base.load(std::memory_order_relaxed);
    if (offset >= kSlotReservation) [[unlikely]]
        return false;
    ThreadCache& cache = t_cache;
    const std::int32_t count = cache.slot_count.load(std::memory_order_relaxed) + 1;
    if (count > kSlotCacheLimit) [[unlikely]]
        return false;
    SlotAllocator* slots = process_slots();
    if (!slots->live_meter(1).try_remove(cache.slot_share, 1)) [[unlikely]]
        return false;
    store32(p, cache.slot_head);
    cache.slot_head = static_cast<std::uint32_t>(offset);
    cache.slot_count.store(count, std::memory_order_relaxed);
    return true;
}

void set_up_heap()
{
    // Held for the whole set-up: other threads wait, while allocations that
    // the set-up itself makes re-enter and are served by the malloc allocator.
    plat::LockGuard guard(g_setup_lock);
    if (g_setup_begun)
        return;
    g_setup_begun = true;
    auto* malloc_allocator = new (g_malloc_storage.bytes) MallocAllocator();
    g_heap.push_back(malloc_allocator);
    auto* slots = new (g_slot_storage.bytes) SlotAllocator(4, g_page_source, kSlotReservation);
    auto* granule16 =
        new (g_granule16_storage.bytes) SmallHeapAllocator(512, 16, g_page_source, kGranule16Reservation);
    auto* granule4 =
        new (g_granule4_storage.bytes) SmallHeapAllocator(512, 4, g_page_source, kGranule4Reservation);
    granule16->set_cache_counter(&cached_block_count);
    slots->set_cache_counter(&cached_slot_count);
    g_heap.push_front(granule4);
    g_heap.push_front(granule16);
    g_heap.push_front(slots);
    g_allocators = HeapAllocators{slots, granule16, granule4, malloc_allocator};
    if (granule16->range_base() != nullptr) {
        g_quick_ranges.granule16_base.store(reinterpret_cast<std::uintptr_t>(granule16->range_base()),
                                            std::memory_order_relaxed);
        g_quick_ranges.granule16_classes = granule16->page_classes();
    }
    if (slots->range_base() != nullptr) {
        g_quick_ranges.slots_base.store(reinterpret_cast<std::uintptr_t>(slots->range_base()),
                                        std::memory_order_relaxed);
    }
    set_aside_error_reserve();
    g_quick_ranges.default_layout.store(true, std::memory_order_release);
    g_ready.store(true, std::memory_order_release);
}

inline void ensure_heap()
{
    if (!g_ready.load(std::memory_order_acquire)) [[unlikely]]
        set_up_heap();
}

} // namespace

const HeapAllocators& heap_allocators()
{
    ensure_heap();
    return g_allocators;
}

namespace {

// heap_allocate beyond its quick path.
[[gnu::noinline]] void* heap_allocate_in_full(std::size_t size)
{
    ensure_heap();
    if (size == 0)
        size = 1;
    else if (size > 4) {
        // Blocks above 4 bytes must be 16-byte aligned for the compiler's
        // assumptions about operator new; granule-16 blocks and malloc blocks
        // are, granule-4 blocks are not, so the granule-4 heap is passed over.
        if (size > std::numeric_limits<std::size_t>::max() - 15)
            throw_out_of_memory(size);
        size = (size + 15) & ~std::size_t(15);
    }
    const HeapAllocators& heap = g_allocators;
    if (g_quick_ranges.default_layout.load(std::memory_order_relaxed)) [[likely]] {
        void* p = nullptr;
        if (size <= 4) {
            // The process's slot allocator has the one class of 4 bytes.
            if (heap.slots->can_allocate(size))
                p = cached_slot_allocate(size);
            if (p == nullptr && heap.granule4->can_allocate(size)) {
                HeapLockGuard guard(g_heap_lock);
                p = heap.granule4->allocate(size);
            }
        } else if (size <= 512 && heap.granule16->can_allocate(size)) {
            p = cached_allocate(size);
        }
        if (p != nullptr)
            return p;
        HeapLockGuard guard(g_heap_lock);
        return heap.malloc->allocate(size);
    }
    for (int i = 0; i < g_heap.size(); ++i) {
        Allocator* allocator = g_heap.at(i);
        if ((size > 4 && allocator == heap.granule4) || !allocator->can_allocate(size))
            continue;
        void* p;
        {
            HeapLockGuard guard(g_heap_lock);
            p = allocator->allocate(size);
        }
        if (p != nullptr)
            return p;
    }
    throw_out_of_memory(size);
}

} // namespace

void* heap_allocate(std::size_t size)
{
    void* p;
    if (size - 5 < 508) [[likely]]
        p = quick_cached_allocate(size);
    else if (size - 1 < 4)
        p = quick_cached_slot_allocate();
    else
        p = nullptr;
    if (p != nullptr) [[likely]]
        return p;
    return heap_allocate_in_full(size);
}

void* heap_allocate_aligned(std::size_t size, std::size_t alignment)
{
    if (alignment <= 16)
        return heap_allocate(size < 5 ? 16 : size);
    ensure_heap();
    HeapLockGuard guard(g_heap_lock);
    return g_allocators.malloc->allocate_aligned(size, alignment);
}

void heap_free(void* p)
{
    if (p == nullptr)
        return;
    if (g_quick_ranges.default_layout.load(std::memory_order_relaxed)) [[likely]] {
        const HeapAllocators& heap = g_allocators;
        if (heap.granule16->owns(p)) {
            cached_free(p);
            return;
        }
        if (heap.slots->owns(p)) {
            cached_slot_free(p);
            return;
        }
        HeapLockGuard guard(g_heap_lock);
        if (heap.granule4->owns(p))
            heap.granule4->free(p);
        else
            heap.malloc->free(p);
        return;
    }
    if (!g_heap.free(p))
        std::free(p); // only before the heap exists
}

namespace {

// heap_free_sized beyond its quick path.
[[gnu::noinline]] void heap_free_sized_in_full(void* p, std::size_t size)
{
    // Requests of 5 to 512 bytes went to the granule-16 heap (rounded up to
    // a multiple of 16) unless it was full; the others gain nothing from
    // their size.
    if (size - 5 < 508 && g_quick_ranges.default_layout.load(std::memory_order_relaxed)) [[likely]] {
        if (g_allocators.granule16->owns(p)) {
            cached_free_sized(p, (size + 15) & ~std::size_t(15));
            return;
        }
    }
    heap_free(p);
}

// heap_free_sized for a block that its page's class does not settle: the
// quick path with the size checked in the page's bitmap (a granule-16 block
// of a page of mixed blocks), or else the full path.
[[gnu::noinline]] void heap_free_sized_by_bitmap(void* p, std::size_t size)
{
    const std::uintptr_t offset =
        reinterpret_cast<std::uintptr_t>(p) - g_quick_ranges.granule16_base.load(std::memory_order_relaxed);
    const std::size_t rounded = (size + 15) & ~std::size_t(15);
    if (offset < kGranule16Reservation && process_granule16()->holds_block_at_offset<16>(offset, rounded)) {
        if (file_quickly(static_cast<std::uint32_t>(offset), rounded)) [[likely]]
            return;
    }
    heap_free_sized_in_full(p, size);
}

} // namespace

void heap_free_sized(void* p, std::size_t size)
{
    if (size - 5 < 508) [[likely]] {
        if (quick_cached_free(p, size)) [[likely]]
            return;
        return heap_free_sized_by_bitmap(p, size);
    } else if (size - 1 < 4) {
        if (quick_cached_slot_free(p)) [[likely]]
            return;
    }
    heap_free_sized_in_full(p, size);
}

std::int64_t heap_size_mismatch_count()
{
    return g_size_mismatches.load(std::memory_order_relaxed);
}

void heap_flush_thread_cache()
{
    if (!g_ready.load(std::memory_order_acquire))
        return;
    ThreadCache& cache = t_cache;
    for (std::int32_t c = 1; c < kCacheClasses; ++c)
        cache.give_back(c, 0);
    cache.give_back_slots(0);
}

Allocator* heap_owner(const void* p)
{
    ensure_heap();
    return g_heap.owner(p);
}

namespace {

// Once the list is no longer the set-up's, every request and release goes
// through it.
void leave_default_layout()
{
    g_quick_ranges.default_layout.store(false, std::memory_order_relaxed);
    // The quick requests stop with the meters' quick counts.
    g_allocators.granule16->usage().end_quick_counts();
    g_allocators.slots->live_meter(1).end_quick_counts();
    g_quick_ranges.granule16_base.store(kNoQuickRange, std::memory_order_relaxed);
    g_quick_ranges.slots_base.store(kNoQuickRange, std::memory_order_relaxed);
}

} // namespace

void register_allocator_back(Allocator* allocator)
{
    ensure_heap();
    leave_default_layout();
    g_heap.push_back(allocator);
}

void register_allocator_front(Allocator* allocator)
{
    ensure_heap();
    leave_default_layout();
    g_heap.push_front(allocator);
}

std::int32_t dump_heap_statistics(std::ostream& out, std::int32_t level)
{
    ensure_heap();
    std::int64_t total = 0;
    for (int i = 0; i < g_heap.size(); ++i)
        total += g_heap.at(i)->dump_statistics(out, level);
    return clamp32(total);
}

// ---- Byte amounts ----------------------------------------------------------------------

std::string format_byte_size(std::int32_t amount, std::int32_t smallest, std::int32_t largest)
{
    struct Unit
    {
        std::int32_t size;
        const char* name;
    };
    static constexpr Unit kUnits[] = {{1000000000, "GB"}, {1000000, "MB"}, {1000, "KB"}, {1, " B"}};
    int chosen = -1;
    for (int k = 0; k < 4; ++k) {
        const std::int32_t u = kUnits[k].size;
        if (u > largest)
            continue;
        if (amount >= u || u == 1 || (k < 3 && kUnits[k + 1].size < smallest)) {
            chosen = k;
            break;
        }
    }
    if (chosen < 0)
        return std::string();
    const std::int32_t u = kUnits[chosen].size;
    float f = static_cast<float>(amount) / static_cast<float>(u);
    if (f > 100.0f)
        f = static_cast<float>(amount / u);
    int decimals = (u == 1 || f >= 100.0f) ? 0 : (f >= 10.0f ? 1 : 2);
    std::string number = plat::format_fixed(f, decimals);
    // Rounding can reach the next decade (9.999 -> "10.00", 99.99 -> "100.0");
    // take one decimal less then, so that the text keeps its width.
    double rounded = plat::parse_double(number);
    while (decimals > 0 && ((decimals == 2 && rounded >= 10.0) || (decimals == 1 && rounded >= 100.0))) {
        --decimals;
        number = plat::format_fixed(f, decimals);
        rounded = plat::parse_double(number);
    }
    const int digits = rounded >= 100.0 ? 3 : (rounded >= 10.0 ? 2 : 1);
    std::string text(static_cast<std::size_t>(3 - digits), ' ');
    text += number;
    text.append(decimals > 0 ? static_cast<std::size_t>(4 - (decimals + 1)) : 4u, ' ');
    text += kUnits[chosen].name;
    return text;
}

} // namespace tvx
