// The texture database: set names, definition files, scopes and lookup,
// atlas sub-textures, and the cache (round trip, staleness, and caches cut
// or damaged anywhere, which must be refused and rebuilt from the files).
#include "render_setup/texture_db.h"

#include "render/general_image_parser.h"
#include "render/material.h"
#include "render/material_manager.h"
#include "scene/texture.h"
#include "support/case_names.h"
#include "support/temp_folder_vfs_test.h"
#include "utility/data_store.h"
#include "utility/forwarding_file_system.h"
#include "utility/xml_document.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using tvx::TextureDB;
using tvx::script::idstring;

// ------------------------------------------------------------ set names

struct TexdbNameCase
{
    // Shown as the test's name by way of NameFrom at the foot of the table.
    const char* label;
    // The name as a definition or scope file might spell it, with either slash and in either case.
    const char* given;
    // The exact string normalize_name must give back. An empty string means that nothing of the
    // name is left.
    const char* normalised;
};

// An empty class that only ties the table below to the test, so that each row runs and is reported
// as a test of its own.
class TextureDBNames : public ::testing::TestWithParam<TexdbNameCase>
{
};

// Pins the one spelling under which sets are stored and looked up: forward slashes, no slash at
// either end, no doubled slash, lower case.
TEST_P(TextureDBNames, NormaliseLikeFolderPaths)
{
    EXPECT_EQ(TextureDB::normalize_name(GetParam().given), GetParam().normalised);
}

INSTANTIATE_TEST_SUITE_P(
    Table, TextureDBNames,
    ::testing::Values(TexdbNameCase{"capitals backslashes trailing", "World\\Rocks\\", "world/rocks"},
                      TexdbNameCase{"leading slashes", "//ui/buttons", "ui/buttons"},
                      TexdbNameCase{"doubled inside", "a//b///c", "a/b/c"},
                      TexdbNameCase{"mixed separators", "\\A/\\B\\", "a/b"},
                      TexdbNameCase{"only slashes", "\\/\\", ""}, TexdbNameCase{"empty", "", ""},
                      TexdbNameCase{"bytes above ascii kept", "Caf\xC3\x89", "caf\xC3\x89"}),
    test_support::NameFrom<&TexdbNameCase::label>());

TEST(TextureDBKeys, TextureNamesAreOnlyLowerCased)
{
    // Unlike a set name, a texture name keeps its backslash. Running it through normalize_name
    // would turn the slash and give a different key.
    EXPECT_EQ(TextureDB::texture_key("Rocks\\GRANITE"), idstring("rocks\\granite"));
}

// ------------------------------------------------------------ fixture

std::string texdb_test_targa(std::uint16_t width, std::uint16_t height)
{
    // A TGA header is 18 bytes long. Starting from zeros leaves out the colour map and the id
    // text, so the pixels follow the header directly.
    std::string bytes(18, '\0');
    bytes[2] = 2; // uncompressed true colour
    // Width and height are stored low byte first. A width of 4 gives the bytes 4 and 0.
    bytes[12] = char(width & 0xFF);
    bytes[13] = char(width >> 8);
    bytes[14] = char(height & 0xFF);
    bytes[15] = char(height >> 8);
    bytes[16] = 32;
    bytes[17] = 0x28; // eight alpha bits, top row first
    // Four bytes a pixel, so a 4 by 2 image takes 18 + 32 = 50 bytes. Widening the width first
    // keeps the product from overflowing an int with large sizes.
    bytes.append(std::size_t(width) * height * 4, '\x7f');
    return bytes;
}

// Holds one database at a time over a temporary folder. Tests write definition and image files
// into the folder, call built() for a whole start of the program or make() for an empty database,
// and reach the cache file through the helpers below. The helpers that change files are public
// because the staleness table calls them from lambdas that are not members.
class TextureDBTest : public test_support::TempFolderVfsTest
{
  public:
    void write(const std::string& relative, const std::string& text) { tree.write(relative, text); }

    // Moves a file's time by the given minutes from now.
    void set_time(const std::string& relative, int minutes_from_now)
    {
        // Negative minutes give a time in the past. The time is set on the disk file itself, under
        // the test's root folder.
        std::filesystem::last_write_time(root / relative, std::filesystem::file_time_type::clock::now() +
                                                              std::chrono::minutes(minutes_from_now));
    }

  protected:
    void SetUp() override
    {
        TempFolderVfsTest::SetUp();
        // A skip in the base class only returns from the base's own SetUp, so it has to be asked
        // for here before going on.
        if (IsSkipped())
            return;
        // The cache writer reads image sizes through these parsers, so they must be known before
        // the first build.
        tvx::register_standard_image_parsers();
    }
    void TearDown() override
    {
        // The database goes first, because its settings point to the file system that the base
        // fixture provides.
        db.reset();
        TempFolderVfsTest::TearDown();
    }

    // Three sets: a texture set with categories, an atlas, and a texture set
    // that forbids autoloading whose name continues the first one's.
    void write_standard_tree()
    {
        // The set's name has capitals, a backslash and a trailing slash, and the key "granite"
        // comes twice in different case. The third child has another element name yet still counts
        // as an entry, so what is tested is the merging of equal keys.
        write("data/textures/world/rocks/tdb_texture_set.xml",
              "<texture_set name=\"World\\Rocks\\\">\n"
              "  <t name=\"Granite\" category=\"terrain\"/>\n"
              "  <t name=\"moss\"/>\n"
              "  <other name=\"granite\" category=\"second\"/>\n"
              "</texture_set>\n");
        // Width and height differ, so a reader that swapped them would be noticed.
        write("data/textures/world/rocks/granite.tga", texdb_test_targa(4, 2));
        write("data/textures/world/rocks/moss.tga", texdb_test_targa(8, 8));
        // Its name begins with the whole of world/rocks, which shows that scope names match as
        // plain prefixes and not folder by folder.
        write("data/textures/world/rocks_big/tdb_texture_set.xml",
              "<texture_set name=\"world/rocks_big\" allow_autoload=\"false\"><t "
              "name=\"boulder\"/></texture_set>");
        write("data/textures/world/rocks_big/boulder.tga", texdb_test_targa(2, 2));
        // All the fractions are sums of powers of two, so they are exact as floats and the tests
        // can compare them with equality.
        write("data/textures/ui/tdb_atlas_set.xml",
              "<atlas_set name=\"UI\" category=\"gui\">\n"
              "  <e texture=\"Button\" u_off=\"0.25\" v_off=\"0.5\" u_scale=\"0.125\" v_scale=\"0.0625\"\n"
              "     rotation=\"1\" tiled_u=\"true\" tiled_v=\"false\"/>\n"
              "  <e texture=\"icon\" u_off=\"0\" v_off=\"0\" u_scale=\"0.5\" v_scale=\"0.5\"\n"
              "     rotation=\"0\" tiled_u=\"false\" tiled_v=\"true\"/>\n"
              "</atlas_set>\n");
        // The atlas set names no image: its picture is the file called atlas beside the definition
        // file.
        write("data/textures/ui/atlas.tga", texdb_test_targa(16, 8));
        // Dating the definition files two hours back puts them well before a cache written now, so
        // the next build finds that cache fresh.
        for (const char* file :
             {"data/textures/world/rocks/tdb_texture_set.xml",
              "data/textures/world/rocks_big/tdb_texture_set.xml", "data/textures/ui/tdb_atlas_set.xml"})
            set_time(file, -120);
    }

