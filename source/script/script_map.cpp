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

// ---------------------------------------------------------------- entries

ScriptMapEntries::ScriptMapEntries(const ScriptMapEntries& other)
    : tree_(other.tree_), other_keys_(other.other_keys_)
{
    // The copy has no index: its nodes take the values the other map holds
    // in its array.
    if (other.values_.empty()) {
        return;
    }
    auto theirs = other.tree_.begin();
    for (auto mine = tree_.begin(); mine != tree_.end(); ++mine, ++theirs) {
        const std::size_t place = other.value_place(theirs->first);
        if (place < other.values_.size()) {
            mine->second = other.values_[place];
        }
    }
}

ScriptMapEntries::Tree::iterator ScriptMapEntries::find_in_tree(const ScriptValue& key)
{
    if (other_keys_ != 0 || tree_.size() < index_from) {
        return tree_.find(key);
    }
    const std::uint32_t bits = index_bits(key);
    if (bits == empty_bits) {
        return tree_.find(key);
    }
    if (index_.empty()) {
        build_index();
    }
    const std::size_t place = small_place(bits);
    if (place < small_.size()) {
        return small_[place];
    }
    const std::size_t mask = index_.size() - 1;
    for (std::size_t i = home(bits);; i = (i + 1) & mask) {
        const Slot& slot = index_[i];
        if (slot.bits == bits) {
            return slot.at;
        }
        if (slot.bits == empty_bits) {
            return tree_.end();
        }
    }
}

std::pair<ScriptMapEntries::iterator, bool> ScriptMapEntries::emplace(ScriptValue key, ScriptValue value)
{
    const std::uint32_t bits = index_bits(key);
    const auto added = tree_.emplace(std::move(key), std::move(value));
    if (!added.second) {
        return {iterator(added.first, this), false};
    }
    if (bits == empty_bits) {
        ++other_keys_;
        drop_index();
    } else if (!index_.empty()) {
        index_add(bits, added.first);
    }
    return {iterator(added.first, this), true};
}

ScriptValue& ScriptMapEntries::operator[](const ScriptValue& key)
{
    auto found = find(key);
    if (found == end()) {
        found = emplace(key, ScriptValue()).first;
    }
    return value_of(found.tree());
}

ScriptMapEntries::node_type ScriptMapEntries::extract(iterator at)
{
    const std::uint32_t bits = index_bits(at->first);
    if (bits == empty_bits) {
        --other_keys_;
    } else if (!index_.empty()) {
        // Takes the value back into the node first.
        index_remove(bits);
    }
    return tree_.extract(at.tree());
}

void ScriptMapEntries::swap(ScriptMapEntries& other) noexcept
{
    // The indexes name each tree's end, which stays with its map, and hold
    // values of their own nodes: both go back into their nodes first and
    // are built again when next needed.
    drop_index();
    other.drop_index();
    tree_.swap(other.tree_);
    std::swap(other_keys_, other.other_keys_);
}

void ScriptMapEntries::build_index()
{
    values_to_nodes();
    std::size_t slots = 16;
    unsigned shift = 28;
    while (slots < 2 * tree_.size()) {
        slots *= 2;
        --shift;
    }
    index_.assign(slots, Slot{empty_bits, tree_.end()});
    index_shift_ = shift;
    small_.assign(slots, tree_.end());
    small_count_ = static_cast<std::uint32_t>(slots);
    values_.clear();
    values_.resize(slots);
    for (auto at = tree_.begin(); at != tree_.end(); ++at) {
        index_add(index_bits(at->first), at);
    }
}

void ScriptMapEntries::values_to_nodes() noexcept
{
    for (std::size_t place = 0; place < values_.size(); ++place) {
        if (small_[place] != tree_.end()) {
            small_[place]->second = std::move(values_[place]);
        }
    }
}

