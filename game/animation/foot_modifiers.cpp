/*
 * Fits legs and body to the ground by editing the animated pose. The stand modifier finds the
 * ground under one foot, lifts the foot onto it, and solves the knee and the bone directions
 * again. The drop modifier casts a ray for each of its feet and lowers its target bones by a
 * smoothed distance. It also publishes itself through the unit's `drop_link`, and stand modifiers
 * then reuse its hits while `rays_valid` is set, so it has to be applied before them for the hits
 * to belong to the same pose. Both instances carry state from one `apply` to the next, which
 * limits or smooths the motion.
 */
#include "animation/foot_modifiers.h"

#include "animation/animation_definitions.h"
#include "animation/animation_mixer.h"
#include "animation/state_machine_instance.h"
#include "utility/math/gquat.h"
#include "scene/object3d.h"
#include "utility/xml_node.h"

#include <algorithm>
#include <cmath>

namespace tvx::animation {

namespace {

bool foot_vector_finite(const Vector3& v)
{
    return std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z);
}

bool foot_matrix_finite(const Matrix4& m)
{
    for (float v : m.m)
        if (!std::isfinite(v))
            return false;
    return true;
}

// The bone named by the element's `name`, by the set's single-index lookup;
// false, noted, when the name is missing or names no bone.
bool foot_read_bone(const AnimatableSet* set, const XMLNode& element, std::int32_t& bone,
                    std::vector<std::string>& problems, const std::string& what, const char* key = "name")
{
    idstring bone_name;
    if (!element.read_idstring_parameter(bone_name, key) || bone_name.str().empty()) {
        problems.push_back(what + " has no '" + key + "'");
        return false;
    }
    bone = set != nullptr ? set->single_index_of(bone_name) : -1;
    if (bone < 0) {
        problems.push_back(what + " names no bone '" + bone_name.str() + "' of the animatable set");
        return false;
    }
    return true;
}

// The index neither a nor b uses, sign +1.
BoneAxis foot_third_axis(BoneAxis a, BoneAxis b)
{
    // The indices 0, 1 and 2 add up to 3, so x (0) and z (2) leave 1, which is y. The two must
    // differ: x given twice would yield 3, which is no row. `load_checked` reports that case as a
    // problem.
    return {3 - a.index - b.index, 1};
}

bool foot_follows_cyclically(std::int32_t second, std::int32_t first)
{
    // True for x to y, y to z and z to x. Callers use it to choose the order of a cross product,
    // so that the three rows keep the same handedness whichever axes were named.
    return second == (first + 1) % 3;
}

Object3D* foot_object_of_bone(AnimatedUnit* unit, const AnimatableSet* set, std::int32_t bone)
{
    if (unit == nullptr || set == nullptr || bone < 0 || bone >= set->entry_count())
        return nullptr;
    return unit->find_object(set->entries[std::size_t(bone)].name);
}

// Checks the index but not the values; the caller tests the matrices for finite numbers first.
void foot_write_back(std::vector<BonePose>& pose, std::int32_t bone, const Matrix4& local)
{
    if (bone < 0 || std::size_t(bone) >= pose.size())
        return;
    GQuat rotation;
    rotation.set_from_matrix(local);
    pose[std::size_t(bone)].rotation = rotation;
    pose[std::size_t(bone)].position = local.translation();
}

} // namespace

// A missing or empty parameter counts as success and leaves the caller's axis as it was. On
// failure the axis is unchanged too, since the result is built in a separate value. "-y" gives
// index 1 and sign -1; characters after the letter are ignored.
bool read_bone_axis(const XMLNode& element, const char* key, BoneAxis& axis)
{
    std::string text;
    if (!element.read_string_parameter(text, key) || text.empty())
        return true;
    BoneAxis read;
    std::size_t at = 0;
    if (text[0] == '-') {
        read.sign = -1;
        at = 1;
    }
    // Also catches a lone "-", where nothing follows the sign.
    if (at >= text.size() || text[at] < 'x' || text[at] > 'z')
        return false;
    read.index = text[at] - 'x';
    axis = read;
    return true;
}

