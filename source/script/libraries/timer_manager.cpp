/*
 * Keeps three root timers with child timers under them, and slides timers' multipliers towards
 * targets. Each update takes one counter reading, steps wall and wall_running by the time since
 * the last one, then moves the ramps by their clocks' latest steps; main is left for its own
 * caller to step. Ramps are keyed by raw timer pointers, so a timer that goes away has to be
 * dropped through forget_timer, which finds the managers in a shared list of live ones.
 */
#include "script/libraries/timer_manager.h"

#include "script/math_library.h"

#include <algorithm>
#include <cfloat>
#include <stdexcept>
#include <vector>

#include "script/script_errors.h"

namespace tvx {
namespace {
// Managers alive now, so that a child timer being destroyed can take its
// ramp out of whichever manager holds one.
// Never destroyed: child timers in static storage may go after it.
std::vector<TimerManager*>& live_managers()
{
    static auto* managers = new std::vector<TimerManager*>();
    return *managers;
}

// The game's speed never rests between 0 and this.
constexpr double minimum_game_multiplier = 0.03;
// The extra step of a jump.
constexpr float jump_settle_step = 1.0f / 30.0f;
} // namespace

TimerManager::TimerManager() : pausable_(&main_, true), game_(&pausable_, true), game_animation_(&wall_, true)
{
    game_animation_.set_max_step(0.1f);
    creation_reading_ = HighResolutionCounter::now();
    live_managers().push_back(this);
    // The hook asks for instance() at each call instead of capturing this, so a manager made on
    // its own does not leave it pointing at a dead object.
    script::MathLibrary::game_clock = [] { return TimerManager::instance()->game().time(); };
}

TimerManager::~TimerManager()
{
    auto& managers = live_managers();
    // Off the list first: ramps_ is declared after the built-in children and so destroyed before
    // them, and a forget_timer call made while they go down must not reach it.
    managers.erase(std::remove(managers.begin(), managers.end(), this), managers.end());
    ramps_.clear();
    named_timers_.clear();
}

void TimerManager::update()
{
    ++frame_counter_;

    const std::int64_t reading = HighResolutionCounter::now();
    const double real_step = counter_.seconds_between(reading, counter_.last);
    const auto step = static_cast<float>(real_step);
    counter_.last = reading;
    real_time_ += real_step;

    wall_.update(step);
    wall_running_.update(step);

    update_ramps();
}

void TimerManager::update_ramps()
{
    // A ramp that ended last frame goes now (a NaN time left never ends).
    for (auto it = ramps_.begin(); it != ramps_.end();) {
        if (it->second.remaining <= 0.0f)
            it = ramps_.erase(it);
        else
            ++it;
    }

    for (auto& [timer, ramp] : ramps_) {
        const float step = ramp.clock->delta_time();
        float multiplier = timer->multiplier();
        if (step <= ramp.remaining) {
            // Covers the same share of the way left as the step is of the time left, which gives a
            // straight line: from 1 to 0 over 1 s, steps of 0.25 s give 0.75, then 0.5. The sweep
            // above has removed times of 0, so the divisor is never 0, and a clock that stands
            // still leaves the ramp where it is.
            multiplier = multiplier + (step / ramp.remaining) * (ramp.target - multiplier);
            ramp.remaining -= step;
        } else {
            ramp.remaining = 0.0f;
            multiplier = ramp.target;
        }
        // Only the game timer has this floor. On the way down to 0, a value of 0.02 goes straight
        // to 0 and the ramp ends; on the way from 0 up to 1, a value of 0.01 is lifted to 0.03 and
        // the ramp goes on from there.
        if (timer == &game_ && multiplier < minimum_game_multiplier) {
            if (ramp.target <= static_cast<float>(minimum_game_multiplier)) {
                multiplier = ramp.target;
                ramp.remaining = 0.0f;
            } else {
                multiplier = static_cast<float>(minimum_game_multiplier);
            }
        }
        timer->set_multiplier(multiplier);
    }
}

float TimerManager::now() const
{
    return static_cast<float>(counter_.seconds_since(creation_reading_));
}

void TimerManager::ramp_multiplier(ChildTimer* timer, float multiplier, float seconds, Timer* clock)
{
    if (!timer)
        throw std::invalid_argument("ramp_multiplier needs a timer");
    if (!clock)
        throw std::invalid_argument("ramp_multiplier needs a clock timer");
    // No start value is kept: the ramp sets out from whatever multiplier the timer has at the next
    // update. The clock is a bare pointer and must outlive the ramp, since forget_timer looks up
    // only the ramped timer.
    ramps_[timer] = Ramp{timer, multiplier, seconds, clock};
}

ChildTimer* TimerManager::timer(script::idstring name)
{
    static const script::idstring game_name("game");
    static const script::idstring pausable_name("pausable");
    static const script::idstring game_animation_name("game_animation");
    // Built-in names are matched first, so a named timer made as "game" is not reachable here.
    if (name == game_name)
        return &game_;
    if (name == pausable_name)
        return &pausable_;
    if (name == game_animation_name)
        return &game_animation_;
    auto found = named_timers_.find(name);
    return found == named_timers_.end() ? nullptr : found->second.get();
}

ChildTimer* TimerManager::make_timer(script::idstring name, Timer* parent)
{
    if (!parent)
        throw std::invalid_argument("make_timer needs a parent timer");
    std::unique_ptr<ChildTimer>& entry = named_timers_[name];
    if (entry) {
        // Re-made in place: native pointers to the timer stay good.
        ChildTimer fresh(parent, true);
        *entry = fresh;
    } else {
        try {
            entry = std::make_unique<ChildTimer>(parent, true);
        } catch (...) {
            // The lookup above has already put in a null entry, which must not stay behind when
            // construction fails.
            named_timers_.erase(name);
            throw;
        }
    }
    return entry.get();
}

void TimerManager::jump(float hours)
{
    const auto step = static_cast<float>(hours * 3600.0);
    wall_.update(step);
    wall_running_.update(step);
    main_.update(step);
    // This second, small step leaves the last step of each root at 1/30 s, so what reads it next
    // does not see one of hours.
    wall_.update(jump_settle_step);
    wall_running_.update(jump_settle_step);
    main_.update(jump_settle_step);
}

void TimerManager::restart()
{
    // Ramps go before the named timers, which they may point to as timer or as clock.
    ramps_.clear();
    named_timers_.clear();
    frame_counter_ = 0;
    real_time_ = 0.0;
    for (ChildTimer* child : {&pausable_, &game_, &game_animation_}) {
        child->set_multiplier(1.0f);
        child->play();
        child->set_max_step(FLT_MAX);
    }
    game_animation_.set_max_step(0.1f);
    // A step of 0 leaves every last step at 0, children's included; then
    // the times go back to 0.
    for (Timer* root : {&wall_running_, &wall_, &main_}) {
        root->update(0.0f);
        root->reset();
    }
    counter_ = HighResolutionCounter();
    creation_reading_ = HighResolutionCounter::now();
}

void TimerManager::forget_timer(ChildTimer* timer)
{
    // A later timer may get the same address and would otherwise inherit the old ramp. Erasing a
    // key that is absent does nothing.
    for (TimerManager* manager : live_managers())
        manager->ramps_.erase(timer);
}
// ------------------------------------------------------------------ scripts

std::uint32_t TimerManager::type_id()
{
    return script_class_id;
}

void TimerManager::script_ramp_multiplier(ChildTimer* timer, float multiplier, float seconds, Timer* clock)
{
    if (!timer)
        throw script::TSError("ramp_multiplier: the timer is void");
    if (!clock)
        throw script::TSError("ramp_multiplier: the clock is void");
    ramp_multiplier(timer, multiplier, seconds, clock);
}

ChildTimer* TimerManager::script_make_timer(script::idstring name, Timer* parent)
{
    if (!parent)
        throw script::TSError("make_timer: the parent timer of " + name.str() + " is void");
    try {
        return make_timer(name, parent);
    } catch (const std::invalid_argument& error) {
        throw script::TSError("make_timer: " + name.str() + ": " + error.what());
    }
}

void TimerManager::register_members(script::MemberTable& table)
{
    script::add_member(table, "game", &TimerManager::script_game);
    script::add_member(table, "pausable", &TimerManager::script_pausable);
    script::add_member(table, "wall", &TimerManager::script_wall);
    script::add_member(table, "wall_running", &TimerManager::script_wall_running);
    script::add_member(table, "main", &TimerManager::script_main);
    script::add_member(table, "game_animation", &TimerManager::script_game_animation);
    script::add_member(table, "now", &TimerManager::now);
    script::add_member(table, "ramp_multiplier", &TimerManager::script_ramp_multiplier);
    // The cast picks the idstring form of the overloaded timer.
    script::add_member(table, "timer",
                       static_cast<ChildTimer* (TimerManager::*)(script::idstring)>(&TimerManager::timer));
    script::add_member(table, "make_timer", &TimerManager::script_make_timer);
    script::add_member(table, "jump", &TimerManager::script_jump);
}
} // namespace tvx
