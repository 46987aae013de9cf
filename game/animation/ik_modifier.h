#pragma once
// The IK modifier (type "ik") bends a chain of a unit's bones so that an end
// object reaches a target position and turns to a target rotation, the
// targets coming from a positioner and a rotator (ik_sources.h). The solver
// is cyclic and iterative: every iteration visits the bones from the top of
// the chain down; each translates and turns the rest of the chain toward the
// target by a share that grows with the iteration, so the correction is
// spread evenly over the iterations. The instance's weight scales each step.
// Shares are kept within [0, 1], so weights above 1 never overshoot.

#include "animation/ik_sources.h"
#include "animation/modifier.h"
#include "animation/object_chain.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace tvx::animation {

struct IKBone
{
    std::int32_t bone = -1;
    float translate = 0.0f;
    float rotate = 0.0f;
    // Per iteration.
    float max_rotate = 10000.0f;
    float max_translate = 10000.0f;
};

class IKModifier : public Modifier
{
  public:
    using Modifier::Modifier;
    ~IKModifier() override;
    // Refuses (false, with the reason in problems) a definition without a
    // target, with a bone the set lacks or a weight that is not a number, or
    // with more than max_iterations iterations.
    bool load_checked(const XMLNode& element, std::vector<std::string>& problems);
    std::unique_ptr<ModifierInstance> create_instance(StateMachineInstance& owner) override;

    // The solver runs every iteration on every frame: more than this many
    // would take the frame's whole time.
    static constexpr std::int32_t max_iterations = 100;

    std::int32_t iterations = 1;
    idstring target;
    std::vector<IKBone> bones;
    std::unique_ptr<IKPositioner> positioner;
    std::unique_ptr<IKRotator> rotator;
};

class IKModifierInstance : public script::ScriptBound<IKModifierInstance, ModifierInstance>
{
  public:
    static constexpr std::uint32_t script_class_id = 0xea27be5e;
    static constexpr const char* script_class_name = "IKModifierInstance";
    static void register_members(script::MemberTable& table);

    IKModifierInstance(IKModifier& definition, StateMachineInstance& owner);
    ~IKModifierInstance() override;
    std::uint32_t type_id() const override { return script_class_id; }
    void prepare(std::vector<BonePose>& pose) override;
    void apply(std::vector<BonePose>& pose) override;

    // Script members; each does nothing without the source it needs.
    void set_target_position(const Vector3& position);
    void set_target_rotation(const GQuat& rotation);
    void set_target_x(const Vector3& direction);
    void set_target_y(const Vector3& direction);
    void set_target_z(const Vector3& direction);
    void set_object(Object3D* object);

    IKModifier* ik;
    AnimatedUnit* unit;
    std::unique_ptr<ObjectChain> chain;
    std::int32_t end_link = -1;
    std::vector<IKBone> bones;
    std::unique_ptr<IKPositionerInstance> positioner;
    std::unique_ptr<IKRotatorInstance> rotator;

  private:
    void rotate_rest(std::size_t from, const Vector3& pivot, const GQuat& rotation);
    void position_solve(const Vector3& target, float w);
    void rotation_solve(const GQuat& target, float w);
    void end_rotation_solve(const GQuat& target, float w);
};

} // namespace tvx::animation
