// The radiosity generator's texture-generator effects on the OpenGL device
// (Mesa's software renderer), with the demo's shipped effect file,
// templates and shader library: the "accumulator" reduces a view to its
// mean through the halving chain, the "lightmap_developer" turns energy into
// clamped, opaque 8-bit colours, and ambient cubes see an emitting wall on
// the side that faces it.

#include "d3d9/support/gl_pixel_rig.h"
#include "lightmaps/radiosity_generator.h"
#include "lightmaps/radiosity_renderers.h"
#include "lightmaps/support/radiosity_effects_data.h"
#include "render/model.h"
#include "render/model_builder.h"
#include "render_setup/texture_generator.h"
#include "scene/light.h"
#include "scene/render_targets.h"
#include "script/script_vector.h"
#include "support/temp_tree.h"
#include "utility/disk_file_system.h"
#include "utility/problem_list.h"
#include "utility/virtual_file_system.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

using tvx::lightmaps::RadiosityGenerator;
using tvx::script::idstring;

namespace {

constexpr std::uint32_t wall_colour = 0xFF806040;

// A square of half-side `half` in the plane x = `x`, drawn from both sides,
// of one vertex colour.
tvx::BuiltModel effects_wall(const char* name, float x, float half, std::uint32_t colour)
{
    tvx::ModelDescription d;
    d.name = name;
    d.positions = {{x, -half, -half}, {x, half, -half}, {x, half, half}, {x, -half, half}};
    d.texcoords = {0, 0, 1, 0, 1, 1, 0, 1};
    d.colours.assign(4, colour);
    d.indices = {0, 2, 1, 0, 3, 2, 0, 1, 2, 0, 2, 3};
    d.materials = {"effects_white"};
    d.parts = {{0, 4, 0, 4, 0}};
    tvx::BuiltModel built = tvx::build_model(d);
    built.model->name = idstring(name);
    built.model->update();
    return built;
}

class RadiosityEffectsPixels : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        if (!rig.open_device())
            GTEST_SKIP() << "no OpenGL 3.3 context";
        rig.add_passes_and_white_texture("effects_white");
        vfs = mount_radiosity_effects(rig);
        if (!vfs)
            GTEST_SKIP() << "another virtual file system is alive";
        generator = std::make_unique<RadiosityGenerator>(&rig.device);
        ASSERT_TRUE(set_radiosity_effects(*generator));
    }

    void TearDown() override
    {
        if (generator && generator->renderer) {
            rig.device.forget_texture(generator->renderer->colour_target.get());
            rig.device.forget_texture(generator->renderer->depth_target.get());
        }
        generator.reset();
        vfs.reset();
    }

    d3d9_test::GlPixelRig rig;
    std::unique_ptr<tvx::VirtualFileSystem> vfs;
    std::unique_ptr<RadiosityGenerator> generator;
};

// An 8 x 8 view, one quarter of it in a second colour, reduces through
// 4 x 4 and 2 x 2 to the mean of all its texels; a limit of 2 stops at the
// 2 x 2 step.
TEST_F(RadiosityEffectsPixels, AccumulatorReducesAViewToItsMean)
{
    generator->set_render_resolution(8);
    generator->set_renderer(idstring("hemisphere"));
    ASSERT_EQ(generator->halving_chain.size(), 2u);
    tvx::SimpleRenderTarget* view = generator->renderer->target();
    tvx::wd3d::D3DRenderDevice& device = rig.device;
    device.begin_scene();
    device.set_render_target(0, view);
    device.set_viewport(0.0f, 0.0f, 1.0f, 1.0f);
    device.set_clear_colour(0xFF402010);
    device.clear(1);
    const float quarter[4] = {-1.0f, -1.0f, 0.0f, 0.0f};
    device.set_clear_colour(0x00C08040);
    device.clear_rect(quarter, 1);
    device.end_scene();

    device.begin_scene();
    EXPECT_EQ(generator->accumulate(view, 2.0f, 2.0f), generator->halving_chain[1].get());
    EXPECT_EQ(generator->accumulate(view, 1.0f, 1.0f), generator->average_target.get());
    device.end_scene();
    float colour[4] = {-1.0f, -1.0f, -1.0f, -1.0f};
    generator->read_average(colour);
    const float expected[4] = {(3 * 0x40 + 0xC0) / 4.0f / 255.0f, (3 * 0x20 + 0x80) / 4.0f / 255.0f,
                               (3 * 0x10 + 0x40) / 4.0f / 255.0f, 0.75f};
    for (int c = 0; c < 4; ++c)
        EXPECT_NEAR(colour[c], expected[c], 1e-4f) << "channel " << c;
}

