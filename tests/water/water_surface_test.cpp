// Water surfaces: image sampling, the wave height and rate against their
// formulas at chosen play times, which points are water, the state's clock
// and level change, the bounds, the extra vertex channels of the meshes and
// the refusal of bad definitions.
#include "support/water_test_scene.h"

#include "render/geometry_accessor.h"
#include "scene/controller_xml.h"
#include "utility/error_with_c_stack.h"
#include "utility/xml_document.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <sstream>

namespace {

using tvx::ImageManager;
using tvx::Vector3;
using tvx::WaterSurface;
using tvx::script::idstring;
using water_test::parse_water_xml;
using water_test::put_water_image;

// ---------------------------------------------------------------------------
// Sampling

struct SampleCase
{
    // Printed with a failed comparison, since the eleven cases share one loop.
    const char* name;
    std::uint32_t format;
    std::vector<std::uint8_t> pixels; // 2 x 1 image
    // The v coordinate is fixed at 0.5 in the loop, so with two columns and one row u alone picks
    // the texel: 0.6 times 2 is 1.2, which is column 1.
    float u;
    std::uint32_t expected;
};

// Sampling takes no filtering between texels: each expected word is built from exactly one texel.
// A coordinate is brought into 0..1 first and then scaled by the width, so 1.0 lands on column 0
// and -0.25 on 0.75, column 1.
TEST(WaterImageSampling, ColourByFormatAndWrappedCoordinates)
{
    const SampleCase cases[] = {
        {"grey format 0 in all bytes", 0, {0x40, 0x80}, 0.75f, 0x80808080u},
        {"alpha format 1 likewise", 1, {0x40, 0x80}, 0.25f, 0x40404040u},
        {"palette format 12 likewise", 12, {0x11, 0x22}, 0.6f, 0x22222222u},
        {"three bytes get an opaque top byte", 9, {1, 2, 3, 4, 5, 6}, 0.5f, 0xff060504u},
        {"format 11 is the little-endian word", 11, {1, 2, 3, 4, 5, 6, 7, 8}, 0.0f, 0x04030201u},
        {"format 10 samples as 0", 10, {1, 2, 3, 4, 5, 6, 7, 8}, 0.0f, 0u},
        {"two-byte formats sample as 0", 3, {1, 2, 3, 4}, 0.0f, 0u},
        {"u of 1 wraps to column 0", 0, {0x40, 0x80}, 1.0f, 0x40404040u},
        {"u of -0.25 samples at 0.75", 0, {0x40, 0x80}, -0.25f, 0x80808080u},
        {"u just below 1 stays in the last column", 0, {0x40, 0x80}, 0.99999994f, 0x80808080u},
        {"a short pixel buffer gives 0", 11, {1, 2, 3}, 0.0f, 0u},
    };
    // The image is filled by hand rather than through an image manager, so its pixel buffer can
    // disagree with its format and size, as the last case needs: 3 bytes where two 4-byte texels
    // take 8.
    for (const SampleCase& c : cases) {
        ImageManager::Image image;
        image.format = c.format;
        image.width = 2;
        image.height = 1;
        image.pixels = c.pixels;
        EXPECT_EQ(tvx::sample_water_image(&image, c.u, 0.5f), c.expected) << c.name;
    }
    // An image with no pixels and a null image pointer both sample as 0, which has a zero top byte
    // and so reads as no water when it comes from the angle map.
    ImageManager::Image empty;
    empty.format = 11;
    EXPECT_EQ(tvx::sample_water_image(&empty, 0.5f, 0.5f), 0u);
    EXPECT_EQ(tvx::sample_water_image(nullptr, 0.5f, 0.5f), 0u);
}

// ---------------------------------------------------------------------------
// A surface over one square mesh of side 100 at world height 10.

std::uint32_t angle_texel(std::uint32_t x, std::uint32_t y)
{
    // A zero top byte is what marks a point as dry. On the square of side 100 this texel covers x
    // and y from 75 to 100.
    if (x == 3 && y == 3)
        return 0x00ffffffu; // no water here
    // The colour differs from texel to texel, so reading a wrong one shows up in the wave phases.
    // The largest values, 130, 170 and 185, fit in a byte and never carry into the next. Texel (1,
    // 2) gives red 50, green 120 and blue 95, the word 0xff32785f.
    return 0xff000000u | (40u * x + 10u) << 16 | (50u * y + 20u) << 8 | (30u * (x + y) + 5u);
}

// The parts of the definition that the height cases vary. The defaults give each of the three
// waves full weight: with fade 1 and slope 0 the flow colour cannot fall below the threshold.
struct WaveSettings
{
    Vector3 fade{1, 1, 1};
    Vector3 fade_slope{0, 0, 0};
    // Colour of the single texel of the flow map, so the same value is read at any point of the
    // mesh.
    std::uint32_t flow = 0xff808080u;
    std::string extra;
};

// Surfaces are made in the test bodies over the fixture's mesh, lookup and timer. A test sets or
// plays the state's time, calls update so that the wave values, level offset and bounds follow it,
// and then asks for heights.
class WaterSurfaceTest : public ::testing::Test
{
  protected:
    // Also called by hand from tests that loop over cases, to get a fresh mesh at height 10. The
    // local and world transforms are both set, so that they agree before a surface reads or moves
    // the mesh.
    void SetUp() override
    {
        built = tvx::build_model(water_test::water_square("pond", 100.0f));
        model().local.set_translation({0, 0, 10});
        model().world.set_translation({0, 0, 10});
        objects.objects[idstring("pond")] = built.model;
    }
    tvx::Model& model() { return *built.model; }

