/*
 * Exposes one text-splitting helper to scripts: the free split_string cuts the text, and the
 * pieces are repacked as script string values.
 */
#include "application/script_utility.h"

#include "script/class_string.h"
#include "utility/string_utils.h"

#include <memory>
#include <vector>

namespace tvx {

void ScriptUtility::register_members(tvx::script::MemberTable& table)
{
    tvx::script::add_member(table, "split_string", &ScriptUtility::split_string);
}

tvx::script::ScriptVector* ScriptUtility::split_string(const std::string& text, const std::string& separator)
{
    std::vector<std::string> pieces;
    if (separator.empty()) {
        if (!text.empty())
            pieces.push_back(text);
    } else {
        ::split_string(pieces, text, separator, false);
    }
    auto vector = std::make_unique<tvx::script::ScriptVector>(true);
    for (const std::string& piece : pieces)
        vector->push_back(tvx::script::ClassString::make_value(piece));
    // Ownership passes to the caller only here, so an exception while filling the vector still
    // frees it.
    return vector.release();
}

} // namespace tvx