// Weighted by the renderer's texel weights, a view reduces to what the patch
// gathers: the energy of a uniform emitter all around, and the energy times
// the form factor 0.5541 of the hemicube's front face (a square of
// half-side 1 at distance 1) when only the front face is lit.
TEST_F(RadiosityEffectsPixels, WeightedViewsReduceToTheGatheredEnergy)
{
    const float energy[3] = {0x80 / 255.0f, 0x60 / 255.0f, 0x40 / 255.0f};
    for (const char* renderer : {"hemicube", "hemisphere"})
        for (const bool front_only : {false, true}) {
            if (front_only && std::string(renderer) != "hemicube")
                continue;
            SCOPED_TRACE(std::string(renderer) + (front_only ? " front face" : " uniform"));
            generator->set_render_resolution(16);
            generator->set_renderer(idstring(renderer));
            tvx::SimpleRenderTarget* view = generator->renderer->target();
            tvx::wd3d::D3DRenderDevice& device = rig.device;
            device.begin_scene();
            device.set_render_target(0, view);
            device.set_viewport(0.0f, 0.0f, 1.0f, 1.0f);
            device.set_clear_colour(front_only ? 0 : wall_colour);
            device.clear(1);
            if (front_only) {
                const float front[4] = {-0.5f, -0.5f, 0.5f, 0.5f};
                device.set_clear_colour(wall_colour);
                device.clear_rect(front, 1);
            }
            device.end_scene();
            ASSERT_TRUE(generator->renderer->weight_view(device));
            device.begin_scene();
            generator->accumulate(view, 1.0f, 1.0f);
            device.end_scene();
            float colour[4] = {};
            generator->read_average(colour);
            const float factor = front_only ? 0.5541f : 1.0f;
            for (int c = 0; c < 3; ++c)
                EXPECT_NEAR(colour[c], energy[c] * factor, 0.01f * energy[c]) << "channel " << c;
        }
}

// Energy develops texel for texel into opaque colours clamped to 0 to 1;
// without a developer the lightmap is left as it was.
TEST_F(RadiosityEffectsPixels, DeveloperClampsEnergyIntoOpaqueColours)
{
    tvx::BuiltModel floor = effects_wall("effects_floor", 0.0f, 1.0f, 0xFFFFFFFF);
    RadiosityGenerator::ModelRequest request;
    request.model = floor.model;
    request.coordinate_set = 0;
    request.width = 4;
    request.height = 2;
    request.emission = 1.0f;
    ASSERT_NE(generator->add_model(request), nullptr);
    RadiosityGenerator::BakedModel& baked = *generator->baked_models[0];
    RadiosityGenerator::set_patch_image(baked, baked.energy_image);
    const float energy[8][4] = {{0, 0, 0, 0},         {1, 0.5f, 0.25f, 1}, {2, 3, 4, 0},     {-1, 0.2f, 0.6f, 1},
                                {0.1f, 0.1f, 0.1f, 1}, {1, 1, 1, 1},       {0.75f, 0, 0, 0}, {0, 0, 0.75f, 1}};
    std::memcpy(baked.energy_image->pixels.data(), energy, sizeof energy);

    generator->develop({&baked}, std::string());
    const auto byte = [](float v) { return int(std::min(std::max(v, 0.0f), 1.0f) * 255.0f + 0.5f); };
    for (int i = 0; i < 8; ++i) {
        SCOPED_TRACE(i);
        const std::uint8_t* bgra = baked.lightmap_image->pixels.data() + 4 * i;
        EXPECT_NEAR(bgra[2], byte(energy[i][0]), 1);
        EXPECT_NEAR(bgra[1], byte(energy[i][1]), 1);
        EXPECT_NEAR(bgra[0], byte(energy[i][2]), 1);
        EXPECT_EQ(bgra[3], 255);
    }

    generator->set_effect(idstring("lightmap_developer"), idstring("no_such_effect"));
    baked.lightmap_image->clear();
    generator->develop({&baked}, std::string());
    for (std::uint8_t value : baked.lightmap_image->pixels)
        ASSERT_EQ(value, 0);
    rig.device.forget_texture(baked.lightmap_texture.get());
}