    // Replaces the fixture's database with an empty one, without building it. Any reference, set
    // or texture taken from the database before is dead after this call.
    TextureDB& make(tvx::TextureDBSettings settings = no_static_scope())
    {
        // The old database is destroyed before the new one exists, so the two never overlap.
        db.reset();
        // Tests seldom name a file system. Those that leave it null get the one over the temporary
        // folder.
        if (settings.files == nullptr)
            settings.files = vfs.get();
        db = std::make_unique<TextureDB>(std::move(settings));
        return *db;
    }

    // Settings for tests that load their scopes by hand: with the path cleared, build() has no
    // static scope file to read.
    static tvx::TextureDBSettings no_static_scope()
    {
        tvx::TextureDBSettings settings;
        settings.static_scope_file.clear();
        return settings;
    }

    // A new database built from the standard folder.
    TextureDB& built(tvx::TextureDBSettings settings = no_static_scope())
    {
        TextureDB& made = make(std::move(settings));
        // The root is given with backslashes and a trailing slash on purpose. The database has to
        // bring it to /data/textures itself.
        made.build("\\data\\textures\\");
        return made;
    }

    // Relative to the temporary folder, in the form that both the tree helper and the disk path
    // accept.
    std::string cache_file() const { return "data/textures/texture_db.bin"; }

    std::vector<std::uint8_t> read_cache_file() const
    {
        // The cache holds zero bytes, so it is copied by its iterators and not as a C string.
        const std::string text = tree.read(cache_file());
        return std::vector<std::uint8_t>(text.begin(), text.end());
    }

    // Writes the first count bytes over the whole file, which lets a test cut the cache at any
    // place. The count must not exceed the size of the vector. The file's time becomes now.
    void write_cache_file(const std::vector<std::uint8_t>& bytes, std::size_t count)
    {
        std::ofstream out(root / cache_file(), std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(count));
    }

    // Owned by the fixture, so that references returned by make() and built() live until the next
    // such call or the end of the test.
    std::unique_ptr<TextureDB> db;
};

// A comparable picture of the sets of a database.
std::string texdb_test_dump(const TextureDB& db)
{
    // One line for each set. The set world/rocks gives its name, "auto", then for granite
    // "granite:terrain:", the format and ":4x2". An empty category leaves nothing between its two
    // colons. Comparing two such strings compares names, flags, entries and image information at
    // once.
    std::string out;
    for (const auto& [name, set] : db.sets) {
        out += name.str() + (set->autoload ? " auto" : " manual");
        // The sets are held by their common interface, so the cast finds out which kind this one
        // is. The kind not matched adds nothing to the line.
        if (const auto* textures = dynamic_cast<const TextureDB::TextureSet*>(set.get()))
            for (const auto& [key, e] : textures->entries)
                out += " " + key.str() + ":" + e.category.str() + ":" + std::to_string(e.format) + ":" +
                       std::to_string(e.width) + "x" + std::to_string(e.height);
        if (const auto* atlas = dynamic_cast<const TextureDB::AtlasSet*>(set.get())) {
            // An atlas has one category, format and size for the whole image, so these are written
            // once, before the entries.
            out += " atlas:" + atlas->category.str() + ":" + std::to_string(atlas->atlas_format) + ":" +
                   std::to_string(atlas->atlas_width) + "x" + std::to_string(atlas->atlas_height);
            for (const auto& [key, e] : atlas->entries)
                out += " " + key.str() + ":" + std::to_string(e.u_off) + "," + std::to_string(e.v_off) + "," +
                       std::to_string(e.u_scale) + "," + std::to_string(e.v_scale) + "," +
                       std::to_string(e.tiled_u) + std::to_string(e.tiled_v) + "," +
                       std::to_string(e.rotation);
        }
        out += "\n";
    }
    // The text owns its characters, so it may be kept after the database it describes is gone.
    return out;
}

// ------------------------------------------------------------ definition files

TEST_F(TextureDBTest, DefinitionFilesGiveSetsKeyedByLowerCaseNames)
{
    write_standard_tree();
    // Skipped: a name differing only in case is not the definition file
    // (the file system lists names in lower case, so it is not written
    // here), a foreign root, a third child without `name`, an atlas entry
    // without `rotation`.
    write("data/textures/other/tdb_texture_set.xml", "<atlas_set name=\"other\"/>");
    // The faulty child comes last, after two good ones, to show that the whole set is dropped and
    // not just the bad entry.
    write("data/textures/broken/tdb_texture_set.xml",
          "<texture_set name=\"broken\"><t name=\"a\"/><t name=\"b\"/><t category=\"c\"/></texture_set>");
    // Everything but the rotation is present, so its absence alone must make the set fail.
    write("data/textures/norot/tdb_atlas_set.xml",
          "<atlas_set name=\"norot\"><e texture=\"x\" u_off=\"0\" v_off=\"0\" u_scale=\"1\" v_scale=\"1\" "
          "tiled_u=\"false\" tiled_v=\"false\"/></atlas_set>");
    // The element is never closed. A file that cannot be parsed must not stop the scan of the
    // other folders.
    write("data/textures/notxml/tdb_texture_set.xml", "<texture_set name=\"x\"");
    // Directly in the root.
    write("data/textures/tdb_texture_set.xml", "<texture_set name=\"top\"><t name=\"sky\"/></texture_set>");

    TextureDB& database = built(); // no cache yet: a scan
    EXPECT_FALSE(database.built_from_cache);
    // The stored root has forward slashes, one at the front and none at the end, whatever the
    // caller passed.
    EXPECT_EQ(database.textures_root(), "/data/textures");

    // The four are world/rocks, world/rocks_big, ui and top. The other definition files written
    // above give no set.
    EXPECT_EQ(database.sets.size(), 4u);
    auto* rocks = dynamic_cast<TextureDB::TextureSet*>(database.find_set(idstring("world/rocks")));
    ASSERT_NE(rocks, nullptr);
    // The definition file says nothing about autoloading, so this checks that it is allowed by
    // default.
    EXPECT_TRUE(rocks->autoload);
    // Three children but two entries, since Granite and granite have the same key.
    ASSERT_EQ(rocks->entries.size(), 2u);
    // The first of two equal keys keeps its category.
    EXPECT_EQ(rocks->entries.at(idstring("granite")).category, idstring("terrain"));
    // A missing category attribute is accepted and gives the empty idstring, unlike a missing
    // name.
    EXPECT_TRUE(rocks->entries.at(idstring("moss")).category.empty());
    EXPECT_FALSE(database.find_set(idstring("world/rocks_big"))->autoload);
    auto* ui = dynamic_cast<TextureDB::AtlasSet*>(database.find_set(idstring("ui")));
    ASSERT_NE(ui, nullptr);
    EXPECT_EQ(ui->category, idstring("gui"));
    // Found under the lower-case key although the file spells it Button. The fields compare in the
    // order offsets, scales, tiling flags, rotation.
    const TextureDB::AtlasEntry button = ui->entries.at(idstring("button"));
    EXPECT_EQ(button, (TextureDB::AtlasEntry{0.25f, 0.5f, 0.125f, 0.0625f, true, false, 1}));
    EXPECT_NE(database.find_set(idstring("top")), nullptr);
    for (const char* absent : {"other", "broken", "norot", "x"})
        EXPECT_EQ(database.find_set(idstring(absent)), nullptr) << absent;
}

