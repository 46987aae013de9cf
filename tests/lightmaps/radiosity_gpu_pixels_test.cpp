// The radiosity renderers on the OpenGL device (Mesa's software renderer):
// views drawn into the float targets, read back and gathered on the CPU.
// A patch inside a uniform emitter gathers the emitter's energy; with the
// hemicube's front face dark (a square occluder of half-side 1 at distance
// 1 right in front of the patch) it gathers the energy times one minus the
// square's form factor, and a patch seeing only that square gathers the
// energy times the form factor. The form factor of a square of half-side a
// at distance 1 centred above the patch is
//   (4 / pi) * a / sqrt(1 + a^2) * atan(a / sqrt(1 + a^2)),
// 0.5541 for a = 1. The tolerance is 1 % of the energy at resolutions 8
// and 16, 2.5 % at 4 (the delta form factors of a coarse hemicube). The
// same holds for real models drawn through a bake pass into a patch's
// texel of its lightmap's energy image, with the bake's render templates
// as the demo ships them (data/settings/radiosity_templates.xml and the
// shader library data/shaders/radiosity.tarvex): emitters show their
// emission, receivers the energy they re-emit; each view is weighted and
// reduced through the demo's "accumulator" effect.

#include "d3d9/support/gl_pixel_rig.h"
#include "lightmaps/radiosity_gathering.h"
#include "lightmaps/radiosity_renderers.h"
#include "lightmaps/support/radiosity_effects_data.h"
#include "lightmaps/support/radiosity_render_data.h"
#include "render/material.h"
#include "render/model.h"
#include "render/model_builder.h"
#include "scene/geometry.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

using tvx::lightmaps::RadiosityGenerator;
using tvx::script::idstring;