// Points row A along `v`, or against it for a negative sign, keeps row B as near to its old
// direction as a right angle allows, and derives row C from the two. The signs of B and C are not
// used, and the translation stays. The current rows matter as input, because the old B settles the
// roll about A.
void orient_by_axes(Matrix4& m, BoneAxis a, const Vector3& v, BoneAxis b, BoneAxis c)
{
    const Vector3 row_a = v.normalized() * float(a.sign);
    m.set_row(a.index, row_a);
    const bool cyclic = foot_follows_cyclically(b.index, a.index);
    Vector3 row_b = m.row(b.index);
    // Removes the part of B along A. With A = (1, 0, 0) and an old B of (0.6, 0.8, 0), this leaves
    // (0, 0.8, 0), which normalizes to (0, 1, 0).
    row_b = (row_b - row_a * row_b.dot(row_a)).normalized();
    if (row_b == Vector3{} && row_a != Vector3{}) {
        // The old B lay along the new A: a frame without a B row cannot be
        // inverted when the chain turns back to local transforms. The old C
        // row, made perpendicular to A, keeps the frame whole.
        const Vector3 old_c = m.row(c.index);
        const Vector3 row_c = (old_c - row_a * old_c.dot(row_a)).normalized();
        // The inverse of the cross product that sets C below: where C = A x B, B = C x A.
        row_b = cyclic ? row_c.cross(row_a) : row_a.cross(row_c);
    }
    m.set_row(b.index, row_b);
    m.set_row(c.index, cyclic ? row_a.cross(row_b) : row_b.cross(row_a));
}

// ---------------------------------------------------------------- stand

bool StandModifier::load_checked(const XMLNode& element, std::vector<std::string>& problems)
{
    load(element);
    const std::string what = "stand modifier '" + name.str() + "'";
    bool ok = true;
    bool seen_foot = false, seen_calf = false, seen_thigh = false;
    auto read_axes = [&](const XMLNode& child, const char* first_key, BoneAxis& first, const char* second_key,
                         BoneAxis& second, BoneAxis& third, const std::string& bone_what) {
        if (!read_bone_axis(child, first_key, first) || !read_bone_axis(child, second_key, second)) {
            problems.push_back(bone_what + " has an axis other than x, y or z");
            ok = false;
        }
        // Also catches a single axis given in the XML that collides with the value the other one
        // already had.
        if (first.index == second.index) {
            problems.push_back(bone_what + " names one axis twice");
            ok = false;
        }
        third = foot_third_axis(first, second);
    };
    for (XMLNode* child : element.children_of(XMLNode::elements)) {
        const std::string& kind = child->name_text();
        if (kind == "foot") {
            seen_foot = true;
            // The call stands before `&& ok` so that it still runs after an earlier failure and
            // can add its own problem.
            ok = foot_read_bone(animatable_set, *child, foot, problems, what + ": foot") && ok;
            read_axes(*child, "heel_axis", foot_heel, "toe_axis", foot_toe, foot_third, what + ": foot");
        } else if (kind == "calf") {
            seen_calf = true;
            ok = foot_read_bone(animatable_set, *child, calf, problems, what + ": calf") && ok;
            read_axes(*child, "front_axis", calf_front, "rotation_axis", calf_rotation, calf_third,
                      what + ": calf");
        } else if (kind == "thigh") {
            seen_thigh = true;
            ok = foot_read_bone(animatable_set, *child, thigh, problems, what + ": thigh") && ok;
            read_axes(*child, "front_axis", thigh_front, "rotation_axis", thigh_rotation, thigh_third,
                      what + ": thigh");
        } else if (kind == "raycast") {
            std::string text;
            if (child->read_string_parameter(text, "slots"))
                slots = parse_slot_list(text, slots);
        } else if (kind == "parameters") {
            child->read_float_parameter(offset, "offset");
            child->read_float_parameter(max_move, "max_move");
            child->read_float_parameter(max_displacement, "max_displacement");
        }
    }
    // Concerns elements that are absent; one that is present but faulty has already been reported
    // above.
    for (auto [seen, bone_kind] :
         {std::pair{seen_foot, "foot"}, {seen_calf, "calf"}, {seen_thigh, "thigh"}}) {
        if (!seen) {
            problems.push_back(what + " has no " + bone_kind + " element");
            ok = false;
        }
    }
    if (!std::isfinite(offset) || !std::isfinite(max_move) || !std::isfinite(max_displacement)) {
        problems.push_back(what + ": parameters that are not numbers");
        ok = false;
    }
    return ok;
}

