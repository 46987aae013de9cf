#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "utility/archive.h"
#include "utility/data_store.h"
#include "utility/disk_file_system.h"
#include "support/temp_tree.h"
#include "utility/virtual_file_system.h"
#include "utility/xml_document.h"
#include "support/temp_folder_vfs_test.h"

using tvx::XMLDocument;
using tvx::XMLNode;
namespace fs = std::filesystem;

namespace
{

struct CacheSwitchGuard
{
    bool throw_errors = XMLDocument::throw_errors;
    bool write_cache = XMLDocument::write_cache_enabled;
    bool check_times = XMLDocument::check_include_times;
    ~CacheSwitchGuard()
    {
        XMLDocument::throw_errors = throw_errors;
        XMLDocument::write_cache_enabled = write_cache;
        XMLDocument::check_include_times = check_times;
    }
};

// A structural dump of a tree: types, names, parameters, texts, macros.
std::string dump(const XMLNode& node)
{
    std::string out = std::to_string(node.node_type()) + ":" + node.name_text();
    // The cache keeps a macro definition's macro, not its attributes.
    if (node.node_type() != XMLNode::macro_definition) {
        for (const XMLNode::Parameter& p : node.parameters())
            out += " " + p.key.str() + "=" + p.text;
    }
    if (node.node_type() == XMLNode::text_node)
        out += "'" + node.text() + "'";
    if (node.node_type() == XMLNode::macro_definition) {
        const tvx::XMLMacro& m = node.macro();
        out += " macro " + m.name + "(";
        for (const std::string& n : m.parameter_names)
            out += n + ",";
        out += ")" + m.body + (m.evaluate ? " eval" : "");
    }
    out += "{";
    for (const XMLNode* c : node.children())
        out += dump(*c);
    return out + "}";
}

class XMLCacheTest : public test_support::TempFolderVfsTest
{
protected:
    void SetUp() override
    {
        TempFolderVfsTest::SetUp();
        if (IsSkipped())
            return;
        XMLDocument::write_cache_enabled = true;
        XMLDocument::check_include_times = true;
        XMLDocument::throw_errors = true;
    }
    // Moves a file's time by seconds relative to now.
    void set_age(const std::string& relative, int seconds_ago)
    {
        fs::last_write_time(tree.host(relative), fs::file_time_type::clock::now() - std::chrono::seconds(seconds_ago));
    }

    // Loads path, reporting whether the text was parsed (the cache is
    // rewritten then: its time moves).
    bool loaded_from_cache(XMLDocument& doc, const std::string& path)
    {
        set_age(path + ".bin", 100);
        const auto before = fs::last_write_time(tree.host(path + ".bin"));
        EXPECT_TRUE(doc.load(path));
        return fs::last_write_time(tree.host(path + ".bin")) == before;
    }

    CacheSwitchGuard guard;
};

const char* const sample = "<root a=\"1\" name=\"item\">\n"
                           "  <xdefine name=\"m(x, y)\">[$x|$y]</xdefine>\n"
                           "  <xdefine name=\"e\" expression=\"1+1\"/>\n"
                           "  <item name=\"root\">text &amp; more<![CDATA[<raw>]]></item>\n"
                           "  <item>@m(1,2) @e</item><empty/>\n"
                           "</root>";

// Cache bytes written by hand in the cache file's layout: 'X' 'M' 'L' and
// the version 1, the string table (a count, then each string and a zero
// byte), then little-endian 32-bit words, zero-terminated strings and bytes.
struct HandWrittenCache
{
    std::string bytes = std::string("XML\x01", 4);
    explicit HandWrittenCache(std::initializer_list<const char*> table)
    {
        word(static_cast<std::uint32_t>(table.size()));
        for (const char* text : table)
            string(text);
    }
    HandWrittenCache& word(std::uint32_t v)
    {
        for (int i = 0; i < 4; ++i)
            bytes += static_cast<char>(v >> (8 * i));
        return *this;
    }
    HandWrittenCache& words(std::initializer_list<std::uint32_t> values)
    {
        for (const std::uint32_t v : values)
            word(v);
        return *this;
    }
    HandWrittenCache& string(const char* text)
    {
        bytes.append(text, std::strlen(text) + 1);
        return *this;
    }
    HandWrittenCache& byte(std::uint8_t v)
    {
        bytes += static_cast<char>(v);
        return *this;
    }
    bool read_into(XMLDocument& doc) const
    {
        tvx::Archive in("hand.xml.bin",
                        new tvx::ConstMemoryDataStore(bytes.data(), static_cast<std::uint32_t>(bytes.size())),
                        0, static_cast<std::int64_t>(bytes.size()), false);
        return doc.read_cache(in);
    }
};

std::string written_bytes(const tvx::Archive& archive)
{
    const auto* store = static_cast<const tvx::MemoryDataStore*>(archive.store());
    return std::string(reinterpret_cast<const char*>(store->data()), store->size());
}

} // namespace

