#pragma once
// The controller extension: ties an input controller to a unit. Scripts pick
// the controller (`controller`, or `ctrlr`), fetch a button's callback list
// with `callbacks(i)` and push callables onto it; every update then calls,
// for each button pressed this frame and then each button released, the
// callbacks of its list with (button index, pressed, button name).
//
// All calls of one update are collected before the first runs, so a
// callback that changes the lists or the controller only affects later
// updates. The lists are script vectors held through script values: a list
// a script still holds outlives the extension, and is freed with its last
// reference.
#include "scene/callback_queue.h"
#include "script/script_bound.h"
#include "script/script_value.h"
#include "world/units/unit_extension.h"

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <vector>

namespace tvx {

class InputController;

namespace script {
class ScriptVector;
}

class UED_UnitController : public UE_Description
{
  public:
    // Valid only when the element has a `name` parameter that is a valid
    // parameter name; otherwise an error about the element is reported.
    explicit UED_UnitController(const XMLNode& element);

    std::unique_ptr<UnitExtension> create_extension(Unit* unit) const override;
    bool exposes_method() const override { return true; }
    script::idstring name() const override { return name_; }

  private:
    script::idstring name_;
};

class UE_UnitController : public UnitExtension, public script::ScriptBound<UE_UnitController>
{
  public:
    static constexpr std::uint32_t script_class_id = 0x347B6CB5;
    static constexpr const char* script_class_name = "UE_UnitController";

    UE_UnitController(Unit* unit, const UE_Description* description);
    ~UE_UnitController() override;

    static void register_members(script::MemberTable& table);

    using script::LibraryHelper::script_value;

    script::ScriptValue script_value(const std::vector<script::ScriptValue>& arguments) override;
    void update() override;
    std::uint32_t class_id() const override { return script_class_id; }

    // Never null: the shared empty controller when none is set.
    InputController* controller() const { return controller_; }
    // Null selects the shared empty controller.
    void set_controller(InputController* controller);
    // The list of a button, created empty when the slot has none; the table
    // grows to index + 1. Null for a negative index.
    script::ScriptVector* callbacks(int index);
    void clear_callbacks();
    bool paused() const { return paused_; }
    void set_paused(bool paused) { paused_ = paused; }
    // The table's length: the highest index asked for + 1, 0 when empty.
    std::size_t callback_table_size() const { return callback_table_length_; }

  private:
    // Queues the calls of one button's list.
    void fire_callbacks(int button_index, bool pressed);

    script::ScriptValue own_value_;
    InputController* controller_;
    // The lists of the slots that hold one, by button index; every other
    // slot below the length is empty.
    std::map<std::size_t, script::ScriptValue> callback_slots_;
    std::size_t callback_table_length_ = 0;
    bool paused_ = false;
    CallbackQueue call_queue_;
};

} // namespace tvx
