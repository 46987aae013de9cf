// Faults in the content of a game made by tools/new-game.sh, named on
// standard error with the file and line of the element at fault: on the
// first run, and on the next, when the XML parse caches that the first one
// wrote (the template's context compiles XML) are read instead of the text.
#include "application/support/pelm_process.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <ostream>
#include <string>
#include <vector>

namespace {

const std::string new_game_script = std::string(PELM_SOURCE_DIR) + "/tools/new-game.sh";

// Makes a new game in `dir` as "my_game" whose script quits at its first
// frame, with the World imported beside the scene "game"; its path.
std::string make_quitting_game(const ScratchDir& dir)
{
    const std::string game = dir.path() + "/my_game";
    PelmResult made = run_pelm({game}, dir.path(), {}, new_game_script);
    EXPECT_EQ(made.exit_code, 0) << made.err;
    std::string script = dir.read("my_game/data/main.tsf");
    const std::string imports = "InputRecorder, game;";
    const std::size_t imported = script.find(imports);
    EXPECT_NE(imported, std::string::npos) << script;
    if (imported != std::string::npos)
        script.replace(imported, imports.size(), "InputRecorder, game, World;");
    const std::string update = "update(time, step)\n{\n";
    const std::size_t at = script.find(update);
    EXPECT_NE(at, std::string::npos) << script;
    if (at != std::string::npos)
        script.insert(at + update.size(), "\tApplication.quit();\n");
    dir.write("my_game/data/main.tsf", script);
    return game;
}

// The line of the first occurrence of `text` in `content`.
std::string line_of(const std::string& content, const std::string& text)
{
    const std::size_t at = content.find(text);
    EXPECT_NE(at, std::string::npos) << text << " in " << content;
    return std::to_string(1 + std::count(content.begin(), content.begin() + std::min(at, content.size()), '\n'));
}

// Runs the game twice; each run's standard error must hold `said` once.
// The second run reads the parse cache of `cached` that the first wrote.
void expect_said_on_both_runs(const ScratchDir& dir, const std::string& game, const std::string& cached,
                              const std::string& said)
{
    for (const char* run_name : {"first run, from the text", "second run, from the parse cache"}) {
        SCOPED_TRACE(run_name);
        PelmResult run = run_pelm({"-s", "-d", game}, dir.path());
        EXPECT_EQ(run.exit_code, 255) << run.err;
        EXPECT_TRUE(dir.exists("my_game/" + cached + ".bin")) << "no parse cache of " << cached;
        const std::size_t at = run.err.find(said);
        EXPECT_NE(at, std::string::npos) << said << "\nnot in:\n" << run.err;
        if (at != std::string::npos) {
            EXPECT_EQ(run.err.find(said, at + 1), std::string::npos) << "said twice: " << run.err;
        }
    }
}

struct MissingImage
{
    const char* name;
    // The image file of the game's texture set that is renamed away.
    std::string image;
    // The material whose texture names it.
    std::string material;
};

void PrintTo(const MissingImage& c, std::ostream* out)
{
    *out << c.name;
}

class NewGameMissingImage : public ::testing::TestWithParam<MissingImage>
{};

// A material whose image file is gone draws the checker image in its place:
// the materials file's line is named, and what the checker looks like (a
// part of the figure that shows one quarter of its texture is plain yellow).
TEST_P(NewGameMissingImage, IsNamedWithItsLineFromTheTextAndFromTheCache)
{
    const MissingImage& c = GetParam();
    ScratchDir dir(std::string("new_game_missing_image_") + c.name);
    const std::string game = make_quitting_game(dir);
    const std::string folder = "/data/textures/game/";
    std::rename((game + folder + c.image + ".tga").c_str(), (game + folder + c.image + "_renamed.tga").c_str());
    ASSERT_FALSE(dir.exists("my_game" + folder + c.image + ".tga"));
    const std::string materials = dir.read("my_game/data/scenes/figure_materials.xml");
    const std::string slot = "<diffuse_texture file=\"" + c.image + "\"/>";
    expect_said_on_both_runs(dir, game, "data/scenes/figure_materials.xml",
                             "data/scenes/figure_materials.xml (line " + line_of(materials, slot) +
                                 "): material \"" + c.material + "\": <diffuse_texture file=\"" + c.image +
                                 "\">: no image file " + c.image +
                                 " is found; the texture draws as a checker (its image in yellow and blue "
                                 "quarters)\n");
}

INSTANTIATE_TEST_SUITE_P(Images, NewGameMissingImage,
                         ::testing::Values(MissingImage{"cloth", "cloth", "cloth"},
                                           MissingImage{"skin", "skin", "skin"}),
                         [](const ::testing::TestParamInfo<MissingImage>& info) { return info.param.name; });

struct UnknownBodyTemplate
{
    const char* name;
    // The file written (below the game's folder) and its text.
    std::string file;
    std::string text;
    // The script line that loads it, added to the game's init() (none: the
    // game loads the file itself).
    std::string load;
    // The element at fault (its line is named) and what is said after the
    // place.
    std::string element;
    std::string said;
};

void PrintTo(const UnknownBodyTemplate& c, std::ostream* out)
{
    *out << c.name;
}

class NewGameUnknownBodyTemplate : public ::testing::TestWithParam<UnknownBodyTemplate>
{};

// A body naming a template that the body template database does not know:
// in a world file the body keeps the default settings; in a scene file
// loaded into a scene of its own no body is made at all. Either way the file
// and the element's line are named.
TEST_P(NewGameUnknownBodyTemplate, IsNamedWithItsLineFromTheTextAndFromTheCache)
{
    const UnknownBodyTemplate& c = GetParam();
    ScratchDir dir(std::string("new_game_body_template_") + c.name);
    const std::string game = make_quitting_game(dir);
    dir.write("my_game/" + c.file, c.text);
    if (!c.load.empty()) {
        std::string script = dir.read("my_game/data/main.tsf");
        const std::string init = "init()\n{\n";
        const std::size_t at = script.find(init);
        ASSERT_NE(at, std::string::npos) << script;
        script.insert(at + init.size(), "\t" + c.load + "\n");
        dir.write("my_game/data/main.tsf", script);
    }
    expect_said_on_both_runs(dir, game, c.file, c.file + " (line " + line_of(c.text, c.element) + "): " + c.said);
}

const std::string figure_scene_with_a_body = "<scene>\n"
                                             "\t<load_scene file=\"data/models/stage_lights.tarvex\"/>\n"
                                             "\t<load_scene file=\"data/models/figure.tarvex\">\n"
                                             "\t\t<global_ambient color=\"40 40 48\"/>\n"
                                             "\t\t<body name=\"figure\" template=\"no_such_template\">\n"
                                             "\t\t\t<part name=\"figure\"/>\n"
                                             "\t\t</body>\n"
                                             "\t</load_scene>\n"
                                             "</scene>\n";

const std::string figure_world_with_bodies = "<world>\n"
                                             "\t<load_scene file=\"data/models/figure.tarvex\">\n"
                                             "\t\t<bodies name=\"group\">\n"
                                             "\t\t\t<part name=\"fig*\" collision_type=\"box\" fixed=\"true\"\n"
                                             "\t\t\t\ttemplate=\"no_such_template\"/>\n"
                                             "\t\t</bodies>\n"
                                             "\t\t<body name=\"figure\" fixed=\"true\" template=\"another_unknown\">\n"
                                             "\t\t\t<part name=\"figure\" collision_type=\"box\"/>\n"
                                             "\t\t</body>\n"
                                             "\t</load_scene>\n"
                                             "</world>\n";

INSTANTIATE_TEST_SUITE_P(
    Files, NewGameUnknownBodyTemplate,
    ::testing::Values(
        UnknownBodyTemplate{"scene_file_in_a_scene", "data/scenes/figure.xml", figure_scene_with_a_body, "",
                            "<body name=\"figure\" template=\"no_such_template\">",
                            "element <body name=\"figure\">: a scene makes no bodies (only the World does); the "
                            "element is left out\n"},
        UnknownBodyTemplate{"world_file_body", "data/worlds/figure.xml", figure_world_with_bodies,
                            "World.load('data/worlds/figure.xml');",
                            "<body name=\"figure\" fixed=\"true\" template=\"another_unknown\">",
                            "element <body name=\"figure\">: template \"another_unknown\" is no body template; "
                            "the body keeps the default settings\n"},
        UnknownBodyTemplate{"world_file_child_of_bodies", "data/worlds/figure.xml", figure_world_with_bodies,
                            "World.load('data/worlds/figure.xml');",
                            "<part name=\"fig*\"",
                            "element <bodies name=\"group\">: <part name=\"fig*\">: template "
                            "\"no_such_template\" is no body template; the body keeps the default settings\n"}),
    [](const ::testing::TestParamInfo<UnknownBodyTemplate>& info) { return info.param.name; });

} // namespace
