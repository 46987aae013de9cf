#pragma once
// gui::Line: a straight band from the widget's position to an end point,
// drawn as a rectangle whose length, rotation and thickness follow the two
// points. The ordinary position machinery moves the start: a line that is
// moved (by a script, a tween or a set action) keeps its end point where it
// was and rebuilds in its next update. Only x and y count for the length
// and the direction; the rotation keeps the 0.01 radian tolerance of every
// rotation change, so tiny turns of the direction are not applied.

#include <cstdint>
#include <string>

#include "gui/object.h"
#include "gui/object_definition.h"
#include "render/workspace_bitmap.h"
#include "utility/math/vector3.h"
#include "script/script_bound.h"
#include "script/strings/id_string.h"

namespace tvx {
class XMLNode;
}

namespace gui {

class LineDefinition : public ObjectDefinition
{
  public:
    void parse(const tvx::XMLNode& element) override;
    Object* create(tvx::script::idstring type, NamespaceElement* parent, tvx::script::idstring name) override;

    float line_width = 0.1f;
    tvx::Vector3 end_point{1.0f, 1.0f, 1.0f};
};

class Line : public tvx::script::ScriptBound<Line, Object>
{
  public:
    static constexpr std::uint32_t script_class_id = 0x3EDC51F3;
    static constexpr const char* script_class_name = "gui::Line";
    static constexpr const char* script_type_name = "Line";
    static constexpr const char* script_signature_name = "gui::Line";

    Line(tvx::script::idstring type, NamespaceElement* parent, const LineDefinition& definition,
         tvx::script::idstring name);
    ~Line() override;

    std::uint32_t type_id() const override { return script_class_id; }
    static void register_members(tvx::script::MemberTable& table);

    // Rebuilds when the position moved since the last build, then the
    // rectangle's scene-graph update.
    void update() override;

    // Size (2D length, width), alignment (0, 0) and the direction's angle.
    void rebuild();

    // Script members and the set-line action: each stores, then rebuilds.
    void set_to(const tvx::Vector3& end_point);
    void set_line_width(float width);

    const tvx::Vector3& end_point() const { return end_point_; }
    float line_width() const { return line_width_; }
    void set_end_point(const tvx::Vector3& end_point) { end_point_ = end_point; }
    void store_line_width(float width) { line_width_ = width; }
    tvx::WorkspaceRect& rectangle() { return rectangle_; }

  private:
    tvx::Vector3 last_start_{0.0f, 0.0f, 0.0f};
    tvx::WorkspaceRect rectangle_;
    tvx::Vector3 end_point_{0.0f, 0.0f, 0.0f};
    float line_width_ = 0.0f;
};

} // namespace gui
