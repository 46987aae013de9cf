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
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace fs = std::filesystem;

std::string pelm_binary()
{
    return std::string(PELM_BINARY_DIR) + "/pelm";
}

ScratchDir::ScratchDir(const std::string& name)
{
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
    std::ifstream in(fs::path(path_) / relative, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

bool ScratchDir::exists(const std::string& relative) const
{
    return fs::exists(fs::path(path_) / relative);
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

PelmResult run_pelm(const std::vector<std::string>& args, const std::string& cwd,
                    const std::map<std::string, std::string>& env, const std::string& program)
{
    std::string binary = program.empty() ? pelm_binary() : program;
    std::map<std::string, std::string> vars;
    for (char** e = environ; *e; ++e) {
        std::string entry = *e;
        auto eq = entry.find('=');
        if (eq != std::string::npos)
            vars[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    vars["PELM_NO_DIALOGS"] = "1";
    vars["SDL_VIDEODRIVER"] = "offscreen";
    vars["ALSOFT_DRIVERS"] = "null";
    vars.erase("EngineDataDirectory");
    // A lock folder of the test's own, so parallel tests never meet.
    std::string lock_dir = cwd + "/.runtime";
    fs::create_directories(lock_dir);
    vars["XDG_RUNTIME_DIR"] = lock_dir;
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
    std::vector<char*> envp;
    for (std::string& text : env_texts)
        envp.push_back(text.data());
    envp.push_back(nullptr);

    std::string out_file = cwd + "/.stdout", err_file = cwd + "/.stderr";
    pid_t pid = fork();
    if (pid < 0)
        throw std::runtime_error("fork failed");
    if (pid == 0) {
        if (chdir(cwd.c_str()) != 0)
            _exit(120);
        int out = open(out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int err = open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (out < 0 || err < 0)
            _exit(121);
        dup2(out, 1);
        dup2(err, 2);
        execve(binary.c_str(), argv.data(), envp.data());
        _exit(122);
    }
    PelmResult result;
    int status = 0;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    for (;;) {
        pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid)
            break;
        if (done < 0 && errno != EINTR)
            break;
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (WIFEXITED(status))
        result.exit_code = WEXITSTATUS(status);
    result.out = slurp(out_file);
    result.err = slurp(err_file);
    return result;
}
