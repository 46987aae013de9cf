// A 64 x 64 cloth and a 10,000-particle fluid, each stepped one frame,
// beside a plain loop doing the same arithmetic on plain arrays (the floor
// each is measured against):
// - cloth: gravity into every particle, one Verlet step of 1/30 s, one
//   relaxation pass over the edge constraints, then the bounds;
// - fluid (particles that do not interact, in a scene without actors): one
//   substep of 1/60 s of gravity, damping and the speed limit, then the
//   copy into the write buffer.
// Before timing, both sides of each pair run a few frames from the same
// start and must agree to the bit; the bench stops when they do not. Each
// reports the time per particle; the last lines printed are the ratios.

#include "effects/cloth/cloth.h"
#include "platform/particle_physics/effects_sdk.h"

#include <benchmark/benchmark.h>

#include "bench/support/ratio_reporter.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

using tvx::Vector3;

// The mesh builder numbers its vertices in 16 bits, so this side may grow to 256 at most: 256 x
// 256 vertices end at index 65,535, while 64 x 64 ends at 4,095.
constexpr int cloth_side = 64;
constexpr int cloth_particles = cloth_side * cloth_side;
constexpr int fluid_particles = 10000;
// Takes exactly one cloth step.
constexpr float cloth_frame = 0.04f;
// Both sides use this same constant as the step, so their rounding starts from identical inputs.
constexpr float fluid_frame = 1.0f / 60.0f;

// Compares the stored bytes rather than the values: 0.0 and -0.0 count as different, and two NaNs
// with the same bits count as equal, which == would judge the other way round in both cases.
bool same_bits(float a, float b)
{
    return std::memcmp(&a, &b, sizeof a) == 0;
}

// ------------------------------------------------------------------ cloth

tvx::ClothMesh bench_cloth_mesh()
{
    tvx::ClothMesh mesh;
    for (int y = 0; y < cloth_side; ++y)
        for (int x = 0; x < cloth_side; ++x) {
            // The sheet stands in the x-z plane, 10 units between neighbours, with later rows
            // lower in z, the axis gravity acts along.
            mesh.positions.push_back({float(x) * 10.0f, 0.0f, float(-y) * 10.0f});
            mesh.uvs.push_back({float(x) / cloth_side, float(y) / cloth_side});
            // The top row hangs fixed.
            mesh.colours.push_back(y == 0 ? 0u : 0xFFu);
        }
    // Stops one short of the last row and column, since each quad reaches one vertex right and one
    // down: 63 x 63 quads, 7,938 triangles.
    for (int y = 0; y + 1 < cloth_side; ++y)
        for (int x = 0; x + 1 < cloth_side; ++x) {
            const auto i = static_cast<std::uint16_t>(y * cloth_side + x);
            const auto r = static_cast<std::uint16_t>(i + 1);
            const auto d = static_cast<std::uint16_t>(i + cloth_side);
            const auto dr = static_cast<std::uint16_t>(d + 1);
            // Both triangles share the diagonal from i to dr. For the first quad the indices are
            // 0, 1, 65 and 65, 64, 0.
            mesh.indices.insert(mesh.indices.end(), {i, r, dr, dr, d, i});
        }
    return mesh;
}

// The cloth as one array per component: p is the current position, q the previous one, a the
// acceleration gathered for the step and w the inverse mass. Index i means the same particle in
// all of them.
struct PlainCloth
{
    std::vector<float> px, py, pz, qx, qy, qz, ax, ay, az, w;
    // Constraint k joins particles first[k] and second[k], which should lie rest[k] apart.
    std::vector<std::uint32_t> first, second;
    std::vector<float> rest;
    Vector3 lo, hi;
};

