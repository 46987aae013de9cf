#pragma once
// InputController: the base of every input controller (keyboard, mouse, game
// controllers, virtual and empty controllers). A controller shows its state
// as an array of buttons (a value against a threshold, with pressed and
// released edges) and an array of three-component axes, both addressable by
// index or by an interned name. Once a frame a writer brackets its changes
// with begin_frame and build_button_lists; the base update then lets the
// input recorder substitute recorded state and queues the script triggers
// whose edge occurred; run_triggers later calls them.
//
// Names may be bound to indexes that have no record (the keyboard names scan
// codes it may not have): readers compare an index with the record count,
// and the by-name helpers answer a shared zero record for such a name.

#include "utility/math/vector3.h"
#include "script/library.h"
#include "script/member_factory.h"
#include "script/script_bound.h"
#include "script/script_value.h"
#include "script/strings/id_string.h"

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace tvx::script {
class ScriptVector;
}

namespace tvx {

class InputRecorder;

struct InputButton
{
    float value = 0.0f;
    float previous_value = 0.0f;
    bool tracks_edges = true;
    float threshold = 0.7f;
    bool down = false;
    bool previous_down = false;
    bool pressed = false;
    bool released = false;

    // Stores the value; down when strictly above the threshold (never for
    // NaN); edges only when the button tracks them.
    void set_value(float v);
};

struct InputAxis
{
    tvx::Vector3 current;
    tvx::Vector3 previous;
};

// Two maps side by side: name to index and index to name.
class InputNameMap
{
  public:
    // -1 for a name that is not bound.
    int index_of(tvx::script::idstring name) const;
    // The empty idstring for an index without a name.
    tvx::script::idstring name_of(int index) const;
    bool has(tvx::script::idstring name) const { return index_of(name) >= 0; }
    // Index i takes the name; the name it had stops resolving; an index that
    // bore the name before keeps its index-to-name entry.
    void set_name(int index, tvx::script::idstring name);

  private:
    std::map<tvx::script::idstring, int> by_name_;
    std::map<int, tvx::script::idstring> by_index_;
};

// Stable ids over positions in a dense array: (position, next) per id, a
// free chain ending in -2, in-use ids having next -1.
class IndexFreeList
{
  public:
    int add(int position);
    void remove(int id);
    bool in_use(int id) const;
    int position(int id) const { return pairs_[static_cast<std::size_t>(id)].position; }
    void set_position(int id, int position) { pairs_[static_cast<std::size_t>(id)].position = position; }
    int size() const { return static_cast<int>(pairs_.size()); }
    int count() const { return count_; }
    void clear();

  private:
    struct Pair
    {
        int position;
        int next;
    };
    std::vector<Pair> pairs_;
    int head_ = -2;
    int count_ = 0;
};

struct InputTrigger
{
    std::int32_t button_index = -1;
    tvx::script::ScriptValue callback;
    bool on_press = true;
    std::uint32_t trigger_id = 0;
};

class InputController : public tvx::script::ScriptBound<InputController>
{
  public:
    static constexpr std::uint32_t script_class_id = 0x9BBF3737;
    static constexpr const char* script_class_name = "InputController";
    static constexpr const char* script_signature_name = "InputController";

    InputController() = default;
    ~InputController() override;
    InputController(const InputController&) = delete;
    InputController& operator=(const InputController&) = delete;

    // Script identity: every controller answers the shared class id.
    static void register_members(tvx::script::MemberTable& table);

    // The controller kind: "empty", "virtual", "win32_mouse", ...
    virtual std::string type() = 0;
    virtual std::string name() = 0;
    virtual bool connected() { return true; }
    virtual void set_enabled(bool enabled);
    virtual void update();
    // Calls the queued triggers; `listed` is the controller's index in the
    // input manager's list, handed to the callbacks (-1: not listed).
    virtual void run_triggers(int listed = -1);
    virtual void unacquire() {}
    int num_buttons() const { return static_cast<int>(buttons_.size()); }
    // No bounds check: callers compare with num_buttons first.
    InputButton& button(int index) { return buttons_[static_cast<std::size_t>(index)]; }
    int num_axes() const { return static_cast<int>(axes_.size()); }
    InputAxis& axis(int index) { return axes_[static_cast<std::size_t>(index)]; }
    // The button's name, empty when unnamed.
    virtual std::string system_button_name(int index);
    // The axis name, a blank and x, y or z.
    virtual std::string system_axis_name(int axis, int component);
    virtual void rumble(int, float, float) {}
    virtual void stop_rumble(int) {}
    // Drops whatever this controller holds of `other` (virtual controllers
    // drop their connections to it).
    virtual void forget_controller(InputController* other) { (void)other; }
    virtual std::uint32_t class_id() { return script_class_id; }

    bool enabled() const { return enabled_; }
    // The recorder whose playback replaces this controller's records at
    // each update; handed by the input manager that lists the controller
    // (none: the device's own records).
    void set_recorder(InputRecorder* recorder) { recorder_ = recorder; }

    // The record of the named button or axis; a shared zero record for a
    // name that is not bound or bound past the records.
    InputButton& button_by_name(tvx::script::idstring name);
    InputAxis& axis_by_name(tvx::script::idstring name);

