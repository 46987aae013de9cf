/*
 * Moves bytes between callers and host files in two ways. The direct store issues a positioned
 * transfer per request, except that a read-only open first fetches the file's head, and a short
 * file is then served from memory with no descriptor. The cached store keeps a window of
 * consecutive blocks in a ring: read() loads the missing blocks, copies them out, slides the
 * window forward and fills the freed slots ahead. The ring's state is first_block_, first_slot_
 * and cached_count_, which must change together.
 */
#include "utility/file_data_store.h"

#include "platform/system/host_file.h"
#include "utility/disk_error.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace tvx {

namespace {

// Source place that file store errors name.
constexpr const char* kArchivePlace = "source/utility/Archive";

} // namespace

// ---------------------------------------------------------------------------
// FileDataStore

FileDataStore::FileDataStore(std::string path, uint32_t disposition, uint32_t access, uint32_t /*share*/)
    : name_(std::move(path))
{
    // The test is for read access exactly: a store that can also write must not keep a head, since
    // read() would go on serving the old bytes after a write.
    if (disposition == kOpenExisting && access == kGenericRead) {
        open_reading_head();
        return;
    }
    plat::OpenDisposition how;
    switch (disposition) {
    case kOpenExisting:
        how = plat::OpenDisposition::open_existing;
        break;
    case kCreateAlways:
        how = plat::OpenDisposition::create_always;
        break;
    case kOpenAlways:
        how = plat::OpenDisposition::open_always;
        break;
    default:
        throw DiskError(kArchivePlace, __LINE__, "Cannot open " + name_);
    }
    fd_ = plat::open_file(name_, how, (access & kGenericRead) != 0, (access & kGenericWrite) != 0,
                          &opened_size_);
    if (fd_ < 0)
        throw DiskError(kArchivePlace, __LINE__, "Cannot open " + name_);
}

// Opening and reading the first bytes in one step: a small file then
// costs the disk what a plain open, read and close would.
void FileDataStore::open_reading_head()
{
    uint8_t head[kHeadBytes];
    std::int64_t got = -1;
    fd_ = plat::open_file_reading_head(name_, head, sizeof head, &got, &opened_size_);
    if (fd_ < 0)
        throw DiskError(kArchivePlace, __LINE__, "Cannot open " + name_);
    // An empty file, or one whose head gave no bytes, keeps its descriptor, and later reads and
    // size() go to the disk.
    if (got <= 0)
        return;
    head_size_ = uint32_t(got);
    head_.reset(new uint8_t[head_size_]);
    std::memcpy(head_.get(), head, head_size_);
    if (head_size_ < kHeadBytes) {
        whole_ = true;
        plat::close_file(fd_);
        fd_ = -1;
    }
}

FileDataStore::~FileDataStore()
{
    if (fd_ >= 0)
        plat::close_file(fd_);
    fd_ = -1;
}

uint32_t FileDataStore::write(uint64_t offset, const void* buffer, uint32_t count)
{
    if (count == 0)
        return 0;
    // A file held whole was opened for reading alone.
    int64_t n = whole_ ? -1 : plat::write_at(fd_, buffer, count, offset);
    if (n < 0)
        throw DiskError(kArchivePlace, __LINE__, "Cannot write to file " + name_);
    return uint32_t(n);
}

// Takes what it can from the head and the rest from the disk. With a 16384-byte head, offset 16000
// and count 1000 give 384 bytes from memory and 616 read at 16384. A file held whole ends there,
// so a read past its end returns a short count or 0.
uint32_t FileDataStore::read(uint64_t offset, void* buffer, uint32_t count)
{
    uint32_t done = 0;
    if (offset < head_size_) {
        done = uint32_t(std::min<uint64_t>(count, head_size_ - offset));
        std::memcpy(buffer, head_.get() + offset, done);
    }
    if (done == count || whole_)
        return done;
    int64_t n = plat::read_at(fd_, static_cast<uint8_t*>(buffer) + done, count - done, offset + done);
    if (n < 0)
        throw DiskError(kArchivePlace, __LINE__, "Cannot read from file " + name_);
    return done + uint32_t(n);
}

