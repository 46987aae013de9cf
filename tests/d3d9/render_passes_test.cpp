// The render device's frame over the recording graphics layer: render
// passes and their queues, the end of the scene, render-target and depth
// binding, texture binding in the state cache, reading targets back, the
// video-memory measurement and the default facets.

#include "d3d9/d3d_render_device.h"
#include "platform/d3d9/recording_layer.h"
#include "render/device/render_device_holder.h"
#include "render/render_method.h"
#include "render/renderable.h"
#include "render/render_settings.h"
#include "scene/object3d.h"
#include "scene/render_atom.h"
#include "scene/texture.h"
#include "utility/math/matrix4.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

namespace d3d = plat::d3d9;
using tvx::RenderAtom;
using tvx::RenderAtomBase;
using tvx::RenderPass;
using tvx::wd3d::D3DRenderDevice;
using tvx::wd3d::D3DRenderDeviceParameters;

// A texture of a given image size.
class SizedTexture : public tvx::Texture
{
  public:
    SizedTexture(std::uint32_t width, std::uint32_t height) { info.width = width, info.height = height; }
    const tvx::ImageInfo* image_info() override { return &info; }
    tvx::ImageInfo info;
};

// A device texture: an opaque handle, and a surface for render targets.
class FakeDeviceTexture : public tvx::wd3d::DeviceTexture
{
  public:
    void update(tvx::Texture&) override { ++updates; }
    d3d::StageTexture* base_texture() override { return &handle; }
    const d3d::TargetSurface* surface() override { return target.get(); }
    int updates = 0;
    d3d::StageTexture handle;
    std::unique_ptr<d3d::TargetSurface> target;
};

// A drawable with a texture in slot 0.
class Textured : public tvx::ShaderParameterSource
{
  public:
    explicit Textured(tvx::Texture* texture) : texture_(texture) {}
    tvx::Texture* texture(std::uint32_t slot) override { return slot == 0 ? texture_ : nullptr; }

  private:
    tvx::Texture* texture_;
};

class Drawn : public tvx::Renderable
{
  public:
    explicit Drawn(std::vector<std::string>& log, std::string name) : log_(log), name_(std::move(name)) {}
    void render(tvx::RenderDevice&) override { log_.push_back(name_); }

  private:
    std::vector<std::string>& log_;
    std::string name_;
};

class RenderPassTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        journal = d3d::make_recording_journal();
        previous = d3d::set_direct3d_maker([this] { return d3d::create_recording_direct3d(journal); });
        device = std::make_unique<D3DRenderDevice>();
        D3DRenderDeviceParameters parameters;
        parameters.resolution_ = {64, 32};
        parameters.windowed_ = true;
        parameters.adapter_name = "Recording Adapter";
        ASSERT_TRUE(device->set_mode(parameters));
        device->set_atom_drawer([this](const RenderAtomBase& atom, bool indexed, std::int32_t pass) {
            drawn.push_back(atom.name.str() + (indexed ? "+" : "") + "@" + std::to_string(pass));
            journal->calls.push_back("draw " + atom.name.str());
        });
        device->set_texture_resolver([this](tvx::Texture& texture) -> tvx::wd3d::DeviceTexture* {
            auto found = device_textures.find(&texture);
            return found == device_textures.end() ? nullptr : found->second.get();
        });
    }
    void TearDown() override
    {
        // Surfaces go before the device that made them.
        device_textures.clear();
        device.reset();
        d3d::set_direct3d_maker(previous);
    }

    // A render target of the texture's size with its device side.
    FakeDeviceTexture& make_target(SizedTexture& texture, bool depth = false)
    {
        auto made = std::make_unique<FakeDeviceTexture>();
        device->graphics_device()->create_target_surface(texture.info.width, texture.info.height,
                                                         depth ? d3d::Format::d24s8 : d3d::Format::a8r8g8b8,
                                                         depth, &made->target);
        FakeDeviceTexture& result = *made;
        device_textures[&texture] = std::move(made);
        return result;
    }
    FakeDeviceTexture& make_texture(tvx::Texture& texture)
    {
        auto made = std::make_unique<FakeDeviceTexture>();
        FakeDeviceTexture& result = *made;
        device_textures[&texture] = std::move(made);
        return result;
    }

    static RenderAtom atom(const char* name, std::uint32_t layer, float distance = 0.0f,
                           const tvx::RenderTemplate* render_template = nullptr,
                           tvx::ShaderParameterSource* parameters = nullptr)
    {
        RenderAtom made;
        made.name = tvx::script::idstring(name);
        made.layer = layer;
        made.sort_depth = distance;
        made.render_template = render_template;
        made.parameters = parameters;
        return made;
    }

    // The journal's lines from the first that starts with `from`.
    std::vector<std::string> calls_without_states() const
    {
        std::vector<std::string> kept;
        for (const std::string& call : journal->calls)
            if (call.rfind("SetRenderState", 0) != 0 && call.rfind("SetViewport", 0) != 0)
                kept.push_back(call);
        return kept;
    }

    std::shared_ptr<d3d::RecordingJournal> journal;
    d3d::Direct3DMaker previous;
    std::unique_ptr<D3DRenderDevice> device;
    std::vector<std::string> drawn;
    std::map<tvx::Texture*, std::unique_ptr<FakeDeviceTexture>> device_textures;
};

