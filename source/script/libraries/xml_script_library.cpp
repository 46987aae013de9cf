/*
 * Walks a node's element children for scripts, one per call, first checking through the node's
 * script value that the node still exists.
 */
#include "script/libraries/xml_script_library.h"

namespace tvx {

XMLNodeIterator::XMLNodeIterator(ScriptXMLNode* node)
    : children_(node->node(), 0, XMLNode::elements), node_(static_cast<script::LibraryHelper*>(node))
{}

void XMLNodeIterator::register_members(script::MemberTable& table)
{
    script::add_member(table, "next", &XMLNodeIterator::next);
}

script::ScriptValue XMLNodeIterator::next()
{
    auto* node = static_cast<ScriptXMLNode*>(
        node_.type()->cast_to_class_id(node_.payload(), ScriptXMLNode::script_class_id));
    if (node == nullptr)
        return script::ScriptValue();
    // The iterator already stands on the first child, so advancing on the first call would skip
    // it.
    if (first_)
        first_ = false;
    else
        ++children_;
    if (children_.at_end())
        return script::ScriptValue();
    return script::ScriptValue(static_cast<script::LibraryHelper*>(ScriptXMLNode::wrap(*children_)));
}

} // namespace tvx
