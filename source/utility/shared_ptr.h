// Shared ownership through a process-wide table of reference counts.
//
// tvx::SharedCountTable keeps one signed 32-bit count per slot in a single
// growing array; freed slots are reused last-freed-first. Its operations are
// thread-safe (one mutex), so shared pointers may be copied and dropped on any
// thread; the object itself is deleted outside the lock by the thread that
// dropped the last share.
//
// tvx::SharedPtr<T> is two fields: the object pointer and its slot (-1 for a
// pointer built from null). Every copy of one share carries the same slot.
#pragma once

#include <cstdint>
#include <utility>

namespace tvx {

class SharedCountTable
{
  public:
    // A new slot with count 1.
    static std::int32_t acquire();
    // Adds one to the slot's count; returns the new count.
    static std::int32_t add_ref(std::int32_t slot);
    // Subtracts one; at zero the slot is freed and 0 is returned, otherwise the
    // remaining count. The slot must be one the caller holds.
    static std::int32_t release(std::int32_t slot);
    // The count of a slot in use (diagnostics and tests).
    static std::int32_t count(std::int32_t slot);
};

template <class T> class SharedPtr
{
  public:
    SharedPtr() noexcept = default;

    // Takes ownership of object (which may be null).
    explicit SharedPtr(T* object) : object_(object)
    {
        if (object_ != nullptr) {
            try {
                slot_ = SharedCountTable::acquire();
            } catch (...) {
                delete object_;
                throw;
            }
        }
    }

    SharedPtr(const SharedPtr& other) noexcept : object_(other.object_), slot_(other.slot_)
    {
        if (object_ != nullptr)
            SharedCountTable::add_ref(slot_);
    }

    // A share of a derived object seen through its base.
    template <class U>
    SharedPtr(const SharedPtr<U>& other) noexcept : object_(other.object_), slot_(other.slot_)
    {
        if (object_ != nullptr)
            SharedCountTable::add_ref(slot_);
    }

    SharedPtr(SharedPtr&& other) noexcept : object_(other.object_), slot_(other.slot_)
    {
        other.object_ = nullptr;
        other.slot_ = -1;
    }

    ~SharedPtr() { drop(); }

    SharedPtr& operator=(const SharedPtr& other) noexcept
    {
        if (slot_ == other.slot_)
            return *this;
        drop();
        object_ = other.object_;
        slot_ = other.slot_;
        if (object_ != nullptr)
            SharedCountTable::add_ref(slot_);
        return *this;
    }

    SharedPtr& operator=(SharedPtr&& other) noexcept
    {
        if (this == &other)
            return *this;
        if (slot_ == other.slot_) {
            // Same share: keep ours, let the other go.
            other.drop();
            other.object_ = nullptr;
            other.slot_ = -1;
            return *this;
        }
        drop();
        object_ = other.object_;
        slot_ = other.slot_;
        other.object_ = nullptr;
        other.slot_ = -1;
        return *this;
    }

    // Drops this share and becomes null.
    void reset() noexcept
    {
        drop();
        object_ = nullptr;
        slot_ = -1;
    }

    T* get() const noexcept { return object_; }
    T* operator->() const noexcept { return object_; }
    T& operator*() const noexcept { return *object_; }
    explicit operator bool() const noexcept { return object_ != nullptr; }
    // The share's slot in SharedCountTable; -1 for null.
    std::int32_t slot() const noexcept { return slot_; }

  private:
    template <class U> friend class SharedPtr;

    void drop() noexcept
    {
        if (object_ != nullptr && SharedCountTable::release(slot_) == 0)
            delete object_;
    }

    T* object_ = nullptr;
    std::int32_t slot_ = -1;
};

template <class T, class U> bool operator==(const SharedPtr<T>& a, const SharedPtr<U>& b) noexcept
{
    return a.get() == b.get();
}

} // namespace tvx
