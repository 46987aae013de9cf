/*
 * Steers the play position shared by a group of animated objects. Operations change one
 * AnimationTime record, calling update before they alter speed, position or pause state so that
 * earlier progress is kept under the old settings. The methods use time without a null check, so a
 * group needs its record first, as starting_at and stopped provide.
 */
#include "world/scene/animation_group.h"

#include <algorithm>

namespace tvx {

AnimationGroup AnimationGroup::starting_at(const AnimationTime* reference, bool playing, float start)
{
    AnimationGroup group;
    group.time = std::make_unique<AnimationTime>(reference ? *reference : AnimationTime());
    AnimationTime& t = *group.time;
    t.has_target = false;
    t.target = 0.0f;
    // Takes in the progress of the copied timer before start replaces the stored position.
    t.update();
    t.stored_time = start;
    t.update();
    t.paused = !playing;
    return group;
}

AnimationGroup AnimationGroup::stopped(const AnimationTime& reference)
{
    AnimationGroup group;
    group.time = std::make_unique<AnimationTime>(reference);
    group.stop();
    return group;
}

void AnimationGroup::play(float speed)
{
    AnimationTime& t = *time;
    t.update();
    t.speed = speed;
    t.paused = false;
    t.has_target = false;
}

void AnimationGroup::play_to(float target)
{
    AnimationTime& t = *time;
    t.update();
    t.target = target;
    t.paused = false;
    t.has_target = true;
}

void AnimationGroup::play_to(float target, float speed)
{
    // Must come before the speed change: it updates the record, so the time played so far counts
    // at the old speed.
    play_to(target);
    time->speed = speed;
}

void AnimationGroup::stop()
{
    AnimationTime& t = *time;
    t.update();
    t.paused = true;
    t.has_target = false;
    t.update();
    t.stored_time = 0.0f;
}

void AnimationGroup::set_time(float position)
{
    AnimationTime& t = *time;
    t.update();
    t.stored_time = position;
    t.has_target = false;
}

void AnimationGroup::set_enabled(bool on)
{
    AnimationTime& t = *time;
    if (!on) {
        // Has to be read before the pause below. Disabling twice in a row finds the group paused
        // the second time and clears the flag.
        resume_on_enable = !t.paused && !t.target_reached();
        t.update();
        t.paused = true;
        t.has_target = false;
    } else if (resume_on_enable) {
        t.update();
        t.paused = false;
        // The target was dropped on disabling and is not restored: a group stopped at 3 on its way
        // to 5 plays on past 5.
        t.has_target = false;
    }
}

bool AnimationGroup::running() const
{
    return !time->paused && !time->target_reached();
}

bool AnimationGroup::is_playing() const
{
    // A group of length 2 at position 2.5 can still be running but no longer counts as playing.
    return running() && time->time() < length;
}

void AnimationGroup::include_length(float object_length)
{
    length = std::max(length, object_length);
}

AnimationGroup* find_animation_group(AnimationGroupMap& groups, script::idstring name)
{
    const auto found = groups.find(name);
    // The pointer refers into the map and holds until that group is erased.
    return found == groups.end() ? nullptr : &found->second;
}

const AnimationGroup* find_animation_group(const AnimationGroupMap& groups, script::idstring name)
{
    const auto found = groups.find(name);
    return found == groups.end() ? nullptr : &found->second;
}

std::vector<script::idstring> animation_group_names(const AnimationGroupMap& groups)
{
    std::vector<script::idstring> names;
    names.reserve(groups.size());
    for (const auto& [name, group] : groups)
        names.push_back(name);
    return names;
}

} // namespace tvx
