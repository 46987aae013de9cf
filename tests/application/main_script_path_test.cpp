// The main script's file that a start records (which Application.sample
// digests): the compiled script when it is there and not older than the
// source, else the source, named relative to the data directory.
#include "application/application.h"
#include "application/support/test_application.h"
#include "script/script_value.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

namespace {

using tvx::script::ScriptValue;

const char* const sampling_script = "import Application;\n"
                                    "init() { }\n"
                                    "sample_running(seed) { return Application.sample(seed, true); }\n"
                                    "sample_file(seed, file) { return Application.sample(seed, file); }\n";

enum class Compiled
{
    newer,
    as_old,
    older,
    absent,
    only, // no source beside it
};

struct MainScriptPathCase
{
    const char* name;
    Compiled compiled;
    const char* expected;
};

class MainScriptPath : public ::testing::TestWithParam<MainScriptPathCase>, public TestApplication
{
};

TEST_P(MainScriptPath, TheStartRecordsTheFileTheRunTimeWouldTake)
{
    const MainScriptPathCase& c = GetParam();
    make_data_directory(std::string("main_script_path_") + c.name);
    write_standard_files(sampling_script);
    // Compiled scripts on, as they are by default: a first run writes
    // data/main.txe beside the source.
    write("context.xml",
          "<context><script exec=\"main\"/><compile scripts=\"true\" xml=\"false\"/></context>");
    ASSERT_TRUE(init_application());
    start_main_script();
    app.reset();
    const std::filesystem::path source = root / "data" / "main.tsf";
    const std::filesystem::path compiled = root / "data" / "main.txe";
    ASSERT_TRUE(std::filesystem::exists(compiled));

    const auto source_time = std::filesystem::last_write_time(source);
    switch (c.compiled) {
    case Compiled::newer:
        std::filesystem::last_write_time(compiled, source_time + std::chrono::seconds(5));
        break;
    case Compiled::as_old:
        std::filesystem::last_write_time(compiled, source_time);
        break;
    case Compiled::older:
        std::filesystem::last_write_time(compiled, source_time - std::chrono::seconds(5));
        break;
    case Compiled::absent:
        std::filesystem::remove(compiled);
        break;
    case Compiled::only:
        std::filesystem::remove(source);
        break;
    }
    // The next run's start records the file it found.
    ASSERT_TRUE(init_application());
    start_main_script();
    EXPECT_EQ(app->frame_state().main_script_path, c.expected);

    // Scripts see it through the digest of the running script's file.
    const ScriptValue seed(3.0f);
    const std::string running = call("sample_running", {seed}).to_string();
    EXPECT_EQ(running, call("sample_file", {seed, ScriptValue(c.expected)}).to_string());
    const char* other = std::string(c.expected) == "data/main.txe" ? "data/main.tsf" : "data/main.txe";
    if (c.compiled != Compiled::absent && c.compiled != Compiled::only) {
        EXPECT_NE(running, call("sample_file", {seed, ScriptValue(other)}).to_string());
    }
}

INSTANTIATE_TEST_SUITE_P(
    Files, MainScriptPath,
    ::testing::Values(MainScriptPathCase{"compiled_newer", Compiled::newer, "data/main.txe"},
                      MainScriptPathCase{"compiled_as_old", Compiled::as_old, "data/main.txe"},
                      MainScriptPathCase{"compiled_older", Compiled::older, "data/main.tsf"},
                      MainScriptPathCase{"no_compiled", Compiled::absent, "data/main.tsf"},
                      MainScriptPathCase{"compiled_only", Compiled::only, "data/main.txe"}),
    [](const ::testing::TestParamInfo<MainScriptPathCase>& info) { return std::string(info.param.name); });

} // namespace
