/*
 * Turns modifier elements into definitions and runs the instances made from them. The factory
 * picks a class by the element's type and hands back a definition only once it has loaded. An
 * instance copies the fade times from its definition and then carries its own weight, which
 * blend_in and blend_out aim and update_weight moves. A group instance holds no pose code of its
 * own: it forwards the calls to member instances it creates and owns, so their weights decide when
 * the group has ended.
 */
#include "animation/modifier.h"

#include "animation/animation_definitions.h"
#include "animation/animation_mixer.h"
#include "animation/bone_modifiers.h"
#include "animation/foot_modifiers.h"
#include "animation/ik_modifier.h"
#include "utility/xml_node.h"

#include <algorithm>

namespace tvx::animation {

std::unique_ptr<Modifier> Modifier::create(const AnimatableSet* set, const XMLNode& element,
                                           AnimationDefinitionDatabase& database,
                                           std::vector<std::string>& problems)
{
    // An unknown type falls through to the final null without an entry in problems, so a caller
    // that wants to report it must do so itself.
    const idstring type = element.idstring_parameter("type", idstring());
    if (type == idstring("group")) {
        // A group skips load_checked because its loading needs the database to resolve members,
        // and a bad member costs only that member, not the whole group.
        auto group = std::make_unique<GroupModifier>(set);
        group->load_members(element, database, problems);
        return group;
    }
    // A definition that names a bone the set lacks, or lacks one it needs,
    // is refused: its problems say which.
    auto checked = [&](auto made) -> std::unique_ptr<Modifier> {
        if (!made->load_checked(element, problems))
            return nullptr;
        return made;
    };
    if (type == idstring("stand"))
        return checked(std::make_unique<StandModifier>(set));
    if (type == idstring("drop"))
        return checked(std::make_unique<DropModifier>(set));
    if (type == idstring("ik"))
        return checked(std::make_unique<IKModifier>(set));
    if (type == idstring("shoulder"))
        return checked(std::make_unique<ShoulderModifier>(set));
    if (type == idstring("displacement"))
        return checked(std::make_unique<DisplacementModifier>(set));
    return nullptr;
}

void Modifier::load(const XMLNode& element)
{
    element.read_idstring_parameter(name, "name");
    element.read_float_parameter(blend_in, "blend_in");
    element.read_float_parameter(blend_out, "blend_out");
}

ModifierInstance::ModifierInstance(Modifier& definition, StateMachineInstance& owner_instance)
    : definition_(&definition), owner(&owner_instance), blend_in_time(definition.blend_in),
      blend_out_time(definition.blend_out)
{
    weight.mode = BlendedValue::smoothstep;
}

ModifierInstance::~ModifierInstance() = default;

void ModifierInstance::reset()
{
    // Assigning a fresh value also discards the mode, so smoothstep has to be set again as in the
    // constructor.
    weight = BlendedValue{};
    weight.mode = BlendedValue::smoothstep;
}

void ModifierInstance::blend_in()
{
    // Starting from the present value keeps a reversed fade continuous: an instance caught at 0.4
    // while fading out climbs from 0.4 to 1 instead of jumping to 0 first.
    weight.start = weight.value;
    weight.duration = blend_in_time;
    weight.target = 1.0f;
    weight.elapsed = 0.0f;
    // With no fade time the weight is full at once, before any update; start is raised too, so
    // both ends of the fade are 1.
    if (blend_in_time == 0.0f) {
        weight.value = 1.0f;
        weight.start = 1.0f;
    }
}

void ModifierInstance::blend_out()
{
    weight.fade_out(blend_out_time);
}

bool ModifierInstance::is_blended_out() const
{
    // The target is tested as well because an instance that has just begun to blend in still has
    // value 0, and would otherwise count as finished.
    return weight.target == 0.0f && weight.value == 0.0f;
}

void ModifierInstance::update_weight(float dt)
{
    weight.update(dt);
}

void ModifierInstance::prepare(std::vector<BonePose>&) {}

void GroupModifier::load_members(const XMLNode& element, AnimationDefinitionDatabase& database,
                                 std::vector<std::string>& problems)
{
    // The common attributes come first so that the group's name is available to the messages
    // below.
    load(element);
    for (XMLNode* child : element.children_of(XMLNode::elements)) {
        if (child->name_text() != "modifier")
            continue;
        const idstring member_name = child->idstring_parameter("name", idstring());
        // Lookup happens while reading, so members must already be in the database. The pointers
        // are kept without ownership, and a member named twice is not filtered out.
        Modifier* member = database.find_modifier(animatable_set, member_name);
        if (member == nullptr || member == this) {
            problems.push_back("group modifier '" + name.str() + "': member '" + member_name.str() +
                               "' is no modifier read before it");
            continue;
        }
        members.push_back(member);
    }
}

std::unique_ptr<ModifierInstance> GroupModifier::create_instance(StateMachineInstance& owner)
{
    return std::make_unique<GroupModifierInstance>(*this, owner);
}

GroupModifierInstance::GroupModifierInstance(GroupModifier& definition, StateMachineInstance& owner_instance)
    : ModifierInstance(definition, owner_instance)
{
    // Each group instance gets separate member instances, in definition order, so their weights
    // are independent of other instances of the same definitions.
    for (Modifier* member : definition.members)
        members.push_back(member->create_instance(owner_instance));
}

void GroupModifierInstance::blend_in()
{
    ModifierInstance::blend_in();
    for (auto& member : members)
        member->blend_in();
}

void GroupModifierInstance::blend_out()
{
    ModifierInstance::blend_out();
    for (auto& member : members)
        member->blend_out();
}

bool GroupModifierInstance::is_blended_out() const
{
    // The slowest member decides: with fades of 0.2 and 0.5 from full weight, the group lasts 0.5.
    // A group without members counts as blended out at once.
    return std::all_of(members.begin(), members.end(), [](const auto& m) { return m->is_blended_out(); });
}

void GroupModifierInstance::update_weight(float dt)
{
    // Only the members' weights advance; the group's own is left where blend_in or blend_out put
    // it.
    for (auto& member : members)
        member->update_weight(dt);
}

void GroupModifierInstance::prepare(std::vector<BonePose>& pose)
{
    for (auto& member : members)
        member->prepare(pose);
}

void GroupModifierInstance::apply(std::vector<BonePose>& pose)
{
    // Members share one pose, so each works on the result of those before it and their order
    // matters.
    for (auto& member : members)
        member->apply(pose);
}

} // namespace tvx::animation
