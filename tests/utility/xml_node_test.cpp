#include <gtest/gtest.h>

#include <malloc.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "utility/archive.h"
#include "utility/data_store.h"
#include "support/problem_capture.h"
#include "utility/heap.h"
#include "utility/xml_document.h"

using tvx::XMLDocument;
using tvx::XMLNode;
using tvx::script::idstring;

namespace
{

XMLDocument& parsed(XMLDocument& doc, const std::string& text)
{
    EXPECT_TRUE(doc.parse_memory(text)) << text;
    return doc;
}

// The bytes in use of the engine heap, which serves every operator new where
// it is built in; of the C heap elsewhere.
std::int64_t heap_in_use()
{
#if defined(PELM_HEAP_HOOK)
    std::ostringstream ignored;
    return tvx::dump_heap_statistics(ignored, 0);
#else
    const struct mallinfo2 info = mallinfo2();
    return static_cast<std::int64_t>(info.uordblks + info.hblkhd);
#endif
}

} // namespace

TEST(XMLNode, TypedReaders)
{
    XMLDocument doc;
    parsed(doc, "<a i1=\"  -42xyz\" i2=\"abc\" i3=\"99999999999\" f1=\"1.5e2x\" f2=\"nan\" f3=\"\" "
                "b1=\"true\" b2=\"True\" b3=\"1\" h1=\"ff\" h2=\"0x1A\" h3=\"zz\" v1=\"1 2 3\" v2=\"4 5\" "
                "p1=\"0.5 0.25\" p2=\"7\" e1=\"medium\" e2=\"huge\" e3=\"\" s=\"text\"/>");

    struct IntCase
    {
        const char* key;
        std::int32_t expected;
    } ints[] = {{"i1", -42}, {"i2", 0}, {"i3", 2147483647}};
    for (const IntCase& c : ints) {
        std::int32_t v = 7;
        EXPECT_TRUE(doc.read_int_parameter(v, c.key));
        EXPECT_EQ(v, c.expected) << c.key;
    }

    struct FloatCase
    {
        const char* key;
        float expected;
    } floats[] = {{"f1", 150.0f}, {"f2", 0.0f}, {"f3", 0.0f}};
    for (const FloatCase& c : floats) {
        float v = 7;
        EXPECT_TRUE(doc.read_float_parameter(v, c.key));
        EXPECT_EQ(v, c.expected) << c.key;
    }

    struct BoolCase
    {
        const char* key;
        bool expected;
    } bools[] = {{"b1", true}, {"b2", false}, {"b3", false}};
    for (const BoolCase& c : bools) {
        bool v = !c.expected;
        EXPECT_TRUE(doc.read_bool_parameter(v, c.key));
        EXPECT_EQ(v, c.expected) << c.key;
    }

    std::uint32_t hex = 5;
    EXPECT_TRUE(doc.read_hex_parameter(hex, "h1"));
    EXPECT_EQ(hex, 0xFFu);
    EXPECT_TRUE(doc.read_hex_parameter(hex, "h2"));
    EXPECT_EQ(hex, 0x1Au);
    EXPECT_TRUE(doc.read_hex_parameter(hex, "h3"));
    EXPECT_EQ(hex, 0x1Au);

    tvx::Vector3 v{9, 9, 9};
    EXPECT_TRUE(doc.read_vector3_parameter(v, "v1"));
    EXPECT_EQ(v, (tvx::Vector3{1, 2, 3}));
    v = {9, 9, 9};
    EXPECT_TRUE(doc.read_vector3_parameter(v, "v2"));
    EXPECT_EQ(v, (tvx::Vector3{4, 5, 9}));

    tvx::Vector2 p{9, 9};
    EXPECT_TRUE(doc.read_parsed_parameter(p, "p1"));
    EXPECT_EQ(p, (tvx::Vector2{0.5f, 0.25f}));
    EXPECT_TRUE(doc.read_parsed_parameter(p, "p2"));
    EXPECT_EQ(p, (tvx::Vector2{7, 7}));

    const idstring names[] = {idstring("small"), idstring("medium"), idstring()};
    const std::int32_t values[] = {1, 2};
    std::int32_t e = 0;
    EXPECT_TRUE(doc.read_enum_parameter(e, "e1", names, values));
    EXPECT_EQ(e, 2);
    EXPECT_FALSE(doc.read_enum_parameter(e, "e2", names, values));
    EXPECT_FALSE(doc.read_enum_parameter(e, "e3", names, values));
    EXPECT_EQ(e, 2);

    std::string s;
    EXPECT_TRUE(doc.read_string_parameter(s, "s"));
    EXPECT_EQ(s, "text");
    idstring id;
    EXPECT_TRUE(doc.read_idstring_parameter(id, "s"));
    EXPECT_EQ(id, idstring("text"));
    EXPECT_EQ(doc.idstring_parameter("missing", idstring("dflt")), idstring("dflt"));

    // Missing parameters leave outputs untouched.
    std::int32_t i = 3;
    float f = 3;
    bool b = true;
    EXPECT_FALSE(doc.read_int_parameter(i, "missing"));
    EXPECT_FALSE(doc.read_float_parameter(f, "missing"));
    EXPECT_FALSE(doc.read_bool_parameter(b, "missing"));
    EXPECT_EQ(i, 3);
    EXPECT_EQ(f, 3.0f);
    EXPECT_TRUE(b);
    const std::string fallback = "fallback";
    EXPECT_EQ(doc.parameter_or_default("missing", fallback).data(), fallback.data());
    EXPECT_EQ(doc.parameter("missing"), "");
}

