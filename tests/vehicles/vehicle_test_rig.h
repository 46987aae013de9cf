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
    std::string text = "<vehicle name=\"car\"><chassis body=\"chassis\" mass=\"1000\"/><wheels>";
    const char* points[] = {"80 150 -20", "-80 150 -20", "80 -150 -20", "-80 -150 -20"};
    for (int i = 0; i < 4; ++i)
        text += std::string("<wheel hardpoint=\"") + points[i] + "\" is_steering=\"" +
                (i < 2 ? "true" : "false") + "\" " + wheel_extra + "/>";
    return text + "</wheels>" + elements + "</vehicle>";
}

inline tvx::VehicleInfo read_info(const std::string& text, const std::string& file = "car.xml")
{
    tvx::XMLDocument document;
    if (!document.parse_memory(text))
        throw std::runtime_error("not XML: " + text);
    return tvx::VehicleInfo::create(document, file);
}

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
        constexpr int n = 20;
        const float rise = std::tan(slope);
        for (int y = 0; y <= n; ++y)
            for (int x = 0; x <= n; ++x) {
                const float py = -500.0f + 50.0f * float(y);
                mesh->positions.insert(mesh->positions.end(), {-500.0f + 50.0f * float(x), py, py * rise});
            }
        for (int y = 0; y < n; ++y)
            for (int x = 0; x < n; ++x) {
                const auto v = static_cast<std::uint16_t>(y * (n + 1) + x);
                const auto up = static_cast<std::uint16_t>(v + n + 1);
                mesh->indices.insert(mesh->indices.end(), {v, static_cast<std::uint16_t>(v + 1), up,
                                                           static_cast<std::uint16_t>(v + 1),
                                                           static_cast<std::uint16_t>(up + 1), up});
            }
        plat::physics::TriangleMeshView view;
        view.positions = reinterpret_cast<const std::uint8_t*>(mesh->positions.data());
        view.vertex_count = static_cast<int>(mesh->positions.size() / 3);
        view.indices = mesh->indices.data();
        view.triangle_count = static_cast<int>(mesh->indices.size() / 3);
        plat::physics::TriangleTree* tree = plat::physics::TriangleTree::build(view, 1.0f);
        plat::physics::ShapeRef ground_shape(plat::physics::make_mesh(view, mesh, 1.0f, 0.0f, tree));
        tree->release();
        plat::physics::RigidBodyInfo ground_info;
        ground_info.mass = 0.0f;
        ground = std::make_unique<plat::physics::RigidBody>(ground_shape.get(), ground_info);
        ground->set_motion_type(plat::physics::MOTION_FIXED);
        world.add(*ground);
        const plat::physics::Quat tilt{std::sin(slope * 0.5f), 0.0f, 0.0f, std::cos(slope * 0.5f)};

        plat::physics::ShapeRef chassis_shape(plat::physics::make_box({0.88f, 1.98f, 0.28f}, 0.02f));
        plat::physics::RigidBodyInfo chassis_info;
        chassis_info.mass = 1000.0f;
        const float i = 1000.0f;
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

    void run(float seconds)
    {
        const int steps = int(std::lround(seconds / step));
        for (int i = 0; i < steps; ++i) {
            world.step(step);
            ++step_count;
            vehicle->update(step_count, step);
        }
    }

    plat::physics::DynamicsWorld world{plat::physics::WorldInfo{}};
    std::unique_ptr<plat::physics::RigidBody> ground;
    std::unique_ptr<plat::physics::RigidBody> chassis;
    std::unique_ptr<tvx::Vehicle> vehicle;
    int step_count = 0;
};

} // namespace vehicle_rig
