/*
 * Formats a failure's texts into one report, appends it to a log in the working directory and ends
 * the process. The entry point builds the report first, then passes that same text to standard
 * error, the log and, if allowed, the error box. Quitting comes last, since it does not return.
 */
#include "application/crash_report.h"

#include "platform/window/dialogs.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <system_error>

const std::string& build_version_text()
{
    static const std::string version = "pelm 0.1 (" __DATE__ " " __TIME__ ")";
    return version;
}

std::string local_time_text()
{
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    // asctime's layout, written out so that it never depends on the locale.
    static const char* const days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    char text[64];
    // The day is padded with spaces and the time with zeros: the 5th at 9:03:07 gives "Jan  5
    // 09:03:07". tm_year counts from 1900, so 126 prints 2026.
    std::snprintf(text, sizeof text, "%.3s %.3s%3d %.2d:%.2d:%.2d %d\n", days[local.tm_wday % 7],
                  months[local.tm_mon % 12], local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec,
                  1900 + local.tm_year);
    return text;
}

std::string build_crash_report(const std::string& version, const std::string& message,
                               const std::string& c_stack, const std::string& script_stack)
{
    std::string report = "Crash in application version: " + version + "\n\n" + message + "\n\n";
    if (!c_stack.empty())
        report += "C STACK:\n\n" + c_stack + "\n";
    if (!script_stack.empty())
        report += "SCRIPT STACK\n\n" + script_stack + "\n";
    return report;
}

std::string write_crash_log(const std::string& report)
{
    // Binary append keeps earlier entries and leaves line ends untranslated; the loop below adds
    // the carriage returns.
    std::FILE* file = std::fopen("crashlog.txt", "ab");
    if (!file)
        return {};
    std::string entry = std::string(70, '-') + "\n\n" + local_time_text() + "\n\n" + report + "\n\n";
    std::string bytes;
    bytes.reserve(entry.size() + entry.size() / 16);
    for (char c : entry) {
        if (c == '\n')
            bytes += '\r';
        bytes += c;
    }
    std::fwrite(bytes.data(), 1, bytes.size(), file);
    std::fclose(file);
    // The error code overload does not throw for a failed path lookup; the bare name is returned
    // instead, so empty still means the log was not opened.
    std::error_code error;
    const std::filesystem::path written = std::filesystem::absolute("crashlog.txt", error);
    return error ? std::string("crashlog.txt") : written.string();
}

void show_error_box(const std::string& title, const std::string& text, void* owner_window)
{
    plat::show_text_box(title, text, owner_window);
}

void quick_exit_process(int code)
{
    // quick_exit does not flush stdio buffers, so unwritten text would be lost without these
    // calls.
    std::fflush(stdout);
    std::fflush(stderr);
    std::quick_exit(code);
}
