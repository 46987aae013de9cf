// The engine heap: the allocators behind every operator new of the program.
//
// A request goes to the first allocator of an ordered list that takes it:
// requests of at most 4 bytes to a slot allocator, small requests of up to 512
// bytes to one of two bitmap heaps (granules 16 and 4), everything else to the
// C runtime's malloc with 16-byte alignment. The slot allocator and the bitmap
// heaps each reserve a range of address space when they are built and commit
// 4096-byte pages from it as they need them; pages are never given back. One
// process-wide lock serialises the allocators' allocate and free; it is not
// re-entrant (nothing allocates while holding it), and an uncontended lock or
// unlock is a single atomic operation.
//
// In the process heap, each thread keeps a small cache of free granule-16
// blocks in front of that heap: a block freed by a thread goes to its cache,
// and the thread's next request of that size takes it back without the lock.
// A cache gives blocks back to the heap when it grows past a bound and when
// its thread ends. Blocks in a cache count as free in every figure of the
// heap (counts, used bytes, peak, statistics texts). A cache whose class runs
// dry takes back blocks of such pages that other caches gave back first,
// else a whole page of its own cut into blocks of the class while the
// class's free blocks are few (otherwise those first, so that the heap does
// not grow while they wait); the page's class byte then settles the size of
// a block released from it (by any thread) without the bitmap, for as long
// as any block of the page is out of the heap: its blocks keep their places
// and sizes when they go back, and the page is one free block again once
// all are back. A block released by another thread than the one that took
// it goes to the releasing thread's cache.
//
// An allocation that no allocator can serve throws tvx::OutOfMemoryError,
// whose message is built without the heap; a reserve of memory set aside at
// start-up is then given back to the C runtime, so that the error path (the
// crash report) still has memory to work with.
//
// An allocator whose reserved range is used up, or whose reservation failed,
// declines: allocate() answers null and the request goes to the next allocator
// of the list (in the end to malloc).
//
// Links inside free slots and blocks are 32-bit offsets from the allocator's
// range base, so a range is at most 4 GiB.
//
// The global operator new/delete hook (heap_hook.cpp) serves 16-byte aligned
// blocks: requests above 4 bytes are rounded up to a multiple of 16, which
// routes them to the granule-16 heap or to malloc.
#pragma once

#include "utility/error_with_c_stack.h"
#include "utility/singleton.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iosfwd>
#include <memory>
#include <mutex>
#include <string>
#include <sys/single_threaded.h>
#include <vector>

namespace tvx {

// "Out of memory allocating N bytes". Made without allocating: the text sits
// in the object itself.
class OutOfMemoryError final : public ErrorWithCStack
{
  public:
    explicit OutOfMemoryError(std::size_t size) noexcept;
    const char* what() const noexcept override { return text_; }

  private:
    char text_[64];
};

// Interface of the allocators.
class Allocator
{
  public:
    virtual ~Allocator() = default;
    // Whether this allocator takes a request of size bytes. Reads only what
    // the constructor fixed, so it is asked outside the heap lock.
    virtual bool can_allocate(std::size_t size) const = 0;
    // Whether p lies in this allocator's memory (also asked outside the lock).
    virtual bool owns(const void* p) const = 0;
    // A new block of at least size bytes; null when the allocator has no room
    // left (the heap then asks the next allocator).
    virtual void* allocate(std::size_t size) = 0;
    // Releases a block of this allocator.
    virtual void free(void* p) = 0;
    // Writes statistics (level 0: one line; 1: a block of totals; 2 and more:
    // also one line per size class); returns the bytes in use.
    virtual std::int32_t dump_statistics(std::ostream& out, std::int32_t level) = 0;
};

// Source of address space and pages.
class PageAllocator
{
  public:
    virtual ~PageAllocator() = default;
    // Base of a newly reserved range of size bytes; null on failure.
    virtual void* reserve(std::size_t size) = 0;
    // Makes [address, address + size) of a reserved range usable; returns
    // address, or null when the system refuses.
    virtual void* commit(void* address, std::size_t size) = 0;
};

// The page source over the system's virtual memory (the class keeps the name
// it has on every platform).
class Win32PageAllocator : public PageAllocator,
                           public AutoCreatedSingleton<Win32PageAllocator, EmptySingeltonTagStruct>
{
  public:
    constexpr Win32PageAllocator() = default;
    void* reserve(std::size_t size) override;
    void* commit(void* address, std::size_t size) override;
};

// Bytes in use and the most ever in use at once, counted by many threads
// without a shared counter. Each thread counts through a share of its own,
// which holds room: bytes it may count into use without looking at the other
// shares. The room of all shares and of a common pool is the peak less the
// bytes in use, so nothing counted within room can make a new peak, and a
// count is one change to the share's room. A share that runs out takes room
// from the pool, and a share whose room grows large (it counts more out of
// use than into it) gives the excess back, each with one atomic step. A share
// that finds the pool short calls on the others: each gives its spare room to
// the pool at its next count.
//
// A count beyond all of that, and every read-out, stops the shares (no
// thread is inside its share's count, and none enters until they go on),
// finds the bytes in use, moves the peak and hands the room out again. While
// the bytes in use stay close to the peak (memory growing), the meter runs
// serially instead: the shares stand still, and every count goes to one
// shared total (an atomic addition), whose new highs move the peak at once.
// Counts without a share of their own go to the meter's base share.
// A lock held for some microseconds at most, as the heap's are: a thread
// that finds it taken spins for a while rather than sleeps, because on a
// busy machine a thread put to sleep can wait a whole time slice to run
// again, and the threads that wait for it then wait that long too. An
// uncontended lock and unlock are one atomic operation each; constant-
// initialised, it needs no allocation.
class HeapSpinLock
{
  public:
    constexpr HeapSpinLock() = default;
    HeapSpinLock(const HeapSpinLock&) = delete;
    HeapSpinLock& operator=(const HeapSpinLock&) = delete;

