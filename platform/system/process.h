#pragma once
// Starting a process from a command line without a shell.

#include <string>
#include <vector>

namespace plat {

// Splits a command line the way Windows programs read theirs: blanks
// separate arguments; double quotes group; 2n backslashes before a quote give
// n backslashes and the quote acts, 2n + 1 give n and a literal quote;
// other backslashes are literal.
std::vector<std::string> split_command_line(const std::string& command_line);

// Starts the program the command line names (looked up on PATH) in
// working_directory (unchanged when empty). -1 when it cannot start; with
// wait false 1 at once; with wait true its exit code (-1 when the wait fails
// or the process did not exit normally).
int run_process(const std::string& command_line, const std::string& working_directory, bool wait);

} // namespace plat