// The instance points back to this definition, which must outlive it.
std::unique_ptr<ModifierInstance> StandModifier::create_instance(StateMachineInstance& owner)
{
    return std::make_unique<StandModifierInstance>(*this, owner);
}

StandModifierInstance::StandModifierInstance(StandModifier& definition, StateMachineInstance& owner_instance)
    : ModifierInstance(definition, owner_instance), stand(&definition), unit(owner_instance.unit)
{
    Object3D* foot_object = foot_object_of_bone(unit, definition.animatable_set, definition.foot);
    // The chain ends at the foot, and the calf and thigh are looked up on it, so the whole leg is
    // solved on one set of world matrices.
    chain = std::make_unique<ObjectChain>(unit, foot_object, definition.animatable_set);
    foot_link = chain->link_of_bone(definition.foot);
    calf_link = chain->link_of_bone(definition.calf);
    thigh_link = chain->link_of_bone(definition.thigh);
}

// Works in world space: find the ground, choose a foot height, slide the foot along the line to
// the thigh, place the knee, orient the three bones, then go back to local transforms. An early
// return leaves the pose as animated.
void StandModifierInstance::apply(std::vector<BonePose>& pose)
{
    if (!usable())
        return;
    const StandModifier& def = *stand;
    chain->read_pose(pose);
    chain->update_world();
    // `F`, `C` and `T` refer to the chain's matrices, while the positions are copies that must be
    // set back after a change.
    Matrix4& F = chain->world(std::size_t(foot_link));
    Matrix4& C = chain->world(std::size_t(calf_link));
    Matrix4& T = chain->world(std::size_t(thigh_link));
    Vector3 foot_p = F.translation();
    Vector3 calf_p = C.translation();
    const Vector3 thigh_p = T.translation();
    if (!foot_vector_finite(foot_p) || !foot_vector_finite(calf_p) || !foot_vector_finite(thigh_p))
        return;

    GroundHit hit;
    const GroundHit* cached = nullptr;
    if (unit != nullptr && unit->drop_link != nullptr && unit->drop_link->rays_valid)
        cached = unit->drop_link->hit_of_foot(def.foot);
    // A cached miss counts as well: the pointer is set, so no second ray is cast for this foot.
    if (cached != nullptr) {
        hit = *cached;
    } else if (GroundProbe* probe = unit != nullptr ? unit->ground_probe() : nullptr) {
        // Runs straight down at the foot's x and y, from thigh height to `offset` below the foot,
        // so ground above the animated foot is found too.
        hit = probe->cast({foot_p.x, foot_p.y, thigh_p.z}, {foot_p.x, foot_p.y, foot_p.z - def.offset},
                          def.slots);
    }
    if (hit.hit && (!foot_vector_finite(hit.position) || !foot_vector_finite(hit.normal)))
        hit = GroundHit{};

    float h;
    // The ground can only raise the foot. With the foot at 10, ground at 12 and an offset of 3,
    // the goal is 15; ground that would put it lower is ignored.
    if (hit.hit && hit.position.z + def.offset > foot_p.z) {
        h = hit.position.z + def.offset;
    } else {
        // With no ground to climb the goal is the animated height, and a slide left from earlier
        // calls is eased out below. Clearing the flag also makes the heel point straight down
        // later on.
        hit.hit = false;
        h = foot_p.z;
        if (std::fabs(displacement) < 0.1f)
            return;
    }

    const float thigh_length = (thigh_p - calf_p).length();
    const float calf_length = (calf_p - foot_p).length();
    // Points from foot to thigh, so for a thigh above the foot a positive slide raises the foot
    // and shortens the leg.
    const Vector3 d = (thigh_p - foot_p).normalized();
    // A leg line without height cannot reach another height: leave the pose.
    if (std::fabs(d.z) < 1e-6f)
        return;
    const Vector3 knee_off = calf_p - foot_p;
    // The knee's direction away from the foot-thigh line, at right angles to it. It keeps the knee
    // bending to the side it was animated on.
    const Vector3 k = (knee_off - d * knee_off.dot(d)).normalized();

    // Turns a height into a length along the slanted leg: a lift of 5 with `d.z` = 0.8 needs a
    // slide of 6.25.
    float s = (h - foot_p.z) / d.z;
    // Limits the change per call. From a previous slide of 2 with `max_move` 1, a wanted 6.25
    // becomes 3. The absolute limit comes second and so has the last word.
    s = std::clamp(s, displacement - def.max_move, displacement + def.max_move);
    s = std::clamp(s, -def.max_displacement, def.max_displacement);
    if (!std::isfinite(s))
        return;
    // Stored as the starting point for the next call's limit, and only once it is known to be
    // finite.
    displacement = s;
    foot_p = foot_p + d * s;
    F.set_translation(foot_p);

    // Two-bone solve: the knee on the side it stood, thigh and calf keeping
    // their lengths.
    const float reach = (thigh_p - foot_p).length();
    // Distance from the foot, along the leg line, to the point beside the knee, by the law of
    // cosines. For a reach of 80 and two bones of 50 it is 6400 / 160 = 40, and the knee then
    // stands sqrt(2500 - 1600) = 30 off the line.
    float a = reach > 1e-6f
                  ? (reach * reach - thigh_length * thigh_length + calf_length * calf_length) / (2.0f * reach)
                  : 1.0f;
    // Holds the knee at least 1 unit up the line from the foot, also when the formula gives a
    // negative distance.
    if (a < 1.0f)
        a = 1.0f;
    // When the calf is too short to reach that point the root would be of a negative number or
    // zero; the knee is then set 1 unit to its side.
    const float e = a < calf_length ? std::sqrt(calf_length * calf_length - a * a) : 1.0f;
    calf_p = foot_p + d * a + k * e;
    if (calf_p.z < foot_p.z)
        calf_p.z = foot_p.z;
    C.set_translation(calf_p);

    // The front axis runs down the bone to the solved knee. The third axis is kept near its old
    // direction and the rotation axis follows from both.
    orient_by_axes(T, def.thigh_front, calf_p - thigh_p, def.thigh_third, def.thigh_rotation);
    // The link offset goes on after the rows are set, because `orient_by_axes` overwrites them.
    T = chain->links[std::size_t(thigh_link)].offset * T;
    orient_by_axes(C, def.calf_front, foot_p - calf_p, def.calf_third, def.calf_rotation);
    C = chain->links[std::size_t(calf_link)].offset * C;

    const std::int32_t heel_i = def.foot_heel.index;
    const std::int32_t toe_i = def.foot_toe.index;
    const float heel_sign = float(def.foot_heel.sign);
    const float toe_sign = float(def.foot_toe.sign);
    // The heel axis goes against the ground normal if that is steep enough: for a unit normal, z
    // above 0.5 means a slope under 60 degrees. Otherwise it points straight down. Multiplying by
    // the sign turns the wanted direction into the row's value.
    const Vector3 heel =
        hit.hit && hit.normal.z > 0.5f ? -hit.normal * heel_sign : Vector3{0, 0, -1} * heel_sign;
    F.set_row(heel_i, heel);
    Vector3 toe = F.row(toe_i);
    toe = (toe - heel * toe.dot(heel)).normalized();
    // The knee's horizontal direction, laid into the plane of the sole, serves as the reference
    // for where the toes may point.
    const Vector3 flat_knee{k.x, k.y, 0.0f};
    const Vector3 q = (flat_knee - heel * flat_knee.dot(heel)).normalized();
    // Toes may turn away from the knee direction by about 41 degrees, whose cosine is 0.75. Beyond
    // that they are set on the limit: `c` is the sideways part, of length sqrt(1 - 0.5625), about
    // 0.66, which together with 0.75 gives a unit vector. The dot product picks the side the toes
    // were already on.
    if ((toe * toe_sign).dot(q) < 0.75f) {
        const Vector3 c = q.cross(heel) * std::sqrt(1.0f - 0.75f * 0.75f);
        toe = c.dot(toe * toe_sign) <= 0.0f ? (q * 0.75f - c) * toe_sign : (q * 0.75f + c) * toe_sign;
    }
    F.set_row(toe_i, toe);
    // The order of the cross product follows the axis order, so the foot frame keeps its
    // handedness.
    F.set_row(def.foot_third.index,
              foot_follows_cyclically(toe_i, heel_i) ? heel.cross(toe) : toe.cross(heel));
    F = chain->links[std::size_t(foot_link)].offset * F;

    chain->update_local();
    // Degenerate bones (a toe row along the heel row) give frames that do
    // not invert: such a frame leaves the pose as animated.
    for (std::int32_t link : {foot_link, calf_link, thigh_link})
        if (!foot_matrix_finite(chain->local(std::size_t(link))))
            return;
    // All three matrices were tested before this first write, so the pose receives the whole
    // solved leg or none of it.
    foot_write_back(pose, def.foot, chain->local(std::size_t(foot_link)));
    foot_write_back(pose, def.calf, chain->local(std::size_t(calf_link)));
    foot_write_back(pose, def.thigh, chain->local(std::size_t(thigh_link)));
}

