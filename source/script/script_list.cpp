/*
 * Implements the scripts' list on top of a std::list whose entries each carry an integer key,
 * ascending from front to back. Positions that must outlast changes to the list, in delete_if and
 * in the iterator, are stored as keys and turned back into entries by first_from, so no std::list
 * iterator is kept while script code runs. Walks that call out to values or callbacks use a
 * snapshot or look their place up again. Removals take a value out of the list before releasing
 * it, so whatever a release sets off sees the list already updated.
 */
#include "script/script_list.h"

#include <iterator>
#include <utility>
#include <vector>

namespace tvx::script {

ScriptList::ScriptList(bool owned_by_scripts) : script_owned(owned_by_scripts) {}

ScriptList::ScriptList(const ScriptValueVector& values_in, bool owned_by_scripts)
    : script_owned(owned_by_scripts)
{
    for (const ScriptValue& value : values_in)
        push_back(value);
}

// Entries are copied with their keys, so both lists start with the same numbering; ownership comes
// from the argument, not from the source.
ScriptList::ScriptList(const ScriptList& other, bool owned_by_scripts)
    : ScriptBound(), InstanceList<ScriptList>(), values(other.values), script_owned(owned_by_scripts)
{}

ScriptList::~ScriptList()
{
    std::list<Entry> old;
    old.swap(values);
}

void ScriptList::register_members(MemberTable& table)
{
    add_member(table, "insert", &ScriptList::push_front);
    add_member(table, "push_front", &ScriptList::push_front);
    add_member(table, "push_back", &ScriptList::push_back);
    add_member(table, "pop_front", &ScriptList::pop_front);
    add_member(table, "pop_back", &ScriptList::pop_back);
    add_member(table, "front", &ScriptList::front);
    add_member(table, "back", &ScriptList::back);
    add_member(table, "contains", &ScriptList::contains);
    add_member(table, "for_each", &ScriptList::for_each);
    add_member(table, "delete_if", &ScriptList::delete_if);
    add_member(table, "empty", &ScriptList::empty);
    add_member(table, "clear", &ScriptList::clear);
    add_member(table, "size", &ScriptList::size);
    add_member(table, "copy", &ScriptList::copy);
    add_member(table, "iterator", &ScriptList::iterator);
}

// A linear walk, relying on ascending keys: with keys 0, 1 and 3, asking for 2 gives the entry
// with key 3.
std::list<ScriptList::Entry>::iterator ScriptList::first_from(std::int64_t key)
{
    auto at = values.begin();
    while (at != values.end() && at->key < key)
        ++at;
    return at;
}

void ScriptList::push_front(ScriptValue value)
{
    ++generation_;
    // Keys may go negative: pushing before a front key of 0 gives -1. An empty list starts again
    // at 0.
    const std::int64_t key = values.empty() ? 0 : values.front().key - 1;
    values.push_front(Entry{std::move(value), key});
}

void ScriptList::push_back(ScriptValue value)
{
    ++generation_;
    const std::int64_t key = values.empty() ? 0 : values.back().key + 1;
    values.push_back(Entry{std::move(value), key});
}

void ScriptList::pop_front()
{
    if (values.empty())
        return;
    ++generation_;
    // Declared before the removal so that the value is released on return, once its entry is gone.
    ScriptValue gone = std::move(values.front().value);
    values.pop_front();
}

void ScriptList::pop_back()
{
    if (values.empty())
        return;
    ++generation_;
    ScriptValue gone = std::move(values.back().value);
    values.pop_back();
}

ScriptValue ScriptList::front()
{
    return values.empty() ? ScriptValue() : values.front().value;
}

ScriptValue ScriptList::back()
{
    return values.empty() ? ScriptValue() : values.back().value;
}

bool ScriptList::contains(ScriptValue value)
{
    // The copy keeps the values and the walk valid should a comparison change the list.
    const std::vector<Entry> snapshot(values.begin(), values.end());
    for (const Entry& entry : snapshot) {
        if (entry.value.equals(value))
            return true;
    }
    return false;
}

void ScriptList::for_each(ScriptValue callback)
{
    // Values present at the start are all visited, even those a callback removes; values it adds
    // are not.
    const std::vector<Entry> snapshot(values.begin(), values.end());
    for (const Entry& entry : snapshot)
        callback.invoke({entry.value});
}

void ScriptList::delete_if(ScriptValue predicate)
{
    // Walks by key, so a predicate that changes the list cannot leave the
    // walk on a removed entry.
    std::int64_t position = values.empty() ? 0 : values.front().key;
    for (;;) {
        auto at = first_from(position);
        if (at == values.end())
            break;
        const std::int64_t key = at->key;
        // Holds the value through the call, even if the predicate removes its entry.
        const ScriptValue value = at->value;
        const bool remove = predicate.invoke({value}).to_boolean();
        position = key + 1;
        if (!remove)
            continue;
        // The predicate may have erased this entry, so it is looked up again. If key 1 is gone
        // from 0, 1, 2, first_from gives key 2, and the key comparison spares it.
        at = first_from(key);
        if (at != values.end() && at->key == key) {
            ++generation_;
            ScriptValue gone = std::move(at->value);
            values.erase(at);
        }
    }
}

bool ScriptList::empty()
{
    return values.empty();
}

void ScriptList::clear()
{
    ++generation_;
    std::list<Entry> old;
    old.swap(values);
}

unsigned int ScriptList::size()
{
    return static_cast<unsigned int>(values.size());
}

ScriptList* ScriptList::copy()
{
    return new ScriptList(*this, true);
}

ScriptListIterator* ScriptList::iterator()
{
    return new ScriptListIterator(this);
}

void ScriptList::clear_flagged()
{
    InstanceList<ScriptList>::walk([](ScriptList* list) {
        if (!list->script_owned)
            return;
        // Holds a reference during the clear, since a list that contains itself could otherwise
        // lose its last one midway.
        ScriptValue keep(static_cast<LibraryHelper*>(list));
        list->clear();
    });
}

// ---------------------------------------------------------------- iterator

ScriptListIterator::ScriptListIterator(ScriptList* list)
    : list_(static_cast<LibraryHelper*>(list)),
      position_(list->values.empty() ? 0 : list->values.front().key), at_end_(list->values.empty())
{}

void ScriptListIterator::register_members(MemberTable& table)
{
    add_member(table, "next", &ScriptListIterator::next);
}

ScriptValue ScriptListIterator::next()
{
    if (at_end_)
        return ScriptValue();
    auto* list = static_cast<ScriptList*>(
        list_.type()->cast_to_class_id(list_.payload(), ScriptList::script_class_id));
    if (list == nullptr) {
        at_end_ = true;
        return ScriptValue();
    }
    // If the awaited entry was removed, the next higher key takes its place: position 1 with keys
    // 0 and 2 yields key 2 and moves to 3.
    auto at = list->first_from(position_);
    if (at == list->values.end()) {
        at_end_ = true;
        return ScriptValue();
    }
    position_ = at->key + 1;
    // At the end the position stays there, as a list position would, even
    // when values are appended later.
    if (std::next(at) == list->values.end())
        at_end_ = true;
    return at->value;
}

} // namespace tvx::script
