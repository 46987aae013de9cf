/*
 * Runs one fluid inside a mirror scene of the effects physics. The constructor takes the scene and
 * creates the fluid, mirror_around gives it bodies to collide with, add_emitter feeds it particles
 * and emitters, and update hands it the buffer that particle_count and particles read. Methods
 * that change the scene or the fluid first wait for a running step to end. The scene can go away
 * before this object does, so has_fluid or scene_alive is asked before the stored pointers are
 * used.
 */
#include "effects/particles/novodex_fluid_world.h"

#include "effects/particles/mirror_bodies.h"
#include "physics/body_finder.h"
#include "physics/body_queries.h"
#include "physics/body_template.h"
#include "physics/novodex_scenes.h"
#include "physics/physic.h"
#include "physics_effects/physic_effect_body_measures.h"
#include "platform/physics/dynamics_world.h"
#include "utility/random_vector.h"

#include <algorithm>
#include <cmath>

namespace tvx {

namespace {

// particles() casts the buffer instead of copying it. This checks the size only, so the order of
// the fields has to be kept equal by hand.
static_assert(sizeof(FluidParticle) == sizeof(plat::effects::FluidParticleRecord),
              "the fluid's records are read as fluid particles");

bool fluid_finite(const Vector3& v)
{
    return std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z);
}

plat::effects::Vec3 novodex_vec(const Vector3& v)
{
    return {v.x * kNovodexScale, v.y * kNovodexScale, v.z * kNovodexScale};
}

bool fluid_nonzero(const Vector3& v)
{
    return v.x != 0.0f || v.y != 0.0f || v.z != 0.0f;
}

} // namespace

NovodexFluidWorld::NovodexFluidWorld(std::function<NovodexInterface*()> scenes, FluidDescription description)
    : scenes_(std::move(scenes)), description_(std::move(description))
{
    // The parameter of the same name hides the method and has already been moved from, hence the
    // explicit this. Each early return below leaves fluid_ null, which makes has_fluid false and
    // the other calls do nothing.
    NovodexInterface* interface = this->scenes();
    if (interface == nullptr)
        return;
    NovodexInterface& n = *interface;
    scene_ =
        description_.hardware && n.has_hardware() ? n.hardware_mirror_scene() : n.software_mirror_scene();
    if (scene_ == nullptr || scene_->scene() == nullptr)
        return;
    // Kept beside scene_ because scene_alive asks the interface about both pointers together.
    kit_scene_ = scene_->scene();
    finish_step();
    kit_scene_->set_gravity(novodex_vec(description_.gravity));
    fluid_ = kit_scene_->create_fluid(description_.fluid);
}

NovodexFluidWorld::~NovodexFluidWorld()
{
    // Once the scene is gone, the fluid and emitter pointers must not be touched, so nothing is
    // released.
    if (!scene_alive())
        return;
    finish_step();
    if (fluid_ != nullptr) {
        // Emitters go before their fluid, and the fluid before the scene that made it.
        for (plat::effects::FluidEmitter* e : emitters_)
            fluid_->release_emitter(e);
        kit_scene_->release_fluid(fluid_);
    }
    scenes()->release_scene(scene_);
}

NovodexInterface* NovodexFluidWorld::scenes() const
{
    return scenes_ ? scenes_() : nullptr;
}

bool NovodexFluidWorld::scene_alive() const
{
    NovodexInterface* interface = scenes();
    // Only the interface is asked here; scene_ itself is not dereferenced, since it may point to a
    // scene that no longer exists.
    return scene_ != nullptr && interface != nullptr && interface->holds_scene(scene_, kit_scene_);
}

void NovodexFluidWorld::finish_step() const
{
    if (scene_ != nullptr && scene_->running())
        scene_->fetch_results();
}

void NovodexFluidWorld::update()
{
    if (!has_fluid())
        return;
    const std::uint32_t capacity = this->capacity();
    // With a limit of 1000 particles the capacity goes 0, 50, 150, 350, 750, 1050. The step from
    // 50 to 150 comes when 41 records are used, as 40 is not yet above 80 percent.
    if (capacity > 0 && count_ <= 0.8f * static_cast<float>(capacity))
        return;
    const std::uint32_t most = description_.fluid.max_particles + 50;
    const std::uint32_t grown = std::min(capacity * 2 + 50, most);
    if (grown <= capacity)
        return;
    // The resize can move the storage the fluid writes to, so no step may be running until the new
    // address is handed over below.
    finish_step();
    if (capacity == 0)
        count_ = 0;
    buffer_.resize(grown);
    fluid_->set_write_data(buffer_.data(), grown, &count_);
}