// ---------------------------------------------------------------- drop

bool DropModifier::load_checked(const XMLNode& element, std::vector<std::string>& problems)
{
    load(element);
    const std::string what = "drop modifier '" + name.str() + "'";
    bool ok = true;
    for (XMLNode* child : element.children_of(XMLNode::elements)) {
        const std::string& kind = child->name_text();
        if (kind == "foot") {
            std::int32_t foot_bone = -1, thigh_bone = -1;
            // Both names are read before either result is tested, so both problems are listed.
            // `feet` and `thighs` are matched by position, hence the bones are added as a pair or
            // not at all.
            const bool foot_ok = foot_read_bone(animatable_set, *child, foot_bone, problems, what + ": foot");
            const bool thigh_ok =
                foot_read_bone(animatable_set, *child, thigh_bone, problems, what + ": foot", "thigh");
            if (foot_ok && thigh_ok) {
                feet.push_back(foot_bone);
                thighs.push_back(thigh_bone);
            } else {
                ok = false;
            }
        } else if (kind == "target") {
            std::int32_t target = -1;
            if (foot_read_bone(animatable_set, *child, target, problems, what + ": target"))
                targets.push_back(target);
            else
                ok = false;
        } else if (kind == "parameters") {
            child->read_float_parameter(max_drop, "max_drop");
            child->read_float_parameter(air_drop, "air_drop");
            child->read_float_parameter(blend, "blend");
        } else if (kind == "raycast") {
            std::string text;
            if (child->read_string_parameter(text, "slots"))
                slots = parse_slot_list(text, slots);
        }
    }
    if (!std::isfinite(max_drop) || !std::isfinite(air_drop) || !std::isfinite(blend)) {
        problems.push_back(what + ": parameters that are not numbers");
        ok = false;
    }
    return ok;
}

