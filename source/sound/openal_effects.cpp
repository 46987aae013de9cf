// The OpenAL device's reverb environments, milieu points and occlusion: the
// script operations, the milieu file and the per-update milieu step.
#include "sound/openal_device.h"

#include "scene/object3d.h"
#include "script/script_vector3.h"
#include "sound/openal_sound_object.h"
#include "utility/xml_document.h"
#include "utility/xml_node.h"

#include <algorithm>
#include <cmath>

namespace openal {

using tvx::script::idstring;

void Device::set_environment(idstring environment)
{
    environments_.select(environment.str());
}

int Device::num_environments()
{
    return static_cast<int>(environments_.environments.size());
}

idstring Device::environment_name(int index)
{
    // A script can pass an index outside the list; it then gets an empty name instead of a read
    // past the end.
    if (index < 0 || index >= num_environments())
        return {};
    return idstring(environments_.environments[static_cast<std::size_t>(index)].name);
}

// An unknown environment and an unknown parameter name both give 0, so a caller cannot tell either
// from a stored value of zero.
float Device::environment_parameter(idstring environment, idstring parameter)
{
    const Environment* found = environments_.find(environment.str());
    if (!found)
        return 0.0f;
    const std::string& name = parameter.str();
    if (name == "echo_distance")
        return found->echo_distance;
    if (name == "echo_gain")
        return found->echo_gain;
    if (name == "milieu_range")
        return found->milieu_range;
    return 0.0f;
}

// Copies the environment's echo values and range into a new point. An unknown name is still stored
// in the point, which then keeps the defaults of MilieuPoint.
MilieuPoint Device::point_for(const std::string& environment) const
{
    MilieuPoint point;
    point.environment = environment;
    if (const Environment* found = environments_.find(environment)) {
        point.echo_distance = found->echo_distance;
        point.echo_gain = found->echo_gain;
        point.range = found->milieu_range;
    }
    return point;
}

// Replaces the milieu tree with the points of a file. When the file cannot be read, the error is
// reported and the method returns before the reset, so the tree already in use stays, although
// milieu_path_ names the new file by then.
void Device::load_milieu(const std::string& path)
{
    milieu_path_ = path;
    tvx::XMLDocument document;
    try {
        if (!document.load(path)) {
            report_content_error("Cannot read the milieu file \"" + path + "\"");
            return;
        }
    } catch (const std::exception& error) {
        report_content_error("Milieu file \"" + path + "\": " + error.what());
        return;
    }
    std::vector<MilieuPoint> points;
    for (const tvx::XMLNode* child : document.root().children_of(tvx::XMLNode::elements)) {
        if (child->name_text() != "point")
            continue;
        std::string environment;
        child->read_string_parameter(environment, "environment");
        // The environment's values go in first, and the attributes read below are applied on top
        // of them for this one point.
        MilieuPoint point = point_for(environment);
        child->read_vector3_parameter(point.position, "at");
        // A point whose environment is unknown is still added, but its echo and range attributes
        // are not read.
        if (environments_.find(environment)) {
            child->read_float_parameter(point.echo_distance, "echo_distance");
            child->read_vector3_parameter(point.echo_direction, "echo_direction");
            child->read_float_parameter(point.echo_gain, "echo_gain");
            child->read_float_parameter(point.range, "range");
        }
        // A position that is not finite could never be found again and
        // would stretch the tree's box without end.
        if (!std::isfinite(point.position.x) || !std::isfinite(point.position.y) ||
            !std::isfinite(point.position.z)) {
            report_content_error("Milieu file \"" + path + "\": a point's \"at\" is not a finite position");
            continue;
        }
        points.push_back(std::move(point));
    }
    // The old tree goes even when the file held no usable point. A null tree stands for no points,
    // and update_milieu passes it on as such.
    milieu_tree_.reset();
    if (!points.empty())
        milieu_tree_ = std::make_unique<MilieuTree>(std::move(points));
}

void Device::clear_milieu()
{
    milieu_tree_.reset();
}

// Takes position, environment, echo distance, range, echo direction and echo gain, in that order;
// the last four may be left out and then come from the environment. The point has no effect until
// build_milieu moves it into the tree.
void Device::add_milieu_point(const tvx::script::ScriptValueVector& arguments)
{
    using tvx::script::ClassVector3;
    if (arguments.size() < 2)
        throw std::runtime_error("add_milieu_point needs a position and an environment");
    const tvx::Vector3 at = ClassVector3::cast(arguments[0]);
    const std::string environment = arguments[1].to_string();
    // An unknown environment drops the point without an error, before the position is checked.
    if (!environments_.find(environment))
        return;
    MilieuPoint point = point_for(environment);
    point.position = at;
    if (arguments.size() > 2)
        point.echo_distance = arguments[2].to_number();
    if (arguments.size() > 3)
        point.range = arguments[3].to_number();
    if (arguments.size() > 4)
        point.echo_direction = ClassVector3::cast(arguments[4]);
    if (arguments.size() > 5)
        point.echo_gain = arguments[5].to_number();
    if (!std::isfinite(at.x) || !std::isfinite(at.y) || !std::isfinite(at.z))
        throw std::runtime_error("add_milieu_point: the position is not finite");
    pending_points_.push_back(std::move(point));
}

// Builds the tree from the points that add_milieu_point gathered. It replaces the current tree,
// one from load_milieu included, and leaves no tree when nothing is pending.
void Device::build_milieu()
{
    milieu_tree_.reset();
    if (pending_points_.empty())
        return;
    milieu_tree_ = std::make_unique<MilieuTree>(std::move(pending_points_));
    // A vector that was moved from has unspecified contents, so it is emptied before the next
    // points are gathered.
    pending_points_.clear();
}

// An unknown name leaves the present default point as it is.
void Device::set_default_environment(idstring environment)
{
    if (!environments_.find(environment.str()))
        return;
    milieu_.default_point = point_for(environment.str());
}

void Device::set_occlusion_range(float near, float far)
{
    occlusion_.set_range(near, far);
}

// Lets the milieu choose a step for the listener's position and hands it to the environments. A
// step that is neither a blend nor a selection leaves the environments untouched.
void Device::update_milieu()
{
    if (!listener_)
        return;
    const MilieuStep step = milieu_.update(milieu_tree_.get(), listener_position_);
    if (step.action == MilieuStep::blend)
        environments_.blend_to(step.environment, step.amount);
    else if (step.action == MilieuStep::select)
        environments_.select(step.environment);
}

std::int32_t Device::evaluate_occlusion(const tvx::Vector3& position, OcclusionState& state)
{
    // Stands in when no occlusion ray is set, so that evaluate gets a valid ray object either way.
    PlaneWallRay nothing;
    return occlusion_.evaluate(listener_position_, position, state,
                               occlusion_ray_ ? *occlusion_ray_ : nothing);
}

// ------------------------------------------------------------ events and echoes

void PlayEchoEvent::fire(Device& device)
{
    const std::int32_t handle = device.start(echo_object, definition, nullptr);
    // The echoed sound may have ended while this event waited. It is therefore looked up by
    // handle, and the echo plays even when the lookup finds nothing. Storing the handle replaces
    // the -1 that schedule_echo left there.
    if (Instance* echoed_instance = device.find_instance(echoed)) {
        echoed_instance->echo_handle = handle;
        echoed_instance->echo_delay = delay;
        echoed_instance->has_echo = true;
    }
    // shorten_echoes sets stop_after when the echoed sound ended before its echo began. A handle
    // of 0 means that no echo started, so there is nothing to stop.
    if (stop_after > 0.0f && handle != 0)
        device.schedule_stop(handle, stop_after);
}

void StopEvent::fire(Device& device)
{
    device.remove_handle(handle);
}

void Device::schedule_event(float time, std::unique_ptr<SoundEvent> event)
{
    // The new event goes before the first later one. This keeps the queue sorted by time, which
    // run_events relies on, and events with equal times fire in the order they were queued.
    auto at =
        std::find_if(events_.begin(), events_.end(), [&](const QueuedEvent& e) { return e.time > time; });
    events_.insert(at, QueuedEvent{std::move(event), time, now_});
}

void Device::schedule_stop(std::int32_t handle, float delay)
{
    if (find_instance(handle))
        schedule_event(now_ + delay, std::make_unique<StopEvent>(handle));
}

void Device::shorten_echoes(std::int32_t handle, float duration)
{
    // The stop time is kept in the waiting event and counts from the moment that event fires.
    for (QueuedEvent& queued : events_)
        if (queued.event->belongs_to(handle))
            queued.event->stop_after = now_ - queued.queued_at + duration;
}

void Device::remove_sound_events(const SoundObject* sound)
{
    // Erasing returns the iterator after the removed event, so the loop steps forward itself only
    // when it keeps one.
    for (auto it = events_.begin(); it != events_.end();)
        it = it->event->plays_sound(sound) ? events_.erase(it) : it + 1;
}

void Device::run_events()
{
    // An event fired may queue others (a stop after an echo), which wait
    // for their own time.
    while (!events_.empty() && events_.front().time < now_) {
        // The event leaves the queue before it fires, because firing can insert into events_ and
        // would otherwise disturb the entry in use.
        std::unique_ptr<SoundEvent> event = std::move(events_.front().event);
        events_.pop_front();
        event->fire(*this);
    }
}

// Ends the echo of a sound that is ending. A handle of -1 means that the echo still waits in the
// queue. Otherwise it is already playing and stops one echo delay later: with a delay of 0.4, a
// sound that ends at 3.0 has its echo stopped at 3.4.
void Device::end_echo(const Instance& instance)
{
    if (instance.echo_handle == -1)
        shorten_echoes(instance.handle, instance.echo_delay);
    else
        schedule_stop(instance.echo_handle, instance.echo_delay);
}

void Device::schedule_echo(SoundObject* emitter, Instance& instance)
{
    // An echo must not get an echo of its own, or each one would queue the next without end.
    if (!emitter || !listener_ || emitter->is_echo())
        return;
    tvx::Object3D* position = emitter->position_object();
    // An emitter without a place in the level has no echo.
    if (!position)
        return;
    SoundObject* echo = emitter->echo_object(instance.variation_owner->echo);
    SoundDefinition* definition = echo ? echo->definition() : nullptr;
    if (!definition)
        return;
    static const idstring gain("gain");
    echo->set_control(gain, milieu_.current.echo_gain, -1);
    // The limits are copied in on each call, so a changed setting applies from the next echo on.
    echo_angle_.quiet_time_before_move = echo_quiet_time_;
    echo_angle_.min_angle = echo_min_angle_;
    echo_angle_.max_angle = echo_max_angle_;
    const EchoPlacement placement =
        place_echo(listener_->world.translation(), listener_->world.row(1), position->world.translation(),
                   milieu_.echo(), echo_angle_, now_, [] { return sound_rand(); });
    echo->set_position(placement.position);
    // Marks the echo as queued but not started, which is what end_echo tests.
    instance.echo_handle = -1;
    instance.echo_delay = placement.delay;
    instance.has_echo = true;
    // The event gets the instance's handle and not a pointer, since the instance can be gone by
    // the time it fires.
    schedule_event(now_ + placement.delay,
                   std::make_unique<PlayEchoEvent>(echo, definition, placement.delay, instance.handle));
}

} // namespace openal
