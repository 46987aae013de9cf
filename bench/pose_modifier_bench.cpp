// The pose-modifier share of a frame for 200 standing units: each unit's
// drop modifier probes the ground under both feet, two stand modifiers
// reuse those hits to lift the feet onto a slope, and an IK modifier with
// two bones and four iterations brings a hand to a moving script target.
// The ground probe is a plane, so the time is the modifiers' own.
//
// The peer is a plain loop doing the same math on the same bones: each
// unit's rest transforms, pose and modifier state in flat arrays, the chains
// multiplied out by hand, no virtual calls, look-ups or chain objects. Before
// anything is timed both sides run the same frames from the same start and
// every pose value and modifier state is compared; a difference marks both
// runs failed. The last line printed gives the ratio (engine over peer).

#include "animation/animation_definitions.h"
#include "animation/animation_mixer.h"
#include "animation/foot_modifiers.h"
#include "animation/ground_probe.h"
#include "animation/ik_modifier.h"
#include "animation/modifier.h"
#include "animation/state_machine.h"
#include "animation/state_machine_instance.h"
#include "bench/support/ratio_reporter.h"
#include "scene/object3d.h"
#include "utility/xml_document.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr int unit_count = 200;

using tvx::Vector3;
using tvx::script::idstring;

// Ground is the plane z = 0.2 y. The cast is treated as vertical: only the start's x and y and the
// two heights matter, so at y = 10 the ground is at 2.
class SlopeProbe : public tvx::animation::GroundProbe
{
  public:
    tvx::animation::GroundHit cast(const Vector3& from, const Vector3& to, std::uint64_t) override
    {
        const float height = 0.2f * from.y;
        tvx::animation::GroundHit hit;
        // A hit needs the start on or above the plane and the end on or below it. Otherwise the
        // default GroundHit goes back as a miss.
        if (height <= from.z && height >= to.z) {
            hit.hit = true;
            hit.position = {from.x, from.y, height};
            hit.normal = Vector3{0, -0.2f, 1}.normalized();
        }
        return hit;
    }
};

// A fixed skeleton whose objects hold the rest pose. The offsets add up to hips at z = 100, knees
// 5 units forward at z = 50 and feet at (-15, 0, 0) and (15, 0, 0), where the sloping ground has
// height 0.
class StandingUnit : public tvx::animation::AnimatedUnit
{
  public:
    StandingUnit() : handle_(idstring("unit"))
    {
        // Parents must be added before their children: add() looks the parent up with at(), which
        // throws when the name is absent, and multiplies by the parent's finished world matrix.
        add("body", "", {0, 0, 0});
        for (const char* side : {"l", "r"}) {
            const std::string s(side);
            add("thigh_" + s, "body", {s == "l" ? -15.0f : 15.0f, 0, 100});
            add("calf_" + s, "thigh_" + s, {0, 5, -50});
            add("foot_" + s, "calf_" + s, {0, -5, -50});
        }
        add("upper", "body", {0, 0, 150});
        add("lower", "upper", {30, 0, 0});
        add("hand", "lower", {30, 0, 0});
    }
    tvx::script::ScriptValue unit_script_value() override
    {
        return tvx::script::ScriptValue(static_cast<tvx::script::LibraryHelper*>(&handle_));
    }
    tvx::animation::Animator* animator() override { return nullptr; }
    tvx::Object3D* find_object(idstring name) override
    {
        const auto found = objects_.find(name.str());
        return found == objects_.end() ? nullptr : found->second.get();
    }
    tvx::Matrix4 world_matrix() override { return {}; }
    tvx::GQuat local_rotation() override { return {}; }
    Vector3 base_position() override { return {}; }
    tvx::animation::GroundProbe* ground_probe() override { return &probe_; }
    std::int32_t airborn() override { return 0; }

