/*
 * Moves bytes and typed values between callers and a shared store, through a window with its own
 * start, size and position. The number methods and write_string go through checked_read and
 * checked_write, which test the window, call the store at start plus position and then advance the
 * position. The string and line readers scan ahead with peek, which leaves the position alone, and
 * move it once when the end of the text is known.
 */
#include "utility/archive.h"

#include <cstring>
#include <stdexcept>

namespace tvx {

namespace {

constexpr uint32_t kStep = 512;

[[noreturn]] void throw_write_past_end(const std::string& name)
{
    throw std::range_error("Archive::checked_write() Attempt to write past end of archive '" + name + "'");
}

[[noreturn]] void throw_seek_past_end(const std::string& name)
{
    throw std::range_error("Archive::set_position() Attempt to seek past end of archive '" + name + "'");
}

} // namespace

Archive::Archive() = default;

Archive::Archive(const std::string& name, DataStore* store, int64_t start, int64_t size, bool growable)
    : name_(name), store_(store), start_(start), size_(size), position_(0), growable_(growable)
{}

Archive::Archive(const Archive& parent, int64_t offset, int64_t size, bool growable)
    : name_(parent.name_), store_(parent.store_), start_(0), size_(size), position_(0), growable_(growable)
{
    // A window never starts before its parent, and on a fixed parent it
    // stays fixed and inside it.
    bool fits = offset >= 0 && size >= 0 && offset <= INT64_MAX - parent.start_;
    // Comparing size with the room left after offset avoids a sum that could overflow. In a fixed
    // parent of 100 bytes, offset 60 leaves 40, so a size of 41 is refused. A growable parent
    // skips this test, so a window may lie beyond its present size.
    if (fits && !parent.growable_)
        fits = !growable && offset <= parent.size_ && size <= parent.size_ - offset;
    if (!fits)
        throw std::range_error("Attempt to grow archive " + name_ + " beyond limits");
    // The start is absolute in the store, so a window of a window needs no link back to its
    // parent.
    start_ = parent.start_ + offset;
}

// The copy shares the store but has its own position and size, so later seeks or growth in one do
// not show in the other.
Archive::Archive(const Archive& other) = default;

Archive& Archive::operator=(const Archive& other)
{
    name_ = other.name_;
    store_ = other.store_;
    start_ = other.start_;
    size_ = other.size_;
    position_ = other.position_;
    growable_ = other.growable_;
    return *this;
}

Archive::~Archive() = default;

void Archive::throw_read_past_end(const std::string& name)
{
    throw std::range_error("Archive::checked_read() Attempt to read past end of archive '" + name + "'");
}

void Archive::checked_read(void* buffer, uint32_t count)
{
    // With size 10 and position 8, a count of 4 exceeds the 2 bytes left and throws before
    // anything moves.
    if (!growable_ && (position_ > size_ || int64_t(count) > size_ - position_))
        Archive::throw_read_past_end(name_);
    // Tested before the store, so reading zero bytes from an empty archive succeeds.
    if (count == 0)
        return;
    if (!store_)
        Archive::throw_read_past_end(name_);
    // A growable archive has no fixed end to check first: its store says
    // how much it held, and a short read is refused rather than leaving the
    // rest of the buffer unread.
    const uint32_t read = store_->read(uint64_t(start_ + position_), buffer, count);
    // The position passes the bytes that did arrive, even when the short read then throws.
    position_ += read;
    if (read < count)
        Archive::throw_read_past_end(name_);
}

void Archive::checked_write(const void* buffer, uint32_t count)
{
    if (!growable_ && (position_ > size_ || int64_t(count) > size_ - position_))
        throw_write_past_end(name_);
    if (count == 0)
        return;
    if (!store_)
        throw_write_past_end(name_);
    position_ += store_->write(uint64_t(start_ + position_), buffer, count);
    // Overwriting inside the window leaves the size alone: at position 4 of 10, writing 3 bytes
    // gives position 7 and size still 10.
    if (position_ > size_)
        size_ = position_;
}

void Archive::set_position(int64_t offset, int origin)
{
    int64_t target = 0;
    bool overflow = false;
    switch (origin) {
    case 0:
        target = offset;
        break;
    case 1:
        // Signed overflow is undefined in C++, so the builtin reports it and the check below turns
        // it into the seek error.
        overflow = __builtin_add_overflow(position_, offset, &target);
        break;
    case 2:
        // The offset counts backwards: size 100 and offset 10 give 90, while a negative offset
        // points past the end.
        overflow = __builtin_sub_overflow(size_, offset, &target);
        break;
    default:
        target = 0;
        break;
    }
    // Before the start would reach the bytes of whatever lies in front of
    // the window.
    if (overflow || target < 0 || (!growable_ && target > size_))
        throw_seek_past_end(name_);
    position_ = target;
    // Only a growable archive gets here with a larger position; the seek alone extends its size,
    // without a call to the store.
    if (position_ > size_)
        size_ = position_;
}

uint32_t Archive::peek(void* buffer, uint32_t count, int64_t at)
{
    if (!store_ || at >= size_)
        return 0;
    int64_t left = size_ - at;
    // Compared in 64 bits, since the rest of the window may exceed 32 bits; the narrowing is exact
    // because left is below count here.
    if (int64_t(count) > left)
        count = uint32_t(left);
    return store_->read(uint64_t(start_ + at), buffer, count);
}

void Archive::read_string(std::string& out)
{
    // Read in 512-byte steps until a zero byte; the end of the window (or
    // of the bytes the store can supply) ends the string as well.
    out.clear();
    char block[kStep];
    int64_t at = position_;
    for (;;) {
        uint32_t n = peek(block, kStep, at);
        // An empty peek leaves block unset, so it must not be searched.
        const void* zero = n ? std::memchr(block, 0, n) : nullptr;
        if (zero) {
            out.append(block, static_cast<const char*>(zero) - block);
            break;
        }
        out.append(block, n);
        at += n;
        if (n < kStep)
            break;
    }
    // The extra 1 steps over the zero byte. A text of 600 characters takes two blocks and moves
    // the position by 601; a text ended by the window has no zero byte, hence the clamp below.
    position_ += int64_t(out.size()) + 1;
    if (position_ > size_)
        position_ = size_;
    out.shrink_to_fit();
}

void Archive::read_line(std::string& out)
{
    // A line ends at a line feed, a zero byte or the end of the window; a
    // carriage return before the line feed is dropped.
    out.clear();
    char block[kStep];
    int64_t at = position_;
    bool line_feed = false;
    for (;;) {
        uint32_t n = peek(block, kStep, at);
        uint32_t i = 0;
        while (i < n && block[i] != '\n' && block[i] != 0)
            ++i;
        out.append(block, i);
        if (i < n) {
            line_feed = block[i] == '\n';
            break;
        }
        at += n;
        if (n < kStep)
            break;
    }
    // Counted before the carriage return is dropped, so "ab\r\n" moves the position by 4 though
    // the result is "ab".
    position_ += int64_t(out.size()) + 1;
    if (line_feed && !out.empty() && out.back() == '\r')
        out.pop_back();
    if (position_ > size_)
        position_ = size_;
}

void Archive::write_string(const std::string& text)
{
    // The extra 1 writes the terminator of c_str(). A zero byte inside the text would end it early
    // in read_string.
    checked_write(text.c_str(), uint32_t(text.size() + 1));
}

uint8_t Archive::read_u8()
{
    uint8_t v;
    checked_read(&v, 1);
    return v;
}

uint16_t Archive::read_u16()
{
    uint8_t b[2];
    checked_read(b, 2);
    return uint16_t(b[0] | b[1] << 8);
}

uint32_t Archive::read_u32()
{
    uint8_t b[4];
    checked_read(b, 4);
    // Each byte is widened to unsigned first; a plain int shifted by 24 could run into the sign
    // bit.
    return uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
}

int32_t Archive::read_i32()
{
    return int32_t(read_u32());
}

uint64_t Archive::read_u64()
{
    uint8_t b[8];
    checked_read(b, 8);
    uint64_t v = 0;
    // Starts at the most significant byte, so b[0] is shifted in last and ends up lowest.
    for (int i = 7; i >= 0; --i)
        v = v << 8 | b[i];
    return v;
}

float Archive::read_f32()
{
    uint32_t bits = read_u32();
    float v;
    // Copying the bits keeps the exact float pattern without breaking the aliasing rules.
    std::memcpy(&v, &bits, 4);
    return v;
}

void Archive::write_u8(uint8_t value)
{
    checked_write(&value, 1);
}

void Archive::write_u16(uint16_t value)
{
    uint8_t b[2] = {uint8_t(value), uint8_t(value >> 8)};
    checked_write(b, 2);
}

void Archive::write_u32(uint32_t value)
{
    uint8_t b[4] = {uint8_t(value), uint8_t(value >> 8), uint8_t(value >> 16), uint8_t(value >> 24)};
    checked_write(b, 4);
}

void Archive::write_i32(int32_t value)
{
    write_u32(uint32_t(value));
}

void Archive::write_u64(uint64_t value)
{
    // The low half goes first, giving the byte order read_u64 expects.
    write_u32(uint32_t(value));
    write_u32(uint32_t(value >> 32));
}

void Archive::write_f32(float value)
{
    uint32_t bits;
    std::memcpy(&bits, &value, 4);
    write_u32(bits);
}

} // namespace tvx
