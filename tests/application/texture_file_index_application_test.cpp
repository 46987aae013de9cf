// Bare texture names of a started application are found through the index
// of reachable texture files that start-up builds: decal types find theirs
// in whichever folder they lie, and a level's materials find a name that
// none of the level's texture folders holds.
#include "application/application.h"
#include "application/support/test_application.h"
#include "render/general_image_parser.h"
#include "render_setup/decal_database.h"
#include "support/problem_capture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>

namespace {

using tvx::script::idstring;

// A Targa file of 2 x 2 grey 32-bit pixels.
std::string texture_index_targa()
{
    std::string bytes = {0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 0, 2, 0, 32, 0x28};
    for (int k = 0; k < 4; ++k)
        bytes += std::string{char(0x80), char(0x80), char(0x80), char(0xff)};
    return bytes;
}

class TextureFileIndexApplication : public ::testing::Test, protected TestApplication
{
  protected:
    void SetUp() override
    {
        make_data_directory("texture_file_index");
        write_standard_files("import World;\n"
                             "init() { }\n"
                             "level() { World.load('data/worlds/stone.xml'); }\n",
                             640, 480, "", "<scenes><world/></scenes>");
        // Texture names the texture database does not know are image files.
        write("context.xml", "<context><script exec=\"main\" enforce_texture_sets=\"false\"/>"
                             "<compile scripts=\"false\" xml=\"false\"/>"
                             "<decals file=\"/data/settings/decals.xml\"/></context>");
        write("data/settings/decals.xml",
              "<decals><decal_type name='bare' texture='Crate'/>"
              "<decal_type name='pathed' diffuse_texture='data/art/decals/crate'/>"
              "<decal_type name='missing' texture='nothing'/></decals>");
        write("data/art/decals/crate.tga", texture_index_targa());
        // The level's texture folders are the context's textures folder and
        // the model file's folders: the stone lies in none of them.
        write("data/art/stone.tga", texture_index_targa());
        write("data/models/box.tarvex", cube_model_file("box"));
        write("data/scenes/stone_materials.xml",
              "<materials><material name='box'><diffuse_texture file='stone'/></material></materials>");
        write("data/worlds/stone.xml",
              "<world><load_scene file='data/models/box.tarvex' materials='data/scenes/stone_materials.xml'/>"
              "</world>");
    }
};

TEST_F(TextureFileIndexApplication, DecalTypesFindBareTextureNamesInAnyFolder)
{
    ASSERT_TRUE(init_application());
    struct Case
    {
        const char* type;
        bool found;
        const char* file;
    };
    const Case cases[] = {
        {"bare", true, "/data/art/decals/crate.tga"},
        {"pathed", true, "/data/art/decals/crate.tga"},
        {"missing", false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        tvx::DecalType* type = tvx::DecalDatabase::instance().find_type(idstring(c.type));
        ASSERT_NE(type, nullptr);
        ASSERT_EQ(type->image_parsers.size(), 1u);
        tvx::GeneralImageParser& parser = *type->image_parsers.front();
        EXPECT_EQ(parser.finds_image(), c.found);
        if (!c.found)
            continue;
        parser.parse();
        const std::string file = parser.file_name();
        EXPECT_EQ(file.substr(file.size() - std::min(file.size(), std::strlen(c.file))), c.file);
        parser.finish();
    }
}

TEST_F(TextureFileIndexApplication, ALevelsMaterialFindsATextureOutsideItsFolders)
{
    ProblemCapture problems;
    ASSERT_TRUE(init_application());
    start_main_script();
    call("level");
    ASSERT_NE(app->world()->get_object(idstring("box")), nullptr);
    EXPECT_EQ(problems.count("no image file"), 0u) << problems.text();
}

} // namespace