void ScriptMapEntries::drop_index()
{
    values_to_nodes();
    std::vector<ScriptValue>().swap(values_);
    std::vector<Slot>().swap(index_);
    index_shift_ = 32;
    std::vector<Tree::iterator>().swap(small_);
    small_count_ = 0;
}

void ScriptMapEntries::index_add(std::uint32_t bits, Tree::iterator at)
{
    if (2 * tree_.size() > index_.size()) {
        // Built again for the grown map, the new entry (already in the
        // tree) with the others.
        build_index();
        return;
    }
    const std::size_t place = small_place(bits);
    if (place < small_.size()) {
        small_[place] = at;
        values_[place] = std::move(at->second);
        return;
    }
    const std::size_t mask = index_.size() - 1;
    std::size_t i = home(bits);
    while (index_[i].bits != empty_bits) {
        i = (i + 1) & mask;
    }
    index_[i] = Slot{bits, at};
}

void ScriptMapEntries::index_remove(std::uint32_t bits)
{
    const std::size_t place = small_place(bits);
    if (place < small_.size()) {
        small_[place]->second = std::move(values_[place]);
        small_[place] = tree_.end();
        return;
    }
    const std::size_t mask = index_.size() - 1;
    std::size_t i = home(bits);
    while (index_[i].bits != bits) {
        if (index_[i].bits == empty_bits) {
            return;
        }
        i = (i + 1) & mask;
    }
    // Moves back each following slot of the run that the hole would hide
    // from its home.
    for (std::size_t j = (i + 1) & mask; index_[j].bits != empty_bits; j = (j + 1) & mask) {
        const std::size_t h = home(index_[j].bits);
        const bool between = i <= j ? (i < h && h <= j) : (i < h || h <= j);
        if (!between) {
            index_[i] = index_[j];
            i = j;
        }
    }
    index_[i].bits = empty_bits;
}

// ---------------------------------------------------------------- map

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

namespace {

// The direct insert of a key the map has no entry for: out of line, so that
// replacing an entry's value, the common case, needs no frame.
[[gnu::noinline]] void insert_new_entry(ScriptMapEntries& entries, ScriptValue* args)
{
    entries.emplace(std::move(args[0]), std::move(args[1]));
}

} // namespace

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

    // Direct entries for the interpreter: the same results as the calls
    // above, with the arguments moved in or read where the caller holds
    // them.
    set_direct_call(table, "get", &ScriptMap::direct_get, 1);
    set_direct_call(
        table, "size",
        [](LibraryHelper* object, ScriptValue*) {
            return Result<unsigned int>::wrap(static_cast<ScriptMap*>(object)->size());
        },
        0);
    set_direct_call(table, "insert", &ScriptMap::direct_insert, 2);
    set_direct_call(table, "has", &ScriptMap::direct_has, 1);
}

ScriptValue ScriptMap::direct_get(LibraryHelper* object, ScriptValue* args)
{
    // get_value, reading the key where the caller holds it.
    Entries& entries = static_cast<ScriptMap*>(object)->entries;
    const auto found = entries.find(args[0]);
    return found == entries.end() ? ScriptValue() : found->second;
}

ScriptValue ScriptMap::direct_insert(LibraryHelper* object, ScriptValue* args)
{
    // insert, with a key that has an entry read where the caller holds it
    // (the caller releases it after the call, as insert releases its own
    // copy when it returns).
    Entries& entries = static_cast<ScriptMap*>(object)->entries;
    auto found = entries.find(args[0]);
    if (found == entries.end()) [[unlikely]] {
        insert_new_entry(entries, args);
        return ScriptValue();
    }
    // The previous value is released by the assignment, after the store.
    found->second = std::move(args[1]);
    return ScriptValue();
}

ScriptValue ScriptMap::direct_has(LibraryHelper* object, ScriptValue* args)
{
    return Result<bool>::wrap(static_cast<ScriptMap*>(object)->has_key(std::move(args[0])));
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
    // The previous value is released by the assignment, after the store.
    found->second = std::move(value);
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
