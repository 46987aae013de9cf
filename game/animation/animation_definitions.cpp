/*
 * Turns XML definitions into animatable sets, animation sets, blend sets, modifiers and state
 * machines that are then looked up by name. References to an animatable set are resolved while a
 * file is read, so the set must be defined earlier in the same file or in a file read before. The
 * name maps hold plain pointers while separate owning lists keep the objects alive, so redefining
 * a name redirects later lookups without invalidating pointers already handed out. Content that
 * cannot be used is noted in problems and reading goes on. Animations are bound to their files
 * only when first looked up.
 */
#include "animation/animation_definitions.h"

#include "animation/animation.h"
#include "animation/modifier.h"
#include "animation/state_machine.h"
#include "utility/problem_list.h"
#include "utility/string_utils.h"
#include "utility/virtual_file_system.h"
#include "utility/xml_document.h"

#include <string_view>

namespace tvx::animation {

// Cuts at single blanks and drops empty pieces, so "a  b" with two blanks gives "a" and "b", and
// an empty text gives an empty list. A tab or line break does not separate; it stays part of the
// name.
std::vector<idstring> split_alias_list(const std::string& text)
{
    std::vector<idstring> out;
    std::size_t begin = 0;
    while (begin <= text.size()) {
        std::size_t end = text.find(' ', begin);
        if (end == std::string::npos)
            end = text.size();
        if (end > begin)
            out.emplace_back(text.substr(begin, end - begin));
        // At the last piece end equals the text's size, so begin passes it and the loop stops.
        begin = end + 1;
    }
    return out;
}

// Takes one weight per bone present at this moment, all 0, so a bone the definition does not
// mention has no influence. Bones added to the set afterwards get no weight here, so the set must
// be complete first.
BlendSet::BlendSet(const AnimatableSet& set, idstring set_name)
    : name(set_name), animatable_set(&set), weights(set.entries.size(), 0.0f)
{}

// Matches bone names but not aliases; -1 means there is no such bone.
std::int32_t AnimatableSet::index_of(idstring bone) const
{
    const auto found = primary_index.find(bone);
    return found == primary_index.end() ? -1 : found->second;
}

// The span looks into the stored list, so adding another bone under the same name or alias may
// invalidate it. An unknown name gives an empty span.
std::span<const std::int32_t> AnimatableSet::indices_of(idstring name_or_alias) const
{
    const auto found = name_index.find(name_or_alias);
    if (found == name_index.end())
        return {};
    return found->second;
}

// Takes the first bone added under the name, whether by its own name or by alias: if bone 0 has
// the alias "x" and bone 3 is named "x", the result is 0.
std::int32_t AnimatableSet::single_index_of(idstring name_or_alias) const
{
    const auto indices = indices_of(name_or_alias);
    return indices.empty() ? -1 : indices.front();
}

const BlendSet* AnimatableSet::find_blend_set(idstring set_name) const
{
    const auto found = blend_sets.find(set_name);
    return found == blend_sets.end() ? nullptr : found->second;
}

void AnimatableSet::add_bone(idstring bone, bool root, const std::vector<idstring>& aliases, bool alignment)
{
    // A bone's index is its position in entries, and blend weights and animation channels are laid
    // out in the same order, so entries may grow at the end but must not be reordered. If several
    // bones carry the alignment flag, the last one added is used.
    const auto index = static_cast<std::int32_t>(entries.size());
    if (alignment)
        alignment_index = index;
    // A repeated bone name overwrites this index, while name_index keeps both. With "hip" at 0 and
    // again at 4, index_of gives 4, but indices_of gives 0 and 4 and single_index_of gives 0.
    primary_index[bone] = index;
    name_index[bone].push_back(index);
    for (idstring alias : aliases)
        name_index[alias].push_back(index);
    entries.push_back({bone, root});
}

AnimationSet::AnimationSet(AnimationFileCache& files) : files(files) {}
AnimationSet::~AnimationSet() = default;

Animation* AnimationSet::find(idstring animation_name)
{
    const auto found = animations.find(animation_name);
    if (found == animations.end())
        return nullptr;
    // Preparing here delays the parsing of a file until its animation is wanted. A load error from
    // prepare passes to the caller; as the animation is already marked prepared, the next find
    // returns it without another attempt.
    if (!found->second->prepared())
        found->second->prepare();
    return found->second;
}

Animation* AnimationSet::add(const XMLNode& anim_element)
{
    auto animation = std::make_unique<Animation>(*this);
    // Must come before the map entry is made, because the name used as key is read from the
    // element. When two animations share a name, the later one is found and the earlier one stays
    // owned by the set.
    animation->load(anim_element);
    Animation* made = animation.get();
    animations[made->name()] = made;
    owned_animations.push_back(std::move(animation));
    return made;
}

} // namespace tvx::animation

