// A reference-counted table of records, the storage of every kind of script
// value whose state does not fit its 32-bit payload (strings, tags, native
// object handles, program handles, scripted instances...). A value's payload
// is a slot index; the slot's count is the number of references to it.
//
// Free slots form a list threaded through their count words: a free slot's
// count word holds the negated index of the next free slot, 1 at the end of
// the chain. A slot freed last is the first one reused. Records of freed
// slots are left as they are; the owner writes a record at allocation.
#pragma once

#include <cstdint>
#include <vector>

namespace tvx::script {

template <class Record> class SlotTable
{
  public:
    // A slot with count 0; a freed slot is reused before the table grows.
    std::uint32_t allocate()
    {
        ++live_count_;
        if (free_head_ >= 0) {
            const auto slot = static_cast<std::uint32_t>(free_head_);
            free_head_ = -static_cast<std::int32_t>(counts_[slot]);
            counts_[slot] = 0;
            return slot;
        }
        records_.emplace_back();
        counts_.push_back(0);
        return static_cast<std::uint32_t>(records_.size() - 1);
    }

    void retain(std::uint32_t slot) { ++counts_[slot]; }

    // Drops one reference; answers true when the slot was freed.
    bool release(std::uint32_t slot)
    {
        if (--counts_[slot] != 0) {
            return false;
        }
        free_slot(slot);
        return true;
    }

    // Frees a slot whose count is already 0.
    void free_slot(std::uint32_t slot)
    {
        counts_[slot] = static_cast<std::uint32_t>(-free_head_);
        --live_count_;
        free_head_ = static_cast<std::int32_t>(slot);
    }

    Record& operator[](std::uint32_t slot) { return records_[slot]; }
    const Record& operator[](std::uint32_t slot) const { return records_[slot]; }

    std::uint32_t count(std::uint32_t slot) const { return counts_[slot]; }
    void set_count(std::uint32_t slot, std::uint32_t count) { counts_[slot] = count; }
    bool contains(std::uint32_t slot) const { return slot < records_.size(); }
    std::size_t size() const { return records_.size(); }
    std::int32_t free_head() const { return free_head_; }
    std::uint32_t live_count() const { return live_count_; }

    // Every record, for owners that must release what records hold.
    std::vector<Record>& records() { return records_; }

  private:
    std::vector<Record> records_;
    std::vector<std::uint32_t> counts_;
    std::int32_t free_head_ = -1;
    std::uint32_t live_count_ = 0;
};

} // namespace tvx::script
