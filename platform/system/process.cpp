/*
 * Turns one command line into an argument list and starts that program as a child process, without
 * a shell, so wildcards, pipes and variables are not expanded. The splitter's strings back the
 * argv array handed to the spawn call. The caller either gets 1 straight after the start or blocks
 * for the exit code.
 */
#include "platform/system/process.h"

#include <cerrno>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace plat {

std::vector<std::string> split_command_line(const std::string& command_line)
{
    std::vector<std::string> out;
    std::size_t i = 0;
    const std::size_t n = command_line.size();
    while (i < n) {
        // Blanks are skipped before the end test, so trailing blanks add no empty argument.
        while (i < n && (command_line[i] == ' ' || command_line[i] == '\t'))
            ++i;
        if (i >= n)
            break;
        std::string argument;
        bool quoted = false;
        while (i < n && (quoted || (command_line[i] != ' ' && command_line[i] != '\t'))) {
            if (command_line[i] == '\\') {
                std::size_t count = 0;
                while (i < n && command_line[i] == '\\') {
                    ++count;
                    ++i;
                }
                // Backslashes are special only before a quote: three and a quote give one
                // backslash and a literal quote; two give one backslash, and the quote is left for
                // the next pass to toggle quoting.
                if (i < n && command_line[i] == '"') {
                    argument.append(count / 2, '\\');
                    if (count % 2 == 1) {
                        argument += '"';
                        ++i;
                    }
                } else {
                    argument.append(count, '\\');
                }
            } else if (command_line[i] == '"') {
                // A doubled quote inside quotes is a literal quote.
                if (quoted && i + 1 < n && command_line[i + 1] == '"') {
                    argument += '"';
                    i += 2;
                } else {
                    quoted = !quoted;
                    ++i;
                }
            } else {
                argument += command_line[i++];
            }
        }
        // Pushed even when empty, so a pair of quotes alone yields an empty argument.
        out.push_back(std::move(argument));
    }
    return out;
}

int run_process(const std::string& command_line, const std::string& working_directory, bool wait)
{
    std::vector<std::string> arguments = split_command_line(command_line);
    if (arguments.empty() || arguments[0].empty())
        return -1;
    // These pointers refer into the strings of arguments, which must stay unchanged until the
    // spawn returns.
    std::vector<char*> argv;
    for (std::string& argument : arguments)
        argv.push_back(argument.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    if (posix_spawn_file_actions_init(&actions) != 0)
        return -1;
    // The directory change happens in the child only; the caller's own directory stays as it was.
    if (!working_directory.empty() &&
        posix_spawn_file_actions_addchdir_np(&actions, working_directory.c_str()) != 0) {
        posix_spawn_file_actions_destroy(&actions);
        return -1;
    }
    pid_t pid = 0;
    int result = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (result != 0)
        return -1;
    if (!wait)
        return 1;
    int status = 0;
    // A signal can interrupt the wait, so EINTR retries.
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR)
            return -1;
    }
    // A child killed by a signal has no exit code and gives -1.
    if (!WIFEXITED(status))
        return -1;
    // A program that could not be executed after the fork (glibc reports most
    // of those through posix_spawnp already) ends with 127.
    return WEXITSTATUS(status);
}

} // namespace plat
