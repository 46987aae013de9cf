// The render device over the recording graphics layer: creation and its
// failures, mode switches, lost-device recovery, default states, the
// capability probe and the state cache, as sequences of layer calls.

#include "d3d9/d3d_errors.h"
#include "d3d9/d3d_render_device.h"
#include "d3d9/display_adapters.h"
#include "platform/d3d9/recording_layer.h"
#include "render/render_settings.h"

#include <gtest/gtest.h>

#include <deque>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

namespace d3d = plat::d3d9;
using tvx::wd3d::D3DRenderDevice;
using tvx::wd3d::D3DRenderDeviceParameters;

class RecordingDeviceTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        journal = d3d::make_recording_journal();
        previous = d3d::set_direct3d_maker([this] { return d3d::create_recording_direct3d(journal); });
    }
    void TearDown() override { d3d::set_direct3d_maker(previous); }

    static D3DRenderDeviceParameters mode(float width, float height, bool windowed = true,
                                          const std::string& adapter = "Recording Adapter")
    {
        D3DRenderDeviceParameters parameters;
        parameters.resolution_ = {width, height};
        parameters.windowed_ = windowed;
        parameters.refresh_rate_ = 75;
        parameters.adapter_name = adapter;
        return parameters;
    }

    std::shared_ptr<d3d::RecordingJournal> journal;
    d3d::Direct3DMaker previous;
};

TEST_F(RecordingDeviceTest, WithoutAFactoryConstructionThrowsTheInitialisationText)
{
    d3d::set_direct3d_maker([] { return std::unique_ptr<d3d::Direct3D>(); });
    try {
        D3DRenderDevice device;
        FAIL() << "no exception";
    } catch (const tvx::RenderAPIException& error) {
        EXPECT_STREQ(error.what(), "Could not initialize Direct3D.");
    }
    std::vector<tvx::wd3d::AdapterInfo> adapters;
    EXPECT_THROW(tvx::wd3d::enumerate_adapters(adapters), tvx::RenderAPIException);
}

TEST_F(RecordingDeviceTest, CreationTruncatesTheResolutionAndFillsThePresentationParameters)
{
    D3DRenderDevice device;
    EXPECT_EQ(device.graphics_device(), nullptr);
    ASSERT_TRUE(device.set_mode(mode(1023.9f, 767.5f)));
    const d3d::PresentParameters& windowed = device.present_parameters();
    EXPECT_EQ(windowed.back_buffer_width, 1023u);
    EXPECT_EQ(windowed.back_buffer_height, 767u);
    EXPECT_EQ(windowed.back_buffer_format, d3d::Format::a8r8g8b8);
    EXPECT_EQ(windowed.swap_effect, 3u);
    EXPECT_EQ(windowed.full_screen_refresh_rate, 0u);
    EXPECT_EQ(windowed.auto_depth_stencil_format, d3d::Format::d24s8);
    EXPECT_EQ(windowed.presentation_interval, 0x80000000u);
    EXPECT_EQ(journal->count("CreateDevice(0, 1, 0x40, 1023x767, windowed)"), 1u);
    EXPECT_TRUE(device.device_ready());

    // Full screen through Reset, not a new device.
    d3d::GraphicsDevice* first = device.graphics_device();
    ASSERT_TRUE(device.set_mode(mode(800, 600, false)));
    EXPECT_EQ(device.graphics_device(), first);
    EXPECT_EQ(journal->count("CreateDevice"), 1u);
    EXPECT_EQ(journal->count("Reset(800x600, full screen)"), 1u);
    EXPECT_EQ(device.present_parameters().swap_effect, 2u);
    EXPECT_EQ(device.present_parameters().full_screen_refresh_rate, 75u);
    EXPECT_EQ(device.available_texture_memory_at_creation(), 512u << 20);
}

