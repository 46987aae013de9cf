// The tree that every XML definition file reaches its reader as.
//
// A tvx::XMLNode is an element (a name, its attributes as parameters in
// document order, its children), a run of text, or a macro definition left in
// the tree by an `xdefine` element. Names and parameter keys are idstrings;
// every text in the tree is UTF-8 whatever the file's encoding. A node owns
// its children. Readers ask for typed parameter values (each reader leaves
// its output untouched and answers false when the parameter is missing) and
// walk children by node type with a ChildIterator.
//
// A read-only node keeps its name and parameters through set_name, clear and
// a parse into it; definition databases mark their trees read-only once read.
// tvx::XMLDocument (xml_document.h) is the node that loads files.
//
// The nodes a document parses or reads from its cache live in the document's
// arena (xml_arena.h) with their parameter and child arrays and the
// characters of their texts; every other node (a copy, a node built by the
// caller) is a heap block and owns its texts. Parameter and text readers
// answer an XMLTextView, which is valid while the node and its text are
// unchanged; keep a std::string (it converts) to hold a text longer. Both are deleted the
// same way. An arena node's memory goes back with the arena; its destructor
// runs only when it or a node below it holds memory outside the arena (a
// macro, a text or array changed after the parse, a heap child): every
// change that can bring such memory marks the node and its ancestors, so
// deleting a tree of unchanged parsed nodes touches none of them. Nodes
// never move between trees: adding a node to another tree copies it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "utility/math/vector2.h"
#include "utility/math/vector3.h"
#include "script/strings/id_string.h"
#include "utility/xml_arena.h"

namespace tvx
{

class XMLDocument;
struct XMLParseContext;

// The definition of one macro: `@name(params)` in text is replaced by body.
struct XMLMacro
{
    // The macro's name with its leading "@".
    std::string name;
    // Each with a leading "$", trimmed.
    std::vector<std::string> parameter_names;
    // Parameter indices sorted by name, greatest first, so that a name that
    // begins with another name is substituted before it.
    std::vector<std::uint32_t> order;
    std::string body;
    // The body is a math expression whose value replaces a call.
    bool evaluate = false;
};

// The macros visible while a document is parsed. A mark is pushed at the
// start of every element's content and popped at its end tag, so a macro is
// visible from its definition to the end of the element that holds it.
class XMLMacroScope
{
public:
    void push_mark() { marks.push_back(static_cast<std::uint32_t>(macros.size())); }
    // Deletes the macros defined since the last mark and drops the mark.
    void pop_mark()
    {
        if (marks.empty())
            return;
        const std::size_t keep = marks.back();
        marks.pop_back();
        while (macros.size() > keep)
            pop_macro();
    }
    void add(const XMLMacro& macro);
    // Forgets every macro and mark.
    void clear();
    // The latest macro whose name without its "@" is name, or null. Found
    // through an index by name, so a lookup costs the same however many
    // macros are in scope.
    const XMLMacro* find(std::string_view name) const;
    // The bytes held by all macro bodies (bounded while parsing).
    std::size_t body_bytes() const { return body_bytes_; }
    // Name comparisons made by find() since the scope was made (one per
    // lookup): a measure of the work lookups have done.
    std::size_t lookup_work() const { return lookup_work_; }

    std::vector<std::unique_ptr<XMLMacro>> macros;
    std::vector<std::uint32_t> marks;

private:
    struct NameHash
    {
        using is_transparent = void;
        std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>()(s); }
    };
    // Removes the newest macro from the list and from the index.
    void pop_macro();

    // Per name (without "@"): indices into macros, oldest first.
    std::unordered_map<std::string, std::vector<std::uint32_t>, NameHash, std::equal_to<>> index_;
    std::size_t body_bytes_ = 0;
    mutable std::size_t lookup_work_ = 0;
};

// A parameter key: an idstring, or a text that is interned.
struct XMLKey
{
    XMLKey(script::idstring key) : id(key) {}
    XMLKey(const char* key) : id(key) {}
    XMLKey(const std::string& key) : id(key) {}
    script::idstring id;
};

class XMLNode
{
public:
    enum NodeType : std::uint32_t
    {
        empty_node = 0,
        element = 1,
        text_node = 2,
        macro_definition = 4
    };
    // Child-iteration masks.
    static constexpr std::uint32_t elements = element;
    static constexpr std::uint32_t elements_and_text = element | text_node;
    static constexpr std::uint32_t elements_and_macros = element | macro_definition;