TEST_F(XMLCacheTest, WrittenThenUsedWhileFresh)
{
    tree.write("data/sample.xml", sample);
    XMLDocument first;
    ASSERT_TRUE(first.load("data/sample.xml"));
    ASSERT_TRUE(tree.exists("data/sample.xml.bin"));
    EXPECT_FALSE(tree.exists("data/sample.xml.bin.tmp"));
    EXPECT_EQ(tree.read("data/sample.xml.bin").substr(0, 4), std::string("XML\x01", 4));

    // Same tree from the cache (lines are not kept; source paths are).
    XMLDocument second;
    set_age("data/sample.xml", 200);
    EXPECT_TRUE(loaded_from_cache(second, "data/sample.xml"));
    EXPECT_EQ(dump(second), dump(first));
    EXPECT_EQ(second.child(0)->line(), 0u);
    EXPECT_NE(first.find_child("item")->line(), 0u);
    EXPECT_EQ(second.find_child("item")->source_path(), "data/sample.xml");
    EXPECT_EQ(second.find_child("item")->child(0)->text(), "text & more<raw>");
    EXPECT_EQ(second.child(1)->macro().body, "1+1");
    EXPECT_TRUE(second.child(1)->macro().evaluate);

    // Equal times count as fresh.
    const auto t = fs::last_write_time(tree.host("data/sample.xml.bin"));
    fs::last_write_time(tree.host("data/sample.xml"), t);
    XMLDocument third;
    EXPECT_TRUE(third.load("data/sample.xml"));
    EXPECT_EQ(fs::last_write_time(tree.host("data/sample.xml.bin")), t);

    // Only the cache left: still loads.
    fs::remove(tree.host("data/sample.xml"));
    XMLDocument fourth;
    EXPECT_TRUE(fourth.load("data/sample.xml"));
    EXPECT_EQ(dump(fourth), dump(first));
}

TEST_F(XMLCacheTest, StaleCachesAreReplaced)
{
    tree.write("a.xml", "<a v=\"old\"/>");
    XMLDocument doc;
    ASSERT_TRUE(doc.load("a.xml"));
    set_age("a.xml.bin", 100);
    tree.write("a.xml", "<a v=\"new\"/>");
    XMLDocument newer;
    ASSERT_TRUE(newer.load("a.xml"));
    EXPECT_EQ(newer.parameter("v"), "new");
    XMLDocument again;
    set_age("a.xml", 300);
    EXPECT_TRUE(loaded_from_cache(again, "a.xml"));
    EXPECT_EQ(again.parameter("v"), "new");
}

TEST_F(XMLCacheTest, NewerIncludedFileMakesTheCacheStale)
{
    tree.write("common.xml", "<c><x v=\"1\"/></c>");
    tree.write("main.xml", "<m><xi:include href=\"common.xml\"/><xi:include href=\"later.xml\"/></m>");
    XMLDocument doc;
    ASSERT_TRUE(doc.load("main.xml"));
    EXPECT_EQ(doc.includes(), (std::set<std::string>{"common.xml", "later.xml"}));
    set_age("main.xml", 500);
    set_age("common.xml", 500);

    XMLDocument cached;
    EXPECT_TRUE(loaded_from_cache(cached, "main.xml"));
    EXPECT_EQ(cached.includes(), doc.includes());

    // A change to the included file is seen although main.xml is older than its cache.
    tree.write("common.xml", "<c><x v=\"2\"/></c>");
    XMLDocument changed;
    EXPECT_FALSE(loaded_from_cache(changed, "main.xml"));
    EXPECT_EQ(changed.child(0)->parameter("v"), "2");

    // A missing include that appears later also makes it stale.
    set_age("common.xml", 500);
    tree.write("later.xml", "<l><y/></l>");
    XMLDocument appeared;
    EXPECT_FALSE(loaded_from_cache(appeared, "main.xml"));
    EXPECT_EQ(appeared.num_children(), 2);

    // Switched off, included times are not checked.
    XMLDocument::check_include_times = false;
    tree.write("common.xml", "<c><x v=\"3\"/></c>");
    XMLDocument unchecked;
    EXPECT_TRUE(loaded_from_cache(unchecked, "main.xml"));
    EXPECT_EQ(unchecked.child(0)->parameter("v"), "2");
}

