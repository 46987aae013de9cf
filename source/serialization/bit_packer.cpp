/*
 * Packs values into bit fields in a caller's byte buffer and unpacks them again. A cursor of byte
 * offset and bit offset (0 to 7) moves forward as fields pass, so a reader must ask for the same
 * widths, and align at the same places, as the writer did. The quantizers build on this: a
 * rotation becomes an index and three floats, a float becomes a grid index, and an integer becomes
 * its distance from the minimum. The stream records no widths or ranges, so both sides need
 * quantizers built from equal arguments.
 */
#include "serialization/bit_packer.h"

#include "platform/system/float_to_int.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <string>

namespace tvx {

namespace {

// Checks the upper limit only; write_bits and read_bits return on n <= 0 before calling it.
void check_width(std::int32_t n)
{
    if (n > 32)
        throw std::invalid_argument("Bit fields are at most 32 bits wide, not " + std::to_string(n));
}

// The smallest n with 2^n > range; 0 for a range of 0 or less.
std::int32_t bit_length(std::int64_t range)
{
    // Counts shifts until nothing is left: 3 takes 2 bits, 4 takes 3, and the full 32-bit span of
    // 4294967295 takes 32, which is why range is 64 bits wide.
    std::int32_t bits = 0;
    while (range > 0) {
        ++bits;
        range >>= 1;
    }
    return bits;
}

} // namespace

// --- BitWriter ---------------------------------------------------------

BitWriter::BitWriter(std::uint8_t* buffer, std::int32_t capacity)
    : start_(buffer), capacity_(capacity < 0 ? 0 : capacity)
{}

void BitWriter::reserve_bits(std::int64_t bits) const
{
    // Rounds the field's end up to a whole byte: at byte 3, bit 5, a 12-bit field ends at 3 + (5 +
    // 12 + 7) / 8 = 6, so a capacity of 6 is just enough.
    const std::int64_t end_byte = offset_ + (bit_ + bits + 7) / 8;
    if (end_byte > capacity_)
        throw std::length_error("Bit writer: " + std::to_string(capacity_) + "-byte buffer is full");
}

void BitWriter::write_bits(std::int32_t value, std::int32_t n)
{
    if (n <= 0)
        return;
    check_width(n);
    reserve_bits(n);
    // Byte j of the field is byte j of the sign-extended value shifted to
    // the bit offset: each byte the field starts takes the value's next
    // eight bits whole (the provisional bits above the field's end come from
    // the arithmetic shift), and the first byte keeps its bits below the
    // offset.
    const std::uint64_t shifted = static_cast<std::uint64_t>(static_cast<std::int64_t>(value)) << bit_;
    // At most 7 + 32 = 39 bits are in play, hence five bytes and a 64-bit shift. At bit 5 a 12-bit
    // field touches 3 bytes and leaves the cursor two bytes on, at bit 1.
    const std::int32_t touched = (bit_ + n + 7) / 8;
    std::uint8_t* at = start_ + offset_;
    // Must be read before the loop, which overwrites the first byte whole.
    const std::uint8_t kept = static_cast<std::uint8_t>(at[0] & ((1u << bit_) - 1u));
    for (std::int32_t j = 0; j < touched; ++j)
        at[j] = static_cast<std::uint8_t>(shifted >> (8 * j));
    at[0] = static_cast<std::uint8_t>((at[0] & ~((1u << bit_) - 1u)) | kept);
    const std::int32_t end = bit_ + n;
    offset_ += end / 8;
    bit_ = end % 8;
}

// The skipped bits keep what the last write_bits left there, the value's bits above its field.
void BitWriter::align()
{
    if (bit_ != 0) {
        ++offset_;
        bit_ = 0;
    }
}

void BitWriter::write_raw(const void* bytes, std::int32_t count)
{
    if (count <= 0) {
        align();
        return;
    }
    // Works out the aligned start without moving, so that a refused write leaves the cursor
    // unchanged too.
    const std::int64_t at = offset_ + (bit_ != 0 ? 1 : 0);
    if (at + count > capacity_)
        throw std::length_error("Bit writer: " + std::to_string(capacity_) + "-byte buffer is full");
    align();
    std::memcpy(start_ + offset_, bytes, static_cast<std::size_t>(count));
    offset_ += count;
}

void BitWriter::write_u16_aligned(std::uint16_t value)
{
    // Split by shifts, so the low byte comes first on any host: 0x1234 is stored as 34 12.
    const std::uint8_t bytes[2] = {static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(value >> 8)};
    write_raw(bytes, 2);
}

// --- BitReader ---------------------------------------------------------

BitReader::BitReader(const std::uint8_t* data, std::int32_t size) : start_(data), size_(size < 0 ? 0 : size)
{}

std::uint32_t BitReader::read_bits(std::int32_t n)
{
    if (n <= 0)
        return 0;
    check_width(n);
    // The same sum as in write_bits. When all touched bytes are there, they are gathered into one
    // 64-bit word, and the field is shifted down and masked out of it.
    const std::int32_t touched = (bit_ + n + 7) / 8;
    if (touched <= size_ - offset_) {
        std::uint64_t bytes = 0;
        for (std::int32_t j = 0; j < touched; ++j)
            bytes |= static_cast<std::uint64_t>(start_[offset_ + j]) << (8 * j);
        const std::int32_t end = bit_ + n;
        // The 1 is 64 bits wide because n may be 32.
        const std::uint64_t result = (bytes >> bit_) & ((std::uint64_t{1} << n) - 1u);
        offset_ += end / 8;
        bit_ = end % 8;
        return static_cast<std::uint32_t>(result);
    }
    // Near the end: bit by byte, so that a read that runs out has consumed
    // the bits it took.
    std::uint64_t result = 0;
    // Reached only when the field needs more bytes than remain, so the loop ends in UnpackError
    // with the cursor at the end of the data.
    std::int32_t got = 0;
    while (got < n) {
        if (offset_ >= size_)
            throw UnpackError();
        // Takes no more than the current byte still holds: from bit 5, a 12-bit field would go in
        // pieces of 3, 8 and 1.
        const std::int32_t take = std::min(n - got, 8 - bit_);
        const std::uint32_t bits =
            (static_cast<std::uint32_t>(start_[offset_]) >> bit_) & ((1u << take) - 1u);
        result |= static_cast<std::uint64_t>(bits) << got;
        got += take;
        bit_ += take;
        if (bit_ > 7) {
            ++offset_;
            bit_ = 0;
        }
    }
    return static_cast<std::uint32_t>(result);
}

void BitReader::align()
{
    if (bit_ != 0) {
        ++offset_;
        bit_ = 0;
    }
}

void BitReader::read_raw(void* bytes, std::int32_t count)
{
    // Comes before the size check, so a count of 0 still aligns, and a read that fails leaves the
    // cursor on the boundary.
    align();
    if (count <= 0)
        return;
    if (count > size_ - offset_)
        throw UnpackError();
    std::memcpy(bytes, start_ + offset_, static_cast<std::size_t>(count));
    offset_ += count;
}

Vector3 BitReader::read_vector3_raw()
{
    Vector3 v;
    float f[3];
    read_raw(f, 12);
    v.x = f[0];
    v.y = f[1];
    v.z = f[2];
    return v;
}

GQuat BitReader::read_quaternion_raw()
{
    // Read through an array, so that the stream order x, y, z, w does not rest on how GQuat lays
    // out its members.
    float f[4];
    read_raw(f, 16);
    GQuat q;
    q.x = f[0];
    q.y = f[1];
    q.z = f[2];
    q.w = f[3];
    return q;
}

float BitReader::read_raw_float()
{
    float f;
    read_raw(&f, 4);
    return f;
}

std::uint8_t BitReader::read_u8_aligned()
{
    std::uint8_t b;
    read_raw(&b, 1);
    return b;
}

std::uint16_t BitReader::read_u16_aligned()
{
    std::uint8_t b[2];
    read_raw(b, 2);
    return static_cast<std::uint16_t>(b[0] | (b[1] << 8));
}

// --- IntQuantizer --------------------------------------------------------

IntQuantizer::IntQuantizer(std::int32_t min, std::int32_t max)
    : min_(min), max_(max), bits_(bit_length(static_cast<std::int64_t>(max) - min))
{}

void IntQuantizer::write(BitWriter& writer, std::int32_t v) const
{
    // Clamped in 64 bits, since v - min can exceed the 32-bit range. For -10..10 (5 bits), 25 is
    // clamped to 10 and written as 20.
    std::int64_t clamped = v;
    if (clamped > max_)
        clamped = max_;
    if (clamped < min_)
        clamped = min_;
    writer.write_bits(static_cast<std::int32_t>(static_cast<std::uint32_t>(clamped - min_)), bits_);
}

std::int32_t IntQuantizer::read(BitReader& reader) const
{
    // With -10..10, a stored 20 gives 10 again, while a stored 31 gives 21.
    const std::int64_t value = static_cast<std::int64_t>(reader.read_bits(bits_)) + min_;
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(static_cast<std::uint64_t>(value)));
}

