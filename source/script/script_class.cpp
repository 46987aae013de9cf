/*
 * Supplies the fallback for each operation on a script value, so a type object overrides just what
 * its values support. Unsupported operations throw with a message built through the virtual
 * type_name, which lets an overriding type appear under its own name. Each type object also gets a
 * serial at construction, and less uses it to order values of different types.
 */
#include "script/script_class.h"

#include "script/class_string.h"
#include "script/script_value.h"

namespace tvx::script {

namespace {
// The serials below number_serial + 1 belong to the built-in type objects.
std::uint64_t next_type_serial = ScriptClass::number_serial + 1;
} // namespace

// Constant initialisation makes this usable from the constructors of other static objects, and the
// union's empty destructor keeps it usable while they are destroyed at exit.
constinit VoidTypeStorage void_type_storage;

// The counter starts at 3, after the fixed serials 0 to 2. The increment is not atomic, so type
// objects must not be created concurrently.
ScriptClass::ScriptClass() : serial_(next_type_serial++) {}

// A type whose payload owns something must override both retain and release, or its references go
// uncounted.
void ScriptClass::retain(std::uint32_t) {}

void ScriptClass::release(std::uint32_t) {}

float ScriptClass::to_number(std::uint32_t)
{
    return 0.0f;
}

std::string ScriptClass::to_string(std::uint32_t)
{
    return std::string();
}

bool ScriptClass::to_boolean(std::uint32_t)
{
    return false;
}

idstring ScriptClass::to_idstring(std::uint32_t payload)
{
    // Goes through the virtual to_string, so a type that overrides only that gets a matching
    // idstring.
    return idstring(to_string(payload));
}

void ScriptClass::assign(std::uint32_t payload, ScriptValue)
{
    throw TSError("cant set this to a value (type: " + type_name(payload) + ")");
}

ScriptValue ScriptClass::call_method(std::uint32_t payload, idstring name, const ScriptValueVector&)
{
    throw TSError("cannot find method " + name.str() + " in type " + type_name(payload));
}

ScriptValue ScriptClass::call(std::uint32_t payload, const ScriptValueVector&)
{
    throw TSError("cant call this thing (type: " + type_name(payload) + ")");
}

ScriptValue ScriptClass::call_in_place(std::uint32_t payload, const ScriptValue* args, std::size_t count)
{
    // The temporary vector lives only until call returns, so an override of call must not keep a
    // reference to its arguments.
    return call(payload, ScriptValueVector(args, args + count));
}

ScriptValue ScriptClass::get_tag(std::uint32_t payload)
{
    throw TSError(type_name(payload) + " cannot have tag");
}

void ScriptClass::set_tag(std::uint32_t payload, ScriptValue)
{
    throw TSError(type_name(payload) + " cannot be tagged");
}

ScriptValue ScriptClass::member(std::uint32_t payload, idstring name, bool required)
{
    static const idstring type_string("type_string");
    // Tested before required, so this name succeeds either way. Overrides such as
    // ClassInt64::member pass names they do not know down to here.
    if (name == type_string) {
        return ClassString::make_value(type_name(payload));
    }
    if (required) {
        // Copy the name first: the type name may intern and the text is ours.
        std::string text = name.str();
        throw MemberNotFoundError("cant find member: " + text + " in type " + type_name(payload));
    }
    return ScriptValue();
}

bool ScriptClass::has_member(std::uint32_t, idstring)
{
    return false;
}

void ScriptClass::operator_error(std::uint32_t payload, const char* op, const ScriptValue& other)
{
    // Never returns, which is why the arithmetic operators below have no return statement.
    throw TSError("Operator " + type_name(payload) + " " + op + " " + other.type_name() + " does not exist!");
}

ScriptValue ScriptClass::add(std::uint32_t payload, ScriptValue other)
{
    operator_error(payload, "+", other);
}

ScriptValue ScriptClass::subtract(std::uint32_t payload, ScriptValue other)
{
    operator_error(payload, "-", other);
}

ScriptValue ScriptClass::multiply(std::uint32_t payload, ScriptValue other)
{
    operator_error(payload, "*", other);
}

ScriptValue ScriptClass::divide(std::uint32_t payload, ScriptValue other)
{
    operator_error(payload, "/", other);
}

ScriptValue ScriptClass::modulo(std::uint32_t payload, ScriptValue other)
{
    operator_error(payload, "%", other);
}

bool ScriptClass::less(std::uint32_t payload, ScriptValue other)
{
    if (other.type() == this) {
        // The signed comparison puts payload 0xFFFFFFFF, read as -1, before payload 0.
        return static_cast<std::int32_t>(payload) < static_cast<std::int32_t>(other.payload());
    }
    // Payloads play no part across types: void, with serial 0, sorts before any number, with
    // serial 2.
    return serial_ < other.type()->serial();
}

std::string ScriptClass::type_name(std::uint32_t)
{
    return "<void>";
}

ScriptValue ScriptClass::make_value(std::uint32_t payload)
{
    return ScriptValue::retained(this, payload);
}

ScriptInterface* ScriptClass::cast_to_class_id(std::uint32_t, std::uint32_t)
{
    // Callers must expect null; ScriptBitFieldIterator::next, for one, ends its walk on it.
    return nullptr;
}

void ScriptClass::clean(std::uint32_t) {}

} // namespace tvx::script
