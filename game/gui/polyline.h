#pragma once
// gui::Polyline: a band of a given width through a list of 2D points in the
// widget's own plane, open or closed; the engine polyline object builds the
// geometry whenever its points, flag or width change.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "gui/object.h"
#include "gui/object_definition.h"
#include "render/workspace_polyline.h"
#include "utility/math/vector2.h"
#include "script/script_bound.h"
#include "script/strings/id_string.h"

namespace tvx {
class XMLNode;
namespace script {
class ScriptVector;
}
} // namespace tvx

namespace gui {

// Reads blank-separated numbers two at a time into points. Reading ends at
// the first pair with a missing number, a text that is not a finite number,
// or the value 3.4028235e38 (the largest float, which marks a pair that did
// not read); that pair is dropped, and so is an odd last number.
std::vector<tvx::Vector2> read_polyline_points(std::string_view text);

class PolylineDefinition : public ObjectDefinition
{
  public:
    void parse(const tvx::XMLNode& element) override;
    Object* create(tvx::script::idstring type, NamespaceElement* parent, tvx::script::idstring name) override;

    float line_width = 0.1f;
    std::vector<tvx::Vector2> points;
    bool closed = false;
};

class Polyline : public tvx::script::ScriptBound<Polyline, Object>
{
  public:
    static constexpr std::uint32_t script_class_id = 0xF8FB02B8;
    static constexpr const char* script_class_name = "gui::Polyline";
    static constexpr const char* script_type_name = "Polyline";
    static constexpr const char* script_signature_name = "gui::Polyline";

    Polyline(tvx::script::idstring type, NamespaceElement* parent, const PolylineDefinition& definition,
             tvx::script::idstring name);
    ~Polyline() override;

    std::uint32_t type_id() const override { return script_class_id; }
    static void register_members(tvx::script::MemberTable& table);

    // Every element must be a Vector3 (x and y are kept); a wrong element
    // throws the conversion error before anything changes. The void value in
    // place of the vector is refused by the member adapter with the same
    // conversion error.
    void set_points(tvx::script::ScriptVector& points, bool closed);
    void set_line_width(float width);

    tvx::WorkspacePolyline& polyline() { return polyline_; }

  private:
    tvx::WorkspacePolyline polyline_;
};

} // namespace gui
