// The XML parser: the character reader (the document's bytes decoded, with
// the text pushed back by macro expansion), the element parser that builds
// the nodes, and the document's prolog. The reader of names, text and
// attribute values that the element parser calls is in xml_parser_reader.h.
#include "utility/xml_parser.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <stdexcept>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "script/strings/utf8.h"
#include "utility/archive.h"
#include "utility/data_store.h"
#include "utility/error_with_c_stack.h"
#include "utility/xml_document.h"

namespace tvx
{

using script::idstring;

// ---- Character reader -----------------------------------------------------

ArchiveBytes::ArchiveBytes(Archive& archive)
{
    const std::int64_t remaining = archive.size() - archive.position();
    if (remaining <= 0)
        return;
    const std::uint64_t offset = static_cast<std::uint64_t>(archive.start() + archive.position());
    const std::uint8_t* memory = nullptr;
    std::uint64_t memory_size = 0;
    if (const auto* c = dynamic_cast<const ConstMemoryDataStore*>(archive.store())) {
        memory = c->data();
        memory_size = c->size();
    } else if (const auto* m = dynamic_cast<const MemoryDataStore*>(archive.store())) {
        memory = m->data();
        memory_size = m->size();
    }
    if (memory != nullptr && offset + static_cast<std::uint64_t>(remaining) <= memory_size) {
        data = memory + offset;
        size = static_cast<std::size_t>(remaining);
        archive.set_position(0, 2);
        return;
    }
    owned_.reset(new std::uint8_t[static_cast<std::size_t>(remaining)]);
    std::size_t done = 0;
    while (done < static_cast<std::size_t>(remaining)) {
        const std::size_t chunk = std::min<std::size_t>(static_cast<std::size_t>(remaining) - done, 1u << 30);
        archive.checked_read(owned_.get() + done, static_cast<std::uint32_t>(chunk));
        done += chunk;
    }
    data = owned_.get();
    size = done;
}

void XMLCharReader::attach(Archive& source)
{
    archive = &source;
    bytes_ = std::make_unique<ArchiveBytes>(source);
    data_ = bytes_->data;
    size_ = bytes_->size;
    pos_ = 0;
}

const std::string& XMLCharReader::name() const
{
    static const std::string none;
    return archive ? archive->name() : none;
}

void XMLCharReader::read_past_end() const
{
    Archive::throw_read_past_end(name());
}

void XMLCharReader::error(const std::string& message) const
{
    throw ErrorWithCStack(name() + " (" + std::to_string(static_cast<int>(line)) + "): " + message);
}

void XMLCharReader::detect_encoding()
{
    if (size_ - pos_ < 4)
        throw ErrorWithCStack("Archive " + name() + " empty");
    const std::uint8_t* b = data_ + pos_;
    const std::uint8_t b0 = b[0], b1 = b[1], b2 = b[2], b3 = b[3];
    if (b0 == 0xEF && b1 == 0xBB && b2 == 0xBF)
        encoding = utf8;
    else if (b0 == 0xEF && b1 == 0xBB)
        encoding = single_byte;
    else if (b0 == 0xFE && b1 == 0xFF)
        encoding = utf16_be;
    else if (b0 == 0xFF && b1 == 0xFE && b2 == 0 && b3 == 0)
        encoding = ucs4_le;
    else if (b0 == 0xFF && b1 == 0xFE)
        encoding = utf16_le;
    else if (b0 == 0 && b1 == 0 && b2 == 0xFE && b3 == 0xFF)
        encoding = ucs4_be;
    else if (b0 == 0 && b1 == 0 && b2 == 0 && b3 != 0)
        encoding = ucs4_be;
    else if (b0 == 0 && b1 == 0 && b2 == 0 && b3 == 0)
        throw ErrorWithCStack("Error in archive " + name());
    else if (b0 == 0 && b1 == 0 && b2 != 0 && b3 == 0)
        encoding = utf16_le;
    else if (b0 == 0 && b1 == 0)
        encoding = single_byte;
    else if (b0 == 0 && b2 == 0)
        encoding = utf16_be;
    else if (b1 == 0 && b2 == 0 && b3 == 0)
        encoding = ucs4_le;
    else if (b1 == 0 && b3 == 0 && b2 != 0)
        encoding = utf16_le;
    else if (b0 == 0x4C && b1 == 0x6F && b2 == 0xA7 && b3 == 0x94)
        throw ErrorWithCStack("Error in archive " + name() + " EBCDIC not supported");
    else
        encoding = single_byte;
    update_scan();
}

std::uint32_t XMLCharReader::decode_char()
{
    switch (encoding) {
    case utf8: {
        const std::uint32_t b = next_byte();
        if (b < 0x80)
            return b;
        if ((b & 0xE0) == 0xC0)
            return ((b & 0x1F) << 6) | (next_byte() & 0x3Fu);
        if ((b & 0xF0) == 0xE0) {
            std::uint32_t c = (b & 0x0F) << 12;
            c |= (next_byte() & 0x3Fu) << 6;
            return c | (next_byte() & 0x3Fu);
        }
        if ((b & 0xF8) == 0xF0) {
            std::uint32_t c = (b & 0x07) << 18;
            c |= (next_byte() & 0x3Fu) << 12;
            c |= (next_byte() & 0x3Fu) << 6;
            return c | (next_byte() & 0x3Fu);
        }
        return 0;
    }
    case utf16_le:
    case utf16_be: {
        auto unit = [this] {
            const std::uint32_t a = next_byte();
            const std::uint32_t b = next_byte();
            return encoding == utf16_le ? a | (b << 8) : (a << 8) | b;
        };
        const std::uint32_t u = unit();
        if (u >= 0xD800 && u <= 0xDBFF)
            return 0x10000 + (((u & 0x3FF) << 10) | (unit() & 0x3FF));
        return u;
    }
    case ucs4_le:
    case ucs4_be: {
        std::uint32_t v[4];
        for (std::uint32_t& x : v)
            x = next_byte();
        if (encoding == ucs4_le)
            return v[0] | (v[1] << 8) | (v[2] << 16) | (v[3] << 24);
        return (v[0] << 24) | (v[1] << 16) | (v[2] << 8) | v[3];
    }
    default:
        return next_byte();
    }
}

std::uint32_t XMLCharReader::decode()
{
    std::uint32_t c = decode_char();
    if (encoding >= ucs4_le)
        return c;
    if (c == '\r') {
        // CR LF reads as one line feed, a lone CR as a line feed.
        const std::size_t saved = pos_;
        if (pos_ < size_ && decode_char() != '\n')
            pos_ = saved;
        c = '\n';
    }
    if (c == '\n')
        ++line;
    return c;
}

std::uint32_t XMLCharReader::after_less_than()
{
    for (;;) {
        const std::uint32_t c1 = raw_get();
        if (c1 != '!') {
            unget(c1);
            return '<';
        }
        const std::uint32_t c2 = raw_get();
        if (c2 != '-') {
            unget(c2);
            unget(c1);
            return '<';
        }
        const std::uint32_t c3 = raw_get();
        if (c3 != '-') {
            unget(c3);
            unget(c2);
            unget(c1);
            return '<';
        }
        // A comment: skipped up to a '>' after two or more dashes.
        if (!skip_plain_comment()) {
            int dashes = 0;
            for (;;) {
                const std::uint32_t c = raw_get();
                if (c == 0)
                    error("XML parser: expected -->");
                if (c == '-') {
                    ++dashes;
                } else if (c == '>' && dashes >= 2) {
                    break;
                } else {
                    dashes = 0;
                }
            }
        }
        const std::uint32_t next = raw_get();
        if (next != '<')
            return next;
    }
}

bool XMLCharReader::skip_plain_comment()
{
    if (!pushback.empty() || encoding > single_byte)
        return false;
    // The first "-->" ends the comment. Up to there every byte must read as
    // itself: bytes from 0x80 up (characters of several bytes or invalid
    // ones) and 0 are left to the code-point loop, which sees them the same
    // way in every encoding.
    const std::uint8_t* b = data_;
    std::uint32_t lines = 0;
    for (std::size_t p = pos_; p + 2 < size_; ++p) {
        const std::uint8_t c = b[p];
        if (c == '-' && b[p + 1] == '-' && b[p + 2] == '>') {
            pos_ = p + 3;
            line += lines;
            return true;
        }
        if (c == 0 || c >= 0x80)
            return false;
        // CR LF is one line feed and a lone CR one too.
        if (c == '\n' || (c == '\r' && b[p + 1] != '\n'))
            ++lines;
    }
    return false;
}

void XMLCharReader::unget_text(const std::string& text)
{
    // Decoded onto the end of the pushback, then turned around in place so
    // that the first code point is read first.
    const std::size_t old_size = pushback.size();
    const char* p = text.data();
    const char* end = p + text.size();
    try {
        while (p < end) {
            std::uint32_t cp = 0;
            p = utf8_decode_char(p, end, cp);
            pushback.push_back(cp);
            // Text given back by macro expansion is read again; an expansion
            // that keeps leaving text behind must not grow it without bound.
            if (pushback.size() > 2 * XMLDocument::max_macro_text)
                error("Macro expansion too large");
        }
    } catch (...) {
        pushback.resize(old_size);
        update_scan();
        throw;
    }
    std::reverse(pushback.begin() + static_cast<std::ptrdiff_t>(old_size), pushback.end());
    update_scan();
}

void charge_expansion(XMLParseContext& context, std::size_t bytes)
{
    if (bytes > context.expansion_budget) {
        context.expansion_budget = 0;
        context.reader->error("Macro expansion too large for this document");
    }
    context.expansion_budget -= bytes;
}

// ---- Element parser -------------------------------------------------------

} // namespace tvx

