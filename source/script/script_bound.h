// The script identity of a bound native class, written once. A class T
// derives from ScriptBound<T, Base> (Base: LibraryHelper, or a bound class T
// extends) and states its identity with static members:
//
//   class Unit : public ScriptBound<Unit> {
//   public:
//       static constexpr std::uint32_t script_class_id = 0x...;     // required
//       static constexpr const char* script_class_name = "Unit";    // "<Unit>"
//       static constexpr ScriptRelease script_release = ScriptRelease::scripts;
//       static void register_members(MemberTable& table);
//   };
//
// From these ScriptBound answers:
// - cast: the object for T's class id, otherwise what Base's cast answers
//   (so a derived class is still cast to the ids of its bases);
// - is_a: T's class id or whatever Base's is_a answers; a class with a type
//   test of its own (a const is_a, as persistent objects have) answers that
//   one; with script_type_test = ScriptTypeTest::cast_only only Base's answer;
// - type_name: "<" and script_type_name (or, without one, script_class_name)
//   and ">";
// - member_set: T's static member table (StaticMemberSet<T>);
// - on_last_reference: as script_release says (ScriptRelease::native when T
//   does not say).
// A class may still override any of them where its rule differs.
#pragma once

#include <cstdint>
#include <string>

#include "script/library.h"
#include "script/static_member_set.h"

namespace tvx::script {

// What becomes of a bound object when its last script value goes.
enum class ScriptRelease
{
    native,     // native code owns it: nothing happens
    when_owned, // deleted when its `script_owned` flag is set
    scripts,    // the scripts own it: always deleted
};

// What is_a answers beyond the base's answer.
enum class ScriptTypeTest
{
    class_id,  // the class id (the default)
    cast_only, // nothing: only cast answers the class id
};

template <class T> constexpr const char* script_type_name_of()
{
    if constexpr (requires { T::script_type_name; }) {
        return T::script_type_name;
    } else {
        return T::script_class_name;
    }
}

template <class T> constexpr ScriptRelease script_release_of()
{
    if constexpr (requires { T::script_release; }) {
        return T::script_release;
    } else {
        return ScriptRelease::native;
    }
}

template <class T> constexpr ScriptTypeTest script_type_test_of()
{
    if constexpr (requires { T::script_type_test; }) {
        return T::script_type_test;
    } else {
        return ScriptTypeTest::class_id;
    }
}

template <class T, class Base = LibraryHelper> class ScriptBound : public Base, public StaticMemberSet<T>
{
  public:
    using Base::Base;
    // Keeps Base's other type tests (a persistent class's const is_a) visible.
    using Base::is_a;

    bool is_a(std::uint32_t class_id) override
    {
        if constexpr (requires(const T& object, std::uint32_t id) { object.is_a(id); }) {
            return static_cast<const T*>(this)->is_a(class_id);
        } else if constexpr (script_type_test_of<T>() == ScriptTypeTest::cast_only) {
            return Base::is_a(class_id);
        } else {
            return class_id == T::script_class_id || Base::is_a(class_id);
        }
    }

    ScriptInterface* cast(std::uint32_t class_id) override
    {
        if (class_id == T::script_class_id) {
            return this;
        }
        return Base::cast(class_id);
    }

    std::string type_name() override
    {
        static const std::string name = std::string("<") + script_type_name_of<T>() + ">";
        return name;
    }

    MemberTable* member_set() override { return StaticMemberSet<T>::member_table(); }

    void on_last_reference() override
    {
        constexpr ScriptRelease release = script_release_of<T>();
        if constexpr (release == ScriptRelease::scripts) {
            delete static_cast<T*>(this);
        } else if constexpr (release == ScriptRelease::when_owned) {
            if (static_cast<T*>(this)->script_owned) {
                delete static_cast<T*>(this);
            }
        } else {
            Base::on_last_reference();
        }
    }
};

} // namespace tvx::script
