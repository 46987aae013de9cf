// Loading the context with its file systems, the scene configuration and the
// renderer settings, in the process, on data directories the tests write.
#include "application/application.h"
#include "application/context.h"
#include "utility/archive.h"
#include "utility/error_with_c_stack.h"
#include "utility/texture_file_index.h"
#include "utility/virtual_file_system.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <unistd.h>

// The engine's game classes (application, input) live in tvx.
using namespace tvx;

namespace {

// Provides an empty data directory and a slot for the context, but loads nothing: each test writes
// its files first and then calls Context::load itself, because loading mounts what is there.
class DataDirTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        // The name of the running test is part of the path, so tests in one process do not see
        // each other's files. The process id does the same for test processes that run at once.
        root = std::filesystem::path(PELM_BINARY_DIR) / "test_scratch" / "application" /
               (std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + "_" +
                std::to_string(getpid()));
        std::filesystem::remove_all(root);
        std::filesystem::create_directories(root);
        data_root = root.string() + "/";
    }
    // The fixture owns the context through a bare pointer. Deleting null is harmless, but a test
    // that gives the context to another owner has to set the pointer to null first, as
    // ApplicationSetupTest does.
    void TearDown() override { delete context; }

    void write(const std::string& relative, const std::string& content)
    {
        auto file = root / relative;
        std::filesystem::create_directories(file.parent_path());
        std::ofstream(file, std::ios::binary) << content;
    }
    // Reads a whole file the way the engine does, through the mounted file systems and not from
    // the disk path, so the text tells which of several folders supplied the file.
    std::string read_virtual(const std::string& path)
    {
        tvx::Archive archive = tvx::VirtualFileSystem::open_file(path, "r");
        std::string text(static_cast<size_t>(archive.size()), '\0');
        // An empty file is returned as an empty text without asking the archive for zero bytes.
        if (!text.empty())
            archive.checked_read(text.data(), static_cast<std::uint32_t>(text.size()));
        return text;
    }

    std::filesystem::path root;
    Context* context = nullptr;
};

TEST_F(DataDirTest, MissingOrBrokenContextFile)
{
    // The inner try checks the message and throws the error on, so that EXPECT_THROW still sees
    // its type. It also fails the test when nothing is thrown, in which case the inner checks
    // would not have run.
    EXPECT_THROW(
        {
            try {
                Context::load("\\context.xml", tvx::FileIndex::instance());
            } catch (const tvx::ErrorWithCStack& error) {
                EXPECT_STREQ(error.what(), "Could not load context.xml");
                // A load that throws returns no pointer, yet the context may already be registered
                // as the instance. It is picked up here so that it can be deleted.
                context = Context::exists() ? Context::instance() : nullptr;
                throw;
            }
        },
        tvx::ErrorWithCStack);
    // The context left by the first failure has to go before the second load, which must start
    // without an existing instance.
    delete context;
    context = nullptr;
    // The tags do not match, so the file exists but cannot be parsed. The message is the same as
    // for a file that is not there.
    write("context.xml", "<context><unclosed></context>");
    try {
        Context::load("\\context.xml", tvx::FileIndex::instance());
        FAIL();
    } catch (const tvx::ErrorWithCStack& error) {
        EXPECT_STREQ(error.what(), "Could not load context.xml");
    }
    // Hands whatever the second failure left behind to TearDown for deletion.
    context = Context::exists() ? Context::instance() : nullptr;
}

TEST_F(DataDirTest, EmptyContextGivesNormalisedDefaults)
{
    // The root's name is not checked, and without any settings each value below comes from the
    // defaults. Folder defaults come out without a leading backslash and with a trailing one, so a
    // file name can be appended directly.
    write("context.xml", "<anything/>");
    context = Context::load("\\context.xml", tvx::FileIndex::instance());
    EXPECT_EQ(context->texture_base, "data\\textures\\");
    EXPECT_EQ(context->statsblock_template_folder, "data\\sb_templates\\");
    EXPECT_EQ(context->language.str(), "english");
    EXPECT_EQ(context->mode.str(), "normal");
    EXPECT_EQ(context->current_context, "init_game");
}

