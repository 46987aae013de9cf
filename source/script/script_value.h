// A script value: a type object and one 32-bit payload word. The payload is
// float bits, 0 or 1, a slot index or a handle, never a pointer. A value owns
// one reference to its payload: copying retains, destroying releases.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "script/script_class.h"

namespace tvx {
struct Vector3;
struct GQuat;
} // namespace tvx

namespace tvx::script {

class LibraryHelper;

class ScriptValue
{
  public:
    // The void value.
    [[gnu::always_inline]] ScriptValue() noexcept : type_(ScriptClass::void_type()), payload_(0) {}

    ScriptValue(bool value);
    ScriptValue(float value);
    ScriptValue(double value) : ScriptValue(static_cast<float>(value)) {}
    ScriptValue(int value) : ScriptValue(static_cast<float>(value)) {}
    ScriptValue(unsigned int value) : ScriptValue(static_cast<float>(value)) {}
    ScriptValue(const std::string& text);
    ScriptValue(const char* text) : ScriptValue(std::string(text)) {}
    ScriptValue(idstring id);
    // A vector3 or rotation value (through their value kinds).
    ScriptValue(const tvx::Vector3& vector);
    ScriptValue(const tvx::GQuat& rotation);
    // The value of a bound native object; a null pointer gives the void value.
    ScriptValue(LibraryHelper* object);
    ScriptValue(LibraryHelper& object);

    // A value that takes over one reference the caller already holds.
    [[gnu::always_inline]] static ScriptValue adopt(ScriptClass* type, std::uint32_t payload) noexcept
    {
        return ScriptValue(type, payload, 0);
    }
    // A value that takes one new reference of the payload.
    static ScriptValue retained(ScriptClass* type, std::uint32_t payload)
    {
        if (type->counted())
            type->retain(payload);
        return ScriptValue(type, payload, 0);
    }

    [[gnu::always_inline]] ScriptValue(const ScriptValue& other) : type_(other.type_), payload_(other.payload_)
    {
        if (type_->counted())
            type_->retain(payload_);
    }
    [[gnu::always_inline]] ScriptValue(ScriptValue&& other) noexcept : type_(other.type_), payload_(other.payload_)
    {
        other.type_ = ScriptClass::void_type();
        other.payload_ = 0;
    }
    ScriptValue& operator=(const ScriptValue& other)
    {
        if (other.type_->counted())
            other.type_->retain(other.payload_);
        ScriptClass* old_type = type_;
        std::uint32_t old_payload = payload_;
        type_ = other.type_;
        payload_ = other.payload_;
        if (old_type->counted())
            old_type->release(old_payload);
        return *this;
    }
    [[gnu::always_inline]] ScriptValue& operator=(ScriptValue&& other) noexcept
    {
        if (this != &other) {
            ScriptClass* old_type = type_;
            std::uint32_t old_payload = payload_;
            type_ = other.type_;
            payload_ = other.payload_;
            other.type_ = ScriptClass::void_type();
            other.payload_ = 0;
            if (old_type->counted())
                old_type->release(old_payload);
        }
        return *this;
    }
    [[gnu::always_inline]] ~ScriptValue()
    {
        if (type_->counted())
            type_->release(payload_);
    }

    ScriptClass* type() const { return type_; }
    std::uint32_t payload() const { return payload_; }
    bool is_void() const { return type_ == ScriptClass::void_type(); }

    // Gives up the reference without releasing it; the value becomes void.
    std::uint32_t release_ownership() noexcept
    {
        std::uint32_t p = payload_;
        type_ = ScriptClass::void_type();
        payload_ = 0;
        return p;
    }

    float to_number() const { return type_->to_number(payload_); }
    std::string to_string() const { return type_->to_string(payload_); }
    bool to_boolean() const { return type_->to_boolean(payload_); }
    idstring to_idstring() const { return type_->to_idstring(payload_); }
    std::string type_name() const { return type_->type_name(payload_); }
    ScriptValue make_value() const;

    // Calls the value with the arguments through its type object.
    ScriptValue invoke(const ScriptValueVector& args) const;

    // "extension" gives a tag of the value, "member" a member handle; any
    // other name is the type object's member lookup.
    ScriptValue member(idstring name, bool required = true) const;

    // a.less(b): the less operation of a's type object with a copy of b.
    bool less(const ScriptValue& other) const;
    // Both words identical, or neither less than the other.
    bool equals(const ScriptValue& other) const;

    // Identical type object and payload.
    bool same(const ScriptValue& other) const { return type_ == other.type_ && payload_ == other.payload_; }

    // Ordering for containers keyed by script values.
    friend bool operator<(const ScriptValue& a, const ScriptValue& b) { return a.less(b); }

  private:
    [[gnu::always_inline]] ScriptValue(ScriptClass* type, std::uint32_t payload, int) noexcept : type_(type), payload_(payload) {}

    ScriptClass* type_;
    std::uint32_t payload_;
};

static_assert(sizeof(ScriptValue) == 2 * sizeof(void*), "a script value is two words");

} // namespace tvx::script
