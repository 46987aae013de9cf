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

} // namespace detail

// A method, with optional default values of its trailing parameters.
template <class C, class R, class... A>
void add_member(MemberTable& table, const char* name, R (C::*member)(A...), ScriptValueVector defaults = {})
{
    detail::push_member(table, name, new TMMethodFactory<C, R (C::*)(A...), R, A...>(member),
                        std::move(defaults));
}

template <class C, class R, class... A>
void add_member(MemberTable& table, const char* name, R (C::*member)(A...) const,
                ScriptValueVector defaults = {})
{
    detail::push_member(table, name, new TMMethodFactory<C, R (C::*)(A...) const, R, A...>(member),
                        std::move(defaults));
}

// A method taking the whole argument vector.
template <class C, class R>
void add_member(MemberTable& table, const char* name, R (C::*member)(const ScriptValueVector&))
{
    detail::push_member(table, name,
                        new TMGeneralMethodFactory<C, R (C::*)(const ScriptValueVector&), R>(member));
}

template <class C, class R>
void add_member(MemberTable& table, const char* name, R (C::*member)(const ScriptValueVector&) const)
{
    detail::push_member(table, name,
                        new TMGeneralMethodFactory<C, R (C::*)(const ScriptValueVector&) const, R>(member));
}

// A method answering for many names through an id.
template <class C>
void add_member(MemberTable& table, const char* name, ScriptValue (C::*member)(int, const ScriptValueVector&),
                int id)
{
    detail::push_member(table, name, new TMIDMethodFactory<C>(member, id));
}

// A property: getter first, setter second (a null setter makes it read-only).
template <class C, class G, class S>
void add_member(MemberTable& table, const char* name, G (C::*getter)() const, void (C::*setter)(S))
{
    detail::push_member(table, name,
                        new TMPropertyFactory<C, G (C::*)() const, void (C::*)(S), G, S>(getter, setter));
}

template <class C, class G, class S>
void add_member(MemberTable& table, const char* name, G (C::*getter)(), void (C::*setter)(S))
{
    detail::push_member(table, name,
                        new TMPropertyFactory<C, G (C::*)(), void (C::*)(S), G, S>(getter, setter));
}

// An id-bound property.
template <class C, class G, class S>
void add_member(MemberTable& table, const char* name, G (C::*getter)(int), void (C::*setter)(int, S), int id)
{
    detail::push_member(
        table, name,
        new TMIDPropertyFactory<C, G (C::*)(int), void (C::*)(int, S), G, S>(getter, setter, id));
}

template <class C, class G, class S>
void add_member(MemberTable& table, const char* name, G (C::*getter)(int) const, void (C::*setter)(int, S),
                int id)
{
    detail::push_member(
        table, name,
        new TMIDPropertyFactory<C, G (C::*)(int) const, void (C::*)(int, S), G, S>(getter, setter, id));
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
