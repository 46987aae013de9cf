/*
 * Spawns units through the factory, owns them, and drives their per-frame work. A managed unit
 * sits in several lists at once, and its place in the enabled list, the update list and its slot
 * chain is stored as links on the unit itself, so whatever changes a list must rewrite the links
 * with it. pre_update runs units without a parent; update runs those with one, then the
 * post-updates, slot changes, separation of movers and the slots' deletion policies. Deletions
 * asked for during a pass are queued and carried out when the outermost pass ends, so the walks
 * never meet a freed unit that way.
 */
#include "world/units/unit_manager.h"

#include "script/member_factory.h"
#include "script/script_errors.h"
#include "script/script_vector.h"

#include "platform/system/crt_random.h"
#include "script/libraries/timer.h"
#include "script/libraries/timer_manager.h"
#include "world/units/unit.h"

#include <algorithm>
#include <cmath>

namespace tvx {

// Counts a running pass; deletions wait until the outermost one ends.
class UnitManager::PassScope
{
  public:
    // Passes may nest: the counter is raised here and only the destructor that brings it back to
    // zero flushes the queued deletions. Being a scope object, it also lowers the counter when a
    // unit's update throws.
    explicit PassScope(UnitManager& manager) : manager_(manager) { ++manager_.pass_depth_; }
    ~PassScope()
    {
        if (--manager_.pass_depth_ == 0)
            manager_.finish_pass();
    }
    PassScope(const PassScope&) = delete;
    PassScope& operator=(const PassScope&) = delete;

