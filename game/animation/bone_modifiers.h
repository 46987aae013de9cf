#pragma once
// Two modifiers that scripts steer:
// - the shoulder modifier (type "shoulder") turns two bones about the line
//   joining them by an angle set with `set_rotation` (degrees);
// - the displacement modifier (type "displacement") moves listed bones by a
//   vector set with `set_displacement`, each by its own ratio of it.
// Both scale their effect by the instance's weight and keep the script-set
// value while blended out.

#include "animation/modifier.h"
#include "animation/object_chain.h"
#include "utility/math/vector3.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace tvx::animation {

class AnimatedUnit;

class ShoulderModifier : public Modifier
{
  public:
    using Modifier::Modifier;
    bool load_checked(const XMLNode& element, std::vector<std::string>& problems);
    std::unique_ptr<ModifierInstance> create_instance(StateMachineInstance& owner) override;

    idstring bone_1_name;
    idstring bone_2_name;
    std::int32_t bone_1 = -1;
    std::int32_t bone_2 = -1;
};

class ShoulderModifierInstance : public script::ScriptBound<ShoulderModifierInstance, ModifierInstance>
{
  public:
    static constexpr std::uint32_t script_class_id = 0xb73c26fd;
    static constexpr const char* script_class_name = "ShoulderModifierInstance";
    static void register_members(script::MemberTable& table);

    ShoulderModifierInstance(ShoulderModifier& definition, StateMachineInstance& owner);
    void apply(std::vector<BonePose>& pose) override;
    std::uint32_t type_id() const override { return script_class_id; }
    // Script member: the angle in degrees.
    void set_rotation(float degrees);

    ShoulderModifier* shoulder;
    AnimatedUnit* unit;
    std::unique_ptr<ObjectChain> chain_1;
    std::unique_ptr<ObjectChain> chain_2;
    std::int32_t end_1 = -1;
    std::int32_t end_2 = -1;
    // Radians.
    float angle = 0.0f;
};

class DisplacementModifier : public Modifier
{
  public:
    struct Bone
    {
        idstring name;
        std::int32_t bone = -1;
        float ratio = 1.0f;
    };

    using Modifier::Modifier;
    bool load_checked(const XMLNode& element, std::vector<std::string>& problems);
    std::unique_ptr<ModifierInstance> create_instance(StateMachineInstance& owner) override;

    std::vector<Bone> bones;
};

class DisplacementModifierInstance
    : public script::ScriptBound<DisplacementModifierInstance, ModifierInstance>
{
  public:
    static constexpr std::uint32_t script_class_id = 0xb73c26fd;
    static constexpr const char* script_class_name = "DisplacementModifierInstance";
    static void register_members(script::MemberTable& table);

    struct MovedBone
    {
        std::int32_t link = -1;
        idstring name;
        std::int32_t bone = -1;
        float ratio = 1.0f;
    };

    DisplacementModifierInstance(DisplacementModifier& definition, StateMachineInstance& owner);
    void apply(std::vector<BonePose>& pose) override;
    std::uint32_t type_id() const override { return script_class_id; }
    void set_displacement(const Vector3& vector);

    DisplacementModifier* displacement_definition;
    AnimatedUnit* unit;
    std::unique_ptr<ObjectChain> chain;
    std::vector<MovedBone> moved_bones;
    Vector3 displacement;
};

} // namespace tvx::animation
