/*
 * Turns the button changes of an input controller into queued script calls. Scripts fill a
 * callback list per button, kept in a sparse map beside a separately counted table length. Each
 * update that is not paused reads the controller's pressed and released buttons, queues the
 * matching callbacks and then flushes the queue. The description class at the top checks the XML
 * element and creates the extension.
 */
#include "world/units/unit_controller.h"

#include "input/input_controller.h"
#include "input/virtual_controller.h"
#include "script/member_factory.h"
#include "script/script_vector.h"
#include "script/static_member_set.h"
#include "utility/xml_node.h"

#include <string>

namespace tvx {

UED_UnitController::UED_UnitController(const XMLNode& element)
{
    // Invalid until both checks pass, so the early returns below need no further step.
    set_valid(false);
    if (!element.read_idstring_parameter(name_, XMLKey("name"))) {
        error_in_xml(element, "controller extension must have name parameter.\n");
        return;
    }
    if (!is_valid_parameter_name(name_)) {
        error_in_xml(element, "parameter name " + name_.str() + " is not valid.\n");
        return;
    }
    set_valid(true);
}

std::unique_ptr<UnitExtension> UED_UnitController::create_extension(Unit* unit) const
{
    return std::make_unique<UE_UnitController>(unit, this);
}

// Starting on the shared empty controller, which set_controller also uses for null, lets update()
// use the pointer without a null test.
UE_UnitController::UE_UnitController(Unit* unit, const UE_Description* description)
    : UnitExtension(unit, description), controller_(&EmptyController::shared())
{
    own_value_ = script::ScriptValue(static_cast<script::LibraryHelper*>(this));
}

UE_UnitController::~UE_UnitController()
{
    // Calls still queued are dropped unrun; lists that scripts still hold
    // live on with them.
    call_queue_.clear();
    callback_slots_.clear();
    callback_table_length_ = 0;
    own_value_ = script::ScriptValue();
}

script::ScriptValue UE_UnitController::script_value(const std::vector<script::ScriptValue>&)
{
    return own_value_;
}

void UE_UnitController::set_controller(InputController* controller)
{
    controller_ = controller != nullptr ? controller : &EmptyController::shared();
}

script::ScriptVector* UE_UnitController::callbacks(int index)
{
    if (index < 0)
        return nullptr;
    const auto slot = static_cast<std::size_t>(index);
    // The empty slots the growth adds are only counted: memory grows with
    // the lists scripts ask for, whatever their indices.
    if (slot >= callback_table_length_)
        callback_table_length_ = slot + 1;
    // Indexing the map inserts a void value for a new slot, which the next test replaces with a
    // fresh list. Later calls return that same list.
    script::ScriptValue& entry = callback_slots_[slot];
    if (entry.is_void())
        entry = script::ScriptValue(new script::ScriptVector(true));
    return script::value_cast<script::ScriptVector*>(entry);
}

void UE_UnitController::clear_callbacks()
{
    // The table is empty before the lists it held go away.
    std::map<std::size_t, script::ScriptValue> lists;
    // Swapping into a local delays the release of the lists to the end of the function, when the
    // map is empty and the length is 0.
    lists.swap(callback_slots_);
    callback_table_length_ = 0;
}

void UE_UnitController::fire_callbacks(int button_index, bool pressed)
{
    if (button_index < 0 || static_cast<std::size_t>(button_index) >= callback_table_length_)
        return;
    // Uses find rather than indexing, so pressing a button that has no list does not add an entry.
    const auto found = callback_slots_.find(static_cast<std::size_t>(button_index));
    if (found == callback_slots_.end() || found->second.is_void())
        return;
    const script::ScriptValue& slot = found->second;
    script::ScriptVector* list = script::value_cast<script::ScriptVector*>(slot);
    if (list == nullptr)
        return;
    const std::string name = controller_->button_name(button_index).str();
    // Nothing runs inside this loop, only queuing, so the size read once stays right throughout.
    const unsigned int count = list->size();
    for (unsigned int i = 0; i < count; ++i) {
        script::ScriptValueVector arguments{script::ScriptValue(static_cast<float>(button_index)),
                                            script::ScriptValue(pressed), script::ScriptValue(name)};
        call_queue_.push(list->get_at(static_cast<int>(i)), arguments);
    }
}

void UE_UnitController::update()
{
    // Returning before the lists are read means that button changes seen during a pause are not
    // queued for later.
    if (paused_)
        return;
    // Copies: a controller may rebuild its lists while callbacks run later.
    const std::vector<std::int32_t> pressed = controller_->pressed_list();
    const std::vector<std::int32_t> released = controller_->released_list();
    // Presses are queued before releases, so a button in both lists has its pressed calls queued
    // first.
    for (std::int32_t index : pressed)
        fire_callbacks(index, true);
    for (std::int32_t index : released)
        fire_callbacks(index, false);
    // Flushed only after both loops, when the local copies and the callback lists are no longer
    // being walked.
    call_queue_.flush();
}

void UE_UnitController::register_members(script::MemberTable& t)
{
    using script::add_member;
    using C = UE_UnitController;
    add_member(t, "controller", &C::controller, &C::set_controller);
    // A second script name for the same getter and setter; both names act on one controller.
    add_member(t, "ctrlr", &C::controller, &C::set_controller);
    add_member(t, "callbacks", &C::callbacks);
    add_member(t, "clear_callbacks", &C::clear_callbacks);
    add_member(t, "pause", &C::paused, &C::set_paused);
}

} // namespace tvx
