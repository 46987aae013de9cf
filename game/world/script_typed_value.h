#pragma once
// Script values that name their class in a member's signature text while the
// member hands back a value it already holds: a script-owned result record
// (a ray-cast hit), a bound object of a class the signature names (a mover),
// or nil from a member whose object kind the unit cannot have (an effect
// surface). As a parameter it takes the script value unconverted (a unit
// argument that still names the unit once it is deleted) and prints as
// Name::text.
#include "script/member_factory.h"

#include <utility>

namespace tvx {

namespace script_class_names {
struct Mover
{
    static constexpr const char* text = "Mover";
};
struct EffectSurface
{
    static constexpr const char* text = "EffectSurface";
};
struct DecalSurfaceBase
{
    static constexpr const char* text = "DecalSurfaceBase";
};
struct StateMachineInstance
{
    static constexpr const char* text = "animation::StateMachineInstance";
};
struct StatsBlock
{
    static constexpr const char* text = "StatsBlock";
};
struct Unit
{
    static constexpr const char* text = "Unit";
};
struct UnitManager
{
    static constexpr const char* text = "UnitManager";
};
struct XMLNode
{
    static constexpr const char* text = "XMLNode";
};
struct SlotMask
{
    static constexpr const char* text = "SlotMask";
};
} // namespace script_class_names

// A script value whose signature name is Name::text.
template <class Name> struct TypedScriptValue
{
    TypedScriptValue() = default;
    explicit TypedScriptValue(script::ScriptValue v) : value(std::move(v)) {}
    script::ScriptValue value;
};

// The Variant parameter (script/member_factory.h).
using script::ScriptVariant;

} // namespace tvx

namespace tvx::script {

template <class Name> struct ResultTraits<TypedScriptValue<Name>>
{
    static ScriptValue wrap(const TypedScriptValue<Name>& r) { return r.value; }
    static const char* name() { return Name::text; }
};

template <class Name> struct ArgumentTraits<TypedScriptValue<Name>>
{
    using Stored = TypedScriptValue<Name>;
    static Stored convert(const ScriptValue& v) { return Stored(v); }
    static const char* name() { return Name::text; }
};

} // namespace tvx::script
