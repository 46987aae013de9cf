// Native member binding. Every registered member of a script-bound class has
// one adapter, which is both the member table's entry (a MemberFactory) and
// the type object of that member's values (a ScriptClass). A member value's
// payload is the bound object's handle, never a pointer: calling the value
// looks the object up, checks that it still exists ("Object already
// destroyed") and that enough arguments remain after defaults ("To few
// arguments to: " and the value's type name), converts the arguments from the
// last to the first, calls the member and wraps its result.
//
// A member is a member function of C, or a free function (a capture-less
// lambda too) whose first parameter is a reference to C; both kinds are
// called with std::invoke on the object, so they share every adapter below.
//
// A bound class C (deriving from LibraryHelper) describes itself for the
// conversions with static members:
//   static constexpr std::uint32_t script_class_id = 0x...;   // its fixed id
//   static constexpr const char* script_class_name = "Unit";  // value_cast text
//   static constexpr const char* script_signature_name = "Unit"; // optional
// and answers its id in cast():
//   ScriptInterface* cast(std::uint32_t id) override
//   { return id == script_class_id ? this : Base::cast(id); }
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "script/class_number.h"
#include "script/class_string.h"
#include "script/library.h"
#include "script/number_conversion.h"
#include "script/script_value.h"

namespace tvx::script {

class MemberFactory
{
  public:
    virtual ~MemberFactory() = default;
    // The member value of this member for the object (the object gets a
    // handle when it has none).
    virtual ScriptValue create_member_value(LibraryHelper* object) = 0;
    // The member's numeric id; -1 but for id-bound properties.
    virtual std::int32_t member_id() { return -1; }
    virtual std::string signature() = 0;
};

// ---------------------------------------------------------------- class traits

template <class T>
concept BoundClass = std::is_base_of_v<LibraryHelper, T> && requires
{
    {
        T::script_class_id
        } -> std::convertible_to<std::uint32_t>;
};

template <class T> const char* signature_name_of()
{
    if constexpr (requires { T::script_signature_name; }) {
        return T::script_signature_name;
    } else {
        return "object";
    }
}

template <class T> const char* conversion_name_of()
{
    if constexpr (requires { T::script_class_name; }) {
        return T::script_class_name;
    } else {
        return signature_name_of<T>();
    }
}

// ---------------------------------------------------------------- value_cast

template <BoundClass T> T* value_cast_pointer(const ScriptValue& value)
{
    ScriptInterface* part = value.type()->cast_to_class_id(value.payload(), T::script_class_id);
    if (part != nullptr) {
        return static_cast<T*>(part);
    }
    if (value.is_void()) {
        return nullptr;
    }
    throw TSError(std::string("Value is not of type <") + conversion_name_of<T>() + "> it is of type " +
                  value.type_name());
}

template <BoundClass T> T& value_cast_reference(const ScriptValue& value)
{
    ScriptInterface* part = value.type()->cast_to_class_id(value.payload(), T::script_class_id);
    if (part == nullptr) {
        throw TSError(std::string("Value is not of type <") + conversion_name_of<T>() + "> it is of type " +
                      value.type_name());
    }
    return *static_cast<T*>(part);
}

// The value kind (script/value_kind.h) whose values hold a native record type;
// each kind's header specialises it for its record.
template <class Record> struct ValueKindOf
{
};

// value_cast<T*> gives the object or null for the void value; value_cast<const
// T&> rejects the void value. Any other value throws TSError "Value is not of
// type <Name> it is of type " and the value's type name. value_cast<Record>
// reads the record of a value kind's value.
template <class T> decltype(auto) value_cast(const ScriptValue& value)
{
    if constexpr (requires { typename ValueKindOf<T>::type; }) {
        return ValueKindOf<T>::type::cast(value);
    } else if constexpr (std::is_pointer_v<T>) {
        return value_cast_pointer<std::remove_cv_t<std::remove_pointer_t<T>>>(value);
    } else {
        static_assert(std::is_reference_v<T>, "value_cast converts to pointers or references");
        return static_cast<T>(value_cast_reference<std::remove_cvref_t<T>>(value));
    }
}

// ---------------------------------------------------------------- conversions

// How a native parameter type is read from a script value.
template <class P> struct ArgumentTraits;

template <> struct ArgumentTraits<float>
{
    using Stored = float;
    static Stored convert(const ScriptValue& v) { return v.to_number(); }
    static const char* name() { return "number"; }
};

template <> struct ArgumentTraits<int>
{
    using Stored = int;
    static Stored convert(const ScriptValue& v) { return truncate_to_int(v.to_number()); }
    static const char* name() { return "number"; }
};

template <> struct ArgumentTraits<unsigned int>
{
    using Stored = unsigned int;
    static Stored convert(const ScriptValue& v)
    {
        return static_cast<unsigned int>(truncate_to_int(v.to_number()));
    }
    static const char* name() { return "number"; }
};

template <> struct ArgumentTraits<bool>
{
    using Stored = bool;
    static Stored convert(const ScriptValue& v) { return v.to_boolean(); }
    static const char* name() { return "object"; }
};

template <> struct ArgumentTraits<idstring>
{
    using Stored = idstring;
    static Stored convert(const ScriptValue& v) { return v.to_idstring(); }
    static const char* name() { return "object"; }
};

template <> struct ArgumentTraits<std::string>
{
    using Stored = std::string;
    static Stored convert(const ScriptValue& v) { return v.to_string(); }
    static const char* name() { return "string"; }
};

template <> struct ArgumentTraits<ScriptValue>
{
    using Stored = ScriptValue;
    static Stored convert(const ScriptValue& v) { return v; }
    static const char* name() { return "object"; }
};

// A parameter that takes any value as it is, as ScriptValue does, but prints
// as "Variant": a value that names a thing by name or by index.
struct ScriptVariant
{
    ScriptValue value;
};

template <> struct ArgumentTraits<ScriptVariant>
{
    using Stored = ScriptVariant;
    static Stored convert(const ScriptValue& v) { return ScriptVariant{v}; }
    static const char* name() { return "Variant"; }
};

template <class P>
requires BoundClass<std::remove_cv_t<std::remove_pointer_t<P>>> && std::is_pointer_v<P>
struct ArgumentTraits<P>
{
    using T = std::remove_cv_t<std::remove_pointer_t<P>>;
    using Stored = T*;
    static Stored convert(const ScriptValue& v) { return value_cast_pointer<T>(v); }
    static const char* name() { return signature_name_of<T>(); }
};

// The parameter as declared: const references read as their value type, a
// const reference to a bound class rejects the void value.
template <class P> struct Parameter
{
    using Traits = ArgumentTraits<std::remove_cvref_t<P>>;
    using Stored = typename Traits::Stored;
    static Stored convert(const ScriptValue& v) { return Traits::convert(v); }
    // Each stored argument is passed once: a parameter taken by value gets it moved.
    static P pass(Stored& s)
    {
        if constexpr (std::is_reference_v<P>) {
            return static_cast<P>(s);
        } else {
            return static_cast<P>(std::move(s));
        }
    }
    static const char* name() { return Traits::name(); }
};

template <class T>
requires BoundClass<std::remove_cvref_t<T>>
struct Parameter<T&>
{
    using Class = std::remove_cvref_t<T>;
    using Stored = Class*;
    static Stored convert(const ScriptValue& v) { return &value_cast_reference<Class>(v); }
    static T& pass(Stored& s) { return *s; }
    static const char* name() { return signature_name_of<Class>(); }
};

// How a native result is wrapped into a script value.
template <class R> struct ResultTraits;

template <> struct ResultTraits<void>
{
    static const char* name() { return nullptr; }
};

template <> struct ResultTraits<bool>
{
    static ScriptValue wrap(bool r) { return ClassBoolean::make_value(r); }
    static const char* name() { return "object"; }
};

template <> struct ResultTraits<float>
{
    static ScriptValue wrap(float r) { return ClassNumber::make_value(r); }
    static const char* name() { return "number"; }
};

template <> struct ResultTraits<int>
{
    static ScriptValue wrap(int r) { return ClassNumber::make_value(static_cast<float>(r)); }
    static const char* name() { return "number"; }
};

template <> struct ResultTraits<unsigned int>
{
    static ScriptValue wrap(unsigned int r) { return ClassNumber::make_value(static_cast<float>(r)); }
    static const char* name() { return "number"; }
};

template <> struct ResultTraits<std::string>
{
    static ScriptValue wrap(const std::string& r) { return ClassString::make_value(r); }
    static const char* name() { return "string"; }
};

template <> struct ResultTraits<idstring>
{
    static ScriptValue wrap(idstring r) { return ClassString::make_value(r); }
    static const char* name() { return "object"; }
};

template <> struct ResultTraits<ScriptValue>
{
    static ScriptValue wrap(const ScriptValue& r) { return r; }
    static const char* name() { return "object"; }
};

template <class P>
requires std::is_pointer_v<P> && std::is_base_of_v<LibraryHelper, std::remove_cv_t<std::remove_pointer_t<P>>>
struct ResultTraits<P>
{
    using T = std::remove_cv_t<std::remove_pointer_t<P>>;
    static ScriptValue wrap(T* r) { return ScriptValue(static_cast<LibraryHelper*>(r)); }
    static const char* name() { return signature_name_of<T>(); }
};

// A declared result type (references read as their value type; a reference to
// a bound class as its object).
template <class R> struct Result
{
    using Traits = ResultTraits<std::remove_cvref_t<R>>;
    static ScriptValue wrap(R r) { return Traits::wrap(r); }
    static const char* name() { return Traits::name(); }
};

// A member without result gives the void value; wrap_call runs a call and
// wraps whatever it returns, so callers need no case of their own for void.
template <> struct Result<void>
{
    static ScriptValue wrap() { return ScriptValue(); }
    static const char* name() { return nullptr; }
};

template <> struct Result<const void> : Result<void>
{
};

template <class T>
requires std::is_base_of_v<LibraryHelper, std::remove_cvref_t<T>>
struct Result<T&>
{
    using Class = std::remove_cvref_t<T>;
    static ScriptValue wrap(T& r) { return ScriptValue(static_cast<LibraryHelper&>(const_cast<Class&>(r))); }
    static const char* name() { return signature_name_of<Class>(); }
};

template <class R, class Call> ScriptValue wrap_call(Call&& call)
{
    if constexpr (std::is_void_v<R>) {
        std::forward<Call>(call)();
        return Result<R>::wrap();
    } else {
        return Result<R>::wrap(std::forward<Call>(call)());
    }
}

// ---------------------------------------------------------------- adapters

class TMFactoryBase : public MemberFactory, public ScriptClass
{
  public:
    TMFactoryBase() { holds_object_handle_ = true; }
    ScriptValue create_member_value(LibraryHelper* object) override;

