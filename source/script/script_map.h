// tvx::script::ScriptMap: the scripts' ordered map from value to value, with
// its iterator and the item the iterator hands out. Keys and values are
// retained once by the map; script_owned decides who deletes it, as for
// ScriptVector.
//
// Keys are ordered by ScriptValueLess: kinds apart, numbers by value, strings
// by text, and keys that refer to bound objects by their object-table slot,
// which a key keeps while it is in the map, so that an object destroyed
// meanwhile does not move its key. Iterators keep their map alive and find
// their place again by the key of the entry they stand before.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <map>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "script/class_number.h"
#include "script/script_bound.h"
#include "utility/instance_list.h"

namespace tvx::script {

class ScriptMapIterator;

struct ScriptValueLess
{
    bool operator()(const ScriptValue& a, const ScriptValue& b) const
    {
        // Two numbers: what the number type's less answers, without the call.
        ClassNumber* const number = ClassNumber::instance();
        if (a.type() == number && b.type() == number) {
            return ClassNumber::from_payload(a.payload()) < ClassNumber::from_payload(b.payload());
        }
        return other_less(a, b);
    }
    static bool other_less(const ScriptValue& a, const ScriptValue& b);
};

// The entries of a ScriptMap: a tree ordered by ScriptValueLess, which gives
// the iteration order and answers every lookup, and for a map of at least
// index_from entries whose keys are all numbers (none NaN) an index from the
// number to its entry, which answers lookups of numbers without the walk down
// the tree. A number key's entry is the one whose key it equals (0 and -0
// alike), as the tree finds it among numbers. The index is built at the first
// such lookup and kept up to date until a key of another kind arrives. Whole
// numbers below its number of slots have their entries in an array at their
// own place instead (the end where there is none), which a lookup reads
// without a hash or a probe; the other numbers are in the hash slots. The
// values of those whole-number keys are held in a second array at the same
// places (void where there is no entry), not in their tree nodes, so that a
// lookup reads a value without a visit to its node; an iterator hands out
// each entry's value from wherever it is held.
class ScriptMapEntries
{
  public:
    using Tree = std::map<ScriptValue, ScriptValue, ScriptValueLess>;
    using node_type = Tree::node_type;

    // An entry as an iterator hands it out: its key, and its value where
    // the map holds it.
    struct Entry
    {
        const ScriptValue& first;
        ScriptValue& second;

        operator std::pair<ScriptValue, ScriptValue>() const { return {first, second}; }
    };

    // Walks the entries in the tree's order.
    class iterator
    {
      public:
        using iterator_category = std::bidirectional_iterator_tag;
        using value_type = std::pair<ScriptValue, ScriptValue>;
        using difference_type = std::ptrdiff_t;
        using reference = Entry;
        struct pointer
        {
            Entry entry;
            const Entry* operator->() const { return &entry; }
        };

        iterator() = default;
        iterator(Tree::iterator at, ScriptMapEntries* entries) : at_(at), entries_(entries) {}

        Entry operator*() const { return Entry{at_->first, entries_->value_of(at_)}; }
        pointer operator->() const { return pointer{**this}; }
        iterator& operator++()
        {
            ++at_;
            return *this;
        }
        iterator operator++(int)
        {
            iterator before = *this;
            ++at_;
            return before;
        }
        iterator& operator--()
        {
            --at_;
            return *this;
        }
        iterator operator--(int)
        {
            iterator before = *this;
            --at_;
            return before;
        }
        bool operator==(const iterator& other) const { return at_ == other.at_; }
        bool operator!=(const iterator& other) const { return at_ != other.at_; }

        Tree::iterator tree() const { return at_; }

      private:
        Tree::iterator at_{};
        ScriptMapEntries* entries_ = nullptr;
    };

    static constexpr std::size_t index_from = 16;

    ScriptMapEntries() = default;
    ScriptMapEntries(const ScriptMapEntries& other);
    ScriptMapEntries& operator=(const ScriptMapEntries&) = delete;

