// The mass-unit positions file reader on arbitrary bytes: a file reads, or
// is refused with std::runtime_error (a block cut by the end with the
// archive's std::range_error), never reads outside the bytes given, and
// what it reads writes back to the same blocks; read up to its first fault,
// it keeps only whole entries and agrees with the refusing reader.
#include "mass_units/mass_unit_positions_file.h"

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <initializer_list>
#include <memory>
#include <stdexcept>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // A copy of exactly `size` bytes, so that a read past the end is caught
    // by the sanitizer.
    std::unique_ptr<std::uint8_t[]> bytes(new std::uint8_t[size ? size : 1]);
    for (size_t i = 0; i < size; ++i)
        bytes[i] = data[i];
    // Read up to the first fault: every entry kept lies whole inside the
    // bytes, and without a fault the throwing reader reads the same.
    const tvx::MassUnitPositionsRead partial =
        tvx::read_mass_unit_positions_up_to_fault(bytes.get(), size, "fuzz.bin");
    for (const tvx::MassUnitPositionsBlock& block : partial.blocks)
        if (block.first_entry_offset > size ||
            block.units.size() > (size - block.first_entry_offset) / tvx::mass_unit_positions::entry_size)
            std::abort();
    std::vector<tvx::MassUnitPositionsBlock> blocks;
    try {
        blocks = tvx::read_mass_unit_positions(bytes.get(), size, "fuzz.bin");
    } catch (const std::range_error& error) {
        // A cut block: the archive's own error, and the cut block kept.
        if (!partial.fault_is_past_end || partial.fault != error.what() || partial.blocks.empty())
            std::abort();
        return 0;
    } catch (const std::runtime_error& error) {
        if (partial.fault.empty() || partial.fault_is_past_end || partial.fault != error.what())
            std::abort();
        return 0;
    }
    if (!partial.fault.empty() || partial.blocks.size() != blocks.size())
        std::abort();
    std::size_t units = 0;
    for (const tvx::MassUnitPositionsBlock& block : blocks) {
        // A name runs to its zero byte; an empty one is a name like any other.
        if (block.type_name.size() > tvx::mass_unit_positions::max_name_length ||
            block.type_name.find('\0') != std::string::npos)
            std::abort();
        // Each number is finite; their sum may still overflow.
        for (const tvx::MassUnitPlacement& unit : block.units)
            for (float v : {unit.position.x, unit.position.y, unit.position.z, unit.rotation.x,
                            unit.rotation.y, unit.rotation.z, unit.rotation.w})
                if (!std::isfinite(v))
                    std::abort();
        units += block.units.size();
    }
    if (units * tvx::mass_unit_positions::entry_size > size)
        std::abort();
    // Written again and read back: the same blocks (empty ones are left out).
    const std::vector<std::uint8_t> written = tvx::write_mass_unit_positions(blocks);
    const std::vector<tvx::MassUnitPositionsBlock> again =
        tvx::read_mass_unit_positions(written.data(), written.size(), "again.bin");
    std::size_t k = 0;
    for (const tvx::MassUnitPositionsBlock& block : blocks) {
        if (block.units.empty())
            continue;
        if (k >= again.size() || again[k].type_name != block.type_name ||
            again[k].units.size() != block.units.size())
            std::abort();
        ++k;
    }
    if (k != again.size())
        std::abort();
    return 0;
}