    bool try_lock()
    {
        int expected = 0;
        return state_.compare_exchange_strong(expected, 1, std::memory_order_acquire, std::memory_order_relaxed);
    }
    void lock()
    {
        if (!try_lock()) [[unlikely]]
            lock_contended();
    }
    void unlock()
    {
        if (state_.exchange(0, std::memory_order_release) == 2) [[unlikely]]
            state_.notify_one();
    }

  private:
    [[gnu::noinline]] void lock_contended();
    // 0: free; 1: held; 2: held, and a thread may be asleep on it.
    std::atomic<int> state_{0};
};

class UsageMeter
{
  public:
    struct Share
    {
        // 1 while the owner counts (outside the meter's lock).
        std::atomic<int> busy{0};
        // Bytes this share may count into use before it asks for more (below
        // 0 only for a moment, under the meter's lock). Written by the
        // owner, or under the meter's lock while the shares are stopped.
        // While the meter runs, the bytes in use are the peak less the room
        // of every share and of the pool.
        std::atomic<std::int64_t> room{0};
        // The most room the share keeps on its quick counts out of use
        // (try_remove): the meter's while attached, 0 otherwise, so that a
        // share that is not on the meter turns every quick count away.
        // Written by the owner as it attaches and detaches.
        std::atomic<std::int64_t> limit{0};
        Share* next = nullptr;
        Share* previous = nullptr;
    };

    UsageMeter();
    UsageMeter(const UsageMeter&) = delete;
    // Sets the size of a typical count (before the first count): the
    // headroom at which the meter goes serial or runs again, and the room
    // a share keeps or takes at once, are sized for counts of about
    // count_size (1: bytes of blocks of some dozens of bytes; 1 slot: a
    // count of whole slots, whose headroom is a few dozen).
    void set_count_size(std::int64_t count_size);
    UsageMeter& operator=(const UsageMeter&) = delete;

    // Counts bytes into or out of use through an attached share.
    [[gnu::always_inline]] void add(Share& share, std::int64_t bytes)
    {
        const int mode = enter(share);
        if (mode == kRunning) [[likely]] {
            const std::int64_t room = share.room.load(std::memory_order_relaxed);
            if (room >= bytes) [[likely]] {
                share.room.store(room - bytes, std::memory_order_relaxed);
                leave(share);
                return;
            }
        }
        add_rarely(share, bytes, mode);
    }
    [[gnu::always_inline]] void remove(Share& share, std::int64_t bytes)
    {
        const int mode = enter(share);
        if (mode == kRunning) [[likely]] {
            const std::int64_t room = share.room.load(std::memory_order_relaxed) + bytes;
            if (room <= share.limit.load(std::memory_order_relaxed)) [[likely]] {
                share.room.store(room, std::memory_order_relaxed);
                leave(share);
                return;
            }
        }
        remove_rarely(share, bytes, mode);
    }
    // The quick part of add and remove alone: counts and answers true when
    // the share's room covers the count while the meter runs; otherwise
    // counts nothing and answers false (add or remove then counts it).
    // The share is marked busy whether or not other threads exist: two
    // plain stores cost less than telling the cases apart on every count.
    // Without a real fence between the busy mark and the read of the mode:
    // where the system cannot make every thread pass a memory barrier,
    // shares hold no room and have a limit of 0, so that these counts never
    // succeed and every count goes the fenced way of add and remove.
    [[gnu::always_inline]] bool try_add(Share& share, std::int64_t bytes)
    {
        // The mode first: the room's sign then comes straight from the
        // subtraction.
        if (enter_quickly(share) != kRunning) [[unlikely]] {
            leave(share, false);
            return false;
        }
        const std::int64_t room = share.room.load(std::memory_order_relaxed) - bytes;
        const bool counted = room >= 0;
        if (counted) [[likely]]
            share.room.store(room, std::memory_order_relaxed);
        leave(share, false);
        return counted;
    }
    // Also false for a share that is not attached (its limit is 0).
    [[gnu::always_inline]] bool try_remove(Share& share, std::int64_t bytes)
    {
        if (enter_quickly(share) != kRunning) [[unlikely]] {
            leave(share, false);
            return false;
        }
        const std::int64_t room = share.room.load(std::memory_order_relaxed) + bytes;
        const bool counted = room <= share.limit.load(std::memory_order_relaxed);
        if (counted) [[likely]]
            share.room.store(room, std::memory_order_relaxed);
        leave(share, false);
        return counted;
    }
    // Counts through the base share (under the meter's lock, so that any
    // thread may).
    void add(std::int64_t bytes);
    void remove(std::int64_t bytes);
    // From now on no share holds room or counts on its own: try_add and
    // try_remove answer false, every count goes through the fenced way.
    // For the heap, whose quick paths must stop serving once the
    // allocators' layout changes.
    void end_quick_counts();
    // Puts a thread's share on the meter; detach folds its count into the
    // base share and takes it off.
    void attach(Share& share);
    void detach(Share& share);

