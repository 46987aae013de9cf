// GUI object definitions and the paths that bring their objects to life.
//
// Input: XML text. Every element of the document (up to a bound) is read as
// an object definition kept under its `name`; then every definition name and
// every `to` path of the connections is looked up from the root (creating
// objects, which resolve their own connections in turn), every `destroy`
// attribute is destroyed, and the graveyard is emptied. Any input must be
// read or refused with a parse error, never crash, hang or recurse without
// bound (definitions that name each other fail with an error).
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "gui/handle.h"
#include "gui/namespace.h"
#include "gui/object.h"
#include "gui/object_definition.h"
#include "render/workspace_object.h"
#include "utility/xml_document.h"
#include "support/xml_fuzz_document.h"

namespace {

using tvx::script::idstring;

class FuzzGuiDefinition;

class FuzzGuiWidget : public gui::Object
{
  public:
    FuzzGuiWidget(idstring type, gui::NamespaceElement* parent, const gui::ObjectDefinition& definition,
                  idstring name)
        : Object(type, parent, &plane_, name)
    {
        apply_definition(definition);
    }

  private:
    tvx::EmptyWorkspaceObject plane_;
};

class FuzzGuiDefinition : public gui::ObjectDefinition
{
  public:
    gui::Object* create(idstring type, gui::NamespaceElement* parent, idstring name) override
    {
        return new FuzzGuiWidget(type, parent, *this, name);
    }
};

class FuzzGuiOwner : public gui::NamespaceOwner
{
  public:
    FuzzGuiOwner() : names(this, &root, gui::Graveyard::instance()), root(&names) {}
    gui::Object* create_object(idstring type, gui::NamespaceElement* parent, idstring name) override
    {
        const auto it = definitions.find(type);
        return it != definitions.end() ? it->second->create(type, parent, name) : nullptr;
    }
    bool has_definition(idstring type) const override { return definitions.count(type) != 0; }

    std::map<idstring, std::unique_ptr<FuzzGuiDefinition>> definitions;
    gui::Namespace names;
    gui::NamespaceElement root;
};

void gather_fuzz_elements(const tvx::XMLNode& node, std::vector<const tvx::XMLNode*>& out)
{
    constexpr std::size_t most = 256;
    std::vector<const tvx::XMLNode*> stack{&node};
    while (!stack.empty() && out.size() < most) {
        const tvx::XMLNode* current = stack.back();
        stack.pop_back();
        out.push_back(current);
        for (const tvx::XMLNode* child : current->children_of(tvx::XMLNode::elements)) {
            stack.push_back(child);
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    tvx::XMLDocument document;
    if (!parse_fuzz_document(document, data, size))
        return 0;
    std::vector<const tvx::XMLNode*> elements;
    gather_fuzz_elements(document, elements);
    {
        FuzzGuiOwner owner;
        std::vector<std::string> paths;
        for (const tvx::XMLNode* element : elements) {
            auto definition = std::make_unique<FuzzGuiDefinition>();
            definition->parse(*element);
            std::vector<std::pair<float, float>> pairs;
            gui::read_float_pair_list(*element, pairs, "grid");
            std::vector<idstring> names;
            gui::read_name_list(*element, names, "button");
            paths.push_back(definition->name.str());
            for (const gui::DefinitionConnection& connection : definition->connections) {
                paths.push_back(connection.target.str());
            }
            const idstring name = definition->name;
            owner.definitions[name] = std::move(definition);
        }
        for (const std::string& path : paths) {
            // Definitions that create each other without end use up the
            // creation budget: the lookup fails as the game reports it.
            try {
                if (gui::Object* object = owner.names.get_object(path, nullptr)) {
                    object->emit(idstring("s"));
                    owner.names.clone(object->type(), "copy", object);
                }
            } catch (const std::runtime_error&) {
            }
        }
        // A destroy looks its path up first, which can make objects from
        // definitions too: it fails on the creation budget as the lookups
        // above do (a script's destroy reports it as its error), and the
        // tree stays usable for the next one.
        for (const tvx::XMLNode* element : elements) {
            std::string path;
            if (element->read_string_parameter(path, "destroy")) {
                try {
                    owner.names.destroy(path, nullptr);
                } catch (const std::runtime_error&) {
                }
            }
        }
        delete owner.names.children(nullptr);
    }
    gui::Graveyard::instance().empty();
    return 0;
}