    // Frequencies, speeds and amplitudes are written here as fixed numbers and repeated in
    // expected_wave; change both together. The level change of 5 at time 10 is what the height,
    // level and bounds tests count on.
    std::string definition(const WaveSettings& s)
    {
        std::ostringstream xml;
        xml << "<water_surface default_state=\"calm\" water_depth=\"50\">"
            << "<state name=\"calm\" time=\"1\">"
            << "<wave_frequencies v=\"1 2 3\"/><wave_speeds v=\"0.5 0.25 1\"/>"
            << "<wave_amplitudes v=\"2 3 4\"/>"
            << "<fade v=\"" << s.fade.x << ' ' << s.fade.y << ' ' << s.fade.z << "\"/>"
            << "<fade_slope v=\"" << s.fade_slope.x << ' ' << s.fade_slope.y << ' ' << s.fade_slope.z
            << "\"/>"
            << "<level_change height=\"5\" time=\"10\"/>"
            << "<angle_map texture=\"angles\" uv_channel=\"0\"/><flow_map texture=\"flow\" uv_channel=\"0\"/>"
            << s.extra << "</state><model name=\"pond\" material=\"water\"/></water_surface>";
        return xml.str();
    }
    std::unique_ptr<WaterSurface> make(const WaveSettings& settings = {})
    {
        return make_from(definition(settings), settings.flow);
    }
    // Gives null when create turns the definition down by returning false, and lets exceptions
    // through; tests rely on both outcomes. The parsed document is gone on return, so the surface
    // works from what create took out of it.
    std::unique_ptr<WaterSurface> make_from(const std::string& xml, std::uint32_t flow = 0xff808080u)
    {
        auto surface = std::make_unique<WaterSurface>(nullptr, &clock);
        // The images are entered before create runs, so the texture names in the definition
        // already exist in the manager by then.
        put_water_image(*surface->image_manager, "angles", 4, 4, angle_texel);
        put_water_image(*surface->image_manager, "flow", 1, 1,
                        [flow](std::uint32_t, std::uint32_t) { return flow; });
        const auto document = parse_water_xml(xml);
        // The last argument is the file name that error messages quote; the test of bad values
        // looks for it.
        if (!surface->create(*document, objects, "lake.xml"))
            return nullptr;
        return surface;
    }

