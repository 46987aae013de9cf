// Scripts read XML nodes (File.parse_xml roots) through the node members and
// the element-child iterator.
#include "script/libraries/xml_script_library.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "script/compiler/compile_helpers.h"
#include "script/script_errors.h"
#include "script/script_vm.h"
#include "script/support/script_file_fixture.h"
#include "utility/disk_file_system.h"
#include "script/libraries/script_file_system.h"
#include "utility/virtual_file_system.h"
#include "utility/xml_document.h"

namespace {

using test_support::describe;
using tvx::script::ScriptValue;

// Gives the tests one small XML file and a script wrapper around it. The children of its root are,
// by index, the text lead, x with n=1, the text mid, y with n=2 holding an empty z, and x with
// n=3; the expected results below depend on this order.
class XMLScripts : public test_support::ScriptFileTest
{
  protected:
    void SetUp() override
    {
        // The file has to be on disk before the root is mounted and a script asks for it by its
        // mounted name, t.xml.
        tree.write("root/t.xml",
                   "<root a=\"1\" b=\"two\">lead<x n=\"1\"/>mid<y n=\"2\"><z/></y><x n=\"3\"/></root>");
        mount_root();
    }

    std::string run(const std::string& body)
    {
        // Helpers shared by the bodies: note appends a node's name and n parameter to seen, grab
        // keeps the last node it is given, and names drains an iterator until it returns void. The
        // function second returns a node while nothing keeps its root, which is how a body gets
        // hold of a node whose tree is gone. In main, r holds the root, so the nodes stay valid
        // until the body clears r.
        const std::string source = "import File;\nobject seen;\nobject got;\n"
                                   "note(n) { seen := seen + n.name() + n.parameter('n') + ','; }\n"
                                   "grab(n) { got := n; }\n"
                                   "names(it) { object s := '', n := it.next(); while (n <> void) { "
                                   "s := s + n.name() + ','; n := it.next(); } return s; }\n"
                                   "second() { return File.parse_xml('t.xml').child(1); }\n"
                                   "main() { seen := ''; object r := File.parse_xml('t.xml'); " +
                                   body + " }";
        return run_source(source, "xml.tsf");
    }
};

TEST_F(XMLScripts, NodeMembersGiveTheirResults)
{
    // Pairs of a script body and the printed form of its result, quotes included because the
    // results are strings. Indexes given to child and the count from num_children include text,
    // hence 5, while children and the iterator pass over text, hence size 3 with y at index 1.
    // Positions outside the range, -1 as well as 99, give void instead of an error, and an
    // exhausted iterator keeps returning void.
    const std::pair<const char*, const char*> cases[] = {
        {"return r.name() + r.type_string;", "'root<XMLNode>'"},
        {"return r.child(0).name() + r.child(0).has_parameter('n').string + "
         "r.child(1).has_parameter('n').string;",
         "'#textfalsetrue'"},
        {"return (r.parameter('missing') = '').string + r.parameter('b');", "'truetwo'"},
        {"object m := r.parameter_map(); return m.get('a') + m.get('b') + m.size().string + m.type_string;",
         "'1two2<ScriptMap>'"},
        {"r.for_each('x', note); return seen;", "'x1,x3,'"},
        {"r.for_each('#text', note); return seen;", "'#text,#text,'"},
        {"return (r.child(-1) = void).string + (r.child(99) = void).string + r.child(1).name() + "
         "r.num_children().string;",
         "'truetruex5'"},
        {"object c := r.children(); return c.size().string + c.get(1).name() + c.type_string;",
         "'3y<ScriptVector>'"},
        {"object it := r.iterator(); return names(it) + (it.next() = void).string + it.type_string;",
         "'x,y,x,true<XMLNodeIterator>'"},
        {"object it := r.child(3).child(0).iterator(); return (it.next() = void).string + (it.next() = "
         "void).string;",
         "'truetrue'"},
        // A node is owned by its tree: once the last reference to the root
        // of a parsed file goes, a node kept from it is a destroyed object.
        {"object n := second(); return n.type_string;", "'<destroyed c++class>'"},
        {"object n := r.child(1); r := void; return n.type_string;", "'<destroyed c++class>'"},
        {"object n := r.child(1); object it := r.iterator(); return n.parameter('n') + (it.next() = n).string;",
         "'1true'"},
        {"return r.child.type_string + r.iterator.type_string;",
         "'<XMLNode>.<member(number):XMLNode><XMLNode>.<member():XMLNodeIterator>'"},
        {"return r.for_each.type_string + r.parameter_map.type_string + r.iterator().next.type_string;",
         "'<XMLNode>.<member(string, "
         "object)><XMLNode>.<member():ScriptMap><XMLNodeIterator>.<member():object>'"},
    };
    // Each case parses the file again in a fresh run, so no case sees nodes or globals of another.
    // The body is printed on failure to tell which row broke.
    for (const auto& c : cases)
        EXPECT_EQ(run(c.first), c.second) << c.first;
}

// A node is one script object however it is handed out: by child, by
// children, by the iterator or to a for_each function. Different nodes
// stay different.
TEST_F(XMLScripts, ANodeIsTheSameObjectEachTimeItIsHandedOut)
{
    // The equality here is object identity: the last two bodies compare nodes with the same name,
    // two x elements and two texts, and must still get false.
    const std::pair<const char*, const char*> cases[] = {
        {"return (r.child(1) = r.child(1)).string;", "'true'"},
        {"return (r.children().get(0) = r.child(1)).string;", "'true'"},
        {"return (r.iterator().next() = r.child(1)).string;", "'true'"},
        {"r.for_each('y', grab); return (got = r.child(3)).string + (got = r.children().get(1)).string;",
         "'truetrue'"},
        {"return (r.child(3).child(0) = r.child(3).child(0)).string;", "'true'"},
        {"return (r.child(1) = r.child(4)).string + (r.children().get(0) = r.children().get(2)).string;",
         "'falsefalse'"},
        {"return (r.child(0) = r.child(2)).string;", "'false'"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(run(c.first), c.second) << c.first;
}

// A node of a native tree has one script object while it lives; values of
// it that outlive the node answer as a destroyed object, for a node on its
// own and for nodes a parse made in its document's memory.
TEST(XMLNodeObjects, OneObjectPerNodeThatGoesWithTheNode)
{
    auto document = std::make_unique<tvx::XMLDocument>();
    ASSERT_TRUE(document->parse_memory("<root><a><b/></a><c/></root>"));
    // The document stands for the root element itself: its child 0 is a, whose child 0 is b, and
    // its child 1 is c.
    tvx::XMLNode* b = document->child(0)->child(0);
    tvx::XMLNode* c = document->child(1);
    auto lone = std::make_unique<tvx::XMLNode>();
    // The cast picks the constructor that takes a library object pointer, so the value refers to
    // the wrapper itself.
    const auto value = [](tvx::XMLNode* node) {
        return ScriptValue(static_cast<tvx::script::LibraryHelper*>(tvx::ScriptXMLNode::wrap(node)));
    };
    // These two values are kept to the end, so they are still referring to their nodes when the
    // nodes are destroyed. The lone node is freed separately from the document to show that the
    // two lifetimes do not mix.
    const ScriptValue b_value = value(b);
    const ScriptValue lone_value = value(lone.get());
    EXPECT_EQ(tvx::ScriptXMLNode::wrap(b), tvx::ScriptXMLNode::wrap(b));
    EXPECT_EQ(value(b).payload(), b_value.payload()) << "one script object id";
    EXPECT_NE(tvx::ScriptXMLNode::wrap(c), tvx::ScriptXMLNode::wrap(b));
    EXPECT_EQ(b_value.type_name(), "<XMLNode>");

    lone.reset();
    EXPECT_EQ(lone_value.type_name(), "<destroyed c++class>");
    EXPECT_EQ(b_value.type_name(), "<XMLNode>") << "another tree's node stays";
    // Destroying the document takes b with it although b was never deleted on its own, and the
    // kept value must notice that.
    document.reset();
    EXPECT_EQ(b_value.type_name(), "<destroyed c++class>");
}

TEST_F(XMLScripts, LoadErrorsReachTheScript)
{
    // The open element is not closed before root ends, so the parse has to fail.
    tree.write("root/bad.xml", "<root><open></root>");
    const std::string result = run("return File.parse_xml('bad.xml');");
    // Searching backwards from position 0 can match only at the start, so this is a prefix test
    // that leaves the rest of the message free.
    EXPECT_EQ(result.rfind("error: ", 0), 0u) << result;
}

} // namespace
