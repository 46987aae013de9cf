/*
 * Builds a complete car scene in code, so that a test needs no asset files, and steps it by hand.
 * car_text writes a description, which odd_values and odd_wheel_values can vary, and read_info
 * parses it into the info a vehicle is made from. The Rig constructor then sets up ground, chassis
 * and vehicle in that order, since the vehicle needs a world and a chassis body to be built on.
 * After that, run advances the world and the vehicle together, and tests read the results from the
 * rig's open members.
 */
#pragma once
// A vehicle on its own physics world, stepped at a fixed 1/60 s: a flat or
// tilted ground box and a box chassis (1.8 x 4 x 0.6 m, centre of mass at
// its centre) carrying the vehicle of a description text.
#include "platform/physics/dynamics_world.h"
#include "platform/physics/triangle_tree.h"
#include "utility/xml_document.h"
#include "vehicles/vehicle.h"

#include <cmath>
#include <memory>
#include <string>
#include <vector>

namespace vehicle_rig {

constexpr float step = 1.0f / 60.0f;

// Four wheels at (+-80, +-150, -20) engine units, radius 40, suspension 35;
// extra attributes go into every wheel, extra elements after the wheels.
inline std::string car_text(const std::string& wheel_extra = "", const std::string& elements = "")
{
    // The pieces are joined as plain text with nothing escaped, so the extras must be well-formed
    // XML themselves. A wheel extra must not repeat hardpoint or is_steering, as XML allows an
    // attribute once per element.
    std::string text = "<vehicle name=\"car\"><chassis body=\"chassis\" mass=\"1000\"/><wheels>";
    const char* points[] = {"80 150 -20", "-80 150 -20", "80 -150 -20", "-80 -150 -20"};
    // The order of the points matters: the first two, at y = +150, are the steering wheels and the
    // last two are not.
    for (int i = 0; i < 4; ++i)
        text += std::string("<wheel hardpoint=\"") + points[i] + "\" is_steering=\"" +
                (i < 2 ? "true" : "false") + "\" " + wheel_extra + "/>";
    return text + "</wheels>" + elements + "</vehicle>";
}

// Odd values a vehicle is built from and runs on without a number that is
// not finite: elements after the wheels, then wheel attributes. Among them
// the negative, zero and large values nothing divides by.
inline const char* const odd_values[] = {
    "<base friction_equalizer=\"1.5\"/>",
    "<base friction_equalizer=\"-2\"/>",
    "<engine min_rpm=\"8000\" opt_rpm=\"4000\" max_rpm=\"2000\"/>",
    "<engine min_rpm=\"3000\" opt_rpm=\"3000\" max_rpm=\"3000\"/>",
    ("<engine torque_at_min_rpm=\"-1\" torque_at_max_rpm=\"-2\" resistance_at_min_rpm=\"-0.1\" "
     "resistance_at_opt_rpm=\"-0.2\" resistance_at_max_rpm=\"-0.3\" clutch_slip_rpm=\"-100\"/>"
     "<transmission downshift_rpm=\"-5\" upshift_rpm=\"-1\"/>"),
    "<input dead_zone=\"0.999\" slope_change_point=\"1\"/>",
    "<base friction_equalizer=\"3e38\"/>",
    "<base friction_equalizer=\"-3e38\"/>",
    "<engine resistance_at_min_rpm=\"-3e38\" resistance_at_opt_rpm=\"3e38\" "
    "resistance_at_max_rpm=\"-3e38\"/>",
    "<engine clutch_slip_rpm=\"3e38\"/><transmission upshift_rpm=\"3e38\" downshift_rpm=\"-3e38\"/>",
    "<steering max_angle=\"-35\"/>",
    "<steering max_angle=\"2e9\" max_speed=\"-10\"/>",
    "<steering max_angle=\"-2e9\" max_speed=\"2e9\"/>",
    "<engine min_rpm=\"0\"/>",
    "<engine min_rpm=\"-100\" opt_rpm=\"0\" max_rpm=\"0\"/>",
    "<engine torque=\"-300\"/>",
    "<engine torque=\"2e9\" torque_at_min_rpm=\"2e9\" torque_at_max_rpm=\"-2e9\"/>",
    "<engine torque=\"2e9\" resistance_at_min_rpm=\"2e9\" resistance_at_opt_rpm=\"-2e9\"/>",
    "<chassis mass=\"2e9\"/>",
    "<chassis mass=\"1.8e19\"/>",
    "<chassis mass=\"0\"/>",
    "<chassis mass=\"-1000\" inertia_yaw=\"-1\"/>",
    "<chassis inertia_yaw=\"0\" inertia_roll=\"0\" inertia_pitch=\"0\"/>",
    "<chassis inertia_pitch=\"2e9\" inertia_roll=\"2e9\" inertia_yaw=\"2e9\"/>",
    "<input dead_zone=\"1\"/>",
    "<input dead_zone=\"-1\" initial_slope=\"-2\" slope_change_point=\"2\"/>",
    "<transmission clutch_delay_time=\"-1\" reverse_gear_ratio=\"0\"/>",
    "<transmission top_speed=\"-3000\"><gear ratio=\"0\"/><gear ratio=\"-2\"/></transmission>",
    "<brake time_to_block=\"2e9\"/>",
    "<chassis center_of_mass_offset=\"0 0 2e9\"/>",
    "<aerodynamics lift_coefficient=\"2e9\" air_density=\"1e-9\" frontal_area=\"1e-9\"/>",
    ("<transmission top_speed=\"2e9\" clutch_delay_time=\"2e9\" reverse_gear_ratio=\"2e9\">"
     "<gear ratio=\"2e9\"/></transmission>"),
    "<engine max_rpm=\"2e9\" min_rpm=\"-2e9\" clutch_slip_rpm=\"2e9\"/>",
    "<input dead_zone=\"-2e9\" initial_slope=\"2e9\" slope_change_point=\"-2e9\"/>",
    "<brake time_to_block=\"-1\"/>",
    "<aerodynamics air_density=\"-1.3\" drag_coefficient=\"-0.7\" lift_coefficient=\"1\"/>",
    "<aerodynamics frontal_area=\"0\" extra_gravity=\"0 0 1e3\"/>",
    "<base torque_roll_factor=\"-1\" torque_pitch_factor=\"-1\" torque_yaw_factor=\"-1\"/>",
    ("<angular_velocity_damper spin_damping=\"-1\" collision_spin_damping=\"-1\" collision_threshold=\"-1\"/>"
     "<flight_angular_velocity_damper spin_damping=\"-2\" collision_spin_damping=\"-2\"/>"),
};
// Each entry is a run of attributes meant for car_text's wheel_extra, so it lands in all four
// wheels. Keep the comma after each entry: without it the compiler joins two neighbouring literals
// into one case and still builds.
inline const char* const odd_wheel_values[] = {
    "mass=\"-2\"",
    "radius=\"-40\"",
    "radius=\"1e-30\"",
    "suspension_length=\"0\" width=\"-5\"",
    "suspension_length=\"-35\"",
    "suspension_strength=\"-3\"",
    "damping_compression=\"-1\" damping_relaxation=\"-1\"",
    "braking_torque=\"2e9\" viscosity_friction=\"2e9\" transmission_ratio=\"2e9\"",
    "friction=\"0\" max_friction=\"1e30\"",
    "friction=\"2e9\" max_friction=\"2e9\"",
    "braking_torque=\"-1\" viscosity_friction=\"-1\" pedal_input_to_block=\"-1\"",
    "transmission_ratio=\"-1\" force_feedback_multiplier=\"-1e30\"",
};

// Parses the string in memory and throws std::runtime_error, with the whole text in the message,
// when it is not XML. The file name plays no part in the parsing; it is only handed on to create.
inline tvx::VehicleInfo read_info(const std::string& text, const std::string& file = "car.xml")
{
    tvx::XMLDocument document;
    if (!document.parse_memory(text))
        throw std::runtime_error("not XML: " + text);
    return tvx::VehicleInfo::create(document, file);
}

// Owns the arrays that the ground's mesh view points into: three floats per vertex and three
// indices per triangle.
struct GroundMesh
{
    std::vector<float> positions;
    std::vector<std::uint16_t> indices;
};

struct Rig
{
    // slope: the ground's tilt about the x axis in radians (rising along +y).
    explicit Rig(const std::string& text = car_text(), float slope = 0.0f, float start_height = 1.0f)
    {
        // The ground: a triangle grid of 1 km by 1 km through the origin,
        // rising along +y by the slope.
        auto mesh = std::make_shared<GroundMesh>();
        // Cells per side, so there are n + 1 = 21 vertices per side, 441 in all, and 800
        // triangles. The 50 m spacing below is tied to it (20 * 50 = 1000). Above 255 cells the
        // vertex numbers would no longer fit in 16 bits.
        constexpr int n = 20;
        const float rise = std::tan(slope);
        for (int y = 0; y <= n; ++y)
            for (int x = 0; x <= n; ++x) {
                const float py = -500.0f + 50.0f * float(y);
                mesh->positions.insert(mesh->positions.end(), {-500.0f + 50.0f * float(x), py, py * rise});
            }
        for (int y = 0; y < n; ++y)
            for (int x = 0; x < n; ++x) {
                // v is the cell's corner at low x and low y, and up is the one a row further along
                // y. For x = 1, y = 0 they are 1 and 22, giving triangles (1, 2, 22) and (2, 23,
                // 22), both counter-clockwise seen from above, so their normals point up.
                const auto v = static_cast<std::uint16_t>(y * (n + 1) + x);
                const auto up = static_cast<std::uint16_t>(v + n + 1);
                mesh->indices.insert(mesh->indices.end(), {v, static_cast<std::uint16_t>(v + 1), up,
                                                           static_cast<std::uint16_t>(v + 1),
                                                           static_cast<std::uint16_t>(up + 1), up});
            }
        // The view holds bare pointers into the mesh's vectors, so these must be complete by now:
        // growing one later could move its storage. The shared mesh goes to make_mesh along with
        // the view.
        plat::physics::TriangleMeshView view;
        view.positions = reinterpret_cast<const std::uint8_t*>(mesh->positions.data());
        view.vertex_count = static_cast<int>(mesh->positions.size() / 3);
        view.indices = mesh->indices.data();
        view.triangle_count = static_cast<int>(mesh->indices.size() / 3);
        plat::physics::TriangleTree* tree = plat::physics::TriangleTree::build(view, 1.0f);
        plat::physics::ShapeRef ground_shape(plat::physics::make_mesh(view, mesh, 1.0f, 0.0f, tree));
        // Gives up the reference that build returned, which must wait until make_mesh has been
        // handed the tree.
        tree->release();
        plat::physics::RigidBodyInfo ground_info;
        ground_info.mass = 0.0f;
        ground = std::make_unique<plat::physics::RigidBody>(ground_shape.get(), ground_info);
        ground->set_motion_type(plat::physics::MOTION_FIXED);
        world.add(*ground);
        // The same turn about x as the ground's, written as a half-angle quaternion. A slope of pi
        // parts the two: tan(pi) is about 0, so the ground stays flat while the chassis is turned
        // onto its roof.
        const plat::physics::Quat tilt{std::sin(slope * 0.5f), 0.0f, 0.0f, std::cos(slope * 0.5f)};

        // The 0.02 radius adds to the half extents: 0.88 + 0.02 = 0.9 gives the width of 1.8 m,
        // and likewise 4 m and 0.6 m.
        plat::physics::ShapeRef chassis_shape(plat::physics::make_box({0.88f, 1.98f, 0.28f}, 0.02f));
        plat::physics::RigidBodyInfo chassis_info;
        chassis_info.mass = 1000.0f;
        const float i = 1000.0f;
        // Indices 0, 4 and 8 are the diagonal of the 3 x 3 matrix, so the chassis body resists
        // turning equally about each axis.
        chassis_info.inertia[0] = chassis_info.inertia[4] = chassis_info.inertia[8] = i;
        for (int k : {1, 2, 3, 5, 6, 7})
            chassis_info.inertia[k] = 0.0f;
        // Above the ground under the chassis's centre.
        chassis_info.position = {0.0f, 0.0f, start_height};
        chassis_info.rotation = tilt;
        chassis = std::make_unique<plat::physics::RigidBody>(chassis_shape.get(), chassis_info);
        chassis->set_deactivation_mode(1);
        world.add(*chassis);
        vehicle = std::make_unique<tvx::Vehicle>(read_info(text), world, *chassis, 0);
        // As if an object showed every wheel.
        vehicle->set_wheel_objects(std::vector<bool>(std::size_t(vehicle->kit().wheel_count()), true));
        vehicle->activate();
    }

    // Needs a living vehicle; once a test has reset it, step the world directly.
    void run(float seconds)
    {
        // Rounds because the float step is slightly more than 1/60: 0.5 / step comes out just
        // under 30, and truncating would lose a step. Less than half a step runs nothing.
        const int steps = int(std::lround(seconds / step));
        for (int i = 0; i < steps; ++i) {
            // The world moves first, so the vehicle updates from the state just reached. The count
            // goes up in between, so the first update gets 1.
            world.step(step);
            ++step_count;
            vehicle->update(step_count, step);
        }
    }

    // Members are destroyed in reverse order: the vehicle goes first, then the bodies, and the
    // world last, so nothing outlives the world it was added to.
    plat::physics::DynamicsWorld world{plat::physics::WorldInfo{}};
    std::unique_ptr<plat::physics::RigidBody> ground;
    std::unique_ptr<plat::physics::RigidBody> chassis;
    std::unique_ptr<tvx::Vehicle> vehicle;
    // Carries on across calls to run, so the vehicle sees step numbers that keep rising; steps
    // made directly on the world are not counted.
    int step_count = 0;
};

} // namespace vehicle_rig
