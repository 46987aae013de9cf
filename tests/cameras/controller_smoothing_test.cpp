// Controller smoothing: the rate factor from `lerp` at fixed steps, the
// `max_distance` limit, the variable d and the polar arc.
#include "cameras/controller_smoothing.h"

#include "utility/error_with_c_stack.h"
#include "utility/xml_document.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace tvx;

namespace {

ControllerSmoothing smoothing_of(const std::string& attributes)
{
    XMLDocument document;
    EXPECT_TRUE(document.parse_memory("<controller " + attributes + "/>"));
    ControllerSmoothing smoothing;
    smoothing.parse(document.root());
    return smoothing;
}

TEST(ControllerSmoothing, LinearCurveAtFixedSteps)
{
    struct Case
    {
        const char* attributes;
        float dt;
        float d;
        float expected_x; // moving from 0 towards 100 along x
    };
    const Case cases[] = {
        {"", 1.0f / 30.0f, 0.0f, 100.0f},                                 // defaults jump
        {"lerp='0.5'", 1.0f / 30.0f, 0.0f, 50.000046f},                   // 30.000029 * 0.5 / 30
        {"lerp='0.5'", 1.0f / 15.0f, 0.0f, 100.0f},                       // factor clamped to 1
        {"lerp='0.25'", 1.0f / 60.0f, 0.0f, 12.500012f},                  // a quarter of a half
        {"lerp='1.5'", 1.0f / 30.0f, 0.0f, 150.0f},                       // overshoots
        {"lerp='0'", 1.0f / 30.0f, 0.0f, 0.0f},                           // stays
        {"max_distance='10'", 1.0f / 30.0f, 0.0f, 10.0f},                 // limited step
        {"lerp='d' max_distance='1000'", 1.0f / 30.0f, 0.5f, 50.000046f}, // lerp from d
        {"lerp='d'", 1.0f / 30.0f, 2.0f, 200.0f},                         // d above 1 is used as it is
    };
    for (const Case& c : cases) {
        ControllerSmoothing smoothing = smoothing_of(c.attributes);
        const Vector3 out = smoothing.apply_linear({0.0f, 0.0f, 0.0f}, {100.0f, 0.0f, 0.0f}, c.d, c.dt);
        EXPECT_NEAR(out.x, c.expected_x, 1e-3f) << c.attributes << " dt " << c.dt;
        EXPECT_EQ(out.y, 0.0f);
    }
}

TEST(ControllerSmoothing, SmoothedApproachOverFrames)
{
    // lerp 0.1 at 30 frames a second: each frame closes about 10 percent.
    ControllerSmoothing smoothing = smoothing_of("lerp='0.1'");
    Vector3 point{0.0f, 0.0f, 0.0f};
    const float expected[] = {10.0f, 19.0f, 27.1f, 34.39f, 40.951f};
    for (float e : expected) {
        point = smoothing.apply_linear(point, {100.0f, 0.0f, 0.0f}, 0.0f, 1.0f / 30.0f);
        EXPECT_NEAR(point.x, e, 1e-2f);
    }
}

TEST(ControllerSmoothing, PolarTakesTheShorterArc)
{
    ControllerSmoothing smoothing = smoothing_of("lerp='0.5'");
    // From heading 170 degrees to -170 degrees about the origin: halfway is
    // 180 degrees, not 0.
    const float a = 170.0f * 0.017453292f;
    const Vector3 from{100.0f * std::cos(a), 100.0f * std::sin(a), 0.0f};
    const Vector3 to{100.0f * std::cos(a), -100.0f * std::sin(a), 0.0f};
    const Vector3 out = smoothing.apply_polar(from, to, {0.0f, 0.0f, 0.0f}, 0.0f, 1.0f / 30.0f);
    EXPECT_NEAR(out.x, -100.0f, 1e-2f);
    EXPECT_NEAR(out.y, 0.0f, 1e-2f);
    // Defaults land on the proposal.
    ControllerSmoothing plain = smoothing_of("");
    const Vector3 exact = plain.apply_polar(from, to, {5.0f, 5.0f, 5.0f}, 0.0f, 1.0f / 30.0f);
    EXPECT_NEAR(exact.x, to.x, 1e-3f);
    EXPECT_NEAR(exact.y, to.y, 1e-3f);
}

TEST(ControllerSmoothing, ScriptParametersRecompileAndBadTextThrows)
{
    ControllerSmoothing smoothing = smoothing_of("");
    smoothing.set_parameter("lerp", script::ScriptValue(0.5f));
    const Vector3 out = smoothing.apply_linear({}, {100.0f, 0.0f, 0.0f}, 0.0f, 1.0f / 30.0f);
    EXPECT_NEAR(out.x, 50.0f, 1e-2f);
    smoothing.set_parameter("unknown", script::ScriptValue(0.0f));
    XMLDocument document;
    ASSERT_TRUE(document.parse_memory("<controller lerp='nothing_known + 1'/>"));
    ControllerSmoothing bad;
    EXPECT_THROW(bad.parse(document.root()), ErrorWithCStack);
}

} // namespace
