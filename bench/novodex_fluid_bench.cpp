// 1,000 drops falling 1 m onto a floor for two seconds (120 frames of
// 1/60 s). Through the fluid world of fluid effects (the floor is a unit's
// fixed body in the World, mirrored around the first spawn and baked into
// the fluid's own triangles; the drops are particles that do not interact,
// each cast along its path every substep) and the same scene built directly
// on Bullet (a static box and 1,000 small balls). Before its time counts,
// each side must keep every drop above the floor. The ratio is what the
// fluid world costs against rigid balls in Bullet.
#include "bench/support/ratio_reporter.h"
#include "effects/particles/novodex_fluid_world.h"
#include "physics/body_template.h"
#include "physics/novodex_interface.h"
#include "physics/novodex_scenes.h"
#include "physics/physic.h"
#include "world/units/unit.h"
#include "world/world.h"

#include <btBulletDynamicsCommon.h>

#include <cmath>
#include <memory>
#include <vector>

namespace {

// Two fixtures build the same scene from the constants and fluid_bench_drop, and both are judged
// by fluid_bench_landed, so a change to a shared helper moves both sides together. Each benchmark
// iteration builds a fresh fixture with the timer paused, times the frames, pauses again to check
// the drops, and destroys the fixture. The fluid side also sets a hardware claim outside its
// fixture, which the benchmark clears after the fixture is gone. When all runs are over, the
// reporter finds the two results by name and prints their ratio.
constexpr int kDrops = 1000;
constexpr int kFrames = 120;
constexpr float kStep = 1.0f / 60.0f;
// The floor's half extents and centre (kit units): its top is at z = 0.
constexpr float kFloorHalf = 5.0f;
constexpr float kFloorThickness = 0.1f;
constexpr float kDropRadius = 0.01f;

// One layer of drops 5 cm apart, 1 m up (kit units): they land side by
// side, none on another.
plat::physics::Vec3 fluid_bench_drop(int i)
{
    // Rows of 32 fill the layer: drop 999 has x = 7 and y = 31, so it starts at (-0.45, 0.75, 1),
    // well inside the floor's half extent of 5.
    const int x = i % 32, y = i / 32;
    return {-0.8f + 0.05f * float(x), -0.8f + 0.05f * float(y), 1.0f};
}

// Every drop came down and none went through the floor.
bool fluid_bench_landed(float z)
{
    // The lower bound leaves 1 mm for contact error. The upper one only proves that a drop left
    // its start at 1.0; free fall over 1 m takes about 0.45 s, or 27 of the 120 frames.
    return std::isfinite(z) && z >= -0.001f && z < 0.9f;
}

struct FluidBenchEngine
{
    FluidBenchEngine()
    {
        // A constant wall clock keeps real elapsed time out of the World.
        world.set_wall_clock([] { return 0.0; });
        world.create_physics_world();
        tvx::BodyTemplate t;
        t.flags |= tvx::body_flags::fixed;
        const float inertia[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
        plat::physics::ShapeRef box(plat::physics::make_box({kFloorHalf, kFloorHalf, kFloorThickness}, 0.0f));
        floor = std::make_unique<tvx::Body>(box.get(), 1.0f, plat::physics::Vec3{}, inertia, t, nullptr);
        floor->rigid_body()->set_motion_type(plat::physics::MOTION_FIXED);
        floor->rigid_body()->set_position_and_rotation({0, 0, -kFloorThickness}, {});
        unit.set_slot(1);
        floor->set_unit(&unit);
        // The floor has to be in the World before mirror_around below, which finds bodies through
        // the World's own sphere caster.
        world.add_body(floor.get());
        floor->set_fixed();

        tvx::FluidDescription d;
        d.fluid.method = plat::effects::FLUID_METHOD_NO_INTERACTION;
        d.fluid.max_particles = kDrops;
        d.fluid.static_restitution = 0.1f;
        // The check after the run expects all 1,000 particles to be there still, so none may
        // expire within the 120 frames.
        d.particle_life_time = 0.0f;
        d.hardware = true;
        // Each drop is a group of its own, with its position converted from kit units to engine
        // units.
        for (int i = 0; i < kDrops; ++i) {
            tvx::FluidParticleGroup g;
            g.position = tvx::novodex_to_engine(fluid_bench_drop(i));
            d.groups.push_back(g);
        }
        // The fluid reaches the interface through a callback that captures this fixture, so the
        // fixture must stay at its address while the fluid lives.
        fluid = std::make_unique<tvx::NovodexFluidWorld>([this] { return &novodex; }, d);
        fluid->mirror_around({0, 0, 0}, world.sphere_caster());
        fluid->add_emitter(tvx::Matrix4::identity());
    }
    ~FluidBenchEngine()
    {
        // The fluid goes first, while the interface its callback returns still exists. The floor
        // leaves the World before it is destroyed, so the World is not left with a dangling body.
        fluid.reset();
        world.remove_body(floor.get());
        floor.reset();
    }

    static bool claim_hardware()
    {
        tvx::NovodexInterface::set_hardware_claimed(true);
        return true;
    }

    // Members are initialized in declaration order, so the claim is made before the interface
    // below is constructed. Moving this line after novodex would reverse that.
    bool claimed = claim_hardware();
    tvx::NovodexInterface novodex{1};
    tvx::BodyTemplateDatabase templates;
    tvx::World world{"", tvx::WorldSetup{{.timers = tvx::TimerManager::instance()}}};
    tvx::Unit unit{0};
    std::unique_ptr<tvx::Body> floor;
    std::unique_ptr<tvx::NovodexFluidWorld> fluid;
};

struct FluidBenchBullet
{
    FluidBenchBullet()
        : dispatcher(&configuration), world(&dispatcher, &broadphase, &solver, &configuration),
          floor_shape(btVector3(kFloorHalf, kFloorHalf, kFloorThickness)), drop_shape(kDropRadius)
    {
        // Bullet's default gravity points along y, so it is set here to act along z.
        world.setGravity(btVector3(0, 0, -9.81f));
        // Zero mass makes the floor static in Bullet. With no motion state, the body takes its
        // pose from the start transform.
        btRigidBody::btRigidBodyConstructionInfo fi(0.0f, nullptr, &floor_shape);
        fi.m_startWorldTransform.setOrigin(btVector3(0, 0, -kFloorThickness));
        fi.m_restitution = 0.1f;
        floor = std::make_unique<btRigidBody>(fi);
        world.addRigidBody(floor.get());
        btVector3 inertia(0, 0, 0);
        drop_shape.calculateLocalInertia(0.001f, inertia);
        for (int i = 0; i < kDrops; ++i) {
            btRigidBody::btRigidBodyConstructionInfo ci(0.001f, nullptr, &drop_shape, inertia);
            const plat::physics::Vec3 p = fluid_bench_drop(i);
            ci.m_startWorldTransform.setOrigin(btVector3(p.x, p.y, p.z));
            ci.m_restitution = 0.1f;
            drops.push_back(std::make_unique<btRigidBody>(ci));
            world.addRigidBody(drops.back().get());
        }
    }
    ~FluidBenchBullet()
    {
        // The world holds plain pointers to the bodies, so they are removed before their owners
        // free them.
        for (auto& d : drops)
            world.removeRigidBody(d.get());
        world.removeRigidBody(floor.get());
    }

