/*
 * Scatters effects over a model's triangles, splitting the work between deciding when and deciding
 * where. The constructor copies the mesh once; afterwards update turns elapsed time or travelled
 * distance into a list of ages, each telling how many seconds ago a spawn was due. render then
 * culls per view port and hands each age to spawn, which picks a random point and plays the
 * effect. update has to run before the frame's render calls, because they all read the one list it
 * refills. Spawned effects share their view's owner flags, so hiding or killing them is a matter
 * of setting a flag.
 */
#include "effects/effect_surface.h"

#include "effects/effect_manager.h"
#include "platform/system/crt_random.h"
#include "render/device/render_device.h"
#include "render/geometry_accessor.h"
#include "render/model.h"
#include "render/occluder_set.h"
#include "render/view_port.h"
#include "scene/camera.h"
#include "script/libraries/timer.h"
#include "script/member_factory.h"
#include "utility/xml_node.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace tvx {

namespace {

Object3D* surface_object_of(const script::ScriptValue& value)
{
    if (value.is_void())
        return nullptr;
    return static_cast<Object3D*>(value.type()->cast_to_class_id(value.payload(), Object3D::script_class_id));
}

float random_fraction()
{
    // A draw of 32767 gives exactly 1.0, so the upper end is included; spawn's folding of a and b
    // copes with that.
    return static_cast<float>(plat::crt_rand()) / 32767.0f;
}

// Copies channel `channel` of the accessor (12-byte elements at least);
// false when it is missing.
bool copy_channel(const GeometryAccessor& accessor, std::uint32_t channel, std::vector<Vector3>& out)
{
    const ChannelRecord record = accessor.channels().find_channel(channel);
    // The loop below reads 12 bytes from every element, so a smaller element type would be read
    // past its end. Larger elements are accepted and only their first 12 bytes are used. On
    // failure out is left untouched.
    if (!record.present || record.base == nullptr || element_size(record.type) < 12)
        return false;
    out.resize(record.count);
    for (std::uint32_t v = 0; v < record.count; ++v)
        std::memcpy(&out[v], record.element(v), 12);
    return true;
}

} // namespace

bool is_volume_visible(const BoundingVolume& volume, const Matrix4& transform, const Plane* planes,
                       const ::OccluderSet* occluders)
{
    // The sphere sits at the transform's translation with the radius as given; only the box
    // corners go through the full transform.
    const Vector3 centre = transform.translation();
    const bool has_box = (volume.flags & BoundingVolume::box_valid) != 0;
    Vector3 corners[8];
    bool corners_made = false;
    const auto make_corners = [&]() {
        if (corners_made)
            return;
        corners_made = true;
        // The bits of c choose min or max per axis: c = 5 (binary 101) gives max.x, min.y, max.z.
        for (int c = 0; c < 8; ++c)
            corners[c] = transform.transform_point({(c & 1) ? volume.max.x : volume.min.x,
                                                    (c & 2) ? volume.max.y : volume.min.y,
                                                    (c & 4) ? volume.max.z : volume.min.z});
    };
    bool crossing = false;
    for (int i = 0; i < 6; ++i) {
        // Signed distance of the centre plus the radius. With radius 5, a centre 2 behind the
        // plane gives 3: not below 0, so not outside, but below 5, so the box must decide. A
        // centre 2 in front gives 7 and needs no box test.
        const float d = (centre - planes[i].point).dot(planes[i].normal) + volume.radius;
        if (d < 0.0f)
            return false;
        if (d < volume.radius)
            crossing = true;
    }
    if (crossing && has_box) {
        make_corners();
        for (int i = 0; i < 6; ++i) {
            int behind = 0;
            for (const Vector3& corner : corners)
                behind += (corner - planes[i].point).dot(planes[i].normal) <= 0.0f ? 1 : 0;
            // All eight corners must be behind the same plane. A box that is outside only by a
            // combination of planes still counts as visible, which costs drawing but hides nothing
            // wrongly.
            if (behind == 8)
                return false;
        }
    }
    if (occluders == nullptr || occluders->volumes.empty())
        return true;
    const std::size_t count = std::min<std::size_t>(6, occluders->volumes.size());
    const int inside = occluders->classify(centre, volume.radius, count);
    if (inside == 0)
        return false;
    if (inside == 2 || !has_box)
        return true;
    // Partly inside: hidden when every corner of the box lies within one
    // volume.
    make_corners();
    for (std::size_t v = 0; v < count; ++v) {
        // An empty plane list would leave all_inside true and hide everything, hence the skip.
        const std::vector<OccluderPlane>& planes_of = occluders->volumes[v];
        if (planes_of.empty())
            continue;
        bool all_inside = true;
        for (const Vector3& corner : corners) {
            for (const OccluderPlane& plane : planes_of) {
                // These planes are stored as a normal and an offset rather than a point, and a
                // positive result means outside the volume. A corner exactly on a plane counts as
                // inside.
                if (plane.normal.dot(corner) - plane.d > 0.0f) {
                    all_inside = false;
                    break;
                }
            }
            if (!all_inside)
                break;
        }
        if (all_inside)
            return false;
    }
    return true;
}

