#pragma once
// The fuzzer's input read as the content of an object-database file.

#include "fuzz/support/input_archive.h"
#include "scene/object_database.h"

#include <cstddef>
#include <cstdint>
#include <exception>

// Loads the input into db through the registered factories; false when the
// reader refused it (what most inputs get) or it is over a megabyte.
inline bool load_fuzz_database(tvx::ObjectDatabase& db, const std::uint8_t* data, std::size_t size)
{
    if (size > (1u << 20))
        return false;
    try {
        tvx::Archive stream = fuzz_input_archive(data, size, "fuzz.tarvex");
        db.load_content(stream);
    } catch (const std::exception&) {
        return false;
    }
    return true;
}
