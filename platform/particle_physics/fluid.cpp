/*
 * Simulates a particle fluid: particles come in from the caller or from emitters, move under
 * gravity and optionally under smoothed-particle pressure and viscosity, bounce off whatever a
 * collider callback reports, and vanish when their life runs out. One step emits first, then
 * computes accelerations from the positions as they stand, then moves and collides the particles,
 * and ages them last. The particle list and the list of owning emitters run in parallel, so
 * anything that adds or removes a particle must change both. Random numbers come from the fluid's
 * own state, and callers see results through a buffer filled only when write() is called.
 */
#include "platform/particle_physics/fluid.h"

#include <algorithm>
#include <cmath>

namespace plat::effects {

namespace {

Vec3 operator+(const Vec3& a, const Vec3& b)
{
    return {a.x + b.x, a.y + b.y, a.z + b.z};
}
Vec3 operator-(const Vec3& a, const Vec3& b)
{
    return {a.x - b.x, a.y - b.y, a.z - b.z};
}
Vec3 operator*(const Vec3& a, float s)
{
    return {a.x * s, a.y * s, a.z * s};
}
float dot(const Vec3& a, const Vec3& b)
{
    return a.x * b.x + a.y * b.y + a.z * b.z;
}
bool finite(const Vec3& v)
{
    return std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z);
}
// Density is left out because both places that take in a record set it to the rest density
// themselves.
bool finite(const FluidParticleRecord& p)
{
    return finite(p.position) && finite(p.velocity) && std::isfinite(p.life);
}

constexpr float kPi = 3.14159265f;

// Cells as 21-bit signed coordinates packed into one key.
std::uint64_t fluid_cell_key(std::int64_t x, std::int64_t y, std::int64_t z)
{
    // Masking keeps the low 21 bits of the two's complement value, so -1 becomes 2097151 and
    // negative cells get keys of their own.
    const std::uint64_t mask = (1u << 21) - 1;
    return ((static_cast<std::uint64_t>(x) & mask) << 42) | ((static_cast<std::uint64_t>(y) & mask) << 21) |
           (static_cast<std::uint64_t>(z) & mask);
}

std::int64_t fluid_cell(float v, float inverse_cell)
{
    const float c = std::floor(v * inverse_cell);
    return static_cast<std::int64_t>(std::clamp(c, -1048575.0f, 1048575.0f));
}

} // namespace

// Unusable values are replaced, not refused. The negated comparisons also catch NaN, and a
// positive spacing and density are what the divisions in emit() and the pressure code rely on. Any
// unknown method means no interaction.
Fluid::Fluid(const FluidDescriptor& descriptor) : descriptor_(descriptor)
{
    descriptor_.max_particles = std::min(descriptor_.max_particles, kFluidParticleLimit);
    if (!(descriptor_.rest_spacing > 0.0f) || !std::isfinite(descriptor_.rest_spacing))
        descriptor_.rest_spacing = 0.02f;
    if (!(descriptor_.rest_density > 0.0f) || !std::isfinite(descriptor_.rest_density))
        descriptor_.rest_density = 1000.0f;
    if (descriptor_.method != FLUID_METHOD_SPH)
        descriptor_.method = FLUID_METHOD_NO_INTERACTION;
}

Fluid::~Fluid() = default;

// Records that are not finite are skipped without using up room, so the answer can be smaller than
// count even when the fluid is not full. These particles have no owner and count towards no
// emitter's limit.
std::uint32_t Fluid::add_particles(const FluidParticleRecord* particles, std::uint32_t count)
{
    std::uint32_t added = 0;
    for (std::uint32_t i = 0; i < count && particles_.size() < descriptor_.max_particles; ++i) {
        if (!finite(particles[i]))
            continue;
        particles_.push_back(particles[i]);
        particles_.back().density = descriptor_.rest_density;
        owners_.push_back(nullptr);
        ++added;
    }
    return added;
}

