// Buffers of both graphics layers: what is written through locks is what a
// read-only lock gives back, whatever the lock flags, and bad locks are
// refused without touching anything.

#include "platform/d3d9/layer.h"
#include "platform/d3d9/layer_resources.h"
#include "platform/d3d9/recording_layer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <numeric>
#include <vector>

namespace {

namespace pd = plat::d3d9;

// A device of either layer and its buffers.
class LayerFixture
{
  protected:
    // Skips and fatal assertions return only from this function, so SetUp must do nothing after
    // calling it. Since it runs within SetUp, googletest then leaves out the test body but still
    // calls TearDown.
    void start(bool gl)
    {
        direct3d = gl ? pd::create_gl_direct3d() : pd::create_recording_direct3d(pd::make_recording_journal());
        if (!direct3d)
            GTEST_SKIP() << "no OpenGL 3.3 context";
        pd::PresentParameters parameters;
        parameters.back_buffer_width = 8;
        parameters.back_buffer_height = 8;
        ASSERT_EQ(direct3d->create_device(0, pd::device_type_hal, nullptr, pd::create_hardware_vertex_processing,
                                          parameters, &device),
                  pd::ok);
        // A plain pointer obtained from the device, which is not released here and must not be
        // used after stop.
        resources = device->resources();
        ASSERT_NE(resources, nullptr);
    }
    // The device goes before the Direct3D object that created it. After a skipped start both
    // pointers are empty and the resets do nothing. Buffers and textures are locals of the test
    // bodies, so they are destroyed before this runs.
    void stop()
    {
        device.reset();
        direct3d.reset();
    }

    // Locks the whole buffer, as a size of 0 means everything from the offset to the end. If the
    // lock fails, the failure is recorded and zeros are returned, so the caller's comparison still
    // runs without touching a null pointer.
    std::vector<std::uint8_t> read(pd::Buffer& buffer)
    {
        void* data = nullptr;
        EXPECT_EQ(buffer.lock(0, 0, pd::lock_read_only, &data), pd::ok);
        std::vector<std::uint8_t> bytes(buffer.desc().size);
        if (data)
            std::memcpy(bytes.data(), data, bytes.size());
        EXPECT_EQ(buffer.unlock(), pd::ok);
        return bytes;
    }

    // Copies bytes in through one lock of just that range. The bytes must not be empty, because a
    // lock of size 0 would cover the rest of the buffer. A failed assertion leaves only this
    // helper; the caller carries on and its read shows the difference.
    void write(pd::Buffer& buffer, std::uint32_t offset, const std::vector<std::uint8_t>& bytes, std::uint32_t flags)
    {
        void* data = nullptr;
        ASSERT_EQ(buffer.lock(offset, std::uint32_t(bytes.size()), flags, &data), pd::ok);
        std::memcpy(data, bytes.data(), bytes.size());
        ASSERT_EQ(buffer.unlock(), pd::ok);
    }

