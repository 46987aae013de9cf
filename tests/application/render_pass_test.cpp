// The scene render pass (the application's "render" member) driven from a
// main script on a data directory written by the test: once-per-frame view
// port updates, clear masks, post-processors around the pass, the World
// camera snapshot and its occluders, the mass-unit viewers the drawings
// record, and the failures. Also the sound-device
// members, which replace the device under the script's "Sound" global.
#include "application/application.h"
#include "application/support/test_application.h"
#include "d3d9/d3d_render_device.h"
#include "mass_units/mass_unit_system.h"
#include "render_setup/scriptable_texture.h"
#include "scene_models/lod_renderable.h"
#include "script/script_errors.h"
#include "script/script_value.h"
#include "script/script_vector3.h"
#include "sound/openal_device.h"
#include "sound/sound_device.h"
#include "world/systems/culling/culling_system.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>

// The engine's game classes (application, input) live in tvx.
using namespace tvx;

namespace {

using tvx::script::idstring;
using tvx::script::ScriptValue;

const char* const render_script =
    "import Application, SoundSettings;\n"
    "object world_port, scene_port, stelvane_port, frame_scene;\n"
    "init() {\n"
    "  world_port := Application.create_world_viewport(0, 0, 1, 1);\n"
    "  scene_port := Application.create_scene_viewport(0, 0, 1, 1);\n"
    "  stelvane_port := Application.create_stelvane_viewport(0, 0, 0.5, 0.5);\n"
    "  frame_scene := 'World';\n"
    "}\n"
    "update(t, s) { }\n"
    "render() { Application.render(frame_scene, world_port); Application.render(frame_scene, world_port); }\n"
    "world(name) { Application.render(name, world_port); }\n"
    "world_into(name, texture) { Application.render(name, world_port, texture); }\n"
    "scene(name) { Application.render(name, scene_port); }\n"
    "stelvane(name) { Application.render(name, stelvane_port); }\n"
    "bad_port() { Application.render('World', 5); }\n"
    "bad_target() { Application.render('World', world_port, 'texture'); }\n"
    "too_few() { Application.render('World'); }\n"
    "camera() { return Application.last_camera_position(); }\n"
    "enable() { Application.enable_sound(); }\n"
    "restart() { Application.restart_sound(); }\n"
    "choose(renderer) { SoundSettings.set_settings(renderer, false, ''); }\n";

const char* const scenes_xml =
    "<scenes>\n"
    "  <world pre_clear_flags=\"depth|stencil\" post_clear_flags=\"surface\">\n"
    "    <viewport name=\"default\"><post_processor name=\"bloom\" active=\"true\"/>"
    "<post_processor name=\"unknown\" active=\"true\"/></viewport>\n"
    "  </world>\n"
    "  <scene name=\"menu\" type=\"scene\" pre_clear_flags=\"surface\"/>\n"
    "  <scene name=\"odd\" type=\"mystery\" pre_clear_flags=\"surface\"/>\n"
    "</scenes>\n";

// Records what the pass asks of the device; the view-port rectangle is kept.
struct RenderPassRecordingDevice : tvx::EmptyRenderDevice
{
    struct Clear
    {
        std::uint32_t flags;
        bool bloom_active;
        tvx::Texture* target;
    };
    void set_viewport(float x, float y, float w, float h) override
    {
        rect[0] = x, rect[1] = y, rect[2] = w, rect[3] = h;
        ++viewport_sets;
    }
    const float* viewport() override { return rect; }
    void clear(std::uint32_t flags) override
    {
        clears.push_back({flags, bloom && bloom->active(), settings ? settings->render_target : nullptr});
    }
    void set_inverted_culling(bool on) override { culling.push_back(on); }
    void begin_scene() override { scenes_began_in.push_back({rect[0], rect[1], rect[2], rect[3]}); }