    // Frame brackets: every writer of records calls both, in this order.
    void begin_frame();
    void build_button_lists();

    // Name maps.
    int button_index(tvx::script::idstring name) const { return button_names_.index_of(name); }
    int axis_index(tvx::script::idstring name) const { return axis_names_.index_of(name); }
    tvx::script::idstring button_name(int index) const { return button_names_.name_of(index); }
    tvx::script::idstring axis_name(int index) const { return axis_names_.name_of(index); }
    void set_button_name(int index, tvx::script::idstring name) { button_names_.set_name(index, name); }
    void set_axis_name(int index, tvx::script::idstring name) { axis_names_.set_name(index, name); }

    // Trigger store.
    int add_trigger_record(int button_index, const tvx::script::ScriptValue& callback, bool on_press);
    void remove_trigger(int trigger_id);
    void clear_triggers();
    int num_triggers() const { return static_cast<int>(triggers_.size()); }

    // Per-frame sets and lists.
    const std::vector<std::uint32_t>& down_bits() const { return down_bits_; }
    const std::vector<std::uint32_t>& pressed_bits() const { return pressed_bits_; }
    const std::vector<std::uint32_t>& released_bits() const { return released_bits_; }
    const std::vector<std::int32_t>& down_list() const { return down_list_; }
    const std::vector<std::int32_t>& pressed_list() const { return pressed_list_; }
    const std::vector<std::int32_t>& released_list() const { return released_list_; }
    bool any_down() const { return any_down_; }

    std::vector<InputButton>& buttons() { return buttons_; }
    std::vector<InputAxis>& axes() { return axes_; }

    // Script members.
    std::string script_type() { return type(); }
    std::string script_name() { return name(); }
    bool script_connected() { return connected(); }
    bool script_enabled() const { return enabled_; }
    void script_set_enabled(bool on) { set_enabled(on); }
    int script_num_buttons() const { return num_buttons(); }
    int script_num_axes() const { return num_axes(); }
    float script_button(tvx::script::ScriptVariant which);
    bool script_down(tvx::script::ScriptVariant which);
    bool script_pressed(tvx::script::ScriptVariant which);
    bool script_released(tvx::script::ScriptVariant which);
    tvx::Vector3 script_axis(tvx::script::ScriptVariant which);
    std::string script_button_name(int index);
    std::string script_system_button_name(int index) { return system_button_name(index); }
    int script_button_index(tvx::script::idstring name) { return button_index(name); }
    void script_name_button(int index, tvx::script::idstring name) { set_button_name(index, name); }
    bool script_has_button(tvx::script::ScriptVariant which);
    std::string script_axis_name(int index);
    std::string script_system_axis_name(int axis, int component) { return system_axis_name(axis, component); }
    int script_axis_index(tvx::script::idstring name) { return axis_index(name); }
    void script_name_axis(int index, tvx::script::idstring name) { set_axis_name(index, name); }
    bool script_has_axis(tvx::script::ScriptVariant which);
    tvx::script::ScriptVector* script_down_list();
    tvx::script::ScriptVector* script_pressed_list();
    tvx::script::ScriptVector* script_released_list();
    int script_add_trigger(tvx::script::ScriptVariant which, tvx::script::ScriptValue callback);
    int script_add_release_trigger(tvx::script::ScriptVariant which, tvx::script::ScriptValue callback);
    void script_remove_trigger(int id) { remove_trigger(id); }
    void script_clear_triggers() { clear_triggers(); }
    float script_xaxis(int index);
    float script_yaxis(int index);

  protected:
    // Appends a button record (threshold 0.7, tracking edges); its index.
    int add_button_record();
    int add_axis_record();
    // The index a script value names: a string through the map (-1 when
    // unknown), a number truncated toward zero; else the script error
    // "Unexpected type in variant call.".
    int resolve_button(const tvx::script::ScriptValue& which) const;
    int resolve_axis(const tvx::script::ScriptValue& which) const;

    std::vector<InputButton> buttons_;
    std::vector<InputAxis> axes_;
    InputNameMap button_names_;
    InputNameMap axis_names_;
    bool enabled_ = true;

  private:
    int add_trigger_for(const tvx::script::ScriptValue& which, const tvx::script::ScriptValue& callback,
                        bool on_press);

    std::vector<std::uint32_t> down_bits_, pressed_bits_, released_bits_;
    std::vector<std::int32_t> down_list_, pressed_list_, released_list_;
    bool any_down_ = false;

    std::vector<InputTrigger> triggers_;
    IndexFreeList trigger_ids_;
    std::vector<std::int32_t> queued_;
    InputRecorder* recorder_ = nullptr;
};

// Runs begin_frame now and build_button_lists when it leaves scope, also
// when an exception leaves it.
class InputFrameBracket
{
  public:
    explicit InputFrameBracket(InputController& controller) : controller_(controller)
    {
        controller_.begin_frame();
    }
    ~InputFrameBracket() { controller_.build_button_lists(); }
    InputFrameBracket(const InputFrameBracket&) = delete;
    InputFrameBracket& operator=(const InputFrameBracket&) = delete;

  private:
    InputController& controller_;
};

} // namespace tvx