EffectSurface::EffectSurface(Model& model, Object3D* culling_object, RenderDevice* device,
                             EffectManager& manager, Timer* timer)
    : manager_(&manager), model_(static_cast<script::LibraryHelper*>(&model)),
      culling_object_(static_cast<script::LibraryHelper*>(culling_object)), timer_(timer)
{
    // Registered before the early returns below, so that a surface without triangles also drops
    // its views when their view ports go.
    view_port_notice_ = manager.listen_for_view_ports([this](std::uint64_t serial) { forget_view(serial); });
    // Both start at the model's place, so that the first distance step and the first gap between
    // spawns are not measured from the world origin.
    last_spawn_position_ = last_path_position_ = model.world.translation();
    const RenderAtom* atom = model.atoms.empty() ? nullptr : &model.atoms.front();
    if (atom == nullptr || atom->geometry.empty() || atom->geometry.front() == nullptr ||
        atom->index_producer == nullptr) {
        problem_ = "the model has no geometry";
        return;
    }
    GeometryAccessor* accessor =
        device != nullptr ? device->shared_geometry_accessor(atom->geometry.front(), atom->index_producer)
                          : nullptr;
    if (accessor == nullptr) {
        problem_ = "the render device gives no vertex data";
        return;
    }
    if (!copy_channel(*accessor, vertex_channel::position, positions_)) {
        problem_ = "the model's geometry has no positions";
        return;
    }
    // A mesh without normals spawns along zero normals (plus the variation).
    if (!copy_channel(*accessor, vertex_channel::normal, normals_))
        normals_.assign(positions_.size(), Vector3{});
    const GeometryAccessor::IndexData data = accessor->index_data();
    // Leftover indices that make no whole triangle are dropped: 8 indices become 6. Without index
    // data the count is 0 and the assign takes an empty range.
    const std::uint32_t count = data.indices != nullptr ? data.count / 3 * 3 : 0;
    indices_.assign(data.indices, data.indices + count);
    for (std::uint16_t index : indices_) {
        // spawn indexes both arrays unchecked and relies on this test. Normals are tested
        // separately because their channel may hold fewer elements than the positions. The break
        // must follow the clear, which invalidates the loop's iterators.
        if (index >= positions_.size() || index >= normals_.size()) {
            problem_ = "an index of the model's mesh lies past its " + std::to_string(positions_.size()) +
                       " vertices";
            indices_.clear();
            break;
        }
    }
    if (problem_.empty() && indices_.empty())
        problem_ = "the model's mesh has no triangles";
}

Model* EffectSurface::model() const
{
    Object3D* object = surface_object_of(model_);
    // Resolved afresh on every call, so callers must handle null. The type test has to precede the
    // static_cast, which checks nothing itself.
    return object != nullptr && object->is_a(type_ids::model) ? static_cast<Model*>(object) : nullptr;
}

Timer* EffectSurface::timer() const
{
    if (timer_ != nullptr)
        return timer_;
    return manager_->game_timer ? manager_->game_timer() : nullptr;
}

void EffectSurface::apply_culling_radius(Model& model)
{
    if (culling_radius == -1.0f)
        return;
    // This overwrites the model's own volume. Setting culling_radius back to -1 later does not
    // restore the earlier radius.
    model.volume.radius = culling_radius;
    model.publish(2);
}

