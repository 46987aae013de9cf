#include "platform/system/stop_signals.h"

#include <csignal>

#include <signal.h>

namespace plat {

namespace {

volatile std::sig_atomic_t requested = 0;

extern "C" void on_stop_signal(int number)
{
    if (requested != 0) {
        // Asked twice: the default action ends the process.
        ::signal(number, SIG_DFL);
        ::raise(number);
        return;
    }
    requested = 1;
}

} // namespace

void install_stop_signal_handlers()
{
    struct sigaction action = {};
    action.sa_handler = on_stop_signal;
    sigemptyset(&action.sa_mask);
    // Blocking reads and waits resume; the main loop sees the flag.
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGINT, &action, nullptr);
    ::sigaction(SIGTERM, &action, nullptr);
}

bool stop_requested()
{
    return requested != 0;
}

} // namespace plat
