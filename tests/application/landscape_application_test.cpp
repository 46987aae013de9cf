// The landscapes of a started application: a level loaded by script builds
// its terrain, the terrain's body and its place among the World's objects,
// and a crater played by the effect system's landscape effect digs into it.
#include "application/application.h"
#include "application/support/test_application.h"
#include "effects/effect_system.h"
#include "landscape/landscape_system.h"
#include "world/world.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using tvx::script::idstring;

const char* const landscape_main_script = "import Application, World;\n"
                                          "init() { }\n"
                                          "update(t, s) { }\n"
                                          "render() { }\n"
                                          "level() { World.load('data/worlds/hills.xml'); }\n"
                                          "names() {\n"
                                          "  object hills := World.get_object('hills');\n"
                                          "  return hills.string + ' ' + hills.manager().string;\n"
                                          "}\n"
                                          "reload() { World.get_object('hills').manager().reload_dynamic_maps(); }\n";

// A Targa file of w x h 32-bit pixels, every height byte h0.
std::string landscape_application_targa(int w, int h, unsigned char height)
{
    std::string bytes = {0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, char(w), 0, char(h), 0, 32, 0x28};
    for (int k = 0; k < w * h; ++k)
        bytes += std::string{char(height), char(height), 0, char(0xff)};
    return bytes;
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
        write("data/effects/e_landscape.xml",
              "<effects><effect name='dig'><landscape_effect effect='pit'/></effect></effects>");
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

} // namespace