void EffectSurface::set_parameters(const EffectSurfaceParameters& values)
{
    // Every field as the set holds it: only a script's own rate and a read
    // into the surface itself are capped.
    EffectSurfaceParameters::operator=(values);
    sustain_armed_ = sustain_and_release;
    if (Model* m = model())
        apply_culling_radius(*m);
    show(active);
}

void EffectSurface::show(bool on)
{
    if (visible_ == on)
        return;
    // Stored before the listener runs, so a listener that asks visible() gets the new state.
    visible_ = on;
    if (visibility_listener)
        visibility_listener(on);
}

void EffectSurface::set_timer(Timer* timer)
{
    timer_ = timer;
    // Resolves the fallback too, so a null argument puts the views on the game timer when there is
    // one.
    Timer* parent = this->timer();
    for (auto& [serial, view] : views_) {
        // Existing child timers are moved to the new parent, not replaced, because spawn has
        // handed their addresses to play_effect.
        if (view.timer != nullptr)
            view.timer->set_parent(parent);
        else if (parent != nullptr)
            view.timer = std::make_unique<ChildTimer>(parent, true);
    }
}

ChildTimer* EffectSurface::view_timer(std::uint64_t view_port) const
{
    const auto found = views_.find(view_port);
    return found != views_.end() ? found->second.timer.get() : nullptr;
}

void EffectSurface::forget_view(std::uint64_t view_port)
{
    const auto found = views_.find(view_port);
    if (found == views_.end())
        return;
    // The effects played into the view port went with it; any still
    // running elsewhere on the view's flags stop now.
    found->second.flags->killed = true;
    views_.erase(found);
    // An empty value differs from every serial, so the next render with pause_on_cull sets all the
    // views' pauses again.
    if (last_view_port_ == view_port)
        last_view_port_.reset();
}

void EffectSurface::load(const XMLNode& element)
{
    element.read_idstring_parameter(name, XMLKey("name"));
    EffectSurfaceParameters::load(element);
    sustain_armed_ = sustain_and_release;
    if (Model* m = model())
        apply_culling_radius(*m);
}

void EffectSurface::restart()
{
    sustain_armed_ = sustain_and_release;
    // Makes the next elapsed time very large, so that update's cap grants a full max_time of rate
    // spawning at once.
    last_update_time_ = -100.0f;
    spawn_accumulator_ = 0.0f;
    set_active(true);
}

void EffectSurface::fade_out(float delay, float time)
{
    const Timer* t = timer();
    // Both ends are absolute times on the surface's timer: at time 12, a delay of 3 and a time of
    // 2 fade from 15 to 17. A new call replaces a fade already set.
    fade_start_ = (t != nullptr ? t->time() : 0.0f) + delay;
    fade_end_ = fade_start_ + time;
}

void EffectSurface::stop_fade()
{
    // -1 means no fade. The spawn rate stays at whatever the fade had reached, since update lowers
    // spawn_rate itself.
    fade_start_ = fade_end_ = -1.0f;
}

void EffectSurface::set_spawn_rate(float rate)
{
    spawn_rate = rate > 100.0f ? 100.0f : rate;
}

bool EffectSurface::set_active(bool on)
{
    active = on;
    show(on);
    // render returns early while the surface is inactive and could not lift a pause, so effects
    // already playing would stay frozen without this.
    if (!on && pause_on_cull)
        for (auto& [serial, view] : views_)
            if (view.timer != nullptr)
                view.timer->play();
    return on;
}

EffectSurface::~EffectSurface()
{
    // The effects spawned into the views end with the surface.
    for (auto& [serial, view] : views_)
        view.flags->killed = true;
}

void EffectSurface::register_members(script::MemberTable& table)
{
    EffectSurfaceParameters::register_members(table);
    script::add_member(table, "fade_out",
                       [](EffectSurface& s, float delay, float time) { s.fade_out(delay, time); });
    script::add_member(table, "stop_fade", [](EffectSurface& s) { s.stop_fade(); });
}