TEST_F(TextureDBTest, SetFoldersAtAnyDepthAreFoundAndCounted)
{
    // A chain of 80 folders with a set at its bottom and one half way down.
    write_standard_tree();
    std::string deep = "deep";
    std::string half;
    // The chain starts with one folder and 79 more are added, which makes 80. The halfway path is
    // taken at level 40, when it is 41 folders deep.
    for (int level = 1; level < 80; ++level) {
        deep += "/d";
        if (level == 40)
            half = deep;
    }
    // Each set is named after its own path, so the two names differ and cannot collide.
    write("data/textures/" + half + "/tdb_texture_set.xml",
          "<texture_set name=\"" + half + "\"><t name=\"mid\"/></texture_set>");
    write("data/textures/" + deep + "/tdb_texture_set.xml",
          "<texture_set name=\"" + deep + "\"><t name=\"bottom\"/></texture_set>");

    TextureDB& scanned = built();
    EXPECT_FALSE(scanned.built_from_cache);
    ASSERT_NE(scanned.find_set(idstring(half)), nullptr);
    ASSERT_NE(scanned.find_set(idstring(deep)), nullptr);
    // A found set might still be empty, so the entry is looked for as well.
    EXPECT_TRUE(scanned.find_set(idstring(deep))->contains(idstring("bottom")));
    // Three from the standard tree and the two in the chain.
    EXPECT_EQ(scanned.sets.size(), 5u);
    // The count of definition files reaches the bottom as well, so the cache
    // written after the scan is fresh at the next start.
    TextureDB& read = built();
    // If counting stopped at a lesser depth than scanning, the numbers would differ and the cache
    // would be taken as stale at each start. The refusal text is printed to tell a damaged cache
    // from a stale one.
    EXPECT_TRUE(read.built_from_cache) << read.refused_cache_reason;
    EXPECT_NE(read.find_set(idstring(deep)), nullptr);
}

TEST_F(TextureDBTest, ASetNameDeclaredTwiceStopsTheBuildNamingTheSecondFile)
{
    struct Case
    {
        const char* second_file;
        const char* second_text;
        const char* message;
    };
    const Case cases[] = {
        {"data/textures/zz/tdb_texture_set.xml", "<texture_set name=\"World/Rocks\"/>",
         "[TextureDB] Name collision for texture set world/rocks in file "
         "/data/textures/zz/tdb_texture_set.xml - "
         "clean textures directory/resolve conflict"},
        {"data/textures/zz/tdb_atlas_set.xml", "<atlas_set name=\"ui\"/>",
         "[TextureDB] Name collision for atlas set ui in file /data/textures/zz/tdb_atlas_set.xml - clean "
         "textures directory/resolve conflict"},
    };
    for (const Case& c : cases) {
        write_standard_tree();
        // Leaves just the one file of this round in zz, so that a collision cannot come from the
        // round before.
        std::filesystem::remove_all(root / "data/textures/zz");
        write(c.second_file, c.second_text);
        try {
            built();
            // Reached only if no exception came. It marks the failure and lets the remaining cases
            // run.
            ADD_FAILURE() << "no collision for " << c.second_file;
        } catch (const std::runtime_error& error) {
            // The whole message is compared, because it is what tells a user which file to change.
            EXPECT_EQ(std::string(error.what()), c.message);
        }
        // Nothing was written for a failed scan.
        EXPECT_FALSE(tree.exists(cache_file()));
        // Removed again so that the tree is free of conflicts when the next round starts.
        std::filesystem::remove_all(root / "data/textures/zz");
    }
}

// ------------------------------------------------------------ scopes and lookup

struct TexdbLookupCase
{
    const char* label;
    // Placed inside a root element by the test. The static scope is loaded by build().
    const char* static_scope; // scope-file children, or "" for no file
    // Loaded after build() by a call of load_scope, or not at all when empty.
    const char* dynamic_scope;
    // When set, only textures of scoped sets are answered. When clear, a set outside the scope may
    // be pulled in by a lookup.
    bool enforce;
    // Lets a lookup pull in even a set whose definition file forbids autoloading. The table uses
    // it with enforcement off.
    bool override_autoload;
    // May be in any case, as the lookup turns it into a key first or compares it without regard to
    // case.
    const char* asked;
    const char* texture;   // name of the texture found, "" for none
    const char* set_state; // the state of the answering set: "static", "dynamic", "out"
};

// The fixture is no parameterised test itself, so the parameter comes in through gtest's separate
// interface class.
class TextureDBLookup : public TextureDBTest, public ::testing::WithParamInterface<TexdbLookupCase>
{
};

TEST_P(TextureDBLookup, ScopesDecideWhichSetsAnswer)
{
    const TexdbLookupCase& c = GetParam();
    write_standard_tree();
    tvx::TextureDBSettings settings;
    settings.enforce_texture_sets = c.enforce;
    settings.override_allow_autoload = c.override_autoload;
    // The path is set in every row, also when no file is written there, so those rows check that a
    // missing scope file selects nothing.
    settings.static_scope_file = "\\data\\settings\\static_texture_scope.xml";
    // An empty string begins with its terminator, so this is false for rows without a static
    // scope.
    if (*c.static_scope)
        write("data/settings/static_texture_scope.xml", std::string("<scope>") + c.static_scope + "</scope>");
    TextureDB& database = built(settings);
    if (*c.dynamic_scope) {
        // The root element has a different name from the one in the static file, because its name
        // does not matter to the loader.
        write("data/levels/scope.xml", std::string("<anything>") + c.dynamic_scope + "</anything>");
        database.load_scope("data/levels/scope.xml", false);
    }

    // Asked with kind 0, the ordinary kind, which atlas entries would need too.
    tvx::Texture* found = database.find_texture(idstring(c.asked), 0, false);
    EXPECT_EQ(found ? found->name.str() : std::string(), c.texture);
    // Rows that expect no texture end here, as there is no set whose state could be checked.
    if (found == nullptr)
        return;
    const std::string texture_name = found->name.str();
    // Texture names are built as set[texture], so world/rocks[granite] gives world/rocks. An atlas
    // texture is named ui->[icon] and would leave "ui->", so a row that finds one would need
    // another way to get the set.
    const std::string set_name = texture_name.substr(0, texture_name.find('['));
    const TextureDB::TextureSetInterface* set = database.find_set(idstring(set_name));
    ASSERT_NE(set, nullptr);
    // Scope is asked first, because is_static says something useful only about a set that is in
    // scope.
    const std::string state = !database.in_scope(*set) ? "out" : set->is_static ? "static" : "dynamic";
    EXPECT_EQ(state, c.set_state);
}