    // The world is built from the addresses of the four objects above it, and the bodies point to
    // the shapes. This order constructs each before its users and destroys it after them.
    btDefaultCollisionConfiguration configuration;
    btCollisionDispatcher dispatcher;
    btDbvtBroadphase broadphase;
    btSequentialImpulseConstraintSolver solver;
    btDiscreteDynamicsWorld world;
    btBoxShape floor_shape;
    btSphereShape drop_shape;
    std::unique_ptr<btRigidBody> floor;
    std::vector<std::unique_ptr<btRigidBody>> drops;
};

void BM_FluidWorldDrops(benchmark::State& state)
{
    for (auto _ : state) {
        state.PauseTiming();
        auto engine = std::make_unique<FluidBenchEngine>();
        state.ResumeTiming();
        for (int frame = 0; frame < kFrames; ++frame)
            engine->novodex.update(kStep);
        // Fetching stays inside the timed span, so any work still pending after the last update is
        // charged to the fluid side.
        engine->novodex.fetch_all_results();
        state.PauseTiming();
        // The messages are string literals, so the pointer stays valid after the engine is
        // destroyed. Only the first failure is kept.
        const char* failure = nullptr;
        if (!engine->fluid->scene() || engine->fluid->scene()->scene()->fluid_triangles().empty())
            failure = "the floor was not baked into the fluid's triangles";
        else if (engine->fluid->particle_count() != kDrops)
            failure = "the fluid does not hold every drop";
        for (std::size_t i = 0; !failure && i < engine->fluid->particle_count(); ++i)
            if (!fluid_bench_landed(engine->fluid->particles()[i].position.z))
                failure = "a drop of the fluid world is not on the floor";
        engine.reset();
        // The claim outlives the fixture, so it is withdrawn here, also when the run is about to
        // fail.
        tvx::NovodexInterface::set_hardware_claimed(false);
        if (failure) {
            state.SkipWithError(failure);
            break;
        }
        // The library stops the timer itself when the loop ends, so it must be running again by
        // then. The failure path may break with it paused.
        state.ResumeTiming();
    }
    // The library multiplies this by the iterations and divides by the timed seconds: 3 iterations
    // in 0.6 s give 120 * 3 / 0.6 = 600 frames a second.
    state.counters["frames_per_second"] =
        benchmark::Counter(double(kFrames), benchmark::Counter::kIsIterationInvariantRate);
}

void BM_BulletDrops(benchmark::State& state)
{
    for (auto _ : state) {
        state.PauseTiming();
        auto scene = std::make_unique<FluidBenchBullet>();
        state.ResumeTiming();
        // The frame time equals the fixed step, so each call takes exactly one substep and the
        // limit of 4 is not reached.
        for (int frame = 0; frame < kFrames; ++frame)
            scene->world.stepSimulation(kStep, 4, kStep);
        state.PauseTiming();
        const char* failure = nullptr;
        for (auto& d : scene->drops)
            if (!failure && !fluid_bench_landed(static_cast<float>(d->getWorldTransform().getOrigin().z())))
                failure = "a Bullet ball is not on the floor";
        scene.reset();
        if (failure) {
            state.SkipWithError(failure);
            break;
        }
        state.ResumeTiming();
    }
    state.counters["frames_per_second"] =
        benchmark::Counter(double(kFrames), benchmark::Counter::kIsIterationInvariantRate);
}

// A fixed iteration count becomes part of the reported name, as "/iterations:3". The reporter's
// lookup strings must change with it.
BENCHMARK(BM_FluidWorldDrops)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_BulletDrops)->Unit(benchmark::kMillisecond)->Iterations(3);

class FluidRatioReporter : public bench_support::TimeKeepingReporter
{
  public:
    void Finalize() override
    {
        ConsoleReporter::Finalize();
        print_ratio_with_noise("1,000 drops onto a floor for 120 frames, fluid world / Bullet balls",
                               "BM_FluidWorldDrops/iterations:3", "BM_BulletDrops/iterations:3");
    }
};

} // namespace

int main(int argc, char** argv)
{
    if (!bench_support::initialize_comparison(argc, argv))
        return 1;
    FluidRatioReporter reporter;
    return bench_support::run_and_shut_down(reporter);
}