    // The key is laid out in the last four bytes of the text's second word,
    // which the text leaves free: a parameter takes two words, not three.
    struct Parameter
    {
        Parameter() = default;
        // Sharing the characters of chars, a view of characters in an
        // arena (see XMLText::SharedArenaChars).
        Parameter(script::idstring key_in, const XMLTextView& chars, XMLText::SharedArenaChars shared)
            : text(chars, shared), key(key_in)
        {}

        [[no_unique_address]] XMLText text;
        script::idstring key;
    };
    static_assert(sizeof(Parameter) == 16);
    using ParameterList = XMLArray<Parameter>;
    using ChildList = XMLArray<XMLNode*>;

    // Walks the children whose node type is in a mask, in document order.
    // Adding or removing children of the node invalidates it.
    class ChildIterator
    {
    public:
        ChildIterator() = default;
        // Positioned on the first matching child at or after index.
        ChildIterator(const XMLNode* node, std::size_t index, std::uint32_t mask);

        XMLNode* operator*() const { return node_->children_[index_]; }
        XMLNode* operator->() const { return node_->children_[index_]; }
        ChildIterator& operator++();
        // Moves on one step and copies the iterator into out.
        void next(ChildIterator& out)
        {
            ++*this;
            out = *this;
        }
        bool at_end() const { return node_ == nullptr || index_ >= node_->children_.size(); }
        // Iterators compare by position only (the end iterator has mask 0).
        friend bool operator==(const ChildIterator& a, const ChildIterator& b)
        {
            return a.node_ == b.node_ && a.index_ == b.index_;
        }

    private:
        void skip();

        const XMLNode* node_ = nullptr;
        std::size_t index_ = 0;
        std::uint32_t mask_ = 0;
    };

    struct ChildRange
    {
        ChildIterator first, last;
        ChildIterator begin() const { return first; }
        ChildIterator end() const { return last; }
    };

    XMLNode() = default;
    // A node the cache reader makes in an arena as a child of parent, with
    // its type and source path.
    struct ArenaChild
    {
    };
    XMLNode(ArenaChild, XMLNode* parent, script::idstring source_path, std::uint32_t type)
        : node_type_(static_cast<std::uint8_t>(type)), in_arena_(true), source_path_(source_path), parent_(parent)
    {
    }
    // A deep copy; takes the source's read-only flag.
    XMLNode(const XMLNode& other);
    XMLNode& operator=(const XMLNode& other)
    {
        assign(other);
        return *this;
    }
    // Not virtual: trees are made of many small nodes, and a node without a
    // table pointer fills one cache line. Deleting a document through a
    // node pointer still runs the document's destructor (see operator
    // delete).
    ~XMLNode();

    // Heap nodes use the global operators; make() places a node in an arena.
    static void* operator new(std::size_t size);
    static void operator delete(void* memory) noexcept;
    static void* operator new(std::size_t size, XMLArena& arena) { return arena.allocate(size, alignof(XMLNode)); }
    static void operator delete(void*, XMLArena&) noexcept {}
    // Destroys the node; the memory of an arena node stays with the arena.
    void operator delete(XMLNode* node, std::destroying_delete_t);
    // A new empty node, in arena when one is given (else on the heap).
    static XMLNode* make(XMLArena* arena);
    bool in_arena() const { return in_arena_; }

    // Scripts see a node through one script object (made when the node is
    // first handed to them) that lives as long as the node: marking the
    // node makes its destructor run (an arena node's too), and the
    // destructor of a marked node tells script_object_gone, which destroys
    // the object.
    void note_script_object()
    {
        has_script_object_ = true;
        note_heap_memory();
    }
    bool has_script_object() const { return has_script_object_; }
    static inline void (*script_object_gone)(XMLNode* node) = nullptr;

    // Copies node type, name, parameters, read-only flag, text, line and
    // source path, and replaces the children by deep copies (whose parent is
    // this node). The macro is not copied. Ignores the read-only flag.
    void assign(const XMLNode& other);
    // Empties the node (type, name, text, parameters, children); line,
    // source path and macro stay. Does nothing on a read-only node.
    void clear();
    // Appends a deep copy of node, with this node's read-only flag; returns
    // the copy.
    XMLNode* add_child(const XMLNode& node);
    // Appends a node built by the caller (owned from now on); returns it.
    XMLNode* adopt_child(std::unique_ptr<XMLNode> node);
    void set_name(script::idstring name);
    bool is_read_only() const { return read_only_; }
    // Sets the flag on this node and every descendant.
    void set_read_only(bool read_only);
    void delete_children();

