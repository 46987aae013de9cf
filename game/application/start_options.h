#pragma once
// The command line of the executable: options read left to right, each acting
// when met, and the rules that choose the data directory.

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tvx {

// The usage text: 25 lines, each padded with blanks to 70 characters and ended
// by a line feed.
const std::string& usage_text();

struct StartOptions
{
    enum class Action
    {
        run,          // go on with the start
        help,         // -h or --help: print the usage text, exit 0
        write_config, // -c <file>: write the renderer configuration, exit 0
        unknown       // unknown option (or -d / -c without a value): "Unknown option.", usage, exit -1
    };
    Action action = Action::run;
    std::string config_file;                    // -c
    std::optional<std::string> data_directory;  // -d
    std::string context_file = "\\context.xml"; // -o
    bool unit_testing = false;                  // -u
    bool error_box = true;                      // cleared by -q
    bool splash = true;                         // cleared by -s
};

// Reads the arguments after the program name. Parsing stops at the first option
// that ends the run. Arguments not starting with "-" are ignored.
StartOptions parse_start_options(const std::vector<std::string>& args);

// The folder of the executable: argv[0] up to and including its last "/" or
// "\\"; empty when it has none.
std::string executable_directory(const std::string& argv0);

// The data directory: the -d value; else the first line of the file
// "data_directory" in the executable directory when it ends in a line feed and
// holds at most 259 characters (a carriage return before the line feed is
// dropped); else the environment variable "EngineDataDirectory" (whole value);
// else the executable directory. An empty candidate counts as none.
std::string choose_data_root(const std::optional<std::string>& option_value,
                             const std::string& executable_dir,
                             const std::function<const char*(const char*)>& get_env);

} // namespace tvx