#include "utility/xml_parser_reader.h"

namespace tvx
{

namespace
{

struct DepthGuard
{
    int& depth;
    ~DepthGuard() { --depth; }
};

} // namespace

// The steps of reading one element. parse_text recurses once per nesting
// level, so the steps keep their locals out of its frame.
class XMLElementParser
{
public:
  using PendingChildren = XMLParseContext::PendingChildren;

  // The attributes of an arena node, each written straight into the
  // node's parameters, whose array grows in place in the arena (the texts
  // go to the arena's characters, out of its way). A repeated key keeps
  // its first place and takes the last value. scratch holds the values
  // that are not plain bytes while they are read. Answers '>' or '/' when
  // the tag's end (">" or "/>") was taken with the attributes, else 0.
  // first_at: see take_plain_attributes (fresh nodes only).
  [[gnu::always_inline]] static int read_attributes_in(XMLNode& node, Parser& p, XMLArena& arena,
                                                       std::string& scratch, bool fresh, unsigned first_at)
  {
      XMLNode::ParameterList& list = node.parameters_;
      // Bit (index % 64) of every key taken: a key whose bit is clear is
      // new without a search.
      std::uint64_t key_bits = 0;
      auto add = [&list, &arena, &key_bits ](idstring key, XMLTextView value) __attribute__((always_inline))
      {
          if (test_and_set_key_bit(key_bits, key.index())) [[unlikely]] {
              for (XMLNode::Parameter& existing : list) {
                  if (existing.key == key) {
                      existing.text.assign_arena_chars(value);
                      return true;
                  }
              }
          }
          // Set field by field in place: a parameter made whole and moved
          // in would be read back as one piece just after its fields were
          // stored one by one, which stalls.
          XMLNode::Parameter& added = list.emplace_back_in(arena);
          added.key = key;
          added.text.assign_arena_chars(value);
          return true;
      };
      // A value read into scratch, copied to the arena's characters.
      auto scratch_in_arena = [&arena, &scratch]() -> XMLTextView {
          if (scratch.empty())
              return XMLTextView();
          if (scratch.size() >= XMLTextView::max_size)
              throw std::bad_alloc();
          char* chars = arena.allocate_chars(scratch.size() + 1);
          std::memcpy(chars, scratch.data(), scratch.size() + 1);
          return XMLTextView(chars, scratch.size());
      };
      XMLCharReader& r = p.reader();
      if (fresh) {
          // No attributes: the tag's end straight after the name.
          if (const int next = p.peek_byte(first_at); next == '>') {
              r.skip_bytes(first_at + 1, 0);
              return '>';
          } else if (next == '/' && p.peek_byte(first_at + 1) == '>') {
              r.skip_bytes(first_at + 2, 0);
              return '/';
          }
      }
      if (fresh || list.storage() == nullptr) [[likely]] {
          // A node without parameters yet (a new one, always): the plain
          // attributes are written one after another at the arena's
          // cursor, each moving the cursor past it, and the array takes
          // them once at the end. One that does not fit in the arena's
          // block is left to the other paths, which move the array.
          auto* const slots =
              static_cast<XMLNode::Parameter*>(arena.allocate(0, alignof(XMLNode::Parameter)));
          std::size_t count = 0;
          // The slots that fit: nothing else takes from the arena's first
          // run while the attributes are read, so the cursor moves past
          // them once they are all in.
          const std::size_t fitting = arena.room_after(slots) / sizeof(XMLNode::Parameter);
          auto take_in_place = [ slots, &count, fitting, &key_bits ](idstring key, XMLTextView value)
              __attribute__((always_inline))
          {
              if (test_and_set_key_bit(key_bits, key.index())) [[unlikely]] {
                  for (std::size_t i = 0; i < count; ++i) {
                      if (slots[i].key == key) {
                          slots[i].text.assign_arena_chars(value);
                          return true;
                      }
                  }
              }
              if (count == fitting) [[unlikely]]
                  return false;
              // Made whole in place, its text sharing the arena's characters
              // (as the cache reader makes them), without a call.
              ::new (static_cast<void*>(slots + count))
                  XMLNode::Parameter(key, value, XMLText::SharedArenaChars{});
              ++count;
              return true;
          };
          const int tag_end = p.take_plain_attributes(arena, take_in_place, first_at);
          if (count != 0) {
              arena.extend(slots, count * sizeof(XMLNode::Parameter));
              list.adopt_arena_storage(slots, count);
              list.set_constructed(count);
          }
          if (tag_end != 0)
              return tag_end;
      } else if (const int tag_end = p.take_plain_attributes(arena, add); tag_end != 0) {
          if (node.parameters_.heap_storage())
              node.note_heap_memory();
          return tag_end;
      }
      idstring key;
      while (p.take_plain_attribute_start(key)) {
          XMLTextView value;
          if (!p.take_short_plain_value_in(value, arena)) {
              scratch.clear();
              p.read_expanded(scratch, '"', true);
              value = scratch_in_arena();
          }
          add(key, value);
      }
      // Most often the tag's end is next.
      const int after_attributes = p.peek_byte();
      while (after_attributes != '>' && after_attributes != '/') {
          p.skip_space();
          const std::uint32_t c = p.peek_char();
          if (c == '>' || c == '/' || c == 0)
              break;
          key = p.read_interned_name();
          p.skip_space();
          XMLTextView value;
          scratch.clear();
          if (p.take_byte('=')) {
              p.skip_space();
              if (p.take_byte('"')) {
                  if (!p.take_short_plain_value_in(value, arena)) {
                      p.read_expanded(scratch, '"', true);
                      value = scratch_in_arena();
                  }
              } else {
                  p.read_attribute_value(scratch);
                  value = scratch_in_arena();
              }
          } else if (const std::uint32_t eq = r.get(); eq == '=') {
              p.skip_space();
              p.read_attribute_value(scratch);
              value = scratch_in_arena();
          } else {
              r.unget(eq);
          }
          add(key, value);
      }
      if (node.parameters_.heap_storage())
          node.note_heap_memory();
      return 0;
    }