namespace {

constexpr std::uint32_t gpu_bake_energy = 0xFF806040;
const float gpu_bake_channels[4] = {128.0f / 255.0f, 96.0f / 255.0f, 64.0f / 255.0f, 1.0f};

// The form factor of a square of half-side a at distance d centred above
// the patch.
float gpu_bake_square_form_factor(float a, float d)
{
    const float s = (a / d) / std::sqrt(1.0f + (a / d) * (a / d));
    return 4.0f / 3.14159265f * s * std::atan(s);
}

float gpu_bake_front_form_factor()
{
    return gpu_bake_square_form_factor(1.0f, 1.0f);
}

// A square of half-side `half` at height `z` facing down, of one vertex
// colour.
tvx::BuiltModel gpu_bake_square(const char* name, float half, float z, std::uint32_t colour)
{
    tvx::ModelDescription d;
    d.name = name;
    d.positions = {{-half, -half, z}, {half, -half, z}, {half, half, z}, {-half, half, z}};
    d.texcoords = {0, 0, 1, 0, 1, 1, 0, 1};
    d.colours.assign(4, colour);
    d.indices = {0, 2, 1, 0, 3, 2};
    d.materials = {"gpu_bake_white"};
    d.parts = {{0, 2, 0, 4, 0}};
    tvx::BuiltModel built = tvx::build_model(d);
    built.model->name = idstring(name);
    built.model->update();
    return built;
}

// A box from corner `low` to corner `high`, of one vertex colour.
tvx::BuiltModel gpu_bake_box(const char* name, tvx::Vector3 low, tvx::Vector3 high)
{
    tvx::ModelDescription d;
    d.name = name;
    for (int k = 0; k < 8; ++k)
        d.positions.push_back({k & 1 ? high.x : low.x, k & 2 ? high.y : low.y, k & 4 ? high.z : low.z});
    d.texcoords.assign(16, 0.0f);
    d.colours.assign(8, 0xFF000000);
    d.indices = {0, 1, 3, 0, 3, 2, 4, 7, 5, 4, 6, 7, 0, 5, 1, 0, 4, 5,
                 2, 3, 7, 2, 7, 6, 0, 2, 6, 0, 6, 4, 1, 5, 7, 1, 7, 3};
    d.materials = {"gpu_bake_white"};
    d.parts = {{0, 12, 0, 8, 0}};
    tvx::BuiltModel built = tvx::build_model(d);
    built.model->name = idstring(name);
    built.model->update();
    return built;
}

// The square with lightmap coordinates in the texture-coordinate set 3,
// where the receivers' template reads them: its middle quarter of the
// lightmap (u from 0.25 to 0.75, v from -0.75 to -0.25).
tvx::BuiltModel gpu_bake_lightmapped_square(const char* name, float half, float z)
{
    tvx::BuiltModel built = gpu_bake_square(name, half, z, 0xFF000000);
    tvx::ChannelList channels = built.geometry->channels;
    channels.push_back({2, tvx::vertex_channel::texcoord0 + 3});
    built.geometry->reformat(4, channels);
    const float uv[8] = {0.25f, -0.75f, 0.75f, -0.75f, 0.75f, -0.25f, 0.25f, -0.25f};
    std::memcpy(built.geometry->block(channels.size() - 1), uv, sizeof uv);
    return built;
}

enum class GpuBakeScene
{
    uniform,      // the emitter all around
    front_dark,   // all around but for the front face
    front_bright, // the front face only
};

class RadiosityGpuPixels : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        if (!rig.open_device())
            GTEST_SKIP() << "no OpenGL 3.3 context";
        rig.add_passes_and_white_texture("gpu_bake_white");
    }

    // What a patch at the origin facing +Z gathers from the scene through
    // the renderer of that name at that resolution.
    std::vector<float> gather(const char* renderer, std::int32_t resolution, GpuBakeScene scene)
    {
        RadiosityGenerator generator(&rig.device);
        generator.set_render_resolution(resolution);
        generator.set_renderer(idstring(renderer));
        EXPECT_NE(generator.renderer, nullptr);
        if (!generator.renderer)
            return {};
        RadiosityGenerator::Patch patch;
        patch.normal = {0, 0, 1};
        tvx::wd3d::D3DRenderDevice& device = rig.device;
        device.begin_scene();
        device.set_clear_colour(scene == GpuBakeScene::front_bright ? 0 : gpu_bake_energy);
        generator.renderer->render(device, patch);
        tvx::SimpleRenderTarget* target = generator.renderer->target();
        if (scene != GpuBakeScene::uniform) {
            // The front face is the middle half of the hemicube's image.
            device.set_render_target(0, target);
            device.set_viewport(0.0f, 0.0f, 1.0f, 1.0f);
            device.set_clear_colour(scene == GpuBakeScene::front_bright ? gpu_bake_energy : 0);
            const float front[4] = {-0.5f, -0.5f, 0.5f, 0.5f};
            device.clear_rect(front, 1);
        }
        device.end_scene();

        tvx::ImageManager::Image view;
        view.format = 18;
        view.width = target->target_description.width;
        view.height = target->target_description.height;
        view.pixels.assign(std::size_t(view.width) * view.height * 16, 0);
        EXPECT_TRUE(device.read_target_pixels(view.pixels.data(), target));
        device.set_render_target(0, nullptr);
        device.set_depth_buffer(nullptr);
        float gathered[4] = {};
        tvx::lightmaps::gather_view(view, generator.renderer->texel_weights, gathered);
        device.forget_texture(generator.renderer->colour_target.get());
        device.forget_texture(generator.renderer->depth_target.get());
        return std::vector<float>(gathered, gathered + 4);
    }

    d3d9_test::GlPixelRig rig;
};

// A model of a bake pass: its emission, whether it is alpha-masked, and the
// energy its lightmap (4 x 4) holds, every texel but (0, 0), which stays 0;
// it re-emits half of it.
struct GpuBakeModel
{
    tvx::Model* model = nullptr;
    float emission = 0.0f;
    float energy = 0.0f;
    bool alpha_masked = false;
};

