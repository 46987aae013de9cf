// Ambient-cube files: any byte string is read as a record count and its
// records. A count the bytes do not pay for is refused before anything is
// allocated; a file that reads must write back to the same bytes it used.
#include "fuzz/support/input_archive.h"
#include "utility/archive.h"
#include "utility/data_store.h"
#include "world/scene/ambient_cube_file.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    tvx::Archive in = fuzz_input_archive(data, size, "cubes.bin");
    std::vector<tvx::AmbientCubeRecord> records;
    try {
        records = tvx::read_ambient_cube_records(in, "cubes.bin");
    } catch (const std::exception&) {
        return 0;
    }
    const std::size_t used = 4 + records.size() * tvx::ambient_cube_record_size;
    if (used > size)
        std::abort();
    tvx::Archive out("again.bin", new tvx::MemoryDataStore(), 0, 0, true);
    tvx::write_ambient_cube_records(out, records);
    const auto* written = static_cast<tvx::MemoryDataStore*>(out.store());
    if (std::size_t(out.size()) != used || std::memcmp(written->data(), data, used) != 0)
        std::abort();
    return 0;
}
