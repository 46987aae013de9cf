#include "script/script_vector.h"

#include <cmath>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <utility>

#include "platform/system/float_to_int.h"
#include "script/class_number.h"

namespace tvx::script {

ScriptVector::ScriptVector(bool owned_by_scripts) : script_owned(owned_by_scripts) {}

ScriptVector::ScriptVector(const ScriptValueVector& values, bool owned_by_scripts)
    : elements(values), script_owned(owned_by_scripts)
{}

ScriptVector::ScriptVector(const ScriptVector& other, bool owned_by_scripts)
    : ScriptBound(), InstanceList<ScriptVector>(), elements(other.elements), script_owned(owned_by_scripts)
{}

ScriptVector::~ScriptVector()
{
    // Released after the vector is empty: a release may run other code.
    std::vector<ScriptValue> old;
    old.swap(elements);
}

namespace {

// Room for more elements, as a push_back that finds the vector full makes it.
[[gnu::noinline]] void grow_elements(std::vector<ScriptValue>& elements)
{
    elements.reserve(elements.empty() ? 1 : elements.size() * 2);
}

// The number after x in a run of numbers: the 32-bit sum x + step. A step of
// 0, a negative step or one below the spacing of floats at x would never
// reach the end of the run, so the run ends where the next number is not
// above x (NaN included). Every run therefore ends: each number is above the
// one before, and there are only so many floats.
bool next_in_range(float& x, float step)
{
    const float following = x + step;
    if (!(following > x))
        return false;
    x = following;
    return true;
}

// Room for count elements in an empty array, or a script error naming the
// member when the memory cannot hold them.
void reserve_elements(std::vector<ScriptValue>& elements, std::size_t count, const char* member)
{
    try {
        elements.reserve(count);
    } catch (const std::bad_alloc&) {
        throw TSError(std::string(member) + ": " + std::to_string(count) + " elements are too many");
    } catch (const std::length_error&) {
        throw TSError(std::string(member) + ": " + std::to_string(count) + " elements are too many");
    }
}

} // namespace

void ScriptVector::register_members(MemberTable& table)
{
    add_member(table, "get", &ScriptVector::get_at);
    add_member(table, "set", &ScriptVector::set_at);
    add_member(table, "size", &ScriptVector::size);
    add_member(table, "resize", &ScriptVector::resize);
    add_member(table, "push_back", &ScriptVector::push_back);
    add_member(table, "delete_if", &ScriptVector::delete_if);
    add_member(table, "for_each", &ScriptVector::for_each);
    add_member(table, "empty", &ScriptVector::empty);
    add_member(table, "clear", &ScriptVector::clear);
    add_member(table, "contains", &ScriptVector::contains);
    add_member(table, "copy", &ScriptVector::copy);
    add_member(table, "iterator", &ScriptVector::iterator);
    add_member(table, "delete", &ScriptVector::delete_value);
    add_member(table, "delete_at", &ScriptVector::delete_at);
    add_member(table, "set_range", &ScriptVector::set_range, {ScriptValue(1.0f)});
    add_member(table, "indices", &ScriptVector::indices);
    add_member(table, "order_important", &ScriptVector::order_important, &ScriptVector::set_order_important);

    // Direct entries for the interpreter: the same conversions and results
    // as the calls above, with the arguments moved in.
    set_direct_call(table, "get", &ScriptVector::direct_get, 1);
    set_direct_call(table, "set", &ScriptVector::direct_set, 2);
    set_direct_call(table, "size", &ScriptVector::direct_size, 0);
    set_direct_call(table, "push_back", &ScriptVector::direct_push_back, 1);
}

ScriptValue ScriptVector::direct_get(LibraryHelper* object, ScriptValue* args)
{
    // get_at, inline.
    const std::vector<ScriptValue>& elements = static_cast<ScriptVector*>(object)->elements;
    // A number index is truncated where it is, as the conversion would.
    const int index = args[0].type() == ClassNumber::instance()
                          ? plat::float_to_int32(ClassNumber::from_payload(args[0].payload()))
                          : Parameter<int>::convert(args[0]);
    if (index < 0 || static_cast<std::size_t>(index) >= elements.size())
        return ScriptValue();
    return elements[static_cast<std::size_t>(index)];
}

ScriptValue ScriptVector::direct_set(LibraryHelper* object, ScriptValue* args)
{
    const int index = Parameter<int>::convert(args[0]);
    static_cast<ScriptVector*>(object)->set_at(index, std::move(args[1]));
    return ScriptValue();
}

ScriptValue ScriptVector::direct_size(LibraryHelper* object, ScriptValue*)
{
    return Result<unsigned int>::wrap(static_cast<ScriptVector*>(object)->size());
}

ScriptValue ScriptVector::direct_push_back(LibraryHelper* object, ScriptValue* args)
{
    // push_back, with the argument moved straight into the elements; a full
    // vector grows out of line first, so that the common case is a store.
    auto* vector = static_cast<ScriptVector*>(object);
    ++vector->generation_;
    std::vector<ScriptValue>& elements = vector->elements;
    if (elements.size() == elements.capacity()) {
        grow_elements(elements);
        if (elements.size() == elements.capacity()) {
            __builtin_unreachable();
        }
    }
    elements.push_back(std::move(args[0]));
    return ScriptValue();
}

void ScriptVector::store_in_room(ScriptValue& value)
{
    ++generation_;
    if (elements.size() == elements.capacity()) {
        __builtin_unreachable(); // the caller found room
    }
    elements.push_back(std::move(value));
}

ScriptValue ScriptVector::get_at(int index)
{
    if (index < 0 || static_cast<std::size_t>(index) >= elements.size())
        return ScriptValue();
    return elements[static_cast<std::size_t>(index)];
}

void ScriptVector::set_at(int index, ScriptValue value)
{
    if (index < 0 || static_cast<std::size_t>(index) >= elements.size())
        return;
    ++generation_;
    // The old value is released when `value` goes, after the store.
    std::swap(elements[static_cast<std::size_t>(index)], value);
}

unsigned int ScriptVector::size()
{
    return static_cast<unsigned int>(elements.size());
}

void ScriptVector::resize(int count)
{
    const std::size_t wanted = count < 0 ? 0 : static_cast<std::size_t>(count);
    ++generation_;
    if (wanted >= elements.size()) {
        // Any count grows the vector; only a size the memory cannot hold is
        // a script error (the vector stays as it was).
        try {
            elements.resize(wanted);
        } catch (const std::bad_alloc&) {
            throw TSError("resize: " + std::to_string(count) + " elements are too many");
        } catch (const std::length_error&) {
            throw TSError("resize: " + std::to_string(count) + " elements are too many");
        }
        return;
    }
    std::vector<ScriptValue> removed(
        std::make_move_iterator(elements.begin() + static_cast<std::ptrdiff_t>(wanted)),
        std::make_move_iterator(elements.end()));
    elements.resize(wanted);
}

void ScriptVector::push_back(ScriptValue value)
{
    ++generation_;
    elements.push_back(std::move(value));
}

void ScriptVector::delete_if(ScriptValue predicate)
{
    std::size_t index = 0;
    while (index < elements.size()) {
        ScriptValue element = elements[index];
        const std::uint32_t before = generation_;
        const bool remove = predicate.invoke({element}).to_boolean();
        if (generation_ != before) {
            // The predicate changed the vector: find the element again.
            index = 0;
            while (index < elements.size() && !elements[index].same(element))
                ++index;
            if (index == elements.size())
                break;
        }
        if (remove) {
            ++generation_;
            ScriptValue gone = std::move(elements[index]);
            elements.erase(elements.begin() + static_cast<std::ptrdiff_t>(index));
        } else {
            ++index;
        }
    }
}

void ScriptVector::for_each(ScriptValue callback)
{
    const std::vector<ScriptValue> snapshot = elements;
    for (const ScriptValue& element : snapshot)
        callback.invoke({element});
}

bool ScriptVector::empty()
{
    return elements.empty();
}

void ScriptVector::clear()
{
    ++generation_;
    std::vector<ScriptValue> old;
    old.swap(elements);
}

bool ScriptVector::contains(ScriptValue value)
{
    for (std::size_t i = 0; i < elements.size(); ++i) {
        ScriptValue element = elements[i];
        if (element.equals(value))
            return true;
    }
    return false;
}

ScriptVector* ScriptVector::copy()
{
    return new ScriptVector(*this, true);
}

ScriptVectorIterator* ScriptVector::iterator()
{
    return new ScriptVectorIterator(this);
}

void ScriptVector::delete_value(ScriptValue value)
{
    std::vector<ScriptValue> removed;
    std::vector<ScriptValue> kept;
    for (ScriptValue& element : elements) {
        if (element.equals(value))
            removed.push_back(std::move(element));
        else
            kept.push_back(std::move(element));
    }
    ++generation_;
    elements.swap(kept);
}

void ScriptVector::delete_at(int index)
{
    if (index < 0 || static_cast<std::size_t>(index) >= elements.size())
        return;
    ++generation_;
    ScriptValue gone = std::move(elements[static_cast<std::size_t>(index)]);
    elements.erase(elements.begin() + index);
}

void ScriptVector::set_range(float from, float to, float step)
{
    clear();
    const float limit = to + step * 0.5f;
    // The run is counted first, so that its elements take the memory they
    // need and no more; only a run the memory cannot hold is refused.
    std::size_t count = 0;
    for (float x = from; x < limit;) {
        ++count;
        if (!next_in_range(x, step))
            break;
    }
    std::vector<ScriptValue> filled;
    reserve_elements(filled, count, "set_range");
    for (float x = from; filled.size() < count;) {
        filled.emplace_back(x);
        next_in_range(x, step);
    }
    elements.swap(filled);
}

ScriptVector* ScriptVector::indices()
{
    // 0, 1, ..., size - 1: one number for each element, as the run from 0 to
    // size - 1 in steps of 1 gives them. (Past 2^24 the numbers are the
    // nearest floats.)
    auto result = std::make_unique<ScriptVector>(true);
    const std::size_t count = elements.size();
    reserve_elements(result->elements, count, "indices");
    for (std::size_t i = 0; i < count; ++i)
        result->elements.emplace_back(static_cast<float>(i));
    return result.release();
}

void ScriptVector::clear_flagged()
{
    InstanceList<ScriptVector>::walk([](ScriptVector* vector) {
        if (!vector->script_owned)
            return;
        ScriptValue keep(static_cast<LibraryHelper*>(vector));
        vector->clear();
    });
}

// ---------------------------------------------------------------- iterator

ScriptVectorIterator::ScriptVectorIterator(ScriptVector* vector)
    : vector_(static_cast<LibraryHelper*>(vector))
{}

void ScriptVectorIterator::register_members(MemberTable& table)
{
    add_member(table, "next", &ScriptVectorIterator::next);
}

ScriptValue ScriptVectorIterator::next()
{
    if (index_ < INT32_MAX)
        ++index_;
    // A vector of native code may have been destroyed by its owner.
    auto* vector = static_cast<ScriptVector*>(
        vector_.type()->cast_to_class_id(vector_.payload(), ScriptVector::script_class_id));
    if (vector == nullptr)
        return ScriptValue();
    return vector->get_at(index_);
}

} // namespace tvx::script
