// Save-game files from any bytes, as a load reads a file or a joining
// client reads the server's save: the body is read with the save game's
// serializer (units, slot masks, statistics blocks) and then the trailer.
// A damaged file ends in a runtime error (the reader's SaveGameError, the
// archive's range error, the bit reader's tvx::UnpackError, the refusals of
// the string table and the serializer), never a crash, another exception, a
// hang or unbounded memory. A body read whole is written again and must read
// back.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <stdexcept>

#include "save/save_game.h"
#include "save/save_game_format.h"
#include "utility/archive.h"
#include "utility/data_store.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static tvx::Save* save = new tvx::Save();
    tvx::Archive in("fuzz.sav", new tvx::ConstMemoryDataStore(data, static_cast<std::uint32_t>(size)), 0,
                    static_cast<std::int64_t>(size), false);
    tvx::SaveData read;
    bool whole = false;
    try {
        tvx::save_game::read_units_and_data(read, in, save->serializer());
        whole = true;
    } catch (const std::runtime_error&) {
    }
    if (save->serializer().string_table() != nullptr)
        std::abort(); // the body's table never outlives the read
    if (whole) {
        tvx::Archive out("again.sav", new tvx::MemoryDataStore(), 0, 0, true);
        tvx::save_game::write_units_and_data(read, out, save->serializer());
        out.set_position(0, 0);
        tvx::Archive back(
            "again.sav",
            new tvx::ConstMemoryDataStore(static_cast<tvx::MemoryDataStore*>(out.store())->data(),
                                          static_cast<std::uint32_t>(out.size())),
            0, out.size(), false);
        tvx::SaveData again;
        try {
            tvx::save_game::read_units_and_data(again, back, save->serializer());
        } catch (const std::exception&) {
            std::abort(); // what was written reads back
        }
        if (again.units.size() != read.units.size())
            std::abort();
    }
    try {
        tvx::save_game::read_trailer(in, save->serializer());
    } catch (const std::runtime_error&) {
    }
    return 0;
}
