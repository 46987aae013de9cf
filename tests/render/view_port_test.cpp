/*
 * Draws nested view ports on a recording device and checks the viewport, camera and view port in
 * force at each draw. A probe placed in a port's list copies that state into a shared log while
 * the port renders, and the tests then compare the log with worked rectangles and cameras. The
 * state lives on the device and in the RenderSettings record attached to it, so the tests also
 * check that both are put back once rendering ends.
 */
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "render/recording_render_device.h"
#include "render/render_settings.h"
#include "render/view_port.h"

namespace {

// Records, when drawn, its name, the device viewport and the current camera.
struct Probe : tvx::Renderable
{
    // The values are copied during the draw because the port restores viewport and camera before
    // its render() returns; reading them afterwards would show only the restored state.
    struct Seen
    {
        std::string name;
        std::array<float, 4> viewport;
        tvx::Camera* camera;
        tvx::ViewPort* view_port;
    };

    Probe(std::string name, std::vector<Seen>& log) : name(std::move(name)), log(log) {}
    void render(tvx::RenderDevice& device) override
    {
        const float* v = device.viewport();
        const tvx::RenderSettings* settings = device.render_settings();
        log.push_back({name, {v[0], v[1], v[2], v[3]}, settings ? settings->camera : nullptr,
                       settings ? settings->view_port : nullptr});
    }

    std::string name;
    std::vector<Seen>& log;
};

// The tests only compare the result and never dereference it, so no real camera is needed. Use n
// of 1 or more: 1 gives 0x1000, while 0 would normally give null and look like no camera at all.
tvx::Camera* fake_camera(int n)
{
    return reinterpret_cast<tvx::Camera*>(std::uintptr_t(0x1000 * n));
}

class ViewPortTest : public ::testing::Test
{
  protected:
    ViewPortTest() { device.set_render_settings(&settings); }

    tvx::RecordingRenderDevice device;
    tvx::RenderSettings settings;
    std::vector<Probe::Seen> log;
};

} // namespace

TEST_F(ViewPortTest, RectanglesAreFractionsOfTheEnclosingViewport)
{
    tvx::SimpleViewPort outer, inner;
    outer.set_rectangle(0.0f, 0.5f, 0.5f, 0.5f);
    inner.set_rectangle(0.5f, 0.0f, 0.5f, 0.5f);
    Probe scene("scene", log);

    // Alone, the inner rectangle covers x 0.5..1, y 0..0.5.
    inner.add_renderable(&scene);
    inner.render(device);
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].viewport, (std::array<float, 4>{0.5f, 0.0f, 0.5f, 0.5f}));
    EXPECT_EQ(std::vector<float>(device.viewport(), device.viewport() + 4), (std::vector<float>{0, 0, 1, 1}));

    // Nested in the outer one it covers x 0.25..0.5, y 0.5..0.75, and draws
    // first, through its own camera.
    log.clear();
    outer.set_camera(fake_camera(1));
    inner.set_camera(fake_camera(2));
    // scene is already in inner's own list, so one frame logs it twice: once through inner and
    // once through outer.
    outer.add_renderable(&inner);
    outer.add_renderable(&scene);
    // A camera that neither port uses, so the check after the frame can tell a restored camera
    // from a leftover one.
    settings.camera = fake_camera(9);
    outer.render(device);
    ASSERT_EQ(log.size(), 2u);
    // The outer rectangle scales both position and size: x = 0 + 0.5 * 0.5, y = 0.5 + 0 * 0.5,
    // width and height 0.5 * 0.5.
    EXPECT_EQ(log[0].viewport, (std::array<float, 4>{0.25f, 0.5f, 0.25f, 0.25f}));
    EXPECT_EQ(log[0].camera, fake_camera(2));
    EXPECT_EQ(log[0].view_port, &inner);
    EXPECT_EQ(log[1].viewport, (std::array<float, 4>{0.0f, 0.5f, 0.5f, 0.5f}));
    EXPECT_EQ(log[1].camera, fake_camera(1));
    EXPECT_EQ(inner.parent(), &outer);
    EXPECT_EQ(std::vector<float>(device.viewport(), device.viewport() + 4), (std::vector<float>{0, 0, 1, 1}));
    EXPECT_EQ(settings.camera, fake_camera(9));
    EXPECT_EQ(settings.view_port, nullptr);
}

TEST_F(ViewPortTest, SeveralNestedViewPortsAndSelfEntriesTerminate)
{
    // a and b get no renderables of their own, yet three draws are expected: top hands scene to
    // each of them and then draws it itself. top's entry for itself adds no draw and must not
    // recurse.
    tvx::SimpleViewPort top, a, b;
    Probe scene("scene", log);
    top.add_renderable(&top);
    top.add_renderable(&a);
    top.add_renderable(&b);
    top.add_renderable(&scene);
    a.set_camera(fake_camera(1));
    b.set_camera(fake_camera(2));
    // The second frame shows that handing scene down again adds no duplicate to a's list.
    for (int frame = 0; frame < 2; ++frame) {
        log.clear();
        top.render(device);
        ASSERT_EQ(log.size(), 3u);
        EXPECT_EQ(log[0].camera, fake_camera(1));
        EXPECT_EQ(log[1].camera, fake_camera(2));
        EXPECT_EQ(log[2].view_port, &top);
        EXPECT_EQ(a.renderables(), (std::vector<tvx::Renderable*>{&scene}));
    }
}

// The record a device draws with is the one its owner handed it, not the
// process's global record: two devices with two records draw two frames
// without either seeing the other's camera.
TEST(ViewPortRecord, EachDeviceDrawsWithTheRecordItWasHanded)
{
    tvx::RenderSettings global;
    global.camera = fake_camera(7);
    std::vector<Probe::Seen> log;
    Probe scene("scene", log);
    tvx::SimpleViewPort port;
    port.add_renderable(&scene);
    port.set_camera(fake_camera(1));

    tvx::RenderSettings first{tvx::RenderSettings::Local{}}, second{tvx::RenderSettings::Local{}};
    tvx::RecordingRenderDevice first_device, second_device, bare_device;
    first_device.set_render_settings(&first);
    second_device.set_render_settings(&second);
    // Differs from first's null camera, so a restore that mixed up the two records would show
    // below.
    second.camera = fake_camera(2);
    port.render(first_device);
    port.render(second_device);
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0].camera, fake_camera(1));
    EXPECT_EQ(log[0].view_port, &port);
    EXPECT_EQ(log[1].camera, fake_camera(1));
    // Each record is put back after its frame; the global one is untouched.
    EXPECT_EQ(first.camera, nullptr);
    EXPECT_EQ(second.camera, fake_camera(2));
    EXPECT_EQ(global.camera, fake_camera(7));
    EXPECT_EQ(global.view_port, nullptr);

    // A device handed no record draws without one.
    EXPECT_EQ(bare_device.render_settings(), nullptr);
    log.clear();
    Probe lone("lone", log);
    tvx::SimpleViewPort plain;
    plain.add_renderable(&lone);
    // There is no record for this camera to go into, so the probe logs null; the global record
    // must not serve as a fallback.
    plain.set_camera(fake_camera(3));
    plain.render(bare_device);
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].camera, nullptr);
    EXPECT_EQ(global.camera, fake_camera(7));
}
