#include "script/libraries/script_xml_node.h"

#include <utility>
#include <vector>

#include "utility/xml_document.h"
#include "script/libraries/xml_script_library.h"

namespace tvx {

ScriptXMLNode::ScriptXMLNode(XMLNode* node, script::ScriptValue owner, std::unique_ptr<XMLDocument> document)
    : node_(node), owner_(std::move(owner)), document_(std::move(document))
{}

ScriptXMLNode::~ScriptXMLNode()
{
    if (document_)
        document_->set_owned_document(nullptr);
}

ScriptXMLNode* ScriptXMLNode::wrap(XMLNode* node)
{
    if (node == nullptr)
        return nullptr;
    return new ScriptXMLNode(node, script::ScriptValue(), nullptr);
}

ScriptXMLNode* ScriptXMLNode::owning_document(std::unique_ptr<XMLDocument> document)
{
    XMLNode* root = document.get();
    document->set_owned_document(document.get());
    return new ScriptXMLNode(root, script::ScriptValue(), std::move(document));
}

ScriptXMLNode* ScriptXMLNode::related(XMLNode* node)
{
    if (node == nullptr)
        return nullptr;
    script::ScriptValue owner =
        document_ ? script::ScriptValue(static_cast<script::LibraryHelper*>(this)) : owner_;
    return new ScriptXMLNode(node, std::move(owner), nullptr);
}

void ScriptXMLNode::register_members(script::MemberTable& table)
{
    script::add_member(table, "name", &ScriptXMLNode::name);
    script::add_member(table, "has_parameter", &ScriptXMLNode::has_parameter);
    script::add_member(table, "parameter", &ScriptXMLNode::parameter);
    script::add_member(table, "parameter_map", &ScriptXMLNode::parameter_map);
    script::add_member(table, "for_each", &ScriptXMLNode::for_each);
    script::add_member(table, "child", &ScriptXMLNode::child);
    script::add_member(table, "num_children", &ScriptXMLNode::num_children);
    script::add_member(table, "children", &ScriptXMLNode::children);
    script::add_member(table, "iterator", &ScriptXMLNode::iterator);
}

std::string ScriptXMLNode::name()
{
    return node_->name_text();
}

bool ScriptXMLNode::has_parameter(std::string key)
{
    return node_->has_parameter(XMLKey(key));
}

std::string ScriptXMLNode::parameter(std::string key)
{
    return node_->parameter(XMLKey(key));
}

script::ScriptMap* ScriptXMLNode::parameter_map()
{
    auto map = std::make_unique<script::ScriptMap>(true);
    for (const XMLNode::Parameter& parameter : node_->parameters())
        map->insert(script::ScriptValue(parameter.key), script::ScriptValue(parameter.text));
    return map.release();
}

void ScriptXMLNode::for_each(std::string name, script::ScriptValue function)
{
    // Keeps this object (and with it an owned tree) while the calls run.
    const script::ScriptValue self(static_cast<script::LibraryHelper*>(this));
    const std::vector<XMLNode*> children(node_->children().begin(), node_->children().end());
    for (XMLNode* child : children) {
        if (child->name_text() != name)
            continue;
        const script::ScriptValue child_value(static_cast<script::LibraryHelper*>(related(child)));
        function.invoke({child_value});
    }
}

ScriptXMLNode* ScriptXMLNode::child(int index)
{
    return related(node_->child(index));
}

int ScriptXMLNode::num_children()
{
    return node_->num_children();
}

script::ScriptVector* ScriptXMLNode::children()
{
    auto vector = std::make_unique<script::ScriptVector>(true);
    for (XMLNode* child : node_->children_of(XMLNode::elements))
        vector->elements.emplace_back(static_cast<script::LibraryHelper*>(related(child)));
    return vector.release();
}

XMLNodeIterator* ScriptXMLNode::iterator()
{
    return new XMLNodeIterator(this);
}

} // namespace tvx
