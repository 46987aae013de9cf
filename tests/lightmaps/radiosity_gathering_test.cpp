#include "lightmaps/radiosity_gathering.h"
#include "lightmaps/radiosity_generator.h"

#include "render/model.h"
#include "render/model_builder.h"
#include "support/temp_tree.h"
#include "utility/problem_list.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>

using tvx::ImageManager;
using tvx::lightmaps::RadiosityGenerator;
using tvx::lightmaps::ViewLayout;
using tvx::script::idstring;

namespace {

constexpr double gathering_test_pi = 3.14159265358979323846;

// A view of the layout whose texels hold `colour` where `covered`(x, y) is
// true and 0 elsewhere.
ImageManager::Image gathering_test_view(ViewLayout layout, std::uint32_t resolution, const float colour[4],
                                        const std::function<bool(std::uint32_t, std::uint32_t)>& covered)
{
    const std::uint32_t side = tvx::lightmaps::view_side(layout, resolution);
    ImageManager::Image view;
    view.format = 18;
    view.width = view.height = side;
    view.pixels.assign(std::size_t(side) * side * 16, 0);
    for (std::uint32_t y = 0; y < side; ++y)
        for (std::uint32_t x = 0; x < side; ++x)
            if (covered(x, y))
                std::memcpy(view.pixels.data() + (std::size_t(y) * side + x) * 16, colour, 16);
    return view;
}

// Form factor from a patch to a parallel unit-distance square of half side
// 1 centred over it (the hemicube's front face): four corner rectangles.
double gathering_test_front_face_factor()
{
    const double a = 1.0, s = std::sqrt(1.0 + a * a);
    return 4.0 * (2.0 * (a / s) * std::atan(a / s)) / (2.0 * gathering_test_pi);
}

struct GatheringTestCase
{
    ViewLayout layout;
    std::uint32_t resolution;
};

const GatheringTestCase gathering_test_cases[] = {
    {ViewLayout::hemisphere, 4}, {ViewLayout::hemisphere, 8}, {ViewLayout::hemisphere, 16},
    {ViewLayout::hemicube, 4},   {ViewLayout::hemicube, 8},   {ViewLayout::hemicube, 16},
};

std::uint8_t gathering_test_byte(const ImageManager::Image& lightmap, std::uint32_t x, std::uint32_t y, int b)
{
    return lightmap.pixels[(std::size_t(y) * lightmap.width + x) * 4 + std::size_t(b)];
}

} // namespace

// A uniform emitter filling the whole view gathers its energy (within 1e-5
// of it, from float rounding only); one covering the left or the top half
// gathers half of it (the views are symmetric).
TEST(RadiosityGathering, UniformAndHalfCoveredViews)
{
    const float emitter[4] = {0.5f, 0.25f, 2.0f, 1.0f};
    for (const GatheringTestCase& c : gathering_test_cases) {
        SCOPED_TRACE((c.layout == ViewLayout::hemicube ? "hemicube " : "hemisphere ") +
                     std::to_string(c.resolution));
        const std::uint32_t side = tvx::lightmaps::view_side(c.layout, c.resolution);
        const std::vector<float> weights = tvx::lightmaps::view_texel_weights(c.layout, c.resolution);
        ASSERT_EQ(weights.size(), std::size_t(side) * side);
        float all[4], left[4], top[4];
        tvx::lightmaps::gather_view(
            gathering_test_view(c.layout, c.resolution, emitter, [](auto, auto) { return true; }), weights,
            all);
        tvx::lightmaps::gather_view(
            gathering_test_view(c.layout, c.resolution, emitter, [&](auto x, auto) { return x < side / 2; }),
            weights, left);
        tvx::lightmaps::gather_view(
            gathering_test_view(c.layout, c.resolution, emitter, [&](auto, auto y) { return y < side / 2; }),
            weights, top);
        for (int ch = 0; ch < 4; ++ch) {
            EXPECT_NEAR(all[ch], emitter[ch], 1e-5 * emitter[ch]) << ch;
            EXPECT_NEAR(left[ch], 0.5 * emitter[ch], 1e-5 * emitter[ch]) << ch;
            EXPECT_NEAR(top[ch], 0.5 * emitter[ch], 1e-5 * emitter[ch]) << ch;
        }
    }
}

