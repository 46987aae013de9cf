// 1,000 boxes settling on a floor for two seconds at 60 steps a second:
// through the World (its fixed-step update, bodies writing their poses back
// to their scene objects, the pair filter, the event scans) and the same
// scene built directly on Bullet. The ratio is the physics layer's
// overhead. Before the runs both scenes are stepped once and their settled
// piles compared, body by body where the physics steps left them (the
// World's scene objects are drawn moved on by the time not yet simulated,
// which Bullet's bodies know nothing of): a pile of a thousand boxes is
// chaotic, so box by box they part (the largest difference is printed), but
// both sides must have taken the same steps, the mean height of the boxes
// must agree within 2 cm and no box may be below the floor's top on either
// side (the runs fail otherwise).
#include "bench/support/ratio_reporter.h"
#include "physics/mass_properties.h"
#include "physics/physic.h"
#include "scene/object3d.h"
#include "world/world.h"

#include <btBulletDynamicsCommon.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr int kBoxes = 1000;
constexpr int kSteps = 120;
constexpr float kStep = 1.0f / 60.0f;
constexpr float kHalf = 10.0f;   // engine units
constexpr float kRadius = 0.005f; // physics units

tvx::Vector3 world_bodies_box_position(int i)
{
    const int x = i % 10, y = (i / 10) % 10, z = i / 100;
    return {-150.0f + 30.0f * x, -150.0f + 30.0f * y, 20.0f + 30.0f * z};
}

struct EngineScene
{
    EngineScene()
    {
        world.set_wall_clock([] { return 0.0; });
        world.set_physics_rate(60);
        world.create_physics_world();
        add(tvx::Vector3{0, 0, -500}, 500.0f, true);
        for (int i = 0; i < kBoxes; ++i)
            add(world_bodies_box_position(i), kHalf, false);
    }
    ~EngineScene()
    {
        bodies.clear();
    }
    void add(const tvx::Vector3& p, float half, bool fixed)
    {
        auto object = std::make_unique<tvx::Object3D>();
        object->local.set_translation(p);
        object->update_world_transform();
        tvx::BodyTemplate t;
        if (fixed)
            t.flags |= tvx::body_flags::fixed;
        const float h = half * 0.01f;
        plat::physics::ShapeRef shape(plat::physics::make_box({h - kRadius, h - kRadius, h - kRadius}, kRadius));
        tvx::MassProperties m;
        tvx::compute_box_mass_properties({h, h, h}, 1.0f, m);
        bodies.push_back(
            std::make_unique<tvx::Body>(shape.get(), fixed ? 0.0f : 1.0f, m.centre_of_mass, m.inertia, t, object.get()));
        bodies.back()->set_enabled(true, true);
        world.updated_objects.push_back(bodies.back().get());
        objects.push_back(std::move(object));
    }

    tvx::BodyTemplateDatabase templates;
    tvx::World world{"", tvx::WorldSetup{{.timers = tvx::TimerManager::instance()}}};
    std::vector<std::unique_ptr<tvx::Object3D>> objects;
    std::vector<std::unique_ptr<tvx::Body>> bodies;
};

struct BulletScene
{
    BulletScene()
        : dispatcher(&configuration), world(&dispatcher, &broadphase, &solver, &configuration),
          floor_shape(btVector3(5.0f, 5.0f, 5.0f)), box_shape(btVector3(kHalf * 0.01f, kHalf * 0.01f, kHalf * 0.01f))
    {
        floor_shape.setMargin(kRadius);
        box_shape.setMargin(kRadius);
        world.setGravity(btVector3(0, 0, -9.82f));
        add(&floor_shape, btVector3(0, 0, -5.0f), 0.0f);
        for (int i = 0; i < kBoxes; ++i) {
            const tvx::Vector3 p = world_bodies_box_position(i);
            add(&box_shape, btVector3(p.x * 0.01f, p.y * 0.01f, p.z * 0.01f), 1.0f);
        }
    }
    ~BulletScene()
    {
        for (auto& b : bodies)
            world.removeRigidBody(b.get());
    }
    void add(btCollisionShape* shape, const btVector3& p, float mass)
    {
        btVector3 inertia(0, 0, 0);
        if (mass > 0)
            shape->calculateLocalInertia(mass, inertia);
        btRigidBody::btRigidBodyConstructionInfo ci(mass, nullptr, shape, inertia);
        ci.m_startWorldTransform.setOrigin(p);
        // The engine's default damping rates of 0.1, as fractions lost per second.
        ci.m_linearDamping = ci.m_angularDamping = btScalar(1.0 - std::exp(-0.1));
        ci.m_friction = 0.5f;
        ci.m_restitution = 0.4f;
        bodies.push_back(std::make_unique<btRigidBody>(ci));
        world.addRigidBody(bodies.back().get());
    }

    btDefaultCollisionConfiguration configuration;
    btCollisionDispatcher dispatcher;
    btDbvtBroadphase broadphase;
    btSequentialImpulseConstraintSolver solver;
    btDiscreteDynamicsWorld world;
    btBoxShape floor_shape;
    btBoxShape box_shape;
    std::vector<std::unique_ptr<btRigidBody>> bodies;
};