    void retain(std::uint32_t payload) final;
    void release(std::uint32_t payload) final;
    float to_number(std::uint32_t payload) override;
    std::string to_string(std::uint32_t payload) override;
    bool to_boolean(std::uint32_t payload) override;
    // The object's type name, "." and the signature ("<destroyed c++ class>."
    // once the object is gone).
    std::string type_name(std::uint32_t payload) override;

    // Throws "Object already destroyed" or "To few arguments to: ...".
    void check_call(LibraryHelper* object, std::size_t required, std::size_t given, std::uint32_t handle);
    // The arguments completed with the trailing defaults when they reach the
    // required count; otherwise an unchanged copy.
    ScriptValueVector add_default_arguments(const ScriptValueVector& args, std::size_t required) const;

    ScriptValueVector default_arguments;

    // Gives the member its direct entry (ScriptClass::direct_call): only for
    // members that run no script code and whose entry gives exactly what the
    // call gives with that many arguments.
    void set_direct_call(DirectCall call, std::uint8_t arity)
    {
        direct_call_ = call;
        direct_arity_ = arity;
    }
};

namespace detail {

template <class... Names> std::string join_names(Names... names)
{
    std::string text;
    const char* list[] = {names..., nullptr};
    for (std::size_t i = 0; i + 1 < sizeof...(Names) + 1; ++i) {
        if (i != 0) {
            text += ", ";
        }
        text += list[i];
    }
    return text;
}

inline std::string method_signature(const std::string& parameters, const char* result)
{
    if (result == nullptr) {
        return "<member(" + parameters + ")>";
    }
    return "<member(" + parameters + "):" + result + ">";
}

// Calls the member with converted arguments; the last argument is converted
// first, so with several wrong arguments the last one's error is reported.
template <class C, class Ptr, class R, class... Args, std::size_t... I>
ScriptValue invoke_converted(C& object, Ptr member, const ScriptValue* args, std::index_sequence<I...>)
{
    std::tuple<std::optional<typename Parameter<Args>::Stored>...> stored;
    constexpr std::size_t n = sizeof...(Args);
    // Fold over the indices from the last to the first.
    (void)std::initializer_list<int>{
        (std::get<n - 1 - I>(stored).emplace(
             Parameter<std::tuple_element_t<n - 1 - I, std::tuple<Args...>>>::convert(args[n - 1 - I])),
         0)...};
    return wrap_call<R>(
        [&]() -> R { return std::invoke(member, object, Parameter<Args>::pass(*std::get<I>(stored))...); });
}

} // namespace detail

// A member of C with parameters Args... returning R (Ptr: the member or
// function pointer type).
template <class C, class Ptr, class R, class... Args> class TMMethodFactory final : public TMFactoryBase
{
  public:
    explicit TMMethodFactory(Ptr member) : member_(member) { calls_in_place_ = true; }

    std::string signature() override
    {
        return detail::method_signature(detail::join_names(Parameter<Args>::name()...), Result<R>::name());
    }

    ScriptValue call(std::uint32_t payload, const ScriptValueVector& args) override
    {
        constexpr std::size_t n = sizeof...(Args);
        if (n > 0 && args.size() < n && !default_arguments.empty()) {
            ScriptValueVector completed = add_default_arguments(args, n);
            return call_with(payload, completed.data(), completed.size());
        }
        return call_with(payload, args.data(), args.size());
    }

    ScriptValue call_in_place(std::uint32_t payload, const ScriptValue* args, std::size_t count) override
    {
        constexpr std::size_t n = sizeof...(Args);
        if (n > 0 && count < n && !default_arguments.empty()) {
            return call(payload, ScriptValueVector(args, args + count));
        }
        return call_with(payload, args, count);
    }

  private:
    ScriptValue call_with(std::uint32_t payload, const ScriptValue* args, std::size_t count)
    {
        constexpr std::size_t n = sizeof...(Args);
        LibraryHelper* object = LibraryHelper::object_of(payload);
        check_call(object, n, count, payload);
        return detail::invoke_converted<C, Ptr, R, Args...>(*static_cast<C*>(object), member_, args,
                                                            std::index_sequence_for<Args...>{});
    }

    Ptr member_;
};

// A member of C taking the whole argument vector unconverted.
template <class C, class Ptr, class R> class TMGeneralMethodFactory : public TMFactoryBase
{
  public:
    explicit TMGeneralMethodFactory(Ptr member) : member_(member) {}

    std::string signature() override { return detail::method_signature("...", Result<R>::name()); }

    ScriptValue call(std::uint32_t payload, const ScriptValueVector& args) override
    {
        LibraryHelper* object = LibraryHelper::object_of(payload);
        check_call(object, 0, args.size(), payload);
        C* target = static_cast<C*>(object);
        // Copies in the closure: with everything captured by reference,
        // GCC's optimiser under the sanitizers warns of an uninitialised read.
        Ptr member = member_;
        return wrap_call<R>([target, member, &args]() -> R { return std::invoke(member, *target, args); });
    }

  private:
    Ptr member_;
};

// A member of C answering for many names through a stored id.
template <class C, class Member = ScriptValue (C::*)(int, const ScriptValueVector&)>
class TMIDMethodFactory : public TMFactoryBase
{
  public:
    TMIDMethodFactory(Member member, int id) : member_(member), id_(id) {}

