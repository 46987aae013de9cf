// The stelvane view port's pass: the "stelvane" technique and the device's
// stelvane mode while its renderables draw, both put back afterwards; the
// other kinds leave them alone.
#include "cameras/application_view_port.h"

#include "render/recording_render_device.h"
#include "render/render_settings.h"
#include "render/render_system.h"
#include "render/renderable.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

using namespace tvx;

namespace {

// Notes the technique and the device's stelvane mode while it draws.
struct StelvaneProbe : Renderable
{
    void render(RenderDevice& device) override
    {
        technique = device.render_settings()->technique;
        mode = device.stelvane_mode();
    }
    std::int32_t technique = 99;
    std::uint8_t mode = 99;
};

// A render-method document that defines the "stelvane" technique (index 1).
const char* const stelvane_templates_document =
    "<tarvex_render_system><render_templates><template name=\"T\"><technique name=\"stelvane\">"
    "<method name=\"White\"/></technique></template></render_templates></tarvex_render_system>";

TEST(StelvaneViewPort, DrawsWithTheStelvaneTechniqueAndDeviceMode)
{
    struct Case
    {
        const char* name;
        bool with_render_system;
        std::int32_t technique;
    };
    // Without a render-method database that knows the technique the index is -1.
    const Case cases[] = {{"known technique", true, 1}, {"no render system", false, -1}};
    for (const Case& c : cases) {
        RenderSettings settings;
        settings.technique = 0;
        std::optional<RenderSystem> system;
        if (c.with_render_system) {
            system.emplace();
            system->database().load_text(stelvane_templates_document, "stelvane.xml", false);
        }
        RecordingRenderDevice device;
        device.set_render_settings(&settings);
        StelvaneViewPort port(nullptr, 0.0f, 0.0f, 0.5f, 0.5f);
        StelvaneProbe probe;
        static_cast<ViewPort&>(port).add_renderable(&probe);
        port.render(device);
        EXPECT_EQ(probe.technique, c.technique) << c.name;
        EXPECT_EQ(probe.mode, 1) << c.name;
        // Put back after the pass: the device mode, then the settings.
        EXPECT_EQ(device.stelvane_mode(), 0) << c.name;
        EXPECT_EQ(device.stelvane_mode_writes(), (std::vector<std::uint8_t>{1, 0})) << c.name;
        EXPECT_EQ(settings.technique, 0) << c.name;
    }
}

TEST(StelvaneViewPort, AModeAlreadySetIsKeptAndOtherKindsLeaveItAlone)
{
    RenderSettings settings;
    RecordingRenderDevice device;
    device.set_render_settings(&settings);
    device.set_stelvane_mode(1);
    StelvaneViewPort stelvane(nullptr, 0.0f, 0.0f, 1.0f, 1.0f);
    stelvane.render(device);
    EXPECT_EQ(device.stelvane_mode(), 1);

    device.set_stelvane_mode(0);
    const std::size_t writes = device.stelvane_mode_writes().size();
    WorldViewPort world(nullptr, 0.0f, 0.0f, 1.0f, 1.0f);
    SceneViewPort scene(0.0f, 0.0f, 1.0f, 1.0f);
    for (ApplicationViewPort* port :
         {static_cast<ApplicationViewPort*>(&world), static_cast<ApplicationViewPort*>(&scene)}) {
        StelvaneProbe probe;
        static_cast<ViewPort&>(*port).add_renderable(&probe);
        port->render(device);
        EXPECT_EQ(probe.mode, 0);
        EXPECT_EQ(probe.technique, 0);
    }
    EXPECT_EQ(device.stelvane_mode_writes().size(), writes);
}

TEST(StelvaneViewPort, TheNullDeviceIgnoresTheMode)
{
    NilRenderDevice device;
    device.set_stelvane_mode(1);
    EXPECT_EQ(device.stelvane_mode(), 0);
    RenderSettings settings;
    device.set_render_settings(&settings);
    StelvaneViewPort port(nullptr, 0.0f, 0.0f, 1.0f, 1.0f);
    StelvaneProbe probe;
    static_cast<ViewPort&>(port).add_renderable(&probe);
    port.render(device);
    EXPECT_EQ(probe.mode, 0);
    EXPECT_EQ(probe.technique, -1);
}

} // namespace
