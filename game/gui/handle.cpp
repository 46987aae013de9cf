#include "gui/handle.h"

#include <utility>

namespace gui {

Graveyard& Graveyard::instance()
{
    // Never destroyed: GUI objects buried during program exit would
    // otherwise outlive the script tables their destructors use.
    static Graveyard* const graveyard = new Graveyard();
    return *graveyard;
}

Graveyard::~Graveyard()
{
    busy_ = 0;
    empty();
}

void Graveyard::empty()
{
    if (busy_ > 0) {
        return;
    }
    // A deletion may bury more (a destructor destroying other objects):
    // take the list out each round so that the walk never sees it grow.
    while (!graves_.empty()) {
        std::vector<Grave> round = std::move(graves_);
        graves_.clear();
        for (const Grave& grave : round) {
            grave.deleter(grave.thing);
        }
    }
}

} // namespace gui
