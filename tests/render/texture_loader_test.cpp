// How the texture loader turns names into textures: the database first,
// then plain, cube (one file or six faces) and volume textures over image
// parsers; what it owns and when it hands textures to the device.
#include "render/texture_loader.h"

#include "render/device/render_device_holder.h"
#include "render/general_image_parser.h"
#include "render/recording_render_device.h"
#include "scene/texture.h"
#include "support/temp_folder_vfs_test.h"
#include "utility/static_run_container.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

namespace {

using tvx::TextureLoader;
using tvx::script::idstring;

// Reads back the image name a parser was made for, so tests can check the loader's naming without
// decoding an image. The cast also gives null for a null producer, so a missing parser shows up as
// a mismatched string instead of a crash.
std::string loader_test_parser_name(tvx::ImageProducer* producer)
{
    auto* parser = dynamic_cast<tvx::GeneralImageParser*>(producer);
    return parser != nullptr ? parser->image_name : std::string("<not a general parser>");
}

// A database that knows one name and records what it was asked.
class FakeTextureDatabase : public tvx::TextureDatabaseLookup
{
  public:
    // Each question is recorded before it is answered, so misses are logged as well as hits. A hit
    // returns the address of the member `known`, which lets a test check by pointer that the
    // loader passed on this very texture.
    tvx::Texture* find_texture(idstring name, int kind, bool upload) override
    {
        asked.push_back({name.str(), kind, upload});
        return name == idstring("known") ? &known : nullptr;
    }
    bool enforce_texture_sets() const override { return enforcing; }

    struct Question
    {
        std::string name;
        int kind;
        bool upload;
        // Lets the whole `asked` list be compared with an expected one, so a wrong name, kind,
        // upload flag, order or count fails the test.
        bool operator==(const Question&) const = default;
    };
    std::vector<Question> asked;
    tvx::SimpleTexture known;
    bool enforcing = true;
};

class TextureLoaderTest : public test_support::TempFolderVfsTest
{
  protected:
    // The database is registered globally, while the fake one is a local of the test body and is
    // already gone here. Clearing the pointer keeps later tests from reaching it.
    void TearDown() override
    {
        tvx::set_texture_database(nullptr);
        TempFolderVfsTest::TearDown();
    }
    // The single byte is no valid image; tests that use this depend on the file's name and
    // presence, not its content.
    void write_file(const std::string& name) { std::ofstream(root / name) << "x"; }

