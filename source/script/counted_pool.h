#pragma once

#include <cstdint>
#include <stdexcept>
#include <vector>

namespace tvx {

// Records with parallel signed reference counts. A free slot's count word holds
// the negated index of the next free slot (so the last free slot holds 1); the
// records vector never shrinks and a freed record keeps its contents until reuse.
template <class Record> class CountedPool
{
  public:
    CountedPool() = default;

    std::int32_t allocate()
    {
        std::int32_t slot;
        if (free_head_ >= 0) {
            slot = free_head_;
            free_head_ = -counts_[static_cast<std::size_t>(slot)];
            counts_[static_cast<std::size_t>(slot)] = 0;
        } else {
            slot = static_cast<std::int32_t>(records_.size());
            records_.emplace_back();
            counts_.push_back(0);
            in_use_.push_back(0);
        }
        in_use_[static_cast<std::size_t>(slot)] = 1;
        ++live_count_;
        return slot;
    }

    void retain(std::int32_t slot) { ++counts_[used_index(slot)]; }

    // Drops one reference; frees the slot when its count reaches 0 and answers
    // true in that case.
    bool release(std::int32_t slot)
    {
        std::size_t i = used_index(slot);
        if (--counts_[i] > 0)
            return false;
        counts_[i] = -free_head_;
        free_head_ = slot;
        in_use_[i] = 0;
        --live_count_;
        return true;
    }

    Record& operator[](std::int32_t slot) { return records_[index(slot)]; }
    const Record& operator[](std::int32_t slot) const { return records_[index(slot)]; }

    std::int32_t count(std::int32_t slot) const { return counts_[index(slot)]; }
    std::int32_t free_head() const { return free_head_; }
    std::int32_t live_count() const { return live_count_; }
    std::int32_t size() const { return static_cast<std::int32_t>(records_.size()); }
    bool valid_slot(std::int32_t slot) const
    {
        return slot >= 0 && static_cast<std::size_t>(slot) < records_.size();
    }

    // Whether the slot is taken. The count word alone cannot tell (the last
    // free slot holds 1), so a flag per slot is kept beside it.
    bool in_use(std::int32_t slot) const
    {
        return valid_slot(slot) && in_use_[static_cast<std::size_t>(slot)] != 0;
    }

  private:
    std::size_t index(std::int32_t slot) const
    {
        if (slot < 0 || static_cast<std::size_t>(slot) >= records_.size())
            throw std::out_of_range("CountedPool: slot out of range");
        return static_cast<std::size_t>(slot);
    }

    std::size_t used_index(std::int32_t slot) const
    {
        std::size_t i = index(slot);
        if (!in_use_[i])
            throw std::logic_error("CountedPool: slot is free");
        return i;
    }

    std::vector<Record> records_;
    std::vector<std::int32_t> counts_;
    std::vector<char> in_use_;
    std::int32_t free_head_ = -1;
    std::int32_t live_count_ = 0;
};

} // namespace tvx
