// Signals and slots of GUI objects: connections made by definitions,
// scripts and frame actions, emitted synchronously. Slots may connect,
// disconnect or destroy anything, the emitter included: emit walks a copy
// of the connection list taken when it starts (changes take effect from the
// next emit), skips targets that are missing or destroyed, and stops as soon
// as the emitter is destroyed.

#include <algorithm>

#include "gui/namespace.h"
#include "gui/object.h"
#include "script/script_value.h"

namespace gui {

namespace {

using tvx::script::idstring;

// How deep signal deliveries and trigger runs are nested right now.
int gui_signal_nesting = 0;
// How many slots the outermost emit and the emits nested in it reached.
long gui_signal_deliveries = 0;

class GuiSignalNestingScope
{
  public:
    GuiSignalNestingScope() { ++gui_signal_nesting; }
    ~GuiSignalNestingScope() { --gui_signal_nesting; }
    GuiSignalNestingScope(const GuiSignalNestingScope&) = delete;
    GuiSignalNestingScope& operator=(const GuiSignalNestingScope&) = delete;
};

} // namespace

void Object::emit(idstring signal)
{
    if (gui_signal_nesting >= max_signal_depth) {
        return;
    }
    if (gui_signal_nesting == 0) {
        gui_signal_deliveries = 0;
    }
    GuiSignalNestingScope nesting;
    const WeakRef<Object> self(this);
    const std::vector<Connection> snapshot = connections_;
    for (const Connection& connection : snapshot) {
        if (!self) {
            return;
        }
        if (connection.signal != signal) {
            continue;
        }
        if (gui_signal_deliveries >= max_signal_deliveries) {
            return;
        }
        if (Object* target = connection.target.get()) {
            ++gui_signal_deliveries;
            target->trigger_slot(connection.slot, this);
        }
    }
}

void Object::connect(idstring signal, Object* target, idstring slot)
{
    connections_.push_back({signal, WeakRef<Object>(target), slot});
}

void Object::disconnect(idstring signal, Object* target, idstring slot)
{
    const auto matches = [&](const Connection& connection) {
        return (signal.empty() || connection.signal == signal) &&
               (target == nullptr || connection.target.get() == target) &&
               (slot.empty() || connection.slot == slot);
    };
    connections_.erase(std::remove_if(connections_.begin(), connections_.end(), matches), connections_.end());
}

void Object::set_slot(idstring slot, idstring trigger)
{
    slots_[slot] = trigger;
}

bool Object::trigger_slot(idstring slot, Object* /*sender*/)
{
    static const idstring hide_slot("hide");
    static const idstring show_slot("show");
    const WeakRef<Object> self(this);
    const auto bound = slots_.find(slot);
    if (bound != slots_.end()) {
        // The trigger is a hidden child of the movie's root, made from the
        // movie's trigger definition the first time.
        const idstring trigger_name = bound->second;
        Namespace* object_namespace = this->object_namespace();
        Object* trigger =
            object_namespace != nullptr ? object_namespace->get_object(trigger_name.str(), nullptr) : nullptr;
        if (self && trigger != nullptr && trigger->is_a(trigger_type_id) &&
            gui_signal_nesting < max_signal_depth) {
            GuiSignalNestingScope nesting;
            trigger->run_trigger(this);
        }
    }
    if (!self) {
        return false;
    }
    if (slot == hide_slot) {
        hide();
    } else if (slot == show_slot) {
        show();
    }
    return false;
}

void Object::script_emit(const std::string& signal)
{
    emit(idstring(signal));
}

void Object::script_connect(const std::string& signal, Object* target, const std::string& slot)
{
    connect(idstring(signal), target, idstring(slot));
}

void Object::script_disconnect(const std::string& signal, Object* target, const std::string& slot)
{
    disconnect(idstring(signal), target, idstring(slot));
}

void Object::script_set_slot(const std::string& slot, const std::string& trigger)
{
    set_slot(idstring(slot), idstring(trigger));
}

bool Object::script_trigger_slot(const std::string& slot, Object* sender)
{
    return trigger_slot(idstring(slot), sender);
}

} // namespace gui