TEST_F(RenderPassTest, TheFiveBuiltInPassesTakeTheirLayersAndCopiesReplaceThem)
{
    std::vector<RenderPass> passes;
    device->render_passes(passes);
    ASSERT_EQ(passes.size(), 5u);
    const std::vector<std::tuple<std::uint32_t, std::string, std::uint32_t>> expected = {
        {0, "background", 0},
        {1, "ambient", 3},
        {2, "transparent", 2},
        {4, "overlay", 2},
        {3, "additive", 0}};
    for (std::size_t i = 0; i < passes.size(); ++i) {
        EXPECT_EQ(passes[i].layer, std::get<0>(expected[i]));
        EXPECT_EQ(passes[i].name.str(), std::get<1>(expected[i]));
        EXPECT_EQ(passes[i].sort_mode, std::get<2>(expected[i]));
        EXPECT_TRUE(passes[i].targets.empty());
        EXPECT_EQ(passes[i].clear_flags, 0u);
    }

    // Atoms go to the pass of their layer; one of no pass's layer is dropped.
    RenderAtom overlay = atom("overlay", 4);
    RenderAtom stray = atom("stray", 9);
    device->submit_atom_indexed(overlay);
    device->submit_atom(stray);
    ASSERT_EQ(device->pass_queue(3)->size(), 1u);
    EXPECT_TRUE((*device->pass_queue(3))[0].indexed);

    // New passes drop the queues.
    passes.resize(1);
    passes[0].layer = 9;
    device->set_render_passes(passes);
    EXPECT_EQ(device->render_pass_count(), 1u);
    EXPECT_TRUE(device->pass_queue(0)->empty());
    device->submit_atom(stray);
    EXPECT_EQ(device->pass_queue(0)->size(), 1u);
    device->build_render_passes();
    EXPECT_EQ(device->render_pass_count(), 5u);
    EXPECT_TRUE(device->pass_queue(0)->empty());
}

struct SortCase
{
    std::uint32_t mode;
    std::vector<std::string> order;
};