    std::int64_t used() const;
    std::int64_t peak() const;
    // Both figures at the same moment.
    void read(std::int64_t& used, std::int64_t& peak) const;

  private:
    // Modes: shares count on their own; shares are being stopped; every
    // count goes to the serial total.
    static constexpr int kRunning = 0;
    static constexpr int kStopping = 1;
    static constexpr int kSerial = 2;
    // Running, and a share that found the pool empty asks the others to
    // give their spare room to it.
    static constexpr int kCalled = 3;

    // Marks the share busy and answers the mode: the owner counts without
    // the lock unless it is stopping. Needs no marking while only one thread
    // exists.
    [[gnu::always_inline]] int enter(Share& share, bool alone = __libc_single_threaded) const
    {
        if (!alone) {
            share.busy.store(1, std::memory_order_relaxed);
            owner_fence();
        }
        return mode_.load(std::memory_order_acquire);
    }
    // enter for try_add and try_remove: the busy mark is ordered before the
    // read of the mode by the process-wide barrier of stop alone.
    [[gnu::always_inline]] int enter_quickly(Share& share) const
    {
        share.busy.store(1, std::memory_order_relaxed);
        std::atomic_signal_fence(std::memory_order_seq_cst);
        return mode_.load(std::memory_order_acquire);
    }
    [[gnu::always_inline]] static void leave(Share& share, bool alone = __libc_single_threaded)
    {
        if (!alone)
            share.busy.store(0, std::memory_order_release);
    }
    // Orders the owner's busy mark before its read of the mode (a compiler
    // barrier where stopping makes every thread pass a memory barrier).
    [[gnu::always_inline]] static void owner_fence()
    {
        if (process_barrier_state_.load(std::memory_order_relaxed) == 1)
            std::atomic_signal_fence(std::memory_order_seq_cst);
        else
            std::atomic_thread_fence(std::memory_order_seq_cst);
    }
    // The rest of add and remove, with the share marked busy (they leave
    // it): room from the pool or the other shares, a call to answer, a
    // serial count or one under the lock.
    void add_rarely(Share& share, std::int64_t bytes, int mode);
    void remove_rarely(Share& share, std::int64_t bytes, int mode);
    void add_slowly(Share& share, std::int64_t bytes);
    void add_locked(Share& share, std::int64_t bytes);
    void remove_slowly(Share& share, std::int64_t bytes);
    // While running, with the share marked busy: room of at least wanted
    // bytes from the pool, or 0 when the pool has too little; give_room
    // passes a share's excess room to the pool and answers what it keeps.
    std::int64_t take_room(std::int64_t wanted);
    // take_room without calling on the other shares.
    std::int64_t take_from_pool(std::int64_t wanted);
    // While the meter is called, with the share marked busy: gives the
    // share's room beyond keep bytes to the pool; answers the mode to count
    // in (running, or what the meter has gone on to meanwhile).
    int answer_call(Share& share, std::int64_t keep);
    // Asks the other shares for room and waits a little for wanted bytes of
    // it to reach the pool: the room taken, or 0.
    std::int64_t call_for_room(std::int64_t wanted);
    std::int64_t give_room(std::int64_t room);
    // The room a share keeps after a count that went past its quick part:
    // all of it where shares count quickly, none (it goes to the pool)
    // where the system has no process-wide barrier.
    std::int64_t kept_room(std::int64_t room);
    // While serial: counts into the serial total and moves the peak; true
    // when the headroom has grown enough for the shares to run again.
    bool add_serially(std::int64_t bytes);
    // Lets the shares run again if the lock is free and there is headroom.
    void try_run(Share& share);
    // With the lock, the meter serial and the shares stopped: ends the
    // serial count and answers the bytes in use.
    std::int64_t end_serial();
    // With the lock held: waits until no share is busy, with the mode
    // stopping; go_on sets the next mode.
    void stop() const;
    void go_on(int mode) const;
    // The bytes in use while running, with the shares stopped.
    std::int64_t plain_sum() const;
    // After a count into use with the shares stopped: moves the peak,
    // chooses the mode and hands out room.
    void settle(Share& share, std::int64_t used);

