/*
 * Builds a controller from an XML element, with one template serving floats, Vector2 and Vector3.
 * The public readers pick the constant, linear and base classes, and the base's value type selects
 * the read_value overload. An element with its own value ends there; otherwise its usable children
 * are read, scaled in time and passed to add_key.
 */
#include "scene/controller_xml.h"

#include "utility/xml_node.h"

#include <memory>

namespace tvx {

namespace {

const script::idstring& v_key()
{
    static const script::idstring key("v");
    return key;
}
const script::idstring& t_key()
{
    static const script::idstring key("t");
    return key;
}
const script::idstring& key_name()
{
    static const script::idstring key("key");
    return key;
}
const script::idstring& cycle_key()
{
    static const script::idstring key("cycle");
    return key;
}

void read_value(const XMLNode& node, float& out)
{
    node.read_float_parameter(out, v_key());
}
void read_value(const XMLNode& node, Vector2& out)
{
    node.read_parsed_parameter(out, v_key());
}
void read_value(const XMLNode& node, Vector3& out)
{
    node.read_vector3_parameter(out, v_key());
}

template <class Const, class Linear, class Kind> Kind* read_controller(const XMLNode& node, float time_scale)
{
    using V = typename Kind::value_type;
    if (node.has_parameter(v_key())) {
        V value{};
        read_value(node, value);
        return new Const(value);
    }
    // The unique_ptr frees the track if adding a key throws. An element without usable keys still
    // gives a track, not null, and that track yields nothing.
    auto controller = std::make_unique<Linear>();
    bool cycle = false;
    node.read_bool_parameter(cycle, cycle_key());
    controller->track.cycle = cycle;
    for (XMLNode::ChildIterator it(&node, 0, XMLNode::elements); !it.at_end(); ++it) {
        const XMLNode& child = **it;
        if (child.name() != key_name() || !child.has_parameter(t_key()) || !child.has_parameter(v_key()))
            continue;
        float t = 0.0f;
        child.read_float_parameter(t, t_key());
        V value{};
        read_value(child, value);
        // With a time_scale of 0.5, a t of 4 becomes a key at 2. Children may come in any time
        // order, but when two land on the same time the later one replaces the value.
        controller->add_key(t * time_scale, value);
    }
    return controller.release();
}

} // namespace

FloatController* read_float_controller(const XMLNode& node, float time_scale)
{
    return read_controller<ConstFloatController, LinearFloatController, FloatController>(node, time_scale);
}

Vector2Controller* read_vector2_controller(const XMLNode& node, float time_scale)
{
    return read_controller<ConstVector2Controller, LinearVector2Controller, Vector2Controller>(node,
                                                                                               time_scale);
}

Vector3Controller* read_vector3_controller(const XMLNode& node, float time_scale)
{
    return read_controller<ConstVector3Controller, LinearVector3Controller, Vector3Controller>(node,
                                                                                               time_scale);
}

} // namespace tvx
