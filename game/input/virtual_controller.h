#pragma once
// Virtual controllers: input controllers computed every frame from other
// controllers' buttons and axes through connections, each mapping one source
// value from a source range onto a target range. Connections are described
// with the ControllerConnection builder (two sides, source first, each of
// one or three components) that commits itself to the virtual controller
// when it is destroyed, that is at the end of the statement that built it.
//
// Ends that name nothing (index -1, or an index past the records) and source
// ranges of zero width are kept but read nothing; a description with a
// third side or a range before any side commits nothing.
//
// EmptyController: no buttons or axes; a placeholder.

#include "input/input_controller.h"

#include <string>
#include <vector>

namespace tvx {

struct ConnectionEnd
{
    InputController* controller = nullptr;
    std::int32_t button_index = -1;
    std::int32_t axis_index = -1;
    std::int32_t component = 0;
};

class VirtualController;

class ControllerConnection
{
  public:
    // Either may be null: an empty description that commits nothing.
    ControllerConnection(InputController* source, VirtualController* target);
    ~ControllerConnection();
    ControllerConnection(ControllerConnection&& other) noexcept;
    ControllerConnection(const ControllerConnection&) = delete;
    ControllerConnection& operator=(const ControllerConnection&) = delete;

    ControllerConnection& button(tvx::script::idstring name);
    ControllerConnection& axis(tvx::script::idstring name);
    ControllerConnection& axis_component(tvx::script::idstring name, int component);
    ControllerConnection& axis_component_by_cstring(const char* name, int component);
    ControllerConnection& add_button_side(int button_index);
    ControllerConnection& add_axis_side(int axis_index);
    ControllerConnection& add_axis_component_side(int axis_index, int component);
    // Replaces the range of the side added last; before any side it spoils
    // the description.
    ControllerConnection& range(float min, float max);
    int virtual_add_button(tvx::script::idstring name);
    int virtual_add_axis(tvx::script::idstring name);

    // Whether the description may commit: exactly two sides of the same
    // non-zero component count, nothing spoiled.
    bool complete() const;

    struct Side
    {
        int components = 0;
        ConnectionEnd ends[3];
        float min = 0.0f;
        float max = 1.0f;
    };
    int side_count = 0;
    Side sides[2];
    InputController* controllers[2] = {nullptr, nullptr};
    VirtualController* target = nullptr;
    // A third side or an early range was given.
    bool spoiled = false;

  private:
    Side* next_side();
};

ControllerConnection make_controller_connection(VirtualController* target, InputController* source);

// Scripts see "<VirtualController>"; it answers the shared controller class id.
class VirtualController : public tvx::script::ScriptBound<VirtualController, InputController>
{
  public:
    static constexpr const char* script_type_name = "VirtualController";

    struct Connection
    {
        ConnectionEnd source;
        ConnectionEnd target;
        float source_min = 0.0f;
        float source_max = 1.0f;
        float target_min = 0.0f;
        float target_max = 1.0f;
    };

    explicit VirtualController(std::string name);

    static void register_members(tvx::script::MemberTable& table);

    std::string type() override { return "virtual"; }
    std::string name() override { return name_; }
    void set_enabled(bool enabled) override;
    void update() override;
    void forget_controller(InputController* other) override;

    // The index of the named button, created when missing.
    int add_button(tvx::script::idstring name);
    int add_axis(tvx::script::idstring name);
    void add_connection(const ControllerConnection& description);
    // Connects a source button or axis to the virtual button or axis `target`.
    void connect_by_name(InputController* source, tvx::script::idstring source_name,
                         tvx::script::idstring target_name);
    void clear_connections() { std::vector<Connection>().swap(connections_); }
    const std::vector<Connection>& connections() const { return connections_; }

    // Script members.
    int script_add_button(tvx::script::idstring name) { return add_button(name); }
    int script_add_axis(tvx::script::idstring name) { return add_axis(name); }
    void script_clear_connections() { clear_connections(); }
    void script_connect(const tvx::script::ScriptValueVector& args);

  private:
    // Steps 2 to 4 of the update: targets to zero, then the mapped values.
    void evaluate();

    std::vector<Connection> connections_;
    std::string name_;
};

class EmptyController : public InputController
{
  public:
    std::string type() override { return "empty"; }
    std::string name() override { return "no name"; }
    void update() override {}

    // The controller of units that were given none; lives for the whole run.
    static EmptyController& shared();
};

} // namespace tvx