    // Whether the system can make every thread of the process pass a memory
    // barrier, so that an owner needs none of its own (-1: not asked yet;
    // asked when the first meter is made).
    static inline constinit std::atomic<int> process_barrier_state_{-1};
    static bool process_barrier_available();
    static void process_barrier();

    // The mode and the settings every count reads, on a line of their own:
    // the lock and the base share below are written by the slow paths.
    char padding_before_[64] = {};
    mutable std::atomic<int> mode_{kRunning};
    // Headroom below which the meter goes serial, and above which it runs
    // again; a share gives room back to the pool when it holds more than
    // room_kept_, and takes at least taken_ from it at once.
    std::int64_t serial_below_;
    std::int64_t running_above_;
    std::int64_t room_kept_;
    std::int64_t taken_;
    // Whether shares hold room and count on their own (see try_add).
    std::atomic<bool> shares_count_quickly_;
    char padding_between_[64] = {};
    mutable HeapSpinLock lock_; // the list of shares, the slow paths
    Share base_;
    Share* shares_ = nullptr; // base_ first
    // Shares on the meter, base_ among them (written under the lock; read
    // without it as a share takes room).
    std::atomic<std::int64_t> share_count_{1};
    // Bytes in use while serial; the peak (moved by serial counts without
    // the lock); room that no share holds (while running). Kept together,
    // padded off the fields the owners read.
    char padding_[64] = {};
    std::atomic<std::int64_t> serial_total_{0};
    std::atomic<std::int64_t> peak_{0};
    std::atomic<std::int64_t> pool_{0};
    char padding_after_[40] = {};
};

// Fixed-size slots (multiples of 4 bytes) from pages that each serve one slot
// size. A page starts with a 16-byte header: its slot size (or, while the page
// is free, the link to the next free page) and its count of slots in use.
class SlotAllocator final : public Allocator
{
  public:
    SlotAllocator(std::int32_t max_size, PageAllocator& pages, std::size_t reservation);

    bool can_allocate(std::size_t size) const override;
    bool owns(const void* p) const override;
    void* allocate(std::size_t size) override;
    void free(void* p) override;
    std::int32_t dump_statistics(std::ostream& out, std::int32_t level) override;

    // Read-outs (tests and diagnostics). Classes are slot size / 4. Slots
    // held in thread caches count as free.
    std::int32_t live_count(std::int32_t size_class) const
    {
        return static_cast<std::int32_t>(counts_[size_class].used());
    }
    std::int32_t peak_count(std::int32_t size_class) const
    {
        return static_cast<std::int32_t>(counts_[size_class].peak());
    }
    std::int32_t free_page_count() const { return free_page_count_; }
    std::size_t committed_bytes() const { return static_cast<std::size_t>(next_page_ - range_base_); }
    const char* range_base() const { return range_base_; }
    std::size_t free_slot_count(std::int32_t size_class) const;

    // For a cache of free slots in front of the allocator (the caller holds
    // the heap lock), as SmallHeapAllocator's take_block and give_back_block:
    // the slots stay out of the live counts, which the cache keeps through
    // its thread's share of the class's meter. Cached slots are linked
    // through their 32-bit offsets (offset_of, at).
    void* take_slot(std::size_t size);
    // Up to wanted slots of size bytes into out; when more than one is
    // wanted and the page being filled has room, neighbours up to the end
    // of a cache line. The page being filled is full: while fewer than
    // listed slots of the class are free (by default none), a new page is
    // filled from its start; otherwise the free slots are taken one by one.
    // Answers how many.
    std::int32_t take_slots(std::size_t size, std::int32_t wanted, void** out, std::int32_t listed = 1);
    void give_back_slot(void* slot);
    UsageMeter& live_meter(std::int32_t size_class) { return counts_[size_class]; }
    std::uint32_t offset_of(const void* slot) const
    {
        return static_cast<std::uint32_t>(static_cast<const char*>(slot) - range_base_);
    }
    char* at(std::uint32_t offset) const { return range_base_ + offset; }
    // The count of cached slots of a class; null: none are cached.
    void set_cache_counter(std::int32_t (*counter)(std::int32_t size_class)) { cache_counter_ = counter; }

