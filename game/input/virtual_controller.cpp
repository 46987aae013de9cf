/*
 * Derives the values of a virtual controller from the buttons and axes of other controllers. A
 * description gathers a source side and a target side with their ranges, and on destruction hands
 * itself to add_connection, which splits it into scalar connections. Those are replayed by
 * evaluate on update and on the switch from disabled to enabled. Connections hold raw controller
 * pointers, so a source must be dropped through forget_controller before it goes away. Scripts
 * reach the same builder through script_connect.
 */
#include "input/virtual_controller.h"

#include "script/class_number.h"
#include "script/class_string.h"
#include "script/member_factory.h"
#include "script/number_conversion.h"
#include "script/script_errors.h"

#include <cmath>

namespace tvx {

using tvx::script::idstring;
using tvx::script::ScriptValue;
using tvx::script::ScriptValueVector;

namespace {

// A component other than 0 or 1 yields z, so range checking is left to end_valid, which evaluate
// calls before it gets here.
float& component_of(tvx::Vector3& v, int component)
{
    return component == 0 ? v.x : component == 1 ? v.y : v.z;
}

// Whether the end names a record of its controller.
bool end_valid(const ConnectionEnd& end)
{
    // The null test must come first because the tests below dereference the controller. Record
    // counts are asked again on each call, so an index that named nothing when it was connected
    // starts to work once the record exists.
    if (end.controller == nullptr)
        return false;
    // A button index other than -1 makes this a button end, and the axis fields are then not
    // looked at.
    if (end.button_index != -1)
        return end.button_index >= 0 && end.button_index < end.controller->num_buttons();
    return end.axis_index >= 0 && end.axis_index < end.controller->num_axes() && end.component >= 0 &&
           end.component < 3;
}

} // namespace

// ------------------------------------------------------------------ builder

ControllerConnection::ControllerConnection(InputController* source, VirtualController* target_controller)
    : target(target_controller)
{
    // The array index equals the side number: side 0 is looked up on the source, side 1 on the
    // virtual controller.
    controllers[0] = source;
    controllers[1] = target_controller;
}

ControllerConnection::ControllerConnection(ControllerConnection&& other) noexcept
    : side_count(other.side_count), target(other.target), spoiled(other.spoiled)
{
    sides[0] = other.sides[0];
    sides[1] = other.sides[1];
    controllers[0] = other.controllers[0];
    controllers[1] = other.controllers[1];
    // The moved-from object still runs its destructor; with a null target it commits nothing, so
    // the connection is added once and not twice.
    other.target = nullptr;
}

ControllerConnection::~ControllerConnection()
{
    // The target must still be alive here. Incomplete descriptions are passed on too, and
    // add_connection drops them.
    if (target != nullptr)
        target->add_connection(*this);
}

ControllerConnection make_controller_connection(VirtualController* target, InputController* source)
{
    // The parameters are in the opposite order to the constructor's. The result is built directly
    // in the caller, so it commits at the end of the caller's statement unless it is kept in a
    // variable.
    return ControllerConnection(source, target);
}

ControllerConnection::Side* ControllerConnection::next_side()
{
    // A third side marks the whole description as spoiled, so the two good sides are not committed
    // either.
    if (side_count >= 2) {
        spoiled = true;
        return nullptr;
    }
    Side* side = &sides[side_count];
    *side = Side();
    ++side_count;
    return side;
}

ControllerConnection& ControllerConnection::add_button_side(int button_index)
{
    // Taken before next_side raises the count, so that it indexes the controller belonging to the
    // side being added. When both sides are used it is 2, but then no side is returned and it is
    // not used as an index.
    int number = side_count;
    if (Side* side = next_side()) {
        side->components = 1;
        side->ends[0] = {controllers[number], button_index, -1, 0};
        side->min = 0.0f;
        side->max = 1.0f;
    }
    return *this;
}

ControllerConnection& ControllerConnection::add_axis_side(int axis_index)
{
    int number = side_count;
    if (Side* side = next_side()) {
        // A whole axis becomes three ends, x, y and z, sharing one range. It pairs only with
        // another whole axis, since complete wants equal component counts.
        side->components = 3;
        for (int c = 0; c < 3; ++c)
            side->ends[c] = {controllers[number], -1, axis_index, c};
        side->min = -1.0f;
        side->max = 1.0f;
    }
    return *this;
}

ControllerConnection& ControllerConnection::add_axis_component_side(int axis_index, int component)
{
    int number = side_count;
    if (Side* side = next_side()) {
        side->components = 1;
        side->ends[0] = {controllers[number], -1, axis_index, component};
        // The default range is -1 to 1, unlike a button's 0 to 1. A button wired to an axis
        // component with both defaults gives -1 while released: (0 - 0) / 1 * 2 - 1. Giving the
        // target range(0, 1) makes it rest at 0.
        side->min = -1.0f;
        side->max = 1.0f;
    }
    return *this;
}

ControllerConnection& ControllerConnection::button(idstring name)
{
    // Checked before the lookup, because controllers has two entries and index 2 would read past
    // it. It also keeps a surplus side from creating a button on the target.
    if (side_count >= 2) {
        spoiled = true;
        return *this;
    }
    InputController* side_controller = controllers[side_count];
    // Only the target side creates a missing button. A name the source lacks is kept as an index
    // that reads nothing.
    if (side_count == 1 && side_controller != nullptr && side_controller->button_index(name) < 0)
        virtual_add_button(name);
    return add_button_side(side_controller != nullptr ? side_controller->button_index(name) : -1);
}

ControllerConnection& ControllerConnection::axis(idstring name)
{
    if (side_count >= 2) {
        spoiled = true;
        return *this;
    }
    InputController* side_controller = controllers[side_count];
    if (side_count == 1 && side_controller != nullptr && side_controller->axis_index(name) < 0)
        virtual_add_axis(name);
    return add_axis_side(side_controller != nullptr ? side_controller->axis_index(name) : -1);
}

ControllerConnection& ControllerConnection::axis_component(idstring name, int component)
{
    if (side_count >= 2) {
        spoiled = true;
        return *this;
    }
    InputController* side_controller = controllers[side_count];
    // Creates the whole axis although one component is wanted; further descriptions can fill its
    // other components under the same name.
    if (side_count == 1 && side_controller != nullptr && side_controller->axis_index(name) < 0)
        virtual_add_axis(name);
    return add_axis_component_side(side_controller != nullptr ? side_controller->axis_index(name) : -1,
                                   component);
}

ControllerConnection& ControllerConnection::axis_component_by_cstring(const char* name, int component)
{
    return axis_component(idstring(name), component);
}

ControllerConnection& ControllerConnection::range(float min, float max)
{
    if (side_count == 0) {
        spoiled = true;
        return *this;
    }
    // Applies to the latest side, so a source range has to be given before the target side is
    // added. The order of min and max is free: a reversed range inverts the mapping.
    sides[side_count - 1].min = min;
    sides[side_count - 1].max = max;
    return *this;
}

int ControllerConnection::virtual_add_button(idstring name)
{
    return target != nullptr ? target->add_button(name) : -1;
}

int ControllerConnection::virtual_add_axis(idstring name)
{
    return target != nullptr ? target->add_axis(name) : -1;
}

bool ControllerConnection::complete() const
{
    // Component counts must match because add_connection pairs the ends by position. Three to
    // three and one to one pass; a whole axis onto a button, three to one, does not.
    return !spoiled && side_count == 2 && sides[0].components != 0 &&
           sides[0].components == sides[1].components && controllers[0] != nullptr && target != nullptr;
}

// ------------------------------------------------------------------ virtual controller

VirtualController::VirtualController(std::string name) : name_(std::move(name)) {}

int VirtualController::add_button(idstring name)
{
    // Reusing the record of an equal name keeps indices stable and lets several connections feed
    // one button. The search is linear and runs when connections are set up, not in evaluate.
    for (int i = 0; i < num_buttons(); ++i) {
        if (button_name(i) == name)
            return i;
    }
    int index = add_button_record();
    set_button_name(index, name);
    return index;
}

int VirtualController::add_axis(idstring name)
{
    for (int i = 0; i < num_axes(); ++i) {
        if (axis_name(i) == name)
            return i;
    }
    int index = add_axis_record();
    set_axis_name(index, name);
    return index;
}

void VirtualController::add_connection(const ControllerConnection& d)
{
    if (!d.complete())
        return;
    // A whole-axis description becomes three independent connections, x to x, y to y and z to z,
    // each with a copy of the ranges.
    for (int i = 0; i < d.sides[0].components; ++i) {
        Connection c;
        c.source = d.sides[0].ends[i];
        c.target = d.sides[1].ends[i];
        // Targets are always records of this controller; evaluate relies on it when it writes
        // through its own button and axis.
        c.target.controller = this;
        c.source_min = d.sides[0].min;
        c.source_max = d.sides[0].max;
        c.target_min = d.sides[1].min;
        c.target_max = d.sides[1].max;
        connections_.push_back(c);
    }
}

void VirtualController::connect_by_name(InputController* source, idstring source_name, idstring target_name)
{
    if (source == nullptr)
        return;
    bool has_button = source->button_index(source_name) >= 0;
    bool has_axis = source->axis_index(source_name) >= 0;
    // With nothing to connect, the target name still gets a button, so a later lookup of it finds
    // a record that stays unconnected.
    if (!has_button && !has_axis) {
        add_button(target_name);
        return;
    }
    // Each temporary commits at its own semicolon. A name that the source uses for both a button
    // and an axis yields both connections.
    if (has_button)
        ControllerConnection(source, this).button(source_name).button(target_name);
    if (has_axis)
        ControllerConnection(source, this).axis(source_name).axis(target_name);
}

void VirtualController::forget_controller(InputController* other)
{
    // evaluate would otherwise dereference a dangling pointer. Buttons and axes that were fed by
    // the removed connections keep their records.
    std::erase_if(connections_, [other](const Connection& c) {
        return c.source.controller == other || c.target.controller == other;
    });
}

void VirtualController::evaluate()
{
    // Zeroing is a separate pass, so that several connections to one target can be compared in the
    // next pass without one wiping another's result. A target is zeroed even if its source names
    // nothing. Records that no connection targets keep their values.
    for (const Connection& c : connections_) {
        if (!end_valid(c.target))
            continue;
        if (c.target.button_index != -1)
            button(c.target.button_index).set_value(0.0f);
        else
            component_of(axis(c.target.axis_index).current, c.target.component) = 0.0f;
    }
    for (const Connection& c : connections_) {
        // Equal source bounds would divide by zero below.
        if (!end_valid(c.source) || !end_valid(c.target) || c.source_max == c.source_min)
            continue;
        float s =
            c.source.button_index != -1
                ? c.source.controller->button(c.source.button_index).value
                : component_of(c.source.controller->axis(c.source.axis_index).current, c.source.component);
        // Linear map from source range to target range, without clamping. An axis at 0.5 with
        // range -1 to 1 onto a button with 0 to 1 gives 1.5 / 2 * 1 + 0 = 0.75.
        float v =
            (s - c.source_min) / (c.source_max - c.source_min) * (c.target_max - c.target_min) + c.target_min;
        if (c.target.button_index != -1) {
            // The largest value wins. As the button starts from zero, a negative result never
            // reaches it.
            InputButton& b = button(c.target.button_index);
            if (v > b.value)
                b.set_value(v);
        } else {
            float& current = component_of(axis(c.target.axis_index).current, c.target.component);
            // The value farthest from zero wins, sign kept: 0.5 and -0.8 on one component give
            // -0.8. On equal magnitude the earlier connection stays.
            if (std::fabs(v) > std::fabs(current))
                current = v;
        }
    }
}

void VirtualController::update()
{
    // While disabled the frame is still begun and the button lists are rebuilt, but no connection
    // is evaluated.
    if (!enabled()) {
        begin_frame();
        build_button_lists();
        return;
    }
    {
        // The inner block closes the bracket before the base update runs; keep that order when
        // changing this.
        InputFrameBracket bracket(*this);
        evaluate();
    }
    InputController::update();
}

void VirtualController::set_enabled(bool on)
{
    bool was = enabled();
    InputController::set_enabled(on);
    // Only a real change from off to on evaluates, which fills in the values at once instead of at
    // the next update.
    if (!was && on) {
        InputFrameBracket bracket(*this);
        evaluate();
    }
}

void VirtualController::script_connect(const ScriptValueVector& args)
{
    // Exactly three arguments are the short form: source, source name, target name. Any other
    // count is read as the source followed by keywords.
    if (args.size() == 3) {
        InputController* source = tvx::script::value_cast<InputController*>(args[0]);
        connect_by_name(source, idstring(args[1].to_string()), idstring(args[2].to_string()));
        return;
    }
    if (args.empty())
        return;
    InputController* source = tvx::script::value_cast<InputController*>(args[0]);
    // Without a source the target is null as well, so the destructor on the early return below
    // commits nothing. Otherwise the description commits when this function is left.
    ControllerConnection description(source, source != nullptr ? this : nullptr);
    if (source == nullptr)
        return;
    auto is_number = [](const ScriptValue& v) { return tvx::script::ClassNumber::is(v); };
    auto is_string = [](const ScriptValue& v) { return tvx::script::ClassString::is(v); };
    std::size_t i = 1;
    // Example: source, "axis", "move", 0, "range", -1, 1, "button", "go". The index goes from 1 to
    // 4 after the axis with its component, to 7 after the range and to 9 after the button, which
    // ends the loop.
    while (i < args.size()) {
        std::string keyword = args[i].to_string();
        if (keyword == "button" && i + 1 < args.size()) {
            const ScriptValue& x = args[i + 1];
            if (is_string(x))
                description.button(x.to_idstring());
            else if (is_number(x))
                description.add_button_side(tvx::script::truncate_to_int(x.to_number()));
            else
                throw tvx::script::TSError("Unexpected type in variant call.");
            i += 2;
        } else if (keyword == "axis" && i + 1 < args.size()) {
            const ScriptValue& x = args[i + 1];
            // A number right after the axis name or index is always taken as the component, and
            // its absence means the whole axis.
            bool with_component = i + 2 < args.size() && is_number(args[i + 2]);
            if (!is_string(x) && !is_number(x))
                throw tvx::script::TSError("Unexpected type in variant call.");
            if (with_component) {
                int component = tvx::script::truncate_to_int(args[i + 2].to_number());
                if (is_string(x))
                    description.axis_component(x.to_idstring(), component);
                else
                    description.add_axis_component_side(tvx::script::truncate_to_int(x.to_number()),
                                                        component);
                i += 3;
            } else {
                if (is_string(x))
                    description.axis(x.to_idstring());
                else
                    description.add_axis_side(tvx::script::truncate_to_int(x.to_number()));
                i += 2;
            }
        } else if (keyword == "range" && i + 2 < args.size()) {
            description.range(args[i + 1].to_number(), args[i + 2].to_number());
            i += 3;
        } else {
            // An unknown keyword or one lacking its operands ends the parsing without an error;
            // the sides read so far still commit if they are complete.
            break;
        }
    }
}

void VirtualController::register_members(tvx::script::MemberTable& t)
{
    // Base members are registered first, then the ones added here.
    InputController::register_members(t);
    using tvx::script::add_member;
    add_member(t, "add_button", &VirtualController::script_add_button);
    add_member(t, "add_axis", &VirtualController::script_add_axis);
    add_member(t, "clear_connections", &VirtualController::script_clear_connections);
    add_member(t, "connect", &VirtualController::script_connect);
}

// Never destroyed: units may refer to it until the very end of the process,
// after the script object table is gone.
EmptyController& EmptyController::shared()
{
    static EmptyController* const controller = new EmptyController();
    return *controller;
}

} // namespace tvx
