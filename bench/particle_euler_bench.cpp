// 100,000 particles moved one frame by the Euler updater, beside a plain
// structure-of-arrays loop doing the same arithmetic on the same data (the
// floor the updater is measured against): for every particle alive at the
// clock time, position += dt x velocity, velocity += dt x gravity, world
// position = position + the frame's translation. Before timing, both sides
// run a few frames from the same start and must agree to the bit; the bench
// stops when they do not. Each reports the time per particle; the last line
// printed is the ratio of updater to plain loop.

#include "effects/particles/particle_effect.h"
#include "effects/particles/particle_updaters.h"

#include <benchmark/benchmark.h>

#include "bench/support/ratio_reporter.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

namespace {

using tvx::Vector3;

constexpr int particle_count = 100000;
constexpr float frame_step = 1.0f / 60.0f;
// Stays fixed for the whole run, so the same particles are skipped in every frame and the amount
// of work does not change with the number of iterations.
constexpr float clock_time = 0.5f;
const Vector3 gravity{0.0f, 0.0f, -982.0f};
const Vector3 origin{100.0f, -50.0f, 25.0f};

// Computed from the index alone, so reset() can rebuild identical speeds without a random seed. x
// and y stay within 300 either way, z between 100 and 300.
Vector3 start_velocity(int i)
{
    const float f = float(i);
    return {std::sin(f) * 300.0f, std::cos(f * 0.7f) * 300.0f, 200.0f + std::sin(f * 0.3f) * 100.0f};
}

// One particle in nine is not alive at the clock time.
float start_birth(int i)
{
    // 0.75 lies after the clock time of 0.5, so indices 0, 9, 18 and so on fail the birth test:
    // 11,112 of the 100,000 particles stay where they are.
    return i % 9 == 0 ? 0.75f : 0.0f;
}

struct PlainParticles
{
    std::vector<float> px, py, pz, vx, vy, vz, wx, wy, wz, birth, death;
    void resize(std::size_t n)
    {
        // assign() overwrites old values as well as sizing, which reset() relies on to clear the
        // positions left by earlier frames.
        for (auto* v : {&px, &py, &pz, &vx, &vy, &vz, &wx, &wy, &wz, &birth, &death})
            v->assign(n, 0.0f);
    }
};

struct ParticleBenchScene
{
    ParticleBenchScene() : definition(nullptr), updater(definition)
    {
        definition.has_gravity = true;
        definition.gravity = gravity;
        frame.set_translation(origin);
        reset();
    }
    void reset()
    {
        particles.assign(particle_count, tvx::Particle{});
        plain.resize(particle_count);
        for (int i = 0; i < particle_count; ++i) {
            tvx::Particle& p = particles[i];
            p.velocity = start_velocity(i);
            p.birth = start_birth(i);
            p.death = 2.0f;
            plain.vx[i] = p.velocity.x;
            plain.vy[i] = p.velocity.y;
            plain.vz[i] = p.velocity.z;
            plain.birth[i] = p.birth;
            plain.death[i] = p.death;
        }
        // The set points into the vector's storage without owning it, so it is pointed there again
        // after each assign().
        set.particles = particles.data();
        set.count = particle_count;
        set.capacity = particle_count;
    }
    void updater_frame() { updater.update(set, clock_time, frame_step, frame); }
    void plain_frame()
    {
        const float gx = gravity.x * frame_step, gy = gravity.y * frame_step, gz = gravity.z * frame_step;
        const float t = clock_time;
        PlainParticles& q = plain;
        for (int i = 0; i < particle_count; ++i) {
            // Birth is inclusive and death exclusive. With every death at 2.0, only the late
            // births are skipped here.
            if (!(q.birth[i] <= t && t < q.death[i]))
                continue;
            // Position takes the velocity from before this frame's gravity. Particle 1 starts with
            // vz near 229.55, rises about 3.83 and then slows to about 213.19; adding gravity
            // first would break the bitwise match.
            q.px[i] += q.vx[i] * frame_step;
            q.py[i] += q.vy[i] * frame_step;
            q.pz[i] += q.vz[i] * frame_step;
            q.vx[i] += gx;
            q.vy[i] += gy;
            q.vz[i] += gz;
            q.wx[i] = q.px[i] + origin.x;
            q.wy[i] = q.py[i] + origin.y;
            q.wz[i] = q.pz[i] + origin.z;
        }
    }

