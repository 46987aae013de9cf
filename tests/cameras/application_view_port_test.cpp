// The view-port classes: class ids and the class test, the once-per-frame
// update, the renderables and the render call, the hand-back of the last
// script reference, and the camera's frustum.
#include "cameras/application_view_port.h"
#include "world/scene/scene_manager.h"

#include "render/device/render_device.h"
#include "render/render_settings.h"
#include "script/member_factory.h"
#include "script/script_errors.h"
#include "script/script_value.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

// The view ports live in tvx with the rest of the game classes.
using namespace tvx;

namespace {

// Keeps the viewport it was given, and notes each one set and the one in
// force when a scene begins drawing.
struct ViewportRecorder : tvx::EmptyRenderDevice
{
    void set_viewport(float x, float y, float w, float h) override
    {
        current = {x, y, w, h};
        viewports.push_back(current);
    }
    const float* viewport() override { return current.data(); }
    void begin_scene() override { scenes_began_in.push_back(current); }
    std::vector<float> current{0.0f, 0.0f, 1.0f, 1.0f};
    std::vector<std::vector<float>> viewports;
    std::vector<std::vector<float>> scenes_began_in;
};

TEST(ApplicationViewPort, ClassIdsAndTheClassTest)
{
    std::unique_ptr<ApplicationViewPort> ports[] = {
        std::make_unique<WorldViewPort>(nullptr, 0.0f, 0.0f, 1.0f, 1.0f),
        std::make_unique<SceneViewPort>(0.0f, 0.0f, 1.0f, 1.0f),
        std::make_unique<StelvaneViewPort>(nullptr, 0.0f, 0.0f, 1.0f, 1.0f)};
    const std::uint32_t ids[] = {WorldViewPort::script_class_id, SceneViewPort::script_class_id,
                                 StelvaneViewPort::script_class_id};
    for (int i = 0; i < 3; ++i) {
        ApplicationViewPort& port = *ports[i];
        EXPECT_EQ(port.type_id(), ids[i]);
        EXPECT_TRUE(port.is_a(ApplicationViewPort::script_class_id));
        for (int j = 0; j < 3; ++j)
            EXPECT_EQ(port.is_a(ids[j]), i == j) << i << " " << j;
        // Scripts hand any of them where a view port is expected.
        tvx::script::ScriptValue value(&port);
        EXPECT_EQ(tvx::script::value_cast<ApplicationViewPort*>(value), &port);
    }
    EXPECT_EQ(ports[0]->kind, ApplicationViewPort::world_view_port);
    EXPECT_EQ(ports[2]->kind, ApplicationViewPort::stelvane_view_port);
    EXPECT_THROW(tvx::script::value_cast<ApplicationViewPort*>(tvx::script::ScriptValue(3.0f)),
                 tvx::script::TSError);
    EXPECT_THROW(tvx::script::value_cast<WorldViewPort*>(tvx::script::ScriptValue(ports[1].get())),
                 tvx::script::TSError);
}

TEST(ApplicationViewPort, UpdateRunsTheDirectorAndAWorldPortMovesTheListener)
{
    WorldViewPort world(nullptr, 0.0f, 0.0f, 1.0f, 1.0f);
    SceneViewPort scene(0.0f, 0.0f, 1.0f, 1.0f);
    world.camera().set_local_position({10.0f, 20.0f, 30.0f});
    world.update();
    scene.update();
    scene.update();
    EXPECT_EQ(world.director().update_count(), 1u);
    EXPECT_EQ(scene.director().update_count(), 2u);
    EXPECT_EQ(world.listener.placements, 1u);
    EXPECT_EQ(world.listener.position.y, 20.0f);
}

// The rectangle is a part of the device's viewport of the moment (the
// letterbox band, or the view port a pass draws in), which is put back.
TEST(ApplicationViewPort, RenderDrawsTheRenderablesInItsRectangleOfTheDevicesViewport)
{
    SceneViewPort port(0.5f, 0.5f, 0.5f, 0.5f);
    tvx::SceneManager scene_object("data\\textures\\menu\\");
    tvx::SceneManager* scene = &scene_object;
    port.add_renderable(scene);
    port.clear_renderables();
    port.add_renderable(scene);
    ViewportRecorder device;
    device.set_viewport(0.5f, 0.0f, 0.5f, 0.5f);
    device.viewports.clear();
    port.render(device);
    EXPECT_EQ(port.render_count, 1u);
    EXPECT_EQ(port.last_rendered, std::vector<tvx::SceneManager*>{scene});
    const std::vector<float> inner{0.75f, 0.25f, 0.25f, 0.25f};
    EXPECT_EQ(device.scenes_began_in, std::vector<std::vector<float>>{inner});
    EXPECT_EQ(device.viewports, (std::vector<std::vector<float>>{inner, {0.5f, 0.0f, 0.5f, 0.5f}}));

    // A device without a viewport of its own stands for the whole target.
    tvx::EmptyRenderDevice bare;
    EXPECT_NO_THROW(port.render(bare));
    EXPECT_EQ(port.render_count, 2u);
}

// Notes, when drawn, the current camera and view port of the device's record.
struct SettingsProbe : tvx::Renderable
{
    void render(tvx::RenderDevice& device) override
    {
        camera = device.render_settings()->camera;
        view_port = device.render_settings()->view_port;
    }
    tvx::Camera* camera = nullptr;
    tvx::ViewPort* view_port = nullptr;
};

TEST(ApplicationViewPort, EachKindIsAnEngineViewPortWithItsOwnCamera)
{
    tvx::RenderSettings settings;
    std::unique_ptr<ApplicationViewPort> ports[] = {
        std::make_unique<WorldViewPort>(nullptr, 0.0f, 0.0f, 1.0f, 1.0f),
        std::make_unique<SceneViewPort>(0.0f, 0.0f, 1.0f, 1.0f),
        std::make_unique<StelvaneViewPort>(nullptr, 0.0f, 0.0f, 0.5f, 0.5f)};
    for (auto& owned : ports) {
        ApplicationViewPort& port = *owned;
        const tvx::Renderable& renderable = port;
        EXPECT_TRUE(renderable.is_a(tvx::type_ids::view_port));
        EXPECT_TRUE(renderable.is_a(tvx::type_ids::simple_view_port));
        EXPECT_TRUE(renderable.is_a(ApplicationViewPort::script_class_id));
        EXPECT_FALSE(renderable.is_a(0x12345678));

        tvx::ViewPort& engine_port = port;
        EXPECT_EQ(engine_port.camera(), &port.camera());
        SettingsProbe probe;
        engine_port.add_renderable(&probe);
        ViewportRecorder device;
        device.set_render_settings(&settings);
        port.render(device);
        EXPECT_EQ(probe.camera, &port.camera());
        EXPECT_EQ(probe.view_port, &engine_port);
        // Put back after the pass.
        EXPECT_EQ(settings.camera, nullptr);
        EXPECT_EQ(settings.view_port, nullptr);
    }
}

TEST(ApplicationViewPort, LastScriptReferenceHandsThePortBack)
{
    auto* port = new SceneViewPort(0.0f, 0.0f, 1.0f, 1.0f);
    ApplicationViewPort* released = nullptr;
    port->on_released = [&released](ApplicationViewPort* p) {
        released = p;
        delete p;
    };
    {
        tvx::script::ScriptValue value(port);
    }
    EXPECT_EQ(released, port);
}

TEST(Camera, FrustumHoldsWhatTheCameraSees)
{
    tvx::Camera camera;
    camera.fov = 1.0471976f; // 60 degrees
    camera.set_local_position({100.0f, 0.0f, 0.0f});
    camera.update();
    // Forward is -z for the identity rotation.
    EXPECT_TRUE(camera.contains({100.0f, 0.0f, -500.0f}));
    EXPECT_FALSE(camera.contains({100.0f, 0.0f, 500.0f}));
    EXPECT_FALSE(camera.contains({100.0f, 0.0f, -5.0f}));             // before the near plane
    EXPECT_FALSE(camera.contains({100.0f, 0.0f, -2000.0f}));          // past the far plane
    EXPECT_FALSE(camera.contains({100.0f + 1000.0f, 0.0f, -500.0f})); // outside 60 degrees
    EXPECT_TRUE(camera.contains({100.0f + 250.0f, 0.0f, -500.0f}));
    // Turned half a circle about y, it looks the other way.
    tvx::GQuat turn;
    turn.set_axis_angle({0.0f, 1.0f, 0.0f}, 3.14159265f);
    camera.local.set_rotation_translation(turn, camera.local_position());
    camera.dirty = true;
    camera.update();
    EXPECT_TRUE(camera.contains({100.0f, 0.0f, 500.0f}));
    EXPECT_EQ(camera.world_position().x, 100.0f);
}

} // namespace