    std::string signature() override { return "<member>"; }

    ScriptValue call(std::uint32_t payload, const ScriptValueVector& args) override
    {
        LibraryHelper* object = LibraryHelper::object_of(payload);
        check_call(object, 0, args.size(), payload);
        return std::invoke(member_, *static_cast<C*>(object), id_, args);
    }

  private:
    Member member_;
    int id_;
};

// Property behaviour shared by the plain and the id-bound kind: reading is
// make_value, writing is assign; calls and member lookups go to the value.
class TMPropertyBase : public TMFactoryBase
{
  public:
    ScriptValue call(std::uint32_t payload, const ScriptValueVector& args) override
    {
        return make_value(payload).invoke(args);
    }
    ScriptValue member(std::uint32_t payload, idstring name, bool required) override
    {
        return make_value(payload).member(name, required);
    }
};

// A property of C: a getter returning G and a setter taking S (may be null,
// or nullptr itself with S void).
template <class C, class Getter, class Setter, class G, class S>
class TMPropertyFactory : public TMPropertyBase
{
  public:
    TMPropertyFactory(Getter getter, Setter setter) : getter_(getter), setter_(setter) {}

    std::string signature() override { return std::string("<") + Result<G>::name() + " property>"; }

    ScriptValue make_value(std::uint32_t payload) override
    {
        LibraryHelper* object = LibraryHelper::object_of(payload);
        if (object == nullptr) {
            return ScriptValue();
        }
        return Result<G>::wrap(std::invoke(getter_, *static_cast<C*>(object)));
    }

