/*
 * Edits, tests, prints and parses a set of 64 slots held in two 32-bit words. Parsing starts from
 * an empty mask, turns each blank-separated piece into a 64-bit number and hands it to the same
 * range-checked insertion other callers use, so numbers out of range drop out there.
 */
#include "physics/slot_mask.h"

#include <cctype>

namespace tvx {

void SlotMask::add_slot(std::int64_t slot)
{
    // Must precede the shift: a negative slot would give a negative shift count, which is
    // undefined. Slot 37 sets bit 5 of high.
    if (slot < 0 || slot > 63)
        return;
    (slot < 32 ? low : high) |= 1u << (slot % 32);
}

void SlotMask::remove_slot(std::int64_t slot)
{
    if (slot < 0 || slot > 63)
        return;
    (slot < 32 ? low : high) &= ~(1u << (slot % 32));
}

bool SlotMask::has(std::int64_t slot) const
{
    if (slot < 0 || slot > 63)
        return false;
    return ((slot < 32 ? low : high) >> (slot % 32)) & 1u;
}

std::string SlotMask::to_string() const
{
    std::string out = "[";
    bool first = true;
    for (int slot = 0; slot < 64; ++slot)
        if (has(slot)) {
            if (!first)
                out += ' ';
            out += std::to_string(slot);
            first = false;
        }
    out += ']';
    return out;
}

namespace {

// atoi of one piece, saturating instead of overflowing: optional blanks of
// other kinds, a sign, digits.
std::int64_t slot_mask_piece_number(const std::string& piece)
{
    std::size_t i = 0;
    while (i < piece.size() && std::isspace(static_cast<unsigned char>(piece[i])))
        ++i;
    bool negative = false;
    if (i < piece.size() && (piece[i] == '+' || piece[i] == '-'))
        negative = piece[i++] == '-';
    std::int64_t value = 0;
    // Once value reaches 2^40, further digits are consumed but ignored, so a long number stays out
    // of range instead of wrapping onto a valid slot.
    for (; i < piece.size() && piece[i] >= '0' && piece[i] <= '9'; ++i)
        if (value < (std::int64_t{1} << 40))
            value = value * 10 + (piece[i] - '0');
    return negative ? -value : value;
}

} // namespace

SlotMask parse_slot_mask(const std::string& text, const SlotMask& default_mask)
{
    SlotMask mask;
    bool any_piece = false;
    std::size_t at = 0;
    while (at < text.size()) {
        const std::size_t end = text.find(' ', at);
        const std::size_t stop = end == std::string::npos ? text.size() : end;
        if (stop > at) {
            any_piece = true;
            mask.add_slot(slot_mask_piece_number(text.substr(at, stop - at)));
        }
        at = stop + 1;
    }
    // Pieces count even when they add nothing: "99" gives an empty mask, not the default.
    return any_piece ? mask : default_mask;
}

} // namespace tvx