  private:
    void add(const std::string& name, const std::string& parent, const Vector3& at)
    {
        auto& object = objects_[name];
        object = std::make_unique<tvx::Object3D>(idstring(name));
        object->local.set_translation(at);
        if (!parent.empty()) {
            object->link(objects_.at(parent).get());
            // The child's matrix stands on the left of its parent's. The peer multiplies its
            // chains in the same order.
            object->world = object->local * object->parent->world;
        } else {
            object->world = object->local;
        }
    }

    tvx::Object3D handle_;
    std::map<std::string, std::unique_ptr<tvx::Object3D>> objects_;
    SlopeProbe probe_;
};

struct ModifierScene
{
    ModifierScene()
    {
        // The bone names must match those StandingUnit creates. The iteration count of 4 is
        // repeated as a constant in peer_reach(), so the two have to change together; the drop and
        // stand settings are read by the peer from the parsed definitions.
        tvx::XMLDocument defs;
        defs.parse_memory(
            "<anim_def><animatable_set name='body'>"
            "<bone name='thigh_l'/><bone name='calf_l'/><bone name='foot_l'/>"
            "<bone name='thigh_r'/><bone name='calf_r'/><bone name='foot_r'/>"
            "<bone name='upper'/><bone name='lower'/><bone name='hand'/></animatable_set>"
            "<modifier type='drop' name='drop' animatable_set='body'>"
            "<foot name='foot_l' thigh='thigh_l'/><foot name='foot_r' thigh='thigh_r'/>"
            "<target name='thigh_l'/><target name='thigh_r'/></modifier>"
            "<modifier type='stand' name='stand_l' animatable_set='body'><foot name='foot_l'/>"
            "<calf name='calf_l'/><thigh name='thigh_l'/></modifier>"
            "<modifier type='stand' name='stand_r' animatable_set='body'><foot name='foot_r'/>"
            "<calf name='calf_r'/><thigh name='thigh_r'/></modifier>"
            "<modifier type='ik' name='reach' animatable_set='body' iterations='4'><target name='hand'/>"
            "<bone name='upper' rotate='1'/><bone name='lower' rotate='1'/><position "
            "type='script'/></modifier>"
            "</anim_def>");
        database.read_anim_def(defs.root(), "bench");
        tvx::XMLDocument machines;
        machines.parse_memory("<state_machines><state_machine name='m'><state name='a' type='emptyloop'/>"
                              "<default state='a'/></state_machine></state_machines>");
        database.read_state_machines(machines.root(), "bench");
        // Both are plain pointers obtained from the database, so they are looked up after parsing
        // and the scene has to outlive the units made from it.
        set = database.find_animatable_set(idstring("body"));
        machine = database.find_state_machine(idstring("m"));
    }

    tvx::AnimationDefinitionDatabase database;
    const tvx::animation::AnimatableSet* set = nullptr;
    tvx::animation::StateMachine* machine = nullptr;
};

// Member order matters at destruction, which runs from the bottom up: the modifiers go before the
// state machine instance they were created on, and the instance before its unit.
struct BenchUnitModifiers
{
    std::unique_ptr<StandingUnit> unit;
    std::unique_ptr<tvx::animation::StateMachineInstance> instance;
    std::vector<std::unique_ptr<tvx::animation::ModifierInstance>> modifiers;
    std::vector<tvx::animation::BonePose> pose;
};

std::vector<BenchUnitModifiers> make_engine_units(ModifierScene& scene)
{
    std::vector<BenchUnitModifiers> units(unit_count);
    for (auto& u : units) {
        u.unit = std::make_unique<StandingUnit>();
        u.instance = std::make_unique<tvx::animation::StateMachineInstance>(*scene.machine, *u.unit);
        // The order is relied on elsewhere: the drop modifier comes first because the stand
        // modifiers reuse its ground hits, and engine_frame() and compare_sides() cast the
        // instances by their position in this list.
        for (const char* name : {"drop", "stand_l", "stand_r", "reach"}) {
            u.modifiers.push_back(
                scene.database.find_modifier(scene.set, idstring(name))->create_instance(*u.instance));
            u.modifiers.back()->blend_in();
        }
        u.pose.resize(std::size_t(scene.set->entry_count()));
    }
    return units;
}

