// The fuzz targets of the replay program, by name.
#pragma once

#include <cstddef>
#include <cstdint>

namespace pelm_fuzz {

struct ReplayTarget {
    const char* name;
    int (*test_one_input)(const uint8_t* data, size_t size);
    // The target's set-up before its first input, as libFuzzer calls it;
    // null when it has none.
    int (*initialize)(int* argc, char*** argv);
};

// Ends with an entry whose name is null.
extern const ReplayTarget replay_targets[];

} // namespace pelm_fuzz