// The rows differ in how the set gets into scope. For instance world/ro is a prefix of world/rocks
// and is enough to find moss. Without any scope and without enforcement, granite is still found,
// and its set is then in the dynamic scope. For boulder the same lookup finds nothing, since its
// set forbids autoloading, until the override is on.
INSTANTIATE_TEST_SUITE_P(
    Table, TextureDBLookup,
    ::testing::Values(TexdbLookupCase{"static scope", "<texture_set name=\"World\\Rocks\"/>", "", true, false,
                                      "GRANITE", "world/rocks[granite]", "static"},
                      TexdbLookupCase{"prefix selects sibling folder", "<texture_set name=\"world/rocks\"/>",
                                      "", true, false, "boulder", "world/rocks_big[boulder]", "static"},
                      TexdbLookupCase{"prefix inside a folder name", "<texture_set name=\"world/ro\"/>", "",
                                      true, false, "moss", "world/rocks[moss]", "static"},
                      TexdbLookupCase{"element without name selects all", "<texture_set/>", "", true, false,
                                      "boulder", "world/rocks_big[boulder]", "static"},
                      TexdbLookupCase{"other children ignored", "<set name=\"world\"/>", "", true, false,
                                      "granite", "", ""},
                      TexdbLookupCase{"dynamic scope", "", "<texture_set name=\"world/rocks_big\"/>", true,
                                      false, "boulder", "world/rocks_big[boulder]", "dynamic"},
                      TexdbLookupCase{"enforced unscoped name", "<texture_set name=\"ui\"/>", "", true, false,
                                      "granite", "", ""},
                      TexdbLookupCase{"autoload joins dynamic scope", "", "", false, false, "granite",
                                      "world/rocks[granite]", "dynamic"},
                      TexdbLookupCase{"autoload forbidden by the set", "", "", false, false, "boulder", "",
                                      ""},
                      TexdbLookupCase{"autoload forbidden but overridden", "", "", false, true, "boulder",
                                      "world/rocks_big[boulder]", "dynamic"},
                      TexdbLookupCase{"unknown name", "<texture_set/>", "", false, true, "nothing", "", ""}),
    test_support::NameFrom<&TexdbLookupCase::label>());

TEST_F(TextureDBTest, NamesAreCachedUntilTheDynamicScopeIsUnloaded)
{
    write_standard_tree();
    // As a prefix this covers world/rocks_big too, which is why the scope has two sets further
    // down.
    write("data/settings/static_texture_scope.xml", "<s><texture_set name=\"world/rocks\"/></s>");
    write("data/dyn.xml", "<s><texture_set name=\"ui\"/></s>");
    tvx::TextureDBSettings settings;
    settings.static_scope_file = "data/settings/static_texture_scope.xml";
    TextureDB& database = built(settings);
    database.load_scope("data/dyn.xml", false);

    tvx::Texture* granite = database.find_texture(idstring("Granite"), 0, false);
    ASSERT_NE(granite, nullptr);
    // The texture's group is the category from the definition file.
    EXPECT_EQ(granite->group, idstring("terrain"));
    // Loaded once: the same object, whatever the case and kind asked later.
    EXPECT_EQ(database.find_texture(idstring("granite"), 1, false), granite);
    EXPECT_EQ(database.static_textures.objects().size(), 2u); // the parser and the texture
    tvx::Texture* icon = database.find_texture(idstring("ICON"), 0, false);
    ASSERT_NE(icon, nullptr);
    EXPECT_EQ(database.find_texture(idstring("icon"), 0, false), icon);

    // Deletes the dynamic textures. The pointer in icon is dead from here on and is not used
    // again.
    database.unload_dynamic();
    EXPECT_FALSE(database.in_scope(*database.find_set(idstring("ui"))));
    EXPECT_TRUE(database.dynamic_textures.objects().empty());
    // This list is what makes a second lookup return the same object. Left filled, it would hand
    // out a deleted texture.
    EXPECT_TRUE(database.find_set(idstring("ui"))->loaded_textures.empty());
    // The static texture stays; the dynamic set is out of scope now.
    EXPECT_EQ(database.find_texture(idstring("granite"), 0, false), granite);
    EXPECT_EQ(database.find_texture(idstring("icon"), 0, false), nullptr);
    // Brings the set back into scope, so the texture has to be made anew instead of being taken
    // from the old list.
    database.load_scope("data/dyn.xml", false);
    tvx::Texture* again = database.find_texture(idstring("icon"), 0, false);
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(again->name, idstring("ui->[icon]"));
    EXPECT_EQ(database.dynamic_textures.objects().size(), 3u); // parser, atlas, sub-texture

    // Built again (now from the cache): only the static scope, nothing loaded.
    database.build("\\data\\textures\\");
    EXPECT_TRUE(database.built_from_cache);
    // A build starts by dropping what was loaded before, static textures included, so granite is a
    // dead pointer now.
    EXPECT_TRUE(database.static_textures.objects().empty());
    EXPECT_TRUE(database.dynamic_textures.objects().empty());
    EXPECT_EQ(database.scope.size(), 2u); // world/rocks and world/rocks_big
    // The dynamic scope was loaded by hand and is not restored by build().
    EXPECT_EQ(database.find_texture(idstring("icon"), 0, false), nullptr);
    tvx::Texture* fresh = database.find_texture(idstring("granite"), 0, false);
    ASSERT_NE(fresh, nullptr);
    // Checked by name and not against the old pointer, since new memory may well have the old
    // address.
    EXPECT_EQ(fresh->name, idstring("world/rocks[granite]"));
}

TEST_F(TextureDBTest, ASetScopedBothWaysFails)
{
    write_standard_tree();
    write("data/static.xml", "<s><texture_set name=\"world/rocks_big\"/></s>");
    // The first name is harmless and the second fails: world selects world/rocks, which is free,
    // and world/rocks_big, which is already static.
    write("data/dyn.xml", "<s><texture_set name=\"ui\"/><texture_set name=\"world\"/></s>");
    TextureDB& database = built();
    database.load_scope("data/static.xml", true);
    database.load_scope("data/static.xml", true); // again static: harmless
    try {
        database.load_scope("data/dyn.xml", false);
        ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& error) {
        EXPECT_EQ(std::string(error.what()),
                  "[TextureDB] Set world/rocks_big is both dynamically and statically scoped");
    }
    // Sets selected before the failure stay scoped.
    EXPECT_TRUE(database.in_scope(*database.find_set(idstring("ui"))));
    // The load is not undone when it fails, so ui keeps the dynamic state it was given before the
    // conflict.
    EXPECT_FALSE(database.find_set(idstring("ui"))->is_static);
    // An unreadable scope file selects nothing.
    database.load_scope("data/none.xml", false);
}

TEST_F(TextureDBTest, TwoScopedSetsWithOneNameAnswerInSetNameOrder)
{
    // "b" is interned before "a": the answer follows the idstring order,
    // not the order of the sets' addresses or file names.
    idstring("texdb order b");
    // The temporaries serve only to enter the strings in the table of names. No other test here
    // uses them, so these two statements decide their order, ahead of the definition files.
    idstring("texdb order a");
    write("data/textures/texdb order a/tdb_texture_set.xml",
          "<texture_set name=\"texdb order a\"><t name=\"shared\"/></texture_set>");
    write("data/textures/texdb order b/tdb_texture_set.xml",
          "<texture_set name=\"texdb order b\"><t name=\"shared\"/></texture_set>");
    // The common beginning of both names, so a single element selects the two sets.
    write("data/all.xml", "<s><texture_set name=\"texdb order\"/></s>");
    TextureDB& database = built();
    database.load_scope("data/all.xml", true);
    tvx::Texture* found = database.find_texture(idstring("shared"), 0, false);
    ASSERT_NE(found, nullptr);
    // An order by letters would have given the texture of set a.
    EXPECT_EQ(found->name, idstring("texdb order b[shared]"));
}

