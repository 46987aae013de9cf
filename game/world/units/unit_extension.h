#pragma once
// Unit extensions: behaviour objects that belong to one unit and are made,
// per unit, by the extension descriptions of the unit's type.
//
// A unit type file names an extension kind by the element name of a child
// of "unit" that is not one of the type's own keys; the
// UnitExtensionFactory turns such an element into a description of that
// kind (description i of a type makes extension i of every unit of it).
#include "script/script_rte.h"
#include "script/script_value.h"
#include "script/strings/id_string.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace tvx {

class RenderDevice;
class Unit;
class XMLNode;
class UE_Description;

class UnitExtension
{
  public:
    UnitExtension(Unit* unit, const UE_Description* description) : unit_(unit), description_(description) {}
    virtual ~UnitExtension() = default;
    UnitExtension(const UnitExtension&) = delete;
    UnitExtension& operator=(const UnitExtension&) = delete;

    virtual script::ScriptValue property_value() { return {}; }
    virtual void set_property_value(const script::ScriptValue&) {}
    virtual script::ScriptValue script_value(const std::vector<script::ScriptValue>&) { return {}; }
    virtual void update() {}
    virtual bool needs_update() { return true; }
    // A unit drawn in a GUI view hands the device to every extension that
    // accepts it (accepts_value true), which then draws in receive_value.
    virtual bool accepts_value(RenderDevice&) { return false; }
    virtual void receive_value(RenderDevice&) {}
    virtual std::uint32_t class_id() const = 0;

    Unit* unit() const { return unit_; }
    const UE_Description* description() const { return description_; }

  private:
    Unit* unit_;
    const UE_Description* description_;
};

class UE_Description
{
  public:
    virtual ~UE_Description() = default;
    UE_Description() = default;
    UE_Description(const UE_Description&) = delete;
    UE_Description& operator=(const UE_Description&) = delete;

    // Called for each description of a type when the type is preloaded.
    virtual void preload() {}
    virtual std::uint8_t creation_pass() const { return 0; }
    virtual std::uint8_t destruction_pass() const { return 0; }
    // A new extension for the unit (owned by the caller), or null.
    virtual std::unique_ptr<UnitExtension> create_extension(Unit* unit) const = 0;
    virtual bool valid() const { return valid_; }
    virtual bool exposes_method() const { return false; }
    virtual bool exposes_property() const { return false; }
    virtual script::idstring name() const { return {}; }
    void set_valid(bool valid) { valid_ = valid; }

    // Reports about the element. Nothing is printed; the messages are kept
    // so that the loader of the type can say what was wrong and where.
    void warning_in_xml(const XMLNode& element, const std::string& message) const;
    void error_in_xml(const XMLNode& element, const std::string& message) const;
    const std::vector<std::string>& reports() const { return reports_; }

  private:
    bool valid_ = false;
    mutable std::vector<std::string> reports_;
};

class UnitExtensionFactory
{
  public:
    using Creator = std::function<std::unique_ptr<UE_Description>(const XMLNode&, UnitExtensionFactory&)>;

    UnitExtensionFactory() = default;
    ~UnitExtensionFactory();
    UnitExtensionFactory(const UnitExtensionFactory&) = delete;
    UnitExtensionFactory& operator=(const UnitExtensionFactory&) = delete;

    // A name that is registered already keeps its creator.
    void register_creator(script::idstring element_name, Creator creator);
    // Registers the engine's own kinds: "controller" and "script_class".
    void register_builtin();
    bool has_creator(script::idstring element_name) const
    {
        return creators_.count(element_name.index()) != 0;
    }
    // A new description of the kind registered under the name, or null when
    // there is none.
    std::unique_ptr<UE_Description> create_description(script::idstring element_name, const XMLNode& element);

    // The extension factory program: the data folder of the run followed
    // by path, as ".tsf" source or ".txe" compiled file, loaded through the
    // host's script environment; its global `init` is called once loaded.
    // A program loaded before is dropped without its `destroy`. Neither
    // file there: no program. Load and `init` errors are thrown as the
    // environment's error naming the file.
    void load_script(const std::string& path);
    bool has_script() const { return program_ != nullptr; }
    // The program's file name without extension; empty without a program.
    const std::string& script_path() const { return program_path_; }
    // What the program's `create_descriptor` answers for the name; nil
    // without a program or without that function.
    script::ScriptValue script_class(script::idstring name);

  private:
    // Calls the program's global of the name when it has one.
    script::ScriptValue call_program(script::idstring name, script::ScriptValueVector& arguments);
    void drop_program();
    // Whether there is a program and the environment that loaded it is still
    // the running one (it may have gone, and taken its programs, before us).
    bool program_alive() const;

    std::map<std::uint32_t, Creator> creators_;
    script::ScriptRTE* program_rte_ = nullptr;
    script::ScriptRTE::LoadedScript* program_ = nullptr;
    std::string program_path_;
};

// True when the text is not empty, starts with an ASCII letter or '_' and
// goes on with ASCII letters, digits and '_' only.
bool is_valid_parameter_name(script::idstring name);
bool is_valid_parameter_name(const std::string& text);

} // namespace tvx