TEST_F(RenderPassTest, EachSortModeOrdersItsQueue)
{
    // Templates a < b by address; sort values reversed.
    tvx::RenderTemplate templates[2];
    templates[0].sort_value = 5;
    templates[1].sort_value = -5;
    const tvx::RenderTemplate* a = &templates[0];
    const tvx::RenderTemplate* b = &templates[1];
    // The texture modes key atoms by the device texture of their texture 0
    // (an atlas piece's is its atlas's): "1" before "2" by the serials the
    // device textures were made with.
    SizedTexture first_texture(4, 4), second_texture(4, 4);
    FakeDeviceTexture& first_device = make_texture(first_texture);
    FakeDeviceTexture& second_device = make_texture(second_texture);
    ASSERT_LT(first_device.serial, second_device.serial);
    first_texture.device_object = static_cast<tvx::wd3d::DeviceTexture*>(&first_device);
    second_texture.device_object = static_cast<tvx::wd3d::DeviceTexture*>(&second_device);
    const float offset[2] = {0, 0}, scale[2] = {0.5f, 0.5f};
    tvx::AtlasSubTexture piece_of_first(&first_texture, offset, scale, false, false, 0);
    Textured one(&first_texture), piece_of_one(&piece_of_first), two(&second_texture);
    std::vector<RenderAtom> atoms = {atom("p", 0, 10.0f, b, &one), atom("q", 0, 5.0f, a, &two),
                                     atom("r", 0, NAN, a, &piece_of_one), atom("s", 0, 20.0f, b, &two),
                                     atom("t", 0, 1.0f, a, &one)};
    const std::vector<SortCase> cases = {
        {0, {"p", "q", "r", "s", "t"}}, // submission order
        {1, {"t", "q", "p", "s", "r"}}, // nearest first; NaN is never less, so it stays last
        {2, {"r", "s", "p", "q", "t"}}, // farthest (NaN) first
        {3, {"t", "q", "r", "p", "s"}}, // template, then distance
        {4, {"p", "s", "q", "r", "t"}}, // sort value (b's -5 first), then template
        {5, {"r", "t", "q", "p", "s"}}, // template, then texture
        {6, {"r", "t", "p", "q", "s"}}, // texture, then template
        {7, {"t", "r", "q", "p", "s"}}, // template, texture, distance
        {9, {"p", "q", "r", "s", "t"}}, // unknown modes do not sort
    };
    for (const SortCase& sort : cases) {
        RenderPass pass;
        pass.layer = 0;
        pass.sort_mode = sort.mode;
        device->set_render_passes({pass});
        for (const RenderAtom& queued : atoms)
            device->submit_atom(queued);
        drawn.clear();
        device->begin_scene();
        device->end_scene();
        std::vector<std::string> names;
        for (const std::string& entry : drawn)
            names.push_back(entry.substr(0, entry.find('@')));
        EXPECT_EQ(names, sort.order) << "mode " << sort.mode;
        EXPECT_TRUE(device->pass_queue(0)->empty());
    }
    // A drawable without a texture sorts as 0, before every texture.
    tvx::ShaderParameterSource plain;
    RenderAtom bare = atom("u", 0, 0.0f, a, &plain);
    bare.texture_key = 77;
    RenderPass pass;
    pass.sort_mode = 6;
    device->set_render_passes({pass});
    device->submit_atom(atoms[1]);
    device->submit_atom(bare);
    EXPECT_EQ(bare.texture_key, 0u);
    EXPECT_EQ(atoms[1].texture_key, second_device.serial);
    drawn.clear();
    device->begin_scene();
    device->end_scene();
    EXPECT_EQ(drawn, (std::vector<std::string>{"u@0", "q@0"}));
    first_texture.device_object = second_texture.device_object = nullptr;
}

