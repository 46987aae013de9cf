#pragma once
// Runs the real pelm executable in a scratch folder of the test and collects
// its exit code, standard output and standard error.
//
// A run that dies by a signal, or whose standard error has a line of a heap
// error (glibc's "corrupted ...", "double free ...", "free(): ...",
// "malloc(): ...", AddressSanitizer's "ERROR: AddressSanitizer", "pure
// virtual method called"), fails the test that ran it, with the signal and
// the whole of its standard error (see fault_report). The run starts with
// its core limit raised as far as the hard limit allows, so that such a run
// leaves a core file; where the kernel writes cores into the crashing
// program's working folder (kernel.core_pattern "core", the default, or a
// relative pattern naming the pid or program), the core is kept beside the
// run's .stdout and .stderr as "<output>.<pid>.core" ("pelm.<pid>.core"
// when the output has no name). Where cores cannot be kept (the pattern
// pipes them to a handler such as systemd-coredump, or names another
// folder, or the hard limit is 0, or AddressSanitizer, which turns cores off
// unless ASAN_OPTIONS says disable_coredump=0), the report says why and
// where to look instead.

#include <map>
#include <string>
#include <vector>

struct PelmResult
{
    int exit_code = -1000; // the process's exit status (0..255); -1000 when it did not exit normally
    std::string out;
    std::string err;
    int signal = 0;        // the signal that ended the process; 0 when it exited (or was killed on time-out)
    std::string core_file; // the core the run left, kept beside its output; empty when none
    std::string fault;     // fault_report of the run: empty for a run without signal or heap error
};

// The first line of `err` that reports a heap error (or a pure virtual call);
// empty when there is none.
std::string heap_error_line(const std::string& err);

// Where the kernel writes the core of process `pid`, running `program` in
// the working folder `cwd`, as kernel.core_pattern and core_uses_pid (given)
// say; empty, with `why` set, when that is no file this helper can find.
std::string core_file_path(const std::string& pattern, bool uses_pid, int pid, const std::string& program,
                           const std::string& cwd, std::string& why);

// The report of a run that died by a signal or printed a heap error: the
// program, its pid and working folder, the signal (number and name) or the
// heap error line, the core kept or why there is none, then the whole of
// standard error. Empty for a clean run.
std::string fault_report(const PelmResult& result, int pid, const std::string& program,
                         const std::string& cwd, const std::string& core_why);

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

// Writes a data directory below the scratch folder whose start script is
// `script` (placed as data/<exec>.tsf), with a windowed 640 x 480 renderer
// setting and one scene, "menu".
void write_data(const ScratchDir& dir, const std::string& folder, const std::string& script,
                const std::string& exec = "main");

// Copies the demo game (data/demo) to "demo" below the scratch folder, as
// the repository holds it (see copy_demo_files).
void copy_demo_to(const ScratchDir& dir);

// Whether a file of a demo folder, named relative to it with '/', is one that
// a run of pelm writes there (its report and screenshot, the texture
// database, baked collision meshes, compiled scripts, the parsed XML cache).
bool written_by_a_run(const std::string& relative);

// Copies the files of the demo folder `from` (the repository's data/demo when
// empty) into `to`, made as needed, over files already there, leaving out
// those written_by_a_run names: a copy is the same whatever an earlier run
// left in the source tree. The copy gets a network port of its own
// (set_demo_port with a free_udp_port), so that copies that tests run side
// by side never hear each other's packets.
void copy_demo_files(const std::string& to, const std::string& from = "");

// A UDP port that no socket of this machine holds at the moment, as the
// kernel hands them out (from its ephemeral range); 0 when none was had.
int free_udp_port();

// Makes the demo folder `demo` bind and greet `port` (its net_port.txt)
// instead of its default, 27960.
void set_demo_port(const std::string& demo, int port);

// Puts `text` into the script file right after the first `marker` (such as
// "update(time, step)\n{\n"); false when the marker is not there.
bool insert_into_script(const ScratchDir& dir, const std::string& file, const std::string& marker,
                        const std::string& text);

// Runs `program` (default: the built pelm) with the arguments, in the working
// folder `cwd`, headless (offscreen video, no dialogs, a private lock folder
// unless env names one). `env` adds or replaces variables; a value of "\x01"
// removes the variable.
PelmResult run_pelm(const std::vector<std::string>& args, const std::string& cwd,
                    const std::map<std::string, std::string>& env = {}, const std::string& program = "");

// The same in two halves, for tests that signal the process or run two at
// once: start_pelm returns as soon as the process is started; its standard
// output and error go to "<cwd>/<output>.stdout" and ".stderr".
struct PelmProcess
{
    int pid = -1;
    std::string out_file;
    std::string err_file;
    std::string program;
    std::string cwd;
    std::string output;
};
PelmProcess start_pelm(const std::vector<std::string>& args, const std::string& cwd,
                       const std::map<std::string, std::string>& env = {}, const std::string& output = "",
                       const std::string& program = "");
// Waits for the process to end (killed after two minutes) and collects what
// it wrote.
PelmResult wait_pelm(const PelmProcess& process);
// True once the process has ended (it is then collected: call wait_pelm
// next, which answers at once).
bool pelm_ended(PelmProcess& process, PelmResult& result);

// The environment of a run on a hand-driven clock that moves on by 0.04 s
// (25 frames a second) before every frame, however fast the machine draws.
inline const std::map<std::string, std::string> fixed_frame_step{{"PELM_FRAME_STEP", "0.04"}};

std::string pelm_binary();
