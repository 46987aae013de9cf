// Re-entrant lock for the few objects that cross threads.
//
// plat::RecursiveLock may be locked again by the thread that holds it. It is
// constant-initialised and needs no allocation, so a lock in static storage is
// usable from static initialisers and from inside operator new. Take it with
// plat::LockGuard so that an exception cannot leave it held.
#pragma once

#include <mutex>

namespace plat {

class RecursiveLock
{
  public:
    constexpr RecursiveLock() noexcept = default;
    RecursiveLock(const RecursiveLock&) = delete;
    RecursiveLock& operator=(const RecursiveLock&) = delete;

    void lock() { mutex_.lock(); }
    bool try_lock() { return mutex_.try_lock(); }
    void unlock() { mutex_.unlock(); }

  private:
    std::recursive_mutex mutex_;
};

// Holds a lock for the scope it lives in.
class LockGuard
{
  public:
    explicit LockGuard(RecursiveLock& lock) : lock_(lock) { lock_.lock(); }
    ~LockGuard() { lock_.unlock(); }
    LockGuard(const LockGuard&) = delete;
    LockGuard& operator=(const LockGuard&) = delete;

  private:
    RecursiveLock& lock_;
};

} // namespace plat