std::unique_ptr<ModifierInstance> DropModifier::create_instance(StateMachineInstance& owner)
{
    return std::make_unique<DropModifierInstance>(*this, owner);
}

DropModifierInstance::DropModifierInstance(DropModifier& definition, StateMachineInstance& owner_instance)
    : ModifierInstance(definition, owner_instance), drop_definition(&definition), unit(owner_instance.unit)
{
    // The index `i` means the same foot in `feet`, `thighs`, `chains`, both link lists and `hits`.
    // A thigh that is not on its foot's chain gets a negative link, and `apply` leaves that foot
    // out.
    for (std::size_t i = 0; i < definition.feet.size(); ++i) {
        Object3D* foot_object = foot_object_of_bone(unit, definition.animatable_set, definition.feet[i]);
        chains.push_back(std::make_unique<ObjectChain>(unit, foot_object, definition.animatable_set));
        foot_links.push_back(chains.back()->link_of_bone(definition.feet[i]));
        thigh_links.push_back(chains.back()->link_of_bone(definition.thighs[i]));
    }
    hits.assign(definition.feet.size(), GroundHit{});
}

// The link is cleared only if it still names this instance, as another drop modifier may have
// replaced it. The unit is read here, so it must still exist.
DropModifierInstance::~DropModifierInstance()
{
    if (unit != nullptr && unit->drop_link == this)
        unit->drop_link = nullptr;
}

