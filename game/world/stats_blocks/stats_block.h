#pragma once
// tvx::StatsBlock: an ordered record of named, typed game values (number,
// string, boolean, script object, list, vector, map), used for the game
// state of units and the settings of view ports, the application and other
// parts. Values are addressed by index and found by name. Blocks copied
// from one template share one reference-counted Layout, which carries the
// script member table: once the layout is finalised every value is a
// script property of the block, next to nine methods.
//
// Out-of-range indexes and unknown names are never errors: setters do
// nothing and getters answer fixed defaults (-1.0, false, empty, null, nil,
// "error", kind 8). Only script-facing type errors raise TSError, and a
// value that raises keeps what it held.
//
// A value object is never replaced after it is made (only operator= and the
// destructor delete values), so the address of a payload stays valid as long
// as the block and the value exist. Main thread only.

#include "scene/persistent_object.h"
#include "script/script_bound.h"
#include "script/script_value.h"
#include "script/strings/id_string.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace tvx {

namespace script {
class ScriptList;
class ScriptMap;
class ScriptVector;
} // namespace script

class StatsBlock : public PersistentObject, public script::ScriptBound<StatsBlock>
{
  public:
    static constexpr std::uint32_t script_class_id = 0x185328D0;
    static constexpr const char* script_class_name = "StatsBlock";
    static constexpr const char* script_signature_name = "StatsBlock";
    static constexpr script::ScriptRelease script_release = script::ScriptRelease::when_owned;

    // Kind codes of values (there is no 7; 8 answers for "no value").
    enum ValueType : std::int32_t
    {
        type_number = 0,
        type_string = 1,
        type_boolean = 2,
        type_object = 3,
        type_list = 4,
        type_vector = 5,
        type_map = 6,
        type_none = 8,
    };

    // The part every block copied from one origin holds in common.
    struct Layout
    {
        Layout() : members(0) {}
        ~Layout();
        Layout(const Layout&) = delete;
        Layout& operator=(const Layout&) = delete;

        bool finalised = false;
        std::uint32_t reference_count = 1;
        script::MemberTable members;
    };

    // One named value. The base answers every typed access through script
    // values, so that cross-kind access follows the script conversions.
    class Value
    {
      public:
        explicit Value(script::idstring name) : name(name) {}
        virtual ~Value() = default;
        virtual std::int32_t type() const = 0;
        virtual void set_number(float v);
        virtual float get_number() const;
        virtual void set_bool(bool v);
        virtual bool get_bool() const;
        virtual void set_string(const std::string& v);
        virtual std::string get_string() const;
        virtual void set_from_script_value(const script::ScriptValue&) {}
        virtual script::ScriptValue to_script_value() const { return {}; }
        virtual void* value_address() { return nullptr; }
        // A new value of the same kind, name and contents (containers
        // copied, an object value retained once more).
        virtual std::unique_ptr<Value> copy() const = 0;

        script::idstring name;
    };
    class NumberValue;
    class StringValue;
    class BoolValue;
    class ObjectValue;
    class ListValue;
    class VectorValue;
    class MapValue;

    StatsBlock();
    StatsBlock(const StatsBlock& other);
    StatsBlock& operator=(const StatsBlock& other);
    ~StatsBlock() override;

    // The script protocol's type test and ordering stay visible beside the
    // block's own.
    using ScriptBound::compare;
    using ScriptBound::is_a;
    bool is_a(std::uint32_t id) const override { return id == script_class_id || PersistentObject::is_a(id); }
    std::uint32_t type_id() const override { return script_class_id; }

    // Value-wise copy into the existing values: nothing when the counts
    // differ; stops at the first value whose kind or name differs (earlier
    // values are already copied). Write protection is not consulted.
    void assign(const StatsBlock& other);
    // Value-wise equality of counts, kinds, names and script values.
    bool compare(const StatsBlock& other) const;

    // Appends a value of the kind with its initial value and answers its
    // index; -1 (and no change) when the layout is finalised or the kind is
    // not 0 to 6.
    std::int32_t add_value(script::idstring name, std::int32_t kind);
    // Finalises the layout and fills its member table: one property per
    // value, then the nine methods. A second call does nothing.
    void register_script_library();

    // Access by index.
    script::ScriptValue get_value(std::int32_t index) const;
    // Sets the value from a script value unless the block is
    // write-protected.
    void set_value(std::int32_t index, script::ScriptValue value);
    void set_number(std::int32_t index, float v);
    void set_number_from_int(std::int32_t index, std::int32_t v);
    void set_bool(std::int32_t index, bool v);
    void set_string(std::int32_t index, const std::string& v);
    void set_string_from_cstr(std::int32_t index, const char* v);
    void set_from_number(std::int32_t index, float v);
    void set_from_bool(std::int32_t index, bool v);
    void set_from_string(std::int32_t index, const std::string& v);
    float get_number(std::int32_t index) const;
    bool get_bool(std::int32_t index) const;
    std::string get_string(std::int32_t index) const;
    void* value_address(std::int32_t index);
    script::idstring value_name(std::int32_t index) const;
    std::int32_t value_type(std::int32_t index) const;
    std::int32_t value_count() const { return static_cast<std::int32_t>(values_.size()); }

    // Access by name: the index of the value, or -1. A block of more than 5
    // values looks the name up in its layout's member table, so it finds
    // nothing until the layout is finalised.
    std::int32_t find_value(script::idstring name) const;
    float* number_address_by_name(script::idstring name);
    std::string* string_address_by_name(script::idstring name);
    bool* bool_address_by_name(script::idstring name);
    float get_number_by_name(script::idstring name) const;
    bool get_bool_by_name(script::idstring name) const;
    std::string get_string_by_name(script::idstring name) const;

    bool write_protected() const { return write_protected_; }
    // For owners that need a read-only block; only set_value looks at it.
    void set_write_protected(bool protect) { write_protected_ = protect; }

    const Layout* layout() const { return layout_; }

    // When set, the block deletes itself with its last script reference.
    bool script_owned = false;

    // Script side.
    static void register_members(script::MemberTable&) {}
    script::MemberTable* member_set() override { return &layout_->members; }
    std::string type_name() override { return "<Statsblock:" + std::string(name.str()) + ">"; }

  private:
    Value* value_at(std::int32_t index) const;
    void release_layout();
    void copy_values_from(const StatsBlock& other);

    // The script methods.
    void script_assign(const StatsBlock& other) { assign(other); }
    bool script_compare(const StatsBlock& other) const { return compare(other); }
    StatsBlock* script_make_new();
    bool script_write_protected() const { return write_protected_; }
    std::int32_t script_find_value(script::ScriptValue name) const;
    script::ScriptValue script_get_value(std::int32_t index) const { return get_value(index); }
    void script_set_value(std::int32_t index, script::ScriptValue value)
    {
        set_value(index, std::move(value));
    }
    script::ScriptMap* script_get_values_as_map() const;
    void script_set_values_from_map(script::ScriptValue map);

    bool write_protected_ = false;
    Layout* layout_ = nullptr;
    std::vector<std::unique_ptr<Value>> values_;
};

} // namespace tvx