TEST_F(RecordingDeviceTest, RefusedModesLeaveAWorkingDevice)
{
    D3DRenderDevice device;
    // Unknown adapter, failed creation.
    EXPECT_FALSE(device.set_mode(mode(640, 480, true, "Another Adapter")));
    journal->create_device_results.push_back(d3d::error_out_of_video_memory);
    EXPECT_FALSE(device.set_mode(mode(640, 480)));
    EXPECT_EQ(device.graphics_device(), nullptr);
    // The display device name finds the adapter too.
    ASSERT_TRUE(device.set_mode(mode(640, 480, true, "\\\\.\\DISPLAY1")));

    // A refused full-screen reset answers false; the device keeps its mode
    // and its default states, and still presents.
    device.state_cache().set_render_state(22, 3);
    device.flush_states();
    journal->reset_results.push_back(d3d::error_invalid_call);
    EXPECT_FALSE(device.set_mode(mode(1024, 768, false)));
    ASSERT_NE(device.graphics_device(), nullptr);
    EXPECT_EQ(device.graphics_device()->parameters().back_buffer_width, 640u);
    EXPECT_EQ(d3d::RecordingDevice::last()->render_state(22), 2u);
    EXPECT_TRUE(device.present());
    // An unknown adapter is found out before anything is let go.
    const std::size_t calls = journal->calls.size();
    EXPECT_FALSE(device.set_mode(mode(1024, 768, true, "nobody")));
    for (std::size_t i = calls; i < journal->calls.size(); ++i)
        EXPECT_TRUE(journal->calls[i].rfind("GetAdapter", 0) == 0) << journal->calls[i];
    EXPECT_TRUE(device.present());

    // A refused windowed reset throws with the reset text.
    journal->reset_results.push_back(d3d::error_out_of_video_memory);
    try {
        device.set_mode(mode(1024, 768, true));
        FAIL() << "no exception";
    } catch (const tvx::wd3d::D3DCallFailedException& error) {
        EXPECT_EQ(std::string(error.what()), "[D3DRenderDevice::set_mode_fullscreen] Failed to Reset() device.\n"
                                             "Direct3D does not have enough display memory to perform the "
                                             "operation.");
        EXPECT_EQ(error.code(), d3d::error_out_of_video_memory);
    }
    EXPECT_TRUE(device.present());
}

TEST_F(RecordingDeviceTest, ALostDeviceIsResetOnlyWhenItMayBe)
{
    D3DRenderDevice device;
    ASSERT_TRUE(device.set_mode(mode(320, 200)));
    EXPECT_TRUE(device.present());
    // Lost, not yet resettable: false, nothing reset.
    journal->present_results = {d3d::error_device_lost, d3d::error_device_lost};
    journal->cooperative_level_results = {d3d::error_device_lost, d3d::error_device_not_reset};
    device.state_cache().set_render_state(27, 1);
    device.flush_states();
    EXPECT_FALSE(device.present());
    EXPECT_EQ(journal->count("Reset"), 0u);
    // Resettable: the call that resets still answers false; states are back
    // at their defaults, applied at once.
    EXPECT_FALSE(device.present());
    EXPECT_EQ(journal->count("Reset(320x200, windowed)"), 1u);
    EXPECT_EQ(d3d::RecordingDevice::last()->render_state(27), 0u);
    EXPECT_EQ(device.state_cache().render_states.pending_count(), 0u);
    EXPECT_TRUE(device.present());
    // Any other failure counts as a presented frame.
    journal->present_results = {d3d::error_invalid_call};
    EXPECT_TRUE(device.present());
    // A failed reset keeps the device lost.
    journal->present_results = {d3d::error_device_lost};
    journal->cooperative_level_results = {d3d::error_device_not_reset};
    journal->reset_results = {d3d::error_invalid_call};
    EXPECT_FALSE(device.present());
    EXPECT_TRUE(device.present());
}

TEST_F(RecordingDeviceTest, CreationAppliesTheDefaultStatesInTableOrder)
{
    D3DRenderDevice device;
    ASSERT_TRUE(device.set_mode(mode(64, 64)));
    const auto states = journal->calls_starting("SetRenderState");
    ASSERT_EQ(states.size(), 103u);
    EXPECT_EQ(states.front(), "SetRenderState(7, 1)");
    EXPECT_EQ(states[8], "SetRenderState(22, 2)");
    EXPECT_EQ(states.back(), "SetRenderState(209, 1)"); // the last entry of the table fits
    d3d::RecordingDevice& recorded = *d3d::RecordingDevice::last();
    EXPECT_EQ(recorded.render_state(166), 0x3FF00000u);
    EXPECT_EQ(recorded.render_state(168), 15u);
    // 8 stages: 18 defaults and the coordinate index each.
    EXPECT_EQ(journal->count("SetTextureStageState"), 8u * 19u);
    EXPECT_EQ(recorded.stage_state(5, 11), 5u);
    // Linear filtering on hardware that has it; anisotropy 1 without a
    // settings value.
    EXPECT_EQ(recorded.sampler_state(3, 5), 2u);
    EXPECT_EQ(recorded.sampler_state(3, 7), 2u);
    EXPECT_EQ(recorded.sampler_state(7, 10), 1u);
    EXPECT_EQ(recorded.sampler_state(8, 10), 0u); // stages beyond the hardware's untouched
}