// Points into `hits`, which the next `apply` overwrites, so callers should copy the result. Null
// means the foot is not listed here, which is different from a ray that hit nothing.
const GroundHit* DropModifierInstance::hit_of_foot(std::int32_t foot_bone) const
{
    const auto& feet = drop_definition->feet;
    for (std::size_t i = 0; i < feet.size() && i < hits.size(); ++i)
        if (feet[i] == foot_bone)
            return &hits[i];
    return nullptr;
}

void DropModifierInstance::apply(std::vector<BonePose>& pose)
{
    const DropModifier& def = *drop_definition;
    if (unit == nullptr)
        return;
    // Set on each call, so the drop modifier applied last is the one that stand modifiers consult.
    unit->drop_link = this;
    const Vector3 base = unit->base_position();
    float target = 0.0f;
    // In the air, or with a base that is not finite, the target is 0: the body eases back to its
    // animated height, and stand modifiers cast their own rays.
    if (unit->airborn() == 0 && foot_vector_finite(base)) {
        GroundProbe* probe = unit->ground_probe();
        for (std::size_t i = 0; i < chains.size(); ++i) {
            // A foot the unit lacks is left out: it neither drops the body
            // nor gives its stand modifier a ground point.
            if (foot_links[i] < 0 || thigh_links[i] < 0) {
                hits[i] = GroundHit{};
                continue;
            }
            GroundHit hit;
            chains[i]->read_pose(pose);
            chains[i]->update_world();
            const Vector3 F = chains[i]->world(std::size_t(foot_links[i])).translation();
            const Vector3 T = chains[i]->world(std::size_t(thigh_links[i])).translation();
            // From thigh height down to `max_drop` below the unit's base: a base at 100 and a
            // `max_drop` of 30 end the ray at 70.
            if (probe != nullptr && foot_vector_finite(F) && foot_vector_finite(T))
                hit = probe->cast({F.x, F.y, T.z}, {F.x, F.y, base.z - def.max_drop}, def.slots);
            if (hit.hit && (!foot_vector_finite(hit.position) || !foot_vector_finite(hit.normal)))
                hit = GroundHit{};
            // Steadies the ground point: a new hit within 5 units of the stored one is discarded.
            // The comparison is with the stored hit, so slow movement does add up and is taken
            // over at 5. Without `rays_valid`, hits from before a jump could be kept.
            if (rays_valid && hit.hit && hits[i].hit && (hit.position - hits[i].position).length() < 5.0f)
                hit = hits[i];
            hits[i] = hit;
            // Depth of the ground under the base: base 100 and ground 88 give 12, and ground above
            // the base gives 0. A depth beyond `max_drop`, possible when a stored hit is kept
            // while the base rises, is treated like no ground.
            float d = hit.hit ? base.z - hit.position.z : def.air_drop;
            if (d < 0.0f)
                d = 0.0f;
            if (d > def.max_drop)
                d = def.air_drop;
            // The deepest foot decides: depths of 12 and 4 lower the body by 12, and the stand
            // modifier can lift the other foot.
            target = std::max(target, d);
        }
        // Set after the loop, which still needs the value from the previous call.
        rays_valid = true;
    } else {
        rays_valid = false;
        target = 0.0f;
    }
    // Moves a fixed share of the way per call, whatever time has passed. With `blend` 0.25 and a
    // target of 8, the drop goes from 0 to 2 and then 3.5.
    drop = (1.0f - def.blend) * drop + def.blend * target;
    // The same drop is taken from the z of each target's own pose record, so a target that is a
    // child of another would be lowered on top of its parent's move.
    for (std::int32_t bone : def.targets) {
        if (bone < 0 || std::size_t(bone) >= pose.size())
            continue;
        // Drops near the float range must not push a bone out of it.
        const float lowered = pose[std::size_t(bone)].position.z - drop;
        if (std::isfinite(lowered))
            pose[std::size_t(bone)].position.z = lowered;
    }
}

} // namespace tvx::animation
