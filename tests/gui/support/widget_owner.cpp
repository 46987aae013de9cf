/*
 * Turns short XML elements into widget definitions and creates objects from them on request. The
 * element's own name picks the definition class, and its name attribute becomes the key under
 * which create_object finds it again. A test therefore defines a widget before it looks up a path
 * that needs it.
 */
#include "gui/support/widget_owner.h"

#include "gui/bitmap.h"
#include "gui/button.h"
#include "gui/line.h"
#include "gui/unit_view.h"
#include "gui/video.h"
#include "utility/xml_document.h"

#include <gtest/gtest.h>

namespace widget_test {

std::unique_ptr<tvx::XMLNode> widget_element(const std::string& xml)
{
    tvx::XMLDocument document;
    EXPECT_TRUE(document.parse_memory(xml)) << xml;
    return std::make_unique<tvx::XMLNode>(document);
}

WidgetOwner::WidgetOwner() : names(this, &root, gui::Graveyard::instance()), root(&names) {}

WidgetOwner::~WidgetOwner() = default;

gui::Object* WidgetOwner::create_object(idstring type, gui::NamespaceElement* parent, idstring name)
{
    const auto found = definitions.find(type);
    // An unknown type answers null; object() casts and dereferences its lookup without a check, so
    // the definition must exist first.
    return found == definitions.end() ? nullptr : found->second->create(type, parent, name);
}

gui::ObjectDefinition& WidgetOwner::define(const std::string& xml)
{
    const std::unique_ptr<tvx::XMLNode> element = widget_element(xml);
    std::unique_ptr<gui::ObjectDefinition> definition;
    const std::string kind = element->name().str();
    // Element names are compared exactly, and one that matches no branch falls through to a text
    // definition, so a misspelt kind does not fail here.
    if (kind == "bitmap")
        definition = std::make_unique<gui::BitmapDefinition>();
    else if (kind == "rect")
        definition = std::make_unique<gui::RectDefinition>();
    else if (kind == "button")
        definition = std::make_unique<gui::ButtonDefinition>();
    else if (kind == "line")
        definition = std::make_unique<gui::LineDefinition>();
    else if (kind == "video")
        definition = std::make_unique<gui::VideoDefinition>();
    else if (kind == "unit")
        definition = std::make_unique<gui::UnitDefinition>();
    else
        definition = std::make_unique<gui::TextDefinition>();
    definition->parse(*element);
    definition->preload();
    // The key exists only after parse() has read the name. The slot is taken before the move
    // because definition is null afterwards, which is also why the slot is returned.
    auto& slot = definitions[definition->name];
    slot = std::move(definition);
    return *slot;
}

} // namespace widget_test
