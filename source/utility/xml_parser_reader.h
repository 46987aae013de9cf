// The XML parser's reader of names, text, attribute values, entities and
// macro bodies over a document's character reader: plain bytes read in
// place (sixteen at a time where the processor allows), anything else
// through the reader's decoding. Included by xml_parser.cpp alone, whose
// element parser it serves; kept in one translation unit with it so that
// its quick paths inline into the element parser's loop.
#pragma once

#include "utility/xml_parser.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <stdexcept>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "script/strings/utf8.h"
#include "utility/xml_document.h"

namespace tvx
{

using script::idstring;

namespace
{

constexpr int max_expansion_rounds = 1000;
// What a '<' in a macro body and an element cost from the document's
// expansion budget (which allows far more per byte of the file).
constexpr std::size_t markup_cost = 32;
constexpr std::size_t element_cost = 64;

[[gnu::always_inline]] constexpr bool is_space(std::uint32_t c)
{
    return c == ' ' || c == '\t' || c == '\n';
}

[[gnu::always_inline]] constexpr bool is_name_start(std::uint32_t c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
}

[[gnu::always_inline]] constexpr bool is_name_char(std::uint32_t c)
{
    return is_name_start(c) || (c >= '0' && c <= '9') || c == ':';
}

// What the text scanner needs to know of each byte.
struct ByteKinds
{
    // Bytes the plain-text scan stops at: the reader or the parser must see
    // them.
    static constexpr std::uint8_t stop = 1;
    static constexpr std::uint8_t at_sign = 2;
    static constexpr std::uint8_t name = 4;
    std::uint8_t kind[256] = {};
    constexpr ByteKinds()
    {
        for (int c = 0; c < 256; ++c) {
            if (c >= 0x80 || c == '<' || c == '&' || c == '\r' || c == 0)
                kind[c] |= stop;
            if (c == '@')
                kind[c] |= at_sign;
            if (is_name_char(static_cast<std::uint32_t>(c)))
                kind[c] |= name;
        }
    }
};

// Built by the compiler: no guard to test on each use.
constexpr ByteKinds byte_kind_table;

const ByteKinds& byte_kinds()
{
    return byte_kind_table;
}

// Skips the plain bytes of text from p (those the scan in read_raw takes
// one by one: below 0x80 and none of '<', '&', CR, 0 and the terminator)
// sixteen at a time; counts the line feeds passed and marks an '@' passed
// in seen as ByteKinds::at_sign. Returns where the byte-by-byte scan goes on.
std::size_t scan_plain_bytes(const std::uint8_t* b, std::size_t p, std::size_t n, std::uint32_t terminator,
                             std::uint32_t& lines, std::uint8_t& seen)
{
#if defined(__SSE2__)
    // A terminator that is not a plain byte never matches one.
    const char term = static_cast<char>(terminator < 0x80 ? terminator : '<');
    const __m128i less_than = _mm_set1_epi8('<');
    const __m128i ampersand = _mm_set1_epi8('&');
    const __m128i carriage_return = _mm_set1_epi8('\r');
    const __m128i zero = _mm_setzero_si128();
    const __m128i terminator_byte = _mm_set1_epi8(term);
    const __m128i line_feed = _mm_set1_epi8('\n');
    const __m128i at_sign = _mm_set1_epi8('@');
    while (n - p >= 16) {
        const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + p));
        const __m128i stops = _mm_or_si128(
            _mm_or_si128(_mm_cmpeq_epi8(x, less_than), _mm_cmpeq_epi8(x, ampersand)),
            _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(x, carriage_return), _mm_cmpeq_epi8(x, zero)),
                         _mm_cmpeq_epi8(x, terminator_byte)));
        // Bytes from 0x80 up have their top bit set.
        const unsigned stop_mask =
            static_cast<unsigned>(_mm_movemask_epi8(stops)) | static_cast<unsigned>(_mm_movemask_epi8(x));
        unsigned passed = 0xFFFFu;
        if (stop_mask != 0)
            passed = (1u << __builtin_ctz(stop_mask)) - 1;
        // Line feeds are few: counted one at a time (the baseline x86-64
        // target has no population-count instruction).
        for (unsigned feeds = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(x, line_feed))) & passed;
             feeds != 0; feeds &= feeds - 1)
            ++lines;
        if ((static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(x, at_sign))) & passed) != 0)
            seen |= ByteKinds::at_sign;
        if (stop_mask != 0)
            return p + static_cast<std::size_t>(__builtin_ctz(stop_mask));
        p += 16;
    }
#else
    (void)b;
    (void)n;
    (void)terminator;
    (void)lines;
    (void)seen;
#endif
    return p;
}

struct Names
{
    idstring xdefine{"xdefine"};
    idstring xi_include{"xi:include"};
    idstring xinclude_include{"xinclude:include"};
    idstring name{"name"};
    idstring value{"value"};
    idstring expression{"expression"};
};

// Made while the program starts (the idstring table is made on first use),
// so that a use needs no guard.
const Names names_made_at_start;

[[gnu::always_inline]] inline const Names& names()
{
    return names_made_at_start;
}

bool holds_non_space(const std::string& text)
{
    return std::any_of(text.begin(), text.end(),
                       [](char c) { return c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '\f'; });
}

class Parser
{
public:
    explicit Parser(XMLParseContext& context) : ctx_(context), r_(*context.reader) {}

    void skip_space()
    {
        // Most often nothing to skip, or one blank (between attributes):
        // then a plain byte that reads as itself.
        if (r_.can_scan_bytes() && r_.size() - r_.position() >= 2) {
            const std::uint8_t* b = r_.bytes() + r_.position();
            auto reads_as_itself = [](std::uint8_t c) {
                return c < 0x80 && !is_space(c) && c != '\r' && c != 0 && c != '<';
            };
            if (reads_as_itself(b[0]))
                return;
            if (b[0] == ' ' && reads_as_itself(b[1])) {
                r_.skip_bytes(1, 0);
                return;
            }
        }
        skip_space_slow();
    }

    [[gnu::noinline]] void skip_space_slow()
    {
        if (r_.can_scan_bytes()) {
            const std::uint8_t* b = r_.bytes();
            std::size_t p = r_.position();
            const std::size_t start = p;
            std::uint32_t lines = 0;
            while (p < r_.size() && is_space(b[p])) {
                lines += b[p] == '\n';
                ++p;
            }
            r_.skip_bytes(p - start, lines);
            // Done when the next byte reads as itself.
            if (p < r_.size() && b[p] < 0x80 && b[p] != '\r' && b[p] != 0 &&
                (b[p] != '<' || (p + 1 < r_.size() && b[p + 1] != '!')))
                return;
        }
        std::uint32_t c;
        do
            c = r_.get();
        while (is_space(c));
        r_.unget(c);
    }