// An emitter seen only through the hemicube's front face gathers its form
// factor to the patch (0.5541): within 3% at resolution 4, 1% at 8 and
// 0.5% at 16. The corners outside the five faces gather nothing.
TEST(RadiosityGathering, HemicubeFrontFaceGathersItsFormFactor)
{
    const double expected = gathering_test_front_face_factor();
    ASSERT_NEAR(expected, 0.5541, 1e-4);
    const float emitter[4] = {1.0f, 1.0f, 1.0f, 1.0f};
    const std::pair<std::uint32_t, double> cases[] = {{4, 0.03}, {8, 0.01}, {16, 0.005}};
    for (const auto& [n, tolerance] : cases) {
        SCOPED_TRACE(n);
        const std::vector<float> weights = tvx::lightmaps::view_texel_weights(ViewLayout::hemicube, n);
        const auto inside = [n = n](std::uint32_t v) { return v >= n / 2 && v < 3 * n / 2; };
        float front[4], corners[4];
        tvx::lightmaps::gather_view(
            gathering_test_view(ViewLayout::hemicube, n, emitter,
                                [&](auto x, auto y) { return inside(x) && inside(y); }),
            weights, front);
        tvx::lightmaps::gather_view(
            gathering_test_view(ViewLayout::hemicube, n, emitter,
                                [&](auto x, auto y) { return !inside(x) && !inside(y); }),
            weights, corners);
        EXPECT_NEAR(front[0], expected, tolerance * expected);
        EXPECT_EQ(corners[0], 0.0f);
    }
}

// Resolutions without weights and views that do not fit them are refused.
TEST(RadiosityGathering, RefusesViewsThatDoNotFit)
{
    EXPECT_THROW(tvx::lightmaps::view_texel_weights(ViewLayout::hemisphere, 1), std::invalid_argument);
    EXPECT_THROW(tvx::lightmaps::view_texel_weights(ViewLayout::hemicube, 5), std::invalid_argument);
    EXPECT_THROW(tvx::lightmaps::view_texel_weights(ViewLayout::hemicube, 8194), std::invalid_argument);
    const std::vector<float> weights = tvx::lightmaps::view_texel_weights(ViewLayout::hemicube, 4);
    const float colour[4] = {1, 1, 1, 1};
    float out[4];
    EXPECT_THROW(tvx::lightmaps::gather_view(
                     gathering_test_view(ViewLayout::hemisphere, 4, colour, [](auto, auto) { return true; }),
                     weights, out),
                 std::invalid_argument);
    ImageManager::Image wrong_format =
        gathering_test_view(ViewLayout::hemicube, 4, colour, [](auto, auto) { return true; });
    wrong_format.format = 11;
    EXPECT_THROW(tvx::lightmaps::gather_view(wrong_format, weights, out), std::invalid_argument);
}

// Energy develops to bytes clamped to 0..255 (B, G, R, A in memory, alpha
// opaque; not-a-number gives 0); a lightmap twice the energy's size takes
// the nearest energy texel.
TEST(RadiosityGathering, DevelopsEnergyIntoLightmapColours)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float texels[4][4] = {{0.0f, 0.5f, 1.0f, 0.3f},
                                {2.0f, -1.0f, nan, 0.0f},
                                {1.0f / 255.0f, 0.2f, 0.6f, 1.0f},
                                {0.25f, 0.75f, 0.4f, 9.0f}};
    const std::uint8_t expected[4][3] = {{0, 128, 255}, {255, 0, 0}, {1, 51, 153}, {64, 191, 102}};
    ImageManager::Image energy;
    energy.format = 18;
    energy.width = energy.height = 2;
    energy.pixels.resize(64);
    std::memcpy(energy.pixels.data(), texels, 64);
    ImageManager::Image lightmap;
    lightmap.format = 11;
    lightmap.width = lightmap.height = 4;
    lightmap.pixels.assign(64, 7);
    tvx::lightmaps::develop_energy(energy, lightmap);
    for (std::uint32_t y = 0; y < 4; ++y)
        for (std::uint32_t x = 0; x < 4; ++x) {
            SCOPED_TRACE(std::to_string(x) + "," + std::to_string(y));
            const std::uint8_t* rgb = expected[(y / 2) * 2 + x / 2];
            EXPECT_EQ(gathering_test_byte(lightmap, x, y, 2), rgb[0]);
            EXPECT_EQ(gathering_test_byte(lightmap, x, y, 1), rgb[1]);
            EXPECT_EQ(gathering_test_byte(lightmap, x, y, 0), rgb[2]);
            EXPECT_EQ(gathering_test_byte(lightmap, x, y, 3), 255);
        }
    lightmap.format = 18;
    EXPECT_THROW(tvx::lightmaps::develop_energy(energy, lightmap), std::invalid_argument);
}

