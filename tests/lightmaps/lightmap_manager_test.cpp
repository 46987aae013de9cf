#include "lightmaps/lightmap_manager.h"
#include "lightmaps/radiosity_generator.h"

#include "lightmaps/support/lightmap_test_triangle.h"
#include "render/general_image_parser.h"
#include "render/model.h"
#include "render/model_builder.h"
#include "render/texture_loader.h"
#include "render_setup/image_manager.h"
#include "scene/targa_image.h"
#include "scene/texture.h"
#include "script/script_value.h"
#include "support/problem_capture.h"
#include "support/temp_folder_vfs_test.h"
#include "utility/archive.h"
#include "utility/error_with_c_stack.h"
#include "utility/virtual_file_system.h"

#include <memory>

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>

using tvx::lightmaps::LightmapGenerator;
using tvx::lightmaps::LightmapManager;
using tvx::lightmaps::LightmapPosition;
using tvx::script::idstring;
using tvx::script::ScriptValue;

namespace {

// Answers a texture of the requested size for every model, and reads back
// a pattern with every other texel of its first row empty.
class ManagerTestGenerator : public LightmapGenerator
{
  public:
    void hard_reset() override { ++hard_resets; }
    tvx::Texture* add_model(const ModelRequest& request) override
    {
        if (request.coordinate_set == -1)
            return nullptr;
        textures.push_back(std::make_unique<tvx::SimpleTexture>());
        textures.back()->info = {11, std::uint32_t(request.width), std::uint32_t(request.height)};
        return textures.back().get();
    }
    void add_underlay_model(tvx::Model*, float emission, idstring) override { underlays.push_back(emission); }
    bool read_texture_to_image(tvx::Texture* texture, tvx::ImageInfo& info,
                               std::vector<std::uint8_t>& pixels) override
    {
        if (!readable)
            return false;
        info = static_cast<tvx::SimpleTexture*>(texture)->info;
        pixels.assign(std::size_t(info.width) * info.height * 4, 0);
        for (std::size_t i = 0; i < pixels.size(); ++i)
            pixels[i] = (i / 4) % 2 == 0 && i / 4 < info.width ? 0 : std::uint8_t(0x40 + i % 4);
        return true;
    }