// The fluid owns the emitter. The pointer stays valid while other emitters come and go, since the
// list holds pointers, not the emitters themselves.
FluidEmitter* Fluid::create_emitter(const FluidEmitterDescriptor& descriptor)
{
    auto emitter = std::make_unique<FluidEmitter>();
    emitter->descriptor_ = descriptor;
    emitters_.push_back(std::move(emitter));
    return emitters_.back().get();
}

void Fluid::release_emitter(FluidEmitter* emitter)
{
    const auto it =
        std::find_if(emitters_.begin(), emitters_.end(),
                     [emitter](const std::unique_ptr<FluidEmitter>& e) { return e.get() == emitter; });
    if (it == emitters_.end())
        return;
    // The emitter's particles live on without an owner. This must precede the erase, or remove()
    // would later reach through a dangling pointer.
    std::replace(owners_.begin(), owners_.end(), emitter, static_cast<FluidEmitter*>(nullptr));
    emitters_.erase(it);
}

// Only remembers the addresses; write() uses them later, so both must stay valid until they are
// replaced.
void Fluid::set_write_data(FluidParticleRecord* buffer, std::uint32_t capacity, std::uint32_t* count)
{
    write_buffer_ = buffer;
    write_capacity_ = buffer != nullptr ? capacity : 0;
    write_count_ = count;
}

void Fluid::write() const
{
    // Particles beyond the buffer's capacity are left out, and the count tells how many were
    // copied, not how many exist.
    const std::uint32_t n = std::min(particle_count(), write_capacity_);
    if (write_buffer_ != nullptr)
        std::copy(particles_.begin(), particles_.begin() + n, write_buffer_);
    if (write_count_ != nullptr)
        *write_count_ = write_buffer_ != nullptr ? n : 0;
}

float Fluid::random_unit()
{
    // xorshift32: a private generator, the same sequence on every run.
    random_state_ ^= random_state_ << 13;
    random_state_ ^= random_state_ >> 17;
    random_state_ ^= random_state_ << 5;
    // The top 24 bits fit a float exactly, so the result lies in [0, 1) and never rounds up to 1.
    // The state must not be 0, which the shifts would map to 0 forever.
    return static_cast<float>(random_state_ >> 8) * (1.0f / 16777216.0f);
}

// Fills the gap with the last particle, so removal is cheap but order is not kept, and a caller
// walking the list must look at the same index again. The owner's live count drops before its
// entry is overwritten.
void Fluid::remove(std::size_t index)
{
    FluidEmitter* owner = owners_[index];
    if (owner != nullptr && owner->live_ > 0)
        --owner->live_;
    particles_[index] = particles_.back();
    particles_.pop_back();
    owners_[index] = owners_.back();
    owners_.pop_back();
}

