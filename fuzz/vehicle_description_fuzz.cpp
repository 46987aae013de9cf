// Vehicle descriptions: any text is read as a `vehicle` element. A
// description that passes its check builds a vehicle on a box chassis over
// a flat box ground, which is driven, steered, braked and stepped a few
// times; one that does not gives an error naming the file and line. Never
// a crash, a hang or a value that is not a number in the physics world.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "fuzz/support/xml_fuzz_document.h"
#include "platform/physics/dynamics_world.h"
#include "vehicles/vehicle.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    tvx::XMLDocument document;
    if (!parse_fuzz_document(document, data, size))
        return 0;
    const tvx::VehicleInfo info = tvx::VehicleInfo::create(document, "fuzz.xml");
    try {
        info.check();
    } catch (const tvx::VehicleInfoError& e) {
        if (std::string(e.what()).rfind("fuzz.xml: line ", 0) != 0)
            std::abort();
        return 0;
    }
    plat::physics::DynamicsWorld world{plat::physics::WorldInfo{}};
    plat::physics::ShapeRef ground_shape(plat::physics::make_box({100.0f, 100.0f, 1.0f}, 0.0f));
    plat::physics::RigidBodyInfo ground_info;
    ground_info.mass = 0.0f;
    ground_info.position = {0.0f, 0.0f, -1.0f};
    plat::physics::RigidBody ground(ground_shape.get(), ground_info);
    ground.set_motion_type(plat::physics::MOTION_FIXED);
    world.add(ground);
    plat::physics::ShapeRef chassis_shape(plat::physics::make_box({2.0f, 3.0f, 1.0f}, 0.02f));
    plat::physics::RigidBodyInfo chassis_info;
    chassis_info.position = {0.0f, 0.0f, 2.0f};
    plat::physics::RigidBody chassis(chassis_shape.get(), chassis_info);
    world.add(chassis);
    std::unique_ptr<tvx::Vehicle> vehicle;
    try {
        vehicle = std::make_unique<tvx::Vehicle>(info, world, chassis, 0);
    } catch (const tvx::VehicleInfoError&) {
        return 0;
    }
    vehicle->activate();
    const float inputs[][2] = {{0.0f, 1.0f}, {1.0f, 1.0f}, {-1.0f, -1.0f}, {NAN, INFINITY}, {0.5f, 0.0f}};
    int step = 0;
    for (const auto& input : inputs) {
        vehicle->drive(input[0], input[1], step > 12, step > 16);
        for (int i = 0; i < 4; ++i) {
            world.step(1.0f / 60.0f);
            vehicle->update(++step, 1.0f / 60.0f);
        }
        vehicle->set_wheel_radius(step % 5 - 1, float(step));
    }
    const plat::physics::Vec3 p = chassis.position();
    if (!std::isfinite(p.x) || !std::isfinite(p.y) || !std::isfinite(p.z) || !std::isfinite(vehicle->rpm()))
        std::abort();
    return 0;
}