// Holds the engine's cloth and its plain copy. They share no state after reset(), so each side can
// be stepped alone, but agree() is meaningful only when both have taken the same number of steps.
struct ClothBenchScene
{
    ClothBenchScene() { reset(); }
    void reset()
    {
        std::string problem;
        cloth = tvx::Cloth::create(bench_cloth_mesh(), {}, problem);
        const tvx::VerletParticleSimulator& s = cloth->simulator;
        // Emptied first because the loops below append; a second reset() would otherwise leave the
        // old particles at the front.
        plain = PlainCloth();
        // The start is read back from the simulator, not from the mesh, so the plain side begins
        // with the very positions, masses and particle order the engine uses.
        for (const tvx::VerletParticle& p : s.particles) {
            plain.px.push_back(p.position.x);
            plain.py.push_back(p.position.y);
            plain.pz.push_back(p.position.z);
            plain.qx.push_back(p.previous.x);
            plain.qy.push_back(p.previous.y);
            plain.qz.push_back(p.previous.z);
            plain.ax.push_back(0.0f);
            plain.ay.push_back(0.0f);
            plain.az.push_back(0.0f);
            plain.w.push_back(p.inverse_mass);
        }
        // The order of the constraints is kept as well. Each correction moves particles that later
        // constraints read, so another order would give other bits.
        for (const tvx::VerletConstraint& c : s.constraints) {
            plain.first.push_back(c.first);
            plain.second.push_back(c.second);
            plain.rest.push_back(c.rest);
        }
    }
    void cloth_step() { cloth->simulate(cloth_frame, tvx::Matrix4()); }
    void plain_step()
    {
        PlainCloth& c = plain;
        const std::size_t n = c.px.size();
        for (std::size_t i = 0; i < n; ++i) {
            // The zero components are added too, so that the loop does the work of adding a whole
            // vector, as the engine's gravity would need.
            c.ax[i] += 0.0f;
            c.ay[i] += 0.0f;
            c.az[i] += -982.0f;
        }
        // With a step of 1/30 s this is about 0.00111, so a particle starting at rest drops 982 /
        // 900, about 1.09 units, in its first step before the constraints act.
        const float h2 = tvx::VerletParticleSimulator::time_step * tvx::VerletParticleSimulator::time_step;
        for (std::size_t i = 0; i < n; ++i) {
            // An inverse mass of zero marks a fixed particle. Its gathered acceleration is ignored
            // here and cleared with the others at the end of the step.
            if (c.w[i] == 0.0f)
                continue;
            // Verlet keeps no velocity: the distance moved in the last step, p - q, stands for it.
            // The order of the additions matters to the last bit, so regrouping the terms can make
            // agree() fail.
            const float x = c.px[i] + (c.px[i] - c.qx[i]) + c.ax[i] * h2;
            const float y = c.py[i] + (c.py[i] - c.qy[i]) + c.ay[i] * h2;
            const float z = c.pz[i] + (c.pz[i] - c.qz[i]) + c.az[i] * h2;
            // The old position becomes the previous one only after x, y and z are computed, as
            // those still read the old q.
            c.qx[i] = c.px[i];
            c.qy[i] = c.py[i];
            c.qz[i] = c.pz[i];
            c.px[i] = x;
            c.py[i] = y;
            c.pz[i] = z;
        }
        // Corrections are written back at once, so each constraint sees the results of those
        // before it. That makes the loop sequential and its result dependent on order.
        for (std::size_t k = 0; k < c.rest.size(); ++k) {
            const std::uint32_t a = c.first[k], b = c.second[k];
            const float w = c.w[a] + c.w[b];
            // Two fixed ends cannot move, and the division below would be by zero.
            if (w == 0.0f)
                continue;
            const float dx = c.px[b] - c.px[a], dy = c.py[b] - c.py[a], dz = c.pz[b] - c.pz[a];
            const float l = std::sqrt(dx * dx + dy * dy + dz * dz);
            // Written as a negated test so that a NaN length is skipped along with a nearly zero
            // one, which has no usable direction.
            if (!(l > 1e-12f))
                continue;
            // The error is shared out by inverse mass. For length 12, rest 10 and both weights 1,
            // f is 2 / 24 and each end moves 12 * f = 1 toward the other, leaving 10. With one end
            // fixed, f is 2 / 12 and the free end moves the whole 2.
            const float f = (l - c.rest[k]) / (w * l);
            const float fa = c.w[a] * f, fb = c.w[b] * f;
            c.px[a] += dx * fa;
            c.py[a] += dy * fa;
            c.pz[a] += dz * fa;
            c.px[b] -= dx * fb;
            c.py[b] -= dy * fb;
            c.pz[b] -= dz * fb;
        }
        // Gravity is added with +=, so without this clearing it would build up from step to step.
        std::fill(c.ax.begin(), c.ax.end(), 0.0f);
        std::fill(c.ay.begin(), c.ay.end(), 0.0f);
        std::fill(c.az.begin(), c.az.end(), 0.0f);
        // The box starts inside out at the largest finite floats, so the first particle replaces
        // both corners.
        Vector3 lo{3.4028235e38f, 3.4028235e38f, 3.4028235e38f};
        Vector3 hi{-3.4028235e38f, -3.4028235e38f, -3.4028235e38f};
        for (std::size_t i = 0; i < n; ++i) {
            lo = {std::min(lo.x, c.px[i]), std::min(lo.y, c.py[i]), std::min(lo.z, c.pz[i])};
            hi = {std::max(hi.x, c.px[i]), std::max(hi.y, c.py[i]), std::max(hi.z, c.pz[i])};
        }
        c.lo = lo;
        c.hi = hi;
    }
    // Checks every position component, but of the bounds just the lowest z and the highest x. The
    // first differing particle is named on stderr. The arrays are indexed by the engine's particle
    // count, which reset() made equal to theirs.
    bool agree() const
    {
        const auto& ps = cloth->simulator.particles;
        for (std::size_t i = 0; i < ps.size(); ++i)
            if (!same_bits(ps[i].position.x, plain.px[i]) || !same_bits(ps[i].position.y, plain.py[i]) ||
                !same_bits(ps[i].position.z, plain.pz[i])) {
                std::fprintf(stderr, "cloth particle %zu differs\n", i);
                return false;
            }
        return same_bits(cloth->bounds_min.z, plain.lo.z) && same_bits(cloth->bounds_max.x, plain.hi.x);
    }

