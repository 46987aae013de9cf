/*
 * Two pose modifiers read from XML, which turn or shift bones in world space after animation.
 * Loading resolves bone names to indices of the animatable set, and creating an instance builds
 * object chains that end at those bones. A script setter stores an angle or a vector, and `apply`
 * uses it on later poses. There the order is fixed: read the pose into the chain, update the world
 * matrices, edit them, turn them back to local ones and write the changed bones to the pose.
 * Values that are not finite are kept out of the pose on the way.
 */
#include "animation/bone_modifiers.h"

#include "animation/animation_definitions.h"
#include "animation/animation_mixer.h"
#include "animation/state_machine_instance.h"
#include "utility/math/gquat.h"
#include "scene/object3d.h"
#include "script/script_vector3.h"
#include "utility/xml_node.h"

#include <cmath>
#include <tuple>

namespace tvx::animation {

namespace {

// Goes from bone index to scene object by way of the entry's name. The null result for a bad index
// or a missing unit is handed on to the chain constructor.
Object3D* bone_modifier_object(AnimatedUnit* unit, const AnimatableSet* set, std::int32_t bone)
{
    if (unit == nullptr || set == nullptr || bone < 0 || bone >= set->entry_count())
        return nullptr;
    return unit->find_object(set->entries[std::size_t(bone)].name);
}

// Expects a local matrix, so the chain's `update_local` has to run first. An index outside the
// pose is skipped, and the record is changed only after all matrix values have passed the check.
void bone_modifier_write_back(std::vector<BonePose>& pose, std::int32_t bone, const Matrix4& local)
{
    if (bone < 0 || std::size_t(bone) >= pose.size())
        return;
    // A displacement beyond the float range turns the matrix to infinities;
    // the bone then keeps its animated pose.
    for (float v : local.m)
        if (!std::isfinite(v))
            return;
    BonePose& record = pose[std::size_t(bone)];
    record.rotation.set_from_matrix(local);
    record.position = local.translation();
    record.valid = 1;
}

bool bone_modifier_finite(const Vector3& v)
{
    return std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z);
}

} // namespace

// ---------------------------------------------------------------- shoulder

bool ShoulderModifier::load_checked(const XMLNode& element, std::vector<std::string>& problems)
{
    load(element);
    const std::string what = "shoulder modifier '" + name.str() + "'";
    bool ok = true;
    // Both bones are checked even when the first fails, so one load lists every problem. A bone
    // whose name is missing keeps its index of -1.
    for (auto [key, bone_name, bone] :
         {std::tuple{"bone_1", &bone_1_name, &bone_1}, std::tuple{"bone_2", &bone_2_name, &bone_2}}) {
        if (!element.read_idstring_parameter(*bone_name, key) || bone_name->str().empty()) {
            problems.push_back(what + " has no '" + key + "'");
            ok = false;
            continue;
        }
        *bone = animatable_set != nullptr ? animatable_set->single_index_of(*bone_name) : -1;
        if (*bone < 0) {
            problems.push_back(what + ": " + key + " names no bone '" + bone_name->str() +
                               "' of the animatable set");
            ok = false;
        }
    }
    return ok;
}

// The instance keeps a pointer to this definition, so the definition must outlive it.
std::unique_ptr<ModifierInstance> ShoulderModifier::create_instance(StateMachineInstance& owner)
{
    return std::make_unique<ShoulderModifierInstance>(*this, owner);
}

ShoulderModifierInstance::ShoulderModifierInstance(ShoulderModifier& definition,
                                                   StateMachineInstance& owner_instance)
    : ScriptBound(definition, owner_instance), shoulder(&definition), unit(owner_instance.unit)
{
    const AnimatableSet* set = definition.animatable_set;
    chain_1 = std::make_unique<ObjectChain>(unit, bone_modifier_object(unit, set, definition.bone_1), set);
    chain_2 = std::make_unique<ObjectChain>(unit, bone_modifier_object(unit, set, definition.bone_2), set);
    // The last link is taken as the named bone: a chain of 4 links gives 3. An empty chain gives
    // -1, which `apply` tests.
    end_1 = chain_1->empty() ? -1 : std::int32_t(chain_1->size()) - 1;
    end_2 = chain_2->empty() ? -1 : std::int32_t(chain_2->size()) - 1;
}

void ShoulderModifierInstance::register_members(script::MemberTable& table)
{
    script::add_member(table, "set_rotation", &ShoulderModifierInstance::set_rotation);
}

void ShoulderModifierInstance::set_rotation(float degrees)
{
    // Degrees times pi/180, so 90 becomes about 1.5708.
    angle = degrees * 0.017453292f;
}