    // Takes the next character when it is the plain byte c (not '<', a
    // carriage return or 0, which the reader may turn into something else).
    [[gnu::always_inline]] bool take_byte(char c)
    {
        if (r_.can_scan_bytes() && r_.position() < r_.size() &&
            r_.bytes()[r_.position()] == static_cast<std::uint8_t>(c)) {
            r_.skip_bytes(1, c == '\n' ? 1 : 0);
            return true;
        }
        return false;
    }

    // The next character, not taken: a plain byte as it stands, anything
    // else as the reader makes it.
    [[gnu::always_inline]] std::uint32_t peek_char()
    {
        if (const int b = peek_byte(); b >= 0 && b < 0x80 && b != '<' && b != '\r')
            return static_cast<std::uint32_t>(b);
        const std::uint32_t c = r_.get();
        r_.unget(c);
        return c;
    }

    // The byte at offset from the read position when the reader can be
    // scanned directly, else -1.
    [[gnu::always_inline]] int peek_byte(std::size_t offset = 0) const
    {
        if (!r_.can_scan_bytes() || r_.position() + offset >= r_.size())
            return -1;
        return r_.bytes()[r_.position() + offset];
    }

    // Takes a '<' that cannot start a comment, without the reader's
    // comment test.
    bool take_plain_less_than()
    {
        if (peek_byte() == '<') {
            const int next = peek_byte(1);
            if (next >= 0 && next != '!') {
                r_.skip_bytes(1, 0);
                return true;
            }
        }
        return false;
    }

    // Takes a start tag's '<' and a name shorter than 16 bytes straight
    // after it, all plain bytes in place, as take_plain_less_than and
    // read_interned_name would read them, setting the name's idstring and
    // its bytes in the reader's buffer; false, with nothing read, otherwise.
    [[gnu::always_inline]] bool take_plain_tag_name(idstring& id, XMLTextView& name)
    {
        unsigned after_name = 0;
        if (!find_plain_tag_name(id, name, after_name))
            return false;
        r_.skip_bytes(after_name, 0);
        return true;
    }

    // take_plain_tag_name without moving the read position: after_name is
    // set to the offset from it of what follows the name.
    [[gnu::always_inline]] bool find_plain_tag_name(idstring& id, XMLTextView& name, unsigned& after_name)
    {
#if defined(__SSE2__)
        const std::size_t p = r_.position();
        if (!r_.can_scan_bytes() || r_.size() - p < 17)
            return false;
        const std::uint8_t* b = r_.bytes() + p;
        if (b[0] != '<' || !is_name_start(b[1]))
            return false;
        const unsigned length = short_name_block(b + 1, id);
        if (length == 0)
            return false;
        after_name = length + 1;
        name = XMLTextView(reinterpret_cast<const char*>(b + 1), length);
        return true;
#else
        (void)id;
        (void)name;
        (void)after_name;
        return false;
#endif
    }

    void expect(char wanted)
    {
        if (wanted != '<' && take_byte(wanted))
            return;
        if (r_.get() != static_cast<std::uint32_t>(wanted))
            r_.error(std::string("Expected ") + wanted);
    }

    std::string read_name()
    {
        std::string out;
        read_name_into(out);
        return out;
    }

    void read_name_into(std::string& out)
    {
        out.clear();
        if (r_.can_scan_bytes() && r_.position() < r_.size() && is_name_start(r_.bytes()[r_.position()])) {
            // The whole name in place; it ends at a byte that is not a name
            // character (or at the end, where the slow path takes over).
            const std::uint8_t* b = r_.bytes();
            std::size_t p = r_.position();
            const std::size_t start = p;
            while (p < r_.size() && b[p] < 0x80 && is_name_char(b[p]))
                ++p;
            if (p < r_.size() && b[p] != '<') {
                out.assign(reinterpret_cast<const char*>(b + start), p - start);
                r_.skip_bytes(p - start, 0);
                return;
            }
        }
        std::uint32_t c = r_.get();
        if (!is_name_start(c))
            r_.error("Expected identifier");
        out.push_back(static_cast<char>(c));
        for (;;) {
            c = r_.get();
            if (!is_name_char(c))
                break;
            out.push_back(static_cast<char>(c));
        }
        r_.unget(c);
    }

    // Takes the next name when it is name (not empty) in plain bytes, as
    // read_interned_name would read it; false, with nothing read, otherwise.
    bool take_plain_name(XMLTextView name)
    {
        if (name.empty() || !r_.can_scan_bytes())
            return false;
        const std::uint8_t* b = r_.bytes();
        const std::size_t p = r_.position();
        if (r_.size() - p <= name.size())
            return false;
#if defined(__SSE2__)
        const auto* name_at = reinterpret_cast<const std::uint8_t*>(name.data());
        if (name.size() < 16 && r_.size() - p >= 16 && name_at >= b && name_at < b + p) {
            // The name stands earlier in the same bytes, so sixteen bytes
            // can be read from both.
            const __m128i here = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + p));
            const __m128i there = _mm_loadu_si128(reinterpret_cast<const __m128i*>(name.data()));
            const unsigned same = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(here, there)));
            const unsigned wanted = (1u << name.size()) - 1;
            if ((same & wanted) != wanted)
                return false;
        } else
#endif
            if (std::memcmp(b + p, name.data(), name.size()) != 0)
            return false;
        const std::uint8_t next = b[p + name.size()];
        if ((byte_kinds().kind[next] & ByteKinds::name) != 0 || next == '<')
            return false;
        r_.skip_bytes(name.size(), 0);
        return true;
    }

    // The idstring of the next name, through a small cache of recent names.
    [[gnu::always_inline]] idstring read_interned_name()
    {
#if defined(__SSE2__)
        // A name shorter than 16 bytes, found and looked up in one block
        // where sixteen bytes are left.
        const std::size_t p = r_.position();
        if (r_.can_scan_bytes() && r_.size() - p >= 16 && is_name_start(r_.bytes()[p])) {
            idstring id;
            if (const unsigned length = short_name_block(r_.bytes() + p, id)) {
                r_.skip_bytes(length, 0);
                return id;
            }
        }
#endif
        return read_any_interned_name();
    }