// Through the generator: a bake without models says so; a bake in which
// nothing emits ends with opaque black lightmaps (whatever energy the
// models hold) and a message; otherwise each model's patch image is
// developed into its lightmap.
TEST(RadiosityGathering, GeneratorDevelopsOrEndsBlack)
{
    std::vector<std::string> messages;
    const tvx::ProblemReporter previous =
        tvx::set_problem_reporter([&](const std::string& text) { messages.push_back(text); });
    tvx::ModelDescription d;
    d.name = "floor";
    d.positions = {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}};
    d.indices = {0, 1, 2};
    d.materials = {"stone"};
    d.parts = {{0, 1, 0, 3, 0}};
    tvx::BuiltModel floor = tvx::build_model(d);
    floor.model->name = idstring("floor");

    RadiosityGenerator generator;
    generator.develop_lightmaps(idstring());
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_NE(messages[0].find("no models"), std::string::npos) << messages[0];

    RadiosityGenerator::ModelRequest request;
    request.model = floor.model;
    request.coordinate_set = 1;
    request.width = request.height = 8;
    ASSERT_NE(generator.add_model(request), nullptr);
    RadiosityGenerator::BakedModel& baked = *generator.baked_models[0];
    RadiosityGenerator::set_patch_image(baked, baked.energy_image);
    const float lit[4] = {0.5f, 0.5f, 0.5f, 1.0f};
    for (std::size_t i = 0; i < 64; ++i)
        std::memcpy(baked.energy_image->pixels.data() + i * 16, lit, 16);

    generator.develop_lightmaps(idstring());
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_NE(messages[1].find("no model emits"), std::string::npos) << messages[1];
    for (std::size_t i = 0; i < baked.lightmap_image->pixels.size(); i += 4)
        ASSERT_EQ(std::memcmp(baked.lightmap_image->pixels.data() + i, "\0\0\0\xff", 4), 0) << i;

    baked.emission = 1.0f;
    generator.develop_lightmaps(idstring());
    EXPECT_EQ(messages.size(), 2u);
    for (std::size_t i = 0; i < baked.lightmap_image->pixels.size(); i += 4)
        ASSERT_EQ(std::memcmp(baked.lightmap_image->pixels.data() + i, "\x80\x80\x80\xff", 4), 0) << i;
    tvx::set_problem_reporter(previous);
}

// While super-sampling, developing with a path reads each model's energy
// file of twice its size into the lightmap of that size; a model without a
// file keeps its lightmap, and a file cut short stops the development
// naming it, leaving the energy image as the model's patch image.
TEST(RadiosityGathering, GeneratorDevelopsSuperSampledEnergyFiles)
{
    test_support::TempTree folder;
    tvx::ModelDescription d;
    d.positions = {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}};
    d.indices = {0, 1, 2};
    d.materials = {"stone"};
    d.parts = {{0, 1, 0, 3, 0}};
    tvx::BuiltModel wall = tvx::build_model(d);
    wall.model->name = idstring("wall");
    RadiosityGenerator generator;
    generator.bake_folder = folder.path();
    generator.set_super_sample_mode(true);
    RadiosityGenerator::ModelRequest request;
    request.model = wall.model;
    request.number = 2;
    request.coordinate_set = 1;
    request.emission = 1.0f;
    request.width = request.height = 2;
    ASSERT_NE(generator.add_model(request), nullptr);
    RadiosityGenerator::BakedModel& baked = *generator.baked_models[0];
    RadiosityGenerator::set_patch_image(baked, baked.energy_image);
    ASSERT_EQ(baked.lightmap_image->width, 4u);

    generator.develop_lightmaps(idstring("bake/"));
    EXPECT_EQ(baked.lightmap_image->pixels, std::vector<std::uint8_t>(64, 0));

    // A 4 x 4 file: texel i holds i / 15 in red.
    std::string file(256, '\0');
    for (int i = 0; i < 16; ++i) {
        const float texel[4] = {float(i) / 15.0f, 0.0f, 0.0f, 1.0f};
        std::memcpy(file.data() + 16 * i, texel, 16);
    }
    folder.make_dir("bake");
    folder.write("bake/2_wall_energy.raw", file);
    generator.develop_lightmaps(idstring("bake/"));
    for (std::uint32_t i = 0; i < 16; ++i)
        EXPECT_EQ(gathering_test_byte(*baked.lightmap_image, i % 4, i / 4, 2), i * 17) << i;
    EXPECT_EQ(baked.patch_image, baked.energy_image);

    folder.write("bake/2_wall_energy.raw", file.substr(0, 100));
    try {
        generator.develop_lightmaps(idstring("bake/"));
        ADD_FAILURE() << "a file cut short was developed";
    } catch (const std::range_error& e) {
        EXPECT_NE(std::string(e.what()).find("2_wall_energy.raw"), std::string::npos) << e.what();
    }
    EXPECT_EQ(baked.patch_image, baked.energy_image);
}
