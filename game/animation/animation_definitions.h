#pragma once
// The animation definitions read from "anim_def" XML files at start-up into
// one process-wide AnimationDefinitionDatabase:
// - an animatable set: the ordered bones a family of animations drives; a
//   bone's position in the set is its entry (bone) index everywhere else;
// - a blend set: a weight per entry of an animatable set;
// - an animation set: named animations over one animatable set.
//
// References by name are resolved while reading, so a set must be read before
// anything that names it. Definitions that name no known animatable set, and
// blend elements naming no bone, are left out and recorded in the database's
// problems (text naming the file and the definition, written on standard
// error as it is found: utility/problem_list.h). Only a formula of a state
// machine or trigger key that does not compile throws (the expression
// compiler's error, naming the file and line), which stops the start.
// A definition stored under a name already present replaces it for lookups;
// the earlier one stays alive (owned by the database) so nothing dangles.

#include "animation/animation_file.h"
#include "script/strings/id_string.h"
#include "utility/problem_list.h"

#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace tvx {
class VirtualFileSystem;
class XMLNode;
} // namespace tvx

namespace tvx::animation {

using script::idstring;

class Animation;
class AnimatableSet;
class Modifier;
class StateMachine;

struct AnimatableEntry
{
    idstring name;
    bool root = false;
};

class BlendSet
{
  public:
    BlendSet(const AnimatableSet& set, idstring set_name);
    // The weight of entry i; 0 outside the set.
    float weight(int i) const
    {
        return i >= 0 && std::size_t(i) < weights.size() ? weights[std::size_t(i)] : 0.0f;
    }

    idstring name;
    const AnimatableSet* animatable_set;
    std::vector<float> weights;
};

class AnimatableSet
{
  public:
    explicit AnimatableSet(idstring set_name = {}) : name(set_name) {}

    // Entry of the bone whose own name this is; -1 when none.
    std::int32_t index_of(idstring bone) const;
    // Entries registered under a name or alias; empty when none.
    std::span<const std::int32_t> indices_of(idstring name_or_alias) const;
    // The first entry registered under a name or alias; -1 when none.
    std::int32_t single_index_of(idstring name_or_alias) const;
    const BlendSet* find_blend_set(idstring set_name) const;

    std::int32_t entry_count() const { return static_cast<std::int32_t>(entries.size()); }
    bool is_root(std::int32_t entry) const
    {
        return entry >= 0 && entry < entry_count() && entries[std::size_t(entry)].root;
    }

    // Appends a bone (as a `bone` element does).
    void add_bone(idstring bone, bool root, const std::vector<idstring>& aliases, bool alignment);

    idstring name;
    std::vector<AnimatableEntry> entries;
    std::map<idstring, std::int32_t> primary_index;
    std::map<idstring, std::vector<std::int32_t>> name_index;
    std::int32_t alignment_index = -1;
    std::map<idstring, BlendSet*> blend_sets;
    // Every blend set read, replaced ones included.
    std::vector<std::unique_ptr<BlendSet>> owned_blend_sets;
};

class AnimationSet
{
  public:
    // The animations' files are shared through the cache of the database
    // that reads the set.
    explicit AnimationSet(AnimationFileCache& files);
    ~AnimationSet();
    AnimationSet(const AnimationSet&) = delete;
    AnimationSet& operator=(const AnimationSet&) = delete;

    // The animation of that name, prepared on first use (which may read its
    // file and throw its load error); null when there is none.
    Animation* find(idstring animation_name);
    // Adds an animation read from an `anim` element; replaces one of the same
    // name for lookups.
    Animation* add(const XMLNode& anim_element);

    idstring name;
    float scale = 1.0f;
    const AnimatableSet* animatable_set = nullptr;
    std::map<idstring, Animation*> animations;
    std::vector<std::unique_ptr<Animation>> owned_animations;
    AnimationFileCache& files;
};

// Splits at single blanks, dropping empty pieces.
std::vector<idstring> split_alias_list(const std::string& text);

} // namespace tvx::animation

namespace tvx {

class AnimationDefinitionDatabase
{
  public:
    AnimationDefinitionDatabase();
    ~AnimationDefinitionDatabase();
    AnimationDefinitionDatabase(const AnimationDefinitionDatabase&) = delete;
    AnimationDefinitionDatabase& operator=(const AnimationDefinitionDatabase&) = delete;

    // Reads one file (a path ending in ".xml") or every "*.xml" of a folder
    // of the file system handed in (none: a folder holds nothing).
    // Unreadable files and other roots add nothing.
    void load_anim_defs(const std::string& path, VirtualFileSystem* files);
    // Reads the children of an `anim_def` root; source names it in problems.
    void read_anim_def(const XMLNode& root, const std::string& source);

    animation::AnimatableSet* find_animatable_set(script::idstring set_name) const;
    animation::AnimationSet* find_animation_set(script::idstring set_name) const;
    // Stores a modifier definition under (its animatable set, its name),
    // replacing one of that key for lookups; returns it.
    animation::Modifier* add_modifier(std::unique_ptr<animation::Modifier> modifier);
    // The modifier of that name over an animatable set; null when none.
    animation::Modifier* find_modifier(const animation::AnimatableSet* set,
                                       script::idstring modifier_name) const;

    // Reads one state machine file (a path ending in ".xml") or every
    // "*.xml" of a folder of the file system handed in.
    void load_state_machines(const std::string& path, VirtualFileSystem* files);
    // Reads the `state_machine` children of a `state_machines` root. What a
    // state machine holds that its content cannot mean (StateMachine::check),
    // an attribute value holding a quote and a modifier no anim_def defines
    // are noted in problems naming the source, the state machine and the
    // state; the state machine is kept. A formula that does not compile
    // throws (tvx::ErrorWithCStack naming the file and line).
    void read_state_machines(const XMLNode& root, const std::string& source);
    animation::StateMachine* find_state_machine(script::idstring machine_name) const;

    // The animation files the animations hold, shared by file name.
    AnimationFileCache& animation_files() { return animation_files_; }

    // Definitions left out while reading, with why.
    ProblemList problems;

  private:
    void read_anim_def_file(const std::string& path);
    void read_state_machine_file(const std::string& path);
    // Notes what a state machine element holds that it accepts but cannot
    // mean (utility/problem_list.h): an attribute value holding a quote
    // and a state's modifier that no anim_def defines.
    void check_state_machine_text(const XMLNode& element, const std::string& source);
    void check_state_modifiers(const XMLNode& machine, const std::string& source);
    bool has_modifier_named(script::idstring modifier_name) const;
    // Every "*.xml" of a folder, or the one file a path ending in ".xml" names.
    static std::vector<std::string> definition_files(const std::string& path, VirtualFileSystem* files);

    // The animation files of this database's animations, one per file name;
    // declared first, so it goes after every animation that holds a file.
    AnimationFileCache animation_files_;

    std::map<script::idstring, animation::AnimatableSet*> animatable_sets_;
    std::map<script::idstring, animation::AnimationSet*> animation_sets_;
    std::vector<std::unique_ptr<animation::AnimatableSet>> owned_animatable_sets_;
    std::vector<std::unique_ptr<animation::AnimationSet>> owned_animation_sets_;
    std::map<std::pair<const animation::AnimatableSet*, script::idstring>, animation::Modifier*> modifiers_;
    std::vector<std::unique_ptr<animation::Modifier>> owned_modifiers_;
    std::map<script::idstring, animation::StateMachine*> state_machines_;
    std::vector<std::unique_ptr<animation::StateMachine>> owned_state_machines_;
};

} // namespace tvx