void EffectSurface::update()
{
    if (!active)
        return;
    const Timer* t = timer();
    const float now = t != nullptr ? t->time() : 0.0f;
    // Done once, at the first active update after arming, so sustain counts from then. At time 10,
    // sustain 4 and release 2 give a fade from 14 to 16, replacing any fade set before.
    if (sustain_armed_) {
        sustain_armed_ = false;
        fade_start_ = now + sustain;
        fade_end_ = fade_start_ + release;
    }
    spawn_times_.clear();
    const float dt = now - last_update_time_;
    if (fade_start_ > 0.0f && now > fade_start_) {
        if (now >= fade_end_) {
            spawn_rate = 0.0f;
            fade_start_ = fade_end_ = -1.0f;
            set_active(false);
            return;
        }
        // Scales the already lowered rate by time left now over time left at the last update,
        // which adds up to a straight line. Rate 10 over 2 seconds in steps of 0.5: 10 * 1.5 / 2 =
        // 7.5, then 7.5 * 1 / 1.5 = 5.
        spawn_rate = (fade_end_ - now) * spawn_rate / ((fade_end_ - now) + dt);
    }
    Model* m = model();
    // Placed after the fade, so a surface that cannot spawn still fades out and switches off. It
    // also guarantees that spawn never divides by a triangle count of zero.
    if (triangle_count() == 0 || m == nullptr)
        return;
    if (spawn_distance > 0.0f) {
        const Vector3 at = m->world.translation();
        const Vector3 step = at - last_path_position_;
        const float s = step.length();
        distance_accumulator_ += s;
        // No time step or no movement: the spawns are due now, and the model
        // has no velocity to move them back along.
        const bool moving = dt > 0.0f && s > 0.0f;
        velocity_ = moving ? step * (1.0f / dt) : Vector3{};
        for (int n = 0; n < 3 && distance_accumulator_ > spawn_distance; ++n) {
            distance_accumulator_ -= spawn_distance;
            // Distance past the due point divided by speed gives the age. With spawn_distance 2
            // and a move of 5 in 0.5 seconds from an empty accumulator, 3 / 10 = 0.3 and 1 / 10 =
            // 0.1; the remaining 1 carries over.
            spawn_times_.push_back(moving ? distance_accumulator_ / (s / dt) : 0.0f);
        }
        // Drops whole distances beyond the three spawns so that they do not pile up: a move of 11
        // at distance 2 leaves 5 after the loop, then 1.
        distance_accumulator_ = std::fmod(distance_accumulator_, spawn_distance);
        last_path_position_ = at;
    }
    if (spawn_rate > 0.01f) {
        spawn_accumulator_ += std::min(dt, max_time);
        const float period = 1.0f / spawn_rate;
        // An infinite rate gives a period of 0, which the loop below could never use up.
        if (period != 0.0f) {
            while (spawn_accumulator_ >= period) {
                const float left = spawn_accumulator_ - period;
                // A period below the accumulator's precision would never
                // count it down: the frame's spawns stop there.
                if (!(left < spawn_accumulator_)) {
                    spawn_accumulator_ = 0.0f;
                    break;
                }
                spawn_accumulator_ = left;
                // The remainder is the spawn's age. At rate 4 the period is 0.25, so an
                // accumulator of 1 yields 0.75, 0.5, 0.25 and 0.
                spawn_times_.push_back(spawn_accumulator_);
            }
        }
        last_update_time_ = now;
    }
}

