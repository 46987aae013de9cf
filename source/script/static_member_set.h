// Static member tables. Every script-bound class T carries the empty base
// StaticMemberSet<T>, whose static `members` is T's member table, created and
// filled by a static initialiser before main runs (T::register_members adds
// the members in order) and never freed. A derived class's registration may
// first run its base's registration on its own table, and overrides a member
// by erasing its name before adding its own.
//
//   class Foo : public LibraryHelper, public StaticMemberSet<Foo> {
//   public:
//       static void register_members(MemberTable& t) {
//           add_member(t, "size", &Foo::size);
//           add_member(t, "move", &Foo::move, {ScriptValue(1.0f)}); // default for the last parameter
//           add_member(t, "speed", &Foo::speed, &Foo::set_speed);  // property
//           add_member(t, "half", [](Foo& f) { return f.size() / 2; }); // a lambda
//       }
//       MemberTable* member_set() override { return member_table(); }
//   };
#pragma once

#include "script/member_factory.h"

namespace tvx::script {

template <class T> class StaticMemberSet
{
  public:
    // T's member table, created and filled on first use.
    static MemberTable* member_table()
    {
        static MemberTable* const table = create_members();
        return table;
    }

    // Builds T's table and fills it through T::register_members.
    static MemberTable* create_members()
    {
        auto* table = new MemberTable(0);
        T::register_members(*table);
        return table;
    }

    // T's table; its static initialiser fills the table before main runs.
    static MemberTable* const members;
};

template <class T> MemberTable* const StaticMemberSet<T>::members = StaticMemberSet<T>::member_table();

namespace detail {

template <class Factory>
void push_member(MemberTable& table, const char* name, Factory* factory, ScriptValueVector defaults = {})
{
    factory->default_arguments = std::move(defaults);
    table.push_back(idstring(name), static_cast<MemberFactory*>(factory));
}

template <class F> using Binding = BindingTraits<std::decay_t<F>>;

template <class F> typename Binding<F>::Stored stored_member(F member)
{
    static_assert(Binding<F>::capture_less, "a lambda bound as a script member captures nothing");
    return member;
}

// The adapter of a method: one taking the whole argument vector gets it
// unconverted, any other gets each argument converted.
template <class C, class R, class Stored, class... A>
TMFactoryBase* method_factory(Stored member, ParameterList<A...>)
{
    if constexpr (std::is_same_v<ParameterList<A...>, ParameterList<const ScriptValueVector&>>) {
        return new TMGeneralMethodFactory<C, Stored, R>(member);
    } else {
        return new TMMethodFactory<C, Stored, R, A...>(member);
    }
}

template <class F> void add_method(MemberTable& table, const char* name, F member, ScriptValueVector defaults)
{
    using B = Binding<F>;
    push_member(table, name,
                method_factory<typename B::Class, typename B::Result>(stored_member(member),
                                                                      typename B::Parameters{}),
                std::move(defaults));
}

template <class F> void add_id_method(MemberTable& table, const char* name, F member, int id)
{
    using B = Binding<F>;
    static_assert(std::is_same_v<typename B::Parameters, ParameterList<int, const ScriptValueVector&>> &&
                      std::is_same_v<typename B::Result, ScriptValue>,
                  "an id-bound method takes (int, const ScriptValueVector&) and gives a ScriptValue");
    push_member(table, name,
                new TMIDMethodFactory<typename B::Class, typename B::Stored>(stored_member(member), id));
}

// Of two classes, one deriving from the other, the derived one.
template <class A, class B> using DerivedOf = std::conditional_t<std::is_base_of_v<A, B>, B, A>;

template <class G, class S> void add_property(MemberTable& table, const char* name, G getter, S setter)
{
    using GB = Binding<G>;
    static_assert(std::is_same_v<typename GB::Parameters, ParameterList<>>,
                  "a property getter takes nothing but the object");
    if constexpr (std::is_null_pointer_v<S>) {
        push_member(table, name,
                    new TMPropertyFactory<typename GB::Class, typename GB::Stored, std::nullptr_t,
                                          typename GB::Result, void>(stored_member(getter), nullptr));
    } else {
        using SB = Binding<S>;
        static_assert(SingleParameter<typename SB::Parameters>::valid && std::is_void_v<typename SB::Result>,
                      "a property setter takes one value and gives nothing");
        static_assert(std::is_base_of_v<typename GB::Class, typename SB::Class> ||
                          std::is_base_of_v<typename SB::Class, typename GB::Class>,
                      "a property's getter and setter belong to one class");
        using C = DerivedOf<typename GB::Class, typename SB::Class>;
        using Value = typename SingleParameter<typename SB::Parameters>::type;
        push_member(
            table, name,
            new TMPropertyFactory<C, typename GB::Stored, typename SB::Stored, typename GB::Result, Value>(
                stored_member(getter), stored_member(setter)));
    }
}

template <class G, class S>
void add_id_property(MemberTable& table, const char* name, G getter, S setter, int id)
{
    using GB = Binding<G>;
    static_assert(std::is_same_v<typename GB::Parameters, ParameterList<int>>,
                  "an id-bound property getter takes the id");
    if constexpr (std::is_null_pointer_v<S>) {
        push_member(table, name,
                    new TMIDPropertyFactory<typename GB::Class, typename GB::Stored, std::nullptr_t,
                                            typename GB::Result, void>(stored_member(getter), nullptr, id));
    } else {
        using SB = Binding<S>;
        static_assert(IdSetterParameter<typename SB::Parameters>::valid &&
                          std::is_void_v<typename SB::Result>,
                      "an id-bound property setter takes the id and one value and gives nothing");
        static_assert(std::is_base_of_v<typename GB::Class, typename SB::Class> ||
                          std::is_base_of_v<typename SB::Class, typename GB::Class>,
                      "a property's getter and setter belong to one class");
        using C = DerivedOf<typename GB::Class, typename SB::Class>;
        using Value = typename IdSetterParameter<typename SB::Parameters>::type;
        push_member(
            table, name,
            new TMIDPropertyFactory<C, typename GB::Stored, typename SB::Stored, typename GB::Result, Value>(
                stored_member(getter), stored_member(setter), id));
    }
}

} // namespace detail

// Every form takes a member function of the class or a free function (or a
// lambda without captures) whose first parameter is the object; a method
// whose only parameter is `const ScriptValueVector&` gets the whole argument
// vector unconverted.

// A method, with optional default values of its trailing parameters.
template <class C, class R, class... A>
void add_member(MemberTable& table, const char* name, R (C::*member)(A...), ScriptValueVector defaults = {})
{
    detail::add_method(table, name, member, std::move(defaults));
}

template <class C, class R, class... A>
void add_member(MemberTable& table, const char* name, R (C::*member)(A...) const,
                ScriptValueVector defaults = {})
{
    detail::add_method(table, name, member, std::move(defaults));
}

template <ObjectFunction F>
void add_member(MemberTable& table, const char* name, F function, ScriptValueVector defaults = {})
{
    detail::add_method(table, name, function, std::move(defaults));
}

// A method answering for many names through an id.
template <class C>
void add_member(MemberTable& table, const char* name, ScriptValue (C::*member)(int, const ScriptValueVector&),
                int id)
{
    detail::add_id_method(table, name, member, id);
}

template <ObjectFunction F> void add_member(MemberTable& table, const char* name, F function, int id)
{
    detail::add_id_method(table, name, function, id);
}

// A property: getter first, setter second (a null setter, or nullptr, makes
// it read-only).
template <class C, class G, class S>
void add_member(MemberTable& table, const char* name, G (C::*getter)() const, void (C::*setter)(S))
{
    detail::add_property(table, name, getter, setter);
}

template <class C, class G, class S>
void add_member(MemberTable& table, const char* name, G (C::*getter)(), void (C::*setter)(S))
{
    detail::add_property(table, name, getter, setter);
}

template <BindableMember G, class S>
requires BindableMember<S> || std::is_null_pointer_v<S>
void add_member(MemberTable& table, const char* name, G getter, S setter)
{
    detail::add_property(table, name, getter, setter);
}

// An id-bound property: the getter takes the id, the setter the id and the value.
template <class C, class G, class S>
void add_member(MemberTable& table, const char* name, G (C::*getter)(int), void (C::*setter)(int, S), int id)
{
    detail::add_id_property(table, name, getter, setter, id);
}

template <class C, class G, class S>
void add_member(MemberTable& table, const char* name, G (C::*getter)(int) const, void (C::*setter)(int, S),
                int id)
{
    detail::add_id_property(table, name, getter, setter, id);
}

template <BindableMember G, class S>
requires BindableMember<S> || std::is_null_pointer_v<S>
void add_member(MemberTable& table, const char* name, G getter, S setter, int id)
{
    detail::add_id_property(table, name, getter, setter, id);
}

// Gives the method registered under name a direct entry for the
// interpreter (ScriptClass::direct_call); the name must be a method
// registered with add_member before.
inline void set_direct_call(MemberTable& table, const char* name, ScriptClass::DirectCall call,
                            std::uint8_t arity)
{
    const std::int32_t at = table.find(idstring(name));
    auto* factory = at >= 0 ? dynamic_cast<TMFactoryBase*>(table.value_at(at)) : nullptr;
    if (factory != nullptr) {
        factory->set_direct_call(call, arity);
    }
}

} // namespace tvx::script