  private:
    bool new_page(std::uint32_t slot_size);
    char* allocate_slot(std::size_t size);
    std::uint32_t free_slot(void* p);

    std::vector<std::uint32_t> free_heads_; // per class: offset of the first free slot, 0 when none
    std::vector<std::int32_t> free_counts_; // per class: slots on the free list
    std::vector<char*> current_;            // per class: next untouched slot of the current page
    // Per class: slots in use and their peak.
    std::unique_ptr<UsageMeter[]> counts_;
    std::int32_t (*cache_counter_)(std::int32_t size_class) = nullptr;
    char* range_base_ = nullptr;
    char* range_end_ = nullptr;
    std::int32_t max_size_;
    PageAllocator* pages_;
    // Written under the heap lock as pages are taken and given back: kept
    // off the line of the fields above, which every thread's quick path
    // reads; never read itself.
    [[maybe_unused]] char padding_[64] = {};
    char* next_page_ = nullptr;
    std::uint32_t free_page_head_; // offset of the first free page, kNoPage when none
    std::int32_t free_page_count_ = 0;
};

// Blocks whose sizes are multiples of the granule, managed through a bitmap per
// page. Bit i of the bitmap stands for the address page + i * unit; a block's
// start bit is set, and the bit after it while the block is in use. The
// bitmaps lie side by side in a table of their own (reserved with the range),
// so that reading a block's size touches a dense run of lines rather than the
// head of every page, which would crowd the same few cache sets; the first
// bitmap-size bytes of every page stay unused, as the bitmap's place. Free blocks of up to the maximum size sit on one list per
// size; larger free blocks on the large-block list (newest first).
class SmallHeapAllocator final : public Allocator
{
  public:
    // granule: a power of two from 4 to 256.
    SmallHeapAllocator(std::int32_t max_size, std::int32_t granule, PageAllocator& pages,
                       std::size_t reservation);

    bool can_allocate(std::size_t size) const override;
    bool owns(const void* p) const override;
    void* allocate(std::size_t size) override;
    void free(void* p) override;
    std::int32_t dump_statistics(std::ostream& out, std::int32_t level) override;

