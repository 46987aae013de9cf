/*
 * Keeps one script object for each wrapped XML node in a map from node to object, and answers
 * script calls from the node behind it. The wrap function finds or makes the object, and XMLNode
 * calls node_gone through a static hook to remove it again. A root object may also hold the
 * document itself, and then on_last_reference takes the whole tree down. Because objects and nodes
 * can each start the other's destruction, a map entry is erased before its object is deleted.
 * Members that hand out nodes go through wrap, so they share this map.
 */
#include "script/libraries/script_xml_node.h"

#include <unordered_map>
#include <utility>
#include <vector>

#include "utility/xml_document.h"
#include "script/libraries/xml_script_library.h"

namespace tvx {

namespace {

// The script object of every node that has one.
std::unordered_map<const XMLNode*, ScriptXMLNode*>& node_objects()
{
    // Allocated once and never deleted, so the map is still usable for nodes destroyed while the
    // program exits.
    static auto* const objects = new std::unordered_map<const XMLNode*, ScriptXMLNode*>();
    return *objects;
}

} // namespace

ScriptXMLNode::ScriptXMLNode(XMLNode* node, std::unique_ptr<XMLDocument> document)
    : node_(node), document_(std::move(document))
{}

ScriptXMLNode::~ScriptXMLNode()
{
    // Runs before document_ itself is destroyed, so the document is still alive for this call.
    if (document_)
        document_->set_owned_document(nullptr);
}

ScriptXMLNode* ScriptXMLNode::wrap(XMLNode* node)
{
    if (node == nullptr)
        return nullptr;
    auto& objects = node_objects();
    const auto found = objects.find(node);
    if (found != objects.end())
        return found->second;
    // The hook is set before the first object exists, so no wrapped node can go without node_gone
    // being reachable. Setting it again on later calls changes nothing.
    XMLNode::script_object_gone = &ScriptXMLNode::node_gone;
    auto* made = new ScriptXMLNode(node, nullptr);
    objects.emplace(node, made);
    node->note_script_object();
    return made;
}

ScriptXMLNode* ScriptXMLNode::owning_document(std::unique_ptr<XMLDocument> document)
{
    XMLDocument* root = document.get();
    root->set_owned_document(root);
    // The root is wrapped like other nodes, without a document, and takes ownership on the next
    // line. The raw pointer was saved above because the move empties the unique_ptr.
    ScriptXMLNode* made = wrap(root);
    made->document_ = std::move(document);
    return made;
}

void ScriptXMLNode::node_gone(XMLNode* node)
{
    auto& objects = node_objects();
    const auto found = objects.find(node);
    if (found == objects.end())
        return;
    ScriptXMLNode* object = found->second;
    objects.erase(found);
    // Values of it that scripts still hold answer as a destroyed object.
    delete object;
}

void ScriptXMLNode::on_last_reference()
{
    // An object without a document stays in the map, and the next wrap of its node returns it
    // again.
    if (!document_)
        return;
    // The object goes first, then the document with its nodes (whose
    // objects go with them).
    std::unique_ptr<XMLDocument> document = std::move(document_);
    document->set_owned_document(nullptr);
    // Without this erase, the root's own destruction would find the entry through node_gone and
    // delete this object a second time.
    node_objects().erase(node_);
    delete this;
    // Only the local variable may be used here, as the object is already gone.
    document.reset();
}

script::ScriptValue ScriptXMLNode::tree_owner() const
{
    // Climbs to the node without a parent, since only a root's object can hold the document. If
    // the root has no object, or one without a document, the result is a void value.
    const XMLNode* top = node_;
    while (top->parent() != nullptr)
        top = top->parent();
    const auto found = node_objects().find(top);
    if (found == node_objects().end() || !found->second->document_)
        return script::ScriptValue();
    return script::ScriptValue(static_cast<script::LibraryHelper*>(found->second));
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
    // Keeps an owned tree while the calls run.
    const script::ScriptValue owner = tree_owner();
    // A copy of the child pointers, so the walk does not depend on the node's own list while
    // script functions run.
    const std::vector<XMLNode*> children(node_->children().begin(), node_->children().end());
    for (XMLNode* child : children) {
        if (child->name_text() != name)
            continue;
        // Held in a variable for the length of the call, so the child's value has a reference of
        // its own beside the argument.
        const script::ScriptValue child_value(static_cast<script::LibraryHelper*>(wrap(child)));
        function.invoke({child_value});
    }
}

ScriptXMLNode* ScriptXMLNode::child(int index)
{
    // A null from the node passes through wrap as null.
    return wrap(node_->child(index));
}

int ScriptXMLNode::num_children()
{
    return node_->num_children();
}

script::ScriptVector* ScriptXMLNode::children()
{
    auto vector = std::make_unique<script::ScriptVector>(true);
    for (XMLNode* child : node_->children_of(XMLNode::elements))
        vector->elements.emplace_back(static_cast<script::LibraryHelper*>(wrap(child)));
    return vector.release();
}

XMLNodeIterator* ScriptXMLNode::iterator()
{
    return new XMLNodeIterator(this);
}

} // namespace tvx