TEST_F(XMLCacheTest, NoCacheWithoutTheSwitch)
{
    XMLDocument::write_cache_enabled = false;
    tree.write("a.xml", "<a/>");
    XMLDocument doc;
    ASSERT_TRUE(doc.load("a.xml"));
    EXPECT_FALSE(tree.exists("a.xml.bin"));
    EXPECT_FALSE(doc.load("missing.xml"));
}

TEST_F(XMLCacheTest, FailedParsesWriteNoCache)
{
    tree.write("bad.xml", "<a>&unknown;</a>");
    XMLDocument doc;
    EXPECT_FALSE(doc.load("bad.xml"));
    EXPECT_FALSE(tree.exists("bad.xml.bin"));
}

TEST_F(XMLCacheTest, DamagedCachesFallBackToTheText)
{
    tree.write("d.xml", sample);
    XMLDocument reference;
    ASSERT_TRUE(reference.load("d.xml"));
    const std::string good = tree.read("d.xml.bin");
    ASSERT_GT(good.size(), 40u);

    auto patch_u32 = [&](std::size_t at, std::uint32_t v) {
        std::string b = good;
        for (int i = 0; i < 4; ++i)
            b[at + i] = static_cast<char>(v >> (8 * i));
        return b;
    };
    auto u32_at = [&](std::size_t at) {
        std::uint32_t v = 0;
        for (int i = 0; i < 4; ++i)
            v |= static_cast<std::uint32_t>(static_cast<std::uint8_t>(good[at + i])) << (8 * i);
        return v;
    };
    // Where the root record starts: after the header, the table's count and
    // its zero-terminated strings.
    const std::uint32_t count = u32_at(4);
    ASSERT_GT(count, 2u);
    ASSERT_EQ(good.substr(8, 5), std::string("root\0", 5));
    std::size_t strings_end = 8;
    for (std::uint32_t i = 0; i < count; ++i)
        strings_end = good.find('\0', strings_end) + 1;
    // A count of strings that the zero bytes after it cannot end.
    const auto zero_bytes = static_cast<std::uint32_t>(std::count(good.begin() + 8, good.end(), '\0'));

    struct Damage
    {
        const char* what;
        std::string bytes;
    } damages[] = {
        {"truncated in the table", good.substr(0, 20)},
        {"last string cut by the end of the file", good.substr(0, strings_end - 1)},
        {"truncated in the tree", good.substr(0, strings_end + 10)},
        {"truncated before the includes", good.substr(0, good.size() - 2)},
        {"header only", good.substr(0, 4)},
        {"huge string count", patch_u32(4, 0xFFFFFFF0u)},
        {"string count past the file", patch_u32(4, static_cast<std::uint32_t>(good.size()))},
        {"more strings than zero bytes", patch_u32(4, zero_bytes + 1)},
        {"string index out of range", patch_u32(strings_end + 4, 0x7FFFFFFFu)},
        {"huge parameter count", patch_u32(strings_end + 8, 0x40000000u)},
        {"huge child count", patch_u32(strings_end + 8 + 4 + 8 * 2, 0x20000000u)},
        {"zeroed tail", good.substr(0, good.size() / 2) + std::string(good.size() / 2, '\0')},
    };
    for (const Damage& d : damages) {
        tree.write("d.xml.bin", d.bytes);
        set_age("d.xml", 100);
        XMLDocument doc;
        ASSERT_TRUE(doc.load("d.xml")) << d.what;
        EXPECT_EQ(dump(doc), dump(reference)) << d.what;
        // Rewritten from the text.
        EXPECT_EQ(tree.read("d.xml.bin"), good) << d.what;
    }

    // With the text gone a damaged cache is an error (or false).
    tree.write("d.xml.bin", good.substr(0, 30));
    fs::remove(tree.host("d.xml"));
    XMLDocument lost;
    try {
        lost.load("d.xml");
        ADD_FAILURE() << "a damaged cache without its text was read";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("d.xml.bin"), std::string::npos) << e.what();
    }
    XMLDocument::throw_errors = false;
    XMLDocument quiet;
    EXPECT_FALSE(quiet.load("d.xml"));
    EXPECT_EQ(quiet.num_children(), 0);
}