TEST_F(RenderPassTest, EndSceneBindsClearsDrawsAndUnbindsPassByPass)
{
    SizedTexture colour(64, 32), second(64, 32), settings_target(64, 32);
    make_target(colour);
    make_target(second);
    std::vector<std::string> rendered;
    Drawn first_renderable(rendered, "first"), idle_renderable(rendered, "idle");

    RenderPass targeted;
    targeted.layer = 1;
    targeted.targets = {&colour, &second};
    targeted.clear_flags = 1;
    targeted.renderables = {&first_renderable};
    RenderPass idle; // no atoms, no clear: binds nothing, still draws renderables
    idle.layer = 2;
    idle.targets = {&colour};
    idle.renderables = {&idle_renderable};
    RenderPass depth_only; // clears depth of whatever is bound
    depth_only.layer = 3;
    depth_only.clear_flags = 2;
    device->set_render_passes({targeted, idle, depth_only});

    RenderAtom one = atom("one", 1);
    device->submit_atom(one);
    device->begin_scene();
    journal->calls.clear();
    device->end_scene();
    const std::vector<std::string> expected = {
        "SetRenderTarget(0, surface 1)", "SetRenderTarget(1, surface 2)", "Clear(0, 1, 0x60)", "draw one",
        "SetRenderTarget(0, null)",      "SetRenderTarget(1, null)",      "Clear(0, 2, 0x60)", "EndScene()"};
    EXPECT_EQ(calls_without_states(), expected);
    EXPECT_EQ(rendered, (std::vector<std::string>{"first", "idle"}));
    EXPECT_TRUE(device_textures[&colour]->drawn);

    // Renderables can be switched off; immediate mode draws at submission and
    // ends the scene without passes.
    device->set_pass_renderables_disabled(true);
    rendered.clear();
    device->end_scene();
    EXPECT_TRUE(rendered.empty());
    device->set_immediate_mode(true);
    drawn.clear();
    device->submit_atom_indexed(one);
    EXPECT_EQ(drawn, (std::vector<std::string>{"one+@-1"}));
    journal->calls.clear();
    device->end_scene();
    EXPECT_EQ(calls_without_states(), (std::vector<std::string>{"EndScene()"}));
    device->set_immediate_mode(false);

    // The render settings' target is bound for the passes and after them.
    {
        tvx::RenderSettings settings;
        device->set_render_settings(&settings);
        make_target(settings_target);
        settings.render_target = &settings_target;
        device->submit_atom(one);
        journal->calls.clear();
        device->end_scene();
        EXPECT_EQ(calls_without_states()[0], "SetRenderTarget(0, surface 3)");
        EXPECT_EQ(device->state_cache().colour_target(0), &settings_target);
        device->set_render_target(0, nullptr);
        device->set_render_settings(nullptr);
    }

    // A destroyed atom leaves the queues (told through the device holder).
    {
        tvx::RenderDeviceHolder holder;
        holder.set_device(device.get());
        RenderAtom going = atom("going", 1);
        device->submit_atom(going);
        EXPECT_EQ(device->pass_queue(0)->size(), 1u);
    }
    EXPECT_TRUE(device->pass_queue(0)->empty());
}

TEST_F(RenderPassTest, TargetsTakeTheirSizeAndLeaveTheStagesTheyAreReadFrom)
{
    SizedTexture target(32, 16), depth(32, 16), plain(4, 4);
    make_target(target);
    make_target(depth, true);
    make_texture(plain);
    device->set_viewport(0, 0, 0.5f, 0.5f);
    device->state_cache().set_stage_texture(*device->graphics_device(), 3, &target);
    journal->calls.clear();
    device->set_render_target(0, &target);
    EXPECT_EQ(journal->calls,
              (std::vector<std::string>{"SetTexture(3, null)", "SetRenderTarget(0, surface 1)",
                                        "SetViewport(0, 0, 16, 8)"}));
    EXPECT_EQ(device->state_cache().stage_texture(3), nullptr);
    journal->calls.clear();
    device->set_render_target(0, &target);
    device->set_depth_buffer(&depth);
    device->set_depth_buffer(&depth);
    EXPECT_EQ(journal->calls, (std::vector<std::string>{"SetDepthStencilSurface(surface 2)"}));
    // Textures without a surface, and depth surfaces, are no colour targets.
    journal->calls.clear();
    device->set_render_target(1, &plain);
    device->set_render_target(1, &depth);
    device->set_depth_buffer(&plain);
    EXPECT_TRUE(journal->calls.empty());
    device->set_render_target(0, nullptr);
    device->set_depth_buffer(nullptr);
    EXPECT_EQ(journal->calls,
              (std::vector<std::string>{"SetRenderTarget(0, null)", "SetViewport(0, 0, 32, 16)",
                                        "SetDepthStencilSurface(default)"}));
    // A mode switch lets go of every binding first.
    device->set_render_target(0, &target);
    journal->calls.clear();
    D3DRenderDeviceParameters parameters;
    parameters.resolution_ = {48, 48};
    parameters.windowed_ = true;
    parameters.adapter_name = "Recording Adapter";
    ASSERT_TRUE(device->set_mode(parameters));
    const auto first_target =
        std::find_if(journal->calls.begin(), journal->calls.end(),
                     [](const std::string& call) { return call.rfind("SetRenderTarget", 0) == 0; });
    ASSERT_NE(first_target, journal->calls.end());
    EXPECT_EQ(*first_target, "SetRenderTarget(0, null)");
    EXPECT_LT(first_target - journal->calls.begin(),
              std::find(journal->calls.begin(), journal->calls.end(), "Reset(48x48, windowed)") -
                  journal->calls.begin());
    EXPECT_EQ(device->state_cache().colour_target(0), nullptr);
}

