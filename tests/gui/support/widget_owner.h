#pragma once
// A movie stand-in for the drawing widgets' tests: a namespace whose
// definitions the test writes as XML (bitmap, rect and text elements), a
// recorder of the signals a widget emits, and a fake source of typed text.
#include "gui/namespace.h"
#include "gui/object.h"
#include "gui/object_definition.h"
#include "gui/text.h"
#include "render/workspace_object.h"
#include "utility/xml_node.h"

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace widget_test {

using tvx::script::idstring;

// Parses one element from text (fails the test on bad XML).
std::unique_ptr<tvx::XMLNode> widget_element(const std::string& xml);

class WidgetOwner : public gui::NamespaceOwner
{
  public:
    WidgetOwner();
    ~WidgetOwner() override;

    gui::Object* create_object(idstring type, gui::NamespaceElement* parent, idstring name) override;
    bool has_definition(idstring type) const override { return definitions.count(type) != 0; }

    // Reads the element (by its name: bitmap, rect, button, line, video,
    // unit or text) into a definition kept under its `name` attribute;
    // answers it.
    gui::ObjectDefinition& define(const std::string& xml);
    // The object of a path, created from its definition on first use.
    template <class T> T& object(const std::string& path)
    {
        gui::Object* found = names.get_object(path, nullptr);
        return *static_cast<T*>(found);
    }

    std::map<idstring, std::unique_ptr<gui::ObjectDefinition>> definitions;
    gui::Namespace names;
    gui::NamespaceElement root;
};

// Notes every slot it is asked to run (the signals connected to it).
class SignalLog : public gui::Object
{
  public:
    SignalLog() : Object(idstring("log"), nullptr, &plane, idstring("log")) {}
    bool trigger_slot(idstring slot, gui::Object*) override
    {
        heard.push_back(slot.str());
        return true;
    }
    // Connects each signal of the object to a slot of the same name here.
    void listen(gui::Object& object, const std::vector<std::string>& signals)
    {
        for (const std::string& s : signals)
            object.connect(idstring(s), this, idstring(s));
    }

    tvx::EmptyWorkspaceObject plane;
    std::vector<std::string> heard;
};

class FakeTyping : public gui::TextInputSource
{
  public:
    FakeTyping() { gui::set_text_input_source(this); }
    ~FakeTyping() override { gui::set_text_input_source(nullptr); }
    std::string typed_text() override { return typed; }
    idstring edit_key() override { return idstring(key); }

    std::string typed;
    std::string key;
};

} // namespace widget_test