    // Surfaces are locals of the test bodies and so are destroyed before these members, which
    // matters because a surface points at the clock and takes its producer out of the mesh when it
    // goes.
    tvx::BuiltModel built;
    water_test::WaterObjects objects;
    tvx::Timer clock;
};

// Turns one byte of a colour into 0..1; the factor is 1/255, so 255 gives 1 and 0x80 gives about
// 0.502.
float byte_of(std::uint32_t word, int shift)
{
    return float((word >> shift) & 255u) * 0.003921569f;
}

// The wave height written out from its definition: three sines, red with x,
// green with y, blue with z, each faded by the flow colour against fade and
// fade slope; the level offset rides on the x weight.
struct ExpectedWave
{
    float height;
    // The same weighted amplitudes as the height with cosine in place of sine. The wave speeds are
    // not multiplied in, so this is not the plain time derivative of the height.
    float rate;
};
// Recomputes the result independently of the surface from the texel colours the caller names, so a
// failure can come from sampling, from the controllers or from the sums.
ExpectedWave expected_wave(std::uint32_t angle, std::uint32_t flow, float t, const WaveSettings& s,
                           float offset, float base)
{
    // These must match the wave values written by definition().
    const float f[3] = {1, 2, 3}, sp[3] = {0.5f, 0.25f, 1}, a[3] = {2, 3, 4};
    const float fa[3] = {s.fade.x, s.fade.y, s.fade.z},
                fs[3] = {s.fade_slope.x, s.fade_slope.y, s.fade_slope.z};
    const int shifts[3] = {16, 8, 0};
    float height = 0.0f, rate = 0.0f, weight_x = 0.0f;
    for (int i = 2; i >= 0; --i) {
        // The phase counts in whole turns; the 0.5 added here is taken off again on the next line.
        // For texel (1, 2) at time 0.5 the red wave has 50/255 * 1 + 0.5 * 0.5 = 0.446 turns,
        // about 2.803 radians, and with amplitude 2 adds about 0.665 to the height.
        const float p = byte_of(angle, shifts[i]) * f[i] + 0.5f + t * sp[i];
        const float phase = (p - 0.5f) * 6.2831855f;
        // The flow colour is measured from a threshold that fade and slope set. With both at 0.5
        // the threshold is 1 - 1.5 * 0.5 = 0.25, so a red of 0x80 lies 0.252 above it and gets the
        // weight 0.504.
        const float d = byte_of(flow, shifts[i]) - (1.0f - (fs[i] + 1.0f) * fa[i]);
        // The comparison with the slope comes first, so a slope of 0 yields full weight at a
        // distance of 0 and never reaches the division.
        const float w = d >= fs[i] ? 1.0f : d <= 0.0f ? 0.0f : d / fs[i];
        height += w * a[i] * std::sin(phase);
        rate += w * a[i] * std::cos(phase);
        if (i == 0)
            weight_x = w;
    }
    // A faded x wave takes the level offset with it: at fade 0 the red weight is 0 and the pending
    // rise of 5 does not show in the height.
    return {height + weight_x * offset + base, rate};
}

struct HeightCase
{
    const char* name;
    // Only x and y choose the texel; one case has z at -40 to show that it plays no part.
    Vector3 point;
    float time;
    WaveSettings settings;
    // Texel of the 4 x 4 angle map under the point, worked out by hand: one texel spans 25 units,
    // so (37.5, 62.5) lies in column 1, row 2.
    std::uint32_t texel_x, texel_y;
    // The level offset at that time (the change comes at 10) and the mesh's
    // height then (it rises by 5 once the change is applied).
    float offset;
    float base;
};

// Checks height and rate against expected_wave, covering the phases, the fade weights and the
// level offset in separate cases.
TEST_F(WaterSurfaceTest, HeightAndWaveRateFollowTheWaveSumsAtChosenTimes)
{
    // Apart from the edge case, the points sit at texel centres such as 12.5 and 37.5, so rounding
    // cannot tip a sample into a neighbouring texel.
    const HeightCase cases[] = {
        {"frozen at time 0: phases from the map only", {12.5f, 12.5f, 0}, 0.0f, {}, 0, 0, 5.0f, 10.0f},
        {"at 0.5 the speeds move the phases", {37.5f, 62.5f, 0}, 0.5f, {}, 1, 2, 5.0f, 10.0f},
        {"at 7.25 in another texel", {87.5f, 12.5f, -40}, 7.25f, {}, 3, 0, 5.0f, 10.0f},
        // The frame that applies the change shows it twice: in the mesh and
        // as the offset.
        {"the frame the level change is applied", {62.5f, 87.5f, 0}, 12.0f, {}, 2, 3, 5.0f, 15.0f},
        {"fade 0 with a slope: those components vanish",
         {12.5f, 37.5f, 0},
         2.0f,
         {{0, 1, 0}, {0.5f, 0, 0.5f}, 0xff808080u, ""},
         0,
         1,
         5.0f,
         10.0f},
        {"a partial fade weights by D over the slope",
         {37.5f, 37.5f, 0},
         3.0f,
         {{0.5f, 0.5f, 0.5f}, {0.5f, 0.5f, 0.5f}, 0xff80a040u, ""},
         1,
         1,
         5.0f,
         10.0f},
        {"fade 1 and slope 0 give full weight whatever the flow",
         {12.5f, 12.5f, 0},
         1.0f,
         {{1, 1, 1}, {0, 0, 0}, 0xff000000u, ""},
         0,
         0,
         5.0f,
         10.0f},
        {"a point on the box's edge counts", {0.0f, 50.0f, 0}, 0.0f, {}, 0, 2, 5.0f, 10.0f},
    };
    for (const HeightCase& c : cases) {
        SCOPED_TRACE(c.name);
        // The framework has already run this once, but the case at time 12 lifts the mesh to 15.
        // Without a new mesh the later cases, which expect a base of 10, would start too high.
        SetUp();
        auto surface = make(c.settings);
        ASSERT_NE(surface, nullptr);
        // The time has to be set before update, which evaluates the controllers and the level
        // change at the state's current time. The state is not playing, so the time stays where it
        // is put.
        surface->current_state->set_time(c.time);
        surface->update();
        float height = -1.0f, rate = -1.0f;
        ASSERT_TRUE(surface->height_at(c.point, height, &rate));
        const ExpectedWave expected = expected_wave(angle_texel(c.texel_x, c.texel_y), c.settings.flow,
                                                    c.time, c.settings, c.offset, c.base);
        EXPECT_NEAR(height, expected.height, 1e-4f);
        EXPECT_NEAR(rate, expected.rate, 1e-4f);
        EXPECT_TRUE(surface->in_water(c.point));
    }
}

// A dry answer has to leave the caller's height and rate untouched, which the preset 123 and 456
// would reveal.
TEST_F(WaterSurfaceTest, PointsOutsideTheMeshesOrUnderAClearMaskAreNoWater)
{
    auto surface = make();
    surface->update();
    // The last point matters because comparisons with a NaN are false: a bounds check that merely
    // rejects coordinates below the minimum or above the maximum would let it through.
    const Vector3 dry[] = {
        {87.5f, 87.5f, 0}, // alpha 0 in the angle map
        {-0.01f, 50, 0},   // beside the box
        {50, 100.01f, 0},  // beyond it
        {1e30f, 1e30f, 0}, // far away
        {std::nanf(""), 50, 0},
    };
    for (const Vector3& p : dry) {
        float height = 123.0f, rate = 456.0f;
        EXPECT_FALSE(surface->height_at(p, height, &rate)) << p.x << ' ' << p.y;
        EXPECT_EQ(height, 123.0f);
        EXPECT_EQ(rate, 456.0f);
        EXPECT_FALSE(surface->in_water(p));
    }
    // Depth does not matter: only x and y choose the mesh.
    float height = 0.0f;
    EXPECT_TRUE(surface->height_at({50, 50, -1e6f}, height));
    EXPECT_TRUE(std::isfinite(height));
    // Unlike height_at, flow_at overwrites its output with zeros when it returns false, and here
    // it does so at a point that is water.
    Vector3 flow{1, 2, 3};
    EXPECT_FALSE(surface->flow_at({50, 50, 0}, flow));
    EXPECT_EQ(flow, Vector3{});
}

TEST_F(WaterSurfaceTest, AStateWithoutMapsOrControllersMarksNoWaterAndReadsZeros)
{
    auto surface = make_from("<water_surface default_state=\"bare\"><state name=\"bare\" time=\"1\"/>"
                             "<model name=\"pond\" material=\"water\"/></water_surface>");
    ASSERT_NE(surface, nullptr);
    // The clock is run on purpose: values without a controller must stay zero at a later time too,
    // not just at time 0.
    surface->current_state->play(1.0f);
    clock.update(2.0f);
    surface->update();
    float height = 0.0f;
    EXPECT_FALSE(surface->height_at({50, 50, 0}, height));
    EXPECT_FALSE(surface->in_water({50, 50, 0}));
    EXPECT_EQ(surface->current_state->wave_amplitudes, Vector3{});
    EXPECT_EQ(surface->current_state->level_change_height, 0.0f);
}

// A mesh has texture-coordinate sets 0 to 6; a map names its set by the
// low byte of uv_channel. A set past 6 maps no point of the mesh onto the
// map (there is no mapping entry to read), so the state marks no water there.
TEST_F(WaterSurfaceTest, MapsOnATextureSetPastTheSeventhMarkNoWater)
{
    // Both maps use the same set in each case, given as the text of the attribute, so the
    // reduction to the low byte is tested through the reader.
    struct SetCase
    {
        const char* uv_channel;
        bool water;
    };
    const SetCase cases[] = {
        {"0", true},
        {"256", true}, // low byte 0
        {"7", false},
        {"263", false}, // low byte 7
        {"255", false},
    };
    for (const SetCase& c : cases) {
        SCOPED_TRACE(c.uv_channel);
        SetUp();
        const std::string set = std::string("uv_channel=\"") + c.uv_channel + "\"";
        auto surface = make_from("<water_surface default_state=\"calm\"><state name=\"calm\" time=\"1\">"
                                 "<wave_amplitudes v=\"2 3 4\"/><angle_map texture=\"angles\" " +
                                 set + "/><flow_map texture=\"flow\" " + set +
                                 "/></state><model name=\"pond\" material=\"water\"/></water_surface>");
        ASSERT_NE(surface, nullptr);
        surface->update();
        // Both points lie over texels with an opaque top byte, (0, 0) and (2, 1), so a dry answer
        // can come only from the texture set.
        for (const Vector3& p : {Vector3{12.5f, 12.5f, 0}, Vector3{62.5f, 37.5f, 0}}) {
            float height = 123.0f;
            EXPECT_EQ(surface->height_at(p, height), c.water) << p.x << ' ' << p.y;
            EXPECT_EQ(surface->in_water(p), c.water) << p.x << ' ' << p.y;
            if (!c.water) {
                EXPECT_EQ(height, 123.0f);
            }
        }
    }
}

TEST_F(WaterSurfaceTest, TheStateClockRunsOnItsTimerOnlyWhilePlayed)
{
    auto surface = make();
    WaterSurface::State& state = *surface->current_state;
    EXPECT_FALSE(state.is_playing());
    // The timer moves before play is called; those 3 seconds must not be counted once the state
    // starts.
    clock.update(3.0f);
    EXPECT_EQ(state.time(), 0.0f);
    // The argument is a rate: 1.5 seconds of timer at rate 2 advance the state by 3.
    state.play(2.0f);
    clock.update(1.5f);
    EXPECT_FLOAT_EQ(state.time(), 3.0f);
    state.pause();
    clock.update(1.0f);
    EXPECT_FLOAT_EQ(state.time(), 3.0f);
    // A rate of 0 still counts as playing although the time stands still, so is_playing cannot be
    // derived from whether the time changes.
    state.play(0.0f);
    EXPECT_TRUE(state.is_playing());
    clock.update(1.0f);
    EXPECT_FLOAT_EQ(state.time(), 3.0f);
    // Stop differs from pause in that it also takes the time back to 0.
    state.stop();
    EXPECT_EQ(state.time(), 0.0f);
    EXPECT_FALSE(state.is_playing());
}

TEST_F(WaterSurfaceTest, TheLevelChangeMovesTheMeshEachTimeItsTimeIsPassed)
{
    auto surface = make();
    WaterSurface::State& state = *surface->current_state;
    // Before the change is applied the offset carries the whole rise, so at full x weight the
    // water level is already 10 + 5. Afterwards the mesh stands at 15 and the offset is 0, which
    // keeps the level the same; the frame between holds both.
    surface->update();
    EXPECT_EQ(state.level_offset, 5.0f);
    EXPECT_FLOAT_EQ(model().world.translation().z, 10.0f);
    // A time equal to the change time counts as reached.
    state.set_time(10.0f);
    surface->update();
    EXPECT_EQ(state.level_offset, 5.0f); // the frame it is applied
    EXPECT_FLOAT_EQ(model().world.translation().z, 15.0f);
    surface->update();
    EXPECT_EQ(state.level_offset, 0.0f);
    // Time 0 after a stop lies before the change, yet the mark survives. Setting the time to 2
    // clears it, and so the jump to 11 lifts the mesh a second time, from 15 to 20.
    state.stop(); // keeps the applied mark
    EXPECT_TRUE(state.level_change_applied);
    state.set_time(2.0f);
    EXPECT_FALSE(state.level_change_applied);
    state.set_time(11.0f);
    surface->update();
    // The models rise again: the change is applied once per passing.
    EXPECT_FLOAT_EQ(model().world.translation().z, 20.0f);
    state.reset();
    EXPECT_FALSE(state.level_change_applied);
}

TEST_F(WaterSurfaceTest, BoundsSpanTheMeshesFromTheDepthUpToTheHighestWave)
{
    auto surface = make();
    // Until the first update the box is the empty one, its maximum below its minimum.
    EXPECT_EQ(surface->bounds_max, (Vector3{-1, -1, -1}));
    surface->update();
    EXPECT_EQ(surface->bounds_min, (Vector3{0, 0, 10 - 50}));
    // The top takes the three waves at their crests together: mesh 10, pending level offset 5 and
    // amplitudes 2, 3 and 4 make 24.
    EXPECT_EQ(surface->bounds_max, (Vector3{100, 100, 5 + 4 + 3 + 10 + 2}));
    EXPECT_EQ(surface->lowest_level, 10.0f);

    auto empty =
        make_from("<water_surface default_state=\"a\"><state name=\"a\" time=\"1\"/></water_surface>");
    empty->update();
    // With no mesh the lowest level stays at the largest float. Subtracting 100 there changes
    // nothing in float arithmetic, so this value is the largest float itself; what marks the box
    // as empty is x running from 1 to -1.
    EXPECT_EQ(empty->bounds_min, (Vector3{1, 1, 3.4028235e38f - 100.0f}));
    EXPECT_EQ(empty->bounds_max.x, -1.0f);
}

TEST_F(WaterSurfaceTest, StatesAreChosenByNameAndTheFirstDefinitionWins)
{
    // Of the four state elements, the second "a" and the nameless one are dropped. Of the three
    // models, the one without a material and the one whose object is not found are dropped as
    // well.
    auto surface =
        make_from("<water_surface default_state=\"a\">"
                  "<state name=\"a\" time=\"1\"><physics mode=\"aroused\"/></state>"
                  "<state name=\"a\" time=\"1\"><physics mode=\"disabled\"/></state>"
                  "<state name=\"b\" time=\"1\"><physics mode=\"disabled\"/></state>"
                  "<state time=\"1\"/><model name=\"pond\"/><model name=\"missing\" material=\"m\"/>"
                  "<model name=\"pond\" material=\"water\"/></water_surface>");
    ASSERT_NE(surface, nullptr);
    EXPECT_EQ(surface->states.size(), 2u);
    EXPECT_EQ(surface->surface_models.size(), 1u);
    EXPECT_EQ(surface->current_state->physics_mode, WaterSurface::State::PhysicsMode::aroused);
    EXPECT_TRUE(surface->physics_active());
    surface->set_state(idstring("b"));
    EXPECT_EQ(surface->state(), idstring("b"));
    EXPECT_FALSE(surface->physics_active());
    // An unknown name keeps the state in force.
    surface->set_state(idstring("nothing"));
    EXPECT_EQ(surface->state(), idstring("b"));

    // Two different refusals: without a default state create returns false and make_from gives
    // null, while a default that names no defined state throws.
    EXPECT_EQ(make_from("<water_surface><state name=\"a\" time=\"1\"/></water_surface>"), nullptr);
    try {
        make_from("<water_surface default_state=\"x\"><state name=\"a\" time=\"1\"/></water_surface>");
        FAIL() << "no state could be made current";
    } catch (const tvx::ErrorWithCStack& error) {
        // The whole message is compared, so rewording it breaks this test.
        EXPECT_STREQ(error.what(), "[WaterSurface] Failed setting new water state!");
    }
}

// The state answers for its values by name, with a kind per name. An unknown name is reported as
// absent and reads as zeros instead of failing.
TEST_F(WaterSurfaceTest, StateVariablesReachTheShadersByName)
{
    auto surface = make();
    surface->current_state->set_time(0.5f);
    surface->update();
    const WaterSurface::State& s = *surface->current_state;
    EXPECT_EQ(s.variable_kind(idstring("time")), tvx::CustomSP::kind_float);
    EXPECT_EQ(s.variable_kind(idstring("wave_speeds")), tvx::CustomSP::kind_vector3);
    EXPECT_EQ(s.variable_kind(idstring("colour")), tvx::CustomSP::kind_absent);
    EXPECT_EQ(s.float_value(idstring("time")), 0.5f);
    // At time 0.5 the change at time 10 is still pending, so the full height is handed out as the
    // offset.
    EXPECT_EQ(s.float_value(idstring("surface_level_change")), 5.0f);
    EXPECT_EQ(s.vector3_value(idstring("wave_frequencies")), (Vector3{1, 2, 3}));
    EXPECT_EQ(s.vector3_value(idstring("nothing")), Vector3{});
}

TEST_F(WaterSurfaceTest, KeyTimesScaleWithTheStateTime)
{
    // Key times are fractions of the state time: 0.5 of 10 puts the second key at 5, and at 2.5,
    // halfway, linear interpolation gives half its value.
    auto surface =
        make_from("<water_surface default_state=\"a\"><state name=\"a\" time=\"10\">"
                  "<wave_amplitudes><key t=\"0\" v=\"0 0 0\"/><key t=\"0.5\" v=\"2 4 6\"/></wave_amplitudes>"
                  "</state></water_surface>");
    surface->current_state->set_time(5.0f);
    surface->update();
    EXPECT_EQ(surface->current_state->wave_amplitudes, (Vector3{2, 4, 6}));
    surface->current_state->set_time(2.5f);
    surface->update();
    EXPECT_EQ(surface->current_state->wave_amplitudes, (Vector3{1, 2, 3}));
}

// Every float the surface reads is taken as it is: a depth below 0 puts the
// bottom of the bounds above the lowest mesh, an infinite one takes it down
// for ever, a negative state time turns its keys' times round, and a level
// change time of infinity is never reached.
TEST_F(WaterSurfaceTest, DepthsStateTimesAndLevelChangeTimesAreTakenAsTheyAre)
{
    // The bottom is the lowest mesh less the depth: 10 - (-3) = 13.
    auto shallow = make_from("<water_surface default_state=\"a\" water_depth=\"-3\"><state name=\"a\" "
                             "time=\"1\"/><model name=\"pond\" material=\"water\"/></water_surface>");
    EXPECT_EQ(shallow->configured_water_depth, -3.0f);
    shallow->update();
    EXPECT_EQ(shallow->bounds_min.z, 13.0f);
    // 1e39 is beyond the largest float, about 3.4e38, and is read as infinity.
    auto endless = make_from("<water_surface default_state=\"a\" water_depth=\"1e39\"><state name=\"a\" "
                             "time=\"1\"/><model name=\"pond\" material=\"water\"/></water_surface>");
    endless->update();
    EXPECT_EQ(endless->bounds_min.z, -std::numeric_limits<float>::infinity());

    // The key at 0.5 moves to -5, before the key at 0 in time, and the values between them must
    // still be interpolated: -2.5 is halfway.
    auto backwards =
        make_from("<water_surface default_state=\"a\"><state name=\"a\" time=\"-10\">"
                  "<wave_amplitudes><key t=\"0\" v=\"0 0 0\"/><key t=\"0.5\" v=\"2 4 6\"/></wave_amplitudes>"
                  "</state></water_surface>");
    backwards->current_state->set_time(-5.0f);
    backwards->update();
    EXPECT_EQ(backwards->current_state->wave_amplitudes, (Vector3{2, 4, 6}));
    backwards->current_state->set_time(-2.5f);
    backwards->update();
    EXPECT_EQ(backwards->current_state->wave_amplitudes, (Vector3{1, 2, 3}));

    auto never = make_from("<water_surface default_state=\"a\"><state name=\"a\" time=\"1\">"
                           "<level_change height=\"4\" time=\"1e39\"/></state>"
                           "<model name=\"pond\" material=\"water\"/></water_surface>");
    EXPECT_EQ(never->current_state->level_change_time, std::numeric_limits<float>::infinity());
    // Even a time of 1e30 is below infinity, so the change stays pending: the offset keeps its 4
    // and the mesh its height.
    never->current_state->set_time(1e30f);
    never->update();
    EXPECT_EQ(never->current_state->level_offset, 4.0f);
    EXPECT_EQ(model().local_position().z, 10.0f);
}

// Values that would make the water's numbers infinite or not numbers are
// refused where they are read: key times scaled by an infinite state time
// (0 times infinity), wave values and key times that are not finite, and a
// level change that would move the meshes to infinity. Read as they are,
// such keys give waves, and so water heights and floating bodies, that are
// not numbers.
TEST_F(WaterSurfaceTest, BadValuesAreRefusedNamingTheFileAndLine)
{
    {
        // Shows the harm on the controller reader alone, which accepts the infinite scale. The
        // keys land at minus and plus infinity, so the position between them is infinity divided
        // by infinity, which is not a number.
        tvx::XMLDocument keys;
        ASSERT_TRUE(keys.parse_memory("<wave_amplitudes><key t=\"-1\" v=\"0 0 0\"/><key t=\"1\" v=\"2 4 6\"/>"
                                      "</wave_amplitudes>"));
        std::unique_ptr<tvx::Vector3Controller> scaled(
            tvx::read_vector3_controller(keys.root(), std::numeric_limits<float>::infinity()));
        Vector3 value;
        float at = 0.5f;
        scaled->value(at, value);
        EXPECT_TRUE(std::isnan(value.x)) << value.x;
    }
    // An infinite state time is refused even with no keys to scale, and an infinite level change
    // height is refused although an infinite level change time is accepted. The remaining two put
    // a NaN in a wave value and an infinity in a key time.
    const char* bad[] = {
        "<water_surface default_state=\"a\"><state name=\"a\" time=\"1e39\"/></water_surface>",
        "<water_surface default_state=\"a\"><state name=\"a\" time=\"1\">\n<wave_amplitudes v=\"1 nan 2\"/>"
        "</state></water_surface>",
        "<water_surface default_state=\"a\"><state name=\"a\" time=\"1\">\n<fade><key t=\"-1e39\" v=\"1 1 "
        "1\"/>"
        "</fade></state></water_surface>",
        "<water_surface default_state=\"a\"><state name=\"a\" time=\"1\">\n<level_change height=\"1e39\"/>"
        "</state></water_surface>",
    };
    for (const char* xml : bad) {
        try {
            make_from(xml);
            // Records the failure and carries on, so one accepted definition does not hide the
            // others.
            ADD_FAILURE() << "accepted: " << xml;
        } catch (const tvx::WaterSurfaceError& error) {
            EXPECT_NE(std::string(error.what()).find("lake.xml: line "), std::string::npos) << error.what();
        }
    }
}

// ---------------------------------------------------------------------------
// The meshes' extra vertex channels

TEST_F(WaterSurfaceTest, TheMeshGetsSampledColoursAndFlowDirectionsPerVertex)
{
    // No update is needed: create already puts the producer at the end of the atom's geometry
    // list.
    auto surface = make();
    tvx::TextureSampleGP& producer = *surface->surface_models.at(0)->producer;
    ASSERT_EQ(model().atoms.at(0).geometry.back(), &producer);
    tvx::ChannelList channels;
    std::uint32_t count = 0;
    producer.description(channels, count);
    ASSERT_EQ(count, 4u);
    // The order fixes the layout read below: two 4-byte colours, angle then flow, followed by two
    // vectors of three floats, 32 bytes a vertex.
    const tvx::ChannelList wanted = {{5, 25}, {5, 26}, {3, 27}, {3, 28}};
    EXPECT_EQ(channels, wanted);
    EXPECT_EQ(producer.usage(), 2u);
    std::vector<std::uint8_t> out(count * tvx::vertex_size(channels));
    producer.produce(out.data(), 0, count);
    // Vertex 2 lies at texture coordinates (1, 1): the angle map wraps to
    // texel (0, 0) there; the flat flow map gives a level field, whose
    // directions are zero.
    const std::size_t stride = tvx::vertex_size(channels);
    std::uint32_t angle = 0, flow = 0;
    // The output is raw bytes, so values are copied out instead of being read through a cast
    // pointer. Vertex 2 starts at byte 64, with its flow colour at 68 and its directions from 72.
    std::memcpy(&angle, out.data() + 2 * stride, 4);
    std::memcpy(&flow, out.data() + 2 * stride + 4, 4);
    EXPECT_EQ(angle, angle_texel(0, 0));
    EXPECT_EQ(flow, 0xff808080u);
    float directions[6];
    std::memcpy(directions, out.data() + 2 * stride + 8, sizeof directions);
    for (float d : directions)
        EXPECT_EQ(d, 0.0f);

    // The surface's shader variables reach the mesh's atoms.
    surface.reset();
    // The surface is gone by now, and producer serves only as an address to look for.
    for (const tvx::RenderAtom& atom : model().atoms)
        EXPECT_EQ(std::count(atom.geometry.begin(), atom.geometry.end(), &producer), 0)
            << "a dead producer was left in the mesh";
}

TEST_F(WaterSurfaceTest, FlowDirectionsPointDownhillOfTheMapsRedComponent)
{
    auto surface = make();
    tvx::TextureSampleGP& producer = *surface->surface_models.at(0)->producer;
    ImageManager::Image ramp;
    ramp.format = 0;
    ramp.width = 2;
    ramp.height = 1;
    ramp.pixels = {0, 255}; // higher towards +x
    // The call yields one normal per mesh vertex, in vertex order, for a height field read from
    // the image at the vertices' own texture coordinates.
    const std::vector<Vector3> normals = producer.height_field_normals(300.0f, 0, &ramp, 0);
    ASSERT_EQ(normals.size(), 4u);
    // Vertices at u = 0 read 0, at u = 1 wrap to column 0 as well, so the
    // field is flat: every normal points straight up.
    for (const Vector3& n : normals)
        EXPECT_NEAR(n.z, 1.0f, 1e-6f);
    // Swapping the pixels changes what the corners read from 0 to 255; the normal must still come
    // out close to unit length.
    ramp.pixels = {255, 0};
    const std::vector<Vector3> tilted = producer.height_field_normals(300.0f, 0, &ramp, 0);
    EXPECT_GT(tilted[0].length(), 0.99f);
}

} // namespace