// A float attribute without a decimal number, "nan" and "inf" among them,
// reads as 0 and is reported with the file, line, element and attribute;
// no NaN or infinity reaches the reader's caller.
// Text without a decimal number reads as 0 and is reported; a number beyond
// a float's range is the infinity of its sign, as it always was.
TEST(XMLNode, UnreadableFloatsReadAsZeroAndAreReported)
{
    XMLDocument doc;
    parsed(doc, "<units>\n<unit n1=\"nan\" n2=\"-NaN\" i1=\"inf\" i2=\"-Infinity\" o1=\"1e39\" o2=\"-1e400\" "
                "x=\"abc\" e=\"\" ok=\"2.5\" tail=\"-0.75m\"/></units>");
    const XMLNode& unit = *doc.child(0);
    struct Case
    {
        const char* key;
        float expected;
        bool reported;
    } cases[] = {{"n1", 0, true},
                 {"n2", 0, true},
                 {"i1", 0, true},
                 {"i2", 0, true},
                 {"o1", std::numeric_limits<float>::infinity(), false},
                 {"o2", -std::numeric_limits<float>::infinity(), false},
                 {"x", 0, true},
                 {"e", 0, true},
                 {"ok", 2.5f, false},
                 {"tail", -0.75f, false}};
    for (const Case& c : cases) {
        ProblemCapture problems;
        float v = 7;
        EXPECT_TRUE(unit.read_float_parameter(v, c.key)) << c.key;
        EXPECT_EQ(v, c.expected) << c.key;
        EXPECT_FALSE(std::isnan(v)) << c.key;
        if (!c.reported) {
            EXPECT_TRUE(problems.reported.empty()) << c.key << ": " << problems.text();
            continue;
        }
        ASSERT_EQ(problems.reported.size(), 1u) << c.key << ": " << problems.text();
        const std::string value(unit.parameter(c.key).view());
        EXPECT_EQ(problems.reported[0], "#internal_file (2): element unit, attribute " + std::string(c.key) + ": \"" +
                                            value + "\" is not a number; read as 0");
    }
}

