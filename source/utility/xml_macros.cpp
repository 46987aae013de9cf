// Macros, includes and the path query of the XML parser.
//
// Macro calls are replaced while a file is read; replacement is bounded
// (replacements of a text beyond the calls it held, size of a text, total
// size of the macro bodies, and the work of the whole document, see
// XMLDocument::expansion_budget) so that a self-referential or exponentially
// growing macro ends in a reader error instead of a hang. Includes are loaded through
// XMLDocument::load; an include cycle or a chain deeper than
// XMLDocument::max_include_depth counts as a file that could not be loaded.
#include <algorithm>

#include "platform/system/number_text.h"
#include "utility/math_expression.h"
#include "utility/string_utils.h"
#include "utility/xml_document.h"
#include "utility/xml_parser.h"

namespace tvx
{

namespace
{

bool is_identifier_char(char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}

bool is_trim_char(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

std::string trim(const std::string& text)
{
    std::size_t b = 0, e = text.size();
    while (b < e && is_trim_char(text[b]))
        ++b;
    while (e > b && is_trim_char(text[e - 1]))
        --e;
    return text.substr(b, e - b);
}

void check_size(const std::string& text, XMLParseContext& context)
{
    if (text.size() > XMLDocument::max_macro_text)
        context.reader->error("Macro expansion too large");
}

// Searching and rewriting whole texts runs at memory speed, several times
// faster than reading text again code point by code point: it is charged to
// the document's expansion budget at an eighth of its size.
void charge_bulk(XMLParseContext& context, std::size_t bytes)
{
    charge_expansion(context, bytes / 8 + 1);
}

// Replaces every occurrence of name in text by value. After a replacement
// the search goes on from the earliest place where a new occurrence can
// start, which finds what a search from the beginning would find.
// How often name occurs in text (charged as a search of the whole text).
std::size_t occurrences(const std::string& text, const std::string& name, XMLParseContext& context)
{
    charge_bulk(context, text.size());
    std::size_t count = 0;
    for (std::size_t at = text.find(name); at != std::string::npos; at = text.find(name, at + 1))
        ++count;
    return count;
}

void replace_parameter(std::string& text, const std::string& name, const std::string& value, XMLParseContext& context)
{
    std::size_t from = 0;
    std::size_t count = 0;
    std::size_t work = 0;
    // Every occurrence the text holds is replaced; only a replacement that
    // keeps making new ones runs past the allowance.
    const std::size_t allowed = occurrences(text, name, context) + XMLDocument::max_macro_replacements;
    for (;;) {
        const std::size_t pos = text.find(name, from);
        if (pos == std::string::npos)
            return;
        work += text.size();
        charge_bulk(context, text.size());
        if (++count > allowed || work > XMLDocument::max_macro_work)
            context.reader->error("Macro parameter " + name + " is replaced without end");
        text.replace(pos, name.size(), value);
        check_size(text, context);
        from = pos + 1 >= name.size() ? pos + 1 - name.size() : 0;
    }
}

} // namespace

void parse_macro_name(XMLMacro& macro, const std::string& name_text)
{
    macro.parameter_names.clear();
    macro.order.clear();
    const std::size_t open = name_text.find('(');
    if (open == std::string::npos) {
        macro.name = "@" + trim(name_text);
        return;
    }
    // Blanks before "(" would give a name that no call can reach.
    std::string base = name_text.substr(0, open);
    while (!base.empty() && is_trim_char(base.back()))
        base.pop_back();
    macro.name = "@" + base;
    std::size_t close = name_text.find(')', open + 1);
    if (close == std::string::npos)
        close = name_text.size();
    const std::string list = name_text.substr(open + 1, close - open - 1);
    std::vector<std::string> pieces;
    split_string(pieces, list, ",", false);
    for (const std::string& piece : pieces)
        macro.parameter_names.push_back("$" + trim(piece));
    for (std::uint32_t i = 0; i < macro.parameter_names.size(); ++i)
        macro.order.push_back(i);
    std::stable_sort(macro.order.begin(), macro.order.end(), [&](std::uint32_t a, std::uint32_t b) {
        return macro.parameter_names[a] > macro.parameter_names[b];
    });
}

void define_macro(XMLMacro& macro, const std::string& name_text, const std::string& body, XMLParseContext& context)
{
    parse_macro_name(macro, name_text);
    if (body.find('@') != std::string::npos)
        macro.body = expand_macros(*context.macro_scope, body, context);
    else
        macro.body = body;
}

std::string expand_macros(const XMLMacroScope& scope, const std::string& text, XMLParseContext& context)
{
    std::string work = text;
    std::size_t p = work.find('@');
    std::size_t rewritten = 0;
    while (p != std::string::npos) {
        std::size_t e = p + 1;
        while (e < work.size() && is_identifier_char(work[e]))
            ++e;
        // Every lookup is paid for, whether it finds a macro or not, so
        // that text full of calls of unknown names cannot be searched
        // again and again for free.
        charge_expansion(context, e - p);
        if (const XMLMacro* macro = scope.find(std::string_view(work).substr(p + 1, e - p - 1))) {
            // Each try searches the whole text for the call. Every call the
            // text holds is replaced; only calls that keep making new calls
            // run past the allowance.
            charge_bulk(context, work.size());
            const std::size_t allowed = occurrences(work, macro->name, context) + XMLDocument::max_macro_replacements;
            std::size_t replacements = 0;
            while (expand_macro(*macro, work, context)) {
                check_size(work, context);
                charge_bulk(context, work.size());
                rewritten += work.size();
                if (++replacements > allowed || rewritten > XMLDocument::max_macro_work)
                    context.reader->error("Macro " + macro->name + " is expanded without end");
            }
        }
        p = p + 1 < work.size() ? work.find('@', p + 1) : std::string::npos;
    }
    return work;
}

std::size_t parse_call_arguments(const std::string& text, std::size_t position, std::vector<std::string>& arguments)
{
    arguments.clear();
    const std::size_t open = text.find('(', position);
    const std::size_t close = text.find(')', position);
    if (open == std::string::npos || close == std::string::npos || close < open)
        return position;
    std::vector<std::string> pieces;
    split_string(pieces, text.substr(open + 1, close - open - 1), ",", true);
    for (const std::string& piece : pieces)
        arguments.push_back(trim(piece));
    return close + 1;
}

bool expand_macro(const XMLMacro& macro, std::string& text, XMLParseContext& context)
{
    const std::size_t pos = text.find(macro.name);
    if (pos == std::string::npos)
        return false;
    const std::size_t after = pos + macro.name.size();
    if (after < text.size() && is_identifier_char(text[after]))
        return false;
    if (macro.parameter_names.empty()) {
        text.replace(pos, macro.name.size(), macro.evaluate ? evaluate_macro_body(macro.body, context) : macro.body);
        return true;
    }
    std::vector<std::string> arguments;
    const std::size_t end = parse_call_arguments(text, after, arguments);
    while (arguments.size() > macro.parameter_names.size() && arguments.back().empty())
        arguments.pop_back();
    if (arguments.size() != macro.parameter_names.size())
        context.reader->error("Wrong number of macro parameters to " + macro.name);
    std::string copy = macro.body;
    for (const std::uint32_t index : macro.order)
        replace_parameter(copy, macro.parameter_names[index], arguments[index], context);
    if (macro.evaluate)
        copy = evaluate_macro_body(copy, context);
    text.replace(pos, end - pos, copy);
    return true;
}

std::string evaluate_macro_body(const std::string& text, XMLParseContext& context)
{
    if (!context.math)
        context.math = std::make_shared<MathExpression>();
    MathExpression::Program program;
    context.math->compile(text, context.reader->name(), static_cast<int>(context.reader->line), program);
    const float value = program.items.empty() ? program.constant.x : context.math->evaluate_float(program);
    return plat::format_fixed(value, 6);
}

// ---- Includes -------------------------------------------------------------

namespace
{

// Whether loading path from document would include a file that is already
// being parsed further up, or nest includes too deeply.
bool include_refused(const XMLDocument& document, const std::string& path)
{
    const std::string wanted = normalize_path(path, false, false);
    int depth = 0;
    for (const XMLDocument* d = &document; d != nullptr; d = d->includer()) {
        if (++depth > XMLDocument::max_include_depth)
            return true;
        if (normalize_path(d->path(), false, false) == wanted)
            return true;
    }
    return false;
}

} // namespace

void XMLNode::resolve_include(XMLNode& including, const XMLNode& include, XMLParseContext& context)
{
    XMLDocument& includer = *context.document;
    std::string path = includer.resolve_path(include.parameter("href"));
    if (include.has_parameter("parse") && include.parameter("parse") == "text")
        return;

    std::string fragment;
    const std::size_t hash = path.find('#');
    if (hash != std::string::npos) {
        for (const char c : path.substr(hash + 1)) {
            if (c != ' ' && c != '\t' && c != '\n')
                fragment.push_back(c);
        }
        path.erase(hash);
    }

    XMLDocument document;
    document.set_no_cache(true);
    document.borrow_scope_of(includer);
    const bool loaded = !include_refused(includer, path) && document.load(path);
    if (!loaded) {
        // Recorded all the same, so that a cache turns stale once the file
        // appears.
        includer.add_include(path);
        return;
    }
    includer.add_includes_of(document);
    includer.add_include(path);

    if (fragment.empty())
        fragment = "xpointer(/" + document.name_text() + "/*)";
    if (fragment.compare(0, 8, "xpointer") == 0)
        fragment = fragment.size() >= 10 ? fragment.substr(9, fragment.size() - 10) : std::string();

    std::vector<XMLNode*> selected;
    document.select(fragment, selected);
    for (const XMLNode* node : selected) {
        if (node->node_type() == macro_definition) {
            context.macro_scope->add(node->macro());
            if (context.macro_scope->body_bytes() > XMLDocument::max_macro_bytes)
                context.reader->error("Macro definitions too large");
        } else {
            std::unique_ptr<XMLNode> copy = std::make_unique<XMLNode>(*node);
            including.children_.push_back(copy.get());
            // The array may have moved to the heap.
            including.note_heap_memory();
            including.attach_child(*copy.release());
        }
    }
}

void XMLNode::select(const std::string& path, std::vector<XMLNode*>& out)
{
    if (path.empty() || path[0] != '/')
        return;
    const std::size_t second = path.find('/', 1);
    const std::string root_name = path.substr(1, second == std::string::npos ? std::string::npos : second - 1);
    if (root_name != name_text())
        return;
    select_children(second == std::string::npos ? path : path.substr(second + 1), out);
}

void XMLNode::select_children(const std::string& rest, std::vector<XMLNode*>& out)
{
    if (rest.empty() || rest == "/") {
        out.push_back(this);
        return;
    }
    const std::size_t slash = rest.find('/');
    const std::string head = rest.substr(0, slash);
    const std::string tail = slash == std::string::npos ? std::string() : rest.substr(slash + 1);
    for (XMLNode* c : children_) {
        if ((c->node_type_ & elements_and_macros) == 0)
            continue;
        if (head == "*" || c->name_text() == head)
            c->select_children(tail, out);
    }
}

// ---- Paths and include records ---------------------------------------------

std::string XMLDocument::resolve_path(const std::string& reference) const
{
    std::string r = reference;
    std::string d = directory_;
    if (!r.empty() && (r[0] == '/' || r[0] == '\\')) {
        d.clear();
    } else {
        while (r.compare(0, 2, "..") == 0) {
            r.erase(0, std::min<std::size_t>(3, r.size()));
            // Back to just after the backslash before the one that ends d.
            if (d.size() >= 2) {
                const std::size_t previous = d.rfind('\\', d.size() - 2);
                if (previous != std::string::npos)
                    d.erase(previous + 1);
            }
        }
    }
    const std::string joined = d + r;
    const std::size_t hash = joined.find('#');
    if (hash == std::string::npos)
        return normalize_path(joined, false, false);
    return normalize_path(std::string_view(joined).substr(0, hash), false, false) + joined.substr(hash);
}

void XMLDocument::add_include(const std::string& path)
{
    includes_.insert(normalize_path(path, false, false));
}

void XMLDocument::add_includes_of(const XMLDocument& other)
{
    for (const std::string& p : other.includes_)
        includes_.insert(normalize_path(p, false, false));
}

void XMLDocument::split_path(const std::string& path)
{
    const std::string normal = normalize_path(path, false, false);
    const std::size_t slash = normal.rfind('\\');
    if (slash == std::string::npos) {
        directory_.clear();
        file_name_ = path;
    } else {
        directory_ = normal.substr(0, slash + 1);
        file_name_ = normal.substr(slash + 1);
    }
}

} // namespace tvx
