/*
 * Solves in world space on the chain's own matrices and writes the result to the pose only at the
 * end. Loading checks the definition; an instance lays out its bone settings parallel to the
 * chain's links and makes its own target sources, which scripts steer through the setters. The
 * sources sample the pose in prepare; apply then rebuilds the chain from the pose, solves position
 * before rotation and converts back to local records. The solvers work on world matrices, so
 * update_world has to come before them and update_local after.
 */
#include "animation/ik_modifier.h"

#include "animation/animation_definitions.h"
#include "animation/animation_mixer.h"
#include "animation/state_machine_instance.h"
#include "scene/object3d.h"
#include "script/script_rotation.h"
#include "script/script_vector3.h"
#include "utility/xml_node.h"

#include <algorithm>
#include <cmath>
#include <string>

namespace tvx::animation {

namespace {

// weight / (N - k weight), kept within [0, 1]: with weights above 1 the
// denominator reaches 0 or turns negative.
float ik_step_share(float weight, std::int32_t iterations, std::int32_t k)
{
    // With weight 1 and 4 iterations the shares are 1/4, 1/3, 1/2 and 1. Each is taken of what is
    // still left, so every iteration removes the same quarter of the original error.
    const float denominator = float(iterations) - float(k) * weight;
    // Written as a negation so that a NaN denominator also ends up here and not in the division.
    if (!(denominator > 0.0f))
        return 1.0f;
    return std::clamp(weight / denominator, 0.0f, 1.0f);
}

bool ik_matrix_finite(const Matrix4& m)
{
    return std::all_of(std::begin(m.m), std::end(m.m), [](float v) { return std::isfinite(v); });
}

bool ik_differs(const Vector3& a, const Vector3& b)
{
    return std::fabs(a.x - b.x) > 0.00001f || std::fabs(a.y - b.y) > 0.00001f ||
           std::fabs(a.z - b.z) > 0.00001f;
}

bool ik_nonzero(const Vector3& v)
{
    return std::fabs(v.x) > 0.00001f || std::fabs(v.y) > 0.00001f || std::fabs(v.z) > 0.00001f;
}

} // namespace

IKModifier::~IKModifier() = default;

// Reading goes on after a problem, so that one pass reports all the faulty bones. The iterations
// must be read before the bones, because the limits of each bone are divided by them.
bool IKModifier::load_checked(const XMLNode& element, std::vector<std::string>& problems)
{
    load(element);
    const std::string what = "ik modifier '" + name.str() + "'";
    bool ok = true;
    element.read_int_parameter(iterations, "iterations");
    if (iterations > max_iterations) {
        problems.push_back(what + " has " + std::to_string(iterations) + " iterations, more than " +
                           std::to_string(max_iterations));
        ok = false;
    }
    for (XMLNode* child : element.children_of(XMLNode::elements)) {
        const std::string& kind = child->name_text();
        if (kind == "target") {
            child->read_idstring_parameter(target, "name");
        } else if (kind == "bone") {
            IKBone bone;
            idstring bone_name;
            if (!child->read_idstring_parameter(bone_name, "name") || bone_name.str().empty()) {
                problems.push_back(what + ": a bone has no 'name'");
                ok = false;
                continue;
            }
            bone.bone = animatable_set != nullptr ? animatable_set->single_index_of(bone_name) : -1;
            if (bone.bone < 0) {
                problems.push_back(what + " names no bone '" + bone_name.str() + "' of the animatable set");
                ok = false;
                continue;
            }
            child->read_float_parameter(bone.translate, "translate");
            child->read_float_parameter(bone.rotate, "rotate");
            // With no iterations nothing is solved; the limits stay undivided.
            const float per = iterations > 0 ? float(iterations) : 1.0f;
            // The file gives the limit for the whole solve in degrees. 90 degrees over 10
            // iterations becomes 9 degrees, about 0.157 radians, per iteration. A limit not given
            // keeps its large default undivided.
            if (child->read_float_parameter(bone.max_rotate, "max_rotate"))
                bone.max_rotate = bone.max_rotate * 0.017453292f / per;
            if (child->read_float_parameter(bone.max_translate, "max_translate"))
                bone.max_translate = bone.max_translate / per;
            if (!std::isfinite(bone.translate) || !std::isfinite(bone.rotate) ||
                !std::isfinite(bone.max_rotate) || !std::isfinite(bone.max_translate)) {
                problems.push_back(what + ": bone '" + bone_name.str() +
                                   "' has a weight that is not a number");
                ok = false;
                continue;
            }
            bones.push_back(bone);
        } else if (kind == "position") {
            // A later element replaces an earlier one. An unknown type gives a null source, which
            // apply treats as if the element were absent.
            positioner.reset();
            positioner = IKPositioner::create(animatable_set, *child);
        } else if (kind == "rotation") {
            rotator.reset();
            rotator = IKRotator::create(animatable_set, *child);
        }
    }
    if (target.str().empty()) {
        problems.push_back(what + " has no target");
        ok = false;
    }
    return ok;
}

std::unique_ptr<ModifierInstance> IKModifier::create_instance(StateMachineInstance& owner)
{
    return std::make_unique<IKModifierInstance>(*this, owner);
}

IKModifierInstance::IKModifierInstance(IKModifier& definition, StateMachineInstance& owner_instance)
    : ScriptBound(definition, owner_instance), ik(&definition), unit(owner_instance.unit)
{
    Object3D* end = unit != nullptr ? unit->find_object(definition.target) : nullptr;
    chain = std::make_unique<ObjectChain>(unit, end, definition.animatable_set);
    // An empty chain gives -1, which apply tests before it uses the index.
    end_link = std::int32_t(chain->size()) - 1;
    // From here on bones[i] belongs to chain link i, not to the order of the definition. A
    // definition bone that is not on the way to the target object has no link and is dropped.
    bones.assign(chain->size(), IKBone{});
    for (const IKBone& bone : definition.bones) {
        const std::int32_t link = chain->link_of_bone(bone.bone);
        if (link >= 0)
            bones[std::size_t(link)] = bone;
    }
    // Links with a bone but no settings get their bone index and keep zero weights. The iterative
    // solvers pass over them, but end_rotation_solve may turn them and apply can write them back.
    for (std::size_t i = 0; i < chain->size(); ++i)
        if (chain->links[i].bone_index != -1 && bones[i].bone == -1)
            bones[i].bone = chain->links[i].bone_index;
    if (definition.positioner)
        positioner = definition.positioner->create_instance(owner_instance);
    if (definition.rotator)
        rotator = definition.rotator->create_instance(owner_instance);
}

IKModifierInstance::~IKModifierInstance() = default;

void IKModifierInstance::register_members(script::MemberTable& table)
{
    using C = IKModifierInstance;
    script::add_member(table, "set_target_position", &C::set_target_position);
    script::add_member(table, "set_target_rotation", &C::set_target_rotation);
    script::add_member(table, "set_target_x", &C::set_target_x);
    script::add_member(table, "set_target_y", &C::set_target_y);
    script::add_member(table, "set_target_z", &C::set_target_z);
    script::add_member(table, "set_object", &C::set_object);
}

void IKModifierInstance::set_target_position(const Vector3& position)
{
    if (positioner)
        positioner->set_position(position);
}

void IKModifierInstance::set_target_rotation(const GQuat& rotation)
{
    if (rotator)
        rotator->set_rotation(rotation);
}

void IKModifierInstance::set_target_x(const Vector3& direction)
{
    if (rotator)
        rotator->set_axis(0, direction);
}

void IKModifierInstance::set_target_y(const Vector3& direction)
{
    if (rotator)
        rotator->set_axis(1, direction);
}

void IKModifierInstance::set_target_z(const Vector3& direction)
{
    if (rotator)
        rotator->set_axis(2, direction);
}

void IKModifierInstance::set_object(Object3D* object)
{
    if (positioner)
        positioner->set_object(object);
    if (rotator)
        rotator->set_object(object);
}

// Animation sources save their targets here, from the pose as it is at this call. Changes made to
// the pose between prepare and apply therefore do not move those targets.
void IKModifierInstance::prepare(std::vector<BonePose>& pose)
{
    if (positioner)
        positioner->update(pose);
    if (rotator)
        rotator->update(pose);
}

// Turns the links from `from` to the end rigidly about pivot, in world space. When pivot is the
// position of the first link, that link turns in place and the distances between the links stay
// the same.
void IKModifierInstance::rotate_rest(std::size_t from, const Vector3& pivot, const GQuat& rotation)
{
    const Matrix4 r = rotation.to_matrix();
    for (std::size_t m = from; m < chain->size(); ++m) {
        Matrix4& w = chain->world(m);
        w.set_translation(w.translation() - pivot);
        w = w * r;
        w.set_translation(w.translation() + pivot);
    }
}

void IKModifierInstance::position_solve(const Vector3& p, float w)
{
    const std::size_t end = std::size_t(end_link);
    const std::int32_t n = ik->iterations;
    for (std::int32_t k = 0; k < n; ++k) {
        // The end position is read afresh for every bone, so each one corrects what the bones
        // above it have left over in the same iteration.
        for (std::size_t j = 0; j < chain->size(); ++j) {
            const IKBone& bone = bones[j];
            if (bone.bone == -1)
                continue;
            if (bone.translate > 0.0f) {
                const float f = ik_step_share(bone.translate, n, k);
                // The share is taken first, then the limit, then the modifier's weight. At
                // distance 10 with share 0.25 and limit 2 the step is 2.5, cut to 2, and weight
                // 0.5 makes it 1.
                Vector3 d = (p - chain->world(end).translation()) * f;
                if (d.length() > bone.max_translate)
                    d = d.normalized() * bone.max_translate;
                d = d * w;
                // The bone itself moves along with everything below it, while the links above stay
                // where they are.
                for (std::size_t m = j; m < chain->size(); ++m)
                    chain->world(m).set_translation(chain->world(m).translation() + d);
            }
            if (bone.rotate > 0.0f) {
                const float g = ik_step_share(bone.rotate, n, k);
                const Vector3 joint = chain->world(j).translation();
                const Vector3 u = (chain->world(end).translation() - joint).normalized();
                const Vector3 v = (p - joint).normalized();
                // There is nothing to turn when the end already lies in the target's direction, or
                // when the end or the target coincides with the joint. The latter is the case for
                // the end link itself.
                if (!ik_differs(u, v) || !ik_nonzero(u) || !ik_nonzero(v))
                    continue;
                const Vector3 axis = u.cross(v).normalized();
                // Opposite directions give no axis: no turn this iteration.
                if (axis == Vector3{})
                    continue;
                // Rounding can take the dot product just past 1, where acos gives NaN. Unlike the
                // translation above, the limit cuts the full angle before the share: 1 radian with
                // limit 0.2 and share 0.25 turns by 0.05.
                const float angle = std::min(std::acos(std::clamp(u.dot(v), -1.0f, 1.0f)), bone.max_rotate);
                GQuat full;
                full.set_axis_angle(axis, angle);
                GQuat step;
                step.slerp(GQuat{0.0f, 0.0f, 0.0f, 1.0f}, full, g * w);
                rotate_rest(j, joint, step);
            }
        }
    }
}

// Used when the modifier has no positioner, so the end may swing freely. Each bone with a rotate
// weight takes a share of the difference still left between the end's rotation and q.
void IKModifierInstance::rotation_solve(const GQuat& q, float w)
{
    const std::size_t end = std::size_t(end_link);
    const std::int32_t n = ik->iterations;
    for (std::int32_t k = 0; k < n; ++k) {
        for (std::size_t j = 0; j < chain->size(); ++j) {
            const IKBone& bone = bones[j];
            if (bone.bone == -1 || !(bone.rotate > 0.0f))
                continue;
            GQuat current;
            current.set_from_matrix(chain->world(end));
            const float g = ik_step_share(bone.rotate, n, k) * w;
            GQuat wanted = q;
            if (g != 1.0f)
                wanted.slerp(current, q, g);
            GQuat inverse = current;
            inverse.invert();
            // The world rotation that leads from current to wanted. Applied to the whole rest of
            // the chain, it turns the end by the same amount whichever bone is the pivot.
            const GQuat delta = wanted * inverse;
            Vector3 axis;
            float angle = 0.0f;
            delta.to_axis_angle(axis, angle);
            angle = std::clamp(angle, -bone.max_rotate, bone.max_rotate);
            GQuat turn;
            turn.set_axis_angle(axis, angle);
            rotate_rest(j, chain->world(j).translation(), turn);
        }
    }
}

// Turns the last link that has a bone in one step, without iterations, rotate weight or
// max_rotate. The links above it keep the place the position solve gave them.
void IKModifierInstance::end_rotation_solve(const GQuat& q, float w)
{
    std::int32_t last = -1;
    for (std::size_t j = 0; j < bones.size(); ++j)
        if (bones[j].bone != -1)
            last = std::int32_t(j);
    if (last < 0)
        return;
    GQuat current;
    current.set_from_matrix(chain->world(std::size_t(end_link)));
    GQuat wanted = q;
    if (w != 1.0f)
        wanted.slerp(current, q, w);
    GQuat inverse = current;
    inverse.invert();
    rotate_rest(std::size_t(last), chain->world(std::size_t(last)).translation(), wanted * inverse);
}

void IKModifierInstance::apply(std::vector<BonePose>& pose)
{
    if (end_link < 0 || (!positioner && !rotator))
        return;
    const float w = weight.value;
    chain->read_pose(pose);
    chain->update_world();
    bool found_position = false;
    bool found_rotation = false;
    if (positioner) {
        Vector3 target;
        found_position =
            positioner->get_position(target, pose, chain->world(std::size_t(end_link)).translation());
        if (found_position)
            position_solve(target, w);
    }
    if (rotator) {
        GQuat target;
        // Filled with the end's present rotation, after any position solve, because rotators that
        // aim a single axis turn this value and do not replace it.
        target.set_from_matrix(chain->world(std::size_t(end_link)));
        found_rotation = rotator->get_rotation(pose, target);
        if (found_rotation) {
            // The choice depends on the positioner being there, not on whether it found a target
            // this time.
            if (positioner)
                end_rotation_solve(target, w);
            else
                rotation_solve(target, w);
        }
    }
    if (!found_position && !found_rotation)
        return;
    // A solve that went wrong must never reach the pose.
    for (std::size_t i = 0; i < chain->size(); ++i)
        if (!ik_matrix_finite(chain->world(i)))
            return;
    chain->update_local();
    // Links above the first weighted bone were not meant to move, so their records stay as
    // animated. Without any weighted bone first remains at the chain's size and nothing is
    // written.
    std::size_t first = chain->size();
    for (std::size_t i = 0; i < bones.size(); ++i) {
        if (bones[i].translate > 0.0f || bones[i].rotate > 0.0f) {
            first = i;
            break;
        }
    }
    for (std::size_t i = first; i < chain->size(); ++i) {
        const std::int32_t bone = bones[i].bone;
        if (bone < 0 || std::size_t(bone) >= pose.size())
            continue;
        const Matrix4& local = chain->local(i);
        // A finite world matrix can still give a local one that is not, for instance below a
        // parent that cannot be inverted. Such a link alone keeps its animated record.
        if (!ik_matrix_finite(local))
            continue;
        BonePose& record = pose[std::size_t(bone)];
        record.rotation.set_from_matrix(local);
        record.position = local.translation();
        record.valid = 1;
    }
}

} // namespace tvx::animation