#if defined(__SSE2__)
    // The length of the name at b (whose first byte starts a name, with
    // sixteen bytes readable) where it is shorter than 16 bytes and no '<'
    // follows it, with its idstring in id, found and looked up in one
    // block; 0, with id untouched, otherwise.
    [[gnu::always_inline]] unsigned short_name_block(const std::uint8_t* b, idstring& id)
    {
        const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b));
        const unsigned others = ~static_cast<unsigned>(_mm_movemask_epi8(name_bytes(x))) & 0xFFFFu;
        if (others == 0)
            return 0;
        const unsigned length = static_cast<unsigned>(__builtin_ctz(others));
        if (b[length] == '<')
            return 0;
        id = intern_short(x, length);
        return length;
    }
#endif

    // read_interned_name for every other name: those of 16 bytes or more,
    // or too near the end of the bytes for a block, or not in place.
    [[gnu::noinline]] idstring read_any_interned_name()
    {
        if (r_.can_scan_bytes() && r_.position() < r_.size() && is_name_start(r_.bytes()[r_.position()])) {
            // The name seen in place, as read_name_into's fast path reads it.
            const std::uint8_t* b = r_.bytes();
            std::size_t p = r_.position();
            const std::size_t start = p;
            const ByteKinds& kinds = byte_kinds();
            while (p < r_.size() && (kinds.kind[b[p]] & ByteKinds::name) != 0)
                ++p;
            if (p < r_.size() && b[p] != '<') {
                r_.skip_bytes(p - start, 0);
                return intern_cached(std::string_view(reinterpret_cast<const char*>(b + start), p - start));
            }
        }
        std::string name;
        read_name_into(name);
        return intern_cached(name);
    }

    static bool same_text(const std::string& a, std::string_view b)
    {
        if (a.size() != b.size())
            return false;
        for (std::size_t i = 0; i < b.size(); ++i) {
            if (a[i] != b[i])
                return false;
        }
        return true;
    }

    // The idstring of a name, through a small cache of recent names.
    idstring intern_cached(std::string_view name)
    {
        const std::size_t n = name.size();
        const std::size_t set = (n * 31 + static_cast<std::uint8_t>(name[0]) * 7 +
                                 static_cast<std::uint8_t>(name[n - 1]) +
                                 (n > 2 ? static_cast<std::uint8_t>(name[n / 2]) * 13 : 0)) &
                                (XMLParseContext::name_cache_sets - 1);
        const std::string* texts = &ctx_.name_cache_texts[2 * set];
        if (same_text(texts[0], name))
            return ctx_.name_cache[2 * set].id;
        if (same_text(texts[1], name))
            return ctx_.name_cache[2 * set + 1].id;
        std::uint8_t head[16] = {};
        std::memcpy(head, name.data(), std::min<std::size_t>(name.size(), 16));
        const idstring id(name);
        // Text, id and head change together or not at all.
        std::string text(name);
        replace_older(set, text, id, head);
        return id;
    }

    // Puts a name into the first entry of a set, the name there moving to
    // the second (whose name leaves the cache).
    void replace_older(std::size_t set, std::string& text, idstring id, const std::uint8_t* head)
    {
        XMLParseContext::CachedName* entries = &ctx_.name_cache[2 * set];
        std::string* texts = &ctx_.name_cache_texts[2 * set];
        texts[1].swap(texts[0]);
        entries[1] = entries[0];
        texts[0].swap(text);
        entries[0].id = id;
        std::memcpy(entries[0].head, head, 16);
    }

#if defined(__SSE2__)
    // The bytes of x that are name characters (A-Z, a-z, 0-9, '_', ':'),
    // as 0xFF.
    [[gnu::always_inline]] static __m128i name_bytes(__m128i x)
    {
        // v - low, taken as an unsigned byte, is below the width of the
        // range exactly for the bytes within it; the signed compare sees it
        // moved down by 0x80.
        auto within = [](__m128i v, char low, char high) {
            return _mm_cmplt_epi8(_mm_add_epi8(v, _mm_set1_epi8(static_cast<char>(0x80 - low))),
                                  _mm_set1_epi8(static_cast<char>(high - low + 1 - 0x80)));
        };
        // With bit 5 set, exactly the letters of both cases fall in 'a'-'z';
        // ':' follows '9'.
        const __m128i folded = _mm_or_si128(x, _mm_set1_epi8(0x20));
        return _mm_or_si128(_mm_or_si128(within(folded, 'a', 'z'), within(x, '0', ':')),
                            _mm_cmpeq_epi8(x, _mm_set1_epi8('_')));
    }

    // The idstring of the name in the first length (< 16) bytes of x,
    // through the same cache as intern_cached: an entry whose head equals
    // the name followed by zeros holds exactly that name.
    [[gnu::always_inline]] idstring intern_short(__m128i x, unsigned length)
    {
        idstring id;
        intern_short_as(x, length, id, false);
        return id;
    }

    // intern_short, which also checks, where the name is not in the cache,
    // that the first length (1 to 15) bytes of x are a name (answering false,
    // with nothing done, when they are not) if check is set.
    [[gnu::always_inline]] bool intern_short_as(__m128i x, unsigned length, idstring& id, bool check)
    {
        // Sixteen bytes of which the first length are 0xFF, read from a
        // run of 0xFF bytes followed by zeros.
        alignas(16) static constexpr std::uint8_t keep_bytes[32] = {
            0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
        const __m128i keep = _mm_loadu_si128(reinterpret_cast<const __m128i*>(keep_bytes + 16 - length));
        const __m128i key = _mm_and_si128(x, keep);
        // The halves taken from the register, not through memory.
        const auto low = static_cast<std::uint64_t>(_mm_cvtsi128_si64(key));
        const auto high = static_cast<std::uint64_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(key, key)));
        const std::size_t set = static_cast<std::size_t>(((low + high) * 0x9E3779B97F4A7C15ull) >> 57);
        static_assert(XMLParseContext::name_cache_sets == 128);
        const XMLParseContext::CachedName* entries = &ctx_.name_cache[2 * set];
        auto holds_key = [key](const XMLParseContext::CachedName& entry) {
            const __m128i head = _mm_load_si128(reinterpret_cast<const __m128i*>(entry.head));
            return _mm_movemask_epi8(_mm_cmpeq_epi8(head, key)) == 0xFFFF;
        };
        if (holds_key(entries[0])) {
            id = entries[0].id;
        } else if (holds_key(entries[1])) {
            id = entries[1].id;
        } else {
            std::uint8_t bytes[16];
            _mm_storeu_si128(reinterpret_cast<__m128i*>(bytes), key);
            if (check) {
                // Name characters throughout, the first not a digit or ':'.
                const unsigned wanted = (1u << length) - 1;
                if ((static_cast<unsigned>(_mm_movemask_epi8(name_bytes(x))) & wanted) != wanted ||
                    !is_name_start(bytes[0]))
                    return false;
            }
            const std::string_view name(reinterpret_cast<const char*>(bytes), length);
            id = idstring(name);
            std::string text(name);
            replace_older(set, text, id, bytes);
        }
        return true;
    }

    // intern_short_as with the check: false, with nothing done, when the
    // first length (1 to 15) bytes of x are not a name.
    [[gnu::always_inline]] bool intern_short_if_name(__m128i x, unsigned length, idstring& id)
    {
        return intern_short_as(x, length, id, true);
    }