// The target swings 20 units to either side in y, one full swing taking about 126 frames. It stays
// 22 to 30 units from the shoulder at (0, 0, 150), well inside the arm's length of 60, so the
// elbow has to bend.
Vector3 hand_target(int frame)
{
    return {20, 20.0f * std::sin(0.05f * float(frame)), 160};
}

// Runs one frame for all units: clear the flags, move the hand target, then let every modifier of
// a unit prepare before the first one applies. Only the valid flags are cleared, so positions and
// rotations carry over from the previous frame.
void engine_frame(std::vector<BenchUnitModifiers>& units, int frame)
{
    for (auto& u : units) {
        for (auto& record : u.pose)
            record.valid = 0;
        // The cast is unchecked and holds only while "reach" is the fourth name in
        // make_engine_units().
        auto& ik = static_cast<tvx::animation::IKModifierInstance&>(*u.modifiers[3]);
        ik.set_target_position(hand_target(frame));
        for (auto& m : u.modifiers)
            m->prepare(u.pose);
        for (auto& m : u.modifiers)
            m->apply(u.pose);
    }
}

ModifierScene& modifier_scene()
{
    // Allocated once and not deleted, so the definitions remain available to both benchmarks until
    // the process ends.
    static ModifierScene* scene = new ModifierScene();
    return *scene;
}

// ---- The peer --------------------------------------------------------------

using tvx::GQuat;
using tvx::Matrix4;
using tvx::animation::BonePose;
using tvx::animation::GroundHit;

// Where each bone's record sits in the pose, and the modifiers' settings,
// taken from the same definitions the engine reads.
struct PeerSetup
{
    // In the paired arrays index 0 is the left leg and index 1 the right, matching the order of
    // sides[] in peer_setup().
    std::int32_t thigh[2], calf[2], foot[2], upper, lower, hand;
    const tvx::animation::DropModifier* drop;
    const tvx::animation::StandModifier* stand[2];
    std::size_t pose_size;
};

PeerSetup peer_setup(ModifierScene& scene)
{
    auto bone = [&](const char* name) { return scene.set->index_of(idstring(name)); };
    PeerSetup s{};
    const char* sides[] = {"l", "r"};
    for (int i = 0; i < 2; ++i) {
        s.thigh[i] = bone((std::string("thigh_") + sides[i]).c_str());
        s.calf[i] = bone((std::string("calf_") + sides[i]).c_str());
        s.foot[i] = bone((std::string("foot_") + sides[i]).c_str());
    }
    s.upper = bone("upper");
    s.lower = bone("lower");
    s.hand = bone("hand");
    // These casts depend on the modifier types given in the scene's XML: "drop" must be a drop
    // modifier and the two stand names stand modifiers.
    s.drop = static_cast<const tvx::animation::DropModifier*>(
        scene.database.find_modifier(scene.set, idstring("drop")));
    s.stand[0] = static_cast<const tvx::animation::StandModifier*>(
        scene.database.find_modifier(scene.set, idstring("stand_l")));
    s.stand[1] = static_cast<const tvx::animation::StandModifier*>(
        scene.database.find_modifier(scene.set, idstring("stand_r")));
    s.pose_size = std::size_t(scene.set->entry_count());
    return s;
}

struct PeerUnit
{
    // Rest transforms of the unit's objects.
    Matrix4 body, thigh[2], calf[2], foot[2], upper, lower, hand;
    std::vector<BonePose> pose;
    // The smoothed drop, carried from frame to frame by peer_drop().
    float drop = 0.0f;
    // False until the first peer_drop(), so the empty starting hits are not taken for earlier
    // results.
    bool rays_valid = false;
    // Written by peer_drop() and read by peer_stand() later in the same frame.
    GroundHit hits[2];
    // How far each foot was last slid along its leg line. The next frame may move it by at most
    // max_move from here.
    float displacement[2] = {0.0f, 0.0f};
};

