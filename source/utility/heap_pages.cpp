// The heap's page allocators: the page source over virtual memory, the slot
// allocator (pages cut into slots of one size) and the bitmap heaps (pages
// of blocks of any multiple of their granule). Each is driven by the process
// heap under its lock (heap.cpp).
#include "utility/heap.h"
#include "utility/heap_internal.h"

#include "platform/system/virtual_memory.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <ostream>
#include <vector>

namespace tvx {
namespace {

constexpr std::uint32_t kNoPage = 0xFFFFFFFFu;
// Ranges are addressed by 32-bit offsets.
constexpr std::size_t kMaxReservation = 0xFFFFF000u;

char* page_of(const void* p)
{
    return reinterpret_cast<char*>(reinterpret_cast<std::uintptr_t>(p) & ~(kPageSize - 1));
}

std::uintptr_t page_offset(const void* p)
{
    return reinterpret_cast<std::uintptr_t>(p) & (kPageSize - 1);
}

bool in_range(const void* p, const char* base, const char* end)
{
    const auto a = reinterpret_cast<std::uintptr_t>(p);
    return a >= reinterpret_cast<std::uintptr_t>(base) && a < reinterpret_cast<std::uintptr_t>(end);
}

// Reserves a range through the page source; a failed or oversized
// reservation leaves the range empty, so the allocator declines everything.
void reserve_range(PageAllocator& pages, std::size_t reservation, char*& base, char*& end)
{
    base = end = nullptr;
    if (reservation == 0 || reservation > kMaxReservation)
        return;
    char* reserved = static_cast<char*>(pages.reserve(reservation));
    if (reserved == nullptr)
        return;
    base = reserved;
    end = reserved + reservation;
}

// ---- Bitmap of a small-heap page (64-bit words, bit i = byte i/8, bit i%8) --
// Words are read and written each at once (relaxed atomics, plain moves on
// the processor): the quick paths read a block's bits without the heap lock
// while other threads change other bits of the same words under it.

std::uint64_t load_word(const char* page, std::uint32_t word_index)
{
    return __atomic_load_n(reinterpret_cast<const std::uint64_t*>(page) + word_index, __ATOMIC_RELAXED);
}

void store_word(char* page, std::uint32_t word_index, std::uint64_t w)
{
    __atomic_store_n(reinterpret_cast<std::uint64_t*>(page) + word_index, w, __ATOMIC_RELAXED);
}

bool test_bit(const char* page, std::uint32_t i)
{
    return (load_word(page, i >> 6) >> (i & 63)) & 1;
}

void set_bit(char* page, std::uint32_t i)
{
    store_word(page, i >> 6, load_word(page, i >> 6) | (std::uint64_t(1) << (i & 63)));
}

void clear_bit(char* page, std::uint32_t i)
{
    store_word(page, i >> 6, load_word(page, i >> 6) & ~(std::uint64_t(1) << (i & 63)));
}

// The first set bit at or after i, or bits when none is set.
PELM_HEAP_INLINE std::uint32_t next_set_bit(const char* page, std::uint32_t i, std::uint32_t bits)
{
    if (i >= bits)
        return bits;
    std::uint32_t word_index = i >> 6;
    const std::uint32_t words = bits >> 6;
    std::uint64_t w = load_word(page, word_index) & (~std::uint64_t(0) << (i & 63));
    while (w == 0) {
        if (++word_index == words)
            return bits;
        w = load_word(page, word_index);
    }
    return word_index * 64 + static_cast<std::uint32_t>(__builtin_ctzll(w));
}

// The highest set bit in [first, i), or -1 when none is set.
std::int64_t previous_set_bit(const char* page, std::uint32_t i, std::uint32_t first)
{
    if (i <= first)
        return -1;
    const std::uint32_t j = i - 1;
    std::uint32_t word_index = j >> 6;
    std::uint64_t w = load_word(page, word_index) & (~std::uint64_t(0) >> (63 - (j & 63)));
    for (;;) {
        if (w != 0) {
            const std::uint32_t bit = word_index * 64 + 63 - static_cast<std::uint32_t>(__builtin_clzll(w));
            return bit >= first ? std::int64_t(bit) : -1;
        }
        if (word_index == 0 || word_index * 64 <= first)
            return -1;
        --word_index;
        w = load_word(page, word_index);
    }
}

} // namespace

// ---- Page source ---------------------------------------------------------

void* Win32PageAllocator::reserve(std::size_t size)
{
    return plat::reserve_virtual_memory(size);
}

void* Win32PageAllocator::commit(void* address, std::size_t size)
{
    return plat::commit_virtual_memory(address, size);
}

// ---- Slot allocator --------------------------------------------------------

namespace {
// Up to wanted blocks from take into out, until take answers null; answers
// how many.
template <class Take> std::int32_t take_each(std::int32_t wanted, void** out, Take take)
{
    std::int32_t n = 0;
    while (n < wanted) {
        void* p = take();
        if (p == nullptr)
            break;
        out[n++] = p;
    }
    return n;
}
} // namespace

namespace {
// The live counts count whole slots, of which a program holds far fewer than
// bytes: their meters go serial and run again at headrooms this many times
// smaller than a meter of bytes.
constexpr std::int64_t kSlotCountSize = 1024;
} // namespace

SlotAllocator::SlotAllocator(std::int32_t max_size, PageAllocator& pages, std::size_t reservation)
    : free_heads_(static_cast<std::size_t>(max_size / 4 + 1), 0),
      free_counts_(static_cast<std::size_t>(max_size / 4 + 1), 0),
      current_(static_cast<std::size_t>(max_size / 4 + 1), nullptr),
      counts_(new UsageMeter[static_cast<std::size_t>(max_size / 4 + 1)]), max_size_(max_size),
      pages_(&pages), free_page_head_(kNoPage)
{
    reserve_range(pages, reservation, range_base_, range_end_);
    next_page_ = range_base_;
    for (std::int32_t c = 0; c <= max_size / 4; ++c)
        counts_[c].set_count_size(kSlotCountSize);
}

bool SlotAllocator::can_allocate(std::size_t size) const
{
    return range_base_ != nullptr && size <= static_cast<std::size_t>(max_size_);
}

bool SlotAllocator::owns(const void* p) const
{
    return in_range(p, range_base_, range_end_);
}

bool SlotAllocator::new_page(std::uint32_t slot_size)
{
    char* page;
    if (free_page_head_ != kNoPage) {
        page = range_base_ + free_page_head_;
        free_page_head_ = load32(page);
        --free_page_count_;
    } else {
        if (range_end_ - next_page_ < static_cast<std::ptrdiff_t>(kPageSize))
            return false; // the range is used up
        if (pages_->commit(next_page_, kPageSize) == nullptr)
            return false;
        page = next_page_;
        next_page_ += kPageSize;
    }
    store32(page, slot_size);
    store32(page + 4, 0);
    current_[slot_size / 4] = page + 16;
    return true;
}

void* SlotAllocator::allocate(std::size_t size)
{
    char* slot = allocate_slot(size);
    if (slot != nullptr)
        counts_[load32(page_of(slot)) / 4].add(1);
    return slot;
}

void* SlotAllocator::take_slot(std::size_t size)
{
    return allocate_slot(size);
}

std::int32_t SlotAllocator::take_slots(std::size_t size, std::int32_t wanted, void** out, std::int32_t listed)
{
    std::uint32_t s = static_cast<std::uint32_t>((size + 3) & ~std::size_t(3));
    if (s == 0)
        s = 4;
    const std::uint32_t c = s / 4;
    auto fits = [&](const char* cur) {
        return cur != nullptr && page_offset(cur) != 0 && page_offset(cur) + s <= kPageSize;
    };
    if (wanted > 1) {
        // A new page only when few slots are free (by default none).
        if (!fits(current_[c]) && free_counts_[c] < listed)
            new_page(s);
        char* cur = current_[c];
        if (fits(cur)) {
            // A run of neighbouring slots, up to the end of a cache line.
            const std::uint32_t to_line = 64 - static_cast<std::uint32_t>(page_offset(cur) & 63);
            std::int32_t n = std::min<std::int32_t>(wanted, static_cast<std::int32_t>(std::max(to_line / s, 1u)));
            n = std::min<std::int32_t>(n, static_cast<std::int32_t>((kPageSize - page_offset(cur)) / s));
            for (std::int32_t i = 0; i < n; ++i)
                out[i] = cur + std::size_t(i) * s;
            current_[c] = cur + std::size_t(n) * s;
            char* page = page_of(cur);
            store32(page + 4, load32(page + 4) + static_cast<std::uint32_t>(n));
            return n;
        }
    }
    return take_each(wanted, out, [&] { return allocate_slot(size); });
}

void SlotAllocator::free(void* p)
{
    counts_[free_slot(p)].remove(1);
}

void SlotAllocator::give_back_slot(void* slot)
{
    free_slot(slot);
}

char* SlotAllocator::allocate_slot(std::size_t size)
{
    std::uint32_t s = static_cast<std::uint32_t>((size + 3) & ~std::size_t(3));
    if (s == 0)
        s = 4;
    const std::uint32_t c = s / 4;
    char* slot;
    if (free_heads_[c] != 0) {
        slot = range_base_ + free_heads_[c];
        free_heads_[c] = load32(slot);
        --free_counts_[c];
    } else {
        char* cur = current_[c];
        if (cur == nullptr || page_offset(cur) == 0 || page_offset(cur) + s > kPageSize) {
            if (!new_page(s))
                return nullptr;
            cur = current_[c];
        }
        slot = cur;
        current_[c] = cur + s;
    }
    char* page = page_of(slot);
    store32(page + 4, load32(page + 4) + 1);
    return slot;
}

// Returns the slot's class.
std::uint32_t SlotAllocator::free_slot(void* p)
{
    char* slot = static_cast<char*>(p);
    char* page = page_of(slot);
    const std::uint32_t c = load32(page) / 4;
    store32(slot, free_heads_[c]);
    free_heads_[c] = static_cast<std::uint32_t>(slot - range_base_);
    ++free_counts_[c];
    const std::uint32_t in_use = load32(page + 4) - 1;
    store32(page + 4, in_use);
    if (in_use != 0)
        return c;
    // The page is empty: it goes to the free-page list for any slot size, and
    // its slots leave the free list.
    store32(page, free_page_head_);
    free_page_head_ = static_cast<std::uint32_t>(page - range_base_);
    ++free_page_count_;
    if (current_[c] != nullptr && current_[c] >= page && current_[c] <= page + kPageSize)
        current_[c] = nullptr;
    std::uint32_t* link = &free_heads_[c];
    char* link_owner = nullptr; // null: the link is the list head
    std::uint32_t offset = *link;
    while (offset != 0) {
        char* s = range_base_ + offset;
        const std::uint32_t next = load32(s);
        if (page_of(s) == page) {
            if (link_owner == nullptr)
                *link = next;
            else
                store32(link_owner, next);
            --free_counts_[c];
        } else {
            link_owner = s;
        }
        offset = next;
    }
    return c;
}

std::size_t SlotAllocator::free_slot_count(std::int32_t size_class) const
{
    std::size_t n = 0;
    for (std::uint32_t offset = free_heads_[size_class]; offset != 0; offset = load32(range_base_ + offset))
        ++n;
    if (cache_counter_ != nullptr)
        n += static_cast<std::size_t>(cache_counter_(size_class));
    return n;
}

std::int32_t SlotAllocator::dump_statistics(std::ostream& out, std::int32_t level)
{
    const std::int32_t classes = max_size_ / 4;
    // Live and peak counts read once, so that every line agrees.
    std::vector<std::int64_t> live(static_cast<std::size_t>(classes + 1), 0);
    std::vector<std::int64_t> peak(static_cast<std::size_t>(classes + 1), 0);
    std::int64_t objects = 0;
    std::int64_t used = 0;
    for (std::int32_t c = 1; c <= classes; ++c) {
        counts_[c].read(live[static_cast<std::size_t>(c)], peak[static_cast<std::size_t>(c)]);
        objects += live[static_cast<std::size_t>(c)];
        used += live[static_cast<std::size_t>(c)] * c * 4;
    }
    const std::int64_t committed = next_page_ - range_base_;
    const std::int64_t address_space = range_end_ - range_base_;
    if (level <= 0) {
        out << "Slot allocator:      " << bytes(used) << " in " << objects << " objects, "
            << bytes(address_space) << " address space." << endl;
        return clamp32(used);
    }
    out << "Slot allocator\n--------------\n\n";
    if (level >= 2) {
        for (std::int32_t c = 1; c <= classes; ++c)
            out << live[static_cast<std::size_t>(c)] << " objects of size " << c * 4 << " (max count "
                << peak[static_cast<std::size_t>(c)] << ")" << endl;
        out << "\n";
    }
    out << "Objects:          " << objects << endl;
    out << "Free pages:       " << free_page_count_ << endl;
    out << "Used memory:      " << bytes(used) << endl;
    out << "Allocated memory: " << bytes(committed) << endl;
    out << "Overhead:         " << bytes(committed - used) << endl;
    out << "Address space:    " << bytes(address_space) << "\n\n";
    return clamp32(used);
}

// ---- Small heap --------------------------------------------------------------
// A free block holds the offsets of the previous and the next block of its
// list in its first two 32-bit words; a block on the large-block list holds its
// size in the third.

SmallHeapAllocator::SmallHeapAllocator(std::int32_t max_size, std::int32_t granule, PageAllocator& pages,
                                       std::size_t reservation)
    : lists_(static_cast<std::size_t>(max_size / granule + 1)),
      classed_(static_cast<std::size_t>(max_size / granule + 1)),
      nonempty_(static_cast<std::size_t>((max_size / granule + 1 + 63) / 64), 0),
      allocated_(static_cast<std::size_t>(max_size / granule + 1), 0), granule_(granule),
      unit_(std::max<std::int32_t>(granule / 2, 4)), max_size_(max_size), pages_(&pages)
{
    bitmap_bytes_ = static_cast<std::int32_t>(kPageSize) / (8 * unit_);
    // The remainder of a split must be a block of at least 2 units.
    split_distance_ = (2 * unit_ + granule_ - 1) / granule_;
    granule_shift_ = static_cast<std::uint32_t>(__builtin_ctz(static_cast<unsigned>(granule_)));
    unit_shift_ = static_cast<std::uint32_t>(__builtin_ctz(static_cast<unsigned>(unit_)));
    first_bit_ = static_cast<std::uint32_t>(bitmap_bytes_ / unit_);
    page_bits_ = static_cast<std::uint32_t>(kPageSize) >> unit_shift_;
    top_class_ = max_size_ / granule_;
    reserve_range(pages, reservation, range_base_, range_end_);
    next_page_ = range_base_;
    if (range_base_ != nullptr) {
        // One bitmap per page of the range, rounded up to whole pages.
        const std::size_t page_count = static_cast<std::size_t>(range_end_ - range_base_) / kPageSize;
        const std::size_t table_bytes =
            (page_count * static_cast<std::size_t>(bitmap_bytes_) + kPageSize - 1) & ~(kPageSize - 1);
        bitmaps_ = static_cast<char*>(pages.reserve(table_bytes));
        // One class byte per page, rounded up to whole pages as well.
        const std::size_t class_bytes = (page_count + kPageSize - 1) & ~(kPageSize - 1);
        if (bitmaps_ != nullptr)
            page_classes_ = static_cast<std::atomic<std::uint8_t>*>(pages.reserve(class_bytes));
        if (bitmaps_ == nullptr || page_classes_ == nullptr)
            range_base_ = range_end_ = next_page_ = nullptr; // declines everything
    }
}

std::int32_t SmallHeapAllocator::page_class(const void* p) const
{
    if (!owns(p) || static_cast<const char*>(p) >= next_page_)
        return 0;
    return page_classes_[static_cast<std::size_t>(static_cast<const char*>(p) - range_base_) >> 12].load(
        std::memory_order_relaxed);
}

bool SmallHeapAllocator::can_allocate(std::size_t size) const
{
    const std::size_t s = (size + 3) & ~std::size_t(3);
    return range_base_ != nullptr && s <= static_cast<std::size_t>(max_size_) &&
           (s & static_cast<std::size_t>(granule_ - 1)) == 0;
}

bool SmallHeapAllocator::owns(const void* p) const
{
    return in_range(p, range_base_, range_end_);
}

PELM_HEAP_INLINE std::uint32_t SmallHeapAllocator::bit_of(const char* block) const
{
    return static_cast<std::uint32_t>(page_offset(block)) >> unit_shift_;
}

PELM_HEAP_INLINE std::size_t SmallHeapAllocator::size_of_block(const char* block) const
{
    const std::uint32_t i = bit_of(block);
    const std::uint32_t end = next_set_bit(bitmap_of(block), i + 2, page_bits_);
    return std::size_t(end - i) << unit_shift_;
}

std::size_t SmallHeapAllocator::block_size(const void* p) const
{
    // A block of a page cut up by take_page has the page's class, unless it
    // is the piece at the page's end that stayed with the heap (a block of
    // the class would pass the page's end from there).
    const char* block = static_cast<const char*>(p);
    const auto offset = static_cast<std::size_t>(block - range_base_);
    const std::size_t class_size = std::size_t(page_classes_[offset >> 12].load(std::memory_order_relaxed))
                                   << granule_shift_;
    if (class_size != 0 && (offset & (kPageSize - 1)) + class_size <= kPageSize)
        return class_size;
    return size_of_block(block);
}

bool SmallHeapAllocator::is_block_of_size(const void* p, std::size_t size) const
{
    const char* block = static_cast<const char*>(p);
    if (holds_block_of_size(block, size))
        return true;
    const char* bits = bitmap_of(block);
    const std::uint32_t i = bit_of(block);
    return test_bit(bits, i) && test_bit(bits, i + 1) && size_of_block(block) == size;
}

// A free block's first two words link it to the blocks before and after it
// on its list (offsets, 0 for none).
PELM_HEAP_INLINE void SmallHeapAllocator::link_at_head(char* block, std::uint32_t& head)
{
    const std::uint32_t offset = offset_of(block);
    store32(block, 0);
    store32(block + 4, head);
    if (head != 0)
        store32(at(head), offset);
    head = offset;
}

PELM_HEAP_INLINE void SmallHeapAllocator::unlink_from(char* block, std::uint32_t& head)
{
    const std::uint32_t previous = load32(block);
    const std::uint32_t next = load32(block + 4);
    if (previous != 0)
        store32(at(previous) + 4, next);
    else
        head = next;
    if (next != 0)
        store32(at(next), previous);
}

PELM_HEAP_INLINE void SmallHeapAllocator::push(char* block, std::size_t size)
{
    std::uint32_t* head;
    if (size > static_cast<std::size_t>(max_size_)) {
        head = &large_head_;
        ++large_count_;
        store32(block + 8, static_cast<std::uint32_t>(size));
    } else {
        const std::size_t c = size >> granule_shift_;
        FreeList& list = lists_[c];
        head = &list.head;
        if (list.count++ == 0)
            nonempty_[c >> 6] |= std::uint64_t(1) << (c & 63);
    }
    link_at_head(block, *head);
}

PELM_HEAP_INLINE void SmallHeapAllocator::unlink(char* block, std::size_t size)
{
    std::uint32_t* head;
    if (size > static_cast<std::size_t>(max_size_)) {
        head = &large_head_;
        --large_count_;
    } else {
        const std::size_t c = size >> granule_shift_;
        FreeList& list = lists_[c];
        head = &list.head;
        if (--list.count == 0)
            nonempty_[c >> 6] &= ~(std::uint64_t(1) << (c & 63));
    }
    unlink_from(block, *head);
}

PELM_HEAP_INLINE std::int32_t SmallHeapAllocator::first_nonempty_class(std::int32_t from) const
{
    const auto words = static_cast<std::int32_t>(nonempty_.size());
    std::int32_t w = from >> 6;
    if (w >= words)
        return std::numeric_limits<std::int32_t>::max();
    std::uint64_t bits = nonempty_[static_cast<std::size_t>(w)] & (~std::uint64_t(0) << (from & 63));
    while (bits == 0) {
        if (++w >= words)
            return std::numeric_limits<std::int32_t>::max();
        bits = nonempty_[static_cast<std::size_t>(w)];
    }
    return w * 64 + __builtin_ctzll(bits);
}

PELM_HEAP_INLINE char* SmallHeapAllocator::take(std::int32_t size_class)
{
    FreeList& list = lists_[static_cast<std::size_t>(size_class)];
    char* block = at(list.head);
    unlink(block, static_cast<std::size_t>(size_class) * static_cast<std::size_t>(granule_));
    ++allocated_[static_cast<std::size_t>(size_class)];
    set_bit(bitmap_of(block), bit_of(block) + 1);
    return block;
}

bool SmallHeapAllocator::new_page()
{
    if (range_end_ - next_page_ < static_cast<std::ptrdiff_t>(kPageSize))
        return false; // the range is used up
    // The page's bitmap opens a new page of the bitmap table when it is the
    // first in it.
    char* bits = bitmap_of(next_page_);
    if (page_offset(bits) == 0 && pages_->commit(bits, kPageSize) == nullptr)
        return false;
    // The same for the page's class byte (which then reads 0).
    const std::size_t page_index = static_cast<std::size_t>(next_page_ - range_base_) >> 12;
    if ((page_index & (kPageSize - 1)) == 0 &&
        pages_->commit(page_classes_ + page_index, kPageSize) == nullptr)
        return false;
    if (pages_->commit(next_page_, kPageSize) == nullptr)
        return false;
    char* page = next_page_;
    next_page_ += kPageSize;
    std::memset(bits, 0, static_cast<std::size_t>(bitmap_bytes_));
    char* first = page + bitmap_bytes_;
    set_bit(bits, bit_of(first));
    push(first, kPageSize - static_cast<std::size_t>(bitmap_bytes_));
    return true;
}

void* SmallHeapAllocator::allocate(std::size_t size)
{
    std::size_t handed = 0;
    char* block = allocate_block(size, handed);
    if (block != nullptr)
        usage_.add(static_cast<std::int64_t>(handed));
    return block;
}

void* SmallHeapAllocator::take_block(std::size_t size)
{
    std::size_t handed = 0;
    return allocate_block(size, handed);
}

bool SmallHeapAllocator::can_take_without_new_page(std::size_t size) const
{
    const auto c = static_cast<std::int32_t>(size >> granule_shift_);
    return lists_[static_cast<std::size_t>(c)].head != 0 || first_nonempty_class(c + split_distance_) <= top_class_ ||
           large_head_ != 0;
}

std::int32_t SmallHeapAllocator::take_blocks(std::size_t size, std::int32_t wanted, void** out)
{
    const auto c = static_cast<std::int32_t>(size >> granule_shift_);
    const std::int32_t n = std::min<std::int32_t>(wanted, max_size_ / static_cast<std::int32_t>(size));
    if (n > 1) {
        // One block of n times the size, cut up: the blocks lie side by side,
        // so that threads caching blocks of the same page share few cache
        // lines. Free blocks of the size come first when a run would need a
        // new page.
        const std::size_t run = std::size_t(n) * size;
        std::size_t handed = 0;
        char* block = can_take_without_new_page(run) || lists_[static_cast<std::size_t>(c)].head == 0
                          ? allocate_block(run, handed)
                          : nullptr;
        if (block != nullptr && handed == run) {
            --allocated_[run >> granule_shift_];
            allocated_[static_cast<std::size_t>(c)] += n;
            char* bits = bitmap_of(block);
            const std::uint32_t first = bit_of(block);
            const auto step = static_cast<std::uint32_t>(size >> unit_shift_);
            out[0] = block;
            for (std::int32_t j = 1; j < n; ++j) {
                const std::uint32_t bit = first + step * static_cast<std::uint32_t>(j);
                set_bit(bits, bit);
                set_bit(bits, bit + 1);
                out[j] = block + std::size_t(j) * size;
            }
            return n;
        }
        if (block != nullptr)
            free_block(block);
    }
    return take_each(wanted, out, [&] { return take_block(size); });
}

namespace {
// Large blocks that take_page looks at for a whole free page.
constexpr std::int32_t kPageSearch = 32;
} // namespace

std::int32_t SmallHeapAllocator::take_page(std::size_t size, char*& first, std::size_t listed_bytes)
{
    const auto c = static_cast<std::int32_t>(size >> granule_shift_);
    const std::size_t whole = kPageSize - static_cast<std::size_t>(bitmap_bytes_);
    if (c <= 0 || c > top_class_ || (size & static_cast<std::size_t>(granule_ - 1)) != 0)
        return 0;
    const std::int32_t listed =
        lists_[static_cast<std::size_t>(c)].count + classed_[static_cast<std::size_t>(c)].count;
    if (std::size_t(listed) * size >= listed_bytes)
        return 0;
    // A whole free page among the first blocks of the large-block list; a
    // new page when there is none and the list is short (its pieces of
    // pages are left to the usual carving); nothing when the list is long,
    // so that a heap full of pieces is carved rather than grown.
    char* page_start = nullptr;
    std::uint32_t offset = large_head_;
    for (std::int32_t k = 0; offset != 0 && k < kPageSearch; ++k) {
        char* block = at(offset);
        if (load32(block + 8) == whole) {
            page_start = block;
            break;
        }
        offset = load32(block + 4);
    }
    if (page_start == nullptr) {
        if (large_count_ > kPageSearch || !new_page())
            return 0;
        page_start = at(large_head_);
    }
    unlink(page_start, whole);
    const auto n = static_cast<std::int32_t>(whole / size);
    char* bits = bitmap_of(page_start);
    const auto step = static_cast<std::uint32_t>(size >> unit_shift_);
    const std::uint32_t first_bit = bit_of(page_start);
    for (std::int32_t j = 0; j < n; ++j) {
        const std::uint32_t bit = first_bit + step * static_cast<std::uint32_t>(j);
        set_bit(bits, bit);
        set_bit(bits, bit + 1);
    }
    allocated_[static_cast<std::size_t>(c)] += n;
    const std::size_t rest_bytes = whole - std::size_t(n) * size;
    if (rest_bytes != 0) {
        // At least one granule, so at least 2 units: a block of its own.
        char* rest = page_start + std::size_t(n) * size;
        set_bit(bits, bit_of(rest));
        push(rest, rest_bytes);
    }
    page_classes_[static_cast<std::size_t>(page_start - range_base_) >> 12].store(
        static_cast<std::uint8_t>(c), std::memory_order_relaxed);
    store32(page_of(page_start), static_cast<std::uint32_t>(n));
    first = page_start;
    return n;
}

PELM_HEAP_INLINE void SmallHeapAllocator::push_classed(char* block, std::size_t size_class)
{
    FreeList& list = classed_[size_class];
    ++list.count;
    link_at_head(block, list.head);
}

PELM_HEAP_INLINE void SmallHeapAllocator::unlink_classed(char* block, std::size_t size_class)
{
    FreeList& list = classed_[size_class];
    --list.count;
    unlink_from(block, list.head);
}

std::int32_t SmallHeapAllocator::take_classed_blocks(std::size_t size, std::int32_t wanted, void** out)
{
    const auto c = static_cast<std::size_t>(size >> granule_shift_);
    if (c == 0 || c > static_cast<std::size_t>(top_class_) ||
        (size & static_cast<std::size_t>(granule_ - 1)) != 0)
        return 0;
    std::int32_t n = 0;
    while (n < wanted && classed_[c].head != 0) {
        char* block = at(classed_[c].head);
        unlink_classed(block, c);
        ++allocated_[c];
        char* page = page_of(block);
        store32(page, load32(page) + 1);
        out[n++] = block;
    }
    return n;
}

void SmallHeapAllocator::free_classed_block(char* block, std::size_t size_class)
{
    // The block stays in use in the bitmap, so that no neighbour merges
    // with it while it waits on its class's list.
    --allocated_[size_class];
    char* page = page_of(block);
    const std::uint32_t out = load32(page) - 1;
    store32(page, out);
    if (out != 0) {
        push_classed(block, size_class);
        return;
    }
    // The page's last block: its blocks leave the list and the page is
    // one free block again (with the piece at its end when that is free).
    const std::size_t size = size_class << granule_shift_;
    const std::size_t whole = kPageSize - static_cast<std::size_t>(bitmap_bytes_);
    const std::size_t n = whole / size;
    char* first = page + bitmap_bytes_;
    char* bits = bitmap_of(first);
    for (std::size_t j = 0; j < n; ++j) {
        char* b = first + j * size;
        if (b != block)
            unlink_classed(b, size_class);
        const std::uint32_t bit = bit_of(b);
        if (j != 0)
            clear_bit(bits, bit);
        clear_bit(bits, bit + 1);
    }
    page_classes_[static_cast<std::size_t>(page - range_base_) >> 12].store(0, std::memory_order_relaxed);
    merge_and_push(first, n * size);
}

std::int32_t SmallHeapAllocator::take_listed_blocks(std::size_t size, std::int32_t wanted, void** out)
{
    const auto c = static_cast<std::int32_t>(size >> granule_shift_);
    if (c <= 0 || c > top_class_ || (size & static_cast<std::size_t>(granule_ - 1)) != 0)
        return 0;
    std::int32_t n = 0;
    while (n < wanted && lists_[static_cast<std::size_t>(c)].head != 0)
        out[n++] = take(c);
    return n;
}

void SmallHeapAllocator::give_back_block(void* block)
{
    free_block(block);
}

void SmallHeapAllocator::free(void* p)
{
    usage_.remove(static_cast<std::int64_t>(free_block(p)));
}

char* SmallHeapAllocator::allocate_block(std::size_t size, std::size_t& handed_bytes)
{
    const std::size_t g = static_cast<std::size_t>(granule_);
    const std::size_t min_block = 2 * static_cast<std::size_t>(unit_);
    std::size_t s = (size + 3) & ~std::size_t(3);
    if (s < min_block)
        s = min_block;
    const std::int32_t c = static_cast<std::int32_t>(s >> granule_shift_);
    const std::int32_t top = top_class_;
    std::size_t handed = s;

    if (lists_[static_cast<std::size_t>(c)].head == 0) {
        // The first class above c, in increasing order, whose head can be split.
        bool split = false;
        const std::int32_t b = first_nonempty_class(c + split_distance_);
        if (b <= top) {
            // Split the head of list b: its first s bytes go to list c, the
            // remainder to the list of its size.
            char* block = at(lists_[static_cast<std::size_t>(b)].head);
            const std::size_t block_bytes = std::size_t(b) * g;
            unlink(block, block_bytes);
            push(block, s);
            char* rest = block + s;
            set_bit(bitmap_of(rest), bit_of(rest));
            push(rest, block_bytes - s);
            split = true;
        }
        if (!split) {
            if (large_head_ == 0 && !new_page())
                return nullptr; // the range is used up: the next allocator serves
            // Carve s bytes from the head of the large-block list.
            char* large = at(large_head_);
            const std::size_t large_bytes = load32(large + 8);
            unlink(large, large_bytes);
            const std::size_t rest_bytes = large_bytes - s;
            push(large, s);
            if (rest_bytes >= min_block) {
                char* rest = large + s;
                set_bit(bitmap_of(rest), bit_of(rest));
                push(rest, rest_bytes);
            } else {
                // Too small to be a block (4 bytes with granule 4): it stays
                // part of the block handed out.
                handed += rest_bytes;
            }
        }
    }
    char* block = take(c);
    handed_bytes = handed;
    return block;
}

std::size_t SmallHeapAllocator::free_block(void* p)
{
    char* block = static_cast<char*>(p);
    char* page = page_of(block);
    char* bits = bitmap_of(block);
    // A block of a page cut up by take_page coming back keeps its place
    // and size (the piece at the page's end is not one of them).
    const std::size_t page_class =
        page_classes_[static_cast<std::size_t>(page - range_base_) >> 12].load(std::memory_order_relaxed);
    if (const std::size_t class_size = page_class << granule_shift_; class_size != 0) {
        const std::size_t whole = kPageSize - static_cast<std::size_t>(bitmap_bytes_);
        if (page_offset(block) < static_cast<std::size_t>(bitmap_bytes_) + whole / class_size * class_size) {
            free_classed_block(block, page_class);
            return class_size;
        }
    }
    const std::size_t size = size_of_block(block);
    const std::int32_t top = top_class_;
    // A block grown past the top class by a carve remainder is counted in the
    // top class, where it was taken from, and filed on the large-block list.
    const std::int32_t c = std::min(static_cast<std::int32_t>(size >> granule_shift_), top);
    --allocated_[static_cast<std::size_t>(c)];
    clear_bit(bits, bit_of(block) + 1);
    merge_and_push(block, size);
    return size;
}

void SmallHeapAllocator::merge_and_push(char* block, std::size_t size)
{
    char* page = page_of(block);
    char* bits = bitmap_of(block);
    std::uint32_t i = bit_of(block);
    // Merge with the block before it.
    const std::uint32_t first = first_bit_;
    const std::int64_t j = previous_set_bit(bits, i, first);
    if (j >= 0) {
        const auto start = static_cast<std::uint32_t>(j);
        // Two set bits in a row are a start bit and an in-use bit.
        const bool in_use = (start > first && test_bit(bits, start - 1)) || test_bit(bits, start + 1);
        if (!in_use) {
            char* previous = page + (std::size_t(start) << unit_shift_);
            const std::size_t previous_size = std::size_t(i - start) << unit_shift_;
            unlink(previous, previous_size);
            clear_bit(bits, i);
            block = previous;
            size += previous_size;
            i = start;
        }
    }
    // Merge with the block after it.
    if (page_offset(block) + size < kPageSize) {
        char* next = block + size;
        const std::uint32_t k = bit_of(next);
        if (!test_bit(bits, k + 1)) {
            const std::size_t next_size = size_of_block(next);
            unlink(next, next_size);
            clear_bit(bits, k);
            size += next_size;
        }
    }
    push(block, size);
}

std::vector<std::size_t> SmallHeapAllocator::large_block_sizes() const
{
    // Room for every size first: the vector's buffer may come from this heap,
    // and taking it may change the list, which must not change while it is
    // read.
    std::vector<std::size_t> sizes;
    while (sizes.capacity() < static_cast<std::size_t>(large_count_))
        sizes.reserve(static_cast<std::size_t>(large_count_) + 16);
    for (std::uint32_t offset = large_head_; offset != 0; offset = load32(at(offset) + 4))
        sizes.push_back(load32(at(offset) + 8));
    return sizes;
}

std::int32_t SmallHeapAllocator::dump_statistics(std::ostream& out, std::int32_t level)
{
    const std::int32_t classes = max_size_ / granule_;
    std::int64_t objects = 0;
    std::int64_t class_sum = 0;
    for (std::int32_t c = 1; c <= classes; ++c) {
        objects += allocated_count(c);
        class_sum += std::int64_t(allocated_count(c)) * granule_ * c;
    }
    std::int64_t used_bytes = 0;
    std::int64_t peak_used_bytes = 0;
    usage_.read(used_bytes, peak_used_bytes);
    const std::int64_t committed = next_page_ - range_base_;
    const std::int64_t address_space = range_end_ - range_base_;
    if (level <= 0) {
        out << "Heap allocator (" << (granule_ < 10 ? " " : "") << granule_ << "): " << bytes(class_sum)
            << " in " << objects << " objects, " << bytes(address_space) << " address space." << endl;
        return clamp32(class_sum);
    }
    out << "Heap allocator (" << granule_ << ")\n------------------\n\n";
    if (level >= 2) {
        for (std::int32_t c = 1; c <= classes; ++c) {
            const std::int32_t allocated = allocated_count(c);
            const std::int32_t free = free_count(c);
            if (allocated == 0 && free == 0)
                continue;
            out << allocated << " objects of size " << granule_ * c << ", " << free << " free slots." << endl;
        }
        out << "\n";
    }
    out << "Objects:          " << objects << endl;
    out << "Used memory:      " << bytes(used_bytes) << endl;
    out << "Max used memory:  " << bytes(peak_used_bytes) << endl;
    out << "Allocated memory: " << bytes(committed) << endl;
    out << "Unused allocated: " << bytes(peak_used_bytes - used_bytes) << endl;
    out << "Overhead:         " << bytes(committed - peak_used_bytes) << endl;
    out << "Address space:    " << bytes(address_space) << "\n\n";
    return clamp32(class_sum);
}

} // namespace tvx
