/*
 * Keeps localised texts in a map from the key's 32-bit index to the text, and remembers the loaded
 * paths so that a repeated load returns at once. Files add to one table, where a later text
 * replaces an earlier one under the same id.
 */
#include "application/localizer.h"

#include "utility/xml_document.h"

namespace tvx {

void Localizer::register_members(tvx::script::MemberTable& table)
{
    using tvx::script::add_member;
    add_member(table, "load", &Localizer::load);
    add_member(table, "lookup", &Localizer::lookup);
    add_member(table, "flush", &Localizer::flush);
}

bool Localizer::load(const std::string& path)
{
    if (loaded_files_.count(path))
        return true;
    tvx::XMLDocument document;
    if (!document.load(path))
        return false;
    // Read into a copy first, so that a reader error leaves the table as it was.
    std::map<std::uint32_t, std::string> loaded = strings_;
    for (const tvx::XMLNode* entry : document.children_of(tvx::XMLNode::elements)) {
        if (entry->name_text() != "string")
            continue;
        tvx::script::idstring key;
        std::string id_text;
        if (entry->read_string_parameter(id_text, "id"))
            key = tvx::script::idstring(id_text);
        std::string text;
        entry->read_string_parameter(text, "value");
        // An empty value is skipped, so it cannot blank out a text loaded earlier.
        if (key != tvx::script::idstring() && !text.empty())
            loaded[key.index()] = text;
    }
    // The old map dies when this function returns, and references that lookup gave out earlier die
    // with it.
    strings_.swap(loaded);
    loaded_files_.insert(path);
    return true;
}

const std::string& Localizer::lookup(tvx::script::idstring key)
{
    auto found = strings_.find(key.index());
    if (found != strings_.end())
        return found->second;
    static const std::string empty;
    return empty;
}

void Localizer::flush()
{
    strings_.clear();
    loaded_files_.clear();
}

} // namespace tvx