TEST(TextureFilterChoiceTest, FollowsTheFilterCaps)
{
    const std::uint32_t mag_min = d3d::filter_caps_mag_linear | d3d::filter_caps_min_linear;
    struct Case
    {
        std::uint32_t caps;
        std::uint32_t mag, min, mip;
    };
    const Case cases[] = {{mag_min | d3d::filter_caps_mip_linear, 2, 2, 2},
                          {mag_min | d3d::filter_caps_mip_point, 2, 2, 1},
                          {mag_min, 2, 2, 0},
                          {d3d::filter_caps_mag_linear, 1, 1, 0}};
    for (const Case& c : cases) {
        const tvx::wd3d::TextureFilter filter = tvx::wd3d::choose_texture_filter(3, c.caps);
        EXPECT_EQ(filter.mag, c.mag);
        EXPECT_EQ(filter.min, c.min);
        EXPECT_EQ(filter.mip, c.mip);
    }
}

TEST_F(RecordingDeviceTest, TheProbeWritesOnlyTheTemplatesKeys)
{
    struct Case
    {
        std::uint32_t render_targets;
        std::uint32_t width, height;
        std::uint32_t pixel_shader;
        std::uint32_t vendor;
        bool mrt, big_textures;
        double ps_version;
        bool nv_chip;
    };
    const Case cases[] = {{4, 4096, 4096, 0xFFFF0200u, 0x10DE, true, true, 2, true},
                          {3, 4096, 2048, 0xFFFF0104u, 0x1002, false, false, 1, false},
                          {4, 8192, 8192, 0xFFFF0300u, 0x12D2, true, true, 3, true}};
    tvx::RequirementRecord keys = D3DRenderDevice::default_render_caps_template();
    keys.booleans.erase("mrt_support");
    keys.numbers["nv_chip"] = 5; // a key of another type is not written
    keys.booleans.erase("nv_chip");
    for (const Case& c : cases) {
        journal->caps.num_simultaneous_rts = c.render_targets;
        journal->caps.max_texture_width = c.width;
        journal->caps.max_texture_height = c.height;
        journal->caps.pixel_shader_version = c.pixel_shader;
        journal->adapters[0].identifier.vendor_id = c.vendor;
        D3DRenderDevice device;
        device.set_render_caps(std::make_unique<tvx::RequirementRecord>(keys));
        ASSERT_TRUE(device.set_mode(mode(32, 32)));
        const tvx::RequirementValues& caps = device.render_caps();
        EXPECT_EQ(caps.boolean("mrt_support"), std::nullopt);
        EXPECT_EQ(caps.number("nv_chip"), 5.0);
        EXPECT_EQ(caps.boolean("textures_4096x4096_support"), c.big_textures);
        EXPECT_EQ(caps.number("ps_version"), c.ps_version);
        EXPECT_EQ(caps.number("max_anisotropy"), 16.0);
        EXPECT_EQ(caps.boolean("nv_shadow_buffer"), false);
        EXPECT_EQ(caps.boolean("ati_depth_texture_24"), false);
    }
    // With the full template the probe answers after a reset with the new
    // caps.
    journal->caps.num_simultaneous_rts = 4;
    journal->adapters[0].identifier.vendor_id = 0x10DE;
    journal->calls.clear();
    D3DRenderDevice device;
    device.set_render_caps(
        std::make_unique<tvx::RequirementRecord>(D3DRenderDevice::default_render_caps_template()));
    ASSERT_TRUE(device.set_mode(mode(32, 32)));
    EXPECT_EQ(device.render_caps().boolean("mrt_support"), true);
    EXPECT_EQ(device.render_caps().boolean("nv_chip"), true);
    journal->caps.num_simultaneous_rts = 1;
    ASSERT_TRUE(device.set_mode(mode(64, 32)));
    EXPECT_EQ(device.render_caps().boolean("mrt_support"), false);
    EXPECT_EQ(journal->count("CheckDeviceFormat(0, 1, 22, 2, 3, 0x34324644)"), 2u);
}