// --- FloatQuantizer ------------------------------------------------------

FloatQuantizer::FloatQuantizer(float min, float max, float step) : min_(min), max_(max), step_(step)
{
    // The 0.5 rounds to the nearest whole number of steps: 0..1 by 0.25 gives 4.5, cut to 4, so
    // the indices 0..4 take 3 bits.
    const double count =
        (static_cast<double>(max) - static_cast<double>(min)) / static_cast<double>(step) + 0.5;
    index_ = IntQuantizer(0, plat::float_to_int32(count));
}

FloatQuantizer FloatQuantizer::from_bits(float min, float max, std::int32_t n)
{
    // 31 is the limit because the count 2^31 - 1 is the largest that fits the signed index.
    if (n < 1 || n > 31)
        throw std::invalid_argument("A float field takes 1 to 31 bits, not " + std::to_string(n));
    FloatQuantizer q;
    const std::int32_t count = static_cast<std::int32_t>((std::uint32_t{1} << n) - 1u);
    q.min_ = min;
    q.max_ = max;
    // Sets the fields directly instead of deriving the count from the step, whose rounding to
    // float could change the count and with it the width.
    q.step_ = static_cast<float>((static_cast<double>(max) - static_cast<double>(min)) / count);
    q.index_ = IntQuantizer(0, count);
    return q;
}