// Each emitter carries the fraction of a particle it still owes. At 100 per second and h = 1/60 it
// gains 1.67 a step: it emits 1 and keeps 0.67, then emits 2 and keeps 0.33, then 2 again, making
// 5 in three steps.
void Fluid::emit(float h)
{
    const float spacing = descriptor_.rest_spacing;
    for (const std::unique_ptr<FluidEmitter>& e : emitters_) {
        const FluidEmitterDescriptor& d = e->descriptor_;
        float rate = d.rate;
        if (d.type == FLUID_EMITTER_CONSTANT_PRESSURE) {
            // Keeps the opening filled at rest spacing at the emitter's speed.
            const float area = d.shape == FLUID_EMITTER_SHAPE_ELLIPSE ? kPi * d.dimension_x * d.dimension_y
                                                                      : 4.0f * d.dimension_x * d.dimension_y;
            // Particles per second is the volume swept per second over the volume of one particle.
            // With spacing 0.02, area 0.01 and velocity 1 that is 0.01 / 0.000008 = 1250. An
            // opening smaller than one spacing squared counts as that size, giving one particle
            // per spacing travelled.
            rate = std::max(area, spacing * spacing) * d.velocity / (spacing * spacing * spacing);
        }
        if (!(rate > 0.0f) || !std::isfinite(rate))
            continue;
        // The cap bounds the loop below, even when the rate is huge.
        e->owed_ = std::min(e->owed_ + rate * h, static_cast<float>(kFluidParticleLimit));
        while (e->owed_ >= 1.0f) {
            e->owed_ -= 1.0f;
            if (e->live_ >= d.max_particles || particles_.size() >= descriptor_.max_particles) {
                // The debt is dropped when the emitter or the fluid is full, so no burst follows
                // once room appears.
                e->owed_ = 0.0f;
                break;
            }
            float u = 2.0f * random_unit() - 1.0f;
            float v = 2.0f * random_unit() - 1.0f;
            if (d.shape == FLUID_EMITTER_SHAPE_ELLIPSE && u * u + v * v > 1.0f) {
                // Samples in the square's corners are pulled to the rim: (0.8, 0.9) has length
                // 1.204 and becomes (0.664, 0.747). Nothing is drawn again, so every particle uses
                // the same number of random values.
                const float l = std::sqrt(u * u + v * v);
                u /= l;
                v /= l;
            }
            const Vec3 local{u * d.dimension_x + (2.0f * random_unit() - 1.0f) * d.random_position.x,
                             v * d.dimension_y + (2.0f * random_unit() - 1.0f) * d.random_position.y,
                             (2.0f * random_unit() - 1.0f) * d.random_position.z};
            // The direction leans from the emitter's local z axis by at most random_angle, then
            // turns freely about it; it has unit length, so the speed is exactly d.velocity.
            const float tilt = random_unit() * d.random_angle;
            const float turn = random_unit() * 2.0f * kPi;
            const Vec3 direction{std::sin(tilt) * std::cos(turn), std::sin(tilt) * std::sin(turn),
                                 std::cos(tilt)};
            FluidParticleRecord p;
            p.position = d.pose.apply(local);
            p.velocity = d.pose.rotate(direction) * d.velocity;
            p.life = d.particle_lifetime;
            p.density = descriptor_.rest_density;
            if (!finite(p))
                continue;
            particles_.push_back(p);
            owners_.push_back(e.get());
            ++e->live_;
        }
    }
}

