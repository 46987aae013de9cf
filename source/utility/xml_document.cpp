// XMLDocument: loading through the virtual file system and the binary parse
// cache.
//
// Cache file (little-endian; strings are their bytes and a zero byte):
//   'X' 'M' 'L' version(1)
//   string table: u32 count, then the count strings
//   root node record:
//     u32 node type (below 256)
//     text (2):    u32 text index
//     element (1): u32 name index, u32 parameter count, (u32 key, u32 text)*,
//                  u32 child count, child records
//     macro (4):   name string, u32 count + parameter-name strings,
//                  u32 count + u32 order entries, body string, u8 evaluate
//   u32 include count, include path strings
// The table's strings stand back to back, so the reader finds all their ends
// in one pass over the table, sixty-four bytes at a time, copying the table
// to the document's arena as it goes. Files of another version (the engine
// once wrote a version 2 with string lengths) are passed over and rebuilt
// from the text.
// Every count and index is checked against the bytes left and the table
// before it is used, every string must end inside the file, and nesting is
// bounded, so a damaged or truncated cache fails cleanly; load() then parses
// the text instead.
#include "utility/xml_document.h"

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string_view>
#include <stdexcept>
#include <type_traits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "utility/archive.h"
#include "utility/archive_string_table.h"
#include "utility/data_store.h"
#include "utility/error_with_c_stack.h"
#include "utility/virtual_file_system.h"
#include "utility/xml_parser.h"

namespace tvx
{

using script::idstring;

XMLDocument::XMLDocument() : scope_(new XMLMacroScope)
{
    is_document_ = true;
}

XMLDocument::~XMLDocument()
{
    // The tree goes before the arena that holds it.
    delete_children();
    if (owns_scope_)
        delete scope_;
}

void XMLDocument::borrow_scope_of(XMLDocument& includer)
{
    if (owns_scope_)
        delete scope_;
    scope_ = includer.scope_;
    owns_scope_ = false;
    includer_ = &includer;
    files_ = includer.files_;
}

void XMLDocument::empty_document()
{
    assign(XMLNode());
    includes_.clear();
}

// ---- Cache writing --------------------------------------------------------

namespace
{

void collect_strings(const XMLNode& node, ArchiveStringTable& table)
{
    if (node.node_type() == XMLNode::text_node) {
        table.add(node.text());
    } else if (node.node_type() == XMLNode::element) {
        table.add_idstring(node.name());
        for (const XMLNode::Parameter& p : node.parameters()) {
            table.add_idstring(p.key);
            table.add(p.text.str());
        }
        for (const XMLNode* c : node.children())
            collect_strings(*c, table);
    }
}

void write_node(const XMLNode& node, ArchiveStringTable& table, Archive& out)
{
    out.write_u32(node.node_type());
    switch (node.node_type()) {
    case XMLNode::text_node:
        out.write_u32(table.add(node.text()));
        break;
    case XMLNode::element:
        out.write_u32(table.add_idstring(node.name()));
        out.write_u32(static_cast<std::uint32_t>(node.parameters().size()));
        for (const XMLNode::Parameter& p : node.parameters()) {
            out.write_u32(table.add_idstring(p.key));
            out.write_u32(table.add(p.text.str()));
        }
        out.write_u32(static_cast<std::uint32_t>(node.children().size()));
        for (const XMLNode* c : node.children())
            write_node(*c, table, out);
        break;
    case XMLNode::macro_definition: {
        const XMLMacro& m = node.macro();
        out.write_string(m.name);
        out.write_u32(static_cast<std::uint32_t>(m.parameter_names.size()));
        for (const std::string& n : m.parameter_names)
            out.write_string(n);
        out.write_u32(static_cast<std::uint32_t>(m.order.size()));
        for (const std::uint32_t o : m.order)
            out.write_u32(o);
        out.write_string(m.body);
        out.write_u8(m.evaluate ? 1 : 0);
        break;
    }
    default:
        break;
    }
}

} // namespace

void XMLDocument::write_cache(Archive& archive) const
{
    // Built in memory and written in one piece.
    Archive buffer("", new MemoryDataStore, 0, 0, true);
    const std::uint8_t header[4] = {'X', 'M', 'L', cache_format_version};
    buffer.checked_write(header, 4);
    ArchiveStringTable table(4);
    collect_strings(*this, table);
    // A zero byte inside a text would end it early for a reader and shift
    // every string after it: such a document gets no cache.
    for (std::uint32_t i = 0; i < table.size(); ++i) {
        const std::string& text = table.entry(i);
        if (std::memchr(text.data(), 0, text.size()) != nullptr)
            throw ErrorWithCStack("XML cache of " + path_ + ": a text holds a zero byte");
    }
    table.write(buffer);
    write_node(*this, table, buffer);
    buffer.write_u32(static_cast<std::uint32_t>(includes_.size()));
    for (const std::string& p : includes_)
        buffer.write_string(p);

    const auto* store = static_cast<const MemoryDataStore*>(buffer.store());
    const std::uint8_t* bytes = store->data();
    std::size_t left = store->size();
    while (left > 0) {
        const std::uint32_t chunk = static_cast<std::uint32_t>(std::min<std::size_t>(left, 1u << 30));
        archive.checked_write(bytes, chunk);
        bytes += chunk;
        left -= chunk;
    }
}

// ---- Cache reading --------------------------------------------------------

class XMLCacheReader
{
public:
    XMLCacheReader(const std::uint8_t* data, std::size_t size, const std::string& name, const std::string& path,
                   XMLArena& arena)
        : data_(data), size_(size), name_(name), path_(path), arena_(arena)
    {
    }

