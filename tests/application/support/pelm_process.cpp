/*
 * Runs a program as a child process for a test and turns its end into a PelmResult. start_pelm
 * builds the environment and arguments, forks, and sends the child's output to files in the
 * working folder. wait_pelm and pelm_ended poll for the end and pass the wait status to collected,
 * which reads those files back, keeps a core if a signal ended the run, and fails the current test
 * when fault_report returns text. PelmProcess carries the paths between the two halves, so the
 * working folder must last until collection. The remaining helpers prepare the scratch folders and
 * data that runs use.
 */
#include "application/support/pelm_process.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

// POSIX leaves the declaration of environ to the program.
extern char** environ;

namespace fs = std::filesystem;

std::string pelm_binary()
{
    return std::string(PELM_BINARY_DIR) + "/pelm";
}

ScratchDir::ScratchDir(const std::string& name)
{
    // The pid separates test processes that use the same name side by side; what an earlier
    // process with the same pid left is removed below.
    path_ =
        std::string(PELM_BINARY_DIR) + "/test_scratch/application/" + name + "_" + std::to_string(getpid());
    fs::remove_all(path_);
    fs::create_directories(path_);
}

void ScratchDir::write(const std::string& relative, const std::string& content) const
{
    fs::path file = fs::path(path_) / relative;
    fs::create_directories(file.parent_path());
    std::ofstream out(file, std::ios::binary);
    out << content;
}