// A light two units from an emitting wall: the side facing the wall sees it
// over the hemicube's whole front face, gathering the wall's colour times
// the front face's form factor 0.5541; the side facing away sees nothing. The device and the wall come out as they went in.
TEST_F(RadiosityEffectsPixels, AmbientCubeSideFacingAnEmitterIsBrighter)
{
    tvx::BuiltModel wall = effects_wall("effects_wall", 2.0f, 2.0f, wall_colour);
    RadiosityGenerator::ModelRequest request;
    request.model = wall.model;
    request.coordinate_set = 0;
    request.width = request.height = 4;
    request.emission = 1.0f;
    ASSERT_NE(generator->add_model(request), nullptr);
    generator->set_render_template(idstring("emitter"), idstring("Halo"));
    generator->set_render_resolution(8);
    generator->set_renderer(idstring("hemicube"));
    generator->last_pass = 3;

    tvx::Light light;
    light.update_tree();
    for (auto& side : light.ambient_cube_colors)
        side = {0.5f, 0.5f, 0.5f, 0.5f};
    tvx::script::ScriptVector lights({tvx::script::ScriptValue(), light.script_value()}, false);
    rig.device.set_clear_colour(0x12345678);
    rig.device.set_immediate_mode(false);
    rig.device.set_pass_renderables_disabled(false);
    wall.model->visible = false;
    generator->generate_ambient_cubes({tvx::script::ScriptValue(&lights)});

    const tvx::Color4 toward = light.ambient_cube_colors[0];
    const tvx::Color4 away = light.ambient_cube_colors[1];
    EXPECT_NEAR(toward.r, 0.5541f * 0x80 / 255.0f, 2.0f / 255.0f);
    EXPECT_NEAR(toward.g, 0.5541f * 0x60 / 255.0f, 2.0f / 255.0f);
    EXPECT_NEAR(toward.b, 0.5541f * 0x40 / 255.0f, 2.0f / 255.0f);
    EXPECT_EQ(toward.a, 1.0f);
    EXPECT_GT(toward.r, light.ambient_cube_colors[2].r);
    EXPECT_EQ(away.r + away.g + away.b, 0.0f);
    EXPECT_EQ(away.a, 1.0f);
    EXPECT_EQ(generator->last_pass, 0);
    EXPECT_EQ(rig.device.clear_colour(), 0x12345678u);
    EXPECT_FALSE(rig.device.immediate_mode());
    EXPECT_FALSE(rig.device.pass_renderables_disabled());
    EXPECT_FALSE(wall.model->visible);
    EXPECT_FALSE(wall.model->force_visible);
    EXPECT_TRUE(generator->model_bake_states.empty());

    // An empty vector still sets the device up and puts it back, and writes
    // no cube.
    light.ambient_cube_colors[0] = {0.5f, 0.5f, 0.5f, 0.5f};
    tvx::script::ScriptVector none(false);
    generator->generate_ambient_cubes({tvx::script::ScriptValue(&none)});
    EXPECT_EQ(light.ambient_cube_colors[0], (tvx::Color4{0.5f, 0.5f, 0.5f, 0.5f}));
    EXPECT_EQ(rig.device.clear_colour(), 0x12345678u);
    EXPECT_FALSE(rig.device.immediate_mode());
    EXPECT_FALSE(rig.device.pass_renderables_disabled());
    EXPECT_FALSE(wall.model->visible);
    EXPECT_FALSE(wall.model->force_visible);
    EXPECT_TRUE(generator->model_bake_states.empty());
    rig.device.forget_texture(&generator->baked_models[0]->excident_texture);
}

// A bake without models ends with a message; otherwise every model's patch
// image is developed, whether anything emits or not, and energy 0 develops
// to opaque black.
TEST_F(RadiosityEffectsPixels, DevelopLightmapsDevelopsEveryModel)
{
    std::vector<std::string> messages;
    const tvx::ProblemReporter previous =
        tvx::set_problem_reporter([&](const std::string& text) { messages.push_back(text); });
    generator->develop_lightmaps(idstring());
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_NE(messages[0].find("no models"), std::string::npos) << messages[0];

    tvx::BuiltModel floor = effects_wall("effects_floor", 0.0f, 1.0f, 0xFFFFFFFF);
    RadiosityGenerator::ModelRequest request;
    request.model = floor.model;
    request.coordinate_set = 0;
    request.width = request.height = 8;
    ASSERT_NE(generator->add_model(request), nullptr);
    RadiosityGenerator::BakedModel& baked = *generator->baked_models[0];
    RadiosityGenerator::set_patch_image(baked, baked.energy_image);
    const auto fill_energy = [&](float value) {
        const float texel[4] = {value, value, value, 1.0f};
        for (std::size_t i = 0; i < 64; ++i)
            std::memcpy(baked.energy_image->pixels.data() + i * 16, texel, 16);
    };
    const auto expect_lightmap = [&](int grey, const char* what) {
        for (std::size_t i = 0; i < baked.lightmap_image->pixels.size(); i += 4) {
            const std::uint8_t* bgra = baked.lightmap_image->pixels.data() + i;
            ASSERT_NEAR(bgra[0], grey, 1) << what << " " << i;
            ASSERT_NEAR(bgra[1], grey, 1) << what << " " << i;
            ASSERT_NEAR(bgra[2], grey, 1) << what << " " << i;
            ASSERT_EQ(bgra[3], 255) << what << " " << i;
        }
    };
    struct Case
    {
        float emission;
        float energy;
        int grey;
        const char* what;
    };
    const Case cases[] = {
        {0.0f, 0.5f, 128, "lit, nothing emits"},
        {0.0f, 0.0f, 0, "no energy, nothing emits"},
        {1.0f, 0.5f, 128, "lit, the model emits"},
        {1.0f, 0.0f, 0, "no energy, the model emits"},
    };
    for (const Case& c : cases) {
        baked.emission = c.emission;
        fill_energy(c.energy);
        generator->develop_lightmaps(idstring());
        expect_lightmap(c.grey, c.what);
    }
    EXPECT_EQ(messages.size(), 1u);
    tvx::set_problem_reporter(previous);
    rig.device.forget_texture(baked.lightmap_texture.get());
}

