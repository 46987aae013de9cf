/*
 * Passes time steps down a tree of timers. A root's update adds the step and calls advance on its
 * children; a ChildTimer scales, limits or zeroes the step, adds it to its own time and hands the
 * result on, so the settings of nested timers combine. Absolute times travel separately through
 * set_time and stop at a child that does not follow its parent. The link between parent and child
 * is stored on both sides, and set_parent and the destructors change the two together.
 */
#include "script/libraries/timer.h"

#include <algorithm>
#include <stdexcept>

#include "script/libraries/timer_manager.h"

namespace tvx {
Timer::Timer() = default;

Timer::~Timer()
{
    // Children outlive their parent now and then (a root timer destroyed
    // before the effects that hang under it): leave none naming this timer.
    for (ChildTimerBase* child : children_)
        child->parent_ = nullptr;
    children_.clear();
}

void Timer::reset()
{
    // Only the time is cleared; delta_time keeps the last step.
    time_ = 0.0;
    set_children_time(0.0f);
}

void Timer::update(float step)
{
    // The sum is kept in double precision, so small steps are not lost as early when the time
    // grows large.
    time_ += step;
    delta_time_ = step;
    advance_children(step);
}

void Timer::add_child(ChildTimerBase* child)
{
    children_.push_back(child);
}

void Timer::remove_child(ChildTimerBase* child)
{
    auto found = std::find(children_.begin(), children_.end(), child);
    if (found != children_.end())
        children_.erase(found);
}

void Timer::advance_children(float step)
{
    // By index: a child's step may attach or detach timers under it.
    for (std::size_t i = 0; i < children_.size(); ++i)
        children_[i]->advance(step);
}

void Timer::set_children_time(float time)
{
    for (std::size_t i = 0; i < children_.size(); ++i)
        children_[i]->set_time(time);
}

ChildTimerBase::~ChildTimerBase()
{
    // Takes the entry out of the parent's list, which would otherwise keep a dangling pointer.
    if (parent_)
        parent_->remove_child(this);
    parent_ = nullptr;
}

namespace {
// A timer under itself would step itself for ever.
void check_not_under_itself(const ChildTimerBase* child, const Timer* parent)
{
    // Only a child that is a Timer too can have children, so other kinds cannot close a loop.
    const Timer* self = dynamic_cast<const Timer*>(child);
    if (!self)
        return;
    // Climbs from the new parent to the root. With A over B over C, putting A under C visits C,
    // then B, then A, and throws. A null parent skips the loop.
    for (const Timer* up = parent; up;) {
        if (up == self)
            throw std::invalid_argument("A timer cannot run under itself or its own children");
        const auto* link = dynamic_cast<const ChildTimerBase*>(up);
        up = link ? link->parent() : nullptr;
    }
}
} // namespace

void ChildTimerBase::set_parent(Timer* parent)
{
    // Comes first, so a refused parent leaves the old link in place.
    check_not_under_itself(this, parent);
    if (parent_)
        parent_->remove_child(this);
    // Cleared before attaching: if add_child throws, the timer is simply detached and names no
    // parent that does not list it.
    parent_ = nullptr;
    if (parent) {
        parent->add_child(this);
        parent_ = parent;
    }
}

ChildTimer::ChildTimer(Timer* parent, bool follow_parent_time) : follow_parent_time_(follow_parent_time)
{
    if (!parent)
        throw std::invalid_argument("A child timer needs a parent timer");
    ChildTimerBase::set_parent(parent);
    delta_time_ = parent->delta_time();
    if (follow_parent_time_)
        set_time(parent->time());
}

ChildTimer::~ChildTimer()
{
    // Done while this is still a whole ChildTimer, before its parent link and base classes go.
    TimerManager::forget_timer(this);
    ChildTimerBase::set_parent(nullptr);
    // Timer's destructor then detaches this timer's own children.
}

ChildTimer& ChildTimer::operator=(const ChildTimer& other)
{
    if (this == &other)
        return *this;
    // Tested before the first change, so a copy that would put this timer under itself throws with
    // nothing altered.
    check_not_under_itself(this, other.parent_);
    script::LibraryHelper::operator=(other);
    time_ = other.time_;
    delta_time_ = other.delta_time_;
    // The children list stays: those children name this timer as parent, and
    // copying the other's list would put them under two parents.
    if (other.parent_)
        set_parent(other.parent_);
    else
        ChildTimerBase::set_parent(nullptr);
    multiplier_ = other.multiplier_;
    paused_ = other.paused_;
    follow_parent_time_ = other.follow_parent_time_;
    max_step_ = other.max_step_;
    return *this;
}

void ChildTimer::set_parent(Timer* parent)
{
    ChildTimerBase::set_parent(parent);
    if (!parent)
        return;
    delta_time_ = parent->delta_time();
    if (follow_parent_time_)
        set_time(parent->time());
}

void ChildTimer::advance(float parent_step)
{
    // With a parent step of 0.1, a multiplier of 3 and a max_step of 0.25, the product 0.3 is cut
    // to 0.25. Pausing overrides both.
    float step = parent_step * multiplier_;
    if (step > max_step_)
        step = max_step_;
    if (paused_)
        step = 0.0f;
    time_ += step;
    delta_time_ = step;
    // Also called while paused: the children then get a step of 0, so their delta_time does not
    // keep an old value.
    advance_children(step);
}

void ChildTimer::set_time(float time)
{
    // Returning here shields the whole subtree: timers below keep their times too, even those that
    // follow this one.
    if (!follow_parent_time_)
        return;
    time_ = time;
    set_children_time(time);
}
// ------------------------------------------------------------------ scripts

std::uint32_t Timer::type_id()
{
    return Timer::script_class_id;
}

void Timer::register_members(script::MemberTable& table)
{
    script::add_member(table, "time", &Timer::time);
    script::add_member(table, "delta_time", &Timer::delta_time);
    script::add_member(table, "reset", &Timer::reset);
}

std::uint32_t ChildTimer::type_id()
{
    return ChildTimer::script_class_id;
}

void ChildTimer::register_members(script::MemberTable& table)
{
    // The base members go in first, so scripts can call time, delta_time and reset on a child
    // timer as well.
    Timer::register_members(table);
    script::add_member(table, "multiplier", &ChildTimer::multiplier);
    script::add_member(table, "is_paused", &ChildTimer::is_paused);
    script::add_member(table, "set_multiplier", &ChildTimer::set_multiplier);
    script::add_member(table, "pause", &ChildTimer::pause);
    script::add_member(table, "play", &ChildTimer::play);
    script::add_member(table, "max_step", &ChildTimer::max_step);
    script::add_member(table, "set_max_step", &ChildTimer::set_max_step);
}
} // namespace tvx