    iterator begin() { return iterator(tree_.begin(), this); }
    iterator end() { return iterator(tree_.end(), this); }
    std::size_t size() const { return tree_.size(); }
    bool empty() const { return tree_.empty(); }
    iterator lower_bound(const ScriptValue& key) { return iterator(tree_.lower_bound(key), this); }

    // A number key of a map with its index is looked up here; any other
    // lookup goes through find_in_tree.
    [[gnu::always_inline]] iterator find(const ScriptValue& key)
    {
        if (key.type() == number_type_) {
            // A small whole number reads its entry from the array (which
            // has places only while the index is there and up to date).
            const std::uint32_t place = small_place(key.payload());
            if (place < small_count_) {
                return iterator(small_[place], this);
            }
        }
        if (other_keys_ == 0 && !index_.empty() && tree_.size() >= index_from) {
            const std::uint32_t bits = index_bits(key);
            if (bits != empty_bits) {
                const std::size_t mask = index_.size() - 1;
                for (std::size_t i = home(bits);; i = (i + 1) & mask) {
                    const Slot& slot = index_[i];
                    if (slot.bits == bits) {
                        return iterator(slot.at, this);
                    }
                    if (slot.bits == empty_bits) {
                        return end();
                    }
                }
            }
        }
        return iterator(find_in_tree(key), this);
    }
    // find for a number key where the array or the index answers it: true
    // with the entry (or end()) in found; false, without a look into the
    // tree, where only the tree can answer. Runs no other code and
    // allocates nothing.
    [[gnu::always_inline]] bool find_number_in_index(const ScriptValue& key, iterator& found)
    {
        const std::uint32_t place = small_place(key.payload());
        if (place < small_count_) {
            found = iterator(small_[place], this);
            return true;
        }
        return find_number_in_slots(key, found);
    }
    // The key's value made at result (void without an entry), for a number
    // key where the arrays or the index answer it; false, having done
    // nothing, where only the tree can. Runs no other code and allocates
    // nothing.
    [[gnu::always_inline]] bool get_number(const ScriptValue& key, ScriptValue* result)
    {
        const std::uint32_t place = small_place(key.payload());
        if (place < small_count_) {
            new (result) ScriptValue(values_[place]);
            return true;
        }
        iterator found;
        if (!find_number_in_slots(key, found)) {
            return false;
        }
        if (found == end()) {
            new (result) ScriptValue();
        } else {
            // The hash slots' entries hold their values in their nodes.
            new (result) ScriptValue(found.tree()->second);
        }
        return true;
    }
    // Replaces the value of a number key's entry whose value holds no
    // reference, where the arrays or the index find the entry; value is
    // moved from. False, having done nothing, otherwise.
    [[gnu::always_inline]] bool replace_number_value(const ScriptValue& key, ScriptValue& value)
    {
        if (const std::uint32_t place = small_place(key.payload()); place < small_count_) {
            ScriptValue& held = values_[place];
            if (held.type()->counted() || (held.is_void() && small_[place] == tree_.end())) {
                return false;
            }
            held = std::move(value);
            return true;
        }
        iterator found;
        if (!find_number_in_slots(key, found) || found == end() || found.tree()->second.type()->counted()) {
            return false;
        }
        found.tree()->second = std::move(value);
        return true;
    }
    // Adds an entry unless the key has one; answers the key's entry and
    // whether it was added.
    std::pair<iterator, bool> emplace(ScriptValue key, ScriptValue value);
    // The key's value, a void value added first when the key has none.
    ScriptValue& operator[](const ScriptValue& key);
    // Takes the entry out of the map.
    node_type extract(iterator at);
    void swap(ScriptMapEntries& other) noexcept;

  private:
    struct Slot
    {
        std::uint32_t bits;
        Tree::iterator at;
    };
    // No key has these bits: they are a NaN, which the index never holds.
    static constexpr std::uint32_t empty_bits = 0xFFFFFFFFu;

