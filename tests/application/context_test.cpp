/*
 * Feeds hand-built elements to a Context and checks the fields they set. Reading an element and
 * normalise_folders are separate steps, so several expectations depend on whether the second has
 * run yet. The cases pin down spelling, letter case, and which parameter counts when two could set
 * one field.
 */
#include "application/context.h"

#include <gtest/gtest.h>

// The engine's game classes (application, input) live in tvx.
using namespace tvx;

namespace {

// Parameters stay a list of pairs, so a test controls the order in which the context meets them.
ContextElement element(std::string name, std::vector<std::pair<std::string, std::string>> parameters)
{
    return ContextElement{std::move(name), std::move(parameters)};
}

TEST(ContextFile, DefaultsNormalised)
{
    Context c;
    c.normalise_folders();
    EXPECT_EQ(c.script_base, "data\\");
    EXPECT_EQ(c.texture_base, "data\\textures\\");
    EXPECT_EQ(c.unit_base, "data\\units\\");
    EXPECT_EQ(c.statsblock_template_folder, "data\\sb_templates\\");
    EXPECT_EQ(c.mode.str(), "normal");
    EXPECT_EQ(c.start_script, "main");
    EXPECT_EQ(c.physx_mode, 2);
}

TEST(ContextFile, ElementTable)
{
    Context c;
    // The base is lower-cased, its slash turned and a closing backslash added on reading, without
    // normalise_folders.
    c.read_element(element("texture", {{"base", "Data/Tex"}}));
    EXPECT_EQ(c.texture_base, "data\\tex\\");
    c.read_element(element("levels", {{"base", "Maps/"}}));
    EXPECT_EQ(c.level_base, "maps\\");
    // The default still has its leading backslash, since only normalise_folders strips it.
    EXPECT_EQ(c.unit_base, "\\data\\units\\");
    // Values are matched by exact case: "Software" leaves the default 2, while "software" below
    // gives 3.
    c.read_element(element("physics", {{"novodex", "Software"}}));
    EXPECT_EQ(c.physx_mode, 2);
    c.read_element(element("physics", {{"novodex", "software"}, {"fps", "60"}}));
    EXPECT_EQ(c.physx_mode, 3);
    EXPECT_EQ(c.physics_rate, 60);
    // The maximum comes first to show that the parameter's name, not its position, picks the
    // field.
    c.read_element(element("network", {{"simulate_latency_max", "0.3"}, {"simulate_latency", "0.1"}}));
    EXPECT_FLOAT_EQ(c.simulated_latency_min, 0.1f);
    EXPECT_FLOAT_EQ(c.simulated_latency_max, 0.3f);
    // Both "file" and "cameras" are given, and the value of "cameras" is the one kept.
    c.read_element(element("camera", {{"shakes", "S.xml"}, {"file", "f.xml"}, {"cameras", "Cams/C.xml"}}));
    EXPECT_EQ(c.camera_shake_file, "s.xml");
    EXPECT_EQ(c.camera_file, "cams\\c.xml");
    // Here "dir" wins although "file" follows it.
    c.read_element(element("gui", {{"dir", "gui_dir"}, {"file", "gui_file"}}));
    EXPECT_EQ(c.gui_folder, "gui_dir");
    c.read_element(element("script", {{"exec", "/Game/Start"}, {"base", "Scripts"}}));
    EXPECT_EQ(c.start_script, "game\\start");
    EXPECT_EQ(c.script_base, "scripts\\");
    // Capital "TRUE" does not switch the flag on.
    c.read_element(element("default_to_fullscreen", {{"value", "TRUE"}}));
    EXPECT_FALSE(c.default_to_fullscreen);
    // Nothing is expected afterwards; an unknown element just must not throw.
    c.read_element(element("unknown_element", {{"value", "1"}}));
}

// The statistics-block template folder is read as a file name and made a
// folder after loading: every spelling of one folder ends as the same text.
TEST(ContextFile, StatsBlockTemplateFolderForms)
{
    for (const char* file : {"/data/statsblocks/", "/data/statsblocks", "\\data\\statsblocks\\",
                             "data//statsblocks//", "/Data/StatsBlocks/", "data\\statsblocks\\\\"}) {
        SCOPED_TRACE(file);
        Context c;
        EXPECT_TRUE(c.read_element(element("statsblock_templates", {{"file", file}})));
        // No closing backslash yet; normalise_folders then adds exactly one, even for the
        // spellings that ended in two.
        EXPECT_EQ(c.statsblock_template_folder, "data\\statsblocks");
        c.normalise_folders();
        EXPECT_EQ(c.statsblock_template_folder, "data\\statsblocks\\");
    }
}

TEST(ContextFile, ModeAndEditorRule)
{
    struct Case
    {
        std::vector<std::pair<std::string, std::string>> parameters;
        const char* mode;
        bool editor;
    };
    // An editor flag alone also turns the mode into "editor", but beside an explicit mode it sets
    // only the flag.
    const Case cases[] = {
        {{{"mode", "editor"}}, "editor", true},
        {{{"editor", "true"}}, "editor", true},
        {{{"mode", "lightmap_server"}}, "lightmap_server", false},
        {{{"mode", "lightmap_server"}, {"editor", "true"}}, "lightmap_server", true},
        {{}, "normal", false},
    };
    for (const Case& test : cases) {
        Context c;
        c.read_element(element("script", test.parameters));
        EXPECT_EQ(c.mode.str(), test.mode);
        EXPECT_EQ(c.editor, test.editor);
    }
}

} // namespace
