// 400 particles dropped as small balls onto a level slab for 90 frames:
// through the particle world of the effects kit (queues, starts, read-back
// into the particle records every frame, its material and sleep rules) and
// the same balls and slab built directly on Bullet, read back the same way.
// Both sides are checked before the ratio is printed: every ball bounced,
// none went through the slab, and the two sides' balls end where the other
// side's do. The ratio is the particle world's overhead.
#include "bench/support/ratio_reporter.h"
#include "effects/particles/novodex_particle_world.h"
#include "effects/particles/particle_effect.h"
#include "physics/novodex_interface.h"
#include "physics/novodex_scenes.h"

#include <btBulletDynamicsCommon.h>

#include <cmath>
#include <memory>
#include <vector>

namespace {

constexpr int kParticles = 400;
constexpr int kFrames = 90;
constexpr float kStep = 1.0f / 60.0f;
// Engine units: ball radius, the slab's top, the drop height.
constexpr float kRadius = 5.0f;
constexpr float kSlabTop = 10.0f;
constexpr float kDropHeight = 100.0f;
constexpr float kRestitution = 0.5f;
constexpr float kFriction = 0.5f;

tvx::Vector3 particles_bench_start(int i)
{
    return {-300.0f + 30.0f * float(i % 20), -300.0f + 30.0f * float(i / 20), kDropHeight};
}

// What a side saw of its balls: where they are, and whether each one rose
// again after it first came down.
struct ParticlesBenchTrack
{
    std::vector<tvx::Vector3> positions = std::vector<tvx::Vector3>(kParticles);
    std::vector<char> touched = std::vector<char>(kParticles, 0);
    std::vector<char> bounced = std::vector<char>(kParticles, 0);
    float lowest = 1e9f;

    void see(int i, const tvx::Vector3& p, float vz)
    {
        positions[static_cast<std::size_t>(i)] = p;
        lowest = std::min(lowest, p.z);
        if (p.z < kSlabTop + kRadius + 1.0f)
            touched[static_cast<std::size_t>(i)] = 1;
        if (touched[static_cast<std::size_t>(i)] && vz > 50.0f)
            bounced[static_cast<std::size_t>(i)] = 1;
    }
    const char* failure() const
    {
        for (int i = 0; i < kParticles; ++i)
            if (!bounced[static_cast<std::size_t>(i)])
                return "a ball did not bounce off the slab";
        if (lowest < kSlabTop)
            return "a ball went into the slab";
        return nullptr;
    }
};

// The effects kit's side: the slab as the static mirror the world would
// make of it, and the particle world over the particle records.
struct ParticlesBenchKit
{
    ParticlesBenchKit()
    {
        tvx::NovodexParticleServices services;
        services.now = [this] { return now; };
        services.step = [] { return kStep; };
        services.scenes = [this] { return &novodex; };
        world = std::make_unique<tvx::NovodexParticleWorld>(false, std::move(services));
        tvx::NovodexParticleParameters parameters;
        parameters.radius = kRadius;
        parameters.restitution = kRestitution;
        parameters.static_friction = kFriction;
        parameters.dynamic_friction = kFriction;
        parameters.kill_sleeping = false;
        parameters.max_particles = 1000;
        parameters.max_start_per_frame = 1000;
        world->configure(parameters, tvx::NovodexParticleSampling{});
        plat::effects::ShapeDescriptor slab(plat::effects::SHAPE_DESC_BOX);
        slab.half_extents = {8.0f, 8.0f, 0.1f};
        plat::effects::ActorDescriptor d;
        d.shapes.push_back(&slab);
        tvx::NovodexFXScene* scene = world->scene();
        slab_actor = scene->create_actor(d);
        slab_actor->set_group(scene->actor_group);
        particles.resize(kParticles);
        for (int i = 0; i < kParticles; ++i) {
            tvx::Particle& p = particles[static_cast<std::size_t>(i)];
            p.world_position = particles_bench_start(i);
            p.death = 100.0f;
            world->add_particle(p);
        }
    }
    ~ParticlesBenchKit()
    {
        world->scene()->release_actor(slab_actor);
        world.reset();
    }
    void frame()
    {
        now += kStep;
        novodex.update(kStep);
    }

