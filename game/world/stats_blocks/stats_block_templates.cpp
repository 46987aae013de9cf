/*
 * Turns XML template files into named StatsBlock objects, and unit "stats" elements into recipes
 * for copying them. load_folder walks the folders and hands each parsed root to read_templates,
 * whose blocks end in templates_, keyed by the index of the name's idstring. load_description
 * resolves each setting to an index in its own copy of the template, and create_block later
 * replays those settings on a fresh copy. Templates must therefore be loaded before the
 * descriptions that use them. Both sides read numbers with scan_stats_number and note skipped
 * content in their problem lists.
 */
#include "world/stats_blocks/stats_block_templates.h"

#include "utility/problem_list.h"
#include "utility/string_utils.h"
#include "utility/virtual_file_system.h"
#include "utility/xml_document.h"
#include "utility/xml_node.h"

#include <algorithm>
#include <charconv>
#include <exception>
#include <limits>

namespace tvx {

namespace {

// Only A to Z change; other bytes, UTF-8 sequences included, pass through, and the result does not
// depend on the locale.
std::string stats_template_lower_ascii(std::string text)
{
    for (char& c : text)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return text;
}

// The kind code of a type word (any case), or -1.
std::int32_t stats_template_kind_of(const std::string& word)
{
    // A word's position is its kind code, so this order must agree with the StatsBlock type
    // constants: read_template_block passes the position to add_value and compares it with them.
    // "Vector" is lowered to "vector" and gives 5.
    static const char* const words[] = {"number", "string", "boolean", "object", "list", "vector", "map"};
    const std::string lower = stats_template_lower_ascii(word);
    for (std::int32_t i = 0; i < 7; ++i)
        if (lower == words[i])
            return i;
    return -1;
}

// Cannot report a missing attribute, so the callers ask has_parameter first.
std::string stats_template_attribute(const XMLNode& node, const char* key)
{
    std::string out;
    node.read_string_parameter(out, key);
    return out;
}

} // namespace

// Writes out only on success, so a caller's preset value survives a failure; read_template_block
// relies on this for its 0. "12.5px" gives 12.5.
bool scan_stats_number(const std::string& text, float& out)
{
    // from_chars skips no white space and takes no plus sign, so both are consumed by hand; a
    // minus is remembered and applied at the end.
    const char* p = text.data();
    const char* end = p + text.size();
    while (p < end && (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r' || *p == '\f' || *p == '\v'))
        ++p;
    bool negative = false;
    if (p < end && (*p == '+' || *p == '-')) {
        negative = *p == '-';
        ++p;
    }
    // A second sign is no number ("+-1"), as for "%f".
    if (p == end || *p == '+' || *p == '-')
        return false;
    float value = 0.0f;
    const auto [rest, error] = std::from_chars(p, end, value, std::chars_format::general);
    // Tests the pointer and not the error code, because a number out of range also sets an error
    // but moves rest past its text.
    if (rest == p)
        return false;
    // from_chars leaves value untouched here, so the result is chosen from the text. The leading
    // sign is already consumed, so a minus found now belongs to the exponent: "1e-60" gives 0,
    // "1e60" infinity, and "-1e60" negative infinity through the negation below.
    if (error == std::errc::result_out_of_range) {
        // Overflow reads as infinity, underflow as zero, as strtof gives.
        const bool tiny = std::find_if(p, rest, [](char c) { return c == 'e' || c == 'E'; }) != rest &&
                          std::find(p, rest, '-') != rest;
        value = tiny ? 0.0f : std::numeric_limits<float>::infinity();
    }
    out = negative ? -value : value;
    return true;
}

// ------------------------------------------------------------ templates

StatsBlockTemplateManager::StatsBlockTemplateManager(VirtualFileSystem* files, const std::string& folder)
    : files_(files)
{
    load_statsblock_templates(folder);
}

StatsBlockTemplateManager::~StatsBlockTemplateManager() = default;

bool StatsBlockTemplateManager::has_template(script::idstring template_name) const
{
    return templates_.count(static_cast<std::int32_t>(template_name.index())) != 0;
}

// An unknown name gives default_block_, which looks like a real template without values; a caller
// that must tell the two apart asks has_template first, as load_description does.
const StatsBlock& StatsBlockTemplateManager::find_template(script::idstring template_name) const
{
    const auto found = templates_.find(static_cast<std::int32_t>(template_name.index()));
    return found != templates_.end() ? *found->second : default_block_;
}

void StatsBlockTemplateManager::load_statsblock_templates(const std::string& folder)
{
    load_folder(folder, 0);
}

void StatsBlockTemplateManager::load_folder(const std::string& folder, int depth)
{
    // The starting folder has depth 0, so depth 32 is still read and depth 33 returns. The limit
    // also ends the recursion should a listing lead back to an outer folder.
    if (files_ == nullptr || depth > max_folder_depth)
        return;
    VirtualFileSystem& vfs = *files_;
    // Names come back lower case; sorted, the first definition of a name is
    // the same on every machine.
    std::vector<std::string> files;
    vfs.list(files, folder, "sb_*.xml", false);
    std::sort(files.begin(), files.end());
    // A folder's own files are read before its sub-folders, so a template here wins over one of
    // the same name further down.
    for (const std::string& file : files) {
        const std::string path = normalize_path(folder + "/" + file, false, false);
        // A file that does not parse gives no templates; the others still
        // count.
        XMLDocument document;
        if (!load_xml_noting_problems(document, path, problems_))
            continue;
        read_templates(document.root(), path);
    }
    std::vector<std::string> folders;
    vfs.list(folders, folder, "*.*", true);
    std::sort(folders.begin(), folders.end());
    for (const std::string& sub : folders) {
        // Following these entries would read this folder or its parent again.
        if (sub == "." || sub == "..")
            continue;
        load_folder(normalize_path(folder + "/" + sub, false, false), depth + 1);
    }
}

void StatsBlockTemplateManager::read_templates(const XMLNode& root, const std::string& path)
{
    const script::idstring block_tag("block");
    for (XMLNode* child : root.children_of(XMLNode::elements))
        if (child->name() == block_tag)
            read_template_block(*child, path);
}

void StatsBlockTemplateManager::read_template_block(const XMLNode& element, const std::string& path)
{
    // Built aside and stored only at the end, so a block dropped on the way leaves nothing behind
    // but its notes.
    StatsBlock local;
    if (!element.has_parameter("name")) {
        problems_.push_back(path + ": a block without a name is skipped");
        return;
    }
    const std::string template_text = stats_template_attribute(element, "name");
    const script::idstring template_name(template_text);
    const std::string where = path + ": block '" + template_text + "'";
    const script::idstring var_tag("var");
    for (XMLNode* child : element.children_of(XMLNode::elements)) {
        if (child->name() != var_tag)
            continue;
        if (!child->has_parameter("name") || !child->has_parameter("type")) {
            problems_.push_back(where + ": a var without name or type is skipped");
            continue;
        }
        const std::string value_name = stats_template_attribute(*child, "name");
        const std::string type_word = stats_template_attribute(*child, "type");
        const std::int32_t kind = stats_template_kind_of(type_word);
        // A var that lacks an attribute is left out alone, but an unknown type word ends the whole
        // block: the values added so far are discarded with local.
        if (kind < 0) {
            problems_.push_back(where + ", var '" + value_name + "': unknown type '" + type_word +
                                "'; the block is dropped");
            return;
        }
        // The value is added before its default is looked at, so a var without a default still
        // takes its place in the block.
        const std::int32_t index = local.add_value(script::idstring(value_name), kind);
        if (!child->has_parameter("default"))
            continue;
        // Defaults of the object, list, vector and map kinds match no branch below and are ignored
        // without a note.
        const std::string text = stats_template_attribute(*child, "default");
        // When the scan fails, number still holds 0 and that is what gets stored.
        if (kind == StatsBlock::type_number) {
            float number = 0.0f;
            if (!scan_stats_number(text, number))
                problems_.push_back(where + ", var '" + value_name + "': default '" + text +
                                    "' is not a number; 0 is kept");
            local.set_number(index, number);
        } else if (kind == StatsBlock::type_string) {
            local.set_string(index, text);
        } else if (kind == StatsBlock::type_boolean) {
            // Text other than "true" in any case, such as "1" or "yes", sets false without a note.
            local.set_bool(index, stats_template_lower_ascii(text) == "true");
        }
    }
    local.register_script_library();
    const auto key = static_cast<std::int32_t>(template_name.index());
    // Checked after the vars are read, so a repeated block still gets its own faulty vars noted
    // before this note.
    if (templates_.count(key) != 0) {
        problems_.push_back(where + ": a template of this name was read before; the first is kept");
        return;
    }
    templates_.emplace(key, std::make_unique<StatsBlock>(local));
}

// ------------------------------------------------------------ descriptions

void StatsBlockDescriptionList::load_description(const XMLNode& element,
                                                 const StatsBlockTemplateManager* templates,
                                                 const std::string& source)
{
    // Notes start with "stats" when no source is given, otherwise with the source, as in
    // "tank.xml: stats".
    const std::string at = source.empty() ? std::string("stats") : source + ": stats";
    if (!element.has_parameter("block")) {
        problems_.push_back(at + " without a block is skipped");
        return;
    }
    const std::string template_text = stats_template_attribute(element, "block");
    StatsBlockDescription made;
    made.template_name = script::idstring(template_text);
    // Without a "name" the block takes its template's name, so two unnamed elements of one
    // template clash and the second is skipped below.
    made.name = element.has_parameter("name") ? script::idstring(stats_template_attribute(element, "name"))
                                              : made.template_name;
    const std::string where = at + " '" + made.name.str() + "'";
    for (const StatsBlockDescription& d : descriptions_) {
        if (d.name == made.name) {
            problems_.push_back(where + ": a block of this name was declared before; skipped");
            return;
        }
    }
    // Tested first because find_template would answer an unknown name with an empty block, and the
    // mistake would then show only as missing values.
    if (templates == nullptr || !templates->has_template(made.template_name)) {
        problems_.push_back(where + ": unknown template '" + template_text + "'; skipped");
        return;
    }
    // This copy fixes the layout the settings refer to: the indexes found below are used later by
    // create_block on copies of this same block, whatever becomes of the manager.
    auto local_block = std::make_shared<const StatsBlock>(templates->find_template(made.template_name));
    const StatsBlock& local = *local_block;
    const script::idstring var_tag("var");
    for (XMLNode* child : element.children_of(XMLNode::elements)) {
        if (child->name() != var_tag)
            continue;
        if (!child->has_parameter("name") || !child->has_parameter("value")) {
            problems_.push_back(where + ": a var without name or value is skipped");
            continue;
        }
        const std::string value_name = stats_template_attribute(*child, "name");
        const std::string text = stats_template_attribute(*child, "value");
        const std::string member = where + ", var '" + value_name + "'";
        const std::int32_t index = local.find_value(script::idstring(value_name));
        if (index < 0) {
            problems_.push_back(member + ": the template has no such value; skipped");
            continue;
        }
        // A continue inside this switch goes on with the next var and leaves the setting out; a
        // break only leaves the switch.
        switch (local.value_type(index)) {
        case StatsBlock::type_number: {
            float number = 0.0f;
            if (!scan_stats_number(text, number)) {
                problems_.push_back(member + ": '" + text + "' is not a number; skipped");
                continue;
            }
            made.settings.push_back({index, number});
            break;
        }
        case StatsBlock::type_string:
            made.settings.push_back({index, text});
            break;
        case StatsBlock::type_boolean:
            // Case counts here, unlike in a template default: "True" is skipped and noted.
            if (text != "true" && text != "false") {
                problems_.push_back(member + ": '" + text + "' is neither true nor false; skipped");
                continue;
            }
            made.settings.push_back({index, text == "true"});
            break;
        default:
            problems_.push_back(member + ": only numbers, strings and booleans can be set; skipped");
            continue;
        }
    }
    made.template_block = std::move(local_block);
    descriptions_.push_back(std::move(made));
}

// load_description refuses a repeated name, so the first match is the only one. The caller owns
// the new block.
std::unique_ptr<StatsBlock> StatsBlockDescriptionList::create(script::idstring block_name) const
{
    for (const StatsBlockDescription& d : descriptions_)
        if (d.name == block_name)
            return create_block(d);
    return nullptr;
}

std::vector<std::unique_ptr<StatsBlock>> StatsBlockDescriptionList::create_all() const
{
    std::vector<std::unique_ptr<StatsBlock>> made;
    made.reserve(descriptions_.size());
    for (const StatsBlockDescription& d : descriptions_)
        made.push_back(create_block(d));
    return made;
}

std::vector<script::idstring> StatsBlockDescriptionList::names() const
{
    std::vector<script::idstring> out;
    for (const StatsBlockDescription& d : descriptions_)
        out.push_back(d.name);
    return out;
}

// Makes an independent block on each call, so changes to it reach neither the shared template copy
// nor other blocks.
std::unique_ptr<StatsBlock> StatsBlockDescriptionList::create_block(const StatsBlockDescription& description)
{
    std::unique_ptr<StatsBlock> block;
    if (description.template_block != nullptr)
        block = std::make_unique<StatsBlock>(*description.template_block);
    else
        block = std::make_unique<StatsBlock>();
    block->name = description.name;
    // Replayed in the order of the element, so a var given twice is applied twice, the later one
    // last. The type held by the variant picks the setter.
    for (const StatsBlockDescription::Setting& s : description.settings) {
        if (const float* number = std::get_if<float>(&s.value))
            block->set_from_number(s.index, *number);
        else if (const std::string* text = std::get_if<std::string>(&s.value))
            block->set_from_string(s.index, *text);
        else
            block->set_from_bool(s.index, std::get<bool>(s.value));
    }
    return block;
}

} // namespace tvx
