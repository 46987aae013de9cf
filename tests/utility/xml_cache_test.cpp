#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <memory>
#include <stdexcept>
#include <string>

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

} // namespace

TEST_F(XMLCacheTest, WrittenThenUsedWhileFresh)
{
    tree.write("data/sample.xml", sample);
    XMLDocument first;
    ASSERT_TRUE(first.load("data/sample.xml"));
    ASSERT_TRUE(tree.exists("data/sample.xml.bin"));
    EXPECT_FALSE(tree.exists("data/sample.xml.bin.tmp"));
    EXPECT_EQ(tree.read("data/sample.xml.bin").substr(0, 4), std::string("XML\x02", 4));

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
    // size, its lengths and its strings.
    const std::uint32_t count = u32_at(4);
    const std::uint32_t table_size = u32_at(8);
    const std::size_t strings_end = 12 + 4 * std::size_t{count} + table_size;
    ASSERT_GT(count, 2u);
    ASSERT_EQ(u32_at(12), 4u); // "root"

    struct Damage
    {
        const char* what;
        std::string bytes;
    } damages[] = {
        {"truncated in the table", good.substr(0, 20)},
        {"truncated in the tree", good.substr(0, strings_end + 10)},
        {"truncated before the includes", good.substr(0, good.size() - 2)},
        {"header only", good.substr(0, 4)},
        {"huge string count", patch_u32(4, 0xFFFFFFF0u)},
        {"table size past the end", patch_u32(8, 0x7FFFFFF0u)},
        {"table size short of the lengths", patch_u32(8, table_size - 1)},
        {"length past the table", patch_u32(12 + 4, 0x7FFFFFFFu)},
        {"string without its zero byte", patch_u32(12, 3)},
        {"lengths short of the table", patch_u32(12 + 4 * (count - 1), 0)},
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
    EXPECT_THROW(lost.load("d.xml"), std::runtime_error);
    XMLDocument::throw_errors = false;
    XMLDocument quiet;
    EXPECT_FALSE(quiet.load("d.xml"));
    EXPECT_EQ(quiet.num_children(), 0);
}

TEST_F(XMLCacheTest, ForeignFilesNamedLikeACacheAreIgnored)
{
    tree.write("f.xml", "<f v=\"text\"/>");
    // Another version (an older cache among them), another header, too short.
    for (const std::string& foreign : {std::string("XML\x01\x01\0\0\0f\0", 10), std::string("XML\x03garbage", 11),
                                       std::string("BIN\x02", 4), std::string("XM")}) {
        tree.write("f.xml.bin", foreign);
        set_age("f.xml", 100);
        XMLDocument doc;
        ASSERT_TRUE(doc.load("f.xml"));
        EXPECT_EQ(doc.parameter("v"), "text");
    }
}

TEST(XMLCacheFormat, RoundTripInMemory)
{
    XMLDocument doc;
    ASSERT_TRUE(doc.parse_memory(sample));
    doc.add_include("Some/Path.xml");
    tvx::Archive out("mem", new tvx::MemoryDataStore, 0, 0, true);
    doc.write_cache(out);
    EXPECT_EQ(XMLDocument::cache_version(out), 2);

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

// The cache's string table is read in blocks: texts of every length around
// the block size come back whole, and a cache cut at any byte (its last
// string then ends at the file's end) is refused or read, never over-read.
TEST(XMLCacheFormat, TextsOfEveryLengthAndEveryCut)
{
    std::string xml = "<r>";
    for (std::size_t length = 0; length <= 40; ++length) {
        const std::string text(length, static_cast<char>('a' + length % 26));
        xml += "<e v=\"" + text + "\" k" + std::to_string(length) + "=\"x" + text + "\">" + text + "y</e>";
    }
    xml += "</r>";
    XMLDocument doc;
    ASSERT_TRUE(doc.parse_memory(xml));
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

namespace {

// Cache bytes written by hand: a header, a string table and then u32 words.
struct HandWrittenCache
{
    std::string bytes = std::string("XML\x02", 4);
    explicit HandWrittenCache(std::initializer_list<const char*> table)
    {
        word(static_cast<std::uint32_t>(table.size()));
        std::uint32_t size = 0;
        for (const char* text : table)
            size += static_cast<std::uint32_t>(std::strlen(text) + 1);
        word(size);
        for (const char* text : table)
            word(static_cast<std::uint32_t>(std::strlen(text)));
        for (const char* text : table)
            bytes.append(text, std::strlen(text) + 1);
    }
    HandWrittenCache& word(std::uint32_t v)
    {
        for (int i = 0; i < 4; ++i)
            bytes += static_cast<char>(v >> (8 * i));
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

} // namespace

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