void NovodexFluidWorld::mirror_around(const Vector3& position, SphereCaster* caster)
{
    if (!has_fluid() || caster == nullptr || !fluid_finite(position))
        return;
    finish_step();
    // Both limits have to be set before the search, because the collector mirrors bodies while the
    // search runs.
    scene_->primitive_bake_limit = description_.max_mesh_vertices_soft;
    scene_->mesh_bake_limit = description_.max_mesh_vertices_hard;
    BodyFinder query;
    query.set_sphere(position, std::max(description_.mirror_radius, 0.0f), BodyFinder::broad_sphere);
    query.slot_mask = description_.slot_mask;
    query.caster = caster;
    SampleFluidCollector collector(*scene_, description_.dynamic, description_.collide_as_ray,
                                   description_.min_area);
    find_mirror_bodies(query, collector);
    // Comes last, since it bakes the triangles that the search has just collected.
    scene_->add_effect();
}

void SampleFluidCollector::take(Body* const& body)
{
    if (body == nullptr)
        return;
    const BodyTemplate& t = body->body_template();
    if (t.has(body_flags::novodex_disabled))
        return;
    if (collide_as_ray_) {
        // Rays pass or ignore it: neither does the fluid meet it.
        if (body->ray_response() != 0)
            return;
    } else if (t.has(body_flags::no_collision) && !t.has(body_flags::novodex_exclusive)) {
        return;
    }
    // A body without a shape counts as area 0, so it is dropped whenever min_area_ is above 0; an
    // area equal to the limit passes.
    if (fluid_body_area(*body) < min_area_)
        return;
    const bool moving = dynamic_ && !body->fixed();
    scene_.mirror_collidable(*body, moving ? mirror_modes::moving : mirror_modes::static_mirror);
}

float fluid_body_area(const Body& body)
{
    const plat::physics::RigidBody* rigid = body.rigid_body();
    if (rigid == nullptr || rigid->shape() == nullptr)
        return 0.0f;
    return physics_effects::shape_area(*rigid->shape());
}

void NovodexFluidWorld::add_emitter(const Matrix4& frame)
{
    if (!has_fluid())
        return;
    finish_step();
    std::vector<plat::effects::FluidParticleRecord> added;
    for (const FluidParticleGroup& g : description_.groups) {
        // The limit counts the particles of this call over all groups: with a limit of 100, groups
        // of 80 and 60 give 80 and 20.
        for (std::int32_t i = 0; i < g.num && added.size() < description_.fluid.max_particles; ++i) {
            Vector3 p = g.position;
            if (fluid_nonzero(g.random_position)) {
                const Vector3 r = random_signed_vector3();
                p = p +
                    Vector3{r.x * g.random_position.x, r.y * g.random_position.y, r.z * g.random_position.z};
            }
            Vector3 v = g.velocity;
            if (fluid_nonzero(g.random_velocity)) {
                const Vector3 r = random_signed_vector3();
                v = v +
                    Vector3{r.x * g.random_velocity.x, r.y * g.random_velocity.y, r.z * g.random_velocity.z};
            }
            plat::effects::FluidParticleRecord r;
            // The position takes the whole frame, the velocity only its directions, so moving the
            // spawn point does not change the speed.
            r.position = novodex_vec(frame.transform_point(p));
            r.velocity = novodex_vec(frame.transform_direction(v));
            r.life = description_.particle_life_time;
            added.push_back(r);
        }
    }
    if (!added.empty())
        fluid_->add_particles(added.data(), static_cast<std::uint32_t>(added.size()));
    for (const FluidEmitterRecord& record : description_.emitters) {
        plat::effects::FluidEmitterDescriptor e = record.emitter;
        Matrix4 at = frame;
        // The emitter keeps the frame's rotation; its own offset is carried through the frame to
        // give the translation.
        at.set_translation(frame.transform_point(record.position));
        e.pose = engine_to_novodex_pose(at);
        e.particle_lifetime = description_.particle_life_time;
        while (emitters_.size() >= max_emitters) {
            fluid_->release_emitter(emitters_.front());
            emitters_.pop_front();
        }
        // A refused emitter is not listed.
        if (plat::effects::FluidEmitter* emitter = fluid_->create_emitter(e))
            emitters_.push_back(emitter);
    }
}

std::size_t NovodexFluidWorld::particle_count() const
{
    // The count is capped by the buffer so that a reader does not run past its end.
    return has_fluid() ? std::min<std::size_t>(count_, buffer_.size()) : 0;
}

const FluidParticle* NovodexFluidWorld::particles() const
{
    // Null until the first update has sized the buffer. Readers take their bound from
    // particle_count.
    return buffer_.empty() ? nullptr : reinterpret_cast<const FluidParticle*>(buffer_.data());
}

std::unique_ptr<FluidWorld> make_novodex_fluid_world(std::function<NovodexInterface*()> scenes,
                                                     const FluidDescription& description,
                                                     const Vector3& around, SphereCaster* caster)
{
    if (!scenes || scenes() == nullptr)
        return nullptr;
    auto world = std::make_unique<NovodexFluidWorld>(std::move(scenes), description);
    // Dropping the world here also gives back a scene it had already taken, through its
    // destructor.
    if (!world->has_fluid())
        return nullptr;
    world->mirror_around(around, caster);
    return world;
}

} // namespace tvx
