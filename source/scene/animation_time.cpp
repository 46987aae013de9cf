/*
 * Turns a followed timer's readings into a play position: progress since the last reading, scaled
 * by speed, on top of a stored time. The queries leave the record unchanged; update folds the
 * progress in and moves the reading on, so nothing counts twice.
 */
#include "scene/animation_time.h"

#include "script/libraries/timer.h"
#include "script/libraries/timer_manager.h"

namespace tvx {

float AnimationTime::timer_now() const
{
    return timer ? timer->time() : 0.0f;
}

float AnimationTime::current_time() const
{
    if (paused)
        return stored_time;
    // With reading 2, stored time 10, speed 0.5 and the timer at 6, this gives 12.
    return (timer_now() - last_reading) * speed + stored_time;
}

bool AnimationTime::target_reached() const
{
    if (!has_target)
        return false;
    const float now = current_time();
    if (speed >= 0.0f && now >= target)
        return true;
    return speed <= 0.0f && now <= target;
}

float AnimationTime::time() const
{
    if (target_reached())
        return target;
    return current_time();
}

void AnimationTime::update()
{
    const float now = timer_now();
    // Tested before last_reading moves, since the test depends on it.
    if (target_reached())
        stored_time = target;
    else if (!paused)
        stored_time += (now - last_reading) * speed;
    // Moves while paused too, so paused time is not added on resuming.
    last_reading = now;
}

const DefaultTimerRefs& default_timer_refs()
{
    static const DefaultTimerRefs refs = [] {
        TimerManager* const timers = TimerManager::instance();
        DefaultTimerRefs made;
        made.game = new AnimationTime();
        made.game->timer = &timers->game();
        made.game_animation = new AnimationTime();
        made.game_animation->timer = &timers->game_animation();
        return made;
    }();
    return refs;
}

AnimationTime* default_animation_time()
{
    return default_timer_refs().game_animation;
}

} // namespace tvx
