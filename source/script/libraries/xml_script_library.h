// The scripts' walk over the element children of an XML node:
// tvx::XMLNodeIterator, made by the node member iterator. Its next gives the
// first element child, then each following one, then void for ever; it
// answers void too once its node was destroyed.
#pragma once

#include <cstdint>
#include <string>

#include "script/script_bound.h"
#include "script/libraries/script_xml_node.h"
#include "utility/xml_node.h"

namespace tvx {

class XMLNodeIterator : public script::ScriptBound<XMLNodeIterator>
{
  public:
    static constexpr std::uint32_t script_class_id = 0x022B6A50;
    static constexpr const char* script_class_name = "XMLNodeIterator";
    static constexpr const char* script_signature_name = "XMLNodeIterator";
    static constexpr script::ScriptRelease script_release = script::ScriptRelease::scripts;

    explicit XMLNodeIterator(ScriptXMLNode* node);

    std::uint32_t type_id() { return script_class_id; }
    static void register_members(script::MemberTable& table);

    script::ScriptValue next();

  private:
    XMLNode::ChildIterator children_;
    script::ScriptValue node_; // the node's script object
    bool first_ = true;
};

} // namespace tvx