Matrix4 translated(const Vector3& at)
{
    Matrix4 m;
    m.set_translation(at);
    return m;
}

// The same rest pose as StandingUnit's objects.
std::vector<PeerUnit> make_peer_units(const PeerSetup& setup)
{
    std::vector<PeerUnit> units(unit_count);
    for (PeerUnit& u : units) {
        // These offsets repeat the ones in StandingUnit's constructor. Changing one place alone
        // makes compare_sides() report a difference.
        u.body = translated({0, 0, 0});
        for (int i = 0; i < 2; ++i) {
            u.thigh[i] = translated({i == 0 ? -15.0f : 15.0f, 0, 100});
            u.calf[i] = translated({0, 5, -50});
            u.foot[i] = translated({0, -5, -50});
        }
        u.upper = translated({0, 0, 150});
        u.lower = translated({30, 0, 0});
        u.hand = translated({30, 0, 0});
        u.pose.resize(setup.pose_size);
    }
    return units;
}

bool peer_finite(const Vector3& v)
{
    return std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z);
}

bool peer_finite(const Matrix4& m)
{
    for (float v : m.m)
        if (!std::isfinite(v))
            return false;
    return true;
}

// The plane under the unit, as SlopeProbe casts it.
GroundHit peer_cast(const Vector3& from, const Vector3& to)
{
    // Kept the same expression as in SlopeProbe, since the results are later compared for exact
    // equality.
    const float height = 0.2f * from.y;
    GroundHit hit;
    if (height <= from.z && height >= to.z) {
        hit.hit = true;
        hit.position = {from.x, from.y, height};
        hit.normal = Vector3{0, -0.2f, 1}.normalized();
    }
    return hit;
}

// A child's local transform from its and its parent's world transforms.
Matrix4 peer_local(const Matrix4& world, Matrix4 parent_world)
{
    // From world = local x parent it follows that local = world x inverse(parent). The parent is
    // passed by value because invert() works in place.
    parent_world.invert();
    return world * parent_world;
}

// Leaves the valid flag alone. peer_reach() sets it itself, while the leg records written by
// peer_stand() keep it at 0.
void peer_write(BonePose& record, const Matrix4& local)
{
    record.rotation.set_from_matrix(local);
    record.position = local.translation();
}

// Finds how far the hips must come down so the lower foot reaches the ground, smooths that over
// frames and lowers both thigh records. The hits it stores are what peer_stand() works from.
void peer_drop(const PeerSetup& setup, PeerUnit& u)
{
    const tvx::animation::DropModifier& def = *setup.drop;
    float target = 0.0f;
    for (int i = 0; i < 2; ++i) {
        const Matrix4 thigh = u.thigh[i] * u.body;
        const Matrix4 foot = u.foot[i] * (u.calf[i] * thigh);
        const Vector3 F = foot.translation();
        const Vector3 T = thigh.translation();
        GroundHit hit;
        // The ray runs straight down through the foot, from hip height to max_drop below the
        // unit's base at z = 0. Non-finite positions leave the hit as a miss.
        if (peer_finite(F) && peer_finite(T))
            hit = peer_cast({F.x, F.y, T.z}, {F.x, F.y, 0.0f - def.max_drop});
        // A new hit less than 5 units from the stored one is replaced by the stored one. Moving
        // from (15, 0, 0) to (15, 3, 0.6) is about 3.06 units, so the old point stays.
        if (u.rays_valid && hit.hit && u.hits[i].hit && (hit.position - u.hits[i].position).length() < 5.0f)
            hit = u.hits[i];
        u.hits[i] = hit;
        // Ground at z = -8 asks for a drop of 8. Ground at z = 3 gives -3, which is raised to 0,
        // and a miss uses air_drop.
        float d = hit.hit ? 0.0f - hit.position.z : def.air_drop;
        if (d < 0.0f)
            d = 0.0f;
        // Too deep a drop falls back to air_drop rather than being cut to max_drop.
        if (d > def.max_drop)
            d = def.air_drop;
        target = std::max(target, d);
    }
    u.rays_valid = true;
    // Moves a fixed share of the remaining way each frame: with a blend of 0.25 and a target of 8,
    // the drop goes 0, 2, 3.5 and so on.
    u.drop = (1.0f - def.blend) * u.drop + def.blend * target;
    for (int i = 0; i < 2; ++i) {
        const float lowered = u.pose[std::size_t(setup.thigh[i])].position.z - u.drop;
        if (std::isfinite(lowered))
            u.pose[std::size_t(setup.thigh[i])].position.z = lowered;
    }
}

