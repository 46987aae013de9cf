/*
 * Reduces layout rules read from XML to straight lines over the parent's size and applies them
 * when that size changes. LayoutDefinition::parse reads the design size first, then parse_record
 * turns each child element into factors and offsets, so a pass only has to multiply and add.
 * Layout points at its definition and evaluates the records in relayout(), which update() calls
 * and show() forces by resetting last_size_. A pass can run code that destroys the layout, so
 * relayout() watches itself through a weak reference.
 */
#include "gui/layout.h"

#include <algorithm>
#include <string_view>

#include "gui/namespace.h"
#include "utility/xml_node.h"

namespace gui {

namespace {

const tvx::script::idstring& layout_resized_signal()
{
    static const tvx::script::idstring name("resized");
    return name;
}

// The line through `first` at a parent of the design size and `second` at
// twice it: factor (second - first) / design, offset 2 first - second. On an
// axis whose design size is 0 the line is flat at `first` instead of giving
// non-finite values.
void layout_line_through(float first, float second, float design, float& factor, float& offset)
{
    if (design == 0.0f) {
        factor = 0.0f;
        offset = first;
        return;
    }
    // With first 10, second 410 and design 800 the factor is 0.5 and the offset -390: a parent of
    // 800 gives 10 and one of 1600 gives 410.
    factor = (second - first) / design;
    offset = 2.0f * first - second;
}

} // namespace

tvx::Vector2 LayoutRecord::position_for(const tvx::Vector2& parent_size) const
{
    return {parent_size.x * position_factor_x + position_offset_x,
            parent_size.y * position_factor_y + position_offset_y};
}

tvx::Vector2 LayoutRecord::size_for(const tvx::Vector2& parent_size) const
{
    // A growing object shrinks with its parent and would turn negative: factor 1 and offset -500
    // at a parent width of 400 give -100, which becomes 0.
    return {std::max(0.0f, parent_size.x * size_factor_x + size_offset_x),
            std::max(0.0f, parent_size.y * size_factor_y + size_offset_y)};
}

tvx::Vector2 LayoutRecord::scale_for(const tvx::Vector2& parent_size) const
{
    return {std::max(0.0f, parent_size.x * scale_factor_x + scale_offset_x),
            std::max(0.0f, parent_size.y * scale_factor_y + scale_offset_y)};
}

// ------------------------------------------------------------- definition

void LayoutDefinition::parse(const tvx::XMLNode& element)
{
    ObjectDefinition::parse(element);
    design_size = {1.0f, 1.0f};
    element.read_parsed_parameter(design_size, "size");
    for (const tvx::XMLNode* child : element.children_of(tvx::XMLNode::elements)) {
        records.push_back(parse_record(*child, design_size));
    }
}

LayoutRecord LayoutDefinition::parse_record(const tvx::XMLNode& element, const tvx::Vector2& design_size)
{
    LayoutRecord record;
    element.read_idstring_parameter(record.object, "object");

    tvx::Vector2 at;
    tvx::Vector2 size;
    tvx::Vector2 scale;
    record.has_position = element.read_parsed_parameter(at, "at");
    record.has_size = element.read_parsed_parameter(size, "size");
    record.has_scale = element.read_parsed_parameter(scale, "scale");

    tvx::Vector2 at2 = at;
    tvx::Vector2 size2 = size;
    tvx::Vector2 scale2 = scale;
    // One second-point attribute is enough to switch off the x and y modes. Those left out equal
    // their first point, which gives factor 0 and a constant value. The has_ flags come from "at",
    // "size" and "scale" alone, so "at2" without "at" moves nothing.
    if (element.has_parameter("at2") || element.has_parameter("size2") || element.has_parameter("scale2")) {
        element.read_parsed_parameter(at2, "at2");
        element.read_parsed_parameter(size2, "size2");
        element.read_parsed_parameter(scale2, "scale2");
    } else {
        std::string x = "left";
        std::string y = "top";
        element.read_string_parameter(x, "x");
        element.read_string_parameter(y, "y");
        if (x == "center") {
            at2.x = at.x + 0.5f * design_size.x;
        } else if (x == "right") {
            // Keeps the distance to the right edge: at 700 in a design of 800 gives factor 1 and
            // offset -100, so a parent of 1000 puts the object at 900.
            at2.x = at.x + design_size.x;
        } else if (x == "grow") {
            // Growing changes size and scale but leaves the position at its first point. Size 300
            // in a design of 800 becomes 500 at a parent width of 1000.
            size2.x = size.x + design_size.x;
            scale2.x = scale.x + 1.0f;
        }
        if (y == "center") {
            at2.y = at.y + 0.5f * design_size.y;
        } else if (y == "bottom") {
            at2.y = at.y + design_size.y;
        } else if (y == "grow") {
            size2.y = size.y + design_size.y;
            scale2.y = scale.y + 1.0f;
        }
    }

    layout_line_through(at.x, at2.x, design_size.x, record.position_factor_x, record.position_offset_x);
    layout_line_through(at.y, at2.y, design_size.y, record.position_factor_y, record.position_offset_y);
    layout_line_through(size.x, size2.x, design_size.x, record.size_factor_x, record.size_offset_x);
    layout_line_through(size.y, size2.y, design_size.y, record.size_factor_y, record.size_offset_y);
    // The scale line runs through `scale` at a parent size of 1 and `scale2`
    // at 2 in the parent's own units: it is not divided by the design size,
    // and content relies on that.
    record.scale_factor_x = scale2.x - scale.x;
    record.scale_factor_y = scale2.y - scale.y;
    record.scale_offset_x = 2.0f * scale.x - scale2.x;
    record.scale_offset_y = 2.0f * scale.y - scale2.y;
    return record;
}

Object* LayoutDefinition::create(tvx::script::idstring type, NamespaceElement* parent, tvx::script::idstring name)
{
    // The layout keeps a pointer to this definition, so the definition must outlive it.
    return new Layout(type, parent, *this, name);
}

// ----------------------------------------------------------------- layout

Layout::Layout(tvx::script::idstring type, NamespaceElement* parent, const LayoutDefinition& definition,
               tvx::script::idstring name)
    : ScriptBound(type, parent, &own_object_, name), definition_(&definition)
{
    apply_definition(definition);
    // No parent of non-negative size matches -1, so the next relayout() of a visible layout runs a
    // full pass.
    last_size_ = {-1.0f, -1.0f};
}

Layout::~Layout() = default;

void Layout::register_members(tvx::script::MemberTable& table)
{
    Object::bind_members(table);
}

void Layout::update()
{
    relayout();
}

void Layout::show()
{
    if (own_object_.is_visible()) {
        return;
    }
    Object::show();
    // The parent may have the same size as before hiding, and relayout() would then return early.
    // The reset has to follow Object::show(), as a hidden layout is not laid out.
    last_size_ = {-1.0f, -1.0f};
    relayout();
}

void Layout::relayout()
{
    if (!own_object_.is_visible()) {
        return;
    }
    NamespaceElement* parent_element = parent();
    Object* parent_object = parent_element != nullptr ? parent_element->object() : nullptr;
    const tvx::Vector2 parent_size = parent_object != nullptr ? parent_object->size() : tvx::Vector2{1.0f, 1.0f};
    if (parent_size.x == last_size_.x && parent_size.y == last_size_.y) {
        return;
    }
    // Must be taken while the layout is still alive, before the first lookup; the checks below
    // read no member before testing it.
    const WeakRef<Object> self(this);
    Namespace* names = object_namespace();
    for (const LayoutRecord& record : definition_->records) {
        // The lookup may make the object, whose construction may run
        // actions that destroy this layout.
        Object* target = names != nullptr ? names->get_object(record.object.str(), parent_element) : nullptr;
        if (!self) {
            return;
        }
        // A name that yields no object is skipped, but the pass still counts as done. An object
        // that appears later is placed at the next size change or show.
        if (target == nullptr) {
            continue;
        }
        if (record.has_position) {
            const tvx::Vector2 at = record.position_for(parent_size);
            target->set_position({at.x, at.y, target->position().z});
        }
        if (record.has_size) {
            target->set_size(record.size_for(parent_size));
        }
        if (record.has_scale) {
            const tvx::Vector2 scale = record.scale_for(parent_size);
            target->set_scale(scale.x, scale.y);
        }
    }
    // last_size_ still holds the size of the previous pass while the slots run.
    emit(layout_resized_signal());
    // A "resized" slot may have destroyed the layout.
    if (!self) {
        return;
    }
    // Stores the size the pass was computed from, not the current one. If the parent was resized
    // during the pass, the next update sees the difference and runs again.
    last_size_ = parent_size;
}

} // namespace gui