    // Read-outs (tests and diagnostics). Classes are block size / granule.
    // Blocks held in thread caches count as free.
    std::size_t block_size(const void* block) const;
    // Whether block (in this allocator's range) starts a block in use of
    // exactly size bytes: true exactly when block_size(block) == size for
    // a block in use.
    bool is_block_of_size(const void* block, std::size_t size) const;
    // Its quick part, inlined into the heap's release path: a read of the
    // 64 bits of the bitmap from the block's start bit, no search. Never
    // true for a wrong size; false for blocks of 64 units and more, which a
    // search then settles.
    [[gnu::always_inline]] bool holds_block_of_size(const char* block, std::size_t size) const
    {
        const std::size_t units = size >> unit_shift_;
        if (units < 2 || units > 63 || (size & static_cast<std::size_t>(unit_ - 1)) != 0 || bitmap_bytes_ < 8)
            [[unlikely]]
            return false;
        // The start and in-use bits set, no bit inside the block, and the
        // next block's start bit right after it, unless the block ends at
        // the page's end (bits past the bitmap's end read as clear).
        const auto i = static_cast<std::uint32_t>((reinterpret_cast<std::uintptr_t>(block) & 4095) >> unit_shift_);
        const std::uint64_t window =
            bitmap_window(bitmap_of(block), i, static_cast<std::uint32_t>(bitmap_bytes_ / 8));
        const std::uint64_t mask = (std::uint64_t(2) << units) - 1; // bits 0..units
        const std::uint64_t next_start = std::uint64_t(i + units != page_bits_) << units;
        const std::uint64_t expected = next_start | 3;
        return (window & mask) == expected;
    }
    // holds_block_of_size for a heap whose granule is known to be Granule
    // where it is compiled (the process heap's granule-16 heap): the same
    // answers, with the bitmap's layout folded into constants.
    template <std::int32_t Granule>
    [[gnu::always_inline]] bool holds_block_of_granule_size(const char* block, std::size_t size) const
    {
        return holds_block_at_offset<Granule>(static_cast<std::size_t>(block - range_base_), size);
    }
    // The same for the block at offset bytes from the range's base.
    template <std::int32_t Granule>
    [[gnu::always_inline]] bool holds_block_at_offset(std::size_t offset, std::size_t size) const
    {
        constexpr std::uint32_t kUnit = Granule / 2 > 4 ? Granule / 2 : 4;
        constexpr std::uint32_t kUnitShift = static_cast<std::uint32_t>(__builtin_ctz(kUnit));
        constexpr std::uint32_t kBitmapBytes = 4096 / (8 * kUnit);
        constexpr std::uint32_t kPageBits = 4096 / kUnit;
        static_assert(kBitmapBytes >= 8, "the window needs 8 bytes of bitmap");
        const std::size_t units = size >> kUnitShift;
        if (units < 2 || units > 63 || (size & (kUnit - 1)) != 0) [[unlikely]]
            return false;
        // The range's base is page-aligned: the offset's low bits are the
        // block's place in its page.
        const auto i = static_cast<std::uint32_t>((offset & 4095) >> kUnitShift);
        const std::uint64_t window =
            bitmap_window(bitmaps_ + (offset >> 12) * kBitmapBytes, i, kBitmapBytes / 8);
        const std::uint64_t mask = (std::uint64_t(2) << units) - 1;
        const std::uint64_t next_start = std::uint64_t(i + units != kPageBits) << units;
        return (window & mask) == (next_start | 3);
    }
    // For a block handed out by a heap of granule Granule whose page
    // classes are page_classes, at offset bytes from the range's base:
    // whether the page's class settles its size as size bytes (a multiple
    // of Granule) at a glance. False when the page holds blocks of mixed
    // sizes, or when a block of size bytes from the block's place would pass
    // the page's end (a piece of the page's end that stayed with the heap);
    // the bitmap then settles it.
    template <std::int32_t Granule>
    [[gnu::always_inline]] static bool
    holds_block_in_page_of_class(const std::atomic<std::uint8_t>* page_classes, std::size_t offset,
                                 std::size_t size)
    {
        const std::size_t page = offset >> 12;
        const std::uint8_t size_class = page_classes[page].load(std::memory_order_relaxed);
        // The block's last byte on the block's page.
        return std::size_t(size_class) * Granule == size && (offset + size - 1) >> 12 == page;
    }
    const std::atomic<std::uint8_t>* page_classes() const { return page_classes_; }
    // The class of the blocks that a page of its own was cut into (see
    // take_page), for the page that holds p; 0 for a page of mixed blocks.
    std::int32_t page_class(const void* p) const;
    // The 64 bits of a bitmap of words 64-bit words from bit i on (bits past
    // its end read as clear). Read word by word, each at once: other threads
    // change the bits of other blocks in the same words (under the heap
    // lock) while a block's own bits stay as they are while it is in use.
    [[gnu::always_inline]] static std::uint64_t bitmap_window(const char* bitmap, std::uint32_t i,
                                                              std::uint32_t words)
    {
        const auto* word = reinterpret_cast<const std::uint64_t*>(bitmap) + (i >> 6);
        const std::uint32_t shift = i & 63;
        std::uint64_t window = __atomic_load_n(word, __ATOMIC_RELAXED) >> shift;
        if (shift != 0 && (i >> 6) + 1 < words)
            window |= __atomic_load_n(word + 1, __ATOMIC_RELAXED) << (64 - shift);
        return window;
    }
    std::int32_t allocated_count(std::int32_t size_class) const
    {
        return allocated_[size_class] - cached_count(size_class);
    }
    std::int32_t free_count(std::int32_t size_class) const
    {
        return lists_[size_class].count + classed_[size_class].count + cached_count(size_class);
    }
    // Sizes of the blocks on the large-block list, head first.
    std::vector<std::size_t> large_block_sizes() const;
    std::int64_t used_bytes() const { return usage_.used(); }
    std::int64_t peak_used_bytes() const { return usage_.peak(); }
    std::size_t committed_bytes() const { return static_cast<std::size_t>(next_page_ - range_base_); }
    const char* range_base() const { return range_base_; }
    std::int32_t granule() const { return granule_; }
    std::int32_t bitmap_bytes() const { return bitmap_bytes_; }