    void assign(std::uint32_t payload, ScriptValue value) override
    {
        LibraryHelper* object = LibraryHelper::object_of(payload);
        if (object == nullptr) {
            throw TSError("Object already destroyed");
        }
        if constexpr (!std::is_null_pointer_v<Setter>) {
            if (setter_ != nullptr) {
                auto stored = Parameter<S>::convert(value);
                std::invoke(setter_, *static_cast<C*>(object), Parameter<S>::pass(stored));
                return;
            }
        }
        // A read-only property fails as any value that cannot be assigned.
        ScriptClass::assign(payload, std::move(value));
    }

  private:
    Getter getter_;
    Setter setter_;
};

// A property of C whose getter and setter take a stored id first.
template <class C, class Getter, class Setter, class G, class S>
class TMIDPropertyFactory : public TMPropertyBase
{
  public:
    TMIDPropertyFactory(Getter getter, Setter setter, int id) : getter_(getter), setter_(setter), id_(id) {}

    std::string signature() override { return "<member>"; }
    std::int32_t member_id() override { return id_; }

    ScriptValue make_value(std::uint32_t payload) override
    {
        LibraryHelper* object = LibraryHelper::object_of(payload);
        if (object == nullptr) {
            return ScriptValue();
        }
        return Result<G>::wrap(std::invoke(getter_, *static_cast<C*>(object), id_));
    }