#endif
    // Appends code points up to terminator to out, decoding entities when
    // asked. The terminator is consumed when consume is set, else given
    // back. A code point 0 throws "Unexpected end of file".
    void read_raw(std::string& out, std::uint32_t terminator, bool consume, bool entities)
    {
        for (;;) {
            if (r_.can_scan_bytes()) {
                // Copy plain bytes in one go.
                const std::uint8_t* b = r_.bytes();
                std::size_t p = r_.position();
                const std::size_t start = p;
                const std::size_t n = r_.size();
                std::uint32_t lines = 0;
                const bool single = r_.encoding == XMLCharReader::single_byte;
                std::uint8_t seen = 0;
                p = scan_plain_bytes(b, p, n, terminator, lines, seen);
                while (p < n) {
                    const std::uint8_t c = b[p];
                    const std::uint8_t kind = byte_kinds().kind[c];
                    if ((kind & ByteKinds::stop) != 0 || c == terminator)
                        break;
                    seen |= kind;
                    lines += c == '\n';
                    ++p;
                }
                if ((seen & ByteKinds::at_sign) != 0)
                    may_hold_macro_ = true;
                out.append(reinterpret_cast<const char*>(b + start), p - start);
                r_.skip_bytes(p - start, lines);
                if (p < n && b[p] == terminator && (terminator != '<' || (p + 1 < n && b[p + 1] != '!'))) {
                    // The terminator as a plain byte ('<' not starting a
                    // comment): taken or left without the reader.
                    if (consume)
                        r_.skip_bytes(1, terminator == '\n' ? 1 : 0);
                    return;
                }
                if (p < n && b[p] == '&' && entities && read_plain_entity(out)) {
                    may_hold_macro_ = true;
                    continue;
                }
                if (single) {
                    while (p < n && b[p] >= 0x80) {
                        append_utf8(out, b[p]);
                        ++p;
                        r_.skip_bytes(1, 0);
                    }
                    if (p < n && b[p] < 0x80 && b[p] != '<' && b[p] != '&' && b[p] != '\r' && b[p] != 0 &&
                        b[p] != terminator)
                        continue;
                }
            }
            if (!r_.pushback.empty()) {
                // Text given back by macro expansion: plain code points are
                // taken straight from the pushback.
                std::vector<std::uint32_t>& back = r_.pushback;
                may_hold_macro_ = true;
                while (!back.empty()) {
                    const std::uint32_t c = back.back();
                    if (c == '<' || c == '&' || c == 0 || c == terminator)
                        break;
                    if (c < 0x80)
                        out.push_back(static_cast<char>(c));
                    else
                        append_utf8(out, c);
                    back.pop_back();
                }
                r_.update_scan();
            }
            const std::uint32_t c = r_.get();
            if (c == terminator) {
                if (!consume)
                    r_.unget(c);
                return;
            }
            if (c == 0)
                r_.error("Unexpected end of file");
            may_hold_macro_ = true;
            if (c == '&' && entities) {
                read_entity(out);
                continue;
            }
            append_utf8(out, c);
        }
    }

    // An entity whose name is plain bytes up to ';', read in place from
    // the '&'; false (nothing read) when the slow path must take it.
    bool read_plain_entity(std::string& out)
    {
        const std::uint8_t* b = r_.bytes();
        const std::size_t start = r_.position() + 1;
        std::size_t p = start;
        const std::size_t n = r_.size();
        while (p < n && b[p] != ';') {
            if (b[p] >= 0x80 || b[p] == '<' || b[p] == '\r' || b[p] == '\n' || b[p] == 0)
                return false;
            ++p;
        }
        if (p >= n)
            return false;
        r_.skip_bytes(p + 1 - r_.position(), 0);
        add_entity(out, std::string_view(reinterpret_cast<const char*>(b + start), p - start));
        return true;
    }

    void read_entity(std::string& out)
    {
        std::string entity;
        for (;;) {
            const std::uint32_t c = r_.get();
            if (c == ';')
                break;
            if (c == 0)
                r_.error("Unexpected end of file");
            append_utf8(entity, c);
        }
        add_entity(out, entity);
    }

    // The text of a known entity, or null.
    const std::string* find_entity(std::string_view entity)
    {
        // Entity names are a few bytes: compared in place, without a call.
        if (ctx_.last_entity_text != nullptr && same_text(ctx_.last_entity, entity))
            return ctx_.last_entity_text;
        // Looked up without interning: unknown names do not grow the table.
        const std::int32_t id = script::IdStringTable::instance().find(entity);
        if (id >= 0) {
            const auto it = ctx_.entities->find(idstring::from_index(static_cast<std::uint32_t>(id)));
            if (it != ctx_.entities->end()) {
                ctx_.last_entity.assign(entity);
                ctx_.last_entity_text = &it->second;
                ctx_.last_entity_has_at = it->second.find('@') != std::string::npos;
                return &it->second;
            }
        }
        return nullptr;
    }

    void add_entity(std::string& out, std::string_view entity)
    {
        if (const std::string* text = find_entity(entity)) {
            out += *text;
            return;
        }
        *ctx_.unknown_entity = true;
        out += '&';
        out += entity;
        out += ';';
    }

    // Reads up to terminator with entities and macro expansion: when
    // expansion changes the text, the result is given back and read again.
    void read_expanded(std::string& out, std::uint32_t terminator, bool consume)
    {
        const std::size_t start = out.size();
        // Bytes given back to be read again, over all rounds of one value.
        std::size_t reread = 0;
        for (int round = 0;; ++round) {
            may_hold_macro_ = false;
            read_raw(out, terminator, consume, true);
            if (!may_hold_macro_ || out.find('@', start) == std::string::npos)
                return;
            const std::string segment = out.substr(start);
            std::string expanded = expand_macros(*ctx_.macro_scope, segment, ctx_);
            if (expanded == segment)
                return;
            reread += expanded.size();
            // Every byte given back is read, searched and compared again.
            charge_expansion(ctx_, expanded.size());
            if (round >= max_expansion_rounds || reread > 8 * XMLDocument::max_macro_text)
                r_.error("Macro expansion does not end");
            out.resize(start);
            if (consume)
                r_.unget(terminator);
            r_.unget_text(expanded);
        }
    }

    // After a text segment stopped at '<': whether a CDATA section starts
    // there (consumed), else everything is given back.
    bool cdata_follows()
    {
        if (peek_byte() == '<') {
            const int next = peek_byte(1);
            if (next >= 0 && next != '!')
                return false;
        }
        const std::uint32_t lt = r_.get();
        static const char marker[] = "![CDATA[";
        std::uint32_t seen[8];
        int count = 0;
        for (; count < 8; ++count) {
            seen[count] = r_.get();
            if (seen[count] != static_cast<std::uint8_t>(marker[count]))
                break;
        }
        if (count == 8)
            return true;
        for (int i = count; i >= 0; --i)
            r_.unget(seen[i]);
        r_.unget(lt);
        return false;
    }

    void read_cdata(std::string& out)
    {
        int brackets = 0;
        for (;;) {
            const std::uint32_t c = r_.get();
            if (c == 0)
                r_.error("Unexpected end of file");
            if (c == '>' && brackets >= 2) {
                out.resize(out.size() - 2);
                return;
            }
            brackets = c == ']' ? brackets + 1 : 0;
            append_utf8(out, c);
        }
    }

    // Plain white space and comments up to a '<' that starts neither a
    // comment nor a CDATA section, skipped in place: text that would be read
    // as blank and dropped. False, with nothing read, for any other text
    // (and for comments that hold anything but plain bytes).
    bool skip_blank_run()
    {
        if (!r_.can_scan_bytes())
            return false;
        const std::uint8_t* b = r_.bytes();
        const std::size_t start = r_.position();
        const std::size_t n = r_.size();
        std::size_t p = start;
        std::uint32_t lines = 0;
        for (;;) {
#if defined(__SSE2__)
            // Sixteen bytes at a time while whole blocks are left.
            while (n - p >= 16) {
                const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + p));
                const __m128i feeds = _mm_cmpeq_epi8(x, _mm_set1_epi8('\n'));
                const __m128i blanks = _mm_or_si128(
                    feeds, _mm_or_si128(_mm_cmpeq_epi8(x, _mm_set1_epi8(' ')), _mm_cmpeq_epi8(x, _mm_set1_epi8('\t'))));
                const unsigned others = ~static_cast<unsigned>(_mm_movemask_epi8(blanks)) & 0xFFFFu;
                const unsigned passed = others != 0 ? (1u << __builtin_ctz(others)) - 1 : 0xFFFFu;
                for (unsigned f = static_cast<unsigned>(_mm_movemask_epi8(feeds)) & passed; f != 0; f &= f - 1)
                    ++lines;
                if (others != 0) {
                    p += static_cast<std::size_t>(__builtin_ctz(others));
                    break;
                }
                p += 16;
            }