// Solves one leg as two rigid lengths: slide the foot along the line to the hip, place the knee
// again, then turn thigh, calf and foot to fit. It starts from the rest transforms, so a completed
// solve replaces the thigh height that peer_drop() lowered.
void peer_stand(const PeerSetup& setup, PeerUnit& u, int side)
{
    const tvx::animation::StandModifier& def = *setup.stand[side];
    const Matrix4& B = u.body;
    Matrix4 T = u.thigh[side] * B;
    Matrix4 C = u.calf[side] * T;
    Matrix4 F = u.foot[side] * C;
    Vector3 foot_p = F.translation();
    Vector3 calf_p = C.translation();
    const Vector3 thigh_p = T.translation();
    if (!peer_finite(foot_p) || !peer_finite(calf_p) || !peer_finite(thigh_p))
        return;
    GroundHit hit = u.hits[side];
    float h;
    // The leg is lifted only when the ground plus the offset lies above the foot. Otherwise the
    // height to reach is the foot's own, and a foot still displaced by 0.1 or more eases back to
    // it under the same move limit.
    if (hit.hit && hit.position.z + def.offset > foot_p.z) {
        h = hit.position.z + def.offset;
    } else {
        hit.hit = false;
        h = foot_p.z;
        if (std::fabs(u.displacement[side]) < 0.1f)
            return;
    }
    const float thigh_length = (thigh_p - calf_p).length();
    const float calf_length = (calf_p - foot_p).length();
    const Vector3 d = (thigh_p - foot_p).normalized();
    // The slide below divides by d.z, so a nearly level line from foot to hip is left unsolved.
    if (std::fabs(d.z) < 1e-6f)
        return;
    // Takes the part of the knee's offset that is square to the leg line, which is the direction
    // the knee bends. At rest the offset (0, 5, 50) and the line (0, 0, 1) give (0, 1, 0).
    const Vector3 knee_off = calf_p - foot_p;
    const Vector3 k = (knee_off - d * knee_off.dot(d)).normalized();
    // Turns a height into a distance along the leg line: a rise of 4 with d.z = 0.8 needs a slide
    // of 5. The move limit comes first and the total limit last, so the total limit wins.
    float s = (h - foot_p.z) / d.z;
    s = std::clamp(s, u.displacement[side] - def.max_move, u.displacement[side] + def.max_move);
    s = std::clamp(s, -def.max_displacement, def.max_displacement);
    // std::clamp lets a NaN through. Leaving before the store keeps the last usable displacement
    // for the next frame.
    if (!std::isfinite(s))
        return;
    u.displacement[side] = s;
    foot_p = foot_p + d * s;
    F.set_translation(foot_p);
    // The law of cosines gives a, the distance from the foot along the leg line to the point
    // beside the knee. With both lengths about 50.25 and the foot slid up by 4, reach is 96 and a
    // is 48.
    const float reach = (thigh_p - foot_p).length();
    float a = reach > 1e-6f
                  ? (reach * reach - thigh_length * thigh_length + calf_length * calf_length) / (2.0f * reach)
                  : 1.0f;
    if (a < 1.0f)
        a = 1.0f;
    // Pythagoras gives how far the knee stands out from the line: in the same example sqrt(2525 -
    // 2304), about 14.9 instead of 5 at rest. When a is not below the calf length, a fixed 1
    // replaces the root of a negative number or zero.
    const float e = a < calf_length ? std::sqrt(calf_length * calf_length - a * a) : 1.0f;
    calf_p = foot_p + d * a + k * e;
    if (calf_p.z < foot_p.z)
        calf_p.z = foot_p.z;
    C.set_translation(calf_p);
    // Runs after the knee has its new place, because the thigh is aimed from hip to knee and the
    // calf from knee to foot.
    tvx::animation::orient_by_axes(T, def.thigh_front, calf_p - thigh_p, def.thigh_third, def.thigh_rotation);
    tvx::animation::orient_by_axes(C, def.calf_front, foot_p - calf_p, def.calf_third, def.calf_rotation);
    const std::int32_t heel_i = def.foot_heel.index;
    const std::int32_t toe_i = def.foot_toe.index;
    const float heel_sign = float(def.foot_heel.sign);
    const float toe_sign = float(def.foot_toe.sign);
    // The heel axis points into the ground, against the hit normal, as long as the normal's z is
    // above 0.5, a slope under 60 degrees. On a miss or a steeper slope it points straight down.
    const Vector3 heel =
        hit.hit && hit.normal.z > 0.5f ? -hit.normal * heel_sign : Vector3{0, 0, -1} * heel_sign;
    F.set_row(heel_i, heel);
    Vector3 toe = F.row(toe_i);
    // Removes the heel's share from the toe axis so that the two stay square after the heel has
    // turned.
    toe = (toe - heel * toe.dot(heel)).normalized();
    const Vector3 flat_knee{k.x, k.y, 0.0f};
    // Lays the knee's level direction into the foot's plane, as the middle of the range the toe
    // may point in.
    const Vector3 q = (flat_knee - heel * flat_knee.dot(heel)).normalized();
    // Limits the toe to about 41 degrees from the knee direction, where the cosine is 0.75. Beyond
    // that it is rebuilt as 0.75 q plus or minus a sideways part of length 0.66, again a unit
    // vector, on the side the toe was already leaning to.
    if ((toe * toe_sign).dot(q) < 0.75f) {
        const Vector3 c = q.cross(heel) * std::sqrt(1.0f - 0.75f * 0.75f);
        toe = c.dot(toe * toe_sign) <= 0.0f ? (q * 0.75f - c) * toe_sign : (q * 0.75f + c) * toe_sign;
    }
    F.set_row(toe_i, toe);
    // The cross product's order keeps the axes right-handed. With the heel in row 2, a toe in row
    // 0 follows it cyclically and takes heel x toe; a toe in row 1 takes toe x heel.
    F.set_row(def.foot_third.index, toe_i == (heel_i + 1) % 3 ? heel.cross(toe) : toe.cross(heel));
    // Each local is taken against the parent's new world transform, so the calf and foot records
    // already allow for the turned thigh and calf.
    const Matrix4 thigh_local = peer_local(T, B);
    const Matrix4 calf_local = peer_local(C, T);
    const Matrix4 foot_local = peer_local(F, C);
    // The three records are written together or not at all, so a bad value in one bone cannot
    // leave the leg half updated.
    if (!peer_finite(foot_local) || !peer_finite(calf_local) || !peer_finite(thigh_local))
        return;
    peer_write(u.pose[std::size_t(setup.foot[side])], foot_local);
    peer_write(u.pose[std::size_t(setup.calf[side])], calf_local);
    peer_write(u.pose[std::size_t(setup.thigh[side])], thigh_local);
}

