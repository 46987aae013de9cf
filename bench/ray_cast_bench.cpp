// 100,000 ray casts against a world of 10,000 bodies: the game's RayCast
// (filters, collector, engine-unit conversion) against Bullet's own
// closest-hit ray test on the same world and the same rays. Before the runs
// every ray is cast both ways and must hit on both sides or on neither, at
// the same fraction of the segment (the runs fail otherwise). Each benchmark
// reports casts per second; the ratio of their CPU times (medians of
// interleaved repetitions) is printed at the end.
#include "bench/support/ratio_reporter.h"
#include "physics/body_template.h"
#include "physics/physic.h"
#include "physics/ray_cast.h"
#include "platform/physics/world_queries.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace {

namespace pp = plat::physics;

constexpr int ray_cast_bench_bodies = 10000;
constexpr int ray_cast_bench_rays = 100000;

// The engine's generator, so that the world and the rays are the same on
// every run.
struct RayCastBenchRandom
{
    std::uint32_t state = 1;
    float next()
    {
        state = state * 214013u + 2531011u;
        return static_cast<float>((state >> 16) & 0x7FFF) / 32767.0f;
    }
};

struct RayCastBenchWorld
{
    tvx::BodyTemplateDatabase database;
    tvx::SphereCaster caster;
    std::unique_ptr<pp::DynamicsWorld> world;
    std::vector<std::unique_ptr<tvx::Body>> bodies;
    std::vector<tvx::Vector3> from, to;

    RayCastBenchWorld()
    {
        world = std::make_unique<pp::DynamicsWorld>(pp::WorldInfo{});
        tvx::BodyTemplate t;
        t.flags |= tvx::body_flags::fixed;
        const float inertia[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
        RayCastBenchRandom random;
        // A 100 x 100 grid, 10 m apart (engine: 1000 cm), of boxes and
        // balls of 0.5 to 2 m at heights of 0 to 20 m.
        for (int i = 0; i < ray_cast_bench_bodies; ++i) {
            const float size = 0.5f + 1.5f * random.next();
            pp::Shape* shape = (i % 3 == 0) ? pp::make_sphere(size) : pp::make_box({size, size, size}, 0.0f);
            auto body = std::make_unique<tvx::Body>(shape, 1.0f, pp::Vec3{}, inertia, t, nullptr);
            shape->release();
            body->rigid_body()->set_motion_type(pp::MOTION_FIXED);
            const pp::Vec3 at{static_cast<float>(i % 100) * 10.0f - 500.0f,
                              static_cast<float>(i / 100) * 10.0f - 500.0f, 20.0f * random.next()};
            body->rigid_body()->set_position_and_rotation(at, {});
            world->add(*body->rigid_body());
            bodies.push_back(std::move(body));
        }
        caster.set_world(world.get());
        // Rays of up to 60 m in any direction from points inside the grid.
        for (int i = 0; i < ray_cast_bench_rays; ++i) {
            const tvx::Vector3 a{(random.next() - 0.5f) * 100000.0f, (random.next() - 0.5f) * 100000.0f,
                                 random.next() * 3000.0f};
            const tvx::Vector3 d{(random.next() - 0.5f) * 6000.0f, (random.next() - 0.5f) * 6000.0f,
                                 (random.next() - 0.5f) * 6000.0f};
            from.push_back(a);
            to.push_back(a + d);
        }
    }
    ~RayCastBenchWorld()
    {
        caster.set_world(nullptr);
        for (auto& b : bodies)
            world->remove(*b->rigid_body());
    }
};

RayCastBenchWorld& ray_cast_bench_world()
{
    static RayCastBenchWorld instance;
    return instance;
}

// Empty when both sides found the same hits for every ray; else what
// differed first.
const std::string& ray_cast_bench_difference()
{
    static const std::string difference = []() -> std::string {
        RayCastBenchWorld& w = ray_cast_bench_world();
        int hits = 0;
        for (int i = 0; i < ray_cast_bench_rays; ++i) {
            tvx::RayCast ray;
            ray.caster = &w.caster;
            ray.set_segment_points(w.from[i], w.to[i]);
            const auto engine = ray.cast();
            float fraction = 1.0f;
            const bool bullet = pp::reference_closest_ray(w.world.get(), tvx::to_physics_vector(w.from[i]),
                                                          tvx::to_physics_vector(w.to[i]), fraction);
            if (engine.hit != bullet || (bullet && std::fabs(engine.fraction - fraction) > 1e-4f))
                return "ray " + std::to_string(i) + ": engine " + (engine.hit ? "hit" : "missed") + " at " +
                       std::to_string(engine.fraction) + ", Bullet " + (bullet ? "hit" : "missed") + " at " +
                       std::to_string(fraction);
            hits += bullet ? 1 : 0;
        }
        std::printf("both sides: %d of %d rays hit, at the same fractions\n", hits, ray_cast_bench_rays);
        return {};
    }();
    return difference;
}

void BM_RayCast(benchmark::State& state)
{
    RayCastBenchWorld& w = ray_cast_bench_world();
    if (!ray_cast_bench_difference().empty()) {
        state.SkipWithError(ray_cast_bench_difference().c_str());
        return;
    }
    std::int64_t hits = 0;
    for (auto _ : state) {
        for (int i = 0; i < ray_cast_bench_rays; ++i) {
            tvx::RayCast ray;
            ray.caster = &w.caster;
            ray.set_segment_points(w.from[i], w.to[i]);
            hits += ray.cast().hit ? 1 : 0;
        }
    }
    benchmark::DoNotOptimize(hits);
    state.counters["casts_per_second"] =
        benchmark::Counter(static_cast<double>(ray_cast_bench_rays) * static_cast<double>(state.iterations()),
                           benchmark::Counter::kIsRate);
    state.counters["hits_per_batch"] = static_cast<double>(hits) / static_cast<double>(state.iterations());
}

void BM_BulletRayTest(benchmark::State& state)
{
    RayCastBenchWorld& w = ray_cast_bench_world();
    if (!ray_cast_bench_difference().empty()) {
        state.SkipWithError(ray_cast_bench_difference().c_str());
        return;
    }
    std::int64_t hits = 0;
    for (auto _ : state) {
        for (int i = 0; i < ray_cast_bench_rays; ++i) {
            float fraction = 1.0f;
            hits += pp::reference_closest_ray(w.world.get(), tvx::to_physics_vector(w.from[i]),
                                              tvx::to_physics_vector(w.to[i]), fraction)
                        ? 1
                        : 0;
        }
    }
    benchmark::DoNotOptimize(hits);
    state.counters["casts_per_second"] =
        benchmark::Counter(static_cast<double>(ray_cast_bench_rays) * static_cast<double>(state.iterations()),
                           benchmark::Counter::kIsRate);
    state.counters["hits_per_batch"] = static_cast<double>(hits) / static_cast<double>(state.iterations());
}

BENCHMARK(BM_RayCast)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BulletRayTest)->Unit(benchmark::kMillisecond);

class RayCastRatioReporter : public bench_support::TimeKeepingReporter
{
  public:
    void Finalize() override
    {
        ConsoleReporter::Finalize();
        print_ratio_with_noise("100,000 rays into 10,000 bodies, RayCast / Bullet ray test", "BM_RayCast",
                               "BM_BulletRayTest");
    }
};

} // namespace

int main(int argc, char** argv)
{
    if (!bench_support::initialize_comparison(argc, argv))
        return 1;
    ray_cast_bench_difference();
    RayCastRatioReporter reporter;
    return bench_support::run_and_shut_down(reporter);
}
