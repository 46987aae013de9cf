/*
 * Implements values that hold another value in a slot and pass the work on to it. A tag reads or
 * writes the tag of its target on each use, a member handle looks up a name given at call time,
 * and a bound method forwards its arguments to the receiver's call_method(). Making any of them
 * stores a copy of the target, which keeps it referenced as long as the slot holds it.
 */
#include "script/class_tag.h"

namespace tvx::script {

namespace {

// Writes a value into a freshly allocated slot of a value table; the value the
// slot held before is released after the new one is stored.
std::uint32_t store_in_new_slot(SlotTable<ScriptValue>& table, const ScriptValue& value)
{
    // Copied before allocating, because value may itself lie in this table and allocation may move
    // it.
    ScriptValue copy = value;
    const std::uint32_t slot = table.allocate();
    ScriptValue old = std::move(table[slot]);
    table[slot] = std::move(copy);
    table.retain(slot);
    return slot;
}

} // namespace

ScriptValue ClassTag::make_tag(const ScriptValue& tagged)
{
    ClassTag* type = instance();
    return ScriptValue::adopt(type, store_in_new_slot(type->table_, tagged));
}

// Asks the target for its tag anew each time. The conversions, call() and member() all go through
// here, so they see the current tag and not the one from when this value was made.
ScriptValue ClassTag::make_value(std::uint32_t payload)
{
    ScriptValue tagged = table_[payload];
    return tagged.type()->get_tag(tagged.payload());
}

float ClassTag::to_number(std::uint32_t payload)
{
    return make_value(payload).to_number();
}

std::string ClassTag::to_string(std::uint32_t payload)
{
    return make_value(payload).to_string();
}

bool ClassTag::to_boolean(std::uint32_t payload)
{
    return make_value(payload).to_boolean();
}

void ClassTag::assign(std::uint32_t payload, ScriptValue value)
{
    // The local copy holds a reference to the target while its set_tag runs. The slot itself is
    // not changed.
    ScriptValue tagged = table_[payload];
    tagged.type()->set_tag(tagged.payload(), std::move(value));
}

ScriptValue ClassTag::call(std::uint32_t payload, const ScriptValueVector& args)
{
    return make_value(payload).invoke(args);
}

ScriptValue ClassTag::member(std::uint32_t payload, idstring name, bool required)
{
    return make_value(payload).member(name, required);
}

std::string ClassTag::type_name(std::uint32_t)
{
    return "<tag>";
}

ScriptValue MemberClass::make_member(const ScriptValue& value)
{
    MemberClass* type = instance();
    return ScriptValue::adopt(type, store_in_new_slot(type->table_, value));
}

std::string MemberClass::to_string(std::uint32_t)
{
    return "<member>";
}

bool MemberClass::to_boolean(std::uint32_t)
{
    return true;
}

ScriptValue MemberClass::call(std::uint32_t payload, const ScriptValueVector& args)
{
    if (args.empty()) {
        throw TSError("To few arguments to: <member>");
    }
    // The name is converted before the slot is read, so whatever the conversion does to the table
    // is over by then.
    idstring name = args[0].to_idstring();
    ScriptValue value = table_[payload];
    return value.member(name, false);
}

std::string MemberClass::type_name(std::uint32_t)
{
    return "<member>";
}

ScriptValue ClassIdMethod::make_method(const ScriptValue& receiver, idstring name)
{
    ClassIdMethod* type = instance();
    ScriptValue copy = receiver;
    const std::uint32_t slot = type->table_.allocate();
    // The previous record is moved out and dies at the end of the function, when the slot is
    // complete. Its release may run other types' code, which then finds a finished record.
    Record old = std::move(type->table_[slot]);
    type->table_[slot].receiver = std::move(copy);
    type->table_[slot].name = name;
    type->table_.retain(slot);
    return ScriptValue::adopt(type, slot);
}

std::string ClassIdMethod::to_string(std::uint32_t)
{
    return "<method>";
}

bool ClassIdMethod::to_boolean(std::uint32_t)
{
    return true;
}

ScriptValue ClassIdMethod::call(std::uint32_t payload, const ScriptValueVector& args)
{
    // Copies: the call may make further methods and move the table.
    ScriptValue receiver = table_[payload].receiver;
    idstring name = table_[payload].name;
    return receiver.type()->call_method(receiver.payload(), name, args);
}

std::string ClassIdMethod::type_name(std::uint32_t)
{
    return "<method>";
}

} // namespace tvx::script
