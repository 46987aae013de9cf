// Feeds arbitrary bytes to the texture database's cache reader: a cache cut
// short or damaged anywhere must be refused with an exception that leaves
// the database as it was, never crash, read out of bounds or allocate what
// its counts claim. A cache that reads must write back to bytes that read to
// the same database.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <vector>

#include "render_setup/texture_db.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::vector<std::uint8_t> first;
    {
        tvx::TextureDB db;
        try {
            db.read_cache_bytes(data, size, "fuzz.bin");
        } catch (const std::exception&) {
            if (!db.sets.empty())
                std::abort(); // a refused cache leaves nothing behind
            return 0;
        }
        first = db.cache_bytes();
    }
    tvx::TextureDB again;
    again.read_cache_bytes(first.data(), first.size(), "first");
    if (again.cache_bytes() != first)
        std::abort();
    return 0;
}
