// 100 vehicles driving over a height-field landscape (129 x 129 samples, a
// metre apart, gentle waves): one physics step of the whole fleet with the
// physics layer's RaycastVehicle (drivetrain, grip-limited wheel forces,
// aerodynamics, skid values) against Bullet's btRaycastVehicle used
// directly, with the same chassis, wheels, suspension and a fixed engine
// force, in a bare Bullet world over Bullet's own height field. Before the
// runs both fleets drive 3 s from the same start and must agree on the
// chassis height above the ground and on moving forward (the runs fail
// otherwise). Time is per step of the fleet; the ratio of the CPU times
// is printed at the end.
#include "bench/support/ratio_reporter.h"
#include "platform/physics/height_field_shape.h"
#include "platform/physics/raycast_vehicle.h"

#include <BulletCollision/CollisionShapes/btHeightfieldTerrainShape.h>
#include <BulletDynamics/Vehicle/btRaycastVehicle.h>
#include <benchmark/benchmark.h>
#include <btBulletDynamicsCommon.h>

#include <cmath>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace {

namespace pp = plat::physics;

// The start grid must fit the field: starts run from x = 20 to 101 and y = -20 to -92, inside a
// field that covers 0 to 128 and 0 to -128.
constexpr int fleet_side = 10; // 10 x 10 vehicles
constexpr int fleet_samples = 129;
constexpr float fleet_step = 1.0f / 60.0f;
// Front pair first: fleet_setup finds the steered wheels by y > 0, BulletFleet by an index below
// 2, so a new order has to satisfy both.
const float fleet_hardpoints[4][2] = {{0.8f, 1.5f}, {-0.8f, 1.5f}, {0.8f, -1.5f}, {-0.8f, -1.5f}};

// World height at grid sample (i, j); sample (i, j) lies at (i, -j).
float fleet_height(int i, int j)
{
    // The amplitudes add up to 1, so heights stay within -1 and 1, the range OurFleet passes for
    // the centre offset.
    return 0.6f * std::sin(float(i) * 0.15f) + 0.4f * std::cos(float(j) * 0.2f);
}

// The ground under a world point (bilinear between the samples).
float fleet_ground(float x, float y)
{
    // Rows run towards -y, so y = -20.25 gives v = 20.25, row 20 and fraction 0.25. With floor
    // instead of a plain cast the fraction stays between 0 and 1 for negative coordinates too.
    const float u = x, v = -y;
    const int i = int(std::floor(u)), j = int(std::floor(v));
    const float fu = u - float(i), fv = v - float(j);
    return (1 - fu) * (1 - fv) * fleet_height(i, j) + fu * (1 - fv) * fleet_height(i + 1, j) +
           (1 - fu) * fv * fleet_height(i, j + 1) + fu * fv * fleet_height(i + 1, j + 1);
}

float fleet_height_callback(const void*, int x, int z)
{
    return fleet_height(x, z);
}

// k fills rows of ten along x: k = 37 gives x = 20 + 9 * 7 = 83 and y = -(20 + 8 * 3) = -44. The
// ground peaks at 1, so z = 2.5 starts each chassis centre at least 1.5 above it.
pp::Vec3 fleet_start(int k)
{
    const float x = 20.0f + 9.0f * float(k % fleet_side);
    const float y = -(20.0f + 8.0f * float(k / fleet_side));
    return {x, y, 2.5f};
}

pp::VehicleSetup fleet_setup()
{
    pp::VehicleSetup s;
    for (const auto& p : fleet_hardpoints) {
        pp::VehicleWheelSetup w;
        w.hardpoint = {p[0], p[1], -0.2f};
        w.is_steering = p[1] > 0.0f;
        s.wheels.push_back(w);
    }
    // 30 / 0.4 is 75 radians per second, about 716 turns per minute, so the ratio is 7500 / 716.2,
    // about 10.47. BulletFleet's engine force scales with it.
    s.primary_ratio = 7500.0f / (30.0f / 0.4f * 60.0f / 6.2831853f);
    // btRaycastVehicle has no extra gravity or aerodynamics of its own, so these are zeroed to
    // keep the forces comparable.
    s.extra_gravity = {0, 0, 0};
    s.lift_coefficient = 0.0f;
    s.drag_coefficient = 0.0f;
    s.torque = 150.0f;
    return s;
}