    std::unique_ptr<tvx::Cloth> cloth;
    PlainCloth plain;
};

// Built on first use and shared by the check and both cloth benchmarks. The cloth keeps its state
// between iterations, so timed frames carry on from wherever the last one ended.
ClothBenchScene& cloth_scene()
{
    static ClothBenchScene s;
    return s;
}

// ------------------------------------------------------------------ fluid

struct PlainFluid
{
    // life and density are not changed by the plain step; they are carried along so that the copy
    // moves complete records.
    std::vector<float> px, py, pz, vx, vy, vz, life, density;
    std::vector<plat::effects::FluidParticleRecord> written;
};

// Pairs the fluid with its plain copy. The Sdk object is made once, while each reset() makes a new
// scene and fluid from the same start.
struct FluidBenchScene
{
    FluidBenchScene()
    {
        sdk = plat::effects::Sdk::create(plat::effects::kSdkVersion, nullptr, {});
        reset();
    }
    void reset()
    {
        if (scene != nullptr)
            sdk->release_scene(scene);
        scene = sdk->create_scene({});
        plat::effects::FluidDescriptor d;
        d.method = plat::effects::FLUID_METHOD_NO_INTERACTION;
        d.max_particles = fluid_particles;
        d.damping = 0.5f;
        fluid = scene->create_fluid(d);
        std::vector<plat::effects::FluidParticleRecord> start(fluid_particles);
        plain = PlainFluid();
        // Positions and velocities come from sines of the index, so every reset gives the same
        // start: x and y within 2 of the origin, z from 0 to 2.
        for (int i = 0; i < fluid_particles; ++i) {
            const float f = float(i);
            start[i].position = {std::sin(f) * 2.0f, std::cos(f * 0.7f) * 2.0f, 1.0f + std::sin(f * 0.3f)};
            start[i].velocity = {std::sin(f * 1.3f), std::cos(f * 0.9f), 0.5f};
        }
        fluid->add_particles(start.data(), fluid_particles);
        // Reads the particles back after adding them, so the plain side also starts with the
        // order, life and density the fluid really holds.
        for (const plat::effects::FluidParticleRecord& p : fluid->particles()) {
            plain.px.push_back(p.position.x);
            plain.py.push_back(p.position.y);
            plain.pz.push_back(p.position.z);
            plain.vx.push_back(p.velocity.x);
            plain.vy.push_back(p.velocity.y);
            plain.vz.push_back(p.velocity.z);
            plain.life.push_back(p.life);
            plain.density.push_back(p.density);
        }
        written.assign(fluid_particles, {});
        plain.written.assign(fluid_particles, {});
        // The fluid is handed raw pointers to written and count, so written must not be resized
        // afterwards without calling this again.
        fluid->set_write_data(written.data(), fluid_particles, &count);
        // A distance, not a speed: the farthest a particle may move in one substep.
        limit = 3.0f * d.rest_spacing;
        // The share of velocity left after damping, here 1 - 0.5 / 60, about 0.9917. The clamp at
        // zero keeps strong damping from turning the velocity round.
        keep = std::max(0.0f, 1.0f - d.damping * fluid_frame);
    }
    void fluid_step()
    {
        scene->simulate(fluid_frame);
        scene->fetch_results();
    }
    void plain_step()
    {
        PlainFluid& q = plain;
        const float h = fluid_frame;
        const float gz = -9.81f;
        for (std::size_t i = 0; i < q.px.size(); ++i) {
            // Gravity comes before damping, so it is damped too. A first step turns vz = 0.5 into
            // (0.5 - 0.1635) * 0.9917, about 0.334.
            float vx = (q.vx[i] + 0.0f * h) * keep;
            float vy = (q.vy[i] + 0.0f * h) * keep;
            float vz = (q.vz[i] + gz * h) * keep;
            const float speed = std::sqrt(vx * vx + vy * vy + vz * vz);
            // Compares the distance of this substep with the limit; the scaling then brings it
            // down to the limit and keeps the direction.
            if (speed * h > limit) {
                const float s = limit / (speed * h);
                vx *= s;
                vy *= s;
                vz *= s;
            }
            q.vx[i] = vx;
            q.vy[i] = vy;
            q.vz[i] = vz;
            // Moves by the new velocity, already damped and limited, not by the one the step began
            // with.
            q.px[i] += vx * h;
            q.py[i] += vy * h;
            q.pz[i] += vz * h;
        }
        // A second pass over all particles, kept apart from the motion because the copy into the
        // write buffer is a step of its own.
        for (std::size_t i = 0; i < q.px.size(); ++i) {
            plat::effects::FluidParticleRecord& r = q.written[i];
            r.position = {q.px[i], q.py[i], q.pz[i]};
            r.velocity = {q.vx[i], q.vy[i], q.vz[i]};
            r.life = q.life[i];
            r.density = q.density[i];
        }
    }
    bool agree() const
    {
        // The number of particles reported must match before the records are worth comparing.
        if (count != fluid_particles)
            return false;
        for (int i = 0; i < fluid_particles; ++i) {
            const plat::effects::FluidParticleRecord& a = written[i];
            const plat::effects::FluidParticleRecord& b = plain.written[i];
            if (!same_bits(a.position.x, b.position.x) || !same_bits(a.position.y, b.position.y) ||
                !same_bits(a.position.z, b.position.z) || !same_bits(a.velocity.z, b.velocity.z)) {
                std::fprintf(stderr, "fluid particle %d differs\n", i);
                return false;
            }
        }
        return true;
    }