bool peer_differs(const Vector3& a, const Vector3& b)
{
    return std::fabs(a.x - b.x) > 0.00001f || std::fabs(a.y - b.y) > 0.00001f ||
           std::fabs(a.z - b.z) > 0.00001f;
}

bool peer_nonzero(const Vector3& v)
{
    return std::fabs(v.x) > 0.00001f || std::fabs(v.y) > 0.00001f || std::fabs(v.z) > 0.00001f;
}

// Two bones (upper arm, lower arm) turned four times each toward the target,
// each turn a share 1 / (4 - iteration) of the way.
void peer_reach(const PeerSetup& setup, PeerUnit& u, const Vector3& target)
{
    constexpr int iterations = 4;
    // World transforms down the arm: body, upper, lower, hand. The first one stays fixed and the
    // last one is what has to reach the target.
    Matrix4 w[4];
    w[0] = u.body;
    w[1] = u.upper * w[0];
    w[2] = u.lower * w[1];
    w[3] = u.hand * w[2];
    for (int k = 0; k < iterations; ++k) {
        for (int j = 1; j <= 2; ++j) {
            // The shares are 1/4, 1/3, 1/2 and 1, so early rounds turn gently and the last round
            // makes the full turn that is left.
            const float g = std::clamp(1.0f / (float(iterations) - float(k)), 0.0f, 1.0f);
            const Vector3 joint = w[j].translation();
            const Vector3 from = (w[3].translation() - joint).normalized();
            const Vector3 to = (target - joint).normalized();
            // Nothing to turn when the hand already lies in the target's direction, and no
            // direction to turn in when the hand or the target sits on the joint.
            if (!peer_differs(from, to) || !peer_nonzero(from) || !peer_nonzero(to))
                continue;
            const Vector3 axis = from.cross(to).normalized();
            if (axis == Vector3{})
                continue;
            // Rounding can push the dot product of two unit vectors slightly past 1, where acos
            // gives NaN; the inner clamp prevents that.
            const float angle = std::min(std::acos(std::clamp(from.dot(to), -1.0f, 1.0f)), 10000.0f);
            GQuat full;
            full.set_axis_angle(axis, angle);
            GQuat step;
            // Interpolates from no rotation to the full turn, giving the part of it that belongs
            // to this round.
            step.slerp(GQuat{0.0f, 0.0f, 0.0f, 1.0f}, full, g);
            const Matrix4 r = step.to_matrix();
            // Turns this bone and those after it about the joint by moving the joint to the
            // origin, rotating and moving back. The joint itself stays put, and the hand's new
            // position feeds the next bone's step.
            for (int m = j; m < 4; ++m) {
                w[m].set_translation(w[m].translation() - joint);
                w[m] = w[m] * r;
                w[m].set_translation(w[m].translation() + joint);
            }
        }
    }
    for (const Matrix4& m : w)
        if (!peer_finite(m))
            return;
    // The body has no pose record, so its slot holds -1 and the loop starts at 1.
    const std::int32_t bones[4] = {-1, setup.upper, setup.lower, setup.hand};
    for (int i = 1; i < 4; ++i) {
        const Matrix4 local = peer_local(w[i], w[i - 1]);
        if (!peer_finite(local))
            continue;
        BonePose& record = u.pose[std::size_t(bones[i])];
        peer_write(record, local);
        record.valid = 1;
    }
}

