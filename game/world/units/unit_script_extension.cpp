/*
 * Lets a script class act as a unit extension. The description reads the class from the unit
 * type's element, runs the class's `init` once and keeps its `create_extension` function; each
 * extension calls that function for its unit and keeps the instance it returns. From then on the
 * instance's `update` or `paused_update` is called while the slot mask holds the unit's slot. Both
 * objects call `destroy` on their script side when they go, unless the host is shutting down.
 */
#include "world/units/unit_script_extension.h"

#include "script/member_factory.h"
#include "script/libraries/script_xml_node.h"
#include "script/libraries/timer.h"
#include "script/libraries/timer_manager.h"
#include "script/script_rte.h"
#include "script/script_vm.h"
#include "utility/xml_node.h"
#include "world/units/unit.h"
#include "world/units/unit_script_host.h"

#include <string>

namespace tvx {

namespace {

// Calls a function value and drops its result.
void script_extension_call(const script::ScriptValue& function, const script::ScriptValueVector& arguments)
{
    script::ScriptValue ignored = function.invoke(arguments);
}

} // namespace

// ---------------------------------------------------------------- description

UED_ScriptExtension::UED_ScriptExtension(const XMLNode& element, UnitExtensionFactory& factory)
{
    // A bad name does not end the reading at once, but a missing class is reported only while the
    // description is still valid, so an element that lacks both gets the name error alone.
    set_valid(true);
    if (!element.read_idstring_parameter(name_, XMLKey("name"))) {
        error_in_xml(element, "script_class extension must have name parameter.\n");
        set_valid(false);
    } else if (!is_valid_parameter_name(name_)) {
        error_in_xml(element, "parameter name " + name_.str() + " is not valid.\n");
        set_valid(false);
    }
    // The editor's own extensions exist only in the editor; no script runs
    // for them elsewhere.
    if (name_ == script::idstring("editor") && !UnitScriptHost::current().editor_mode()) {
        set_valid(false);
        return;
    }
    std::string class_text;
    if (!element.read_string_parameter(class_text, XMLKey("class"))) {
        if (valid())
            error_in_xml(element, "script_class extension must have class parameter.\n");
        set_valid(false);
        return;
    }
    // The factory is asked only after the name has passed, so no script class is fetched for a
    // rejected element.
    if (!valid())
        return;
    class_ = factory.script_class(script::idstring(class_text));
    if (!class_.to_boolean()) {
        error_in_xml(element, std::string("Script Extension Factory did ") + "not return a valid class.\n");
        set_valid(false);
        return;
    }
    // A class without `create_extension` stops the reading of the type; the
    // error names the class's file and line.
    create_function_ = script::ScriptRTE::required_class_member(class_, script::idstring("create_extension"));
    // A missing `init` is reported but leaves the description valid; create_function_ is already
    // set, so extensions of such a class can still be created.
    const script::ScriptValue init = class_.member(script::idstring("init"), false);
    if (!init.to_boolean()) {
        error_in_xml(element, "Script Extension Class " + class_text + " does not have the init function.\n");
        return;
    }
    // The class sees a copy of the element that lives for the call only:
    // a script that keeps it finds a destroyed object afterwards (the
    // node's script object goes with the copy).
    XMLNode copy(element);
    {
        // The inner block ends the script value and the argument list before the copied element
        // they refer to is destroyed.
        const script::ScriptValue node_value(static_cast<script::LibraryHelper*>(ScriptXMLNode::wrap(&copy)));
        // The description itself goes along as the second argument, so `init` can report through
        // error_in_xml and warning_in_xml or change `valid`.
        const script::ScriptValueVector arguments{node_value, script_value()};
        // An error of `init` names the script file and line that raised it.
        script::call_script_value(init, arguments);
    }
}

UED_ScriptExtension::~UED_ScriptExtension()
{
    // An exception that left a destructor would end the program, so script errors are caught here.
    // The values are released only afterwards, as `destroy` is looked up on class_.
    if (class_.to_boolean() && !UnitScriptHost::current().shutting_down()) {
        try {
            const script::ScriptValue destroy = class_.member(script::idstring("destroy"), false);
            if (destroy.to_boolean())
                script_extension_call(destroy, {});
        } catch (const std::exception&) {
            // A failing `destroy` cannot stop the type from going.
        }
    }
    create_function_ = script::ScriptValue();
    class_ = script::ScriptValue();
}

void UED_ScriptExtension::script_error_in_xml(ScriptXMLNode* node, std::string message)
{
    // A null node, or one without an element, drops the message silently.
    if (node != nullptr && node->node() != nullptr)
        error_in_xml(*node->node(), message);
}

void UED_ScriptExtension::script_warning_in_xml(ScriptXMLNode* node, std::string message)
{
    if (node != nullptr && node->node() != nullptr)
        warning_in_xml(*node->node(), message);
}

std::unique_ptr<UnitExtension> UED_ScriptExtension::create_extension(Unit* unit) const
{
    // The function is empty when the constructor returned early, for example for an `editor`
    // extension outside the editor; no extension is made then. The new extension keeps a pointer
    // to this description, which must therefore outlive it.
    if (!create_function_.to_boolean())
        return nullptr;
    return std::make_unique<UE_ScriptExtension>(this, create_function_, unit);
}

void UED_ScriptExtension::register_members(script::MemberTable& t)
{
    using script::add_member;
    using C = UED_ScriptExtension;
    add_member(t, "valid", &C::script_valid, &C::set_script_valid);
    add_member(t, "error_in_xml", &C::script_error_in_xml);
    add_member(t, "warning_in_xml", &C::script_warning_in_xml);
}

// ---------------------------------------------------------------- extension

UE_ScriptExtension::UE_ScriptExtension(const UED_ScriptExtension* description,
                                       const script::ScriptValue& create_function, Unit* unit)
    : UnitExtension(unit, description), script_description_(description)
{
    if (create_function.to_boolean()) {
        const script::ScriptValueVector arguments{script_value(), unit != nullptr ? unit->script_value()
                                                                                  : script::ScriptValue()};
        instance_ = create_function.invoke(arguments);
    }
    // The two functions are looked up once, here. A script that later replaces `update` on its
    // instance does not change what is called; an instance with neither function never asks for
    // updates.
    if (instance_.to_boolean()) {
        update_function_ = instance_.member(script::idstring("update"), false);
        paused_update_function_ = instance_.member(script::idstring("paused_update"), false);
        has_update_ = update_function_.to_boolean();
        has_paused_update_ = paused_update_function_.to_boolean();
    }
}

UE_ScriptExtension::~UE_ScriptExtension()
{
    if (instance_.to_boolean() && !UnitScriptHost::current().shutting_down()) {
        try {
            const script::ScriptValue destroy = instance_.member(script::idstring("destroy"), false);
            if (destroy.to_boolean())
                script_extension_call(destroy, {});
        } catch (const std::exception&) {
            // The unit goes all the same.
        }
    }
    paused_update_function_ = script::ScriptValue();
    update_function_ = script::ScriptValue();
    instance_ = script::ScriptValue();
}

// Answers the object the script's create function returned, so callers reach the script's own
// members; it is nil when none was made. The arguments are ignored.
script::ScriptValue UE_ScriptExtension::script_value(const std::vector<script::ScriptValue>&)
{
    return instance_;
}

bool UE_ScriptExtension::mask_holds_unit_slot() const
{
    return unit() != nullptr && unit()->in_slot_mask(slot_mask_);
}

bool UE_ScriptExtension::needs_update()
{
    // Having either function is enough, whatever the pause state now; update picks the right one
    // at call time.
    return (has_update_ || has_paused_update_) && mask_holds_unit_slot();
}

void UE_ScriptExtension::update()
{
    if (!mask_holds_unit_slot())
        return;
    UnitScriptHost& host = UnitScriptHost::current();
    const bool paused = host.paused();
    // The two functions do not stand in for each other: an instance with only `update` gets no
    // call while the host is paused.
    if (paused ? !has_paused_update_ : !has_update_)
        return;
    const script::ScriptValue& function = paused ? paused_update_function_ : update_function_;
    // A function whose program has gone answers false: nothing to call.
    if (!function.to_boolean())
        return;
    Timer* host_wall = paused ? host.wall_timer() : nullptr;
    // Running, the script gets the unit's own timer. Paused, it gets the host's wall timer, or the
    // wall timer of the unit's timers when the host has none.
    const Timer& clock = !paused ? unit()->timer() : host_wall != nullptr ? *host_wall : unit()->timers().wall();
    // Local arguments: an update may spawn units or update other extensions.
    const script::ScriptValueVector arguments{unit()->script_value(), script_value(),
                                              script::ScriptValue(static_cast<float>(clock.exact_time())),
                                              script::ScriptValue(clock.delta_time())};
    script_extension_call(function, arguments);
}

void UE_ScriptExtension::slot_mask_changed()
{
    // needs_update depends on the mask, so each setter ends here to have the unit refresh its
    // update state; changing slot_mask_ without this call would leave that state stale.
    if (unit() != nullptr)
        unit()->refresh_extension_update();
}

void UE_ScriptExtension::clear_slot_mask()
{
    slot_mask_ = 0;
    slot_mask_changed();
}

void UE_ScriptExtension::set_all_slot_mask()
{
    slot_mask_ = ~std::uint64_t{0};
    slot_mask_changed();
}

void UE_ScriptExtension::set_slot(int slot, bool on)
{
    // Shifting a 64-bit value by a negative count or by 64 and more is undefined, so such slots
    // are ignored and the unit is not refreshed.
    if (slot < 0 || slot > 63)
        return;
    const std::uint64_t bit = std::uint64_t{1} << slot;
    // With an empty mask, switching slot 3 on gives 8; switching it off again clears that bit
    // alone and gives 0.
    slot_mask_ = on ? (slot_mask_ | bit) : (slot_mask_ & ~bit);
    slot_mask_changed();
}

bool UE_ScriptExtension::get_slot(int slot)
{
    // The range tests come first and guard the shift, so a slot outside 0 to 63 answers false.
    // With mask 8, slot 3 gives 8 >> 3 = 1, which is true.
    return slot >= 0 && slot <= 63 && (slot_mask_ >> slot & 1u) != 0;
}

void UE_ScriptExtension::register_members(script::MemberTable& t)
{
    using script::add_member;
    using C = UE_ScriptExtension;
    add_member(t, "clear_slot_mask", &C::clear_slot_mask);
    add_member(t, "set_all_slot_mask", &C::set_all_slot_mask);
    add_member(t, "set_slot", &C::set_slot);
    add_member(t, "get_slot", &C::get_slot);
}

} // namespace tvx
