// The application's start-up on a data directory written by the test: the
// one script run-time environment and its mode, the script globals of the
// containers and the file system, the timed-callback lists, and what a main
// script restart clears and releases.
#include "application/application.h"
#include "application/context.h"
#include "application/loaded_main_script.h"
#include "application/support/test_application.h"
#include "script/member_factory.h"
#include "script/script_rte.h"
#include "script/script_tc_list.h"
#include "script/script_value.h"
#include "script/script_vector.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <unistd.h>

// The engine's game classes (application, input) live in tvx.
using namespace tvx;

namespace {

const char* const main_script =
    "import Application, Containers, C_Containers, File;\n"
    "object hits, kept;\n"
    "hit(e, t, d) { hits := hits + 1; }\n"
    "init() {\n"
    "  hits := 0;\n"
    "  kept := Containers.Vector(1, 2, 3);\n"
    "  Application.tc_running().add(hit, 1);\n"
    "  Application.tc_paused().add(hit, 1);\n"
    "  Application.tc_both().add(hit, 1);\n"
    "}\n"
    "get_hits() { return hits; }\n"
    "get_kept() { return kept; }\n"
    "globals() { return File.exists('data/main.tsf').string + ' ' +\n"
    "  C_Containers.Vector(1, 2).size().string + ' ' + (Containers = C_Containers).string; }\n";

struct ModeCase
{
    const char* name;
    const char* compile_element;
    std::int32_t mode;
};

class ScriptRuntimeSetup : public ::testing::TestWithParam<ModeCase>, protected TestApplication
{
  protected:
    void SetUp() override
    {
        make_data_directory(std::string("script_runtime_") + GetParam().name);
        write_standard_files(main_script);
        write("context.xml",
              std::string("<context><script exec=\"main\"/>") + GetParam().compile_element + "</context>");
        write("data/other.tsf", "init() { }\n");
        write("data/broken.tsf", "import Application;\n"
                                 "object frames;\n"
                                 "init() { frames := 0; }\n"
                                 "explode() {\n"
                                 "  Application.no_such_member();\n"
                                 "}\n"
                                 "update(time, step) { explode(); }\n");
        ASSERT_TRUE(init_application());
    }
};

TEST_P(ScriptRuntimeSetup, OneEnvironmentOverTheScriptGlobals)
{
    tvx::script::ScriptRTE* rte = app->script_rte();
    ASSERT_NE(rte, nullptr);
    EXPECT_EQ(tvx::script::ScriptRTE::instance(), rte);
    EXPECT_EQ(rte->mode(), GetParam().mode);
    EXPECT_EQ(rte->root(), "data\\lib\\");
    EXPECT_EQ(rte->global_library(), app->global_library());
    for (tvx::script::ScriptTCList* list : {app->tc_running(), app->tc_paused(), app->tc_both()}) {
        ASSERT_NE(list, nullptr);
        EXPECT_FALSE(list->script_owned);
    }

    app->start_main_script("main", "main");
    // The source's location below the data directory (no compiled file yet).
    EXPECT_EQ(app->frame_state().main_script_path, "data/main.tsf");
    // The real file system and containers libraries, one object under both names.
    EXPECT_EQ(call("globals").to_string(), "true 2 true");
    // Only mode 2 writes the compiled file beside the source.
    EXPECT_EQ(std::filesystem::exists(root / "data" / "main.txe"), GetParam().mode == 2);

    // The frame step drives the lists with the game step while running.
    for (tvx::script::ScriptTCList* list : {app->tc_running(), app->tc_paused(), app->tc_both()})
        EXPECT_EQ(list->callbacks().size(), 1u);
    app->tc_running()->update(1.0f);
    app->tc_both()->update(1.0f);
    EXPECT_EQ(call("get_hits").to_string(), "2");
}

TEST_P(ScriptRuntimeSetup, RestartClearsTheListsAndScriptContainersAndReleasesThePreviousScript)
{
    tvx::script::ScriptRTE* rte = app->script_rte();
    app->start_main_script("main", "main");
    tvx::script::ScriptValue kept = call("get_kept");
    auto* vector = tvx::script::value_cast_pointer<tvx::script::ScriptVector>(kept);
    ASSERT_NE(vector, nullptr);
    EXPECT_EQ(vector->elements.size(), 3u);
    EXPECT_EQ(rte->name_map().count("data\\main"), 1u);

    app->start_main_script("other", "other");
    for (tvx::script::ScriptTCList* list : {app->tc_running(), app->tc_paused(), app->tc_both()})
        EXPECT_TRUE(list->callbacks().empty());
    // The previous script's vector still exists (held here) but was emptied.
    EXPECT_TRUE(vector->elements.empty());
    // Its code was released with the script; the new one is loaded.
    EXPECT_EQ(rte->name_map().count("data\\main"), 0u);
    EXPECT_EQ(rte->name_map().count("data\\other"), 1u);
}

TEST_P(ScriptRuntimeSetup, ScriptErrorOfAFrameCarriesFileLineAndTheScriptStack)
{
    app->exec("broken", "broken");
    try {
        app->run();
        FAIL() << "run returned";
    } catch (const tvx::script::ScriptRTE::Error& error) {
        EXPECT_EQ(std::string(error.what()).rfind("data\\broken.tsf(5): ", 0), 0u) << error.what();
    }
    EXPECT_EQ(app->script_stack_text().rfind("\tdata\\broken.tsf(", 0), 0u) << app->script_stack_text();
    EXPECT_NE(app->script_stack_text().find("\tdata\\broken.tsf(7)\n"), std::string::npos)
        << app->script_stack_text();
}

INSTANTIATE_TEST_SUITE_P(Table, ScriptRuntimeSetup,
                         ::testing::Values(ModeCase{"compiled_files_written", "", 2},
                                           ModeCase{"nothing_written", "<compile scripts=\"false\"/>", 0}),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace

namespace {

// The run-time keeps to little memory on a machine with less than 700 MB,
// as the context's memory figure says.
class ScriptRuntimeMemory : public ::testing::Test, protected TestApplication
{
  protected:
    bool low_memory_with(const char* pretend_mb)
    {
        make_data_directory(std::string("script_runtime_memory_") + pretend_mb);
        write_standard_files("init() { }\n", 640, 480,
                             std::string("<memory pretend_mb=\"") + pretend_mb + "\"/>");
        EXPECT_TRUE(init_application());
        const bool low = app->script_rte() != nullptr && app->script_rte()->low_memory();
        app.reset();
        std::filesystem::remove_all(root);
        return low;
    }
};

TEST_F(ScriptRuntimeMemory, LowMemoryBelowSevenHundredMegabytes)
{
    EXPECT_TRUE(low_memory_with("512"));
    EXPECT_TRUE(low_memory_with("699"));
    EXPECT_FALSE(low_memory_with("700"));
    EXPECT_FALSE(low_memory_with("4096"));
}

} // namespace