TEST(XMLNode, ChildrenAndIterators)
{
    XMLDocument doc;
    parsed(doc, "<r>t1<a/><xdefine name=\"m\" value=\"v\"/>t2<b/></r>");
    ASSERT_EQ(doc.num_children(), 5);
    EXPECT_EQ(doc.child(-1), nullptr);
    EXPECT_EQ(doc.child(5), nullptr);
    EXPECT_EQ(doc.child(0)->name_text(), "#text");
    EXPECT_EQ(doc.child(0)->name(), idstring("#text"));
    EXPECT_EQ(doc.child(2)->node_type(), XMLNode::macro_definition);
    EXPECT_EQ(doc.child(2)->name_text(), "xdefine");

    auto names_of = [&](std::uint32_t mask) {
        std::string out;
        for (XMLNode* c : doc.children_of(mask))
            out += c->name_text() + ",";
        return out;
    };
    EXPECT_EQ(names_of(XMLNode::elements), "a,b,");
    EXPECT_EQ(names_of(XMLNode::elements_and_text), "#text,a,#text,b,");
    EXPECT_EQ(names_of(XMLNode::elements_and_macros), "a,xdefine,b,");

    XMLNode::ChildIterator it = doc.children_begin(XMLNode::elements);
    XMLNode::ChildIterator copy;
    it.next(copy);
    EXPECT_EQ((*copy)->name_text(), "b");
    ++copy;
    EXPECT_TRUE(copy == doc.children_end());
    EXPECT_EQ(doc.find_child("b"), doc.child(4));
}

TEST(XMLNode, CopyReadOnlyAndClear)
{
    XMLDocument doc;
    parsed(doc, "<r k=\"v\">\n<a x=\"1\">text</a><xdefine name=\"m\" value=\"v\"/></r>");
    XMLNode copy(doc);
    ASSERT_EQ(copy.num_children(), 2);
    EXPECT_EQ(copy.parameter("k"), "v");
    EXPECT_EQ(copy.child(0)->parent(), &copy);
    EXPECT_EQ(copy.child(0)->line(), 2u);
    EXPECT_EQ(copy.child(0)->source_path(), "#internal_file");
    EXPECT_EQ(copy.child(0)->child(0)->text(), "text");
    // A copied macro-definition node has an empty definition.
    EXPECT_EQ(doc.child(1)->macro().name, "@m");
    EXPECT_EQ(copy.child(1)->macro().name, "");

    copy.set_read_only(true);
    EXPECT_TRUE(copy.child(0)->child(0)->is_read_only());
    copy.clear();
    copy.set_name(idstring("other"));
    EXPECT_EQ(copy.name_text(), "r");
    EXPECT_EQ(copy.num_children(), 2);

    XMLNode* added = copy.add_child(*doc.child(0));
    EXPECT_TRUE(added->is_read_only());
    EXPECT_EQ(added->parent(), &copy);
    copy.set_read_only(false);
    EXPECT_FALSE(added->child(0)->is_read_only());
    XMLNode writable;
    EXPECT_FALSE(writable.add_child(copy)->is_read_only());

    copy.clear();
    EXPECT_EQ(copy.node_type(), XMLNode::empty_node);
    EXPECT_EQ(copy.num_children(), 0);
    EXPECT_TRUE(copy.parameters().empty());
    EXPECT_EQ(copy.line(), 1u);

    // parameter_ref appends new keys at the end.
    XMLNode n;
    n.parameter_ref("b") = "1";
    n.parameter_ref("a") = "2";
    n.parameter_ref("b") = "3";
    ASSERT_EQ(n.parameters().size(), 2u);
    EXPECT_EQ(n.parameters()[0].text, "3");
    EXPECT_EQ(n.parameters()[1].key, idstring("a"));

    // A node can take a copy of its own child.
    XMLNode self(doc);
    self.assign(*self.child(0));
    EXPECT_EQ(self.name_text(), "a");
    EXPECT_EQ(self.child(0)->text(), "text");
}

TEST(XMLNode, ParseIntoReadOnlyKeepsNameAndParameters)
{
    XMLDocument doc;
    parsed(doc, "<r k=\"v\"><c/></r>");
    doc.set_read_only(true);
    ASSERT_TRUE(doc.parse_memory("<q z=\"1\"><d/></q>"));
    EXPECT_EQ(doc.name_text(), "r");
    EXPECT_EQ(doc.parameter("k"), "v");
    EXPECT_FALSE(doc.has_parameter("z"));
}