// Sequences of writes between two flushes and the device calls they cost.
TEST_F(RecordingDeviceTest, TheStateCacheCallsTheDeviceOnlyForRealChanges)
{
    struct Case
    {
        const char* name;
        std::vector<std::uint32_t> writes; // values of CULLMODE, in order
        std::vector<std::string> calls;
    };
    const Case cases[] = {
        {"back to the applied value", {3, 2}, {}},
        {"changed and changed back twice", {3, 1, 3, 2}, {}},
        {"last value wins", {3, 1, 3}, {"SetRenderState(22, 3)"}},
        {"same as applied", {2}, {}},
    };
    D3DRenderDevice device;
    ASSERT_TRUE(device.set_mode(mode(16, 16)));
    for (const Case& c : cases) {
        device.state_cache().set_render_state(22, 2);
        device.flush_states();
        journal->calls.clear();
        for (std::uint32_t value : c.writes)
            device.state_cache().set_render_state(22, value);
        device.flush_states();
        EXPECT_EQ(journal->calls_starting("SetRenderState"), c.calls) << c.name;
    }
    // Wireframe on and off before a flush costs nothing.
    device.state_cache().set_render_state(22, 2);
    device.flush_states();
    journal->calls.clear();
    device.set_wireframe(true);
    device.set_wireframe(false);
    device.flush_states();
    EXPECT_TRUE(journal->calls.empty());
    // Entries beyond the tables (from content) are ignored, not stored.
    device.state_cache().set_render_state(210, 1);
    device.state_cache().set_sampler_state(16, 1, 1);
    device.state_cache().set_texture_stage_state(0, 64, 1);
    device.flush_states();
    EXPECT_TRUE(journal->calls.empty());
}

TEST_F(RecordingDeviceTest, RenderStatesThroughTheInterfaceGoThroughTheStateCache)
{
    D3DRenderDevice device;
    ASSERT_TRUE(device.set_mode(mode(16, 16)));
    tvx::RenderDevice& through = device;
    EXPECT_EQ(through.render_state(22), 2u); // the default cull mode
    journal->calls.clear();
    through.set_render_state(22, 3);
    EXPECT_EQ(through.render_state(22), 3u);
    EXPECT_TRUE(journal->calls.empty()); // sent with the next flush
    device.flush_states();
    EXPECT_EQ(journal->calls_starting("SetRenderState"), std::vector<std::string>{"SetRenderState(22, 3)"});
    // A state beyond the cache's table reads 0 and is not kept.
    through.set_render_state(210, 1);
    EXPECT_EQ(through.render_state(210), 0u);
}

TEST_F(RecordingDeviceTest, RasterizersBecomeRenderStatesAndClipPlanes)
{
    D3DRenderDevice device;
    ASSERT_TRUE(device.set_mode(mode(16, 16)));
    tvx::wd3d::DeviceStateCache& cache = device.state_cache();
    tvx::SimpleRasterizerSP facet;
    facet.cull = 2;
    facet.depth = 1;
    facet.source = 4;
    facet.destination = 12;
    facet.operation = 1;
    facet.planes.assign(6 * 4, 0.0f);
    for (int i = 0; i < 6; ++i)
        facet.planes[i * 4 + 1] = 1.0f;
    facet.planes[3] = 2.0f;
    cache.apply_rasterizer(&facet, nullptr, true, true, false);
    device.flush_states();
    d3d::RecordingDevice& recorded = *d3d::RecordingDevice::last();
    EXPECT_EQ(recorded.render_state(22), 3u);  // counter-clockwise culled
    EXPECT_EQ(recorded.render_state(14), 0u);  // test without writing
    EXPECT_EQ(recorded.render_state(27), 1u);  // blending
    EXPECT_EQ(recorded.render_state(19), 5u);  // source alpha
    EXPECT_EQ(recorded.render_state(20), 6u);  // engine factor 12: inverse source alpha
    EXPECT_EQ(recorded.render_state(171), 2u); // subtract
    EXPECT_EQ(recorded.render_state(152), 31u); // five planes of six
    EXPECT_EQ(cache.clip_plane(0)[3], 2.0f);
    EXPECT_EQ(journal->count("SetClipPlane"), 5u);
    // The default facet: solid, clockwise culled, no blending; occlusion
    // disabled switches the planes off.
    cache.apply_rasterizer(nullptr, nullptr, true, true, true);
    device.flush_states();
    EXPECT_EQ(recorded.render_state(22), 2u);
    EXPECT_EQ(recorded.render_state(27), 0u);
    EXPECT_EQ(recorded.render_state(14), 1u);
    EXPECT_EQ(recorded.render_state(152), 0u);
}