    std::uint32_t node_type() const { return node_type_; }
    // type is one of the NodeType values.
    void set_node_type(std::uint32_t type) { node_type_ = static_cast<std::uint8_t>(type); }
    std::uint32_t line() const { return line_; }
    void set_line(std::uint32_t line) { line_ = line; }
    // The element name; "#text" for a text node.
    script::idstring name() const;
    const std::string& name_text() const;
    // The characters of a text node (empty for elements).
    XMLTextView text() const
    {
        const XMLText* text = held_text();
        return text != nullptr ? XMLTextView(*text) : XMLTextView();
    }
    void set_text(std::string text);
    // The definition of a macro-definition node (an empty macro otherwise).
    const XMLMacro& macro() const;
    void set_macro(const XMLMacro& macro) { set_macro_in_place(XMLMacro(macro)); }
    const std::string& source_path() const;
    void set_source_path(const std::string& path);
    XMLNode* parent() const { return parent_; }

    // A text node's text; otherwise the texts of the text children and the
    // inner texts of the element children, in order.
    std::string inner_text() const;

    // Parameters. Lookups scan from the first entry; the first equal key wins.
    const ParameterList& parameters() const { return parameters_; }
    bool has_parameter(XMLKey key) const;
    // The text, or default_text (which must outlive the answer).
    XMLTextView parameter_or_default(XMLKey key, const std::string& default_text) const;
    // The text, or an empty text.
    XMLTextView parameter(XMLKey key) const;
    // The text of key, appending an empty parameter when the key is new.
    XMLText& parameter_ref(XMLKey key);
    // Frees unused parameter capacity.
    void shrink_parameters() { parameters_.shrink_to_fit(); }

    // Typed readers: true when the parameter exists (the output is then
    // set), false with the output untouched otherwise.
    script::idstring idstring_parameter(XMLKey key, script::idstring default_value) const;
    bool read_idstring_parameter(script::idstring& out, XMLKey key) const;
    bool read_string_parameter(std::string& out, XMLKey key) const;
    // As atoi: leading white space and sign, decimal digits; no digits give
    // 0; out-of-range values saturate.
    bool read_int_parameter(std::int32_t& out, XMLKey key) const;
    // As atof narrowed to float, in the C locale (decimal numbers only); a
    // text without a number, "nan", "inf" or a value beyond the range of a
    // float gives 0 and is reported as a problem naming the file, the line,
    // the element and the attribute.
    bool read_float_parameter(float& out, XMLKey key) const;
    // True exactly for the text "true".
    bool read_bool_parameter(bool& out, XMLKey key) const;
    // As sscanf "%x": when nothing converts the output keeps its value.
    bool read_hex_parameter(std::uint32_t& out, XMLKey key) const;
    // As sscanf "%f %f %f": components that do not convert keep their values.
    bool read_vector3_parameter(Vector3& out, XMLKey key) const;
    // Two numbers read in turn from a stream over the text; when the second
    // cannot be read it takes the first's value.
    bool read_parsed_parameter(Vector2& out, XMLKey key) const;
    // names ends with the empty idstring; at the first name equal to the
    // text, the value of the same index is stored. An empty text matches
    // nothing.
    bool read_enum_parameter(std::int32_t& out, XMLKey key, const script::idstring* names,
                             const std::int32_t* values) const;

    // Children of every node type.
    const ChildList& children() const { return children_; }
    // The child at index, or null when index is negative or too large.
    XMLNode* child(int index) const;
    int num_children() const { return static_cast<int>(children_.size()); }
    ChildIterator children_begin(std::uint32_t mask) const { return ChildIterator(this, 0, mask); }
    ChildIterator children_end() const { return ChildIterator(this, children_.size(), 0); }
    // for (XMLNode* c : node.children_of(XMLNode::elements)) ...
    ChildRange children_of(std::uint32_t mask) const { return {children_begin(mask), children_end()}; }
    // The first element child with the given name, or null.
    XMLNode* find_child(XMLKey name) const;

