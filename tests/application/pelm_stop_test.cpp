// The real pelm executable asked to stop from outside (Ctrl-C, `kill`) and
// started twice: a request ends the run as closing the window does, and of
// two copies only one runs.
#include "application/support/pelm_process.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <signal.h>
#include <string>
#include <thread>

namespace {

// Runs until stopped from outside; after its first frames it leaves the
// file "running.txt" in the data folder.
const char* const endless_script = "import Application, File;\n"
                                   "object frames;\n"
                                   "init()\n{\n\tframes := 0;\n}\n"
                                   "update(time, step)\n{\n\tframes := frames + 1;\n"
                                   "\tif (frames = 3) {\n"
                                   "\t\tobject f := File.open('running.txt', 'w');\n"
                                   "\t\tf.puts('running');\n\t\tf.close();\n\t}\n}\n"
                                   "render()\n{\n}\n";

// Waits until the game has run its first frames; false when the process
// ended first (its result is then in `ended`) or nothing came within two
// minutes.
bool wait_until_running(const ScratchDir& dir, PelmProcess& process, PelmResult& ended)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    while (std::chrono::steady_clock::now() < deadline) {
        if (dir.exists("game/running.txt"))
            return true;
        if (pelm_ended(process, ended))
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

struct StopCase
{
    const char* name;
    int signal;
};

class PelmStopRequest : public ::testing::TestWithParam<StopCase>
{
};

TEST_P(PelmStopRequest, EndsTheRunAsClosingTheWindowDoes)
{
    ScratchDir dir(std::string("stop_") + GetParam().name);
    write_data(dir, "game", endless_script);
    // Started as a shell starts a background job: with the signal ignored,
    // which a program inherits and which must not make it deaf to requests.
    struct sigaction ignore = {}, before = {};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(GetParam().signal, &ignore, &before);
    PelmProcess process = start_pelm({"-s", "-d", dir.path() + "/game"}, dir.path());
    ::sigaction(GetParam().signal, &before, nullptr);
    PelmResult ended;
    ASSERT_TRUE(wait_until_running(dir, process, ended)) << ended.err;
    ::kill(process.pid, GetParam().signal);
    PelmResult result = wait_pelm(process);
    // The normal end of a run: exit code -1, no crash report.
    EXPECT_EQ(result.exit_code, 255) << result.err;
    EXPECT_FALSE(dir.exists("crashlog.txt")) << dir.read("crashlog.txt");
    EXPECT_EQ(result.err.find("Crash"), std::string::npos) << result.err;
}

INSTANTIATE_TEST_SUITE_P(Signals, PelmStopRequest,
                         ::testing::Values(StopCase{"interrupt", SIGINT}, StopCase{"terminate", SIGTERM}),
                         [](const auto& info) { return std::string(info.param.name); });

// Starts itself again from its init, for ever: every start leaves the file
// "running.txt" in the data folder.
const char* const restarting_script = "import Application, File;\n"
                                      "init()\n{\n"
                                      "\tobject f := File.open('running.txt', 'w');\n"
                                      "\tf.puts('running');\n\tf.close();\n"
                                      "\tApplication.exec('main');\n}\n"
                                      "update(time, step)\n{\n}\n"
                                      "render()\n{\n}\n";

// Waits until the file exists; false when the process ended first or
// nothing came within two minutes.
bool wait_for_file(const ScratchDir& dir, const std::string& file, PelmProcess& process, PelmResult& ended)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    while (std::chrono::steady_clock::now() < deadline) {
        if (dir.exists(file))
            return true;
        if (pelm_ended(process, ended))
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

class PelmStopRequestWhileRestarting : public ::testing::TestWithParam<StopCase>
{
};

// A script that starts itself again from its init keeps the frame step
// starting scripts; the first request still ends the run, as a quit does.
TEST_P(PelmStopRequestWhileRestarting, EndsTheRunBetweenTwoStarts)
{
    ScratchDir dir(std::string("stop_restarting_") + GetParam().name);
    write_data(dir, "game", restarting_script);
    PelmProcess process = start_pelm({"-s", "-d", dir.path() + "/game"}, dir.path());
    PelmResult ended;
    ASSERT_TRUE(wait_for_file(dir, "game/running.txt", process, ended)) << ended.err;
    // Once the file comes back after it was taken away, a later start has
    // run: the restarts are going on.
    std::filesystem::remove(dir.path() + "/game/running.txt");
    ASSERT_TRUE(wait_for_file(dir, "game/running.txt", process, ended)) << ended.err;
    ::kill(process.pid, GetParam().signal);
    // A generous bound: a run that heeds the request ends at once, one that
    // does not never ends.
    PelmResult result;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    bool ended_in_time = false;
    while (!(ended_in_time = pelm_ended(process, result)) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (!ended_in_time) {
        ::kill(process.pid, SIGKILL);
        result = wait_pelm(process);
        FAIL() << "the run went on after the request\n" << result.err;
    }
    EXPECT_EQ(result.exit_code, 255) << result.err;
    EXPECT_EQ(result.signal, 0) << result.err;
    EXPECT_FALSE(dir.exists("crashlog.txt")) << dir.read("crashlog.txt");
    EXPECT_EQ(result.err.find("Crash"), std::string::npos) << result.err;
}

INSTANTIATE_TEST_SUITE_P(Signals, PelmStopRequestWhileRestarting,
                         ::testing::Values(StopCase{"interrupt", SIGINT}, StopCase{"terminate", SIGTERM}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(PelmSingleInstance, OfTwoCopiesStartedTogetherExactlyOneRuns)
{
    ScratchDir dir("two_copies");
    write_data(dir, "game", endless_script);
    const std::vector<std::string> args = {"-s", "-d", dir.path() + "/game"};
    PelmProcess first = start_pelm(args, dir.path(), {}, "first");
    PelmProcess second = start_pelm(args, dir.path(), {}, "second");

    // One of them stops at once with the message; the other one runs.
    PelmResult stopped;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    PelmProcess* running = nullptr;
    while (!running && std::chrono::steady_clock::now() < deadline) {
        if (pelm_ended(first, stopped))
            running = &second;
        else if (pelm_ended(second, stopped))
            running = &first;
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_NE(running, nullptr) << "neither copy stopped";
    EXPECT_EQ(stopped.exit_code, 255);
    EXPECT_NE(stopped.err.find(
                  "Already started\nAnother instance of the application is already running, exiting..."),
              std::string::npos)
        << stopped.err;

    PelmResult ended;
    ASSERT_TRUE(wait_until_running(dir, *running, ended)) << ended.err;
    ::kill(running->pid, SIGTERM);
    PelmResult result = wait_pelm(*running);
    EXPECT_EQ(result.exit_code, 255) << result.err;
    EXPECT_EQ(result.err.find("Already started"), std::string::npos) << result.err;
}

} // namespace