    tvx::NovodexInterface novodex{3};
    float now = 0.0f;
    std::unique_ptr<tvx::NovodexParticleWorld> world;
    plat::effects::Actor* slab_actor = nullptr;
    std::vector<tvx::Particle> particles;
};

// The same balls and slab on Bullet, with the slab's material chosen so
// that Bullet's product of the two gives the kit's larger value.
struct ParticlesBenchBullet
{
    ParticlesBenchBullet()
        : dispatcher(&configuration), world(&dispatcher, &broadphase, &solver, &configuration),
          slab_shape(btVector3(8.0f, 8.0f, 0.1f)), ball_shape(kRadius * 0.01f)
    {
        world.setGravity(btVector3(0, 0, -9.81f));
        btRigidBody::btRigidBodyConstructionInfo slab_info(0.0f, nullptr, &slab_shape);
        slab_info.m_restitution = 1.0f;
        slab_info.m_friction = 1.0f;
        slab = std::make_unique<btRigidBody>(slab_info);
        world.addRigidBody(slab.get());
        btVector3 inertia(0, 0, 0);
        ball_shape.calculateLocalInertia(1.0f, inertia);
        for (int i = 0; i < kParticles; ++i) {
            btRigidBody::btRigidBodyConstructionInfo ci(1.0f, nullptr, &ball_shape, inertia);
            const tvx::Vector3 p = particles_bench_start(i) * 0.01f;
            ci.m_startWorldTransform.setOrigin(btVector3(p.x, p.y, p.z));
            ci.m_restitution = kRestitution;
            ci.m_friction = kFriction;
            ci.m_angularDamping = 0.05f;
            balls.push_back(std::make_unique<btRigidBody>(ci));
            world.addRigidBody(balls.back().get());
        }
    }
    ~ParticlesBenchBullet()
    {
        world.removeRigidBody(slab.get());
        for (auto& b : balls)
            world.removeRigidBody(b.get());
    }
    void frame(ParticlesBenchTrack& track)
    {
        world.stepSimulation(kStep, 4, kStep);
        for (int i = 0; i < kParticles; ++i) {
            const btRigidBody& b = *balls[static_cast<std::size_t>(i)];
            const btVector3& o = b.getWorldTransform().getOrigin();
            track.see(i, tvx::Vector3{float(o.x()), float(o.y()), float(o.z())} * 100.0f,
                      float(b.getLinearVelocity().z()) * 100.0f);
        }
    }

    btDefaultCollisionConfiguration configuration;
    btCollisionDispatcher dispatcher;
    btDbvtBroadphase broadphase;
    btSequentialImpulseConstraintSolver solver;
    btDiscreteDynamicsWorld world;
    btBoxShape slab_shape;
    btSphereShape ball_shape;
    std::unique_ptr<btRigidBody> slab;
    std::vector<std::unique_ptr<btRigidBody>> balls;
};

// The kit side's balls after the run, kept for the comparison.
std::vector<tvx::Vector3> particles_bench_kit_end;
std::vector<tvx::Vector3> particles_bench_bullet_end;

void BM_NovodexParticleWorld(benchmark::State& state)
{
    for (auto _ : state) {
        state.PauseTiming();
        auto kit = std::make_unique<ParticlesBenchKit>();
        ParticlesBenchTrack track;
        state.ResumeTiming();
        for (int frame = 0; frame < kFrames; ++frame) {
            kit->frame();
            state.PauseTiming();
            for (int i = 0; i < kParticles; ++i) {
                const tvx::Particle& p = kit->particles[static_cast<std::size_t>(i)];
                track.see(i, p.world_position, p.velocity.z);
            }
            state.ResumeTiming();
        }
        state.PauseTiming();
        const char* failure = kit->world->live_count() != static_cast<std::size_t>(kParticles)
                                  ? "not every ball flew as an actor"
                                  : track.failure();
        particles_bench_kit_end = track.positions;
        kit.reset();
        if (failure) {
            state.SkipWithError(failure);
            break;
        }
        state.ResumeTiming();
    }
    state.counters["frames_per_second"] =
        benchmark::Counter(double(kFrames), benchmark::Counter::kIsIterationInvariantRate);
}

void BM_BulletParticles(benchmark::State& state)
{
    for (auto _ : state) {
        state.PauseTiming();
        auto bullet = std::make_unique<ParticlesBenchBullet>();
        ParticlesBenchTrack track;
        state.ResumeTiming();
        for (int frame = 0; frame < kFrames; ++frame)
            bullet->frame(track);
        state.PauseTiming();
        const char* failure = track.failure();
        particles_bench_bullet_end = track.positions;
        bullet.reset();
        if (failure) {
            state.SkipWithError(failure);
            break;
        }
        state.ResumeTiming();
    }
    state.counters["frames_per_second"] =
        benchmark::Counter(double(kFrames), benchmark::Counter::kIsIterationInvariantRate);
}

BENCHMARK(BM_NovodexParticleWorld)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_BulletParticles)->Unit(benchmark::kMillisecond)->Iterations(3);

class NovodexParticlesRatioReporter : public bench_support::TimeKeepingReporter
{
  public:
    void Finalize() override
    {
        ConsoleReporter::Finalize();
        // Both sides must have dropped the same balls to the same places.
        float worst = 0.0f;
        const bool both = particles_bench_kit_end.size() == static_cast<std::size_t>(kParticles) &&
                          particles_bench_bullet_end.size() == static_cast<std::size_t>(kParticles);
        for (std::size_t i = 0; both && i < particles_bench_kit_end.size(); ++i)
            worst = std::max(worst, (particles_bench_kit_end[i] - particles_bench_bullet_end[i]).length());
        if (!both || worst > 3.0f) {
            std::printf("the two sides disagree: balls end up to %.2f units apart; no ratio\n",
                        double(worst));
            return;
        }
        std::printf("balls of both sides end within %.2f units of each other\n", double(worst));
        print_ratio_with_noise("400 balls bouncing on a slab, 90 frames, particle world / Bullet directly",
                               "BM_NovodexParticleWorld/iterations:3", "BM_BulletParticles/iterations:3");
    }
};

} // namespace

int main(int argc, char** argv)
{
    if (!bench_support::initialize_comparison(argc, argv))
        return 1;
    NovodexParticlesRatioReporter reporter;
    return bench_support::run_and_shut_down(reporter);
}