class RadiosityGpuBake : public RadiosityGpuPixels
{
  protected:
    void SetUp() override
    {
        RadiosityGpuPixels::SetUp();
        if (IsSkipped())
            return;
        if (tvx::Singleton<tvx::VirtualFileSystem>::exists())
            GTEST_SKIP() << "another virtual file system is alive";
        ASSERT_TRUE(data.load(rig.system, rig.device)) << "the demo's radiosity render data";
        load_radiosity_effect_data(rig);
        // A texture whose alpha masks everything out.
        clear_image = std::make_unique<d3d9_test::SolidImage>(0x00FFFFFF);
        clear.producer = clear_image.get();
        clear.name = idstring("gpu_bake_clear");
        rig.device.allocate_texture(&clear);
    }
    void TearDown() override
    {
        if (clear.producer != nullptr)
            rig.device.forget_texture(&clear);
    }

    // What a patch at `position` facing `normal`, of an 8 x 8 floor at the
    // origin, gathers in one bake pass at the hemicube's resolution.
    std::vector<float> bake(std::int32_t resolution, const std::vector<GpuBakeModel>& models,
                            std::int32_t pass, bool ignore_materials = false, tvx::Vector3 normal = {0, 0, 1},
                            tvx::Vector3 position = {0, 0, 0})
    {
        RadiosityGenerator generator(&rig.device);
        EXPECT_TRUE(set_radiosity_effects(generator));
        tvx::BuiltModel floor = gpu_bake_square("gpu_floor", 4.0f, 0.0f, 0xFF000000);
        RadiosityGenerator::ModelRequest request;
        request.model = floor.model;
        request.coordinate_set = 3;
        request.width = request.height = 8;
        EXPECT_NE(generator.add_model(request), nullptr);
        for (const GpuBakeModel& added : models) {
            request.model = added.model;
            request.emission = added.emission;
            request.reflectance = 0.5f;
            request.alpha_masked = added.alpha_masked;
            request.width = request.height = 4;
            EXPECT_NE(generator.add_model(request), nullptr);
            tvx::ImageManager::Image& energy = *generator.baked_models.back()->energy_image;
            std::vector<float> texels(std::size_t(energy.width) * energy.height * 4, added.energy);
            std::fill(texels.begin(), texels.begin() + 4, 0.0f);
            std::memcpy(energy.pixels.data(), texels.data(), energy.pixels.size());
        }
        RadiosityGenerator::BakedModel& baked = *generator.baked_models[0];
        RadiosityGenerator::set_patch_image(baked, baked.energy_image);
        RadiosityGenerator::Patch patch;
        patch.normal = normal;
        patch.position = position;
        patch.texel_x = 3;
        patch.texel_y = 4;
        patch.weight = 1.0f;
        patch.baked_model = &baked;
        generator.patches.push_back(patch);
        generator.set_ignore_materials(ignore_materials);
        generator.set_render_resolution(resolution);
        generator.set_renderer(idstring("hemicube"));
        rig.device.begin_scene();
        generator.render_patch(0, 1, pass);
        rig.device.end_scene();
        std::vector<float> energy(4);
        const tvx::ImageManager::Image& image = *baked.energy_image;
        std::memcpy(energy.data(), image.pixels.data() + (std::size_t(4) * image.width + 3) * 16, 16);
        for (const auto& added : generator.baked_models)
            rig.device.forget_texture(&added->excident_texture);
        return energy;
    }

    RadiosityRenderData data;
    std::unique_ptr<d3d9_test::SolidImage> clear_image;
    tvx::SimpleTexture clear;
};

TEST_F(RadiosityGpuPixels, PatchInsideAUniformEmitterGathersItsEnergy)
{
    for (const char* renderer : {"hemicube", "hemisphere"})
        for (std::int32_t resolution : {4, 8, 16}) {
            SCOPED_TRACE(std::string(renderer) + " " + std::to_string(resolution));
            const std::vector<float> gathered = gather(renderer, resolution, GpuBakeScene::uniform);
            ASSERT_EQ(gathered.size(), 4u);
            for (int c = 0; c < 4; ++c)
                EXPECT_NEAR(gathered[std::size_t(c)], gpu_bake_channels[c], 1e-3f) << "channel " << c;
        }
}