pp::RigidBodyInfo fleet_chassis_info(int k)
{
    pp::RigidBodyInfo info;
    info.mass = 1000.0f;
    info.inertia[0] = info.inertia[4] = info.inertia[8] = 1000.0f;
    for (int i : {1, 2, 3, 5, 6, 7})
        info.inertia[i] = 0.0f;
    info.position = fleet_start(k);
    return info;
}

// Our side.
struct OurFleet
{
    OurFleet()
    {
        pp::HeightFieldInfo field;
        field.x_resolution = fleet_samples;
        field.z_resolution = fleet_samples;
        field.min_height = 1.0f;
        field.max_height = 0.0f; // scan
        field.height = fleet_height_callback;
        ground_shape = pp::ShapeRef(pp::make_height_field(field));
        // height_field_centre_offset works from this struct, not from the finished shape, so the
        // inverted range that asked for the scan is replaced by the range fleet_height can reach.
        field.min_height = -1.0f;
        field.max_height = 1.0f;
        const pp::Vec3 centre = pp::height_field_centre_offset(field);
        pp::RigidBodyInfo ground_info;
        ground_info.mass = 0.0f;
        // Y up to Z up: the field's rows run towards -y.
        ground_info.rotation = {0.70710678f, 0.0f, 0.0f, 0.70710678f};
        // The offset gets the same quarter turn about x by hand: (x, y, z) becomes (x, -z, y), so
        // the field's up axis lands on world z and its rows run along -y.
        ground_info.position = {centre.x, -centre.z, centre.y};
        ground = std::make_unique<pp::RigidBody>(ground_shape.get(), ground_info);
        ground->set_motion_type(pp::MOTION_FIXED);
        world.add(*ground);
        // Each extent plus the 0.02 gives 0.9, 2.0 and 0.3, the figures BulletFleet hands to
        // btBoxShape, whose half extents already include the margin.
        pp::ShapeRef box(pp::make_box({0.88f, 1.98f, 0.28f}, 0.02f));
        const pp::VehicleSetup setup = fleet_setup();
        for (int k = 0; k < fleet_side * fleet_side; ++k) {
            chassis.push_back(std::make_unique<pp::RigidBody>(box.get(), fleet_chassis_info(k)));
            chassis.back()->set_deactivation_mode(1);
            world.add(*chassis.back());
            vehicles.push_back(std::make_unique<pp::RaycastVehicle>(world, *chassis.back(), setup));
            vehicles.back()->set_active(true);
            pp::VehicleDriverStatus drive;
            // Forward drive is negative here: fleet_difference reports a failure unless y grows by
            // more than 2. Even vehicles steer and odd ones go straight, the same split as in
            // BulletFleet.
            drive.accelerator = -0.5f;
            drive.steering = k % 2 == 0 ? 0.2f : 0.0f;
            vehicles.back()->set_driver_status(drive);
        }
    }
    ~OurFleet()
    {
        // The vehicles were built on the world and their chassis, so they go first; the bodies
        // then leave the world while it still exists.
        vehicles.clear();
        for (auto& c : chassis)
            world.remove(*c);
        world.remove(*ground);
    }
    pp::Vec3 position(int k) const { return chassis[std::size_t(k)]->position(); }
    float forward_speed(int k) const { return vehicles[std::size_t(k)]->forward_speed(); }

    pp::DynamicsWorld world{pp::WorldInfo{}};
    pp::ShapeRef ground_shape;
    std::unique_ptr<pp::RigidBody> ground;
    std::vector<std::unique_ptr<pp::RigidBody>> chassis;
    std::vector<std::unique_ptr<pp::RaycastVehicle>> vehicles;
};

