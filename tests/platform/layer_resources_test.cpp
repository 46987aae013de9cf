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

class LayerResourcesTest : public ::testing::TestWithParam<bool>
{
  protected:
    void SetUp() override
    {
        direct3d = GetParam() ? pd::create_gl_direct3d()
                              : pd::create_recording_direct3d(pd::make_recording_journal());
        if (!direct3d)
            GTEST_SKIP() << "no OpenGL 3.3 context";
        pd::PresentParameters parameters;
        parameters.back_buffer_width = 8;
        parameters.back_buffer_height = 8;
        ASSERT_EQ(direct3d->create_device(0, pd::device_type_hal, nullptr, pd::create_hardware_vertex_processing,
                                          parameters, &device),
                  pd::ok);
        resources = device->resources();
        ASSERT_NE(resources, nullptr);
    }
    void TearDown() override
    {
        device.reset();
        direct3d.reset();
    }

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

    void write(pd::Buffer& buffer, std::uint32_t offset, const std::vector<std::uint8_t>& bytes, std::uint32_t flags)
    {
        void* data = nullptr;
        ASSERT_EQ(buffer.lock(offset, std::uint32_t(bytes.size()), flags, &data), pd::ok);
        std::memcpy(data, bytes.data(), bytes.size());
        ASSERT_EQ(buffer.unlock(), pd::ok);
    }

    std::unique_ptr<pd::Direct3D> direct3d;
    std::unique_ptr<pd::GraphicsDevice> device;
    pd::ResourceDevice* resources = nullptr;
};

TEST_P(LayerResourcesTest, LockedBytesReachTheBuffer)
{
    for (pd::Pool pool : {pd::Pool::managed, pd::Pool::default_pool, pd::Pool::system_memory}) {
        std::unique_ptr<pd::Buffer> buffer;
        ASSERT_EQ(resources->create_vertex_buffer(64, 0, 0, pool, &buffer), pd::ok);
        EXPECT_EQ(buffer->desc().size, 64u);
        EXPECT_EQ(buffer->desc().pool, pool);
        std::vector<std::uint8_t> all(64);
        std::iota(all.begin(), all.end(), std::uint8_t(1));
        write(*buffer, 0, all, 0);
        EXPECT_EQ(read(*buffer), all);
        // No-overwrite keeps the bytes outside the range.
        std::vector<std::uint8_t> part(8, 0xAB);
        write(*buffer, 16, part, pd::lock_no_overwrite);
        std::vector<std::uint8_t> expected = all;
        std::fill(expected.begin() + 16, expected.begin() + 24, 0xAB);
        EXPECT_EQ(read(*buffer), expected);
        // Discard may drop the rest, but the range written is there.
        write(*buffer, 32, part, pd::lock_discard);
        std::vector<std::uint8_t> after = read(*buffer);
        EXPECT_TRUE(std::equal(part.begin(), part.end(), after.begin() + 32));
    }
}

TEST_P(LayerResourcesTest, BadLocksAndCreationsAreRefused)
{
    std::unique_ptr<pd::Buffer> buffer;
    EXPECT_EQ(resources->create_vertex_buffer(0, 0, 0, pd::Pool::managed, &buffer), pd::error_invalid_call);
    EXPECT_FALSE(buffer);
    EXPECT_EQ(resources->create_index_buffer(16, 0, pd::Format::a8r8g8b8, pd::Pool::managed, &buffer),
              pd::error_invalid_call);
    ASSERT_EQ(resources->create_index_buffer(16, pd::usage_dynamic | pd::usage_write_only, pd::format_index16,
                                             pd::Pool::default_pool, &buffer),
              pd::ok);
    EXPECT_EQ(buffer->desc().format, pd::format_index16);
    void* data = reinterpret_cast<void*>(0x1);
    EXPECT_EQ(buffer->lock(8, 9, 0, &data), pd::error_invalid_call);
    EXPECT_EQ(buffer->lock(17, 0, 0, &data), pd::error_invalid_call);
    EXPECT_EQ(buffer->lock(0xFFFFFFF0u, 0x20, 0, &data), pd::error_invalid_call);
    EXPECT_EQ(data, reinterpret_cast<void*>(0x1));
    EXPECT_EQ(buffer->lock(0, 0, 0, nullptr), pd::error_invalid_call);
    EXPECT_EQ(buffer->unlock(), pd::error_invalid_call);
    ASSERT_EQ(buffer->lock(8, 0, pd::lock_discard, &data), pd::ok);
    void* second = nullptr;
    EXPECT_EQ(buffer->lock(0, 4, 0, &second), pd::error_invalid_call);
    std::memset(data, 0x5A, 8);
    EXPECT_EQ(buffer->unlock(), pd::ok);
    std::vector<std::uint8_t> bytes = read(*buffer);
    EXPECT_EQ(bytes[15], 0x5A);
    // A buffer still locked when it goes is released cleanly.
    ASSERT_EQ(buffer->lock(0, 0, 0, &data), pd::ok);
    buffer.reset();
}

INSTANTIATE_TEST_SUITE_P(Layers, LayerResourcesTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "OpenGL" : "Recording"; });

} // namespace
