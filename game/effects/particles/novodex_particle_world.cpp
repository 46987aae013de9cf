#include "effects/particles/novodex_particle_world.h"

#include "physics/novodex_scenes.h"
#include "utility/xml_node.h"

#include <algorithm>
#include <cmath>
#include <string>

namespace tvx {

namespace {

void particle_world_float(const XMLNode& e, const char* key, float& out)
{
    float v = out;
    if (e.read_float_parameter(v, XMLKey(key)) && std::isfinite(v))
        out = v;
}

void particle_world_count(const XMLNode& e, const char* key, std::int32_t& out)
{
    std::int32_t v = out;
    if (e.read_int_parameter(v, XMLKey(key)))
        out = std::clamp(v, 0, 100000);
}

void particle_world_bool(const XMLNode& e, const char* key, bool& out)
{
    std::string text;
    if (e.read_string_parameter(text, XMLKey(key)))
        out = text == "true";
}

} // namespace

void NovodexParticleParameters::load(const XMLNode& e)
{
    particle_world_float(e, "restitution", restitution);
    particle_world_float(e, "static_friction", static_friction);
    particle_world_float(e, "dynamic_friction", dynamic_friction);
    particle_world_float(e, "radius", radius);
    particle_world_bool(e, "internal_collision", internal_collision);
    std::string word;
    if (e.read_string_parameter(word, XMLKey("shape"))) {
        static const char* const words[] = {"box", "sphere", "capsule", "havok", "edgy_box"};
        for (std::int32_t i = 0; i < 5; ++i)
            if (word == words[i])
                shape = i;
    }
    Vector3 d = dimensions;
    if (e.read_vector3_parameter(d, XMLKey("dimensions")) && std::isfinite(d.x + d.y + d.z))
        dimensions = d;
    particle_world_count(e, "max_particles", max_particles);
    particle_world_float(e, "fade_out_time", fade_out_time);
    particle_world_float(e, "angular_damping", angular_damping);
    particle_world_float(e, "linear_damping", linear_damping);
    particle_world_float(e, "mass", mass);
    particle_world_bool(e, "kill_sleeping", kill_sleeping);
    particle_world_count(e, "max_start_per_frame", max_start_per_frame);
}

NovodexParticleWorld::NovodexParticleWorld(const NovodexParticleParameters& parameters, bool hardware,
                                           bool align, std::function<float()> now)
    : parameters_(parameters), align_(align), now_(std::move(now))
{
    if (!NovodexInterface::exists())
        return;
    NovodexInterface& n = *NovodexInterface::instance();
    scene_ = hardware && n.has_hardware() ? n.hardware_fx_scene() : n.software_fx_scene();
    if (scene_ == nullptr)
        return;
    kit_scene_ = scene_->scene();
    group_ = parameters_.internal_collision ? 30 : 31;
}

NovodexParticleWorld::~NovodexParticleWorld()
{
    if (!has_scene())
        return;
    scene_->fetch_results();
    for (Record& r : live_)
        scene_->release_actor(r.actor);
    NovodexInterface::instance()->release_scene(scene_);
}

bool NovodexParticleWorld::has_scene() const
{
    return scene_ != nullptr && NovodexInterface::exists() &&
           NovodexInterface::instance()->holds_scene(scene_, kit_scene_);
}

void NovodexParticleWorld::add_particle(Particle& p)
{
    const float now = now_ ? now_() : 0.0f;
    Record r;
    r.particle = &p;
    r.start = now + p.birth;
    r.end = now + p.death;
    // In start order (a stable insertion keeps equal starts in spawn order).
    auto at = std::upper_bound(queue_.begin(), queue_.end(), r.start,
                               [](float start, const Record& q) { return start < q.start; });
    queue_.insert(at, r);
}

void NovodexParticleWorld::remove_particles(const ParticleSet& set)
{
    auto in_set = [&set](const Record& r) {
        return set.particles != nullptr && r.particle >= set.particles &&
               r.particle < set.particles + set.count;
    };
    queue_.erase(std::remove_if(queue_.begin(), queue_.end(), in_set), queue_.end());
    for (auto it = live_.begin(); it != live_.end();) {
        if (in_set(*it)) {
            release(*it);
            it = live_.erase(it);
        } else {
            ++it;
        }
    }
}

void NovodexParticleWorld::end(Record& r, float fade, float now)
{
    if (fade == 0.0f) {
        r.end = 0.0f;
        r.particle->death = 0.0f;
        return;
    }
    const float t = now + fade;
    if (t <= r.end) {
        const float d = t - r.end;
        r.end += d;
        r.start += d;
        r.particle->birth += d;
        r.particle->death += d;
    }
}

void NovodexParticleWorld::release(Record& r)
{
    if (r.actor != nullptr && has_scene())
        scene_->release_actor(r.actor);
    r.actor = nullptr;
}

void NovodexParticleWorld::start(Record r)
{
    const float now = now_ ? now_() : 0.0f;
    if (live_.size() > 2 * static_cast<std::size_t>(parameters_.max_particles)) {
        end(r, parameters_.fade_out_time, now);
        return;
    }
    const float radius = std::max(parameters_.radius, 0.01f) * kNovodexScale;
    plat::effects::ShapeDescriptor shape(plat::effects::SHAPE_DESC_SPHERE);
    shape.radius = radius;
    const Vector3& dims = parameters_.dimensions;
    const bool sized = dims.length_squared() > 0.0f;
    if (parameters_.shape == 0) {
        shape.type = plat::effects::SHAPE_DESC_BOX;
        shape.half_extents = sized ? plat::effects::Vec3{dims.x * 0.005f, dims.y * 0.005f, dims.z * 0.005f}
                                   : plat::effects::Vec3{radius, radius, radius};
    } else if (parameters_.shape == 2) {
        shape.type = plat::effects::SHAPE_DESC_CAPSULE;
        shape.radius = sized ? std::max(dims.x, 0.01f) * kNovodexScale : radius;
        shape.height = sized ? std::max(dims.y, 0.0f) * kNovodexScale : 2.0f * radius;
    }
    shape.group = group_;
    plat::effects::BodyDescriptor body;
    body.mass = parameters_.mass > 0.0f ? parameters_.mass : 1.0f;
    body.solver_iterations = 1;
    plat::effects::ActorDescriptor actor;
    actor.shapes = {&shape};
    actor.body = &body;
    actor.global_pose.translation = engine_to_novodex(r.particle->world_position);
    r.actor = scene_->create_actor(actor);
    if (r.actor == nullptr) {
        end(r, parameters_.fade_out_time, now);
        return;
    }
    r.actor->set_group(group_);
    r.actor->set_damping(parameters_.linear_damping, parameters_.angular_damping);
    r.actor->set_linear_velocity(engine_to_novodex(r.particle->velocity));
    r.fresh = true;
    live_.push_front(r);
}

void NovodexParticleWorld::read_back(Record& r)
{
    Particle& p = *r.particle;
    const plat::effects::Transform pose = r.actor->global_pose();
    p.world_position = novodex_to_engine(pose.translation);
    p.velocity = novodex_to_engine(r.actor->linear_velocity());
    if (align_)
        p.normal = p.velocity.normalized();
    r.fresh = false;
}

void NovodexParticleWorld::update()
{
    if (!has_scene())
        return;
    scene_->fetch_results();
    const float now = now_ ? now_() : 0.0f;
    if (NovodexInterface::instance()->restart_pending()) {
        for (Record& r : live_)
            release(r);
        live_.clear();
        return;
    }
    while (live_.size() > static_cast<std::size_t>(parameters_.max_particles)) {
        Record& oldest = live_.back();
        end(oldest, parameters_.fade_out_time, now);
        release(oldest);
        live_.pop_back();
    }
    std::int32_t started = 0;
    while (!queue_.empty() && queue_.front().start < now && started < parameters_.max_start_per_frame) {
        Record r = queue_.front();
        queue_.pop_front();
        start(r);
        ++started;
    }
    for (std::size_t i = 0; i < live_.size();) {
        Record& r = live_[i];
        if (!r.fresh && now > r.end) {
            std::swap(live_[i], live_.back());
            release(live_.back());
            live_.pop_back();
            continue;
        }
        if (!r.fresh && parameters_.kill_sleeping && r.actor->sleeping())
            end(r, parameters_.fade_out_time, now);
        read_back(r);
        ++i;
    }
}

} // namespace tvx
