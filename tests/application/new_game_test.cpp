// The data folder that tools/new-game.sh makes for a game of one's own: the
// real pelm starts on it, runs its script's frames and quits cleanly.
#include "application/support/pelm_process.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace {

const std::string new_game_tool = std::string(PELM_SOURCE_DIR) + "/tools/new-game.sh";

TEST(NewGame, TheToolsFolderStartsRunsItsFramesAndQuits)
{
    ScratchDir dir("new_game");
    const std::string game = dir.path() + "/my_game";
    PelmResult made = run_pelm({game}, dir.path(), {}, new_game_tool);
    ASSERT_EQ(made.exit_code, 0) << made.err;
    for (const char* file :
         {"context.xml", "data/main.tsf", "data/settings/renderer_settings.xml", "data/settings/scenes.xml"})
        EXPECT_TRUE(dir.exists(std::string("my_game/") + file)) << file;

    // The script quits after its tenth update: a run that ends with the
    // normal quit's exit code and no report has run its frames.
    PelmResult run = run_pelm({"-d", game}, dir.path());
    EXPECT_EQ(run.exit_code, 255) << run.err;
    EXPECT_FALSE(dir.exists("crashlog.txt")) << dir.read("crashlog.txt");
    EXPECT_EQ(run.err.find("not found"), std::string::npos) << "the template lacks a file: " << run.err;

    // A folder that already holds files is left alone.
    PelmResult again = run_pelm({game}, dir.path(), {}, new_game_tool);
    EXPECT_NE(again.exit_code, 0);
    EXPECT_NE(again.err.find("exists and is not empty"), std::string::npos) << again.err;
}

} // namespace
