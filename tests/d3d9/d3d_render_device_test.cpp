#include "d3d9/d3d_render_device.h"
#include "d3d9/display_adapters.h"
#include "scene/producers.h"

#include <gtest/gtest.h>

#include <cstring>
#include <thread>
#include <utility>
#include <vector>

namespace {

namespace d3d = plat::d3d9;
using tvx::wd3d::D3DRenderDevice;
using tvx::wd3d::D3DRenderDeviceParameters;

D3DRenderDeviceParameters mode(float width, float height, bool windowed = true)
{
    D3DRenderDeviceParameters parameters;
    parameters.resolution_ = {width, height};
    parameters.windowed_ = windowed;
    parameters.refresh_rate_ = 60;
    std::vector<tvx::wd3d::AdapterInfo> adapters;
    tvx::wd3d::enumerate_adapters(adapters);
    parameters.adapter_name = adapters.at(0).description;
    return parameters;
}

std::uint32_t back_buffer_pixel(D3DRenderDevice& device, int x, int y)
{
    d3d::Reference<d3d::Surface> back;
    EXPECT_EQ(device.direct3d_device()->get_back_buffer(0, 0, back.out()), d3d::ok);
    d3d::LockedRect locked;
    EXPECT_EQ(back->lock_rect(&locked, nullptr, d3d::lock_read_only), d3d::ok);
    std::uint32_t value = 0;
    std::memcpy(&value, static_cast<std::uint8_t*>(locked.bits) + y * locked.pitch + x * 4, 4);
    back->unlock_rect();
    return value;
}

TEST(D3DRenderDeviceTest, StartsWithoutADeviceAndWithItsDefaults)
{
    D3DRenderDevice device;
    EXPECT_EQ(device.direct3d_device(), nullptr);
    EXPECT_EQ(device.back_buffer_description().format, std::uint32_t(tvx::pixel_formats::none));
    EXPECT_EQ(device.clear_colour(), 0x00000060u);
    EXPECT_EQ(device.max_anisotropy(), 16u);
    EXPECT_FALSE(device.immediate_mode());
    EXPECT_TRUE(device.immediate_creation());
    const float* viewport = device.viewport();
    EXPECT_EQ(std::vector<float>(viewport, viewport + 4), (std::vector<float>{0, 0, 1, 1}));
    EXPECT_FALSE(device.present()); // nothing to show yet
    tvx::GammaRamp ramp{};
    device.get_gamma_ramp(&ramp);
    EXPECT_EQ(ramp.green[255], 65535);
    EXPECT_EQ(ramp.red[1], 257);
}

TEST(D3DRenderDeviceTest, SetModeCreatesThenResetsAndRefusesUnusableSizes)
{
    D3DRenderDevice device;
    const std::pair<float, float> refused[] = {{0, 480},   {640, 0.9f}, {-640, 480},
                                               {16385, 8}, {8, 1e9f},   {1e30f, 8}};
    for (auto size : refused)
        EXPECT_FALSE(device.set_mode(mode(size.first, size.second))) << size.first << " x " << size.second;
    EXPECT_EQ(device.direct3d_device(), nullptr);

    ASSERT_TRUE(device.set_mode(mode(640.9f, 480.2f, false)));
    d3d::Device* first = device.direct3d_device();
    ASSERT_NE(first, nullptr);
    EXPECT_FALSE(first->parameters().windowed);
    tvx::wd3d::BackBufferDescription description = device.back_buffer_description();
    EXPECT_EQ(description.format, std::uint32_t(tvx::pixel_formats::x8r8g8b8));
    EXPECT_EQ(description.width, 640u);
    EXPECT_EQ(description.height, 480u);

    // Later modes reset the same device; a refused one keeps the old mode.
    ASSERT_TRUE(device.set_mode(mode(16384, 2)));
    EXPECT_EQ(device.direct3d_device(), first);
    EXPECT_FALSE(device.set_mode(mode(16385, 2)));
    EXPECT_EQ(device.back_buffer_description().width, 16384u);
    {
        // A back buffer still held elsewhere cannot be resized.
        d3d::Reference<d3d::Surface> held;
        ASSERT_EQ(first->get_back_buffer(0, 0, held.out()), d3d::ok);
        EXPECT_FALSE(device.set_mode(mode(320, 200)));
    }
    ASSERT_TRUE(device.set_mode(mode(320, 200)));
    EXPECT_EQ(device.back_buffer_description().height, 200u);
}

// A configuration names its adapter: the shipped ones by the first
// display's device name, which this layer's first adapter answers to on
// any machine. No adapter has an empty name or an unknown one: the mode is
// refused and an existing device keeps its mode.
TEST(D3DRenderDeviceTest, TheAdapterIsFoundByItsNameOrItsDisplaysName)
{
    D3DRenderDevice device;
    D3DRenderDeviceParameters parameters = mode(64, 32);
    for (const char* name : {"No such adapter", ""}) {
        SCOPED_TRACE(name);
        parameters.adapter_name = name;
        EXPECT_FALSE(device.set_mode(parameters));
        EXPECT_EQ(device.direct3d_device(), nullptr);
    }
    parameters.adapter_name = "\\\\.\\DISPLAY1";
    ASSERT_TRUE(device.set_mode(parameters));
    ASSERT_NE(device.direct3d_device(), nullptr);
    EXPECT_EQ(device.back_buffer_description().width, 64u);
    for (const char* name : {"No such adapter", ""}) {
        SCOPED_TRACE(name);
        D3DRenderDeviceParameters other = mode(32, 16);
        other.adapter_name = name;
        EXPECT_FALSE(device.set_mode(other));
        EXPECT_EQ(device.back_buffer_description().width, 64u);
    }
    // The description finds the same adapter.
    ASSERT_TRUE(device.set_mode(mode(32, 16)));
    EXPECT_EQ(device.back_buffer_description().width, 32u);
}

TEST(D3DRenderDeviceTest, ClearFillsTheBackBufferOnlyForTheColourBit)
{
    D3DRenderDevice device;
    ASSERT_TRUE(device.set_mode(mode(8, 4)));
    device.clear(1);
    EXPECT_EQ(back_buffer_pixel(device, 7, 3), 0x00000060u);
    device.set_clear_colour(0xFF123456);
    device.clear(2 | 4);
    EXPECT_EQ(back_buffer_pixel(device, 0, 0), 0x00000060u);
    device.clear(7);
    EXPECT_EQ(back_buffer_pixel(device, 0, 0), 0x00123456u); // no alpha in x8r8g8b8
}

TEST(D3DRenderDeviceTest, PresentCountsFramesAndWorldViewPorts)
{
    D3DRenderDevice device;
    ASSERT_TRUE(device.set_mode(mode(4, 4)));
    device.count_world_view_port();
    device.count_world_view_port();
    EXPECT_EQ(device.world_view_port_count(), 2u);
    EXPECT_TRUE(device.present());
    EXPECT_EQ(device.presented_frames(), 1u);
    EXPECT_EQ(device.frame_counter(), 2u); // the view frames: not reset by presenting
    EXPECT_EQ(device.direct3d_device()->presented_frames(), 1u);
    EXPECT_EQ(device.world_view_port_count(), 0u);
    EXPECT_EQ(device.last_frame_world_view_port_count(), 2u);

    // A presenter that cannot show the frame makes present fail.
    device.direct3d_device()->set_presenter(
        [](const std::uint8_t*, std::int32_t, d3d::Format, std::uint32_t, std::uint32_t) { return false; });
    EXPECT_FALSE(device.present());
    EXPECT_EQ(device.presented_frames(), 2u); // every call counts
    EXPECT_EQ(device.frame_counter(), 2u);
    EXPECT_EQ(device.failed_presents(), 1u);
}

TEST(D3DRenderDeviceTest, KeepsTheStateTheShellSets)
{
    D3DRenderDevice device;
    device.set_viewport(0.0f, 0.125f, 1.0f, 0.75f);
    EXPECT_EQ(device.viewport()[1], 0.125f);
    EXPECT_EQ(device.viewport()[3], 0.75f);
    device.set_inverted_culling(true);
    EXPECT_TRUE(device.inverted_culling());
    tvx::GammaRamp ramp{};
    ramp.blue[200] = 1234;
    device.set_gamma_ramp(&ramp);
    tvx::GammaRamp read{};
    device.get_gamma_ramp(&read);
    EXPECT_EQ(read.blue[200], 1234);
    EXPECT_EQ(read.red[255], 0);
    device.begin_scene();
    EXPECT_TRUE(device.scene_open());
    device.end_scene();
    EXPECT_FALSE(device.scene_open());
}

// A static producer of three positions that counts its fills and, when
// filled, may register another producer with the device.
class CountingProducer : public tvx::GeometryProducer
{
  public:
    void description(tvx::ChannelList& channels, std::uint32_t& vertex_count) const override
    {
        channels = {{3, tvx::vertex_channel::position}};
        vertex_count = 3;
    }
    void produce(std::uint8_t* destination, std::uint32_t, std::uint32_t count) override
    {
        ++produced;
        std::memset(destination, 0, std::size_t(count) * 12);
        if (then)
            std::exchange(then, nullptr)->allocate(*device);
    }
    void allocate(D3DRenderDevice& on) { on.allocate_geometry(this); }
    int produced = 0;
    CountingProducer* then = nullptr;
    D3DRenderDevice* device = nullptr;
};

TEST(D3DRenderDeviceTest, ResourcesWaitWhileImmediateCreationIsOff)
{
    // The producers outlive the device that holds their buffers.
    CountingProducer first, second, third, fourth;
    D3DRenderDevice device;
    ASSERT_TRUE(device.set_mode(mode(8, 8)));
    device.allocate_geometry(&first);
    EXPECT_EQ(first.produced, 1);
    device.set_immediate_creation(false);
    EXPECT_FALSE(device.immediate_creation());
    device.allocate_geometry(&second);
    third.then = &fourth; // registered by a waiting one while it is made
    third.device = &device;
    device.allocate_geometry(&third);
    EXPECT_EQ(second.produced + third.produced + fourth.produced, 0);
    device.create_queued_resources();
    EXPECT_EQ(first.produced, 1); // made already: not filled again
    EXPECT_EQ(second.produced, 1);
    EXPECT_EQ(third.produced, 1);
    EXPECT_EQ(fourth.produced, 1);
    EXPECT_EQ(device.resource_manager().producer_buffers().geometry_count(), 4u);
}

// A video-player-like thread presents under the device lock while the main
// thread clears and reads the back buffer as one locked step.
TEST(D3DRenderDeviceTest, AnotherThreadMayPresentUnderTheDeviceLock)
{
    D3DRenderDevice device;
    ASSERT_TRUE(device.set_mode(mode(8, 8)));
    d3d::Device* direct3d = device.direct3d_device();
    std::thread player([direct3d] {
        for (int i = 0; i < 200; ++i) {
            plat::LockGuard guard(direct3d->lock());
            direct3d->clear(0, nullptr, 1, 0x00FFFFFF, 1.0f, 0);
            direct3d->present();
        }
    });
    int mixed = 0;
    for (int i = 0; i < 200; ++i) {
        plat::LockGuard guard(direct3d->lock());
        device.set_clear_colour(std::uint32_t(i));
        device.clear(1);
        if (back_buffer_pixel(device, 7, 7) != std::uint32_t(i))
            ++mixed;
    }
    player.join();
    EXPECT_EQ(mixed, 0);
    EXPECT_EQ(direct3d->presented_frames(), 200u);
}

} // namespace

