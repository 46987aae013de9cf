/*
 * Checks the bit writer and reader, and the integer, float and rotation quantizers built on them,
 * by writing into small buffers and comparing bytes or values read back. Fields fill a byte from
 * bit 0 upwards. A quantizer turns a value into an index of a fixed width, so nothing in the bytes
 * tells where a field begins, and a reader has to use the same widths in the same order as the
 * writer. Failure cases check how far the reader or writer has moved when it refuses.
 */
#include "serialization/bit_packer.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <vector>

namespace {

using tvx::BitReader;
using tvx::BitWriter;
using tvx::FloatQuantizer;
using tvx::IntQuantizer;
using tvx::RotationQuantizer;
using tvx::UnpackError;

// A bit pattern as the bits 0/1 of each value, in the order written.
std::vector<std::uint8_t> write_fields(const std::vector<std::pair<std::int32_t, std::int32_t>>& fields,
                                       std::int32_t capacity = 64)
{
    std::vector<std::uint8_t> buffer(static_cast<std::size_t>(capacity), 0);
    BitWriter writer(buffer.data(), capacity);
    for (const auto& [value, n] : fields)
        writer.write_bits(value, n);
    // A started byte counts as a whole one, so 4 bits leave a buffer of one byte.
    buffer.resize(static_cast<std::size_t>(writer.bytes_used()));
    return buffer;
}

TEST(BitPackerTest, FieldsFillBytesFromTheLeastSignificantBitWithProvisionalUpperBits)
{
    struct Case
    {
        std::vector<std::pair<std::int32_t, std::int32_t>> fields;
        std::vector<std::uint8_t> bytes;
    };
    // In the first case 5 fills bits 0 to 2 and 1 goes to bit 3, which gives 0x0D. In {0, 4},
    // {0xABC, 12} the low digit C lands in the upper half of the first byte and 0xAB fills the
    // second. A width of zero or less writes nothing.
    const Case cases[] = {
        {{{5, 3}, {1, 1}}, {0x0D}},
        // A started byte takes the value's whole low byte; later fields
        // replace the provisional bits.
        {{{0xFF, 2}}, {0xFF}},
        {{{0xFF, 2}, {0, 1}}, {0x03}},
        {{{-1, 3}, {0, 2}}, {0x07}},
        {{{0x1234, 16}}, {0x34, 0x12}},
        {{{1, 1}, {0x1FF, 9}}, {0xFF, 0x03}},
        {{{0, 4}, {0xABC, 12}}, {0xC0, 0xAB}},
        // A negative value shifts arithmetically: the provisional bits of
        // the next byte are ones.
        {{{-2, 32}}, {0xFE, 0xFF, 0xFF, 0xFF}},
        {{{3, 7}, {-1, 32}}, {0x83, 0xFF, 0xFF, 0xFF, 0xFF}},
        {{{0, 0}, {7, -3}}, {}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(write_fields(c.fields), c.bytes);
}

TEST(BitPackerTest, EveryWidthAtEveryAlignmentReadsBackItsLowBits)
{
    const std::uint32_t pattern = 0xA5C3E7B1u;
    for (std::int32_t offset = 0; offset < 8; ++offset)
        for (std::int32_t width = 1; width <= 32; ++width) {
            std::uint8_t buffer[16] = {};
            BitWriter writer(buffer, sizeof buffer);
            // Moves the start of the tested field to bit "offset"; at offset 0 it writes nothing.
            writer.write_bits(0x55, offset);
            writer.write_bits(static_cast<std::int32_t>(pattern), width);
            // A bit right behind the field shows whether the write advanced by exactly its width
            // and whether its provisional upper bits were replaced.
            writer.write_bits(1, 1);
            EXPECT_EQ(writer.bytes_used(), (offset + width + 1 + 7) / 8);
            BitReader reader(buffer, writer.bytes_used());
            EXPECT_EQ(reader.read_bits(offset), 0x55u & ((1u << offset) - 1u));
            // Shifting a 32-bit value by 32 is undefined, so the full width needs its own mask.
            const std::uint32_t mask = width == 32 ? 0xFFFFFFFFu : (1u << width) - 1u;
            EXPECT_EQ(reader.read_bits(width), pattern & mask) << "offset " << offset << " width " << width;
            EXPECT_EQ(reader.read_bits(1), 1u);
            EXPECT_EQ(reader.bytes_used(), writer.bytes_used());
        }
}

TEST(BitPackerTest, RawCopiesStartOnTheNextByteAndKeepTheStartedByte)
{
    std::uint8_t buffer[16];
    // A filler other than 0 makes it visible which bytes were written.
    std::fill(std::begin(buffer), std::end(buffer), std::uint8_t{0xEE});
    BitWriter writer(buffer, sizeof buffer);
    writer.write_bits(0, 3);
    // The started byte took the value's low 8 bits (0), so bits 3..7 are 0.
    EXPECT_EQ(buffer[0], 0x00);
    // The twelve bytes go to positions 1 to 12. Each float is stored low byte first: 1.0f is
    // 0x3F800000 and so ends in 0x80, 0x3F.
    writer.write_vector3_raw({1.0f, -2.0f, 0.5f});
    EXPECT_EQ(buffer[0], 0x00);
    const std::uint8_t expected[12] = {0x00, 0x00, 0x80, 0x3F, 0x00, 0x00,
                                       0x00, 0xC0, 0x00, 0x00, 0x00, 0x3F};
    EXPECT_TRUE(std::equal(std::begin(expected), std::end(expected), buffer + 1));
    // One bit starts byte 13, so the aligned 16-bit value skips the rest of it and takes bytes 14
    // and 15, which fills the buffer exactly.
    writer.write_bits(1, 1);
    writer.write_u16_aligned(0x1234);
    EXPECT_EQ(buffer[13], 0x01);
    EXPECT_EQ(buffer[14], 0x34);
    EXPECT_EQ(buffer[15], 0x12);
    EXPECT_EQ(writer.bytes_used(), 16);

    BitReader reader(buffer, 16);
    reader.read_bits(3);
    const tvx::Vector3 v = reader.read_vector3_raw();
    EXPECT_EQ(v.x, 1.0f);
    EXPECT_EQ(v.y, -2.0f);
    EXPECT_EQ(v.z, 0.5f);
    EXPECT_TRUE(reader.read_bool());
    EXPECT_EQ(reader.read_u16_aligned(), 0x1234);
}

TEST(BitPackerTest, ReaderRefusesBytesItDoesNotHave)
{
    // Reading zero bits needs no data, so it succeeds even on a null buffer.
    BitReader empty(nullptr, 0);
    EXPECT_EQ(empty.read_bits(0), 0u);
    EXPECT_THROW(empty.read_bits(1), UnpackError);

    // 3 bits when 2 remain: the 2 are consumed before the error.
    const std::uint8_t one = 0xFF;
    BitReader reader(&one, 1);
    reader.read_bits(6);
    EXPECT_THROW(reader.read_bits(3), UnpackError);
    EXPECT_EQ(reader.bytes_used(), 1);
    EXPECT_EQ(reader.bit_offset(), 0);

    const std::uint8_t three[3] = {1, 2, 3};
    BitReader raw(three, 3);
    // One bit starts byte 0, so a raw read begins at byte 1, where two bytes remain.
    raw.read_bits(1);
    float f;
    EXPECT_THROW(raw.read_raw(&f, 4), UnpackError);
    // The refused raw read consumed nothing, unlike the refused bit read above, so bytes 2 and 3
    // are still there and give 0x0302.
    EXPECT_EQ(raw.read_u16_aligned(), 0x0302);
    EXPECT_THROW(raw.read_u8_aligned(), UnpackError);
    // No bytes are left at this point, so the width must be checked before the remaining data for
    // this exception to appear.
    EXPECT_THROW(raw.read_bits(33), std::invalid_argument);
}

TEST(BitPackerTest, WriterRefusesToWritePastItsCapacityAndKeepsTheBuffer)
{
    // The writer is told of two bytes; the third one shows whether it goes past them.
    std::uint8_t buffer[3] = {0x11, 0x22, 0x33};
    BitWriter writer(buffer, 2);
    writer.write_bits(0x7FFF, 15);
    // 15 of 16 bits are used, so two more do not fit. The refused write takes nothing, which is
    // why the single bit below still succeeds.
    EXPECT_THROW(writer.write_bits(3, 2), std::length_error);
    EXPECT_EQ(buffer[2], 0x33);
    EXPECT_EQ(writer.bytes_used(), 2);
    writer.write_bits(1, 1);
    EXPECT_THROW(writer.write_raw_float(1.0f), std::length_error);
    EXPECT_THROW(writer.write_bits(1, 33), std::invalid_argument);
    EXPECT_EQ(buffer[2], 0x33);
}

TEST(BitPackerTest, IntQuantizerWidthsClampsAndUnclampedReads)
{
    struct Case
    {
        std::int32_t min, max, bits;
    };
    // The width is what max - min needs: -1 to 4094 spans 4095 and takes 12 bits, 0 to 2 takes 2.
    // An empty or reversed range takes none. The last range spans more than a signed 32-bit number
    // can hold.
    const Case cases[] = {{0, 127, 7}, {-1, 4094, 12}, {-1, 65534, 16},
                          {0, 3, 2},   {5, 5, 0},      {3, 1, 0},
                          {0, 1, 1},   {0, 2, 2},      {INT32_MIN, INT32_MAX, 32}};
    for (const Case& c : cases)
        EXPECT_EQ(IntQuantizer(c.min, c.max).bits(), c.bits) << c.min << ".." << c.max;

    struct Trip
    {
        IntQuantizer q;
        std::int32_t written, read;
    };
    // Values outside the range are clamped on writing, so 4095 comes back as 4094 and -7 as -1.
    // With {5, 5} no bits are written and the read gives min.
    const Trip trips[] = {
        {{-1, 4094}, -1, -1},
        {{-1, 4094}, 4095, 4094},
        {{-1, 4094}, -7, -1},
        {{5, 5}, 9, 5},
        {{INT32_MIN, INT32_MAX}, INT32_MIN, INT32_MIN},
        {{INT32_MIN, INT32_MAX}, INT32_MAX, INT32_MAX},
        {{-100, 100}, 37, 37},
    };
    for (const Trip& t : trips) {
        std::uint8_t buffer[8] = {};
        BitWriter writer(buffer, 8);
        t.q.write(writer, t.written);
        BitReader reader(buffer, 8);
        EXPECT_EQ(t.q.read(reader), t.read) << t.written;
    }
    // {-1, 4094} writes v + 1.
    EXPECT_EQ(write_fields({}), std::vector<std::uint8_t>{});
    std::uint8_t buffer[2] = {};
    BitWriter writer(buffer, 2);
    IntQuantizer(-1, 4094).write(writer, 0x0AB);
    EXPECT_EQ(buffer[0], 0xAC);
    // The field has 12 bits, so just the low half of the second byte belongs to it; the upper half
    // is provisional.
    EXPECT_EQ(buffer[1] & 0x0F, 0x00);
    // A read is not clamped: all ones of {0, 2} read back as 3.
    const std::uint8_t ones = 0xFF;
    BitReader reader(&ones, 1);
    EXPECT_EQ(IntQuantizer(0, 2).read(reader), 3);
}

TEST(BitPackerTest, FloatQuantizerCountsIndicesEndsAndNaN)
{
    struct Shape
    {
        FloatQuantizer q;
        std::int32_t count, bits;
    };
    // count is the number of steps, so indices run from 0 to count inclusive. 20000 / 10 gives
    // 2000 steps, which fit in 11 bits. from_bits works the other way: 8 bits give 2^8 - 1 = 255
    // steps.
    const Shape shapes[] = {
        {{-100000.0f, 100000.0f, 1.0f}, 200000, 18},
        {{-10000.0f, 10000.0f, 10.0f}, 2000, 11},
        {{-40.0f, 40.0f, 0.1f}, 800, 10},
        {FloatQuantizer::from_bits(-0.72f, 0.72f, 8), 255, 8},
    };
    for (const Shape& s : shapes) {
        EXPECT_EQ(s.q.count(), s.count);
        EXPECT_EQ(s.q.bits(), s.bits);
    }
    // The comparison is exact, so the expected step is computed in double and rounded to float
    // once at the end.
    EXPECT_EQ(FloatQuantizer::from_bits(-0.72f, 0.72f, 8).step(),
              static_cast<float>((static_cast<double>(0.72f) * 2.0) / 255));

    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    struct Index
    {
        FloatQuantizer q;
        float v;
        std::int32_t index;
    };
    // A half rounds up, so 0.5 gives 1 while 4.49 gives 4. Values beyond either end, infinities
    // included, take the index of that end, and NaN takes 0.
    const Index indices[] = {
        {{0.0f, 1.0f, 1.0f}, 0.5f, 1},
        {{0.0f, 10.0f, 1.0f}, -3.0f, 0},
        {{0.0f, 10.0f, 1.0f}, nan, 0},
        {{0.0f, 10.0f, 1.0f}, inf, 10},
        {{0.0f, 10.0f, 1.0f}, -inf, 0},
        {{0.0f, 10.0f, 1.0f}, 10.0f, 10},
        {{0.0f, 10.0f, 1.0f}, 4.49f, 4},
        {{-40.0f, 40.0f, 0.1f}, 0.0f, 400},
        {{-100000.0f, 100000.0f, 1.0f}, 100000.7f, 200000},
    };
    for (const Index& c : indices) {
        EXPECT_EQ(c.q.index_of(c.v), c.index) << c.v;
        std::uint8_t buffer[8] = {};
        BitWriter writer(buffer, 8);
        c.q.write(writer, c.v);
        BitReader reader(buffer, 8);
        // Reads the plain bits and not through the quantizer, so the index itself is checked and
        // not just the value it decodes to.
        EXPECT_EQ(reader.read_bits(c.q.bits()), static_cast<std::uint32_t>(c.index));
    }
    // Reading gives min + index * step.
    const FloatQuantizer velocity(-10000.0f, 10000.0f, 10.0f);
    // 4.9 lies 1000.49 steps above min and takes index 1000, which reads as 0; 5.0 lies 1000.5
    // steps above and takes 1001, which reads as 10.
    for (const auto& [written, read] : {std::pair{4.9f, 0.0f}, {5.0f, 10.0f}, {-10001.0f, -10000.0f}}) {
        std::uint8_t buffer[4] = {};
        BitWriter writer(buffer, 4);
        velocity.write(writer, written);
        BitReader reader(buffer, 4);
        EXPECT_EQ(velocity.read(reader), read) << written;
    }
}

TEST(BitPackerTest, RotationQuantizerLargestIndexNegationAndRebuild)
{
    // Two bits name the largest component and the other three share the rest: (26 - 2) / 3 = 8
    // bits each.
    const RotationQuantizer q(26);
    EXPECT_EQ(q.bits(), 26);
    EXPECT_EQ(q.component().bits(), 8);
    EXPECT_EQ(RotationQuantizer(28).bits(), 26); // left-over bits are lost
    // Two bits remain after the index, too few to give three components one bit each.
    EXPECT_THROW(RotationQuantizer(4), std::invalid_argument);
    // A field width read from a definition file that would give components
    // of 32 bits or more (2^n - 1 no longer fits the index) is held at 31.
    EXPECT_EQ(RotationQuantizer(200).component().bits(), 31);
    // 2 + 3 * 31 = 95 bits, which take the 12 bytes checked below.
    EXPECT_EQ(RotationQuantizer(200).bits(), 95);
    {
        const RotationQuantizer wide(200);
        std::uint8_t bytes[16] = {};
        BitWriter w(bytes, 16);
        // w is the largest component, so it is not stored but rebuilt from the unit length: the
        // root of 1 - 0.36 is 0.8.
        wide.write(w, tvx::GQuat{0.0f, 0.6f, 0.0f, 0.8f});
        EXPECT_EQ(w.bytes_used(), 12);
        BitReader r(bytes, 16);
        const tvx::GQuat back = wide.read(r);
        EXPECT_NEAR(back.y, 0.6f, 1e-6f);
        EXPECT_NEAR(back.w, 0.8f, 1e-6f);
    }
    // A float field has 1 to 31 bits: 0 bits would give a step of
    // (max - min) / 0, 32 bits an index count that does not fit.
    for (std::int32_t n : {0, -3, 32, 40})
        EXPECT_THROW(FloatQuantizer::from_bits(-1.0f, 1.0f, n), std::invalid_argument) << n;
    EXPECT_EQ(FloatQuantizer::from_bits(-1.0f, 1.0f, 31).bits(), 31);
    EXPECT_EQ(FloatQuantizer::from_bits(-1.0f, 1.0f, 1).bits(), 1);

    std::uint8_t buffer[8] = {};
    BitWriter writer(buffer, 8);
    q.write(writer, tvx::GQuat{0.0f, 0.0f, 0.0f, -1.0f});
    EXPECT_EQ(writer.bytes_used(), 4);
    BitReader fields(buffer, 4);
    // Index 3 is w. Its sign is not stored; the quaternion is negated instead, so w decodes as
    // positive.
    EXPECT_EQ(fields.read_bits(2), 3u);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(fields.read_bits(8), 127u);
    BitReader reader(buffer, 4);
    const tvx::GQuat back = q.read(reader);
    EXPECT_NEAR(back.x, -0.0028235f, 1e-6f);
    EXPECT_NEAR(back.y, -0.0028235f, 1e-6f);
    EXPECT_NEAR(back.z, -0.0028235f, 1e-6f);
    EXPECT_NEAR(back.w, 0.999988f, 1e-6f);

    // Equal squares keep the lower index; a zero quaternion is index 0 and
    // decodes with that component 1.
    struct Largest
    {
        tvx::GQuat q;
        std::uint32_t index;
    };
    // x and w get equal squares from this value, so the first case below is a tie between indices
    // 0 and 3.
    const float h = std::sqrt(0.5f);
    for (const Largest& c : {Largest{{h, 0.0f, 0.0f, -h}, 0}, Largest{{0.0f, 0.0f, 0.0f, 0.0f}, 0},
                             Largest{{0.1f, -0.9f, 0.2f, 0.3f}, 1}, Largest{{0.0f, 0.0f, 0.6f, 0.8f}, 3}}) {
        std::uint8_t bytes[8] = {};
        BitWriter w(bytes, 8);
        q.write(w, c.q);
        BitReader r(bytes, 8);
        EXPECT_EQ(r.read_bits(2), c.index);
        BitReader again(bytes, 8);
        const tvx::GQuat decoded = q.read(again);
        const float comps[4] = {decoded.x, decoded.y, decoded.z, decoded.w};
        // Holds for -0.9 too: the component named by the index comes back non-negative, whatever
        // sign was written.
        EXPECT_GE(comps[c.index], 0.0f);
    }
    // Round trip of a general rotation: the same rotation (or its negation)
    // within the grid.
    const tvx::GQuat turn{0.1f, -0.9f, 0.2f, 0.3f};
    // The input must have unit length, because the largest component is rebuilt on that
    // assumption. The squares add up to 0.95 here, so the components are divided by the root of
    // that.
    const float length = std::sqrt(0.01f + 0.81f + 0.04f + 0.09f);
    std::uint8_t bytes[8] = {};
    BitWriter w(bytes, 8);
    q.write(w, {turn.x / length, turn.y / length, turn.z / length, turn.w / length});
    BitReader r(bytes, 8);
    const tvx::GQuat decoded = q.read(r);
    // y is the largest and negative, so the whole quaternion comes back negated, which is the same
    // rotation. The tolerance is just above one step, 1.44 / 255 = 0.00565.
    EXPECT_NEAR(decoded.x, -turn.x / length, 0.006f);
    EXPECT_NEAR(decoded.y, -turn.y / length, 0.006f);
    EXPECT_NEAR(decoded.w, -turn.w / length, 0.006f);
}

} // namespace
