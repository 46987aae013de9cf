/*
 * Keeps timed callbacks in two sets ordered by serial: entries that can still fire, and entries
 * that have left and wait for deletion. update advances the clock and walks a snapshot of the
 * first set. A remove or clear made during that walk only moves entries to the second set, which
 * the outermost update empties, so the snapshot's pointers stay valid.
 */
#include "script/script_tc_list.h"

#include <utility>
#include <vector>

namespace tvx::script {

ScriptTCList::ScriptTCList(bool owned_by_scripts) : script_owned(owned_by_scripts) {}

ScriptTCList::ScriptTCList(const ScriptTCList& other, bool owned_by_scripts)
    : ScriptBound(), script_owned(owned_by_scripts), time_(other.time_)
{
    // Serials are handed out in walk order, so the copies fire in the order of their originals,
    // and at the same list times, since last_fired is kept.
    for (const ScriptTimedCallback* entry : other.callbacks_)
        callbacks_.insert(new ScriptTimedCallback(entry->interval, entry->last_fired, entry->callback,
                                                  entry->repeat_count, next_serial()));
}

ScriptTCList::~ScriptTCList()
{
    // Both sets are emptied before the first delete, so code run by a delete finds no dead entry
    // in them.
    Entries doomed;
    doomed.swap(callbacks_);
    doomed.insert(removed_.begin(), removed_.end());
    removed_.clear();
    for (ScriptTimedCallback* entry : doomed)
        delete entry;
}

std::uint64_t ScriptTCList::next_serial()
{
    // One counter for all lists: equal serials would make a set drop the second entry.
    static std::uint64_t serial = 0;
    return ++serial;
}

void ScriptTCList::register_members(MemberTable& table)
{
    add_member(table, "add", &ScriptTCList::add, {ScriptValue(-1.0f)});
    add_member(table, "remove", &ScriptTCList::remove);
    add_member(table, "update", &ScriptTCList::update);
    add_member(table, "clear", &ScriptTCList::clear);
    add_member(table, "reset", &ScriptTCList::reset);
    add_member(table, "copy", &ScriptTCList::copy);
}

// The first firing is due one interval from now: added at time 10 with interval 5, it waits for
// time 15. A negative repeat never ends, since run_update counts down positive counts only.
ScriptTimedCallback* ScriptTCList::add(ScriptValue callback, float interval, int repeat)
{
    auto* entry = new ScriptTimedCallback(interval, time_, std::move(callback), repeat, next_serial());
    callbacks_.insert(entry);
    return entry;
}

void ScriptTCList::remove(ScriptTimedCallback* entry)
{
    if (entry == nullptr)
        return;
    // The lookup reads entry->serial, so the entry must still be alive. One that was already
    // removed ends here.
    auto found = callbacks_.find(entry);
    if (found == callbacks_.end() || *found != entry)
        return;
    callbacks_.erase(found);
    removed_.insert(entry);
}

void ScriptTCList::update(float step)
{
    // A callback may drop the last script reference to this list.
    ScriptValue keep_alive;
    if (script_owned)
        keep_alive = ScriptValue(static_cast<LibraryHelper*>(this));
    // A count, not a flag: a callback may call update again, and the inner call must not delete
    // what the outer one still walks.
    ++updating_;
    try {
        run_update(step);
    } catch (...) {
        --updating_;
        throw;
    }
    --updating_;
    if (updating_ == 0)
        delete_removed();
}

void ScriptTCList::run_update(float step)
{
    time_ = time_ + step;
    // Entries added by a callback are not in the snapshot and wait for a later update.
    const std::vector<ScriptTimedCallback*> snapshot(callbacks_.begin(), callbacks_.end());
    for (ScriptTimedCallback* entry : snapshot) {
        // Entries of the snapshot are deleted only when no update runs.
        if (entry->interval + entry->last_fired <= time_) {
            if (entry->repeat_count > 0)
                --entry->repeat_count;
            const ScriptValue entry_value(static_cast<LibraryHelper*>(entry));
            const ScriptValue callback = entry->callback;
            callback.invoke({entry_value, ScriptValue(time_ * time_scale),
                             ScriptValue((time_ - entry->last_fired) * time_scale)});
            // Counts from the actual time, so missed intervals are not made up: interval 5, last
            // fired at 10, fired at 17, next due at 22.
            entry->last_fired = time_;
        }
        if (entry->repeat_count == 0)
            remove(entry);
    }
}

void ScriptTCList::delete_removed()
{
    Entries doomed;
    doomed.swap(removed_);
    for (ScriptTimedCallback* entry : doomed)
        delete entry;
}

void ScriptTCList::clear()
{
    if (updating_ > 0) {
        // The running update still walks these entries: delete them at its end.
        removed_.insert(callbacks_.begin(), callbacks_.end());
        callbacks_.clear();
        return;
    }
    Entries doomed;
    doomed.swap(callbacks_);
    doomed.insert(removed_.begin(), removed_.end());
    removed_.clear();
    for (ScriptTimedCallback* entry : doomed)
        delete entry;
}

void ScriptTCList::reset()
{
    // Every entry waits a full interval again; repeat counts stay as they are.
    time_ = 0.0f;
    for (ScriptTimedCallback* entry : callbacks_)
        entry->last_fired = 0.0f;
}

ScriptTCList* ScriptTCList::copy()
{
    return new ScriptTCList(*this, true);
}

} // namespace tvx::script