TEST_F(XMLCacheTest, ForeignFilesNamedLikeACacheAreIgnoredAndRebuilt)
{
    tree.write("f.xml", "<f v=\"text\"/>");
    // What the engine writes for f.xml.
    const std::string rebuilt =
        HandWrittenCache({"f", "v", "text"}).words({XMLNode::element, 0, 1, 1, 2, 0, 0}).bytes;
    // A whole cache of <f v="stale"/> in the layout with string lengths that
    // the engine once wrote as version 2: a 32-bit table size and a length
    // per string before the strings.
    std::string version_2("XML\x02", 4);
    for (const std::uint32_t v : {3u, 10u, 1u, 1u, 5u})
        version_2 += std::string{static_cast<char>(v), '\0', '\0', '\0'};
    version_2 += std::string("f\0v\0stale\0", 10);
    for (const std::uint32_t v : {1u, 0u, 1u, 1u, 2u, 0u, 0u})
        version_2 += std::string{static_cast<char>(v), '\0', '\0', '\0'};
    // Another version, another header, too short.
    for (const std::string& foreign :
         {version_2, std::string("XML\x03garbage", 11), std::string("BIN\x01", 4), std::string("XM")}) {
        tree.write("f.xml.bin", foreign);
        set_age("f.xml", 100);
        XMLDocument doc;
        ASSERT_TRUE(doc.load("f.xml"));
        EXPECT_EQ(doc.parameter("v"), "text");
        EXPECT_EQ(tree.read("f.xml.bin"), rebuilt);
    }
}

// Caches in the file's layout, written here byte by byte: the engine reads
// each one (with its XML file absent, so that only the cache can give the
// tree) and writes the same bytes for the same document.
TEST_F(XMLCacheTest, CachesInTheFileLayoutAreReadAndWrittenByteForByte)
{
    using C = HandWrittenCache;
    constexpr std::uint32_t element = XMLNode::element;
    constexpr std::uint32_t text = XMLNode::text_node;
    constexpr std::uint32_t macro = XMLNode::macro_definition;
    struct Case
    {
        const char* what;
        const char* xml;
        std::vector<std::string> includes;
        std::string bytes;
    } cases[] = {
        {"an empty element", "<r/>", {}, C({"r"}).words({element, 0, 0, 0, 0}).bytes},
        {"texts, one equal to a name",
         "<r>hi &amp; there<a>a</a></r>",
         {},
         C({"r", "hi & there", "a"})
             .words({element, 0, 0, 2})
             .words({text, 1})
             .words({element, 2, 0, 1})
             .words({text, 2})
             .words({0})
             .bytes},
        {"parameters sharing texts with names and with each other",
         R"(<item name="item" a="1"><b a="1"/><b/></item>)",
         {},
         C({"item", "name", "a", "1", "b"})
             .words({element, 0, 2, 1, 0, 2, 3, 2})
             .words({element, 4, 1, 2, 3, 0})
             .words({element, 4, 0, 0})
             .words({0})
             .bytes},
        {"macro definitions, written inline",
         R"x(<r><xdefine name="m(x, y)">[$x|$y]</xdefine><xdefine name="e" expression="1+1"/><u v="w"/></r>)x",
         {},
         C({"r", "u", "v", "w"})
             .words({element, 0, 0, 3})
             .words({macro})
             .string("@m")
             .words({2})
             .string("$x")
             .string("$y")
             .words({2, 1, 0})
             .string("[$x|$y]")
             .byte(0)
             .words({macro})
             .string("@e")
             .words({0, 0})
             .string("1+1")
             .byte(1)
             .words({element, 1, 1, 2, 3, 0})
             .words({0})
             .bytes},
        {"includes, in ascending order",
         "<r/>",
         {"Zeta/B.xml", "alpha/a.xml"},
         C({"r"}).words({element, 0, 0, 0}).words({2}).string("alpha\\a.xml").string("zeta\\b.xml").bytes},
    };
    for (const Case& c : cases) {
        XMLDocument parsed;
        ASSERT_TRUE(parsed.parse_memory(c.xml)) << c.what;
        for (const std::string& include : c.includes)
            parsed.add_include(include);
        tvx::Archive out("mem", new tvx::MemoryDataStore, 0, 0, true);
        parsed.write_cache(out);
        EXPECT_EQ(written_bytes(out), c.bytes) << c.what;

        tree.write("only_cache.xml.bin", c.bytes);
        XMLDocument cached;
        ASSERT_TRUE(cached.load("only_cache.xml")) << c.what;
        EXPECT_EQ(dump(cached), dump(parsed)) << c.what;
        EXPECT_EQ(cached.includes(), parsed.includes()) << c.what;
        EXPECT_EQ(cached.source_path(), "only_cache.xml") << c.what;
    }
}

