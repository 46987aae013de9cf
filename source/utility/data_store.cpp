/*
 * Byte stores behind one read/write interface: a growing heap block, a view of the caller's bytes,
 * and a counter that keeps only the furthest end written. The two memory stores share read_bytes,
 * which cuts a read short at the end of the data. The growing store calls reserve before it
 * touches its block, so size_ stays within capacity_.
 */
#include "utility/data_store.h"

#include "utility/error_with_c_stack.h"

#include <cstdlib>
#include <cstring>
#include <new>

namespace tvx {

MemoryDataStore::~MemoryDataStore()
{
    std::free(data_);
}

void MemoryDataStore::reserve(uint32_t needed)
{
    if (needed <= capacity_)
        return;
    // Starting from nothing the capacities run 10, 22, 36; a request at or above the next step
    // gets exactly what it needs.
    double grown = double(capacity_) * double(1.2f) + double(10.0f);
    uint32_t capacity = grown >= double(UINT32_MAX) ? UINT32_MAX : uint32_t(grown);
    if (needed >= capacity)
        capacity = needed;
    uint8_t* block = static_cast<uint8_t*>(std::malloc(capacity));
    // The old block is still in place here, so a failed allocation leaves the contents and size as
    // they were.
    if (!block)
        throw std::bad_alloc();
    if (size_)
        std::memcpy(block, data_, size_);
    std::free(data_);
    data_ = block;
    capacity_ = capacity;
}

uint32_t MemoryDataStore::write(uint64_t offset, const void* buffer, uint32_t count)
{
    // Offsets are 32-bit inside the block; refuse rather than wrap.
    if (offset + count > UINT32_MAX)
        throw ErrorWithCStack("Cant grow memmory data store beyond 4 GB");
    uint32_t end = uint32_t(offset + count);
    reserve(end);
    // The gap behind a seek past the end reads as zeros.
    if (offset > size_)
        std::memset(data_ + size_, 0, size_t(offset - size_));
    if (count)
        std::memcpy(data_ + offset, buffer, count);
    if (end > size_)
        size_ = end;
    return count;
}

namespace {

uint32_t read_bytes(const uint8_t* data, uint32_t size, uint64_t offset, void* buffer, uint32_t count)
{
    if (offset >= size)
        return 0;
    uint32_t n = count;
    // With size 10, offset 8 and count 5, only 2 bytes are copied.
    if (offset + count > size)
        n = uint32_t(size - offset);
    if (n)
        std::memcpy(buffer, data + offset, n);
    return n;
}

} // namespace

uint32_t MemoryDataStore::read(uint64_t offset, void* buffer, uint32_t count)
{
    return read_bytes(data_, size_, offset, buffer, count);
}

uint32_t ConstMemoryDataStore::write(uint64_t, const void*, uint32_t)
{
    throw ErrorWithCStack("Cant write to const memmory data store");
}

uint32_t ConstMemoryDataStore::read(uint64_t offset, void* buffer, uint32_t count)
{
    return read_bytes(data_, size_, offset, buffer, count);
}

uint32_t NullDataStore::write(uint64_t offset, const void*, uint32_t count)
{
    if (offset + count > size_)
        size_ = offset + count;
    return count;
}

uint32_t NullDataStore::read(uint64_t, void*, uint32_t)
{
    throw ErrorWithCStack("Cant read from null data store");
}

} // namespace tvx