    // For a cache of free blocks in front of the heap (the caller holds the
    // heap lock). take_block hands out a block of exactly size bytes (a
    // multiple of the granule) without counting it as used; null when the
    // range is used up. give_back_block returns such a block. The cache
    // counts its blocks in and out of use through its thread's share of the
    // usage meter, and answers for the blocks it holds through the counter
    // set by set_cache_counter.
    void* take_block(std::size_t size);
    // Up to wanted blocks of size bytes into out, side by side where the
    // heap has room for them without a new page; answers how many.
    std::int32_t take_blocks(std::size_t size, std::int32_t wanted, void** out);
    // Up to wanted free blocks of exactly size bytes from the class's own
    // list (none cut from larger blocks), each taken as take_block takes
    // one; answers how many.
    std::int32_t take_listed_blocks(std::size_t size, std::int32_t wanted, void** out);
    // A page of its own for a cache: a wholly free page (one among the first
    // 32 blocks of the large-block list, or else a new page while that list
    // holds at most 32 blocks) cut into blocks of size bytes (a multiple of the
    // granule up to the maximum size) from its first block on, each taken as
    // take_block takes one. What is left at the page's end after the last
    // whole block stays a free block of the heap. The page's class is set
    // to size / granule while any of its blocks is out of the heap, so
    // that release can settle a block's size from it without the bitmap.
    // Answers the count of blocks, the first at first and the others at
    // steps of size bytes; 0 (nothing taken) when the class's free blocks
    // (on its own list and on the list of blocks of such pages, see below)
    // come to listed_bytes or more bytes (by default any block), which are
    // taken first, or when no whole page is free.
    //
    // A block of such a page that comes back to the heap keeps its place
    // and size: it goes to a list of its class's blocks of such pages (they
    // count as free blocks of the class), where neither a merge nor a split
    // reaches it, and the page keeps its class. Once every block of the
    // page is back, the page is one free block again and its class 0.
    std::int32_t take_page(std::size_t size, char*& first, std::size_t listed_bytes = 1);
    // Up to wanted free blocks of size bytes from pages cut up by take_page
    // (see there), each taken as take_block takes one; answers how many.
    std::int32_t take_classed_blocks(std::size_t size, std::int32_t wanted, void** out);
    void give_back_block(void* block);
    UsageMeter& usage() { return usage_; }
    // The count of cached blocks of a class; null: none are cached.
    void set_cache_counter(std::int32_t (*counter)(std::int32_t size_class)) { cache_counter_ = counter; }

  private:
    std::int32_t cached_count(std::int32_t size_class) const
    {
        return cache_counter_ != nullptr ? cache_counter_(size_class) : 0;
    }
    struct FreeList
    {
        std::uint32_t head = 0; // offset of the first block, 0 when empty
        std::int32_t count = 0;
    };

    char* at(std::uint32_t offset) const { return range_base_ + offset; }
    std::uint32_t offset_of(const char* block) const
    {
        return static_cast<std::uint32_t>(block - range_base_);
    }
    std::uint32_t bit_of(const char* block) const;
    // The bitmap of the page that holds p.
    char* bitmap_of(const char* p) const
    {
        return bitmaps_ + (static_cast<std::size_t>(p - range_base_) >> 12) * static_cast<std::size_t>(bitmap_bytes_);
    }
    std::size_t size_of_block(const char* block) const;
    void push(char* block, std::size_t size);
    void unlink(char* block, std::size_t size);
    char* take(std::int32_t size_class);
    // allocate and free without the used-bytes figures: the block and the
    // bytes it counts for (handed_bytes), or null; the bytes freed.
    char* allocate_block(std::size_t size, std::size_t& handed_bytes);
    std::size_t free_block(void* block);
    // Files a free block (its in-use bit clear) merged with its free
    // neighbours.
    void merge_and_push(char* block, std::size_t size);
    // A block's links on a free list with the given head.
    void link_at_head(char* block, std::uint32_t& head);
    void unlink_from(char* block, std::uint32_t& head);
    // The lists of blocks of pages cut up by take_page.
    void push_classed(char* block, std::size_t size_class);
    void unlink_classed(char* block, std::size_t size_class);
    // A block of a page of class size_class back to the heap; the page is
    // freed as a whole when it was its last in use.
    void free_classed_block(char* block, std::size_t size_class);
    std::int32_t first_nonempty_class(std::int32_t from) const;
    // Whether a block of size bytes (up to the maximum size) comes from the
    // lists without a new page.
    bool can_take_without_new_page(std::size_t size) const;
    bool new_page();

    std::vector<FreeList> lists_;
    // Per class: free blocks of pages cut up by take_page. Such a page
    // counts its blocks out of these lists (in use or in a thread's cache)
    // in its first 4 bytes (before its first block).
    std::vector<FreeList> classed_;
    std::vector<std::uint64_t> nonempty_; // bit c: list c holds a block
    std::vector<std::int32_t> allocated_;
    char* range_base_ = nullptr;
    char* range_end_ = nullptr;
    char* bitmaps_ = nullptr;
    // One byte per page of the range: the class of the blocks of a page cut
    // up by take_page, 0 for others. Written under the heap lock, read
    // without it: a block's class is set before the block is handed out and
    // stays so while the block is in use.
    std::atomic<std::uint8_t>* page_classes_ = nullptr;
    std::int32_t granule_;
    std::int32_t bitmap_bytes_;
    std::int32_t unit_;
    std::int32_t split_distance_; // a split needs a class at least this far above the request's
    std::uint32_t granule_shift_; // granule = 1 << granule_shift_
    std::uint32_t unit_shift_;    // unit = 1 << unit_shift_
    std::uint32_t first_bit_;     // bit of a page's first block
    std::uint32_t page_bits_;     // bits of a page's bitmap
    std::int32_t top_class_;      // maximum size / granule
    std::int32_t max_size_;
    // Bytes in use and their peak (thread caches count into it without the
    // heap lock).
    UsageMeter usage_;
    PageAllocator* pages_;
    std::int32_t (*cache_counter_)(std::int32_t size_class) = nullptr;
    // Written under the heap lock as blocks are carved and pages added:
    // kept past the meter, off the line of the bitmap table's address and
    // the layout fields that every thread's quick release reads.
    std::uint32_t large_head_ = 0;
    std::int32_t large_count_ = 0;
    char* next_page_ = nullptr;
};

// Passes requests to the C runtime's malloc, 16-byte aligned. Takes every
// request and claims every pointer. Throws tvx::OutOfMemoryError
// ("Out of memory allocating N bytes") when malloc fails; never returns null.
class MallocAllocator final : public Allocator
{
  public:
    MallocAllocator() = default;

