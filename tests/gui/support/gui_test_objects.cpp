/*
 * Provides a small namespace owner that builds test widgets and triggers from definitions written
 * as XML. A test stores definitions in the owner; a request for an object then looks up its type
 * and lets the definition construct the widget. The destruction count, the namespace flag and the
 * trigger action are static, so they carry over between tests in one process unless a test resets
 * them.
 */
#include "gui/support/gui_test_objects.h"

#include <gtest/gtest.h>

#include "gui/handle.h"
#include "utility/xml_document.h"

namespace gui_test {

int TestWidget::destroyed = 0;
bool TestWidget::last_saw_namespace = false;
std::function<void(TestTrigger&, gui::NamespaceElement*)> TestTrigger::action;

TestWidget::TestWidget(idstring type, gui::NamespaceElement* parent, const TestDefinition* definition,
                       idstring name)
    : Object(type, parent, &plane, name)
{
    // A trigger definition made by define_trigger() has parsed no XML, so its attributes are not
    // applied.
    if (definition != nullptr && !definition->trigger) {
        apply_definition(*definition);
    }
}

TestWidget::~TestWidget()
{
    ++destroyed;
    last_saw_namespace = object_namespace() != nullptr && object_namespace()->owner() != nullptr;
}

void TestTrigger::run_trigger(gui::NamespaceElement* argument)
{
    // The run is recorded before the action, so the action already finds its own argument in runs.
    // Null arguments are recorded too.
    runs.push_back(argument);
    if (action) {
        action(*this, argument);
    }
}

gui::Object* TestDefinition::create(idstring type, gui::NamespaceElement* parent, idstring name)
{
    if (trigger) {
        return new TestTrigger(type, parent, this, name);
    }
    return new TestWidget(type, parent, this, name);
}

// names is declared before root, so it receives root's address before root is constructed, while
// root receives a finished namespace.
TestOwner::TestOwner() : names(this, &root, gui::Graveyard::instance()), root(&names) {}

TestOwner::~TestOwner() = default;

gui::Object* TestOwner::create_object(idstring type, gui::NamespaceElement* parent, idstring name)
{
    const auto it = definitions.find(type);
    if (it == definitions.end()) {
        return nullptr;
    }
    // Counts only requests whose type has a definition; an unknown type has already returned null.
    ++created;
    return it->second->create(type, parent, name);
}

TestDefinition& TestOwner::define(const std::string& xml, const std::string& name)
{
    auto definition = std::make_unique<TestDefinition>();
    definition->parse(*parse_element(xml));
    const idstring key = name.empty() ? definition->name : idstring(name);
    auto& slot = definitions[key];
    // Defining the same key again frees the earlier definition, so references returned for it stop
    // being valid.
    slot = std::move(definition);
    return *slot;
}

TestDefinition& TestOwner::define_trigger(const std::string& name)
{
    auto& slot = definitions[idstring(name)];
    slot = std::make_unique<TestDefinition>();
    slot->trigger = true;
    return *slot;
}

std::unique_ptr<tvx::XMLNode> parse_element(const std::string& xml)
{
    tvx::XMLDocument document;
    EXPECT_TRUE(document.parse_memory(xml)) << xml;
    return std::make_unique<tvx::XMLNode>(document);
}

} // namespace gui_test