TEST(XMLCacheFormat, RoundTripInMemory)
{
    XMLDocument doc;
    ASSERT_TRUE(doc.parse_memory(sample));
    doc.add_include("Some/Path.xml");
    tvx::Archive out("mem", new tvx::MemoryDataStore, 0, 0, true);
    doc.write_cache(out);
    EXPECT_EQ(XMLDocument::cache_version(out), 1);

    XMLDocument back;
    out.set_position(0, 0);
    ASSERT_TRUE(back.read_cache(out));
    EXPECT_EQ(dump(back), dump(doc));
    EXPECT_EQ(back.includes(), (std::set<std::string>{"some\\path.xml"}));

    // Equal texts share one table entry: the element name "item" and the
    // parameter text "item" of the root.
    const auto* store = static_cast<const tvx::MemoryDataStore*>(out.store());
    const std::string bytes(reinterpret_cast<const char*>(store->data()), store->size());
    std::size_t count = 0;
    for (std::size_t at = bytes.find(std::string("item\0", 5)); at != std::string::npos;
         at = bytes.find(std::string("item\0", 5), at + 1))
        ++count;
    EXPECT_EQ(count, 1u);

    tvx::Archive tiny("tiny", new tvx::MemoryDataStore, 0, 0, true);
    tiny.write_u16(0x4D58);
    EXPECT_EQ(XMLDocument::cache_version(tiny), 0);
}

// The ends of the cache's strings are found sixty-four bytes at a time:
// texts of every length around that block come back whole, and a cache cut
// at any byte (a string then runs to the file's end without its zero byte)
// is refused, never over-read.
TEST(XMLCacheFormat, TextsOfEveryLengthAndEveryCut)
{
    std::string xml = "<r>";
    std::vector<std::size_t> lengths;
    for (std::size_t length = 0; length <= 70; ++length)
        lengths.push_back(length);
    for (const std::size_t length : {127u, 128u, 129u, 200u})
        lengths.push_back(length);
    for (const std::size_t length : lengths) {
        const std::string text(length, static_cast<char>('a' + length % 26));
        xml += "<e v=\"" + text + "\" k" + std::to_string(length) + "=\"x" + text + "\">" + text + "y</e>";
    }
    xml += "</r>";
    XMLDocument doc;
    ASSERT_TRUE(doc.parse_memory(xml));
    doc.add_include("inc/last.xml");
    tvx::Archive out("mem", new tvx::MemoryDataStore, 0, 0, true);
    doc.write_cache(out);
    const auto* store = static_cast<const tvx::MemoryDataStore*>(out.store());
    const std::string bytes(reinterpret_cast<const char*>(store->data()), store->size());

    auto read = [](const std::string& b, XMLDocument& into) {
        tvx::Archive in("mem", new tvx::ConstMemoryDataStore(b.data(), static_cast<std::uint32_t>(b.size())), 0,
                        static_cast<std::int64_t>(b.size()), false);
        return into.read_cache(in);
    };
    XMLDocument back;
    ASSERT_TRUE(read(bytes, back));
    EXPECT_EQ(dump(back), dump(doc));

    for (std::size_t cut = 4; cut < bytes.size(); ++cut) {
        // Copied so that the bytes after the cut are not there to be read.
        const std::string part = bytes.substr(0, cut);
        XMLDocument damaged;
        EXPECT_THROW(read(part, damaged), std::runtime_error) << cut;
    }
}

