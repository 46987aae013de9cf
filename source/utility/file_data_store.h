// Data stores over files of the host file system.
//
// FileDataStore reads and writes a file directly, positioned for every
// transfer. CachedFileDataStore serves read-only files through a ring of
// large blocks filled ahead of the reader, for sequential reading of big
// files (models, textures, bundles). Both take host paths (see
// platform/system/host_path.h) and report failures as tvx::DiskError.
#pragma once

#include "utility/data_store.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace tvx {

// Access, creation and share values of the disk file system's open modes.
constexpr uint32_t kGenericRead = 0x80000000u;
constexpr uint32_t kGenericWrite = 0x40000000u;
constexpr uint32_t kCreateAlways = 2;
constexpr uint32_t kOpenExisting = 3;
constexpr uint32_t kOpenAlways = 4;
constexpr uint32_t kFileShareRead = 1;

class FileDataStoreBase : public DataStore
{
  public:
    // True while the store holds an open file.
    virtual bool is_open() const = 0;
    // The file's length in bytes.
    virtual uint64_t size() const = 0;
};

// A store opened read-only (kOpenExisting, kGenericRead alone) reads the
// file's first kHeadBytes as it opens it: a file shorter than that is held
// whole from then on (its descriptor closed, its length known without a
// further question to the disk), a longer one keeps those bytes for the
// reads that fall on them.
class FileDataStore : public FileDataStoreBase
{
  public:
    static constexpr uint32_t kHeadBytes = 16 * 1024;

    // Opens path with a creation disposition (kCreateAlways, kOpenExisting,
    // kOpenAlways; anything else is refused) and access bits (kGenericRead,
    // kGenericWrite). Throws DiskError "Cannot open " + path.
    FileDataStore(std::string path, uint32_t disposition, uint32_t access, uint32_t share);
    ~FileDataStore() override;
    FileDataStore(const FileDataStore&) = delete;
    FileDataStore& operator=(const FileDataStore&) = delete;

    // Throws DiskError "Cannot write to file " + name. A count of 0 returns 0.
    uint32_t write(uint64_t offset, const void* buffer, uint32_t count) override;
    // Throws DiskError "Cannot read from file " + name.
    uint32_t read(uint64_t offset, void* buffer, uint32_t count) override;
    bool is_open() const override { return fd_ >= 0 || whole_; }
    uint64_t size() const override;
    // The file's length as the opening found it (no further disk access);
    // size() asks the disk again (a file held whole answers its length).
    uint64_t size_when_opened() const { return opened_size_ < 0 ? size() : uint64_t(opened_size_); }
    // True when the file was read whole as it opened.
    bool holds_whole_file() const { return whole_; }

    const std::string& name() const { return name_; }

  private:
    void open_reading_head();

    int fd_ = -1;
    std::int64_t opened_size_ = -1;
    std::string name_;
    // The file's first bytes, read as it opened; all of them when whole_.
    std::unique_ptr<uint8_t[]> head_;
    uint32_t head_size_ = 0;
    bool whole_ = false;
};

// Read-only store that keeps a ring of consecutive file blocks: a read
// loads the blocks it needs, the window then slides to the block before
// the last one read, and as many blocks as the read spanned are read ahead.
class CachedFileDataStore : public FileDataStoreBase
{
  public:
    // Throws DiskError "Cannot open cache " + path.
    CachedFileDataStore(const std::string& path, uint32_t cache_kb, uint32_t block_kb);
    ~CachedFileDataStore() override;
    CachedFileDataStore(const CachedFileDataStore&) = delete;
    CachedFileDataStore& operator=(const CachedFileDataStore&) = delete;

    // Stores nothing, returns 0.
    uint32_t write(uint64_t offset, const void* buffer, uint32_t count) override;
    // Copies up to count bytes; returns the number that lie inside the file
    // (the rest of the buffer is zeroed).
    uint32_t read(uint64_t offset, void* buffer, uint32_t count) override;
    bool is_open() const override { return fd_ >= 0; }
    uint64_t size() const override { return file_size_; }

    // Inspection for tests.
    uint32_t slot_count() const { return slot_count_; }
    uint64_t first_block() const { return first_block_; }
    uint32_t cached_count() const { return cached_count_; }
    uint32_t request_count() const { return request_count_; }

  private:
    bool is_cached(uint64_t block) const
    {
        return block >= first_block_ && block < first_block_ + cached_count_;
    }
    uint32_t slot_of(uint64_t block) const;
    void load_block(uint64_t block, uint32_t max_blocks);
    void read_blocks(uint64_t block, uint32_t slot, uint32_t count);
    void read_ahead(uint32_t blocks);
    void copy_from_block(uint64_t block, uint32_t from, uint8_t* out, uint32_t count);

    int fd_ = -1;
    std::string name_;
    uint64_t file_size_ = 0;
    uint32_t block_size_ = 0;
    uint32_t slot_count_ = 0;
    std::vector<uint8_t> ring_;
    uint32_t first_slot_ = 0;
    uint64_t first_block_ = 0;
    uint32_t cached_count_ = 0;
    uint32_t request_count_ = 0;
};

} // namespace tvx