void ShoulderModifierInstance::apply(std::vector<BonePose>& pose)
{
    // The axis needs both ends, so if one bone is missing neither is turned.
    if (end_1 < 0 || end_2 < 0)
        return;
    // Both chains are read before either bone is written, so the second does not see the first
    // one's turn.
    chain_1->read_pose(pose);
    chain_1->update_world();
    chain_2->read_pose(pose);
    chain_2->update_world();
    // These are references: the rows set below change the chains' own world matrices.
    Matrix4& w1 = chain_1->world(std::size_t(end_1));
    Matrix4& w2 = chain_2->world(std::size_t(end_2));
    // Runs from bone 1 to bone 2, so swapping the two names reverses the sense of the turn.
    const Vector3 axis = (w2.translation() - w1.translation()).normalized();
    const float turn = angle * weight.value;
    // An infinite angle from a script ends here, before the pose is touched.
    if (!std::isfinite(turn) || !bone_modifier_finite(axis))
        return;
    GQuat rotation;
    rotation.set_axis_angle(axis, turn);
    const Matrix4 r = rotation.to_matrix();
    // Turns the axis rows and leaves the translation alone. Both bones lie on the axis, so the
    // turn would not move them anyway.
    for (Matrix4* w : {&w1, &w2})
        for (int row = 0; row < 3; ++row)
            w->set_row(row, r.transform_direction(w->row(row)));
    chain_1->update_local();
    chain_2->update_local();
    bone_modifier_write_back(pose, shoulder->bone_1, chain_1->local(std::size_t(end_1)));
    bone_modifier_write_back(pose, shoulder->bone_2, chain_2->local(std::size_t(end_2)));
}

// ---------------------------------------------------------------- displacement

bool DisplacementModifier::load_checked(const XMLNode& element, std::vector<std::string>& problems)
{
    load(element);
    const std::string what = "displacement modifier '" + name.str() + "'";
    bool ok = true;
    for (XMLNode* child : element.children_of(XMLNode::elements)) {
        if (child->name_text() != "bone")
            continue;
        Bone bone;
        if (!child->read_idstring_parameter(bone.name, "name") || bone.name.str().empty()) {
            problems.push_back(what + ": a bone has no 'name'");
            ok = false;
            continue;
        }
        bone.bone = animatable_set != nullptr ? animatable_set->single_index_of(bone.name) : -1;
        if (bone.bone < 0) {
            problems.push_back(what + " names no bone '" + bone.name.str() + "' of the animatable set");
            ok = false;
            continue;
        }
        child->read_float_parameter(bone.ratio, "ratio");
        if (!std::isfinite(bone.ratio)) {
            problems.push_back(what + ": bone '" + bone.name.str() + "' has a ratio that is not a number");
            ok = false;
            continue;
        }
        bones.push_back(bone);
    }
    // Reported only if nothing else failed; an element whose single bone was rejected already has
    // its own message.
    if (bones.empty() && ok) {
        problems.push_back(what + " has no bone");
        ok = false;
    }
    return ok;
}

std::unique_ptr<ModifierInstance> DisplacementModifier::create_instance(StateMachineInstance& owner)
{
    return std::make_unique<DisplacementModifierInstance>(*this, owner);
}

DisplacementModifierInstance::DisplacementModifierInstance(DisplacementModifier& definition,
                                                           StateMachineInstance& owner_instance)
    : ScriptBound(definition, owner_instance), displacement_definition(&definition), unit(owner_instance.unit)
{
    const AnimatableSet* set = definition.animatable_set;
    // The chain is built to the last bone listed. An earlier bone takes part only if it lies on
    // that chain; the others get a negative link and are left out below.
    Object3D* end =
        definition.bones.empty() ? nullptr : bone_modifier_object(unit, set, definition.bones.back().bone);
    chain = std::make_unique<ObjectChain>(unit, end, set);
    for (const DisplacementModifier::Bone& bone : definition.bones) {
        const std::int32_t link = chain->link_of_bone(bone.bone);
        if (link >= 0)
            moved_bones.push_back({link, bone.name, bone.bone, bone.ratio});
    }
}

void DisplacementModifierInstance::register_members(script::MemberTable& table)
{
    script::add_member(table, "set_displacement", &DisplacementModifierInstance::set_displacement);
}

// One bad component resets the whole vector to zero, which makes `apply` do nothing; the former
// value is not kept.
void DisplacementModifierInstance::set_displacement(const Vector3& vector)
{
    // A vector that is not a number would spread into the pose.
    displacement = bone_modifier_finite(vector) ? vector : Vector3{};
}

void DisplacementModifierInstance::apply(std::vector<BonePose>& pose)
{
    if (displacement == Vector3{} || moved_bones.empty())
        return;
    chain->read_pose(pose);
    chain->update_world();
    for (const MovedBone& moved : moved_bones) {
        // The shift is in world space: a displacement of 10 with ratio 0.5 and weight 0.5 moves
        // the bone by 2.5. A bone listed twice is shifted twice.
        Matrix4& w = chain->world(std::size_t(moved.link));
        w.set_translation(w.translation() + displacement * moved.ratio * weight.value);
    }
    // Runs once, after all the moves, because a local transform depends on the parent's final
    // world matrix as well as the bone's own.
    chain->update_local();
    for (const MovedBone& moved : moved_bones)
        bone_modifier_write_back(pose, moved.bone, chain->local(std::size_t(moved.link)));
}

} // namespace tvx::animation
