#include "utility/shared_ptr.h"

#include <mutex>
#include <vector>

namespace tvx {
namespace {

// The table lives in static storage from constant initialisation on and is
// never destroyed, so shares may be dropped by static destructors too.
struct CountTable
{
    std::mutex lock;
    std::vector<std::int32_t> counts; // count of a used slot, next free slot of a free one
    std::int32_t free_head = 0;       // == counts.size(): no free slot
};

union NeverDestroyed {
    constexpr NeverDestroyed() : table() {}
    ~NeverDestroyed() {}
    CountTable table;
};

constinit NeverDestroyed g_storage;

CountTable& table()
{
    return g_storage.table;
}

} // namespace

std::int32_t SharedCountTable::acquire()
{
    CountTable& t = table();
    std::lock_guard<std::mutex> guard(t.lock);
    const auto size = static_cast<std::int32_t>(t.counts.size());
    if (t.free_head < size) {
        const std::int32_t slot = t.free_head;
        t.free_head = t.counts[slot];
        t.counts[slot] = 1;
        return slot;
    }
    t.counts.push_back(1);
    t.free_head = size + 1;
    return size;
}

std::int32_t SharedCountTable::add_ref(std::int32_t slot)
{
    CountTable& t = table();
    std::lock_guard<std::mutex> guard(t.lock);
    return ++t.counts[slot];
}

std::int32_t SharedCountTable::release(std::int32_t slot)
{
    CountTable& t = table();
    std::lock_guard<std::mutex> guard(t.lock);
    const std::int32_t remaining = --t.counts[slot];
    if (remaining == 0) {
        t.counts[slot] = t.free_head;
        t.free_head = slot;
    }
    return remaining;
}

std::int32_t SharedCountTable::count(std::int32_t slot)
{
    CountTable& t = table();
    std::lock_guard<std::mutex> guard(t.lock);
    return t.counts[slot];
}

} // namespace tvx
