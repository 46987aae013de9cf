// Intrusive reference counting for shared engine objects.
//
// A new object starts with the count 1 and is put on the deferred-release
// list, which drops that first reference at the end of the current frame step:
// an object that no holder has taken a reference to by then is deleted.
// Dropping the count below 1 deletes the object through its virtual
// destructor. Main thread only; nothing is synchronised.
#pragma once

#include <cstdint>

namespace tvx {

class ReferenceCounted
{
  public:
    ReferenceCounted();
    virtual ~ReferenceCounted();

    ReferenceCounted(const ReferenceCounted&) = delete;
    ReferenceCounted& operator=(const ReferenceCounted&) = delete;

    // Raises the count; returns the new count.
    std::int32_t add_reference() noexcept { return ++reference_count_; }

    // Lowers the count and deletes the object when it falls below 1; returns
    // the remaining count (0 or less means the object is gone).
    std::int32_t remove_reference()
    {
        const std::int32_t remaining = --reference_count_;
        if (remaining < 1)
            delete this;
        return remaining;
    }

    std::int32_t reference_count() const noexcept { return reference_count_; }

  private:
    std::int32_t reference_count_ = 1;
};

} // namespace tvx