    void read(XMLDocument& document)
    {
        pos_ = 4;
        const std::uint32_t count = u32();
        // Every string takes at least its zero byte.
        if (count > left())
            fail("string table count");
        // Each entry is made when its string's end is found.
        texts_ = static_cast<TableText*>(::operator new(std::size_t{count} * sizeof(TableText)));
        table_storage_.reset(texts_);
        text_count_ = count;
        // The table goes to the arena (its last string's zero byte
        // included) as its string ends are found, into room for the rest of
        // the file, which the table cannot outgrow: every arena node's text
        // then refers to its characters there, and every entry holds their
        // address, so that a text costs the walk one load. The table is
        // taken in whole words, as the walk's arena memory expects (see
        // read_tree).
        constexpr std::size_t word = XMLArena::word_size;
        char* const table = arena_.room(left() + word);
        const std::size_t table_size = place_strings(count, table);
        arena_.allocate((table_size + word - 1) & ~(word - 1), 1);
        pos_ += table_size;
        read_tree(document);
        const std::uint32_t includes = u32();
        if (includes > left())
            fail("include count");
        for (std::uint32_t i = 0; i < includes; ++i)
            document.add_include(string());
        // A writer ends the file here; anything after it means damage.
        if (pos_ != size_)
            fail("file length");
    }

private:
  static constexpr std::uint32_t unset_id = 0xFFFFFFFFu;

  [[noreturn, gnu::noinline, gnu::cold]] void fail(const char* what) const
  {
      throw ErrorWithCStack("Damaged XML cache " + name_ + ": bad " + what);
    }

    [[noreturn, gnu::noinline, gnu::cold]] void fail_past_end() const { Archive::throw_read_past_end(name_); }

    std::size_t left() const { return size_ - pos_; }

    [[gnu::always_inline]] std::uint32_t u32()
    {
        if (left() < 4) [[unlikely]]
            fail_past_end();
        return u32_within();
    }

    // u32 where a count read earlier has shown that the bytes are there.
    [[gnu::always_inline]] std::uint32_t u32_within()
    {
        std::uint32_t v;
        std::memcpy(&v, data_ + pos_, 4);
        pos_ += 4;
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
        v = __builtin_bswap32(v);
#endif
        return v;
    }