// The drop must run before the two stands, which read its hits. The flags are cleared first, as in
// engine_frame(), because the check compares them too.
void peer_frame(const PeerSetup& setup, std::vector<PeerUnit>& units, int frame)
{
    const Vector3 target = hand_target(frame);
    for (PeerUnit& u : units) {
        for (BonePose& record : u.pose)
            record.valid = 0;
        peer_drop(setup, u);
        peer_stand(setup, u, 0);
        peer_stand(setup, u, 1);
        peer_reach(setup, u, target);
    }
}

// ---- Both sides ------------------------------------------------------------

// Empty when both sides computed the same poses and modifier states over
// some frames from the same start; else what differed.
std::string compare_sides()
{
    ModifierScene& scene = modifier_scene();
    const PeerSetup setup = peer_setup(scene);
    std::vector<BenchUnitModifiers> engine = make_engine_units(scene);
    std::vector<PeerUnit> peer = make_peer_units(setup);
    // Counts from 1, as the timed loops do with ++frame, so the check covers the same first hand
    // targets. Several frames are needed to exercise the state carried over: the smoothed drop,
    // the kept hits and the foot displacements.
    for (int frame = 1; frame <= 12; ++frame) {
        engine_frame(engine, frame);
        peer_frame(setup, peer, frame);
        for (std::size_t i = 0; i < engine.size(); ++i) {
            const auto& drop =
                static_cast<const tvx::animation::DropModifierInstance&>(*engine[i].modifiers[0]);
            const auto& stand_l =
                static_cast<const tvx::animation::StandModifierInstance&>(*engine[i].modifiers[1]);
            const auto& stand_r =
                static_cast<const tvx::animation::StandModifierInstance&>(*engine[i].modifiers[2]);
            const std::string where = "frame " + std::to_string(frame) + ", unit " + std::to_string(i);
            // Compared exactly, without a tolerance, so the peer has to keep the engine's order of
            // operations. State is checked before the pose, so a differing state is reported ahead
            // of the bones it affects.
            if (drop.drop != peer[i].drop || stand_l.displacement != peer[i].displacement[0] ||
                stand_r.displacement != peer[i].displacement[1])
                return where + ": modifier state differs";
            for (std::size_t b = 0; b < engine[i].pose.size(); ++b) {
                const BonePose& e = engine[i].pose[b];
                const BonePose& p = peer[i].pose[b];
                if (e.valid != p.valid || !(e.position == p.position) || e.rotation.x != p.rotation.x ||
                    e.rotation.y != p.rotation.y || e.rotation.z != p.rotation.z ||
                    e.rotation.w != p.rotation.w)
                    return where + ", bone " + std::to_string(b) + ": pose differs";
            }
        }
    }
    return {};
}

