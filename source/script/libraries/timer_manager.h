#pragma once
// The process-wide owner of the built-in timers:
//
//   wall_running  root, stepped by update with the measured real step
//   wall          root, stepped by update with the same step
//   main          root, stepped by the application's frame step
//   pausable      child of main
//   game          child of pausable
//   game_animation child of wall, largest step 0.1 s
//
// Once a frame update measures the real time that has passed (through
// HighResolutionCounter, whose source tests can replace), steps wall and
// wall_running and moves ramped multipliers along. Scripts reach it as the
// global "TimerManager". Main thread only.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "script/libraries/timer.h"
#include "script/script_bound.h"
#include "script/strings/id_string.h"
#include "utility/high_resolution_counter.h"
#include "utility/singleton.h"

namespace tvx {
class TimerManager : public AutoCreatedSingleton<TimerManager, EmptySingeltonTagStruct>,
                     public script::ScriptBound<TimerManager>
{
  public:
    static constexpr std::uint32_t script_class_id = 0x733DEFF4;
    static constexpr const char* script_class_name = "TimerManager";

    // A multiplier moving towards `target` over `remaining` seconds of `clock`.
    struct Ramp
    {
        ChildTimer* timer = nullptr;
        float target = 0.0f;
        float remaining = 0.0f;
        Timer* clock = nullptr;
    };

    // instance() (from AutoCreatedSingleton): the one manager, created on first
    // use and never destroyed. Main thread only.

    // A manager of its own (tests); instance() is the one the engine uses.
    TimerManager();
    ~TimerManager();
    TimerManager(const TimerManager&) = delete;
    TimerManager& operator=(const TimerManager&) = delete;

    // frame_counter += 1, wall and wall_running stepped by the real time since
    // the last update, then the ramps.
    void update();

    Timer& wall_running() { return wall_running_; }
    Timer& wall() { return wall_; }
    Timer& main() { return main_; }
    ChildTimer& pausable() { return pausable_; }
    ChildTimer& game() { return game_; }
    ChildTimer& game_animation() { return game_animation_; }

    // The number of updates so far (wraps at 2^32): the number of the frame.
    std::uint32_t frame_counter() const { return frame_counter_; }

    // Seconds of real time since the manager was created.
    float now() const;
    // Seconds of real time the updates have stepped through since the
    // manager was created: moved on only by update, by each frame's measured
    // real step, so it stays the same for everything a frame step does.
    double real_time() const { return real_time_; }

    // Sets the ramp of `timer`, replacing any it had. Throws
    // std::invalid_argument when the timer or the clock is null.
    void ramp_multiplier(ChildTimer* timer, float multiplier, float seconds, Timer* clock);
    // "game", "pausable", "game_animation", else the named timer of that name,
    // else null.
    ChildTimer* timer(script::idstring name);
    ChildTimer* timer(std::string_view name) { return timer(script::idstring(name)); }
    // Makes (or re-makes in place) the named timer under `parent`; the object
    // stays the same, and so do the timers attached to it. Throws
    // std::invalid_argument when parent is null or is the timer itself or one
    // of its descendants.
    ChildTimer* make_timer(script::idstring name, Timer* parent);
    ChildTimer* make_timer(std::string_view name, Timer* parent)
    {
        return make_timer(script::idstring(name), parent);
    }
    // Moves wall, wall_running and main on by `hours`, then by 1/30 s.
    void jump(float hours);
    // Puts the manager back as it was when made, for a new run in the same
    // process: no frames counted, no ramps, no named timers; the built-in
    // timers at time 0 with a last step of 0, multiplier 1, running, and
    // their first largest steps; real time (now) counted from here. Every
    // built-in timer stays the same object, so pointers to it stay good and
    // timers attached to it by others stay attached (those that follow
    // their parent's time take 0 as well).
    void restart();

    const std::map<ChildTimer*, Ramp>& ramps() const { return ramps_; }
    const HighResolutionCounter& counter() const { return counter_; }

    // Drops any ramp of `timer` in every manager (a child timer being destroyed).
    static void forget_timer(ChildTimer* timer);

    // The script class id.
    virtual std::uint32_t type_id();
    static void register_members(script::MemberTable& table);

  private:
    void update_ramps();

    // The script members; a missing timer or a parent under the timer itself
    // is a script error.
    script::ScriptValue script_game() { return script::ScriptValue(&game_); }
    script::ScriptValue script_pausable() { return script::ScriptValue(&pausable_); }
    script::ScriptValue script_wall() { return script::ScriptValue(&wall_); }
    script::ScriptValue script_wall_running() { return script::ScriptValue(&wall_running_); }
    script::ScriptValue script_main() { return script::ScriptValue(&main_); }
    script::ScriptValue script_game_animation() { return script::ScriptValue(&game_animation_); }
    void script_ramp_multiplier(ChildTimer* timer, float multiplier, float seconds, Timer* clock);
    ChildTimer* script_make_timer(script::idstring name, Timer* parent);
    void script_jump(float hours) { jump(hours); }

    HighResolutionCounter counter_;
    std::int64_t creation_reading_ = 0;
    Timer wall_running_;
    Timer wall_;
    Timer main_;
    // Declared in the order the children attach: pausable to main, game to
    // pausable, game_animation to wall.
    ChildTimer pausable_;
    ChildTimer game_;
    ChildTimer game_animation_;
    std::map<ChildTimer*, Ramp> ramps_;
    std::map<script::idstring, std::unique_ptr<ChildTimer>> named_timers_;
    std::uint32_t frame_counter_ = 0;
    double real_time_ = 0.0;
};
} // namespace tvx
