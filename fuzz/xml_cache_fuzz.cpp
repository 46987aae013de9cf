// Feeds arbitrary bytes to the XML binary-cache reader: a damaged cache must
// fail with an exception (or false), never crash, read out of bounds or
// allocate what its counts claim. A cache that reads must write back to a
// cache that reads to the same tree.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "utility/archive.h"
#include "utility/data_store.h"
#include "utility/xml_document.h"

namespace {

std::string bytes_of(const tvx::Archive& a)
{
    const auto* store = static_cast<const tvx::MemoryDataStore*>(a.store());
    return std::string(reinterpret_cast<const char*>(store->data()), store->size());
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    tvx::XMLDocument::throw_errors = true;
    tvx::Archive in("fuzz.xml.bin", new tvx::ConstMemoryDataStore(data, static_cast<std::uint32_t>(size)), 0,
                    static_cast<std::int64_t>(size), false);
    tvx::XMLDocument doc;
    try {
        if (tvx::XMLDocument::cache_version(in) != tvx::XMLDocument::cache_format_version)
            return 0;
        if (!doc.read_cache(in))
            std::abort(); // with throw_errors set, failures throw
    } catch (const std::runtime_error&) {
        if (doc.num_children() != 0)
            std::abort(); // a failed read leaves an empty document
        return 0;
    }
    tvx::Archive first("first", new tvx::MemoryDataStore, 0, 0, true);
    doc.write_cache(first);
    first.set_position(0, 0);
    tvx::XMLDocument again;
    if (!again.read_cache(first))
        std::abort();
    tvx::Archive second("second", new tvx::MemoryDataStore, 0, 0, true);
    again.write_cache(second);
    if (bytes_of(first) != bytes_of(second))
        std::abort();
    return 0;
}