    // The attributes of any other node, gathered in the context's scratch
    // and then given to the node as heap texts (a read-only node keeps its
    // own).
    [[gnu::noinline]] static void read_attributes(XMLNode& node, Parser& p, XMLParseContext& context)
    {
        XMLCharReader& r = p.reader();
        XMLParseContext::AttributeScratch& attributes = context.attribute_scratch;
        attributes.used = 0;
        attributes.key_bits = 0;
        // The entry of a key: a repeated key keeps its first place and takes
        // the last value.
        auto entry_for = [&attributes](idstring key) {
            XMLParseContext::ScratchAttribute* entry = nullptr;
            const std::uint64_t bit = std::uint64_t{1} << (key.index() & 63);
            if ((attributes.key_bits & bit) != 0) {
                for (std::size_t i = 0; i < attributes.used; ++i) {
                    if (attributes.entries[i].key == key) {
                        entry = &attributes.entries[i];
                        break;
                    }
                }
            }
            attributes.key_bits |= bit;
            if (entry == nullptr) {
                if (attributes.used == attributes.entries.size())
                    attributes.entries.emplace_back();
                entry = &attributes.entries[attributes.used++];
                entry->key = key;
            }
            entry->text.clear();
            return entry;
        };
        for (;;) {
            p.skip_space();
            const std::uint32_t c = p.peek_char();
            if (c == '>' || c == '/' || c == 0)
                break;
            // The value is read straight into its entry.
            XMLParseContext::ScratchAttribute* entry = entry_for(p.read_interned_name());
            p.skip_space();
            if (p.take_byte('=')) {
                p.skip_space();
                p.read_attribute_value(entry->text);
            } else if (const std::uint32_t eq = r.get(); eq == '=') {
                p.skip_space();
                p.read_attribute_value(entry->text);
            } else {
                r.unget(eq);
            }
        }
        if (!node.read_only_) {
            node.parameters_.reserve(attributes.used);
            for (std::size_t i = 0; i < attributes.used; ++i) {
                XMLNode::Parameter& added = node.parameters_.emplace_back();
                const XMLParseContext::ScratchAttribute& entry = attributes.entries[i];
                added.key = entry.key;
                added.text.assign(entry.text);
            }
            if (node.in_arena_)
                node.note_heap_memory();
        }
        attributes.used = 0;
        attributes.key_bits = 0;
    }

