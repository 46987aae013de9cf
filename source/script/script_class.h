// The type object of script values. A script value is a type object and a
// 32-bit payload; everything a value does (reference counting, conversions,
// calls, members, tags, operators, ordering) is an operation of its type
// object given the payload. The base class answers every operation with the
// behaviour of the void value: zero conversions and TSError failures.
//
// Type objects are created once and live as long as the values that point to
// them (most until the process ends). They are used from the main thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "script/strings/id_string.h"
#include "script/script_errors.h"

namespace tvx::script {

class ScriptValue;
class ScriptInterface;
class LibraryHelper;

using ScriptValueVector = std::vector<ScriptValue>;

class ScriptClass
{
  public:
    ScriptClass();
    ScriptClass(const ScriptClass&) = delete;
    ScriptClass& operator=(const ScriptClass&) = delete;
    virtual ~ScriptClass() = default;

    // The void type object: constant-initialised, first in the order of
    // type objects and never destroyed, so that its address is a constant
    // wherever a value is made void.
    [[gnu::always_inline]] static ScriptClass* void_type();

    virtual void retain(std::uint32_t payload);
    virtual void release(std::uint32_t payload);
    virtual float to_number(std::uint32_t payload);
    virtual std::string to_string(std::uint32_t payload);
    virtual bool to_boolean(std::uint32_t payload);
    virtual idstring to_idstring(std::uint32_t payload);
    // Stores a value through this value (references, tags, properties).
    virtual void assign(std::uint32_t payload, ScriptValue value);
    virtual ScriptValue call_method(std::uint32_t payload, idstring name, const ScriptValueVector& args);
    virtual ScriptValue call(std::uint32_t payload, const ScriptValueVector& args);
    // call with the arguments where the caller keeps them: the same answer
    // and the same errors. The interpreter uses it for types that set
    // calls_in_place_; the base passes a copy of the arguments to call.
    virtual ScriptValue call_in_place(std::uint32_t payload, const ScriptValue* args, std::size_t count);
    virtual ScriptValue get_tag(std::uint32_t payload);
    virtual void set_tag(std::uint32_t payload, ScriptValue value);
    // "type_string" gives the type name; any other name fails with
    // MemberNotFoundError when required, else gives the void value.
    virtual ScriptValue member(std::uint32_t payload, idstring name, bool required);
    virtual bool has_member(std::uint32_t payload, idstring name);
    virtual ScriptValue add(std::uint32_t payload, ScriptValue other);
    virtual ScriptValue subtract(std::uint32_t payload, ScriptValue other);
    virtual ScriptValue multiply(std::uint32_t payload, ScriptValue other);
    virtual ScriptValue divide(std::uint32_t payload, ScriptValue other);
    virtual ScriptValue modulo(std::uint32_t payload, ScriptValue other);
    // Same type object: payloads as signed integers; otherwise the fixed
    // order of type objects (their creation order).
    virtual bool less(std::uint32_t payload, ScriptValue other);
    virtual std::string type_name(std::uint32_t payload);
    // The value this value stands for when read; the base gives a copy.
    virtual ScriptValue make_value(std::uint32_t payload);
    // The native object behind the value when it is of the class with that
    // id (or derives from it); null otherwise.
    virtual ScriptInterface* cast_to_class_id(std::uint32_t payload, std::uint32_t class_id);
    // Lets a value drop what it holds (scripted instances clear their members).
    virtual void clean(std::uint32_t payload);

    // Position of this type object in the fixed total order of type objects.
    std::uint64_t serial() const { return serial_; }
    // The built-in type objects of the plain kinds (void, boolean, number)
    // are constant-initialised with these fixed serials; every other type
    // object takes the next serial when it is created.
    static constexpr std::uint64_t void_serial = 0;
    static constexpr std::uint64_t boolean_serial = 1;
    static constexpr std::uint64_t number_serial = 2;

    // Whether values of this type are references to a variable of a running
    // frame (they own nothing and are never stored: reading gives make_value).
    bool is_reference() const { return reference_; }

    // False for types whose payload owns nothing (void, booleans, numbers):
    // values of those types skip retain and release altogether.
    bool counted() const { return counted_; }

    // True for types whose payload is a native object's handle and whose
    // retain and release are LibraryHelper::retain_object_value and
    // release_object_value (object values and native member values), so
    // that hot paths may call those directly.
    bool holds_object_handle() const { return holds_object_handle_; }
    // True for types whose call_in_place takes no copy of the arguments.
    bool calls_in_place() const { return calls_in_place_; }

    // A native member's direct entry (null for most types): for a value
    // whose payload is the handle of a live object, called with that object
    // and at least direct_arity() arguments (which it may move from), it
    // does what calling the value does and answers the result, without the
    // checks and conversions that the general call goes through.
    using DirectCall = ScriptValue (*)(LibraryHelper* object, ScriptValue* args);
    DirectCall direct_call() const { return direct_call_; }
    std::uint8_t direct_arity() const { return direct_arity_; }

  protected:
    bool reference_ = false;
    // Only a type whose retain and release do nothing may clear this.
    bool counted_ = true;
    bool holds_object_handle_ = false;
    bool calls_in_place_ = false;
    DirectCall direct_call_ = nullptr;
    std::uint8_t direct_arity_ = 0;

    [[noreturn]] void operator_error(std::uint32_t payload, const char* op, const ScriptValue& other);

    // The constructor of the built-in type objects (fixed serials).
    constexpr ScriptClass(std::uint64_t fixed_serial, bool counted) : counted_(counted), serial_(fixed_serial)
    {}

  private:
    friend union VoidTypeStorage;

    std::uint64_t serial_;
};

// Storage of the void type object that is never destroyed.
union VoidTypeStorage {
    constexpr VoidTypeStorage() : type(ScriptClass::void_serial, false) {}
    ~VoidTypeStorage() {}
    ScriptClass type;
};

extern constinit VoidTypeStorage void_type_storage;

inline ScriptClass* ScriptClass::void_type()
{
    return &void_type_storage.type;
}

} // namespace tvx::script
