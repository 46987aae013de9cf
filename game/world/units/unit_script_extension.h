#pragma once
// Script-class extensions: a "script_class" element of a unit type names a
// class that the unit extension factory program hands out through its
// global `create_descriptor`; each unit of the type gets an instance made by
// the class's `create_extension`, which the unit's update then calls through
// the instance's `update` (or `paused_update` while the game is paused) in
// the unit-manager slots that the extension's slot mask allows.
//
// Script calls, arguments in order:
//   class   init(element copy, description)    once, when the type is read
//   class   create_extension(extension, unit)  per unit; answers the instance
//   inst.   update(unit, extension, time, step)         unit timer
//   inst.   paused_update(unit, extension, time, step)  wall timer
//   inst.   destroy()  and  class destroy()    not while shutting down
// The unit method named after the extension answers the instance.
#include "script/script_bound.h"
#include "script/script_value.h"
#include "script/strings/id_string.h"
#include "world/units/unit_extension.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace tvx {

class ScriptXMLNode;
class XMLNode;

class UED_ScriptExtension : public UE_Description, public script::ScriptBound<UED_ScriptExtension>
{
  public:
    static constexpr std::uint32_t script_class_id = 0x2EDF0821;
    static constexpr const char* script_class_name = "UED_ScriptExtension";

    // Reads the element and resolves its class through the factory. Script
    // errors of the class's `init` and a class without `create_extension`
    // pass to the caller.
    UED_ScriptExtension(const XMLNode& element, UnitExtensionFactory& factory);
    ~UED_ScriptExtension() override;

    static void register_members(script::MemberTable& table);

    std::uint8_t creation_pass() const override { return 7; }
    std::uint8_t destruction_pass() const override { return 7; }
    bool exposes_method() const override { return true; }
    bool exposes_property() const override { return false; }
    script::idstring name() const override { return name_; }
    std::unique_ptr<UnitExtension> create_extension(Unit* unit) const override;
    virtual std::uint32_t class_id() const { return script_class_id; }

    const script::ScriptValue& script_class() const { return class_; }
    const script::ScriptValue& create_function() const { return create_function_; }

    // Script member adapters.
    bool script_valid() { return valid(); }
    void set_script_valid(bool valid) { set_valid(valid); }
    void script_error_in_xml(ScriptXMLNode* node, std::string message);
    void script_warning_in_xml(ScriptXMLNode* node, std::string message);

  private:
    script::ScriptValue class_;
    script::ScriptValue create_function_;
    script::idstring name_;
};

class UE_ScriptExtension : public UnitExtension, public script::ScriptBound<UE_ScriptExtension>
{
  public:
    static constexpr std::uint32_t script_class_id = 0x7D2732B6;
    static constexpr const char* script_class_name = "UE_ScriptExtension";

    // Makes the unit's instance through the create function (when it is a
    // true value); its errors pass to the caller.
    UE_ScriptExtension(const UED_ScriptExtension* description, const script::ScriptValue& create_function,
                       Unit* unit);
    ~UE_ScriptExtension() override;

    static void register_members(script::MemberTable& table);

    using script::LibraryHelper::script_value;

    // The instance, for the unit's member named after the extension.
    script::ScriptValue script_value(const std::vector<script::ScriptValue>& arguments) override;
    void update() override;
    bool needs_update() override;
    std::uint32_t class_id() const override { return script_class_id; }

    // The description that made the extension (the base's description, as
    // its own kind).
    const UED_ScriptExtension* script_description() const { return script_description_; }
    const script::ScriptValue& instance() const { return instance_; }
    std::uint64_t slot_mask() const { return slot_mask_; }

    // Script members.
    void clear_slot_mask();
    void set_all_slot_mask();
    void set_slot(int slot, bool on);
    bool get_slot(int slot);

  private:
    bool mask_holds_unit_slot() const;
    void slot_mask_changed();

    const UED_ScriptExtension* script_description_;
    script::ScriptValue instance_;
    script::ScriptValue update_function_;
    script::ScriptValue paused_update_function_;
    bool has_update_ = false;
    bool has_paused_update_ = false;
    std::uint64_t slot_mask_ = ~std::uint64_t{0};
};

} // namespace tvx
