#pragma once
// Runs the real pelm executable in a scratch folder of the test and collects
// its exit code, standard output and standard error.

#include <map>
#include <string>
#include <vector>

struct PelmResult
{
    int exit_code = -1000; // the process's exit status (0..255); -1000 when it did not exit normally
    std::string out;
    std::string err;
};

// A scratch folder under the build tree, emptied when made.
class ScratchDir
{
  public:
    explicit ScratchDir(const std::string& name);
    const std::string& path() const { return path_; }
    // Writes a file (folders made as needed) below the scratch folder.
    void write(const std::string& relative, const std::string& content) const;
    std::string read(const std::string& relative) const;
    bool exists(const std::string& relative) const;

  private:
    std::string path_;
};

// Runs `program` (default: the built pelm) with the arguments, in the working
// folder `cwd`, headless (offscreen video, no dialogs, a private lock folder
// unless env names one). `env` adds or replaces variables; a value of "\x01"
// removes the variable.
PelmResult run_pelm(const std::vector<std::string>& args, const std::string& cwd,
                    const std::map<std::string, std::string>& env = {}, const std::string& program = "");

std::string pelm_binary();
