/*
 * Checks the text of a crash report, the layout of its time stamp, and the log file that collects
 * reports. Times vary from run to run, so both time checks first replace the changing characters
 * with fixed ones and then compare the whole shape.
 */
#include "application/crash_report.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <unistd.h>

namespace {

TEST(CrashReport, SectionsAppearOnlyWhenTheirTextIsNotEmpty)
{
    // The version and message appear even when both stacks are empty.
    EXPECT_EQ(build_crash_report("v1", "bad thing", "", ""),
              "Crash in application version: v1\n\nbad thing\n\n");
    EXPECT_EQ(build_crash_report("v1", "m", "", "\tmain.tsf(3)\n"),
              "Crash in application version: v1\n\nm\n\nSCRIPT STACK\n\n\tmain.tsf(3)\n\n");
    EXPECT_EQ(build_crash_report("v1", "m", "frame", ""),
              "Crash in application version: v1\n\nm\n\nC STACK:\n\nframe\n");
}

TEST(CrashReport, LocalTimeHasTheAsctimeLayout)
{
    // "Sun Dec 13 14:29:14 2026\n": the C library's asctime layout.
    std::string text = local_time_text();
    // 24 visible characters plus the closing line feed.
    ASSERT_EQ(text.size(), 25u) << text;
    std::string shape = text;
    for (char& c : shape) {
        if (c >= '0' && c <= '9')
            c = '9';
        else if (c >= 'a' && c <= 'z')
            c = 'a';
        else if (c >= 'A' && c <= 'Z')
            c = 'A';
    }
    if (shape[8] == ' ')
        shape[8] = '9'; // a one-digit day is padded with a blank
    EXPECT_EQ(shape, "Aaa Aaa 99 99:99:99 9999\n") << text;
}

TEST(CrashLog, EntriesAreAppendedWithWindowsLineEnds)
{
    // The process id keeps runs at the same time out of each other's folder.
    auto folder = std::filesystem::path(PELM_BINARY_DIR) / "test_scratch" / "application" /
                  ("crashlog_" + std::to_string(getpid()));
    // Entries are appended, so a log left by an earlier process with the same id would break the
    // comparison.
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    auto previous = std::filesystem::current_path();
    // The log goes to the current directory, which the whole process shares, so it is put back
    // before reading.
    std::filesystem::current_path(folder);
    write_crash_log("first\nline two");
    write_crash_log("second");
    std::filesystem::current_path(previous);

    // Binary mode keeps the carriage returns visible on platforms that translate line ends.
    std::ifstream in(folder / "crashlog.txt", std::ios::binary);
    std::stringstream content;
    content << in.rdbuf();
    std::string text = content.str();
    std::string dashes(70, '-');
    // Each entry: dashes, a blank line, the 24-character time, two blank
    // lines, the report, a blank line.
    std::string first = dashes + "\r\n\r\n" + std::string(24, 'T') + "\r\n\r\n\r\nfirst\r\nline two\r\n\r\n";
    std::string second = dashes + "\r\n\r\n" + std::string(24, 'T') + "\r\n\r\n\r\nsecond\r\n\r\n";
    std::string shape = text;
    // The second entry starts at first.size() because the placeholder is as long as the real time.
    for (size_t at : {size_t(0), first.size()}) {
        // 70 dashes and two line ends of 2 bytes each put the time at 74.
        size_t time_at = at + 74;
        // Without this check a log that is too short could make replace throw instead of failing
        // the comparison with its text shown.
        if (time_at + 24 <= shape.size())
            shape.replace(time_at, 24, std::string(24, 'T'));
    }
    EXPECT_EQ(shape, first + second) << text;
    // No line feed without its carriage return.
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\n') {
            ASSERT_TRUE(i > 0 && text[i - 1] == '\r');
        }
    }
}

} // namespace