int EffectSurface::render(const Camera* camera, ViewPort* view_port, const ::OccluderSet* occluders)
{
    Timer* t = timer();
    Model* m = model();
    if (!active || camera == nullptr || m == nullptr || (t != nullptr && t->delta_time() == 0.0f))
        return 0;
    const std::uint64_t serial = view_port != nullptr ? view_port->serial() : 0;
    // Creates the view on the first draw, even if culling then hides the surface. Calls without a
    // view port share serial 0.
    View& view = views_[serial];
    if (view.timer == nullptr && t != nullptr)
        view.timer = std::make_unique<ChildTimer>(t, true);
    if (pause_on_cull && last_view_port_ != serial) {
        for (auto& [other, other_view] : views_)
            if (other_view.timer != nullptr)
                other_view.timer->set_paused(other != serial);
        last_view_port_ = serial;
    }
    Object3D* culled = surface_object_of(culling_object_);
    // Covers both a surface made without a culling object and one whose object can no longer be
    // resolved.
    if (culled == nullptr)
        culled = m;
    bool visible = true;
    if (!sound && !disable_culling) {
        Matrix4 transform = culled->world;
        // Keeps only the position, so the object's rotation does not turn the box.
        if (align_culling_object_to_world) {
            transform = Matrix4();
            transform.set_translation(culled->world.translation());
        }
        visible = is_volume_visible(culled->bounding_volume(), transform, camera->view_volume, occluders);
    }
    const float d2 = (camera->world_position() - culled->world.translation()).length_squared();
    const float far_clip = far_distance_clip;
    const float near_clip = near_distance_clip;
    // Compares squares to avoid a root: at far clip 50, a distance of 60 gives 3600 > 2500 and
    // hides the surface. A clip of 0 or less is off. This applies even to sound surfaces and those
    // with culling disabled.
    if ((far_clip > 0.0f && d2 > far_clip * far_clip) || (near_clip > 0.0f && d2 < near_clip * near_clip))
        visible = false;
    if (pause_on_cull && view.timer != nullptr)
        view.timer->set_paused(!visible);
    view.flags->enabled = visible;
    if (!visible)
        return 0;
    int played = 0;
    for (float time : spawn_times_)
        played += spawn(time, view_port, view, *m);
    // Sounds play into the first view port that gets this far and not again for the others drawn
    // in the frame; other effects keep the list for each view port.
    if (sound)
        spawn_times_.clear();
    return played;
}

int EffectSurface::spawn(float t, ViewPort* view_port, View& view, Model& model)
{
    const std::size_t triangle =
        static_cast<std::size_t>(plat::crt_rand()) % static_cast<std::size_t>(triangle_count());
    const std::uint16_t i0 = indices_[3 * triangle];
    const std::uint16_t i1 = indices_[3 * triangle + 1];
    const std::uint16_t i2 = indices_[3 * triangle + 2];
    float a = random_fraction();
    float b = random_fraction();
    // Folds points from the far half of the parallelogram back into the triangle. a = 0.8 and b =
    // 0.6 become 0.2 and 0.4, leaving c = 0.4; unfolded, c would be -0.4 and the point would lie
    // outside.
    if (a + b > 1.0f) {
        a = 1.0f - a;
        b = 1.0f - b;
    }
    const float c = 1.0f - a - b;
    Vector3 offset;
    // Each component runs from 0 to variation and bends the direction, not the position. The draws
    // are made in distance mode too, where offset is unused, so every spawn takes six random
    // numbers; reordering them changes the result of a given sequence.
    offset.z = variation * random_fraction();
    offset.y = variation * random_fraction();
    offset.x = variation * random_fraction();
    Vector3 position =
        model.world.transform_point(positions_[i0] * a + positions_[i1] * b + positions_[i2] * c);
    EffectParameters list;
    Vector3 direction;
    if (spawn_distance <= 0.0f) {
        direction =
            (model.world.transform_direction(normals_[i0] * a + normals_[i1] * b + normals_[i2] * c) + offset)
                .normalized();
    } else {
        // Moves the point back to where the model was when the spawn fell due: at speed 10, an age
        // of 0.3 shifts it by 3. Several spawns in a frame thus spread along the path.
        position = position - velocity_ * t;
        // Points from this spawn back to the previous one, and the length of that gap travels with
        // the effect as a parameter.
        const Vector3 to = last_spawn_position_ - position;
        direction = to.normalized();
        EffectParameter parameter;
        parameter.value = {distance_size_x, to.length(), 0.0f};
        list.push_back(parameter);
    }
    EffectSpawn spawn;
    if (parent)
        spawn.object = model_;
    spawn.position = position;
    spawn.normal = direction;
    spawn.owner_flags = view.flags;
    // Updated before the effect is checked, so the chain of positions goes on even when no effect
    // is set.
    last_spawn_position_ = position;
    if (effect == script::idstring())
        return 0;
    Timer* clock = view.timer != nullptr ? static_cast<Timer*>(view.timer.get()) : timer_;
    const std::int32_t id =
        manager_->play_effect(effect, &spawn, &list, 0.0f, view_port != nullptr ? 1 : 0, view_port, clock);
    // An id of 0 or less counts as nothing played.
    return id > 0 ? 1 : 0;
}

} // namespace tvx