    // Reads "<name attributes" up to and including ">" or "/>"; answers
    // whether content follows (a macro definition reads its own content).
    // Where the name was read in place, name_bytes is set to its bytes in
    // the reader's buffer (else left null). A fresh node is one
    // make_element just made in the context's arena (or on the heap without
    // one): an empty element naming the context's path, not read-only, and
    // in the arena exactly when there is one, so that nothing of it needs
    // emptying or testing first.
    template <bool fresh>
    [[gnu::noinline]] static bool start_tag(XMLNode& node, XMLParseContext& context, idstring& element_name,
                                            XMLTextView& name_bytes)
    {
        Parser p(context);
        XMLCharReader& r = p.reader();
        if constexpr (!fresh)
            node.source_path_ = context.path;
        // A fresh node in the arena has its name taken with its attributes
        // (see take_plain_attributes): first_at is where they start.
        unsigned first_at = 0;
        const bool name_taken = fresh && context.arena != nullptr
                                    ? p.find_plain_tag_name(element_name, name_bytes, first_at)
                                    : p.take_plain_tag_name(element_name, name_bytes);
        if (!name_taken && !p.take_plain_less_than())
            p.expect('<');
        node.line_ = r.line;
        if constexpr (!fresh) {
            node.node_type_ = XMLNode::element;
            node.clear_text();
            if (node.children_.begin() != nullptr)
                node.delete_children();
            if (!node.read_only_)
                node.parameters_.clear();
        }
        if (!name_taken) {
            const std::size_t name_start = r.position();
            const bool name_in_place = r.can_scan_bytes();
            element_name = p.read_interned_name();
            // A name not read in place leaves a character given back.
            if (name_in_place && r.can_scan_bytes())
                name_bytes = XMLTextView(reinterpret_cast<const char*>(r.bytes() + name_start),
                                         r.position() - name_start);
        }
        if (fresh || !node.read_only_)
            node.name_ = element_name;

        // Where the node's parameter texts go (null: on the heap, and for
        // read-only nodes, which keep theirs).
        XMLArena* const arena = fresh                                ? context.arena
                                : node.in_arena_ && !node.read_only_ ? context.arena
                                                                     : nullptr;
        // The tag's end when the attributes took it ('>', or '/' for "/>").
        int tag_end = 0;
        if (arena != nullptr)
            tag_end = read_attributes_in(node, p, *arena, context.text_scratch, fresh, first_at);
        else
            read_attributes(node, p, context);

        std::uint32_t c;
        if (tag_end != 0) {
            c = static_cast<std::uint32_t>(tag_end);
        } else if (const int b = p.peek_byte(); b == '>' || b == '/') {
            r.skip_bytes(1, 0);
            c = static_cast<std::uint32_t>(b);
        } else {
            c = r.get();
        }
        if (c == 0)
            r.error("Unexpected end of file");
        const bool is_xdefine = element_name == names().xdefine;
        if (c == '/') {
            // "/>" may have been taken whole.
            if (tag_end == 0) {
                if (p.peek_byte() == '>')
                    r.skip_bytes(1, 0);
                else
                    p.expect('>');
            }
            if (is_xdefine) {
                const std::string expression = node.parameter(names().expression);
                if (!expression.empty())
                    p.define(node, node.parameter(names().name), expression, true);
                else
                    p.define(node, node.parameter(names().name), node.parameter(names().value), false);
            }
            return false;
        }
        if (c != '>')
            r.error("Expected >");
        if (is_xdefine) {
            const std::string name_text = node.parameter(names().name).str();
            const std::string body = p.read_macro_body();
            p.define(node, name_text, body, false);
            return false;
        }
        context.macro_scope->push_mark();
        return true;
    }

