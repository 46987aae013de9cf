#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "utility/archive.h"
#include "utility/data_store.h"
#include "utility/error_with_c_stack.h"
#include "utility/xml_document.h"

using tvx::XMLDocument;
using tvx::XMLNode;

namespace
{

// Restores the process-wide switches a test changes.
struct ParserSwitchGuard
{
    bool throw_errors = XMLDocument::throw_errors;
    bool includes = XMLDocument::includes_enabled;
    ~ParserSwitchGuard()
    {
        XMLDocument::throw_errors = throw_errors;
        XMLDocument::includes_enabled = includes;
    }
};

// Parses bytes through an archive named "test.xml".
bool parse_bytes(XMLDocument& doc, const std::string& bytes)
{
    tvx::Archive archive("test.xml", new tvx::ConstMemoryDataStore(bytes.data(), static_cast<std::uint32_t>(bytes.size())),
                         0, static_cast<std::int64_t>(bytes.size()), false);
    return doc.parse(archive);
}

std::string error_of(const std::string& bytes)
{
    XMLDocument doc;
    try {
        parse_bytes(doc, bytes);
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "no error";
}

std::string utf16(const std::string& ascii, bool big_endian, bool bom)
{
    std::string out;
    if (bom)
        out += big_endian ? std::string("\xFE\xFF", 2) : std::string("\xFF\xFE", 2);
    for (const char c : ascii) {
        if (big_endian) {
            out += '\0';
            out += c;
        } else {
            out += c;
            out += '\0';
        }
    }
    return out;
}

std::string ucs4_le(const std::u32string& text)
{
    std::string out("\xFF\xFE\0\0", 4);
    for (const char32_t c : text) {
        for (int i = 0; i < 4; ++i)
            out += static_cast<char>((c >> (8 * i)) & 0xFF);
    }
    return out;
}

} // namespace

TEST(XMLParser, ElementsAttributesAndText)
{
    XMLDocument doc;
    ASSERT_TRUE(doc.parse_memory("<?xml version=\"1.0\"?>\n<!DOCTYPE root>\n"
                                 "<root a=\"1\" b='two' c=3 d x:y=\"z\">\n"
                                 "  <child name=\"first\"/>\n"
                                 "  some <b>bold</b> text\n"
                                 "  <child name=\"second\"></child>\n"
                                 "</root>"));
    EXPECT_EQ(doc.name_text(), "root");
    EXPECT_EQ(doc.path(), "#internal_file");
    EXPECT_EQ(doc.line(), 3u);
    ASSERT_EQ(doc.parameters().size(), 5u);
    EXPECT_EQ(doc.parameter("a"), "1");
    EXPECT_EQ(doc.parameter("b"), "two");
    EXPECT_EQ(doc.parameter("c"), "3");
    EXPECT_TRUE(doc.has_parameter("d"));
    EXPECT_EQ(doc.parameter("d"), "");
    EXPECT_EQ(doc.parameter("x:y"), "z");
    ASSERT_EQ(doc.num_children(), 5);
    EXPECT_EQ(doc.child(0)->parameter("name"), "first");
    EXPECT_EQ(doc.child(0)->line(), 4u);
    EXPECT_EQ(doc.child(1)->node_type(), XMLNode::text_node);
    EXPECT_EQ(doc.child(1)->text(), "\n  some ");
    EXPECT_EQ(doc.child(1)->line(), 4u);
    EXPECT_EQ(doc.child(2)->inner_text(), "bold");
    EXPECT_EQ(doc.child(3)->text(), " text\n  ");
    EXPECT_EQ(doc.child(4)->num_children(), 0);
    EXPECT_EQ(doc.inner_text(), "\n  some bold text\n  ");
    EXPECT_EQ(doc.child(0)->source_path(), "#internal_file");
}

TEST(XMLParser, RepeatedAttributeKeepsFirstPlaceAndLastValue)
{
    XMLDocument doc;
    ASSERT_TRUE(doc.parse_memory("<a x=\"1\" y=\"0\" x=\"2\"/>"));
    ASSERT_EQ(doc.parameters().size(), 2u);
    EXPECT_EQ(doc.parameters()[0].key.str(), "x");
    EXPECT_EQ(doc.parameters()[0].text, "2");
}

// Values of every form, repeated under one key in either order, on the root
// and on nested elements (whose texts are kept apart from the root's): the
// last one read is the one kept, whatever form the first had.
// Keys beyond the 64 the parser tells apart without a search: a repeat of
// any of them, in either form of value, still keeps the first place.
TEST(XMLParser, RepeatedAttributesAmongManyKeys)
{
    std::string xml = "<a";
    for (int i = 0; i < 70; ++i)
        xml += " k" + std::to_string(i) + "=\"" + std::to_string(i) + "\"";
    xml += " k5=\"again\" k69='last' k0=\"" + std::string(60, 'z') + "\" k64=\"x\"/>";
    for (const bool utf16_text : {false, true}) {
        XMLDocument doc;
        ASSERT_TRUE(parse_bytes(doc, utf16_text ? utf16(xml, false, true) : xml));
        ASSERT_EQ(doc.parameters().size(), 70u);
        for (int i = 0; i < 70; ++i)
            EXPECT_EQ(doc.parameters()[i].key.str(), "k" + std::to_string(i));
        EXPECT_EQ(doc.parameters()[0].text, std::string(60, 'z'));
        EXPECT_EQ(doc.parameters()[5].text, "again");
        EXPECT_EQ(doc.parameters()[6].text, "6");
        EXPECT_EQ(doc.parameters()[64].text, "x");
        EXPECT_EQ(doc.parameters()[69].text, "last");
    }
}

TEST(XMLParser, RepeatedAttributeTakesLastValueOfAnyForm)
{
    const std::pair<const char*, const char*> forms[] = {
        {"\"plain\"", "plain"},     {"\"a&amp;b\"", "a&b"}, {"'single'", "single"},
        {"bare", "bare"},           {"\"\"", ""},             {"\"a long plain value of more than forty-eight bytes\"",
                                                             "a long plain value of more than forty-eight bytes"}};
    for (const auto& [first, first_text] : forms) {
        for (const auto& [last, last_text] : forms) {
            const std::string element = std::string("<e x=") + first + " y=\"0\" x=" + last + " z=" + first + " />";
            const std::string xml = "<r x=" + std::string(first) + " x=" + last + ">" + element + "<f>" + element +
                                    "</f></r>";
            XMLDocument doc;
            ASSERT_TRUE(doc.parse_memory(xml)) << xml;
            EXPECT_EQ(doc.parameter("x"), last_text) << xml;
            for (const XMLNode* e : {doc.child(0), doc.child(1)->child(0)}) {
                ASSERT_EQ(e->parameters().size(), 3u) << xml;
                EXPECT_EQ(e->parameters()[0].key.str(), "x");
                EXPECT_EQ(e->parameters()[0].text, last_text) << xml;
                EXPECT_EQ(e->parameters()[1].text, "0") << xml;
                EXPECT_EQ(e->parameters()[2].text, first_text) << xml;
                EXPECT_EQ(std::strlen(e->parameters()[0].text.c_str()), std::string(last_text).size()) << xml;
            }
        }
    }
}

TEST(XMLParser, EntitiesCdataAndComments)
{
    struct Case
    {
        const char* xml;
        const char* text;       // text of the root's first child, or of attribute x
        bool attribute;
        bool result;
    } cases[] = {
        {"<a x=\"&amp;\"/>", "&", true, true},
        {"<a x='&amp;'/>", "&amp;", true, true},
        {"<a x=\"&lt;&gt;&apos;&quot;\"/>", "<>'\"", true, true},
        {"<a>x<![CDATA[<&>]]>y</a>", "x<&>y", false, true},
        {"<a><![CDATA[a]]]>b</a>", "a]b", false, true},
        {"<a>a<!-- note -->b</a>", "ab", false, true},
        {"<a>a<!-- - -- --->b</a>", "ab", false, true},
        {"<a x=\"1<!-- c -->2\"/>", "12", true, true},
        {"<a>&#65;</a>", "&#65;", false, false},
        {"<a>&bogus;</a>", "&bogus;", false, false},
        {"<a> b </a>", " b ", false, true},
    };
    for (const Case& c : cases) {
        XMLDocument doc;
        EXPECT_EQ(doc.parse_memory(c.xml), c.result) << c.xml;
        if (c.attribute) {
            EXPECT_EQ(doc.parameter("x"), c.text) << c.xml;
        } else {
            ASSERT_EQ(doc.num_children(), 1) << c.xml;
            EXPECT_EQ(doc.child(0)->text(), c.text) << c.xml;
        }
    }
    XMLDocument blank;
    ASSERT_TRUE(blank.parse_memory("<a>  </a>"));
    EXPECT_EQ(blank.num_children(), 0);
}

TEST(XMLParser, Encodings)
{
    // ISO-8859-1 by default and by declaration: bytes become UTF-8 in the tree.
    for (const char* prolog : {"", "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>", "<?XML encoding='iso-8859-1'?>"}) {
        XMLDocument doc;
        ASSERT_TRUE(parse_bytes(doc, std::string(prolog) + "<a n=\"\xE9t\xE9\">\xFC</a>")) << prolog;
        EXPECT_EQ(doc.parameter("n"), "\xC3\xA9t\xC3\xA9") << prolog;
        EXPECT_EQ(doc.child(0)->text(), "\xC3\xBC") << prolog;
    }
    // UTF-8 by declaration and by byte-order mark.
    for (const char* prolog : {"<?xml version=\"1.0\" encoding=\"UTF-8\"?>", "<?xml encoding=\"utf-8\"?>\n",
                               "\xEF\xBB\xBF", "\xEF\xBB\xBF<?xml encoding=\"whatever\"?>"}) {
        XMLDocument doc;
        ASSERT_TRUE(parse_bytes(doc, std::string(prolog) + "<a n=\"\xC3\xA9\xE2\x82\xAC\">\xF0\x9F\x98\x80</a>"))
            << prolog;
        EXPECT_EQ(doc.parameter("n"), "\xC3\xA9\xE2\x82\xAC") << prolog;
        EXPECT_EQ(doc.child(0)->text(), "\xF0\x9F\x98\x80") << prolog;
    }
    // UTF-16 both ways; lines are counted in the file's own units.
    for (const bool big : {false, true}) {
        XMLDocument doc;
        ASSERT_TRUE(parse_bytes(doc, utf16("<?xml encoding=\"UTF-16\"?><a>\r\n<b x=\"y\"/></a>", big, true)));
        EXPECT_EQ(doc.child(0)->parameter("x"), "y");
        EXPECT_EQ(doc.child(0)->line(), 2u);
        EXPECT_EQ(error_of(utf16("<a>\n\n<b></c></a>", big, true)), "test.xml (3): Identifiers must match");
        // Without a byte-order mark: detected from the zero bytes.
        XMLDocument plain;
        ASSERT_TRUE(parse_bytes(plain, utf16("<a>t</a>", big, false)));
        EXPECT_EQ(plain.child(0)->text(), "t");
    }
    XMLDocument four;
    ASSERT_TRUE(parse_bytes(four, ucs4_le(U"<a>\u00e9</a>")));
    EXPECT_EQ(four.child(0)->text(), "\xC3\xA9");
}

TEST(XMLParser, ErrorsNameArchiveAndLine)
{
    struct Case
    {
        std::string xml;
        std::string message;
    } cases[] = {
        {"<a></b>", "test.xml (1): Identifiers must match"},
        {"<a>\n<b>\n</a>", "test.xml (3): Identifiers must match"},
        {"<a-b/>", "test.xml (1): Expected identifier"},
        {"<a x.y=\"1\"/>", "test.xml (1): Expected identifier"},
        {"<a/ >", "test.xml (1): Expected >"},
        {"  <?xml version=\"1.0\"?><a/>", "test.xml (1): Expected identifier"},
        {"<!DOCTYPE a><!DOCTYPE b><a/>", "test.xml (1): Expected identifier"},
        {"<?pi x?><a/>", "test.xml (1): Expected identifier"},
        {"hello<a/>", "test.xml (1): Expected <"},
        {"<?xml encoding=\"UTF-16\"?><a/>", "test.xml (1): Encoding UTF-16 not valid"},
        {"<?xml encoding=\"latin1\"?><a/>", "test.xml (1): Encoding latin1 not valid"},
        {std::string("<?xml version=\"1.0\0\"?><a/>", 26), "test.xml (1):  Unmatched \""},
        {std::string("<?xml version='1.0\0'?><a/>", 26), "test.xml (1):  Unmatched '"},
        {"<?xml 1?><a/>", "test.xml (1): Expected > or identifier"},
        {"<?xml ?x<a/>", "test.xml (1): Expected >"},
        {std::string("<a x=\"1\0\"/>", 11), "test.xml (1): Unexpected end of file"},
        {std::string("<a>\0</a>", 8), "test.xml (1): Unexpected end of file"},
        {std::string("<a><!-- \0 --></a>", 17), "test.xml (1): XML parser: expected -->"},
        {"<a>\n", "Archive::checked_read() Attempt to read past end of archive 'test.xml'"},
        {"<a><b>text", "Archive::checked_read() Attempt to read past end of archive 'test.xml'"},
        {"<abc", "Archive::checked_read() Attempt to read past end of archive 'test.xml'"},
        {"<a/", "Archive test.xml empty"},
        {std::string("\0\0\0\0<a/>", 8), "Error in archive test.xml"},
        {"\x4C\x6F\xA7\x94<a/>", "Error in archive test.xml EBCDIC not supported"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(error_of(c.xml), c.message) << c.xml;
}

TEST(XMLParser, ErrorsBecomeFalseWithThrowErrorsOff)
{
    ParserSwitchGuard guard;
    XMLDocument::throw_errors = false;
    XMLDocument doc;
    EXPECT_FALSE(doc.parse_memory("<a><b></a>"));
    EXPECT_EQ(doc.node_type(), XMLNode::empty_node);
    EXPECT_EQ(doc.num_children(), 0);
    EXPECT_FALSE(doc.parse_memory("<a>"));
    // An empty text is no document and no error.
    XMLDocument::throw_errors = true;
    EXPECT_FALSE(doc.parse_memory(""));
}

TEST(XMLParser, DeepNestingIsRefused)
{
    std::string deep;
    for (int i = 0; i < 5000; ++i)
        deep += "<a>";
    EXPECT_EQ(error_of(deep), "test.xml (1): Elements nested too deeply");

    std::string fine;
    for (int i = 0; i < XMLDocument::max_element_depth; ++i)
        fine += "<a>";
    for (int i = 0; i < XMLDocument::max_element_depth; ++i)
        fine += "</a>";
    XMLDocument doc;
    EXPECT_TRUE(doc.parse_memory(fine));
}

TEST(XMLParser, IncludesCanBeSwitchedOff)
{
    ParserSwitchGuard guard;
    XMLDocument::includes_enabled = false;
    XMLDocument doc;
    ASSERT_TRUE(doc.parse_memory("<a><xi:include href=\"missing.xml\"/></a>"));
    ASSERT_EQ(doc.num_children(), 1);
    EXPECT_EQ(doc.child(0)->name_text(), "xi:include");
    EXPECT_TRUE(doc.includes().empty());
}

// Comments are skipped in place when they are plain bytes and code point by
// code point otherwise (UTF-16 text always): both must end a comment at the
// same "-->", count the same lines in it, and fail the same way.
TEST(XMLParser, CommentsReadTheSameInEveryEncoding)
{
    const char* bodies[] = {
        " plain ", "", "-", "- -- -", "->", "-- >", "a--b", "<!-- nested? ", "\n\n", "\r\n\r", "\r\r\n",
        "x\r", "tail-", "tail--", "&amp; <b/> \"", "\xC3\xA9 text",
    };
    for (const char* body : bodies) {
        // Comments in text, and among blanks between elements (where the
        // whole run is dropped).
        for (const auto& [before, after] : {std::pair{"", "t<!---->\n<b/>"}, std::pair{"x", "t<!---->\n<b/>"},
                                           std::pair{"\n", "t<!---->\n<b/>"}, std::pair{"", "<b/>"},
                                           std::pair{"\n ", "\r\n<!---->\n<!-- x\r -->\t<b/>"},
                                           std::pair{"\n", "\n<!-- -->x<b/>"}, std::pair{"\n", "\n<![CDATA[ ]]><b/>"}}) {
            SCOPED_TRACE(std::string("comment <!--") + body + "--> after \"" + before + "\" before \"" + after + "\"");
            const std::string xml = std::string("<a>") + before + "<!--" + body + "-->" + after + "</a>";
            XMLDocument fast;
            XMLDocument slow;
            ASSERT_TRUE(parse_bytes(fast, xml));
            ASSERT_TRUE(parse_bytes(slow, utf16(xml, false, true)));
            ASSERT_EQ(fast.num_children(), slow.num_children());
            for (int i = 0; i < fast.num_children(); ++i) {
                EXPECT_EQ(fast.child(i)->name_text(), slow.child(i)->name_text());
                EXPECT_EQ(fast.child(i)->line(), slow.child(i)->line());
                EXPECT_EQ(fast.child(i)->text(), slow.child(i)->text());
            }
            // An error after the comment names the same line.
            const std::string bad = std::string("<a>") + before + "<!--" + body + "-->\n<</a>";
            EXPECT_EQ(error_of(bad), error_of(utf16(bad, false, true)));
        }
    }
    // Comments that do not end, or hold a 0, fail the same way too.
    for (const std::string& bad : {std::string("<a><!-- open </a>"), std::string("<a><!-- -- -></a>"),
                                  std::string("<a><!-- \0 --></a>", 17), std::string("<a><!---")}) {
        EXPECT_EQ(error_of(bad), error_of(utf16(bad, false, true))) << bad;
    }
}

// The parser reads plain bytes of UTF-8 and single-byte text in place and
// everything else one code point at a time: a tree read from UTF-16 text must
// equal the tree read from the same text in bytes, lines included.
void expect_same_tree(const XMLNode& fast, const XMLNode& slow)
{
    std::vector<const XMLNode*> a{&fast}, b{&slow};
    while (!a.empty()) {
        const XMLNode* x = a.back();
        const XMLNode* y = b.back();
        a.pop_back();
        b.pop_back();
        ASSERT_EQ(x->name_text(), y->name_text());
        EXPECT_EQ(x->text(), y->text());
        EXPECT_EQ(x->line(), y->line()) << x->name_text();
        ASSERT_EQ(x->parameters().size(), y->parameters().size());
        for (std::size_t i = 0; i < x->parameters().size(); ++i) {
            EXPECT_EQ(x->parameters()[i].key.str(), y->parameters()[i].key.str());
            EXPECT_EQ(x->parameters()[i].text, y->parameters()[i].text);
        }
        ASSERT_EQ(x->num_children(), y->num_children());
        for (int i = 0; i < x->num_children(); ++i) {
            a.push_back(x->child(i));
            b.push_back(y->child(i));
        }
    }
}

// `text` reads in bytes as in UTF-16: the same error or the same tree, and an
// error put after its start names the same line.
void expect_reads_as_in_utf16(const std::string& text)
{
    SCOPED_TRACE(text);
    const std::string error = error_of(text);
    ASSERT_EQ(error, error_of(utf16(text, false, true)));
    if (error == "no error") {
        XMLDocument fast;
        XMLDocument slow;
        ASSERT_EQ(parse_bytes(fast, text), parse_bytes(slow, utf16(text, false, true)));
        expect_same_tree(fast, slow);
    }
    const std::string bad = text.substr(0, text.size() - 4) + "\n<<";
    EXPECT_EQ(error_of(bad), error_of(utf16(bad, false, true)));
}

// A document reads as its UTF-16 form does: with the same error, or into
// the same tree (an unknown entity reads as nothing, and the parse answers
// false, in both).
void expect_reads_as_utf16(const std::string& xml)
{
    SCOPED_TRACE(xml);
    const std::string fast_error = error_of(xml);
    ASSERT_EQ(fast_error, error_of(utf16(xml, false, true)));
    if (fast_error != "no error")
        return;
    XMLDocument fast;
    XMLDocument slow;
    ASSERT_EQ(parse_bytes(fast, xml), parse_bytes(slow, utf16(xml, false, true)));
    expect_same_tree(fast, slow);
}

// Blank text between elements and short attribute values are taken in place
// when they are plain; whatever else stands in them (a comment, CDATA, a
// carriage return, an entity, a macro call, a line feed) is read the general
// way. Every document reads as its UTF-16 form does, and errors after them
// name the same line.
TEST(XMLParser, LongCommentsReadAsInEveryEncoding)
{
    // Comments longer than a block of the skip's scan, with each byte the
    // skip looks at standing at every offset from the comment's start.
    const std::string specials[] = {"-", "--", "-- >", "\n", "\r", "\r\n", "\xC3\xA9", "<", std::string(1, '\0')};
    for (const std::string& special : specials) {
        for (std::size_t offset = 0; offset <= 40; ++offset) {
            SCOPED_TRACE("special " + std::to_string(static_cast<unsigned char>(special[0])) + " at " +
                         std::to_string(offset));
            const std::string comment = "<!--" + std::string(offset, 'c') + special + std::string(40, 'd') + "-->";
            for (const std::string& xml : {"<a>\n " + comment + "\n<b/>\n" + comment + "t\n<c/></a>",
                                           "<a>" + comment + comment + "\n<<</a>"})
                expect_reads_as_utf16(xml);
        }
    }
}

TEST(XMLParser, BlankRunsAndShortValuesReadAsInEveryEncoding)
{
    const std::string long_value(60, 'v');
    const std::string documents[] = {
        "<a>\n  <b/>\n\t<c/>  \n</a>",
        "<a>\n  <!-- c -->\n<b/>\n</a>",
        "<a>  <![CDATA[ ]]>  <b/></a>",
        "<a>  <![CDATA[x]]><b/></a>",
        "<a> \r\n <b/> \r <c/></a>",
        "<a> x <b/>\n y\n</a>",
        "<a>\n\n</a>",
        "<a><b/>   </a>",
        "<a x=\"1\" y=\"\" z=\"a\nb\" w=\"" + long_value + "\" v=\"a&amp;b\" u=\"a\rb\"/>",
        "<a><xdefine name=\"m\" value=\"M\"/><b x=\"@m\" y=\"a@m.\" z=\"" + long_value + "@m\"/></a>",
        "<a x=\"\xC3\xA9\" y='q' z=\"<!-- c -->\"/>",
        "<a x=\"" + std::string(47, 'v') + "\" y=\"" + std::string(48, 'v') + "\" z=\"" + std::string(49, 'v') +
            "\"/>",
    };
    for (const std::string& text : documents)
        expect_reads_as_in_utf16(text);
}

// Attributes that start with one blank, a short name, '=' and '"' are taken
// in place; every other way an attribute can start (other blanks, blanks
// around '=', long names, names that are not names, a comment in the tag,
// the file's end close by) reads as its UTF-16 form does, errors included.
TEST(XMLParser, AttributeStartsReadAsInEveryEncoding)
{
    const char* attributes[] = {
        " x=\"1\"",
        "\tx=\"1\"",
        "\n x=\"1\"",
        " x =\"1\"",
        " x= \"1\"",
        " x='1'",
        " x=1",
        " x",
        " a:b_9=\"1\"",
        " _=\"\"",
        " abcdefghijklmno=\"1\"",
        " abcdefghijklmnop=\"1\"",
        " x=\"1\" y=\"2\" x=\"3\"",
        " x<!-- c -->=\"1\"",
        " x=<!-- c -->\"1\"",
        " 9x=\"1\"",
        " x=\"1\"\ty=\"2\"",
        " x=\"a&amp;b\"",
        " \xC3\xA9=\"1\"",
        " x\xC3\xA9=\"1\"",
        // Bytes that are not name characters before the '=', after a name
        // read just before and after none.
        " x=\"1\" x.=\"2\"",
        " x=\"1\" x y=\"2\"",
        " x=\"1\" :x=\"2\"",
        " x.y=\"1\"",
        " x-y=\"1\"",
        " x==\"1\"",
        " x=y=\"1\"",
        " x/=\"1\"",
        " x>=\"1\"",
        " x\x01=\"1\"",
        " x=\"1\" x!=\"2\"",
    };
    for (const char* attribute : attributes) {
        // With a long tail too, so that the whole tag is read where the
        // parser takes many attributes in one pass over the bytes.
        for (const std::string& xml : {"<r><e" + std::string(attribute) + "/><f/></r>",
                                       "<r>\n<e" + std::string(attribute) + ">t</e>\n<f/></r>",
                                       "<r><e" + std::string(attribute) + "/></r>", "<r><e" + std::string(attribute),
                                       "<r><e" + std::string(attribute) + " z=\"0\"/><f/>" + std::string(100, ' ') + "</r>",
                                       "<r><e" + std::string(attribute) + std::string(attribute) + ">" +
                                           std::string(100, 'x') + "</e></r>"}) {
            expect_reads_as_utf16(xml);
        }
    }
}

// Runs of plain attributes are found 64 bytes at a time: tags whose
// attributes (of every name and value length, some of another form) start,
// end and straddle every offset of those blocks read as their UTF-16 form
// does, errors included.
TEST(XMLParser, AttributeRunsAcrossBlocksReadAsInEveryEncoding)
{
    const char* others[] = {"",       " q=\"a&amp;b\"", " q=\"a\nb\"",
                            " q='1'", " q =\"1\"",      " abcdefghijklmnopq=\"1\""};
    for (std::size_t shift = 0; shift < 64; shift += 3) {
        for (const char* other : others) {
            const std::string name = "e" + std::string(shift % 16, 'n');
            std::string tag = "<" + name;
            for (std::size_t i = 0; i < 24; ++i) {
                tag += " " + std::string(1 + (i * 5 + shift) % 15, static_cast<char>('a' + i % 26)) + "=\"" +
                       std::string((i * 11 + shift) % 62, 'v') + "\"";
                if (i == shift % 24)
                    tag += other;
            }
            SCOPED_TRACE(testing::Message() << "shift " << shift << " with " << other);
            expect_reads_as_utf16("<r>" + tag + "/>" + tag + ">t</" + name + "><f/>" + std::string(100, ' ') +
                                  "</r>");
            expect_reads_as_utf16("<r>" + tag + "\n<<</" + name + "></r>");
        }
    }
}

// Elements with up to 29 plain attributes each, enough of them that the
// arena's blocks (of parameters and of characters alike) run out in the
// middle of a tag at many places: every attribute is kept, with its value,
// as in the UTF-16 form.
TEST(XMLParser, ManyAttributesAcrossArenaBlocksReadAsInEveryEncoding)
{
    std::string xml = "<r>";
    for (int e = 0; e < 4000; ++e) {
        xml += "<e";
        for (int i = 0; i <= e % 29; ++i)
            xml += " a" + std::to_string(i) + "=\"" +
                   std::string(static_cast<std::size_t>((e + i * 7) % 62), 'v') + "\"";
        xml += e % 2 != 0 ? "/>" : "></e>";
    }
    xml += "</r>";
    XMLDocument fast;
    XMLDocument slow;
    ASSERT_TRUE(parse_bytes(fast, xml));
    ASSERT_TRUE(parse_bytes(slow, utf16(xml, false, true)));
    ASSERT_EQ(fast.num_children(), 4000);
    expect_same_tree(fast, slow);
}

// End tags are matched against the start tag's bytes where both were read
// in place: every other end (another name, a longer or shorter one, blanks,
// a comment, the file's end) reads as its UTF-16 form does.
TEST(XMLParser, EndTagsReadAsInEveryEncoding)
{
    const std::pair<const char*, const char*> elements[] = {
        {"<ab>", "</ab>"},   {"<ab>", "</ab >"}, {"<ab>", "</ab\n>"}, {"<ab>", "</abc>"},  {"<ab>", "</a>"},
        {"<ab>", "</AB>"},   {"<a:b>", "</a:b>"}, {"<ab>", "</ab<!-- c -->>"}, {"<ab>", "</ab/>"}, {"<ab>", "</ab"},
        {"<ab >", "</ab>"},  {"<ab x=\"1\">", "</ab>"}, {"<ab>", "</ab\xC3\xA9>"}, {"<ab>", "</ ab>"},
        {"<ab>", "</bb>"},   {"<ab>", "</aB>"},  {"<abcdefghijklmno>", "</abcdefghijklmnO>"},
    };
    for (const auto& [start, end] : elements) {
        for (const std::string& xml : {std::string("<r>") + start + "t" + end + "\n<c/></r>",
                                       std::string("<r>") + start + "<d/>" + end + "</r>", std::string(start) + end,
                                       std::string("<r>") + start + end + "<abcdefghijklmnopqrstuvwxyz/></r>"}) {
            expect_reads_as_utf16(xml);
        }
    }
}

// Blank runs between elements are skipped in blocks: a line feed, a carriage
// return, a text byte or a comment at every offset of a long run reads as
// it does one code point at a time, lines included.
TEST(XMLParser, LongBlankRunsAtEveryOffset)
{
    for (const char* special : {"\n", "\r\n", "x", "<!-- c -->", "\t"}) {
        for (std::size_t offset = 0; offset < 36; ++offset) {
            std::string run(40, ' ');
            run.insert(offset, special);
            const std::string xml = "<r><a/>" + run + "<b/>" + run + "</r>";
            SCOPED_TRACE(testing::Message() << "\"" << special << "\" at " << offset);
            XMLDocument fast;
            XMLDocument slow;
            ASSERT_TRUE(parse_bytes(fast, xml));
            ASSERT_TRUE(parse_bytes(slow, utf16(xml, false, true)));
            expect_same_tree(fast, slow);
            const std::string bad = "<r><a/>" + run + "<<";
            EXPECT_EQ(error_of(bad), error_of(utf16(bad, false, true)));
        }
    }
}

// Short texts far enough from the file's end are read in one pass straight
// into the document: an entity (known, unknown or unfinished), a macro call,
// a carriage return, a line feed, a non-ASCII byte, a comment, CDATA or a
// blank at every offset of texts shorter and longer than that pass takes,
// blank-only texts, texts before a child, tags without attributes and
// indents of every length read as their UTF-16 form does, lines included.
TEST(XMLParser, TextsAndShortIndentsReadAsInEveryEncoding)
{
    // Room after every case, so that none of them stands near the file's end.
    const std::string padding = "<p>" + std::string(700, ' ') + "</p>";
    const char* specials[] = {"&amp;",  "&lt;&gt;", "&nope;", "&amp",         "@m",  "\r", "\r\n", "\n",
                              "\xC3\xA9", "<!-- c -->", "<![CDATA[x]]>", "\t", "\f", " ", ""};
    for (const char* special : specials) {
        for (const std::size_t before : {0, 1, 7, 15, 16, 17, 31, 33, 505, 511, 512, 530}) {
            const std::string text = std::string(before, before % 2 != 0 ? 'x' : ' ') + special + "yz";
            SCOPED_TRACE(testing::Message() << "\"" << special << "\" after " << before);
            expect_reads_as_utf16("<r><xdefine name=\"m\" value=\"M\"/><t>" + text + "</t>\n<t>" + text +
                                  "<c/>" + text + "</t>" + padding + "</r>");
        }
    }
    // Blank-only texts, kept nowhere, before an end tag and a start tag.
    for (const char* blank : {" ", "\t", "\n", "\f", " \n\t\f ", "\n\n  \n"}) {
        const std::string run = std::string(blank) + std::string(20, ' ') + blank;
        expect_reads_as_utf16("<r><t>" + run + "</t><t>" + run + "<c/>" + run + "</t>" + padding + "</r>");
    }
    // Tags without attributes, in every form of their end.
    for (const char* tag : {"<e/>", "<e>t</e>", "<e></e>", "<e >t</e>", "<e/ >", "<e\n/>", "<ee\n>t</ee>",
                            "<e x=\"1\"/>", "<e\tx=\"1\"/>"}) {
        SCOPED_TRACE(tag);
        expect_reads_as_utf16(std::string("<r>") + tag + tag + padding + "</r>");
    }
    // Indents of every length before start and end tags, of spaces after a
    // line feed or of other blanks.
    for (std::size_t length = 0; length <= 20; ++length) {
        for (const char* first : {"\n", " ", "\t", "\n\n"}) {
            std::string indent = first + std::string(length, ' ');
            if (length % 3 == 1)
                indent[indent.size() / 2] = '\t';
            SCOPED_TRACE(testing::Message() << length << " after " << static_cast<int>(first[0]));
            expect_reads_as_utf16("<r>" + indent + "<a x=\"1\">" + indent + "<b/>" + indent + "</a>" + indent +
                                  "<c/>" + padding + indent + "</r>");
        }
    }
}

// Short values are scanned sixteen bytes at a time: a quote, an entity, a
// line feed, a carriage return, a macro call or a non-ASCII byte at every
// offset around the block edges (and values that end the file) must read as
// they do one code point at a time.
TEST(XMLParser, ValuesWithSpecialBytesAtEveryOffsetReadAsInEveryEncoding)
{
    const char* specials[] = {"&amp;", "\n", "\r", "@m", "\xC3\xA9", "<", "'"};
    for (const char* special : specials) {
        std::string xml = "<a><xdefine name=\"m\" value=\"M\"/><b";
        for (std::size_t offset = 0; offset <= 50; ++offset)
            xml += " v" + std::to_string(offset) + "=\"" + std::string(offset, 'x') + special + "yz\"";
        // The line of the element after them shows the line feeds counted.
        xml += "/><c/></a>";
        SCOPED_TRACE(special);
        XMLDocument fast;
        XMLDocument slow;
        ASSERT_EQ(parse_bytes(fast, xml), parse_bytes(slow, utf16(xml, false, true)));
        expect_same_tree(fast, slow);
        const std::string bad = xml + "\n<<";
        EXPECT_EQ(error_of(bad), error_of(utf16(bad, false, true)));
    }
    // A value whose closing quote is among the last bytes of the file.
    for (std::size_t length = 0; length <= 20; ++length) {
        const std::string xml = "<a v=\"" + std::string(length, 'x') + "\"/>";
        XMLDocument fast;
        XMLDocument slow;
        ASSERT_EQ(parse_bytes(fast, xml), parse_bytes(slow, utf16(xml, false, true))) << xml;
        expect_same_tree(fast, slow);
        EXPECT_EQ(fast.parameter("v"), std::string(length, 'x'));
    }
}

// Element and attribute names are read in blocks and looked up in a cache of
// recent names: names of every length around the block size, names that
// begin alike and names that end the file must come out as read one
// character at a time (as in UTF-16 text).
TEST(XMLParser, NamesOfEveryLengthAndPrefix)
{
    std::string xml = "<r>";
    std::vector<std::string> names;
    for (std::size_t length = 1; length <= 20; ++length) {
        for (const char* alphabet : {"abcdefghijklmnopqrst", "a:_09Zyxwvutsrqponml", "aaaaaaaaaaaaaaaaaaaa"})
            names.push_back(std::string(alphabet, length));
    }
    for (std::size_t i = 0; i < names.size(); ++i) {
        const std::string& n = names[i];
        const std::string& m = names[(i * 7) % names.size()];
        const char* after = i % 3 == 0 ? " " : i % 3 == 1 ? "\n" : "";
        xml += "<" + n + after + " " + m + "=\"" + n + "\" " + n + "=\"" + m + "\"" + after + ">t</" + n + after + ">";
        xml += "<" + m + "/>";
    }
    xml += "</r>";
    // Twice: the second round finds every name in the cache (or in its
    // place, another name of the same slot).
    for (const std::string& text : {xml, "<s>" + xml + xml + "</s>"}) {
        XMLDocument fast;
        XMLDocument slow;
        ASSERT_TRUE(parse_bytes(fast, text));
        ASSERT_TRUE(parse_bytes(slow, utf16(text, true, true)));
        expect_same_tree(fast, slow);
        const XMLNode* first = text == xml ? &fast : fast.child(0);
        ASSERT_EQ(first->num_children(), static_cast<int>(2 * names.size()));
        for (std::size_t i = 0; i < names.size(); ++i) {
            EXPECT_EQ(first->child(static_cast<int>(2 * i))->name_text(), names[i]);
            EXPECT_EQ(first->child(static_cast<int>(2 * i))->parameter(names[i]), names[(i * 7) % names.size()]);
        }
    }
    // Names that end at the file's end, and bytes above 0x80 right after a
    // name, fail as one character at a time would.
    for (const std::string& bad : {std::string("<abcdefghijklmnop"), std::string("<a><bc"), std::string("<a x\xC3=\"1\"/>"),
                                  std::string("<abcdefghijklm\xC3\xA9 x=\"1\"/>")}) {
        EXPECT_EQ(error_of(bad), error_of(utf16(bad, true, true))) << bad;
    }
}

// Long runs of plain bytes are scanned in blocks: whatever stands at any
// offset of a block (an entity, a macro call, a line feed, a byte above 0x80,
// a carriage return, a comment, the closing quote) is seen exactly as one
// byte at a time would see it.
// Every byte value inside an attribute's name and inside its value, where
// the parser classifies sixteen bytes at a time: the tree or the error is
// the one the code-point path gives.
TEST(XMLParser, EveryByteInNamesAndValuesReadsAsInEveryEncoding)
{
    const std::string tail = "<f/>" + std::string(100, ' ') + "</r>";
    for (int value = 0; value < 256; ++value) {
        const std::string c(1, static_cast<char>(value));
        SCOPED_TRACE("byte " + std::to_string(value));
        expect_reads_as_utf16("<r><e a" + c + "b=\"1\" k=\"2\"/>" + tail);
        expect_reads_as_utf16("<r><e k=\"2\" " + c + "a=\"1\"/>" + tail);
        expect_reads_as_utf16("<r><e a=\"x" + c + "y\" k=\"2\"/>" + tail);
        expect_reads_as_utf16("<r><e a=\"" + std::string(20, 'x') + c + "y\" k=\"2\"/>" + tail);
    }
}

// A start tag's '<' and name are taken together in place where sixteen
// bytes follow the '<': every byte as the name's first or later byte or just
// after it, and names ending at every distance from the end of the bytes,
// read (or fail, on the same line) as one character at a time would.
TEST(XMLParser, StartTagNamesReadAsInEveryEncoding)
{
    for (int value = 1; value < 256; ++value) {
        const std::string c(1, static_cast<char>(value));
        SCOPED_TRACE("byte " + std::to_string(value));
        expect_reads_as_utf16("<r>\n<" + c + "e k=\"1\"/>\n</r>");
        expect_reads_as_utf16("<r>\n<e" + c + "f k=\"1\"/>\n</r>");
        expect_reads_as_utf16("<r>\n<abcdefghijklmn" + c + "/>\n</r>");
    }
    for (std::size_t length = 1; length <= 17; ++length) {
        const std::string name = std::string("abcdefghijklmnopq", length);
        for (std::size_t tail = 0; tail <= 20; ++tail) {
            SCOPED_TRACE("name of " + std::to_string(length) + " bytes, " + std::to_string(tail) + " after");
            expect_reads_as_utf16("<r>\n<" + name + ">" + std::string(tail, ' ') + "</" + name + "></r>");
            expect_reads_as_utf16("<r>\n<" + name + "/>" + std::string(tail, '\n') + "</r>");
            expect_reads_as_utf16("<r>\n<" + name + std::string(tail, '\n'));
            expect_reads_as_utf16("<r>\n<" + name + "<" + std::string(tail, ' ') + "/></r>");
            expect_reads_as_utf16("<r>\n<" + name + "<!--" + std::string(tail, ' ') + "--> k=\"1\"/></r>");
        }
    }
}

TEST(XMLParser, LongPlainRunsAtEveryOffset)
{
    for (std::size_t offset = 0; offset < 40; ++offset) {
        const std::string pad(offset, 'x');
        const std::string tail(37 - offset % 37, 'y');
        SCOPED_TRACE("offset " + std::to_string(offset));
        {
            // UTF-8: the two bytes are one character.
            XMLDocument doc;
            ASSERT_TRUE(parse_bytes(doc, "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<r a=\"" + pad +
                                             "&gt;" + tail + "\">" + pad + "\r\n\xC3\xA9<!-- c -->" + tail +
                                             "</r>"));
            EXPECT_EQ(doc.parameter("a"), pad + ">" + tail);
            ASSERT_EQ(doc.num_children(), 1);
            EXPECT_EQ(doc.child(0)->text(), pad + "\n\xC3\xA9" + tail);
        }
        XMLDocument doc;
        ASSERT_TRUE(parse_bytes(doc, "<r a=\"" + pad + "&amp;" + tail + "\" b=\"" + pad + "&lt;" + tail +
                                         "\" c='" + pad + "\"" + tail + "'>" + pad +
                                         "\r\n\xC3\xA9<!-- c -->" + tail + "</r>"));
        EXPECT_EQ(doc.parameter("a"), pad + "&" + tail);
        EXPECT_EQ(doc.parameter("b"), pad + "<" + tail);
        EXPECT_EQ(doc.parameter("c"), pad + "\"" + tail);
        ASSERT_EQ(doc.num_children(), 1);
        // Single-byte text: the byte 0xC3 and 0xA9 are two characters.
        EXPECT_EQ(doc.child(0)->text(), pad + "\n\xC3\x83\xC2\xA9" + tail);
        // Line feeds passed inside a long run still count for the line of
        // an error after it.
        EXPECT_EQ(error_of("<r a=\"" + pad + "\n" + tail + "\n" + pad + "\">" + pad + "\n" + tail + "<</r>"),
                  "test.xml (4): Expected identifier");
    }
    // A macro call inside a long value is expanded.
    XMLDocument doc;
    ASSERT_TRUE(parse_bytes(
        doc, "<r><xdefine name=\"m\" value=\"M\"/><e a=\"0123456789abcdefghij@m. 0123456789abcdef\">"
             "0123456789abcdefghij@m. 0123456789abcdef</e></r>"));
    const XMLNode* e = doc.find_child("e");
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->parameter("a"), "0123456789abcdefghijM. 0123456789abcdef");
    ASSERT_EQ(e->num_children(), 1);
    EXPECT_EQ(e->child(0)->text(), "0123456789abcdefghijM. 0123456789abcdef");
}

// Text runs of plain bytes and known entities are read in place, and the
// blanks before a start tag are skipped without the general text reader;
// every other text (an unknown entity, a macro call, a comment, CDATA, a
// carriage return, bytes from 0x80 up, the file's end) is read the general
// way. Each document reads as its UTF-16 form does, with the same answer,
// and an error after it names the same line.
TEST(XMLParser, TextRunsAndBlanksBeforeTagsReadAsInEveryEncoding)
{
    std::vector<std::string> documents = {
        "<a>x &amp; y<b/>z &lt;&gt;&quot;&apos;\n</a>",
        "<a>\nx\ny &amp;\nz<b/>\n<c/>\n</a>",
        "<a>x &nope; y<b/></a>",
        "<a>x &amp<b/></a>",
        "<a>x &am\np; y</a>",
        "<a>&amp;</a>",
        "<a><xdefine name=\"m\" value=\"M\"/>x @m &amp; y<b/></a>",
        "<a><xdefine name=\"m\" value=\"M\"/>x &amp; @m<b/></a>",
        "<a>x<!-- c -->y &amp; z<b/></a>",
        "<a>x<![CDATA[<&amp;>]]>y<b/></a>",
        "<a>x\r\ny &amp;\rz<b/></a>",
        "<a>\tx \xC3\xA9 &amp; y<b/></a>",
        "<a>x &amp; y</a>",
        "<a>\n <?b?></a>",
        "<a>\n <1/></a>",
    };
    // Blanks of every length around a block of the scan before a start
    // tag, an end tag and a comment, and close to the file's end.
    for (std::size_t length = 0; length <= 18; ++length) {
        const std::string blanks = std::string(length / 2, ' ') + "\n" + std::string(length - length / 2, '\t');
        documents.push_back("<a>" + blanks + "<b/>" + blanks + "<c x=\"1\"/>" + blanks + "</a>");
        documents.push_back("<a>" + blanks + "<!-- c -->" + blanks + "<b/></a>");
        documents.push_back("<a><b>" + blanks + "<c/></b></a>");
    }
    for (const std::string& text : documents)
        expect_reads_as_in_utf16(text);
    // What the in-place read must give, not only what the general one does.
    XMLDocument doc;
    ASSERT_TRUE(parse_bytes(doc, "<a>\n x &amp; y &lt;z&gt;\n <b/>\n</a>"));
    ASSERT_EQ(doc.num_children(), 2);
    EXPECT_EQ(doc.child(0)->text(), "\n x & y <z>\n ");
    EXPECT_EQ(doc.child(1)->line(), 3u);
    EXPECT_FALSE(parse_bytes(doc, "<a>x &nope; y</a>"));
    ASSERT_EQ(doc.num_children(), 1);
    EXPECT_EQ(doc.child(0)->text(), "x &nope; y");
}

// A start tag's end straight after its plain attributes is taken with them,
// and blanks before an end tag's "</" are skipped with it: every other end
// of the tag ("/" without ">", blanks, a line feed, the file's end) and
// every blank run before an end tag reads as its UTF-16 form does, lines
// included.
TEST(XMLParser, TagEndsAfterAttributesAndBlanksBeforeEndTagsReadAsInEveryEncoding)
{
    const char* tag_ends[] = {"/>",  ">t</e>", "/ >",  "/x>", "/",   ">",
                              " />", "\n/>",   "/\n>", "\t>", "/>>", "></e >"};
    // Enough bytes after the tag for the block scans to run.
    const std::string tail = "\n" + std::string(100, ' ');
    for (const char* tag_end : tag_ends) {
        for (const std::string& attributes :
             {std::string(" a=\"1\""), std::string(" a=\"1\" bb=\"22\" c=\"\""),
              " a=\"" + std::string(58, 'v') + "\""}) {
            const std::string tag = "<e" + attributes + tag_end;
            expect_reads_as_utf16("<r>" + tag + tail + "</r>");
            expect_reads_as_utf16("<r>" + tag + "\n<f/>" + tail + "</r>");
            expect_reads_as_in_utf16("<r>" + tag + "</r>");
        }
    }
    for (std::size_t length = 0; length <= 18; ++length) {
        const std::string blanks = std::string(length / 2, '\n') + std::string(length - length / 2, ' ');
        for (const std::string& end :
             {std::string("</b>"), std::string("</ b>"), std::string("</c>"), std::string("</")})
            expect_reads_as_in_utf16("<a><b x=\"1\">" + blanks + end + blanks + "</a>" + tail);
    }
    // The lines an error names count the line feeds of both.
    EXPECT_EQ(error_of("<r><a x=\"1\"/>\n<b>\n\n</b>\n\n<1" + tail + "</r>"),
              "test.xml (6): Expected identifier");
}

// A value with a tab is left to the attribute paths that read one
// attribute at a time: the attributes before and after it keep their
// places and values.
TEST(XMLParser, ValuesWithTabsAmongPlainOnes)
{
    XMLDocument doc;
    ASSERT_TRUE(parse_bytes(doc, "<a x=\"1\" y=\"a\tb\" z=\"$%'#!\" w=\"&amp;\" v=\"\"/>"));
    const auto& parameters = doc.parameters();
    ASSERT_EQ(parameters.size(), 5u);
    const char* expected[][2] = {{"x", "1"}, {"y", "a\tb"}, {"z", "$%'#!"}, {"w", "&"}, {"v", ""}};
    for (std::size_t i = 0; i < 5; ++i) {
        EXPECT_EQ(parameters[i].key.str(), expected[i][0]);
        EXPECT_EQ(parameters[i].text, expected[i][1]);
    }
}
