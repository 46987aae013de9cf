#pragma once
// Interrupt and termination requests from outside (Ctrl-C in a terminal,
// SIGINT; `kill`, SIGTERM) as a flag the main loop reads: the run then ends
// the way it ends when the player closes the window. A second request while
// the first is still unanswered (the program is busy loading, say) ends the
// process at once, as the signal would have without a handler.

namespace plat {

// Installs the handlers; call once, before any library that installs its own
// (the window layer's leaves a handler that is already set alone).
void install_stop_signal_handlers();

// True once a request has come in; never cleared.
bool stop_requested();

} // namespace plat