TEST_F(TextureDBTest, AtlasEntriesAreSubRectanglesOfOneSharedAtlas)
{
    write_standard_tree();
    write("data/all.xml", "<s><texture_set name=\"ui\"/></s>");
    TextureDB& database = built();
    database.load_scope("data/all.xml", true);

    // Lookup returns the base type. The cast gives null, and the assertion below fails, if the
    // entry was loaded as a plain texture.
    auto* button = dynamic_cast<tvx::AtlasSubTexture*>(database.find_texture(idstring("button"), 0, false));
    auto* icon = dynamic_cast<tvx::AtlasSubTexture*>(database.find_texture(idstring("icon"), 0, false));
    ASSERT_NE(button, nullptr);
    ASSERT_NE(icon, nullptr);
    EXPECT_EQ(button->name, idstring("ui->[button]"));
    EXPECT_EQ(button->group, idstring("gui"));
    struct Expect
    {
        tvx::AtlasSubTexture* texture;
        float offset[2];
        float scale[2];
        bool tiled_u, tiled_v;
        std::uint32_t rotation;
    };
    // The values repeat the definition file. The two entries differ in both tiling flags and in
    // rotation, so mixed-up fields would show.
    for (const Expect& e : {Expect{button, {0.25f, 0.5f}, {0.125f, 0.0625f}, true, false, 1},
                            Expect{icon, {0.0f, 0.0f}, {0.5f, 0.5f}, false, true, 0}}) {
        // Names the entry in the failure output, as both rounds share the same checks.
        SCOPED_TRACE(e.texture->name.str());
        EXPECT_EQ(e.texture->offset[0], e.offset[0]);
        EXPECT_EQ(e.texture->offset[1], e.offset[1]);
        EXPECT_EQ(e.texture->scale[0], e.scale[0]);
        EXPECT_EQ(e.texture->scale[1], e.scale[1]);
        EXPECT_EQ(e.texture->tiled_u, e.tiled_u);
        EXPECT_EQ(e.texture->tiled_v, e.tiled_v);
        EXPECT_EQ(e.texture->rotation, e.rotation);
    }
    ASSERT_NE(button->parent, nullptr);
    // Both entries point to one object, so the image is loaded once however many entries are used.
    EXPECT_EQ(button->parent, icon->parent);
    EXPECT_EQ(button->parent->name, idstring("ui"));
    EXPECT_EQ(button->parent->group, idstring("gui"));
    auto* atlas = dynamic_cast<tvx::SimpleTexture*>(button->parent);
    ASSERT_NE(atlas, nullptr);
    // The producer is the parser that will supply the pixels, and it knows the file.
    auto* parser = dynamic_cast<tvx::GeneralImageParser*>(atlas->producer);
    ASSERT_NE(parser, nullptr);
    // The folder of the definition file plus "atlas", without an extension.
    EXPECT_EQ(parser->image_name, "/data/textures/ui/atlas");

    // Once loaded, the kind of a later request is not looked at.
    EXPECT_EQ(database.find_texture(idstring("Button"), 1, false), button);
}

TEST_F(TextureDBTest, AnAtlasEntryAskedForAsAnotherKindFails)
{
    write_standard_tree();
    write("data/all.xml", "<s><texture_set name=\"ui\"/></s>");
    TextureDB& database = built();
    database.load_scope("data/all.xml", true);
    try {
        // The entry has not been loaded before in this test. That matters, because a loaded one is
        // returned without a look at the kind. The message shows the key in lower case, not the
        // name as asked.
        database.find_texture(idstring("Icon"), 1, false);
        ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& error) {
        EXPECT_EQ(std::string(error.what()),
                  "Attempt to access atlas texture as other type than NORMAL: icon");
    }
}

TEST_F(TextureDBTest, LoadersAskTheInstalledDatabaseFirst)
{
    write_standard_tree();
    write("data/all.xml", "<s><texture_set name=\"world\"/></s>");
    TextureDB& database = built();
    database.load_scope("data/all.xml", true);
    tvx::set_texture_database(&database);
    tvx::TextureLoader loader;
    // With this set, a name the database does not have gives a texture whose name tells of the
    // miss, instead of a search in folders.
    loader.report_missing = true;
    tvx::Texture* moss = loader.load_texture(idstring("Moss"), false, 0, true);
    ASSERT_NE(moss, nullptr);
    EXPECT_EQ(moss->name, idstring("world/rocks[moss]"));
    EXPECT_TRUE(loader.objects().empty()); // the database owns it
    // The caller still gets a texture and not null, so a material with a wrong name stays usable.
    tvx::Texture* missing = loader.load_texture(idstring("nothing"), false, 0, true);
    ASSERT_NE(missing, nullptr);
    EXPECT_EQ(missing->name, idstring("NOT_FOUND_IN_TEXTURE_DB_nothing"));
    db.reset(); // uninstalls itself
    EXPECT_EQ(tvx::texture_database(), nullptr);
}

TEST_F(TextureDBTest, GlobalMaterialsTakeTheDatabasesTexturesAndReportMissingNames)
{
    write_standard_tree();
    write("data/all.xml", "<s><texture_set name=\"world\"/></s>");
    // This folder has no definition file, so bark belongs to no set and can only be found by
    // searching folders.
    write("data/textures/loose/bark.tga", texdb_test_targa(2, 2));
    TextureDB& database = built();
    database.load_scope("data/all.xml", true);
    // Stays installed until TearDown destroys the database, which takes itself out.
    tvx::set_texture_database(&database);
    tvx::XMLDocument file;
    ASSERT_TRUE(file.parse_memory("<materials>\n"
                                  "  <material name=\"wall\"><diffuse_texture file=\"Granite\"/></material>\n"
                                  "  <material name=\"tree\"><diffuse_texture file=\"bark\"/></material>\n"
                                  "</materials>\n"));
    // The manager is given a pointer to this list, so it must outlive every manager made in the
    // loop.
    const std::vector<std::string> folders{"data\\textures\\loose\\"};
    struct Case
    {
        bool report_missing;
        const char* tree_texture;
        const char* tree_image;
    };
    // Scene managers report names missing from the database; the
    // process-wide manager looks for them in its folders.
    for (const Case& c : {Case{true, "NOT_FOUND_IN_TEXTURE_DB_bark", "NOT_FOUND_IN_TEXTURE_DB_bark"},
                          Case{false, "bark", "data\\textures\\loose\\bark"}}) {
        SCOPED_TRACE(c.tree_texture);
        tvx::GlobalMaterialManager manager(0, c.report_missing);
        // Set before the file is parsed, since textures are looked up during parsing.
        manager.texture_loader.folders = &folders;
        ASSERT_TRUE(manager.parse_file(file.root()));
        tvx::Texture* granite =
            manager.find_material(idstring("wall"))->textures[tvx::Material::diffuse_texture];
        // The same object, not a copy: the material shares the texture that the database owns.
        EXPECT_EQ(granite, database.find_texture(idstring("granite"), 0, false));
        auto* bark = dynamic_cast<tvx::SimpleTexture*>(
            manager.find_material(idstring("tree"))->textures[tvx::Material::diffuse_texture]);
        ASSERT_NE(bark, nullptr);
        EXPECT_EQ(bark->name, idstring(c.tree_texture));
        // For a reported name the parser's image name is the telling name itself. Otherwise it is
        // the folder joined with the asked name.
        EXPECT_EQ(dynamic_cast<tvx::GeneralImageParser*>(bark->producer)->image_name, c.tree_image);
        // The manager owns only what it made: the parser and texture of the
        // name the database did not answer.
        EXPECT_EQ(manager.texture_loader.objects().size(), 2u);
        // Drops the materials and the manager's own textures. What the database owns must survive
        // this, as the check after the loop shows.
        manager.clear();
    }
    EXPECT_NE(database.find_texture(idstring("granite"), 0, false), nullptr);
}

