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

void copy_demo_to(const ScratchDir& dir)
{
    copy_demo_files(dir.path() + "/demo");
}

bool insert_into_script(const ScratchDir& dir, const std::string& file, const std::string& marker,
                        const std::string& text)
{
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

    PelmProcess process;
    process.out_file = cwd + "/" + output + ".stdout";
    process.err_file = cwd + "/" + output + ".stderr";
    pid_t pid = fork();
    if (pid < 0)
        throw std::runtime_error("fork failed");
    if (pid == 0) {
        if (chdir(cwd.c_str()) != 0)
            _exit(120);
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

namespace {

PelmResult collected(const PelmProcess& process, int status)
{
    PelmResult result;
    if (WIFEXITED(status))
        result.exit_code = WEXITSTATUS(status);
    result.out = slurp(process.out_file);
    result.err = slurp(process.err_file);
    return result;
}

} // namespace

bool pelm_ended(PelmProcess& process, PelmResult& result)
{
    int status = 0;
    if (waitpid(process.pid, &status, WNOHANG) != process.pid)
        return false;
    result = collected(process, status);
    process.pid = -1;
    return true;
}

PelmResult wait_pelm(const PelmProcess& process)
{
    int status = 0;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    for (;;) {
        pid_t done = waitpid(process.pid, &status, WNOHANG);
        if (done == process.pid)
            break;
        if (done < 0 && errno != EINTR)
            break;
        if (std::chrono::steady_clock::now() > deadline) {
            kill(process.pid, SIGKILL);
            waitpid(process.pid, &status, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return collected(process, status);
}

PelmResult run_pelm(const std::vector<std::string>& args, const std::string& cwd,
                    const std::map<std::string, std::string>& env, const std::string& program)
{
    return wait_pelm(start_pelm(args, cwd, env, "", program));
}
