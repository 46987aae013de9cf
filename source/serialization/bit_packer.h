// Bit-packed writing and reading, shared by network packets and save games.
//
// A value is clamped to a declared range, turned into a small unsigned
// integer and written with exactly as many bits as the range needs. Bits
// fill each byte from its least significant bit upward and a value's lowest
// bits come first; raw copies (floats, vectors, byte strings) start on the
// next byte boundary and lie as little-endian bytes. Every rule here is part
// of the wire format and of the save-game format.
//
// Both cursors work in place on a caller-owned buffer and allocate nothing.
// The writer refuses to write past its capacity (std::length_error, the
// buffer left as it was before the write); the reader raises
// tvx::UnpackError instead of touching a byte outside its size.
#pragma once

#include "serialization/unpack_error.h"
#include "utility/math/gquat.h"
#include "utility/math/vector3.h"

#include <cstdint>
#include <exception>

namespace tvx {

class BitWriter
{
  public:
    // The buffer must hold capacity bytes; nothing is written yet.
    BitWriter(std::uint8_t* buffer, std::int32_t capacity);

    // Appends the low n bits of value, least significant first. n <= 0
    // writes nothing; n above 32 is refused (std::invalid_argument). Bits of
    // the current byte above the written ones are provisional: later writes
    // replace them.
    void write_bits(std::int32_t value, std::int32_t n);
    void write_bool(bool value) { write_bits(value ? 1 : 0, 1); }

    // Moves to the next byte boundary when inside a byte.
    void align();
    // align(), then count bytes as they lie in memory.
    void write_raw(const void* bytes, std::int32_t count);
    void write_vector3_raw(const Vector3& value) { write_raw(&value, 12); }
    void write_raw_float(float value) { write_raw(&value, 4); }
    void write_u8_aligned(std::uint8_t value) { write_raw(&value, 1); }
    void write_u16_aligned(std::uint16_t value);

    // Bytes touched so far; a partly used last byte counts as a whole one.
    std::int32_t bytes_used() const { return offset_ + (bit_ != 0 ? 1 : 0); }
    std::int32_t byte_offset() const { return offset_; }
    std::int32_t bit_offset() const { return bit_; }
    std::int32_t capacity() const { return capacity_; }
    std::uint8_t* start() const { return start_; }

  private:
    // Throws unless bits more bits fit from the cursor.
    void reserve_bits(std::int64_t bits) const;

    std::uint8_t* start_;
    std::int32_t capacity_;
    std::int32_t offset_ = 0;
    std::int32_t bit_ = 0;
};

class BitReader
{
  public:
    BitReader(const std::uint8_t* data, std::int32_t size);

    // The next n bits, the first read being the least significant. n <= 0
    // returns 0 and checks nothing; n above 32 is refused
    // (std::invalid_argument). Bits a failing read took stay consumed.
    std::uint32_t read_bits(std::int32_t n);
    bool read_bool() { return read_bits(1) != 0; }

    // Moves to the next byte boundary when inside a byte.
    void align();
    // align(), then count bytes; UnpackError (nothing copied) when fewer
    // remain.
    void read_raw(void* bytes, std::int32_t count);
    Vector3 read_vector3_raw();
    Vector3 read_raw_vector3() { return read_vector3_raw(); }
    GQuat read_quaternion_raw();
    float read_raw_float();
    std::uint8_t read_u8_aligned();
    std::uint16_t read_u16_aligned();

    // Bytes consumed so far; a partly used last byte counts as a whole one.
    std::int32_t bytes_used() const { return offset_ + (bit_ != 0 ? 1 : 0); }
    // Whole bytes after the cursor's byte boundary (what a raw copy could take).
    std::int32_t bytes_left() const { return size_ - bytes_used(); }
    std::int32_t byte_offset() const { return offset_; }
    std::int32_t bit_offset() const { return bit_; }
    std::int32_t size() const { return size_; }

  private:
    const std::uint8_t* start_;
    std::int32_t size_;
    std::int32_t offset_ = 0;
    std::int32_t bit_ = 0;
};

// Integers in [min, max] as value - min in the bit length of max - min.
class IntQuantizer
{
  public:
    IntQuantizer() = default;
    IntQuantizer(std::int32_t min, std::int32_t max);

    // Writes clamp(v, min, max) - min.
    void write(BitWriter& writer, std::int32_t v) const;
    // The bits read plus min; not clamped, so a stream can give up to
    // min + 2^bits - 1 (wrapping past the 32-bit range).
    std::int32_t read(BitReader& reader) const;

    std::int32_t min() const { return min_; }
    std::int32_t max() const { return max_; }
    std::int32_t bits() const { return bits_; }

  private:
    std::int32_t min_ = 0;
    std::int32_t max_ = 0;
    std::int32_t bits_ = 0;
};

// Floats on the grid min, min + step, ... as the index of the nearest point.
class FloatQuantizer
{
  public:
    FloatQuantizer() = default;
    // count = trunc((max - min) / step + 0.5), in double.
    FloatQuantizer(float min, float max, float step);
    // count = 2^n - 1 over [min, max]; n outside 1..31 is refused
    // (std::invalid_argument).
    static FloatQuantizer from_bits(float min, float max, std::int32_t n);

    // Clamps v (a NaN passes), rounds half up to an index, clamps the index
    // (a NaN gives 0) and writes it.
    void write(BitWriter& writer, float v) const;
    void write_vector3(BitWriter& writer, const Vector3& v) const;
    // min + index * step, in double rounded to f32.
    float read(BitReader& reader) const;
    Vector3 read_vector3(BitReader& reader) const;

    // The index written for v.
    std::int32_t index_of(float v) const;
    std::int32_t count() const { return index_.max(); }
    std::int32_t bits() const { return index_.bits(); }
    float min() const { return min_; }
    float max() const { return max_; }
    float step() const { return step_; }

  private:
    IntQuantizer index_;
    float min_ = 0.0f;
    float max_ = 0.0f;
    float step_ = 1.0f;
};

// Rotations as the index of the largest component (2 bits) and the other
// three components, each over -0.72 .. 0.72 in (total_bits - 2) / 3 bits.
class RotationQuantizer
{
  public:
    // total_bits below 5 (no component bit) is refused (std::invalid_argument).
    explicit RotationQuantizer(std::int32_t total_bits = 26);

    void write(BitWriter& writer, const GQuat& q) const;
    // The largest component is rebuilt non-negative from the other three.
    GQuat read(BitReader& reader) const;

    std::int32_t bits() const { return 2 + 3 * component_.bits(); }
    const FloatQuantizer& component() const { return component_; }

  private:
    IntQuantizer largest_{0, 3};
    FloatQuantizer component_;
};

} // namespace tvx
