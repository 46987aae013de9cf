// XMLDocument: loading through the virtual file system and the binary parse
// cache.
//
// Cache file (little-endian; strings are their bytes and a zero byte):
//   'X' 'M' 'L' version(1)
//   string table: u32 count, count strings
//   root node record:
//     u32 node type
//     text (2):    u32 text index
//     element (1): u32 name index, u32 parameter count, (u32 key, u32 text)*,
//                  u32 child count, child records
//     macro (4):   name string, u32 count + parameter-name strings,
//                  u32 count + u32 order entries, body string, u8 evaluate
//   u32 include count, include path strings
// Every count and index is checked against the bytes left and the table
// before it is used, and nesting is bounded, so a damaged or truncated cache
// fails cleanly; load() then parses the text instead.
#include "utility/xml_document.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <stdexcept>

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
        if (count > left())
            fail("string table count");
        texts_.resize(count);
        const std::size_t table_start = pos_;
        for (TableText& t : texts_) {
            const std::string_view text = string_view();
            if (text.size() >= 0xFFFFFFFFu) [[unlikely]]
                fail("string length");
            t.chars = text.data();
            t.size = static_cast<std::uint32_t>(text.size());
        }
        // The whole table goes to the arena in one copy (with a NUL after
        // it, for a last text that the end of the file cut off): every arena
        // node's text then refers to its characters there.
        const std::size_t table_size = pos_ - table_start;
        char* table = static_cast<char*>(arena_.allocate(table_size + 1, 1));
        std::memcpy(table, data_ + table_start, table_size);
        table[table_size] = '\0';
        const char* const old_base = reinterpret_cast<const char*>(data_ + table_start);
        for (TableText& t : texts_)
            t.chars = table + (t.chars - old_base);
        read_node(document, 1);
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
    [[noreturn]] void fail(const char* what) const
    {
        throw ErrorWithCStack("Damaged XML cache " + name_ + ": bad " + what);
    }

    [[noreturn, gnu::noinline, gnu::cold]] void fail_past_end() const
    {
        throw std::range_error("Archive::checked_read() Attempt to read past end of archive '" + name_ + "'");
    }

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
        const std::uint8_t* b = data_ + pos_;
        pos_ += 4;
        return b[0] | (b[1] << 8) | (b[2] << 16) | (static_cast<std::uint32_t>(b[3]) << 24);
    }

    std::uint8_t u8()
    {
        if (left() < 1) [[unlikely]]
            fail_past_end();
        return data_[pos_++];
    }

    // A zero-terminated string; the end of the file also ends it.
    std::string_view string_view()
    {
        const std::uint8_t* start = data_ + pos_;
        std::size_t n = 0;
#if defined(__SSE2__)
        // Most strings are short: sixteen bytes at a time in place while
        // whole blocks are left, the library search for the rest.
        for (; left() - n >= 16; n += 16) {
            const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(start + n));
            const unsigned zeros = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(x, _mm_setzero_si128())));
            if (zeros != 0) {
                n += static_cast<std::size_t>(__builtin_ctz(zeros));
                pos_ += n + 1;
                return std::string_view(reinterpret_cast<const char*>(start), n);
            }
        }