TEST_F(RecordingDeviceTest, LightsAboveEightStayOffAndUnchangedLightsCostNothing)
{
    D3DRenderDevice device;
    ASSERT_TRUE(device.set_mode(mode(16, 16)));
    tvx::wd3d::DeviceStateCache& cache = device.state_cache();
    d3d::GraphicsDevice& graphics = *device.graphics_device();
    journal->calls.clear();
    cache.begin_light_selection();
    cache.want_light(0);
    cache.want_light(8);
    cache.flush_lights(graphics);
    EXPECT_EQ(journal->calls, std::vector<std::string>{"LightEnable(0, 1)"});
    journal->calls.clear();
    cache.begin_light_selection();
    cache.want_light(0);
    cache.flush_lights(graphics);
    EXPECT_TRUE(journal->calls.empty());
    cache.begin_light_selection();
    cache.want_light(2);
    cache.flush_lights(graphics);
    EXPECT_EQ(journal->calls, (std::vector<std::string>{"LightEnable(0, 0)", "LightEnable(2, 1)"}));
}

TEST_F(RecordingDeviceTest, ViewportsAndClearsInPixelsOfTheTarget)
{
    D3DRenderDevice device;
    ASSERT_TRUE(device.set_mode(mode(800, 600)));
    journal->calls.clear();
    device.set_viewport(0, 0, 0.5f, 0.5f);
    EXPECT_EQ(journal->calls.back(), "SetViewport(0, 0, 400, 300)");
    const float* matrix = device.viewport_matrix();
    EXPECT_EQ(std::vector<float>(matrix, matrix + 16),
              (std::vector<float>{200, 0, 0, 0, 0, -150, 0, 0, 0, 0, 1, 0, 200, 150, 0, 1}));
    const float whole[4] = {-1, -1, 1, 1};
    device.clear_rect(whole, 1);
    EXPECT_EQ(journal->calls.back(), "Clear(1, 1, 0x60, {0, 0, 400, 300})");
    const float top_left[4] = {-1, -1, 0, 0};
    device.set_viewport(0.25f, 0.25f, 0.5f, 0.5f);
    device.clear_rect(top_left, 2);
    EXPECT_EQ(journal->calls.back(), "Clear(1, 2, 0x60, {200, 150, 400, 300})");
    device.clear(0);
    EXPECT_EQ(journal->calls.back(), "Clear(1, 2, 0x60, {200, 150, 400, 300})");
    device.clear(4);
    EXPECT_EQ(journal->calls.back(), "Clear(0, 4, 0x60)");
    // Edges beyond the viewport stop at it; one that is not a number at its
    // start.
    const float beyond[4] = {std::numeric_limits<float>::quiet_NaN(), -1e30f, 5, 0};
    device.clear_rect(beyond, 1);
    EXPECT_EQ(journal->calls.back(), "Clear(1, 1, 0x60, {200, 150, 600, 300})");
    // Binding the back buffer where it is already bound does nothing.
    journal->calls.clear();
    device.set_render_target(0, nullptr);
    EXPECT_TRUE(journal->calls.empty());
}

// A pass that draws into a depth buffer larger than its colour target
// measures its viewports in the depth buffer's pixels.
TEST_F(RecordingDeviceTest, TheTargetSizeMeasuresTheFollowingViewports)
{
    D3DRenderDevice device;
    ASSERT_TRUE(device.set_mode(mode(800, 600)));
    journal->calls.clear();
    device.set_target_size(1024, 512);
    EXPECT_TRUE(journal->calls.empty());
    device.set_viewport(0, 0, 1, 1);
    EXPECT_EQ(journal->calls.back(), "SetViewport(0, 0, 1024, 512)");
    device.set_viewport(0.5f, 0, 0.5f, 0.5f);
    EXPECT_EQ(journal->calls.back(), "SetViewport(512, 0, 512, 256)");
}

