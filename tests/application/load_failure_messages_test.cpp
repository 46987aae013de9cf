// The real pelm on data folders with one file missing or damaged: standard
// error names the file (and the line of an XML error) where it is loaded,
// before anything that later trips over the missing content.
#include "application/support/pelm_process.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <ostream>
#include <string>
#include <vector>

namespace {

const std::string gui_context = "<context>\n"
                                "\t<script exec=\"main\"/>\n"
                                "\t<gui file=\"/data/gui/hud.xml\"/>\n"
                                "</context>\n";

const std::string hud_movie = "<gui>\n"
                              "\t<movie name=\"hud\">\n"
                              "\t\t<frame/>\n"
                              "\t</movie>\n"
                              "</gui>\n";

// Loads the scene file of the scene "menu" and uses its figure, as a game's
// start script does.
const std::string scene_script = "import Application, menu;\n"
                                 "init()\n{\n"
                                 "\tmenu.load('data/scenes/stage.xml');\n"
                                 "\tmenu.get_object('figure').materials();\n"
                                 "\tApplication.quit();\n"
                                 "}\n";

// Plays the movie "hud" on a screen workspace of the scene "menu".
const std::string movie_script = "import Application, menu;\n"
                                 "init()\n{\n"
                                 "\tobject screen := menu.gui().create_screen_workspace(0, 0, 1, 1);\n"
                                 "\tscreen.play('hud').get_object('line');\n"
                                 "\tApplication.quit();\n"
                                 "}\n";

struct LoadFailureCase
{
    const char* name;
    // Files written over the data folder of write_data (an empty text
    // removes the file).
    std::map<std::string, std::string> files;
    std::string script;
    // Texts standard error holds, in this order.
    std::vector<std::string> expected;
};

void PrintTo(const LoadFailureCase& c, std::ostream* out)
{
    *out << c.name;
}

class LoadFailureMessages : public ::testing::TestWithParam<LoadFailureCase>
{
};

TEST_P(LoadFailureMessages, StandardErrorNamesTheFileAndLine)
{
    const LoadFailureCase& c = GetParam();
    ScratchDir dir(std::string("load_failure_") + c.name);
    write_data(dir, "game", c.script);
    for (const auto& [file, content] : c.files) {
        if (content.empty())
            std::filesystem::remove(dir.path() + "/game/" + file);
        else
            dir.write("game/" + file, content);
    }
    PelmResult result = run_pelm({"-s", "-d", dir.path() + "/game"}, dir.path());
    EXPECT_EQ(result.exit_code, 255) << result.err;
    std::size_t from = 0;
    for (const std::string& text : c.expected) {
        const std::size_t at = result.err.find(text, from);
        EXPECT_NE(at, std::string::npos) << "\"" << text << "\" not in (or out of order in):\n" << result.err;
        if (at != std::string::npos)
            from = at + text.size();
    }
}

INSTANTIATE_TEST_SUITE_P(
    DamagedDataFolders, LoadFailureMessages,
    ::testing::Values(
        LoadFailureCase{
            "missing_model",
            {{"data/scenes/stage.xml", "<scene>\n\t<load_scene file=\"data/models/figure.tarvex\">\n"
                                       "\t\t<object name=\"figure\"/>\n\t</load_scene>\n</scene>\n"}},
            scene_script,
            {"data/models/figure.tarvex: no such model file", "(named by data/scenes/stage.xml)",
             "cant find member: materials in type <void>"}},
        // Billboard groups are made by effects and scene models in code; a
        // model file cannot hold one.
        LoadFailureCase{
            "billboard_group_record",
            {{"data/scenes/stage.xml", "<scene>\n\t<load_scene file=\"data/models/figure.tarvex\">\n"
                                       "\t\t<object name=\"figure\"/>\n\t</load_scene>\n</scene>\n"},
             {"data/models/figure.tarvex", std::string("\x01\0\0\0\x27\x42\x81\x02\x01\0\0\0\0\0\0\0", 16)}},
            scene_script,
            {"\nObjectDatabase::load_content() unknown object type (type id 0x02814227, record 0 in stream "
             "'data\\models\\figure.tarvex')\n"}},
        LoadFailureCase{
            "missing_materials",
            {{"data/scenes/stage.xml", "<scene>\n\t<load_scene file=\"data/models/figure.tarvex\" "
                                       "materials=\"data/scenes/figure_materials.xml\"/>\n</scene>\n"}},
            scene_script,
            {"data/scenes/figure_materials.xml: no such materials file", "(named by data/scenes/stage.xml)"}},
        LoadFailureCase{
            "missing_scene_file", {}, scene_script, {"data/scenes/stage.xml: no such scene file"}},
        LoadFailureCase{"gui_file_name_typo",
                        {{"context.xml", gui_context}, {"data/gui/hdu.xml", hud_movie}},
                        movie_script,
                        {"/data/gui/hud.xml: no such GUI definition file", "gui: no movie named \"hud\"",
                         "cant find member: get_object in type <void>"}},
        LoadFailureCase{
            "gui_file_malformed",
            {{"context.xml", gui_context},
             {"data/gui/hud.xml", "<gui>\n\t<movie name=\"hud\">\n\t\t<frame>\n\t</movie>\n</gui>\n"}},
            movie_script,
            {"/data/gui/hud.xml: cannot be read as XML", "hud.xml (4): Identifiers must match",
             "gui: no movie named \"hud\""}},
        LoadFailureCase{"gui_root_not_gui",
                        {{"context.xml", gui_context}, {"data/gui/hud.xml", "<movies/>\n"}},
                        movie_script,
                        {"/data/gui/hud.xml: the root element is not gui"}},
        LoadFailureCase{
            "wrong_movie_name",
            {{"context.xml", gui_context}, {"data/gui/hud.xml", "<gui><movie name=\"hdu\"/></gui>\n"}},
            movie_script,
            {"gui: no movie named \"hud\" in the GUI definition files",
             "cant find member: get_object in type <void>"}},
        LoadFailureCase{"missing_scene_configuration",
                        {{"data/settings/scenes.xml", ""}},
                        "",
                        {"settings\\scenes.xml: no such scene configuration file (data folder ",
                         "[Application::setup_scenes] Failed loading scene config file!"}},
        LoadFailureCase{
            "malformed_scene_configuration",
            {{"data/settings/scenes.xml", "<scenes>\n\t<scene name=\"menu\" type=\"scene\">\n</scenes>\n"}},
            "",
            {"settings\\scenes.xml: cannot be read as XML", "scenes.xml (3): Identifiers must match",
             "[Application::setup_scenes] Failed loading scene config file!"}}),
    [](const ::testing::TestParamInfo<LoadFailureCase>& info) { return std::string(info.param.name); });

// Effect definition files at the start: a definition that is left out says
// so, naming its file and line, and the game starts without it; a required
// attribute missing stops the start with the file and line of its element.
TEST(EffectDefinitionFailures, StandardErrorNamesTheFileAndLine)
{
    // No XML caches: a definition file read from one names no lines.
    const std::string context = "<context>\n\t<script exec=\"main\"/>\n"
                                "\t<effects base=\"/data/effects/\"/>\n"
                                "\t<compile xml=\"false\"/>\n</context>\n";
    // Plays both effects, then asks nothing for a member: its error shows
    // that the script ran.
    const std::string script = "import Application, World, Math;\n"
                               "init()\n{\n"
                               "\tobject nothing;\n"
                               "\tWorld.play_effect('dropped', Math.Vector3(0, 0, 0));\n"
                               "\tWorld.play_effect('kept', Math.Vector3(0, 0, 0));\n"
                               "\tnothing.script_ran_on();\n"
                               "}\n";
    const std::string kept = "\t<effect name=\"kept\"><empty_effect/></effect>\n";
    struct Case
    {
        const char* name;
        std::string file;
        // Texts standard error holds, in this order.
        std::vector<std::string> expected;
        bool script_runs;
    };
    const Case cases[] = {
        {"dropped_definition",
         "<effects>\n\t<effect name=\"dropped\"><sparkle/></effect>\n" + kept + "</effects>\n",
         {"e_bad.xml (line 2): <sparkle>: unknown effect kind",
          "e_bad.xml (line 2): <effect name=\"dropped\">: makes no effect; skipped", "script_ran_on"},
         true},
        {"halo_without_image",
         "<effects>\n" + kept +
             "\t<effect name=\"dropped\">\n\t\t<simple_halo_group>\n"
             "\t\t\t<simple_halo time=\"1\"/>\n\t\t</simple_halo_group>\n\t</effect>\n</effects>\n",
         {"e_bad.xml (line 4): <simple_halo_group>: You must have an image for your simple halo"},
         false},
        {"sound_without_cue",
         "<effects>\n\t<effect name=\"dropped\">\n\t\t<empty_effect/>\n\t\t<sound3d soundbank=\"b\"/>\n"
         "\t</effect>\n" +
             kept + "</effects>\n",
         {"e_bad.xml (line 4): <sound3d>: sound3d must have cue parameter"},
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir dir(std::string("effect_definition_failure_") + c.name);
        write_data(dir, "game", script);
        dir.write("game/context.xml", context);
        dir.write("game/data/effects/e_bad.xml", c.file);
        PelmResult result = run_pelm({"-s", "-d", dir.path() + "/game"}, dir.path());
        EXPECT_EQ(result.exit_code, 255) << result.err;
        std::size_t from = 0;
        for (const std::string& text : c.expected) {
            const std::size_t at = result.err.find(text, from);
            EXPECT_NE(at, std::string::npos) << "\"" << text << "\" not in (or out of order in):\n"
                                             << result.err;
            if (at != std::string::npos)
                from = at + text.size();
        }
        EXPECT_EQ(result.err.find("script_ran_on") != std::string::npos, c.script_runs) << result.err;
    }
}

TEST(CrashReportPlace, StandardErrorSaysWhereTheReportWasWritten)
{
    ScratchDir dir("crash_report_place");
    write_data(dir, "game", "init()\n{\n\tundefined_function();\n}\n");
    for (const std::vector<std::string>& extra :
         {std::vector<std::string>{}, std::vector<std::string>{"-q"}}) {
        std::vector<std::string> args = {"-s", "-d", dir.path() + "/game"};
        args.insert(args.end(), extra.begin(), extra.end());
        PelmResult result = run_pelm(args, dir.path());
        EXPECT_EQ(result.exit_code, 255) << result.err;
        ASSERT_TRUE(dir.exists("crashlog.txt"));
        const std::string full_path = std::filesystem::absolute(dir.path() + "/crashlog.txt").string();
        const std::size_t place = result.err.find("The crash report was appended to " + full_path + "\n");
        EXPECT_NE(place, std::string::npos) << result.err;
        // The report itself comes first, with the script's error and line.
        const std::size_t error = result.err.find("main.tsf(3)");
        EXPECT_NE(error, std::string::npos) << result.err;
        EXPECT_LT(error, place) << result.err;
        EXPECT_NE(result.err.find("undefined_function"), std::string::npos) << result.err;
    }
}

// Where the log cannot be written (here a folder stands in its place), the
// report still reaches standard error, which says that the log was not
// written.
TEST(CrashReportPlace, AReportThatCannotBeLoggedStillReachesStandardError)
{
    ScratchDir dir("crash_report_unwritable");
    write_data(dir, "game", "init()\n{\n\tundefined_function();\n}\n");
    std::filesystem::create_directories(dir.path() + "/crashlog.txt");
    PelmResult result = run_pelm({"-s", "-q", "-d", dir.path() + "/game"}, dir.path());
    EXPECT_EQ(result.exit_code, 255) << result.err;
    EXPECT_NE(result.err.find("main.tsf(3)"), std::string::npos) << result.err;
    EXPECT_NE(result.err.find("undefined_function"), std::string::npos) << result.err;
    EXPECT_NE(result.err.find("The crash report could not be appended to crashlog.txt"), std::string::npos)
        << result.err;
    EXPECT_EQ(result.err.find("The crash report was appended"), std::string::npos) << result.err;
    EXPECT_TRUE(std::filesystem::is_directory(dir.path() + "/crashlog.txt"));
}

} // namespace

// The message of the crash report on standard error: the line after the
// report's heading and its blank line; empty when there is no report.
std::string crash_report_message(const std::string& err)
{
    const std::string heading = "Crash in application version: ";
    const std::size_t at = err.find(heading);
    if (at == std::string::npos)
        return "";
    const std::size_t heading_end = err.find("\n\n", at);
    if (heading_end == std::string::npos)
        return "";
    const std::size_t begin = heading_end + 2;
    return err.substr(begin, err.find('\n', begin) - begin);
}

// A script error of the unit extension factory program, or of a script class
// a unit type names, stops the start: the crash report gives the error with
// the script file and line (of the failing statement, or of the class that
// lacks `create_extension`), and the main script never runs. The run from
// the compiled factory (the second) says the same.
TEST(UnitExtensionFactoryFailures, TheStartStopsWithTheScriptErrorAndItsPlace)
{
    const std::string script = "init()\n{\n\tobject nothing;\n\tnothing.script_ran_on();\n}\n";
    const std::string latch_unit =
        "<unit name=\"latch\"><script_class name=\"latch\" class=\"Latch\"/></unit>\n";
    struct Case
    {
        const char* name;
        std::string factory;
        std::string unit_file;
        std::string unit; // empty: no unit type
        std::string message;
    };
    const Case cases[] = {
        {"program_init", "import Application;\n\ninit()\n{\n\tApplication.no_such_member();\n}\n", "", "",
         "data\\unit_ext\\factory.tsf(5): cant find member: no_such_member in type <Application>"},
        {"class_init",
         "class Latch\n{\n\tobject n;\n\tinit(xml, d)\n\t{\n"
         "\t\tn := 1;\n\t\treturn d.no_such_member();\n\t}\n"
         "\tcreate_extension(e, u) { return 0; }\n}\n\ncreate_descriptor(name) { return Latch(); }\n",
         "u_latch.xml", latch_unit,
         "data\\unit_ext\\factory.tsf(7): cant find member: no_such_member in type <UED_ScriptExtension>"},
        // The class's place is where its code begins: its first method.
        {"class_without_create_extension",
         "// The hinge's factory.\n\nclass Hinge\n{\n\tobject n;\n\tinit(xml, d)\n\t{\n"
         "\t\treturn 0;\n\t}\n}\n\n"
         "create_descriptor(name) { return Hinge(); }\n",
         "u_probe.xml", "<unit name='probe'><script_class name='hinge' class='Hinge'/></unit>\n",
         "data\\unit_ext\\factory.tsf(8): cant find member: create_extension in type <Hinge>"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir dir(std::string("unit_extension_factory_failure_") + c.name);
        write_data(dir, "game", script);
        dir.write("game/data/unit_ext/factory.tsf", c.factory);
        if (!c.unit.empty())
            dir.write("game/data/units/" + c.unit_file, c.unit);
        for (const char* run : {"from the source", "from the compiled file"}) {
            SCOPED_TRACE(run);
            PelmResult result = run_pelm({"-s", "-d", dir.path() + "/game"}, dir.path());
            EXPECT_EQ(result.exit_code, 255) << result.err;
            EXPECT_EQ(crash_report_message(result.err), c.message) << result.err;
            EXPECT_NE(result.err.find("The crash report was appended to"), std::string::npos) << result.err;
            EXPECT_EQ(result.err.find("script_ran_on"), std::string::npos) << result.err;
            EXPECT_EQ(result.err.find("type skipped"), std::string::npos) << result.err;
        }
        EXPECT_TRUE(dir.exists("game/data/unit_ext/factory.txe"));
    }
}

// A texture database cache whose header and count pass but whose set kind
// is damaged: standard error names the cache and what was wrong with it,
// the sets are read from their files and a whole cache is written anew.
TEST(TextureCacheFailure, StandardErrorNamesTheCacheAndTheSetFilesAreReadInstead)
{
    ScratchDir dir("texture_cache_failure");
    write_data(dir, "game", "import Application;\ninit()\n{\n\tApplication.quit();\n}\n");
    dir.write("game/data/textures/props/tdb_texture_set.xml",
              "<texture_set name=\"props\"><t name=\"crate\"/></texture_set>\n");
    // Magic, version 30000, one set "props" (autoload 1) of kind 7.
    const std::string damaged("\x00\xEF\xCD\xAB\x30\x75\x00\x00\x01\x00\x00\x00"
                              "props\x00\x01\x07\x00\x00\x00",
                              23);
    dir.write("game/data/textures/texture_db.bin", damaged);
    PelmResult result = run_pelm({"-s", "-d", dir.path() + "/game"}, dir.path());
    EXPECT_EQ(result.exit_code, 255) << result.err;
    EXPECT_NE(result.err.find("Texture database cache data/textures/texture_db.bin: "
                              "TextureDB::TextureSetInterface::unserialize() - unknown serial id encountered, "
                              "texture db is corrupt; the set files are read instead"),
              std::string::npos)
        << result.err;
    EXPECT_EQ(result.err.find("The crash report"), std::string::npos) << result.err;
    // Written anew after the scan: the set's kind is 0 now.
    const std::string rewritten = dir.read("game/data/textures/texture_db.bin");
    EXPECT_EQ(rewritten.substr(0, 12), damaged.substr(0, 12));
    ASSERT_GE(rewritten.size(), 23u);
    EXPECT_EQ(rewritten.substr(12, 6), std::string("props\x00", 6));
    EXPECT_EQ(rewritten.substr(19, 4), std::string(4, '\0'));
}
