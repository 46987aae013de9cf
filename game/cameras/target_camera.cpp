/*
 * Turns the camera and target values given by scripts into a position, a target point and an up
 * vector. update() first resolves the values to matrices, then runs the target chain, the camera
 * chain and the up chain, in which each controller proposes from the result of the one before it.
 * Controllers see the matrices through pointers that are lent for one call and then reset. The
 * script setters only store values or pass parameters on, so the view follows them at the next
 * update().
 */
#include "cameras/target_camera.h"

#include "scene/object3d.h"
#include "script/member_factory.h"
#include "script/script_errors.h"
#include "script/script_vector3.h"
#include "script/libraries/timer.h"
#include "world/units/unit.h"

#include <cmath>

namespace tvx {

// The game timer is kept by pointer and not owned, so it must outlive the camera.
TargetCamera::TargetCamera(const CameraController::Owner& owner, const TargetCameraInfo& info,
                           Timer& game_timer)
    : ScriptBound(owner), info_(info), game_timer_(&game_timer)
{}

TargetCamera::~TargetCamera() = default;

void TargetCamera::register_members(script::MemberTable& table)
{
    CameraController::register_members(table);
    script::add_member(table, "set_camera", &TargetCamera::script_set_camera);
    script::add_member(table, "set_target", &TargetCamera::script_set_target);
    script::add_member(table, "set_both", &TargetCamera::script_set_both);
    script::add_member(table, "get_camera", &TargetCamera::script_get_camera);
    script::add_member(table, "get_target", &TargetCamera::script_get_target);
    script::add_member(table, "set_ref_object", &TargetCamera::set_ref_object);
    script::add_member(table, "set_parameter", &TargetCamera::script_set_parameter);
    script::add_member(table, "get_parameter", &TargetCamera::script_get_parameter);
    script::add_member(table, "set_camera_local_offset", &TargetCamera::set_camera_local_offset);
    script::add_member(table, "set_target_local_offset", &TargetCamera::set_target_local_offset);
    script::add_member(table, "set_camera_world_offset", &TargetCamera::set_camera_world_offset);
    script::add_member(table, "set_target_world_offset", &TargetCamera::set_target_world_offset);
    script::add_member(table, "camera_local_offset", &TargetCamera::camera_local_offset);
    script::add_member(table, "target_local_offset", &TargetCamera::target_local_offset);
    script::add_member(table, "camera_world_offset", &TargetCamera::camera_world_offset);
    script::add_member(table, "target_world_offset", &TargetCamera::target_world_offset);
    script::add_member(table, "set_timer", &TargetCamera::set_timer);
}

// Candidates are tried in order, and a failed class cast gives null and falls through to the next.
// A point supplies a translation only.
Matrix4 TargetCamera::frame_of(const script::ScriptValue& value)
{
    if (value.is_void())
        return Matrix4::identity();
    if (auto* object = static_cast<Object3D*>(
            value.type()->cast_to_class_id(value.payload(), Object3D::script_class_id)))
        return object->world;
    if (auto* unit =
            static_cast<Unit*>(value.type()->cast_to_class_id(value.payload(), Unit::script_class_id)))
        return unit->world_matrix();
    if (script::ClassVector3::is(value)) {
        Matrix4 frame;
        frame.set_translation(script::value_cast<Vector3>(value));
        return frame;
    }
    return Matrix4::identity();
}

// The cast is repeated on every call, so a stored value that no longer yields a Timer falls back
// to the game timer without being cleared.
Timer* TargetCamera::timer()
{
    if (!timer_.is_void()) {
        if (auto* t = static_cast<Timer*>(
                timer_.type()->cast_to_class_id(timer_.payload(), Timer::script_class_id)))
            return t;
    }
    return game_timer_;
}

// Null empties the stored value, which makes timer() return the game timer again.
void TargetCamera::set_timer(Timer* timer)
{
    timer_ = timer != nullptr ? script::ScriptValue(static_cast<script::LibraryHelper*>(timer))
                              : script::ScriptValue();
}

void TargetCamera::input(float x, float y, bool flag)
{
    for (auto& controller : info_.camera_chain.controllers)
        controller->input(x, y, flag);
    for (auto& controller : info_.target_chain.controllers)
        controller->input(x, y, flag);
}

// Stores addresses, not copies, so both matrices and reference_frames_ must stay in place until
// the chain function resets the pointers. ref_object takes precedence over track_target: with two
// reference frames, index 1 tracks the second, index 5 tracks the own frame, and only a negative
// index lets track_target choose.
void TargetCamera::set_frames(target_camera::Controller& controller, const Matrix4& own, const Matrix4& other)
{
    controller.own_frame = &own;
    controller.other_frame = &other;
    const std::int32_t ref = controller.ref_object;
    if (ref >= 0 && static_cast<std::size_t>(ref) < reference_frames_.size())
        controller.tracked_frame = &reference_frames_[static_cast<std::size_t>(ref)];
    else if (ref >= 0)
        controller.tracked_frame = &own;
    else if (controller.track_target)
        controller.tracked_frame = &other;
    else
        controller.tracked_frame = &own;
}

namespace {

// Moves the frame's origin without turning it. local_offset runs along the frame's own axes and
// world_offset is added as it is: an origin of (100, 0, 0), row 0 of (0, 1, 0), a local x of 50
// and a world offset of (0, 0, 20) give (100, 50, 20).
Matrix4 target_camera_offset_frame(const Matrix4& frame, const ControllerChain& chain)
{
    Matrix4 own = frame;
    own.set_translation(frame.row(3) + frame.row(0) * chain.local_offset.x +
                        frame.row(1) * chain.local_offset.y + frame.row(2) * chain.local_offset.z +
                        chain.world_offset);
    return own;
}

} // namespace

// A null reference_origin means no smoothing: each proposal is taken whole. Otherwise
// smoothings[i] belongs to controllers[i], so both lists must agree in length and order.
Vector3 TargetCamera::run_chain(ControllerChain& chain, const Vector3& current, const Matrix4& frame,
                                const Matrix4* other_frame, Vector3* reference_origin)
{
    const Matrix4 own = target_camera_offset_frame(frame, chain);
    // Without another frame the chain's own offset frame stands in, so track_target then makes no
    // difference.
    const Matrix4 other = other_frame != nullptr ? *other_frame : own;
    const float dt = timer()->delta_time();
    float d = 0.0f;
    if (reference_origin != nullptr) {
        // How far the other frame's origin moved since the last smoothed run; the stored origin is
        // replaced only after this is measured.
        d = (other.row(3) - *reference_origin).length();
        *reference_origin = other.row(3);
    }
    Vector3 point = current;
    // By index: a controller's call never changes the chain, but nothing is
    // held across calls either.
    for (std::size_t i = 0; i < chain.controllers.size(); ++i) {
        target_camera::Controller& controller = *chain.controllers[i];
        set_frames(controller, own, other);
        const Vector3 proposed = controller.update(point, dt);
        if (reference_origin == nullptr) {
            point = proposed;
        } else if (controller.smooth_linearly()) {
            point = chain.smoothings[i].apply_linear(point, proposed, d, dt);
        } else {
            // The arc's pivot is read through tracked_frame, so this has to come before the
            // pointers are reset.
            point = chain.smoothings[i].apply_polar(point, proposed, controller.tracked_frame->row(3), d, dt);
        }
        // own and other are locals of this call; a controller must not keep their addresses after
        // it.
        controller.tracked_frame = controller.own_frame = controller.other_frame = &Matrix4::identity();
    }
    return point;
}

// Starts from world up on every update and feeds each smoothed direction to the next controller.
// The zero pivot makes the polar blend turn a direction rather than move a point, and the fixed
// huge d stands in for a measured movement in the smoothing expressions.
Vector3 TargetCamera::run_up_chain(ControllerChain& chain, const Matrix4& frame)
{
    const Matrix4 own = target_camera_offset_frame(frame, chain);
    const float dt = timer()->delta_time();
    Vector3 up{0.0f, 0.0f, 1.0f};
    for (std::size_t i = 0; i < chain.controllers.size(); ++i) {
        target_camera::Controller& controller = *chain.controllers[i];
        set_frames(controller, own, own);
        const Vector3 proposed = controller.update_up(up, dt);
        up = chain.smoothings[i].apply_polar(up, proposed, Vector3{}, 1000000000.0f, dt);
        controller.tracked_frame = controller.own_frame = controller.other_frame = &Matrix4::identity();
    }
    return up;
}

void TargetCamera::update()
{
    // All frames are taken before any chain runs, so the three chains work from the same set of
    // matrices.
    const Matrix4 target_frame = frame_of(target_value_);
    const Matrix4 camera_frame = frame_of(camera_value_);
    reference_frames_.resize(reference_objects_.size());
    for (std::size_t i = 0; i < reference_objects_.size(); ++i)
        reference_frames_[i] = frame_of(reference_objects_[i]);

    Vector3 new_target;
    Vector3 new_position;
    // The flag is spent by one update; the next one smooths again. The camera chain gets the
    // target's frame without the target chain's offset or its new point.
    if (snap_) {
        new_target = run_chain(info_.target_chain, target_position, target_frame, nullptr, nullptr);
        new_position = run_chain(info_.camera_chain, position, camera_frame, &target_frame, nullptr);
        snap_ = false;
    } else {
        new_target =
            run_chain(info_.target_chain, target_position, target_frame, nullptr, &target_reference_origin_);
        new_position =
            run_chain(info_.camera_chain, position, camera_frame, &target_frame, &camera_reference_origin_);
    }
    const Vector3 new_up = run_up_chain(info_.target_chain, target_frame);
    // Stored only now, so both point chains started from the previous update's results.
    position = new_position;
    target_position = new_target;
    up = new_up;
}

void TargetCamera::set_ref_object(float index, const script::ScriptValue& value)
{
    // Written as a negated test so that NaN is refused too. A fraction is cut off below: 2.7 sets
    // entry 2, while 1023.5 is above the limit.
    if (!(index >= 0.0f) || index > static_cast<float>(max_reference_index))
        throw script::TSError("set_ref_object: index " + std::to_string(index) + " is not between 0 and " +
                              std::to_string(max_reference_index));
    const auto i = static_cast<std::size_t>(index);
    if (reference_objects_.size() < i + 1)
        reference_objects_.resize(i + 1);
    reference_objects_[i] = value;
}

void TargetCamera::set_parameter(const std::string& controller, const std::string& parameter,
                                 const script::ScriptValue& value)
{
    const script::idstring name(controller);
    for (ControllerChain* chain : {&info_.target_chain, &info_.camera_chain}) {
        for (std::size_t i = 0; i < chain->controllers.size(); ++i) {
            // The search goes on after a match, so controllers sharing a name in either chain all
            // take the value.
            if (chain->controllers[i]->name() != name)
                continue;
            chain->controllers[i]->set_parameter(parameter, value);
            chain->smoothings[i].set_parameter(parameter, value);
        }
    }
}

script::ScriptValue TargetCamera::get_parameter(const std::string& controller, const std::string& parameter)
{
    const script::idstring name(controller);
    for (ControllerChain* chain : {&info_.target_chain, &info_.camera_chain}) {
        for (auto& c : chain->controllers) {
            if (c->name() != name)
                continue;
            // A nil answer does not end the search; a later controller of the same name may know
            // the parameter.
            script::ScriptValue answer = c->get_parameter(parameter);
            if (!answer.is_void())
                return answer;
        }
    }
    return {};
}

void TargetCamera::script_set_camera(const script::ScriptValueVector& args)
{
    if (args.empty())
        throw script::TSError("To few arguments to: set_camera(object)");
    camera_value_ = args[0];
}

void TargetCamera::script_set_target(const script::ScriptValueVector& args)
{
    if (args.empty())
        throw script::TSError("To few arguments to: set_target(object)");
    target_value_ = args[0];
}

void TargetCamera::script_set_both(const script::ScriptValueVector& args)
{
    if (args.empty())
        throw script::TSError("To few arguments to: set_both(object)");
    camera_value_ = target_value_ = args[0];
}

void TargetCamera::script_set_parameter(const script::ScriptValueVector& args)
{
    if (args.size() < 3)
        throw script::TSError("To few arguments to: set_parameter(controller, parameter, value)");
    set_parameter(args[0].to_idstring().str(), args[1].to_idstring().str(), args[2]);
}

script::ScriptValue TargetCamera::script_get_parameter(script::idstring controller,
                                                       script::idstring parameter)
{
    return get_parameter(controller.str(), parameter.str());
}

} // namespace tvx
