/*
 * Exercises the Direct3D 9 style device through its public interface and checks results by reading
 * surface memory back on the CPU. Small helpers create devices, textures and surface references,
 * and hand each one over in an owner that releases it at scope end. Most tests follow one path:
 * make a device, write pixels by clear, lock or copy, then lock a surface and compare values.
 * Tables of cases cover refused sizes, rectangles, formats and pools. The remaining tests cover
 * reference counts, presenting, resetting and use from two threads, where the order of release and
 * of locking matters.
 */
#include "platform/d3d9/d3d9.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

namespace d3d = plat::d3d9;

namespace {

// Releases a device object at the end of a scope.
struct Releaser
{
    void operator()(d3d::Unknown* object) const
    {
        // A unique_ptr skips its deleter for null, so this check matters only when the functor is
        // called directly.
        if (object)
            object->release();
    }
};
// Takes over the one reference the caller already has and adds none. Wrapping the same raw pointer
// twice would therefore release it twice unless add_ref was called in between.
template <typename T> using Held = std::unique_ptr<T, Releaser>;

d3d::PresentationParameters parameters(std::uint32_t width, std::uint32_t height,
                                       d3d::Format format = d3d::Format::x8r8g8b8)
{
    d3d::PresentationParameters result;
    result.back_buffer_width = width;
    result.back_buffer_height = height;
    result.back_buffer_format = format;
    return result;
}

Held<d3d::Device> make_device(std::uint32_t width, std::uint32_t height,
                              d3d::Format format = d3d::Format::x8r8g8b8)
{
    // Starts as a failure, so the check below passes only if create really writes ok.
    d3d::Result result = d3d::error_not_available;
    Held<d3d::Device> device(d3d::Device::create(parameters(width, height, format), &result));
    EXPECT_EQ(result, d3d::ok);
    EXPECT_NE(device, nullptr);
    return device;
}

// The returned owner holds a counted reference, and while it lives a reset of the device is
// refused. The check is EXPECT because gtest's ASSERT macros need a function returning void. After
// a failure the test goes on with whatever pointer it got, possibly null.
Held<d3d::Surface> back_buffer(d3d::Device& device)
{
    d3d::Surface* surface = nullptr;
    EXPECT_EQ(device.get_back_buffer(0, 0, &surface), d3d::ok);
    return Held<d3d::Surface>(surface);
}

// Passing 0 for levels asks for the whole chain down to 1x1; the default makes a single level. The
// usage is fixed at 0 here, so tests of other usages call create_texture themselves.
Held<d3d::Texture> make_texture(d3d::Device& device, std::uint32_t width, std::uint32_t height,
                                d3d::Pool pool, d3d::Format format = d3d::Format::x8r8g8b8,
                                std::uint32_t levels = 1)
{
    d3d::Texture* texture = nullptr;
    EXPECT_EQ(device.create_texture(width, height, levels, 0, format, pool, &texture), d3d::ok);
    return Held<d3d::Texture>(texture);
}

// The level reference also keeps its texture alive, so the result may outlast the caller's own
// texture reference.
Held<d3d::Surface> level(d3d::Texture& texture, std::uint32_t index)
{
    d3d::Surface* surface = nullptr;
    EXPECT_EQ(texture.get_surface_level(index, &surface), d3d::ok);
    return Held<d3d::Surface>(surface);
}

// Reads a surface's 32-bit pixel at (x, y).
std::uint32_t pixel_at(d3d::Surface& surface, int x, int y)
{
    d3d::LockedRect locked;
    // The surface must not be locked when this is called, because a second lock is refused. The
    // lock is given back before returning, so calls can follow one another freely.
    EXPECT_EQ(surface.lock_rect(&locked, nullptr, d3d::lock_read_only), d3d::ok);
    std::uint32_t value = 0;
    // Rows are found by pitch and pixels by 4 bytes: with a pitch of 16, pixel (3, 3) starts at
    // byte 3 * 16 + 3 * 4 = 60. The memcpy avoids reading the bytes through a pointer of another
    // type.
    std::memcpy(&value, static_cast<std::uint8_t*>(locked.bits) + y * locked.pitch + x * 4, 4);
    EXPECT_EQ(surface.unlock_rect(), d3d::ok);
    return value;
}

// Gives every pixel of a 32-bit surface the value (y << 16) | x.
void fill_with_coordinates(d3d::Surface& surface)
{
    d3d::SurfaceDescription description;
    // A failed ASSERT leaves only this helper. The calling test carries on with a surface that was
    // not filled.
    ASSERT_EQ(surface.get_description(&description), d3d::ok);
    d3d::LockedRect locked;
    ASSERT_EQ(surface.lock_rect(&locked, nullptr, 0), d3d::ok);
    for (std::uint32_t y = 0; y < description.height; ++y)
        for (std::uint32_t x = 0; x < description.width; ++x) {
            // Sides are at most 16384, so x stays within the low 16 bits and no two pixels share a
            // value. Pixel (2, 1) holds 0x00010002, which lets a misplaced copy be traced to its
            // source.
            const std::uint32_t value = (y << 16) | x;
            std::memcpy(static_cast<std::uint8_t*>(locked.bits) + y * locked.pitch + x * 4, &value, 4);
        }
    ASSERT_EQ(surface.unlock_rect(), d3d::ok);
}

TEST(MemoryDeviceTest, RefusesUnusableBackBuffers)
{
    struct Case
    {
        std::uint32_t width, height;
        d3d::Format format;
    };
    // 16385 is one past the largest side, and 0xFFFFFFFF would be -1 if the check were made on a
    // signed value. The last two rows have a usable size, so only their format can cause the
    // refusal.
    const Case cases[] = {
        {0, 10, d3d::Format::x8r8g8b8},
        {10, 0, d3d::Format::x8r8g8b8},
        {16385, 4, d3d::Format::x8r8g8b8},
        {4, 16385, d3d::Format::x8r8g8b8},
        {0xFFFFFFFF, 1, d3d::Format::x8r8g8b8},
        {8, 8, d3d::Format::unknown},
        {8, 8, d3d::Format::d24s8},
    };
    for (const Case& c : cases) {
        // Starts as ok so that a refusal which forgets to write its error is noticed.
        d3d::Result result = d3d::ok;
        EXPECT_EQ(d3d::Device::create(parameters(c.width, c.height, c.format), &result), nullptr)
            << c.width << "x" << c.height;
        EXPECT_EQ(result, d3d::error_invalid_call);
    }
    // The largest side is still accepted.
    Held<d3d::Device> device = make_device(16384, 1);
    Held<d3d::Surface> surface = back_buffer(*device);
    d3d::SurfaceDescription description;
    ASSERT_EQ(surface->get_description(&description), d3d::ok);
    EXPECT_EQ(description.width, 16384u);
    EXPECT_EQ(description.height, 1u);
    EXPECT_EQ(description.format, d3d::Format::x8r8g8b8);
    EXPECT_EQ(description.pool, d3d::Pool::default_pool);
    d3d::Surface* other = nullptr;
    // Only the pair (0, 0) names a buffer here; raising either argument to 1 is refused and leaves
    // the pointer null.
    EXPECT_EQ(device->get_back_buffer(0, 1, &other), d3d::error_invalid_call);
    EXPECT_EQ(device->get_back_buffer(1, 0, &other), d3d::error_invalid_call);
    EXPECT_EQ(other, nullptr);
}

TEST(MemoryDeviceTest, ClearFillsClippedRectanglesInPixelByteOrder)
{
    struct Case
    {
        const char* name;
        d3d::Format format;
        std::vector<d3d::Rect> rectangles;
        // Pixels of the 4x3 buffer expected to hold the colour.
        std::array<const char*, 3> cleared;
    };
    // Right and bottom edges are exclusive: {1, 1, 3, 2} covers x = 1 and 2 of row 1 only. {-5, 2,
    // 100, 100} is clipped to {0, 2, 4, 3}, the whole last row. Empty, reversed and outside
    // rectangles are accepted and simply fill nothing.
    const Case cases[] = {
        {"whole x8r8g8b8", d3d::Format::x8r8g8b8, {}, {"####", "####", "####"}},
        {"whole a8r8g8b8", d3d::Format::a8r8g8b8, {}, {"####", "####", "####"}},
        {"inside", d3d::Format::x8r8g8b8, {{1, 1, 3, 2}}, {"....", ".##.", "...."}},
        {"over the edges", d3d::Format::x8r8g8b8, {{-5, 2, 100, 100}}, {"....", "....", "####"}},
        {"two", d3d::Format::x8r8g8b8, {{0, 0, 1, 1}, {3, 2, 9, 9}}, {"#...", "....", "...#"}},
        {"outside and empty",
         d3d::Format::x8r8g8b8,
         {{4, 0, 8, 3}, {-3, -3, 0, 0}, {2, 2, 1, 1}, {1, 1, 1, 3}},
         {"....", "....", "...."}},
    };
    const std::uint32_t colour = 0x80C0D0E0; // A=80 R=C0 G=D0 B=E0
    for (const Case& c : cases) {
        Held<d3d::Device> device = make_device(4, 3, c.format);
        // Gives the buffer a known background first, so that pixels outside the rectangles can be
        // shown to be untouched.
        ASSERT_EQ(device->clear(0, nullptr, 1, 0x11223344, 1.0f, 0), d3d::ok);
        // A count of 0 with a null list means the whole buffer. Null is passed explicitly because
        // data() of an empty vector need not be null. The flags 2 and 4 beside 1 must not disturb
        // the colour fill.
        ASSERT_EQ(device->clear(static_cast<std::uint32_t>(c.rectangles.size()),
                                c.rectangles.empty() ? nullptr : c.rectangles.data(), 1 | 2 | 4, colour, 1.0f,
                                0),
                  d3d::ok);
        Held<d3d::Surface> surface = back_buffer(*device);
        d3d::LockedRect locked;
        ASSERT_EQ(surface->lock_rect(&locked, nullptr, d3d::lock_read_only), d3d::ok);
        // Four pixels of 4 bytes with no padding; the byte offsets in the loop below rely on this
        // 16.
        EXPECT_EQ(locked.pitch, 16);
        const bool alpha = c.format == d3d::Format::a8r8g8b8;
        for (int y = 0; y < 3; ++y)
            for (int x = 0; x < 4; ++x) {
                const std::uint8_t* p = static_cast<std::uint8_t*>(locked.bits) + y * 16 + x * 4;
                const bool hit = c.cleared[y][x] == '#';
                // The colour's lowest byte comes first in memory, so 0x80C0D0E0 is stored as E0 D0
                // C0 80. In x8r8g8b8 the fourth byte reads 0 whatever alpha was passed.
                const std::array<std::uint8_t, 4> expected =
                    hit ? std::array<std::uint8_t, 4>{0xE0, 0xD0, 0xC0, std::uint8_t(alpha ? 0x80 : 0)}
                        : std::array<std::uint8_t, 4>{0x44, 0x33, 0x22, std::uint8_t(alpha ? 0x11 : 0)};
                EXPECT_EQ((std::array<std::uint8_t, 4>{p[0], p[1], p[2], p[3]}), expected)
                    << c.name << " at " << x << "," << y;
            }
        ASSERT_EQ(surface->unlock_rect(), d3d::ok);
    }
}

TEST(MemoryDeviceTest, ClearWithoutTheColourFlagLeavesTheBufferAlone)
{
    Held<d3d::Device> device = make_device(2, 2);
    ASSERT_EQ(device->clear(0, nullptr, 1, 0x00ABCDEF, 1.0f, 0), d3d::ok);
    // Without flag 1 the call still succeeds, but its colour is ignored.
    ASSERT_EQ(device->clear(0, nullptr, 2 | 4, 0x00123456, 0.0f, 0), d3d::ok);
    Held<d3d::Surface> surface = back_buffer(*device);
    EXPECT_EQ(pixel_at(*surface, 1, 1), 0x00ABCDEFu);
    // A non-zero count with no list is refused, unlike the pair of 0 and null.
    EXPECT_EQ(device->clear(2, nullptr, 1, 0, 1.0f, 0), d3d::error_invalid_call);
}

TEST(MemoryDeviceTest, LockRectLocksOnceAndOnlyInsideTheSurface)
{
    Held<d3d::Device> device = make_device(8, 4);
    Held<d3d::Surface> surface = back_buffer(*device);
    fill_with_coordinates(*surface);

    d3d::LockedRect locked;
    const d3d::Rect area{2, 1, 5, 3};
    ASSERT_EQ(surface->lock_rect(&locked, &area, 0), d3d::ok);
    std::uint32_t first = 0;
    std::memcpy(&first, locked.bits, 4);
    // The returned pointer is already moved to the area's top left pixel, (2, 1), not to the start
    // of the surface.
    EXPECT_EQ(first, (1u << 16) | 2u);
    // The pitch remains that of the full row, 8 * 4 = 32, not the 3 * 4 = 12 bytes of the locked
    // area, so stepping by it stays in the same column.
    EXPECT_EQ(locked.pitch, 32);
    d3d::LockedRect again;
    // One lock at a time, even for another area. The refused attempt must leave the first lock in
    // place, which the successful unlock that follows confirms.
    EXPECT_EQ(surface->lock_rect(&again, nullptr, 0), d3d::error_invalid_call);
    EXPECT_EQ(surface->unlock_rect(), d3d::ok);
    EXPECT_EQ(surface->unlock_rect(), d3d::error_invalid_call);

    // Locking does not clip as clear does. On this 8x4 surface a right edge of 9 or a bottom of 5
    // is an error, and so are the zero-width {3, 1, 3, 2} and the reversed {4, 3, 2, 1}.
    const d3d::Rect bad[] = {{-1, 0, 2, 2}, {0, 0, 9, 1}, {0, 0, 1, 5}, {3, 1, 3, 2}, {4, 3, 2, 1}};
    for (const d3d::Rect& r : bad)
        EXPECT_EQ(surface->lock_rect(&locked, &r, 0), d3d::error_invalid_call)
            << r.left << "," << r.top << "," << r.right << "," << r.bottom;
    // None of the refused locks left the surface locked.
    EXPECT_EQ(surface->lock_rect(&locked, nullptr, 0), d3d::ok);
    EXPECT_EQ(surface->unlock_rect(), d3d::ok);
}

TEST(MemoryDeviceTest, CreateTextureMakesItsLevelChain)
{
    Held<d3d::Device> device = make_device(4, 4);
    // Zero levels requests the full chain. Each side is halved and held at 1, so 8x2 goes to 4x1,
    // 2x1 and 1x1, four levels in all.
    Held<d3d::Texture> texture = make_texture(*device, 8, 2, d3d::Pool::managed, d3d::Format::r5g6b5, 0);
    ASSERT_NE(texture, nullptr);
    ASSERT_EQ(texture->level_count(), 4u);
    const std::uint32_t sizes[4][2] = {{8, 2}, {4, 1}, {2, 1}, {1, 1}};
    for (std::uint32_t i = 0; i < 4; ++i) {
        d3d::SurfaceDescription description;
        ASSERT_EQ(texture->get_level_description(i, &description), d3d::ok);
        EXPECT_EQ(description.width, sizes[i][0]);
        EXPECT_EQ(description.height, sizes[i][1]);
        EXPECT_EQ(description.format, d3d::Format::r5g6b5);
        EXPECT_EQ(description.pool, d3d::Pool::managed);
        Held<d3d::Surface> surface = level(*texture, i);
        d3d::LockedRect locked;
        ASSERT_EQ(surface->lock_rect(&locked, nullptr, 0), d3d::ok);
        // Two bytes per pixel and no rounding up of rows: the pitches are 16, 8, 4 and 2, so even
        // the 1x1 level is not padded to 4 bytes.
        EXPECT_EQ(locked.pitch, static_cast<std::int32_t>(sizes[i][0] * 2));
        EXPECT_EQ(surface->unlock_rect(), d3d::ok);
    }
    d3d::SurfaceDescription description;
    // Levels are numbered from 0, so the count itself, 4, is the first index out of range.
    EXPECT_EQ(texture->get_level_description(4, &description), d3d::error_invalid_call);
    d3d::Surface* surface = nullptr;
    EXPECT_EQ(texture->get_surface_level(4, &surface), d3d::error_invalid_call);
    EXPECT_EQ(surface, nullptr);
}

TEST(MemoryDeviceTest, CreateTextureRefusesUnusableRequests)
{
    struct Case
    {
        std::uint32_t width, height, levels, usage;
        d3d::Format format;
        d3d::Pool pool;
    };
    // Each row has one kind of fault. In the row of two 0x80000000 sides, 2^31 * 2^31 * 4 bytes is
    // 2^64, which wraps to 0 even in 64 bits, so the sides must be checked before a byte size is
    // computed.
    const Case cases[] = {
        {0, 4, 1, 0, d3d::Format::x8r8g8b8, d3d::Pool::managed},
        {4, 0, 1, 0, d3d::Format::x8r8g8b8, d3d::Pool::managed},
        {16385, 4, 1, 0, d3d::Format::x8r8g8b8, d3d::Pool::managed},
        {0x80000000u, 0x80000000u, 1, 0, d3d::Format::x8r8g8b8, d3d::Pool::system_memory},
        {4, 4, 4, 0, d3d::Format::x8r8g8b8, d3d::Pool::managed}, // 4x4 has 3 levels
        {4, 4, 1, 1, d3d::Format::x8r8g8b8, d3d::Pool::managed},
        {4, 4, 1, 0, d3d::Format::unknown, d3d::Pool::managed},
        {4, 4, 1, 0, d3d::Format::x8r8g8b8, static_cast<d3d::Pool>(7)},
    };
    Held<d3d::Device> device = make_device(4, 4);
    for (const Case& c : cases) {
        // A non-null address that is never dereferenced. It makes the null check below prove that
        // a refused call clears the output pointer.
        d3d::Texture* texture = reinterpret_cast<d3d::Texture*>(&device);
        EXPECT_TRUE(d3d::failed(
            device->create_texture(c.width, c.height, c.levels, c.usage, c.format, c.pool, &texture)))
            << c.width << "x" << c.height << " levels " << c.levels;
        EXPECT_EQ(texture, nullptr);
    }
}

TEST(MemoryDeviceTest, LevelsAndDeviceLiveWhileReferenced)
{
    // Raw pointers are used here because the test checks the counts that release returns; an owner
    // would hide them and release once more.
    d3d::Device* device = d3d::Device::create(parameters(4, 4));
    ASSERT_NE(device, nullptr);
    d3d::Texture* texture = nullptr;
    ASSERT_EQ(device->create_texture(4, 4, 2, 0, d3d::Format::x8r8g8b8, d3d::Pool::system_memory, &texture),
              d3d::ok);
    d3d::Surface* back = nullptr;
    ASSERT_EQ(device->get_back_buffer(0, 0, &back), d3d::ok);
    // The texture and the back buffer reference keep the device.
    EXPECT_EQ(device->release(), 2u);

    d3d::Surface* surface = nullptr;
    ASSERT_EQ(texture->get_surface_level(1, &surface), d3d::ok);
    EXPECT_EQ(texture->release(), 1u); // the level's reference keeps the texture
    d3d::SurfaceDescription description;
    ASSERT_EQ(surface->get_description(&description), d3d::ok);
    // Level 1 of a 4x4 texture is 2x2, so the write below is 4 * 2 * 2 = 16 bytes. It goes to
    // storage whose texture now lives only through this surface.
    EXPECT_EQ(description.width, 2u);
    d3d::LockedRect locked;
    ASSERT_EQ(surface->lock_rect(&locked, nullptr, 0), d3d::ok);
    std::memset(locked.bits, 0x5A, 4 * 2 * 2);
    ASSERT_EQ(surface->unlock_rect(), d3d::ok);
    EXPECT_EQ(surface->add_ref(), 2u);
    EXPECT_EQ(surface->release(), 1u);
    EXPECT_EQ(surface->release(), 0u); // texture and its levels go; the device stays for `back`

    // The test gave up its own device reference earlier, so this pointer is usable only because
    // `back` still holds the device. It must not be touched after the last release below.
    EXPECT_EQ(device->clear(0, nullptr, 1, 0x00010203, 1.0f, 0), d3d::ok);
    EXPECT_EQ(pixel_at(*back, 3, 3), 0x00010203u);
    EXPECT_EQ(back->release(), 1u); // the device's own reference is left; now the device goes
}

TEST(MemoryDeviceTest, GetRenderTargetDataCopiesOnlyMatchingSystemMemorySurfaces)
{
    Held<d3d::Device> device = make_device(4, 3);
    Held<d3d::Surface> target = back_buffer(*device);
    fill_with_coordinates(*target);

    struct Case
    {
        const char* name;
        std::uint32_t width, height;
        d3d::Format format;
        d3d::Pool pool;
        d3d::Result expected;
    };
    // Each refused row differs from the matching one in a single property, so the refusal can be
    // put down to that property. The copy neither scales nor converts.
    const Case cases[] = {
        {"matching", 4, 3, d3d::Format::x8r8g8b8, d3d::Pool::system_memory, d3d::ok},
        {"narrower", 3, 3, d3d::Format::x8r8g8b8, d3d::Pool::system_memory, d3d::error_invalid_call},
        {"taller", 4, 4, d3d::Format::x8r8g8b8, d3d::Pool::system_memory, d3d::error_invalid_call},
        {"other format", 4, 3, d3d::Format::a8r8g8b8, d3d::Pool::system_memory, d3d::error_invalid_call},
        {"default pool", 4, 3, d3d::Format::x8r8g8b8, d3d::Pool::default_pool, d3d::error_invalid_call},
        {"managed", 4, 3, d3d::Format::x8r8g8b8, d3d::Pool::managed, d3d::error_invalid_call},
    };
    for (const Case& c : cases) {
        Held<d3d::Texture> texture = make_texture(*device, c.width, c.height, c.pool, c.format);
        Held<d3d::Surface> destination = level(*texture, 0);
        EXPECT_EQ(device->get_render_target_data(target.get(), destination.get()), c.expected) << c.name;
        // Only the successful copy has pixels to compare; a refused destination is not inspected.
        if (c.expected != d3d::ok)
            continue;
        for (int y = 0; y < 3; ++y)
            for (int x = 0; x < 4; ++x) {
                // The value encodes its own position, so a shifted row or column would show.
                EXPECT_EQ(pixel_at(*destination, x, y), (std::uint32_t(y) << 16) | x);
            }
    }
    EXPECT_EQ(device->get_render_target_data(target.get(), nullptr), d3d::error_invalid_call);
}

TEST(MemoryDeviceTest, UpdateSurfaceValidatesAreasAndPools)
{
    Held<d3d::Device> device = make_device(4, 4);
    Held<d3d::Texture> source_texture = make_texture(*device, 4, 4, d3d::Pool::system_memory);
    Held<d3d::Surface> source = level(*source_texture, 0);
    fill_with_coordinates(*source);
    Held<d3d::Texture> target_texture = make_texture(*device, 3, 2, d3d::Pool::default_pool);
    Held<d3d::Surface> target = level(*target_texture, 0);

    struct Case
    {
        const char* name;
        bool has_area;
        d3d::Rect area;
        bool has_point;
        d3d::Point point;
    };
    // The source is 4x4 and the target 3x2. A 2 wide area at x = 2 would end at 4, past 3, and a 2
    // high one at y = 1 would end at 3, past 2. In the last row 0x7FFFFFFF + 1 does not fit a
    // signed 32-bit value, so the bounds test must not depend on that sum.
    const Case refused[] = {
        {"whole source is larger", false, {}, false, {}},
        {"area left of the source", true, {-1, 0, 1, 1}, false, {}},
        {"area below the source", true, {0, 3, 1, 5}, false, {}},
        {"empty area", true, {1, 1, 1, 2}, false, {}},
        {"reversed area", true, {2, 2, 1, 1}, false, {}},
        {"point past the right edge", true, {0, 0, 2, 1}, true, {2, 0}},
        {"point past the bottom", true, {0, 0, 1, 2}, true, {0, 1}},
        {"negative point", true, {0, 0, 1, 1}, true, {-1, 0}},
        {"huge point", true, {0, 0, 1, 1}, true, {0x7FFFFFFF, 0x7FFFFFFF}},
    };
    for (const Case& c : refused)
        EXPECT_EQ(device->update_surface(source.get(), c.has_area ? &c.area : nullptr, target.get(),
                                         c.has_point ? &c.point : nullptr),
                  d3d::error_invalid_call)
            << c.name;

    // Wrong pools and formats.
    Held<d3d::Texture> managed = make_texture(*device, 4, 4, d3d::Pool::managed);
    Held<d3d::Surface> managed_level = level(*managed, 0);
    Held<d3d::Texture> other_format =
        make_texture(*device, 4, 4, d3d::Pool::default_pool, d3d::Format::a8r8g8b8);
    Held<d3d::Surface> other_format_level = level(*other_format, 0);
    // Two by two fits every surface used below, which leaves pool or format as the reason for each
    // refusal. The source must be in system memory and the destination in the default pool, with
    // equal formats.
    const d3d::Rect small{0, 0, 2, 2};
    EXPECT_EQ(device->update_surface(managed_level.get(), &small, target.get(), nullptr),
              d3d::error_invalid_call);
    EXPECT_EQ(device->update_surface(source.get(), &small, managed_level.get(), nullptr),
              d3d::error_invalid_call);
    EXPECT_EQ(device->update_surface(source.get(), &small, other_format_level.get(), nullptr),
              d3d::error_invalid_call);

    // A valid copy moves exactly the area.
    d3d::LockedRect locked;
    ASSERT_EQ(target->lock_rect(&locked, nullptr, 0), d3d::ok);
    // Fills all 24 bytes of the 3x2 target with a marker that no source pixel holds, so untouched
    // pixels stay recognisable. One run covers both rows only when the pitch is 12.
    std::memset(locked.bits, 0xFF, 3 * 4 * 2);
    ASSERT_EQ(target->unlock_rect(), d3d::ok);
    const d3d::Rect area{1, 2, 3, 4};
    const d3d::Point at{1, 0};
    ASSERT_EQ(device->update_surface(source.get(), &area, target.get(), &at), d3d::ok);
    // Source pixel (1, 2) lands on target (1, 0), and the 2x2 area fills columns 1 and 2 of both
    // rows. Column 0 lies outside the copy and keeps the marker.
    const std::uint32_t expected[2][3] = {{0xFFFFFFFFu, (2u << 16) | 1, (2u << 16) | 2},
                                          {0xFFFFFFFFu, (3u << 16) | 1, (3u << 16) | 2}};
    for (int y = 0; y < 2; ++y)
        for (int x = 0; x < 3; ++x)
            EXPECT_EQ(pixel_at(*target, x, y), expected[y][x]) << x << "," << y;
}

TEST(MemoryDeviceTest, PresentHandsTheBackBufferToThePresenter)
{
    Held<d3d::Device> device = make_device(3, 2);
    EXPECT_EQ(device->present(), d3d::ok); // no presenter: headless
    // A frame counts as presented even when no presenter is set.
    EXPECT_EQ(device->presented_frames(), 1u);

    bool answer = true;
    std::vector<std::uint8_t> shown;
    // The callback captures by reference, so changing `answer` later changes its reply without
    // setting it again. It must not run once these locals are gone.
    device->set_presenter([&](const std::uint8_t* pixels, std::int32_t pitch, d3d::Format format,
                              std::uint32_t width, std::uint32_t height) {
        EXPECT_EQ(pitch, 12);
        EXPECT_EQ(format, d3d::Format::x8r8g8b8);
        EXPECT_EQ(width, 3u);
        EXPECT_EQ(height, 2u);
        // Copies the pixels during the call, so the checks afterwards do not depend on how long
        // the passed pointer stays valid. Pitch 12 times 2 rows gives 24 bytes.
        shown.assign(pixels, pixels + pitch * height);
        return answer;
    });
    ASSERT_EQ(device->clear(0, nullptr, 1, 0x00102030, 1.0f, 0), d3d::ok);
    EXPECT_EQ(device->present(), d3d::ok);
    ASSERT_EQ(shown.size(), 24u);
    EXPECT_EQ(shown[0], 0x30);
    EXPECT_EQ(shown[1], 0x20);
    EXPECT_EQ(shown[2], 0x10);
    EXPECT_EQ(device->presented_frames(), 2u);

    answer = false;
    // A presenter answering false is reported as a lost device, and the frame is left out of the
    // count.
    EXPECT_EQ(device->present(), d3d::error_device_lost);
    EXPECT_EQ(device->presented_frames(), 2u);
}

TEST(MemoryDeviceTest, ResetResizesUnlessTheBackBufferIsHeld)
{
    Held<d3d::Device> device = make_device(4, 4);
    {
        // The inner scope ends the reference before the next resets. Otherwise those would be
        // refused for the held buffer and not for their sizes.
        Held<d3d::Surface> held = back_buffer(*device);
        EXPECT_EQ(device->reset(parameters(8, 2)), d3d::error_invalid_call);
    }
    EXPECT_EQ(device->reset(parameters(0, 2)), d3d::error_invalid_call);
    EXPECT_EQ(device->reset(parameters(16385, 2)), d3d::error_invalid_call);
    // A refused reset must leave the old parameters in force.
    EXPECT_EQ(device->parameters().back_buffer_width, 4u);

    ASSERT_EQ(device->reset(parameters(8, 2, d3d::Format::a8r8g8b8)), d3d::ok);
    EXPECT_EQ(device->parameters().back_buffer_width, 8u);
    // Fetched only after the reset, both to see the new buffer and because holding one earlier
    // would have blocked the reset.
    Held<d3d::Surface> surface = back_buffer(*device);
    d3d::SurfaceDescription description;
    ASSERT_EQ(surface->get_description(&description), d3d::ok);
    EXPECT_EQ(description.width, 8u);
    EXPECT_EQ(description.height, 2u);
    EXPECT_EQ(description.format, d3d::Format::a8r8g8b8);
    ASSERT_EQ(device->clear(0, nullptr, 1, 0xFF000001, 1.0f, 0), d3d::ok);
    // Pixel (7, 1) is the last of the 8x2 buffer, outside the former 4x4 one. Its alpha of FF
    // survives because the format is now a8r8g8b8.
    EXPECT_EQ(pixel_at(*surface, 7, 1), 0xFF000001u);
}

// Two threads each clear the back buffer to their own colour and check it
// under the device lock; the steps must never interleave.
TEST(MemoryDeviceTest, CallsUnderTheDeviceLockSerialiseAcrossThreads)
{
    Held<d3d::Device> device = make_device(16, 16);
    // Both threads add to this, so it is atomic. It is judged once, after the join.
    std::atomic<int> failures{0};
    auto work = [&](std::uint32_t colour) {
        for (int i = 0; i < 500; ++i) {
            // Held for the whole iteration, from clear to the surface's release. If it were
            // dropped in between, the other thread could overwrite the colour before it is read,
            // or have its own lock_rect refused because the surface is already locked. Each
            // iteration, including one cut short by continue, lets go of it.
            plat::LockGuard guard(device->lock());
            if (device->clear(0, nullptr, 1, colour, 1.0f, 0) != d3d::ok)
                ++failures;
            d3d::Surface* surface = nullptr;
            if (device->get_back_buffer(0, 0, &surface) != d3d::ok) {
                ++failures;
                continue;
            }
            d3d::LockedRect locked;
            if (surface->lock_rect(&locked, nullptr, d3d::lock_read_only) != d3d::ok)
                ++failures;
            else {
                // Walks the pixels as one run, which needs rows of exactly 16 * 4 = 64 bytes.
                for (int p = 0; p < 16 * 16; ++p) {
                    std::uint32_t value = 0;
                    std::memcpy(&value, static_cast<std::uint8_t*>(locked.bits) + p * 4, 4);
                    if (value != colour) {
                        ++failures;
                        // Stops at the first wrong pixel, so a spoiled buffer counts as one
                        // failure and not as up to 256.
                        break;
                    }
                }
                surface->unlock_rect();
            }
            surface->release();
        }
    };
    // Both colours have a zero top byte. The x8r8g8b8 buffer stores 0 there, so a colour with
    // alpha set would never compare equal.
    std::thread other(work, 0x00AA0000u);
    work(0x000000BBu);
    other.join();
    EXPECT_EQ(failures.load(), 0);
}

} // namespace
