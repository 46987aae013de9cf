#include "world/scene/view_port_flags.h"

namespace tvx {

std::uint32_t parse_viewport_flags(const std::string& text)
{
    std::uint32_t mask = 0;
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find('|', start);
        if (end == std::string::npos)
            end = text.size();
        const std::string word = text.substr(start, end - start);
        if (word == "default")
            mask |= 1u;
        else if (word == "stelvane")
            mask |= 2u;
        start = end + 1;
    }
    return mask;
}

} // namespace tvx
