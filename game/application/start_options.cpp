/*
 * Turns the command line into a StartOptions value and works out the directory the data is read
 * from. The parser only records what it met, so printing the usage text or writing a configuration
 * is left to the caller. The directory from executable_directory and the optional -d value are
 * meant as inputs to choose_data_root, which tries its sources in order and stops at the first
 * usable one.
 */
#include "application/start_options.h"

#include <cstdio>

namespace tvx {

const std::string& usage_text()
{
    // The text is built once, on the first call, and later calls return a reference to the same
    // string.
    static const std::string text = [] {
        static const char* const lines[25] = {
            "Usage: default [OPTIONS]",
            "",
            "    -h  --help",
            "        Display this help and exit.",
            "",
            "    -c <file>",
            "        Enumerate available adapters and display modes and save the",
            "        result to configuration file <file>.",
            "",
            "    -d <dir>",
            "        Use <dir> as start directory",
            "",
            "        (You can also specify the start directory with a file named",
            "        'data_directory' in the directory of the application or with",
            "        the EngineDataDirectory environment variable.)",
            "",
            "    -o <file>",
            "        Load context definition from <file> (default context.xml)",
            "",
            "    -u",
            "        Run application in unit testing mode",
            "",
            "    -q  In case of error, just quit, do not display dialog box",
            "",
            "    -s  Don't show splash screen",
        };
        std::string out;
        for (const char* line : lines) {
            std::string padded = line;
            // resize also cuts, so a new line longer than 70 characters would lose its end.
            padded.resize(70, ' ');
            out += padded;
            out += '\n';
        }
        return out;
    }();
    return text;
}

StartOptions parse_start_options(const std::vector<std::string>& args)
{
    StartOptions options;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        bool has_next = i + 1 < args.size();
        if (arg == "-h" || arg == "--help") {
            options.action = StartOptions::Action::help;
            return options;
        } else if (arg == "-c") {
            // Without a file name there is nothing to write: treated as a
            // malformed option rather than reading past the arguments.
            if (!has_next) {
                options.action = StartOptions::Action::unknown;
                return options;
            }
            // The increment consumes the value, so the loop does not read it as an option.
            options.config_file = args[++i];
            options.action = StartOptions::Action::write_config;
            return options;
        } else if (arg == "-d") {
            if (!has_next) {
                options.action = StartOptions::Action::unknown;
                return options;
            }
            // The next argument is taken whatever it looks like: "-d -s" makes "-s" the directory
            // and leaves the splash screen on.
            options.data_directory = args[++i];
        } else if (arg == "-o") {
            // A trailing -o is ignored and the default context file stays.
            if (has_next)
                options.context_file = args[++i];
        } else if (arg == "-u") {
            options.unit_testing = true;
        } else if (arg == "-q") {
            options.error_box = false;
        } else if (arg == "-s") {
            options.splash = false;
        } else if (!arg.empty() && arg[0] == '-') {
            // Options met earlier keep their effect: "-q -x" returns unknown with error_box
            // already false.
            options.action = StartOptions::Action::unknown;
            return options;
        }
    }
    return options;
}

std::string executable_directory(const std::string& argv0)
{
    std::string dir = argv0;
    // "bin/game" shrinks to "bin/", while "game" shrinks to an empty string.
    while (!dir.empty() && dir.back() != '/' && dir.back() != '\\')
        dir.pop_back();
    return dir;
}

std::string choose_data_root(const std::optional<std::string>& option_value,
                             const std::string& executable_dir,
                             const std::function<const char*(const char*)>& get_env)
{
    if (option_value && !option_value->empty())
        return *option_value;

    // The directory keeps its trailing separator, so plain joining works; an empty one gives a
    // path relative to the current directory.
    std::string file_name = executable_dir + "data_directory";
    if (std::FILE* file = std::fopen(file_name.c_str(), "rb")) {
        // The line must end in a line feed within 260 characters (259 and the
        // line feed); a longer or unterminated line is not used.
        std::string line;
        bool complete = false;
        int c;
        // The size is tested before reading, so at most 260 characters are consumed and a line
        // feed as the 260th still counts.
        while (line.size() < 260 && (c = std::fgetc(file)) != EOF) {
            line += static_cast<char>(c);
            if (c == '\n') {
                complete = true;
                break;
            }
        }
        std::fclose(file);
        if (complete) {
            // Binary mode can leave a carriage return in place, so "data\r\n" loses its last two
            // characters and gives "data".
            line.pop_back();
            if (!line.empty() && line.back() == '\r')
                line.pop_back();
            if (!line.empty())
                return line;
        }
    }

    if (const char* env = get_env("EngineDataDirectory")) {
        if (env[0] != '\0')
            return env;
    }
    return executable_dir;
}

} // namespace tvx