namespace tvx {

using animation::AnimatableSet;
using animation::AnimationSet;
using animation::BlendSet;
using script::idstring;

AnimationDefinitionDatabase::AnimationDefinitionDatabase() = default;
AnimationDefinitionDatabase::~AnimationDefinitionDatabase() = default;

AnimatableSet* AnimationDefinitionDatabase::find_animatable_set(idstring set_name) const
{
    const auto found = animatable_sets_.find(set_name);
    return found == animatable_sets_.end() ? nullptr : found->second;
}

AnimationSet* AnimationDefinitionDatabase::find_animation_set(idstring set_name) const
{
    const auto found = animation_sets_.find(set_name);
    return found == animation_sets_.end() ? nullptr : found->second;
}

std::vector<std::string> AnimationDefinitionDatabase::definition_files(const std::string& path,
                                                                       VirtualFileSystem* files)
{
    // A path ending in exactly ".xml" is taken as one file, without checking that it exists.
    // Anything else, such as "defs" or "A.XML", is treated as a folder and needs files to list it;
    // without files the result is empty.
    if (path.size() > 4 && path.compare(path.size() - 4, 4, ".xml") == 0)
        return {path};
    if (files == nullptr)
        return {};
    std::vector<std::string> names;
    files->list(names, path, "*.xml", false);
    const std::string folder = normalize_path(path, true, true);
    for (std::string& name : names)
        name = folder + name;
    return names;
}

void AnimationDefinitionDatabase::load_anim_defs(const std::string& path, VirtualFileSystem* files)
{
    // Files are read in the order the listing gives them, which decides whether an animatable_set
    // is known when another file refers to it.
    for (const std::string& file : definition_files(path, files))
        read_anim_def_file(file);
}

void AnimationDefinitionDatabase::load_state_machines(const std::string& path, VirtualFileSystem* files)
{
    for (const std::string& file : definition_files(path, files))
        read_state_machine_file(file);
}

animation::Modifier* AnimationDefinitionDatabase::add_modifier(std::unique_ptr<animation::Modifier> modifier)
{
    animation::Modifier* stored = modifier.get();
    // The key pairs the animatable set with the name, so two sets can each have a modifier of the
    // same name. Adding the same pair again redirects the lookup, and the older modifier stays
    // owned.
    modifiers_[{stored->animatable_set, stored->name}] = stored;
    owned_modifiers_.push_back(std::move(modifier));
    return stored;
}

animation::Modifier* AnimationDefinitionDatabase::find_modifier(const AnimatableSet* set,
                                                                idstring modifier_name) const
{
    const auto found = modifiers_.find({set, modifier_name});
    return found == modifiers_.end() ? nullptr : found->second;
}

animation::StateMachine* AnimationDefinitionDatabase::find_state_machine(idstring machine_name) const
{
    const auto found = state_machines_.find(machine_name);
    return found == state_machines_.end() ? nullptr : found->second;
}

void AnimationDefinitionDatabase::read_state_machine_file(const std::string& path)
{
    XMLDocument document;
    if (!load_xml_noting_problems(document, path, problems))
        return;
    read_state_machines(document.root(), path);
}

namespace {

// "<source> (<line>): " as the XML reader names a place in a file.
std::string definition_place(const std::string& source, const XMLNode& element)
{
    return line_place(source, element.line(), LineForm::number) + ": ";
}

} // namespace

bool AnimationDefinitionDatabase::has_modifier_named(idstring modifier_name) const
{
    // The key starts with the animatable set, which a state machine's text does not give, so every
    // modifier is compared by name. A modifier defined for any set therefore counts as known.
    for (const auto& [key, modifier] : modifiers_)
        if (key.second == modifier_name)
            return true;
    return false;
}

// Content the state machine accepts but that cannot be meant: an attribute
// value holding a quote (its opening quote is missing, so the value ran on
// to the next blank or '>') and a state's modifier that no anim_def file
// defines (the state would never apply it). Each is noted with the line.
void AnimationDefinitionDatabase::check_state_machine_text(const XMLNode& element, const std::string& source)
{
    for (const auto& parameter : element.parameters()) {
        const std::string_view text = parameter.text.view();
        if (text.find_first_of("\"'") != std::string_view::npos)
            problems.push_back(definition_place(source, element) + "<" + element.name_text() +
                               "> attribute " + parameter.key.str() + "=" + std::string(text) +
                               " holds a quote: the quote before the value is missing");
    }
    // Goes down through all nested elements, noting a parent's attributes before those of its
    // children.
    for (const XMLNode* child : element.children_of(XMLNode::elements))
        check_state_machine_text(*child, source);
}

void AnimationDefinitionDatabase::check_state_modifiers(const XMLNode& machine, const std::string& source)
{
    const std::string machine_name = machine.parameter_or_default("name", "").str();
    // Looks at the state elements directly under the machine and at their direct children. The
    // result depends on the modifiers known at this moment, so anim_def files have to be loaded
    // before state machines, or valid names are reported.
    for (const XMLNode* state : machine.children_of(XMLNode::elements)) {
        if (state->name_text() != "state")
            continue;
        for (const XMLNode* child : state->children_of(XMLNode::elements)) {
            if (child->name_text() != "modifier" && child->name_text() != "remove_modifier")
                continue;
            const idstring modifier_name = child->idstring_parameter("name", idstring());
            if (has_modifier_named(modifier_name))
                continue;
            problems.push_back(definition_place(source, *child) + "state_machine '" + machine_name +
                               "' state '" + state->parameter_or_default("name", "").str() + "': <" +
                               child->name_text() + "> names '" + modifier_name.str() +
                               "', which no anim_def defines");
        }
    }
}

void AnimationDefinitionDatabase::read_state_machines(const XMLNode& root, const std::string& source)
{
    if (root.name() != idstring("state_machines"))
        return;
    for (XMLNode* child : root.children_of(XMLNode::elements)) {
        if (child->name() != idstring("state_machine"))
            continue;
        // Both checks work on the XML and run before the machine is built, so their notes come
        // ahead of those from the machine's own check. None of the notes keeps the machine from
        // being registered.
        check_state_machine_text(*child, source);
        check_state_modifiers(*child, source);
        auto machine = std::make_unique<animation::StateMachine>();
        // Set before load so that the database is at hand while the machine reads its element. The
        // machine keeps a plain pointer, so the database must stay at this address as long as the
        // machine uses it.
        machine->database = this;
        machine->load(*child);
        for (const std::string& note : machine->check())
            problems.push_back(source + ": " + note);
        state_machines_[machine->name] = machine.get();
        owned_state_machines_.push_back(std::move(machine));
    }
}

void AnimationDefinitionDatabase::read_anim_def_file(const std::string& path)
{
    XMLDocument document;
    if (!load_xml_noting_problems(document, path, problems))
        return;
    read_anim_def(document.root(), path);
}

void AnimationDefinitionDatabase::read_anim_def(const XMLNode& root, const std::string& source)
{
    // A document with another root is passed over without a note, so a folder may hold other kinds
    // of XML as well.
    if (root.name() != idstring("anim_def"))
        return;
    const idstring animatable_set_name("animatable_set");
    const idstring animation_set_name("animation_set");
    const idstring blend_set_name("blend_set");
    const idstring anim_name("anim");
    const idstring blend_name("blend");
    const idstring modifier_name("modifier");
    // One pass in document order: an animation_set, modifier or blend_set placed above its
    // animatable_set is reported and skipped.
    for (XMLNode* child : root.children_of(XMLNode::elements)) {
        const idstring kind = child->name();
        if (kind == animatable_set_name) {
            auto set = std::make_unique<AnimatableSet>(child->idstring_parameter("name", idstring()));
            for (XMLNode* bone : child->children_of(XMLNode::elements)) {
                idstring bone_name;
                bone->read_idstring_parameter(bone_name, "name");
                bool root_flag = false;
                bone->read_bool_parameter(root_flag, "root");
                std::string aliases;
                bone->read_string_parameter(aliases, "alias");
                bool alignment = false;
                bone->read_bool_parameter(alignment, "alignment");
                set->add_bone(bone_name, root_flag, animation::split_alias_list(aliases), alignment);
            }
            // Registered once all bones are in, so whatever refers to the set sees its full bone
            // list. After a redefinition, earlier animation sets and modifiers go on using the old
            // object, which stays owned.
            animatable_sets_[set->name] = set.get();
            owned_animatable_sets_.push_back(std::move(set));
        } else if (kind == animation_set_name) {
            auto set = std::make_unique<AnimationSet>(animation_files_);
            child->read_idstring_parameter(set->name, "name");
            child->read_float_parameter(set->scale, "scale");
            const idstring over = child->idstring_parameter("animatable_set", idstring());
            // Has to be assigned before the anim elements are added, since each Animation copies
            // this pointer when constructed and passes it on when acquiring its file.
            set->animatable_set = find_animatable_set(over);
            if (set->animatable_set == nullptr) {
                problems.push_back(source + ": animation_set '" + set->name.str() +
                                   "' names no known animatable_set '" + over.str() + "'");
                // The whole animation_set is dropped before any of its animations is loaded, so no
                // file is acquired for it.
                continue;
            }
            for (XMLNode* anim : child->children_of(XMLNode::elements))
                if (anim->name() == anim_name)
                    set->add(*anim);
            animation_sets_[set->name] = set.get();
            owned_animation_sets_.push_back(std::move(set));
        } else if (kind == modifier_name) {
            const idstring over = child->idstring_parameter("animatable_set", idstring());
            const idstring name = child->idstring_parameter("name", idstring());
            AnimatableSet* set = find_animatable_set(over);
            if (set == nullptr) {
                problems.push_back(source + ": modifier '" + name.str() +
                                   "' names no known animatable_set '" + over.str() + "'");
                continue;
            }
            std::vector<std::string> modifier_problems;
            std::unique_ptr<animation::Modifier> modifier =
                animation::Modifier::create(set, *child, *this, modifier_problems);
            // Problems are passed on even when a modifier was made; such a modifier is still added
            // below.
            for (const std::string& problem : modifier_problems)
                problems.push_back(source + ": " + problem);
            if (modifier == nullptr) {
                // A refused definition has said why.
                if (!modifier_problems.empty())
                    continue;
                problems.push_back(source + ": modifier '" + name.str() + "' has a type '" +
                                   child->parameter_or_default("type", "").str() + "' of no known modifier");
                continue;
            }
            add_modifier(std::move(modifier));
        } else if (kind == blend_set_name) {
            const idstring over = child->idstring_parameter("animatable_set", idstring());
            AnimatableSet* set = find_animatable_set(over);
            const idstring name = child->idstring_parameter("name", idstring());
            if (set == nullptr) {
                problems.push_back(source + ": blend_set '" + name.str() +
                                   "' names no known animatable_set '" + over.str() + "'");
                continue;
            }
            auto blend = std::make_unique<BlendSet>(*set, name);
            for (XMLNode* element : child->children_of(XMLNode::elements)) {
                if (element->name() != blend_name)
                    continue;
                // A blend element without a weight counts as 1, unlike a bone that no element
                // mentions, which stays at 0.
                float weight = 1.0f;
                element->read_float_parameter(weight, "weight");
                std::string aliases;
                // Later elements overwrite earlier ones: alias "arm" at 0.5 followed by name
                // "hand" at 1 leaves the hand at 1 and the other arm bones at 0.5. An alias also
                // matches bones by their own name, and one that matches nothing is passed over
                // without a note.
                if (element->read_string_parameter(aliases, "alias"))
                    for (idstring alias : animation::split_alias_list(aliases))
                        for (std::int32_t i : set->indices_of(alias))
                            blend->weights[std::size_t(i)] = weight;
                idstring bone;
                if (element->read_idstring_parameter(bone, "name")) {
                    const std::int32_t i = set->index_of(bone);
                    if (i < 0 || std::size_t(i) >= blend->weights.size())
                        problems.push_back(source + ": blend_set '" + name.str() + "' names no bone '" +
                                           bone.str() + "' of animatable_set '" + over.str() + "'");
                    else
                        blend->weights[std::size_t(i)] = weight;
                }
            }
            // Animations look up their blend set by name in prepare, not in load, so a blend_set
            // may follow the animation_set that uses it, provided it is read before that animation
            // is first looked up.
            set->blend_sets[name] = blend.get();
            set->owned_blend_sets.push_back(std::move(blend));
        }
    }
}

} // namespace tvx
