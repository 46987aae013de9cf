/*
 * Blends the poses of several controllers into one camera pose per frame. Controllers enter an
 * owned list through make_camera or adopt, and set_camera or transition_to_camera then picks one
 * of them as current and gives it a weighted record. The update fades the weights, runs the
 * controllers, mixes their states in record order, adds the shake and writes the result through
 * the rig. The rig is bound to the current controller's camera, so a change of controller goes
 * through switch_to.
 */
#include "cameras/camera_director.h"

#include "cameras/camera_database.h"
#include "scene/camera.h"
#include "utility/math/pose_interpolation.h"
#include "script/libraries/timer.h"
#include "script/member_factory.h"

#include <algorithm>

namespace tvx {

Director::Director(CameraDatabaseInterface* database, Timer* default_timer, CameraShakeDatabase* shakes)
    : database_(database), default_timer_(default_timer), shaker_(shakes, default_timer)
{}

void Director::set_default_timer(Timer* timer)
{
    default_timer_ = timer;
    // The shaker was given the same timer at construction, so both must change together.
    shaker_.set_clock(timer);
}

Director::~Director()
{
    // Everything that refers to a controller is dropped before the controllers are deleted.
    current_ = nullptr;
    transitions_.clear();
    rig_.clear();
    for (CameraController* controller : controllers_)
        delete controller;
    controllers_.clear();
}

void Director::register_members(script::MemberTable& table)
{
    script::add_member(table, "make_camera", &Director::make_camera);
    script::add_member(table, "set_camera", &Director::set_camera);
    script::add_member(table, "transition_to_camera", &Director::transition_to_camera);
    script::add_member(table, "release_camera", &Director::release_camera);
    script::add_member(table, "position_as", &Director::position_as);
    script::add_member(table, "shaker", &Director::script_shaker);
    script::add_member(table, "cut", &Director::cut);
    script::add_member(table, "input", &Director::input);
    script::add_member(table, "camera", &Director::camera);
}

CameraController* Director::make_camera(Camera* camera, script::idstring name)
{
    CameraController* controller =
        database_ != nullptr ? database_->create_controller(name, {this, camera}) : nullptr;
    // An unknown name, or no database, stores null here as well. That is harmless: owns refuses
    // null, and deleting null does nothing.
    controllers_.push_back(controller);
    return controller;
}

CameraController* Director::adopt(CameraController* controller)
{
    // The destructor deletes each entry, so the controller must come from new and must not be in
    // the list already.
    controllers_.push_back(controller);
    return controller;
}

bool Director::owns(const CameraController* controller) const
{
    // Only addresses are compared, so a pointer from elsewhere can be tested without being
    // dereferenced.
    return controller != nullptr &&
           std::find(controllers_.begin(), controllers_.end(), controller) != controllers_.end();
}

void Director::switch_to(CameraController* controller)
{
    // The outgoing pose is written while the rig is still bound to the old camera; after the bind
    // it would go to the new one. The incoming controller then starts from the pose read from its
    // own camera, which is the one just written when both place the same camera.
    if (current_ != nullptr)
        rig_.apply_state(current_->state());
    current_ = controller;
    rig_.bind(controller->camera());
    controller->set_state(rig_.read_state());
}

void Director::set_camera(CameraController* controller)
{
    if (!owns(controller))
        return;
    switch_to(controller);
    // Dropping the records ends running fades at once, but their controllers stay owned and can be
    // chosen again.
    transitions_.clear();
    CameraTransition record;
    record.controller = controller;
    record.weight.target = 1.0f;
    record.weight.fade_to(1.0f, 0.0f);
    transitions_.push_back(record);
}

void Director::transition_to_camera(CameraController* controller, float time)
{
    if (!owns(controller))
        return;
    switch_to(controller);
    bool had_record = false;
    for (CameraTransition& record : transitions_) {
        if (record.controller == controller) {
            had_record = true;
            // The time is scaled by the distance left to go. With a time of 2, a record at 0.25
            // rises to 1 in 1.5, and one at 0.75 falls to 0 in 1.5.
            record.weight.fade_to(1.0f, (1.0f - record.weight.value) * time);
        } else {
            record.weight.fade_to(0.0f, record.weight.value * time);
        }
    }
    if (had_record)
        return;
    CameraTransition record;
    record.controller = controller;
    record.weight.fade_to(1.0f, time);
    // Placed last, so the update mixes the new controller over the older ones.
    transitions_.push_back(record);
}

void Director::release_camera()
{
    current_ = nullptr;
    transitions_.clear();
    rig_.clear();
}

void Director::position_as(Camera* camera)
{
    if (current_ == nullptr || camera == nullptr)
        return;
    // A temporary rig reads the pose, so rig_ stays bound to the current controller's camera.
    CameraRig rig;
    rig.bind(camera);
    current_->set_state(rig.read_state());
}

void Director::cut()
{
    if (current_ != nullptr)
        current_->cut();
}

void Director::input(float x, float y, bool flag)
{
    if (current_ != nullptr)
        current_->input(x, y, flag);
}

float Director::time_step()
{
    // The current controller's timer wins even when its step is 0, and its step fades the records
    // of the other controllers too.
    if (current_ != nullptr)
        if (Timer* timer = current_->timer())
            return timer->delta_time();
    return default_timer_ != nullptr ? default_timer_->delta_time() : 0.0f;
}

namespace {

// The look direction blends as the target offset and the up vector as the
// free direction of a camera pose.
CameraState director_blend(const CameraState& a, const CameraState& b, float f, std::array<std::uint8_t, 2>& turns)
{
    const CameraPose pose = interpolate_camera_pose({a.position, a.target_position, a.up},
                                                    {b.position, b.target_position, b.up}, f, turns.data());
    return {pose.position, pose.target, pose.direction};
}

} // namespace

void Director::update()
{
    ++update_count_;
    const float dt = time_step();
    // A stopped timer leaves the camera as it is: no fade, controller update or shake takes place.
    if (dt == 0.0f)
        return;
    float accumulated = 0.0f;
    CameraState state;
    for (std::size_t i = 0; i < transitions_.size();) {
        CameraTransition& record = transitions_[i];
        record.weight.update(dt);
        if (record.weight.target == 0.0f && record.weight.value == 0.0f) {
            transitions_.erase(transitions_.begin() + static_cast<std::ptrdiff_t>(i));
            // The index stays put, because the erase has moved the next record into this place.
            continue;
        }
        record.controller->update();
        // The controller's update cannot reach the director's records, but
        // the record is read again rather than held across the call.
        CameraTransition& after = transitions_[i];
        const float w = after.weight.value;
        // Each state is mixed in by its share of the weight so far, so the weights need not add up
        // to 1. Weights 0.5, 0.25 and 0.25 take the first state whole, then blend by 0.25 / 0.75 =
        // 1/3 and 0.25 / 1 = 1/4. While the sum is 0 the state is replaced instead, which also
        // avoids dividing 0 by 0.
        if (accumulated == 0.0f)
            state = after.controller->state();
        else
            state = director_blend(state, after.controller->state(), w / (w + accumulated), after.turns);
        accumulated += w;
        ++i;
    }
    // Without records the state was never filled, so nothing is written. The shake is added to the
    // blended result and is not stored in the controllers' poses.
    if (!transitions_.empty())
        rig_.apply_state(apply_shake(state, shaker_.evaluate()));
}

} // namespace tvx