uint64_t FileDataStore::size() const
{
    if (whole_)
        return head_size_;
    // A failed query gives 0 rather than an error.
    int64_t n = plat::file_size(fd_);
    return n < 0 ? 0 : uint64_t(n);
}

// ---------------------------------------------------------------------------
// CachedFileDataStore
//
// Blocks are read with positioned reads into the ring; a read-ahead is
// served at once, so no request is ever left in flight.

CachedFileDataStore::CachedFileDataStore(const std::string& path, uint32_t cache_kb, uint32_t block_kb)
    : name_(path)
{
    block_size_ = block_kb * 1024;
    slot_count_ = block_kb ? cache_kb / block_kb : 0;
    fd_ = plat::open_file(path, plat::OpenDisposition::open_existing, true, false);
    if (fd_ < 0)
        throw DiskError(kArchivePlace, __LINE__, "Cannot open cache " + path);
    int64_t size = plat::file_size(fd_);
    file_size_ = size < 0 ? 0 : uint64_t(size);
    if (block_size_ == 0) {
        slot_count_ = 0;
    } else {
        // Rounds up so that a partial last block counts, then drops slots the file could never
        // fill: a 1024 KB cache of 256 KB blocks has 4 slots, but a 600 KB file needs only 3.
        uint64_t blocks = (file_size_ + block_size_ - 1) / block_size_;
        if (blocks < slot_count_)
            slot_count_ = uint32_t(blocks);
    }
    // An empty file (or no usable block size) keeps no ring: reads go
    // straight to the file.
    ring_.resize(size_t(slot_count_) * block_size_);
}

CachedFileDataStore::~CachedFileDataStore()
{
    if (fd_ >= 0)
        plat::close_file(fd_);
    fd_ = -1;
}

uint32_t CachedFileDataStore::write(uint64_t, const void*, uint32_t)
{
    return 0;
}

// Needs a ring with slots and a block not before first_block_, as the subtraction is unsigned.
// With 4 slots, first_block_ 10 and first_slot_ 3, block 12 lies in slot 1. The block just past
// the window gives the next slot to fill.
uint32_t CachedFileDataStore::slot_of(uint64_t block) const
{
    return uint32_t((first_slot_ + (block - first_block_)) % slot_count_);
}

// The slots must not wrap past the ring's end, since one transfer fills them. Callers raise
// cached_count_ only afterwards, so a throw leaves no unread block marked as cached.
void CachedFileDataStore::read_blocks(uint64_t block, uint32_t slot, uint32_t count)
{
    ++request_count_;
    uint8_t* target = ring_.data() + size_t(slot) * block_size_;
    size_t bytes = size_t(count) * block_size_;
    int64_t n = plat::read_at(fd_, target, bytes, block * block_size_);
    if (n < 0)
        throw DiskError(kArchivePlace, __LINE__, "Cannot complete pending io request");
    if (size_t(n) < bytes)
        std::memset(target + n, 0, bytes - size_t(n));
}

// May load fewer blocks than max_blocks, so read() tests each block again. The block must lie
// inside the file.
void CachedFileDataStore::load_block(uint64_t block, uint32_t max_blocks)
{
    if (is_cached(block))
        return;
    // Keeps the preceding block when it and the wanted ones fit in the ring together; otherwise
    // the window starts afresh at slot 0.
    if (block > 0 && is_cached(block - 1) && max_blocks < slot_count_) {
        first_slot_ = slot_of(block - 1);
        first_block_ = block - 1;
        cached_count_ = 1;
    } else {
        first_block_ = block;
        first_slot_ = 0;
        cached_count_ = 0;
    }
    uint32_t target = slot_of(block);
    // Slots free in one run, up to the ring's end or the kept block: with 4 slots and the kept
    // block in slot 3, the target is slot 0 and the room is 3.
    uint32_t room = first_slot_ <= target ? slot_count_ - target : first_slot_ - target;
    uint64_t file_blocks = (file_size_ + block_size_ - 1) / block_size_;
    uint64_t n = std::min<uint64_t>({max_blocks, room, file_blocks - block});
    read_blocks(block, target, uint32_t(n));
    cached_count_ += uint32_t(n);
}