    // The index key of a number that is not NaN (0 for both zeros), or
    // empty_bits for any other value.
    [[gnu::always_inline]] static std::uint32_t index_bits(const ScriptValue& key)
    {
        if (key.type() != ClassNumber::instance()) {
            return empty_bits;
        }
        const std::uint32_t bits = key.payload();
        const std::uint32_t magnitude = bits & 0x7FFFFFFFu;
        if (magnitude > 0x7F800000u) {
            return empty_bits; // NaN
        }
        if (magnitude < 0x00800000u) {
            // Both zeros are one key; subnormal numbers stay with the tree,
            // which sees them as zeros where the processor flushes them.
            return magnitude == 0 ? 0 : empty_bits;
        }
        return bits;
    }
    // find_number_in_index for a key that is not a small whole number: the
    // hash slots.
    [[gnu::always_inline]] bool find_number_in_slots(const ScriptValue& key, iterator& found)
    {
        if (other_keys_ != 0 || index_.empty() || tree_.size() < index_from) {
            return false;
        }
        const std::uint32_t bits = index_bits(key);
        if (bits == empty_bits) {
            return false;
        }
        const std::size_t mask = index_.size() - 1;
        for (std::size_t i = home(bits);; i = (i + 1) & mask) {
            const Slot& slot = index_[i];
            if (slot.bits == bits) {
                found = iterator(slot.at, this);
                return true;
            }
            if (slot.bits == empty_bits) {
                found = end();
                return true;
            }
        }
    }
    // find for every map: the index (built first when the map has grown
    // to need one) or the walk down the tree.
    Tree::iterator find_in_tree(const ScriptValue& key);
    std::size_t home(std::uint32_t bits) const { return (bits * 0x9E3779B1u) >> index_shift_; }
    void build_index();
    void drop_index();
    void index_add(std::uint32_t bits, Tree::iterator at);
    void index_remove(std::uint32_t bits);
    // The array place of the number of these bits, or small_count_ where
    // it is not a whole number below it (ClassNumber::whole_below).
    [[gnu::always_inline]] std::uint32_t small_place(std::uint32_t bits) const
    {
        return ClassNumber::whole_below(bits, small_count_);
    }
    // The array place that holds a key's value, or values_.size() when its
    // node holds it.
    std::size_t value_place(const ScriptValue& key) const
    {
        if (values_.empty()) {
            return values_.size();
        }
        const std::uint32_t bits = index_bits(key);
        return bits == empty_bits ? values_.size() : small_place(bits);
    }
    // The value of an entry, wherever it is held.
    ScriptValue& value_of(Tree::iterator at)
    {
        const std::size_t place = value_place(at->first);
        return place < values_.size() ? values_[place] : at->second;
    }
    // Moves the values held in the array back into their nodes.
    void values_to_nodes() noexcept;

    Tree tree_;
    // Keys that are not a number, or are NaN.
    std::size_t other_keys_ = 0;
    // Empty while there is no index; else a power of two of slots, at most
    // half of them used.
    std::vector<Slot> index_;
    unsigned index_shift_ = 32;
    // The entries of whole-number keys 0 .. small_.size() - 1 while there is
    // an index (as many places as it has slots); small_count_ is that size,
    // 0 without an index.
    std::vector<Tree::iterator> small_;
    std::uint32_t small_count_ = 0;
    // The values of those entries, at the same places (void where there is
    // none); their nodes hold void. Empty without an index.
    std::vector<ScriptValue> values_;
    // The number type, held here so that a lookup need not ask for it.
    ScriptClass* number_type_ = ClassNumber::instance();
};

class ScriptMap : public ScriptBound<ScriptMap>, public InstanceList<ScriptMap>
{
  public:
    static constexpr std::uint32_t script_class_id = 0x04783D13;
    static constexpr const char* script_class_name = "ScriptMap";
    static constexpr const char* script_signature_name = "ScriptMap";
    static constexpr ScriptRelease script_release = ScriptRelease::when_owned;
    static constexpr ScriptTypeTest script_type_test = ScriptTypeTest::cast_only;