// Unloading the dynamic scope deletes its textures: every material that
// holds one (loaded with a material file, copied, or set by code) lets go
// of it first, while textures of the static scope stay where they are.
TEST_F(TextureDBTest, MaterialsLetGoOfTexturesOfAnUnloadedDynamicScope)
{
    write_standard_tree();
    // Puts granite in the static scope, where unloading must leave it, while ui below is loaded as
    // the dynamic one.
    write("data/settings/static_texture_scope.xml", "<s><texture_set name=\"world/rocks\"/></s>");
    write("data/dyn.xml", "<s><texture_set name=\"ui\"/></s>");
    tvx::TextureDBSettings settings;
    settings.static_scope_file = "data/settings/static_texture_scope.xml";
    TextureDB& database = built(settings);
    database.load_scope("data/dyn.xml", false);
    tvx::set_texture_database(&database);
    tvx::XMLDocument file;
    ASSERT_TRUE(file.parse_memory("<materials>\n"
                                  "  <material name=\"wall\"><diffuse_texture file=\"Granite\"/></material>\n"
                                  "  <material name=\"panel\"><diffuse_texture file=\"icon\"/>"
                                  "<self_illumination_texture file=\"button\"/></material>\n"
                                  "</materials>\n"));
    tvx::GlobalMaterialManager manager(0, true);
    ASSERT_TRUE(manager.parse_file(file.root()));
    tvx::Material* wall = manager.find_material(idstring("wall"));
    tvx::Material* panel = manager.find_material(idstring("panel"));
    ASSERT_NE(wall, nullptr);
    ASSERT_NE(panel, nullptr);
    tvx::Texture* granite = database.find_texture(idstring("granite"), 0, false);
    tvx::Texture* icon = database.find_texture(idstring("icon"), 0, false);
    ASSERT_NE(icon, nullptr);
    ASSERT_EQ(panel->textures[tvx::Material::diffuse_texture], icon);
    ASSERT_NE(panel->textures[tvx::Material::self_illumination_texture], nullptr);
    // A copy holds the same texture pointers without having been through the loader, so it must be
    // known to the unloading as well.
    const tvx::Material copied(*panel);
    // Gets its textures by plain assignment, one from each scope, to show that single slots are
    // cleared and not the whole material.
    tvx::Material by_code;
    by_code.textures[tvx::Material::reflection_texture] = icon;
    by_code.textures[tvx::Material::diffuse_texture] = granite;

    // After this icon is a dead pointer. The checks below compare slots with null and never read
    // through it.
    database.unload_dynamic();
    ASSERT_TRUE(database.dynamic_textures.objects().empty());
    EXPECT_EQ(wall->textures[tvx::Material::diffuse_texture], granite);
    EXPECT_EQ(by_code.textures[tvx::Material::diffuse_texture], granite);
    EXPECT_EQ(by_code.textures[tvx::Material::reflection_texture], nullptr);
    // The cast gives both elements the same type. A braced list of Material* and const Material*
    // could not be deduced.
    for (const tvx::Material* material : {static_cast<const tvx::Material*>(panel), &copied}) {
        EXPECT_EQ(material->textures[tvx::Material::diffuse_texture], nullptr);
        EXPECT_EQ(material->textures[tvx::Material::self_illumination_texture], nullptr);
    }
    // What a frame reads of the materials' textures (the address sanitizer
    // tree reports a deleted one).
    std::size_t held = 0;
    for (const tvx::Material* material : std::initializer_list<const tvx::Material*>{wall, panel, &copied, &by_code}) {
        (void)material->select_render_template();
        // Reading the name follows the pointer, so a slot that still held a deleted texture would
        // be caught here and not only by the comparison above.
        for (const tvx::Texture* texture : material->textures)
            if (texture != nullptr)
                held += texture->name.str().size() > 0 ? 1 : 0;
    }
    // Granite is counted twice. The panel and its copy have no texture left.
    EXPECT_EQ(held, 2u); // granite, in the wall and in the material set by code
    // The materials let go of granite while the database that owns it is still there.
    manager.clear();
    tvx::set_texture_database(nullptr);
}

// ------------------------------------------------------------ cache

TEST_F(TextureDBTest, ACacheWrittenThenReadGivesTheSameDatabase)
{
    write_standard_tree();
    TextureDB& scanned = built();
    ASSERT_FALSE(scanned.built_from_cache);
    ASSERT_TRUE(tree.exists(cache_file()));
    // Taken as text now, because the next built() destroys this database.
    const std::string after_scan = texdb_test_dump(scanned);
    // The writer filled the image information from the files.
    const auto& granite = dynamic_cast<TextureDB::TextureSet&>(*scanned.find_set(idstring("world/rocks")))
                              .entries.at(idstring("granite"));
    // The definition file holds no sizes. They come from the image header, read while the cache is
    // written.
    EXPECT_EQ(granite.width, 4u);
    EXPECT_EQ(granite.height, 2u);
    EXPECT_NE(granite.format, 27u);
    const auto& ui = dynamic_cast<TextureDB::AtlasSet&>(*scanned.find_set(idstring("ui")));
    EXPECT_EQ(ui.atlas_width, 16u);
    EXPECT_EQ(ui.atlas_height, 8u);

    // Same folder and settings as before. The only difference is the cache left by the first
    // start. The references taken from the first database end here.
    TextureDB& read = built();
    EXPECT_TRUE(read.built_from_cache);
    EXPECT_EQ(read.refused_cache_reason, "");
    EXPECT_EQ(texdb_test_dump(read), after_scan);
    // Written again from the read database: the same bytes.
    EXPECT_EQ(read.cache_bytes(), read_cache_file());

    // An empty category is a single zero byte and reads back as none.
    const std::vector<std::uint8_t> bytes = read_cache_file();
    const std::string text(bytes.begin(), bytes.end());
    // The length is given because the text begins with a zero byte. Taken as a C string it would
    // be empty and be found anywhere.
    EXPECT_NE(text.find(std::string("\0moss\0", 6)), std::string::npos);
}

TEST_F(TextureDBTest, ACacheCutAtAnyByteIsRefusedAndRebuilt)
{
    write_standard_tree();
    built();
    const std::vector<std::uint8_t> whole = read_cache_file();
    const std::string expected = texdb_test_dump(*db);
    // The header takes 12 bytes. Without more than that the loop would never reach a cut inside
    // the records.
    ASSERT_GT(whole.size(), 12u);
    tvx::TextureDBSettings settings = no_static_scope();
    settings.compile_texture_db = false; // keep the cut file as it is
    // Stops one byte short of the whole length, which is the uncut file and is tested after the
    // loop.
    for (std::size_t length = 0; length < whole.size(); ++length) {
        SCOPED_TRACE("cache cut to " + std::to_string(length) + " bytes");
        write_cache_file(whole, length);
        TextureDB& database = built(settings);
        // A cut inside the header counts as no usable cache and gives no reason: with 11 bytes the
        // reason is empty. With 12 bytes the header is complete, the read begins and fails, and
        // the reason is kept.
        EXPECT_FALSE(database.built_from_cache);
        // Past the header the cut shows only while reading.
        EXPECT_EQ(database.refused_cache_reason.empty(), length < 12u) << database.refused_cache_reason;
        // Rebuilt from the files: every set, with the information parsing
        // gives (no image sizes without a written cache).
        EXPECT_EQ(database.sets.size(), 3u);
        // Direct reading has to fail as well, even within the header. The vector goes on behind
        // the given length, so the reader must go by that length and not by what lies in memory.
        EXPECT_THROW(database.read_cache_bytes(whole.data(), length, "cut"), std::exception);
    }
    // The same bytes in full read.
    write_cache_file(whole, whole.size());
    // Shows that the refusals came from the cuts and not from the settings or from the way the
    // file was written.
    EXPECT_TRUE(built(settings).built_from_cache);
    EXPECT_EQ(texdb_test_dump(*db), expected);
}

