#pragma once
// The fuzzer's input as a read-only archive in memory, as a file of the
// given name would be read.

#include "utility/archive.h"
#include "utility/data_store.h"

#include <cstddef>
#include <cstdint>

inline tvx::Archive fuzz_input_archive(const std::uint8_t* data, std::size_t size, const char* name)
{
    auto* store = new tvx::MemoryDataStore();
    if (size != 0)
        store->write(0, data, static_cast<std::uint32_t>(size));
    return tvx::Archive(name, store, 0, static_cast<std::int64_t>(size), false);
}
