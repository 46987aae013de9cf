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

namespace {

using test_support::describe;
using tvx::script::ScriptValue;

class XMLScripts : public test_support::ScriptFileTest
{
  protected:
    void SetUp() override
    {
        tree.write("root/t.xml",
                   "<root a=\"1\" b=\"two\">lead<x n=\"1\"/>mid<y n=\"2\"><z/></y><x n=\"3\"/></root>");
        mount_root();
    }

    std::string run(const std::string& body)
    {
        const std::string source = "import File;\nobject seen;\n"
                                   "note(n) { seen := seen + n.name() + n.parameter('n') + ','; }\n"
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
        // A node keeps the tree of a parsed file alive.
        {"object n := second(); return n.parameter('n');", "'1'"},
        {"return r.child.type_string + r.iterator.type_string;",
         "'<XMLNode>.<member(number):XMLNode><XMLNode>.<member():XMLNodeIterator>'"},
        {"return r.for_each.type_string + r.parameter_map.type_string + r.iterator().next.type_string;",
         "'<XMLNode>.<member(string, "
         "object)><XMLNode>.<member():ScriptMap><XMLNodeIterator>.<member():object>'"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(run(c.first), c.second) << c.first;
}

TEST_F(XMLScripts, LoadErrorsReachTheScript)
{
    tree.write("root/bad.xml", "<root><open></root>");
    const std::string result = run("return File.parse_xml('bad.xml');");
    EXPECT_EQ(result.rfind("error: ", 0), 0u) << result;
}

} // namespace
