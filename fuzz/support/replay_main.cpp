// Replays fuzz corpora without libFuzzer:
//   fuzz_replay <target> <folder>...
// hands every regular file below the folders to the named target once, in
// name order so that a failing run can be repeated input by input.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "support/replay_targets.h"

// Finds the target by exact name, runs its optional set-up once, then reads each file whole into
// memory and passes it on. The exit status is 2 when no target matches and 1 when a folder is
// missing.
int main(int argc, char** argv)
{
    namespace fs = std::filesystem;
    const pelm_fuzz::ReplayTarget* target = nullptr;
    if (argc >= 2) {
        for (const pelm_fuzz::ReplayTarget* t = pelm_fuzz::replay_targets; t->name; ++t) {
            if (std::strcmp(t->name, argv[1]) == 0)
                target = t;
        }
    }
    if (!target) {
        std::fprintf(stderr, "usage: fuzz_replay <target> <corpus folder>...\ntargets:");
        for (const pelm_fuzz::ReplayTarget* t = pelm_fuzz::replay_targets; t->name; ++t)
            std::fprintf(stderr, " %s", t->name);
        std::fprintf(stderr, "\n");
        return 2;
    }
    // Must come before the first input; it gets pointers to argc and argv, and the loop below uses
    // whatever it leaves there.
    if (target->initialize)
        target->initialize(&argc, &argv);
    size_t count = 0;
    for (int i = 2; i < argc; ++i) {
        std::error_code ec;
        // Checked as each folder's turn comes, so earlier folders have already been replayed when
        // a later one is missing.
        if (!fs::is_directory(argv[i], ec)) {
            std::fprintf(stderr, "corpus folder not found: %s\n", argv[i]);
            return 1;
        }
        std::vector<fs::path> inputs;
        for (const auto& entry : fs::recursive_directory_iterator(argv[i])) {
            if (entry.is_regular_file())
                inputs.push_back(entry.path());
        }
        // Directory iteration has no specified order. Sorting is per folder; folders keep their
        // command-line order.
        std::sort(inputs.begin(), inputs.end());
        for (const fs::path& path : inputs) {
            std::ifstream in(path, std::ios::binary);
            // The extra parentheses keep this from parsing as a function declaration.
            std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            target->test_one_input(bytes.data(), bytes.size());
            ++count;
        }
    }
    std::printf("%s: replayed %zu inputs\n", target->name, count);
    // Replaying nothing counts as failure.
    return count > 0 ? 0 : 1;
}
