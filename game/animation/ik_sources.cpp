/*
 * Supplies the targets the IK solver aims at: a point, or a rotation that may concern just one
 * axis. A factory picks the definition by its type text, the definition makes a source for each
 * modifier instance, and the solver asks that source during apply. Script kinds answer with what
 * was last set, lock kinds look up their object when asked, and animation kinds answer with what
 * update saved from the pose. A false result means there is no target, and the caller must then
 * ignore the output value.
 */
#include "animation/ik_sources.h"

#include "animation/animation_definitions.h"
#include "animation/animation_mixer.h"
#include "animation/object_chain.h"
#include "animation/state_machine_instance.h"
#include "scene/object3d.h"
#include "utility/xml_node.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace tvx::animation {

namespace {

bool ik_source_finite(const Vector3& v)
{
    return std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z);
}

// The chain up to the unit's object of that name; empty when the unit lacks
// it. The set is the IK modifier's, the one the unit's modifiers belong to.
std::unique_ptr<ObjectChain> ik_source_chain(StateMachineInstance& owner, idstring target,
                                             const AnimatableSet* set)
{
    Object3D* object =
        owner.unit != nullptr && !target.str().empty() ? owner.unit->find_object(target) : nullptr;
    return std::make_unique<ObjectChain>(owner.unit, object, set);
}

} // namespace

// Expects four numbers, an axis and an angle in degrees: "0 0 1 90" is a quarter turn about z. On
// false q is left untouched, so callers can skip the part.
bool parse_axis_angle(const XMLNode& element, const char* key, GQuat& q)
{
    std::string text;
    if (!element.read_string_parameter(text, key))
        return false;
    float x = 0, y = 0, z = 0, degrees = 0;
    if (std::sscanf(text.c_str(), "%f %f %f %f", &x, &y, &z, &degrees) != 4)
        return false;
    const Vector3 axis = Vector3{x, y, z}.normalized();
    if (!ik_source_finite(axis) || !std::isfinite(degrees))
        return false;
    q.set_axis_angle(axis, degrees * 0.017453292f);
    return true;
}

// Turns q about the direction perpendicular to both its own row `axis` and aim, which leaves the
// twist around that row to q. aim is expected to have unit length or be zero.
void align_rotation_axis(GQuat& q, std::int32_t axis, const Vector3& aim)
{
    if (axis < 0 || axis > 2)
        return;
    const Vector3 a = q.to_matrix().row(axis);
    const Vector3 diff = a - aim;
    if (std::fabs(diff.x) <= 0.00001f && std::fabs(diff.y) <= 0.00001f && std::fabs(diff.z) <= 0.00001f)
        return;
    const Vector3 c = a.cross(aim);
    // For unit vectors the length of the cross product is the sine of the angle between them.
    // Rounding can take it just past 1, where asin gives NaN. Row (1, 0, 0) and aim (0, 1, 0) give
    // sine 1 and a 90 degree turn about z.
    const float s = std::clamp(c.length(), -1.0f, 1.0f);
    const Vector3 n = c.normalized();
    // A zero aim gives no axis to turn about, so q stays as it came in.
    if (n == Vector3{})
        return;
    GQuat turn;
    turn.set_axis_angle(n, std::asin(s));
    q = turn * q;
}

// ---------------------------------------------------------------- factories

std::unique_ptr<IKPositioner> IKPositioner::create(const AnimatableSet* set, const XMLNode& element)
{
    const std::string type = element.parameter_or_default("type", "").str();
    std::unique_ptr<IKPositioner> made;
    if (type == "script")
        made = std::make_unique<ScriptPositioner>(set);
    else if (type == "lock")
        made = std::make_unique<LockPositioner>(set);
    else if (type == "animation")
        made = std::make_unique<AnimationPositioner>(set);
    // An absent or unknown type made nothing, and the caller gets null.
    if (made)
        made->load(element);
    return made;
}

std::unique_ptr<IKRotator> IKRotator::create(const AnimatableSet* set, const XMLNode& element)
{
    const std::string type = element.parameter_or_default("type", "").str();
    std::unique_ptr<IKRotator> made;
    if (type == "script")
        made = std::make_unique<ScriptRotator>(set);
    else if (type == "lock")
        made = std::make_unique<LockRotator>(set);
    else if (type == "animation")
        made = std::make_unique<AnimationRotator>(set);
    if (made)
        made->load(element);
    return made;
}