    // What skip_blanks_to_markup found.
    enum class Markup
    {
        other,
        start_tag,
        end_tag
    };

    // The commonest content between elements, read without content_text:
    // blanks (of fewer than 16 bytes) before the '<' of a start tag, or
    // before an end tag's "</". Skips the blanks and answers start_tag (the
    // '<' is left for the start tag) or end_tag ("</" taken too, as
    // content_text takes it) when they stand next; other, with nothing
    // read, otherwise.
    [[gnu::always_inline]] static Markup skip_blanks_to_markup(XMLCharReader& r)
    {
#if defined(__SSE2__)
        const std::size_t p = r.position();
        if (!r.can_scan_bytes() || r.size() - p < 18)
            return Markup::other;
        const std::uint8_t* b = r.bytes() + p;
        // By branches, not a mask of the bytes: the blanks before markup
        // (mostly a line feed and an indent of spaces, taken four at a
        // time) repeat from line to line, so that the branches are foreseen
        // and the read position moves on without waiting for the bytes.
        unsigned length = b[0] == '\n' ? 1 : 0;
        std::uint32_t lines = length;
        for (std::uint32_t four; length <= 12; length += 4) {
            std::memcpy(&four, b + length, 4);
            if (four != 0x20202020u)
                break;
        }
        for (;; ++length) {
            if (length == 16)
                return Markup::other;
            const std::uint8_t c = b[length];
            if (c == ' ' || c == '\t')
                continue;
            if (c != '\n')
                break;
            ++lines;
        }
        if (b[length] != '<')
            return Markup::other;
        Markup found;
        if (is_name_start(b[length + 1]))
            found = Markup::start_tag;
        else if (b[length + 1] == '/')
            found = Markup::end_tag;
        else
            return Markup::other;
        r.skip_bytes(found == Markup::end_tag ? length + 2 : length, lines);
        return found;
#else
        (void)r;
        return Markup::other;
#endif
    }