#endif
            while (p < n && is_space(b[p])) {
                lines += b[p] == '\n';
                ++p;
            }
            if (p + 1 >= n || b[p] != '<')
                return false;
            if (b[p + 1] != '!')
                break;
            if (p + 3 >= n || b[p + 2] != '-' || b[p + 3] != '-')
                return false;
            // A comment: it ends at the first "-->" after its "<!--", as the
            // reader ends it.
            std::size_t q = p + 4;
            for (;; ++q) {
#if defined(__SSE2__)
                // Sixteen bytes at a time past those the loop below passes
                // over without a look (all but '-', 0, line ends and bytes
                // from 0x80 up).
                while (n - q >= 18) {
                    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + q));
                    const __m128i stops =
                        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(x, _mm_set1_epi8('-')), _mm_cmpeq_epi8(x, _mm_setzero_si128())),
                                     _mm_or_si128(_mm_cmpeq_epi8(x, _mm_set1_epi8('\n')), _mm_cmpeq_epi8(x, _mm_set1_epi8('\r'))));
                    const unsigned stop_mask =
                        static_cast<unsigned>(_mm_movemask_epi8(stops)) | static_cast<unsigned>(_mm_movemask_epi8(x));
                    if (stop_mask != 0) {
                        q += static_cast<std::size_t>(__builtin_ctz(stop_mask));
                        break;
                    }
                    q += 16;
                }