// A placed drawable with user clip planes and a bounding sphere.
class Clipped : public tvx::ShaderParameterSource,
                public tvx::SimpleRasterizerSP,
                public tvx::TransformSP,
                public tvx::BoundingVolumeSP
{
  public:
    tvx::RasterizerSP* rasterizer() override { return this; }
    tvx::TransformSP* transform() override { return this; }
    tvx::BoundingVolumeSP* bounding_volume() override { return bounds ? this : nullptr; }
    const tvx::Matrix4& world_matrix() const override { return world; }
    const tvx::Matrix4& view_matrix() const override { return view; }
    const tvx::Matrix4& projection_matrix() const override { return tvx::Matrix4::identity(); }
    const tvx::BoundingVolume* bounding_volume() const override { return &volume; }

    tvx::Matrix4 world, view;
    tvx::BoundingVolume volume;
    bool bounds = true;
};

TEST_F(RenderPassTest, AtomsWhollyBeyondAUserClipPlaneAreNotQueued)
{
    struct Case
    {
        const char* name;
        std::vector<float> planes;
        tvx::Vector3 position;
        float radius;
        bool bounds;
        bool occlusion_disabled;
        bool queued;
    };
    // The centre is the world translation in view space with its depth
    // negated; a plane (a, b, c, d) cuts when a x + b y + c z - d > radius.
    const Case cases[] = {
        {"inside", {1, 0, 0, 0}, {-5, 0, 0}, 1, true, false, true},
        {"beyond", {1, 0, 0, 0}, {5, 0, 0}, 1, true, false, false},
        {"touching", {1, 0, 0, 0}, {1, 0, 0}, 1, true, false, true},
        {"beyond_second_plane", {0, 1, 0, 10, 1, 0, 0, 2}, {5, 0, 0}, 1, true, false, false},
        {"depth_negated", {0, 0, 1, 0}, {0, 0, 5}, 1, true, false, true},
        {"depth_negated_beyond", {0, 0, 1, 0}, {0, 0, -5}, 1, true, false, false},
        {"no_planes", {}, {5, 0, 0}, 1, true, false, true},
        {"no_bounding_volume", {1, 0, 0, 0}, {5, 0, 0}, 1, false, false, true},
        {"occlusion_disabled", {1, 0, 0, 0}, {5, 0, 0}, 1, true, true, true},
    };
    RenderPass pass;
    pass.layer = 0;
    device->set_render_passes({pass});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Clipped source;
        source.planes = c.planes;
        source.world.set_translation(c.position);
        source.volume.radius = c.radius;
        source.bounds = c.bounds;
        device->set_occlusion_disabled(c.occlusion_disabled);
        RenderAtom queued = atom("a", 0, 0.0f, nullptr, &source);
        device->submit_atom(queued);
        tvx::RenderAtom indexed = atom("b", 0, 0.0f, nullptr, &source);
        device->submit_atom_indexed(indexed);
        EXPECT_EQ(device->pass_queue(0)->size(), c.queued ? 2u : 0u);
        device->begin_scene();
        device->end_scene();
    }
    device->set_occlusion_disabled(false);
}