// While super-sampling, developing with a path reads each model's energy
// file of twice its size into the lightmap of that size; a model without a
// file keeps its lightmap, and a file cut short stops the development
// naming it, leaving the energy image as the model's patch image.
TEST_F(RadiosityEffectsPixels, DevelopLightmapsReadsSuperSampledEnergyFiles)
{
    test_support::TempTree folder;
    tvx::BuiltModel wall = effects_wall("wall", 0.0f, 1.0f, 0xFFFFFFFF);
    generator->bake_folder = folder.path();
    generator->set_super_sample_mode(true);
    RadiosityGenerator::ModelRequest request;
    request.model = wall.model;
    request.number = 2;
    request.coordinate_set = 0;
    request.emission = 1.0f;
    request.width = request.height = 2;
    ASSERT_NE(generator->add_model(request), nullptr);
    RadiosityGenerator::BakedModel& baked = *generator->baked_models[0];
    RadiosityGenerator::set_patch_image(baked, baked.energy_image);
    ASSERT_EQ(baked.lightmap_image->width, 4u);

    generator->develop_lightmaps(idstring("bake/"));
    EXPECT_EQ(baked.lightmap_image->pixels, std::vector<std::uint8_t>(64, 0));

    // A 4 x 4 file: texel i holds i / 15 in red.
    std::string file(256, '\0');
    for (int i = 0; i < 16; ++i) {
        const float texel[4] = {float(i) / 15.0f, 0.0f, 0.0f, 1.0f};
        std::memcpy(file.data() + 16 * i, texel, 16);
    }
    folder.make_dir("bake");
    folder.write("bake/2_wall_energy.raw", file);
    generator->develop_lightmaps(idstring("bake/"));
    for (std::uint32_t i = 0; i < 16; ++i)
        EXPECT_NEAR(baked.lightmap_image->pixels[4 * i + 2], i * 17, 1) << i;
    EXPECT_EQ(baked.patch_image, baked.energy_image);

    // The files are read when nothing emits too: texel i now holds
    // (15 - i) / 15.
    baked.emission = 0.0f;
    for (int i = 0; i < 16; ++i) {
        const float texel[4] = {float(15 - i) / 15.0f, 0.0f, 0.0f, 1.0f};
        std::memcpy(file.data() + 16 * i, texel, 16);
    }
    folder.write("bake/2_wall_energy.raw", file);
    generator->develop_lightmaps(idstring("bake/"));
    for (std::uint32_t i = 0; i < 16; ++i)
        EXPECT_NEAR(baked.lightmap_image->pixels[4 * i + 2], (15 - i) * 17, 1) << i;
    EXPECT_EQ(baked.patch_image, baked.energy_image);
    baked.emission = 1.0f;

    folder.write("bake/2_wall_energy.raw", file.substr(0, 100));
    try {
        generator->develop_lightmaps(idstring("bake/"));
        ADD_FAILURE() << "a file cut short was developed";
    } catch (const std::range_error& e) {
        EXPECT_NE(std::string(e.what()).find("2_wall_energy.raw"), std::string::npos) << e.what();
    }
    EXPECT_EQ(baked.patch_image, baked.energy_image);
    EXPECT_FALSE(rig.device.immediate_mode());
    rig.device.forget_texture(baked.lightmap_texture.get());
}

} // namespace