    // The text up to the next markup read through read_text_run, kept as a
    // text node when it holds more than white space. It is read into a
    // buffer that keeps its capacity: most runs are the white space between
    // elements and are dropped.
    [[gnu::noinline]] static void read_text_node(XMLNode& parent, XMLParseContext& context, PendingChildren& pending,
                                                 Parser& p, std::uint32_t line)
    {
        std::string& run = context.text_scratch;
        run.clear();
        p.read_text_run(run);
        if (!run.empty() && holds_non_space(run)) {
            std::unique_ptr<XMLNode> node(XMLNode::make(context.arena));
            node->node_type_ = XMLNode::text_node;
            node->set_text_in(run, context.arena);
            node->line_ = line;
            node->source_path_ = context.path;
            node->parent_ = &parent;
            pending.add(std::move(node));
        }
    }

    // Reads the text up to the next markup (kept as a text node when it holds
    // more than white space); answers true at an end tag ("</" consumed).
    [[gnu::noinline]] static bool content_text(XMLNode& parent, XMLParseContext& context, PendingChildren& pending)
    {
        Parser p(context);
        XMLCharReader& r = p.reader();
        const std::uint32_t line = r.line;
        // Text that starts with a byte other than a blank or '<' holds no
        // blank run to skip.
        const int first = p.peek_byte();
        if (!(first > ' ' && first != '<') && p.skip_blank_run()) {
            // Nothing kept, and a '<' that starts no comment is next.
            if (p.peek_byte(1) == '/') {
                r.skip_bytes(2, 0);
                return true;
            }
            return false;
        }
        XMLTextView plain;
        const Parser::PlainText taken =
            context.arena != nullptr ? p.take_plain_text_in(*context.arena, plain) : Parser::PlainText::other;
        if (taken == Parser::PlainText::kept) {
            XMLArena& arena = *context.arena;
            std::unique_ptr<XMLNode> node(::new (arena.allocate(sizeof(XMLNode), alignof(XMLNode)))
                                              XMLNode(XMLNode::ArenaChild{}, &parent, context.path, XMLNode::text_node));
            node->set_text_to_arena_chars(plain, arena);
            node->line_ = line;
            pending.add(std::move(node));
        } else if (taken == Parser::PlainText::other) {
            read_text_node(parent, context, pending, p, line);
        }
        if (p.peek_byte() == '<' && p.peek_byte(1) == '/') {
            r.skip_bytes(2, 0);
            return true;
        }
        if (p.peek_byte() != '<' || p.peek_byte(1) < 0 || p.peek_byte(1) == '!') {
            const std::uint32_t lt = r.get();
            const std::uint32_t next = r.get();
            if (lt == '<' && next == '/')
                return true;
            r.unget(next);
            r.unget(lt);
        }
        return false;
    }

    // Children collect in the level's scratch vector and move into the node
    // in one piece.
    static void flush_children(XMLNode& node, XMLParseContext& context, PendingChildren& pending)
    {
        const std::size_t count = pending.nodes.size();
        if (count == 0)
            return;
        XMLNode::ChildList& children = node.children_;
        const std::size_t old_size = children.size();
        children.reserve(old_size + count, node.in_arena_ ? context.arena : nullptr);
        // Written in order into the room reserved, the count stored once.
        // The children already point at their parent (set when each was
        // made, while it was in the cache), so that a node read long ago,
        // as the root's first children are, is not loaded again here; what
        // they hold outside the arena has marked the node through it.
        if (count == 1)
            children.storage()[old_size] = pending.nodes[0];
        else
            std::memcpy(children.storage() + old_size, pending.nodes.data(), count * sizeof(XMLNode*));
        children.set_constructed(old_size + count);
        pending.nodes.clear();
        // Heap children (no arena) are not marked through their parent.
        if (context.arena == nullptr)
            node.note_heap_memory_below();
        if (node.in_arena_ && children.heap_storage())
            node.note_heap_memory();
    }

