#include "lightmaps/radiosity_gathering.h"


#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>

using tvx::ImageManager;
using tvx::lightmaps::ViewLayout;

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
        const std::vector<float> weights = tvx::lightmaps::view_texel_weights(c.layout, c.resolution, 16384);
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
        const std::vector<float> weights = tvx::lightmaps::view_texel_weights(ViewLayout::hemicube, n, 16384);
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
    EXPECT_THROW(tvx::lightmaps::view_texel_weights(ViewLayout::hemisphere, 1, 16384), std::invalid_argument);
    EXPECT_THROW(tvx::lightmaps::view_texel_weights(ViewLayout::hemicube, 5, 16384), std::invalid_argument);
    // The view must fit the side the device draws it in: the hemicube's is
    // twice its resolution.
    EXPECT_EQ(tvx::lightmaps::view_texel_weights(ViewLayout::hemicube, 32, 64).size(), 64u * 64u);
    EXPECT_EQ(tvx::lightmaps::view_texel_weights(ViewLayout::hemisphere, 64, 64).size(), 64u * 64u);
    try {
        tvx::lightmaps::view_texel_weights(ViewLayout::hemicube, 34, 64);
        ADD_FAILURE() << "a hemicube of side 68 took weights on a side of 64";
    } catch (const std::invalid_argument& error) {
        EXPECT_STREQ(error.what(), "A radiosity view of resolution 34 has no texel weights (2 or more, even for a "
                                   "hemicube, and a view side of at most 64)");
    }
    EXPECT_THROW(tvx::lightmaps::view_texel_weights(ViewLayout::hemisphere, 65, 64), std::invalid_argument);
    EXPECT_THROW(tvx::lightmaps::view_texel_weights(ViewLayout::hemicube, 0x80000000u, 0xFFFFFFFFu),
                 std::invalid_argument);
    const std::vector<float> weights = tvx::lightmaps::view_texel_weights(ViewLayout::hemicube, 4, 16384);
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
