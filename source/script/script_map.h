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

#include <cstdint>
#include <map>
#include <string>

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

class ScriptMap : public ScriptBound<ScriptMap>, public InstanceList<ScriptMap>
{
  public:
    static constexpr std::uint32_t script_class_id = 0x04783D13;
    static constexpr const char* script_class_name = "ScriptMap";
    static constexpr const char* script_signature_name = "ScriptMap";
    static constexpr ScriptRelease script_release = ScriptRelease::when_owned;
    static constexpr ScriptTypeTest script_type_test = ScriptTypeTest::cast_only;

    using Entries = std::map<ScriptValue, ScriptValue, ScriptValueLess>;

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
