// Stand-ins for the parts of a movie that the GUI object model meets: a
// widget over a recording workspace object, its definition, a trigger that
// runs a test action, and a movie-like owner of a namespace whose
// definitions the test writes as XML.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "gui/namespace.h"
#include "gui/object.h"
#include "gui/object_definition.h"
#include "render/workspace_object.h"
#include "utility/xml_node.h"

namespace gui_test {

using tvx::script::idstring;

// Counts geometry rebuilds and keeps the render template asked for.
class RecordingWorkspaceObject : public tvx::EmptyWorkspaceObject
{
  public:
    void geometry_changed() override { ++changes; }
    void set_render_template(idstring name) override { template_name = name; }

    int changes = 0;
    idstring template_name;
};

class TestDefinition;

class TestWidget : public gui::Object
{
  public:
    TestWidget(idstring type, gui::NamespaceElement* parent, const TestDefinition* definition, idstring name);
    ~TestWidget() override;

    RecordingWorkspaceObject plane;
    // Incremented by every TestWidget destructor.
    static int destroyed;
    // Whether the last widget destroyed still saw its namespace.
    static bool last_saw_namespace;
};

class TestTrigger : public TestWidget
{
  public:
    using TestWidget::TestWidget;
    bool is_a(std::uint32_t id) override { return id == trigger_type_id || TestWidget::is_a(id); }
    void run_trigger(gui::NamespaceElement* argument) override;

    // What every run of a trigger does (set by the test).
    static std::function<void(TestTrigger& trigger, gui::NamespaceElement* argument)> action;
    std::vector<gui::NamespaceElement*> runs;
};

class TestDefinition : public gui::ObjectDefinition
{
  public:
    gui::Object* create(idstring type, gui::NamespaceElement* parent, idstring name) override;
    bool trigger = false;
};

// A movie stand-in: a root element, its namespace and definitions by name.
class TestOwner : public gui::NamespaceOwner
{
  public:
    TestOwner();
    ~TestOwner() override;

    gui::Object* create_object(idstring type, gui::NamespaceElement* parent, idstring name) override;
    bool has_definition(idstring type) const override { return definitions.count(type) != 0; }
    bool places_by_pixels() const override { return pixels; }
    void add_tracking_object(gui::Object* object) override { tracking.push_back(object); }
    void add_visibility_object(gui::Object* object) override { visibility.push_back(object); }

    // Parses the XML text of one element into a definition kept under its
    // `name` attribute (or under name when given).
    TestDefinition& define(const std::string& xml, const std::string& name = std::string());
    TestDefinition& define_trigger(const std::string& name);

    std::map<idstring, std::unique_ptr<TestDefinition>> definitions;
    gui::Namespace names;
    gui::NamespaceElement root;
    bool pixels = false;
    int created = 0;
    std::vector<gui::Object*> tracking;
    std::vector<gui::Object*> visibility;
};

// Parses one element from text (fails the test on bad XML).
std::unique_ptr<tvx::XMLNode> parse_element(const std::string& xml);

} // namespace gui_test
