// Feeds arbitrary bytes to the built-in script-value codecs, one value
// after another: an unknown kind id or a short payload must end in
// std::range_error with the read position where the value started, never a
// crash; whatever reads back is written again and must read back the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "script/script_value_codecs.h"
#include "utility/data_store.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    tvx::Archive in("fuzz", new tvx::ConstMemoryDataStore(data, static_cast<std::uint32_t>(size)), 0,
                    static_cast<std::int64_t>(size), false);
    while (!in.at_end()) {
        const std::int64_t start = in.position();
        tvx::script::ScriptValue value;
        try {
            value = tvx::read_builtin_value(in);
        } catch (const std::range_error&) {
            if (in.position() != start)
                std::abort();
            break;
        }
        auto* store = new tvx::MemoryDataStore();
        tvx::Archive out("out", store, 0, 0, true);
        if (!tvx::write_builtin_value(out, value))
            std::abort();
        const std::int64_t used = in.position() - start;
        // A boolean byte other than 0 reads as true and is written as 1;
        // every other kind writes back the bytes it read.
        if (out.size() != used)
            std::abort();
        if (used != 5 && std::memcmp(store->data(), data + start, std::size_t(used)) != 0)
            std::abort();
    }
    return 0;
}
