// tvx::ScriptXMLNode: an XML node as scripts see it (type "<XMLNode>"),
// with the members name, has_parameter, parameter, parameter_map, for_each,
// child, num_children, children and iterator.
//
// The script object stands for a tvx::XMLNode of some tree. A root made by
// owning_document (File.parse_xml) owns its document; the objects of its
// descendants keep that root alive, so a script can hold any node of such a
// tree safely. A node made by wrap belongs to a tree of native code, which
// must outlive the scripts' use of it.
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
    static constexpr script::ScriptRelease script_release = script::ScriptRelease::scripts;
    static constexpr script::ScriptTypeTest script_type_test = script::ScriptTypeTest::cast_only;

    // A script object for a node of a native tree (deleted with its last
    // script reference; the tree is not touched).
    static ScriptXMLNode* wrap(XMLNode* node);
    // A script object for the root of a document it owns.
    static ScriptXMLNode* owning_document(std::unique_ptr<XMLDocument> document);

    ScriptXMLNode(const ScriptXMLNode&) = delete;
    ScriptXMLNode& operator=(const ScriptXMLNode&) = delete;
    ~ScriptXMLNode() override;

    static void register_members(script::MemberTable& table);

    XMLNode* node() const { return node_; }
    // The script object of a node of the same tree (keeps the tree alive).
    ScriptXMLNode* related(XMLNode* node);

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
    ScriptXMLNode(XMLNode* node, script::ScriptValue owner, std::unique_ptr<XMLDocument> document);

    XMLNode* node_;
    // The root object that owns the document, for the nodes below it.
    script::ScriptValue owner_;
    std::unique_ptr<XMLDocument> document_;
};

} // namespace tvx
