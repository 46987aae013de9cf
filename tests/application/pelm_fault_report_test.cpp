// The helper that runs pelm for the tests reports a run that dies by a
// signal or prints a heap error, with its whole standard error, and keeps
// its core beside the run's output. Small shell children stand in for a
// crashing pelm.
#include "application/support/pelm_process.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <vector>

namespace {

std::string kernel_setting(const char* file)
{
    std::ifstream in(file);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Runs `/bin/sh -c script` through the helper in the scratch folder; the
// failures the helper reports are gathered into `failures`.
PelmResult run_shell(const ScratchDir& dir, const std::string& script, std::vector<std::string>& failures,
                     const std::string& output = "")
{
    ::testing::TestPartResultArray reported;
    PelmResult result;
    {
        ::testing::ScopedFakeTestPartResultReporter reporter(
            ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &reported);
        result = wait_pelm(start_pelm({"-c", script}, dir.path(), {}, output, "/bin/sh"));
    }
    for (int i = 0; i < reported.size(); ++i)
        failures.push_back(reported.GetTestPartResult(i).message());
    return result;
}

TEST(PelmFaultReport, HeapErrorLinesAreKnownWhereverTheRunPrintsThem)
{
    struct Case
    {
        const char* err;
        const char* line; // the heap error line found; empty for none
    };
    const Case cases[] = {
        {"loading\ncorrupted double-linked list\n", "corrupted double-linked list"},
        {"double free or corruption (out)\n", "double free or corruption (out)"},
        {"free(): invalid pointer\n", "free(): invalid pointer"},
        {"malloc(): unaligned tcache chunk detected\n", "malloc(): unaligned tcache chunk detected"},
        {"==4711==ERROR: AddressSanitizer: heap-use-after-free on address 0x6020",
         "==4711==ERROR: AddressSanitizer: heap-use-after-free on address 0x6020"},
        {"pure virtual method called\nterminate called without an active exception\n",
         "pure virtual method called"},
        // Engine messages that only mention such words are none.
        {"data/textures/x.tga appears to be corrupted, or has the wrong file format\n", ""},
        {"script: malloc(): is not a member\n", ""},
        {"", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.err);
        EXPECT_EQ(heap_error_line(c.err), c.line);
    }
}

TEST(PelmFaultReport, TheCoreIsLookedForWhereTheKernelPatternPutsIt)
{
    struct Case
    {
        const char* pattern;
        bool uses_pid;
        const char* path; // empty: not a file here
        const char* why;  // a phrase of the reason given when there is no path
    };
    const Case cases[] = {
        {"core\n", false, "/run/dir/core", ""},
        {"core\n", true, "/run/dir/core.4711", ""},
        {"core.%e.%p\n", true, "/run/dir/core.very_long_progr.4711", ""},
        {"/var/cores/%e-%%-%p", false, "/var/cores/very_long_progr-%-4711", ""},
        {"|/usr/lib/systemd/systemd-coredump %P %u %g %s %t %c %h\n", false, "",
         "hands cores to \"/usr/lib/systemd/systemd-coredump %P %u %g %s %t %c %h\""},
        {"/var/crash/core.%t", false, "", "names cores by %t"},
        {"\n", false, "", "kernel.core_pattern is empty"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pattern);
        std::string why;
        EXPECT_EQ(
            core_file_path(c.pattern, c.uses_pid, 4711, "/build/very_long_program_name", "/run/dir", why),
            c.path);
        EXPECT_NE(why.find(c.why), std::string::npos) << why;
    }
}

// A child that kills itself: the test that ran it fails with the signal,
// the whole of standard error and the core, kept beside the run's output
// (on a machine whose kernel writes cores into the working folder).
TEST(PelmFaultReport, AChildDyingByASignalIsReportedWithItsStandardErrorAndCore)
{
    ScratchDir dir("fault_report_signal");
    std::vector<std::string> failures;
    const PelmResult result =
        run_shell(dir, "echo 'first line' >&2; echo 'last words' >&2; kill -SEGV $$", failures, "crash");
    EXPECT_EQ(result.exit_code, -1000);
    EXPECT_EQ(result.signal, SIGSEGV);
    ASSERT_EQ(failures.size(), 1u) << result.err;
    const std::string& report = failures[0];
    EXPECT_NE(report.find("sh (pid "), std::string::npos) << report;
    EXPECT_NE(report.find("working folder " + dir.path() + ")"), std::string::npos) << report;
    EXPECT_NE(report.find("died by signal " + std::to_string(SIGSEGV) + " (Segmentation fault)"),
              std::string::npos)
        << report;
    EXPECT_NE(report.find("standard error:\nfirst line\nlast words\n"), std::string::npos) << report;
    EXPECT_NE(report.find(result.fault), std::string::npos) << result.fault;

    // Where this machine's kernel writes cores decides whether one is kept.
    std::string why;
    const bool cores_in_working_folder =
        core_file_path(kernel_setting("/proc/sys/kernel/core_pattern"), false, 1, "/bin/sh", "/run", why)
            .rfind("/run/", 0) == 0;
    struct rlimit core = {};
    getrlimit(RLIMIT_CORE, &core);
    if (cores_in_working_folder && core.rlim_max != 0) {
        const std::string prefix = dir.path() + "/crash.";
        ASSERT_EQ(result.core_file.rfind(prefix, 0), 0u) << report;
        EXPECT_EQ(result.core_file.substr(result.core_file.size() - 5), ".core");
        EXPECT_TRUE(std::filesystem::is_regular_file(result.core_file)) << result.core_file;
        EXPECT_NE(report.find("core kept: " + result.core_file + "\n"), std::string::npos) << report;
        EXPECT_FALSE(dir.exists("core")) << "the core was not moved";
    } else {
        EXPECT_TRUE(result.core_file.empty());
        EXPECT_NE(report.find("no core kept: "), std::string::npos) << report;
    }
}

// A child that prints a heap error and exits by itself (as a run under
// AddressSanitizer does, with exit code 1) is reported as well; a clean
// child is not, and its stray words are no heap error.
TEST(PelmFaultReport, AHeapErrorOnStandardErrorIsReportedAndACleanRunIsNot)
{
    ScratchDir dir("fault_report_heap");
    std::vector<std::string> failures;
    PelmResult result =
        run_shell(dir, "echo 'loading' >&2; echo 'corrupted double-linked list' >&2; exit 1", failures);
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(result.signal, 0);
    ASSERT_EQ(failures.size(), 1u) << result.err;
    EXPECT_NE(failures[0].find(" a heap error: corrupted double-linked list\n"), std::string::npos)
        << failures[0];
    EXPECT_NE(failures[0].find("standard error:\nloading\ncorrupted double-linked list\n"), std::string::npos)
        << failures[0];
    EXPECT_EQ(failures[0].find("died by signal"), std::string::npos) << failures[0];

    failures.clear();
    result = run_shell(dir, "echo 'x.tga appears to be corrupted' >&2; exit 255", failures);
    EXPECT_EQ(result.exit_code, 255);
    EXPECT_TRUE(failures.empty()) << failures.front();
    EXPECT_TRUE(result.fault.empty()) << result.fault;
}

} // namespace
