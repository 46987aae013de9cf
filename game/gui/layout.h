#pragma once
// gui::Layout: an invisible widget that keeps named objects of its parent
// placed, sized and scaled as straight-line functions of the parent's size.
//
// Each record of its definition gives, per axis, a factor and an offset for
// the position, the size and the scale of one object: the value for a parent
// of size p is p * factor + offset (sizes and scales clamped at 0, positions
// not). A pass runs only when the parent's size differs exactly from the size
// of the last pass, or right after the layout is shown again; it then emits
// "resized". Containers keep layouts at the front of their child lists so
// that a layout places its siblings before they update.

#include <cstdint>
#include <string>
#include <vector>

#include "gui/object.h"
#include "gui/object_definition.h"
#include "render/workspace_object.h"
#include "utility/math/vector2.h"
#include "script/script_bound.h"
#include "script/strings/id_string.h"

namespace tvx {
class XMLNode;
}

namespace gui {

// One managed object of a layout.
struct LayoutRecord
{
    tvx::script::idstring object;
    float position_factor_x = 0.0f;
    float position_factor_y = 0.0f;
    float position_offset_x = 0.0f;
    float position_offset_y = 0.0f;
    float size_factor_x = 0.0f;
    float size_factor_y = 0.0f;
    float size_offset_x = 0.0f;
    float size_offset_y = 0.0f;
    float scale_factor_x = 0.0f;
    float scale_factor_y = 0.0f;
    float scale_offset_x = 0.0f;
    float scale_offset_y = 0.0f;
    bool has_position = false;
    bool has_scale = false;
    bool has_size = false;

    // The values for a parent of the given size (sizes and scales never
    // below 0).
    tvx::Vector2 position_for(const tvx::Vector2& parent_size) const;
    tvx::Vector2 size_for(const tvx::Vector2& parent_size) const;
    tvx::Vector2 scale_for(const tvx::Vector2& parent_size) const;
};

class LayoutDefinition : public ObjectDefinition
{
  public:
    void parse(const tvx::XMLNode& element) override;
    Object* create(tvx::script::idstring type, NamespaceElement* parent, tvx::script::idstring name) override;

    // Reads one child element of a layout element into a record, with the
    // design size already read. A design size component of 0 gives factors
    // of 0 on that axis: the value then stays at its first point.
    static LayoutRecord parse_record(const tvx::XMLNode& element, const tvx::Vector2& design_size);

    std::vector<LayoutRecord> records;
    tvx::Vector2 design_size{1.0f, 1.0f};
};

class Layout : public tvx::script::ScriptBound<Layout, Object>
{
  public:
    static constexpr std::uint32_t script_class_id = 0xC6130FEC;
    static constexpr const char* script_class_name = "gui::Layout";
    static constexpr const char* script_type_name = "Layout";
    static constexpr const char* script_signature_name = "gui::Layout";

    Layout(tvx::script::idstring type, NamespaceElement* parent, const LayoutDefinition& definition,
           tvx::script::idstring name);
    ~Layout() override;

    std::uint32_t type_id() const override { return script_class_id; }
    static void register_members(tvx::script::MemberTable& table);

    void update() override;
    void show() override;

    // The layout pass: applies every record when the parent's size changed.
    void relayout();

    const LayoutDefinition& definition() const { return *definition_; }
    const tvx::Vector2& last_size() const { return last_size_; }

  private:
    tvx::EmptyWorkspaceObject own_object_;
    const LayoutDefinition* definition_;
    tvx::Vector2 last_size_{-1.0f, -1.0f};
};

} // namespace gui
