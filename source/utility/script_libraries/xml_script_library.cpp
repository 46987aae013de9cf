/*
 * Lets a script walk the child elements of an XML node by calling next() until it returns a
 * default-constructed value. The iterator keeps the node as a script value beside its position
 * among the children, and a child is handed out through that node's related().
 */
#include "utility/script_libraries/xml_script_library.h"

namespace tvx {

XMLNodeIterator::XMLNodeIterator(ScriptXMLNode* node)
    : children_(node->node(), 0, XMLNode::elements), node_(static_cast<script::LibraryHelper*>(node))
{}

bool XMLNodeIterator::is_a(std::uint32_t class_id)
{
    return class_id == script_class_id;
}

script::ScriptInterface* XMLNodeIterator::cast(std::uint32_t class_id)
{
    return class_id == script_class_id ? this : script::LibraryHelper::cast(class_id);
}

void XMLNodeIterator::on_last_reference()
{
    delete this;
}

std::string XMLNodeIterator::type_name()
{
    return "<XMLNodeIterator>";
}

script::MemberTable* XMLNodeIterator::member_set()
{
    return member_table();
}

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
    // The iterator already stands on the first child after construction, so the first call must
    // not advance or that child would be skipped.
    if (first_)
        first_ = false;
    else
        ++children_;
    if (children_.at_end())
        return script::ScriptValue();
    return script::ScriptValue(static_cast<script::LibraryHelper*>(node->related(*children_)));
}

} // namespace tvx
