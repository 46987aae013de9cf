// The mass-unit positions file: where every unit of the pool-method types
// stands, so that a level sets them up again with one call.
//
// Layout (little-endian, no padding): u32 magic 0xABCDEF00, u32 version 2,
// then type blocks to the end of the file. A block is the unit type's name
// and a zero byte, a u32 count and count entries of 28 bytes: position
// (three f32), rotation (quaternion x, y, z, w). A file may start directly
// with a block (no header); the version word is not checked.
#pragma once

#include "utility/math/gquat.h"
#include "utility/math/vector3.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace tvx {

struct MassUnitPlacement
{
    Vector3 position;
    GQuat rotation;
    // Where the entry starts in the file it was read from (0 for entries
    // made in memory).
    std::size_t file_offset = 0;
};

struct MassUnitPositionsBlock
{
    std::string type_name;
    std::vector<MassUnitPlacement> units;
    // Where the block's first entry starts in the file (0 for blocks made
    // in memory).
    std::size_t first_entry_offset = 0;
};

// What a file holds up to its first fault: the blocks read before it (a
// block cut by the end of the file is kept with its name and whole entries)
// and the fault's text, empty when the whole file was read.
struct MassUnitPositionsRead
{
    std::vector<MassUnitPositionsBlock> blocks;
    std::string fault;
    // Whether the fault is the end of the file cutting a block (its text is
    // then the archive's read-past-end error, a std::range_error).
    bool fault_is_past_end = false;
    // One notice for each entry left out (a position or rotation that is
    // not a finite number), naming the file and the entry's byte.
    std::vector<std::string> skipped;
};

namespace mass_unit_positions {
inline constexpr std::uint32_t magic = 0xABCDEF00u;
inline constexpr std::uint32_t version = 2;
inline constexpr std::size_t entry_size = 28;
// Longest type name a file may hold, and most blocks one file may hold.
inline constexpr std::size_t max_name_length = 255;
inline constexpr std::size_t max_blocks = 4096;
} // namespace mass_unit_positions

// The bytes of a file holding the blocks; blocks without units are left
// out.
std::vector<std::uint8_t> write_mass_unit_positions(const std::vector<MassUnitPositionsBlock>& blocks);

// Reads a whole file. A block cut by the end of the file (its name, count
// or entries) raises the std::range_error of an archive named `file` read
// past its end; an overlong name or too many blocks raise a
// std::runtime_error naming `file` and the byte (an empty name is a name
// like any other). Nothing is allocated for a count before it is checked
// against the bytes left. An entry whose position or rotation is not a
// finite number is left out (the full read says which in `skipped`).
std::vector<MassUnitPositionsBlock> read_mass_unit_positions(const std::uint8_t* data, std::size_t size,
                                                             const std::string& file);
// The same reading, keeping what came before a fault instead of throwing.
MassUnitPositionsRead read_mass_unit_positions_up_to_fault(const std::uint8_t* data, std::size_t size,
                                                           const std::string& file);

} // namespace tvx