    float rect[4] = {0.0f, 0.0f, 1.0f, 1.0f};
    std::vector<std::vector<float>> scenes_began_in;
    int viewport_sets = 0;
    std::vector<Clear> clears;
    std::vector<bool> culling;
    PostProcessor* bloom = nullptr;
    const tvx::RenderSettings* settings = nullptr;
};

class RenderPass : public ::testing::Test, protected TestApplication
{
  protected:
    void SetUp() override
    {
        setenv("ALSOFT_DRIVERS", "null", 0);
        openal::DeviceInfo::instance()->set_settings(idstring(), false, idstring());
        make_data_directory("render_pass");
        write_standard_files(render_script, 640, 480, "", scenes_xml);
        ASSERT_TRUE(init_application());
        start_main_script();
        ASSERT_EQ(app->viewports().size(), 3u);
        world_port = app->viewports()[0];
        scene_port = app->viewports()[1];
        stelvane_port = app->viewports()[2];
        ASSERT_NE(app->layer_manager(), nullptr);
        bloom = &app->layer_manager()->add_post_processor(idstring("bloom"));
        // A post-processor starts active; the render member's switching is
        // watched from off.
        bloom->set_active(false);
        bloom->subscribe([this](PostProcessor& p) { bloom_heard.push_back(p.active()); });
        install_recorder();
    }
    void TearDown() override
    {
        app.reset();
        openal::DeviceInfo::instance()->set_settings(idstring(), false, idstring());
    }
    void install_recorder()
    {
        device = new RenderPassRecordingDevice();
        device->bloom = bloom;
        device->settings = &app->render_settings();
        app->set_render_device(std::unique_ptr<tvx::RenderDevice>(device));
    }
    std::vector<std::uint32_t> clear_flags() const
    {
        std::vector<std::uint32_t> flags;
        for (const auto& clear : device->clears)
            flags.push_back(clear.flags);
        return flags;
    }

