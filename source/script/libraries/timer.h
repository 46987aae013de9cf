#pragma once
// Timers: clocks that hold a time and the last step and pass every step on
// to the child timers attached to them. Root timers are stepped from outside
// with Timer::update; a ChildTimer follows its parent with its own speed
// multiplier, pause switch and largest step.
//
// A child names its parent and the parent lists the child; neither owns the
// other. Destroying either side detaches it from the other, so no timer is
// ever left naming a destroyed one. Timers belong to the main thread.
//
// Scripts see Timer ("<Timer>": time, delta_time, reset) and ChildTimer
// ("<ChildTimer>": those and multiplier, is_paused, set_multiplier, pause,
// play, max_step, set_max_step).

#include <cfloat>
#include <cstdint>
#include <string>
#include <vector>

#include "script/script_bound.h"

namespace tvx {
class ChildTimerBase;

class Timer : public script::ScriptBound<Timer>
{
  public:
    static constexpr std::uint32_t script_class_id = 0xEFB47773;
    static constexpr const char* script_class_name = "Timer";
    static constexpr const char* script_signature_name = "Timer";

    Timer();
    // Detaches every child (they are left without a parent and stand still).
    virtual ~Timer();
    Timer(const Timer&) = delete;
    Timer& operator=(const Timer&) = delete;

    // The time in seconds, rounded to a 32-bit float.
    float time() const { return static_cast<float>(time_); }
    // The time as it is accumulated, in double precision.
    double exact_time() const { return time_; }
    // The last step in seconds.
    float delta_time() const { return delta_time_; }

    // time = 0, and every child that follows its parent's time takes 0.
    void reset();
    // time += step (in double precision), delta_time = step, children stepped.
    void update(float step);

    // Appends a child; the child's parent link is the child's business.
    void add_child(ChildTimerBase* child);
    // Removes the first entry equal to `child`, keeping the order of the rest;
    // a pointer that is not listed is ignored.
    void remove_child(ChildTimerBase* child);
    void advance_children(float step);
    void set_children_time(float time);

    const std::vector<ChildTimerBase*>& children() const { return children_; }

    // The script class id of the most derived timer class.
    virtual std::uint32_t type_id();
    static void register_members(script::MemberTable& table);

  protected:
    double time_ = 0.0;
    float delta_time_ = 0.0f;
    std::vector<ChildTimerBase*> children_;
};

// The parent link of a child timer.
class ChildTimerBase
{
  public:
    ChildTimerBase() = default;
    // Detaches from the parent.
    virtual ~ChildTimerBase();
    ChildTimerBase(const ChildTimerBase&) = delete;
    ChildTimerBase& operator=(const ChildTimerBase&) = delete;

    // Detaches from the old parent, attaches to `parent` (none: stays detached).
    // Throws std::invalid_argument, changing nothing, when `parent` is this
    // timer or one of its descendants.
    virtual void set_parent(Timer* parent);
    // Takes the parent's step.
    virtual void advance(float parent_step) = 0;
    // Takes the parent's time when it is set.
    virtual void set_time(float time) = 0;

    Timer* parent() const { return parent_; }

  protected:
    Timer* parent_ = nullptr;

  private:
    friend class Timer;
};

class ChildTimer : public script::ScriptBound<ChildTimer, Timer>, public ChildTimerBase
{
  public:
    static constexpr std::uint32_t script_class_id = 0xD2533B05;
    static constexpr const char* script_class_name = "ChildTimer";
    static constexpr const char* script_signature_name = "ChildTimer";

    // Attaches to `parent`, takes its last step and, when `follow_parent_time`
    // is set, its time. Throws std::invalid_argument when parent is null.
    ChildTimer(Timer* parent, bool follow_parent_time);
    // Detaches from the parent and from its own children, and ends any
    // multiplier ramp of a timer manager on this timer.
    ~ChildTimer() override;

    // Re-makes this timer after `other` in place. The script handle is given
    // up first (values taken from this timer before see a destroyed object);
    // then time, step, parent,
    // multiplier, pause, time following and largest step are copied. The
    // timer keeps its own children (they stay attached to it, as they still
    // name it as parent).
    ChildTimer& operator=(const ChildTimer& other);

    // Moves to another parent and takes its step (and time, when following).
    // A null parent just detaches.
    void set_parent(Timer* parent) override;
    // step = parent_step x multiplier, clamped to max_step (negative steps are
    // not clamped), 0 while paused; then time, delta_time and the children.
    void advance(float parent_step) override;
    // Only when following the parent's time: time = t, children told t.
    void set_time(float time) override;

    float multiplier() const { return multiplier_; }
    void set_multiplier(float multiplier) { multiplier_ = multiplier; }
    bool is_paused() const { return paused_; }
    void pause() { paused_ = true; }
    void play() { paused_ = false; }
    void set_paused(bool paused) { paused_ = paused; }
    float max_step() const { return max_step_; }
    void set_max_step(float max_step) { max_step_ = max_step; }
    bool follow_parent_time() const { return follow_parent_time_; }

    // Script identity: a child timer is a Timer as well (is_a and cast
    // answer both class ids).
    std::uint32_t type_id() override;
    static void register_members(script::MemberTable& table);

  private:
    float multiplier_ = 1.0f;
    bool paused_ = false;
    bool follow_parent_time_ = false;
    float max_step_ = FLT_MAX;
};
} // namespace tvx
