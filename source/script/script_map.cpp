#include "script/script_map.h"

#include <iterator>
#include <utility>
#include <vector>

namespace tvx::script {

bool ScriptValueLess::other_less(const ScriptValue& a, const ScriptValue& b)
{
    ScriptClass* objects = LibraryHelper::cpp_class();
    if (a.type() == objects && b.type() == objects)
        return a.payload() < b.payload();
    return a.less(b);
}

ScriptMap::ScriptMap(bool owned_by_scripts) : script_owned(owned_by_scripts) {}

ScriptMap::ScriptMap(const ScriptValueVector& values, bool owned_by_scripts) : script_owned(owned_by_scripts)
{
    for (std::size_t i = 0; i + 1 < values.size(); i += 2)
        insert(values[i], values[i + 1]);
}

ScriptMap::ScriptMap(const ScriptMap& other, bool owned_by_scripts)
    : ScriptBound(), InstanceList<ScriptMap>(), entries(other.entries), script_owned(owned_by_scripts)
{}

ScriptMap::~ScriptMap()
{
    Entries old;
    old.swap(entries);
}

ScriptValue ScriptMap::call(const ScriptValueVector& args)
{
    if (args.empty())
        return ScriptValue();
    return get_value(args[0]);
}

void ScriptMap::register_members(MemberTable& table)
{
    add_member(table, "get", &ScriptMap::get_value);
    add_member(table, "size", &ScriptMap::size);
    add_member(table, "insert", &ScriptMap::insert);
    add_member(table, "delete_if", &ScriptMap::delete_if);
    add_member(table, "delete", &ScriptMap::delete_key);
    add_member(table, "for_each", &ScriptMap::for_each);
    add_member(table, "empty", &ScriptMap::empty);
    add_member(table, "clear", &ScriptMap::clear);
    add_member(table, "copy", &ScriptMap::copy);
    add_member(table, "iterator", &ScriptMap::iterator);
    add_member(table, "has", &ScriptMap::has_key);
}

ScriptValue ScriptMap::get_value(ScriptValue key)
{
    auto found = entries.find(key);
    return found == entries.end() ? ScriptValue() : found->second;
}

unsigned int ScriptMap::size()
{
    return static_cast<unsigned int>(entries.size());
}

void ScriptMap::insert(ScriptValue key, ScriptValue value)
{
    auto found = entries.find(key);
    if (found == entries.end())
        found = entries.emplace(std::move(key), ScriptValue()).first;
    // The previous value is released when `value` goes, after the store.
    std::swap(found->second, value);
}

void ScriptMap::delete_if(ScriptValue predicate)
{
    // Walks a snapshot of the keys and looks each up again, so that a
    // predicate that changes the map cannot leave the walk on a freed entry.
    std::vector<ScriptValue> keys;
    keys.reserve(entries.size());
    for (const auto& entry : entries)
        keys.push_back(entry.first);
    for (const ScriptValue& key : keys) {
        auto found = entries.find(key);
        if (found == entries.end())
            continue;
        const ScriptValue stored_key = found->first;
        const ScriptValue value = found->second;
        if (predicate.invoke({stored_key, value}).to_boolean())
            delete_key(stored_key);
    }
}

void ScriptMap::delete_key(ScriptValue key)
{
    auto found = entries.find(key);
    if (found == entries.end())
        return;
    // Key and value are released after the entry has left the map.
    auto node = entries.extract(found);
    (void)node;
}

void ScriptMap::for_each(ScriptValue callback)
{
    const std::vector<std::pair<ScriptValue, ScriptValue>> snapshot(entries.begin(), entries.end());
    for (const auto& entry : snapshot)
        callback.invoke({entry.first, entry.second});
}

bool ScriptMap::empty()
{
    return entries.empty();
}

void ScriptMap::clear()
{
    Entries old;
    old.swap(entries);
}

ScriptMap* ScriptMap::copy()
{
    return new ScriptMap(*this, true);
}

ScriptMapIterator* ScriptMap::iterator()
{
    return new ScriptMapIterator(this);
}

bool ScriptMap::has_key(ScriptValue key)
{
    return entries.find(key) != entries.end();
}

void ScriptMap::clear_flagged()
{
    InstanceList<ScriptMap>::walk([](ScriptMap* map) {
        if (!map->script_owned)
            return;
        ScriptValue keep(static_cast<LibraryHelper*>(map));
        map->clear();
    });
}

// ---------------------------------------------------------------- item

ScriptMapItem::ScriptMapItem(ScriptValue key, ScriptValue value)
    : key_(std::move(key)), value_(std::move(value))
{}

void ScriptMapItem::register_members(MemberTable& table)
{
    add_member(table, "key", &ScriptMapItem::key, &ScriptMapItem::ignore_assignment);
    add_member(table, "value", &ScriptMapItem::value, &ScriptMapItem::ignore_assignment);
}

// ---------------------------------------------------------------- iterator

ScriptMapIterator::ScriptMapIterator(ScriptMap* map) : map_(static_cast<LibraryHelper*>(map))
{
    if (map->entries.empty())
        at_end_ = true;
    else
        position_key_ = map->entries.begin()->first;
}

void ScriptMapIterator::register_members(MemberTable& table)
{
    add_member(table, "next", &ScriptMapIterator::next);
}

ScriptMapItem* ScriptMapIterator::next()
{
    if (at_end_)
        return nullptr;
    auto* map =
        static_cast<ScriptMap*>(map_.type()->cast_to_class_id(map_.payload(), ScriptMap::script_class_id));
    if (map == nullptr) {
        at_end_ = true;
        return nullptr;
    }
    auto at = map->entries.lower_bound(position_key_);
    if (at == map->entries.end()) {
        at_end_ = true;
        return nullptr;
    }
    auto* item = new ScriptMapItem(at->first, at->second);
    auto following = std::next(at);
    if (following == map->entries.end())
        at_end_ = true;
    else
        position_key_ = following->first;
    return item;
}

} // namespace tvx::script