    // Must stay declared above the updater: members are built in declaration order and the
    // updater's constructor takes this object.
    tvx::EffectClasses::ParticleEffect definition;
    tvx::EffectClasses::EulerUpdater updater;
    tvx::Matrix4 frame;
    std::vector<tvx::Particle> particles;
    tvx::ParticleSet set;
    PlainParticles plain;
};

ParticleBenchScene& scene()
{
    static ParticleBenchScene s;
    return s;
}

bool same(float a, float b)
{
    // Compares bit patterns, so 0 and -0 count as different and identical NaNs count as equal,
    // unlike with ==.
    return std::memcmp(&a, &b, sizeof a) == 0;
}

bool both_sides_agree()
{
    ParticleBenchScene& s = scene();
    // One frame would not be enough: gravity is added after the position step, so its effect
    // reaches the positions from the second frame on.
    for (int frame = 0; frame < 5; ++frame) {
        s.updater_frame();
        s.plain_frame();
    }
    for (int i = 0; i < particle_count; ++i) {
        const tvx::Particle& p = s.particles[i];
        const PlainParticles& q = s.plain;
        if (!same(p.position.x, q.px[i]) || !same(p.position.y, q.py[i]) || !same(p.position.z, q.pz[i]) ||
            !same(p.velocity.x, q.vx[i]) || !same(p.velocity.y, q.vy[i]) || !same(p.velocity.z, q.vz[i]) ||
            !same(p.world_position.x, q.wx[i]) || !same(p.world_position.y, q.wy[i]) ||
            !same(p.world_position.z, q.wz[i])) {
            std::fprintf(stderr, "particle %d differs\n", i);
            return false;
        }
    }
    // Both benchmarks use this same scene, so the frames run by the check are undone before
    // timing.
    s.reset();
    return true;
}

void report_per_particle(benchmark::State& state)
{
    state.SetItemsProcessed(std::int64_t(state.iterations()) * particle_count);
    // An inverted rate is elapsed time divided by the value. 1,000 iterations in 0.1 s give a
    // value of 1000 x 100000 x 1e-9 = 0.1, hence 1 ns per particle. Skipped particles are counted
    // too.
    state.counters["ns_per_particle"] =
        benchmark::Counter(double(state.iterations()) * particle_count * 1e-9,
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_EulerUpdaterFrame(benchmark::State& state)
{
    ParticleBenchScene& s = scene();
    for (auto _ : state) {
        s.updater_frame();
        // Makes the compiler treat memory as read and written here, so the particle writes cannot
        // be dropped or merged across iterations.
        benchmark::ClobberMemory();
    }
    report_per_particle(state);
}
BENCHMARK(BM_EulerUpdaterFrame)->Unit(benchmark::kMicrosecond);

void BM_PlainStructureOfArrays(benchmark::State& state)
{
    ParticleBenchScene& s = scene();
    for (auto _ : state) {
        s.plain_frame();
        benchmark::ClobberMemory();
    }
    report_per_particle(state);
}
BENCHMARK(BM_PlainStructureOfArrays)->Unit(benchmark::kMicrosecond);

class ParticleRatioReporter : public bench_support::TimeKeepingReporter
{
  public:
    void Finalize() override
    {
        ConsoleReporter::Finalize();
        print_ratio_with_noise("Euler updater / plain structure of arrays", "BM_EulerUpdaterFrame",
                               "BM_PlainStructureOfArrays");
    }
};

} // namespace

int main(int argc, char** argv)
{
    if (!bench_support::initialize_comparison(argc, argv))
        return 1;
    if (!both_sides_agree()) {
        std::fprintf(
            stderr, "particle_euler_bench: the updater and the plain loop moved the particles differently\n");
        return 1;
    }
    ParticleRatioReporter reporter;
    return bench_support::run_and_shut_down(reporter);
}