TEST_F(DataDirTest, LanguageFoldersComeBeforeTheData)
{
    write("context.xml",
          "<context><script language=\"german\"/><default_language language=\"English\"/></context>");
    // a.txt exists in all three places, b.txt in two and c.txt in one. Each therefore shows one
    // step of the search: the script language, then the default language, then the plain data
    // folder.
    write("local/german/a.txt", "german");
    write("local/english/a.txt", "english");
    write("data/a.txt", "data");
    write("local/english/b.txt", "english");
    write("data/b.txt", "data");
    write("data/c.txt", "data");
    context = Context::load("\\context.xml", tvx::FileIndex::instance());
    // The file says "English"; the name is stored in lower case, which matches the folder
    // local/english.
    EXPECT_EQ(context->default_language, "english");
    EXPECT_EQ(read_virtual("data\\a.txt"), "german");
    EXPECT_EQ(read_virtual("data\\b.txt"), "english");
    EXPECT_EQ(read_virtual("data\\c.txt"), "data");
    // Paths are looked up without regard to case, and either kind of slash will do.
    EXPECT_EQ(read_virtual("Data/C.TXT"), "data");
}

// The context fills the texture index it is handed from the files it
// mounts, and no other.
TEST_F(DataDirTest, TheTextureIndexHandedToTheContextIsBuiltFromItsFiles)
{
    write("context.xml", "<context/>");
    // The textures are empty files: the index is built from names alone and does not need a
    // readable image.
    write("data/textures/rock.tga", "");
    write("data/textures/grass.dds", "");
    tvx::FileIndex index;
    // Other tests of the process may already have filled the shared index, so its size is compared
    // before and after instead of being expected to be zero.
    const std::size_t process_entries = tvx::FileIndex::instance().entries.size();
    context = Context::load("\\context.xml", index);
    EXPECT_EQ(context->texture_index, &index);
    EXPECT_TRUE(index.built);
    // Entries are keyed by the file name without folder and extension, for .tga and .dds alike.
    EXPECT_EQ(index.entries.count("rock"), 1u);
    EXPECT_EQ(index.entries.count("grass"), 1u);
    EXPECT_EQ(tvx::FileIndex::instance().entries.size(), process_entries);
}

// Adds an application that is put together by hand, without init(), so that single setup steps can
// be called and checked one at a time. Tests write their settings first, then call load().
class ApplicationSetupTest : public DataDirTest
{
  protected:
    void SetUp() override
    {
        DataDirTest::SetUp();
        write("context.xml", "<context/>");
    }
    void load()
    {
        context = Context::load("\\context.xml", tvx::FileIndex::instance());
        app = std::make_unique<Application>();
        // From here on the application owns the context. The fixture's pointer stays valid for the
        // tests to read through, but must no longer be deleted by the fixture.
        app->set_context(std::unique_ptr<Context>(context));
        // The world is supplied before setup_scenes() runs, because the scene table's "World"
        // entry refers to this object.
        app->set_world(std::make_unique<World>("data\\textures\\world\\",
                                               tvx::WorldSetup{{.timers = tvx::TimerManager::instance()}}));
    }
    void TearDown() override
    {
        // Without an application, the base class still owns the context and deletes it. With one,
        // the pointer has to be cleared after the reset, or the base class would delete the
        // context a second time.
        if (app) {
            app.reset();
            context = nullptr; // deleted with the application
        }
        DataDirTest::TearDown();
    }
    std::unique_ptr<Application> app;
};

TEST_F(ApplicationSetupTest, SceneTable)
{
    write("data/settings/scenes.xml",
          "<scenes>\n"
          " <world pre_clear_flags=\"surface|depth\">\n"
          "  <viewport name=\"default\"><post_processor name=\"bloom\" active=\"true\"/></viewport>\n"
          " </world>\n"
          " <scene name=\"menu\" type=\"underlay\"/>\n"
          " <scene name=\"menu\" type=\"scene\" post_clear_flags=\"depth\">\n"
          "  <viewport name=\"default|stelvane\"><post_processor name=\"blur\" active=\"false\"/>"
          "<post_processor name=\"half\"/></viewport>\n"
          " </scene>\n"
          " <scene name=\"odd\" type=\"puppet\" pre_clear_flags=\"surface|bogus|stencil\"/>\n"
          " <scene type=\"scene\"/>\n"
          "</scenes>\n");
    load();
    app->setup_scenes(context->scene_config_file);
    // The entries are World, menu and odd. The two declarations of "menu" share one entry, and the
    // scene without a name gets none.
    ASSERT_EQ(app->scenes().size(), 3u);
    const SceneRenderConfig& world = app->scenes().at(tvx::script::idstring("World"));
    EXPECT_EQ(world.scene, app->world());
    // The flags are combined from names: surface is 1 and depth 2, which makes 3. For "odd" below,
    // surface and stencil give 1 + 4 = 5, and the unknown name "bogus" adds nothing.
    EXPECT_EQ(world.pre_clear_flags, 3u);
    // A viewport called "default" stands for two classes, world and scene, so the single bloom
    // entry appears under both.
    ASSERT_EQ(world.post_processors.size(), 2u);
    EXPECT_EQ(world.post_processors.at(world_viewport_class_id)[0].first.str(), "bloom");
    EXPECT_TRUE(world.post_processors.at(scene_viewport_class_id)[0].second);

    const SceneRenderConfig& menu = app->scenes().at(tvx::script::idstring("menu"));
    ASSERT_NE(menu.scene, nullptr);
    // The folder is made from the scene's name, below the general texture folder.
    EXPECT_EQ(menu.scene->texture_folder, "data\\textures\\menu\\");
    EXPECT_EQ(dynamic_cast<Underlay*>(menu.scene), nullptr); // the second declaration wins
    EXPECT_EQ(menu.post_clear_flags, 2u);
    // "default|stelvane" gives the two default classes plus one more, which makes three.
    EXPECT_EQ(menu.post_processors.size(), 3u);
    EXPECT_EQ(menu.post_processors.at(stelvane_viewport_class_id).size(), 1u);

    const SceneRenderConfig& odd = app->scenes().at(tvx::script::idstring("odd"));
    // The type "puppet" is unknown. The entry is kept with its flags but has no scene object, so
    // code that walks the table has to check for null.
    EXPECT_EQ(odd.scene, nullptr);
    EXPECT_EQ(odd.pre_clear_flags, 5u);

    // Frame updates and a restart pass the scene without an object by.
    app->start_main_script("main", "main");
    EXPECT_FALSE(app->update());
}

