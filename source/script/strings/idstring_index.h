// An idstring-keyed list of (key, value) pairs: the static member tables of
// the bound native classes, the virtual machine's name indexes and other
// idstring-keyed lists.
//
// Below ten pairs a lookup scans the pairs in order and finds the first with
// the key. From ten pairs on, the first lookup after a change sorts the pairs
// by key and builds an index of runs of consecutive keys; lookups then use a
// binary search over the runs (narrowing down to at most six) and a short
// scan. Positions answered by find stay meaningful until the next change.
#pragma once

#include <algorithm>
#include <cstdint>
#include <type_traits>
#include <vector>

#include "script/strings/id_string.h"

namespace tvx {

template <class Value> class IdstringIndexOf
{
  public:
    struct Entry
    {
        std::uint32_t key = 0;
        Value value{};
    };
    struct Run
    {
        std::int32_t first_key = 0;
        std::int32_t first_position = 0;
        std::int32_t count = 0;
    };

    explicit IdstringIndexOf(std::size_t count = 0) : entries(count) {}

    void push_back(std::uint32_t key, Value value)
    {
        entries.push_back(Entry{key, value});
        index_valid = false;
    }
    void push_back(script::idstring key, Value value) { push_back(key.index(), value); }

    // Removes the first pair with the key; nothing changes when none has it.
    void erase(std::uint32_t key)
    {
        for (auto it = entries.begin(); it != entries.end(); ++it) {
            if (it->key == key) {
                entries.erase(it);
                index_valid = false;
                return;
            }
        }
    }
    void erase(script::idstring key) { erase(key.index()); }

    // The position of a pair with the key, or -1.
    std::int32_t find(std::uint32_t key)
    {
        const std::size_t n = entries.size();
        if (n < 10) {
            for (std::size_t i = 0; i < n; ++i) {
                if (entries[i].key == key) {
                    return static_cast<std::int32_t>(i);
                }
            }
            return -1;
        }
        if (!index_valid) {
            build_index();
        }
        const auto k = static_cast<std::int32_t>(key);
        std::int32_t lo = 0;
        std::int32_t hi = static_cast<std::int32_t>(runs.size()) - 1;
        while (hi - lo > 5) {
            const std::int32_t mid = (lo + hi) / 2;
            const Run& run = runs[static_cast<std::size_t>(mid)];
            const std::int64_t d = static_cast<std::int64_t>(k) - run.first_key;
            if (d < 0) {
                hi = mid - 1;
            } else if (d < run.count) {
                return run.first_position + static_cast<std::int32_t>(d);
            } else {
                lo = mid + 1;
            }
        }
        for (std::int32_t r = lo; r <= hi; ++r) {
            const Run& run = runs[static_cast<std::size_t>(r)];
            const std::int64_t d = static_cast<std::int64_t>(k) - run.first_key;
            if (d >= 0 && d < run.count) {
                return run.first_position + static_cast<std::int32_t>(d);
            }
        }
        return -1;
    }
    std::int32_t find(script::idstring key) { return find(key.index()); }

    // The value under the key, or fallback when absent.
    Value value_or(script::idstring key, Value fallback)
    {
        const std::int32_t at = find(key);
        return at < 0 ? fallback : entries[static_cast<std::size_t>(at)].value;
    }

    const Value& value_at(std::int32_t position) const
    {
        return entries[static_cast<std::size_t>(position)].value;
    }
    std::size_t size() const { return entries.size(); }
    bool empty() const { return entries.empty(); }

    // For indexes whose values are heap objects owned by the index's user.
    void clear_and_delete() requires std::is_pointer_v<Value>
    {
        for (Entry& e : entries) {
            delete e.value;
        }
        std::vector<Entry>().swap(entries);
        std::vector<Run>().swap(runs);
    }

    void build_index()
    {
        // Stable: of two entries with one name, the one added first is found,
        // whatever the build.
        std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
            return static_cast<std::int32_t>(a.key) < static_cast<std::int32_t>(b.key);
        });
        runs.clear();
        if (!entries.empty()) {
            Run open{static_cast<std::int32_t>(entries[0].key), 0, 1};
            for (std::size_t i = 1; i < entries.size(); ++i) {
                const auto key = static_cast<std::int32_t>(entries[i].key);
                const std::int64_t expected = static_cast<std::int64_t>(open.first_key) +
                                              (static_cast<std::int64_t>(i) - open.first_position);
                if (key == expected) {
                    ++open.count;
                } else {
                    runs.push_back(open);
                    open = Run{key, static_cast<std::int32_t>(i), 1};
                }
            }
            runs.push_back(open);
        }
        index_valid = true;
    }

    std::vector<Entry> entries;
    std::vector<Run> runs;
    bool index_valid = true;
};

// The virtual machine's name indexes: idstring to a signed 32-bit integer.
using IdstringIndex = IdstringIndexOf<std::int32_t>;

} // namespace tvx