TEST_F(RecordingDeviceTest, ReleaseThenSetModeMakesANewDeviceOnTheSameFactory)
{
    D3DRenderDevice device;
    tvx::wd3d::D3DRenderDeviceParameters parameters = mode(16, 16);
    ASSERT_TRUE(device.set_mode(parameters));
    d3d::Direct3D* factory = &device.direct3d();
    device.release_device();
    EXPECT_EQ(device.graphics_device(), nullptr);
    EXPECT_FALSE(device.present());
    ASSERT_TRUE(device.set_mode(parameters));
    EXPECT_EQ(&device.direct3d(), factory);
    EXPECT_EQ(journal->count("CreateDevice"), 2u);
    EXPECT_TRUE(device.present());
}

TEST_F(RecordingDeviceTest, AdaptersListTheirModesAndAreFoundByName)
{
    journal->adapters.push_back(journal->adapters[0]);
    journal->adapters[1].identifier.description = "Second";
    journal->adapters[1].identifier.device_name = "\\\\.\\DISPLAY2";
    journal->adapters[1].modes = {{800, 600, 60}, {800, 599, 60}, {799, 600, 60}, {800, 600, 60}};
    std::vector<tvx::wd3d::AdapterInfo> adapters;
    tvx::wd3d::enumerate_adapters(adapters);
    ASSERT_EQ(adapters.size(), 2u);
    EXPECT_EQ(adapters[0].description, "Recording Adapter");
    EXPECT_EQ(adapters[1].modes.size(), 4u); // duplicates kept
    tvx::wd3d::remove_display_modes(adapters, {800, 600});
    ASSERT_EQ(adapters[1].modes.size(), 2u);
    EXPECT_EQ(adapters[1].modes[1].height, 600.0f);
    auto direct3d = d3d::create_recording_direct3d(journal);
    d3d::AdapterIdentifier identifier;
    EXPECT_EQ(tvx::wd3d::find_adapter(*direct3d, "\\\\.\\DISPLAY2", &identifier), 1);
    EXPECT_EQ(identifier.description, "Second");
    EXPECT_EQ(tvx::wd3d::find_adapter(*direct3d, "second", nullptr), -1); // case matters
    EXPECT_EQ(tvx::wd3d::find_adapter(*direct3d, "", nullptr), -1);
}

// The mode is set on the adapter whose description, or else whose display
// device name, is the configured name; an empty name is a name like any
// other, found only on an adapter without a description. A name no adapter
// has refuses the mode: no device is made, and an existing one keeps its
// mode.
TEST_F(RecordingDeviceTest, TheModeIsSetOnTheAdapterTheNameFinds)
{
    journal->adapters.push_back(journal->adapters[0]);
    journal->adapters[1].identifier.description = "Second";
    journal->adapters[1].identifier.device_name = "\\\\.\\DISPLAY2";
    struct Case
    {
        const char* name;
        bool undescribed_third; // a third adapter without a description
        int ordinal;            // -1: refused
    };
    const Case cases[] = {
        {"Recording Adapter", false, 0},
        {"\\\\.\\DISPLAY1", false, 0},
        {"Second", false, 1},
        {"\\\\.\\DISPLAY2", false, 1},
        {"", false, -1},
        {"", true, 2},
        {"No such adapter", true, -1},
        {"second", false, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("\"") + c.name + "\"" + (c.undescribed_third ? " with a third" : ""));
        journal->adapters.resize(2);
        if (c.undescribed_third) {
            journal->adapters.push_back(journal->adapters[0]);
            journal->adapters[2].identifier.description = "";
            journal->adapters[2].identifier.device_name = "\\\\.\\DISPLAY3";
        }
        journal->calls.clear();
        D3DRenderDevice device;
        EXPECT_EQ(device.set_mode(mode(320, 200, true, c.name)), c.ordinal >= 0);
        EXPECT_EQ(device.graphics_device() != nullptr, c.ordinal >= 0);
        EXPECT_EQ(journal->count("CreateDevice("), c.ordinal >= 0 ? 1u : 0u);
        if (c.ordinal >= 0) {
            EXPECT_EQ(journal->count("CreateDevice(" + std::to_string(c.ordinal) + ", 1, 0x40, 320x200"), 1u);
        }
    }
    // A device that exists keeps its mode when the name finds nothing.
    journal->adapters.resize(2);
    D3DRenderDevice device;
    ASSERT_TRUE(device.set_mode(mode(320, 200)));
    for (const char* name : {"", "No such adapter"}) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(device.set_mode(mode(640, 480, true, name)));
        EXPECT_EQ(device.present_parameters().back_buffer_width, 320u);
        EXPECT_EQ(device.present_parameters().back_buffer_height, 200u);
    }
    EXPECT_EQ(journal->count("Reset("), 0u);
}

