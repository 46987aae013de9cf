#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "utility/disk_file_system.h"
#include "support/temp_tree.h"
#include "utility/virtual_file_system.h"
#include "utility/xml_document.h"
#include "utility/xml_parser.h"
#include "support/temp_folder_vfs_test.h"

using tvx::XMLDocument;
using tvx::XMLNode;

namespace
{

std::string parse_error(const std::string& text)
{
    XMLDocument doc;
    try {
        doc.parse_memory(text);
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "no error";
}

// The inner text of the root after parsing.
std::string expanded(const std::string& definitions, const std::string& use)
{
    XMLDocument doc;
    EXPECT_TRUE(doc.parse_memory("<r>" + definitions + "<t>" + use + "</t></r>")) << use;
    const XMLNode* t = doc.find_child("t");
    return t ? t->inner_text() : "<no t>";
}

// A fresh virtual file system over a temporary folder.
class XMLFilesTest : public test_support::TempFolderVfsTest
{
};

} // namespace

TEST(XMLMacros, Expansion)
{
    struct Case
    {
        const char* definitions;
        const char* use;
        const char* result;
    } cases[] = {
        {"<xdefine name=\"a\" value=\"A\"/><xdefine name=\"ab\" value=\"AB\"/>", "@ab", "AB"},
        {"<xdefine name=\"a\" value=\"A\"/><xdefine name=\"ab\" value=\"AB\"/>", "@abc", "@abc"},
        {"<xdefine name=\"a\" value=\"A\"/>", "@ax @a", "@ax @a"},
        {"<xdefine name=\"a\" value=\"A\"/>", "@a @a.", "A A."},
        {"<xdefine name=\"m(x, y)\">[$x|$y]</xdefine>", "@m(1,2)", "[1|2]"},
        {"<xdefine name=\"m(x, y)\">[$x|$y]</xdefine>", "@m( 1 , 2 )", "[1|2]"},
        {"<xdefine name=\"m(x, y)\">[$x|$y]</xdefine>", "@m(1,2,)", "[1|2]"},
        {"<xdefine name=\"m(x, y)\">[$x|$y]</xdefine>", "@m(1,2,,)", "[1|2]"},
        {"<xdefine name=\"m(x,xy)\">$xy $x</xdefine>", "@m(1,2)", "2 1"},
        {"<xdefine name=\"w\" expression=\"2*3\"/>", "@w", "6.000000"},
        {"<xdefine name=\"h(v)\" expression=\"$v / 2\"/>", "@h(5)", "2.500000"},
        {"<xdefine name=\"e\" expression=\"pi\"/>", "@e", "3.145926"},
        {"<xdefine name=\"a\" value=\"A\"/><xdefine name=\"b\" value=\"@a@a\"/>", "@b", "AA"},
        {"<xdefine name=\"lt\" value=\"&amp;lt;\"/>", "x@lt;y", "x<;y"},
        {"<xdefine name=\"sp (x)\">[$x]</xdefine>", "@sp(1)", "[1]"},
        {"", "@nothing here", "@nothing here"},
        {"<xdefine name=\"c\" value=\"C\"/>", "<![CDATA[@c]]>@c", "@cC"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(expanded(c.definitions, c.use), c.result) << c.definitions << " / " << c.use;
}

TEST(XMLMacros, AttributesAndMarkupFromMacros)
{
    XMLDocument doc;
    ASSERT_TRUE(doc.parse_memory("<r><xdefine name=\"size\" value=\"12\"/>"
                                 "<xdefine name=\"item\"><item n=\"@size\"/></xdefine>"
                                 "<a v=\"@size\" w='@size'/>@item</r>"));
    const XMLNode* a = doc.find_child("a");
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->parameter("v"), "12");
    EXPECT_EQ(a->parameter("w"), "@size");
    const XMLNode* item = doc.find_child("item");
    ASSERT_NE(item, nullptr);
    EXPECT_EQ(item->parameter("n"), "12");
    // Definitions stay in the tree as macro-definition nodes.
    ASSERT_EQ(doc.child(0)->node_type(), XMLNode::macro_definition);
    EXPECT_EQ(doc.child(0)->macro().name, "@size");
    EXPECT_EQ(doc.child(0)->macro().body, "12");
}

TEST(XMLMacros, ScopeEndsWithTheEnclosingElement)
{
    XMLDocument doc;
    ASSERT_TRUE(doc.parse_memory("<r><inner><xdefine name=\"m\" value=\"M\"/><a>@m</a></inner><b>@m</b></r>"));
    EXPECT_EQ(doc.find_child("inner")->find_child("a")->inner_text(), "M");
    EXPECT_EQ(doc.find_child("b")->inner_text(), "@m");
    // An inner definition hides an outer one.
    EXPECT_EQ(expanded("<xdefine name=\"m\" value=\"outer\"/><i><xdefine name=\"m\" value=\"inner\"/>@m</i>", "@m"),
              "outer");
}

TEST(XMLMacros, ErrorsAndRunawayMacros)
{
    struct Case
    {
        std::string text;
        std::string message;
    } cases[] = {
        {"<r><xdefine name=\"m(x, y)\">[$x|$y]</xdefine>\n<t>@m(1)</t></r>",
         "#internal_file (2): Wrong number of macro parameters to @m"},
        {"<r><xdefine name=\"m(x)\">$x</xdefine><t>@m</t></r>",
         "#internal_file (1): Wrong number of macro parameters to @m"},
        {"<r><xdefine name=\"m\" value=\"@m\"/><t>@m</t></r>",
         "#internal_file (1): Macro @m is expanded without end"},
        {"<r><xdefine name=\"m\" value=\"x@m\"/><t>@m</t></r>",
         "#internal_file (1): Macro @m is expanded without end"},
        {"<r><xdefine name=\"m(x)\" value=\"$x\"/><t>@m($x)</t></r>",
         "#internal_file (1): Macro parameter $x is replaced without end"},
        {"<r><xdefine name=\"e\" expression=\"1 + nothing\"/>\n\n<t>@e</t></r>",
         "#internal_file (3): Unknown identifier nothing in expression \"1 + nothing\""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(parse_error(c.text), c.message) << c.text;

    // The limits below hold whatever the document's expansion budget: these
    // documents are padded so that their budget (which grows with the file)
    // outlasts the limit each one runs into.
    const std::string budget_padding = "<!--" + std::string(128 * 1024, 'p') + "-->";

    // Doubling definitions: each level twice the size of the one before.
    std::string text = "<r>" + budget_padding + "<xdefine name=\"m0\" value=\"0123456789abcdef\"/>";
    for (int i = 1; i < 40; ++i)
        text += "<xdefine name=\"m" + std::to_string(i) + "\" value=\"@m" + std::to_string(i - 1) + "@m" +
                std::to_string(i - 1) + "\"/>";
    text += "</r>";
    EXPECT_EQ(parse_error(text), "#internal_file (1): Macro expansion too large");

    // Many large definitions side by side.
    std::string wide = "<r>" + budget_padding + "<xdefine name=\"b0\" value=\"0123456789abcdef\"/>";
    for (int i = 1; i <= 15; ++i)
        wide += "<xdefine name=\"b" + std::to_string(i) + "\" value=\"@b" + std::to_string(i - 1) + "@b" +
                std::to_string(i - 1) + "\"/>";
    for (int i = 0; i < 200; ++i)
        wide += "<xdefine name=\"c" + std::to_string(i) + "\" value=\"@b15@b15\"/>";
    wide += "</r>";
    EXPECT_EQ(parse_error(wide), "#internal_file (1): Macro definitions too large");
}

// Definitions m0 ... m<levels> where m0 is first and every level doubles
// the one before.
std::string doubling(const std::string& name, const std::string& first, int levels)
{
    std::string text = "<xdefine name=\"" + name + "0\" value=\"" + first + "\"/>";
    for (int i = 1; i <= levels; ++i) {
        const std::string previous = "@" + name + std::to_string(i - 1);
        text += "<xdefine name=\"" + name + std::to_string(i) + "\" value=\"" + previous + previous + "\"/>";
    }
    return text;
}

std::string repeated(const std::string& text, int count)
{
    std::string out;
    for (int i = 0; i < count; ++i)
        out += text;
    return out;
}

TEST(XMLMacros, ExpansionWorkIsBoundedPerDocument)
{
    // Each document is small; each makes the parser read half a megabyte of
    // expanded text again per macro call, which used to go on for minutes.
    const std::string cases[] = {
        // Markup in a macro body, re-read one '<' at a time.
        "<r>" + doubling("a", "&lt;x", 18) + "<xdefine name=\"z\">" + repeated("@a18<", 100) + "</xdefine></r>",
        // Elements that a macro expands to, over and over.
        "<r>" + doubling("e", "&lt;a/&gt;", 17) + repeated("<t>@e17</t>", 8) + "</r>",
        // Large attribute values.
        "<r>" + doubling("b", "0123456789abcdef", 15) + "<t" + [] {
            std::string attributes;
            for (int i = 0; i < 64; ++i)
                attributes += " a" + std::to_string(i) + "=\"@b15\"";
            return attributes;
        }() + "/></r>",
    };
    for (const std::string& text : cases)
        EXPECT_EQ(parse_error(text), "#internal_file (1): Macro expansion too large for this document")
            << text.substr(0, 200);

    // Calls whose bodies call the macro again, in attribute values: every
    // call grows its text to the size limit (found by fuzzing, where it was
    // slow).
    const std::string runaway =
        "<r>\n<xdefine name=\"m(x, y)\">[$x|$y]</x~d@e @@e @mefi\x9a\x9a>\"on=-/>\n"
        "<a v=\"@m(1,2)n=\"2?*3+pi,b)<=\"2,]</xdefine>\n\"/>?"
        "<a v=\"@m(1\x14\x14\x14\x14\x14,2)\">@e @m(?<a v=\"@m(1\x14\x14\x14\x14\x14,2)\">@e @m(ar>\n"
        "\x97\x91\x8b\x9a<xd\x8d\xd7";
    EXPECT_EQ(parse_error(runaway), "#internal_file (4): Macro expansion too large for this document");
    // Real content expands a few kilobytes per call: a small file may not
    // make the parser read and rewrite more than a few megabytes (this
    // one used to take a third of a second and 30 MB).
    EXPECT_LE(XMLDocument::expansion_budget(runaway.size()), std::size_t(4) << 20);

    // The budget grows with the file: a large file may use its macros as
    // often as it likes.
    const std::string body(1000, 'x');
    XMLDocument doc;
    ASSERT_TRUE(doc.parse_memory("<r><xdefine name=\"m\" value=\"" + body + "\"/>" +
                                 repeated("<u v=\"@m\"/>", 20000) + "</r>"));
    ASSERT_EQ(doc.num_children(), 20001);
    EXPECT_EQ(doc.child(20000)->parameter("v"), body);
}

// One text may call its macros, and a body hold a parameter, as often as it
// likes: only replacements that keep making new calls are a runaway (above).
TEST(XMLMacros, TextsOfManyCallsExpandWhole)
{
    struct Case
    {
        const char* what;
        std::string text;
        std::string expected;
    };
    std::string distinct_definitions, distinct_calls, distinct_values;
    for (int i = 0; i < 1500; ++i) {
        distinct_definitions += "<xdefine name=\"d" + std::to_string(i) + "\" value=\"" + std::to_string(i) + "\"/>";
        distinct_calls += "@d" + std::to_string(i) + " ";
        distinct_values += std::to_string(i) + " ";
    }
    const Case cases[] = {
        {"one macro called 1500 times", "<r><xdefine name=\"m\" value=\"v\"/><t>" + repeated("@m ", 1500) + "</t></r>",
         repeated("v ", 1500)},
        {"1500 macros called once each", "<r>" + distinct_definitions + "<t>" + distinct_calls + "</t></r>",
         distinct_values},
        {"a parameter 1500 times in a body",
         "<r><xdefine name=\"p(x)\">" + repeated("$x,", 1500) + "</xdefine><t>@p(1)</t></r>", repeated("1,", 1500)},
        {"calls in an attribute value", "<r><xdefine name=\"m\" value=\"v\"/><t a=\"" + repeated("@m", 1500) + "\"/></r>",
         repeated("v", 1500)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        XMLDocument doc;
        std::string error = "no error";
        try {
            EXPECT_TRUE(doc.parse_memory(c.text));
        } catch (const std::runtime_error& e) {
            error = e.what();
        }
        EXPECT_EQ(error, "no error");
        const tvx::XMLNode* t = doc.find_child("t");
        if (t == nullptr) {
            ADD_FAILURE() << "no element t";
            continue;
        }
        if (t->has_parameter("a"))
            EXPECT_EQ(t->parameter("a"), c.expected);
        else
            EXPECT_EQ(t->inner_text(), c.expected);
    }
}

TEST(XMLMacros, LookupWorkGrowsWithTheFileNotTheMacroCount)
{
    // A thousand macros in scope, then a doubling chain over a name that is
    // never defined: every "@z" of the half-megabyte texts is looked up, at
    // every definition, every use and every re-read. The lookups used to
    // compare each name with every macro in scope, free of charge, which took
    // a quarter of a minute for a file of 34 KB.
    std::string many;
    for (int i = 0; i < 1000; ++i)
        many += "<xdefine name=\"m" + std::to_string(i) + "\" value=\"v\"/>";
    for (const int padding : {0, 2000}) {
        const std::string text = "<r>" + many + doubling("a", "@z", 18) + repeated("<u v=\"@a18\"/>", 4) +
                                 "<t>@a18</t><xdefine name=\"y\">" + repeated("@a18<", 20) + "</xdefine>" +
                                 repeated("<p q=\"text of no macro\"/>", padding) + "</r>";
        XMLDocument doc;
        std::string error = "no error";
        try {
            doc.parse_memory(text);
        } catch (const std::runtime_error& e) {
            error = e.what();
        }
        EXPECT_TRUE(error == "no error" ||
                    error.find("Macro expansion too large for this document") != std::string::npos)
            << error;
        // Each lookup is paid for from the document's budget, which grows
        // with the file's size, and costs one comparison whatever the count
        // of macros.
        EXPECT_LE(doc.macro_scope().lookup_work(), XMLDocument::expansion_budget(text.size())) << text.size();
    }
}

TEST(XMLMacros, MacroNamesAndArguments)
{
    tvx::XMLMacro m;
    tvx::parse_macro_name(m, " plain \t");
    EXPECT_EQ(m.name, "@plain");
    EXPECT_TRUE(m.parameter_names.empty());
    tvx::parse_macro_name(m, "f( b, a ,,ab)");
    EXPECT_EQ(m.name, "@f");
    EXPECT_EQ(m.parameter_names, (std::vector<std::string>{"$b", "$a", "$ab"}));
    EXPECT_EQ(m.order, (std::vector<std::uint32_t>{0, 2, 1}));

    std::vector<std::string> args;
    EXPECT_EQ(tvx::parse_call_arguments("@f(1, ,3) rest", 2, args), 9u);
    EXPECT_EQ(args, (std::vector<std::string>{"1", "", "3"}));
    EXPECT_EQ(tvx::parse_call_arguments("@f no call", 2, args), 2u);
    EXPECT_TRUE(args.empty());
    EXPECT_EQ(tvx::parse_call_arguments("@f) (", 2, args), 2u);
}

TEST(XMLPathQuery, Select)
{
    XMLDocument doc;
    ASSERT_TRUE(doc.parse_memory("<r><a i=\"1\"><x/></a><b/><a i=\"2\"/>text<xdefine name=\"m\" value=\"\"/></r>"));
    struct Case
    {
        const char* path;
        const char* names;
    } cases[] = {
        {"/r/*", "a,b,a,xdefine,"}, {"/r/a", "a,a,"},    {"/r/a/x", "x,"},  {"/r/", "r,"},
        {"/r", ""},                 {"/q/a", ""},        {"r/a", ""},       {"/r/*/x", "x,"},
        {"/r/#text", ""},           {"/r/xdefine", "xdefine,"},
    };
    for (const Case& c : cases) {
        std::vector<XMLNode*> out;
        doc.select(c.path, out);
        std::string names;
        for (const XMLNode* n : out)
            names += n->name_text() + ",";
        EXPECT_EQ(names, c.names) << c.path;
    }
}

TEST(XMLPathQuery, ResolvePath)
{
    XMLDocument doc;
    doc.split_path("Data/Units/U.xml");
    EXPECT_EQ(doc.directory(), "data\\units\\");
    EXPECT_EQ(doc.file_name(), "u.xml");
    struct Case
    {
        const char* reference;
        const char* path;
    } cases[] = {
        {"..\\common\\x.xml", "data\\common\\x.xml"},
        {"../../x.xml", "data\\x.xml"},
        {"sub/X.xml#xpointer(/r/a)", "data\\units\\sub\\x.xml#xpointer(/r/a)"},
        {"/top.xml", "top.xml"},
        {"\\Top.xml", "top.xml"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(doc.resolve_path(c.reference), c.path) << c.reference;
    doc.split_path("plain.xml");
    EXPECT_EQ(doc.directory(), "");
    EXPECT_EQ(doc.file_name(), "plain.xml");
}

TEST_F(XMLFilesTest, IncludesThroughBothSpellings)
{
    tree.write("data/common/sub.xml", "<r><a n=\"1\"/><b n=\"2\"/><xdefine name=\"m\" value=\"from sub\"/>"
                                      "<a n=\"3\"/></r>");
    for (const char* element : {"xi:include", "xinclude:include"}) {
        tree.write("data/units/u.xml", std::string("<u><before/><") + element +
                                           " href=\"..\\common\\sub.xml\"/><after>@m</after></u>");
        XMLDocument doc;
        ASSERT_TRUE(doc.load("data/units/u.xml")) << element;
        std::string names;
        for (const XMLNode* c : doc.children_of(XMLNode::elements))
            names += c->name_text() + c->parameter("n") + ",";
        EXPECT_EQ(names, "before,a1,b2,a3,after,") << element;
        EXPECT_EQ(doc.find_child("after")->inner_text(), "from sub") << element;
        EXPECT_EQ(doc.includes(), (std::set<std::string>{"data\\common\\sub.xml"}));
    }
}

// A document handed a file system reads the file and its includes through
// that one, also when it loads again without being handed one; the
// process-wide file system holds other files of the same names.
TEST_F(XMLFilesTest, ADocumentHandedFilesReadsItsIncludesThroughThem)
{
    tree.write("main.xml", "<m><from_process/></m>");
    tree.write("sub.xml", "<r><from_process/></r>");
    test_support::TempTree other;
    other.write("main.xml", "<m><xi:include href=\"sub.xml\"/></m>");
    other.write("sub.xml", "<r><from_other/></r>");
    tvx::DiskFileSystem files(other.path());

    XMLDocument doc;
    ASSERT_TRUE(doc.load(files, "main.xml"));
    EXPECT_EQ(doc.file_system(), &files);
    const auto names = [&doc] {
        std::string text;
        for (const XMLNode* c : doc.children_of(XMLNode::elements))
            text += c->name_text() + ",";
        return text;
    };
    EXPECT_EQ(names(), "from_other,");
    other.write("main.xml", "<m><again/><xi:include href=\"sub.xml\"/></m>");
    ASSERT_TRUE(doc.load("main.xml"));
    EXPECT_EQ(names(), "again,from_other,");

    XMLDocument process;
    ASSERT_TRUE(process.load("main.xml"));
    EXPECT_EQ(process.file_system(), nullptr);
    EXPECT_NE(process.find_child("from_process"), nullptr);
}

TEST_F(XMLFilesTest, IncludeFragmentsTextAndMissingFiles)
{
    tree.write("sub.xml", "<r><a n=\"1\"/><b/><a n=\"2\"><c/></a></r>");
    struct Case
    {
        const char* href;
        const char* names;
    } cases[] = {
        {"sub.xml#xpointer(/r/a)", "a,a,"},
        {"sub.xml#/r/*", "a,b,a,"},
        {"sub.xml#xpointer( /r/a/c )", "c,"},
        {"sub.xml#/x/*", ""},
        {"missing.xml", ""},
    };
    for (const Case& c : cases) {
        tree.write("main.xml", std::string("<m><xi:include href=\"") + c.href + "\"/></m>");
        XMLDocument doc;
        ASSERT_TRUE(doc.load("main.xml")) << c.href;
        std::string names;
        for (const XMLNode* n : doc.children_of(XMLNode::elements))
            names += n->name_text() + ",";
        EXPECT_EQ(names, c.names) << c.href;
        EXPECT_EQ(doc.includes().size(), 1u) << c.href;
    }
    tree.write("main.xml", "<m><xi:include href=\"sub.xml\" parse=\"text\"/></m>");
    XMLDocument text;
    ASSERT_TRUE(text.load("main.xml"));
    EXPECT_EQ(text.num_children(), 0);
    EXPECT_TRUE(text.includes().empty());
}

TEST_F(XMLFilesTest, NestedIncludesAreRecordedAndCyclesRefused)
{
    tree.write("a.xml", "<a><xi:include href=\"b.xml\"/><own/></a>");
    tree.write("b.xml", "<b><xi:include href=\"c.xml\"/><fromb/></b>");
    tree.write("c.xml", "<c><xi:include href=\"a.xml\"/><xi:include href=\"c.xml\"/><fromc/></c>");
    XMLDocument doc;
    ASSERT_TRUE(doc.load("a.xml"));
    std::string names;
    for (const XMLNode* n : doc.children_of(XMLNode::elements))
        names += n->name_text() + ",";
    EXPECT_EQ(names, "fromc,fromb,own,");
    EXPECT_EQ(doc.includes(), (std::set<std::string>{"a.xml", "b.xml", "c.xml"}));
}

TEST_F(XMLFilesTest, ErrorsInIncludedFilesNameThatFile)
{
    tree.write("bad.xml", "<r>\n<a></b></r>");
    tree.write("main.xml", "<m><xi:include href=\"bad.xml\"/></m>");
    XMLDocument doc;
    try {
        doc.load("main.xml");
        FAIL() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("bad.xml (2): Identifiers must match"), std::string::npos) << e.what();
    }
}

TEST_F(XMLFilesTest, MacroExpansionOverTheBudgetNamesTheFile)
{
    tree.write("data/runaway.xml", "<r>\n" + doubling("d", "0123456789abcdef", 14) + "\n" +
                                       repeated("<u v=\"@d14\"/>", 64) + "</r>");
    XMLDocument doc;
    try {
        doc.load("data/runaway.xml");
        FAIL() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("runaway.xml (3): Macro expansion too large for this document"),
                  std::string::npos)
            << e.what();
    }
}

TEST_F(XMLFilesTest, PathsOutsideTheMountAreNotFound)
{
    tree.write("main.xml", "<m><xi:include href=\"../../etc/passwd\"/></m>");
    XMLDocument doc;
    ASSERT_TRUE(doc.load("main.xml"));
    EXPECT_EQ(doc.num_children(), 0);
}