TEST_F(RadiosityGpuPixels, SquareInFrontGathersItsFormFactorAndShadowsTheRest)
{
    const float form_factor = gpu_bake_front_form_factor();
    ASSERT_NEAR(form_factor, 0.5541f, 1e-4f);
    for (std::int32_t resolution : {4, 8, 16}) {
        SCOPED_TRACE(resolution);
        const float tolerance = resolution == 4 ? 0.025f : 0.01f;
        const std::vector<float> lit = gather("hemicube", resolution, GpuBakeScene::front_bright);
        const std::vector<float> shadowed = gather("hemicube", resolution, GpuBakeScene::front_dark);
        ASSERT_EQ(lit.size(), 4u);
        ASSERT_EQ(shadowed.size(), 4u);
        for (int c = 0; c < 4; ++c) {
            const float energy = gpu_bake_channels[c];
            EXPECT_NEAR(lit[std::size_t(c)], energy * form_factor, tolerance * energy) << "channel " << c;
            EXPECT_NEAR(shadowed[std::size_t(c)], energy * (1.0f - form_factor), tolerance * energy)
                << "channel " << c;
            EXPECT_LT(shadowed[std::size_t(c)], energy * 0.5f);
        }
    }
}

// An emitting square filling the front face gathers its form factor times
// its emission; a black square (a receiver without energy) between it and
// the patch takes away its own form factor's share.
TEST_F(RadiosityGpuBake, EmitterModelsGatherTheirFormFactorAndOccludersShadowThem)
{
    tvx::BuiltModel lamp = gpu_bake_square("gpu_lamp", 2.0f, 2.0f, 0xFF000000);
    tvx::BuiltModel blocker = gpu_bake_square("gpu_blocker", 0.75f, 1.5f, 0xFF000000);
    const float lamp_factor = gpu_bake_front_form_factor();
    const float blocker_factor = gpu_bake_square_form_factor(0.75f, 1.5f);
    for (std::int32_t resolution : {8, 16}) {
        SCOPED_TRACE(resolution);
        const std::vector<float> lit = bake(resolution, {{lamp.model, 0.5f}}, 0);
        const std::vector<float> shadowed = bake(resolution, {{blocker.model}, {lamp.model, 0.5f}}, 0);
        for (int c = 0; c < 3; ++c) {
            EXPECT_NEAR(lit[std::size_t(c)], 0.5f * lamp_factor, 0.005f) << "channel " << c;
            EXPECT_NEAR(shadowed[std::size_t(c)], 0.5f * (lamp_factor - blocker_factor), 0.005f)
                << "channel " << c;
        }
    }
}

// An emitting box around the patch reaches it through all five faces of
// the hemicube, the side faces drawn with their clip transform (without it
// they would show the half below the horizon): the patch gathers the full
// emission.
TEST_F(RadiosityGpuBake, EmitterAllAroundThePatchReachesItThroughEveryHemicubeFace)
{
    // The patch faces up or down; the box reaches past the patch's plane,
    // or ends exactly at it, the patch's horizon (also off the origin, where
    // the view transforms round): either way it fills the patch's whole
    // hemisphere, the rows and columns of the side faces next to the horizon
    // included.
    struct Case
    {
        const char* name;
        tvx::Vector3 normal, position, low, high;
    };
    const Case cases[] = {
        {"around", {0, 0, 1}, {0, 0, 0}, {-50, -50, -50}, {50, 50, 50}},
        {"above", {0, 0, 1}, {0, 0, 0}, {-50, -50, 0}, {50, 50, 50}},
        {"below", {0, 0, -1}, {0, 0, 0}, {-50, -50, -50}, {50, 50, 0}},
        {"above, off the origin", {0, 0, 1}, {1.7f, 0.63f, 1.9f}, {-50, -50, 1.9f}, {50, 50, 50}},
    };
    for (const Case& test : cases) {
        tvx::BuiltModel box = gpu_bake_box("gpu_box", test.low, test.high);
        for (std::int32_t resolution : {4, 8, 16}) {
            SCOPED_TRACE(std::string(test.name) + " " + std::to_string(resolution));
            const std::vector<float> gathered =
                bake(resolution, {{box.model, 0.5f}}, 0, false, test.normal, test.position);
            for (int c = 0; c < 3; ++c)
                EXPECT_NEAR(gathered[std::size_t(c)], 0.5f, 1e-3f) << "channel " << c;
        }
    }
}