// A tree read from a cache keeps its texts (NUL-terminated) once the bytes
// it was read from are overwritten and gone.
TEST(XMLCacheFormat, TextsOutliveTheBytesReadFrom)
{
    XMLDocument doc;
    ASSERT_TRUE(doc.parse_memory(sample));
    tvx::Archive out("mem", new tvx::MemoryDataStore, 0, 0, true);
    doc.write_cache(out);
    const auto* store = static_cast<const tvx::MemoryDataStore*>(out.store());
    auto bytes = std::make_unique<std::string>(reinterpret_cast<const char*>(store->data()), store->size());

    XMLDocument back;
    {
        tvx::Archive in(
            "mem", new tvx::ConstMemoryDataStore(bytes->data(), static_cast<std::uint32_t>(bytes->size())), 0,
            static_cast<std::int64_t>(bytes->size()), false);
        ASSERT_TRUE(back.read_cache(in));
    }
    std::fill(bytes->begin(), bytes->end(), 'Z');
    bytes.reset();
    EXPECT_EQ(dump(back), dump(doc));
    std::function<void(const XMLNode&)> check_ends = [&](const XMLNode& node) {
        for (const XMLNode::Parameter& p : node.parameters())
            EXPECT_EQ(p.text.c_str()[p.text.size()], '\0') << p.key.str();
        if (node.node_type() == XMLNode::text_node) {
            EXPECT_EQ(node.text().c_str()[node.text().size()], '\0');
        }
        for (const XMLNode* c : node.children())
            check_ends(*c);
    };
    check_ends(back);
}

// A repeated key keeps its first place and takes the last value, as a parse
// of the same attributes does, in the root and below it.
TEST(XMLCacheFormat, RepeatedKeysKeepTheirFirstPlace)
{
    // 0 "r", 1 "k", 2 "v1", 3 "o", 4 "v2", 5 "t"
    HandWrittenCache cache({"r", "k", "v1", "o", "v2", "t"});
    auto element_with_repeats = [&](std::uint32_t children) {
        cache.word(XMLNode::element).word(0).word(3);
        cache.word(1).word(2).word(3).word(2).word(1).word(4);
        cache.word(children);
    };
    element_with_repeats(2);
    element_with_repeats(0);
    cache.word(XMLNode::text_node).word(5);
    cache.word(0); // no includes
    XMLDocument doc;
    ASSERT_TRUE(cache.read_into(doc));
    EXPECT_EQ(dump(doc), "1:r k=v2 o=v1{1:r k=v2 o=v1{}2:#text't'{}}");
    XMLDocument parsed;
    ASSERT_TRUE(parsed.parse_memory("<r k=\"v1\" o=\"v1\" k=\"v2\"><r k=\"v1\" o=\"v1\" k=\"v2\"/>t</r>"));
    EXPECT_EQ(dump(doc), dump(parsed));
}

// Elements with more keys than a word has bits (so that some keys share
// the bit of their index mod 64) keep every key in its place, and a repeat
// its first place with the last value, in the root and below it.
TEST(XMLCacheFormat, ManyKeysSharingTheirBitsAreAllKept)
{
    std::string attributes;
    for (int i = 0; i < 100; ++i)
        attributes += " many_keys_" + std::to_string(i) + "=\"" + std::to_string(i) + "\"";
    attributes += " many_keys_7=\"again\"";
    XMLDocument doc;
    ASSERT_TRUE(doc.parse_memory("<r" + attributes + "><e" + attributes + "/></r>"));
    tvx::Archive out("mem", new tvx::MemoryDataStore, 0, 0, true);
    doc.write_cache(out);
    const std::string bytes = written_bytes(out);
    XMLDocument back;
    tvx::Archive in("mem", new tvx::ConstMemoryDataStore(bytes.data(), static_cast<std::uint32_t>(bytes.size())), 0,
                    static_cast<std::int64_t>(bytes.size()), false);
    ASSERT_TRUE(back.read_cache(in));
    EXPECT_EQ(dump(back), dump(doc));
    for (const XMLNode* node : {static_cast<const XMLNode*>(&back), static_cast<const XMLNode*>(back.child(0))}) {
        ASSERT_EQ(node->parameters().size(), 100u);
        for (int i = 0; i < 100; ++i) {
            const XMLNode::Parameter& p = node->parameters()[static_cast<std::size_t>(i)];
            EXPECT_EQ(p.key.str(), "many_keys_" + std::to_string(i));
            EXPECT_EQ(p.text, i == 7 ? std::string("again") : std::to_string(i));
        }
    }
}