// Parsed nodes live in their document's arena: copies taken from them, nodes
// added to them and trees parsed again into the same document must not reach
// into memory the document gave back.
TEST(XMLNode, ArenaNodesAndTheirCopies)
{
    const std::string long_text(100, 'x');
    auto text_of = [&](int i) {
        return "<r k=\"v\"><a p1=\"" + long_text + std::to_string(i) + "\" p2=\"2\"><b/>" + long_text +
               "</a><c/></r>";
    };
    XMLNode kept;
    XMLDocument other;
    parsed(other, "<o/>");
    {
        XMLDocument doc;
        parsed(doc, text_of(1));
        ASSERT_EQ(doc.num_children(), 2);
        XMLNode* a = doc.child(0);
        EXPECT_TRUE(a->in_arena());
        EXPECT_FALSE(doc.in_arena());

        // Growing an arena node's arrays moves them to the heap.
        for (int i = 0; i < 9; ++i)
            a->parameter_ref("n" + std::to_string(i)) = long_text + std::to_string(i);
        a->adopt_child(std::make_unique<XMLNode>(*doc.child(1)));
        a->add_child(*a->child(0));
        ASSERT_EQ(a->parameters().size(), 11u);
        EXPECT_EQ(a->parameter("p1"), long_text + "1");
        EXPECT_EQ(a->parameter("n8"), long_text + "8");
        ASSERT_EQ(a->num_children(), 4);
        EXPECT_EQ(a->child(3)->name_text(), "b");

        // Long texts, a macro and a copy given to arena nodes that held
        // nothing on the heap before: given back with the arena.
        doc.child(1)->set_text(long_text + "t");
        a->child(0)->set_macro(tvx::XMLMacro{"@m", {}, {}, long_text, false});
        doc.child(1)->assign(*a->child(1));
        EXPECT_EQ(doc.child(1)->text(), long_text);

        kept = *a;
        XMLNode* copy = other.add_child(*a);
        EXPECT_FALSE(copy->in_arena());
        EXPECT_FALSE(copy->child(0)->in_arena());

        // Parsed again and read from a cache into the same document.
        parsed(doc, text_of(2));
        EXPECT_EQ(doc.child(0)->parameter("p1"), long_text + "2");
        tvx::Archive cache("c.bin", new tvx::MemoryDataStore, 0, 0, true);
        doc.write_cache(cache);
        parsed(doc, text_of(3));
        cache.set_position(0, 0);
        ASSERT_TRUE(doc.read_cache(cache));
        EXPECT_TRUE(doc.child(0)->in_arena());
        EXPECT_EQ(doc.child(0)->parameter("p1"), long_text + "2");
        EXPECT_EQ(doc.child(0)->child(1)->text(), long_text);
    }
    for (const XMLNode* n : {&kept, other.child(0)}) {
        ASSERT_EQ(n->parameters().size(), 11u);
        EXPECT_EQ(n->parameters()[0].text, long_text + "1");
        EXPECT_EQ(n->parameters()[10].text, long_text + "8");
        ASSERT_EQ(n->num_children(), 4);
        EXPECT_EQ(n->child(1)->text(), long_text);
        EXPECT_EQ(n->child(1)->source_path(), "#internal_file");
        EXPECT_EQ(n->child(2)->name_text(), "c");
    }
}