    plat::effects::Sdk* sdk = nullptr;
    plat::effects::Scene* scene = nullptr;
    plat::effects::Fluid* fluid = nullptr;
    std::vector<plat::effects::FluidParticleRecord> written;
    std::uint32_t count = 0;
    PlainFluid plain;
    float limit = 0.0f;
    float keep = 1.0f;
};

FluidBenchScene& fluid_scene()
{
    static FluidBenchScene s;
    return s;
}

// Runs five frames on both sides, then resets them whatever the outcome, so that timing begins
// from the start state. The fluid is compared only if the cloth agreed.
bool both_sides_agree()
{
    ClothBenchScene& c = cloth_scene();
    FluidBenchScene& f = fluid_scene();
    for (int frame = 0; frame < 5; ++frame) {
        c.cloth_step();
        c.plain_step();
        f.fluid_step();
        f.plain_step();
    }
    const bool agreed = c.agree() && f.agree();
    c.reset();
    f.reset();
    return agreed;
}

void report_per_particle(benchmark::State& state, int particles)
{
    state.SetItemsProcessed(std::int64_t(state.iterations()) * particles);
    // Rate and invert together turn the count into elapsed time divided by the count, and the
    // factor 1e-9 makes that nanoseconds. For 1,000 iterations of 4,096 particles in 0.04096 s the
    // result is 10.
    state.counters["ns_per_particle"] =
        benchmark::Counter(double(state.iterations()) * particles * 1e-9,
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_Cloth64x64Frame(benchmark::State& state)
{
    ClothBenchScene& s = cloth_scene();
    for (auto _ : state) {
        s.cloth_step();
        // Makes the compiler treat the step's writes as seen, so it cannot drop them.
        benchmark::ClobberMemory();
    }
    report_per_particle(state, cloth_particles);
}
// The reporter looks these benchmarks up by function name, so renaming one means changing its
// string in Finalize() too.
BENCHMARK(BM_Cloth64x64Frame)->Unit(benchmark::kMicrosecond);

void BM_PlainClothLoop(benchmark::State& state)
{
    ClothBenchScene& s = cloth_scene();
    for (auto _ : state) {
        s.plain_step();
        benchmark::ClobberMemory();
    }
    report_per_particle(state, cloth_particles);
}
BENCHMARK(BM_PlainClothLoop)->Unit(benchmark::kMicrosecond);

void BM_Fluid10000Frame(benchmark::State& state)
{
    FluidBenchScene& s = fluid_scene();
    for (auto _ : state) {
        s.fluid_step();
        benchmark::ClobberMemory();
    }
    report_per_particle(state, fluid_particles);
}
BENCHMARK(BM_Fluid10000Frame)->Unit(benchmark::kMicrosecond);

void BM_PlainFluidLoop(benchmark::State& state)
{
    FluidBenchScene& s = fluid_scene();
    for (auto _ : state) {
        s.plain_step();
        benchmark::ClobberMemory();
    }
    report_per_particle(state, fluid_particles);
}
BENCHMARK(BM_PlainFluidLoop)->Unit(benchmark::kMicrosecond);

// Lets the usual console output finish before printing the ratios, so that they come last.
class ClothFluidRatioReporter : public bench_support::TimeKeepingReporter
{
  public:
    void Finalize() override
    {
        ConsoleReporter::Finalize();
        print_ratio_with_noise("64 x 64 cloth / plain loop", "BM_Cloth64x64Frame", "BM_PlainClothLoop");
        print_ratio_with_noise("10,000-particle fluid / plain loop", "BM_Fluid10000Frame",
                               "BM_PlainFluidLoop");
    }
};

} // namespace

int main(int argc, char** argv)
{
    if (!bench_support::initialize_comparison(argc, argv))
        return 1;
    // Must come before the run: it needs both sides at the same frame, and the benchmarks step
    // each side a different number of times.
    if (!both_sides_agree()) {
        std::fprintf(stderr,
                     "cloth_fluid_bench: a simulation and its plain loop moved the particles differently\n");
        return 1;
    }
    ClothFluidRatioReporter reporter;
    return bench_support::run_and_shut_down(reporter);
}