// A model placed by its object's position, not by its vertices, is drawn
// where it stands, as emitter and as receiver: the square built 1 unit up
// and lifted 1 more by its position gathers the form factor of the lamp 2
// units up (the shaders' "view_proj_matrix" holds the world transform
// already; taking the world matrix again would lift it to 3 units).
TEST_F(RadiosityGpuBake, ModelPlacedByItsPositionIsDrawnWhereItStands)
{
    tvx::BuiltModel lamp = gpu_bake_lightmapped_square("gpu_placed_lamp", 2.0f, 1.0f);
    lamp.model->set_local_position({0.0f, 0.0f, 1.0f});
    const float lamp_factor = gpu_bake_front_form_factor();
    for (std::int32_t pass : {0, 1}) {
        SCOPED_TRACE(pass);
        const std::vector<float> gathered = bake(8, {{lamp.model, 0.5f, 0.75f}}, pass);
        const float shown = pass == 0 ? 0.5f : 0.375f;
        for (int c = 0; c < 3; ++c)
            EXPECT_NEAR(gathered[std::size_t(c)], shown * lamp_factor, 0.005f) << "channel " << c;
    }
}

// After pass 0 the emitter draws as a receiver showing the energy it
// re-emits (half its lightmap's energy, read at its lightmap coordinates;
// the texel (0, 0) they do not reach holds none), with its materials or
// ignoring them. Alpha-masked, it shows only where its diffuse texture is
// opaque: not at all through the clear texture.
TEST_F(RadiosityGpuBake, ReceiversReEmitTheirEnergyAfterPassZero)
{
    tvx::BuiltModel lamp = gpu_bake_lightmapped_square("gpu_lamp", 2.0f, 2.0f);
    const float lamp_factor = gpu_bake_front_form_factor();
    const GpuBakeModel receiver{lamp.model, 0.5f, 0.75f};
    for (std::int32_t pass : {0, 1}) {
        for (bool ignore_materials : {false, true}) {
            SCOPED_TRACE(std::to_string(pass) + (ignore_materials ? " ignoring materials" : ""));
            const std::vector<float> gathered = bake(8, {receiver}, pass, ignore_materials);
            const float shown = pass == 0 ? 0.5f : 0.375f;
            for (int c = 0; c < 3; ++c)
                EXPECT_NEAR(gathered[std::size_t(c)], shown * lamp_factor, 0.005f) << "channel " << c;
        }
    }
    const idstring diffuse("diffuse_texture");
    GpuBakeModel masked = receiver;
    masked.alpha_masked = true;
    lamp.model->parameters[0]->material->set_texture(diffuse, &rig.white);
    EXPECT_NEAR(bake(8, {masked}, 1)[0], 0.375f * lamp_factor, 0.005f);
    tvx::BuiltModel clear_lamp = gpu_bake_lightmapped_square("gpu_clear_lamp", 2.0f, 2.0f);
    clear_lamp.model->parameters[0]->material->set_texture(diffuse, &clear);
    masked.model = clear_lamp.model;
    EXPECT_NEAR(bake(8, {masked}, 1)[0], 0.0f, 1e-6f);
}

} // namespace