// Parameter and text characters parsed into a document sit in its arena, each
// followed by a NUL, so c_str() must end exactly at the text even where the
// file goes on. Writing a parameter of an arena node (from its own text too)
// and copying, moving and self-assigning texts must leave every text intact.
TEST(XMLNode, ArenaTextsStayIntactThroughWritesAndCopies)
{
    const std::string long_text(40, 'y');
    XMLDocument doc;
    parsed(doc, "<r a=\"one\" b=\"" + long_text + "\" c=\"\">body text<e k=\"v\"/>tail</r>");
    ASSERT_EQ(doc.num_children(), 3);
    for (const XMLNode::Parameter& p : doc.parameters())
        EXPECT_EQ(std::string(p.text.c_str()), p.text.view()) << p.key.str();
    EXPECT_EQ(std::string(doc.child(0)->text().c_str()), "body text");
    EXPECT_EQ(std::string(doc.child(1)->parameter("k").c_str()), "v");

    XMLNode* e = doc.child(1);
    ASSERT_TRUE(e->in_arena());
    // From its own characters, then growing past the arena room.
    e->parameter_ref("k") = e->parameter("k").view();
    e->parameter_ref("k") = e->parameter("k") + long_text;
    e->parameter_ref("k2") = e->parameter("k");
    EXPECT_EQ(e->parameter("k"), "v" + long_text);
    EXPECT_EQ(e->parameter("k2"), "v" + long_text);
    e->parameter_ref("k2") = "";
    EXPECT_TRUE(e->parameter("k2").empty());
    EXPECT_STREQ(e->parameter("k2").c_str(), "");

    tvx::XMLText text(doc.parameter("b"));
    tvx::XMLText& same = text;
    text = same;
    EXPECT_EQ(text, long_text);
    tvx::XMLText moved(std::move(text));
    EXPECT_TRUE(text.empty());
    EXPECT_STREQ(text.c_str(), "");
    text = moved;
    tvx::XMLText& same_text = moved; // a self-move, as the compiler cannot see
    moved = std::move(same_text);
    EXPECT_EQ(moved, long_text);
    EXPECT_EQ(text, moved);
    EXPECT_NE(text.data(), moved.data());

    // Everything taken from the document outlives it.
    XMLNode copy(doc);
    std::string inner = doc.inner_text();
    doc.clear();
    ASSERT_TRUE(doc.parse_memory("<other/>"));
    EXPECT_EQ(copy.parameter("b"), long_text);
    EXPECT_EQ(copy.child(2)->text(), "tail");
    EXPECT_EQ(copy.inner_text(), inner);
    EXPECT_EQ(inner, "body texttail");
    EXPECT_EQ(text, long_text);
}

// A parameter's key shares the last word of its text: no write to the text,
// through any of its assignments, may change the key beside it.
TEST(XMLNode, WritesToAParameterTextKeepItsKey)
{
    const std::string long_text(40, 'z');
    XMLDocument doc;
    parsed(doc, "<r a=\"one\" b=\"" + long_text + "\"/>");
    const tvx::XMLTextView arena_chars = doc.parameter("b");
    tvx::XMLArena arena;
    struct Case
    {
        const char* what;
        std::function<void(tvx::XMLText&)> write;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"assign", [&](tvx::XMLText& t) { t.assign(long_text); }, long_text},
        {"assign empty", [](tvx::XMLText& t) { t.assign(""); }, ""},
        {"assign_in", [&](tvx::XMLText& t) { t.assign_in("in arena", arena); }, "in arena"},
        {"assign_arena_chars", [&](tvx::XMLText& t) { t.assign_arena_chars(arena_chars); }, long_text},
        {"copy", [&](tvx::XMLText& t) { t = tvx::XMLText(std::string_view("copied")); }, "copied"},
        {"copy assignment",
         [&](tvx::XMLText& t) {
             const tvx::XMLText other{std::string_view(long_text)};
             t = other;
         },
         long_text},
        {"move assignment",
         [&](tvx::XMLText& t) {
             tvx::XMLText other{std::string_view("moved")};
             t = std::move(other);
         },
         "moved"},
        {"string", [](tvx::XMLText& t) { t = std::string("text"); }, "text"},
        {"clear", [](tvx::XMLText& t) { t.clear(); }, ""},
    };
    for (const Case& c : cases) {
        for (const bool arena_node : {false, true}) {
            XMLDocument copy_source;
            parsed(copy_source, "<r a=\"one\" b=\"two\" c=\"three\"/>");
            XMLNode heap_copy(copy_source);
            XMLNode& node = arena_node ? static_cast<XMLNode&>(copy_source) : heap_copy;
            std::vector<XMLNode::Parameter> parameters(node.parameters().begin(), node.parameters().end());
            for (XMLNode::Parameter& p : parameters)
                c.write(p.text);
            c.write(node.parameter_ref("b"));
            EXPECT_EQ(node.parameters()[0].key.str(), "a") << c.what;
            EXPECT_EQ(node.parameters()[1].key.str(), "b") << c.what;
            EXPECT_EQ(node.parameters()[2].key.str(), "c") << c.what;
            EXPECT_EQ(node.parameter("b"), c.expected) << c.what;
            EXPECT_EQ(node.parameter("c"), "three") << c.what;
            ASSERT_EQ(parameters.size(), 3u);
            EXPECT_EQ(parameters[0].key.str(), "a") << c.what;
            EXPECT_EQ(parameters[2].key.str(), "c") << c.what;
            EXPECT_EQ(parameters[2].text, c.expected) << c.what;
        }
    }
}