    std::uint8_t u8()
    {
        if (left() < 1) [[unlikely]]
            fail_past_end();
        return data_[pos_++];
    }

    // Finds the ends of the table's count strings, which stand back to back
    // from the position on, copies them to copy (which has room for every
    // byte left) and notes where each starts there and how long it is;
    // answers the bytes they take with their zero bytes. A string that the
    // end of the file cuts off is a read past the end.
    std::size_t place_strings(std::uint32_t count, char* copy)
    {
        TableText* t = texts_;
        TableText* const last = t + count;
        if (t == last)
            return 0;
        const std::uint8_t* const strings = data_ + pos_;
        // Lengths are kept in 32 bits.
        const std::size_t n = std::min<std::size_t>(left(), 0xFFFFFFFFu);
        std::size_t start = 0; // of the string whose end comes next
        std::size_t copied = 0;
#if defined(__SSE2__)
        // Sixty-four bytes at a time, copied whole: one bit per zero byte,
        // and one entry per bit, so that short strings cost no call or
        // branch each.
        const __m128i zero = _mm_setzero_si128();
        for (; n - copied >= 64; copied += 64) {
            const std::uint8_t* const from = strings + copied;
            const __m128i x0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from));
            const __m128i x1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + 16));
            const __m128i x2 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + 32));
            const __m128i x3 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + 48));
            __m128i* const to = reinterpret_cast<__m128i*>(copy + copied);
            _mm_storeu_si128(to, x0);
            _mm_storeu_si128(to + 1, x1);
            _mm_storeu_si128(to + 2, x2);
            _mm_storeu_si128(to + 3, x3);
            auto zeros_in = [&](__m128i x) {
                return std::uint64_t{static_cast<std::uint16_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(x, zero)))};
            };
            std::uint64_t zeros = zeros_in(x0) | zeros_in(x1) << 16 | zeros_in(x2) << 32 | zeros_in(x3) << 48;
            while (zeros != 0) {
                const std::size_t end = copied + static_cast<std::size_t>(__builtin_ctzll(zeros));
                ::new (static_cast<void*>(t)) TableText{XMLTextView(copy + start, end - start), unset_id};
                start = end + 1;
                if (++t == last)
                    return start;
                zeros &= zeros - 1;
            }
        }
