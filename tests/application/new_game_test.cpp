// The data folder that tools/new-game.sh makes for a game of one's own: the
// real pelm starts on it, draws its model and text, and quits cleanly when
// Escape is pressed, and only then.
#include "application/support/keyboard_recording.h"
#include "application/support/pelm_process.h"
#include "application/support/screenshot.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <thread>

namespace {

const std::string new_game_tool = std::string(PELM_SOURCE_DIR) + "/tools/new-game.sh";

// Makes a new game with the tool in `dir`, as "my_game"; its path.
std::string make_new_game(const ScratchDir& dir)
{
    const std::string game = dir.path() + "/my_game";
    PelmResult made = run_pelm({game}, dir.path(), {}, new_game_tool);
    EXPECT_EQ(made.exit_code, 0) << made.err;
    return game;
}

// The game's script, with one line added at the top of its update() so that
// a test can see how far the game got: "past_one_second.txt" appears in the
// game's folder once a second of game time has gone by.
void mark_one_second_of_game_time(const ScratchDir& dir)
{
    std::string script = dir.read("my_game/data/main.tsf");
    const std::string update = "update(time, step)\n{\n";
    const std::size_t at = script.find(update);
    ASSERT_NE(at, std::string::npos) << script;
    script.insert(at + update.size(), "\tif (time > 1 and File.exists('past_one_second.txt') = false) {\n"
                                      "\t\tobject f := File.open('past_one_second.txt', 'w');\n"
                                      "\t\tf.puts('past');\n\t\tf.close();\n\t}\n");
    dir.write("my_game/data/main.tsf", script);
}

// Starts the game and waits until it ends or has run a second of game time
// (killed then with SIGTERM). True when it ran that second; `result` holds
// how the run ended.
bool runs_a_second(const ScratchDir& dir, const std::string& game, PelmResult& result, int stop_signal = SIGTERM)
{
    PelmProcess process = start_pelm({"-s", "-d", game}, dir.path());
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    while (std::chrono::steady_clock::now() < deadline) {
        if (pelm_ended(process, result))
            return false;
        if (dir.exists("my_game/past_one_second.txt"))
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(process.pid, stop_signal);
    result = wait_pelm(process);
    return dir.exists("my_game/past_one_second.txt");
}

TEST(NewGame, TheToolMakesTheFilesOfAGameAndLeavesAFullFolderAlone)
{
    ScratchDir dir("new_game");
    make_new_game(dir);
    for (const char* file : {"context.xml", "data/main.tsf", "data/settings/renderer_settings.xml",
                             "data/settings/scenes.xml", "data/scenes/figure.xml", "data/gui/hud.xml",
                             "data/fonts/demo_font.abc", "data/models/figure.tarvex", "data/cameras.xml"})
        EXPECT_TRUE(dir.exists(std::string("my_game/") + file)) << file;

    PelmResult again = run_pelm({dir.path() + "/my_game"}, dir.path(), {}, new_game_tool);
    EXPECT_NE(again.exit_code, 0);
    EXPECT_NE(again.err.find("exists and is not empty"), std::string::npos) << again.err;
}

// The tool's last line is a command that starts the new game from the folder
// the tool was run in (here the scratch folder, not the repository's root):
// the executable of the repository's build folder and the game's folder,
// each found from there.
TEST(NewGame, TheRunCommandWorksFromWhereTheToolRan)
{
    ScratchDir dir("new_game_command");
    PelmResult made = run_pelm({"my_game"}, dir.path(), {}, new_game_tool);
    ASSERT_EQ(made.exit_code, 0) << made.err;
    const std::string lead = "run it with: \"";
    const std::size_t at = made.out.rfind(lead);
    ASSERT_NE(at, std::string::npos) << made.out;
    const std::size_t pelm_end = made.out.find("\" -d \"", at + lead.size());
    ASSERT_NE(pelm_end, std::string::npos) << made.out;
    const std::size_t folder_end = made.out.find('"', pelm_end + 6);
    ASSERT_NE(folder_end, std::string::npos) << made.out;
    const std::filesystem::path here(dir.path());
    const std::filesystem::path pelm(made.out.substr(at + lead.size(), pelm_end - at - lead.size()));
    const std::filesystem::path game(made.out.substr(pelm_end + 6, folder_end - pelm_end - 6));
    EXPECT_EQ(std::filesystem::weakly_canonical(here / pelm),
              std::filesystem::weakly_canonical(std::filesystem::path(PELM_SOURCE_DIR) / "build" / "pelm"))
        << made.out;
    EXPECT_TRUE(std::filesystem::exists(here / game / "context.xml")) << made.out;
    // Run headless, the game gets no Escape: the tool says how it ends then.
    EXPECT_NE(made.out.find("headless (no display), it runs until Ctrl+C ends it"), std::string::npos)
        << made.out;
}

// The figure draws in its materials' colours: the blue cloth and the
// skin's tan show in a frame saved after a second of game time, each over
// many pixels (a lit model takes its colour from its diffuse texture; with
// only a material's diffuse colour the whole figure drew one pale cream).
TEST(NewGame, TheFigureShowsItsMaterialsColours)
{
    ScratchDir dir("new_game_colours");
    const std::string game = make_new_game(dir);
    std::string script = dir.read("my_game/data/main.tsf");
    const std::string update = "update(time, step)\n{\n";
    const std::size_t at = script.find(update);
    ASSERT_NE(at, std::string::npos) << script;
    script.insert(at + update.size(), "\tif (time > 1 and File.exists('shot.tga') = false) {\n"
                                      "\t\tApplication.screenshot('shot.tga');\n\t}\n"
                                      "\tif (File.exists('shot.tga')) {\n\t\tApplication.quit();\n\t}\n");
    dir.write("my_game/data/main.tsf", script);
    PelmResult run = run_pelm({"-s", "-d", game}, dir.path());
    EXPECT_EQ(run.exit_code, 255) << run.err;
    const Screenshot shot = read_screenshot(dir.read("my_game/shot.tga"));
    ASSERT_FALSE(shot.empty()) << run.err;
    const std::size_t width = shot.width, height = shot.height;
    std::size_t blue = 0, tan = 0;
    for (std::size_t i = 0; i < width * height; ++i) {
        const std::uint8_t* p = shot.bgra.data() + i * 4;
        const int b = p[0], g = p[1], r = p[2];
        if (b > 60 && b > r + 60 && b > g + 30)
            ++blue;
        if (r > 80 && r > g + 20 && g > b + 20)
            ++tan;
    }
    EXPECT_GT(blue, width * height / 100) << "no blue cloth";
    EXPECT_GT(tan, width * height / 100) << "no tan skin";
}

// Escape, held from 0.2 to 0.8 s of game time through the keyboard (played
// back from input.rec; a slow frame's game step is up to 0.2 s, so the key is
// down for several frames on any machine), ends the run as a normal quit
// does, before a second of game time has gone by.
TEST(NewGame, TheGameQuitsWhenEscapeIsPressed)
{
    ScratchDir dir("new_game_escape");
    const std::string game = make_new_game(dir);
    mark_one_second_of_game_time(dir);
    dir.write("my_game/input.rec", keyboard_recording(scan_code_esc, 0.2f, 0.8f));
    PelmResult run;
    EXPECT_FALSE(runs_a_second(dir, game, run)) << "Escape did not end the game";
    EXPECT_EQ(run.exit_code, 255) << run.err;
    EXPECT_FALSE(dir.exists("crashlog.txt")) << dir.read("crashlog.txt");
    EXPECT_EQ(run.err.find("not found"), std::string::npos) << "the template lacks a file: " << run.err;
    EXPECT_EQ(run.err.find("cant find member"), std::string::npos) << run.err;
}

// Another key, pressed at the same time, does not end it: the game is still
// running after a second of game time, until it is asked to stop. Stopped
// from outside (kill, or Ctrl+C in a headless run), it ends as a normal quit
// does.
TEST(NewGame, TheGameKeepsRunningWithoutEscape)
{
    for (const int stop_signal : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(stop_signal == SIGINT ? "Ctrl+C" : "kill");
        ScratchDir dir(stop_signal == SIGINT ? "new_game_no_escape_int" : "new_game_no_escape");
        const std::string game = make_new_game(dir);
        mark_one_second_of_game_time(dir);
        dir.write("my_game/input.rec", keyboard_recording(scan_code_w, 0.2f, 0.8f));
        PelmResult result;
        ASSERT_TRUE(runs_a_second(dir, game, result, stop_signal))
            << "the game ended without Escape: " << result.err;
        EXPECT_EQ(result.exit_code, 255) << result.err;
        EXPECT_FALSE(dir.exists("crashlog.txt")) << dir.read("crashlog.txt");
    }
}

// Misspelt elements of the context file are ignored as elements of other
// names are, but each is named with the file and its line; the rest of the
// file is still read, and the default start script runs.
TEST(NewGame, UnknownContextElementsAreNamedWithTheirLines)
{
    ScratchDir dir("new_game_unknown_context");
    const std::string game = make_new_game(dir);
    std::string context = dir.read("my_game/context.xml");
    const std::size_t script = context.find("<script ");
    ASSERT_NE(script, std::string::npos) << context;
    context.replace(script, 8, "<scirpt ");
    const std::size_t last = context.rfind("</context>");
    ASSERT_NE(last, std::string::npos) << context;
    context.insert(last, "\t<default_to_fulscreen value=\"false\"/>\n");
    dir.write("my_game/context.xml", context);
    const auto line_of = [&context](const std::string& text) {
        return 1 + std::count(context.begin(), context.begin() + context.find(text), '\n');
    };
    mark_one_second_of_game_time(dir);
    dir.write("my_game/input.rec", keyboard_recording(scan_code_esc, 0.2f, 0.8f));
    PelmResult run;
    EXPECT_FALSE(runs_a_second(dir, game, run)) << "Escape did not end the game";
    EXPECT_EQ(run.exit_code, 255) << run.err;
    for (const std::string name : {"scirpt", "default_to_fulscreen"}) {
        const std::string expected = game + "/context.xml (line " + std::to_string(line_of("<" + name)) +
                                     "): unknown element <" + name + "> in the context file is ignored\n";
        EXPECT_NE(run.err.find(expected), std::string::npos) << expected << " in: " << run.err;
    }
}

} // namespace
