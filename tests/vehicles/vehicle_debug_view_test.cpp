// The wheels drawn as cylinders while the settings switch "show_vehicles"
// is on, into the physics debug lines.
#include "physics/physic_debug.h"
#include "support/debug_switch_recorder.h"
#include "vehicle_test_rig.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>

namespace {

using debug_switch_test::DrawnShape;
using debug_switch_test::RecordingDebugLines;
using debug_switch_test::ScopedSettingsSwitches;

// Checks which shapes a vehicle adds to the physics debug lines when it steps. The fixture
// installs its own recorder as the global receiver before each test body and uninstalls it
// afterwards, while the settings switches last only as long as a scoped object inside the test.
// Both tests let the car settle first, then clear the recorder and run a single step, so the
// recorded shapes belong to that step alone.
class VehicleDebugView : public ::testing::Test
{
  protected:
    void SetUp() override { tvx::set_physics_debug_lines(&lines); }
    void TearDown() override { tvx::set_physics_debug_lines(nullptr); }
    RecordingDebugLines lines;
};

TEST_F(VehicleDebugView, TheSwitchDecidesWhetherTheWheelsAreDrawn)
{
    vehicle_rig::Rig rig;
    rig.run(3.0f);
    struct Case
    {
        const char* name;
        bool install;
        std::map<std::string, bool> values;
        std::size_t cylinders;
    } cases[] = {
        {"no settings", false, {}, 0},
        {"no such boolean", true, {{"show_water", true}}, 0},
        {"off", true, {{"show_vehicles", false}}, 0},
        {"on", true, {{"show_vehicles", true}}, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Rebuilt for each case, so one case's switches are gone before the next begins; left
        // empty, it lets the first case step with no settings installed.
        std::optional<ScopedSettingsSwitches> switches;
        if (c.install)
            switches.emplace(c.values);
        lines.clear();
        rig.run(vehicle_rig::step);
        EXPECT_EQ(lines.shapes.size(), c.cylinders);
        // Matching the total as well as this filtered count rules out extra shapes of another kind
        // or colour.
        EXPECT_EQ(lines.count("cylinder", tvx::Vehicle::wheel_debug_colour), c.cylinders);
    }
}

TEST_F(VehicleDebugView, EachWheelIsACylinderAcrossItsWidthAtItsCentre)
{
    vehicle_rig::Rig rig;
    rig.run(3.0f);
    ScopedSettingsSwitches switches({{"show_vehicles", true}});
    lines.clear();
    rig.run(vehicle_rig::step);
    const std::vector<DrawnShape> cylinders = lines.of_kind("cylinder");
    ASSERT_EQ(cylinders.size(), 4u);
    // The car at rest: the wheels' centres under their hard points, their
    // axles along x.
    const float centres[4][2] = {{80, 150}, {-80, 150}, {80, -150}, {-80, -150}};
    for (int i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        const DrawnShape& s = cylinders[std::size_t(i)];
        // The kit works in metres and the debug lines in engine units, hence the factor of 100.
        const float width = rig.vehicle->kit().wheel_width(i) * 100.0f;
        ASSERT_GT(width, 0.0f);
        EXPECT_NEAR((s.b - s.a).length(), width, 0.01f);
        // An x extent as long as the whole cylinder means the axle lies along x; the sign is
        // dropped because either end may come first.
        EXPECT_NEAR(std::fabs((s.b - s.a).x), width, 0.05f);
        const tvx::Vector3 middle = (s.a + s.b) * 0.5f;
        EXPECT_NEAR(middle.x, centres[i][0], 0.5f);
        EXPECT_NEAR(middle.y, centres[i][1], 0.5f);
        // A wheel of radius 40 resting on ground at height 0 has its centre at 40.
        EXPECT_NEAR(middle.z, 40.0f, 0.5f);
        EXPECT_NEAR(s.radius, 40.0f, 1e-3f);
        EXPECT_EQ(s.colour, 0xFFFF0000u);
        EXPECT_EQ(s.counts, (std::vector<std::int32_t>{20, 4, 10}));
    }
    // Read through the kept address every frame.
    switches.values["show_vehicles"] = false;
    lines.clear();
    rig.run(vehicle_rig::step);
    EXPECT_TRUE(lines.shapes.empty());
}

} // namespace
