// Linked into every benchmark of a tree built with PELM_QUICK_OPTIMISE: its
// engine is optimised less than the one a player runs, so its figures and
// ratios are no measure of the engine. It still runs, so that the test
// command's tree keeps every benchmark building and starting.

#include <cstdio>

namespace {

struct QuickOptimiseNotice
{
    QuickOptimiseNotice()
    {
        std::fputs("note: this benchmark was built with PELM_QUICK_OPTIMISE (-O1); measure in a tree "
                   "built without it\n",
                   stderr);
    }
};

const QuickOptimiseNotice notice;

} // namespace
