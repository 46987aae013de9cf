// The application's texture database: built at start-up from the context's
// texture folder with its static scope, installed for the texture loaders
// (the scenes' light projections do not ask it), dynamic scopes through the
// script members and dropped at every start of a main script.
#include "application/support/test_application.h"
#include "render/general_image_parser.h"
#include "render/material_manager.h"
#include "render_setup/texture_db.h"
#include "scene/texture.h"
#include "utility/xml_document.h"
#include "world/scene/scene_manager.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

using namespace tvx;

namespace {

using tvx::script::idstring;

const char* const texdb_scope_script = "import Application;\n"
                                       "init() { }\n"
                                       "add(file) { Application.add_to_dynamic_texture_scope(file); }\n"
                                       "drop() { Application.unload_dynamic_texture_scope(); }\n";

class TextureDBApplication : public ::testing::Test, protected TestApplication
{
  protected:
    void SetUp() override
    {
        make_data_directory("texture_db");
        write_standard_files(texdb_scope_script, 64, 48, "<texture base=\"/data/art/\"/>",
                             "<scenes><scene name=\"stage\" type=\"scene\"/></scenes>");
        write("data/art/props/tdb_texture_set.xml",
              "<texture_set name=\"props\"><t name=\"crate\" category=\"world\"/></texture_set>");
        write("data/art/levels/harbour/tdb_texture_set.xml",
              "<texture_set name=\"levels/harbour\"><t name=\"rope\"/></texture_set>");
        write("data/settings/static_texture_scope.xml",
              "<texture_scope><texture_set name=\"props\"/></texture_scope>");
        write("data/levels/harbour/textures.xml",
              "<texture_scope><texture_set name=\"levels\"/></texture_scope>");
        ASSERT_TRUE(init_application());
        start_main_script();
        db = app->texture_db();
        ASSERT_NE(db, nullptr);
    }

    TextureDB* db = nullptr;
};

TEST_F(TextureDBApplication, TheStartBuildsAndInstallsTheDatabase)
{
    EXPECT_EQ(tvx::texture_database(), db);
    EXPECT_EQ(db->textures_root(), "data/art");
    EXPECT_EQ(db->sets.size(), 2u);
    EXPECT_TRUE(std::filesystem::exists(root / "data/art/texture_db.bin"));
    // The static scope: the context's default file.
    Texture* crate = db->find_texture(idstring("Crate"), 0, false);
    ASSERT_NE(crate, nullptr);
    EXPECT_EQ(crate->name, idstring("props[crate]"));
    EXPECT_EQ(crate->group, idstring("world"));

}

// Light projections are images of their own name, whatever the database
// holds: a name the database knows gets a new texture all the same, and a
// name it does not know keeps its name while the database enforces its
// sets.
TEST_F(TextureDBApplication, LightProjectionsAreImagesOutsideTheDatabase)
{
    ASSERT_TRUE(db->enforce_texture_sets());
    Texture* crate = db->find_texture(idstring("crate"), 0, false);
    ASSERT_NE(crate, nullptr);
    SceneManager* stage = app->scenes()[idstring("stage")].scene;
    ASSERT_NE(stage, nullptr);
    for (const char* name : {"crate", "lamp_glow"}) {
        SCOPED_TRACE(name);
        const std::size_t owned = stage->owned_objects.size();
        tvx::Light* lamp = stage->create_light(
            {tvx::script::ScriptValue("spot|plane_projection"), tvx::script::ScriptValue(name)});
        auto* texture = dynamic_cast<SimpleTexture*>(lamp->projection_texture);
        ASSERT_NE(texture, nullptr);
        EXPECT_NE(texture, crate);
        auto* parser = dynamic_cast<GeneralImageParser*>(texture->producer);
        ASSERT_NE(parser, nullptr);
        EXPECT_EQ(parser->image_name, name);
        // The parser and the texture, both the scene's.
        EXPECT_EQ(stage->owned_objects.size(), owned + 2);
    }
}

TEST_F(TextureDBApplication, ScriptsAddDynamicScopesAndEveryMainScriptStartDropsThem)
{
    EXPECT_EQ(db->find_texture(idstring("rope"), 0, false), nullptr);
    call("add", {tvx::script::ScriptValue("data/levels/harbour/textures.xml")});
    Texture* rope = db->find_texture(idstring("rope"), 0, false);
    ASSERT_NE(rope, nullptr);
    EXPECT_FALSE(db->find_set(idstring("levels/harbour"))->is_static);

    call("drop");
    EXPECT_EQ(db->find_texture(idstring("rope"), 0, false), nullptr);
    EXPECT_TRUE(db->dynamic_textures.objects().empty());

    call("add", {tvx::script::ScriptValue("data/levels/harbour/textures.xml")});
    ASSERT_NE(db->find_texture(idstring("rope"), 0, false), nullptr);
    Texture* crate = db->find_texture(idstring("crate"), 0, false);
    // A process-wide material that took the dynamic texture.
    tvx::XMLDocument materials;
    ASSERT_TRUE(materials.parse_memory(
        "<materials><material name=\"net\"><diffuse_texture file=\"rope\"/></material></materials>"));
    tvx::GlobalMaterialManager& global = tvx::GlobalMaterialManager::instance();
    ASSERT_TRUE(global.parse_file(materials.root()));
    EXPECT_EQ(global.find_material(idstring("net"))->textures[tvx::Material::diffuse_texture],
              db->find_texture(idstring("rope"), 0, false));
    start_main_script();
    EXPECT_EQ(global.find(idstring("net")), nullptr);
    EXPECT_EQ(db->find_texture(idstring("rope"), 0, false), nullptr);
    EXPECT_TRUE(db->dynamic_textures.objects().empty());
    // The static scope stays, with its textures.
    EXPECT_EQ(db->find_texture(idstring("crate"), 0, false), crate);
}

} // namespace
