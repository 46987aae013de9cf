// The application's texture database: built at start-up from the context's
// texture folder with its static scope, installed for the texture loaders
// (scene textures ask it first), dynamic scopes through the script members
// and dropped at every start of a main script.
#include "application/support/test_application.h"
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

    // Scene textures ask the database first.
    SceneManager* stage = app->scenes()[idstring("stage")].scene;
    ASSERT_NE(stage, nullptr);
    EXPECT_EQ(stage->create_texture("crate", false), crate);
    // A name the database does not know is an image of the scene's own.
    Texture* own = stage->create_texture("lamp_glow", false);
    ASSERT_NE(own, nullptr);
    EXPECT_NE(own, crate);
    EXPECT_EQ(stage->owned_objects.size(), 2u);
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
