// Linked into every benchmark of a tree built with PELM_BENCH_CHECK_ONLY,
// whose own code is unoptimised: its times and ratios are not the engine's.
#include <cstdio>

namespace {

struct CheckOnlyNotice
{
    CheckOnlyNotice()
    {
        std::fprintf(stderr, "This benchmark was built only to check that it compiles (PELM_BENCH_CHECK_ONLY): its "
                             "own code is unoptimised and its times and ratios mean nothing. Build it in a tree "
                             "configured with -DPELM_BENCH_CHECK_ONLY=OFF to measure.\n");
    }
};

const CheckOnlyNotice notice;

} // namespace