namespace {

// Pixels written into the memory back buffer reach the real one, and
// reading the memory back buffer reads what the device drew.
TEST(D3DRenderDeviceTest, TheMemoryBackBufferIsTheRealOne)
{
    D3DRenderDevice device;
    ASSERT_TRUE(device.set_mode(mode(8, 4)));
    device.set_clear_colour(0x00102030);
    device.clear(1);
    {
        d3d::Reference<d3d::Surface> back;
        ASSERT_EQ(device.direct3d_device()->get_back_buffer(0, 0, back.out()), d3d::ok);
        d3d::LockedRect locked;
        ASSERT_EQ(back->lock_rect(&locked, nullptr, 0), d3d::ok);
        const std::uint32_t marked = 0x00FF00FF;
        std::memcpy(static_cast<std::uint8_t*>(locked.bits) + 2 * locked.pitch + 3 * 4, &marked, 4);
        ASSERT_EQ(back->unlock_rect(), d3d::ok);
    }
    std::vector<std::uint8_t> pixels(8 * 4 * 4);
    ASSERT_EQ(device.graphics_device()->read_back_buffer(pixels.data(), 32), d3d::ok);
    std::uint32_t value = 0;
    std::memcpy(&value, &pixels[(2 * 8 + 3) * 4], 4);
    EXPECT_EQ(value & 0xFFFFFF, 0xFF00FFu);
    std::memcpy(&value, &pixels[0], 4);
    EXPECT_EQ(value & 0xFFFFFF, 0x102030u);
    EXPECT_EQ(back_buffer_pixel(device, 3, 2), 0x00FF00FFu);
}

} // namespace