void CachedFileDataStore::read_ahead(uint32_t blocks)
{
    uint32_t n = std::min(blocks, slot_count_ - cached_count_);
    if (n == 0)
        return;
    uint32_t target = (first_slot_ + cached_count_) % slot_count_;
    // Stops at the ring's end instead of wrapping, so one call may fill only part of the free
    // slots.
    n = std::min(n, slot_count_ - target);
    uint64_t next = first_block_ + cached_count_;
    if (next * block_size_ >= file_size_)
        return;
    uint64_t file_blocks = (file_size_ + block_size_ - 1) / block_size_;
    n = uint32_t(std::min<uint64_t>(n, file_blocks - next));
    read_blocks(next, target, n);
    cached_count_ += n;
}

void CachedFileDataStore::copy_from_block(uint64_t block, uint32_t from, uint8_t* out, uint32_t count)
{
    std::memcpy(out, ring_.data() + size_t(slot_of(block)) * block_size_ + from, count);
}

uint32_t CachedFileDataStore::read(uint64_t offset, void* buffer, uint32_t count)
{
    if (fd_ < 0 || count == 0)
        return 0;
    uint8_t* out = static_cast<uint8_t*>(buffer);
    // Only the bytes inside the file are delivered; the rest is zeroed.
    uint32_t available = 0;
    if (offset < file_size_)
        available = uint32_t(std::min<uint64_t>(count, file_size_ - offset));
    if (available < count)
        std::memset(out + available, 0, count - available);
    if (available == 0)
        return 0;
    if (slot_count_ == 0) {
        int64_t n = plat::read_at(fd_, out, available, offset);
        if (n < 0)
            throw DiskError(kArchivePlace, __LINE__, "Cannot read from file " + name_);
        return uint32_t(n);
    }

    // With 65536-byte blocks, offset 60000 and 80000 available bytes span blocks 0 to 2: 5536
    // bytes come from the first, 65536 from the middle one and 8928 from the last.
    uint64_t f = offset / block_size_;
    uint64_t l = (offset + available - 1) / block_size_;
    if (!is_cached(f))
        load_block(f, uint32_t(std::min<uint64_t>(l - f + 1, UINT32_MAX)));
    uint32_t within = uint32_t(offset % block_size_);
    uint32_t first = std::min(available, block_size_ - within);
    copy_from_block(f, within, out, first);
    uint32_t done = first;
    for (uint64_t k = f + 1; k < l; ++k) {
        if (!is_cached(k))
            load_block(k, uint32_t(std::min<uint64_t>(l - k + 1, UINT32_MAX)));
        copy_from_block(k, 0, out + done, block_size_);
        done += block_size_;
    }
    if (l != f) {
        if (!is_cached(l))
            load_block(l, 1);
        copy_from_block(l, 0, out + done, available - done);
    }
    // Keep the block before the last one read and what follows it.
    if (l - first_block_ > 1) {
        // With the window at block 10 and l at 13, drop is 2 and the window starts at 12. Block l
        // is cached here, so cached_count_ stays at least 2.
        uint64_t drop = l - first_block_ - 1;
        first_block_ += drop;
        first_slot_ = uint32_t((first_slot_ + drop) % slot_count_);
        cached_count_ -= uint32_t(drop);
    }
    read_ahead(uint32_t(std::min<uint64_t>(l - f + 1, UINT32_MAX)));
    return available;
}

} // namespace tvx