#endif
        const void* zero = std::memchr(start + n, 0, left() - n);
        n = zero ? static_cast<std::size_t>(static_cast<const std::uint8_t*>(zero) - start) : left();
        const std::string_view s(reinterpret_cast<const char*>(start), n);
        pos_ += zero ? n + 1 : n;
        return s;
    }
    std::string string() { return std::string(string_view()); }

    [[gnu::always_inline]] std::uint32_t checked_index(std::uint32_t i) const
    {
        if (i >= texts_.size()) [[unlikely]]
            fail("string index");
        return i;
    }
    [[gnu::always_inline]] std::uint32_t index()
    {
        return checked_index(u32());
    }
    [[gnu::always_inline]] std::uint32_t index_within()
    {
        return checked_index(u32_within());
    }

    // The text's characters in the arena's copy of the table.
    XMLTextView arena_text(std::uint32_t i) const
    {
        return XMLTextView(texts_[i].chars, texts_[i].size);
    }

    [[gnu::always_inline]] idstring id_at(std::uint32_t i)
    {
        TableText& t = texts_[i];
        if (t.id == 0xFFFFFFFFu)
            t.id = script::IdStringTable::instance().intern(t.view());
        return idstring::from_index(t.id);
    }

    void read_node(XMLNode& node, int depth)
    {
        if (depth > XMLDocument::max_element_depth)
            fail("nesting depth");
        node.source_path_ = path_;
        node.node_type_ = u32();
        switch (node.node_type_) {
        case XMLNode::text_node:
            if (node.in_arena_)
                node.set_text_to_arena_chars(arena_text(index()), arena_);
            else
                node.set_text_in(texts_[index()].view(), nullptr);
            break;
        case XMLNode::element: {
            node.name_ = id_at(index());
            const std::uint32_t parameters = u32();
            if (parameters > left() / 8)
                fail("parameter count");
            node.parameters_.reserve(parameters, node.in_arena_ ? &arena_ : nullptr);
            for (std::uint32_t i = 0; i < parameters; ++i) {
                const idstring key = id_at(index_within());
                const std::uint32_t text = index_within();
                // A repeated key keeps its first place and takes the last
                // value.
                auto same = std::find_if(node.parameters_.begin(), node.parameters_.end(),
                                         [&](const XMLNode::Parameter& p) { return p.key == key; });
                XMLText* target;
                if (same != node.parameters_.end()) {
                    target = &same->text;
                } else {
                    XMLNode::Parameter& added = node.parameters_.emplace_back();
                    added.key = key;
                    target = &added.text;
                }
                if (node.in_arena_)
                    target->assign_arena_chars(arena_text(text));
                else
                    target->assign(texts_[text].view());
            }
            node.parameters_.shrink_to_fit();
            if (node.in_arena_ && node.parameters_.heap_storage())
                node.note_heap_memory();
            const std::uint32_t children = u32();
            if (children > left() / 4)
                fail("child count");
            node.children_.reserve(children, node.in_arena_ ? &arena_ : nullptr);
            for (std::uint32_t i = 0; i < children; ++i) {
                std::unique_ptr<XMLNode> child(new (arena_) XMLNode);
                child->in_arena_ = true;
                read_node(*child, depth + 1);
                node.children_.push_back(child.get());
                node.attach_child(*child.release());
            }
            if (node.in_arena_ && node.children_.heap_storage())
                node.note_heap_memory();
            break;
        }
        case XMLNode::macro_definition: {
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
            node.macro_ = std::make_unique<XMLMacro>(std::move(m));
            node.note_heap_memory();
            break;
        }
        default:
            break;
        }
    }

    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t pos_ = 0;
    const std::string& name_;
    // Named by every node read.
    idstring path_;
    // The string table: each text (in the arena's copy once the table is
    // read) and its interned idstring, once asked for.
    struct TableText
    {
        const char* chars = nullptr;
        std::uint32_t size = 0;
        std::uint32_t id = 0xFFFFFFFFu;
        std::string_view view() const { return std::string_view(chars, size); }
    };
    std::vector<TableText> texts_;
    XMLArena& arena_;
};

void XMLDocument::read_cache_or_throw(Archive& archive)
{
    // Seen in place when the archive is over memory.
    const ArchiveBytes bytes(archive);
    if (bytes.size < 4)
        throw std::range_error("Archive::checked_read() Attempt to read past end of archive '" + archive.name() + "'");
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

void XMLDocument::store_cache(const std::string& path) const
{
    VirtualFileSystem& vfs = *VirtualFileSystem::instance();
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
    path_ = path;
    split_path(path);
    if (!Singleton<VirtualFileSystem>::exists())
        return false;
    VirtualFileSystem& vfs = *VirtualFileSystem::instance();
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
        store_cache(path);
    return parsed;
}

} // namespace tvx
