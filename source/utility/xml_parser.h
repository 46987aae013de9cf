// The XML text parser's reader and parse state, and the macro functions it
// calls while reading (xml_macros.cpp).
//
// The reader turns the bytes of an archive into 32-bit code points in one of
// six encodings, folds carriage returns into line feeds (counting lines) and
// drops comments wherever they stand. A code point 0 means "end" to the
// parser; reading past the last byte throws the archive's std::range_error.
// Every parser error goes through XMLCharReader::error and names the archive
// and the line: "file.xml (12): Expected >".
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "script/strings/id_string.h"
#include "utility/xml_node.h"

namespace tvx
{

class Archive;
class MathExpression;
class XMLDocument;

// The bytes of an archive from its position to its end, read in one piece
// (or seen in place when the archive is over memory). The archive's
// position moves to its end.
struct ArchiveBytes
{
    explicit ArchiveBytes(Archive& archive);
    const std::uint8_t* data = nullptr;
    std::size_t size = 0;

private:
    std::unique_ptr<std::uint8_t[]> owned_;
};

class XMLCharReader
{
public:
    enum Encoding : std::uint32_t
    {
        utf8 = 0,
        single_byte = 1,
        utf16_le = 2,
        utf16_be = 3,
        ucs4_le = 4,
        ucs4_be = 5
    };

    std::uint32_t line = 1;
    std::uint32_t encoding = single_byte;
    Archive* archive = nullptr;
    bool strip_comments = true;
    // Code points given back, read again last-in first-out.
    std::vector<std::uint32_t> pushback;

    // Takes the archive's bytes from its position to its end.
    void attach(Archive& source);
    // Chooses the encoding from the first four bytes (without consuming
    // them); throws for archives shorter than 4 bytes, four zero bytes and
    // EBCDIC.
    void detect_encoding();

    // The next code point (0 reads as end).
    std::uint32_t get()
    {
        std::uint32_t c = raw_get();
        if (c == '<' && strip_comments)
            return after_less_than();
        return c;
    }
    void unget(std::uint32_t c)
    {
        pushback.push_back(c);
        scannable_ = false;
    }
    // Gives back a UTF-8 text so that it is read next, in order.
    void unget_text(const std::string& text);
    [[noreturn]] void error(const std::string& message) const;
    const std::string& name() const;

    // Direct access for the parser's fast paths: bytes of single-byte and
    // UTF-8 text can be copied without decoding while nothing is pushed back.
    bool can_scan_bytes() const { return scannable_; }
    // Brings can_scan_bytes up to date: called by whatever changes the
    // encoding or the pushback other than through get and unget.
    void update_scan() { scannable_ = pushback.empty() && encoding <= single_byte; }
    const std::uint8_t* bytes() const { return data_; }
    std::size_t position() const { return pos_; }
    std::size_t size() const { return size_; }
    void skip_bytes(std::size_t count, std::uint32_t lines)
    {
        pos_ += count;
        line += lines;
    }

private:
    std::uint32_t raw_get()
    {
        if (!pushback.empty()) {
            const std::uint32_t c = pushback.back();
            pushback.pop_back();
            update_scan();
            return c;
        }
        return decode();
    }
    std::uint32_t decode();
    std::uint32_t decode_char();
    std::uint32_t after_less_than();
    // Skips the rest of a comment ("<!--" read) when it is plain bytes up to
    // its "-->"; false, with nothing read, when the code-point loop must.
    bool skip_plain_comment();
    std::uint8_t next_byte()
    {
        if (pos_ >= size_)
            read_past_end();
        return data_[pos_++];
    }
    [[noreturn]] void read_past_end() const;

    // pushback.empty() && encoding <= single_byte, kept so that the fast
    // paths' test of it is one load.
    bool scannable_ = true;
    std::unique_ptr<ArchiveBytes> bytes_;
    const std::uint8_t* data_ = nullptr;
    std::size_t size_ = 0;
    std::size_t pos_ = 0;
};

// Sets bit (index mod 64) of bits and answers whether it was set before: the
// readers' quick test for a repeated key (a key whose bit was clear is new).
// One instruction on x86-64, where the compilers make a test, a shift and an
// or of it otherwise.
[[gnu::always_inline]] inline bool test_and_set_key_bit(std::uint64_t& bits, std::uint32_t index)
{
#if defined(__x86_64__) && defined(__GCC_ASM_FLAG_OUTPUTS__)
    bool was_set;
    __asm__("btsq %2, %0" : "+r"(bits), "=@ccc"(was_set) : "r"(std::uint64_t{index}) : "cc");
    return was_set;
#else
    const std::uint64_t bit = std::uint64_t{1} << (index & 63);
    const bool was_set = (bits & bit) != 0;
    bits |= bit;
    return was_set;
#endif
}

// What every step of the element parser receives.
struct XMLParseContext
{
    XMLCharReader* reader = nullptr;
    // The document's path, stored as every element's source path.
    script::idstring path;
    std::map<script::idstring, std::string>* entities = nullptr;
    // The entity found last and its text in entities (which a parse does not
    // change).
    std::string last_entity;
    const std::string* last_entity_text = nullptr;
    // Whether that text holds an '@' (a macro call once read).
    bool last_entity_has_at = false;
    bool* unknown_entity = nullptr;
    XMLMacroScope* macro_scope = nullptr;
    XMLDocument* document = nullptr;
    // Where the parse makes its nodes (null: on the heap).
    XMLArena* arena = nullptr;