// Empty when both scenes, stepped for the bench's time, settled into piles
// of the same mean height with every box above the floor; else how they
// differ.
const std::string& world_bodies_difference()
{
    static const std::string difference = []() -> std::string {
        EngineScene engine;
        BulletScene bullet;
        // The first update only fills the accumulator (a step waits until
        // more than one step of time has gathered).
        engine.world.update(kStep);
        for (int i = 0; i < kSteps; ++i) {
            engine.world.update(kStep);
            bullet.world.stepSimulation(kStep, 0, kStep);
        }
        if (engine.world.physics_step_count() != kSteps)
            return "the World took " + std::to_string(engine.world.physics_step_count()) + " steps, not " +
                   std::to_string(kSteps);
        float largest = 0.0f; // metres
        double engine_height = 0.0, bullet_height = 0.0;
        float engine_lowest = 1e9f, bullet_lowest = 1e9f;
        for (int i = 1; i <= kBoxes; ++i) {
            const tvx::Vector3 e = engine.bodies[static_cast<std::size_t>(i)]->position() * 0.01f;
            const btVector3& b = bullet.bodies[static_cast<std::size_t>(i)]->getWorldTransform().getOrigin();
            largest =
                std::max({largest, std::fabs(e.x - b.x()), std::fabs(e.y - b.y()), std::fabs(e.z - b.z())});
            engine_height += e.z;
            bullet_height += b.z();
            engine_lowest = std::min(engine_lowest, e.z);
            bullet_lowest = std::min(bullet_lowest, float(b.z()));
        }
        engine_height /= kBoxes;
        bullet_height /= kBoxes;
        std::printf(
            "settled piles: mean box height %.1f mm (World) and %.1f mm (Bullet); lowest box %.1f mm and "
            "%.1f mm; largest difference of one box's position %.1f mm\n",
            engine_height * 1000.0, bullet_height * 1000.0, engine_lowest * 1000.0f, bullet_lowest * 1000.0f,
            largest * 1000.0f);
        if (std::fabs(engine_height - bullet_height) > 0.02)
            return "the piles' mean heights differ by more than 2 cm";
        if (engine_lowest < 0.0f || bullet_lowest < 0.0f)
            return "a box fell through the floor";
        return {};
    }();
    return difference;
}

void BM_WorldBodiesSettle(benchmark::State& state)
{
    if (!world_bodies_difference().empty()) {
        state.SkipWithError(world_bodies_difference().c_str());
        return;
    }
    for (auto _ : state) {
        state.PauseTiming();
        auto scene = std::make_unique<EngineScene>();
        // The first update only fills the accumulator (a step waits until
        // more than one step of time has gathered).
        scene->world.update(kStep);
        state.ResumeTiming();
        for (int i = 0; i < kSteps; ++i)
            scene->world.update(kStep);
        state.PauseTiming();
        if (scene->world.physics_step_count() != kSteps)
            state.SkipWithError("the World did not take one step per update");
        scene.reset();
        state.ResumeTiming();
    }
    state.counters["steps_per_second"] = benchmark::Counter(double(kSteps), benchmark::Counter::kIsIterationInvariantRate);
}

void BM_BulletBodiesSettle(benchmark::State& state)
{
    if (!world_bodies_difference().empty()) {
        state.SkipWithError(world_bodies_difference().c_str());
        return;
    }
    for (auto _ : state) {
        state.PauseTiming();
        auto scene = std::make_unique<BulletScene>();
        state.ResumeTiming();
        for (int i = 0; i < kSteps; ++i)
            scene->world.stepSimulation(kStep, 0, kStep);
        state.PauseTiming();
        scene.reset();
        state.ResumeTiming();
    }
    state.counters["steps_per_second"] = benchmark::Counter(double(kSteps), benchmark::Counter::kIsIterationInvariantRate);
}

BENCHMARK(BM_WorldBodiesSettle)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_BulletBodiesSettle)->Unit(benchmark::kMillisecond)->Iterations(2);

class WorldBodiesRatioReporter : public bench_support::TimeKeepingReporter
{
  public:
    void Finalize() override
    {
        ConsoleReporter::Finalize();
        print_ratio_with_noise("1,000 boxes settling, World / Bullet directly (time per step)",
                               "BM_WorldBodiesSettle/iterations:2", "BM_BulletBodiesSettle/iterations:2");
    }
};

} // namespace

int main(int argc, char** argv)
{
    if (!bench_support::initialize_comparison(argc, argv))
        return 1;
    // Both sides combine friction and restitution the engine's way: the
    // layer's process-wide contact settings are in place before either runs.
    plat::physics::DynamicsWorld settings_installer{plat::physics::WorldInfo{}};
    world_bodies_difference();
    WorldBodiesRatioReporter reporter;
    return bench_support::run_and_shut_down(reporter);
}