    TextureLoader loader;
};

TEST_F(TextureLoaderTest, PlainAndVolumeTexturesReadTheFilesTheyAreNamedAfter)
{
    // The arguments are the name, whether to upload, the kind (0 plain, 1 cube, 2 volume) and
    // whether to ask the database.
    auto* plain = dynamic_cast<tvx::SimpleTexture*>(loader.load_texture(idstring("rock"), false, 0, false));
    ASSERT_NE(plain, nullptr);
    EXPECT_EQ(plain->name, idstring("rock"));
    EXPECT_EQ(loader_test_parser_name(plain->producer), "rock");

    // Empty pieces of a volume name are dropped; slices keep the written order.
    auto* volume =
        dynamic_cast<tvx::VolumetricTexture*>(loader.load_texture(idstring("a;;b;c;"), false, 2, true));
    ASSERT_NE(volume, nullptr);
    ASSERT_EQ(volume->slices.size(), 3u);
    EXPECT_EQ(loader_test_parser_name(volume->slices[0]), "a");
    EXPECT_EQ(loader_test_parser_name(volume->slices[1]), "b");
    EXPECT_EQ(loader_test_parser_name(volume->slices[2]), "c");

    // A kind outside 0 to 2 gives null and must add nothing to the loader's objects, which the
    // count below also confirms.
    EXPECT_EQ(loader.load_texture(idstring("rock"), false, 3, false), nullptr);
    // Two textures, one parser each for the plain one and three slices.
    EXPECT_EQ(loader.objects().size(), 6u);
    loader.release_all();
    EXPECT_TRUE(loader.objects().empty());
}

TEST_F(TextureLoaderTest, CubeMapsAreOneDdsFileOrSixFaces)
{
    if (IsSkipped())
        return;
    // The file must exist before the load, since its presence selects the single-file form: one
    // parser on face 0, named without the extension, and the other five faces null.
    write_file("sky.dds");
    auto* single = dynamic_cast<tvx::CubicTexture*>(loader.load_texture(idstring("sky"), false, 1, false));
    ASSERT_NE(single, nullptr);
    EXPECT_EQ(loader_test_parser_name(single->faces[0]), "sky");
    for (std::size_t face = 1; face < 6; ++face)
        EXPECT_EQ(single->faces[face], nullptr);

    // No env.dds was written, so the name is expanded into six, one per face, in the order +x, -x,
    // +y, -y, +z, -z.
    auto* six = dynamic_cast<tvx::CubicTexture*>(loader.load_texture(idstring("env"), false, 1, false));
    ASSERT_NE(six, nullptr);
    const char* expected[6] = {"env_xp", "env_xn", "env_yp", "env_yn", "env_zp", "env_zn"};
    for (std::size_t face = 0; face < 6; ++face)
        EXPECT_EQ(loader_test_parser_name(six->faces[face]), expected[face]);
}

TEST_F(TextureLoaderTest, TheDatabaseIsAskedFirstForPlainAndCubeTexturesOnly)
{
    FakeTextureDatabase database;
    tvx::set_texture_database(&database);

    EXPECT_EQ(loader.load_texture(idstring("known"), true, 0, true), &database.known);
    EXPECT_TRUE(loader.objects().empty()) << "the database's texture is not the loader's";

    // Unknown to an enforcing database: without report_missing the name stays.
    tvx::Texture* unknown = loader.load_texture(idstring("unknown"), false, 1, true);
    ASSERT_NE(unknown, nullptr);
    EXPECT_EQ(unknown->name, idstring("unknown"));

    // With this set, a miss in an enforcing database still yields a texture, but its name carries
    // the prefix: "gone" becomes "NOT_FOUND_IN_TEXTURE_DB_gone".
    loader.report_missing = true;
    tvx::Texture* reported = loader.load_texture(idstring("gone"), false, 0, true);
    ASSERT_NE(reported, nullptr);
    EXPECT_EQ(reported->name, idstring("NOT_FOUND_IN_TEXTURE_DB_gone"));

    // `report_missing` is still on, so the unchanged name "lax" shows that a miss is only marked
    // when the database enforces its sets.
    database.enforcing = false;
    EXPECT_EQ(loader.load_texture(idstring("lax"), false, 0, true)->name, idstring("lax"));

    // Volume textures and callers that say so never ask.
    loader.load_texture(idstring("known"), false, 2, true);
    loader.load_texture(idstring("known"), false, 0, false);

    // Six loads leave four questions: the volume load and the one with a false last argument add
    // none, though both use a name the database knows.
    const std::vector<FakeTextureDatabase::Question> expected = {
        {"known", 0, true}, {"unknown", 1, false}, {"gone", 0, false}, {"lax", 0, false}};
    EXPECT_EQ(database.asked, expected);
}

// A global because the callback is a plain function without state of its own; the test resets it
// before loading.
int g_loader_test_runs = 0;
void loader_test_count_run()
{
    ++g_loader_test_runs;
}

TEST_F(TextureLoaderTest, UploadsWhenAskedAndRunsThePeriodicCallbacks)
{
    tvx::RenderDeviceHolder holder;
    tvx::RecordingRenderDevice device;
    holder.set_device(&device);
    tvx::StaticRunContainer::add(&loader_test_count_run);
    g_loader_test_runs = 0;

    tvx::Texture* uploaded = loader.load_texture(idstring("up"), true, 0, false);
    tvx::Texture* kept = loader.load_texture(idstring("down"), false, 0, false);
    // Removed before the checks, so the callback does not stay registered for later tests.
    tvx::StaticRunContainer::remove(&loader_test_count_run);

    // One run is expected for each of the two loads, though only the first asks for an upload.
    EXPECT_EQ(g_loader_test_runs, 2);
    int uploads_of_uploaded = 0, uploads_of_kept = 0;
    for (const auto& event : device.events())
        if (event.kind == tvx::RecordingRenderDevice::EventKind::upload_texture) {
            // The comparison adds 1 when the event concerns this texture and 0 otherwise, so the
            // two uploads are counted separately.
            uploads_of_uploaded += event.object == uploaded;
            uploads_of_kept += event.object == kept;
        }
    EXPECT_EQ(uploads_of_uploaded, 1);
    EXPECT_EQ(uploads_of_kept, 0);
    // The loader is a fixture member and outlives the local device, so its textures are released
    // while the device is still set. The holder then lets go of the device before that is
    // destroyed.
    loader.release_all();
    holder.set_device(nullptr);
}

} // namespace