    using Entries = ScriptMapEntries;

    explicit ScriptMap(bool owned_by_scripts);
    // Alternating keys and values; a trailing key without a value is ignored.
    ScriptMap(const ScriptValueVector& values, bool owned_by_scripts);
    ScriptMap(const ScriptMap& other, bool owned_by_scripts);
    ScriptMap(const ScriptMap&) = delete;
    ScriptMap& operator=(const ScriptMap&) = delete;
    ~ScriptMap() override;

    // m(key) is m.get(key); without an argument, void.
    ScriptValue call(const ScriptValueVector& args) override;
    static void register_members(MemberTable& table);

    // Script members.
    ScriptValue get_value(ScriptValue key);
    unsigned int size();
    void insert(ScriptValue key, ScriptValue value);
    void delete_if(ScriptValue predicate);
    void delete_key(ScriptValue key);
    void for_each(ScriptValue callback);
    bool empty();
    void clear();
    ScriptMap* copy();
    ScriptMapIterator* iterator();
    bool has_key(ScriptValue key);

    // Empties every live script-owned map (at a script restart).
    static void clear_flagged();

    // The direct entries of get, insert and has (ScriptClass::direct_call),
    // by which the interpreter also knows these members.
    static ScriptValue direct_get(LibraryHelper* object, ScriptValue* args);
    static ScriptValue direct_insert(LibraryHelper* object, ScriptValue* args);
    static ScriptValue direct_has(LibraryHelper* object, ScriptValue* args);

    // The common cases of those entries with a number key, for the
    // interpreter to run where it calls them: each runs no other code,
    // cannot fail and releases nothing. A case answers false, having done
    // nothing, where the direct entry has to run instead.
    // get: the key's value (void without an entry), made at result.
    [[gnu::always_inline]] bool get_number_in_place(const ScriptValue& key, ScriptValue* result)
    {
        return entries.get_number(key, result);
    }
    // insert over an entry whose value holds no reference; value is moved from.
    [[gnu::always_inline]] bool insert_number_in_place(const ScriptValue& key, ScriptValue& value)
    {
        return entries.replace_number_value(key, value);
    }
    // has: whether the key has an entry, made at result.
    [[gnu::always_inline]] bool has_number_in_place(const ScriptValue& key, ScriptValue* result)
    {
        Entries::iterator found;
        if (!entries.find_number_in_index(key, found)) {
            return false;
        }
        new (result) ScriptValue(ClassBoolean::make_value(found != entries.end()));
        return true;
    }

    Entries entries;
    bool script_owned;
};

class ScriptMapItem : public ScriptBound<ScriptMapItem>
{
  public:
    static constexpr std::uint32_t script_class_id = 0x74357628;
    static constexpr const char* script_type_name = "ScriptMapItem";
    static constexpr ScriptRelease script_release = ScriptRelease::scripts;

    ScriptMapItem(ScriptValue key, ScriptValue value);

    std::uint32_t type_id() { return script_class_id; }
    static void register_members(MemberTable& table);

    ScriptValue key() const { return key_; }
    ScriptValue value() const { return value_; }
    // Items are copies: assignments are accepted and change nothing.
    void ignore_assignment(ScriptValue) {}

  private:
    ScriptValue key_;
    ScriptValue value_;
};

class ScriptMapIterator : public ScriptBound<ScriptMapIterator>
{
  public:
    static constexpr std::uint32_t script_class_id = 0x6204B7CC;
    static constexpr const char* script_type_name = "ScriptMapIterator";
    static constexpr ScriptRelease script_release = ScriptRelease::scripts;

    explicit ScriptMapIterator(ScriptMap* map);

    std::uint32_t type_id() { return script_class_id; }
    static void register_members(MemberTable& table);

    // A new item with the next entry's key and value; void at the end.
    ScriptMapItem* next();

  private:
    ScriptValue map_;          // keeps the map alive
    ScriptValue position_key_; // key of the next entry to hand out
    bool at_end_ = false;
};

} // namespace tvx::script
