// tvx::ScriptXMLNode: an XML node as scripts see it (type "<XMLNode>"),
// with the members name, has_parameter, parameter, parameter_map, for_each,
// child, num_children, children and iterator.
//
// A node has one script object, made when it is first handed to a script
// and destroyed with the node, so a node handed out twice is the same
// object both times (one script object id, equal to itself). Values that
// outlive the node answer as a destroyed object. A root made by
// owning_document (File.parse_xml) owns its document: when its last script
// reference goes, the document is deleted with every node of it. Nodes of
// other trees belong to native code.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "script/library.h"
#include "script/script_bound.h"
#include "script/script_map.h"
#include "script/script_vector.h"
#include "utility/xml_node.h"

namespace tvx {

class XMLDocument;
class XMLNodeIterator;

class ScriptXMLNode : public script::ScriptBound<ScriptXMLNode>
{
  public:
    static constexpr std::uint32_t script_class_id = 0x14C37EF0;
    static constexpr const char* script_class_name = "XMLNode";
    static constexpr const char* script_signature_name = "XMLNode";
    static constexpr script::ScriptRelease script_release = script::ScriptRelease::native;
    static constexpr script::ScriptTypeTest script_type_test = script::ScriptTypeTest::cast_only;

    // The script object of a node (made on first use; null for null).
    static ScriptXMLNode* wrap(XMLNode* node);
    // The script object of the root of a document it owns.
    static ScriptXMLNode* owning_document(std::unique_ptr<XMLDocument> document);

    ScriptXMLNode(const ScriptXMLNode&) = delete;
    ScriptXMLNode& operator=(const ScriptXMLNode&) = delete;
    ~ScriptXMLNode() override;

    // The root of an owned document deletes the document; the objects of
    // other nodes stay until their node goes.
    void on_last_reference() override;

    static void register_members(script::MemberTable& table);

    XMLNode* node() const { return node_; }

    std::string name();
    bool has_parameter(std::string key);
    std::string parameter(std::string key);
    script::ScriptMap* parameter_map();
    void for_each(std::string name, script::ScriptValue function);
    ScriptXMLNode* child(int index);
    int num_children();
    script::ScriptVector* children();
    XMLNodeIterator* iterator();

  private:
    ScriptXMLNode(XMLNode* node, std::unique_ptr<XMLDocument> document);
    // The node went: its object goes with it.
    static void node_gone(XMLNode* node);
    // A value of the root object that owns the node's document, or void for
    // a node of a native tree (held while scripts run from a member).
    script::ScriptValue tree_owner() const;

    XMLNode* node_;
    std::unique_ptr<XMLDocument> document_;
};

} // namespace tvx