TEST_F(TextureDBTest, ACacheWithAFlippedByteNeverHalfReads)
{
    write_standard_tree();
    built();
    const std::vector<std::uint8_t> whole = read_cache_file();
    make();
    // The state after a plain scan, with no image sizes, since none were read or written. Each
    // refused read must leave exactly this.
    const std::string scanned_without_cache = [&] {
        db->scan_set_files("/data/textures", 0);
        return texdb_test_dump(*db);
    }();
    for (std::size_t at = 0; at < whole.size(); ++at) {
        std::vector<std::uint8_t> damaged = whole;
        // Turns over all eight bits, so the byte is different from before whatever it was.
        damaged[at] ^= 0xFF;
        TextureDB& database = make();
        // The database has its sets before the read, so a failed read has something to spoil.
        database.scan_set_files("/data/textures", 0);
        try {
            // A read that succeeds is accepted: a changed byte in a width or a name can still make
            // a well-formed cache. What is ruled out is a failure that leaves some sets replaced.
            database.read_cache_bytes(damaged.data(), damaged.size(), "damaged");
        } catch (const std::exception&) {
            // Refused: the database is as before the read.
            EXPECT_EQ(texdb_test_dump(database), scanned_without_cache) << "byte " << at;
        }
    }
    // The set kind damaged: the message names the corruption.
    std::vector<std::uint8_t> kind = whole;
    const std::string text(whole.begin(), whole.end());
    // Finds the name of the atlas set between two zero bytes, so that "ui" inside a longer name
    // does not match. The length is given because of the zeros.
    const std::size_t ui = text.find(std::string("\0ui\0", 4));
    ASSERT_NE(ui, std::string::npos);
    // Counted from the leading zero: 1 and 2 are the letters, 3 the terminator, 4 the autoload
    // byte and 5 the first byte of the kind.
    kind[ui + 5] = 7; // after the name's terminator and the autoload byte
    write_cache_file(kind, kind.size());
    tvx::TextureDBSettings settings = no_static_scope();
    settings.compile_texture_db = false;
    TextureDB& database = built(settings);
    EXPECT_FALSE(database.built_from_cache);
    EXPECT_EQ(database.refused_cache_reason, "TextureDB::TextureSetInterface::unserialize() - unknown serial "
                                             "id encountered, texture db is corrupt");
    // The refused cache does no harm to the start: the three sets come from the definition files
    // instead.
    EXPECT_EQ(database.sets.size(), 3u);
}

TEST_F(TextureDBTest, ACountLargerThanTheCacheIsRefusedBeforeAnythingIsMade)
{
    // A header by hand: four bytes of magic, the version 30000 (0x30 + 0x75 * 256) and then the
    // number of sets, lowest byte first. Here that number is 4294967295 with no byte behind it.
    std::vector<std::uint8_t> bytes = {0x00, 0xEF, 0xCD, 0xAB, 0x30, 0x75, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF};
    TextureDB& database = make();
    EXPECT_THROW(database.read_cache_bytes(bytes.data(), bytes.size(), "huge"), std::range_error);
    // One set record whose texture count claims four billion entries.
    const char record[] = "s\0\1\0\0\0\0\xFF\xFF\xFF\xFF";
    // Now the header asks for one set, so the reader gets past it and meets the false count inside
    // the record.
    bytes[8] = 1;
    bytes[9] = bytes[10] = bytes[11] = 0;
    // The record is a name, the autoload byte, four bytes of kind and the count, 11 bytes in all.
    // Its size is taken with sizeof, less the literal's own terminator, since strlen would stop
    // after the "s".
    bytes.insert(bytes.end(), record, record + sizeof record - 1);
    EXPECT_THROW(database.read_cache_bytes(bytes.data(), bytes.size(), "huge"), std::range_error);
    // Neither failed read left a set behind.
    EXPECT_TRUE(database.sets.empty());
}

// A file system over the test folder whose cache claims a terabyte while
// holding its first 12 bytes, as a store larger than memory would.
class HugeCacheFileSystem : public tvx::VFSReferenceFileSystem
{
  public:
    // Passes everything on to the disk's file system, with an empty prefix.
    explicit HugeCacheFileSystem(tvx::FileSystem* disk) : VFSReferenceFileSystem(disk, "") {}
    tvx::Archive open(const std::string& path, const std::string& mode) override
    {
        // Looks for the file's name inside the path, so the kind of slashes and the folder in
        // front do not matter.
        if (path.find("huge.bin") == std::string::npos)
            return VFSReferenceFileSystem::open(path, mode);
        // Static, so the bytes outlive this call and the archive can read them later. The header
        // is a valid one with zero sets.
        static const std::uint8_t held[12] = {0x00, 0xEF, 0xCD, 0xAB, 0x30, 0x75, 0, 0, 0, 0, 0, 0};
        // The size given is 2 to the power of 40. The cast comes before the shift, because a plain
        // int is too narrow for it.
        return tvx::Archive(path, new tvx::ConstMemoryDataStore(held, sizeof held), 0, std::int64_t(1) << 40,
                            false);
    }
};

// The cache is read as its bytes arrive: one that holds less than its size
// says fails with the archive's read error, and a whole one reads.
TEST_F(TextureDBTest, ACacheHoldingLessThanItsSizeIsAReadPastItsEnd)
{
    // The file exists on the disk but is empty. Its contents come from the file system mounted
    // below.
    write("data/textures/huge.bin", "");
    // The length is needed because the header begins with a zero byte and contains more of them.
    write("data/textures/empty.bin",
          std::string("\x00\xEF\xCD\xAB\x30\x75\x00\x00\x00\x00\x00\x00", 12));
    vfs->mount("", new HugeCacheFileSystem(disk), true);
    // Only made, not built, so no scan fills the sets and the two reads below are the only source.
    TextureDB& database = make();
    try {
        // Nothing may be reserved by the claimed size up front. The reader takes the 12 bytes
        // there are and then fails in the archive, not by running out of memory.
        database.read_cache("data/textures/huge.bin");
        ADD_FAILURE() << "no fault raised";
    } catch (const std::range_error& e) {
        EXPECT_EQ(std::string(e.what()),
                  "Archive::checked_read() Attempt to read past end of archive 'data\\textures\\huge.bin'");
    }
    EXPECT_TRUE(database.sets.empty());
    // The same 12 bytes in a file of that size: a cache of no sets.
    EXPECT_NO_THROW(database.read_cache("data/textures/empty.bin"));
    EXPECT_TRUE(database.sets.empty());
}

