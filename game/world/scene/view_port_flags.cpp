/*
 * Splits the text at each bar and ORs one bit per known word, so "default|stelvane" gives 3.
 */
#include "world/scene/view_port_flags.h"

#include "utility/string_utils.h"

namespace tvx {

std::uint32_t parse_viewport_flags(const std::string& text)
{
    std::uint32_t mask = 0;
    for (const std::string& word : split_non_empty(text, '|')) {
        if (word == "default")
            mask |= 1u;
        else if (word == "stelvane")
            mask |= 2u;
    }
    return mask;
}

} // namespace tvx
