/*
 * Moves particles by position Verlet and pulls constrained pairs back towards their rest lengths.
 * The owner adds particles first, since constraints refer to them by index, then adds its
 * accelerations and calls update, which runs integrate and relax in turn for each fixed step.
 */
#include "effects/cloth/verlet_simulator.h"

#include <cmath>

namespace tvx {

namespace {

// Orders the two indices so that a pair has one key whichever way it is named: (7, 3) and (3, 7)
// both give 3 in the high half and 7 in the low.
std::uint64_t pair_key(std::uint32_t i, std::uint32_t j)
{
    const std::uint32_t lo = i < j ? i : j;
    const std::uint32_t hi = i < j ? j : i;
    return (static_cast<std::uint64_t>(lo) << 32) | hi;
}

bool finite(const Vector3& v)
{
    return std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z);
}

} // namespace

void VerletParticleSimulator::add_particle(const Vector3& position, float mass)
{
    // Equal present and previous positions mean a start at rest, as velocity is held only as their
    // difference.
    VerletParticle p;
    p.position = position;
    p.previous = position;
    p.inverse_mass = std::isfinite(mass) && mass > 0.0f ? 1.0f / mass : 0.0f;
    // A tiny positive mass can overflow the division to infinity; such a particle is fixed too.
    if (!std::isfinite(p.inverse_mass))
        p.inverse_mass = 0.0f;
    particles.push_back(p);
}

bool VerletParticleSimulator::find_constraint(std::uint32_t i, std::uint32_t j) const
{
    return pairs_.count(pair_key(i, j)) != 0;
}

void VerletParticleSimulator::add_constraint(std::uint32_t i, std::uint32_t j, float stiffness, float rest)
{
    if (i >= particles.size() || j >= particles.size() || find_constraint(i, j))
        return;
    if (rest == -1.0f)
        rest = (particles[j].position - particles[i].position).length();
    // A stiffness of 0 (or no number) would make the rest length infinite:
    // it counts as 1. Any other divides the length as it is, an infinite
    // one to 0 and a negative one to a negative length.
    if (stiffness == 0.0f || std::isnan(stiffness))
        stiffness = 1.0f;
    const float length = rest / stiffness;
    pairs_.insert(pair_key(i, j));
    constraints.push_back({i, j, std::isfinite(length) ? length : 0.0f});
}

void VerletParticleSimulator::integrate()
{
    const float h2 = time_step * time_step;
    for (VerletParticle& p : particles) {
        if (p.inverse_mass == 0.0f)
            continue;
        // From rest under -982, the first step moves a particle by about -1.09 and the second by
        // about -2.18.
        const Vector3 next = p.position + (p.position - p.previous) + p.acceleration * h2;
        if (!finite(next))
            continue;
        p.previous = p.position;
        p.position = next;
    }
}

void VerletParticleSimulator::relax()
{
    VerletParticle* const ps = particles.data();
    for (const VerletConstraint& c : constraints) {
        VerletParticle& a = ps[c.first];
        VerletParticle& b = ps[c.second];
        const float w = a.inverse_mass + b.inverse_mass;
        if (w == 0.0f)
            continue;
        const Vector3 d = b.position - a.position;
        const float length = d.length();
        if (!(length > 1e-12f))
            continue;
        // With length 12, rest 10 and both inverse masses 1, f is 2/24 and each end moves 1; with
        // one end fixed, the other moves the full 2.
        const float f = (length - c.rest) / (w * length);
        if (!std::isfinite(f))
            continue;
        a.position += d * (a.inverse_mass * f);
        b.position -= d * (b.inverse_mass * f);
    }
}

int VerletParticleSimulator::update(float dt)
{
    Vector3 g = gravity;
    if (local_frame)
        g = transform.transform_direction(gravity);
    for (VerletParticle& p : particles)
        p.acceleration += g;
    int steps = 0;
    if (std::isfinite(dt)) {
        while (dt >= time_step && steps < max_steps) {
            integrate();
            relax();
            dt -= time_step;
            ++steps;
        }
    }
    // Cleared even when no step ran, or short frames would pile up gravity until the next step.
    for (VerletParticle& p : particles)
        p.acceleration = Vector3{};
    return steps;
}

} // namespace tvx
