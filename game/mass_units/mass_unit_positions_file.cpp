/*
 * Turns blocks of unit placements into the bytes of a positions file and reads such bytes back.
 * The writer and the reader go through the same little-endian helpers, so floats keep their exact
 * bits. The reading proper is done by the up-to-fault function: it walks one offset through the
 * buffer, adds each block to the result before reading its entries, and turns an exception raised
 * on the way into a stored fault. The throwing reader is a wrapper that runs it and raises the
 * stored fault again, dropping the blocks and the skip notices.
 */
#include "mass_units/mass_unit_positions_file.h"

#include "utility/archive.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <stdexcept>

namespace tvx {

namespace {

// Shifting out the lowest byte first makes the result independent of the host's byte order:
// 0xABCDEF00 is written as 00 EF CD AB.
void positions_put_u32(std::vector<std::uint8_t>& out, std::uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

void positions_put_f32(std::vector<std::uint8_t>& out, float value)
{
    positions_put_u32(out, std::bit_cast<std::uint32_t>(value));
}

// The caller must have checked that four bytes are there. Each byte is widened before its shift,
// because a plain uint8_t would be promoted to a signed int, and the bytes may lie at any
// alignment.
std::uint32_t positions_get_u32(const std::uint8_t* at)
{
    return static_cast<std::uint32_t>(at[0]) | static_cast<std::uint32_t>(at[1]) << 8 |
           static_cast<std::uint32_t>(at[2]) << 16 | static_cast<std::uint32_t>(at[3]) << 24;
}

float positions_get_f32(const std::uint8_t* at)
{
    return std::bit_cast<float>(positions_get_u32(at));
}

// Thrown inside the reader's try block, so the text ends up in `fault`.
[[noreturn]] void positions_error(const std::string& file, std::size_t offset, const std::string& what)
{
    throw std::runtime_error("[MassUnitManager] " + file + ": byte " + std::to_string(offset) + ": " + what);
}

} // namespace

std::vector<std::uint8_t> write_mass_unit_positions(const std::vector<MassUnitPositionsBlock>& blocks)
{
    std::vector<std::uint8_t> out;
    positions_put_u32(out, mass_unit_positions::magic);
    positions_put_u32(out, mass_unit_positions::version);
    for (const MassUnitPositionsBlock& block : blocks) {
        if (block.units.empty())
            continue;
        out.insert(out.end(), block.type_name.begin(), block.type_name.end());
        out.push_back(0);
        positions_put_u32(out, static_cast<std::uint32_t>(block.units.size()));
        for (const MassUnitPlacement& unit : block.units) {
            positions_put_f32(out, unit.position.x);
            positions_put_f32(out, unit.position.y);
            positions_put_f32(out, unit.position.z);
            positions_put_f32(out, unit.rotation.x);
            positions_put_f32(out, unit.rotation.y);
            positions_put_f32(out, unit.rotation.z);
            positions_put_f32(out, unit.rotation.w);
        }
    }
    return out;
}

MassUnitPositionsRead read_mass_unit_positions_up_to_fault(const std::uint8_t* data, std::size_t size,
                                                           const std::string& file)
{
    MassUnitPositionsRead read;
    std::vector<MassUnitPositionsBlock>& blocks = read.blocks;
    std::size_t at = 0;
    // A file under 8 bytes is read as blocks from byte 0. The magic alone then gives an empty name
    // (its first byte is 0) and three bytes where the count needs four, which is a past-end fault.
    if (size >= 8 && positions_get_u32(data) == mass_unit_positions::magic)
        at = 8;
    try {
        while (at < size) {
            // Tested only while bytes remain, so a file that ends right after its 4096th block is
            // still accepted.
            if (blocks.size() == mass_unit_positions::max_blocks)
                positions_error(file, at,
                                "more than " + std::to_string(mass_unit_positions::max_blocks) +
                                    " unit type blocks");
            // The end of the file also ends a name; the count after it is
            // then missing.
            const void* zero = std::memchr(data + at, 0, size - at);
            const std::size_t length =
                zero != nullptr
                    ? static_cast<std::size_t>(static_cast<const std::uint8_t*>(zero) - (data + at))
                    : size - at;
            // An unterminated tail of 256 bytes or more gets this error, not the past-end one.
            if (length > mass_unit_positions::max_name_length)
                positions_error(file, at,
                                "unit type name longer than " +
                                    std::to_string(mass_unit_positions::max_name_length) + " bytes");
            MassUnitPositionsBlock block;
            block.type_name.assign(reinterpret_cast<const char*>(data + at), length);
            // Without a closing zero, `at + length + 1` is one past `size`, and the unsigned `size
            // - at` below would wrap to a huge number.
            at = std::min(size, at + length + 1);
            // A block whose count or entries are cut by the end is kept with
            // the entries that are whole, and the file's read error follows.
            const bool count_whole = size - at >= 4;
            const std::uint32_t count = count_whole ? positions_get_u32(data + at) : 0;
            if (count_whole)
                at += 4;
            block.first_entry_offset = at;
            // Nothing is allocated for entries the bytes left cannot hold.
            const std::size_t whole =
                std::min<std::size_t>(count, (size - at) / mass_unit_positions::entry_size);
            // With a count of 3 and 60 bytes left, `whole` is min(3, 60 / 28) = 2: two entries are
            // read, then the fault is raised.
            block.units.reserve(whole);
            // Stored before its entries are read, so a throw further down leaves it in the result.
            // `block` is moved from here; use `kept` instead.
            blocks.push_back(std::move(block));
            MassUnitPositionsBlock& kept = blocks.back();
            for (std::size_t i = 0; i < whole; ++i) {
                const std::uint8_t* entry = data + at;
                float v[7];
                bool finite = true;
                for (int k = 0; k < 7; ++k) {
                    v[k] = positions_get_f32(entry + 4 * k);
                    finite = finite && std::isfinite(v[k]);
                }
                // Such a place would reach the physics: the entry is left
                // out and the file read on.
                if (finite)
                    kept.units.push_back({{v[0], v[1], v[2]}, GQuat{v[3], v[4], v[5], v[6]}, at});
                else
                    read.skipped.push_back(
                        "[MassUnitManager] " + file + ": byte " + std::to_string(at) + ": unit " +
                        std::to_string(i) + " of '" + kept.type_name +
                        "' has a position or rotation that is not a finite number; skipped");
                // Skipped entries advance the offset too, which keeps later entries aligned and
                // their `file_offset` right.
                at += mass_unit_positions::entry_size;
            }
            if (!count_whole || whole < count)
                Archive::throw_read_past_end(file);
        }
    } catch (const std::runtime_error& error) {
        read.fault = error.what();
        // std::range_error derives from std::runtime_error, so one catch takes both and the cast
        // tells them apart.
        read.fault_is_past_end = dynamic_cast<const std::range_error*>(&error) != nullptr;
    }
    return read;
}

std::vector<MassUnitPositionsBlock> read_mass_unit_positions(const std::uint8_t* data, std::size_t size,
                                                             const std::string& file)
{
    MassUnitPositionsRead read = read_mass_unit_positions_up_to_fault(data, size, file);
    // Only the text was stored, so the archive raises its error anew to give callers the
    // std::range_error type back.
    if (read.fault_is_past_end)
        Archive::throw_read_past_end(file);
    if (!read.fault.empty())
        throw std::runtime_error(read.fault);
    // A member of a local is not moved implicitly on return; without std::move all blocks would be
    // copied.
    return std::move(read.blocks);
}

} // namespace tvx