  private:
    UnitManager& manager_;
};

bool UnitManager::LimitedDeletionPolicy::must_delete(const Slot& slot, const Unit&) const
{
    // A slot holding exactly the limit is left alone: with a limit of 5, a sixth unit makes the
    // oldest one go.
    return slot.count() > limit_;
}

bool UnitManager::DualLimitedDeletionPolicy::must_delete(const Slot& slot, const Unit&) const
{
    // The limit covers both slots together, but units go from this slot only. With a limit of 10,
    // 4 units here and 8 in the other slot, the sum of 12 costs this slot its two oldest; a
    // missing other slot counts as empty.
    const std::int32_t other = other_ != nullptr ? other_->count() : 0;
    return slot.count() + other > limit_;
}

bool UnitManager::TimedDeletionPolicy::must_delete(const Slot& slot, const Unit& unit) const
{
    // The age runs from the last add_unit on the slot, not from the spawn, so refiling a unit or
    // switching it on or off restarts its time.
    return slot.manager()->game_time() - unit.slot_time() >= seconds_;
}

UnitManager::Slot::~Slot()
{
    clear_policies();
    clear();
}

// The null neighbour is written rather than left out, because add_unit and unlink take the
// presence of link_older as the sign that a unit is in a chain.
void UnitManager::Slot::link_newest(Unit& unit)
{
    unit.set_link_unit(Unit::link_newer, nullptr);
    unit.set_link_unit(Unit::link_older, newest_);
    if (newest_ != nullptr)
        newest_->set_link_unit(Unit::link_newer, &unit);
    newest_ = &unit;
    if (oldest_ == nullptr)
        oldest_ = &unit;
    ++count_;
}

void UnitManager::Slot::link_oldest(Unit& unit)
{
    unit.set_link_unit(Unit::link_newer, oldest_);
    unit.set_link_unit(Unit::link_older, nullptr);
    if (oldest_ != nullptr)
        oldest_->set_link_unit(Unit::link_older, &unit);
    oldest_ = &unit;
    if (newest_ == nullptr)
        newest_ = &unit;
    ++count_;
}

// Enabled units join at the newest end and disabled ones at the oldest, so a walk from newest_
// meets the enabled units first; collect relies on that. It also makes disabled units the first
// candidates for the deletion policies. A unit already chained keeps its place and only gets the
// number and time, so a caller that wants it moved must unlink it first.
void UnitManager::Slot::add_unit(Unit& unit)
{
    if (!unit.has_link(Unit::link_older)) {
        if (unit.enabled())
            link_newest(unit);
        else
            link_oldest(unit);
    }
    unit.set_link(Unit::link_slot, number_);
    unit.set_slot_time(manager_->game_time());
}

// Leaves link_slot as it was, so the caller must set it to -1 or file the unit again. The early
// return keeps count_ right when the unit is in no chain.
void UnitManager::Slot::unlink(Unit& unit)
{
    if (!unit.has_link(Unit::link_older))
        return;
    Unit* newer = unit.link_unit(Unit::link_newer);
    Unit* older = unit.link_unit(Unit::link_older);
    if (newer != nullptr)
        newer->set_link_unit(Unit::link_older, older);
    if (older != nullptr)
        older->set_link_unit(Unit::link_newer, newer);
    if (newest_ == &unit)
        newest_ = older;
    if (oldest_ == &unit)
        oldest_ = newer;
    unit.clear_link(Unit::link_newer);
    unit.clear_link(Unit::link_older);
    --count_;
}

void UnitManager::Slot::clear()
{
    // unlink moves newest_ on to the next older unit, which is what ends this loop.
    while (newest_ != nullptr) {
        Unit* unit = newest_;
        unlink(*unit);
        unit->set_link(Unit::link_slot, -1);
    }
}

// Each policy is asked about the oldest unit until it declines or the slot is empty. With a limit
// of 2 and 4 units, the counts 4 and 3 each cost one unit and 2 stops the loop.
void UnitManager::Slot::enforce_policies()
{
    const Unit* last = nullptr;
    for (std::size_t i = 0; i < policies_.size(); ++i) {
        Unit* unit = oldest_;
        // A unit the deleter keeps comes up again: that ends the loop, and
        // every later policy's at once.
        while (unit != nullptr && unit != last && policies_[i]->must_delete(*this, *unit)) {
            last = oldest_;
            manager_->hand_to_deleter(*oldest_);
            // Read afresh from the slot, since the unit just handed over may be freed by now.
            unit = oldest_;
        }
    }
}

// Replaces whatever rules the slot had; a null policy leaves it with none, and then nothing is
// deleted from it automatically.
void UnitManager::Slot::set_policy(std::unique_ptr<DeletionPolicy> policy)
{
    clear_policies();
    add_policy(std::move(policy));
}

// Policies add up: they are applied in the order added, and a unit goes as soon as one of them
// asks for it.
void UnitManager::Slot::add_policy(std::unique_ptr<DeletionPolicy> policy)
{
    if (policy != nullptr)
        policies_.push_back(std::move(policy));
}

void UnitManager::Slot::clear_policies()
{
    policies_.clear();
}

void UnitManager::Slot::collect(std::vector<Unit*>& out, bool enabled_only) const
{
    for (Unit* unit = newest_; unit != nullptr; unit = unit->link_unit(Unit::link_older)) {
        // Stopping here is enough, because add_unit keeps disabled units behind all enabled ones
        // in this direction.
        if (enabled_only && !unit->enabled())
            break;
        out.push_back(unit);
    }
}

UnitManager::UnitManager(UnitDatabase* database, UnitDeleter* deleter,
                         std::unique_ptr<UnitModelLoader> loader)
    : factory_(database, std::move(loader)), deleter_(deleter)
{
    for (std::int32_t i = 0; i < slot_count; ++i)
        slots_[i] = std::make_unique<Slot>(i, this);
}

// An installed clock wins, then the timers of the factory's services, then the process-wide ones.
// Slot times and the timed policy both read this, so changing the source while units are filed
// changes their apparent age.
float UnitManager::game_time() const
{
    if (clock_)
        return clock_();
    TimerManager* timers = factory_.services().timers;
    if (timers == nullptr)
        timers = TimerManager::instance();
    return timers->game().time();
}

UnitManager::~UnitManager()
{
    // Units go first, while the factory and its loader still exist to take back their scene
    // instances; the slots are empty by the time they are reset.
    delete_all();
    for (auto& slot : slots_)
        slot.reset();
}

Unit* UnitManager::spawn(script::idstring type, const Vector3& position, const GQuat& rotation,
                         const script::ScriptValue& script_data, std::uint32_t network_id)
{
    std::unique_ptr<Unit> made = factory_.create(type, position, rotation, script_data, network_id);
    if (made == nullptr)
        return nullptr;
    // The reference stays good after the move into owned_, since only the pointer changes hands
    // and not the unit.
    Unit& unit = *made;
    owned_.push_back(std::move(made));
    all_units_.push_back(&unit);
    // The unit has no manager yet, so its state so far was reported to nobody and the lists are
    // filled by hand. The link is the list size before the push, which is the index the unit is
    // about to get.
    if (unit.enabled()) {
        unit.set_link(Unit::link_enabled_index, static_cast<std::intptr_t>(enabled_.size()));
        enabled_.push_back(&unit);
    }
    if (unit.in_update_list()) {
        unit.set_link(Unit::link_update_index, static_cast<std::intptr_t>(update_list_.size()));
        update_list_.push_back(&unit);
        reorder(unit);
    }
    // From here the unit can report changes, so it must already be in the lists and hold correct
    // indices. The slot queued next is normally filed a few lines down, and update then finds
    // nothing left to do for it.
    unit.set_manager(this);
    // The factory set the type's slot before the unit knew its manager.
    if (unit.slot() != -1)
        queue_reslot(unit);
    unit.refresh_update_flags();
    unit.refresh_extension_update();
    file(unit);
    return &unit;
}

void UnitManager::file(Unit& unit)
{
    // Slot numbers come from types and scripts; one outside the slots
    // files the unit nowhere (it is still in every list).
    if (valid_slot(unit.slot()))
        slots_[unit.slot()]->add_unit(unit);
    else
        unit.set_link(Unit::link_slot, -1);
}

// Swaps two entries and rewrites both stored indices, which must match the positions at all times
// because removal trusts them.
void UnitManager::swap_update_entries(std::size_t a, std::size_t b)
{
    std::swap(update_list_[a], update_list_[b]);
    update_list_[a]->set_link(Unit::link_update_index, static_cast<std::intptr_t>(a));
    update_list_[b]->set_link(Unit::link_update_index, static_cast<std::intptr_t>(b));
}

// Takes the unit out of its slot, the lists and the pending queues without destroying it, and
// hands its ownership to the caller, or null when owned_ does not hold it. The enabled and update
// lists are closed by moving their last entry into the gap: removing B from A, B, C, D leaves A,
// D, C with D now at index 1. Their order is therefore not the spawn order.
std::unique_ptr<Unit> UnitManager::remove_unit(Unit& unit)
{
    const std::intptr_t slot = unit.link_value(Unit::link_slot, -1);
    if (slot >= 0 && slot < slot_count)
        slots_[slot]->unlink(unit);
    unit.set_link(Unit::link_slot, -1);

    const auto listed = std::find(all_units_.begin(), all_units_.end(), &unit);
    if (listed != all_units_.end())
        all_units_.erase(listed);

    const std::intptr_t enabled_index = unit.link_value(Unit::link_enabled_index, -1);
    if (enabled_index >= 0 && static_cast<std::size_t>(enabled_index) < enabled_.size() &&
        enabled_[enabled_index] == &unit) {
        enabled_[enabled_index] = enabled_.back();
        enabled_[enabled_index]->set_link(Unit::link_enabled_index, enabled_index);
        enabled_.pop_back();
    }
    // Must follow the swap: when the unit is itself the last entry, the swap has just written its
    // index back.
    unit.clear_link(Unit::link_enabled_index);

    const std::intptr_t update_index = unit.link_value(Unit::link_update_index, -1);
    if (update_index >= 0 && static_cast<std::size_t>(update_index) < update_list_.size() &&
        update_list_[update_index] == &unit) {
        update_list_[update_index] = update_list_.back();
        update_list_[update_index]->set_link(Unit::link_update_index, update_index);
        update_list_.pop_back();
        unit.clear_link(Unit::link_update_index);
        // The entry moved forward may now stand ahead of its parent, so its order is restored. The
        // size check covers the case where the removed unit was the last and nothing moved.
        if (static_cast<std::size_t>(update_index) < update_list_.size())
            reorder(*update_list_[update_index]);
    }
    unit.clear_link(Unit::link_update_index);

    // These queues hold plain pointers, so they must forget the unit before it can be freed. A
    // unit may be queued for reslotting more than once; all its entries go.
    reslot_queue_.erase(std::remove(reslot_queue_.begin(), reslot_queue_.end(), &unit), reslot_queue_.end());
    doomed_.erase(std::remove(doomed_.begin(), doomed_.end(), &unit), doomed_.end());
    separation_.erase(std::remove(separation_.begin(), separation_.end(), &unit), separation_.end());

    // From now on delete_unit ignores the unit unless it is kept in unmanaged_.
    unit.set_removed();
    if (unit.model_instance() != nullptr)
        unit.model_instance()->delete_all_render_objects();

    const auto owner =
        std::find_if(owned_.begin(), owned_.end(), [&](const auto& u) { return u.get() == &unit; });
    if (owner == owned_.end())
        return nullptr;
    std::unique_ptr<Unit> out = std::move(*owner);
    owned_.erase(owner);
    return out;
}

// Keeps the unit alive but out of the lists, slots and passes; it lasts until delete_unit or
// delete_all. Asking again for a unit already removed does nothing.
void UnitManager::unmanage_unit(Unit& unit)
{
    if (unit.removed() || unit.destroying())
        return;
    if (std::unique_ptr<Unit> owned = remove_unit(unit))
        unmanaged_.push_back(std::move(owned));
}

void UnitManager::keep_unmanaged(std::unique_ptr<Unit> unit)
{
    if (unit != nullptr && !unit->destroying() && !keeps_unmanaged(*unit))
        unmanaged_.push_back(std::move(unit));
}

bool UnitManager::keeps_unmanaged(const Unit& unit) const
{
    return std::any_of(unmanaged_.begin(), unmanaged_.end(), [&](const auto& u) { return u.get() == &unit; });
}

void UnitManager::destroy(Unit& unit)
{
    // The deleter is told first, while the unit is still whole and, if managed, still in its
    // lists.
    if (deleter_ != nullptr)
        deleter_->unit_destroying(unit);
    std::unique_ptr<Unit> owned;
    const auto kept =
        std::find_if(unmanaged_.begin(), unmanaged_.end(), [&](const auto& u) { return u.get() == &unit; });
    if (kept != unmanaged_.end()) {
        // A kept unit left the lists when it was unmanaged, so only its ownership is taken. It is
        // moved out before the erase so that the erase drops an empty pointer.
        owned = std::move(*kept);
        unmanaged_.erase(kept);
    } else {
        owned = remove_unit(unit);
    }
    factory_.destroy_unit(std::move(owned));
}

// Safe to ask for more than once: a unit being destroyed, or removed and not kept, is passed over.
// Outside a pass the unit is gone when this returns, so the caller's reference is dead.
void UnitManager::delete_unit(Unit& unit)
{
    if (unit.destroying() || (unit.removed() && !keeps_unmanaged(unit)))
        return;
    if (pass_depth_ > 0) {
        // The pass may still hold the unit (it may be the unit whose update
        // asked): it goes when the pass is over, once.
        if (!unit.doomed()) {
            unit.set_doomed();
            doomed_.push_back(&unit);
        }
        return;
    }
    destroy(unit);
}

void UnitManager::hand_to_deleter(Unit& unit)
{
    if (deleter_ != nullptr)
        deleter_->delete_unit(unit);
    else
        delete_unit(unit);
}

void UnitManager::finish_pass()
{
    // Destroying one unit may delete others, which changes doomed_ under the loop; so the front is
    // taken off first and the list is read afresh each turn. The pass count is zero here, so such
    // nested deletions happen at once.
    while (!doomed_.empty()) {
        Unit* unit = doomed_.front();
        doomed_.erase(doomed_.begin());
        destroy(*unit);
    }
}

void UnitManager::delete_all()
{
    if (pass_depth_ > 0) {
        // A pass still walks the lists (a script asked from a unit's
        // update): every unit goes when the pass is over.
        for (Unit* unit : std::vector<Unit*>(all_units_))
            delete_unit(*unit);
        std::vector<Unit*> unmanaged;
        for (const auto& unit : unmanaged_)
            unmanaged.push_back(unit.get());
        for (Unit* unit : unmanaged)
            delete_unit(*unit);
        return;
    }
    // Deletions asked for by the destruction below find removed units.
    for (auto& slot : slots_)
        if (slot != nullptr)
            slot->clear();
    // Marking all units before the first is destroyed makes delete_unit refuse them, so a unit
    // that deletes its neighbours while dying cannot destroy one twice.
    for (Unit* unit : all_units_) {
        unit->set_removed();
        if (unit->model_instance() != nullptr)
            unit->model_instance()->delete_all_render_objects();
    }
    // Ownership moves to a local list and the members are emptied first, so calls made during
    // destruction see a manager without units. This path does not call the deleter's
    // unit_destroying.
    std::vector<std::unique_ptr<Unit>> units = std::move(owned_);
    owned_.clear();
    for (auto& unit : unmanaged_)
        units.push_back(std::move(unit));
    unmanaged_.clear();
    all_units_.clear();
    enabled_.clear();
    update_list_.clear();
    reslot_queue_.clear();
    doomed_.clear();
    separation_.clear();
    for (auto& unit : units)
        factory_.destroy_unit(std::move(unit));
}

void UnitManager::clear()
{
    // Must come before the factory is cleared, because the units hand their scene instances back
    // to the loader that the factory clears.
    delete_all();
    factory_.clear();
}

void UnitManager::pre_update()
{
    PassScope pass(*this);
    // Walked by index with the size read each turn, since an update may spawn units or change the
    // list, which would break iterators. Units with a parent wait for update.
    for (std::size_t i = 0; i < update_list_.size(); ++i) {
        Unit* unit = update_list_[i];
        if (unit->parent() == nullptr && !unit->doomed())
            unit->update();
    }
}

void UnitManager::update()
{
    {
        PassScope pass(*this);
        separation_.clear();
        for (std::size_t i = 0; i < update_list_.size(); ++i) {
            Unit* unit = update_list_[i];
            if (unit->doomed())
                continue;
            if (unit->parent() != nullptr)
                unit->update();
            // Asked again because the unit's own update may have requested its deletion.
            if (unit->doomed())
                continue;
            unit->post_update();
            if (!unit->doomed() && unit->has_active_mover() && unit->separate && unit->parent() == nullptr)
                separation_.push_back(unit);
        }

        // Compares the slot a unit is filed in with the one it wants now, so only the last change
        // counts. A unit sent from slot 3 to 5 and back to 3 in one frame stays where it is and
        // keeps its slot time; a second entry for the same unit finds nothing to do.
        for (std::size_t i = 0; i < reslot_queue_.size(); ++i) {
            Unit& unit = *reslot_queue_[i];
            const std::intptr_t current = unit.link_value(Unit::link_slot, -1);
            if (current == unit.slot())
                continue;
            if (current != -1) {
                if (current >= 0 && current < slot_count)
                    slots_[current]->unlink(unit);
                unit.set_link(Unit::link_slot, -1);
            }
            file(unit);
        }
        reslot_queue_.clear();

        // The list is moved to a local so that changes to separation_ during the corrections
        // cannot disturb the walk.
        const std::vector<Unit*> separated = std::move(separation_);
        separation_.clear();
        separate(separated);

        for (int visit = 0; visit < round_robin_visits; ++visit) {
            if (enabled_.empty())
                break;
            // Spreads the active-state checks over frames by going round the enabled list. The
            // remainder also copes with a list that has shrunk: from 9 with 5 units left, the
            // cursor goes to 0.
            cursor_ = static_cast<std::uint32_t>((cursor_ + 1) % enabled_.size());
            Unit* unit = enabled_[cursor_];
            if (unit->model_instance() != nullptr && unit->model_instance()->active())
                unit->model_instance()->update_active_state();
        }
    }
    // Outside the pass: a policy's deletion takes the unit out of its slot
    // at once, so the next oldest is judged.
    for (auto& slot : slots_)
        slot->enforce_policies();
}

// Handles each pair once and moves both units by half of their overlap. With distances 1 and 1, r
// is 2; units 1 apart get a push of 0.5 each and end up 2 apart.
void UnitManager::separate(const std::vector<Unit*>& units)
{
    for (std::size_t i = 0; i < units.size(); ++i) {
        for (std::size_t j = i + 1; j < units.size(); ++j) {
            Unit& a = *units[i];
            Unit& b = *units[j];
            const Vector3 pa = a.applied_position();
            const Vector3 pb = b.applied_position();
            const float r = a.separate_distance + b.separate_distance;
            const Vector3 d{pb.x - pa.x, pb.y - pa.y, pb.z - pa.z};
            const float q = d.x * d.x + d.y * d.y + d.z * d.z;
            Vector3 offset;
            if (q > 0.001f && q < r * r) {
                const float length = std::sqrt(q);
                const float push = (r - length) * 0.5f;
                offset = Vector3{d.x / length * push, d.y / length * push, d.z / length * push};
            } else if (q < 0.001f) {
                // Units in almost the same spot give no usable direction, so they part along a
                // random horizontal one instead of dividing by a length near zero. The two draws
                // are made in a fixed order, and the second one goes to x.
                const float first = static_cast<float>(plat::crt_rand()) / 32767.0f;
                const float second = static_cast<float>(plat::crt_rand()) / 32767.0f;
                offset = Vector3{second * r, first * r, 0.0f};
            } else {
                continue;
            }
            // Corrections, not motion: the movers carry them out without
            // throwing the bodies in their way.
            a.separate_to(Vector3{pa.x - offset.x, pa.y - offset.y, pa.z - offset.z});
            b.separate_to(Vector3{pb.x + offset.x, pb.y + offset.y, pb.z + offset.z});
        }
    }
}

void UnitManager::on_unit_enabled(Unit& unit, bool enabled)
{
    if (enabled) {
        // A negative index means not listed, so being told twice does not list the unit twice.
        if (unit.link_value(Unit::link_enabled_index, -1) < 0) {
            unit.set_link(Unit::link_enabled_index, static_cast<std::intptr_t>(enabled_.size()));
            enabled_.push_back(&unit);
        }
    } else {
        const std::intptr_t index = unit.link_value(Unit::link_enabled_index, -1);
        if (index >= 0 && static_cast<std::size_t>(index) < enabled_.size() && enabled_[index] == &unit) {
            enabled_[index] = enabled_.back();
            enabled_[index]->set_link(Unit::link_enabled_index, index);
            enabled_.pop_back();
        }
        unit.clear_link(Unit::link_enabled_index);
    }
    const std::intptr_t slot = unit.link_value(Unit::link_slot, -1);
    if (slot >= 0 && slot < slot_count) {
        // Taken out and filed again so that the unit moves to the chain end that fits its new
        // state; this also restarts its slot time.
        slots_[slot]->unlink(unit);
        slots_[slot]->add_unit(unit);
    }
}

void UnitManager::on_unit_update_changed(Unit& unit, bool needs_update)
{
    if (needs_update) {
        if (unit.link_value(Unit::link_update_index, -1) < 0) {
            unit.set_link(Unit::link_update_index, static_cast<std::intptr_t>(update_list_.size()));
            update_list_.push_back(&unit);
            reorder(unit);
        }
        return;
    }
    const std::intptr_t index = unit.link_value(Unit::link_update_index, -1);
    if (index < 0 || static_cast<std::size_t>(index) >= update_list_.size() || update_list_[index] != &unit)
        return;
    // Same gap filling as in remove_unit: the last entry takes the place, the unit's own link is
    // cleared afterwards, and the moved entry is put back in order.
    update_list_[index] = update_list_.back();
    update_list_[index]->set_link(Unit::link_update_index, index);
    update_list_.pop_back();
    unit.clear_link(Unit::link_update_index);
    if (static_cast<std::size_t>(index) < update_list_.size())
        reorder(*update_list_[index]);
}

// Restores the rule that a listed parent stands before its listed children. Entries that break it
// are swapped, and both units are checked again until no swap is needed. In C, X, P, where P is
// the parent of C and C of X, starting at C gives P, X, C and then P, C, X. An explicit stack
// replaces recursion, so long parent chains do not use up the call stack.
void UnitManager::reorder(Unit& start)
{
    reorder_stack_.clear();
    reorder_stack_.push_back(&start);
    while (!reorder_stack_.empty()) {
        Unit* unit = reorder_stack_.back();
        reorder_stack_.pop_back();
        const std::intptr_t own = unit->link_value(Unit::link_update_index, -1);
        // A unit outside the update list has no position to correct; for the same reason unlisted
        // parents and children are ignored below.
        if (own == -1)
            continue;
        bool moved = false;
        Unit* parent = unit->parent();
        if (parent != nullptr) {
            const std::intptr_t parent_index = parent->link_value(Unit::link_update_index, -1);
            if (parent_index != -1 && parent_index > own) {
                swap_update_entries(static_cast<std::size_t>(own), static_cast<std::size_t>(parent_index));
                reorder_stack_.push_back(parent);
                moved = true;
            }
        }
        for (Unit* child : unit->children()) {
            const std::intptr_t child_index = child->link_value(Unit::link_update_index, -1);
            // Read again for each child, because an earlier swap in this round may have moved the
            // unit.
            const std::intptr_t current = unit->link_value(Unit::link_update_index, -1);
            if (child_index != -1 && child_index < current) {
                swap_update_entries(static_cast<std::size_t>(current), static_cast<std::size_t>(child_index));
                reorder_stack_.push_back(child);
                moved = true;
            }
        }
        if (moved)
            reorder_stack_.push_back(unit);
    }
}

// May queue a unit twice, which update tolerates; the chains themselves change only when update
// works through the queue.
void UnitManager::queue_reslot(Unit& unit)
{
    reslot_queue_.push_back(&unit);
}

// Bit i of the mask stands for slot i, so a mask of 5 picks slots 0 and 2. The result goes by slot
// number, and within a slot from newest to oldest.
std::vector<Unit*> UnitManager::collect_enabled_units(std::uint64_t mask) const
{
    std::vector<Unit*> out;
    for (std::int32_t i = 0; i < slot_count; ++i)
        if ((mask >> i & 1u) != 0)
            slots_[i]->collect(out, true);
    return out;
}

std::vector<Unit*> UnitManager::collect_units(std::uint64_t mask) const
{
    std::vector<Unit*> out;
    for (std::int32_t i = 0; i < slot_count; ++i)
        if ((mask >> i & 1u) != 0)
            slots_[i]->collect(out, false);
    return out;
}

// Disabled units count too, so this can exceed the number that collect_enabled_units returns for
// the same mask.
std::int32_t UnitManager::slot_size(std::uint64_t mask) const
{
    std::int32_t size = 0;
    for (std::int32_t i = 0; i < slot_count; ++i)
        if ((mask >> i & 1u) != 0)
            size += slots_[i]->count();
    return size;
}

void UnitManager::set_slot_infinite(std::int32_t slot)
{
    if (valid_slot(slot))
        slots_[slot]->clear_policies();
}

void UnitManager::set_slot_limited(std::int32_t slot, std::int32_t limit)
{
    if (valid_slot(slot))
        slots_[slot]->set_policy(std::make_unique<LimitedDeletionPolicy>(limit));
}

void UnitManager::set_slot_dual_limited(std::int32_t slot, std::int32_t other, std::int32_t limit)
{
    // The policy keeps a plain pointer to the other slot, which holds because slots last as long
    // as the manager. If either number is out of range, the slot keeps its present policies.
    if (valid_slot(slot) && valid_slot(other))
        slots_[slot]->set_policy(std::make_unique<DualLimitedDeletionPolicy>(slots_[other].get(), limit));
}

void UnitManager::set_slot_timed(std::int32_t slot, float seconds)
{
    if (valid_slot(slot))
        slots_[slot]->set_policy(std::make_unique<TimedDeletionPolicy>(seconds));
}

void UnitManager::set_slot_timed_limited(std::int32_t slot, float seconds, std::int32_t limit)
{
    if (!valid_slot(slot))
        return;
    // Either rule alone can delete: with 30 seconds and a limit of 10, a slot of 12 young units
    // still loses two. set_policy must come first, since it throws away what was there.
    slots_[slot]->set_policy(std::make_unique<TimedDeletionPolicy>(seconds));
    slots_[slot]->add_policy(std::make_unique<LimitedDeletionPolicy>(limit));
}

// ---------------------------------------------------------------- script members

namespace {

// One reader for the whole process, shared by all managers.
UnitManager::SlotArgumentReader& unit_manager_slot_reader()
{
    static UnitManager::SlotArgumentReader reader = nullptr;
    return reader;
}

void unit_manager_add_slots(std::uint64_t& mask, const script::ScriptValue& value, int depth)
{
    if (auto* vector = static_cast<script::ScriptVector*>(
            value.type()->cast_to_class_id(value.payload(), script::ScriptVector::script_class_id))) {
        // Stops a vector that contains itself, which would otherwise recurse without end.
        if (depth >= 64)
            throw script::TSError("Slot mask nesting too deep");
        const int count = static_cast<int>(vector->size());
        for (int i = 0; i < count; ++i)
            unit_manager_add_slots(mask, vector->get_at(i), depth + 1);
        return;
    }
    const float number = value.to_number();
    // Written as a negation so that NaN is refused as well. The check also keeps the shift below
    // 64, where it would be undefined; 3.7 is cut down to slot 3.
    if (!(number >= 0.0f && number < 64.0f))
        return;
    mask |= std::uint64_t{1} << static_cast<int>(number);
}

script::ScriptValue unit_manager_vector_of(const std::vector<Unit*>& units)
{
    auto* vector = new script::ScriptVector(true);
    const script::ScriptValue value(static_cast<script::LibraryHelper*>(vector));
    for (Unit* unit : units)
        vector->push_back(script::ScriptValue(static_cast<script::LibraryHelper*>(unit)));
    return value;
}

} // namespace

void UnitManager::set_slot_argument_reader(SlotArgumentReader reader)
{
    unit_manager_slot_reader() = reader;
}

// An installed reader decides everything, even for an empty list. Otherwise no arguments mean all
// slots, and numbers and nested vectors are merged: 1 and a vector of 2 and 3 give bits 1, 2 and
// 3, a mask of 14. Arguments with no usable slot number give 0, which selects nothing.
std::uint64_t UnitManager::slot_mask_of(const script::ScriptValueVector& arguments)
{
    if (SlotArgumentReader reader = unit_manager_slot_reader())
        return reader(arguments.data(), arguments.size());
    if (arguments.empty())
        return all_slots;
    std::uint64_t mask = 0;
    for (const script::ScriptValue& argument : arguments)
        unit_manager_add_slots(mask, argument, 0);
    return mask;
}

script::ScriptValue UnitManager::script_slot_size(const script::ScriptValueVector& arguments)
{
    return script::ScriptValue(static_cast<float>(slot_size(slot_mask_of(arguments))));
}

script::ScriptValue UnitManager::script_get_units(const script::ScriptValueVector& arguments)
{
    return unit_manager_vector_of(collect_enabled_units(slot_mask_of(arguments)));
}

// Unlike get_units this takes no slots and includes disabled units and those filed in no slot, in
// the order they were spawned.
script::ScriptValue UnitManager::script_get_all_units()
{
    return unit_manager_vector_of(all_units_);
}

void UnitManager::register_members(script::MemberTable& t)
{
    using script::add_member;
    using C = UnitManager;
    add_member(t, "set_slot_infinite", &C::set_slot_infinite);
    add_member(t, "set_slot_limited", &C::set_slot_limited);
    add_member(t, "set_slot_dual_limited", &C::set_slot_dual_limited);
    add_member(t, "set_slot_timed", &C::set_slot_timed);
    add_member(t, "set_slot_timed_limited", &C::set_slot_timed_limited);
    // The queries are bound to wrappers that take the raw argument list, since scripts may pass
    // any number of slots; the setters above have fixed parameters and are bound directly.
    add_member(t, "slot_size", &C::script_slot_size);
    add_member(t, "get_units", &C::script_get_units);
    add_member(t, "get_all_units", &C::script_get_all_units);
}

} // namespace tvx