struct TexdbStaleCase
{
    const char* label;
    // Called between the two starts. It may change files in the tree or the bytes in cache, which
    // are written back afterwards. As a plain function pointer it takes only lambdas without
    // captures.
    void (*change)(TextureDBTest& test, std::vector<std::uint8_t>& cache);
    // Whether the second start has to scan again instead of reading the cache.
    bool stale;
    // The cache file's time from now, in minutes (the definition files are
    // two hours old).
    int cache_minutes = 0;
};

class TextureDBStaleness : public TextureDBTest, public ::testing::WithParamInterface<TexdbStaleCase>
{
};

TEST_P(TextureDBStaleness, FreshCachesAreReadAndStaleOnesRebuilt)
{
    write_standard_tree();
    // The first start, which writes the cache that the row then changes.
    built();
    std::vector<std::uint8_t> cache = read_cache_file();
    GetParam().change(*this, cache);
    // Written back in every row, so the cache's time is now even if its bytes are unchanged.
    write_cache_file(cache, cache.size());
    // Must come after the write, which would set the time again. Zero leaves the time of that
    // write.
    if (GetParam().cache_minutes != 0)
        set_time(cache_file(), GetParam().cache_minutes);
    TextureDB& database = built();
    EXPECT_EQ(database.built_from_cache, !GetParam().stale);
    EXPECT_EQ(database.sets.count(idstring("world/rocks")), 1u);
    // A stale cache was written afresh: the next start reads it.
    if (GetParam().stale) {
        // The cache written by the rebuild is newer than the definition files and has the right
        // count, so it is read.
        EXPECT_TRUE(built().built_from_cache);
    }
}

// A cache is held to its magic, its version, the number of definition files and the newest time
// among them. Images do not count: the last row dates one two hours ahead and the cache is still
// read, so a changed image alone does not bring new sizes into it.
INSTANTIATE_TEST_SUITE_P(
    Table, TextureDBStaleness,
    ::testing::Values(
        TexdbStaleCase{"unchanged", [](TextureDBTest&, std::vector<std::uint8_t>&) {}, false},
        TexdbStaleCase{"version 29999",
                       [](TextureDBTest&, std::vector<std::uint8_t>& cache) {
                           // The version is stored low byte first. 29999 is 0x752F, so against
                           // 30000, which is 0x7530, only this byte differs.
                           cache[4] = 29999 & 0xFF;
                           cache[5] = 29999 >> 8;
                       },
                       true},
        TexdbStaleCase{"foreign magic",
                       [](TextureDBTest&, std::vector<std::uint8_t>& cache) { cache[0] ^= 1; }, true},
        TexdbStaleCase{"added set folder",
                       [](TextureDBTest& t, std::vector<std::uint8_t>&) {
                           t.write("data/textures/added/tdb_texture_set.xml",
                                   "<texture_set name=\"added\"><t name=\"new\"/></texture_set>");
                           // Dated before the cache, so that its time gives nothing away and only
                           // the number of definition files, now four, can show the change.
                           t.set_time("data/textures/added/tdb_texture_set.xml", -120);
                       },
                       true},
        TexdbStaleCase{"definition file touched after the cache",
                       [](TextureDBTest& t, std::vector<std::uint8_t>&) {
                           // One hour old against a cache of 90 minutes, so the definition file is
                           // the newer one.
                           t.set_time("data/textures/ui/tdb_atlas_set.xml", -60);
                       },
                       true, -90},
        TexdbStaleCase{"definition file touched before the cache",
                       [](TextureDBTest& t, std::vector<std::uint8_t>&) {
                           // Changed since the first build, but ten minutes older than the cache,
                           // so the cache stands.
                           t.set_time("data/textures/ui/tdb_atlas_set.xml", -100);
                       },
                       false, -90},
        TexdbStaleCase{"image file touched",
                       [](TextureDBTest& t,
                          std::vector<std::uint8_t>&) { t.set_time("data/textures/ui/atlas.tga", 120); },
                       false}),
    test_support::NameFrom<&TexdbStaleCase::label>());

TEST_F(TextureDBTest, BothDefinitionFilesInOneFolderKeepTheCacheStale)
{
    write_standard_tree();
    // The set has a name of its own, as a second "ui" would stop the build with a collision.
    write("data/textures/ui/tdb_texture_set.xml",
          "<texture_set name=\"ui/loose\"><t name=\"atlas\"/></texture_set>");
    // Dated back like the others, so that the cache cannot be stale because of a file's time.
    set_time("data/textures/ui/tdb_texture_set.xml", -120);
    for (int start = 0; start < 3; ++start) {
        TextureDB& database = built();
        EXPECT_FALSE(database.built_from_cache);
        EXPECT_EQ(database.sets.size(), 4u);
        // The scan makes a set from both files in the folder, which gives four, but the folder
        // counts once here, which gives three. The two numbers never agree, so every start scans
        // and writes again.
        EXPECT_EQ(database.newest_set_file_time("/data/textures").first, 3u);
    }
}

TEST_F(TextureDBTest, ImagesThatCannotBeReadWhileTheCacheIsWrittenGoTheImageParsersWay)
{
    // A missing image is the general parser's checker image: its
    // information is written, as for any other image.
    write_standard_tree();
    // The definition file still lists moss, so the set keeps the entry without an image behind it.
    std::filesystem::remove(root / "data/textures/world/rocks/moss.tga");
    TextureDB& scanned = built();
    const auto& rocks = dynamic_cast<TextureDB::TextureSet&>(*scanned.find_set(idstring("world/rocks")));
    const auto& moss = rocks.entries.at(idstring("moss"));
    // These values belong to the checker image and not to the removed file.
    EXPECT_EQ(moss.format, 10u);
    EXPECT_EQ(moss.width, 8u);
    EXPECT_EQ(moss.height, 8u);
    // One missing image does not keep the others from being read.
    EXPECT_EQ(rocks.entries.at(idstring("granite")).width, 4u);
    ASSERT_TRUE(tree.exists(cache_file()));

    // A damaged image stops the build with the parser's error, which names
    // the file; the cache already on the disk is left as it was.
    const std::vector<std::uint8_t> before = read_cache_file();
    // Three bytes, far less than the 18 of a TGA header. A damaged file is treated differently
    // from a missing one.
    write("data/textures/world/rocks/moss.tga", "TGA");
    // Dated ahead of the cache to make it stale. With a fresh cache the build would not open the
    // images and would never meet the damage.
    set_time("data/textures/world/rocks/tdb_texture_set.xml", 10);
    try {
        built();
        FAIL() << "a damaged image was taken";
    } catch (const std::exception& error) {
        EXPECT_NE(std::string(error.what()).find("moss"), std::string::npos) << error.what();
    }
    // The failure comes before the old file is touched, so a broken image does not cost the user a
    // cache that was good.
    EXPECT_EQ(read_cache_file(), before);
}

TEST_F(TextureDBTest, WithoutTheCompileFlagNoCacheIsWritten)
{
    write_standard_tree();
    tvx::TextureDBSettings settings = no_static_scope();
    // Turns off writing only. The cut-cache test uses the same setting and still reads a whole
    // cache.
    settings.compile_texture_db = false;
    built(settings);
    EXPECT_FALSE(tree.exists(cache_file()));
    // With no file left by the first start, the second has to scan again.
    EXPECT_FALSE(built(settings).built_from_cache);
}

} // namespace
