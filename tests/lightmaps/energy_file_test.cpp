#include "lightmaps/energy_file.h"
#include "lightmaps/radiosity_generator.h"

#include "lightmaps/support/lightmap_test_triangle.h"
#include "render/model.h"
#include "render/model_builder.h"
#include "render/recording_render_device.h"
#include "support/temp_tree.h"
#include "utility/archive.h"
#include "utility/data_store.h"

#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

using tvx::ImageManager;
using tvx::lightmaps::RadiosityGenerator;
using tvx::script::idstring;

namespace {

ImageManager::Image energy_test_image(std::uint32_t width, std::uint32_t height)
{
    ImageManager::Image image;
    image.format = 18;
    image.width = width;
    image.height = height;
    image.pixels.assign(std::size_t(width) * height * 16, 0);
    return image;
}

float energy_test_texel(const ImageManager::Image& image, std::uint32_t x, std::uint32_t y, int channel)
{
    float value;
    std::memcpy(&value, image.pixels.data() + ((std::size_t(y) * image.width + x) * 4 + channel) * 4, 4);
    return value;
}

void set_energy_test_texel(ImageManager::Image& image, std::uint32_t x, std::uint32_t y,
                           const float (&rgba)[4])
{
    std::memcpy(image.pixels.data() + (std::size_t(y) * image.width + x) * 16, rgba, 16);
}

// Every texel different: (x, y, x * y + 0.5, -1 - x) scaled by a seed.
ImageManager::Image energy_test_pattern(std::uint32_t width, std::uint32_t height, float seed = 1.0f)
{
    ImageManager::Image image = energy_test_image(width, height);
    for (std::uint32_t y = 0; y < height; ++y)
        for (std::uint32_t x = 0; x < width; ++x)
            set_energy_test_texel(
                image, x, y,
                {float(x) * seed, float(y) * seed, float(x * y) + 0.5f * seed, -1.0f - float(x)});
    return image;
}

tvx::Archive energy_test_memory_archive(const std::string& name)
{
    return tvx::Archive(name, new tvx::MemoryDataStore(), 0, 0, true);
}

std::vector<std::uint8_t> energy_test_bytes(const ImageManager::Image& image)
{
    tvx::Archive archive = energy_test_memory_archive("bytes");
    tvx::lightmaps::write_energy_file(archive, image);
    const auto* store = static_cast<tvx::MemoryDataStore*>(archive.store());
    return std::vector<std::uint8_t>(store->data(), store->data() + store->size());
}

// A fixed archive over a copy of the bytes, named like a file.
struct EnergyTestFile
{
    explicit EnergyTestFile(std::vector<std::uint8_t> content,
                            const std::string& name = "bake/3_wall_energy.raw")
        : bytes(std::move(content)),
          archive(name, new tvx::ConstMemoryDataStore(bytes.data(), std::uint32_t(bytes.size())), 0,
                  std::int64_t(bytes.size()), false)
    {}
    std::vector<std::uint8_t> bytes;
    tvx::Archive archive;
};

// Adds a model to the generator and gives it its energy image as patch
// image, as placing its patches does.
RadiosityGenerator::BakedModel& energy_test_add(RadiosityGenerator& generator, tvx::Model* model,
                                                std::int32_t number, std::int32_t width, std::int32_t height)
{
    RadiosityGenerator::ModelRequest request;
    request.model = model;
    request.number = number;
    request.coordinate_set = 1;
    request.width = width;
    request.height = height;
    EXPECT_NE(generator.add_model(request), nullptr);
    RadiosityGenerator::BakedModel& baked = *generator.baked_models.back();
    RadiosityGenerator::set_patch_image(baked, baked.energy_image);
    return baked;
}

} // namespace

// The path is used as it stands; model names that could leave the folder
// are refused.
TEST(EnergyFile, NamesFollowPathNumberAndModel)
{
    EXPECT_EQ(tvx::lightmaps::energy_file_name("bake/", 3, "wall"), "bake/3_wall_energy.raw");
    EXPECT_EQ(tvx::lightmaps::energy_file_name("", 0, "box"), "0_box_energy.raw");
    EXPECT_EQ(tvx::lightmaps::energy_file_name("run", -2, "a.b"), "run-2_a.b_energy.raw");
    for (const char* bad : {"..\\..\\x", "../x", "a/b", "a\\b", "c:x", "..", ""}) {
        SCOPED_TRACE(bad);
        try {
            tvx::lightmaps::energy_file_name("bake/", 1, bad);
            ADD_FAILURE() << "accepted";
        } catch (const std::invalid_argument& e) {
            EXPECT_NE(std::string(e.what()).find(std::string("'") + bad + "'"), std::string::npos)
                << e.what();
        }
    }
}

