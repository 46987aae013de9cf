/*
 * Interns texts: intern asks find for an existing index, and otherwise appends the text and has
 * insert enter its index in a hash table with linear probing. Buckets hold indices into texts_, or
 * -1 when empty, so rebuild can move entries between buckets without changing an index. At most
 * half of the buckets are in use, which leaves an empty one to end each probe.
 */
#include "script/strings/id_string.h"

#include <cstring>

namespace tvx::script {

IdStringTable& IdStringTable::instance()
{
    // Never destroyed: idstrings are used by static destructors too.
    static IdStringTable* table = new IdStringTable();
    return *table;
}

IdStringTable::IdStringTable()
    : capacity_(initial_capacity), buckets_(static_cast<std::size_t>(initial_bucket_count), -1)
{
    // As the first text interned, the empty one gets index 0, which a default idstring relies on.
    intern(std::string_view());
}

std::uint32_t IdStringTable::hash(std::string_view text)
{
    // Signed 32-bit arithmetic that wraps, with bytes taken as signed 8-bit.
    std::uint32_t h = 0;
    for (char c : text) {
        if (c == 0) {
            break;
        }
        h = h * 65599u + static_cast<std::uint32_t>(static_cast<std::int32_t>(static_cast<std::int8_t>(c)));
    }
    // Folds higher bits in with an arithmetic shift, then negates a negative result: "a" gives 97
    // + (97 >> 5) = 100, so bucket 100 of 1000.
    std::int32_t s = static_cast<std::int32_t>(h);
    h = h + static_cast<std::uint32_t>(s >> 5);
    s = static_cast<std::int32_t>(h);
    if (s < 0) {
        h = 0u - h;
    }
    return h;
}

std::uint32_t IdStringTable::home_bucket(std::string_view text) const
{
    return hash(text) % static_cast<std::uint32_t>(buckets_.size());
}

std::int32_t IdStringTable::find(std::string_view text) const
{
    const std::size_t n = buckets_.size();
    if (n == 0) {
        return -1;
    }
    std::size_t b = home_bucket(text);
    for (;;) {
        std::int32_t id = buckets_[b];
        if (id < 0) {
            return -1;
        }
        if (texts_[static_cast<std::size_t>(id)] == text) {
            return id;
        }
        b = (b + 1 == n) ? 0 : b + 1;
    }
}

void IdStringTable::insert(std::uint32_t index)
{
    // With 1000 buckets the 501st entry triggers growth to 11 + 1200 = 1211. Entering the old 500
    // there stays under the new limit of 605, so rebuild is not started again from within itself.
    if (used_ + 1 > static_cast<std::int32_t>(buckets_.size()) / 2) {
        const auto n = static_cast<std::int32_t>(buckets_.size());
        rebuild(11 + static_cast<std::int32_t>(1.2 * n));
    }
    const std::string& text = texts_[index];
    const std::size_t n = buckets_.size();
    std::size_t b = home_bucket(text);
    for (;;) {
        std::int32_t id = buckets_[b];
        if (id < 0 || texts_[static_cast<std::size_t>(id)] == text) {
            break;
        }
        b = (b + 1 == n) ? 0 : b + 1;
    }
    if (buckets_[b] < 0) {
        ++used_;
    }
    buckets_[b] = static_cast<std::int32_t>(index);
}

void IdStringTable::rebuild(std::int32_t new_count)
{
    std::vector<std::int32_t> old(static_cast<std::size_t>(new_count), -1);
    old.swap(buckets_);
    // insert counts every entry again.
    used_ = 0;
    for (std::int32_t id : old) {
        if (id >= 0) {
            insert(static_cast<std::uint32_t>(id));
        }
    }
}

std::uint32_t IdStringTable::intern(std::string_view text)
{
    std::int32_t found = find(text);
    if (found >= 0) {
        return static_cast<std::uint32_t>(found);
    }
    const auto index = static_cast<std::uint32_t>(count_);
    if (count_ >= capacity_) {
        capacity_ += capacity_step;
    }
    // The text may refer into the table itself; the deque never moves its
    // texts, so appending is safe.
    texts_.emplace_back(text);
    // insert reads the text back through its index, so the text must already be appended.
    insert(index);
    ++count_;
    return index;
}

std::uint32_t IdStringTable::intern(const std::string& text)
{
    return intern(std::string_view(text));
}

} // namespace tvx::script
