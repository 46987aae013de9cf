// tvx::script::ScriptVector: the scripts' growable array of values, with its
// iterator. Every stored value is retained once by the vector. A vector with
// script_owned set belongs to the scripts that refer to it and deletes itself
// with their last reference; otherwise native code owns and deletes it.
//
// Indices from scripts are checked: get outside the vector gives void, set
// and delete_at do nothing. Iterators keep their vector alive.
#pragma once

#include <cstdint>
#include <new>
#include <string>
#include <vector>

#include "script/class_number.h"
#include "script/script_bound.h"
#include "utility/instance_list.h"

namespace tvx::script {

class ScriptVectorIterator;

class ScriptVector : public ScriptBound<ScriptVector>, public InstanceList<ScriptVector>
{
  public:
    static constexpr std::uint32_t script_class_id = 0x35B5DB93;
    static constexpr const char* script_class_name = "ScriptVector";
    static constexpr const char* script_signature_name = "ScriptVector";
    static constexpr ScriptRelease script_release = ScriptRelease::when_owned;
    static constexpr ScriptTypeTest script_type_test = ScriptTypeTest::cast_only;

    explicit ScriptVector(bool owned_by_scripts);
    ScriptVector(const ScriptValueVector& values, bool owned_by_scripts);
    ScriptVector(const ScriptVector& other, bool owned_by_scripts);
    ScriptVector(const ScriptVector&) = delete;
    ScriptVector& operator=(const ScriptVector&) = delete;
    ~ScriptVector() override;

    static void register_members(MemberTable& table);

    // Script members.
    ScriptValue get_at(int index);
    void set_at(int index, ScriptValue value);
    unsigned int size();
    void resize(int count);
    void push_back(ScriptValue value);
    void delete_if(ScriptValue predicate);
    void for_each(ScriptValue callback);
    bool empty();
    void clear();
    bool contains(ScriptValue value);
    ScriptVector* copy();
    ScriptVectorIterator* iterator();
    void delete_value(ScriptValue value);
    void delete_at(int index);
    void set_range(float from, float to, float step);
    ScriptVector* indices();
    bool order_important() const { return false; }
    void set_order_important(bool) {}

    // Empties every live script-owned vector (at a script restart).
    static void clear_flagged();

    // The direct entries of get, set, size and push_back
    // (ScriptClass::direct_call), by which the interpreter also knows these
    // members.
    static ScriptValue direct_get(LibraryHelper* object, ScriptValue* args);
    static ScriptValue direct_set(LibraryHelper* object, ScriptValue* args);
    static ScriptValue direct_size(LibraryHelper* object, ScriptValue* args);
    static ScriptValue direct_push_back(LibraryHelper* object, ScriptValue* args);

    // The common cases of those entries, for the interpreter to run where it
    // calls them: each runs no other code, cannot fail and releases nothing.
    // A case answers false, having done nothing, where the direct entry has
    // to run instead.
    // get with a number index: the element (void outside), made at result.
    // The index is truncated toward zero, as get converts it: any number
    // above -1 and below the size names an element.
    // (NaN, numbers at or below -1 and those past 2^31 truncate to a
    // negative integer, which no element has.)
    [[gnu::always_inline]] void get_at_number(float index, ScriptValue* result) const
    {
        const auto at = static_cast<std::uint32_t>(ClassNumber::truncate(index));
        if (at >= elements.size()) {
            new (result) ScriptValue();
            return;
        }
        new (result) ScriptValue(elements[at]);
    }
    // set with a number index over an element that holds no reference (or
    // outside the vector, where set does nothing); value is moved from.
    [[gnu::always_inline]] bool set_at_number_in_place(float index, ScriptValue& value)
    {
        const auto at = static_cast<std::uint32_t>(ClassNumber::truncate(index));
        if (at >= elements.size()) {
            return true;
        }
        ScriptValue& element = elements[at];
        if (element.type()->counted()) {
            return false;
        }
        ++generation_;
        element = std::move(value);
        return true;
    }
    // push_back into room the vector has; value is moved from.
    [[gnu::always_inline]] bool push_back_in_room(ScriptValue& value)
    {
        if (elements.size() == elements.capacity()) {
            return false;
        }
        store_in_room(value);
        return true;
    }

    std::vector<ScriptValue> elements;
    bool script_owned;

  private:
    // push_back where the vector has room.
    void store_in_room(ScriptValue& value);

    // Counts changes, so that a walk notices a callback that changed it.
    std::uint32_t generation_ = 0;
};

class ScriptVectorIterator : public ScriptBound<ScriptVectorIterator>
{
  public:
    static constexpr std::uint32_t script_class_id = 0xAF77B4C1;
    static constexpr const char* script_type_name = "ScriptVectorIterator";
    static constexpr ScriptRelease script_release = ScriptRelease::scripts;

    explicit ScriptVectorIterator(ScriptVector* vector);

    std::uint32_t type_id() { return script_class_id; }
    static void register_members(MemberTable& table);

    // The next element; void once past the end (every further call too).
    ScriptValue next();

  private:
    ScriptValue vector_; // keeps the vector alive
    std::int32_t index_ = -1;
};

} // namespace tvx::script
