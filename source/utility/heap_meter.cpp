// The heap's usage meters (the counts of bytes and blocks in use, and their
// peaks, kept by each thread's share and settled when a count nears the
// peak) and the spin lock of the heap and its meters.
#include "utility/heap.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <thread>

#if defined(__linux__)
#include <linux/membarrier.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

namespace tvx {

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

} // namespace tvx
