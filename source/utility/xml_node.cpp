/*
 * Implements the tree node that loaded XML is held in, and the stack of macro definitions that the
 * parser looks calls up in. Nodes, their texts and their child arrays may live in a document's
 * arena or on the heap, and much of the code keeps track of which. Marks climb from a node that
 * gained heap memory to its ancestors, and deletion reads them to leave untouched arena subtrees
 * alone. Copies made here are deep and live on the heap. Attribute readers share one lookup and
 * leave the output unchanged when the key is missing.
 */
#include "utility/xml_node.h"

#include <locale>
#include <sstream>

#include "platform/system/number_text.h"
#include "utility/problem_list.h"
#include "utility/xml_document.h"

namespace tvx
{

using script::idstring;

// ---- XMLMacroScope --------------------------------------------------------

namespace
{

// The index key of a macro name: the name without its "@".
std::string_view macro_key(const std::string& name)
{
    // The name must not be empty, since substr(1) of an empty view throws; both callers test for
    // that first.
    return std::string_view(name).substr(1);
}

} // namespace

// Removes the newest macro, so there must be one. Indexes are added in rising order, which makes
// the last index under its name the one to drop. An earlier macro of the same name becomes visible
// again: with indexes {2, 5} under a name, popping macro 5 leaves 2 to be found.
void XMLMacroScope::pop_macro()
{
    const XMLMacro& macro = *macros.back();
    const auto it = macro.name.empty() ? index_.end() : index_.find(macro_key(macro.name));
    if (it != index_.end()) {
        it->second.pop_back();
        if (it->second.empty())
            index_.erase(it);
    }
    // The size is taken off before the pop, because macro refers to the object that the pop
    // destroys.
    body_bytes_ -= macro.body.size();
    macros.pop_back();
}

void XMLMacroScope::add(const XMLMacro& macro)
{
    const auto index = static_cast<std::uint32_t>(macros.size());
    macros.push_back(std::make_unique<XMLMacro>(macro));
    body_bytes_ += macro.body.size();
    // A name without its "@" cannot be called.
    if (macro.name.empty())
        return;
    const std::string_view key = macro_key(macro.name);
    auto it = index_.find(key);
    if (it == index_.end())
        it = index_.emplace(std::string(key), std::vector<std::uint32_t>()).first;
    // A repeated name adds to the list instead of replacing the older definition, so that
    // pop_macro can bring that one back.
    it->second.push_back(index);
}

void XMLMacroScope::clear()
{
    macros.clear();
    marks.clear();
    index_.clear();
    body_bytes_ = 0;
}

// Expects the name without its "@" and answers the latest definition still in scope, or null. The
// pointer is good until that macro is popped or the scope is cleared.
const XMLMacro* XMLMacroScope::find(std::string_view name) const
{
    ++lookup_work_;
    const auto it = index_.find(name);
    if (it == index_.end())
        return nullptr;
    return macros[it->second.back()].get();
}

// ---- Source path ----------------------------------------------------------

const std::string& XMLNode::source_path() const
{
    return source_path_.str();
}

void XMLNode::set_source_path(const std::string& path)
{
    source_path_ = idstring(path);
}

// ---- ChildIterator --------------------------------------------------------

XMLNode::ChildIterator::ChildIterator(const XMLNode* node, std::size_t index, std::uint32_t mask)
    : node_(node), index_(index), mask_(mask)
{
    // Moves on to the first child that fits the mask, so a new iterator stands on a match or at
    // the end.
    skip();
}

XMLNode::ChildIterator& XMLNode::ChildIterator::operator++()
{
    if (!at_end()) {
        ++index_;
        skip();
    }
    return *this;
}

void XMLNode::ChildIterator::skip()
{
    if (node_ == nullptr)
        return;
    const std::size_t n = node_->children_.size();
    while (index_ < n && (node_->children_[index_]->node_type_ & mask_) == 0)
        ++index_;
    // An index past the last child is pulled back to the child count, which gives the end position
    // one single value.
    if (index_ > n)
        index_ = n;
}

std::ostream& operator<<(std::ostream& out, const XMLTextView& text)
{
    return out << text.view();
}

// ---- XMLNode --------------------------------------------------------------

XMLNode::XMLNode(const XMLNode& other) : read_only_(other.read_only_)
{
    assign(other);
}

// The script side is told first, while the node is still whole. The text is freed before the macro
// block, because set_macro_in_place stores the text pointer inside that block.
XMLNode::~XMLNode()
{
    if (has_script_object_ && script_object_gone != nullptr)
        script_object_gone(this);
    delete_children();
    free_text();
    if (holds_macro_)
        delete macro_;
}

void XMLNode::free_text()
{
    XMLText*& text = held_text_slot();
    if (text == nullptr)
        return;
    // A text object in the arena still needs its destructor, as it may own a heap block, but its
    // own memory must not go to delete.
    if (text_in_arena_)
        std::destroy_at(text);
    else
        delete text;
    text = nullptr;
    text_in_arena_ = false;
}

void XMLNode::set_macro_in_place(XMLMacro&& macro)
{
    // The text pointer is carried over into the new block, not copied, and is read before the old
    // block is deleted.
    auto* held = new MacroAndText{std::move(macro), held_text()};
    if (holds_macro_)
        delete macro_;
    macro_ = held;
    holds_macro_ = true;
    note_heap_memory();
}

void XMLNode::set_text(std::string text)
{
    set_text_in(text, nullptr);
}

// A null arena means heap storage. An existing text object is reused wherever it lives, so
// text_in_arena_ tells where the object is, not where its characters are. An arena node is marked
// before it takes heap text, since otherwise its deletion could skip the destructor and leak.
void XMLNode::set_text_in(std::string_view text, XMLArena* arena)
{
    if (arena == nullptr && in_arena_)
        note_heap_memory();
    XMLText*& held = held_text_slot();
    if (held == nullptr) {
        if (arena != nullptr) {
            held = ::new (arena->allocate(sizeof(XMLText), alignof(XMLText))) XMLText;
            text_in_arena_ = true;
        } else {
            held = new XMLText;
        }
    }
    if (arena != nullptr)
        held->assign_in(text, *arena);
    else
        held->assign(text);
}

static_assert(sizeof(void*) != 8 || sizeof(XMLNode) == 64, "an XMLNode fills one cache line");

// Out of line, as the destroying delete is: a compiler that sees the global
// operator new inlined at a delete takes them for a mismatched pair.
void* XMLNode::operator new(std::size_t size)
{
    return ::operator new(size);
}

void XMLNode::operator delete(void* memory) noexcept
{
    ::operator delete(memory);
}

void XMLNode::operator delete(XMLNode* node, std::destroying_delete_t)
{
    if (node->is_document_) [[unlikely]] {
        // The cast makes this run XMLDocument's destructor and use its operator delete.
        delete static_cast<XMLDocument*>(node);
        return;
    }
    // An arena node that holds nothing outside the arena, nor has a node
    // below it that does, is left to the arena as it is.
    if (!node->needs_destructor())
        return;
    // Read before the destructor call, after which the node's fields may no longer be used. A
    // destroying delete has to call the destructor itself.
    const bool in_arena = node->in_arena_;
    node->~XMLNode();
    if (!in_arena)
        ::operator delete(node);
}

XMLNode* XMLNode::make(XMLArena* arena)
{
    if (arena == nullptr)
        return new XMLNode;
    XMLNode* node = new (*arena) XMLNode;
    node->in_arena_ = true;
    return node;
}

// Overwrites this node even when it is read-only, and takes over the other's read-only flag. The
// parent link and a held macro stay as they are. Children come last, because replacing them may
// destroy other when it lies below this node.
void XMLNode::assign(const XMLNode& other)
{
    if (this == &other)
        return;
    if (in_arena_)
        note_heap_memory();
    node_type_ = other.node_type_;
    name_ = other.name_;
    parameters_ = other.parameters_;
    read_only_ = other.read_only_;
    if (const XMLText* text = other.held_text(); text != nullptr && !text->empty())
        set_text_in(text->view(), nullptr);
    else
        clear_text();
    line_ = other.line_;
    source_path_ = other.source_path_;
    copy_children_from(other);
}

void XMLNode::copy_children_from(const XMLNode& other)
{
    // Copy first: other may be a descendant of this node.
    ChildList copies;
    // Room is made first so that push_back need not grow the array between creating a copy and
    // storing it, where a failure would lose the copy.
    copies.reserve(other.children_.size());
    try {
        for (const XMLNode* c : other.children_) {
            copies.push_back(new XMLNode(*c));
            copies.back()->parent_ = this;
        }
    } catch (...) {
        // A failed copy leaves this node's old children in place; only the copies made so far are
        // deleted.
        for (XMLNode* c : copies)
            delete c;
        throw;
    }
    delete_children();
    children_.swap(copies);
    if (children_.empty())
        return;
    note_heap_memory();
    // Must follow delete_children, which clears this mark. Without it the new heap children would
    // be passed over at deletion.
    note_heap_memory_below();
}

// Does nothing on a read-only node. Line number and source path are kept.
void XMLNode::clear()
{
    if (read_only_)
        return;
    delete_children();
    node_type_ = empty_node;
    name_ = idstring();
    clear_text();
    parameters_.clear();
}

XMLNode* XMLNode::add_child(const XMLNode& node)
{
    auto copy = std::make_unique<XMLNode>(node);
    // The copy brought its source's flag along; the whole copied subtree now follows this node's
    // instead.
    copy->set_read_only(read_only_);
    return adopt_child(std::move(copy));
}

XMLNode* XMLNode::adopt_child(std::unique_ptr<XMLNode> node)
{
    // The unique_ptr keeps ownership until the end, so the node is still freed if growing the
    // array throws.
    children_.push_back(node.get());
    // The array may have moved to the heap.
    note_heap_memory();
    attach_child(*node);
    return node.release();
}

void XMLNode::set_name(idstring name)
{
    if (!read_only_)
        name_ = name;
}

void XMLNode::set_read_only(bool read_only)
{
    read_only_ = read_only;
    for (XMLNode* c : children_)
        c->set_read_only(read_only);
}

void XMLNode::delete_children()
{
    if (children_.begin() == nullptr)
        return;
    // Without the mark every child is an arena node that is left as it is.
    // With it, most children may still be such nodes (one macro definition
    // marks a root over thousands of elements): each is looked at here, the
    // next ones fetched ahead, and only the rest are deleted.
    if (heap_memory_below_) {
        XMLNode* const* const children = children_.begin();
        const std::size_t count = children_.size();
        constexpr std::size_t ahead = 8;
        for (std::size_t i = 0; i < count; ++i) {
            // With 20 children, i from 0 to 11 fetches children 8 to 19; the test keeps the read
            // inside the array.
            if (i + ahead < count)
                __builtin_prefetch(children[i + ahead]);
            if (children[i]->needs_destructor())
                delete children[i];
        }
    }
    children_.release();
    heap_memory_below_ = false;
}

void XMLNode::note_heap_memory_below()
{
    // Stopping at the first marked node relies on the ancestors of a marked node being marked too.
    for (XMLNode* n = this; n != nullptr && !n->heap_memory_below_; n = n->parent_)
        n->heap_memory_below_ = true;
}

const XMLMacro& XMLNode::macro() const
{
    static const XMLMacro none;
    return holds_macro_ ? macro_->macro : none;
}

idstring XMLNode::name() const
{
    static const idstring text_name("#text");
    return node_type_ == text_node ? text_name : name_;
}

const std::string& XMLNode::name_text() const
{
    // name() returns a temporary, so this depends on str() referring to storage that outlives the
    // idstring object.
    return name().str();
}

// Joins text in document order through nested elements: x<b>y</b>z inside an element gives "xyz".
// Children of other types, such as macro definitions, add nothing.
std::string XMLNode::inner_text() const
{
    if (node_type_ == text_node)
        return text();
    std::string out;
    for (const XMLNode* c : children_) {
        if (c->node_type_ == text_node)
            out += c->text().view();
        else if (c->node_type_ == element)
            out += c->inner_text();
    }
    return out;
}

// ---- Parameters -----------------------------------------------------------

namespace
{
const XMLText* find_text(const XMLNode::ParameterList& parameters, idstring key)
{
    // A linear search where the first match wins. The pointer goes into the list, so adding a
    // parameter may invalidate it.
    for (const XMLNode::Parameter& p : parameters) {
        if (p.key == key)
            return &p.text;
    }
    return nullptr;
}
} // namespace

bool XMLNode::has_parameter(XMLKey key) const
{
    return find_text(parameters_, key.id) != nullptr;
}

// The default stands in only for a missing key; an attribute that is present but empty gives its
// empty text.
XMLTextView XMLNode::parameter_or_default(XMLKey key, const std::string& default_text) const
{
    const XMLText* t = find_text(parameters_, key.id);
    return t ? XMLTextView(*t) : XMLTextView(default_text);
}

XMLTextView XMLNode::parameter(XMLKey key) const
{
    const XMLText* t = find_text(parameters_, key.id);
    return t ? XMLTextView(*t) : XMLTextView();
}

XMLText& XMLNode::parameter_ref(XMLKey key)
{
    // The caller may give the text a heap block, and a new key may move the
    // array to the heap.
    if (in_arena_)
        note_heap_memory();
    for (Parameter& p : parameters_) {
        if (p.key == key.id)
            return p.text;
    }
    // Asking for a missing key creates it, so has_parameter answers true from then on. A later
    // addition may move the array and leave earlier references dangling.
    Parameter& added = parameters_.emplace_back();
    added.key = key.id;
    return added.text;
}

idstring XMLNode::idstring_parameter(XMLKey key, idstring default_value) const
{
    const XMLText* t = find_text(parameters_, key.id);
    return t ? idstring(t->view()) : default_value;
}

bool XMLNode::read_idstring_parameter(idstring& out, XMLKey key) const
{
    const XMLText* t = find_text(parameters_, key.id);
    if (!t)
        return false;
    out = idstring(t->view());
    return true;
}

bool XMLNode::read_string_parameter(std::string& out, XMLKey key) const
{
    const XMLText* t = find_text(parameters_, key.id);
    if (!t)
        return false;
    out = *t;
    return true;
}

bool XMLNode::read_int_parameter(std::int32_t& out, XMLKey key) const
{
    const XMLText* t = find_text(parameters_, key.id);
    if (!t)
        return false;
    out = plat::parse_int(t->view());
    return true;
}

bool XMLNode::read_float_parameter(float& out, XMLKey key) const
{
    const XMLText* t = find_text(parameters_, key.id);
    if (!t)
        return false;
    // Numbers are decimal: "nan" and "inf" are as unreadable as any other
    // text without a number. Each gives 0, and is reported, so that neither
    // a NaN nor a quiet 0 stands in for a number that the file got wrong. A
    // value beyond the range of a float is the infinity of its sign, which
    // the readers that need a finite value refuse with their own error.
    std::size_t used = 0;
    const float value = static_cast<float>(plat::parse_double(t->view(), &used));
    // Only text from which nothing could be read counts as unreadable. The answer is still true,
    // since the attribute exists.
    if (used == 0) {
        report_unreadable_number(key.id, t->view());
        out = 0;
        return true;
    }
    out = value;
    return true;
}

void XMLNode::report_unreadable_number(idstring key, std::string_view text) const
{
    std::string where = line_place(source_path_.str(), line_, LineForm::number);
    if (!where.empty())
        where += ": ";
    // For example: element unit, attribute speed: "fast" is not a number; read as 0.
    report_problem(where + "element " + name_text() + ", attribute " + key.str() + ": \"" + std::string(text) +
                   "\" is not a number; read as 0");
}

bool XMLNode::read_bool_parameter(bool& out, XMLKey key) const
{
    const XMLText* t = find_text(parameters_, key.id);
    if (!t)
        return false;
    // Only the exact text "true" counts: "True" and "1" both set out to false, and the call still
    // answers true.
    out = *t == "true";
    return true;
}

bool XMLNode::read_hex_parameter(std::uint32_t& out, XMLKey key) const
{
    const XMLText* t = find_text(parameters_, key.id);
    if (!t)
        return false;
    std::size_t pos = 0;
    std::uint32_t v = 0;
    // When no hex number is found out keeps its value, though the answer is true because the
    // attribute is there.
    if (plat::scan_hex(t->view(), pos, v))
        out = v;
    return true;
}

bool XMLNode::read_vector3_parameter(Vector3& out, XMLKey key) const
{
    const XMLText* t = find_text(parameters_, key.id);
    if (!t)
        return false;
    // Starts from the caller's values, so a component that scan_floats does not write keeps what
    // it had.
    float v[3] = {out.x, out.y, out.z};
    plat::scan_floats(t->view(), v, 3);
    out = {v[0], v[1], v[2]};
    return true;
}

bool XMLNode::read_parsed_parameter(Vector2& out, XMLKey key) const
{
    const XMLText* t = find_text(parameters_, key.id);
    if (!t)
        return false;
    std::istringstream in(t->str());
    // The classic locale keeps "." as the decimal point whatever the global locale is.
    in.imbue(std::locale::classic());
    in >> out.x;
    // A missing or unreadable second number repeats the first: "2 3" gives (2, 3), while "2" and
    // "2,3" both give (2, 2).
    if (!(in >> out.y))
        out.y = out.x;
    return true;
}

// The names end with an empty idstring, and values needs an entry for each name before it. With
// names a, b and values 3, 7 the text "b" gives 7. Unlike the other readers, this one answers
// false for text it does not know, leaving out unchanged.
bool XMLNode::read_enum_parameter(std::int32_t& out, XMLKey key, const idstring* names, const std::int32_t* values) const
{
    const XMLText* t = find_text(parameters_, key.id);
    if (!t || t->empty())
        return false;
    const idstring value(t->view());
    for (int i = 0; !names[i].empty(); ++i) {
        if (names[i] == value) {
            out = values[i];
            return true;
        }
    }
    return false;
}

// ---- Children -------------------------------------------------------------

XMLNode* XMLNode::child(int index) const
{
    // The index counts children of every type, text nodes included.
    if (index < 0 || index >= static_cast<int>(children_.size()))
        return nullptr;
    return children_[static_cast<std::size_t>(index)];
}

// Looks at direct children only and returns the first element of that name, or null.
XMLNode* XMLNode::find_child(XMLKey name) const
{
    for (XMLNode* c : children_) {
        if (c->node_type_ == element && c->name_ == name.id)
            return c;
    }
    return nullptr;
}

} // namespace tvx