    int hard_resets = 0;
    bool readable = true;
    std::vector<float> underlays;
    std::vector<std::unique_ptr<tvx::SimpleTexture>> textures;
};

ScriptValue manager_model_value(tvx::Model* model)
{
    return ScriptValue(static_cast<tvx::script::LibraryHelper*>(model));
}

std::string manager_file_text(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void manager_write_file(const std::filesystem::path& path, const std::string& bytes)
{
    std::ofstream out(path, std::ios::binary);
    out << bytes;
}

} // namespace

// The positions file holds one tab-indented line per lightmap, coordinates
// with six significant digits and three-digit exponents, and ends with a
// carriage return and line feed; the reader gives back what was written.
TEST(LightmapPositions, WrittenTextIsExactAndReadsBack)
{
    const std::vector<LightmapPosition> positions = {
        {"12_rock01", {10.0f, -2.5f, 120.25f}},
        {"3_wall", {1e6f, 1e-5f, 0.1234567f}},
    };
    const std::string text = tvx::lightmaps::lightmap_positions_text(positions);
    EXPECT_EQ(text, "<lightmaps>\n"
                    "\t<lightmap name=\"12_rock01\" position=\"10 -2.5 120.25\"/>\n"
                    "\t<lightmap name=\"3_wall\" position=\"1e+006 1e-005 0.123457\"/>\n"
                    "</lightmaps>\n\r\n");
    const auto read = tvx::lightmaps::read_lightmap_positions(text, "lightmap_positions.xml");
    ASSERT_EQ(read.size(), 2u);
    EXPECT_EQ(read[0].name, "12_rock01");
    EXPECT_EQ(read[0].position.z, 120.25f);
    EXPECT_EQ(read[1].position.x, 1e6f);
    EXPECT_EQ(tvx::lightmaps::lightmap_positions_text({}), "<lightmaps>\n</lightmaps>\n\r\n");
}

// Anything the writer would not have written is refused with the file and
// line named.
TEST(LightmapPositions, DamagedFilesAreRefusedNamingFileAndLine)
{
    const std::string good = "\t<lightmap name=\"1_a\" position=\"1 2 3\"/>\n";
    struct Case
    {
        std::string text, message;
    };
    const Case cases[] = {
        {"", "pos.xml: line 1: empty"},
        {"<lightmaps>\n" + good, "pos.xml: line 3: cut short"},
        {"<lightmaps>\n\t<lightmap name=\"1_a\" posi", "pos.xml: line 2: expected <lightmap"},
        {"<lights>\n", "pos.xml: line 1: expected <lightmaps>"},
        {"<lightmaps>\n\t<lightmap name=\"1_a\" position=\"1 2\"/>\n</lightmaps>\n",
         "line 2: position \"1 2\""},
        {"<lightmaps>\n\t<lightmap name=\"1_a\" position=\"1 2 3 4\"/>\n</lightmaps>\n", "line 2: position"},
        {"<lightmaps>\n\t<lightmap name=\"1_a\" position=\"1 nan 3\"/>\n</lightmaps>\n", "line 2: position"},
        {"<lightmaps>\n\t<lightmap name=\"1_a\" position=\"1 2x 3\"/>\n</lightmaps>\n", "line 2: position"},
        {"<lightmaps>\n\t<lightmap name=\"\" position=\"1 2 3\"/>\n</lightmaps>\n",
         "line 2: a lightmap without"},
        {"<lightmaps>\n</lightmaps>\nmore\n", "line 3: text after </lightmaps>"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        try {
            tvx::lightmaps::read_lightmap_positions(c.text, "pos.xml");
            ADD_FAILURE() << "accepted";
        } catch (const tvx::ErrorWithCStack& error) {
            EXPECT_NE(std::string(error.what()).find(c.message), std::string::npos) << error.what();
        }
    }
}

// A coordinate reads whatever number of digits it is written with (a file
// edited by hand may carry more than the six the writer gives); a token
// that is no number stays refused, however long.
TEST(LightmapPositions, CoordinatesOfAnyLengthReadBack)
{
    const std::string long_one = "0." + std::string(100, '0') + "25e102";
    const std::string text = "<lightmaps>\n\t<lightmap name=\"1_a\" position=\"" + long_one + " -" +
                             std::string(70, '0') + "3 12." + std::string(80, '0') +
                             "\"/>\n</lightmaps>\n\r\n";
    const auto read = tvx::lightmaps::read_lightmap_positions(text, "pos.xml");
    ASSERT_EQ(read.size(), 1u);
    EXPECT_EQ(read[0].name, "1_a");
    EXPECT_EQ(read[0].position.x, 25.0f);
    EXPECT_EQ(read[0].position.y, -3.0f);
    EXPECT_EQ(read[0].position.z, 12.0f);
    const std::string bad = "<lightmaps>\n\t<lightmap name=\"1_a\" position=\"1 2 " + std::string(70, '1') +
                            "x\"/>\n</lightmaps>\n";
    EXPECT_THROW(tvx::lightmaps::read_lightmap_positions(bad, "pos.xml"), tvx::ErrorWithCStack);
}

class LightmapManagerTest : public test_support::TempFolderVfsTest
{
  protected:
    void SetUp() override
    {
        TempFolderVfsTest::SetUp();
        if (IsSkipped())
            return;
        std::filesystem::create_directories(root / "maps");
        manager = std::make_unique<LightmapManager>(&generator, vfs.get());
        tvx::register_standard_image_parsers();
        rock = lightmap_test_triangle("rock");
        wall = lightmap_test_triangle("wall");
    }
    void add(tvx::Model* model, float number, float coordinate_set, float width, float height)
    {
        add_to(*manager, model, number, coordinate_set, width, height);
    }
    // The rock's and the wall's lightmap entries, as "maps" holds them.
    void add_rock_and_wall(LightmapManager& to)
    {
        add_to(to, rock.model, 3, 1, 4, 2);
        add_to(to, wall.model, 4, 1, 2, 2);
    }
    // The rock's and the wall's lightmaps allocated and saved in "maps".
    void save_rock_and_wall()
    {
        add_rock_and_wall(*manager);
        ASSERT_TRUE(manager->allocate_lightmaps(false));
        manager->save(idstring("maps"), 0);
    }
    static void add_to(LightmapManager& to, tvx::Model* model, float number, float coordinate_set,
                       float width, float height)
    {
        to.add_model({ScriptValue(number), manager_model_value(model), ScriptValue(coordinate_set),
                      ScriptValue(width), ScriptValue(height), ScriptValue(0.5f), ScriptValue(0.0f),
                      ScriptValue(false)});
    }

    ManagerTestGenerator generator;
    std::unique_ptr<LightmapManager> manager;
    tvx::BuiltModel rock, wall;
};

// Entries take the whole argument list; the model's atoms then read the
// entry's variables. Short lists and non-models add nothing.
TEST_F(LightmapManagerTest, AddModelTakesTheArgumentList)
{
    if (IsSkipped())
        return;
    manager->add_model({ScriptValue(1.0f), manager_model_value(rock.model)});
    manager->add_model({ScriptValue(1.0f), ScriptValue(2.0f), ScriptValue(0.0f), ScriptValue(8.0f),
                        ScriptValue(8.0f), ScriptValue(0.0f), ScriptValue(0.0f), ScriptValue(false)});
    EXPECT_TRUE(manager->entries().empty());
    manager->add_model({ScriptValue(12.7f), manager_model_value(rock.model), ScriptValue(1.0f),
                        ScriptValue(8.0f), ScriptValue(4.0f), ScriptValue(0.25f), ScriptValue(2.0f),
                        ScriptValue(true), ScriptValue(true), ScriptValue("a|b"), ScriptValue("c")});
    ASSERT_EQ(manager->entries().size(), 1u);
    const LightmapManager::Entry& entry = *manager->entries()[0];
    EXPECT_EQ(entry.lightmap_name(), "12_rock");
    EXPECT_EQ(entry.coordinate_set, 1);
    EXPECT_EQ(entry.reflectance, 0.25f);
    EXPECT_EQ(entry.emission, 2.0f);
    EXPECT_TRUE(entry.restricted);
    EXPECT_EQ(entry.exclusions, idstring("a|b"));
    EXPECT_EQ(entry.inclusions, idstring("c"));
    tvx::CustomSP* custom = rock.model->parameters[0]->custom();
    ASSERT_NE(custom, nullptr);
    EXPECT_EQ(custom->variable_kind(idstring("lightmap_texture")), tvx::CustomSP::kind_texture);
    manager->append_load(idstring("maps"));
    EXPECT_EQ(entry.texture, nullptr);
    manager->hard_reset();
    EXPECT_TRUE(manager->entries().empty());
    custom = rock.model->parameters[0]->custom();
    EXPECT_TRUE(custom == nullptr ||
                custom->variable_kind(idstring("lightmap_texture")) == tvx::CustomSP::kind_absent);
}

// Allocated lightmaps are saved as Targa images (empty texels filled by the
// smoothing passes) beside the positions file, and load back onto the
// entries; allocation stops at the first model the generator refuses.
TEST_F(LightmapManagerTest, SavedLightmapsLoadBack)
{
    if (IsSkipped())
        return;
    rock.model->local.set_translation({1.5f, 2, -3});
    rock.model->dirty = true;
    rock.model->update();
    add(rock.model, 3, 1, 4, 2);
    add(wall.model, 4, 1, 2, 2);
    EXPECT_TRUE(manager->allocate_lightmaps(false));
    EXPECT_EQ(generator.hard_resets, 1);
    ASSERT_NE(manager->entries()[0]->texture, nullptr);
    manager->save(idstring("maps"), 1);
    EXPECT_EQ(manager_file_text(root / "maps" / "lightmap_positions.xml"),
              "<lightmaps>\n\t<lightmap name=\"3_rock\" position=\"1.5 2 -3\"/>\n"
              "\t<lightmap name=\"4_wall\" position=\"0 0 0\"/>\n</lightmaps>\n\r\n");
    const std::string image = manager_file_text(root / "maps" / "3_rock.tga");
    ASSERT_EQ(image.size(), 18u + 4 * 2 * 4);
    // Texel 0 of row 0 was empty: it takes the mean of its right and lower
    // neighbours.
    EXPECT_EQ(std::uint8_t(image[18]), 0x40);
    EXPECT_NE(std::uint8_t(image[18 + 4]), 0);

    manager->reset();
    EXPECT_EQ(manager->entries()[0]->texture, nullptr);
    ProblemCapture problems;
    manager->load(idstring("maps"));
    EXPECT_TRUE(problems.reported.empty()) << problems.text();
    for (const auto& entry : manager->entries()) {
        EXPECT_NE(entry->texture, nullptr);
        EXPECT_EQ(entry->scale[0], 1.0f);
        EXPECT_EQ(entry->offset[1], 0.0f);
    }

    // A refused model stops the allocation there.
    manager->hard_reset();
    add(rock.model, 3, -1, 4, 2);
    add(wall.model, 4, 1, 2, 2);
    EXPECT_FALSE(manager->allocate_lightmaps(true));
    EXPECT_EQ(manager->entries()[1]->texture, nullptr);
}

// The smoothing passes of a save end however many a script asks for: once
// every empty texel next to a filled one is filled, a further pass changes
// nothing, so a huge count (2^31 passes over every image would never end)
// gives the image that enough passes give.
TEST_F(LightmapManagerTest, HugePassCountsSaveTheImageEnoughPassesGive)
{
    if (IsSkipped())
        return;
    add_rock_and_wall(*manager);
    ASSERT_TRUE(manager->allocate_lightmaps(false));
    manager->save(idstring("maps"), 64);
    const std::string enough = manager_file_text(root / "maps" / "3_rock.tga");
    manager->save(idstring("maps"), 0);
    const std::string none = manager_file_text(root / "maps" / "3_rock.tga");
    EXPECT_NE(enough, none);
    for (const float passes : {65537.0f, 16777216.0f, 2147483520.0f}) {
        SCOPED_TRACE(passes);
        manager->save(idstring("maps"), passes);
        EXPECT_EQ(manager_file_text(root / "maps" / "3_rock.tga"), enough);
    }
    // A negative count smooths nothing, as 0 does; so do numbers beyond the
    // integer range, which the script's integer conversion makes the
    // smallest integer.
    for (const float passes : {-5.0f, 2147483648.0f, 1e30f}) {
        SCOPED_TRACE(passes);
        manager->save(idstring("maps"), passes);
        EXPECT_EQ(manager_file_text(root / "maps" / "3_rock.tga"), none);
    }
}

// Lightmaps load by their names, whatever the positions file holds and
// whatever their size: an unreadable image is named, and its model keeps
// drawing without a lightmap. A positions file naming a lightmap of no
// entry (a model the script no longer adds) is reported, naming the file
// and the lightmap, and the entries load as usual.
TEST_F(LightmapManagerTest, DamagedLightmapFilesAreRefusedNamingTheFile)
{
    if (IsSkipped())
        return;
    save_rock_and_wall();
    const std::string positions = manager_file_text(root / "maps" / "lightmap_positions.xml");
    const std::string rock_image = manager_file_text(root / "maps" / "3_rock.tga");
    struct Case
    {
        std::string name, positions, rock_image, message;
        bool rock_loaded, wall_loaded;
    };
    const Case cases[] = {
        {"intact", positions, rock_image, "", true, true},
        {"positions cut short", positions.substr(0, 30), rock_image, "", true, true},
        {"positions with an XML declaration", "<?xml version=\"1.0\"?>\n" + positions, rock_image, "", true,
         true},
        {"no positions file", "", rock_image, "", true, true},
        {"unknown model",
         "<lightmaps>\n\t<lightmap name=\"9_ghost\" position=\"0 0 0\"/>\n</lightmaps>\n\r\n", rock_image,
         "lightmap_positions.xml: lightmap \"9_ghost\" names no model entry", true, true},
        {"unknown model among known ones",
         positions.substr(0, positions.find("</lightmaps>")) +
             "\t<lightmap name=\"9_ghost\" position=\"0 0 0\"/>\n</lightmaps>\n\r\n",
         rock_image, "lightmap_positions.xml: lightmap \"9_ghost\" names no model entry", true, true},
        {"image cut short", positions, rock_image.substr(0, 30), "3_rock.tga: not a readable lightmap", false,
         true},
        {"image of another size", positions, rock_image.substr(0, 12) + "\x02" + rock_image.substr(13), "",
         true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.positions.empty())
            std::filesystem::remove(root / "maps" / "lightmap_positions.xml");
        else
            manager_write_file(root / "maps" / "lightmap_positions.xml", c.positions);
        manager_write_file(root / "maps" / "3_rock.tga", c.rock_image);
        ProblemCapture problems;
        manager->load(idstring("maps"));
        EXPECT_EQ(manager->entries()[0]->texture != nullptr, c.rock_loaded);
        EXPECT_EQ(manager->entries()[1]->texture != nullptr, c.wall_loaded);
        if (c.message.empty()) {
            EXPECT_TRUE(problems.reported.empty()) << problems.text();
        } else {
            EXPECT_EQ(problems.count(c.message), 1u) << problems.text();
        }
    }
}

// A positions file is read whole however long it is: one of more than
// 16 MiB (lines naming the entries again and again) still has the
// lightmap of no entry at its end named, and the entries load.
TEST_F(LightmapManagerTest, LongPositionsFilesAreReadWhole)
{
    if (IsSkipped())
        return;
    save_rock_and_wall();
    const std::string line = "\t<lightmap name=\"3_rock\" position=\"0 0 0\"/>\n";
    std::string text = "<lightmaps>\n";
    text.reserve((17u << 20) + 256);
    while (text.size() < (17u << 20))
        text += line;
    text += "\t<lightmap name=\"9_ghost\" position=\"0 0 0\"/>\n</lightmaps>\n\r\n";
    manager_write_file(root / "maps" / "lightmap_positions.xml", text);
    ProblemCapture problems;
    manager->load(idstring("maps"));
    EXPECT_NE(manager->entries()[0]->texture, nullptr);
    EXPECT_NE(manager->entries()[1]->texture, nullptr);
    EXPECT_EQ(problems.count("lightmap_positions.xml: lightmap \"9_ghost\" names no model entry"), 1u)
        << problems.text();
    EXPECT_EQ(problems.reported.size(), 1u) << problems.text();
}

// An image that cannot be read back is not written, rather than writing
// whatever memory the image held.
TEST_F(LightmapManagerTest, UnreadableTexturesWriteNoImage)
{
    if (IsSkipped())
        return;
    add(rock.model, 3, 1, 4, 2);
    ASSERT_TRUE(manager->allocate_lightmaps(false));
    generator.readable = false;
    manager->save(idstring("maps"), 2);
    EXPECT_FALSE(std::filesystem::exists(root / "maps" / "3_rock.tga"));
    EXPECT_TRUE(std::filesystem::exists(root / "maps" / "lightmap_positions.xml"));
}

// Lightmaps loaded from a folder are saved again whole: the lightmap
// generator reads a loaded texture from its image, so a folder saved after
// `load` holds the same images as the one loaded.
TEST_F(LightmapManagerTest, LoadedLightmapsSaveAgain)
{
    if (IsSkipped())
        return;
    save_rock_and_wall();
    std::filesystem::create_directories(root / "copy");

    tvx::lightmaps::RadiosityGenerator radiosity;
    LightmapManager loaded(&radiosity, vfs.get());
    add_rock_and_wall(loaded);
    ProblemCapture problems;
    loaded.load(idstring("maps"));
    ASSERT_NE(loaded.entries()[0]->texture, nullptr);
    ASSERT_NE(loaded.entries()[1]->texture, nullptr);
    loaded.save(idstring("copy"), 0);
    EXPECT_TRUE(problems.reported.empty()) << problems.text();
    for (const char* file : {"3_rock.tga", "4_wall.tga", "lightmap_positions.xml"}) {
        SCOPED_TRACE(file);
        ASSERT_TRUE(std::filesystem::exists(root / "copy" / file));
        EXPECT_EQ(manager_file_text(root / "copy" / file), manager_file_text(root / "maps" / file));
    }
    loaded.hard_reset();
}

namespace {

// A texture database that knows one lightmap, packed into an atlas; it is
// installed while it lives.
class OneAtlasPiece : public tvx::TextureDatabaseLookup
{
  public:
    OneAtlasPiece(idstring name, tvx::Texture* piece)
        : name_(name), piece_(piece), before_(tvx::texture_database())
    {
        tvx::set_texture_database(this);
    }
    ~OneAtlasPiece() override { tvx::set_texture_database(before_); }
    tvx::Texture* find_texture(idstring name, int, bool) override { return name == name_ ? piece_ : nullptr; }
    bool enforce_texture_sets() const override { return false; }

  private:
    idstring name_;
    tvx::Texture* piece_;
    tvx::TextureDatabaseLookup* before_;
};

} // namespace

// A lightmap packed into an atlas (it has no file of its own) loads from
// the texture database and is saved as its rectangle of the atlas, at the
// lightmap's own size, so that the saved folder loads again without the
// atlas. A piece whose rectangle is empty or leaves the atlas writes no
// image.
TEST_F(LightmapManagerTest, LightmapsFromAnAtlasSaveTheirPartOfIt)
{
    if (IsSkipped())
        return;
    save_rock_and_wall();
    std::filesystem::remove(root / "maps" / "3_rock.tga");
    // An 8 x 4 atlas whose texels name their column and row.
    tvx::ImageManager images;
    tvx::ImageManager::Image* atlas_image = images.create_image({tvx::pixel_formats::a8r8g8b8, 8, 4});
    for (std::uint32_t y = 0; y < 4; ++y)
        for (std::uint32_t x = 0; x < 8; ++x) {
            const std::uint8_t texel[4] = {std::uint8_t(x), std::uint8_t(y), 0x80, 0xFF};
            std::memcpy(atlas_image->pixels.data() + (y * 8 + x) * 4, texel, 4);
        }
    tvx::ImageManager::ImageProducer atlas_producer(atlas_image);
    tvx::SimpleTexture atlas(&atlas_producer);
    struct Case
    {
        const char* name;
        float offset[2], scale[2];
        // The rock's texels in the atlas; no image without them.
        std::uint32_t left, top;
        bool written;
    };
    const Case cases[] = {
        {"lower right quarter", {0.5f, 0.5f}, {0.5f, 0.5f}, 4, 2, true},
        {"upper left quarter", {0.0f, 0.0f}, {0.5f, 0.5f}, 0, 0, true},
        {"leaving the atlas", {0.75f, 0.5f}, {0.5f, 0.5f}, 0, 0, false},
        {"empty", {0.25f, 0.25f}, {0.0f, 0.5f}, 0, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(root / "copy");
        std::filesystem::create_directories(root / "copy");
        tvx::AtlasSubTexture piece(&atlas, c.offset, c.scale, false, false, 0);
        OneAtlasPiece database(idstring("3_rock"), &piece);
        tvx::lightmaps::RadiosityGenerator radiosity;
        LightmapManager loaded(&radiosity, vfs.get());
        add_rock_and_wall(loaded);
        ProblemCapture problems;
        loaded.load(idstring("maps"));
        ASSERT_EQ(loaded.entries()[0]->texture, &piece);
        loaded.save(idstring("copy"), 0);
        EXPECT_TRUE(problems.reported.empty()) << problems.text();
        EXPECT_EQ(manager_file_text(root / "copy" / "4_wall.tga"),
                  manager_file_text(root / "maps" / "4_wall.tga"));
        ASSERT_EQ(std::filesystem::exists(root / "copy" / "3_rock.tga"), c.written);
        loaded.hard_reset();
        if (!c.written)
            continue;

        std::vector<std::uint8_t> expected;
        for (std::uint32_t y = c.top; y < c.top + 2; ++y)
            for (std::uint32_t x = c.left; x < c.left + 4; ++x)
                expected.insert(expected.end(), {std::uint8_t(x), std::uint8_t(y), 0x80, 0xFF});
        {
            tvx::Archive file = tvx::VirtualFileSystem::instance()->open("copy/expected.tga", "w");
            ASSERT_TRUE(tvx::write_targa_image(file, {tvx::pixel_formats::a8r8g8b8, 4, 2}, expected.data()));
        }
        EXPECT_EQ(manager_file_text(root / "copy" / "3_rock.tga"),
                  manager_file_text(root / "copy" / "expected.tga"));
        // The saved image is the lightmap's own: the folder loads again.
        LightmapManager again(&radiosity, vfs.get());
        add_rock_and_wall(again);
        tvx::set_texture_database(nullptr);
        again.load(idstring("copy"));
        EXPECT_NE(again.entries()[0]->texture, nullptr);
        EXPECT_TRUE(problems.reported.empty()) << problems.text();
        again.hard_reset();
        tvx::set_texture_database(&database);
    }
}
