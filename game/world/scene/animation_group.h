#pragma once
// Named animation groups, as scenes and scene-model instances keep them:
// every object of a group reads its animation time from the group's one
// play-position record, so playing, stopping or seeking the group moves all
// of them together. Each operation first takes the timer's progress into the
// record, so that what played so far stays played at the old speed.

#include "scene/animation_time.h"
#include "script/strings/id_string.h"

#include <map>
#include <memory>
#include <vector>

namespace tvx {

struct AnimationGroup
{
    // The longest animation of the group's objects.
    float length = 0.0f;
    std::unique_ptr<AnimationTime> time;
    // Whether enabling the owner again plays the group on: set when
    // disabling caught it running.
    bool resume_on_enable = true;

    // A group on a copy of `reference` (a record without timer when null),
    // with no target, at `start`, playing or paused.
    static AnimationGroup starting_at(const AnimationTime* reference, bool playing, float start);
    // A group on a copy of `reference`, stopped at 0.
    static AnimationGroup stopped(const AnimationTime& reference);

    // Plays on at `speed` without target.
    void play(float speed);
    // Plays towards `target` at the speed it has.
    void play_to(float target);
    // Plays towards `target` at `speed`.
    void play_to(float target, float speed);
    // Pauses, drops the target and puts the position back to 0.
    void stop();
    // Moves the position to `position` and drops the target; paused or not
    // as before.
    void set_time(float position);
    // Pauses for a disabled owner, noting whether it was running; an enabled
    // owner plays it on without target when it was.
    void set_enabled(bool on);
    // Not paused and short of its target.
    bool running() const;
    // Running and short of the group's length.
    bool is_playing() const;
    // Makes the group at least `object_length` long.
    void include_length(float object_length);
};

using AnimationGroupMap = std::map<script::idstring, AnimationGroup>;

// The named group, or null.
AnimationGroup* find_animation_group(AnimationGroupMap& groups, script::idstring name);
const AnimationGroup* find_animation_group(const AnimationGroupMap& groups, script::idstring name);
// The names in order.
std::vector<script::idstring> animation_group_names(const AnimationGroupMap& groups);

} // namespace tvx
