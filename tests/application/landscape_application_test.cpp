// The landscapes of a started application: a level loaded by script builds
// its terrain, the terrain's body and its place among the World's objects,
// and a crater played by the effect system's landscape effect digs into it.
#include "application/application.h"
#include "application/support/test_application.h"
#include "effects/effect_system.h"
#include "landscape/landscape_system.h"
#include "script/script_vector3.h"
#include "support/problem_capture.h"
#include "world/stats_blocks/stats_block.h"
#include "world/world.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using tvx::script::idstring;

const char* const landscape_main_script =
    "import Application, Math, World;\n"
    "object none;\n"
    "init() { }\n"
    "update(t, s) { }\n"
    "render() { }\n"
    "level() { World.load('data/worlds/hills.xml'); }\n"
    "names() {\n"
    "  object hills := World.get_object('hills');\n"
    "  return hills.string + ' ' + hills.manager().string;\n"
    "}\n"
    "reload() { World.get_object('hills').manager().reload_dynamic_maps(); }\n"
    "load(path) { World.load(path); }\n"
    "object_text(name) { return World.get_object(name).string; }\n"
    "ray(x, y, z0, z1) { return World.raycast(Math.Vector3(x, y, z0), Math.Vector3(x, y, z1), none); }\n"
    "sphere(r, x, y, z0, z1) {\n"
    "  return World.raycast('sphere_cast_radius', r, 'ray', Math.Vector3(x, y, z0), Math.Vector3(x, y, z1));\n"
    "}\n";

// A Targa file of w x h 32-bit pixels whose height byte is the height plus
// the rise times the pixel's column.
std::string landscape_application_targa(int w, int h, unsigned char height, int rise = 0)
{
    std::string bytes = {0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, char(w), 0, char(h), 0, 32, 0x28};
    for (int k = 0; k < w * h; ++k) {
        const char byte = char(height + rise * (k % w));
        bytes += std::string{byte, byte, 0, char(0xff)};
    }
    return bytes;
}

// Landscapes whose images have no file.
struct LandscapeImageCase
{
    const char* attributes;
    const char* children;
    bool built;
    const char* problem;
};
const LandscapeImageCase landscape_image_cases[] = {
    {"heightmap='data/textures/nothing'", "", false,
     "line 1: element <landscape name=\"ground\">: image \"data/textures/nothing\" cannot be read"},
    {"heightmap='data/textures/hills'", "<static_maps><map file='data/textures/gone'/></static_maps>", false,
     "line 1: element <map>: image \"data/textures/gone\" cannot be read"},
    {"heightmap='data/textures/hills' colormap='data/textures/nothing'", "", true, nullptr},
    {"heightmap='data/textures/hills' colormap='data/textures/pit'", "", true, nullptr},
};

// Worlds are found among the files there at start-up: the cases' worlds are
// written before the application starts.
std::string landscape_image_case_path(int index)
{
    return "data/worlds/case" + std::to_string(index) + ".xml";
}

class ApplicationLandscapes : public ::testing::Test, protected TestApplication
{
  protected:
    void SetUp() override
    {
        make_data_directory("landscapes");
        write_standard_files(landscape_main_script, 640, 480, "<effects base=\"/data/effects/\"/>");
        write("data/textures/hills.tga", landscape_application_targa(9, 9, 100));
        write("data/textures/pit.tga", landscape_application_targa(1, 1, 0));
        write(
            "data/worlds/hills.xml",
            "<world><load_scene><landscape name='hills' heightmap='data/textures/hills' size='800' "
            "max_height='255' patch_resolution='4'><static_maps><map file='data/textures/pit'/></static_maps>"
            "<effects><crate name='pit' heightmap='data/textures/pit' "
            "colormap='data/textures/pit'/></effects>"
            "</landscape></load_scene></world>");
        write("data/textures/slope.tga", landscape_application_targa(9, 9, 0, 30));
        write("data/worlds/slope.xml", "<world><load_scene><landscape name='slope' heightmap='data/textures/slope' "
                                       "size='400' max_height='255' patch_resolution='4'/></load_scene></world>");
        write("data/effects/e_landscape.xml",
              "<effects><effect name='dig'><landscape_effect effect='pit'/></effect></effects>");
        int index = 0;
        for (const LandscapeImageCase& c : landscape_image_cases)
            write(landscape_image_case_path(index++),
                  std::string("<world><load_scene><landscape name='ground' ") + c.attributes +
                      " size='800' patch_resolution='4'>" + c.children + "</landscape></load_scene></world>");
        ASSERT_TRUE(init_application());
        start_main_script();
    }
};

TEST_F(ApplicationLandscapes, ALevelsLandscapeStandsInTheWorldAndTakesCraters)
{
    call("level");
    tvx::LandscapeSystem* landscapes = tvx::landscape_system_of(*app->world());
    ASSERT_NE(landscapes, nullptr);
    tvx::Landscape* hills = landscapes->landscape(idstring("hills"));
    ASSERT_NE(hills, nullptr);
    EXPECT_EQ(app->world()->get_object(idstring("hills")), hills);
    EXPECT_EQ(landscapes->body_count(), 1u);
    // The effect system plays the landscape effect on the terrain named by
    // the first parameter, 40 units deep by the second.
    tvx::EffectSystem* effects = app->world()->system<tvx::EffectSystem>();
    ASSERT_NE(effects, nullptr);
    tvx::EffectSpawn spawn;
    spawn.position = {0, 0, 100};
    const tvx::EffectParameters parameters{{{}, hills, nullptr}, {{40, 0, 0}, nullptr, nullptr}};
    effects->manager().play_effect(idstring("dig"), &spawn, &parameters, 0.0f, 0, nullptr, nullptr);
    EXPECT_EQ(hills->manager().heightmap_image()->pixels[(4 * 9 + 4) * 4], 100 - 40);
}