// A node type is kept in a byte: a wider one is damage, never read as the
// type its low byte names.
TEST(XMLCacheFormat, NodeTypesWiderThanAByteAreDamage)
{
    HandWrittenCache cache({"r"});
    cache.word(XMLNode::element).word(0).word(0).word(1);
    // A record of a type other than the three known ones is its type alone.
    cache.word(0x100 | XMLNode::text_node);
    cache.word(0);
    XMLDocument doc;
    try {
        cache.read_into(doc);
        ADD_FAILURE() << "a node type of 0x102 was read";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()).find("Damaged XML cache hand.xml.bin: bad node type"), 0u) << e.what();
    }
    EXPECT_EQ(doc.num_children(), 0);
}

// A record that the end of the file cuts short fails with the first fault
// met in reading it in order: a bad index or count before the missing bytes.
TEST(XMLCacheFormat, CutRecordsFailAtTheirFirstFault)
{
    const std::string past_end = "Archive::checked_read() Attempt to read past end of archive 'hand.xml.bin'";
    const std::string bad = "Damaged XML cache hand.xml.bin: bad ";
    struct Case
    {
        const char* what;
        std::initializer_list<std::uint32_t> child; // the root's one child, up to the end of the file
        std::string message;
    } cases[] = {
        {"element cut after its name", {XMLNode::element, 0}, past_end},
        {"element cut after a bad name", {XMLNode::element, 9}, bad + "string index"},
        {"element cut before its child count", {XMLNode::element, 0, 0}, past_end},
        {"pairs cut before the child count", {XMLNode::element, 0, 1, 1, 1}, past_end},
        {"bad key before the missing child count", {XMLNode::element, 0, 1, 9, 1}, bad + "string index"},
        {"bad value before the missing child count", {XMLNode::element, 0, 1, 1, 9}, bad + "string index"},
        {"more pairs than bytes", {XMLNode::element, 0, 2, 1, 1}, bad + "parameter count"},
        {"whole element, includes missing", {XMLNode::element, 0, 0, 0}, past_end},
        {"whole text, includes missing", {XMLNode::text_node, 1}, past_end},
        {"text cut after a bad index", {XMLNode::text_node, 9}, bad + "string index"},
        {"wide type in the last bytes", {0x100 | XMLNode::element, 0}, bad + "node type"},
    };
    for (const Case& c : cases) {
        HandWrittenCache cache({"r", "k"});
        cache.words({XMLNode::element, 0, 0, 1}).words(c.child);
        XMLDocument doc;
        try {
            cache.read_into(doc);
            ADD_FAILURE() << c.what << ": read";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()).find(c.message), 0u) << c.what << ": " << e.what();
        }
        EXPECT_EQ(doc.num_children(), 0) << c.what;
    }
    // The same records whole read as they are.
    HandWrittenCache whole({"r", "k"});
    whole.words({XMLNode::element, 0, 0, 2, XMLNode::element, 1, 1, 1, 0, 0, XMLNode::text_node, 1, 0});
    XMLDocument doc;
    ASSERT_TRUE(whole.read_into(doc));
    ASSERT_EQ(doc.num_children(), 2);
    EXPECT_EQ(doc.child(0)->name_text(), "k");
    ASSERT_EQ(doc.child(0)->parameters().size(), 1u);
    EXPECT_EQ(doc.child(0)->parameters()[0].key.str(), "k");
    EXPECT_EQ(doc.child(0)->parameters()[0].text, std::string("r"));
    EXPECT_EQ(doc.child(1)->text(), "k");
}

// Elements nest as deep as a parse allows them and no deeper.
TEST(XMLCacheFormat, NestingIsBoundedAsInTheText)
{
    for (const int levels : {XMLDocument::max_element_depth, XMLDocument::max_element_depth + 1}) {
        HandWrittenCache cache({"e"});
        for (int i = 1; i <= levels; ++i)
            cache.word(XMLNode::element).word(0).word(0).word(i < levels ? 1 : 0);
        cache.word(0);
        XMLDocument doc;
        if (levels <= XMLDocument::max_element_depth) {
            ASSERT_TRUE(cache.read_into(doc)) << levels;
            int depth = 1;
            for (const XMLNode* n = &doc; n->num_children() == 1; n = n->child(0))
                ++depth;
            EXPECT_EQ(depth, levels);
        } else {
            try {
                cache.read_into(doc);
                ADD_FAILURE() << "a cache nested " << levels << " deep was read";
            } catch (const std::runtime_error& e) {
                EXPECT_EQ(std::string(e.what()).find("Damaged XML cache hand.xml.bin: bad nesting depth"), 0u)
                    << e.what();
            }
            EXPECT_EQ(doc.num_children(), 0);
        }
    }
}