    // Reads one element with its content into node: a fresh one (see
    // start_tag), or any node for XMLNode::parse_text. Made part of its
    // caller, so that a child without content (most of them) costs
    // read_content no call of its own.
    template <bool fresh> [[gnu::always_inline]] static void read_element(XMLNode& node, XMLParseContext& context)
    {
        DepthGuard guard{++context.depth};
        if (context.depth > XMLDocument::max_element_depth)
            context.reader->error("Elements nested too deeply");
        // Elements that macros expand to are paid for like the text they
        // take.
        if (context.expansion_budget >= element_cost) [[likely]]
            context.expansion_budget -= element_cost;
        else
            charge_expansion(context, element_cost);
        idstring element_name;
        XMLTextView name_bytes(nullptr, 0);
        if (start_tag<fresh>(node, context, element_name, name_bytes))
            read_content(node, context, element_name, name_bytes);
    }

    // The content of an element whose start tag was read, up to and with
    // its end tag.
    static void read_content(XMLNode& node, XMLParseContext& context, idstring element_name,
                             XMLTextView name_bytes);

    // An element child of parent, about to be read, made whole in one go
    // (see start_tag): its parent set before it is read, so that memory it
    // comes to hold outside the arena marks the parent at once (see
    // flush_children).
    [[gnu::always_inline]] static XMLNode* make_element(XMLNode& parent, const XMLParseContext& context)
    {
        if (context.arena == nullptr) [[unlikely]] {
            auto* node = new XMLNode;
            node->source_path_ = context.path;
            node->node_type_ = XMLNode::element;
            node->parent_ = &parent;
            return node;
        }
        return ::new (context.arena->allocate(sizeof(XMLNode), alignof(XMLNode)))
            XMLNode(XMLNode::ArenaChild{}, &parent, context.path, XMLNode::element);
    }

    // A child read in the content: kept for flush_children, or an include
    // resolved in its place.
    [[gnu::always_inline]] static void add_child(XMLNode& node, std::unique_ptr<XMLNode> child,
                                                 XMLParseContext& context, PendingChildren& pending)
    {
        if (XMLDocument::includes_enabled && is_include(*child)) [[unlikely]]
            add_include(node, std::move(child), context, pending);
        else
            pending.add(std::move(child));
    }

    static bool is_include(const XMLNode& child)
    {
        return child.name_ == names().xi_include || child.name_ == names().xinclude_include;
    }

    [[gnu::noinline]] static void add_include(XMLNode& node, std::unique_ptr<XMLNode> child, XMLParseContext& context,
                                              PendingChildren& pending)
    {
        flush_children(node, context, pending);
        XMLNode::resolve_include(node, *child, context);
    }