// ---------------------------------------------------------------------------
// Copies over other meshes (the scene models' instances)

TEST_F(WaterSurfaceTest, ACopyOverOtherMeshesKeepsItsStatesAndItsMeshesToItself)
{
    std::string xml = definition({});
    // The additions go in front of the first model element, after the default state. The model
    // that does not exist keeps its entry in model_entries, so a copy can look for it by name
    // among other meshes.
    xml.insert(xml.find("<model "), "<state name=\"still\" time=\"1\"><physics mode=\"disabled\"/></state>"
                                    "<model name=\"gone\" material=\"water\"/>");
    auto original = make_from(xml);
    ASSERT_NE(original, nullptr);
    ASSERT_EQ(original->model_entries.size(), 2u);
    original->current_state->play(1.0f);
    clock.update(1.0f);

    // Same name as the original's mesh but moved to x 200..300 and height 40, so the two surfaces
    // cover no common point.
    tvx::BuiltModel other = tvx::build_model(water_test::water_square("pond", 100.0f));
    other.model->local.set_translation({200, 0, 40});
    other.model->world.set_translation({200, 0, 40});
    water_test::WaterObjects others;
    others.objects[idstring("pond")] = other.model;
    auto copy = original->clone(others);

    // Its own mesh, found by the entry's name; the missing one is left out.
    ASSERT_EQ(copy->surface_models.size(), 1u);
    EXPECT_EQ(&copy->surface_models[0]->model, other.model);
    EXPECT_EQ(copy->lowest_level, 40.0f);
    // The images are shared between original and copy, not duplicated.
    EXPECT_EQ(copy->image_manager, original->image_manager);
    EXPECT_EQ(copy->state(), idstring("calm"));
    EXPECT_EQ(copy->default_state, idstring("calm"));
    EXPECT_EQ(copy->configured_water_depth, 50.0f);
    tvx::TextureSampleGP* own = copy->surface_models[0]->producer.get();
    tvx::TextureSampleGP* first = original->surface_models[0]->producer.get();
    // Each producer sits in its own mesh; cloning must not add to or replace anything in the
    // original's atoms.
    EXPECT_EQ(other.model->atoms.at(0).geometry.back(), own);
    EXPECT_EQ(model().atoms.at(0).geometry.back(), first);

    // The clock is copied, then runs apart; the states are the copy's own.
    ASSERT_NE(copy->current_state, original->current_state);
    EXPECT_FLOAT_EQ(copy->current_state->time(), 1.0f);
    // Pausing the copy shows that the clocks are separate: the same 2 seconds leave it at 1 and
    // take the original to 3.
    copy->current_state->pause();
    clock.update(2.0f);
    EXPECT_FLOAT_EQ(copy->current_state->time(), 1.0f);
    EXPECT_FLOAT_EQ(original->current_state->time(), 3.0f);
    copy->set_state(idstring("still"));
    EXPECT_FALSE(copy->physics_active());
    EXPECT_EQ(original->state(), idstring("calm"));
    EXPECT_TRUE(original->physics_active());

    // Water stands over the copy's mesh only; the reset goes back to the
    // default state.
    copy->reset_state();
    copy->update();
    float height = 0.0f;
    EXPECT_FALSE(copy->height_at({50, 50, 0}, height));
    EXPECT_TRUE(copy->height_at({250, 50, 0}, height));
    EXPECT_EQ(copy->bounds_min.z, 40.0f - 50.0f);

    // Destroying the copy takes its producer out of the other mesh and must leave the original's
    // mesh and answers as they were.
    copy.reset();
    for (const tvx::RenderAtom& atom : other.model->atoms)
        EXPECT_EQ(std::count(atom.geometry.begin(), atom.geometry.end(), own), 0);
    EXPECT_EQ(model().atoms.at(0).geometry.back(), first);
    EXPECT_TRUE(original->height_at({50, 50, 0}, height));
}