TEST(DescribeErrorTest, ComposesTheMessageAndTheCodesDescription)
{
    using tvx::wd3d::describe_error;
    EXPECT_EQ(describe_error("m", std::int32_t(0x8876017Cu)),
              "m\nDirect3D does not have enough display memory to perform the operation.");
    EXPECT_EQ(describe_error("m", std::int32_t(0x8876086Du)), "m\nUnrecognized error code (8876086d)");
    EXPECT_EQ(describe_error("m", 0), "m\nNo error occurred.");
    EXPECT_EQ(describe_error("", 5), "\nUnrecognized error code (5)");
}

} // namespace

namespace {

// The counters of a device: the view-frame counter (frame_counter) counts
// the world view ports the frame step renders and is never reset by a
// present; the presented-frame counter counts every call of present, shown
// or lost.
TEST_F(RecordingDeviceTest, FrameCounterCountsViewFramesAndPresentCountsEveryCall)
{
    D3DRenderDevice device;
    ASSERT_TRUE(device.set_mode(mode(32, 32)));
    struct Step
    {
        const char* what;
        int view_ports;            // world view ports rendered before presenting
        d3d::Result presented;     // what the layer's Present answers
        bool answer;               // present's answer
        std::uint32_t view_frames; // frame_counter afterwards
        std::uint32_t presents;    // presented_frames afterwards
    };
    const Step steps[] = {
        {"two world view ports in one frame", 2, d3d::ok, true, 2, 1},
        {"a frame without world view ports", 0, d3d::ok, true, 2, 2},
        {"a lost frame still counts", 1, d3d::error_device_lost, false, 3, 3},
        {"a failure other than a lost device is a shown frame", 1, d3d::error_invalid_call, true, 4, 4},
    };
    for (const Step& step : steps) {
        for (int i = 0; i < step.view_ports; ++i)
            device.count_world_view_port();
        journal->present_results = {step.presented};
        journal->cooperative_level_results = {d3d::error_device_lost};
        EXPECT_EQ(device.present(), step.answer) << step.what;
        EXPECT_EQ(device.frame_counter(), step.view_frames) << step.what;
        EXPECT_EQ(device.presented_frames(), step.presents) << step.what;
    }
}

// The render targets of the memory measurement are each filled from a plain
// surface in system memory and locked (read back) before they count; one
// that cannot be filled ends the measurement.
TEST_F(RecordingDeviceTest, MemoryMeasurementFillsAndLocksEveryRenderTarget)
{
    journal->texture_memory = 2u << 20;
    D3DRenderDevice device;
    ASSERT_TRUE(device.set_mode(mode(16, 16)));
    struct Case
    {
        std::deque<d3d::Result> updates;
        std::uint32_t adjustment;
        std::size_t filled, locked;
    };
    constexpr std::uint32_t target = 256 * 256 * 4;
    const Case cases[] = {
        // Eight targets fit the 2 MB; the ninth is refused: all of it could
        // be had.
        {{}, 0, 8, 8},
        // The third cannot be filled: two targets were had.
        {{d3d::ok, d3d::ok, d3d::error_out_of_video_memory}, (2u << 20) - 2 * target, 3, 2},
    };
    for (const Case& c : cases) {
        journal->calls.clear();
        journal->update_surface_results = c.updates;
        EXPECT_EQ(device.measure_video_memory(), c.adjustment);
        EXPECT_EQ(journal->count("UpdateSurface(surface"), c.filled);
        EXPECT_EQ(journal->count("ReadTargetSurface(surface"), c.locked);
        EXPECT_TRUE(journal->update_surface_results.empty());
    }
}

// MAXANISOTROPY of every stage comes from the number "max_anisotropy" of the
// global render settings' settings record, truncated, at every creation and
// reset; 1 without a record or without the number.
TEST_F(RecordingDeviceTest, AnisotropyComesFromTheRenderSettingsRecord)
{
    struct Case
    {
        const char* what;
        bool record;
        double value; // < 0: the record has no such number
        std::uint32_t expected;
    };
    const Case cases[] = {
        {"4.9 truncated", true, 4.9, 4},
        {"16", true, 16.0, 16},
        {"no such number", true, -1.0, 1},
        {"no settings record", false, 0.0, 1},
    };
    for (const Case& c : cases) {
        tvx::RenderSettings settings;
        tvx::RequirementRecord record;
        if (c.value >= 0.0)
            record.numbers["max_anisotropy"] = c.value;
        record.booleans["max_anisotropy_flag"] = true; // a key of another name changes nothing
        if (c.record)
            settings.settings = &record;
        D3DRenderDevice device;
        device.set_render_settings(&settings);
        ASSERT_TRUE(device.set_mode(mode(32, 32)));
        for (std::uint32_t stage = 0; stage < 8; ++stage)
            EXPECT_EQ(d3d::RecordingDevice::last()->sampler_state(stage, 10), c.expected) << c.what;
        // A reset applies the record's value of then.
        record.numbers["max_anisotropy"] = 2.0;
        ASSERT_TRUE(device.set_mode(mode(64, 32)));
        EXPECT_EQ(d3d::RecordingDevice::last()->sampler_state(0, 10), c.record ? 2u : 1u) << c.what;
        EXPECT_EQ(device.state_cache().sampler_states.pending_count(), 0u) << c.what;
    }
}

// Without a template the record is empty (the template manager's default
// template has no values); a record's keys keep their values where the
// probe writes nothing. The record the device holds is the one published to
// the render settings, probed again after every reset; a record handed to a
// device that exists is probed at once.
TEST_F(RecordingDeviceTest, TheCapabilityRecordIsTheDevicesOwnAndIsPublished)
{
    tvx::RenderSettings settings;
    {
        D3DRenderDevice device;
        device.set_render_settings(&settings);
        ASSERT_TRUE(device.set_mode(mode(32, 32)));
        EXPECT_EQ(device.render_caps().number("ps_version"), std::nullopt);
        EXPECT_EQ(device.render_caps().boolean("mrt_support"), std::nullopt);
        EXPECT_EQ(settings.caps, &device.render_caps());
    }
    EXPECT_EQ(settings.caps, nullptr); // the device takes its record with it
    auto keys = std::make_unique<tvx::RequirementRecord>();
    keys->numbers["ps_version"] = 0.0;
    keys->numbers["content_value"] = 7.0;
    keys->strings["vendor"] = "content";
    tvx::RequirementRecord* record = keys.get();
    D3DRenderDevice device;
    device.set_render_settings(&settings);
    journal->caps.pixel_shader_version = 0xFFFF0200u;
    ASSERT_TRUE(device.set_mode(mode(32, 32)));
    device.set_render_caps(std::move(keys));
    EXPECT_EQ(&device.render_caps(), record);
    EXPECT_EQ(settings.caps, record);
    EXPECT_EQ(record->numbers.at("ps_version"), 2.0);
    EXPECT_EQ(record->numbers.at("content_value"), 7.0);
    EXPECT_EQ(record->strings.at("vendor"), "content");
    EXPECT_TRUE(record->booleans.empty());
    // Whatever writes the record changes what requirements see, until the
    // next probe.
    record->numbers["ps_version"] = 1.0;
    EXPECT_TRUE(tvx::requirements_hold(settings.caps, "ps_version=1"));
    journal->caps.pixel_shader_version = 0xFFFF0300u;
    ASSERT_TRUE(device.set_mode(mode(64, 32))); // a reset probes again
    EXPECT_EQ(record->numbers.at("ps_version"), 3.0);
    EXPECT_EQ(settings.caps, record);
}

} // namespace
