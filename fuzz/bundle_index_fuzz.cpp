// Bundle index reader on arbitrary bytes (both index versions): loading
// must either succeed or throw a clear error, and every packed file of a
// loaded index must read inside its own window.
#include "utility/bundle_file_system.h"
#include "utility/data_store.h"

#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

void read_entries(tvx::BundleFileSystem& bundle, const tvx::BundleFileSystem::EntryMap& map,
                  const std::string& parent, int& budget)
{
    for (const auto& [name, entry] : map) {
        if (--budget < 0)
            return;
        std::string path = parent.empty() ? name : parent + "\\" + name;
        bundle.exists(path);
        bundle.claims(path);
        if (entry.child) {
            std::vector<std::string> names;
            bundle.list(names, path, "*.*;a*;?", false);
            bundle.list(names, path, "*", true);
            read_entries(bundle, *entry.child, path, budget);
            continue;
        }
        try {
            tvx::Archive file = bundle.open(path, "r");
            if (!file.has_store())
                continue;
            // Lookups ignore letter case, so an index may name one file twice
            // ("A.tsf" and "a.tsf"): the window is that of the entry the
            // lookup finds.
            const auto* found = bundle.find_entry(path);
            if (file.start() < 0 || !found || file.size() != int64_t(found->size))
                __builtin_trap();
            std::vector<uint8_t> bytes(size_t(std::min<int64_t>(file.size(), 1 << 16)));
            file.checked_read(bytes.data(), uint32_t(bytes.size()));
            file.set_position(0, 0);
            std::string text;
            file.read_string(text);
            if (int64_t(text.size()) > file.size())
                __builtin_trap();
            file.set_position(0, 0);
            file.read_line(text);
        } catch (const std::range_error&) {
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > (1u << 20))
        return 0;
    std::vector<uint8_t> copy(data, data + size);
    auto* store = new tvx::ConstMemoryDataStore(copy.data(), uint32_t(copy.size()));
    tvx::Archive archive("fuzz.bundle", store, 0, int64_t(copy.size()), false);
    tvx::BundleFileSystem bundle;
    try {
        bundle.load_index(archive);
    } catch (const std::runtime_error&) {
        // A refused index leaves nothing behind.
        if (!bundle.index().root.empty() || bundle.loaded())
            __builtin_trap();
        return 0;
    }
    int budget = 4096;
    read_entries(bundle, bundle.index().root, std::string(), budget);
    bundle.find_entry("a\\b\\c");
    bundle.find_entry("");
    return 0;
}
