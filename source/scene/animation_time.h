#pragma once
// The play-position record that animations read their time from: it follows
// a timer, with its own stored time, speed, pause state and optional target.

#include <cstdint>

namespace tvx {

class Timer;

struct AnimationTime
{
    // The followed timer; null reads as a timer standing at 0.
    const Timer* timer = nullptr;
    float last_reading = 0.0f;
    float stored_time = 0.0f;
    float speed = 1.0f;
    bool paused = false;
    bool has_target = false;
    float target = 0.0f;

    // The followed timer's current time (0 without timer).
    float timer_now() const;
    // While paused the stored time, else the stored time advanced by the
    // timer's progress since the last reading times the speed.
    float current_time() const;
    // Whether a target is set and the current time has reached it in the
    // direction of the speed (a speed of 0 reaches it at once).
    bool target_reached() const;
    // The time animations read: the target once it is reached, else the
    // current time.
    float time() const;
    // Takes the timer's progress into the stored time.
    void update();
};

// The timer manager's two default records, made together on first use and
// never freed: `game` follows the "game" timer (users that play in game time
// copy it), `game_animation` the "game_animation" timer. Each starts at 0
// with speed 1, not paused and without target.
struct DefaultTimerRefs
{
    AnimationTime* game = nullptr;
    AnimationTime* game_animation = nullptr;
};
const DefaultTimerRefs& default_timer_refs();

// The shared record every animatable object starts with (the second
// default record); scene animation groups start from a copy of it.
AnimationTime* default_animation_time();

} // namespace tvx