// Filled by main() before the benchmarks run. Each benchmark reads it and skips itself with this
// text when it is not empty.
std::string& side_difference()
{
    static std::string difference;
    return difference;
}

void BM_PoseModifiers(benchmark::State& state)
{
    if (!side_difference().empty()) {
        state.SkipWithError(side_difference().c_str());
        return;
    }
    // Fresh units, so the drop and displacement state built up during the check does not carry
    // into the timing.
    std::vector<BenchUnitModifiers> units = make_engine_units(modifier_scene());
    int frame = 0;
    for (auto _ : state) {
        engine_frame(units, ++frame);
        // Makes the pose storage count as used, so the compiler cannot discard the work of the
        // frame.
        benchmark::DoNotOptimize(units.front().pose.data());
    }
    state.counters["units/frame"] = unit_count;
}
BENCHMARK(BM_PoseModifiers)->Unit(benchmark::kMicrosecond);

void BM_PoseModifiersPeer(benchmark::State& state)
{
    if (!side_difference().empty()) {
        state.SkipWithError(side_difference().c_str());
        return;
    }
    const PeerSetup setup = peer_setup(modifier_scene());
    std::vector<PeerUnit> units = make_peer_units(setup);
    int frame = 0;
    for (auto _ : state) {
        peer_frame(setup, units, ++frame);
        benchmark::DoNotOptimize(units.front().pose.data());
    }
    state.counters["units/frame"] = unit_count;
}
BENCHMARK(BM_PoseModifiersPeer)->Unit(benchmark::kMicrosecond);

class PoseRatioReporter : public bench_support::TimeKeepingReporter
{
  public:
    void Finalize() override
    {
        ConsoleReporter::Finalize();
        // The two names have to stay the same as those of the registered benchmark functions.
        print_ratio("pose modifiers engine / plain loop", "BM_PoseModifiers", "BM_PoseModifiersPeer");
    }
};

} // namespace

int main(int argc, char** argv)
{
    if (!bench_support::initialize_comparison(argc, argv))
        return 1;
    // Has to come before run_and_shut_down(), since the benchmarks look at the stored result when
    // they start. A difference does not end the program here; it makes both runs report an error.
    side_difference() = compare_sides();
    if (side_difference().empty())
        std::printf("same result checked: %d units, 12 frames, every pose value and modifier state\n",
                    unit_count);
    else
        std::printf("results differ: %s\n", side_difference().c_str());
    PoseRatioReporter reporter;
    return bench_support::run_and_shut_down(reporter);
}