#endif
        // The strings in the last bytes (all of them without SSE2) one at a
        // time, copied when the last one's end is found.
        for (;;) {
            const void* z = std::memchr(strings + start, 0, n - start);
            if (z == nullptr) [[unlikely]]
                fail_past_end();
            const std::size_t end = static_cast<std::size_t>(static_cast<const std::uint8_t*>(z) - strings);
            ::new (static_cast<void*>(t)) TableText{XMLTextView(copy + start, end - start), unset_id};
            start = end + 1;
            if (++t == last) {
                std::memcpy(copy + copied, strings + copied, start - copied);
                return start;
            }
        }
    }

    // A zero-terminated string at the position, which moves past its zero.
    std::string string()
    {
        const std::uint8_t* const start = data_ + pos_;
        const void* z = std::memchr(start, 0, left());
        if (z == nullptr) [[unlikely]]
            fail_past_end();
        const std::size_t n = static_cast<std::size_t>(static_cast<const std::uint8_t*>(z) - start);
        pos_ += n + 1;
        return std::string(reinterpret_cast<const char*>(start), n);
    }

    [[gnu::noinline]] std::uint32_t intern(std::uint32_t i) const
    {
        return script::IdStringTable::instance().intern(texts_[i].text.view());
    }

    // Reads the root's node record and every record inside it. The walk
    // keeps its place in the bytes and the tables in locals, and the nodes
    // whose children are still to come on a stack of its own, so that the
    // stores into the nodes it makes do not make it read them again.
    void read_tree(XMLDocument& root)
    {
        // A node whose children are still to come: their memory, taken
        // in one piece when the node's record gave their count, the next
        // child's place in it and its end.
        struct Level
        {
            XMLNode* node;
            XMLNode* next_child;
            XMLNode* children_end;
        };
        Level levels[XMLDocument::max_element_depth];
        // Past the innermost ancestor of node: [levels, top) hold its
        // ancestors (as many as its depth less one).
        Level* top = levels;
        Level* const deepest = levels + XMLDocument::max_element_depth - 1;

        const std::uint8_t* p = data_ + pos_;
        const std::uint8_t* const end = data_ + size_;
        TableText* const texts = texts_;
        const std::uint32_t text_count = text_count_;
        const idstring path = path_;
        XMLArena& arena = arena_;

        auto need = [&](std::size_t bytes) __attribute__((always_inline))
        {
            if (static_cast<std::size_t>(end - p) < bytes) [[unlikely]]
                fail_past_end();
        };
        auto word = [&]() __attribute__((always_inline))
        {
            std::uint32_t v;
            std::memcpy(&v, p, 4);
            p += 4;
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
            v = __builtin_bswap32(v);
#endif
            return v;
        };
        // A record's node type, which must fit the node's byte; every record
        // takes at least eight bytes: its type and a text index, a name
        // index, or the start of a macro.
        // An element's record takes four bytes more (its parameter count),
        // tested here with the others: in the cold path, where fewer are
        // left, a record that fits takes the failure it would meet later.
        auto record_type = [&]() __attribute__((always_inline))
        {
            if (static_cast<std::size_t>(end - p) < 12) [[unlikely]] {
                need(8);
                std::uint32_t words[2];
                std::memcpy(words, p, 8);
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
                words[0] = __builtin_bswap32(words[0]);
                words[1] = __builtin_bswap32(words[1]);
#endif
                if (words[0] == XMLNode::element) {
                    if (words[1] >= text_count)
                        fail("string index");
                    fail_past_end();
                }
            }
            const std::uint32_t type = word();
            if (type > 0xFF) [[unlikely]]
                fail("node type");
            return type;
        };
        auto text_index = [&]() __attribute__((always_inline))
        {
            const std::uint32_t i = word();
            if (i >= text_count) [[unlikely]]
                fail("string index");
            return i;
        };
        // The idstring of a name or key, interned on first use.
        auto id_at = [&](std::uint32_t i) __attribute__((always_inline))
        {
            if (texts[i].id == unset_id) [[unlikely]]
                texts[i].id = intern(i);
            return idstring::from_index(texts[i].id);
        };

        // The tree is made in fresh arena memory, in the order of the
        // records: the nodes and the parameter arrays a kilobyte ahead of
        // the ones being filled are asked for before the stores reach them,
        // so that the walk does not wait on memory (most of a read's time
        // without it). Everything the walk takes from the arena is a
        // multiple of its word (the table before it was taken whole words).
        constexpr std::size_t prefetch_distance = 1024;
        static_assert(sizeof(XMLNode) % XMLArena::word_size == 0 && sizeof(XMLNode*) % XMLArena::word_size == 0 &&
                      sizeof(XMLNode::Parameter) % XMLArena::word_size == 0 &&
                      sizeof(XMLText) % XMLArena::word_size == 0);

        // The rest of the record of node, whose type is read and stored: a
        // node made in the arena (every node but the root) keeps its
        // parameters, children and text there.
        auto read_record = [&]<bool arena_node>(XMLNode* node, std::uint32_t type) __attribute__((always_inline))
        {
            switch (type) {
            case XMLNode::text_node: {
                const XMLTextView& text = texts[text_index()].text;
                if constexpr (arena_node) {
                    node->text_ = ::new (arena.allocate_words(sizeof(XMLText)))
                        XMLText(text, XMLText::SharedArenaChars{});
                    node->text_in_arena_ = true;
                } else {
                    node->set_text_in(text.view(), nullptr);
                }
                break;
            }
            case XMLNode::element: {
                // The commonest record, tested for first.
                [[likely]] node->name_ = id_at(text_index());
                const std::uint32_t parameters = word();
                // The pairs and the child count after them: one test for
                // both (the child count's own test below then holds), and
                // in the cold path the failure each alone would give.
                if (parameters >= (static_cast<std::size_t>(end - p) + 4) / 8) [[unlikely]] {
                    if (parameters > static_cast<std::size_t>(end - p) / 8)
                        fail("parameter count");
                    // The pairs are there and read first: a bad index in
                    // them is the failure, else the missing child count.
                    for (std::uint32_t i = 0; i < 2 * parameters; ++i)
                        text_index();
                    fail_past_end();
                }
                if (parameters == 0) {
                } else if constexpr (arena_node) {
                    // Made in order in the room reserved, with the count
                    // stored once at the end. Bit (key index mod 64) is set
                    // for every key taken: only a key whose bit is set
                    // already can be a repeat, which keeps its first place
                    // and takes the last value.
                    // A node made here holds no parameters yet.
                    XMLNode::ParameterList& list = node->parameters_;
                    XMLNode::ParameterList::check_count(parameters);
                    auto* const first = static_cast<XMLNode::Parameter*>(
                        arena.allocate_words(std::size_t{parameters} * sizeof(XMLNode::Parameter)));
                    list.adopt_arena_storage(first, parameters);
                    __builtin_prefetch(reinterpret_cast<const char*>(first) + prefetch_distance, 1);
                    XMLNode::Parameter* made = first;
                    std::uint64_t key_bits = 0;
                    // The words of the pairs (p moves on as they are read).
                    const std::uint8_t* const pairs_end = p + std::size_t{parameters} * 8;
                    while (p != pairs_end) {
                        const idstring key = id_at(text_index());
                        const TableText& entry = texts[text_index()];
                        const XMLTextView& text = entry.text;
                        if (test_and_set_key_bit(key_bits, key.index())) [[unlikely]] {
                            XMLNode::Parameter* existing = first;
                            while (existing != made && existing->key != key)
                                ++existing;
                            if (existing != made) {
                                existing->text.assign_arena_chars(text);
                                continue;
                            }
                        }
#if defined(__SSE2__)
                        // The entry's sixteen bytes, then the key over its id.
                        _mm_storeu_si128(reinterpret_cast<__m128i*>(made),
                                         _mm_loadu_si128(reinterpret_cast<const __m128i*>(&entry)));
                        made->key = key;
#else
                        ::new (static_cast<void*>(made))
                            XMLNode::Parameter(key, text, XMLText::SharedArenaChars{});
#endif
                        ++made;
                    }
                    list.set_constructed(static_cast<std::size_t>(made - first));
                } else {
                    XMLNode::ParameterList& list = node->parameters_;
                    list.reserve(parameters);
                    for (std::uint32_t i = 0; i < parameters; ++i) {
                        const idstring key = id_at(text_index());
                        const XMLTextView& text = texts[text_index()].text;
                        XMLText* target = nullptr;
                        for (XMLNode::Parameter& existing : list) {
                            if (existing.key == key) {
                                target = &existing.text;
                                break;
                            }
                        }
                        if (target == nullptr) {
                            XMLNode::Parameter& added = list.emplace_back();
                            added.key = key;
                            target = &added.text;
                        }
                        target->assign(text.view());
                    }
                    list.shrink_to_fit();
                }
                const std::uint32_t children = word();
                if (children > static_cast<std::size_t>(end - p) / 4) [[unlikely]]
                    fail("child count");
                if (children != 0) {
                    if (top == deepest) [[unlikely]]
                        fail("nesting depth");
                    // The children's memory in one piece (with the array of
                    // their addresses after it for a node made here); each
                    // is made in it when its record comes, so a count that
                    // the records do not fill leaves the rest untouched.
                    XMLNode::ChildList::check_count(children);
                    XMLNode* child_nodes;
                    if constexpr (arena_node) {
                        child_nodes = static_cast<XMLNode*>(
                            arena.allocate_words(std::size_t{children} * (sizeof(XMLNode) + sizeof(XMLNode*))));
                        node->children_.adopt_arena_storage(reinterpret_cast<XMLNode**>(child_nodes + children),
                                                            children);
                    } else {
                        node->children_.reserve(children);
                        child_nodes =
                            static_cast<XMLNode*>(arena.allocate_words(std::size_t{children} * sizeof(XMLNode)));
                    }
                    *top++ = Level{node, child_nodes, child_nodes + children};
                }
                break;
            }
            case XMLNode::macro_definition:
                pos_ = static_cast<std::size_t>(p - data_);
                read_macro(*node);
                p = data_ + pos_;
                break;
            default:
                break;
            }
        };

        std::uint32_t type = record_type();
        root.source_path_ = path;
        root.node_type_ = static_cast<std::uint8_t>(type);
        read_record.template operator()<false>(&root, type);
        // The next record is the first child still to come of the deepest
        // node that has one (every level holds one when it is made).
        while (top != levels) {
            Level& level = top[-1];
            if (level.next_child == level.children_end) {
                --top;
                continue;
            }
            type = record_type();
            // In the tree before it is read, so that a child that holds heap
            // memory (a macro) marks its ancestors, and a damaged cache that
            // stops the read leaves nothing unowned.
            XMLNode* const memory = level.next_child++;
            __builtin_prefetch(reinterpret_cast<const char*>(memory) + prefetch_distance, 1);
            XMLNode* const child = ::new (memory) XMLNode(XMLNode::ArenaChild{}, level.node, path, type);
            level.node->children_.push_back_within(child);
            read_record.template operator()<true>(child, type);
        }
        pos_ = static_cast<std::size_t>(p - data_);
    }

    void read_macro(XMLNode& node)
    {
        static const idstring xdefine("xdefine");
        node.name_ = xdefine;
        XMLMacro m;
        m.name = string();
        const std::uint32_t names = u32();
        if (names > left())
            fail("macro parameter count");
        for (std::uint32_t i = 0; i < names; ++i)
            m.parameter_names.push_back(string());
        const std::uint32_t order = u32();
        if (order > left() / 4)
            fail("macro order count");
        for (std::uint32_t i = 0; i < order; ++i) {
            const std::uint32_t o = u32();
            if (o >= names)
                fail("macro order entry");
            m.order.push_back(o);
        }
        m.body = string();
        m.evaluate = u8() != 0;
        node.set_macro_in_place(std::move(m));
    }

    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t pos_ = 0;
    const std::string& name_;
    // Named by every node read.
    idstring path_;
    // The string table: where each text stands in the arena's copy of the
    // table, and its idstring once asked for.
    // Laid out as a parameter is (its text's view, then a 32-bit word), so
    // that a parameter is made by copying the entry of its text whole and
    // storing its key over the entry's id.
    struct TableText
    {
        // Owns none of its characters: a parameter or a text node made
        // from it is a copy of it.
        [[no_unique_address]] XMLTextView text;
        std::uint32_t id;
    };
    static_assert(sizeof(TableText) == 16 && offsetof(TableText, id) == 12);
    static_assert(sizeof(XMLNode::Parameter) == sizeof(TableText) && offsetof(XMLNode::Parameter, key) == 12 &&
                  sizeof(XMLText) == sizeof(XMLTextView) && std::is_trivially_copyable_v<XMLTextView>);
    struct FreeTable
    {
        void operator()(TableText* texts) const { ::operator delete(texts); }
    };
    std::unique_ptr<TableText, FreeTable> table_storage_;
    TableText* texts_ = nullptr;
    std::uint32_t text_count_ = 0;
    XMLArena& arena_;
};

