// The position grid reader on arbitrary bytes: a grid reads or is refused
// with std::runtime_error, never reads outside the bytes given, keeps the
// previous grid when refused, and what it reads writes back byte for byte
// (the version word aside) and answers queries.
#include "navigation/position_grid.h"
#include "utility/archive.h"
#include "utility/data_store.h"

#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    tvx::Archive store("fuzz.grid", new tvx::MemoryDataStore(), 0, 0, true);
    if (size > 0)
        store.checked_write(data, static_cast<std::uint32_t>(size));
    tvx::Archive input(store, 0, store.size(), false);
    input.set_name("fuzz.grid");
    tvx::PositionGrid grid;
    try {
        grid.read(input);
    } catch (const std::runtime_error&) {
        // Refused: the default grid is still there.
        if (grid.columns() != 1 || grid.rows() != 1 || grid.cells().size() != 1 || !grid.cells()[0].empty())
            std::abort();
        return 0;
    }
    if (std::int64_t(grid.columns()) * grid.rows() != std::int64_t(grid.cells().size()))
        std::abort();
    std::size_t items = 0;
    for (const auto& cell : grid.cells())
        items += cell.size();
    if (items * 16 + grid.cells().size() * 4 > size)
        std::abort();
    std::vector<std::uint32_t> ids;
    grid.query_sphere(grid.min(), 10.0f, ids);
    grid.query_ring(grid.max(), 1.0f, 100.0f, ids);
    grid.query_cylinder(grid.min(), 5.0f, 5.0f, ids);
    // Written again: the bytes read, but for the version word, which read
    // takes whatever it holds and write stores as its own.
    tvx::Archive again("again.grid", new tvx::MemoryDataStore(), 0, 0, true);
    grid.write(again);
    if (again.size() != input.position())
        std::abort();
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(again.size()));
    again.set_position(0, 0);
    again.checked_read(bytes.data(), static_cast<std::uint32_t>(bytes.size()));
    for (std::size_t i = 4; i < bytes.size(); ++i)
        if (bytes[i] != data[i])
            std::abort();
    return 0;
}