void LockPositioner::load(const XMLNode& element)
{
    element.read_idstring_parameter(relative, "relative");
    std::string text;
    if (element.read_string_parameter(text, "offset")) {
        Vector3 read;
        std::sscanf(text.c_str(), "%f %f %f", &read.x, &read.y, &read.z);
        // A component that is not finite would spoil every target computed from the offset, so the
        // whole text is then ignored and the former offset stays.
        if (ik_source_finite(read))
            offset = read;
    }
}

void AnimationPositioner::load(const XMLNode& element)
{
    element.read_idstring_parameter(target, "target");
}

void LockRotator::load(const XMLNode& element)
{
    element.read_idstring_parameter(relative, "relative");
    rotation = GQuat{0.0f, 0.0f, 0.0f, 1.0f};
    // The parts multiply up as rot1 * rot2 * rot3. The right-hand factor applies first, so rot3
    // acts before rot2 and rot1. A part that is absent or unreadable is left out of the product.
    for (const char* key : {"rot1", "rot2", "rot3"}) {
        GQuat part;
        if (parse_axis_angle(element, key, part))
            rotation = rotation * part;
    }
}

void AnimationRotator::load(const XMLNode& element)
{
    element.read_idstring_parameter(target, "target");
    std::string text;
    if (element.read_string_parameter(text, "axis")) {
        // Any other text leaves axis as it was; at -1 the rotator answers with the full rotation.
        if (text == "x")
            axis = 0;
        else if (text == "y")
            axis = 1;
        else if (text == "z")
            axis = 2;
    }
}

std::unique_ptr<IKPositionerInstance> ScriptPositioner::create_instance(StateMachineInstance&)
{
    return std::make_unique<ScriptPositionerInstance>();
}

std::unique_ptr<IKPositionerInstance> LockPositioner::create_instance(StateMachineInstance& owner)
{
    auto made = std::make_unique<LockPositionerInstance>(*this, owner.unit);
    // Without a relative name the source starts with no object and gives no position until
    // set_object supplies one.
    if (!relative.str().empty() && owner.unit != nullptr)
        made->set_object(owner.unit->find_object(relative));
    return made;
}

std::unique_ptr<IKPositionerInstance> AnimationPositioner::create_instance(StateMachineInstance& owner)
{
    return std::make_unique<AnimationPositionerInstance>(*this, owner);
}

std::unique_ptr<IKRotatorInstance> ScriptRotator::create_instance(StateMachineInstance&)
{
    return std::make_unique<ScriptRotatorInstance>();
}

std::unique_ptr<IKRotatorInstance> LockRotator::create_instance(StateMachineInstance& owner)
{
    auto made = std::make_unique<LockRotatorInstance>(*this, owner.unit);
    if (!relative.str().empty() && owner.unit != nullptr)
        made->set_object(owner.unit->find_object(relative));
    return made;
}

std::unique_ptr<IKRotatorInstance> AnimationRotator::create_instance(StateMachineInstance& owner)
{
    return std::make_unique<AnimationRotatorInstance>(*this, owner);
}

// ---------------------------------------------------------------- script kinds

bool ScriptPositionerInstance::get_position(Vector3& out, const std::vector<BonePose>&, const Vector3&)
{
    // Answers true even before a script has set anything, so the solver then runs toward the
    // member's initial value.
    out = position;
    return true;
}

void ScriptPositionerInstance::set_position(const Vector3& p)
{
    // A position that is not finite is dropped and the previous target stays in force.
    if (ik_source_finite(p))
        position = p;
}

bool ScriptRotatorInstance::get_rotation(const std::vector<BonePose>&, GQuat& q)
{
    // With an axis set, q is input as well as output: the solver passes the end's current rotation
    // and just the chosen axis is aimed.
    if (axis == -1)
        q = rotation;
    else
        align_rotation_axis(q, axis, direction);
    return true;
}

void ScriptRotatorInstance::set_rotation(const GQuat& q)
{
    if (std::isfinite(q.x) && std::isfinite(q.y) && std::isfinite(q.z) && std::isfinite(q.w))
        rotation = q;
    // Leaves axis mode even when the rotation was refused above; the rotation stored earlier then
    // applies.
    axis = -1;
}

void ScriptRotatorInstance::set_axis(std::int32_t index, const Vector3& aim)
{
    // One axis is kept at a time, so aiming y after x gives up the aim of x. A direction that is
    // not finite becomes zero, which align_rotation_axis answers by leaving the rotation alone.
    axis = index;
    direction = ik_source_finite(aim) ? aim.normalized() : Vector3{};
}

