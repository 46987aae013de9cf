// The script class "<Vehicle>": its members reach the vehicle, convert
// their arguments, refuse calls with too few of them and calls on a vehicle
// that is gone.
#include "script/script_errors.h"
#include "script/script_value.h"
#include "vehicle_test_rig.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using tvx::script::idstring;
using tvx::script::ScriptValue;

// Calls the vehicle's members as a script would: the helper looks a member up by name on the
// script value and invokes it with the arguments. The tests compare the results with the state of
// the vehicle itself, read directly through the rig, and then check the errors raised for a short
// argument list and for a vehicle destroyed after its member was fetched.
ScriptValue vehicle_script_call(const ScriptValue& self, const char* member,
                                tvx::script::ScriptValueVector args = {})
{
    return self.member(idstring(member)).invoke(args);
}

TEST(VehicleScript, MembersDriveAndReadTheVehicle)
{
    vehicle_rig::Rig rig;
    // The rig keeps ownership; the script value is made from a plain pointer to the base class.
    const ScriptValue self(static_cast<tvx::script::LibraryHelper*>(rig.vehicle.get()));
    EXPECT_EQ(self.type_name(), "<Vehicle>");
    // No step has run yet, so this is still the starting value.
    EXPECT_EQ(vehicle_script_call(self, "ground_time").to_number(), 100000.0f);
    // Steering, throttle, handbrake and reverse, in that order. Throttle 1 arrives as accelerator
    // -1, since the driver status holds the axis negated.
    vehicle_script_call(self, "drive",
                        {ScriptValue(0.5f), ScriptValue(1.0f), ScriptValue(false), ScriptValue(true)});
    const plat::physics::VehicleDriverStatus& s = rig.vehicle->kit().driver_status();
    EXPECT_EQ(s.steering, 0.5f);
    EXPECT_EQ(s.accelerator, -1.0f);
    EXPECT_FALSE(s.handbrake);
    EXPECT_TRUE(s.reverse);
    // Reverse is released so that the car gains forward speed; at rest the speed comparisons below
    // would hold trivially at zero.
    vehicle_script_call(self, "drive",
                        {ScriptValue(0.0f), ScriptValue(1.0f), ScriptValue(false), ScriptValue(false)});
    rig.run(2.0f);
    EXPECT_NEAR(vehicle_script_call(self, "kmph").to_number(), rig.vehicle->kit().speed() * 3.6f, 1e-3f);
    EXPECT_GT(vehicle_script_call(self, "kmph").to_number(), 10.0f);
    EXPECT_NEAR(vehicle_script_call(self, "mph").to_number(), rig.vehicle->kit().speed() * 2.2369974f, 1e-3f);
    EXPECT_EQ(vehicle_script_call(self, "rpm").to_number(), rig.vehicle->rpm());
    EXPECT_EQ(vehicle_script_call(self, "gear").to_number(), float(rig.vehicle->gear()));
    EXPECT_FALSE(vehicle_script_call(self, "reversing").to_boolean());
    EXPECT_EQ(vehicle_script_call(self, "flight_time").to_number(), 0.0f);
    // The wheel number 2.9 is cut to 2, and radius 50 in engine units becomes 0.5 m.
    vehicle_script_call(self, "set_wheel_radius", {ScriptValue(2.9f), ScriptValue(50.0f)}); // wheel 2
    EXPECT_FLOAT_EQ(rig.vehicle->kit().wheel_radius(2), 0.5f);
    // The car has wheels 0 to 3, so wheel 9 must be ignored without an error.
    vehicle_script_call(self, "set_wheel_radius", {ScriptValue(9.0f), ScriptValue(50.0f)});
    vehicle_script_call(self, "set_tilt", {ScriptValue(30.0f)});
    EXPECT_EQ(rig.vehicle->tilt(), 30.0f);
    vehicle_script_call(self, "disable_tilt_controller");
    EXPECT_FALSE(rig.vehicle->tilt_enabled());
    vehicle_script_call(self, "enable_tilt_controller");
    EXPECT_TRUE(rig.vehicle->tilt_enabled());
}

TEST(VehicleScript, TooFewArgumentsAndDestroyedVehiclesAreRefused)
{
    vehicle_rig::Rig rig;
    const ScriptValue self(static_cast<tvx::script::LibraryHelper*>(rig.vehicle.get()));
    try {
        vehicle_script_call(self, "drive", {ScriptValue(0.5f), ScriptValue(1.0f)});
        ADD_FAILURE() << "accepted";
    } catch (const tvx::script::TSError& e) {
        // Searching backwards from position 0 can match only at the start, so this tests for a
        // prefix.
        EXPECT_EQ(std::string(e.what()).rfind("To few arguments to: ", 0), 0u) << e.what();
    }
    // Fetched while the vehicle still exists, so the refusal has to come from the call and not
    // from the lookup.
    const ScriptValue rpm = self.member(idstring("rpm"));
    rig.vehicle.reset();
    try {
        rpm.invoke({});
        ADD_FAILURE() << "accepted";
    } catch (const tvx::script::TSError& e) {
        EXPECT_STREQ(e.what(), "Object already destroyed");
    }
}

} // namespace