    // Declared before the device so that, even without stop, members destroyed in reverse order
    // would release the device first.
    std::unique_ptr<pd::Direct3D> direct3d;
    std::unique_ptr<pd::GraphicsDevice> device;
    pd::ResourceDevice* resources = nullptr;
};

// The parameter picks the layer: false for the recording one, true for OpenGL. Each TEST_P body
// therefore runs against both and states behaviour they must share.
class LayerResourcesTest : public ::testing::TestWithParam<bool>, protected LayerFixture
{
  protected:
    void SetUp() override { start(GetParam()); }
    void TearDown() override { stop(); }
};

// What shaders see of textures, on the OpenGL layer (the recording one
// does not draw).
class GlSamplingTest : public ::testing::Test, protected LayerFixture
{
  protected:
    // Without an OpenGL context these tests are skipped, not failed.
    void SetUp() override { start(true); }
    void TearDown() override { stop(); }
};

TEST_P(LayerResourcesTest, LockedBytesReachTheBuffer)
{
    for (pd::Pool pool : {pd::Pool::managed, pd::Pool::default_pool, pd::Pool::system_memory}) {
        std::unique_ptr<pd::Buffer> buffer;
        ASSERT_EQ(resources->create_vertex_buffer(64, 0, 0, pool, &buffer), pd::ok);
        EXPECT_EQ(buffer->desc().size, 64u);
        EXPECT_EQ(buffer->desc().pool, pool);
        std::vector<std::uint8_t> all(64);
        // Values 1 to 64 make every byte different and non-zero, so shifted, missing or cleared
        // bytes all show up.
        std::iota(all.begin(), all.end(), std::uint8_t(1));
        write(*buffer, 0, all, 0);
        EXPECT_EQ(read(*buffer), all);
        // No-overwrite keeps the bytes outside the range.
        std::vector<std::uint8_t> part(8, 0xAB);
        // Only bytes 16 to 23 become 0xAB; the other 56 must keep their values from the first
        // write.
        write(*buffer, 16, part, pd::lock_no_overwrite);
        std::vector<std::uint8_t> expected = all;
        std::fill(expected.begin() + 16, expected.begin() + 24, 0xAB);
        EXPECT_EQ(read(*buffer), expected);
        // Discard may drop the rest, but the range written is there.
        write(*buffer, 32, part, pd::lock_discard);
        // Only bytes 32 to 39 are compared, since the contents of the rest are not promised after
        // a discard.
        std::vector<std::uint8_t> after = read(*buffer);
        EXPECT_TRUE(std::equal(part.begin(), part.end(), after.begin() + 32));
    }
}

TEST_P(LayerResourcesTest, BadLocksAndCreationsAreRefused)
{
    std::unique_ptr<pd::Buffer> buffer;
    // A buffer of no bytes is refused, and the output pointer stays empty.
    EXPECT_EQ(resources->create_vertex_buffer(0, 0, 0, pd::Pool::managed, &buffer), pd::error_invalid_call);
    EXPECT_FALSE(buffer);
    // An index buffer needs an index format; a colour format is refused.
    EXPECT_EQ(resources->create_index_buffer(16, 0, pd::Format::a8r8g8b8, pd::Pool::managed, &buffer),
              pd::error_invalid_call);
    ASSERT_EQ(resources->create_index_buffer(16, pd::usage_dynamic | pd::usage_write_only, pd::format_index16,
                                             pd::Pool::default_pool, &buffer),
              pd::ok);
    EXPECT_EQ(buffer->desc().format, pd::format_index16);
    // A marker that is never dereferenced: if it is unchanged after the refused locks, they did
    // not write to the output pointer.
    void* data = reinterpret_cast<void*>(0x1);
    // The buffer has 16 bytes: 8 + 9 ends one past it and offset 17 starts beyond it.
    EXPECT_EQ(buffer->lock(8, 9, 0, &data), pd::error_invalid_call);
    EXPECT_EQ(buffer->lock(17, 0, 0, &data), pd::error_invalid_call);
    // In 32 bits 0xFFFFFFF0 + 0x20 wraps round to 0x10, which is exactly the buffer's size, so a
    // range check that adds the two without care would let this lock through.
    EXPECT_EQ(buffer->lock(0xFFFFFFF0u, 0x20, 0, &data), pd::error_invalid_call);
    EXPECT_EQ(data, reinterpret_cast<void*>(0x1));
    EXPECT_EQ(buffer->lock(0, 0, 0, nullptr), pd::error_invalid_call);
    // None of the refused locks above may leave the buffer locked, so there is nothing to unlock.
    EXPECT_EQ(buffer->unlock(), pd::error_invalid_call);
    // Size 0 from offset 8 covers the remaining 8 bytes, 8 to 15, which the memset below fills.
    ASSERT_EQ(buffer->lock(8, 0, pd::lock_discard, &data), pd::ok);
    void* second = nullptr;
    // One lock at a time: bytes 0 to 3 do not overlap the locked range, yet the second lock is
    // refused.
    EXPECT_EQ(buffer->lock(0, 4, 0, &second), pd::error_invalid_call);
    std::memset(data, 0x5A, 8);
    EXPECT_EQ(buffer->unlock(), pd::ok);
    // The buffer was created write-only, but both layers still let a read-only lock see its
    // contents. Byte 15 is the last one the lock covered.
    std::vector<std::uint8_t> bytes = read(*buffer);
    EXPECT_EQ(bytes[15], 0x5A);
    // A buffer still locked when it goes is released cleanly.
    ASSERT_EQ(buffer->lock(0, 0, 0, &data), pd::ok);
    buffer.reset();
}

// Bytes a level of the format may hold: any pattern for integer formats,
// finite values for float ones, no -128 for signed normalised ones (GL reads
// it back as -127, the same -1.0).
std::vector<std::uint8_t> pattern(pd::Format format, std::size_t bytes, std::uint32_t seed)
{
    std::vector<std::uint8_t> out(bytes);
    // The format is told apart by its number: 114 and 116 are filled with 32-bit floats, 113 with
    // 16-bit halves, and everything else byte by byte, with 60 as the signed case.
    const std::uint32_t number = static_cast<std::uint32_t>(format);
    if (number == 114 || number == 116) {
        for (std::size_t i = 0; i + 4 <= bytes; i += 4) {
            // The conversion to int comes before the subtraction, since an unsigned remainder
            // would wrap below zero. Values run from -7.5 to 7.5 in steps of 0.375, all exact in a
            // float, so they can be compared bit for bit.
            float value = float(int((i / 4 + seed) % 41) - 20) * 0.375f;
            std::memcpy(&out[i], &value, 4);
        }
    } else if (number == 113) {
        for (std::size_t i = 0; i + 2 <= bytes; i += 2) {
            // Halves with exponents 1..29: never infinity, NaN or subnormal.
            std::uint16_t half = std::uint16_t(((i / 2 + seed) % 29 + 1) << 10 | ((i * 37 + seed) & 0x3FF));
            // Every third half is made negative, as i moves in steps of 2.
            if (i % 6 == 0)
                half |= 0x8000;
            std::memcpy(&out[i], &half, 2);
        }
    } else {
        for (std::size_t i = 0; i < bytes; ++i) {
            // i * 13 alone repeats every 256 bytes; adding i >> 8 shifts each such run, so a block
            // of data copied to the wrong place is noticed. The seed sets faces and levels apart.
            out[i] = std::uint8_t(i * 13 + seed * 29 + (i >> 8));
            if (number == 60 && out[i] == 0x80)
                out[i] = 0x81;
        }
    }
    return out;
}

// A format with the name shown in the trace when one of its checks fails.
struct FormatCase
{
    pd::Format format;
    const char* name;
};

const FormatCase texture_formats[] = {
    {pd::Format::a8r8g8b8, "A8R8G8B8"},       {pd::Format::x8r8g8b8, "X8R8G8B8"},
    {pd::format_r8g8b8, "R8G8B8"},            {pd::Format::r5g6b5, "R5G6B5"},
    {pd::format_x1r5g5b5, "X1R5G5B5"},        {pd::format_a1r5g5b5, "A1R5G5B5"},
    {pd::format_a4r4g4b4, "A4R4G4B4"},        {pd::format_a8, "A8"},
    {pd::format_l8, "L8"},                    {pd::format_a8l8, "A8L8"},
    {pd::format_v8u8, "V8U8"},                {pd::format_r32f, "R32F"},
    {pd::format_a16b16g16r16f, "A16B16G16R16F"}, {pd::format_a32b32g32r32f, "A32B32G32R32F"},
    {pd::four_cc('D', 'X', 'T', '1'), "DXT1"}, {pd::four_cc('D', 'X', 'T', '2'), "DXT2"},
    {pd::four_cc('D', 'X', 'T', '3'), "DXT3"}, {pd::four_cc('D', 'X', 'T', '4'), "DXT4"},
    {pd::four_cc('D', 'X', 'T', '5'), "DXT5"},
};

// Writes every face and level of each format through locks, then reads them all back in two ways:
// through read_texture and through a read-only lock. The expected bytes are not kept but made
// again by pattern from the same format, size and seed.
TEST_P(LayerResourcesTest, EveryFormatKeepsItsPixelsThroughEveryLevel)
{
    for (const FormatCase& c : texture_formats) {
        SCOPED_TRACE(c.name);
        const bool blocks = pd::texture_layout(c.format).blocks;
        // Odd sizes where the format allows them; blocks need whole ones.
        const std::uint32_t width = blocks ? 16 : 13, height = blocks ? 8 : 6;
        // A cube has only an edge length, so it uses width for both sides and height plays no
        // part.
        for (bool cube : {false, true}) {
            std::unique_ptr<pd::LayerTexture> texture;
            // A level count of 0 asks for the full chain. For the 13 x 6 texture that is 13 x 6, 6
            // x 3, 3 x 1 and 1 x 1, so 4 levels.
            const pd::Result made = cube ? resources->create_cube_texture(width, 0, 0, c.format, pd::Pool::managed,
                                                                          &texture)
                                         : resources->create_texture(width, height, 0, 0, c.format,
                                                                     pd::Pool::managed, &texture);
            ASSERT_EQ(made, pd::ok);
            const pd::TextureDesc desc = texture->desc();
            const std::uint32_t level_count = desc.levels;
            EXPECT_EQ(level_count, pd::full_level_count(width, cube ? width : height));
            const std::uint32_t faces = cube ? 6 : 1;
            for (std::uint32_t face = 0; face < faces; ++face)
                for (std::uint32_t level = 0; level < level_count; ++level) {
                    pd::LockedRect locked;
                    ASSERT_EQ(texture->lock_rect(face, level, &locked, 0), pd::ok);
                    const std::uint32_t w = pd::level_extent(desc.width, level);
                    const std::uint32_t h = pd::level_extent(desc.height, level);
                    // Rows are counted in level_rows and not in pixels, because a row of a block
                    // format covers four pixel rows. The pitch must match level_pitch, since the
                    // read loop below sizes its expected data with it.
                    EXPECT_EQ(std::uint32_t(locked.pitch), pd::level_pitch(c.format, w));
                    // The seed face * 16 + level differs for every image as long as there are
                    // fewer than 16 levels; the largest chain here, from 16, has 5.
                    const auto bytes = pattern(c.format, std::size_t(locked.pitch) * pd::level_rows(c.format, h),
                                               face * 16 + level);
                    std::memcpy(locked.bits, bytes.data(), bytes.size());
                    ASSERT_EQ(texture->unlock_rect(face, level), pd::ok);
                }
            // Reading starts only after every image is written, so a write that spilled into
            // another face or level is caught as well.
            for (std::uint32_t face = 0; face < faces; ++face)
                for (std::uint32_t level = 0; level < level_count; ++level) {
                    std::vector<std::uint8_t> stored;
                    ASSERT_EQ(resources->read_texture(*texture, face, level, &stored), pd::ok);
                    const std::uint32_t w = pd::level_extent(desc.width, level);
                    const std::uint32_t h = pd::level_extent(desc.height, level);
                    EXPECT_EQ(stored, pattern(c.format, std::size_t(pd::level_pitch(c.format, w)) *
                                                            pd::level_rows(c.format, h),
                                              face * 16 + level))
                        << "face " << face << " level " << level;
                    // A read-only lock shows the same pixels.
                    pd::LockedRect locked;
                    ASSERT_EQ(texture->lock_rect(face, level, &locked, pd::lock_read_only), pd::ok);
                    EXPECT_EQ(std::memcmp(locked.bits, stored.data(), stored.size()), 0);
                    ASSERT_EQ(texture->unlock_rect(face, level), pd::ok);
                }
        }
    }
}

TEST_P(LayerResourcesTest, SystemMemoryTexturesUpdateCardTextures)
{
    std::unique_ptr<pd::LayerTexture> staging, card;
    // Two levels, 8 x 4 and 4 x 2; the shift 4 >> level below gives their row counts.
    ASSERT_EQ(resources->create_texture(8, 4, 2, 0, pd::Format::a8r8g8b8, pd::Pool::system_memory, &staging),
              pd::ok);
    ASSERT_EQ(resources->create_texture(8, 4, 2, 0, pd::Format::a8r8g8b8, pd::Pool::default_pool, &card), pd::ok);
    for (std::uint32_t level = 0; level < 2; ++level) {
        pd::LockedRect locked;
        ASSERT_EQ(staging->lock_rect(0, level, &locked, 0), pd::ok);
        const auto bytes = pattern(pd::Format::a8r8g8b8, std::size_t(locked.pitch) * (4 >> level), level);
        std::memcpy(locked.bits, bytes.data(), bytes.size());
        ASSERT_EQ(staging->unlock_rect(0, level), pd::ok);
    }
    // One call carries all levels over; the check reads the second one, which a copy of the top
    // level alone would miss.
    ASSERT_EQ(resources->update_texture(*staging, *card), pd::ok);
    std::vector<std::uint8_t> stored;
    ASSERT_EQ(resources->read_texture(*card, 0, 1, &stored), pd::ok);
    // Level 1 is 4 texels of 4 bytes by 2 rows, 32 bytes, made with seed 1 as in the loop above.
    EXPECT_EQ(stored, pattern(pd::Format::a8r8g8b8, 4 * 4 * 2, 1));
    // Only system-memory sources of the same shape are taken.
    EXPECT_EQ(resources->update_texture(*card, *staging), pd::error_invalid_call);
    std::unique_ptr<pd::LayerTexture> other;
    // Same width, format and level count as the staging texture, but 8 rows high where that has 4.
    ASSERT_EQ(resources->create_texture(8, 8, 2, 0, pd::Format::a8r8g8b8, pd::Pool::managed, &other), pd::ok);
    EXPECT_EQ(resources->update_texture(*staging, *other), pd::error_invalid_call);
}

// A colour fill leaves a level as a write of that colour in every texel
// does, render targets and system-memory textures alike; other formats,
// faces and levels are refused.
TEST_P(LayerResourcesTest, AColourFillEqualsAWriteOfTheColour)
{
    // One kind of texture to fill; the pool goes with the usage, as render targets are accepted
    // only in the default pool.
    struct FillCase
    {
        const char* name;
        std::uint32_t usage;
        pd::Format format;
        pd::Pool pool;
    };
    const FillCase cases[] = {
        {"render target", pd::usage_render_target, pd::Format::a8r8g8b8, pd::Pool::default_pool},
        {"X8R8G8B8 render target", pd::usage_render_target, pd::Format::x8r8g8b8, pd::Pool::default_pool},
        {"managed texture", 0, pd::Format::a8r8g8b8, pd::Pool::managed},
        {"system memory", 0, pd::Format::a8r8g8b8, pd::Pool::system_memory},
    };
    for (const FillCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<pd::LayerTexture> filled, written;
        // Two textures of the same kind, one filled and one written, are read back and compared
        // whole. For X8R8G8B8 this includes the byte that carries no colour.
        ASSERT_EQ(resources->create_texture(6, 3, 1, c.usage, c.format, c.pool, &filled), pd::ok);
        ASSERT_EQ(resources->create_texture(6, 3, 1, c.usage, c.format, c.pool, &written), pd::ok);
        const std::uint32_t argb = 0xC0306090u;
        std::vector<std::uint8_t> colour(6 * 3 * 4);
        // On a little-endian machine the colour lies in memory as 90 60 30 C0: blue, green, red,
        // alpha, the byte order of A8R8G8B8.
        for (std::size_t at = 0; at < colour.size(); at += 4)
            std::memcpy(&colour[at], &argb, 4);
        ASSERT_EQ(resources->write_texture(*written, 0, 0, colour.data()), pd::ok);
        // A first fill with another colour makes sure the second one replaces contents and does
        // not merely match what was there.
        ASSERT_EQ(resources->fill_texture(*filled, 0, 0, 0x11111111u), pd::ok);
        ASSERT_EQ(resources->fill_texture(*filled, 0, 0, argb), pd::ok);
        std::vector<std::uint8_t> a, b;
        ASSERT_EQ(resources->read_texture(*filled, 0, 0, &a), pd::ok);
        ASSERT_EQ(resources->read_texture(*written, 0, 0, &b), pd::ok);
        EXPECT_EQ(a, b);
        // The texture has one level and, not being a cube, one face, so level 1 and face 1 are
        // both just out of range.
        EXPECT_EQ(resources->fill_texture(*filled, 0, 1, argb), pd::error_invalid_call);
        EXPECT_EQ(resources->fill_texture(*filled, 1, 0, argb), pd::error_invalid_call);
    }
    std::unique_ptr<pd::LayerTexture> luminance;
    ASSERT_EQ(resources->create_texture(4, 4, 1, 0, pd::format_l8, pd::Pool::managed, &luminance), pd::ok);
    // A four-byte colour is not accepted for a one-byte luminance format.
    EXPECT_EQ(resources->fill_texture(*luminance, 0, 0, 0xFFFFFFFFu), pd::error_invalid_call);
}

TEST_P(LayerResourcesTest, BadTexturesAndLocksAreRefused)
{
    std::unique_ptr<pd::LayerTexture> texture;
    EXPECT_EQ(resources->create_texture(0, 4, 1, 0, pd::Format::a8r8g8b8, pd::Pool::managed, &texture),
              pd::error_invalid_call);
    // A 4 x 4 texture has at most three levels, 4, 2 and 1, so a request for four is refused.
    EXPECT_EQ(resources->create_texture(4, 4, 4, 0, pd::Format::a8r8g8b8, pd::Pool::managed, &texture),
              pd::error_invalid_call);
    // 1 << 20 is 1048576 texels, beyond the width the layers accept.
    EXPECT_EQ(resources->create_texture(1u << 20, 4, 1, 0, pd::Format::a8r8g8b8, pd::Pool::managed, &texture),
              pd::error_invalid_call);
    // A depth format cannot be used for a texture made here.
    EXPECT_EQ(resources->create_texture(4, 4, 1, 0, pd::Format::d24s8, pd::Pool::managed, &texture),
              pd::error_invalid_call);
    // A render target in the managed pool is refused; the same call with the default pool succeeds
    // below.
    EXPECT_EQ(resources->create_texture(4, 4, 1, pd::usage_render_target, pd::Format::a8r8g8b8, pd::Pool::managed,
                                        &texture),
              pd::error_invalid_call);
    // Five refused creations in a row must leave the output pointer empty.
    EXPECT_FALSE(texture);
    ASSERT_EQ(resources->create_texture(4, 4, 1, pd::usage_render_target, pd::Format::a8r8g8b8,
                                        pd::Pool::default_pool, &texture),
              pd::ok);
    pd::LockedRect locked;
    // A render target in the default pool cannot be locked, even with valid face, level and flags.
    EXPECT_EQ(texture->lock_rect(0, 0, &locked, 0), pd::error_invalid_call);
    // The new texture takes the place of the render target in the same pointer. Level count 0
    // gives levels 0 to 2, so level 3 is the first one out of range.
    ASSERT_EQ(resources->create_texture(4, 4, 0, 0, pd::format_l8, pd::Pool::managed, &texture), pd::ok);
    EXPECT_EQ(texture->lock_rect(0, 3, &locked, 0), pd::error_invalid_call);
    EXPECT_EQ(texture->lock_rect(1, 0, &locked, 0), pd::error_invalid_call);
    EXPECT_EQ(texture->lock_rect(0, 0, nullptr, 0), pd::error_invalid_call);
    // The refused locks before this must not count as locks.
    EXPECT_EQ(texture->unlock_rect(0, 0), pd::error_invalid_call);
    ASSERT_EQ(texture->lock_rect(0, 0, &locked, 0), pd::ok);
    // A level that is locked cannot be locked again until it is unlocked; the one unlock that
    // follows is enough to release it.
    EXPECT_EQ(texture->lock_rect(0, 0, &locked, 0), pd::error_invalid_call);
    EXPECT_EQ(texture->unlock_rect(0, 0), pd::ok);
    std::vector<std::uint8_t> stored;
    EXPECT_EQ(resources->read_texture(*texture, 0, 9, &stored), pd::error_invalid_call);
    EXPECT_EQ(resources->create_cube_texture(4, 1, 0, pd::format_l8, pd::Pool::managed, &texture), pd::ok);
    // The faces of a cube are numbered 0 to 5.
    EXPECT_EQ(texture->lock_rect(6, 0, &locked, 0), pd::error_invalid_call);
}

// The bytes of one texel, or of one whole 4 x 4 block for the DXT formats, in memory order, and
// the red, green, blue and alpha a shader must read from them.
struct SampleCase
{
    const char* name;
    pd::Format format;
    std::vector<std::uint8_t> texel;
    float rgba[4];
};

// Splits each word low byte first, the order in which Direct3D stores 16-bit texels, whatever the
// host's own order.
std::vector<std::uint8_t> bytes_of_words(std::initializer_list<std::uint16_t> words)
{
    std::vector<std::uint8_t> out;
    for (std::uint16_t word : words) {
        out.push_back(std::uint8_t(word));
        out.push_back(std::uint8_t(word >> 8));
    }
    return out;
}

// Copies the floats in the host's own byte order; the values of an initializer_list lie next to
// each other, so one copy takes them all.
std::vector<std::uint8_t> bytes_of_floats(std::initializer_list<float> values)
{
    std::vector<std::uint8_t> out(values.size() * 4);
    std::memcpy(out.data(), values.begin(), out.size());
    return out;
}

// A 4 x 4 block all of colour 0 (pure red); `alpha` bytes in front.
std::vector<std::uint8_t> red_block(std::vector<std::uint8_t> alpha)
{
    // 0xF800 is pure red in 5-6-5 bits and 0x001F pure blue. The two zero words are the sixteen
    // 2-bit indices, all choosing colour 0. Red comes first because the larger value in front
    // selects the opaque four-colour mode of DXT1; blue in the result would mean the indices were
    // misread.
    std::vector<std::uint8_t> colour = bytes_of_words({0xF800, 0x001F, 0, 0});
    alpha.insert(alpha.end(), colour.begin(), colour.end());
    return alpha;
}

TEST_F(GlSamplingTest, ShadersSeeDirect3DChannels)
{
    // Named after the byte they come from: in the 8-bit colour formats byte 0 is blue, byte 1
    // green and byte 2 red, so a shader sees them in reverse.
    const float third = 0x30 / 255.0f, second = 0x20 / 255.0f, first = 0x10 / 255.0f;
    // Channels a format lacks read as 1, except that A8 gives black; X8R8G8B8 ignores its 0x40. L8
    // and A8L8 repeat luminance in all three colours. V8U8 is signed: 0x7F is 127 / 127 = 1 and
    // 0x81 is -127 / 127 = -1. The halves 0x3C00, 0x3800, 0x4000 and 0x3400 are 1, 0.5, 2 and
    // 0.25, and values above 1 must not be clamped. In A1R5G5B5, 0x03E0 sets the five green bits
    // and leaves alpha 0.
    const SampleCase cases[] = {
        {"A8R8G8B8", pd::Format::a8r8g8b8, {0x10, 0x20, 0x30, 0x40}, {third, second, first, 0x40 / 255.0f}},
        {"X8R8G8B8", pd::Format::x8r8g8b8, {0x10, 0x20, 0x30, 0x40}, {third, second, first, 1}},
        {"R8G8B8", pd::format_r8g8b8, {0x10, 0x20, 0x30}, {third, second, first, 1}},
        {"R5G6B5", pd::Format::r5g6b5, bytes_of_words({0xF800}), {1, 0, 0, 1}},
        {"X1R5G5B5", pd::format_x1r5g5b5, bytes_of_words({0x7C00}), {1, 0, 0, 1}},
        {"A1R5G5B5", pd::format_a1r5g5b5, bytes_of_words({0x03E0}), {0, 1, 0, 0}},
        {"A4R4G4B4", pd::format_a4r4g4b4, bytes_of_words({0xF00F}), {0, 0, 1, 1}},
        {"A8", pd::format_a8, {0x80}, {0, 0, 0, 128 / 255.0f}},
        {"L8", pd::format_l8, {0x80}, {128 / 255.0f, 128 / 255.0f, 128 / 255.0f, 1}},
        {"A8L8", pd::format_a8l8, {0x40, 0xC0}, {0x40 / 255.0f, 0x40 / 255.0f, 0x40 / 255.0f, 0xC0 / 255.0f}},
        {"V8U8", pd::format_v8u8, {0x7F, 0x81}, {1, -1, 1, 1}},
        {"R32F", pd::format_r32f, bytes_of_floats({2.5f}), {2.5f, 1, 1, 1}},
        {"A16B16G16R16F", pd::format_a16b16g16r16f, bytes_of_words({0x3C00, 0x3800, 0x4000, 0x3400}),
         {1, 0.5f, 2, 0.25f}},
        {"A32B32G32R32F", pd::format_a32b32g32r32f, bytes_of_floats({0.1f, 0.2f, 0.3f, 0.4f}),
         {0.1f, 0.2f, 0.3f, 0.4f}},
        {"DXT1", pd::four_cc('D', 'X', 'T', '1'), red_block({}), {1, 0, 0, 1}},
        {"DXT3", pd::four_cc('D', 'X', 'T', '3'), red_block(std::vector<std::uint8_t>(8, 0xFF)), {1, 0, 0, 1}},
        {"DXT5", pd::four_cc('D', 'X', 'T', '5'), red_block({0xFF, 0, 0, 0, 0, 0, 0, 0}), {1, 0, 0, 1}},
    };
    for (const SampleCase& c : cases) {
        SCOPED_TRACE(c.name);
        const bool blocks = pd::texture_layout(c.format).blocks;
        // One whole block for the DXT formats, and 2 x 2 texels for the others, so that more than
        // one row and column is checked.
        const std::uint32_t size = blocks ? 4 : 2;
        std::unique_ptr<pd::LayerTexture> texture;
        ASSERT_EQ(resources->create_texture(size, size, 1, 0, c.format, pd::Pool::managed, &texture), pd::ok);
        pd::LockedRect locked;
        ASSERT_EQ(texture->lock_rect(0, 0, &locked, 0), pd::ok);
        auto* bits = static_cast<std::uint8_t*>(locked.bits);
        const std::uint32_t units = blocks ? 1 : size * size;
        // Units are laid end to end without looking at the pitch, which works only while rows have
        // no padding: two R8G8B8 texels must make a row of 6 bytes.
        for (std::uint32_t i = 0; i < units; ++i)
            std::memcpy(bits + i * c.texel.size(), c.texel.data(), c.texel.size());
        ASSERT_EQ(texture->unlock_rect(0, 0), pd::ok);
        std::vector<float> seen;
        ASSERT_EQ(resources->sample_texture(*texture, 0, &seen), pd::ok);
        // Four floats for each texel, in the order red, green, blue, alpha.
        ASSERT_EQ(seen.size(), std::size_t(size) * size * 4);
        // Every texel holds the same colour. The tolerance of 0.004 is just over one 8-bit step, 1
        // / 255 = 0.0039.
        for (std::size_t texel = 0; texel < seen.size() / 4; ++texel)
            for (int channel = 0; channel < 4; ++channel)
                EXPECT_NEAR(seen[texel * 4 + channel], c.rgba[channel], 0.004f) << "channel " << channel;
    }
}

// OpenGL counts rows from the bottom and Direct3D from the top, so a flip left in the sampling
// path would swap these two rows.
TEST_F(GlSamplingTest, SampledRowsRunTopFirst)
{
    std::unique_ptr<pd::LayerTexture> texture;
    ASSERT_EQ(resources->create_texture(1, 2, 1, 0, pd::format_l8, pd::Pool::managed, &texture), pd::ok);
    pd::LockedRect locked;
    ASSERT_EQ(texture->lock_rect(0, 0, &locked, 0), pd::ok);
    // One L8 texel a row makes byte 0 the top row and byte 1 the bottom one, with a pitch of 1.
    static_cast<std::uint8_t*>(locked.bits)[0] = 0;
    static_cast<std::uint8_t*>(locked.bits)[1] = 255;
    ASSERT_EQ(texture->unlock_rect(0, 0), pd::ok);
    std::vector<float> seen;
    ASSERT_EQ(resources->sample_texture(*texture, 0, &seen), pd::ok);
    // Index 0 is the red of the first texel and index 4 the red of the second, as each texel takes
    // four floats.
    EXPECT_EQ(seen[0], 0.0f);
    EXPECT_EQ(seen[4], 1.0f);
    // The device's own drawing is unaffected: its back buffer still clears.
    EXPECT_EQ(device->clear(0, nullptr, pd::clear_target, 0xFF00FF00u, 1.0f, 0), pd::ok);
    // The size and the pitch of 8 * 4 bytes match the 8 x 8 back buffer set in start.
    std::vector<std::uint8_t> pixels(8 * 8 * 4);
    ASSERT_EQ(device->read_back_buffer(pixels.data(), 8 * 4), pd::ok);
    // The clear colour 0xFF00FF00 is opaque green; in blue, green, red, alpha order its byte 1 is
    // 0xFF and byte 0 is 0.
    EXPECT_EQ(pixels[1], 0xFF);
    EXPECT_EQ(pixels[0], 0x00);
}

// The generator turns the flag into the test name's suffix, so a failure tells which layer it came
// from.
INSTANTIATE_TEST_SUITE_P(Layers, LayerResourcesTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "OpenGL" : "Recording"; });

} // namespace
