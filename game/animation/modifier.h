#pragma once
// Modifiers: post-processes on a unit's blended pose. A definition
// (animation::Modifier) is read once from a `modifier` element of an
// anim_def file and shared; each state machine instance makes its own
// running animation::ModifierInstance from it, a script object with a weight
// that fades in and out. The mixer lists the instances that are switched on
// and, every frame, drops those blended out, prepares the others and then
// updates each one's weight and applies it to the pose. The state machine
// instance owns its modifier instances; the mixer only lists them.
//
// A group modifier runs its members together: it is blended out when every
// member is, whatever its own weight.

#include "utility/math/blended_value.h"
#include "script/library.h"
#include "script/script_bound.h"
#include "script/strings/id_string.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace tvx {
class AnimationDefinitionDatabase;
class XMLNode;
} // namespace tvx

namespace tvx::animation {

using script::idstring;

class AnimatableSet;
class ModifierInstance;
class StateMachineInstance;
struct BonePose;

class Modifier
{
  public:
    explicit Modifier(const AnimatableSet* set) : animatable_set(set) {}
    virtual ~Modifier() = default;
    Modifier(const Modifier&) = delete;
    Modifier& operator=(const Modifier&) = delete;

    // The definition for the element's `type`, loaded; null for a type this
    // engine has no modifier of, and for a definition refused while loading
    // (a bone the animatable set lacks, a missing bone element), whose
    // reasons are appended to problems. Problems that only skip a part (a
    // group member that names no modifier) are appended too.
    static std::unique_ptr<Modifier> create(const AnimatableSet* set, const XMLNode& element,
                                            AnimationDefinitionDatabase& database,
                                            std::vector<std::string>& problems);

    virtual void load(const XMLNode& element);
    virtual std::unique_ptr<ModifierInstance> create_instance(StateMachineInstance& owner) = 0;

    idstring name;
    const AnimatableSet* animatable_set;
    float blend_in = 0.0f;
    float blend_out = 0.0f;
};

class ModifierInstance : public script::ScriptBound<ModifierInstance>
{
  public:
    static constexpr std::uint32_t script_class_id = 0xa0d9d1c3;
    static constexpr const char* script_class_name = "ModifierInstance";
    static void register_members(script::MemberTable&) {}

    ModifierInstance(Modifier& definition, StateMachineInstance& owner);
    ~ModifierInstance() override;

    std::uint32_t class_id() const { return script_class_id; }
    // The definition; the mixer lists one instance per definition.
    const Modifier* definition() const { return definition_; }

    // The weight back to 0, standing still.
    virtual void reset();
    // A fade from the current weight to 1 over the definition's blend_in
    // (at once when that is 0).
    virtual void blend_in();
    // A fade to 0 over blend_out scaled by the current weight.
    virtual void blend_out();
    virtual bool is_blended_out() const;
    virtual void update_weight(float dt);
    virtual void prepare(std::vector<BonePose>& pose);
    virtual void apply(std::vector<BonePose>& pose) = 0;
    virtual std::uint32_t type_id() const { return script_class_id; }

    Modifier* definition_;
    StateMachineInstance* owner;
    float blend_in_time;
    float blend_out_time;
    BlendedValue weight;
};

class GroupModifier : public Modifier
{
  public:
    using Modifier::Modifier;
    // Reads the common attributes and looks up every member named by a
    // `modifier` child; names of no modifier of the set are skipped and noted.
    void load_members(const XMLNode& element, AnimationDefinitionDatabase& database,
                      std::vector<std::string>& problems);
    std::unique_ptr<ModifierInstance> create_instance(StateMachineInstance& owner) override;

    std::vector<Modifier*> members;
};

class GroupModifierInstance : public ModifierInstance
{
  public:
    GroupModifierInstance(GroupModifier& definition, StateMachineInstance& owner);

    void blend_in() override;
    void blend_out() override;
    bool is_blended_out() const override;
    void update_weight(float dt) override;
    void prepare(std::vector<BonePose>& pose) override;
    void apply(std::vector<BonePose>& pose) override;

    std::vector<std::unique_ptr<ModifierInstance>> members;
};

} // namespace tvx::animation
