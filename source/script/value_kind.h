#pragma once

// Value kinds: the type objects of script values that hold a native record
// in a counted pool (vectors, rotations, polar coordinates, 64-bit integers).
// A kind Kind derives from ValueKind<Kind, Record> and names itself:
//   static constexpr const char* kind_name = "vector3";      // type name "<vector3>"
//   static constexpr const char* cast_error = "Value is not of type <vector3>, it is of type";
//   static constexpr const char* signature_name = "Vector3"; // in member signatures
// and binds its record type for native members with
//   template <> struct ValueKindOf<Vector3> { using type = ClassVector3; };
// Arguments of the record type must then be values of exactly that kind;
// results become new values of it; value_cast<Record> reads the record.

#include <cstdint>
#include <string>

#include "script/counted_pool_class.h"
#include "script/member_factory.h"

namespace tvx::script {

template <class Kind, class Record> class ValueKind : public CountedPoolClass<Record>
{
  public:
    using record_type = Record;

    // The one type object, with its store (created on first use).
    static Kind* instance()
    {
        static Kind* const type = new Kind();
        return type;
    }
    static ScriptValue make_value(const Record& record) { return instance()->make_record_value(record); }
    static bool is(const ScriptValue& value) { return value.type() == instance(); }
    // The stored record of a value of this kind; any other value throws
    // TSError: Kind::cast_error and the value's type name.
    static Record cast(const ScriptValue& value)
    {
        Kind* type = instance();
        if (value.type() != type) {
            throw TSError(Kind::cast_error + value.type_name());
        }
        return type->record(value.payload());
    }

    std::string type_name(std::uint32_t) override { return std::string("<") + Kind::kind_name + ">"; }
};

template <class Kind> struct ValueKindArgument
{
    using Stored = typename Kind::record_type;
    static Stored convert(const ScriptValue& v) { return Kind::cast(v); }
    static const char* name() { return Kind::signature_name; }
};

template <class Kind> struct ValueKindResult
{
    static ScriptValue wrap(const typename Kind::record_type& r) { return Kind::make_value(r); }
    static const char* name() { return Kind::signature_name; }
};

template <class P>
requires requires
{
    typename ValueKindOf<P>::type;
}
struct ArgumentTraits<P> : ValueKindArgument<typename ValueKindOf<P>::type>
{
};

template <class R>
requires requires
{
    typename ValueKindOf<R>::type;
}
struct ResultTraits<R> : ValueKindResult<typename ValueKindOf<R>::type>
{
};

} // namespace tvx::script