// Scripts reach the landscape and its manager by their own type names; a
// reload of the dynamic maps reads the height map's file again and so
// fills the crater.
TEST_F(ApplicationLandscapes, ScriptsReachTheLandscapeAndReloadItsMaps)
{
    call("level");
    tvx::Landscape* hills = tvx::landscape_system_of(*app->world())->landscape(idstring("hills"));
    ASSERT_NE(hills, nullptr);
    EXPECT_EQ(call("names").to_string(), "<Landscape> <LandscapeManager>");
    tvx::EffectSystem* effects = app->world()->system<tvx::EffectSystem>();
    tvx::EffectSpawn spawn;
    const tvx::EffectParameters parameters{{{}, hills, nullptr}, {{40, 0, 0}, nullptr, nullptr}};
    effects->manager().play_effect(idstring("dig"), &spawn, &parameters, 0.0f, 0, nullptr, nullptr);
    ASSERT_EQ(hills->manager().heightmap_image()->pixels[(4 * 9 + 4) * 4], 100 - 40);
    call("reload");
    EXPECT_EQ(hills->manager().heightmap_image()->pixels[(4 * 9 + 4) * 4], 100);
}

// A sphere cast meets a landscape as the ray of its lowest point does: only
// on the way down through the surface, and it stops with its centre one
// radius above the surface point below it, however steep the slope.
TEST_F(ApplicationLandscapes, SphereCastsMeetTheLandscapeAtTheirLowestPoint)
{
    using tvx::script::ScriptValue;
    call("load", {ScriptValue(std::string("data/worlds/slope.xml"))});
    ASSERT_NE(tvx::landscape_system_of(*app->world())->landscape(idstring("slope")), nullptr);
    const auto z_of = [](const ScriptValue& hit, const char* name) {
        auto* t = tvx::script::value_cast<tvx::StatsBlock*>(hit);
        return tvx::script::value_cast<tvx::Vector3>(t->get_value(t->find_value(idstring(name)))).z;
    };
    const ScriptValue ground = call("ray", {ScriptValue(0.0f), ScriptValue(0.0f), ScriptValue(1000.0f),
                                            ScriptValue(-1000.0f)});
    ASSERT_FALSE(ground.is_void());
    const float surface = z_of(ground, "position");
    ASSERT_GT(surface, 50.0f);

    // Cast up from below, a ray and a sphere pass through the surface.
    EXPECT_TRUE(call("ray", {ScriptValue(0.0f), ScriptValue(0.0f), ScriptValue(-600.0f), ScriptValue(800.0f)})
                    .is_void());
    EXPECT_TRUE(call("sphere", {ScriptValue(100.0f), ScriptValue(0.0f), ScriptValue(0.0f), ScriptValue(-600.0f),
                                ScriptValue(800.0f)})
                    .is_void());

    // Cast down over the slope: the centre stops one radius above the
    // surface below it, with the surface's normal.
    for (float radius : {100.0f, 300.0f}) {
        SCOPED_TRACE(radius);
        const ScriptValue hit = call("sphere", {ScriptValue(radius), ScriptValue(0.0f), ScriptValue(0.0f),
                                                ScriptValue(1500.0f), ScriptValue(-1000.0f)});
        ASSERT_FALSE(hit.is_void());
        EXPECT_NEAR(z_of(hit, "position"), surface + radius, 1.0f);
        EXPECT_NEAR(z_of(hit, "normal"), z_of(ground, "normal"), 1e-3f);
        EXPECT_LT(z_of(hit, "normal"), 0.9f);
    }
}

// A height map or a static map whose file is not there leaves the level
// without that landscape, with a problem naming the file, the line and the
// image; a colour map whose file is not there gives way to the generated
// "default" one. (The image reader would otherwise hand the checker picture
// in place of a missing file.)
TEST_F(ApplicationLandscapes, ImagesWithoutAFileAreNotReadAsMaps)
{
    int index = 0;
    for (const LandscapeImageCase& c : landscape_image_cases) {
        SCOPED_TRACE(c.attributes + std::string(" ") + c.children);
        const std::string path = landscape_image_case_path(index++);
        ProblemCapture problems;
        call("load", {tvx::script::ScriptValue(path)});
        EXPECT_EQ(outcome("object_text", {tvx::script::ScriptValue(std::string("ground"))}) == "<Landscape>",
                  c.built);
        tvx::Landscape* ground = tvx::landscape_system_of(*app->world())->landscape(idstring("ground"));
        ASSERT_EQ(ground != nullptr, c.built);
        if (c.problem != nullptr) {
            EXPECT_EQ(problems.count(c.problem), 1u) << problems.text();
        }
        if (ground == nullptr)
            continue;
        EXPECT_EQ(ground->manager().heightmap_resolution.x, 9.0f);
        EXPECT_EQ(ground->manager().colormap, idstring("default"));
        EXPECT_EQ(ground->manager().colormap_image()->pixels,
                  std::vector<std::uint8_t>(9 * 9 * 4, std::uint8_t(0xff)));
    }
}

} // namespace