    bool can_allocate(std::size_t size) const override;
    bool owns(const void* p) const override;
    void* allocate(std::size_t size) override;
    void free(void* p) override;
    std::int32_t dump_statistics(std::ostream& out, std::int32_t level) override;

    // A block aligned to alignment (a power of two); released by free().
    void* allocate_aligned(std::size_t size, std::size_t alignment);

    std::int64_t used_bytes() const { return used_bytes_; }
    std::int64_t peak_used_bytes() const { return peak_used_bytes_; }

  private:
    std::int64_t used_bytes_ = 0;
    std::int64_t peak_used_bytes_ = 0;
};

// An ordered list of allocators (at most 20) with the lock that serialises
// their allocate and free calls. The process heap is one; tests build their own.
class AllocatorList
{
  public:
    static constexpr int kCapacity = 20;

    constexpr AllocatorList() = default;
    AllocatorList(const AllocatorList&) = delete;
    AllocatorList& operator=(const AllocatorList&) = delete;

    void push_back(Allocator* allocator);
    void push_front(Allocator* allocator);

    // From the first allocator that takes the size and has room; throws
    // tvx::OutOfMemoryError ("Out of memory allocating N bytes") when none does.
    void* allocate(std::size_t size);
    // Frees p through its owner; false when no allocator owns it.
    bool free(void* p);
    // The allocator that owns p; null when none does.
    Allocator* owner(const void* p) const;

    int size() const { return count_; }
    Allocator* at(int index) const { return list_[index]; }

  private:
    Allocator* list_[kCapacity] = {};
    int count_ = 0;
};

// ---- The process heap ----------------------------------------------------

// The allocators of the process heap (set up on first use).
struct HeapAllocators
{
    SlotAllocator* slots;
    SmallHeapAllocator* granule16;
    SmallHeapAllocator* granule4;
    MallocAllocator* malloc;
};
const HeapAllocators& heap_allocators();

// What operator new does: never null; size 0 is taken as 1; sizes above 4
// are rounded up to a multiple of 16.
void* heap_allocate(std::size_t size);
// operator new with an alignment (any power of two).
void* heap_allocate_aligned(std::size_t size, std::size_t alignment);
// What operator delete does; null is ignored.
void heap_free(void* p);
// What sized operator delete does: p was allocated by heap_allocate(size).
// The size spares the granule-16 heap its search for the block's size; it
// is checked against the block's bitmap, and a size that does not match is
// a fault of the caller that is counted and otherwise ignored (the block is
// freed as heap_free frees it), so that it never leaves the heap
// inconsistent. Other blocks are freed as heap_free frees them.
void heap_free_sized(void* p, std::size_t size);
// Sizes given to heap_free_sized that did not match their block, since the
// start (a diagnostic: every one is a fault of its caller).
std::int64_t heap_size_mismatch_count();
// Gives the calling thread's cache of free blocks back to the heap (done
// by itself when the thread ends).
void heap_flush_thread_cache();
// Bytes of the reserve kept for the out-of-memory error path (0 once it has
// been given back).
std::size_t heap_error_reserve();
// The engine allocator that owns p (the malloc allocator claims every pointer
// outside the others' ranges).
Allocator* heap_owner(const void* p);

// Adds an allocator behind, or before, the process heap's allocators.
void register_allocator_back(Allocator* allocator);
void register_allocator_front(Allocator* allocator);

// Statistics of every allocator of the process heap, in list order; returns
// the sum of their bytes in use.
std::int32_t dump_heap_statistics(std::ostream& out, std::int32_t level);

// A 9-character text of amount in decimal units (" B", "KB", "MB", "GB"),
// using only units from smallest to largest (each 1, 1000, 1000000 or
// 1000000000); "" when no unit is allowed. 1536 gives "  1.54 KB".
std::string format_byte_size(std::int32_t amount, std::int32_t smallest, std::int32_t largest);

} // namespace tvx
