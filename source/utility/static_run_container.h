// tvx::StaticRunContainer: a process-wide list of plain callbacks that long
// jobs (loaders) run in between, so that periodic duties keep going
// while the main loop is blocked.
//
// Callbacks are kept in registration order without duplicates. Removals asked
// for while a run is in progress take effect when the run ends; a callback
// added during a run is called in that run. A run started from inside a
// callback does nothing. Main thread only.
#pragma once

#include "utility/singleton.h"

#include <list>

namespace tvx {

class StaticRunContainer : public AutoCreatedSingleton<StaticRunContainer, EmptySingeltonTagStruct>
{
  public:
    using Callback = void (*)();

    // Appends callback unless it is null or already registered.
    static void add(Callback callback);
    // Removes every registration of callback (after the current run, if one is
    // in progress). Null and unregistered callbacks are ignored.
    static void remove(Callback callback);
    // Calls every callback in order (see above).
    static void run();

    StaticRunContainer() = default;
    virtual ~StaticRunContainer() = default;

  private:
    std::list<Callback> callbacks_;
    std::list<Callback> pending_removals_;
    bool running_ = false;
};

} // namespace tvx
