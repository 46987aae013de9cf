#pragma once

// The base of the type objects whose values live in a CountedPool: a script
// value of such a type carries the slot number as its payload, copying it
// retains the slot and destroying it releases the slot.

#include <cstdint>
#include <string>

#include "script/counted_pool.h"
#include "script/script_value.h"

namespace tvx::script {

template <class Record> class CountedPoolClass : public ScriptClass
{
  public:
    void retain(std::uint32_t payload) override { pool_.retain(static_cast<std::int32_t>(payload)); }
    void release(std::uint32_t payload) override { pool_.release(static_cast<std::int32_t>(payload)); }

    // A new value holding a copy of the record (slot count 1).
    ScriptValue make_record_value(const Record& record)
    {
        std::int32_t slot = pool_.allocate();
        pool_[slot] = record;
        pool_.retain(slot);
        return ScriptValue::adopt(this, static_cast<std::uint32_t>(slot));
    }

    const Record& record(std::uint32_t payload) const { return pool_[static_cast<std::int32_t>(payload)]; }

    CountedPool<Record>& pool() { return pool_; }

  private:
    CountedPool<Record> pool_;
};

} // namespace tvx::script