#endif
                if (q + 2 >= n)
                    return false;
                const std::uint8_t c = b[q];
                if (c == '-' && b[q + 1] == '-' && b[q + 2] == '>')
                    break;
                if (c == 0 || c >= 0x80)
                    return false;
                // CR LF is one line feed and a lone CR one too.
                if (c == '\n' || (c == '\r' && b[q + 1] != '\n'))
                    ++lines;
            }
            p = q + 3;
        }
        r_.skip_bytes(p - start, lines);
        return true;
    }

    // Text content up to the next markup, CDATA sections included.
    void read_text_run(std::string& out)
    {
        if (read_plain_text_run(out))
            return;
        read_expanded(out, '<', false);
        while (cdata_follows()) {
            read_cdata(out);
            read_expanded(out, '<', false);
        }
    }

    // The text of the known entity whose reference, named in plain bytes,
    // starts at the '&' at p (of the n bytes at b), as read_plain_entity
    // reads it, with p moved past its ';'; null, with p as it was, for an
    // unknown entity, one not named in plain bytes or one whose text holds
    // an '@' (a macro call once read).
    const std::string* plain_entity_at(const std::uint8_t* b, std::size_t n, std::size_t& p)
    {
        std::size_t q = p + 1;
        while (q < n && b[q] != ';' && b[q] < 0x80 && b[q] != '<' && b[q] != '\r' && b[q] != '\n' && b[q] != 0)
            ++q;
        if (q >= n || b[q] != ';')
            return nullptr;
        const std::string* text = find_entity(std::string_view(reinterpret_cast<const char*>(b + p + 1), q - p - 1));
        if (text == nullptr || ctx_.last_entity_has_at)
            return nullptr;
        p = q + 1;
        return text;
    }

    // Text of plain bytes (none of those the text scan stops at, no '@')
    // and known entities whose texts hold no '@', up to a '<' that starts
    // neither a comment nor a CDATA section, read in place and appended to
    // out: what read_text_run would read, without the reader. False, with
    // nothing read and out as it was, for any other text.
    bool read_plain_text_run(std::string& out)
    {
        if (!r_.can_scan_bytes())
            return false;
        const std::uint8_t* b = r_.bytes();
        const std::size_t n = r_.size();
        const std::size_t kept = out.size();
        std::size_t p = r_.position();
        std::uint32_t lines = 0;
        for (;;) {
            const std::size_t start = p;
            std::uint8_t seen = 0;
            p = scan_plain_bytes(b, p, n, '<', lines, seen);
            while (p < n) {
                const std::uint8_t kind = byte_kinds().kind[b[p]];
                if ((kind & ByteKinds::stop) != 0)
                    break;
                seen |= kind;
                lines += b[p] == '\n';
                ++p;
            }
            if ((seen & ByteKinds::at_sign) != 0 || p + 1 >= n)
                break;
            out.append(reinterpret_cast<const char*>(b + start), p - start);
            if (b[p] == '<') {
                if (b[p + 1] == '!')
                    break;
                r_.skip_bytes(p - r_.position(), lines);
                return true;
            }
            if (b[p] != '&')
                break;
            const std::string* text = plain_entity_at(b, n, p);
            if (text == nullptr)
                break;
            out += *text;
        }
        out.resize(kept);
        return false;
    }

    // What take_plain_text_in found.
    enum class PlainText
    {
        other, // nothing read: the text is for read_text_run
        blank, // white space only, skipped: nothing kept
        kept   // text kept in the arena
    };

    // The text read_plain_text_run reads (plain bytes and known entities up
    // to a '<' that starts neither a comment nor a CDATA section), when it
    // is short and not near the end of the bytes, written straight into the
    // arena's characters with its NUL, as one pass over the bytes: kept
    // (text set to it) when it holds more than white space, else blank
    // (nothing kept). other, with nothing read or kept, for any other text.
    [[gnu::always_inline]] PlainText take_plain_text_in(XMLArena& arena, XMLTextView& text)
    {
#if defined(__SSE2__)
        // Longer texts are left to read_text_run; every byte read below lies
        // within longest + 16 bytes of the start.
        constexpr std::size_t longest = 512;
        constexpr std::size_t room = longest + 64;
        if (!r_.can_scan_bytes())
            return PlainText::other;
        const std::uint8_t* b = r_.bytes();
        const std::size_t n = r_.size();
        const std::size_t start = r_.position();
        if (n - start < longest + 32)
            return PlainText::other;
        char* const chars = arena.chars_room(room);
        std::size_t used = 0;
        std::size_t p = start;
        std::uint32_t lines = 0;
        // Bytes other than blanks (' ', tab, line feed, form feed) passed.
        unsigned non_blank = 0;
        for (;;) {
            if (p - start >= longest || used + 16 > room)
                return PlainText::other;
            const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + p));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(chars + used), x);
            // '<', '&', CR, NUL and '@', and (the top bit) bytes from 0x80 up.
            const __m128i stops =
                _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(x, _mm_set1_epi8('<')), _mm_cmpeq_epi8(x, _mm_set1_epi8('&'))),
                             _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(x, _mm_set1_epi8('\r')), _mm_cmpeq_epi8(x, _mm_setzero_si128())),
                                          _mm_cmpeq_epi8(x, _mm_set1_epi8('@'))));
            const unsigned stop_mask =
                static_cast<unsigned>(_mm_movemask_epi8(stops)) | static_cast<unsigned>(_mm_movemask_epi8(x));
            const unsigned passed = stop_mask != 0 ? (1u << __builtin_ctz(stop_mask)) - 1 : 0xFFFFu;
            const __m128i feeds = _mm_cmpeq_epi8(x, _mm_set1_epi8('\n'));
            if (non_blank == 0) {
                const __m128i blanks = _mm_or_si128(
                    _mm_or_si128(feeds, _mm_cmpeq_epi8(x, _mm_set1_epi8(' '))),
                    _mm_or_si128(_mm_cmpeq_epi8(x, _mm_set1_epi8('\t')), _mm_cmpeq_epi8(x, _mm_set1_epi8('\f'))));
                non_blank = ~static_cast<unsigned>(_mm_movemask_epi8(blanks)) & passed;
            }
            for (unsigned f = static_cast<unsigned>(_mm_movemask_epi8(feeds)) & passed; f != 0; f &= f - 1)
                ++lines;
            if (stop_mask == 0) {
                p += 16;
                used += 16;
                continue;
            }
            const unsigned k = static_cast<unsigned>(__builtin_ctz(stop_mask));
            p += k;
            used += k;
            if (b[p] == '<') {
                if (b[p + 1] == '!')
                    return PlainText::other;
                break;
            }
            if (b[p] != '&')
                return PlainText::other;
            const std::string* entity = plain_entity_at(b, n, p);
            if (entity == nullptr || used + entity->size() + 16 > room)
                return PlainText::other;
            for (const char c : *entity)
                chars[used++] = c;
            non_blank |= holds_non_space(*entity);
        }
        r_.skip_bytes(p - start, lines);
        if (non_blank == 0)
            return PlainText::blank;
        chars[used] = '\0';
        arena.keep_chars(used + 1);
        text = XMLTextView(chars, used);
        return PlainText::kept;
#else
        (void)arena;
        (void)text;
        return PlainText::other;
