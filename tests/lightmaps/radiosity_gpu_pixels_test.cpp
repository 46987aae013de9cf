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
// texel of its lightmap's energy image, reduced through the demo's
// "accumulator" effect after the renderer's weighting.

#include "d3d9/support/gl_pixel_rig.h"
#include "lightmaps/radiosity_gathering.h"
#include "lightmaps/radiosity_renderers.h"
#include "lightmaps/support/radiosity_effects_data.h"
#include "render/model.h"
#include "render/model_builder.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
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
        vfs = mount_radiosity_effects(rig);
        if (!vfs)
            GTEST_SKIP() << "another virtual file system is alive";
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

    // What the patch at the origin facing +Z on an 8 x 8 floor gathers
    // through a bake pass: the emitter square lit with vertex colour
    // `gpu_bake_energy`, the occluder (when there is one) black.
    std::vector<float> bake(std::int32_t resolution, tvx::Model& emitter, tvx::Model* occluder)
    {
        RadiosityGenerator generator(&rig.device);
        EXPECT_TRUE(set_radiosity_effects(generator));
        tvx::BuiltModel floor = gpu_bake_square("gpu_floor", 4.0f, 0.0f, 0xFF000000);
        RadiosityGenerator::ModelRequest request;
        request.model = floor.model;
        request.coordinate_set = 0;
        request.width = request.height = 8;
        EXPECT_NE(generator.add_model(request), nullptr);
        if (occluder != nullptr) {
            request.model = occluder;
            EXPECT_NE(generator.add_model(request), nullptr);
        }
        request.model = &emitter;
        request.emission = 1.0f;
        request.width = request.height = 4;
        EXPECT_NE(generator.add_model(request), nullptr);
        RadiosityGenerator::BakedModel& baked = *generator.baked_models[0];
        RadiosityGenerator::set_patch_image(baked, baked.energy_image);
        RadiosityGenerator::Patch patch;
        patch.normal = {0, 0, 1};
        patch.texel_x = 3;
        patch.texel_y = 4;
        patch.weight = 1.0f;
        patch.baked_model = &baked;
        generator.patches.push_back(patch);
        // Vertex colour times white: the emitter shows its colour, the
        // occluder black.
        generator.set_render_template(idstring("emitter"), idstring("Halo"));
        generator.set_render_template(idstring("reciever"), idstring("Halo"));
        generator.set_render_resolution(resolution);
        generator.set_renderer(idstring("hemicube"));
        rig.device.begin_scene();
        generator.render_patch(0, 1, 0);
        rig.device.end_scene();
        std::vector<float> energy(4);
        const tvx::ImageManager::Image& image = *baked.energy_image;
        std::memcpy(energy.data(), image.pixels.data() + (std::size_t(4) * image.width + 3) * 16, 16);
        return energy;
    }

    d3d9_test::GlPixelRig rig;
    std::unique_ptr<tvx::VirtualFileSystem> vfs;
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

// Real models drawn through a bake pass with the built-in "Halo" template
// (vertex colour times white) standing for the bake's templates: a lit
// square filling the front face gathers its form factor; a black square
// between it and the patch shadows its own form factor's share. "Halo"
// does not apply the hemicube's side-face clip transform, so the squares
// stay within the front face (half-side equal to their distance or less).
TEST_F(RadiosityGpuPixels, EmitterModelsGatherTheirFormFactorAndOccludersShadowThem)
{
    tvx::BuiltModel lamp = gpu_bake_square("gpu_lamp", 2.0f, 2.0f, gpu_bake_energy);
    tvx::BuiltModel blocker = gpu_bake_square("gpu_blocker", 0.75f, 1.5f, 0xFF000000);
    const float lamp_factor = gpu_bake_front_form_factor();
    const float blocker_factor = gpu_bake_square_form_factor(0.75f, 1.5f);
    for (std::int32_t resolution : {8, 16}) {
        SCOPED_TRACE(resolution);
        const std::vector<float> lit = bake(resolution, *lamp.model, nullptr);
        const std::vector<float> shadowed = bake(resolution, *lamp.model, blocker.model);
        for (int c = 0; c < 3; ++c) {
            const float energy = gpu_bake_channels[c];
            EXPECT_NEAR(lit[std::size_t(c)], energy * lamp_factor, 0.01f * energy) << "channel " << c;
            EXPECT_NEAR(shadowed[std::size_t(c)], energy * (lamp_factor - blocker_factor), 0.01f * energy)
                << "channel " << c;
        }
    }
}

} // namespace