void XMLDocument::read_cache_or_throw(Archive& archive)
{
    // Seen in place when the archive is over memory.
    const ArchiveBytes bytes(archive);
    if (bytes.size < 4)
        Archive::throw_read_past_end(archive.name());
    empty_document();
    arena_.release();
    try {
        XMLCacheReader(bytes.data, bytes.size, archive.name(), path_, arena_).read(*this);
    } catch (...) {
        empty_document();
        throw;
    }
}

bool XMLDocument::read_cache(Archive& archive)
{
    try {
        read_cache_or_throw(archive);
    } catch (const std::runtime_error&) {
        if (throw_errors)
            throw;
        empty_document();
        return false;
    }
    return true;
}

int XMLDocument::cache_version(Archive& archive)
{
    archive.set_position(0, 0);
    if (archive.size() < 4)
        return 0;
    std::uint8_t header[4];
    archive.checked_read(header, 4);
    archive.set_position(0, 0);
    if (header[0] != 'X' || header[1] != 'M' || header[2] != 'L')
        return -1;
    return static_cast<std::int8_t>(header[3]);
}

// ---- Loading --------------------------------------------------------------

void XMLDocument::store_cache(FileSystem& vfs, const std::string& path) const
{
    const std::string cache = vfs.full_path(path) + ".bin";
    const std::string temporary = cache + ".tmp";
    // The cache is a by-product: failing to write it leaves the load as it
    // is, and a half-written temporary file is never read as a cache.
    try {
        {
            Archive out = vfs.open(temporary, "w");
            if (!out.has_store())
                return;
            write_cache(out);
        }
        const std::string host_temporary = vfs.system_path(temporary);
        std::string host_cache;
        if (vfs.exists(cache))
            host_cache = vfs.system_path(cache);
        else if (host_temporary.size() > 4 && host_temporary.compare(host_temporary.size() - 4, 4, ".tmp") == 0)
            host_cache = host_temporary.substr(0, host_temporary.size() - 4);
        if (host_temporary.empty() || host_cache.empty() ||
            std::rename(host_temporary.c_str(), host_cache.c_str()) != 0)
            vfs.delete_file(temporary);
    } catch (const std::exception&) {
        try {
            vfs.delete_file(temporary);
        } catch (const std::exception&) {
        }
    }
}