TEST_F(RenderPassTest, StagesBindEachTextureOnceAndAtlasPiecesAsTheirAtlas)
{
    SizedTexture first(4, 4), second(4, 4);
    FakeDeviceTexture& first_device = make_texture(first);
    make_texture(second);
    const float offset[2] = {0, 0}, scale[2] = {0.5f, 0.5f};
    tvx::AtlasSubTexture piece(&first, offset, scale, false, false, 0);
    auto& cache = device->state_cache();
    d3d::GraphicsDevice& graphics = *device->graphics_device();
    journal->calls.clear();
    cache.set_stage_texture(graphics, 0, &first);
    cache.set_stage_texture(graphics, 0, &first);
    cache.set_stage_texture(graphics, 0, &piece);
    EXPECT_EQ(journal->calls, (std::vector<std::string>{"SetTexture(0, texture)"}));
    EXPECT_EQ(first_device.updates, 3);
    EXPECT_EQ(cache.texture_switches, 1u);
    // Forgetting leaves the layer's binding but the next binding is real.
    device->forget_texture(&first);
    EXPECT_EQ(cache.stage_texture(0), nullptr);
    cache.set_stage_texture(graphics, 0, &first);
    cache.set_stage_texture(graphics, 0, &second);
    cache.set_stage_texture(graphics, 0, nullptr);
    cache.set_stage_texture(graphics, 0, nullptr);
    EXPECT_EQ(journal->calls, (std::vector<std::string>{"SetTexture(0, texture)", "SetTexture(0, texture)",
                                                        "SetTexture(0, texture)", "SetTexture(0, null)"}));
    EXPECT_EQ(static_cast<d3d::RecordingDevice&>(graphics).texture(0), nullptr);
}

TEST_F(RenderPassTest, TargetsReadBackTheirClearedPixels)
{
    SizedTexture target(8, 4), plain(8, 4), mismatched(8, 4);
    make_target(target);
    make_texture(plain);
    make_target(mismatched);
    mismatched.info.width = 16; // the image says more than the surface holds
    device->set_render_target(0, &target);
    device->set_clear_colour(0xFF112233);
    const float right_half[4] = {0, -1, 1, 1};
    device->clear_rect(right_half, 1);
    std::vector<std::uint8_t> pixels(8 * 4 * 4, 0xEE);
    ASSERT_TRUE(device->read_target_pixels(pixels.data(), &target));
    EXPECT_EQ(pixels[0], 0x00);                   // left half untouched
    EXPECT_EQ(pixels[4 * 4 + 0], 0x33);           // B
    EXPECT_EQ(pixels[4 * 4 + 2], 0x11);           // R
    EXPECT_EQ(pixels[(3 * 8 + 7) * 4 + 3], 0xFF); // A, last pixel
    EXPECT_FALSE(device->read_target_pixels(pixels.data(), &plain));
    EXPECT_FALSE(device->read_target_pixels(pixels.data(), &mismatched));
    EXPECT_FALSE(device->read_target_pixels(nullptr, &target));
}

// Textures (256 x 256, full mip chains, A8R8G8B8) are measured as well:
// when fewer of them can be had than render targets, they decide.
TEST_F(RenderPassTest, VideoMemoryMeasurementCountsTheTexturesThatCouldBeHad)
{
    journal->texture_memory = 4u << 20;
    auto& resources = static_cast<d3d::RecordingDevice*>(device->graphics_device())->recording_resources();
    // The system-memory copy and three card textures are made; the fourth
    // is refused.
    for (int i = 0; i < 4; ++i)
        resources.create_texture_results.push_back(d3d::ok);
    resources.create_texture_results.push_back(d3d::error_out_of_video_memory);
    constexpr std::uint32_t chain = 4 * (65536 + 16384 + 4096 + 1024 + 256 + 64 + 16 + 4 + 1);
    EXPECT_EQ(device->measure_video_memory(), (4u << 20) - 3 * chain);
    EXPECT_TRUE(resources.create_texture_results.empty());
    // Without refusals the textures reach the reported amount and the
    // render targets alone decide.
    EXPECT_EQ(device->measure_video_memory(), 0u);
}

