// Random-access byte containers addressed by 64-bit offsets.
//
// DataStore is what archives (archive.h) read and write through: growable
// memory, read-only memory owned by the caller, a null store that only
// measures, and the file stores of file_data_store.h.
#pragma once

#include <cstdint>

namespace tvx {

class DataStore
{
  public:
    virtual ~DataStore() = default;
    // Stores count bytes at offset; returns the number written.
    virtual uint32_t write(uint64_t offset, const void* buffer, uint32_t count) = 0;
    // Copies up to count bytes from offset; returns the number read, fewer
    // than asked at the end of the store.
    virtual uint32_t read(uint64_t offset, void* buffer, uint32_t count) = 0;
};

// Growable store in one heap block that it owns. Capacity grows by 20%
// plus 10 bytes. Offsets and sizes are limited to 32 bits: a write that
// would reach beyond 4 GB throws tvx::ErrorWithCStack.
class MemoryDataStore : public DataStore
{
  public:
    MemoryDataStore() = default;
    ~MemoryDataStore() override;
    MemoryDataStore(const MemoryDataStore&) = delete;
    MemoryDataStore& operator=(const MemoryDataStore&) = delete;

    uint32_t write(uint64_t offset, const void* buffer, uint32_t count) override;
    uint32_t read(uint64_t offset, void* buffer, uint32_t count) override;

    const uint8_t* data() const { return data_; }
    uint32_t size() const { return size_; }
    uint32_t capacity() const { return capacity_; }

  private:
    void reserve(uint32_t needed);

    uint8_t* data_ = nullptr;
    uint32_t size_ = 0;
    uint32_t capacity_ = 0;
};

// Read-only store over bytes that the caller owns and keeps alive.
class ConstMemoryDataStore : public DataStore
{
  public:
    ConstMemoryDataStore(const void* data, uint32_t size)
        : data_(static_cast<const uint8_t*>(data)), size_(size)
    {}

    // Throws tvx::ErrorWithCStack "Cant write to const memmory data store".
    uint32_t write(uint64_t offset, const void* buffer, uint32_t count) override;
    uint32_t read(uint64_t offset, void* buffer, uint32_t count) override;

    const uint8_t* data() const { return data_; }
    uint32_t size() const { return size_; }

  private:
    const uint8_t* data_;
    uint32_t size_;
};

// Stores nothing; tracks how far it has been written, to measure writers.
class NullDataStore : public DataStore
{
  public:
    uint32_t write(uint64_t offset, const void* buffer, uint32_t count) override;
    // Throws tvx::ErrorWithCStack "Cant read from null data store".
    uint32_t read(uint64_t offset, void* buffer, uint32_t count) override;

    uint64_t size() const { return size_; }

  private:
    uint64_t size_ = 0;
};

} // namespace tvx