    [[gnu::noinline]] static void end_tag(XMLNode& node, XMLParseContext& context, idstring element_name,
                                          XMLTextView name_bytes, PendingChildren& pending)
    {
        flush_children(node, context, pending);
        Parser p(context);
        if (!p.take_plain_name(name_bytes) && p.read_interned_name() != element_name)
            p.reader().error("Identifiers must match");
        if (p.peek_byte() == '>') {
            p.reader().skip_bytes(1, 0);
        } else {
            p.skip_space();
            p.expect('>');
        }
        context.macro_scope->pop_mark();
    }
};

void XMLNode::parse_text(XMLParseContext& context)
{
    XMLElementParser::read_element<false>(*this, context);
}

void XMLElementParser::read_content(XMLNode& node, XMLParseContext& context, idstring element_name,
                                    XMLTextView name_bytes)
{
    // The level's scratch stays where it is while deeper levels are added.
    const std::size_t level = static_cast<std::size_t>(context.depth);
    if (context.child_scratch.size() <= level) [[unlikely]] {
        while (context.child_scratch.size() <= level)
            context.child_scratch.push_back(std::make_unique<XMLElementParser::PendingChildren>());
    }
    XMLElementParser::PendingChildren& pending = *context.child_scratch[level];
    pending.delete_all();
    for (;;) {
        const XMLElementParser::Markup next = XMLElementParser::skip_blanks_to_markup(*context.reader);
        if (next == XMLElementParser::Markup::end_tag)
            break;
        if (next == XMLElementParser::Markup::other && XMLElementParser::content_text(node, context, pending))
            break;
        std::unique_ptr<XMLNode> child(XMLElementParser::make_element(node, context));
        XMLElementParser::read_element<true>(*child, context);
        XMLElementParser::add_child(node, std::move(child), context, pending);
    }
    XMLElementParser::end_tag(node, context, element_name, name_bytes, pending);
}

// ---- Document -------------------------------------------------------------

namespace
{

// The XML declaration and one "<!...>" block before the root element.
void read_prolog(XMLCharReader& r)
{
    std::uint32_t c = r.get();
    if (c == 0xFEFF)
        c = r.get();
    if (c == '<') {
        const std::uint32_t q = r.get();
        if (q == '?') {
            std::uint32_t xml[3];
            int count = 0;
            for (; count < 3; ++count) {
                xml[count] = r.get();
                const char lower = "xml"[count];
                if (xml[count] != static_cast<std::uint32_t>(lower) &&
                    xml[count] != static_cast<std::uint32_t>(lower - 'a' + 'A'))
                    break;
            }
            if (count == 3) {
                // Pseudo-attributes up to "?".
                for (;;) {
                    std::uint32_t d;
                    do
                        d = r.get();
                    while (is_space(d));
                    if (d == '?')
                        break;
                    if (!is_name_start(d))
                        r.error("Expected > or identifier");
                    std::string name(1, static_cast<char>(d));
                    for (;;) {
                        d = r.get();
                        if (!(is_name_char(d)))
                            break;
                        name.push_back(static_cast<char>(d));
                    }
                    while (is_space(d))
                        d = r.get();
                    std::string value;
                    if (d == '=') {
                        do
                            d = r.get();
                        while (is_space(d));
                        if (d == '"' || d == '\'') {
                            const std::uint32_t quote = d;
                            for (;;) {
                                d = r.get();
                                if (d == quote)
                                    break;
                                if (d == 0)
                                    r.error(quote == '"' ? " Unmatched \"" : " Unmatched '");
                                append_utf8(value, d);
                            }
                        } else {
                            while (!is_space(d) && d != '>' && d != '/' && d != 0) {
                                append_utf8(value, d);
                                d = r.get();
                            }
                            r.unget(d);
                        }
                    } else {
                        r.unget(d);
                    }
                    if (name == "encoding" && r.encoding == XMLCharReader::single_byte) {
                        if (value == "UTF-8" || value == "utf-8" || value == "Utf-8")
                            r.encoding = XMLCharReader::utf8;
                        else if (value != "ISO-8859-1" && value != "Iso-8859-1" && value != "iso-8859-1")
                            r.error("Encoding " + value + " not valid");
                        r.update_scan();
                    }
                }
                const std::uint32_t gt = r.get();
                if (gt == 0)
                    r.error("Unexpected end of file");
                if (gt != '>')
                    r.error("Expected >");
                c = r.get();
            } else {
                for (int i = count; i >= 0; --i)
                    r.unget(xml[i]);
                r.unget(q);
            }
        } else {
            r.unget(q);
        }
    }
    while (is_space(c))
        c = r.get();
    if (c == '<') {
        const std::uint32_t bang = r.get();
        if (bang == '!') {
            for (;;) {
                const std::uint32_t d = r.get();
                if (d == '>')
                    break;
                if (d == 0)
                    r.error("Unexpected end of file");
            }
            do
                c = r.get();
            while (is_space(c));
        } else {
            r.unget(bang);
        }
    }
    if (c == 0)
        r.error("Unexpected end of file");
    if (c != '<')
        r.error("Expected <");
    r.unget(c);
}

} // namespace

bool XMLDocument::parse(Archive& archive)
{
    if (archive.size() == 0)
        return false;
    bool unknown_entity = false;
    try {
        XMLCharReader reader;
        reader.attach(archive);
        reader.detect_encoding();
        read_prolog(reader);

        entities_.clear();
        entities_[idstring("lt")] = "<";
        entities_[idstring("gt")] = ">";
        entities_[idstring("apos")] = "'";
        entities_[idstring("quot")] = "\"";
        entities_[idstring("amp")] = "&";
        if (owns_scope_)
            scope_->clear();

        XMLParseContext context;
        context.reader = &reader;
        context.path = idstring(path_);
        context.entities = &entities_;
        context.unknown_entity = &unknown_entity;
        context.macro_scope = scope_;
        context.document = this;
        // The old tree goes now, and the memory it was made in.
        delete_children();
        arena_.release();
        context.arena = &arena_;
        context.expansion_budget = expansion_budget(reader.size());
        const std::size_t marks = scope_->marks.size();
        try {
            parse_text(context);
        } catch (...) {
            // Macros of unfinished elements go with the failed parse.
            while (scope_->marks.size() > marks)
                scope_->pop_mark();
            throw;
        }
    } catch (const std::runtime_error&) {
        if (throw_errors)
            throw;
        assign(XMLNode());
        return false;
    }
    return !unknown_entity;
}

bool XMLDocument::parse_memory(const std::string& text)
{
    Archive archive("#internal_file", new ConstMemoryDataStore(text.data(), static_cast<std::uint32_t>(text.size())),
                    0, static_cast<std::int64_t>(text.size()), false);
    path_ = "#internal_file";
    return parse(archive);
}

} // namespace tvx