// A path below the working directory is looked up there; any other folder
// (absolute, or reached through "..") becomes the root of the file system
// that opens the file, and the rest of the path begins the file's name.
TEST(EnergyFile, PlacesKeepTheScriptsFolder)
{
    struct Case
    {
        const char* path;
        const char* root;
        const char* name;
    };
    const Case cases[] = {
        {"", "", "3_wall_energy.raw"},
        {"bake/", "", "bake/3_wall_energy.raw"},
        {"bake\\run_", "", "bake\\run_3_wall_energy.raw"},
        {"..x/", "", "..x/3_wall_energy.raw"},
        {"/shared/bake/", "/shared/bake/", "3_wall_energy.raw"},
        {"/shared/run_", "/shared/", "run_3_wall_energy.raw"},
        {"../shared/", "../shared/", "3_wall_energy.raw"},
        {"bake/../../up/", "bake/../../up/", "3_wall_energy.raw"},
        {"..\\shared\\", "..\\shared\\", "3_wall_energy.raw"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        const tvx::lightmaps::EnergyFilePlace place = tvx::lightmaps::energy_file_place(c.path, 3, "wall");
        EXPECT_EQ(place.root, c.root);
        EXPECT_EQ(place.name, c.name);
    }
    EXPECT_THROW(tvx::lightmaps::energy_file_place("/shared/", 3, "../x"), std::invalid_argument);
}

// Texel (x, y) starts at byte 16 (y w + x); floats are little-endian R, G,
// B, A; the file is exactly 16 w h bytes.
TEST(EnergyFile, LayoutIsRowsOfLittleEndianFloats)
{
    ImageManager::Image image = energy_test_image(3, 2);
    set_energy_test_texel(image, 1, 1, {1.0f, -2.0f, 0.5f, 0.0f});
    const std::vector<std::uint8_t> bytes = energy_test_bytes(image);
    ASSERT_EQ(bytes.size(), 3u * 2u * 16u);
    const std::vector<std::uint8_t> texel(bytes.begin() + 16 * (1 * 3 + 1), bytes.begin() + 16 * (1 * 3 + 2));
    const std::vector<std::uint8_t> expected = {0x00, 0x00, 0x80, 0x3f, 0x00, 0x00, 0x00, 0xc0,
                                                0x00, 0x00, 0x00, 0x3f, 0x00, 0x00, 0x00, 0x00};
    EXPECT_EQ(texel, expected);
}

// What is written reads back unchanged, whatever the size; bytes after the
// image are ignored.
TEST(EnergyFile, RoundTrips)
{
    for (const auto& [width, height] :
         std::vector<std::pair<std::uint32_t, std::uint32_t>>{{1, 1}, {8, 8}, {3, 5}}) {
        SCOPED_TRACE(std::to_string(width) + "x" + std::to_string(height));
        const ImageManager::Image written = energy_test_pattern(width, height);
        std::vector<std::uint8_t> bytes = energy_test_bytes(written);
        bytes.insert(bytes.end(), 7, 0xEE);
        EnergyTestFile file(bytes);
        ImageManager::Image read = energy_test_image(width, height);
        tvx::lightmaps::read_energy_file(file.archive, read, false);
        EXPECT_EQ(read.pixels, written.pixels);
    }
}

// A file cut short, down to empty, is refused naming the file, and the
// image keeps what it held.
TEST(EnergyFile, FilesCutShortAreRefusedNamingTheFile)
{
    const std::vector<std::uint8_t> whole = energy_test_bytes(energy_test_pattern(4, 2));
    for (const bool super_sample : {false, true})
        for (const std::size_t length : {std::size_t(0), std::size_t(1), std::size_t(16), whole.size() - 1}) {
            SCOPED_TRACE(std::to_string(length) + (super_sample ? " super-sampled" : ""));
            // Super-sampled, the whole file of a 4 x 2 image is short for a
            // 4 x 2 image (it needs 8 x 4).
            const std::vector<std::uint8_t> cut(whole.begin(), whole.begin() + std::ptrdiff_t(length));
            EnergyTestFile file(super_sample ? whole : cut);
            ImageManager::Image image = energy_test_pattern(4, 2, 3.0f);
            const std::vector<std::uint8_t> before = image.pixels;
            try {
                tvx::lightmaps::read_energy_file(file.archive, image, super_sample);
                ADD_FAILURE() << "accepted";
            } catch (const std::range_error& e) {
                EXPECT_NE(std::string(e.what()).find("'bake/3_wall_energy.raw'"), std::string::npos)
                    << e.what();
            }
            EXPECT_EQ(image.pixels, before);
        }
}

// Super-sampled, a file of twice the width and height is averaged down:
// each texel is the mean of its 2 x 2 texels of the file.
TEST(EnergyFile, SuperSampledFilesAreAveragedDown)
{
    const ImageManager::Image big = energy_test_pattern(8, 4);
    EnergyTestFile file(energy_test_bytes(big));
    ImageManager::Image image = energy_test_image(4, 2);
    tvx::lightmaps::read_energy_file(file.archive, image, true);
    for (std::uint32_t y = 0; y < 2; ++y)
        for (std::uint32_t x = 0; x < 4; ++x)
            for (int c = 0; c < 4; ++c) {
                const float mean =
                    (energy_test_texel(big, 2 * x, 2 * y, c) + energy_test_texel(big, 2 * x + 1, 2 * y, c) +
                     energy_test_texel(big, 2 * x, 2 * y + 1, c) +
                     energy_test_texel(big, 2 * x + 1, 2 * y + 1, c)) /
                    4.0f;
                EXPECT_FLOAT_EQ(energy_test_texel(image, x, y, c), mean) << x << "," << y << "," << c;
            }
    // Sizes that do not fit are refused.
    ImageManager::Image odd = energy_test_image(3, 2);
    EXPECT_THROW(tvx::lightmaps::downsample_energy(odd, big), std::invalid_argument);
}

// Through the generator and the real disk: a 64 x 32 lightmap writes 32768
// bytes, which load back into a cleared energy image; missing files are
// skipped; a file cut short stops the load naming it, and the models read
// before it keep their new energy.
TEST(EnergyFile, GeneratorSavesAndLoadsThroughTheDisk)
{
    test_support::TempTree folder;
    tvx::BuiltModel wall = lightmap_test_triangle("wall");
    tvx::BuiltModel roof = lightmap_test_triangle("roof");
    tvx::BuiltModel door = lightmap_test_triangle("door");
    RadiosityGenerator generator;
    generator.bake_folder = folder.path();
    RadiosityGenerator::BakedModel& w = energy_test_add(generator, wall.model, 3, 64, 32);
    RadiosityGenerator::BakedModel& r = energy_test_add(generator, roof.model, 4, 2, 2);
    RadiosityGenerator::BakedModel& d = energy_test_add(generator, door.model, 5, 2, 2);
    const ImageManager::Image wall_energy = energy_test_pattern(64, 32);
    const ImageManager::Image roof_energy = energy_test_pattern(2, 2, 2.0f);
    w.energy_image->pixels = wall_energy.pixels;
    r.energy_image->pixels = roof_energy.pixels;
    folder.make_dir("bake");
    generator.save_intermediate_model(0, idstring("bake/"));
    generator.save_intermediate_model(1, idstring("bake/"));
    // Indices outside the list write nothing.
    generator.save_intermediate_model(3, idstring("bake/"));
    generator.save_intermediate_model(-1, idstring("bake/"));
    EXPECT_EQ(folder.read("bake/3_wall_energy.raw").size(), 32768u);
    EXPECT_EQ(folder.read("bake/4_roof_energy.raw").size(), 64u);
    EXPECT_FALSE(folder.exists("bake/5_door_energy.raw"));

    w.energy_image->clear();
    r.energy_image->clear();
    d.energy_image->pixels[0] = 9;
    generator.load_intermediate_path(idstring("bake/"));
    EXPECT_EQ(w.energy_image->pixels, wall_energy.pixels);
    EXPECT_EQ(r.energy_image->pixels, roof_energy.pixels);
    EXPECT_EQ(d.energy_image->pixels[0], 9) << "a model without a file keeps its energy";

    folder.write("bake/4_roof_energy.raw", std::string(63, '\0'));
    w.energy_image->clear();
    try {
        generator.load_intermediate_path(idstring("bake/"));
        ADD_FAILURE() << "a file cut short was read";
    } catch (const std::range_error& e) {
        EXPECT_NE(std::string(e.what()).find("4_roof_energy.raw"), std::string::npos) << e.what();
    }
    EXPECT_EQ(w.energy_image->pixels, wall_energy.pixels);
    EXPECT_EQ(r.energy_image->pixels, roof_energy.pixels);
}

// Loaded energy reaches the device: each model whose file was read has its
// re-emitted energy texture made again from the image (forgotten, then
// allocated); a model without a file is left alone.
TEST(EnergyFile, LoadedEnergyIsUploadedAgain)
{
    struct CountingDevice : tvx::RecordingRenderDevice
    {
        void allocate_texture(tvx::Texture* texture) override
        {
            RecordingRenderDevice::allocate_texture(texture);
            allocated.push_back(texture);
        }
        void forget_texture(tvx::Texture* texture) override
        {
            RecordingRenderDevice::forget_texture(texture);
            forgotten.push_back(texture);
        }
        std::vector<tvx::Texture*> allocated, forgotten;
    };
    test_support::TempTree folder;
    tvx::BuiltModel wall = lightmap_test_triangle("wall");
    tvx::BuiltModel door = lightmap_test_triangle("door");
    CountingDevice device;
    RadiosityGenerator generator(&device);
    generator.bake_folder = folder.path();
    RadiosityGenerator::BakedModel& w = energy_test_add(generator, wall.model, 3, 4, 4);
    RadiosityGenerator::BakedModel& d = energy_test_add(generator, door.model, 5, 2, 2);
    w.energy_image->pixels = energy_test_pattern(4, 4).pixels;
    folder.make_dir("bake");
    generator.save_intermediate_model(0, idstring("bake/"));
    device.allocate_texture(&w.excident_texture);
    device.allocate_texture(&d.excident_texture);
    device.allocated.clear();
    w.energy_image->clear();
    const std::uint32_t wall_version = w.excident_texture.version, door_version = d.excident_texture.version;
    generator.load_intermediate_path(idstring("bake/"));
    // The loaded model's texture is read again at its next use (a new
    // version); the device keeps its texture, and the other model's stays.
    EXPECT_EQ(w.excident_texture.version, wall_version + 1);
    EXPECT_EQ(d.excident_texture.version, door_version);
    EXPECT_TRUE(device.forgotten.empty());
    EXPECT_TRUE(device.allocated.empty());
    EXPECT_EQ(w.energy_image->pixels, energy_test_pattern(4, 4).pixels);
    device.forget_texture(&w.excident_texture);
    device.forget_texture(&d.excident_texture);
}

// A model without placed patches writes nothing; in a baking mode a
// super-sampled patch image is given back after saving, and a file that
// cannot be created is skipped.
TEST(EnergyFile, SavingGivesBackTheSuperSampledImageInBakingModes)
{
    tvx::BuiltModel wall = lightmap_test_triangle("wall");
    for (const bool baking : {false, true}) {
        SCOPED_TRACE(baking ? "baking" : "editor");
        test_support::TempTree folder;
        RadiosityGenerator generator(nullptr, baking ? "lightmap_slave" : "editor");
        generator.bake_folder = folder.path();
        generator.set_super_sample_mode(true);
        RadiosityGenerator::BakedModel& baked = energy_test_add(generator, wall.model, 1, 4, 2);
        RadiosityGenerator::set_patch_image(baked, nullptr);
        generator.save_intermediate_model(0, idstring(""));
        EXPECT_FALSE(folder.exists("1_wall_energy.raw"));

        RadiosityGenerator::set_patch_image(baked, generator.images.create_image({18, 8, 4}));
        generator.save_intermediate_model(0, idstring(""));
        EXPECT_EQ(folder.read("1_wall_energy.raw").size(), 8u * 4u * 16u);
        EXPECT_EQ(baked.patch_image == baked.energy_image, baking);
        EXPECT_EQ(generator.images.image_count(), baking ? 2u : 3u);
        generator.save_intermediate_model(0, idstring("missing_folder/"));
        EXPECT_FALSE(folder.exists("missing_folder"));
    }
}

// Energy goes to the patch's texel, weighted, over what was there; a patch
// whose texel lies outside its model's patch image (the image shrank since
// the patch was placed) writes nothing.
TEST(EnergyFile, PatchEnergyStaysInsideThePatchImage)
{
    RadiosityGenerator::BakedModel baked;
    ImageManager::Image image = energy_test_image(4, 4);
    baked.patch_image = &image;
    const float colour[4] = {1.0f, 2.0f, 4.0f, 1.0f};
    RadiosityGenerator::Patch patch;
    patch.baked_model = &baked;
    patch.texel_x = 2.0f;
    patch.texel_y = 1.0f;
    patch.weight = 0.5f;
    RadiosityGenerator::store_patch_energy(patch, colour);
    RadiosityGenerator::store_patch_energy(patch, colour);
    EXPECT_EQ(energy_test_texel(image, 2, 1, 0), 0.5f);
    EXPECT_EQ(energy_test_texel(image, 2, 1, 2), 2.0f);
    image.clear();
    for (const auto& [x, y] :
         std::vector<std::pair<float, float>>{{5.0f, 0.0f}, {7.0f, 7.0f}, {0.0f, 4.0f}, {-1.0f, 0.0f}}) {
        patch.texel_x = x;
        patch.texel_y = y;
        RadiosityGenerator::store_patch_energy(patch, colour);
    }
    EXPECT_EQ(image.pixels, energy_test_image(4, 4).pixels);
}
