#include "world/scene/box_pruning.h"

#include <bit>
#include <cassert>
#include <cstring>

namespace tvx {

namespace {

// The radix sort's tables, shared by every sorter of the process: one
// histogram per key byte and the running bucket offsets of the pass under
// way.
struct RadixSortTables
{
    std::uint32_t histograms[4][256];
    std::uint32_t offsets[256];
    bool in_use = false;
};

RadixSortTables& radix_sort_tables()
{
    static RadixSortTables tables{};
    return tables;
}

} // namespace

const std::uint32_t* RadixSorter::sort(const float* keys, std::uint32_t n)
{
    if (n != count_) {
        ranks_.assign(n, 0);
        second_ranks_.assign(n, 0);
        count_ = n;
    }
    for (std::uint32_t i = 0; i < n; ++i)
        ranks_[i] = i;
    if (n == 0)
        return ranks_.data();

    RadixSortTables& t = radix_sort_tables();
    assert(!t.in_use && "radix sorts must not overlap");
    t.in_use = true;
    std::memset(t.histograms, 0, sizeof t.histograms);
    std::uint32_t negatives = 0;
    for (std::uint32_t i = 0; i < n; ++i) {
        const std::uint32_t bits = std::bit_cast<std::uint32_t>(keys[i]);
        ++t.histograms[0][bits & 0xFFu];
        ++t.histograms[1][(bits >> 8) & 0xFFu];
        ++t.histograms[2][(bits >> 16) & 0xFFu];
        ++t.histograms[3][bits >> 24];
        if ((bits >> 24) >= 128u)
            ++negatives;
    }

    std::uint32_t* current = ranks_.data();
    std::uint32_t* other = second_ranks_.data();
    for (int pass = 0; pass < 3; ++pass) {
        const int shift = pass * 8;
        std::uint32_t sum = 0;
        for (int b = 0; b < 256; ++b) {
            t.offsets[b] = sum;
            sum += t.histograms[pass][b];
        }
        for (std::uint32_t i = 0; i < n; ++i) {
            const std::uint32_t r = current[i];
            const std::uint32_t byte = (std::bit_cast<std::uint32_t>(keys[r]) >> shift) & 0xFFu;
            other[t.offsets[byte]++] = r;
        }
        std::swap(current, other);
    }

    // The sign byte: non-negative buckets ascend after all negatives; the
    // negative buckets run from 255 (the smallest keys) down to 128, each
    // filled from its end so that larger magnitudes come first.
    std::uint32_t sum = negatives;
    for (int b = 0; b < 128; ++b) {
        t.offsets[b] = sum;
        sum += t.histograms[3][b];
    }
    sum = 0;
    for (int b = 255; b >= 128; --b) {
        sum += t.histograms[3][b];
        t.offsets[b] = sum;
    }
    for (std::uint32_t i = 0; i < n; ++i) {
        const std::uint32_t r = current[i];
        const std::uint32_t byte = std::bit_cast<std::uint32_t>(keys[r]) >> 24;
        if (byte < 128u)
            other[t.offsets[byte]++] = r;
        else
            other[--t.offsets[byte]] = r;
    }
    std::swap(current, other);
    t.in_use = false;

    // Keep the answer in ranks_, whichever array it ended in.
    if (current != ranks_.data())
        ranks_.swap(second_ranks_);
    return ranks_.data();
}

} // namespace tvx