    // Reads one element with its content from the parse context into this
    // node (xml_parser.cpp).
    void parse_text(XMLParseContext& context);
    // Resolves the include element `include` found in the content of
    // `including` (xml_macros.cpp).
    static void resolve_include(XMLNode& including, const XMLNode& include, XMLParseContext& context);
    // Appends the nodes that a slash-separated path ("/root/a/*") names,
    // starting at this node as the root.
    void select(const std::string& path, std::vector<XMLNode*>& out);
    void select_children(const std::string& rest, std::vector<XMLNode*>& out);

private:
    friend class XMLDocument;
    friend class XMLCacheReader;
    friend class XMLElementParser;

    void copy_children_from(const XMLNode& other);
    // Reports the text of parameter key, which the float reader found no
    // number in.
    void report_unreadable_number(script::idstring key, std::string_view text) const;
    // Sets the text, made in arena when the node holds no text object yet
    // and an arena is given.
    void set_text_in(std::string_view text, XMLArena* arena);
    // Sets the text to characters in arena (see XMLText::assign_arena_chars).
    void set_text_to_arena_chars(XMLTextView chars, XMLArena& arena)
    {
        XMLText*& text = held_text_slot();
        if (text == nullptr) {
            text = ::new (arena.allocate(sizeof(XMLText), alignof(XMLText))) XMLText;
            text_in_arena_ = true;
        }
        text->assign_arena_chars(chars);
    }
    void clear_text()
    {
        if (XMLText* text = held_text())
            text->clear();
    }
    // The text object, which a node that holds a macro keeps beside it.
    XMLText* held_text() const { return holds_macro_ ? macro_->text : text_; }
    XMLText*& held_text_slot() { return holds_macro_ ? macro_->text : text_; }
    // Replaces the macro (the text stays).
    void set_macro_in_place(XMLMacro&& macro);
    void free_text();
    // Deleting the node must run its destructor: it is a heap node, or it
    // or a node below it holds memory outside the arena.
    bool needs_destructor() const { return !in_arena_ || holds_heap_memory_ || heap_memory_below_; }
    // The node holds (or may soon hold) memory outside its arena; marks its
    // ancestors.
    void note_heap_memory()
    {
        holds_heap_memory_ = true;
        if (parent_ != nullptr)
            parent_->note_heap_memory_below();
    }
    // A child needs its destructor run; marks this node and its ancestors.
    void note_heap_memory_below();
    // Makes child (just added to children_) a child of this node.
    void attach_child(XMLNode& child)
    {
        child.parent_ = this;
        if (child.needs_destructor())
            note_heap_memory_below();
    }

    // The node type and the flags share one word: the parsed and cached
    // trees are made of many small nodes, and a smaller node is less memory
    // to fill.
    std::uint8_t node_type_ = empty_node;
    bool read_only_ = false;
    // Made by make() in an arena; never copied.
    bool in_arena_ = false;
    bool text_in_arena_ : 1 = false;
    // Set once the node's own members may hold memory outside the arena
    // (only arena nodes look at it).
    bool holds_heap_memory_ : 1 = false;
    // Set once a node below this one needs its destructor run (see
    // needs_destructor); cleared when the children go. A node with it set
    // has it set in its parent too.
    bool heap_memory_below_ : 1 = false;
    // The word below holds macro_, not text_.
    bool holds_macro_ : 1 = false;
    // The node is an XMLDocument.
    bool is_document_ : 1 = false;
    // Scripts hold an object for the node (never copied).
    bool has_script_object_ : 1 = false;
    // Gives the rest of the flags' byte a value, so that making a node
    // stores its first words whole instead of reading the fresh memory to
    // keep bits that mean nothing.
    [[maybe_unused]] std::uint8_t unused_flags_ : 2 = 0;
    std::uint32_t line_ = 0;
    script::idstring name_;
    // Interned: every node read from the same file names one copy of it.
    script::idstring source_path_;
    // A macro and the node's text object, for a node given a macro (only
    // macro-definition nodes are): a heap block of its own.
    struct MacroAndText
    {
        XMLMacro macro;
        XMLText* text = nullptr;
    };
    // One word for the text and the macro, which nodes of one type seldom
    // both hold: text_ while holds_macro_ is clear, else macro_.
    union {
        // Text nodes hold one (elements need none): a heap object, or one
        // made in the document's arena (text_in_arena_), whose destructor
        // still runs (its characters may have moved to the heap).
        XMLText* text_ = nullptr;
        MacroAndText* macro_;
    };
    ParameterList parameters_;
    ChildList children_;
    XMLNode* parent_ = nullptr;
};

} // namespace tvx
