#pragma once
// The modifiers that keep a standing unit's feet on uneven ground.
//
// A stand modifier (type "stand") places one foot: it probes the ground
// below the animated foot, lifts the foot along the line to the hip where
// the ground is higher than its sole, bends the knee so that thigh and calf
// keep their lengths, lays the foot on the ground and keeps the toes within
// a cone around the knee's direction. A lift no longer needed is taken back
// by at most max_move per application.
//
// A drop modifier (type "drop") lowers the body when the ground under one of
// the feet is lower than the unit's base: it probes under every foot, takes
// the largest drop needed, smooths it over applications and moves its target
// bones down. Its hits are kept; the stand modifiers of the same feet use
// them instead of casting rays of their own.
//
// Definitions with a missing or unknown bone are refused when read; an
// instance whose objects the unit lacks leaves the pose as animated.

#include "animation/ground_probe.h"
#include "animation/modifier.h"
#include "animation/object_chain.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace tvx::animation {

class AnimatedUnit;

// A signed axis of a bone's rotation matrix: index 0, 1, 2 for x, y, z.
struct BoneAxis
{
    std::int32_t index = 0;
    std::int32_t sign = 1;
};

// Reads axis text ("x", "-z", ...): a leading '-' gives sign -1. An absent or
// empty attribute keeps the axis; false (axis kept) for a letter other than
// x, y and z.
bool read_bone_axis(const XMLNode& element, const char* key, BoneAxis& axis);

// Row A of m = v normalised times A's sign; row B made perpendicular to it
// and normalised; row C their cross product in cyclic order. Row 3 stays.
void orient_by_axes(Matrix4& m, BoneAxis a, const Vector3& v, BoneAxis b, BoneAxis c);

class StandModifier : public Modifier
{
  public:
    using Modifier::Modifier;
    // Reads the element; false, with the reason in problems, when a bone is
    // missing or unknown or the axes of one bone coincide.
    bool load_checked(const XMLNode& element, std::vector<std::string>& problems);
    std::unique_ptr<ModifierInstance> create_instance(StateMachineInstance& owner) override;

    std::int32_t foot = -1;
    std::int32_t calf = -1;
    std::int32_t thigh = -1;
    BoneAxis foot_heel{0, 1};
    BoneAxis foot_toe{1, 1};
    BoneAxis foot_third{2, 1};
    BoneAxis calf_front{0, 1};
    BoneAxis calf_rotation{2, 1};
    BoneAxis calf_third{1, 1};
    BoneAxis thigh_front{0, 1};
    BoneAxis thigh_rotation{2, 1};
    BoneAxis thigh_third{1, 1};
    std::uint64_t slots = 0;
    float offset = 0.0f;
    float max_move = 10.0f;
    float max_displacement = 50.0f;
};

class StandModifierInstance : public ModifierInstance
{
  public:
    StandModifierInstance(StandModifier& definition, StateMachineInstance& owner);
    void apply(std::vector<BonePose>& pose) override;
    // Whether the unit has the foot, calf and thigh objects in one chain.
    bool usable() const { return foot_link >= 0 && calf_link >= 0 && thigh_link >= 0; }

    StandModifier* stand;
    AnimatedUnit* unit;
    std::unique_ptr<ObjectChain> chain;
    std::int32_t foot_link = -1;
    std::int32_t calf_link = -1;
    std::int32_t thigh_link = -1;
    // The current lift along the foot-to-hip line.
    float displacement = 0.0f;
};

class DropModifier : public Modifier
{
  public:
    using Modifier::Modifier;
    bool load_checked(const XMLNode& element, std::vector<std::string>& problems);
    std::unique_ptr<ModifierInstance> create_instance(StateMachineInstance& owner) override;

    std::vector<std::int32_t> feet;
    std::vector<std::int32_t> thighs;
    std::vector<std::int32_t> targets;
    float blend = 0.3f;
    float max_drop = 80.0f;
    float air_drop = 40.0f;
    std::uint64_t slots = 0;
};

class DropModifierInstance : public ModifierInstance
{
  public:
    DropModifierInstance(DropModifier& definition, StateMachineInstance& owner);
    ~DropModifierInstance() override;
    void apply(std::vector<BonePose>& pose) override;
    // The cached hit of a foot bone; null when the definition has no such foot.
    const GroundHit* hit_of_foot(std::int32_t foot_bone) const;

    DropModifier* drop_definition;
    std::vector<std::unique_ptr<ObjectChain>> chains;
    std::vector<std::int32_t> foot_links;
    std::vector<std::int32_t> thigh_links;
    AnimatedUnit* unit;
    float drop = 0.0f;
    bool rays_valid = false;
    std::vector<GroundHit> hits;
};

} // namespace tvx::animation