// Bullet's own vehicle, same parameters, a fixed engine force.
struct BulletFleet
{
    BulletFleet()
    {
        world.setGravity(btVector3(0, 0, -9.82f));
        // Row jj of Bullet's field is our row (samples - 1 - jj), so that
        // both lie at the same world y.
        heights.resize(std::size_t(fleet_samples) * fleet_samples);
        // jj = 0 takes our row 128. Bullet centres the field on its body, which puts that row at
        // -64 locally and at y = -128 once the body stands at y = -64.
        for (int jj = 0; jj < fleet_samples; ++jj)
            for (int i = 0; i < fleet_samples; ++i)
                heights[std::size_t(jj) * fleet_samples + std::size_t(i)] =
                    fleet_height(i, fleet_samples - 1 - jj);
        float lo = heights[0], hi = heights[0];
        for (float h : heights) {
            lo = std::min(lo, h);
            hi = std::max(hi, h);
        }
        // Bullet keeps the pointer to the samples without copying them, so heights must not be
        // resized or freed while the shape lives. It also centres the shape between lo and hi,
        // hence the body's z of half their sum.
        field = std::make_unique<btHeightfieldTerrainShape>(fleet_samples, fleet_samples, heights.data(),
                                                            1.0f, lo, hi, 2, PHY_FLOAT, false);
        const float half = 0.5f * float(fleet_samples - 1);
        ground = std::make_unique<btRigidBody>(0.0f, nullptr, field.get());
        ground->setWorldTransform(
            btTransform(btQuaternion::getIdentity(), btVector3(half, -half, 0.5f * (lo + hi))));
        world.addRigidBody(ground.get());
        box = std::make_unique<btBoxShape>(btVector3(0.9f, 2.0f, 0.3f));
        raycaster = std::make_unique<btDefaultVehicleRaycaster>(&world);
        const pp::VehicleSetup setup = fleet_setup();
        for (int k = 0; k < fleet_side * fleet_side; ++k) {
            const pp::Vec3 p = fleet_start(k);
            btRigidBody::btRigidBodyConstructionInfo ci(1000.0f, nullptr, box.get(),
                                                        btVector3(1000.0f * 1.0f, 1000.0f * 0.4f, 1000.0f));
            ci.m_startWorldTransform = btTransform(btQuaternion::getIdentity(), btVector3(p.x, p.y, p.z));
            ci.m_angularDamping = 0.05f;
            bodies.push_back(std::make_unique<btRigidBody>(ci));
            // A sleeping body would make the step cheaper and stop responding to the engine force,
            // so sleep is ruled out.
            bodies.back()->setActivationState(DISABLE_DEACTIVATION);
            world.addRigidBody(bodies.back().get());
            btRaycastVehicle::btVehicleTuning tuning;
            auto v = std::make_unique<btRaycastVehicle>(tuning, bodies.back().get(), raycaster.get());
            // Right is x, up is z and forward is y. Bullet's default has y up and z forward, which
            // would aim the engine force along the wrong axis.
            v->setCoordinateSystem(0, 2, 1);
            for (const pp::VehicleWheelSetup& w : setup.wheels) {
                btRaycastVehicle::btVehicleTuning t;
                t.m_suspensionStiffness = w.suspension_strength;
                t.m_suspensionCompression = w.damping_compression;
                t.m_suspensionDamping = w.damping_relaxation;
                t.m_maxSuspensionTravelCm = w.suspension_length * 100.0f;
                t.m_frictionSlip = w.friction;
                t.m_maxSuspensionForce = 1e9f;
                btWheelInfo& info =
                    v->addWheel(btVector3(w.hardpoint.x, w.hardpoint.y, w.hardpoint.z), btVector3(0, 0, -1),
                                btVector3(1, 0, 0), w.suspension_length, w.radius, t, w.is_steering);
                // info refers into the vehicle's wheel array, which the next addWheel may move, so
                // it is used at once and not kept.
                info.m_rollInfluence = setup.torque_roll_factor;
            }
            // About the drive our fleet's half throttle gives in first gear.
            for (int i = 0; i < 4; ++i) {
                // With torque 150 and ratio 10.47 this is 0.5 * 150 * 0.8 * 0.25 * 2 * 10.47 /
                // 0.4, about 785 N per wheel, or some 3.1 m/s2 for 1000 kg on four wheels.
                v->applyEngineForce(0.5f * setup.torque * 0.8f * 0.25f * 2.0f * setup.primary_ratio / 0.4f,
                                    i);
                if (k % 2 == 0 && i < 2)
                    v->setSteeringValue(-0.2f * 0.5f * setup.max_steering_angle, i);
            }
            world.addAction(v.get());
            vehicles.push_back(std::move(v));
        }
    }
    ~BulletFleet()
    {
        // The world owns none of these, and as later members they die before it, so everything is
        // taken out here while the pointers are still valid.
        for (auto& v : vehicles)
            world.removeAction(v.get());
        for (auto& b : bodies)
            world.removeRigidBody(b.get());
        world.removeRigidBody(ground.get());
    }
    // Zero substeps switches Bullet to a variable step, so one call simulates exactly fleet_step.
    // Its usual accumulator could skip a step over a rounding difference.
    void step() { world.stepSimulation(fleet_step, 0, fleet_step); }
    pp::Vec3 position(int k) const
    {
        const btVector3 p = bodies[std::size_t(k)]->getCenterOfMassPosition();
        return {p.x(), p.y(), p.z()};
    }

