// A named window onto a shared data store.
//
// An archive has its own 64-bit start, size and read/write position over a
// tvx::DataStore shared through tvx::SharedPtr, so windows onto one file
// are cheap to make and copy and the store goes with the last of them.
// A fixed-size archive refuses to read, write or seek outside its window
// with a std::range_error naming the archive; a growable one extends its
// size instead. The "empty archive" (no store) is what file systems return
// when a file cannot be opened: test has_store().
#pragma once

#include "utility/data_store.h"
#include "utility/shared_ptr.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

namespace tvx {

class Archive
{
  public:
    // The empty archive: name "", no store, growable.
    Archive();
    // Takes ownership of store (may be null) through a new shared pointer.
    Archive(const std::string& name, DataStore* store, int64_t start, int64_t size, bool growable);
    // A window of parent at offset with size. On a fixed parent the window
    // must be fixed and lie inside it, else std::range_error
    // "Attempt to grow archive <name> beyond limits".
    Archive(const Archive& parent, int64_t offset, int64_t size, bool growable);
    Archive(const Archive& other);
    Archive& operator=(const Archive& other);
    ~Archive();

    // Reads count bytes; a fixed archive throws std::range_error when they
    // do not all lie inside the window (the position is then unchanged).
    void checked_read(void* buffer, uint32_t count);
    // Writes count bytes; a fixed archive throws std::range_error when they
    // do not fit; a growable one extends its size.
    void checked_write(const void* buffer, uint32_t count);
    // origin 0: from the start, 1: from the position, 2: back from the end;
    // any other origin moves to 0. A fixed archive throws past its end;
    // every archive throws before its start.
    void set_position(int64_t offset, int origin);

    // A zero-terminated string; the end of the window also ends it.
    void read_string(std::string& out);
    // One text line without its line feed (and carriage return).
    void read_line(std::string& out);
    // The characters and one zero byte.
    void write_string(const std::string& text);

    // Little-endian fields through checked_read / checked_write.
    uint8_t read_u8();
    uint16_t read_u16();
    uint32_t read_u32();
    int32_t read_i32();
    uint64_t read_u64();
    float read_f32();
    void write_u8(uint8_t value);
    void write_u16(uint16_t value);
    void write_u32(uint32_t value);
    void write_i32(int32_t value);
    void write_u64(uint64_t value);
    void write_f32(float value);

    const std::string& name() const { return name_; }
    // Renames the archive (file systems name windows after the file).
    void set_name(const std::string& name) { name_ = name; }
    DataStore* store() const { return store_.get(); }
    const SharedPtr<DataStore>& shared_store() const { return store_; }
    bool has_store() const { return store_.get() != nullptr; }
    int64_t start() const { return start_; }
    int64_t size() const { return size_; }
    int64_t position() const { return position_; }
    bool is_growable() const { return growable_; }
    bool at_end() const { return position_ >= size_; }

    // The std::range_error every read past the end of an archive of that
    // name raises, for readers that check their bytes before they read.
    [[noreturn]] static void throw_read_past_end(const std::string& name);

  private:
    // Reads up to count bytes at the position without moving it, never past
    // the window; returns the bytes the store delivered.
    uint32_t peek(void* buffer, uint32_t count, int64_t at);

    std::string name_;
    SharedPtr<DataStore> store_;
    int64_t start_ = 0;
    int64_t size_ = 0;
    int64_t position_ = 0;
    bool growable_ = true;
};

// Appends count bytes read through checked_read, in steps of at most `step`,
// so that memory grows only with the bytes that arrive: an archive that ends
// first fails at the step where it ends, with the archive's read error.
template <class Bytes>
void read_appending(Archive& archive, Bytes& out, std::uint64_t count, std::uint32_t step)
{
    const std::size_t base = out.size();
    std::uint64_t done = 0;
    while (done < count) {
        const auto n = static_cast<std::uint32_t>(std::min<std::uint64_t>(count - done, step));
        out.resize(base + static_cast<std::size_t>(done + n));
        archive.checked_read(out.data() + base + done, n);
        done += n;
    }
}

} // namespace tvx