// Works in two passes, because the force on a particle needs the finished densities of its
// neighbours. Only positions and velocities from before the move are read, so the result does not
// depend on which particle is moved first.
void Fluid::compute_sph_accelerations(std::vector<Vec3>& out, float h)
{
    const std::size_t n = particles_.size();
    const float spacing = descriptor_.rest_spacing;
    // On a cubic grid at rest spacing this reaches the six nearest neighbours (1.0 spacing) but
    // not the diagonal ones (1.41).
    const float radius = 1.2f * spacing;
    const float r2 = radius * radius;
    const float mass = descriptor_.rest_density * spacing * spacing * spacing;
    const float poly6 = 315.0f / (64.0f * kPi * std::pow(radius, 9.0f));
    const float spiky = -45.0f / (kPi * std::pow(radius, 6.0f));
    const float laplacian = 45.0f / (kPi * std::pow(radius, 6.0f));
    const float inverse_cell = 1.0f / radius;
    // Pressure reaches the speed limit in no less than two substeps.
    const float max_pressure_acceleration = 1.5f * spacing / (h * h);
    // With viscosity 20 and h = 1/60 the blend is 0.33; from viscosity 30 upwards it stays at 0.5.
    const float viscosity_blend = std::clamp(descriptor_.viscosity * h, 0.0f, 0.5f);

    // Particles sorted by cell.
    keys_.resize(n);
    order_.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
        const Vec3& p = particles_[i].position;
        keys_[i] = fluid_cell_key(fluid_cell(p.x, inverse_cell), fluid_cell(p.y, inverse_cell),
                                  fluid_cell(p.z, inverse_cell));
        order_[i] = static_cast<std::uint32_t>(i);
    }
    // The index breaks ties, so particles of one cell have a fixed order and the floating-point
    // sums below come out the same on every run.
    std::sort(order_.begin(), order_.end(), [this](std::uint32_t a, std::uint32_t b) {
        return keys_[a] < keys_[b] || (keys_[a] == keys_[b] && a < b);
    });
    std::vector<std::uint64_t> sorted(n);
    for (std::size_t i = 0; i < n; ++i)
        sorted[i] = keys_[order_[i]];
    // Cells are one radius wide, so the 27 cells around a particle hold everything within reach.
    // The particle itself is visited too, at distance 0: the density pass needs that, the force
    // pass skips it.
    auto for_neighbours = [&](std::size_t i, auto&& visit) {
        const Vec3& p = particles_[i].position;
        const std::int64_t cx = fluid_cell(p.x, inverse_cell), cy = fluid_cell(p.y, inverse_cell),
                           cz = fluid_cell(p.z, inverse_cell);
        for (std::int64_t dx = -1; dx <= 1; ++dx)
            for (std::int64_t dy = -1; dy <= 1; ++dy)
                for (std::int64_t dz = -1; dz <= 1; ++dz) {
                    const std::uint64_t key = fluid_cell_key(cx + dx, cy + dy, cz + dz);
                    auto range = std::equal_range(sorted.begin(), sorted.end(), key);
                    for (auto it = range.first; it != range.second; ++it) {
                        const std::uint32_t j = order_[static_cast<std::size_t>(it - sorted.begin())];
                        const Vec3 d = p - particles_[j].position;
                        const float l2 = dot(d, d);
                        if (l2 < r2)
                            visit(j, d, l2);
                    }
                }
    };
    for (std::size_t i = 0; i < n; ++i) {
        float density = 0.0f;
        for_neighbours(i, [&](std::uint32_t, const Vec3&, float l2) {
            const float w = r2 - l2;
            density += mass * poly6 * w * w * w;
        });
        // A lone particle's own share already gives about 0.91 of the rest density; the floor
        // keeps the later divisions away from zero.
        particles_[i].density = std::max(density, 1e-6f);
    }
    out.assign(n, Vec3{});
    for (std::size_t i = 0; i < n; ++i) {
        const FluidParticleRecord& a = particles_[i];
        // Below rest density the pressure is 0, not negative, so sparse particles are never drawn
        // together.
        const float pa = std::max(0.0f, descriptor_.stiffness * (a.density - descriptor_.rest_density));
        Vec3 force;
        Vec3 neighbour_velocity;
        float weights = 0.0f;
        for_neighbours(i, [&](std::uint32_t j, const Vec3& d, float l2) {
            if (j == i)
                return;
            const FluidParticleRecord& b = particles_[j];
            const float l = std::sqrt(l2);
            const float q = radius - l;
            // Particles at the same point have no direction to push along, so they skip the
            // pressure but still share viscosity.
            if (l > 1e-9f) {
                const float pb =
                    std::max(0.0f, descriptor_.stiffness * (b.density - descriptor_.rest_density));
                force = force - d * (mass * (pa + pb) / (2.0f * b.density) * spiky * q * q / l);
            }
            // The viscosity kernel's Laplacian is linear in q: the weights.
            const float w = laplacian * q * mass / b.density;
            neighbour_velocity = neighbour_velocity + b.velocity * w;
            weights += w;
        });
        Vec3 acceleration = force * (1.0f / a.density);
        // Only the pressure part is capped; viscosity is added afterwards and has its own bound.
        const float length = std::sqrt(dot(acceleration, acceleration));
        if (length > max_pressure_acceleration)
            acceleration = acceleration * (max_pressure_acceleration / length);
        // Viscosity pulls the velocity towards the neighbours' (weighted)
        // mean, at most halfway in one substep, which keeps it stable.
        if (weights > 0.0f) {
            // Dividing the blend by h cancels the multiplication by h in step(), so the velocity
            // moves by exactly that fraction of the difference.
            const Vec3 mean = neighbour_velocity * (1.0f / weights);
            acceleration = acceleration + (mean - a.velocity) * (viscosity_blend / h);
        }
        out[i] = finite(acceleration) ? acceleration : Vec3{};
    }
}

