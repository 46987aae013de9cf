#pragma once
// The crash report that the entry point writes when a failure escapes the
// application, the crash log it is appended to, and the error box that shows it.

#include <string>

// The build's version text: the one place it is formed, for the crash report
// and the script member Application.version alike.
const std::string& build_version_text();

// The current local time in the C library's asctime layout, ending with a line
// feed ("Sun Dec 13 14:29:14 2026\n").
std::string local_time_text();

// "Crash in application version: " version "\n\n" message "\n\n", then the
// "C STACK:" and "SCRIPT STACK" sections when their texts are not empty.
std::string build_crash_report(const std::string& version, const std::string& message,
                               const std::string& c_stack, const std::string& script_stack);

// Appends one entry (70 dashes, the local time, the report) to "crashlog.txt"
// in the working directory, with Windows line ends (each line feed written as
// carriage return and line feed). A file that cannot be opened is skipped
// silently. The file is closed (flushed) before returning. Answers the full
// path of the file written, empty when it could not be opened.
std::string write_crash_log(const std::string& report);

// Shows the report in the modal error box (always also on standard error).
void show_error_box(const std::string& title, const std::string& text, void* owner_window);

// Ends the process at once with the exit code: standard output and error are
// flushed, no exit handlers and no static destructors run.
[[noreturn]] void quick_exit_process(int code);
