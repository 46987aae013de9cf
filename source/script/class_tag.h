// Type objects of values that stand for another value:
// - ClassTag: the tag of a value (its member "extension"); reading it reads
//   the tagged value's tag, assigning it writes that tag;
// - MemberClass: the member handle of a value (its member "member"); calling
//   it with a name looks that member up, a missing one giving void;
// - ClassIdMethod: a bound method, a receiver and a method name read but not
//   yet called (the "substring" of a string before its argument list).
// Each keeps its records in a slot table. A freed slot keeps its value until
// the slot is reused.
#pragma once

#include "script/script_value.h"
#include "script/slot_table.h"

namespace tvx::script {

class ClassTag : public ScriptClass
{
  public:
    static ClassTag* instance()
    {
        static ClassTag* const type = new ClassTag();
        return type;
    }
    static ScriptValue make_tag(const ScriptValue& tagged);

    void retain(std::uint32_t payload) override { table_.retain(payload); }
    void release(std::uint32_t payload) override { table_.release(payload); }
    float to_number(std::uint32_t payload) override;
    std::string to_string(std::uint32_t payload) override;
    bool to_boolean(std::uint32_t payload) override;
    void assign(std::uint32_t payload, ScriptValue value) override;
    ScriptValue call(std::uint32_t payload, const ScriptValueVector& args) override;
    ScriptValue member(std::uint32_t payload, idstring name, bool required) override;
    std::string type_name(std::uint32_t payload) override;
    ScriptValue make_value(std::uint32_t payload) override;

    SlotTable<ScriptValue>& table() { return table_; }

  private:
    SlotTable<ScriptValue> table_;
};

class MemberClass : public ScriptClass
{
  public:
    static MemberClass* instance()
    {
        static MemberClass* const type = new MemberClass();
        return type;
    }
    static ScriptValue make_member(const ScriptValue& value);

    void retain(std::uint32_t payload) override { table_.retain(payload); }
    void release(std::uint32_t payload) override { table_.release(payload); }
    std::string to_string(std::uint32_t payload) override;
    bool to_boolean(std::uint32_t payload) override;
    ScriptValue call(std::uint32_t payload, const ScriptValueVector& args) override;
    std::string type_name(std::uint32_t payload) override;

    SlotTable<ScriptValue>& table() { return table_; }

  private:
    SlotTable<ScriptValue> table_;
};

class ClassIdMethod : public ScriptClass
{
  public:
    struct Record
    {
        ScriptValue receiver;
        idstring name;
    };

    static ClassIdMethod* instance()
    {
        static ClassIdMethod* const type = new ClassIdMethod();
        return type;
    }
    static ScriptValue make_method(const ScriptValue& receiver, idstring name);

    void retain(std::uint32_t payload) override { table_.retain(payload); }
    void release(std::uint32_t payload) override { table_.release(payload); }
    std::string to_string(std::uint32_t payload) override;
    bool to_boolean(std::uint32_t payload) override;
    ScriptValue call(std::uint32_t payload, const ScriptValueVector& args) override;
    std::string type_name(std::uint32_t payload) override;

    SlotTable<Record>& table() { return table_; }

  private:
    SlotTable<Record> table_;
};

} // namespace tvx::script