std::int32_t FloatQuantizer::index_of(float v) const
{
    if (v > max_)
        v = max_;
    else if (v < min_)
        v = min_;
    // With min 0 and step 0.25, 0.6 gives 2.4 + 0.5 = 2.9, so index 2, which reads back as 0.5.
    const double scaled =
        (static_cast<double>(v) - static_cast<double>(min_)) / static_cast<double>(step_) + 0.5;
    std::int32_t i = plat::float_to_int32(scaled); // a NaN gives INT32_MIN
    if (i < 0)
        i = 0;
    // A step that from_bits rounded down can put a value near max past the last index of a wide
    // field.
    if (i > count())
        i = count();
    return i;
}

void FloatQuantizer::write(BitWriter& writer, float v) const
{
    index_.write(writer, index_of(v));
}

void FloatQuantizer::write_vector3(BitWriter& writer, const Vector3& v) const
{
    write(writer, v.x);
    write(writer, v.y);
    write(writer, v.z);
}

float FloatQuantizer::read(BitReader& reader) const
{
    const std::uint32_t i = reader.read_bits(index_.bits());
    return static_cast<float>(static_cast<double>(min_) +
                              static_cast<double>(i) * static_cast<double>(step_));
}

Vector3 FloatQuantizer::read_vector3(BitReader& reader) const
{
    Vector3 v;
    v.x = read(reader);
    v.y = read(reader);
    v.z = read(reader);
    return v;
}

// --- RotationQuantizer ---------------------------------------------------

RotationQuantizer::RotationQuantizer(std::int32_t total_bits)
{
    if (total_bits < 5)
        throw std::invalid_argument("A rotation field takes at least 5 bits, not " +
                                    std::to_string(total_bits));
    // Just above 1/sqrt(2), the largest magnitude a component other than the
    // largest one of a unit quaternion can have.
    const float bound = std::bit_cast<float>(std::uint32_t{0x3F3851EC});
    // The same bits as bound with the sign bit set, so the range is exactly symmetric.
    const float low = std::bit_cast<float>(std::uint32_t{0xBF3851EC});
    // The division rounds down: 26 bits give 8 a component, and 30 give 9, of which bits() reports
    // 29. The cap at 31 keeps within what from_bits accepts.
    component_ = FloatQuantizer::from_bits(low, bound, std::min((total_bits - 2) / 3, 31));
}

void RotationQuantizer::write(BitWriter& writer, const GQuat& q) const
{
    const float c[4] = {q.x, q.y, q.z, q.w};
    std::int32_t largest = 0;
    double best = static_cast<double>(c[0]) * c[0];
    for (std::int32_t i = 1; i < 4; ++i) {
        const double square = static_cast<double>(c[i]) * c[i];
        // Strictly greater, so among equal magnitudes the first one is chosen.
        if (square > best) {
            best = square;
            largest = i;
        }
    }
    // q and -q are the same rotation. Negating all components when the largest is negative makes
    // it non-negative, so its sign need not be stored.
    const bool negate = c[largest] < 0.0f;
    largest_.write(writer, largest);
    for (std::int32_t i = 0; i < 4; ++i)
        if (i != largest)
            component_.write(writer, negate ? -c[i] : c[i]);
}

GQuat RotationQuantizer::read(BitReader& reader) const
{
    const std::uint32_t largest = reader.read_bits(2);
    float others[3];
    for (float& value : others)
        value = component_.read(reader);
    double r = 1.0;
    for (float value : others)
        r -= static_cast<double>(value) * value;
    if (r > 1.0)
        r = 1.0;
    // Rounding or odd data can make the squares exceed 1: three components of 0.72 sum to about
    // 1.555. Without this the square root would be NaN.
    if (r < 0.0)
        r = 0.0;
    float c[4];
    std::int32_t next = 0;
    // Fills the other slots in index order, the order write used.
    for (std::uint32_t i = 0; i < 4; ++i)
        c[i] = i == largest ? static_cast<float>(std::sqrt(r)) : others[next++];
    GQuat q;
    q.x = c[0];
    q.y = c[1];
    q.z = c[2];
    q.w = c[3];
    return q;
}

} // namespace tvx