// ---------------------------------------------------------------- lock kinds

LockedObject::~LockedObject() = default;

void LockedObject::set(Object3D* new_object)
{
    object = new_object;
    // The script value is kept beside the raw pointer because world() tests it before it follows
    // the pointer.
    reference = new_object != nullptr ? script::ScriptValue(static_cast<script::LibraryHelper*>(new_object))
                                      : script::ScriptValue();
    chain.reset();
    if (new_object == nullptr)
        return;
    chain = std::make_unique<ObjectChain>(unit_, new_object, set_);
    // A chain that is not animated has nothing to gain from the pose, so world() then reads the
    // object's own matrix.
    if (!chain->animated)
        chain.reset();
}

bool LockedObject::world(const std::vector<BonePose>& pose, Matrix4& out)
{
    if ((chain == nullptr && object == nullptr) || !reference.to_boolean())
        return false;
    // The chain is computed from the pose passed in, so the result includes changes made to that
    // pose which the object's stored world matrix need not have yet.
    if (chain != nullptr && !chain->empty()) {
        chain->read_pose(pose);
        chain->update_world();
        out = chain->world(chain->size() - 1);
    } else {
        out = object->world;
    }
    return true;
}

LockPositionerInstance::LockPositionerInstance(LockPositioner& def, AnimatedUnit* unit)
    : definition(&def), locked(unit, def.animatable_set), offset(def.offset)
{}

bool LockPositionerInstance::get_position(Vector3& out, const std::vector<BonePose>& pose, const Vector3&)
{
    Matrix4 w;
    if (!locked.world(pose, w))
        return false;
    // The offset runs along the object's own axes. They are normalised so that scale does not
    // stretch it: an offset of 10 along y stays 10 on an object scaled by 2.
    out = w.translation() + w.row(0).normalized() * offset.x + w.row(1).normalized() * offset.y +
          w.row(2).normalized() * offset.z;
    return ik_source_finite(out);
}

LockRotatorInstance::LockRotatorInstance(LockRotator& def, AnimatedUnit* unit)
    : definition(&def), locked(unit, def.animatable_set), rotation(def.rotation)
{}

bool LockRotatorInstance::get_rotation(const std::vector<BonePose>& pose, GQuat& q)
{
    Matrix4 w;
    if (!locked.world(pose, w))
        return false;
    // The fixed rotation is taken in the object's own axes: it applies first,
    // then the object's world rotation.
    GQuat object_rotation;
    object_rotation.set_from_matrix(w);
    q = object_rotation * rotation;
    return true;
}

// ---------------------------------------------------------------- animation kinds

AnimationPositionerInstance::AnimationPositionerInstance(AnimationPositioner& def,
                                                         StateMachineInstance& owner)
    : chain(ik_source_chain(owner, def.target, def.animatable_set))
{}

AnimationPositionerInstance::~AnimationPositionerInstance() = default;

// Runs from the modifier's prepare. The position is saved here, and get_position returns it later
// without looking at the pose it is given, so the target is not affected by the solve.
void AnimationPositionerInstance::update(const std::vector<BonePose>& pose)
{
    if (chain->empty())
        return;
    chain->read_pose(pose);
    chain->update_world();
    position = chain->world(chain->size() - 1).translation();
}

bool AnimationPositionerInstance::get_position(Vector3& out, const std::vector<BonePose>&, const Vector3&)
{
    // A target the unit lacks gives no position.
    if (chain->empty() || !ik_source_finite(position))
        return false;
    out = position;
    return true;
}

AnimationRotatorInstance::AnimationRotatorInstance(AnimationRotator& def, StateMachineInstance& owner)
    : definition(&def), chain(ik_source_chain(owner, def.target, def.animatable_set))
{}

AnimationRotatorInstance::~AnimationRotatorInstance() = default;

void AnimationRotatorInstance::update(const std::vector<BonePose>& pose)
{
    if (chain->empty())
        return;
    chain->read_pose(pose);
    chain->update_world();
    rotation.set_from_matrix(chain->world(chain->size() - 1));
}

bool AnimationRotatorInstance::get_rotation(const std::vector<BonePose>&, GQuat& q)
{
    if (chain->empty())
        return false;
    // With an axis chosen, that axis of the saved rotation becomes the aim for the same axis of q.
    // Without one the saved rotation replaces q completely.
    if (definition->axis == -1)
        q = rotation;
    else
        align_rotation_axis(q, definition->axis, rotation.to_matrix().row(definition->axis));
    return true;
}

} // namespace tvx::animation