bool XMLDocument::load(const std::string& path)
{
    if (files_ != nullptr)
        return load_through(*files_, path);
    if (!Singleton<VirtualFileSystem>::exists()) {
        path_ = path;
        split_path(path);
        return false;
    }
    return load_through(*VirtualFileSystem::instance(), path);
}

bool XMLDocument::load(FileSystem& files, const std::string& path)
{
    files_ = &files;
    return load_through(files, path);
}

bool XMLDocument::load_through(FileSystem& vfs, const std::string& path)
{
    path_ = path;
    split_path(path);
    const bool source_exists = vfs.exists(path);
    const std::string cache = source_exists ? vfs.full_path(path) + ".bin" : path + ".bin";

    if (!no_cache_ && vfs.exists(cache) && (!source_exists || vfs.file_time(cache) >= vfs.file_time(path))) {
        Archive archive = vfs.open(cache, "r");
        if (archive.has_store() && cache_version(archive) == cache_format_version) {
            bool read = false;
            try {
                read_cache_or_throw(archive);
                read = true;
            } catch (const std::runtime_error&) {
                // A damaged cache: the text is parsed instead when it exists.
                empty_document();
                if (!source_exists) {
                    if (throw_errors)
                        throw;
                    return false;
                }
            }
            if (read) {
                bool stale = false;
                if (check_include_times) {
                    const FileTime cache_time = vfs.file_time(cache);
                    for (const std::string& include : includes_) {
                        if (vfs.exists(include) && vfs.file_time(include) > cache_time) {
                            stale = true;
                            break;
                        }
                    }
                }
                if (!stale)
                    return true;
                empty_document();
            }
        }
    }

    Archive source = vfs.open(path, "r");
    if (!source.has_store())
        return false;
    const bool parsed = parse(source);
    if (parsed && write_cache_enabled)
        store_cache(vfs, path);
    return parsed;
}

} // namespace tvx
