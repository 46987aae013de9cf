#include "utility/static_run_container.h"

#include <algorithm>

namespace tvx {

void StaticRunContainer::add(Callback callback)
{
    if (callback == nullptr)
        return;
    StaticRunContainer& self = *instance();
    if (std::find(self.callbacks_.begin(), self.callbacks_.end(), callback) == self.callbacks_.end())
        self.callbacks_.push_back(callback);
}

void StaticRunContainer::remove(Callback callback)
{
    if (callback == nullptr)
        return;
    StaticRunContainer& self = *instance();
    if (self.running_)
        self.pending_removals_.push_back(callback);
    else
        self.callbacks_.remove(callback);
}

void StaticRunContainer::run()
{
    StaticRunContainer& self = *instance();
    if (self.running_)
        return;
    self.running_ = true;
    // The removals asked for during the run are applied and the container is
    // ready again even when a callback throws.
    struct EndOfRun
    {
        StaticRunContainer& self;
        ~EndOfRun()
        {
            for (Callback removed : self.pending_removals_)
                self.callbacks_.remove(removed);
            self.pending_removals_.clear();
            self.running_ = false;
        }
    } end_of_run{self};
    // List iterators stay valid while entries are appended, and nothing is
    // erased during the walk.
    for (auto it = self.callbacks_.begin(); it != self.callbacks_.end(); ++it)
        (*it)();
}

} // namespace tvx
