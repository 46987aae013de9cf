#include "utility/heap.h"

#include "platform/system/lock.h"
#include "platform/system/number_text.h"
#include "platform/system/virtual_memory.h"
#include "utility/error_with_c_stack.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>
#include <new>
#include <ostream>
#include <thread>

#if defined(__linux__)
#include <linux/membarrier.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

// The list and bitmap steps are small and sit on every allocation and release.
#define PELM_HEAP_INLINE __attribute__((always_inline)) inline

namespace tvx {
namespace {

constexpr std::uintptr_t kPageSize = 4096;
constexpr std::uint32_t kNoPage = 0xFFFFFFFFu;
// Ranges are addressed by 32-bit offsets.
constexpr std::size_t kMaxReservation = 0xFFFFF000u;

std::uint32_t load32(const void* p)
{
    std::uint32_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

void store32(void* p, std::uint32_t v)
{
    std::memcpy(p, &v, sizeof v);
}

char* page_of(const void* p)
{
    return reinterpret_cast<char*>(reinterpret_cast<std::uintptr_t>(p) & ~(kPageSize - 1));
}

std::uintptr_t page_offset(const void* p)
{
    return reinterpret_cast<std::uintptr_t>(p) & (kPageSize - 1);
}

bool in_range(const void* p, const char* base, const char* end)
{
    const auto a = reinterpret_cast<std::uintptr_t>(p);
    return a >= reinterpret_cast<std::uintptr_t>(base) && a < reinterpret_cast<std::uintptr_t>(end);
}

std::int32_t clamp32(std::int64_t v)
{
    if (v > std::numeric_limits<std::int32_t>::max())
        return std::numeric_limits<std::int32_t>::max();
    if (v < std::numeric_limits<std::int32_t>::min())
        return std::numeric_limits<std::int32_t>::min();
    return static_cast<std::int32_t>(v);
}

// Reserves a range through the page source; a failed or oversized
// reservation leaves the range empty, so the allocator declines everything.
void reserve_range(PageAllocator& pages, std::size_t reservation, char*& base, char*& end)
{
    base = end = nullptr;
    if (reservation == 0 || reservation > kMaxReservation)
        return;
    char* reserved = static_cast<char*>(pages.reserve(reservation));
    if (reserved == nullptr)
        return;
    base = reserved;
    end = reserved + reservation;
}

// End of line in the statistics texts: a line feed and a flush.
std::ostream& endl(std::ostream& out)
{
    out << '\n';
    out.flush();
    return out;
}

std::string bytes(std::int64_t amount)
{
    return format_byte_size(clamp32(amount), 1, 1000000000);
}

// ---- Bitmap of a small-heap page (64-bit words, bit i = byte i/8, bit i%8) --
// Words are read and written each at once (relaxed atomics, plain moves on
// the processor): the quick paths read a block's bits without the heap lock
// while other threads change other bits of the same words under it.

std::uint64_t load_word(const char* page, std::uint32_t word_index)
{
    return __atomic_load_n(reinterpret_cast<const std::uint64_t*>(page) + word_index, __ATOMIC_RELAXED);
}

void store_word(char* page, std::uint32_t word_index, std::uint64_t w)
{
    __atomic_store_n(reinterpret_cast<std::uint64_t*>(page) + word_index, w, __ATOMIC_RELAXED);
}

bool test_bit(const char* page, std::uint32_t i)
{
    return (load_word(page, i >> 6) >> (i & 63)) & 1;
}

void set_bit(char* page, std::uint32_t i)
{
    store_word(page, i >> 6, load_word(page, i >> 6) | (std::uint64_t(1) << (i & 63)));
}

void clear_bit(char* page, std::uint32_t i)
{
    store_word(page, i >> 6, load_word(page, i >> 6) & ~(std::uint64_t(1) << (i & 63)));
}

// The first set bit at or after i, or bits when none is set.
PELM_HEAP_INLINE std::uint32_t next_set_bit(const char* page, std::uint32_t i, std::uint32_t bits)
{
    if (i >= bits)
        return bits;
    std::uint32_t word_index = i >> 6;
    const std::uint32_t words = bits >> 6;
    std::uint64_t w = load_word(page, word_index) & (~std::uint64_t(0) << (i & 63));
    while (w == 0) {
        if (++word_index == words)
            return bits;
        w = load_word(page, word_index);
    }
    return word_index * 64 + static_cast<std::uint32_t>(__builtin_ctzll(w));
}

// The highest set bit in [first, i), or -1 when none is set.
std::int64_t previous_set_bit(const char* page, std::uint32_t i, std::uint32_t first)
{
    if (i <= first)
        return -1;
    const std::uint32_t j = i - 1;
    std::uint32_t word_index = j >> 6;
    std::uint64_t w = load_word(page, word_index) & (~std::uint64_t(0) >> (63 - (j & 63)));
    for (;;) {
        if (w != 0) {
            const std::uint32_t bit = word_index * 64 + 63 - static_cast<std::uint32_t>(__builtin_clzll(w));
            return bit >= first ? std::int64_t(bit) : -1;
        }
        if (word_index == 0 || word_index * 64 <= first)
            return -1;
        --word_index;
        w = load_word(page, word_index);
    }
}

} // namespace

// ---- Page source ---------------------------------------------------------

void* Win32PageAllocator::reserve(std::size_t size)
{
    return plat::reserve_virtual_memory(size);
}

void* Win32PageAllocator::commit(void* address, std::size_t size)
{
    return plat::commit_virtual_memory(address, size);
}

// ---- Usage meter -----------------------------------------------------------

namespace {

// For counts of bytes: headroom (peak less bytes in use) below which the
// meter runs serially, and above which it goes back to shares that count on
// their own; room a share keeps at most, and takes from the pool at once
// (or its part of the pool when that is more, the pool shared out among
// kPoolPart times the shares: far from the peak a share then comes back to
// the pool seldom, while near it the pool and so every take are small).
// Shares that kept more room starved the pool near the peak, so that
// threads called on each other and stopped the meter far more often.
// A share that finds the pool short calls on the others, which give their
// spare room to the pool at their next count, and waits for it a little
// (kCallSpins processor pauses, some microseconds); only when none comes
// does it stop all the shares, which is far dearer than a call, yet bounded.
// The wait never gives up the processor: on a loaded machine a yield can
// hand it to another process for a whole time slice, and counts that
// yielded while the meter hovered near its peak took milliseconds each.
constexpr std::int64_t kSerialBelow = 2048;
constexpr std::int64_t kRunningAbove = 6144;
constexpr std::int64_t kRoomKept = 16384;
constexpr std::int64_t kTaken = 4096;
constexpr int kCallSpins = 128;
constexpr std::int64_t kPoolPart = 2;
// Pauses a thread spends on a taken heap or meter lock before it sleeps.
constexpr int kLockSpins = 4096;

void cpu_pause()
{
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

// For waits on a thread that may have been preempted (a share busy while
// the shares stop): pauses first, then yields so that it can run.
void pause_briefly(int spins)
{
    if (spins < 128)
        cpu_pause();
    else
        std::this_thread::yield();
}

} // namespace

void HeapSpinLock::lock_contended()
{
    // Some hundred microseconds of pauses before sleeping: longer than any
    // holder keeps the lock unless it was preempted.
    for (int spins = 0; spins < kLockSpins; ++spins) {
        if (state_.load(std::memory_order_relaxed) == 0 && try_lock())
            return;
        cpu_pause();
    }
    while (state_.exchange(2, std::memory_order_acquire) != 0)
        state_.wait(2, std::memory_order_relaxed);
}

UsageMeter::UsageMeter()
    : serial_below_(kSerialBelow), running_above_(kRunningAbove), room_kept_(kRoomKept), taken_(kTaken),
      shares_count_quickly_(process_barrier_available()), shares_(&base_)
{}

void UsageMeter::set_count_size(std::int64_t count_size)
{
    const std::int64_t scale = std::max<std::int64_t>(count_size, 1);
    serial_below_ = std::max<std::int64_t>(kSerialBelow / scale, 1);
    running_above_ = std::max<std::int64_t>(kRunningAbove / scale, 2);
    room_kept_ = std::max<std::int64_t>(kRoomKept / scale, 2);
    taken_ = std::max<std::int64_t>(kTaken / scale, 1);
}

bool UsageMeter::process_barrier_available()
{
    int state = process_barrier_state_.load(std::memory_order_acquire);
    if (state < 0) {
#if defined(__linux__) && defined(__NR_membarrier)
        state = syscall(__NR_membarrier, MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED, 0, 0) == 0 ? 1 : 0;
#else
        state = 0;
#endif
        process_barrier_state_.store(state, std::memory_order_release);
    }
    return state == 1;
}

void UsageMeter::process_barrier()
{
#if defined(__linux__) && defined(__NR_membarrier)
    if (process_barrier_state_.load(std::memory_order_relaxed) == 1 &&
        syscall(__NR_membarrier, MEMBARRIER_CMD_PRIVATE_EXPEDITED, 0, 0) == 0)
        return;
#endif
    std::atomic_thread_fence(std::memory_order_seq_cst);
}

void UsageMeter::stop() const
{
    mode_.store(kStopping, std::memory_order_relaxed);
    if (__libc_single_threaded)
        return;
    std::atomic_thread_fence(std::memory_order_seq_cst);
    // Every thread now either sees the mode or shows its busy mark.
    process_barrier();
    for (const Share* s = shares_; s != nullptr; s = s->next)
        for (int spins = 0; s->busy.load(std::memory_order_acquire) != 0; ++spins)
            pause_briefly(spins);
}

void UsageMeter::go_on(int mode) const
{
    // A call is not taken up again: whoever called has given up waiting or
    // is settled by the lock holder.
    mode_.store(mode == kCalled ? kRunning : mode, std::memory_order_release);
}

std::int64_t UsageMeter::plain_sum() const
{
    std::int64_t used = peak_.load(std::memory_order_relaxed) - pool_.load(std::memory_order_relaxed);
    for (const Share* s = shares_; s != nullptr; s = s->next)
        used -= s->room.load(std::memory_order_acquire);
    return used;
}

void UsageMeter::attach(Share& share)
{
    std::lock_guard<HeapSpinLock> guard(lock_);
    const int mode = mode_.load(std::memory_order_relaxed);
    stop();
    share.room.store(0, std::memory_order_relaxed);
    share.limit.store(shares_count_quickly_.load(std::memory_order_relaxed) ? room_kept_ : 0,
                      std::memory_order_relaxed);
    share_count_.fetch_add(1, std::memory_order_relaxed);
    share.previous = &base_;
    share.next = base_.next;
    if (share.next != nullptr)
        share.next->previous = &share;
    base_.next = &share;
    go_on(mode);
}

void UsageMeter::end_quick_counts()
{
    std::lock_guard<HeapSpinLock> guard(lock_);
    const int mode = mode_.load(std::memory_order_relaxed);
    stop();
    shares_count_quickly_.store(false, std::memory_order_relaxed);
    // Rooms go to the pool (while serial, rooms count for nothing: they are
    // handed out anew when the meter runs again).
    for (Share* s = shares_; s != nullptr; s = s->next) {
        if (mode != kSerial)
            pool_.fetch_add(s->room.load(std::memory_order_relaxed), std::memory_order_relaxed);
        s->room.store(0, std::memory_order_relaxed);
        s->limit.store(0, std::memory_order_relaxed);
    }
    go_on(mode);
}

void UsageMeter::detach(Share& share)
{
    std::lock_guard<HeapSpinLock> guard(lock_);
    const int mode = mode_.load(std::memory_order_relaxed);
    stop();
    // Its room goes to the pool (while serial, rooms are handed out anew
    // when the meter runs again).
    if (mode != kSerial)
        pool_.fetch_add(share.room.load(std::memory_order_relaxed), std::memory_order_relaxed);
    share.room.store(0, std::memory_order_relaxed);
    share.limit.store(0, std::memory_order_relaxed);
    share_count_.fetch_sub(1, std::memory_order_relaxed);
    share.previous->next = share.next;
    if (share.next != nullptr)
        share.next->previous = share.previous;
    share.next = share.previous = nullptr;
    go_on(mode);
}

void UsageMeter::settle(Share& share, std::int64_t used)
{
    std::int64_t peak = peak_.load(std::memory_order_relaxed);
    if (used > peak) {
        peak = used;
        peak_.store(peak, std::memory_order_relaxed);
    }
    const std::int64_t headroom = peak - used;
    pool_.store(0, std::memory_order_relaxed);
    if (headroom < serial_below_) {
        serial_total_.store(used, std::memory_order_relaxed);
        go_on(kSerial);
        return;
    }
    // The other shares keep at most an even part of half the headroom; the
    // share that ran out and the pool take half of the rest each.
    std::int64_t count = 0;
    for (const Share* s = shares_; s != nullptr; s = s->next)
        ++count;
    const std::int64_t even_part = headroom / (2 * count);
    std::int64_t others = 0;
    for (Share* s = shares_; s != nullptr; s = s->next) {
        if (s == &share)
            continue;
        const std::int64_t room =
            shares_count_quickly_.load(std::memory_order_relaxed)
                ? std::clamp<std::int64_t>(s->room.load(std::memory_order_relaxed), 0, even_part)
                : 0;
        s->room.store(room, std::memory_order_relaxed);
        others += room;
    }
    const std::int64_t rest = headroom - others;
    const std::int64_t share_part =
        shares_count_quickly_.load(std::memory_order_relaxed) ? rest - rest / 2 : 0;
    share.room.store(share_part, std::memory_order_relaxed);
    pool_.store(rest - share_part, std::memory_order_relaxed);
    go_on(kRunning);
}

std::int64_t UsageMeter::take_room(std::int64_t wanted)
{
    const std::int64_t taken = take_from_pool(wanted);
    return taken != 0 ? taken : call_for_room(wanted);
}

std::int64_t UsageMeter::take_from_pool(std::int64_t wanted)
{
    std::int64_t pool = pool_.load(std::memory_order_relaxed);
    for (;;) {
        if (pool < wanted)
            return 0;
        const std::int64_t part = pool / (kPoolPart * share_count_.load(std::memory_order_relaxed));
        const std::int64_t taken = std::min(pool, std::max({wanted, taken_, part}));
        if (pool_.compare_exchange_weak(pool, pool - taken, std::memory_order_relaxed))
            return taken;
    }
}

std::int64_t UsageMeter::call_for_room(std::int64_t wanted)
{
    if (__libc_single_threaded)
        return 0;
    int mode = kRunning;
    if (!mode_.compare_exchange_strong(mode, kCalled, std::memory_order_relaxed) && mode != kCalled)
        return 0;
    std::int64_t taken = 0;
    for (int spins = 0; spins < kCallSpins && taken == 0; ++spins) {
        cpu_pause();
        const int now = mode_.load(std::memory_order_relaxed);
        if (now != kCalled) {
            // Answered (the pool has room for a request), or the shares
            // are being stopped or counted serially (the pool then stays
            // as it is).
            return now == kRunning ? take_from_pool(wanted) : 0;
        }
        taken = take_from_pool(wanted);
    }
    mode = kCalled;
    mode_.compare_exchange_strong(mode, kRunning, std::memory_order_relaxed);
    return taken;
}

int UsageMeter::answer_call(Share& share, std::int64_t keep)
{
    const std::int64_t room = share.room.load(std::memory_order_relaxed);
    if (room > keep) {
        pool_.fetch_add(room - keep, std::memory_order_relaxed);
        share.room.store(keep, std::memory_order_relaxed);
    }
    const int mode = mode_.load(std::memory_order_acquire);
    if (mode != kCalled)
        return mode;
    // Once the pool holds what a request takes at once, the call ends:
    // otherwise every count of every share would go on emptying its room
    // into the pool for as long as the caller waits.
    if (pool_.load(std::memory_order_relaxed) >= taken_) {
        int called = kCalled;
        mode_.compare_exchange_strong(called, kRunning, std::memory_order_relaxed);
    }
    return kRunning;
}

std::int64_t UsageMeter::kept_room(std::int64_t room)
{
    if (shares_count_quickly_.load(std::memory_order_relaxed)) [[likely]]
        return room;
    pool_.fetch_add(room, std::memory_order_relaxed);
    return 0;
}

std::int64_t UsageMeter::give_room(std::int64_t room)
{
    const std::int64_t kept = room_kept_ / 2;
    pool_.fetch_add(room - kept, std::memory_order_relaxed);
    return kept;
}

std::int64_t UsageMeter::end_serial()
{
    const std::int64_t used = serial_total_.load(std::memory_order_relaxed);
    serial_total_.store(0, std::memory_order_relaxed);
    return used;
}

bool UsageMeter::add_serially(std::int64_t bytes)
{
    const std::int64_t used = serial_total_.fetch_add(bytes, std::memory_order_relaxed) + bytes;
    std::int64_t peak = peak_.load(std::memory_order_relaxed);
    while (used > peak && !peak_.compare_exchange_weak(peak, used, std::memory_order_relaxed))
    {
    }
    return peak - used >= running_above_;
}

void UsageMeter::try_run(Share& share)
{
    std::unique_lock<HeapSpinLock> guard(lock_, std::try_to_lock);
    if (!guard.owns_lock() || mode_.load(std::memory_order_relaxed) != kSerial)
        return;
    if (peak_.load(std::memory_order_relaxed) - serial_total_.load(std::memory_order_relaxed) < running_above_)
        return;
    stop();
    settle(share, end_serial());
}

void UsageMeter::add(std::int64_t bytes)
{
    std::lock_guard<HeapSpinLock> guard(lock_);
    const std::int64_t room = base_.room.load(std::memory_order_relaxed);
    if (room >= bytes && mode_.load(std::memory_order_relaxed) == kRunning) {
        base_.room.store(room - bytes, std::memory_order_relaxed);
        return;
    }
    add_locked(base_, bytes);
}

void UsageMeter::remove(std::int64_t bytes)
{
    remove_slowly(base_, bytes);
}

void UsageMeter::add_rarely(Share& share, std::int64_t bytes, int mode)
{
    if (mode == kCalled)
        mode = answer_call(share, bytes);
    if (mode == kRunning) {
        std::int64_t room = share.room.load(std::memory_order_relaxed);
        if (room < bytes)
            room += take_room(bytes - room);
        if (room >= bytes) {
            share.room.store(kept_room(room - bytes), std::memory_order_relaxed);
            leave(share);
            return;
        }
    } else if (mode == kSerial) {
        const bool roomy = add_serially(bytes);
        leave(share);
        if (roomy)
            try_run(share);
        return;
    }
    leave(share);
    add_slowly(share, bytes);
}

void UsageMeter::remove_rarely(Share& share, std::int64_t bytes, int mode)
{
    if (mode == kCalled)
        mode = answer_call(share, 0);
    if (mode == kRunning) {
        std::int64_t room = share.room.load(std::memory_order_relaxed) + bytes;
        if (room > room_kept_)
            room = give_room(room);
        share.room.store(kept_room(room), std::memory_order_relaxed);
        leave(share);
        return;
    }
    if (mode == kSerial) {
        // Once the releases have made room enough, the shares run again:
        // otherwise a meter that went serial at its peak would stay so
        // until the next count into use, every release meanwhile an atomic
        // step on the shared total.
        const std::int64_t used = serial_total_.fetch_sub(bytes, std::memory_order_relaxed) - bytes;
        leave(share);
        if (peak_.load(std::memory_order_relaxed) - used >= running_above_)
            try_run(share);
        return;
    }
    leave(share);
    remove_slowly(share, bytes);
}

void UsageMeter::add_slowly(Share& share, std::int64_t bytes)
{
    std::lock_guard<HeapSpinLock> guard(lock_);
    add_locked(share, bytes);
}

void UsageMeter::add_locked(Share& share, std::int64_t bytes)
{
    // The lock holder sees the meter running or serial, never stopping.
    if (mode_.load(std::memory_order_relaxed) == kSerial) {
        if (!add_serially(bytes))
            return;
        stop();
        settle(share, end_serial());
        return;
    }
    // While this thread waited for the lock, the holder before it may have
    // stopped the shares and put room in the pool (several threads that run
    // out at once queue here): the count then takes it as add_rarely does,
    // and the shares are not stopped again. No one else counts through the
    // share, and no one stops the shares while the lock is held.
    std::int64_t room = share.room.load(std::memory_order_relaxed);
    if (room < bytes)
        room += take_from_pool(bytes - room);
    if (room >= bytes) {
        share.room.store(kept_room(room - bytes), std::memory_order_relaxed);
        return;
    }
    stop();
    share.room.store(room - bytes, std::memory_order_relaxed);
    settle(share, plain_sum());
}

void UsageMeter::remove_slowly(Share& share, std::int64_t bytes)
{
    // Turned away while the shares were stopped: no one else counts
    // through this share, and the lock waits for the stop to end.
    std::lock_guard<HeapSpinLock> guard(lock_);
    if (mode_.load(std::memory_order_relaxed) == kSerial) {
        serial_total_.fetch_sub(bytes, std::memory_order_relaxed);
        return;
    }
    share.room.store(share.room.load(std::memory_order_relaxed) + bytes, std::memory_order_release);
}

void UsageMeter::read(std::int64_t& used, std::int64_t& peak) const
{
    std::lock_guard<HeapSpinLock> guard(lock_);
    if (mode_.load(std::memory_order_relaxed) == kSerial) {
        // A count moves the total before the peak: a total read before its
        // count has moved the peak is a peak already.
        used = serial_total_.load(std::memory_order_acquire);
        peak = std::max(used, peak_.load(std::memory_order_acquire));
        return;
    }
    stop();
    used = plain_sum();
    go_on(kRunning);
    peak = peak_.load(std::memory_order_relaxed);
}

std::int64_t UsageMeter::used() const
{
    std::int64_t used = 0;
    std::int64_t peak = 0;
    read(used, peak);
    return used;
}

std::int64_t UsageMeter::peak() const
{
    return peak_.load(std::memory_order_acquire);
}

// ---- Slot allocator --------------------------------------------------------

namespace {
// Up to wanted blocks from take into out, until take answers null; answers
// how many.
template <class Take> std::int32_t take_each(std::int32_t wanted, void** out, Take take)
{
    std::int32_t n = 0;
    while (n < wanted) {
        void* p = take();
        if (p == nullptr)
            break;
        out[n++] = p;
    }
    return n;
}
} // namespace

namespace {
// The live counts count whole slots, of which a program holds far fewer than
// bytes: their meters go serial and run again at headrooms this many times
// smaller than a meter of bytes.
constexpr std::int64_t kSlotCountSize = 1024;
} // namespace

SlotAllocator::SlotAllocator(std::int32_t max_size, PageAllocator& pages, std::size_t reservation)
    : free_heads_(static_cast<std::size_t>(max_size / 4 + 1), 0),
      free_counts_(static_cast<std::size_t>(max_size / 4 + 1), 0),
      current_(static_cast<std::size_t>(max_size / 4 + 1), nullptr),
      counts_(new UsageMeter[static_cast<std::size_t>(max_size / 4 + 1)]), max_size_(max_size),
      pages_(&pages), free_page_head_(kNoPage)
{
    reserve_range(pages, reservation, range_base_, range_end_);
    next_page_ = range_base_;
    for (std::int32_t c = 0; c <= max_size / 4; ++c)
        counts_[c].set_count_size(kSlotCountSize);
}

bool SlotAllocator::can_allocate(std::size_t size) const
{
    return range_base_ != nullptr && size <= static_cast<std::size_t>(max_size_);
}

bool SlotAllocator::owns(const void* p) const
{
    return in_range(p, range_base_, range_end_);
}

bool SlotAllocator::new_page(std::uint32_t slot_size)
{
    char* page;
    if (free_page_head_ != kNoPage) {
        page = range_base_ + free_page_head_;
        free_page_head_ = load32(page);
        --free_page_count_;
    } else {
        if (range_end_ - next_page_ < static_cast<std::ptrdiff_t>(kPageSize))
            return false; // the range is used up
        if (pages_->commit(next_page_, kPageSize) == nullptr)
            return false;
        page = next_page_;
        next_page_ += kPageSize;
    }
    store32(page, slot_size);
    store32(page + 4, 0);
    current_[slot_size / 4] = page + 16;
    return true;
}

void* SlotAllocator::allocate(std::size_t size)
{
    char* slot = allocate_slot(size);
    if (slot != nullptr)
        counts_[load32(page_of(slot)) / 4].add(1);
    return slot;
}

void* SlotAllocator::take_slot(std::size_t size)
{
    return allocate_slot(size);
}

std::int32_t SlotAllocator::take_slots(std::size_t size, std::int32_t wanted, void** out, std::int32_t listed)
{
    std::uint32_t s = static_cast<std::uint32_t>((size + 3) & ~std::size_t(3));
    if (s == 0)
        s = 4;
    const std::uint32_t c = s / 4;
    auto fits = [&](const char* cur) {
        return cur != nullptr && page_offset(cur) != 0 && page_offset(cur) + s <= kPageSize;
    };
    if (wanted > 1) {
        // A new page only when few slots are free (by default none).
        if (!fits(current_[c]) && free_counts_[c] < listed)
            new_page(s);
        char* cur = current_[c];
        if (fits(cur)) {
            // A run of neighbouring slots, up to the end of a cache line.
            const std::uint32_t to_line = 64 - static_cast<std::uint32_t>(page_offset(cur) & 63);
            std::int32_t n = std::min<std::int32_t>(wanted, static_cast<std::int32_t>(std::max(to_line / s, 1u)));
            n = std::min<std::int32_t>(n, static_cast<std::int32_t>((kPageSize - page_offset(cur)) / s));
            for (std::int32_t i = 0; i < n; ++i)
                out[i] = cur + std::size_t(i) * s;
            current_[c] = cur + std::size_t(n) * s;
            char* page = page_of(cur);
            store32(page + 4, load32(page + 4) + static_cast<std::uint32_t>(n));
            return n;
        }
    }
    return take_each(wanted, out, [&] { return allocate_slot(size); });
}

void SlotAllocator::free(void* p)
{
    counts_[free_slot(p)].remove(1);
}

void SlotAllocator::give_back_slot(void* slot)
{
    free_slot(slot);
}

char* SlotAllocator::allocate_slot(std::size_t size)
{
    std::uint32_t s = static_cast<std::uint32_t>((size + 3) & ~std::size_t(3));
    if (s == 0)
        s = 4;
    const std::uint32_t c = s / 4;
    char* slot;
    if (free_heads_[c] != 0) {
        slot = range_base_ + free_heads_[c];
        free_heads_[c] = load32(slot);
        --free_counts_[c];
    } else {
        char* cur = current_[c];
        if (cur == nullptr || page_offset(cur) == 0 || page_offset(cur) + s > kPageSize) {
            if (!new_page(s))
                return nullptr;
            cur = current_[c];
        }
        slot = cur;
        current_[c] = cur + s;
    }
    char* page = page_of(slot);
    store32(page + 4, load32(page + 4) + 1);
    return slot;
}

// Returns the slot's class.
std::uint32_t SlotAllocator::free_slot(void* p)
{
    char* slot = static_cast<char*>(p);
    char* page = page_of(slot);
    const std::uint32_t c = load32(page) / 4;
    store32(slot, free_heads_[c]);
    free_heads_[c] = static_cast<std::uint32_t>(slot - range_base_);
    ++free_counts_[c];
    const std::uint32_t in_use = load32(page + 4) - 1;
    store32(page + 4, in_use);
    if (in_use != 0)
        return c;
    // The page is empty: it goes to the free-page list for any slot size, and
    // its slots leave the free list.
    store32(page, free_page_head_);
    free_page_head_ = static_cast<std::uint32_t>(page - range_base_);
    ++free_page_count_;
    if (current_[c] != nullptr && current_[c] >= page && current_[c] <= page + kPageSize)
        current_[c] = nullptr;
    std::uint32_t* link = &free_heads_[c];
    char* link_owner = nullptr; // null: the link is the list head
    std::uint32_t offset = *link;
    while (offset != 0) {
        char* s = range_base_ + offset;
        const std::uint32_t next = load32(s);
        if (page_of(s) == page) {
            if (link_owner == nullptr)
                *link = next;
            else
                store32(link_owner, next);
            --free_counts_[c];
        } else {
            link_owner = s;
        }
        offset = next;
    }
    return c;
}

std::size_t SlotAllocator::free_slot_count(std::int32_t size_class) const
{
    std::size_t n = 0;
    for (std::uint32_t offset = free_heads_[size_class]; offset != 0; offset = load32(range_base_ + offset))
        ++n;
    if (cache_counter_ != nullptr)
        n += static_cast<std::size_t>(cache_counter_(size_class));
    return n;
}

std::int32_t SlotAllocator::dump_statistics(std::ostream& out, std::int32_t level)
{
    const std::int32_t classes = max_size_ / 4;
    // Live and peak counts read once, so that every line agrees.
    std::vector<std::int64_t> live(static_cast<std::size_t>(classes + 1), 0);
    std::vector<std::int64_t> peak(static_cast<std::size_t>(classes + 1), 0);
    std::int64_t objects = 0;
    std::int64_t used = 0;
    for (std::int32_t c = 1; c <= classes; ++c) {
        counts_[c].read(live[static_cast<std::size_t>(c)], peak[static_cast<std::size_t>(c)]);
        objects += live[static_cast<std::size_t>(c)];
        used += live[static_cast<std::size_t>(c)] * c * 4;
    }
    const std::int64_t committed = next_page_ - range_base_;
    const std::int64_t address_space = range_end_ - range_base_;
    if (level <= 0) {
        out << "Slot allocator:      " << bytes(used) << " in " << objects << " objects, "
            << bytes(address_space) << " address space." << endl;
        return clamp32(used);
    }
    out << "Slot allocator\n--------------\n\n";
    if (level >= 2) {
        for (std::int32_t c = 1; c <= classes; ++c)
            out << live[static_cast<std::size_t>(c)] << " objects of size " << c * 4 << " (max count "
                << peak[static_cast<std::size_t>(c)] << ")" << endl;
        out << "\n";
    }
    out << "Objects:          " << objects << endl;
    out << "Free pages:       " << free_page_count_ << endl;
    out << "Used memory:      " << bytes(used) << endl;
    out << "Allocated memory: " << bytes(committed) << endl;
    out << "Overhead:         " << bytes(committed - used) << endl;
    out << "Address space:    " << bytes(address_space) << "\n\n";
    return clamp32(used);
}

// ---- Small heap --------------------------------------------------------------
// A free block holds the offsets of the previous and the next block of its
// list in its first two 32-bit words; a block on the large-block list holds its
// size in the third.

SmallHeapAllocator::SmallHeapAllocator(std::int32_t max_size, std::int32_t granule, PageAllocator& pages,
                                       std::size_t reservation)
    : lists_(static_cast<std::size_t>(max_size / granule + 1)),
      classed_(static_cast<std::size_t>(max_size / granule + 1)),
      nonempty_(static_cast<std::size_t>((max_size / granule + 1 + 63) / 64), 0),
      allocated_(static_cast<std::size_t>(max_size / granule + 1), 0), granule_(granule),
      unit_(std::max<std::int32_t>(granule / 2, 4)), max_size_(max_size), pages_(&pages)
{
    bitmap_bytes_ = static_cast<std::int32_t>(kPageSize) / (8 * unit_);
    // The remainder of a split must be a block of at least 2 units.
    split_distance_ = (2 * unit_ + granule_ - 1) / granule_;
    granule_shift_ = static_cast<std::uint32_t>(__builtin_ctz(static_cast<unsigned>(granule_)));
    unit_shift_ = static_cast<std::uint32_t>(__builtin_ctz(static_cast<unsigned>(unit_)));
    first_bit_ = static_cast<std::uint32_t>(bitmap_bytes_ / unit_);
    page_bits_ = static_cast<std::uint32_t>(kPageSize) >> unit_shift_;
    top_class_ = max_size_ / granule_;
    reserve_range(pages, reservation, range_base_, range_end_);
    next_page_ = range_base_;
    if (range_base_ != nullptr) {
        // One bitmap per page of the range, rounded up to whole pages.
        const std::size_t page_count = static_cast<std::size_t>(range_end_ - range_base_) / kPageSize;
        const std::size_t table_bytes =
            (page_count * static_cast<std::size_t>(bitmap_bytes_) + kPageSize - 1) & ~(kPageSize - 1);
        bitmaps_ = static_cast<char*>(pages.reserve(table_bytes));
        // One class byte per page, rounded up to whole pages as well.
        const std::size_t class_bytes = (page_count + kPageSize - 1) & ~(kPageSize - 1);
        if (bitmaps_ != nullptr)
            page_classes_ = static_cast<std::atomic<std::uint8_t>*>(pages.reserve(class_bytes));
        if (bitmaps_ == nullptr || page_classes_ == nullptr)
            range_base_ = range_end_ = next_page_ = nullptr; // declines everything
    }
}

std::int32_t SmallHeapAllocator::page_class(const void* p) const
{
    if (!owns(p) || static_cast<const char*>(p) >= next_page_)
        return 0;
    return page_classes_[static_cast<std::size_t>(static_cast<const char*>(p) - range_base_) >> 12].load(
        std::memory_order_relaxed);
}

bool SmallHeapAllocator::can_allocate(std::size_t size) const
{
    const std::size_t s = (size + 3) & ~std::size_t(3);
    return range_base_ != nullptr && s <= static_cast<std::size_t>(max_size_) &&
           (s & static_cast<std::size_t>(granule_ - 1)) == 0;
}

bool SmallHeapAllocator::owns(const void* p) const
{
    return in_range(p, range_base_, range_end_);
}

PELM_HEAP_INLINE std::uint32_t SmallHeapAllocator::bit_of(const char* block) const
{
    return static_cast<std::uint32_t>(page_offset(block)) >> unit_shift_;
}

PELM_HEAP_INLINE std::size_t SmallHeapAllocator::size_of_block(const char* block) const
{
    const std::uint32_t i = bit_of(block);
    const std::uint32_t end = next_set_bit(bitmap_of(block), i + 2, page_bits_);
    return std::size_t(end - i) << unit_shift_;
}

std::size_t SmallHeapAllocator::block_size(const void* p) const
{
    // A block of a page cut up by take_page has the page's class, unless it
    // is the piece at the page's end that stayed with the heap (a block of
    // the class would pass the page's end from there).
    const char* block = static_cast<const char*>(p);
    const auto offset = static_cast<std::size_t>(block - range_base_);
    const std::size_t class_size = std::size_t(page_classes_[offset >> 12].load(std::memory_order_relaxed))
                                   << granule_shift_;
    if (class_size != 0 && (offset & (kPageSize - 1)) + class_size <= kPageSize)
        return class_size;
    return size_of_block(block);
}

bool SmallHeapAllocator::is_block_of_size(const void* p, std::size_t size) const
{
    const char* block = static_cast<const char*>(p);
    if (holds_block_of_size(block, size))
        return true;
    const char* bits = bitmap_of(block);
    const std::uint32_t i = bit_of(block);
    return test_bit(bits, i) && test_bit(bits, i + 1) && size_of_block(block) == size;
}

// A free block's first two words link it to the blocks before and after it
// on its list (offsets, 0 for none).
PELM_HEAP_INLINE void SmallHeapAllocator::link_at_head(char* block, std::uint32_t& head)
{
    const std::uint32_t offset = offset_of(block);
    store32(block, 0);
    store32(block + 4, head);
    if (head != 0)
        store32(at(head), offset);
    head = offset;
}

PELM_HEAP_INLINE void SmallHeapAllocator::unlink_from(char* block, std::uint32_t& head)
{
    const std::uint32_t previous = load32(block);
    const std::uint32_t next = load32(block + 4);
    if (previous != 0)
        store32(at(previous) + 4, next);
    else
        head = next;
    if (next != 0)
        store32(at(next), previous);
}

PELM_HEAP_INLINE void SmallHeapAllocator::push(char* block, std::size_t size)
{
    std::uint32_t* head;
    if (size > static_cast<std::size_t>(max_size_)) {
        head = &large_head_;
        ++large_count_;
        store32(block + 8, static_cast<std::uint32_t>(size));
    } else {
        const std::size_t c = size >> granule_shift_;
        FreeList& list = lists_[c];
        head = &list.head;
        if (list.count++ == 0)
            nonempty_[c >> 6] |= std::uint64_t(1) << (c & 63);
    }
    link_at_head(block, *head);
}

PELM_HEAP_INLINE void SmallHeapAllocator::unlink(char* block, std::size_t size)
{
    std::uint32_t* head;
    if (size > static_cast<std::size_t>(max_size_)) {
        head = &large_head_;
        --large_count_;
    } else {
        const std::size_t c = size >> granule_shift_;
        FreeList& list = lists_[c];
        head = &list.head;
        if (--list.count == 0)
            nonempty_[c >> 6] &= ~(std::uint64_t(1) << (c & 63));
    }
    unlink_from(block, *head);
}

PELM_HEAP_INLINE std::int32_t SmallHeapAllocator::first_nonempty_class(std::int32_t from) const
{
    const auto words = static_cast<std::int32_t>(nonempty_.size());
    std::int32_t w = from >> 6;
    if (w >= words)
        return std::numeric_limits<std::int32_t>::max();
    std::uint64_t bits = nonempty_[static_cast<std::size_t>(w)] & (~std::uint64_t(0) << (from & 63));
    while (bits == 0) {
        if (++w >= words)
            return std::numeric_limits<std::int32_t>::max();
        bits = nonempty_[static_cast<std::size_t>(w)];
    }
    return w * 64 + __builtin_ctzll(bits);
}

PELM_HEAP_INLINE char* SmallHeapAllocator::take(std::int32_t size_class)
{
    FreeList& list = lists_[static_cast<std::size_t>(size_class)];
    char* block = at(list.head);
    unlink(block, static_cast<std::size_t>(size_class) * static_cast<std::size_t>(granule_));
    ++allocated_[static_cast<std::size_t>(size_class)];
    set_bit(bitmap_of(block), bit_of(block) + 1);
    return block;
}

bool SmallHeapAllocator::new_page()
{
    if (range_end_ - next_page_ < static_cast<std::ptrdiff_t>(kPageSize))
        return false; // the range is used up
    // The page's bitmap opens a new page of the bitmap table when it is the
    // first in it.
    char* bits = bitmap_of(next_page_);
    if (page_offset(bits) == 0 && pages_->commit(bits, kPageSize) == nullptr)
        return false;
    // The same for the page's class byte (which then reads 0).
    const std::size_t page_index = static_cast<std::size_t>(next_page_ - range_base_) >> 12;
    if ((page_index & (kPageSize - 1)) == 0 &&
        pages_->commit(page_classes_ + page_index, kPageSize) == nullptr)
        return false;
    if (pages_->commit(next_page_, kPageSize) == nullptr)
        return false;
    char* page = next_page_;
    next_page_ += kPageSize;
    std::memset(bits, 0, static_cast<std::size_t>(bitmap_bytes_));
    char* first = page + bitmap_bytes_;
    set_bit(bits, bit_of(first));
    push(first, kPageSize - static_cast<std::size_t>(bitmap_bytes_));
    return true;
}

void* SmallHeapAllocator::allocate(std::size_t size)
{
    std::size_t handed = 0;
    char* block = allocate_block(size, handed);
    if (block != nullptr)
        usage_.add(static_cast<std::int64_t>(handed));
    return block;
}

void* SmallHeapAllocator::take_block(std::size_t size)
{
    std::size_t handed = 0;
    return allocate_block(size, handed);
}

bool SmallHeapAllocator::can_take_without_new_page(std::size_t size) const
{
    const auto c = static_cast<std::int32_t>(size >> granule_shift_);
    return lists_[static_cast<std::size_t>(c)].head != 0 || first_nonempty_class(c + split_distance_) <= top_class_ ||
           large_head_ != 0;
}

std::int32_t SmallHeapAllocator::take_blocks(std::size_t size, std::int32_t wanted, void** out)
{
    const auto c = static_cast<std::int32_t>(size >> granule_shift_);
    const std::int32_t n = std::min<std::int32_t>(wanted, max_size_ / static_cast<std::int32_t>(size));
    if (n > 1) {
        // One block of n times the size, cut up: the blocks lie side by side,
        // so that threads caching blocks of the same page share few cache
        // lines. Free blocks of the size come first when a run would need a
        // new page.
        const std::size_t run = std::size_t(n) * size;
        std::size_t handed = 0;
        char* block = can_take_without_new_page(run) || lists_[static_cast<std::size_t>(c)].head == 0
                          ? allocate_block(run, handed)
                          : nullptr;
        if (block != nullptr && handed == run) {
            --allocated_[run >> granule_shift_];
            allocated_[static_cast<std::size_t>(c)] += n;
            char* bits = bitmap_of(block);
            const std::uint32_t first = bit_of(block);
            const auto step = static_cast<std::uint32_t>(size >> unit_shift_);
            out[0] = block;
            for (std::int32_t j = 1; j < n; ++j) {
                const std::uint32_t bit = first + step * static_cast<std::uint32_t>(j);
                set_bit(bits, bit);
                set_bit(bits, bit + 1);
                out[j] = block + std::size_t(j) * size;
            }
            return n;
        }
        if (block != nullptr)
            free_block(block);
    }
    return take_each(wanted, out, [&] { return take_block(size); });
}

namespace {
// Large blocks that take_page looks at for a whole free page.
constexpr std::int32_t kPageSearch = 32;
} // namespace

std::int32_t SmallHeapAllocator::take_page(std::size_t size, char*& first, std::size_t listed_bytes)
{
    const auto c = static_cast<std::int32_t>(size >> granule_shift_);
    const std::size_t whole = kPageSize - static_cast<std::size_t>(bitmap_bytes_);
    if (c <= 0 || c > top_class_ || (size & static_cast<std::size_t>(granule_ - 1)) != 0)
        return 0;
    const std::int32_t listed =
        lists_[static_cast<std::size_t>(c)].count + classed_[static_cast<std::size_t>(c)].count;
    if (std::size_t(listed) * size >= listed_bytes)
        return 0;
    // A whole free page among the first blocks of the large-block list; a
    // new page when there is none and the list is short (its pieces of
    // pages are left to the usual carving); nothing when the list is long,
    // so that a heap full of pieces is carved rather than grown.
    char* page_start = nullptr;
    std::uint32_t offset = large_head_;
    for (std::int32_t k = 0; offset != 0 && k < kPageSearch; ++k) {
        char* block = at(offset);
        if (load32(block + 8) == whole) {
            page_start = block;
            break;
        }
        offset = load32(block + 4);
    }
    if (page_start == nullptr) {
        if (large_count_ > kPageSearch || !new_page())
            return 0;
        page_start = at(large_head_);
    }
    unlink(page_start, whole);
    const auto n = static_cast<std::int32_t>(whole / size);
    char* bits = bitmap_of(page_start);
    const auto step = static_cast<std::uint32_t>(size >> unit_shift_);
    const std::uint32_t first_bit = bit_of(page_start);
    for (std::int32_t j = 0; j < n; ++j) {
        const std::uint32_t bit = first_bit + step * static_cast<std::uint32_t>(j);
        set_bit(bits, bit);
        set_bit(bits, bit + 1);
    }
    allocated_[static_cast<std::size_t>(c)] += n;
    const std::size_t rest_bytes = whole - std::size_t(n) * size;
    if (rest_bytes != 0) {
        // At least one granule, so at least 2 units: a block of its own.
        char* rest = page_start + std::size_t(n) * size;
        set_bit(bits, bit_of(rest));
        push(rest, rest_bytes);
    }
    page_classes_[static_cast<std::size_t>(page_start - range_base_) >> 12].store(
        static_cast<std::uint8_t>(c), std::memory_order_relaxed);
    store32(page_of(page_start), static_cast<std::uint32_t>(n));
    first = page_start;
    return n;
}

PELM_HEAP_INLINE void SmallHeapAllocator::push_classed(char* block, std::size_t size_class)
{
    FreeList& list = classed_[size_class];
    ++list.count;
    link_at_head(block, list.head);
}

PELM_HEAP_INLINE void SmallHeapAllocator::unlink_classed(char* block, std::size_t size_class)
{
    FreeList& list = classed_[size_class];
    --list.count;
    unlink_from(block, list.head);
}

std::int32_t SmallHeapAllocator::take_classed_blocks(std::size_t size, std::int32_t wanted, void** out)
{
    const auto c = static_cast<std::size_t>(size >> granule_shift_);
    if (c == 0 || c > static_cast<std::size_t>(top_class_) ||
        (size & static_cast<std::size_t>(granule_ - 1)) != 0)
        return 0;
    std::int32_t n = 0;
    while (n < wanted && classed_[c].head != 0) {
        char* block = at(classed_[c].head);
        unlink_classed(block, c);
        ++allocated_[c];
        char* page = page_of(block);
        store32(page, load32(page) + 1);
        out[n++] = block;
    }
    return n;
}

void SmallHeapAllocator::free_classed_block(char* block, std::size_t size_class)
{
    // The block stays in use in the bitmap, so that no neighbour merges
    // with it while it waits on its class's list.
    --allocated_[size_class];
    char* page = page_of(block);
    const std::uint32_t out = load32(page) - 1;
    store32(page, out);
    if (out != 0) {
        push_classed(block, size_class);
        return;
    }
    // The page's last block: its blocks leave the list and the page is
    // one free block again (with the piece at its end when that is free).
    const std::size_t size = size_class << granule_shift_;
    const std::size_t whole = kPageSize - static_cast<std::size_t>(bitmap_bytes_);
    const std::size_t n = whole / size;
    char* first = page + bitmap_bytes_;
    char* bits = bitmap_of(first);
    for (std::size_t j = 0; j < n; ++j) {
        char* b = first + j * size;
        if (b != block)
            unlink_classed(b, size_class);
        const std::uint32_t bit = bit_of(b);
        if (j != 0)
            clear_bit(bits, bit);
        clear_bit(bits, bit + 1);
    }
    page_classes_[static_cast<std::size_t>(page - range_base_) >> 12].store(0, std::memory_order_relaxed);
    merge_and_push(first, n * size);
}

std::int32_t SmallHeapAllocator::take_listed_blocks(std::size_t size, std::int32_t wanted, void** out)
{
    const auto c = static_cast<std::int32_t>(size >> granule_shift_);
    if (c <= 0 || c > top_class_ || (size & static_cast<std::size_t>(granule_ - 1)) != 0)
        return 0;
    std::int32_t n = 0;
    while (n < wanted && lists_[static_cast<std::size_t>(c)].head != 0)
        out[n++] = take(c);
    return n;
}

void SmallHeapAllocator::give_back_block(void* block)
{
    free_block(block);
}

void SmallHeapAllocator::free(void* p)
{
    usage_.remove(static_cast<std::int64_t>(free_block(p)));
}

char* SmallHeapAllocator::allocate_block(std::size_t size, std::size_t& handed_bytes)
{
    const std::size_t g = static_cast<std::size_t>(granule_);
    const std::size_t min_block = 2 * static_cast<std::size_t>(unit_);
    std::size_t s = (size + 3) & ~std::size_t(3);
    if (s < min_block)
        s = min_block;
    const std::int32_t c = static_cast<std::int32_t>(s >> granule_shift_);
    const std::int32_t top = top_class_;
    std::size_t handed = s;

    if (lists_[static_cast<std::size_t>(c)].head == 0) {
        // The first class above c, in increasing order, whose head can be split.
        bool split = false;
        const std::int32_t b = first_nonempty_class(c + split_distance_);
        if (b <= top) {
            // Split the head of list b: its first s bytes go to list c, the
            // remainder to the list of its size.
            char* block = at(lists_[static_cast<std::size_t>(b)].head);
            const std::size_t block_bytes = std::size_t(b) * g;
            unlink(block, block_bytes);
            push(block, s);
            char* rest = block + s;
            set_bit(bitmap_of(rest), bit_of(rest));
            push(rest, block_bytes - s);
            split = true;
        }
        if (!split) {
            if (large_head_ == 0 && !new_page())
                return nullptr; // the range is used up: the next allocator serves
            // Carve s bytes from the head of the large-block list.
            char* large = at(large_head_);
            const std::size_t large_bytes = load32(large + 8);
            unlink(large, large_bytes);
            const std::size_t rest_bytes = large_bytes - s;
            push(large, s);
            if (rest_bytes >= min_block) {
                char* rest = large + s;
                set_bit(bitmap_of(rest), bit_of(rest));
                push(rest, rest_bytes);
            } else {
                // Too small to be a block (4 bytes with granule 4): it stays
                // part of the block handed out.
                handed += rest_bytes;
            }
        }
    }
    char* block = take(c);
    handed_bytes = handed;
    return block;
}

std::size_t SmallHeapAllocator::free_block(void* p)
{
    char* block = static_cast<char*>(p);
    char* page = page_of(block);
    char* bits = bitmap_of(block);
    // A block of a page cut up by take_page coming back keeps its place
    // and size (the piece at the page's end is not one of them).
    const std::size_t page_class =
        page_classes_[static_cast<std::size_t>(page - range_base_) >> 12].load(std::memory_order_relaxed);
    if (const std::size_t class_size = page_class << granule_shift_; class_size != 0) {
        const std::size_t whole = kPageSize - static_cast<std::size_t>(bitmap_bytes_);
        if (page_offset(block) < static_cast<std::size_t>(bitmap_bytes_) + whole / class_size * class_size) {
            free_classed_block(block, page_class);
            return class_size;
        }
    }
    const std::size_t size = size_of_block(block);
    const std::int32_t top = top_class_;
    // A block grown past the top class by a carve remainder is counted in the
    // top class, where it was taken from, and filed on the large-block list.
    const std::int32_t c = std::min(static_cast<std::int32_t>(size >> granule_shift_), top);
    --allocated_[static_cast<std::size_t>(c)];
    clear_bit(bits, bit_of(block) + 1);
    merge_and_push(block, size);
    return size;
}

void SmallHeapAllocator::merge_and_push(char* block, std::size_t size)
{
    char* page = page_of(block);
    char* bits = bitmap_of(block);
    std::uint32_t i = bit_of(block);
    // Merge with the block before it.
    const std::uint32_t first = first_bit_;
    const std::int64_t j = previous_set_bit(bits, i, first);
    if (j >= 0) {
        const auto start = static_cast<std::uint32_t>(j);
        // Two set bits in a row are a start bit and an in-use bit.
        const bool in_use = (start > first && test_bit(bits, start - 1)) || test_bit(bits, start + 1);
        if (!in_use) {
            char* previous = page + (std::size_t(start) << unit_shift_);
            const std::size_t previous_size = std::size_t(i - start) << unit_shift_;
            unlink(previous, previous_size);
            clear_bit(bits, i);
            block = previous;
            size += previous_size;
            i = start;
        }
    }
    // Merge with the block after it.
    if (page_offset(block) + size < kPageSize) {
        char* next = block + size;
        const std::uint32_t k = bit_of(next);
        if (!test_bit(bits, k + 1)) {
            const std::size_t next_size = size_of_block(next);
            unlink(next, next_size);
            clear_bit(bits, k);
            size += next_size;
        }
    }
    push(block, size);
}

std::vector<std::size_t> SmallHeapAllocator::large_block_sizes() const
{
    // Room for every size first: the vector's buffer may come from this heap,
    // and taking it may change the list, which must not change while it is
    // read.
    std::vector<std::size_t> sizes;
    while (sizes.capacity() < static_cast<std::size_t>(large_count_))
        sizes.reserve(static_cast<std::size_t>(large_count_) + 16);
    for (std::uint32_t offset = large_head_; offset != 0; offset = load32(at(offset) + 4))
        sizes.push_back(load32(at(offset) + 8));
    return sizes;
}

std::int32_t SmallHeapAllocator::dump_statistics(std::ostream& out, std::int32_t level)
{
    const std::int32_t classes = max_size_ / granule_;
    std::int64_t objects = 0;
    std::int64_t class_sum = 0;
    for (std::int32_t c = 1; c <= classes; ++c) {
        objects += allocated_count(c);
        class_sum += std::int64_t(allocated_count(c)) * granule_ * c;
    }
    std::int64_t used_bytes = 0;
    std::int64_t peak_used_bytes = 0;
    usage_.read(used_bytes, peak_used_bytes);
    const std::int64_t committed = next_page_ - range_base_;
    const std::int64_t address_space = range_end_ - range_base_;
    if (level <= 0) {
        out << "Heap allocator (" << (granule_ < 10 ? " " : "") << granule_ << "): " << bytes(class_sum)
            << " in " << objects << " objects, " << bytes(address_space) << " address space." << endl;
        return clamp32(class_sum);
    }
    out << "Heap allocator (" << granule_ << ")\n------------------\n\n";
    if (level >= 2) {
        for (std::int32_t c = 1; c <= classes; ++c) {
            const std::int32_t allocated = allocated_count(c);
            const std::int32_t free = free_count(c);
            if (allocated == 0 && free == 0)
                continue;
            out << allocated << " objects of size " << granule_ * c << ", " << free << " free slots." << endl;
        }
        out << "\n";
    }
    out << "Objects:          " << objects << endl;
    out << "Used memory:      " << bytes(used_bytes) << endl;
    out << "Max used memory:  " << bytes(peak_used_bytes) << endl;
    out << "Allocated memory: " << bytes(committed) << endl;
    out << "Unused allocated: " << bytes(peak_used_bytes - used_bytes) << endl;
    out << "Overhead:         " << bytes(committed - peak_used_bytes) << endl;
    out << "Address space:    " << bytes(address_space) << "\n\n";
    return clamp32(class_sum);
}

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