#endif
    }

    // A short double-quoted value of plain bytes (none of those the text
    // scan stops at, no '@') up to its closing quote, which is consumed:
    // what read_expanded would read, without its set-up. False, with
    // nothing read, for any other value.
    bool take_short_plain_value(std::string& value)
    {
        const std::size_t start = r_.position();
        std::size_t length = 0;
        if (!find_short_plain_value(length))
            return false;
        value.append(reinterpret_cast<const char*>(r_.bytes() + start), length);
        return true;
    }

    // Finds the short plain value of take_short_plain_value: on success
    // moves past it and its closing quote and sets length (the value's
    // bytes stand where the read position was).
    [[gnu::always_inline]] bool find_short_plain_value(std::size_t& length)
    {
        constexpr std::size_t longest = 48;
        if (!r_.can_scan_bytes())
            return false;
        const std::uint8_t* b = r_.bytes();
        const std::size_t start = r_.position();
        const std::size_t end = std::min(r_.size(), start + longest);
        const ByteKinds& kinds = byte_kinds();
        std::uint32_t lines = 0;
        std::size_t p = start;
#if defined(__SSE2__)
        // Sixteen bytes at a time while whole blocks are left: the first
        // quote, stop byte or '@' decides.
        const __m128i quote = _mm_set1_epi8('"');
        const __m128i less_than = _mm_set1_epi8('<');
        const __m128i ampersand = _mm_set1_epi8('&');
        const __m128i carriage_return = _mm_set1_epi8('\r');
        const __m128i at_sign = _mm_set1_epi8('@');
        const __m128i line_feed = _mm_set1_epi8('\n');
        while (p < end && r_.size() - p >= 16) {
            const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + p));
            const __m128i hits = _mm_or_si128(
                _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(x, quote), _mm_cmpeq_epi8(x, less_than)),
                             _mm_or_si128(_mm_cmpeq_epi8(x, ampersand), _mm_cmpeq_epi8(x, carriage_return))),
                _mm_or_si128(_mm_cmpeq_epi8(x, _mm_setzero_si128()), _mm_cmpeq_epi8(x, at_sign)));
            // Bytes from 0x80 up have their top bit set.
            const unsigned hit_mask =
                static_cast<unsigned>(_mm_movemask_epi8(hits)) | static_cast<unsigned>(_mm_movemask_epi8(x));
            const unsigned passed = hit_mask != 0 ? (1u << __builtin_ctz(hit_mask)) - 1 : 0xFFFFu;
            for (unsigned feeds = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(x, line_feed))) & passed;
                 feeds != 0; feeds &= feeds - 1)
                ++lines;
            if (hit_mask == 0) {
                p += 16;
                continue;
            }
            const std::size_t at = p + static_cast<std::size_t>(__builtin_ctz(hit_mask));
            if (at >= end || b[at] != '"')
                return false;
            length = at - start;
            r_.skip_bytes(at + 1 - start, lines);
            return true;
        }
#endif
        for (; p < end; ++p) {
            const std::uint8_t c = b[p];
            if (c == '"') {
                length = p - start;
                r_.skip_bytes(p + 1 - start, lines);
                return true;
            }
            if ((kinds.kind[c] & (ByteKinds::stop | ByteKinds::at_sign)) != 0)
                return false;
            lines += c == '\n';
        }
        return false;
    }

    // take_short_plain_value, with the characters copied into the arena
    // (followed by a 0) straight from the bytes read.
    bool take_short_plain_value_in(XMLTextView& value, XMLArena& arena)
    {
        const std::size_t start = r_.position();
        std::size_t length = 0;
        if (!find_short_plain_value(length))
            return false;
        const std::uint8_t* from = r_.bytes() + start;
#if defined(__SSE2__)
        // Whole blocks of sixteen bytes over the text and its NUL's place,
        // where the bytes read hold them: stored into room the arena keeps
        // free behind the text, without a call.
        const std::size_t room = (length + 16) & ~std::size_t{15};
        if (r_.size() - start >= room) {
            char* chars = arena.allocate_chars_with_room(length + 1, room);
            for (std::size_t i = 0; i < room; i += 16)
                _mm_storeu_si128(reinterpret_cast<__m128i*>(chars + i),
                                 _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + i)));
            chars[length] = '\0';
            value = XMLTextView(chars, length);
            return true;
        }
#endif
        char* chars = arena.allocate_chars(length + 1);
        std::memcpy(chars, from, length);
        chars[length] = '\0';
        value = XMLTextView(chars, length);
        return true;
    }

    // Takes the commonest attributes in one pass over the bytes in place,
    // each as take_plain_attribute_start and take_short_plain_value_in would
    // read it: one blank, a name shorter than 16 bytes, '=', '"', a value of
    // plain bytes without '@', a tab or a line feed, and its closing quote.
    // take(key, value) gets each, its value copied into the arena, and
    // answers whether it took it. Stops, with nothing of it read, at the
    // first attribute of another form or one not taken (and near the end of
    // the bytes). Where the attributes end at the tag's end,
    // ">" or "/>", that is taken too and '>' or '/' answered; else 0.
    //
    // The bytes are classified 64 at a time into one mask, the bytes that
    // end a plain value ('"' among them); each attribute is then found from
    // the mask alone, so finding one does not wait on reading the bytes of
    // the one before. A name is what stands between the blank and the '='
    // before the opening quote: one found in the cache of names is a name
    // (only names go there), any other is checked byte by byte.
    //
    // With first_at set, the read position stands at a start tag's '<' and
    // first_at (below 17) past it stands what follows its name (see
    // find_plain_tag_name): the name is taken, and the first window read
    // from the '<', so that finding the attributes does not wait on finding
    // where the name ends.
    template <class Take>
    [[gnu::always_inline]] int take_plain_attributes(XMLArena& arena, Take&& take, unsigned first_at = 0)
    {
#if defined(__SSE2__)
        if (!r_.can_scan_bytes())
            return 0;
        const std::uint8_t* b = r_.bytes();
        const std::size_t n = r_.size();
        const std::size_t start = r_.position();
        std::size_t p = start;
        int tag_end = 0;
        // Every byte read below lies within the 96 from p.
        while (n - p >= 96 && (first_at != 0 || b[p] == ' ')) {
            const std::uint8_t* w = b + p;
            // The values of one window take fewer than 64 characters with
            // their NULs; the blocks stored over them reach at most 32 bytes
            // past the start of the last one, so within 96 bytes of room.
            char* const chars = arena.chars_room(96);
            std::size_t chars_used = 0;
            std::uint64_t value_end_mask = 0;
            for (unsigned i = 0; i < 64; i += 16) {
                const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(w + i));
                value_end_mask |=
                    std::uint64_t{static_cast<std::uint32_t>(_mm_movemask_epi8(value_end_bytes(x)))} << i;
            }
            // Offset in the window of the blank before the next attribute.
            unsigned at = first_at;
            first_at = 0;
            bool other_form = false;
            for (;;) {
                // at is at most 64 here: the bytes looked at lie within the 96.
                if (w[at] != ' ') {
                    // The tag's end straight after a value.
                    if (w[at] == '>') {
                        tag_end = '>';
                        ++at;
                    } else if (w[at] == '/' && w[at + 1] == '>') {
                        tag_end = '/';
                        at += 2;
                    }
                    other_form = true;
                    break;
                }
                if (at + 4 >= 64)
                    break;
                // The opening quote: the first byte after the blank that
                // ends a plain value (a name holds none of them).
                const std::uint64_t after_blank = value_end_mask >> (at + 1);
                if (after_blank == 0)
                    break;
                const unsigned value_start = at + 2 + static_cast<unsigned>(__builtin_ctzll(after_blank));
                const unsigned length = value_start - at - 3;
                // '=' and '"' read as one little-endian pair.
                std::uint16_t before_value;
                std::memcpy(&before_value, w + value_start - 2, 2);
                if (before_value != ('=' | '"' << 8) || length - 1 >= 15) {
                    other_form = true;
                    break;
                }
                if (value_start >= 64)
                    break;
                const std::uint64_t after_value = value_end_mask >> value_start;
                if (after_value == 0)
                    break;
                const unsigned value_end = value_start + static_cast<unsigned>(__builtin_ctzll(after_value));
                if (w[value_end] != '"') {
                    other_form = true;
                    break;
                }
                const __m128i name = _mm_loadu_si128(reinterpret_cast<const __m128i*>(w + at + 1));
                idstring key;
                if (!intern_short_if_name(name, length, key)) {
                    other_form = true;
                    break;
                }
                // Whole blocks over the value and its NUL's place (two at
                // least), into the window's room.
                const std::uint8_t* value = w + value_start;
                const std::size_t value_length = value_end - value_start;
                const std::size_t room = (value_length + 16) & ~std::size_t{15};
                char* const text = chars + chars_used;
                chars_used += value_length + 1;
                _mm_storeu_si128(reinterpret_cast<__m128i*>(text),
                                 _mm_loadu_si128(reinterpret_cast<const __m128i*>(value)));
                _mm_storeu_si128(reinterpret_cast<__m128i*>(text + 16),
                                 _mm_loadu_si128(reinterpret_cast<const __m128i*>(value + 16)));
                for (std::size_t i = 32; i < room; i += 16)
                    _mm_storeu_si128(reinterpret_cast<__m128i*>(text + i),
                                     _mm_loadu_si128(reinterpret_cast<const __m128i*>(value + i)));
                text[value_length] = '\0';
                if (!take(key, XMLTextView(text, value_length))) [[unlikely]] {
                    // Left for the other paths, from its blank.
                    other_form = true;
                    break;
                }
                at = value_end + 1;
            }
            arena.keep_chars(chars_used);
            p += at;
            // An attribute that runs past the window is looked at again
            // from its start, unless it already stood at the window's start.
            if (other_form || at == 0)
                break;
        }
        // The name at least, where no window was read.
        p = std::max(p, start + first_at);
        r_.skip_bytes(p - start, 0);
        return tag_end;