    void assign(std::uint32_t payload, ScriptValue value) override
    {
        LibraryHelper* object = LibraryHelper::object_of(payload);
        if (object == nullptr) {
            throw TSError("Object already destroyed");
        }
        if constexpr (!std::is_null_pointer_v<Setter>) {
            if (setter_ != nullptr) {
                auto stored = Parameter<S>::convert(value);
                std::invoke(setter_, *static_cast<C*>(object), id_, Parameter<S>::pass(stored));
                return;
            }
        }
        // A read-only property fails as any value that cannot be assigned.
        ScriptClass::assign(payload, std::move(value));
    }

  private:
    Getter getter_;
    Setter setter_;
    int id_;
};

// ---------------------------------------------------------------- what can be bound

namespace detail {

template <class... A> struct ParameterList
{
};

// A bindable callable: the class whose objects it is called on, its result,
// its parameters after the object and how it is stored. Member functions of a
// bound class, and free functions whose first parameter is a reference to one.
template <class F> struct BindingTraits
{
    static constexpr bool valid = false;
};

template <class C, class R, class... A> struct BindingTraits<R (C::*)(A...)>
{
    static constexpr bool valid = std::is_base_of_v<LibraryHelper, C>;
    static constexpr bool capture_less = true;
    using Class = C;
    using Result = R;
    using Parameters = ParameterList<A...>;
    using Stored = R (C::*)(A...);
};

template <class C, class R, class... A> struct BindingTraits<R (C::*)(A...) const>
{
    static constexpr bool valid = std::is_base_of_v<LibraryHelper, C>;
    static constexpr bool capture_less = true;
    using Class = C;
    using Result = R;
    using Parameters = ParameterList<A...>;
    using Stored = R (C::*)(A...) const;
};

template <class O, class R, class... A> struct BindingTraits<R (*)(O&, A...)>
{
    static constexpr bool valid = std::is_base_of_v<LibraryHelper, std::remove_const_t<O>>;
    static constexpr bool capture_less = true;
    using Class = std::remove_const_t<O>;
    using Result = R;
    using Parameters = ParameterList<A...>;
    using Stored = R (*)(O&, A...);
};

// A lambda is read through its call operator and stored as the function
// pointer it converts to, which only a lambda without captures does.
template <class Call> struct CallOperatorTraits
{
    static constexpr bool valid = false;
};

template <class L, class O, class R, class... A>
struct CallOperatorTraits<R (L::*)(O&, A...) const> : BindingTraits<R (*)(O&, A...)>
{
};

template <class L, class O, class R, class... A>
struct CallOperatorTraits<R (L::*)(O&, A...)> : BindingTraits<R (*)(O&, A...)>
{
};

template <class F, class Traits> constexpr bool converts_to_stored()
{
    if constexpr (Traits::valid) {
        return std::is_convertible_v<F, typename Traits::Stored>;
    } else {
        return false;
    }
}

template <class F>
requires std::is_class_v<F> && requires
{
    &F::operator();
}
struct BindingTraits<F> : CallOperatorTraits<decltype(&F::operator())>
{
    static constexpr bool capture_less =
        converts_to_stored<F, CallOperatorTraits<decltype(&F::operator())>>();
};

template <class List> struct SingleParameter
{
    static constexpr bool valid = false;
};

template <class P> struct SingleParameter<ParameterList<P>>
{
    static constexpr bool valid = true;
    using type = P;
};

// The setter parameter after the id of an id-bound property setter.
template <class List> struct IdSetterParameter
{
    static constexpr bool valid = false;
};

template <class P> struct IdSetterParameter<ParameterList<int, P>>
{
    static constexpr bool valid = true;
    using type = P;
};

} // namespace detail

// A member function of a bound class, a free function whose first parameter
// is a reference to a bound class, or a lambda of that shape.
template <class F>
concept BindableMember = detail::BindingTraits<std::decay_t<F>>::valid;

// The same without member functions.
template <class F>
concept ObjectFunction = BindableMember<F> && !std::is_member_function_pointer_v<std::decay_t<F>>;

// The adapter kinds by result type, as the member tables name them.
template <class R> struct ReturnType
{
    template <class C> using TMReturnOnlyFactory = TMMethodFactory<C, R (C::*)(), R>;
    template <class C, class A1> using TMOneArgumentFactory = TMMethodFactory<C, R (C::*)(A1), R, A1>;
    template <class C, class A1, class A2>
    using TMTwoArgumentFactory = TMMethodFactory<C, R (C::*)(A1, A2), R, A1, A2>;
    template <class C, class A1, class A2, class A3>
    using TMThreeArgumentFactory = TMMethodFactory<C, R (C::*)(A1, A2, A3), R, A1, A2, A3>;
    template <class C, class A1, class A2, class A3, class A4>
    using TMFourArgumentFactory = TMMethodFactory<C, R (C::*)(A1, A2, A3, A4), R, A1, A2, A3, A4>;
    template <class C, class A1, class A2, class A3, class A4, class A5>
    using TMFiveArgumentFactory = TMMethodFactory<C, R (C::*)(A1, A2, A3, A4, A5), R, A1, A2, A3, A4, A5>;
    template <class C, class A1, class A2, class A3, class A4, class A5, class A6>
    using TMSixArgumentFactory =
        TMMethodFactory<C, R (C::*)(A1, A2, A3, A4, A5, A6), R, A1, A2, A3, A4, A5, A6>;
    template <class C>
    using TMGeneralFactory = TMGeneralMethodFactory<C, R (C::*)(const ScriptValueVector&), R>;
};

} // namespace tvx::script
