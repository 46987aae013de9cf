/*
 * Draws a segment as a rectangle that is sized and turned to run from the widget's position to an
 * end point. The setters rebuild at once, while update() catches a moved start by comparing it
 * with last_start_.
 */
#include "gui/line.h"

#include <cmath>

#include "script/member_factory.h"
#include "script/script_vector3.h"
#include "utility/xml_node.h"

namespace gui {

void LineDefinition::parse(const tvx::XMLNode& element)
{
    ObjectDefinition::parse(element);
    element.read_float_parameter(line_width, "line_width");
    element.read_vector3_parameter(end_point, "to");
}

Object* LineDefinition::create(tvx::script::idstring type, NamespaceElement* parent, tvx::script::idstring name)
{
    return new Line(type, parent, *this, name);
}

Line::Line(tvx::script::idstring type, NamespaceElement* parent, const LineDefinition& definition,
           tvx::script::idstring name)
    : ScriptBound(type, parent, &rectangle_, name), rectangle_({1.0f, 1.0f}, tvx::Color{})
{
    apply_definition(definition);
    end_point_ = definition.end_point;
    line_width_ = definition.line_width;
    // Needed even though update() rebuilds: a line starting at the origin equals the initial
    // last_start_, so update() would see no move and leave it unbuilt.
    rebuild();
}

Line::~Line() = default;

void Line::register_members(tvx::script::MemberTable& table)
{
    Object::bind_members(table);
    tvx::script::add_member(table, "set_to", &Line::set_to);
    tvx::script::add_member(table, "set_line_width", &Line::set_line_width);
}

void Line::rebuild()
{
    const tvx::Vector3 start = rectangle_.local_position();
    const float dx = start.x - end_point_.x;
    const float dy = start.y - end_point_.y;
    const float length = std::sqrt(dx * dx + dy * dy);
    // From (1, 1) to (4, 5) the length is 5 and the angle below about 0.93 radians. Coinciding
    // points give length 0 and angle 0.
    rectangle_.set_size({length, line_width_});
    set_align({0.0f, 0.0f});
    set_rotation_radians(std::atan2(end_point_.y - start.y, end_point_.x - start.x));
}

void Line::update()
{
    const tvx::Vector3 position = rectangle_.local_position();
    if (position.x != last_start_.x || position.y != last_start_.y || position.z != last_start_.z) {
        rebuild();
        last_start_ = position;
    }
    // Comes after the rebuild so that it already works with the new size and rotation.
    Object::update();
}

void Line::set_to(const tvx::Vector3& end_point)
{
    end_point_ = end_point;
    rebuild();
}

void Line::set_line_width(float width)
{
    line_width_ = width;
    rebuild();
}

} // namespace gui