TEST_F(RenderPassTest, VideoMemoryMeasurementCountsWhatCouldBeHad)
{
    // 4 MB reported; 1 MB already taken leaves 3 MB of 256 x 256 targets.
    journal->texture_memory = 4u << 20;
    std::unique_ptr<d3d::TargetSurface> held;
    ASSERT_EQ(device->graphics_device()->create_target_surface(512, 512, d3d::Format::a8r8g8b8, false, &held),
              d3d::ok);
    EXPECT_EQ(device->measure_video_memory(), 1u << 20);
    held.reset();
    EXPECT_EQ(device->measure_video_memory(), 0u);
    EXPECT_EQ(static_cast<d3d::RecordingDevice*>(device->graphics_device())->surface_bytes(), 0u);

    // With the switch on, the creation measures.
    journal->texture_memory = 2u << 20;
    journal->calls.clear();
    D3DRenderDevice measured;
    measured.set_video_memory_adjustment(true);
    D3DRenderDeviceParameters parameters;
    parameters.resolution_ = {16, 16};
    parameters.windowed_ = true;
    parameters.adapter_name = "Recording Adapter";
    ASSERT_TRUE(measured.set_mode(parameters));
    EXPECT_EQ(measured.video_memory_adjust(), 0u);
    // 8 render targets fit, the ninth is refused; 16 depth surfaces, the
    // seventeenth is refused.
    EXPECT_EQ(journal->count("CreateTargetSurface(256x256, 70, depth)"), 17u);
    EXPECT_EQ(journal->count("CreateTargetSurface(256x256"), 9u + 17u);
}

// Lockable 16-bit depth surfaces are measured as well where the adapter
// takes them: made until one is refused, then all given back.
TEST_F(RenderPassTest, VideoMemoryMeasurementCountsTheDepthSurfacesThatCouldBeHad)
{
    journal->texture_memory = 4u << 20;
    auto* recording = static_cast<d3d::RecordingDevice*>(device->graphics_device());
    std::unique_ptr<d3d::TargetSurface> held;
    ASSERT_EQ(recording->create_target_surface(512, 512, d3d::Format::a8r8g8b8, false, &held), d3d::ok);
    journal->calls.clear();
    EXPECT_EQ(device->measure_video_memory(), 1u << 20);
    // 3 MB left: 24 depth surfaces of 128 KB, the 25th refused.
    EXPECT_EQ(journal->count("CreateTargetSurface(256x256, 70, depth)"), 25u);
    EXPECT_EQ(recording->surface_bytes(), 1u << 20);
    // An adapter without them is not asked for any.
    journal->accepts = [](std::uint32_t usage, d3d::ResourceType type, d3d::Format format) {
        return !(usage == d3d::usage_depth_stencil && format == d3d::format_d16_lockable) &&
               d3d::layer_accepts_format(usage, type, format, true);
    };
    journal->calls.clear();
    EXPECT_EQ(device->measure_video_memory(), 1u << 20);
    EXPECT_EQ(journal->count("CreateTargetSurface(256x256, 70, depth)"), 0u);
}

TEST_F(RenderPassTest, DefaultFacetsAreIdentityAndNoLights)
{
    const auto& transform = D3DRenderDevice::default_transform();
    EXPECT_EQ(&transform.world_matrix(), &tvx::Matrix4::identity());
    EXPECT_EQ(&transform.projection_matrix(), &tvx::Matrix4::identity());
    const auto& light = D3DRenderDevice::default_light();
    EXPECT_TRUE(light.lights().empty());
    EXPECT_EQ(std::vector<float>(light.diffuse_color(), light.diffuse_color() + 4),
              (std::vector<float>{1, 1, 1, 1}));
    EXPECT_EQ(light.alpha(), 1.0f);
    EXPECT_EQ(light.selected_light(0, false), nullptr);
    EXPECT_EQ(light.ambient_cube_sides(), nullptr);
    // A source without rasterizer is drawn with the default one.
    device->state_cache().apply_rasterizer(nullptr, nullptr, false, true, false);
    EXPECT_EQ(device->rasterizer_facet(), &tvx::wd3d::DefaultRasterizerSP::instance());
    EXPECT_EQ(device->state_cache().render_states.desired(22), 2u); // clockwise faces culled
    EXPECT_EQ(device->state_cache().render_states.desired(27), 0u); // no blending
}

TEST_F(RenderPassTest, ASurfaceMayOutliveItsDevice)
{
    std::unique_ptr<d3d::TargetSurface> surface;
    ASSERT_EQ(device->graphics_device()->create_target_surface(4, 4, d3d::Format::a8r8g8b8, false, &surface),
              d3d::ok);
    device->release_all();
    EXPECT_EQ(device->graphics_device(), nullptr);
    surface.reset();
}

} // namespace