    RenderPassRecordingDevice* device = nullptr;
    PostProcessor* bloom = nullptr;
    std::vector<bool> bloom_heard;
    ApplicationViewPort* world_port = nullptr;
    ApplicationViewPort* scene_port = nullptr;
    ApplicationViewPort* stelvane_port = nullptr;
};

TEST_F(RenderPass, ViewPortUsedTwiceIsUpdatedOncePerFrame)
{
    auto& world = static_cast<WorldViewPort&>(*world_port);
    // The main script's "render" uses the World view port twice a frame.
    for (std::uint32_t frame = 1; frame <= 2; ++frame) {
        EXPECT_FALSE(app->run_frame());
        EXPECT_EQ(world.director().update_count(), frame);
        EXPECT_EQ(world.listener.placements, frame);
        EXPECT_EQ(world.render_count, 2 * frame);
    }
    ASSERT_FALSE(world.last_rendered.empty());
    EXPECT_EQ(world.last_rendered[0], app->world());
    // The scene view port, not used, was not updated.
    EXPECT_EQ(scene_port->director().update_count(), 0u);
}

TEST_F(RenderPass, ClearMasksAndPostProcessorsFramePass)
{
    device->set_viewport(0.1f, 0.2f, 0.3f, 0.4f);
    call("world", {ScriptValue("World")});
    // Pre-clear 6 (depth and stencil, not the colour), post-clear 1; the
    // post-processor is on during the pass and off after it, and the unknown
    // one is skipped.
    ASSERT_EQ(clear_flags(), (std::vector<std::uint32_t>{6, 1}));
    EXPECT_TRUE(device->clears[1].bloom_active);
    EXPECT_FALSE(bloom->active());
    EXPECT_EQ(bloom_heard, (std::vector<bool>{true, false}));
    EXPECT_EQ(device->culling, std::vector<bool>{false});
    // The view-port rectangle and the render settings are as before.
    EXPECT_EQ((std::vector<float>(device->rect, device->rect + 4)),
              (std::vector<float>{0.1f, 0.2f, 0.3f, 0.4f}));
    EXPECT_EQ(app->render_settings().render_target, nullptr);

    // Into a render target: the global settings name it during the pass only.
    ScriptableRenderTarget texture(64, 32);
    device->clears.clear();
    call("world_into", {ScriptValue("World"), ScriptValue(&texture)});
    ASSERT_EQ(device->clears.size(), 2u);
    EXPECT_EQ(device->clears[0].target, &texture.target);
    EXPECT_EQ(app->render_settings().render_target, nullptr);

    // A stelvane view port has no switches for the World: a post-processor
    // switched on elsewhere keeps its state.
    bloom->set_active(true);
    bloom_heard.clear();
    call("stelvane", {ScriptValue("World")});
    EXPECT_TRUE(bloom->active());
    EXPECT_TRUE(bloom_heard.empty());

    // The scene's own device flag sets the cull direction.
    app->scenes()[idstring("menu")].device_flag = true;
    device->clears.clear();
    call("scene", {ScriptValue("menu")});
    EXPECT_EQ(clear_flags(), std::vector<std::uint32_t>{1});
    EXPECT_EQ(device->culling.back(), true);
}

// A view port's rectangle is a part of the viewport the pass finds: the
// letterbox band leaves the bars alone, and a view port drawn inside another
// part of the screen draws inside that part.
TEST_F(RenderPass, ViewPortsDrawWithinTheViewportTheyFind)
{
    using Rect = std::vector<float>;
    app->set_view_mode(1);
    EXPECT_FALSE(app->run_frame());
    // The main script's "render" draws the World twice through the full
    // world view port.
    EXPECT_EQ(device->scenes_began_in,
              (std::vector<Rect>{{0.0f, 0.125f, 1.0f, 0.75f}, {0.0f, 0.125f, 1.0f, 0.75f}}));
    EXPECT_EQ(Rect(device->rect, device->rect + 4), (Rect{0.0f, 0.125f, 1.0f, 0.75f}));

    // The stelvane view port's upper left quarter of (0.5, 0.25, 0.5, 0.5).
    device->scenes_began_in.clear();
    device->set_viewport(0.5f, 0.25f, 0.5f, 0.5f);
    call("stelvane", {ScriptValue("World")});
    EXPECT_EQ(device->scenes_began_in, (std::vector<Rect>{{0.5f, 0.25f, 0.25f, 0.25f}}));
    EXPECT_EQ(Rect(device->rect, device->rect + 4), (Rect{0.5f, 0.25f, 0.5f, 0.5f}));
}

TEST_F(RenderPass, WorldCameraSnapshot)
{
    tvx::Camera& camera = world_port->camera();
    camera.set_local_position({1.0f, 2.0f, 3.0f});
    camera.fov = 1.0471976f; // 60 degrees
    camera.update();
    tvx::CullingSystem* culling = app->world()->system<tvx::CullingSystem>();
    ASSERT_NE(culling, nullptr);
    // The snapshot takes the volumes the World's occluder set built while
    // drawing (none: no occluder is registered), not what the view tests
    // hold from before.
    culling->set_occluders({{{1.0f, 2.0f, 3.0f, 4.0f}}});
    call("world", {ScriptValue("World")});
    EXPECT_EQ(app->camera_snapshot().zoom, 1.0f);
    EXPECT_EQ(app->camera_snapshot().planes[tvx::Camera::near_plane].point.y, camera.view_volume[0].point.y);
    EXPECT_TRUE(app->camera_snapshot().occluders.occluders.empty());
    tvx::Vector3 position = tvx::script::value_cast<tvx::Vector3>(call("camera"));
    EXPECT_EQ(position.x, 1.0f);
    EXPECT_EQ(position.z, 3.0f);

    // A stelvane view port, or another scene, leaves the snapshot alone.
    stelvane_port->camera().set_local_position({9.0f, 9.0f, 9.0f});
    stelvane_port->camera().fov = 2.0f;
    call("stelvane", {ScriptValue("World")});
    world_port->camera().set_local_position({7.0f, 7.0f, 7.0f});
    call("world", {ScriptValue("menu")});
    EXPECT_EQ(app->camera_snapshot().position.x, 1.0f);
    EXPECT_EQ(app->camera_snapshot().zoom, 1.0f);

    // A scene view port does take it; a wider view gives a larger zoom.
    scene_port->camera().set_local_position({5.0f, 0.0f, 0.0f});
    scene_port->camera().fov = 1.5707964f; // 90 degrees
    call("scene", {ScriptValue("World")});
    EXPECT_EQ(app->camera_snapshot().position.x, 5.0f);
    EXPECT_FLOAT_EQ(app->camera_snapshot().zoom, 1.7320508f);
    // Level-of-detail selection measures with the same factor.
    EXPECT_EQ(tvx::LodRenderable::lod_factor, app->camera_snapshot().zoom);
    tvx::LodRenderable::lod_factor = 1.0f;

    // The next frame step hands the snapshot's occluders to the World.
    app->unload_main_script();
    app->run_frame();
    EXPECT_TRUE(culling->occluders().occluders.empty());
}

TEST_F(RenderPass, UnknownOrObjectlessScenesDrawNothing)
{
    for (const char* name : {"nowhere", "odd"}) {
        device->clears.clear();
        const int sets = device->viewport_sets;
        call("world", {ScriptValue(name)});
        EXPECT_TRUE(device->clears.empty()) << name;
        EXPECT_TRUE(device->culling.empty()) << name;
        EXPECT_EQ(device->viewport_sets, sets) << name;
        EXPECT_EQ(world_port->render_count, 0u) << name;
    }
    // The view port was still prepared for the frame.
    EXPECT_EQ(world_port->director().update_count(), 1u);
}

// Drawing the World through a world or scene view port makes its camera a
// viewer of the next mass-unit update; a stelvane view port draws the World
// without steering the mass units.
TEST_F(RenderPass, WorldAndSceneViewPortsAreMassUnitViewersStelvaneIsNot)
{
    MassUnitManager* manager = mass_unit_manager_of(*app->world());
    ASSERT_NE(manager, nullptr);
    struct Case
    {
        const char* member;
        ApplicationViewPort* port;
        float x;
    };
    const Case ports[] = {{"world", world_port, 10.0f}, {"scene", scene_port, 20.0f}, {"stelvane", stelvane_port, 30.0f}};
    for (const Case& c : ports) {
        c.port->camera().set_local_position({c.x, 0.0f, 0.0f});
        c.port->camera().update();
    }
    struct Drawing
    {
        const char* what;
        std::vector<const char*> members;
        std::vector<float> viewers; // x of each viewer of the next update
    };
    const Drawing drawings[] = {
        {"world", {"world"}, {10.0f}},
        {"scene", {"scene"}, {20.0f}},
        {"stelvane", {"stelvane"}, {}},
        {"world, stelvane, scene", {"world", "stelvane", "scene"}, {10.0f, 20.0f}},
        {"stelvane twice", {"stelvane", "stelvane"}, {}},
    };
    for (const Drawing& d : drawings) {
        const std::uint32_t stelvane_renders = stelvane_port->render_count;
        int stelvane_calls = 0;
        for (const char* member : d.members) {
            call(member, {ScriptValue("World")});
            stelvane_calls += std::string(member) == "stelvane";
        }
        // The stelvane view port still draws the World.
        EXPECT_EQ(stelvane_port->render_count, stelvane_renders + std::uint32_t(stelvane_calls)) << d.what;
        manager->update(0.04f);
        std::vector<float> xs;
        for (const MassUnitViewer& viewer : manager->frame_viewers())
            xs.push_back(viewer.position().x);
        EXPECT_EQ(xs, d.viewers) << d.what;
    }
}

TEST_F(RenderPass, WrongArgumentsRaiseTheScriptErrorBeforeDrawing)
{
    const std::pair<const char*, const char*> cases[] = {
        {"bad_port", "Value is not of type <ApplicationViewPort> it is of type <number>"},
        {"bad_target", "Value is not of type <TextureWrapper> it is of type <string>"},
    };
    for (const auto& [function, message] : cases) {
        try {
            call(function);
            ADD_FAILURE() << function << " raised nothing";
        } catch (const std::exception& error) {
            EXPECT_NE(std::string(error.what()).find(message), std::string::npos) << error.what();
        }
    }
    call("too_few");
    EXPECT_TRUE(device->clears.empty());
    EXPECT_EQ(world_port->director().update_count(), 0u);
}

TEST_F(RenderPass, WorldViewPortsAreCountedOnTheDirect3DDevice)
{
    auto* d3d = new tvx::wd3d::D3DRenderDevice();
    app->set_render_device(std::unique_ptr<tvx::RenderDevice>(d3d));
    const std::uint32_t before = d3d->world_view_port_count();
    // An unknown scene draws nothing, but the view ports are prepared.
    call("world", {ScriptValue("nowhere")});
    call("world", {ScriptValue("nowhere")});
    call("scene", {ScriptValue("nowhere")});
    EXPECT_EQ(d3d->world_view_port_count(), before + 1);
}

TEST_F(RenderPass, SoundMembersReplaceTheDeviceAndKeepTheListener)
{
    auto* listener = reinterpret_cast<tvx::Object3D*>(static_cast<std::uintptr_t>(0x4000));
    // No settings file: OpenAL's default device (the null output here).
    ASSERT_NE(dynamic_cast<openal::Device*>(app->sound_device()), nullptr);
    app->sound_device()->set_listener(listener);
    for (const char* member : {"enable", "restart"}) {
        tvx::SoundDevice* before = app->sound_device();
        const std::uint32_t generation = openal::Device::generation();
        call(member);
        EXPECT_NE(dynamic_cast<openal::Device*>(app->sound_device()), nullptr) << member;
        EXPECT_EQ(openal::Device::generation(), generation + 1) << member;
        EXPECT_EQ(app->sound_device()->listener(), listener) << member;
        EXPECT_EQ(app->sound_library()->target, app->sound_device()) << member;
        EXPECT_EQ(tvx::SoundDevice::instance(), app->sound_device()) << member;
        (void)before;
    }
    // The renderer "nil", or one OpenAL cannot open, gives the silent device.
    for (const char* renderer : {"nil", "No Such Sound Card"}) {
        openal::DeviceInfo::instance()->renderers.push_back({});
        openal::DeviceInfo::instance()->renderers.back().name = idstring("No Such Sound Card");
        call("choose", {ScriptValue(renderer)});
        call("restart");
        EXPECT_NE(dynamic_cast<tvx::NilSoundDevice*>(app->sound_device()), nullptr) << renderer;
        EXPECT_EQ(app->sound_device()->listener(), listener) << renderer;
        EXPECT_EQ(app->sound_library()->target, app->sound_device()) << renderer;
    }
}

} // namespace
