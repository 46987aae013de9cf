/*
 * Plays a set's animations through a mixer and brings the blended pose to model objects through
 * controllers that read the mixer when a channel is evaluated. SceneModelAnimator owns the
 * controllers it installs, one pair per bone, so the objects must release them before it is gone.
 * The controllers write nothing until an update has produced a valid pose for their bone. The
 * mixer works in the frame of the root object's parent, so root reads go out through parent_frame
 * and root moves are taken back through it.
 */
#include "animation/animator.h"

#include "animation/animation.h"
#include "animation/animation_definitions.h"
#include "scene/object3d.h"

#include <ostream>

namespace tvx::animation {

namespace {

// The flag comes from the mixer's last update, so a controller evaluated before the first one
// leaves its output alone and does not set off the update inside bone_position.
bool animator_pose_valid(const AnimationMixer& mixer, std::int32_t entry)
{
    return entry >= 0 && std::size_t(entry) < mixer.pose().size() && mixer.pose()[std::size_t(entry)].valid;
}

} // namespace

void BlendedVector3Controller::value(float&, Vector3& out)
{
    if (animator_pose_valid(*mixer, entry))
        out = mixer->bone_position(entry);
}

void BlendedVector3Controller::print(std::ostream& out)
{
    // The same number as type_ids::blended_vector3_controller, written out as text; the two have
    // to change together.
    out << "0x0623bea6";
}

void BlendedRotationController::value(float&, GQuat& out)
{
    if (animator_pose_valid(*mixer, entry))
        out = mixer->bone_rotation(entry);
}

void BlendedRotationController::matrix(float&, Matrix4& out)
{
    if (animator_pose_valid(*mixer, entry))
        mixer->bone_rotation(entry).to_matrix(out);
}

void BlendedRotationController::print(std::ostream& out)
{
    out << "0xb91080e4";
}

// Animator

Animator::Animator(AnimationSet& set)
    : set_(&set), mixer_(std::make_unique<AnimationMixer>(*set.animatable_set))
{}

Animator::~Animator() = default;

void Animator::fade_out_layer(std::int32_t layer, float time)
{
    mixer_->fade_out_layer(layer, time);
}

std::int32_t Animator::play(idstring name, std::int32_t layer, float fade_time)
{
    Animation* animation = set_->find(name);
    if (animation == nullptr)
        return 0;
    return mixer_->play(layer, animation, fade_time, 1.0f);
}

void Animator::update(float dt)
{
    mixer_->update(dt);
}

void Animator::add_time(float dt)
{
    mixer_->add_time(dt);
}

void Animator::update_modifiers(float dt)
{
    mixer_->update_modifiers(dt);
}

void Animator::add_modifier_time(float dt)
{
    mixer_->add_modifier_time(dt);
}

Vector3 Animator::root_position()
{
    mixer_->evaluate_root();
    return mixer_->root_transform().translation();
}

GQuat Animator::root_rotation()
{
    mixer_->evaluate_root();
    GQuat q;
    q.set_from_rotation_matrix(mixer_->root_transform());
    return q;
}

// SceneModelAnimator

SceneModelAnimator::SceneModelAnimator(AnimationSet& set, AnimatedModel& model)
    : Animator(set), model_(model), animatable_set_(*set.animatable_set),
      controllers_(set.animatable_set->entries.size())
{
    bind_all();
}

// The objects hold bare pointers to the controllers, so they are released before controllers_ is
// destroyed. The model is searched again here and must still exist.
SceneModelAnimator::~SceneModelAnimator()
{
    unbind_all();
}

void SceneModelAnimator::bind(std::int32_t entry)
{
    if (entry < 0 || entry >= animatable_set_.entry_count())
        return;
    Object3D* object = model_.find_object(animatable_set_.entries[std::size_t(entry)].name);
    // This also makes a second bind of a bone that is already held do nothing, so its controllers
    // are not replaced while in use.
    if (object == nullptr || object->state.controller(0) != nullptr)
        return;
    if (entry == animatable_set_.alignment_index) {
        // The top is looked up only when the root object changes, so binding the same bone again
        // after a link to another unit keeps the earlier top.
        if (root_object_ != object) {
            // Ancestors that join later (a link to another unit) stay out.
            frame_top_ = nullptr;
            for (Object3D* above = object->parent; above != nullptr; above = above->parent)
                frame_top_ = above;
        }
        root_object_ = object;
        root_bound_ = true;
    }
    EntryControllers& made = controllers_[std::size_t(entry)];
    made.position = std::make_unique<BlendedVector3Controller>(*mixer_, entry, 0);
    made.rotation = std::make_unique<BlendedRotationController>(*mixer_, entry, 1);
    object->state.set_controller(0, made.position.get());
    object->state.set_controller(1, made.rotation.get());
}

void SceneModelAnimator::unbind(std::int32_t entry)
{
    if (entry < 0 || entry >= animatable_set_.entry_count())
        return;
    Object3D* object = model_.find_object(animatable_set_.entries[std::size_t(entry)].name);
    if (object == nullptr)
        return;
    Controller* position = object->state.controller(0);
    if (position == nullptr || !position->is_a(type_ids::blended_vector3_controller))
        return;
    if (object == root_object_)
        root_bound_ = false;
    // The object lets go of both channels before the controllers behind them are freed below.
    object->state.set_controller(0, nullptr);
    object->state.set_controller(1, nullptr);
    // Only the controllers this animator made are freed here; another
    // animator's stay with their owner.
    EntryControllers& made = controllers_[std::size_t(entry)];
    if (made.position.get() == position) {
        made.position.reset();
        made.rotation.reset();
    }
}

void SceneModelAnimator::bind_all()
{
    if (bound_)
        return;
    for (std::int32_t i = 0; i < animatable_set_.entry_count(); ++i)
        bind(i);
    bound_ = true;
}

void SceneModelAnimator::unbind_all()
{
    if (!bound_)
        return;
    for (std::int32_t i = 0; i < animatable_set_.entry_count(); ++i)
        unbind(i);
    bound_ = false;
}

void SceneModelAnimator::bind_group(idstring name)
{
    for (std::int32_t i : animatable_set_.indices_of(name))
        bind(i);
}

// bound_ stays as it is, so after a group is released update still runs the mixer for the other
// bones.
void SceneModelAnimator::unbind_group(idstring name)
{
    for (std::int32_t i : animatable_set_.indices_of(name))
        unbind(i);
}

// A bone out of range is skipped by the blend and becomes invalid at the next update. Its
// controllers stay installed but write nothing until it is marked in range and blended again.
void SceneModelAnimator::mark_lod_bound()
{
    for (std::int32_t i = 0; i < animatable_set_.entry_count(); ++i)
        mixer_->set_bound(i, model_.in_lod_range(animatable_set_.entries[std::size_t(i)].name));
}

void SceneModelAnimator::update(float dt)
{
    // Set even while unbound: from the first update on, the root is read from the root object and
    // no longer from the mixer's root transform.
    posed_ = true;
    if (bound_)
        mixer_->update(dt);
}

void SceneModelAnimator::add_time(float dt)
{
    // Time is dropped while unbound, as in update, so the animations do not leap ahead when bound
    // again.
    if (bound_)
        mixer_->add_time(dt);
}

bool SceneModelAnimator::parent_frame(Matrix4& out) const
{
    if (root_object_ == nullptr || frame_top_ == nullptr)
        return false;
    out = Matrix4();
    for (Object3D* above = root_object_->parent; above != nullptr; above = above->parent) {
        // Row vectors need the nearest parent first. A parent at (1, 0, 0) under a top at (10, 0,
        // 0), both unrotated, gives (11, 0, 0); the top's own transform is included.
        out = out * above->local;
        if (above == frame_top_)
            break;
    }
    return true;
}

Vector3 SceneModelAnimator::root_position()
{
    Matrix4 frame;
    const bool framed = parent_frame(frame);
    if (!posed_) {
        const Vector3 position = Animator::root_position();
        return framed ? frame.transform_point(position) : position;
    }
    if (root_object_ == nullptr)
        return Vector3();
    if (framed) {
        Vector3 position = root_object_->local.translation();
        // The channel is evaluated directly because the object's local transform may lag behind
        // the mixer's pose. The local translation remains as the fallback when the pose is not
        // valid.
        if (root_bound_)
            root_object_->state.evaluate_position(0, position);
        return frame.transform_point(position);
    }
    Vector3 position = root_object_->world.translation();
    if (root_bound_)
        root_object_->state.evaluate_position(0, position);
    return position;
}

namespace {
// The rotation of q followed by the frame's rotation.
GQuat animator_rotation_in_frame(const GQuat& q, const Matrix4& frame)
{
    Matrix4 m;
    q.to_matrix(m);
    m = m * frame;
    m.set_translation(Vector3());
    GQuat out;
    out.set_from_matrix(m);
    return out;
}
} // namespace

GQuat SceneModelAnimator::root_rotation()
{
    Matrix4 frame;
    const bool framed = parent_frame(frame);
    // Before the first update the object does not show the animation yet, so the mixer's root is
    // blended on demand and taken through the frame.
    if (!posed_) {
        const GQuat rotation = Animator::root_rotation();
        return framed ? animator_rotation_in_frame(rotation, frame) : rotation;
    }
    if (root_object_ == nullptr)
        return GQuat();
    if (framed) {
        GQuat rotation;
        rotation.set_from_matrix(root_object_->local);
        if (root_bound_)
            root_object_->state.evaluate_rotation(1, rotation);
        return animator_rotation_in_frame(rotation, frame);
    }
    GQuat rotation;
    rotation.set_from_rotation_matrix(root_object_->world);
    if (root_bound_)
        root_object_->state.evaluate_rotation(1, rotation);
    return rotation;
}

void SceneModelAnimator::set_root_position(const Vector3& offset)
{
    Matrix4 frame;
    if (!parent_frame(frame)) {
        mixer_->translate_root(offset);
        return;
    }
    // The offset back through the frame's rotation (rows orthogonal; a
    // scaled row divides its scale out, a degenerate one moves nothing).
    Vector3 local;
    float* const out[3] = {&local.x, &local.y, &local.z};
    for (int r = 0; r < 3; ++r) {
        const Vector3 row = frame.row(r);
        const float length_squared = row.x * row.x + row.y * row.y + row.z * row.z;
        // A row (0, 2, 0) and an offset (0, 6, 0) give 12 / 4 = 3, which the frame scales back to
        // 6 when the root is read.
        if (length_squared > 0.0f)
            *out[r] = (offset.x * row.x + offset.y * row.y + offset.z * row.z) / length_squared;
    }
    mixer_->translate_root(local);
}

void SceneModelAnimator::place_root(const Vector3& position, const GQuat& rotation)
{
    Matrix4 frame;
    if (!parent_frame(frame)) {
        Animator::place_root(position, rotation);
        return;
    }
    // The root starts where the frame puts the mixer's identity root.
    set_root_position(position - root_position());
    GQuat turn = root_rotation();
    turn.invert();
    // rotate_root multiplies on the right, so the inverse of the present rotation c goes on the
    // left: c * (inverse of c * wanted) = wanted.
    set_root_rotation(turn * rotation);
}

} // namespace tvx::animation
