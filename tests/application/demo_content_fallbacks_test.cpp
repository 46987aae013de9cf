// The demo with one of its content files missing or changed: what the
// engine loads with a fallback or takes as it is still loads, the start
// script runs on, and standard error names what was missing where it was
// read. Each case writes its own start script, which writes what it saw.
#include "application/support/pelm_process.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct DemoContentEdit
{
    std::string file; // below the demo folder
    std::string from; // empty: the file is removed
    std::string to;
};

struct DemoContentCase
{
    const char* name;
    std::vector<DemoContentEdit> edits;
    // The body of init(); `f` is the open file seen.txt.
    std::string script;
    std::string seen;
    // Texts standard error holds (empty: none).
    std::string error;
};

void PrintTo(const DemoContentCase& c, std::ostream* out)
{
    *out << c.name;
}

std::string demo_content_text(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

class DemoContentFallbacks : public ::testing::TestWithParam<DemoContentCase>
{
};

TEST_P(DemoContentFallbacks, TheContentLoadsAndTheScriptSeesIt)
{
    const DemoContentCase& c = GetParam();
    ScratchDir dir(std::string("demo_content_") + c.name);
    copy_demo_to(dir);
    const std::string demo = dir.path() + "/demo/";
    for (const DemoContentEdit& edit : c.edits) {
        if (edit.from.empty()) {
            ASSERT_TRUE(std::filesystem::remove(demo + edit.file)) << edit.file;
            continue;
        }
        std::string text = demo_content_text(demo + edit.file);
        const std::size_t at = text.find(edit.from);
        ASSERT_NE(at, std::string::npos) << edit.from << " not in " << edit.file;
        text.replace(at, edit.from.size(), edit.to);
        dir.write("demo/" + edit.file, text);
    }
    dir.write("demo/data/main.tsf", "import Application, File, Math, World;\n"
                                    "init()\n{\n"
                                    "\tobject f := File.open('seen.txt', 'w');\n" +
                                        c.script +
                                        "\tf.close();\n"
                                        "\tApplication.quit();\n"
                                        "}\n");
    PelmResult result = run_pelm({"-s", "-q", "-d", dir.path() + "/demo"}, dir.path());
    EXPECT_EQ(result.exit_code, 255) << result.err;
    ASSERT_TRUE(dir.exists("demo/seen.txt")) << result.err;
    EXPECT_EQ(dir.read("demo/seen.txt"), c.seen) << result.err;
    if (!c.error.empty()) {
        EXPECT_NE(result.err.find(c.error), std::string::npos) << result.err;
    }
}

const std::string demo_content_spawn_wall =
    "\tobject wall := World.spawn_unit('wall', Math.Vector3(20000, 0, 0), "
    "Math.RotationYPR(0, 0, 0));\n"
    "\tif (wall) { f.puts('wall: ' + wall.name()); } else { f.puts('wall: nil'); }\n";

const std::string demo_content_load_pond = "\tWorld.load('data/worlds/drop.xml');\n"
                                           "\tobject pond := World.water_surface('pond');\n"
                                           "\tf.puts('pond water at its middle: ' + "
                                           "pond.in_water(Math.Vector3(20000, -800, 0)).string);\n";

INSTANTIATE_TEST_SUITE_P(
    Demo, DemoContentFallbacks,
    ::testing::Values(
        // The wall's scene model names a materials file that is not there:
        // its model keeps the model file's materials and the wall spawns.
        DemoContentCase{"missing_materials_file",
                        {{"data/scenes/wall_materials.xml", "", ""}},
                        demo_content_spawn_wall,
                        "wall: wall\r\n",
                        "data\\scenes\\wall_materials.xml: no such materials file (named by the scene model "
                        "data\\models\\wall.xml)"},
        DemoContentCase{"materials_file_there", {}, demo_content_spawn_wall, "wall: wall\r\n", ""},
        // A camera file's reference index past 1023 loads: the controller
        // tracks its own frame.
        DemoContentCase{
            "camera_reference_index_past_1023",
            {{"data/cameras.xml", "<controller type=\"distance\" distance=\"0\" track_target=\"false\"/>",
              "<controller type=\"distance\" distance=\"0\" track_target=\"false\" ref_object=\"5000\"/>"}},
            "\tobject view := Application.create_world_viewport(0, 0, 1, 1);\n"
            "\tview.camera := World.create_camera();\n"
            "\tf.puts('camera: ' + view.director().make_camera(view.camera, 'follow').type());\n",
            "camera: target\r\n",
            ""},
        // The pond's depth below 0 and its angle map without an image load;
        // the checker image that stands in for the map masks all water out.
        DemoContentCase{"water_depth_below_0",
                        {{"data/worlds/drop.xml", "water_depth=\"100\"", "water_depth=\"-10\""}},
                        demo_content_load_pond,
                        "pond water at its middle: true\r\n",
                        ""},
        DemoContentCase{
            "angle_map_without_image",
            {{"data/worlds/drop.xml", "data/textures/demo/pond_angles", "data/textures/demo/no_such_angles"}},
            demo_content_load_pond,
            "pond water at its middle: false\r\n",
            "drop.xml: line 54: element <water_surface>: state \"calm\": line 56: element <angle_map>: "
            "no image file data/textures/demo/no_such_angles is found"},
        DemoContentCase{
            "pond_as_it_is", {}, demo_content_load_pond, "pond water at its middle: true\r\n", ""}),
    [](const ::testing::TestParamInfo<DemoContentCase>& info) { return std::string(info.param.name); });

// The pond's water is a world target of the physics effect "pond_water": it
// acts only within its culling distance of the camera the World was last
// drawn with, which stands at the origin until the World is drawn. Drawn
// through a camera near the pond its crates float; never drawn, the pond is
// 20000 units from that camera and its crates fall through the water.
TEST(DemoPondCulling, ThePondHoldsItsCratesUpOnlyNearTheCameraTheWorldIsDrawnWith)
{
    for (const bool drawn : {true, false}) {
        SCOPED_TRACE(drawn ? "drawn" : "not drawn");
        ScratchDir dir(std::string("demo_pond_culling_") + (drawn ? "drawn" : "not_drawn"));
        copy_demo_to(dir);
        dir.write(
            "demo/data/main.tsf",
            std::string("import Application, File, Math, World;\n"
                        "object frames;\n"
                        "object view;\n"
                        "init()\n{\n"
                        "\tframes := 0;\n"
                        "\tWorld.load('data/worlds/drop.xml');\n"
                        "\tWorld.play_physic_effect('pond_water', Math.Vector3(20000, -800, 0));\n"
                        "\tview := Application.create_world_viewport(0, 0, 1, 1);\n"
                        "\tview.camera := World.create_camera();\n"
                        "\tview.camera.local_pos := Math.Vector3(20000, -1300, 200);\n"
                        "}\n"
                        "update(time, step)\n{\n"
                        "\tframes := frames + 1;\n"
                        "\tif (frames = 40) {\n"
                        "\t\tobject f := File.open('seen.txt', 'w');\n"
                        "\t\tobject b := World.body('float_1');\n"
                        "\t\tf.puts('in water: ' + (b.in_water() > 0).string + ', above the ground: ' + "
                        "(b.position().z > -10).string);\n"
                        "\t\tf.close();\n"
                        "\t\tApplication.quit();\n"
                        "\t}\n"
                        "}\n"
                        "render()\n{\n") +
                (drawn ? "\tApplication.render('World', view);\n" : "") + "}\n");
        PelmResult result =
            run_pelm({"-s", "-q", "-d", dir.path() + "/demo"}, dir.path(), {{"PELM_FRAME_STEP", "0.04"}});
        ASSERT_TRUE(dir.exists("demo/seen.txt")) << result.err;
        EXPECT_EQ(dir.read("demo/seen.txt"), drawn ? "in water: true, above the ground: true\r\n"
                                                   : "in water: false, above the ground: false\r\n")
            << result.err;
    }
}

// A unit type whose scene model cannot be built (its body's mass is below
// 0) is not a missing type: World.spawn_unit passes the build error to the
// script that asked, which stops there, instead of answering nil. The same
// wall as it is spawns.
TEST(DemoUnitBuildErrors, ReachTheScriptThatSpawnsTheUnit)
{
    const std::string wall_body = "<body name=\"wall\" fixed=\"true\" add_ray_type=\"camera\">\n"
                                  "\t\t<part name=\"wall\" collision_type=\"box\"/>";
    const std::string script = "import Application, File, Math, World;\n"
                               "init()\n{\n"
                               "\tobject f := File.open('before.txt', 'w');\n"
                               "\tf.puts('before spawn');\n"
                               "\tf.close();\n"
                               "\tobject wall := World.spawn_unit('wall', Math.Vector3(20000, 0, 0), "
                               "Math.RotationYPR(0, 0, 0));\n"
                               "\tf := File.open('after.txt', 'w');\n"
                               "\tif (wall) { f.puts('wall: ' + wall.name()); } else { f.puts('wall: nil'); }\n"
                               "\tf.close();\n"
                               "\tApplication.quit();\n"
                               "}\n";
    for (const bool broken : {true, false}) {
        SCOPED_TRACE(broken ? "mass below 0" : "as it is");
        ScratchDir dir(std::string("demo_unit_build_") + (broken ? "broken" : "whole"));
        copy_demo_to(dir);
        const std::string model = "demo/data/objects/data/models/wall.xml";
        std::string text = demo_content_text(dir.path() + "/" + model);
        const std::size_t at = text.find(wall_body);
        ASSERT_NE(at, std::string::npos);
        if (broken)
            text.replace(at, wall_body.size(),
                         "<body name=\"wall\" add_ray_type=\"camera\">\n"
                         "\t\t<part name=\"wall\" collision_type=\"box\" mass=\"-5\"/>");
        dir.write(model, text);
        dir.write("demo/data/main.tsf", script);
        PelmResult result = run_pelm({"-s", "-q", "-d", dir.path() + "/demo"}, dir.path());
        EXPECT_EQ(result.exit_code, 255) << result.err;
        EXPECT_EQ(dir.read("demo/before.txt"), "before spawn\r\n") << result.err;
        if (broken) {
            // The script stops at the spawn, and the crash report names the
            // error and the line that spawned.
            EXPECT_FALSE(dir.exists("demo/after.txt")) << dir.read("demo/after.txt");
            ASSERT_TRUE(dir.exists("crashlog.txt")) << result.err;
            const std::string report = dir.read("crashlog.txt");
            EXPECT_NE(report.find("Mass properties not valid to create rigid body"), std::string::npos) << report;
            EXPECT_NE(report.find("data\\main.tsf(7)"), std::string::npos) << report;
            // Not a nil unit: standard error names the unit type and the
            // scene model the error came from, and the error still stops
            // the script.
            EXPECT_NE(result.err.find("u_wall.xml: unit type 'wall': scene model 'data\\models\\wall.xml' could "
                                      "not be built: Mass properties not valid to create rigid body"),
                      std::string::npos)
                << result.err;
        } else {
            EXPECT_EQ(dir.read("demo/after.txt"), "wall: wall\r\n") << result.err;
            EXPECT_FALSE(dir.exists("crashlog.txt")) << dir.read("crashlog.txt");
            EXPECT_EQ(result.err.find("Mass properties"), std::string::npos) << result.err;
            EXPECT_EQ(result.err.find("could not be built"), std::string::npos) << result.err;
        }
    }
}

} // namespace
