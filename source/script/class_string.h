// The string type object. A string value's payload is a slot of the string
// table, whose records keep the text and its idstring lazily: a string made
// from an idstring gets its text only when a text is needed, and a string
// made from a text is interned only when an idstring is needed.
//
// Operations that count or cut characters ("size", "substring", "index" and
// calling a string) work on the text decoded into 16-bit units; all others
// work on bytes. Every operation answers a new string; none changes one.
#pragma once

#include "script/script_value.h"
#include "script/slot_table.h"

namespace tvx::script {

class ClassString : public ScriptClass
{
  public:
    struct Record
    {
        // 0: text valid, idstring not computed; 1: idstring valid, text not
        // filled in; 2: both valid.
        std::uint32_t state = 2;
        std::string text;
        idstring id;
    };

    static ClassString* instance()
    {
        static ClassString* const type = new ClassString();
        return type;
    }
    static ScriptValue make_value(const std::string& text);
    static ScriptValue make_value(std::string&& text);
    static ScriptValue make_value(idstring id);
    using ScriptClass::make_value;
    static bool is(const ScriptValue& value) { return value.type() == instance(); }

    // The text of a string payload (filled in from the idstring when needed).
    const std::string& text(std::uint32_t payload);

    void retain(std::uint32_t payload) override { table_.retain(payload); }
    void release(std::uint32_t payload) override;
    float to_number(std::uint32_t payload) override;
    std::string to_string(std::uint32_t payload) override;
    bool to_boolean(std::uint32_t payload) override;
    idstring to_idstring(std::uint32_t payload) override;
    ScriptValue call_method(std::uint32_t payload, idstring name, const ScriptValueVector& args) override;
    ScriptValue call(std::uint32_t payload, const ScriptValueVector& args) override;
    ScriptValue member(std::uint32_t payload, idstring name, bool required) override;
    ScriptValue add(std::uint32_t payload, ScriptValue other) override;
    ScriptValue multiply(std::uint32_t payload, ScriptValue other) override;
    bool less(std::uint32_t payload, ScriptValue other) override;
    std::string type_name(std::uint32_t payload) override;

    SlotTable<Record>& table() { return table_; }

    // The string helpers, on plain texts (exposed for native callers and tests).
    static std::string format(const std::string& format, const ScriptValueVector& args);
    static std::string next(const std::string& text);
    static std::string whiteout(const std::string& text);
    static std::string whitein(const std::string& text);
    static std::string to_hex(const std::string& text);
    static std::string from_hex(const std::string& text);

  private:
    static std::uint32_t new_slot();

    SlotTable<Record> table_;
};

} // namespace tvx::script