// Answers where the particle ends and changes only its velocity; the position stays at the start
// of the path, which every pass measures from, and step() stores the result.
Vec3 Fluid::collide_path(FluidParticleRecord& p, Vec3 next, const FluidCollider& collide) const
{
    const float collision_distance = 0.1f * descriptor_.rest_spacing;
    // A corrected end is cast again, so that a particle never ends beyond
    // a surface; after three corrections it stays where it was.
    for (int pass = 0; pass < 3; ++pass) {
        const Vec3 move = next - p.position;
        const float moved = std::sqrt(dot(move, move));
        if (!(moved > 1e-9f))
            return next;
        // The cast starts half a spacing behind the particle, so that one
        // the last correction left just inside a surface still finds it.
        const Vec3 back = move * (0.5f * descriptor_.rest_spacing / moved);
        FluidHit hit;
        // Only a surface the path goes into counts (a cast starting inside
        // a shape may answer one facing along the path).
        if (!collide(p.position - back, next, hit) || !finite(hit.point) || !finite(hit.normal) ||
            dot(hit.normal, move) >= 0.0f)
            return next;
        // The end is set a tenth of a spacing off the surface, then checked by the next pass,
        // since it may lie beyond another surface.
        next = hit.point + hit.normal * collision_distance;
        const Vec3 relative = p.velocity - hit.surface_velocity;
        const float into = dot(relative, hit.normal);
        // Bounces only when moving into the surface, so a second hit on the same one does not
        // reflect again. Velocity (1, 0, -2) on a resting floor with normal (0, 0, 1), restitution
        // 0.5 and adhesion 0.1 becomes (0.9, 0, 1).
        if (into < 0.0f) {
            const Vec3 normal_part = hit.normal * into;
            const Vec3 tangent = relative - normal_part;
            const float restitution =
                hit.is_static ? descriptor_.static_restitution : descriptor_.dynamic_restitution;
            const float adhesion = hit.is_static ? descriptor_.static_adhesion : descriptor_.dynamic_adhesion;
            p.velocity = hit.surface_velocity + normal_part * -restitution + tangent * (1.0f - adhesion);
        }
    }
    return p.position;
}

void Fluid::step(float h, const Vec3& gravity, const FluidCollider& collide)
{
    if (!(h > 0.0f) || !std::isfinite(h))
        return;
    // Emitting comes first so that the accelerations, computed next, have an entry for every
    // particle the loop below moves.
    emit(h);
    const Vec3 base = (finite(gravity) ? gravity : Vec3{}) + descriptor_.external_acceleration;
    if (descriptor_.method == FLUID_METHOD_SPH)
        compute_sph_accelerations(accelerations_, h);
    // Strong damping stops a particle instead of reversing it: damping 120 at h = 1/60 would give
    // -1 and is held at 0.
    const float keep = std::max(0.0f, 1.0f - descriptor_.damping * h);
    // The longest path in one step; with spacing 0.02 and h = 1/60 it is 0.06, a speed of 3.6.
    const float limit = 3.0f * descriptor_.rest_spacing;
    for (std::size_t i = 0; i < particles_.size(); ++i) {
        FluidParticleRecord& p = particles_[i];
        Vec3 a = base;
        if (descriptor_.method == FLUID_METHOD_SPH)
            a = a + accelerations_[i];
        // The velocity is updated before the position, which then moves with the new value.
        p.velocity = (p.velocity + a * h) * keep;
        const float speed = std::sqrt(dot(p.velocity, p.velocity));
        if (speed * h > limit)
            p.velocity = p.velocity * (limit / (speed * h));
        Vec3 next = p.position + p.velocity * h;
        if (collide)
            next = collide_path(p, next, collide);
        p.position = next;
    }
    // The index advances only when nothing was removed, because remove() puts the last particle in
    // this place and it must age too. A life of 0 or less on entry means the particle never
    // expires; with h = 0.02 a life of 0.05 ends in the third step.
    for (std::size_t i = 0; i < particles_.size();) {
        FluidParticleRecord& p = particles_[i];
        if (p.life > 0.0f) {
            p.life -= h;
            if (p.life <= 0.0f) {
                remove(i);
                continue;
            }
        }
        ++i;
    }
}

} // namespace plat::effects