#else
        (void)arena;
        (void)take;
        (void)first_at;
        return 0;
#endif
    }

#if defined(__SSE2__)
    // The bytes of x that end a plain value, as 0xFF: '"', and those the
    // text scan stops at, '@' and control characters (a value with a tab
    // is left to the other paths, which read it the same).
    [[gnu::always_inline]] static __m128i value_end_bytes(__m128i x)
    {
        // A signed compare: bytes from 0x80 up fall below 0x0E with the
        // control characters. Exactly '"' (0x22) and '&' (0x26) read as
        // '&' with bit 2 set.
        return _mm_or_si128(
            _mm_or_si128(_mm_cmpeq_epi8(_mm_or_si128(x, _mm_set1_epi8(0x04)), _mm_set1_epi8('&')),
                         _mm_cmplt_epi8(x, _mm_set1_epi8(0x0E))),
            _mm_or_si128(_mm_cmpeq_epi8(x, _mm_set1_epi8('<')), _mm_cmpeq_epi8(x, _mm_set1_epi8('@'))));
    }
#endif

    // The start of the commonest attribute, all plain bytes in place: one
    // blank, a name shorter than 16 bytes, '=' and '"'. Taken, with the key
    // set, when it stands next; false, with nothing read, otherwise.
    bool take_plain_attribute_start(idstring& key)
    {
#if defined(__SSE2__)
        if (!r_.can_scan_bytes())
            return false;
        const std::uint8_t* b = r_.bytes();
        const std::size_t p = r_.position();
        if (r_.size() - p < 20 || b[p] != ' ' || !is_name_start(b[p + 1]))
            return false;
        const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + p + 1));
        const unsigned others = ~static_cast<unsigned>(_mm_movemask_epi8(name_bytes(x))) & 0xFFFFu;
        if (others == 0)
            return false;
        const unsigned length = static_cast<unsigned>(__builtin_ctz(others));
        if (b[p + 1 + length] != '=' || b[p + 2 + length] != '"')
            return false;
        r_.skip_bytes(length + 3, 0);
        key = intern_short(x, length);
        return true;
#else
        (void)key;
        return false;
#endif
    }

    // Appends the attribute value to value (empty on entry).
    void read_attribute_value(std::string& value)
    {
        if (take_byte('"')) {
            if (!take_short_plain_value(value))
                read_expanded(value, '"', true);
            return;
        }
        const std::uint32_t c = r_.get();
        if (c == '"') {
            read_expanded(value, '"', true);
        } else if (c == '\'') {
            read_raw(value, '\'', true, false);
        } else {
            r_.unget(c);
            for (;;) {
                const std::uint32_t d = r_.get();
                if (d == ' ' || d == '\n' || d == '\t' || d == '\r' || d == '>' || d == '/') {
                    r_.unget(d);
                    break;
                }
                if (d == 0)
                    r_.error("Unexpected end of file");
                append_utf8(value, d);
            }
        }
    }

    // The content of an `xdefine` element: everything up to "</xdefine>",
    // other markup included.
    std::string read_macro_body()
    {
        static const char closing[] = "/xdefine>";
        std::string body;
        for (;;) {
            // Each '<' of a body costs a round of this loop, many times the
            // work of a plain character.
            charge_expansion(ctx_, markup_cost);
            read_expanded(body, '<', false);
            r_.get(); // the '<'
            std::uint32_t seen[9];
            int count = 0;
            for (; count < 9; ++count) {
                seen[count] = r_.get();
                if (seen[count] != static_cast<std::uint8_t>(closing[count]))
                    break;
            }
            if (count == 9)
                return body;
            for (int i = count; i >= 0; --i)
                r_.unget(seen[i]);
            body += '<';
        }
    }

    void define(XMLNode& node, const std::string& name_text, const std::string& body, bool evaluate)
    {
        XMLMacro macro;
        define_macro(macro, name_text, body, ctx_);
        macro.evaluate = evaluate;
        if (ctx_.macro_scope->body_bytes() + macro.body.size() > XMLDocument::max_macro_bytes)
            r_.error("Macro definitions too large");
        ctx_.macro_scope->add(macro);
        node.set_node_type(XMLNode::macro_definition);
        node.set_macro(macro);
    }

    XMLCharReader& reader() { return r_; }

private:
    XMLParseContext& ctx_;
    XMLCharReader& r_;
    // Set by read_raw when what it added may hold an '@' (exact for plain
    // bytes, cautious for everything else).
    bool may_hold_macro_ = false;
};
} // namespace

} // namespace tvx