namespace {

// A frame presented from another thread (a video player's) reaches the
// window with the device's next present on its own thread.
TEST(D3DRenderDeviceTest, FramesPresentedFromAnotherThreadAreShownByTheNextPresent)
{
    D3DRenderDevice device;
    ASSERT_TRUE(device.set_mode(mode(8, 4)));
    device.set_clear_colour(0x00000000);
    device.clear(1);
    d3d::Device* direct3d = device.direct3d_device();
    std::thread player([direct3d] {
        plat::LockGuard guard(direct3d->lock());
        direct3d->clear(0, nullptr, 1, 0x00ABCDEF, 1.0f, 0);
        direct3d->present();
    });
    player.join();
    const auto real_pixel = [&device] {
        std::vector<std::uint8_t> pixels(8 * 4 * 4);
        EXPECT_EQ(device.graphics_device()->read_back_buffer(pixels.data(), 32), d3d::ok);
        std::uint32_t value = 0;
        std::memcpy(&value, &pixels[(3 * 8 + 7) * 4], 4);
        return value & 0xFFFFFF;
    };
    EXPECT_EQ(real_pixel(), 0u);
    EXPECT_TRUE(device.present());
    EXPECT_EQ(real_pixel(), 0xABCDEFu);
    // Shown once: the device's own frames follow.
    device.clear(1);
    EXPECT_TRUE(device.present());
    EXPECT_EQ(real_pixel(), 0u);
}

} // namespace
