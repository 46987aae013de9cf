// A Verlet particle simulator: particles moved by position Verlet in fixed
// steps of 1/30 s under the accelerations summed into them during a frame
// (gravity and whatever the owner adds), with distance constraints relaxed
// once per step. Cloth drives one; there is no collision and no damping.
//
// Contract:
// - A frame of dt seconds takes floor(dt / h) steps; the remainder is
//   dropped, not carried over. A frame shorter than h, of zero, negative or
//   non-finite length takes none. A frame longer than max_steps steps takes
//   max_steps, so the work of one update is bounded whatever dt is.
// - The accumulators are cleared at the end of every update, step or not.
// - A particle whose mass is 0, negative or not finite is fixed (inverse
//   mass 0) and never moves.
// - A constraint whose two ends are fixed, whose particles coincide, or
//   whose correction is not finite is skipped in that step, so no NaN ever
//   reaches a position.
#pragma once

#include "utility/math/matrix4.h"
#include "utility/math/vector3.h"

#include <cstdint>
#include <unordered_set>
#include <vector>

namespace tvx {

struct VerletParticle
{
    Vector3 position;
    Vector3 previous;
    // 0 marks a fixed particle.
    float inverse_mass = 0.0f;
    // Summed during one update, cleared at its end.
    Vector3 acceleration;
};

struct VerletConstraint
{
    std::uint32_t first = 0;
    std::uint32_t second = 0;
    float rest = 0.0f;
};

class VerletParticleSimulator
{
  public:
    // The fixed step, 1/30 s.
    static constexpr float time_step = 0.033333335f;
    // The most steps one update takes.
    static constexpr int max_steps = 8;

    void add_particle(const Vector3& position, float mass);
    // Joins two particles unless a constraint joins them already (in either
    // order) or an index is out of range. A rest of exactly -1 takes the
    // particles' present distance; the rest length is divided by the
    // stiffness (one that is not a positive finite number counts as 1).
    void add_constraint(std::uint32_t i, std::uint32_t j, float stiffness, float rest);
    bool find_constraint(std::uint32_t i, std::uint32_t j) const;
    // One frame: gravity (turned into the local frame when local_frame is
    // set) into every accumulator, the whole steps dt holds, then the
    // accumulators cleared. Answers the steps taken.
    int update(float dt);

    // The step's parts, also for tests and benchmarks.
    void integrate();
    void relax();

    bool local_frame = false;
    // The rotation rows turn world gravity into the particles' frame.
    Matrix4 transform;
    Vector3 gravity{0.0f, 0.0f, -982.0f};
    std::vector<VerletParticle> particles;
    std::vector<VerletConstraint> constraints;

  private:
    std::unordered_set<std::uint64_t> pairs_;
};

} // namespace tvx