    // Declaration order matters: the world points to the four objects above it, the field to
    // heights, the bodies to box, and the vehicles to bodies and raycaster. Users are thus
    // destroyed before what they use.
    btDefaultCollisionConfiguration configuration;
    btCollisionDispatcher dispatcher{&configuration};
    btDbvtBroadphase broadphase;
    btSequentialImpulseConstraintSolver solver;
    btDiscreteDynamicsWorld world{&dispatcher, &broadphase, &solver, &configuration};
    std::vector<float> heights;
    std::unique_ptr<btHeightfieldTerrainShape> field;
    std::unique_ptr<btRigidBody> ground;
    std::unique_ptr<btBoxShape> box;
    std::unique_ptr<btDefaultVehicleRaycaster> raycaster;
    std::vector<std::unique_ptr<btRigidBody>> bodies;
    std::vector<std::unique_ptr<btRaycastVehicle>> vehicles;
};

// Both fleets drive 3 s; every chassis must stand on its wheels at the
// same height above the ground (within 5 cm) and have moved forward.
std::string fleet_difference()
{
    OurFleet ours;
    BulletFleet theirs;
    for (int i = 0; i < 180; ++i) {
        ours.world.step(fleet_step);
        theirs.step();
    }
    for (int k = 0; k < fleet_side * fleet_side; ++k) {
        const pp::Vec3 a = ours.position(k);
        const pp::Vec3 b = theirs.position(k);
        const pp::Vec3 s = fleet_start(k);
        const float ground_a = fleet_ground(a.x, a.y);
        const float ground_b = fleet_ground(b.x, b.y);
        // Each chassis is measured from the ground under its own position, since the two paths may
        // part. The negated comparisons also fail when y or the speed is NaN.
        if (std::fabs((a.z - ground_a) - (b.z - ground_b)) > 0.05f || !(a.y > s.y + 2.0f) ||
            !(b.y > s.y + 2.0f) || !(ours.forward_speed(k) > 0.5f)) {
            char text[200];
            std::snprintf(text, sizeof text,
                          "vehicle %d: ours at (%.2f %.2f %.2f), Bullet's at (%.2f %.2f %.2f)", k, a.x, a.y,
                          a.z, b.x, b.y, b.z);
            return text;
        }
    }
    return {};
}

std::string fleet_failure;

void BM_RaycastVehicleFleet(benchmark::State& state)
{
    if (!fleet_failure.empty()) {
        state.SkipWithError(fleet_failure.c_str());
        return;
    }
    OurFleet fleet;
    for (auto _ : state)
        fleet.world.step(fleet_step);
    state.counters["vehicle_steps_per_s"] = benchmark::Counter(
        double(fleet_side * fleet_side) * double(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_BulletRaycastVehicleFleet(benchmark::State& state)
{
    if (!fleet_failure.empty()) {
        state.SkipWithError(fleet_failure.c_str());
        return;
    }
    BulletFleet fleet;
    for (auto _ : state)
        fleet.step();
    state.counters["vehicle_steps_per_s"] = benchmark::Counter(
        double(fleet_side * fleet_side) * double(state.iterations()), benchmark::Counter::kIsRate);
}

BENCHMARK(BM_RaycastVehicleFleet)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BulletRaycastVehicleFleet)->Unit(benchmark::kMicrosecond);

class FleetRatioReporter : public bench_support::TimeKeepingReporter
{
  public:
    void Finalize() override
    {
        ConsoleReporter::Finalize();
        print_ratio_with_noise("100 vehicles over a height field per step, RaycastVehicle / btRaycastVehicle",
                               "BM_RaycastVehicleFleet", "BM_BulletRaycastVehicleFleet");
    }
};

} // namespace

int main(int argc, char** argv)
{
    if (!bench_support::initialize_comparison(argc, argv))
        return 1;
    // This has to come before the runs, which look at fleet_failure first. After a difference they
    // still start, but report the error instead of a time.
    fleet_failure = fleet_difference();
    if (!fleet_failure.empty())
        std::printf("results differ: %s\n", fleet_failure.c_str());
    FleetRatioReporter reporter;
    return bench_support::run_and_shut_down(reporter);
}
