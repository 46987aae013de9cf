/*
 * Turns the `points` text of a movie element, or a script's list of vectors, into the point list
 * of the engine polyline. At load time the definition's parse reads the attributes, and its create
 * hands the definition to a new widget, which copies the values into its own `polyline_`. Later
 * script calls write to that same object. Whoever writes points, flag or width has to call
 * geometry_changed afterwards, or the drawn band keeps its former shape.
 */
#include "gui/polyline.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <optional>

#include "script/member_factory.h"
#include "script/script_vector.h"
#include "script/script_vector3.h"
#include "utility/xml_node.h"

namespace gui {

namespace {

// Unlike std::isspace, this does not depend on the locale and accepts negative char values.
bool polyline_is_blank(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// One number of the stream at `at` (leading blanks and a '+' skipped), or
// nothing when the text there is not a finite number.
std::optional<float> polyline_next_number(std::string_view text, std::size_t& at)
{
    while (at < text.size() && polyline_is_blank(text[at])) {
        ++at;
    }
    // std::from_chars skips neither blanks nor a leading '+', so both are stepped over by hand.
    std::size_t start = at;
    if (start < text.size() && text[start] == '+') {
        ++start;
    }
    float value = 0.0f;
    const char* first = text.data() + start;
    const char* last = text.data() + text.size();
    const auto [end, error] = std::from_chars(first, last, value, std::chars_format::general);
    // from_chars also accepts "inf" and "nan", hence the second test; a number too large for a
    // float fails the first.
    if (error != std::errc() || !std::isfinite(value)) {
        return std::nullopt;
    }
    // Moves on only after a success, to the first character behind the number.
    at = static_cast<std::size_t>(end - text.data());
    return value;
}

} // namespace

std::vector<tvx::Vector2> read_polyline_points(std::string_view text)
{
    constexpr float unread = std::numeric_limits<float>::max();
    std::vector<tvx::Vector2> points;
    std::size_t at = 0;
    for (;;) {
        const float x = polyline_next_number(text, at).value_or(unread);
        // After a failed x, y is not read. With "0 0 1 0 2" two points are kept; then x is 2, y
        // finds no text, and the loop ends.
        const float y = x == unread ? unread : polyline_next_number(text, at).value_or(unread);
        if (x == unread || y == unread) {
            return points;
        }
        points.push_back({x, y});
    }
}

// ------------------------------------------------------------- definition

void PolylineDefinition::parse(const tvx::XMLNode& element)
{
    ObjectDefinition::parse(element);
    element.read_float_parameter(line_width, "line_width");
    std::string text;
    // An absent attribute keeps the list; a present one replaces it, with an empty list if no pair
    // reads.
    if (element.read_string_parameter(text, "points")) {
        points = read_polyline_points(text);
    }
    element.read_bool_parameter(closed, "closed");
}

Object* PolylineDefinition::create(tvx::script::idstring type, NamespaceElement* parent,
                                   tvx::script::idstring name)
{
    return new Polyline(type, parent, *this, name);
}

// --------------------------------------------------------------- polyline

Polyline::Polyline(tvx::script::idstring type, NamespaceElement* parent, const PolylineDefinition& definition,
                   tvx::script::idstring name)
    : ScriptBound(type, parent, &polyline_, name), polyline_({1.0f, 1.0f}, tvx::Color{})
{
    // Done in the body because `polyline_` is constructed after the base, which received only its
    // address.
    apply_definition(definition);
    polyline_.points = definition.points;
    polyline_.closed = definition.closed;
    polyline_.geometry_changed();
    polyline_.width = definition.line_width;
    polyline_.geometry_changed();
}

Polyline::~Polyline() = default;

void Polyline::register_members(tvx::script::MemberTable& table)
{
    Object::bind_members(table);
    tvx::script::add_member(table, "set_points", &Polyline::set_points);
    tvx::script::add_member(table, "set_line_width", &Polyline::set_line_width);
}

void Polyline::set_points(tvx::script::ScriptVector& points, bool closed)
{
    // value_cast may throw midway, so the points gather in a local list and `polyline_` is
    // assigned only after the loop.
    std::vector<tvx::Vector2> list;
    list.reserve(points.elements.size());
    for (const tvx::script::ScriptValue& element : points.elements) {
        const tvx::Vector3 p = tvx::script::value_cast<tvx::Vector3>(element);
        list.push_back({p.x, p.y});
    }
    polyline_.points = std::move(list);
    polyline_.closed = closed;
    polyline_.geometry_changed();
}

void Polyline::set_line_width(float width)
{
    polyline_.width = width;
    polyline_.geometry_changed();
}

} // namespace gui