std::string ScratchDir::read(const std::string& relative) const
{
    // A file that cannot be opened reads as an empty string without an error; use exists to tell
    // it from an empty file.
    std::ifstream in(fs::path(path_) / relative, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

bool ScratchDir::exists(const std::string& relative) const
{
    return fs::exists(fs::path(path_) / relative);
}

void copy_demo_to(const ScratchDir& dir)
{
    copy_demo_files(dir.path() + "/demo");
}

bool insert_into_script(const ScratchDir& dir, const std::string& file, const std::string& marker,
                        const std::string& text)
{
    // A missing file reads as empty, so the marker is not found and nothing is written.
    std::string script = dir.read(file);
    const std::size_t at = script.find(marker);
    if (at == std::string::npos)
        return false;
    script.insert(at + marker.size(), text);
    dir.write(file, script);
    return true;
}

void write_data(const ScratchDir& dir, const std::string& folder, const std::string& script,
                const std::string& exec)
{
    dir.write(folder + "/context.xml", "<context>\n\t<script exec=\"" + exec + "\"/>\n</context>\n");
    dir.write(folder + "/data/settings/renderer_settings.xml",
              "<renderer_config>\n\t<d3d_device adapter=\"\\\\.\\DISPLAY1\" resolution=\"640 480\" "
              "windowed=\"true\" refresh_rate=\"60\"/>\n"
              "</renderer_config>\n");
    dir.write(folder + "/data/settings/scenes.xml",
              "<scenes>\n\t<scene name=\"menu\" type=\"scene\"/>\n</scenes>\n");
    // With an empty script no script file is written, though context.xml still names it; the
    // caller can then supply one or test its absence.
    if (!script.empty())
        dir.write(folder + "/data/" + exec + ".tsf", script);
}

namespace {

std::string slurp(const std::string& file)
{
    std::ifstream in(file, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

} // namespace

PelmProcess start_pelm(const std::vector<std::string>& args, const std::string& cwd,
                       const std::map<std::string, std::string>& env, const std::string& output,
                       const std::string& program)
{
    std::string binary = program.empty() ? pelm_binary() : program;
    std::map<std::string, std::string> vars;
    // Each entry is split at its first '=', so a value may hold more of them: "A=b=c" gives A the
    // value "b=c".
    for (char** e = environ; *e; ++e) {
        std::string entry = *e;
        auto eq = entry.find('=');
        if (eq != std::string::npos)
            vars[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    vars["PELM_NO_DIALOGS"] = "1";
    vars["SDL_VIDEODRIVER"] = "offscreen";
    vars["ALSOFT_DRIVERS"] = "null";
    // An inherited value could steer the run to another data folder. A test that wants the
    // variable passes it in env, which is applied further down.
    vars.erase("EngineDataDirectory");
    // A lock folder of the test's own, so parallel tests never meet.
    std::string lock_dir = cwd + "/.runtime";
    fs::create_directories(lock_dir);
    vars["XDG_RUNTIME_DIR"] = lock_dir;
    // The caller's entries come last so that they can override the settings above, the lock folder
    // included. An empty value sets the variable to an empty string; only the marker value removes
    // it.
    for (const auto& [key, value] : env) {
        if (value == "\x01")
            vars.erase(key);
        else
            vars[key] = value;
    }
    std::vector<std::string> env_texts;
    for (const auto& [key, value] : vars)
        env_texts.push_back(key + "=" + value);

    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(binary.c_str()));
    for (const std::string& arg : args)
        argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    // env_texts must be complete before its pointers are taken, because growing the vector could
    // move the strings. Both pointer arrays end with a null, as execve requires.
    std::vector<char*> envp;
    for (std::string& text : env_texts)
        envp.push_back(text.data());
    envp.push_back(nullptr);

    PelmProcess process;
    // The child opens these paths after its chdir, so cwd should be absolute; a relative one would
    // be applied twice.
    process.out_file = cwd + "/" + output + ".stdout";
    process.err_file = cwd + "/" + output + ".stderr";
    process.program = binary;
    process.cwd = cwd;
    process.output = output;
    // Strings and pointer arrays are built before the fork, so that the child need not allocate
    // memory. That could hang if another thread of the test process held the allocator's lock at
    // the fork.
    pid_t pid = fork();
    if (pid < 0)
        throw std::runtime_error("fork failed");
    if (pid == 0) {
        // Statuses 120, 121 and 122 tell that the program never started: no working folder, no
        // output files, or a failed execve. _exit skips the exit handlers and stream buffers
        // copied from the test process.
        if (chdir(cwd.c_str()) != 0)
            _exit(120);
        // A run that crashes leaves a core in its working folder (where the
        // kernel's pattern puts it there), as large as the hard limit lets.
        struct rlimit core = {};
        // Raising the soft limit up to the hard one needs no privilege, and the limit carries over
        // through execve.
        if (getrlimit(RLIMIT_CORE, &core) == 0 && core.rlim_cur != core.rlim_max) {
            core.rlim_cur = core.rlim_max;
            setrlimit(RLIMIT_CORE, &core);
        }
        int out = open(process.out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int err = open(process.err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (out < 0 || err < 0)
            _exit(121);
        dup2(out, 1);
        dup2(err, 2);
        execve(binary.c_str(), argv.data(), envp.data());
        _exit(122);
    }
    process.pid = pid;
    return process;
}

std::string heap_error_line(const std::string& err)
{
    // glibc's allocator checks and the C++ runtime print their message at
    // the start of a line, just before they abort.
    static const char* const starts[] = {"corrupted ",
                                         "double free",
                                         "free(): ",
                                         "malloc(): ",
                                         "realloc(): ",
                                         "munmap_chunk(): ",
                                         "malloc_consolidate(): ",
                                         "Fatal glibc error: ",
                                         "pure virtual method called"};
    std::istringstream lines(err);
    std::string line;
    while (std::getline(lines, line)) {
        // Searched for anywhere in the line, because AddressSanitizer puts the pid in front of its
        // message.
        if (line.find("ERROR: AddressSanitizer") != std::string::npos)
            return line;
        // rfind from position 0 matches only at the start of the line, so a log line that merely
        // mentions "double free" further on does not count.
        for (const char* start : starts)
            if (line.rfind(start, 0) == 0)
                return line;
    }
    return {};
}

std::string core_file_path(const std::string& pattern, bool uses_pid, int pid, const std::string& program,
                           const std::string& cwd, std::string& why)
{
    std::string text = pattern;
    // Files under /proc end with a line feed, which is not part of the pattern.
    while (!text.empty() && (text.back() == '\n' || text.back() == ' '))
        text.pop_back();
    if (text.empty()) {
        why = "kernel.core_pattern is empty: the kernel writes no cores";
        return {};
    }
    if (text.front() == '|') {
        why = "the kernel hands cores to \"" + text.substr(1) +
              "\" (kernel.core_pattern): look there (for example coredumpctl)";
        return {};
    }
    // Expands the pattern as the kernel would. With pid 42, program /b/pelm and cwd /t, "core"
    // gives /t/core, or /t/core.42 when uses_pid is set, and "core.%e.%p" gives /t/core.pelm.42
    // either way.
    std::string name;
    bool names_pid = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            name += text[i];
            continue;
        }
        // A single '%' at the end of the pattern is dropped, as the kernel does.
        if (++i == text.size())
            break;
        switch (text[i]) {
        case '%':
            name += '%';
            break;
        case 'p':
            name += std::to_string(pid);
            names_pid = true;
            break;
        case 'e':
            // The kernel's name of the program: its file name, cut to 15 bytes.
            name += fs::path(program).filename().string().substr(0, 15);
            break;
        // Other specifiers give up with a reason, since a guessed path would be reported as a core
        // that is not there.
        default:
            why = "kernel.core_pattern \"" + text + "\" names cores by %" + text[i] +
                  ", which is not read here: look for the core of pid " + std::to_string(pid) + " there";
            return {};
        }
    }
    // The kernel adds the pid by itself only when the pattern has no %p.
    if (uses_pid && !names_pid)
        name += "." + std::to_string(pid);
    return name.front() == '/' ? name : cwd + "/" + name;
}

std::string fault_report(const PelmResult& result, int pid, const std::string& program,
                         const std::string& cwd, const std::string& core_why)
{
    const std::string heap = heap_error_line(result.err);
    // A non-zero exit status alone is no fault, so tests can expect one such as 255.
    if (result.signal == 0 && heap.empty())
        return {};
    std::ostringstream report;
    report << fs::path(program).filename().string() << " (pid " << pid << ", working folder " << cwd << ")";
    if (result.signal != 0) {
        const char* name = strsignal(result.signal);
        report << " died by signal " << result.signal << " (" << (name != nullptr ? name : "?") << ")";
        // Joins the two parts, as in "died by signal 6 (Aborted) after a heap error: double free
        // ...".
        if (!heap.empty())
            report << " after";
    }
    if (!heap.empty())
        report << " a heap error: " << heap;
    report << "\n";
    if (!result.core_file.empty())
        report << "core kept: " << result.core_file << "\n";
    else if (!core_why.empty())
        report << "no core kept: " << core_why << "\n";
    report << "standard error:\n" << result.err;
    if (result.err.empty() || result.err.back() != '\n')
        report << "\n";
    return report.str();
}

namespace {

// Moves the core that the kernel wrote for the process (if it is a file
// here) beside the run's output; empty, with `why` set, when there is none.
std::string keep_core(const PelmProcess& process, int status, std::string& why)
{
    // WCOREDUMP has a meaning only for a process ended by a signal; collected calls this function
    // only then.
    if (!WCOREDUMP(status)) {
        struct rlimit core = {};
        // Reads the test process's own limit, which the child inherited.
        getrlimit(RLIMIT_CORE, &core);
        why = core.rlim_max == 0
                  ? "the hard core limit is 0 (ulimit -Hc)"
                  : "the kernel wrote none (the signal dumps no core, or the program turned cores "
                    "off, as AddressSanitizer does unless ASAN_OPTIONS has disable_coredump=0)";
        return {};
    }
    const std::string pattern = slurp("/proc/sys/kernel/core_pattern");
    const bool uses_pid = slurp("/proc/sys/kernel/core_uses_pid").rfind("1", 0) == 0;
    const std::string written =
        core_file_path(pattern, uses_pid, process.pid, process.program, process.cwd, why);
    if (written.empty())
        return {};
    std::error_code error;
    // The overload with an error code does not throw, so a path that cannot be examined is
    // reported like a missing core.
    if (!fs::is_regular_file(written, error)) {
        why = "no core at " + written + " (kernel.core_pattern \"" + pattern.substr(0, pattern.find('\n')) +
              "\")";
        return {};
    }
    const std::string kept = process.cwd + "/" + (process.output.empty() ? "pelm" : process.output) + "." +
                             std::to_string(process.pid) + ".core";
    // A rename fails between file systems, and then the core is copied and the source removed. If
    // that last removal fails, the copy still counts as kept.
    fs::rename(written, kept, error);
    if (error) {
        fs::copy_file(written, kept, fs::copy_options::overwrite_existing, error);
        if (error) {
            why = "the core at " + written + " could not be kept: " + error.message();
            return {};
        }
        fs::remove(written, error);
    }
    return kept;
}

// For a run killed on time-out, signal stays 0 and exit_code stays -1000, so the kill is not
// reported as a crash and no core is sought. Its standard error is still searched for heap errors.
PelmResult collected(const PelmProcess& process, int status, bool killed_on_time_out = false)
{
    PelmResult result;
    if (WIFEXITED(status))
        result.exit_code = WEXITSTATUS(status);
    else if (WIFSIGNALED(status) && !killed_on_time_out)
        result.signal = WTERMSIG(status);
    result.out = slurp(process.out_file);
    result.err = slurp(process.err_file);
    std::string core_why;
    // Comes before fault_report, which names either the kept core or the reason there is none.
    if (result.signal != 0)
        result.core_file = keep_core(process, status, core_why);
    result.fault = fault_report(result, process.pid, process.program, process.cwd, core_why);
    // ADD_FAILURE does not stop the test, so the caller still gets the result to check.
    if (!result.fault.empty())
        ADD_FAILURE() << result.fault;
    return result;
}

} // namespace

bool pelm_ended(PelmProcess& process, PelmResult& result)
{
    int status = 0;
    // waitpid gives 0 while the child runs; result is then left untouched and the caller can ask
    // again.
    if (waitpid(process.pid, &status, WNOHANG) != process.pid)
        return false;
    result = collected(process, status);
    process.pid = -1;
    return true;
}

PelmResult wait_pelm(const PelmProcess& process)
{
    int status = 0;
    // The steady clock keeps the limit right even if the system time is changed during the run.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    for (;;) {
        pid_t done = waitpid(process.pid, &status, WNOHANG);
        if (done == process.pid)
            break;
        if (done < 0 && errno != EINTR)
            break;
        if (std::chrono::steady_clock::now() > deadline) {
            // SIGKILL cannot be caught, so the blocking wait that follows ends soon and leaves no
            // zombie.
            kill(process.pid, SIGKILL);
            waitpid(process.pid, &status, 0);
            return collected(process, status, true);
        }
        // waitpid has no time-out of its own, hence the polling every 5 ms.
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return collected(process, status);
}

PelmResult run_pelm(const std::vector<std::string>& args, const std::string& cwd,
                    const std::map<std::string, std::string>& env, const std::string& program)
{
    // The empty output name makes the files ".stdout" and ".stderr", which the next run in the
    // same folder overwrites. Runs that overlap there need start_pelm with names of their own.
    return wait_pelm(start_pelm(args, cwd, env, "", program));
}