// A document read from its cache keeps one arena copy of each distinct text:
// writing one parameter or text must not change another that held the same
// characters.
TEST(XMLNode, EqualTextsReadFromACacheStaySeparate)
{
    const std::string same = "shared " + std::string(30, 's');
    XMLDocument source;
    parsed(source, "<r a=\"" + same + "\" b=\"" + same + "\"><c a=\"" + same + "\">" + same + "</c><d>" + same +
                       "</d></r>");
    tvx::Archive cache("c.bin", new tvx::MemoryDataStore, 0, 0, true);
    source.write_cache(cache);
    cache.set_position(0, 0);
    XMLDocument doc;
    ASSERT_TRUE(doc.read_cache(cache));
    XMLNode* c = doc.child(0);
    ASSERT_TRUE(c->in_arena());

    c->parameter_ref("a") = "changed";
    c->child(0)->set_text("changed text");
    EXPECT_EQ(c->parameter("a"), "changed");
    EXPECT_EQ(c->child(0)->text(), "changed text");
    EXPECT_EQ(doc.parameter("a"), same);
    EXPECT_EQ(doc.parameter("b"), same);
    EXPECT_EQ(doc.child(1)->child(0)->text(), same);
    EXPECT_EQ(std::string(doc.child(1)->child(0)->text().c_str()), same);
}

// Deleting a document leaves its unchanged arena nodes to the arena without
// running their destructors; every change that gives an arena node (or one
// below it) memory of its own must still have that memory given back. Each
// case changes a node deep in a parsed or cache-read tree and checks that
// the heap holds as much after the document is gone as before it was made
// (the first round of each case warms up what stays allocated for good).
TEST(XMLNode, ChangedArenaNodesGiveBackTheirMemory)
{
    const std::string long_text(200, 'z');
    const std::string text = "<r k=\"v\"><a p=\"1\"><b q=\"2\"><c>some text</c><d/></b></a>"
                             "<xdefine name=\"m\" value=\"" + long_text + "\"/><e/></r>";
    struct Case
    {
        const char* name;
        std::function<void(XMLNode& deep, XMLNode& text_node)> change;
    };
    const Case cases[] = {
        {"unchanged", [](XMLNode&, XMLNode&) {}},
        {"long text", [&](XMLNode&, XMLNode& t) { t.set_text(long_text); }},
        {"parameter written", [&](XMLNode& n, XMLNode&) { n.parameter_ref("q") = long_text; }},
        {"parameters grown",
         [&](XMLNode& n, XMLNode&) {
             for (int i = 0; i < 20; ++i)
                 n.parameter_ref("n" + std::to_string(i)) = long_text;
         }},
        {"heap child adopted",
         [&](XMLNode& n, XMLNode&) {
             auto child = std::make_unique<XMLNode>();
             child->set_text(long_text);
             n.adopt_child(std::move(child));
         }},
        {"copy added", [](XMLNode& n, XMLNode&) { n.add_child(*n.child(0)); }},
        {"assigned", [](XMLNode& n, XMLNode& t) { t.assign(n); }},
        {"macro set", [&](XMLNode& n, XMLNode&) { n.set_macro(tvx::XMLMacro{"@m", {}, {}, long_text, false}); }},
        {"children copied over",
         [](XMLNode& n, XMLNode&) {
             XMLNode source;
             source.adopt_child(std::make_unique<XMLNode>(n));
             n.child(1)->assign(source);
         }},
    };
    for (const bool from_cache : {false, true}) {
        for (const Case& c : cases) {
            std::int64_t before = 0;
            for (int round = 0; round < 2; ++round) {
                before = heap_in_use();
                XMLDocument doc;
                parsed(doc, text);
                if (from_cache) {
                    tvx::Archive cache("c.bin", new tvx::MemoryDataStore, 0, 0, true);
                    doc.write_cache(cache);
                    cache.set_position(0, 0);
                    ASSERT_TRUE(doc.read_cache(cache));
                }
                XMLNode* b = doc.child(0)->child(0);
                ASSERT_TRUE(b->in_arena());
                c.change(*b, *b->child(0)->child(0));
            }
            EXPECT_EQ(heap_in_use(), before) << c.name << (from_cache ? " (cache)" : "");
        }
    }
}