TEST_F(ApplicationSetupTest, MissingSceneFileOrWrongRoot)
{
    load();
    try {
        app->setup_scenes(context->scene_config_file);
        FAIL();
    } catch (const tvx::ErrorWithCStack& error) {
        EXPECT_STREQ(error.what(), "[Application::setup_scenes] Failed loading scene config file!");
    }
    // The world is entered in the table even though reading the file failed.
    EXPECT_EQ(app->scenes().count(tvx::script::idstring("World")), 1u);
    write("data/settings/scenes.xml", "<scene/>");
    EXPECT_THROW(app->setup_scenes("\\data\\settings\\scenes.xml"), tvx::ErrorWithCStack);
}

TEST_F(ApplicationSetupTest, RendererSettingsReadBack)
{
    // The device element is not the first child: the reader has to pass over other elements to
    // find it.
    write("data/settings/renderer_settings.xml", "<renderer_config><other/><d3d_device adapter=\"Display 1\" "
                                                 "resolution=\"1024 768\" windowed=\"true\" "
                                                 "refresh_rate=\"75\"/></renderer_config>");
    write("data/settings/single.xml", "<renderer_config><d3d_device resolution=\"900\"/></renderer_config>");
    write("data/settings/broken.xml", "<renderer_config><d3d_device</renderer_config>");
    load();
    tvx::wd3d::D3DRenderDeviceParameters parameters;
    ASSERT_TRUE(app->load_renderer_settings(context->renderer_config_file, parameters));
    EXPECT_EQ(parameters.adapter_name, "Display 1");
    // The two numbers in the text "1024 768" become width and height. In single.xml there is one
    // number, 900, and it is used for both.
    EXPECT_EQ(parameters.resolution(), (std::pair<float, float>{1024.0f, 768.0f}));
    EXPECT_TRUE(parameters.windowed());
    EXPECT_EQ(parameters.refresh_rate(), 75);
    ASSERT_TRUE(app->load_renderer_settings("data\\settings\\single.xml", parameters));
    EXPECT_EQ(parameters.resolution(), (std::pair<float, float>{900.0f, 900.0f}));
    // The same parameters object is used again. The adapter missing from this file must come out
    // empty and not keep "Display 1" from the load before.
    EXPECT_EQ(parameters.adapter_name, "");
    // Broken and absent files are reported by returning false, unlike setup_scenes(), which throws
    // for a file it cannot load.
    EXPECT_FALSE(app->load_renderer_settings("data\\settings\\broken.xml", parameters));
    EXPECT_FALSE(app->load_renderer_settings("data\\settings\\absent.xml", parameters));

    // The default configuration written through the file system loads back.
    ASSERT_TRUE(write_default_renderer_config("data\\settings\\written.xml", context));
    tvx::wd3d::D3DRenderDeviceParameters written;
    ASSERT_TRUE(app->load_renderer_settings("data\\settings\\written.xml", written));
    // The written resolution depends on the machine, so the test asks for no more than a usable
    // width.
    EXPECT_GE(written.resolution().first, 1.0f);
    EXPECT_FALSE(written.windowed()); // default_to_fullscreen
    // Looks at the disk directly, to show that the file went into the test's own data directory.
    EXPECT_TRUE(std::filesystem::exists(root / "data" / "settings" / "written.xml"));
}

} // namespace