    // Current element nesting.
    int depth = 0;
    // The children of one level being read: nodes owned here until they
    // move into their parent in one piece (or go with a failed parse).
    struct PendingChildren
    {
        PendingChildren() = default;
        PendingChildren(const PendingChildren&) = delete;
        PendingChildren& operator=(const PendingChildren&) = delete;
        ~PendingChildren() { delete_all(); }
        // Deletes every node held.
        void delete_all()
        {
            for (XMLNode* node : nodes)
                delete node;
            nodes.clear();
        }
        // Takes node over.
        void add(std::unique_ptr<XMLNode> node)
        {
            nodes.push_back(node.get());
            node.release();
        }
        std::vector<XMLNode*> nodes;
    };
    // Children being read, one entry per nesting level, so that each node
    // gets an array of the exact size. Each level's entry is a block of its
    // own, so that it stays where it is while deeper levels are added, and
    // is found by a plain index.
    std::vector<std::unique_ptr<PendingChildren>> child_scratch;
    // The attributes of the start tag of a node outside the arena, read
    // into strings that keep their capacity from element to element (a
    // node takes them before its content is read, so one scratch serves
    // every level).
    struct ScratchAttribute
    {
        script::idstring key;
        std::string text;
    };
    struct AttributeScratch
    {
        std::vector<ScratchAttribute> entries;
        std::size_t used = 0;
        // Bit (index % 64) of every key among the used entries: a key whose
        // bit is clear is new without a search.
        std::uint64_t key_bits = 0;
    };
    AttributeScratch attribute_scratch;
    // Recently interned element and attribute names, in sets of two entries
    // (a name may sit in either entry of its set): two names that hash to
    // the same set do not push each other out. A set of the heads and ids
    // fills one cache line; the full texts are kept beside them for names
    // of 16 bytes or more.
    struct alignas(32) CachedName
    {
        // The first 16 bytes of the name, zeros after its end.
        std::uint8_t head[16] = {};
        script::idstring id;
    };
    static constexpr std::size_t name_cache_size = 256;
    static constexpr std::size_t name_cache_sets = name_cache_size / 2;
    std::vector<CachedName> name_cache = std::vector<CachedName>(name_cache_size);
    std::vector<std::string> name_cache_texts = std::vector<std::string>(name_cache_size);
    // The text run being read, and an attribute value that is not plain
    // bytes (its capacity is kept from run to run).
    std::string text_scratch;
    // Evaluates expression macros; made on first use.
    std::shared_ptr<MathExpression> math;
    // Bytes that macro expansion may still scan, rewrite or give back to be
    // read again in this document (see XMLDocument::expansion_budget).
    std::size_t expansion_budget = 0;
};

// Takes bytes of macro work from the document's budget; once it is spent the
// reader throws "Macro expansion too large for this document".
void charge_expansion(XMLParseContext& context, std::size_t bytes);

// Macros (xml_macros.cpp).
void define_macro(XMLMacro& macro, const std::string& name_text, const std::string& body, XMLParseContext& context);
void parse_macro_name(XMLMacro& macro, const std::string& name_text);
// The text with every call of a visible macro replaced.
std::string expand_macros(const XMLMacroScope& scope, const std::string& text, XMLParseContext& context);
// Replaces the first call of macro in text; false when there is none.
bool expand_macro(const XMLMacro& macro, std::string& text, XMLParseContext& context);
// The argument texts of a call whose name ends at position; returns the
// position after the arguments (position itself when there are none).
std::size_t parse_call_arguments(const std::string& text, std::size_t position, std::vector<std::string>& arguments);
// The value of text as a math expression, formatted with "%f".
std::string evaluate_macro_body(const std::string& text, XMLParseContext& context);

} // namespace tvx