// Memory that a parse gives a node outside the arena (a macro definition,
// at any depth, among other children and before or after them) marks every
// node above it, so that deleting the document, or a failed parse, gives it
// back: the heap holds as much after the document is gone as before.
TEST(XMLNode, MemoryTakenWhileParsingIsGivenBack)
{
    const std::string long_text(200, 'z');
    const std::string macro = "<xdefine name=\"m\" value=\"" + long_text + "\"/>";
    // Twenty children of the root, macro definitions at the given places
    // and plain elements elsewhere.
    auto among_siblings = [&macro](std::initializer_list<int> places) {
        std::string text = "<r>";
        for (int i = 0; i < 20; ++i)
            text +=
                std::find(places.begin(), places.end(), i) != places.end() ? macro : "<a x=\"1\"><b/></a>";
        return text + "</r>";
    };
    struct Case
    {
        const char* name;
        std::string text;
        bool parses;
    };
    const Case cases[] = {
        {"at the root", "<r>" + macro + "<a/></r>", true},
        {"among many siblings, first and last", among_siblings({0, 19}), true},
        {"among many siblings, in the middle", among_siblings({7, 8, 9}), true},
        {"among many siblings, last only", among_siblings({19}), true},
        {"deep, first child", "<r><a><b><c>" + macro + "<d/></c></b></a></r>", true},
        {"deep, after siblings and text",
         "<r><a x=\"1\"><b/>text<c><d/>more &amp; " + macro + "</c></a><e/></r>", true},
        {"deep, then a parse error", "<r><a><b>" + macro + "<c></b></a></r>", false},
        {"deep, then unfinished", "<r><a><b><c/>" + macro + "<d>", false},
    };
    const bool throw_errors = XMLDocument::throw_errors;
    XMLDocument::throw_errors = false;
    for (const Case& c : cases) {
        std::int64_t before = 0;
        for (int round = 0; round < 2; ++round) {
            before = heap_in_use();
            XMLDocument doc;
            EXPECT_EQ(doc.parse_memory(c.text), c.parses) << c.name;
        }
        EXPECT_EQ(heap_in_use(), before) << c.name;
    }
    XMLDocument::throw_errors = throw_errors;
}

// A document deleted through a node pointer is deleted as a document: its
// arena, its macro scope and its heap children go with it.
TEST(XMLNode, DocumentDeletedThroughNodePointerGivesBackItsMemory)
{
    const std::string text =
        "<r><xdefine name=\"m\" value=\"" + std::string(300, 'v') + "\"/><a x=\"@m\"/></r>";
    std::int64_t before = 0;
    for (int round = 0; round < 2; ++round) {
        before = heap_in_use();
        auto document = std::make_unique<XMLDocument>();
        ASSERT_TRUE(document->parse_memory(text));
        document->add_child(*document->child(1));
        std::unique_ptr<XMLNode> node(document.release());
        ASSERT_EQ(node->num_children(), 3);
        EXPECT_EQ(std::string(node->child(2)->parameter("x")), std::string(300, 'v'));
    }
    EXPECT_EQ(heap_in_use(), before);
}
