#include "animation/ground_probe.h"

#include <cstdlib>

namespace tvx::animation {

std::uint64_t parse_slot_list(const std::string& text, std::uint64_t default_mask)
{
    std::uint64_t mask = 0;
    bool any_piece = false;
    std::size_t at = 0;
    while (at < text.size()) {
        if (text[at] == ' ') {
            ++at;
            continue;
        }
        std::size_t end = text.find(' ', at);
        if (end == std::string::npos)
            end = text.size();
        any_piece = true;
        const std::string piece = text.substr(at, end - at);
        // strtoll reads a leading sign and digits and gives 0 for none; huge
        // values saturate, which lies outside the slots anyway.
        const long long slot = std::strtoll(piece.c_str(), nullptr, 10);
        if (slot >= 0 && slot < 64)
            mask |= std::uint64_t(1) << slot;
        at = end;
    }
    return any_piece ? mask : default_mask;
}

} // namespace tvx::animation
