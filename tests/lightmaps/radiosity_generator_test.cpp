#include "lightmaps/radiosity_generator.h"

#include "render/model.h"
#include "render/model_builder.h"
#include "scene/texture.h"

#include <gtest/gtest.h>

using tvx::lightmaps::RadiosityGenerator;
using tvx::script::idstring;

namespace {

tvx::BuiltModel generator_test_model(const std::string& name)
{
    tvx::ModelDescription d;
    d.name = name;
    d.positions = {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}};
    d.indices = {0, 1, 2};
    d.materials = {"stone"};
    d.parts = {{0, 1, 0, 3, 0}};
    tvx::BuiltModel built = tvx::build_model(d);
    built.model->name = idstring(name);
    return built;
}

RadiosityGenerator::ModelRequest generator_request(tvx::Model* model, std::int32_t width, std::int32_t height)
{
    RadiosityGenerator::ModelRequest request;
    request.model = model;
    request.number = 1;
    request.coordinate_set = 1;
    request.width = width;
    request.height = height;
    return request;
}

} // namespace

// A fresh generator has no patches or models, the three material roles and
// resolution 256; only the lightmap run modes are baking modes.
TEST(RadiosityGenerator, StartsEmpty)
{
    RadiosityGenerator generator;
    EXPECT_EQ(generator.num_patches(), 0);
    EXPECT_EQ(generator.start_patch(), 0);
    EXPECT_EQ(generator.end_patch(), -1);
    EXPECT_EQ(generator.num_models(), 0);
    EXPECT_FALSE(generator.super_sample_mode());
    EXPECT_EQ(generator.render_resolution, 256);
    EXPECT_EQ(generator.material_templates.size(), 3u);
    EXPECT_EQ(generator.material_templates.at(idstring("reciever")), idstring("reciever"));
    for (const auto& [mode, baking] : std::vector<std::pair<std::string, bool>>{
             {"lightmap_slave", true}, {"lightmap_server", true}, {"editor", false}, {"normal", false}})
        EXPECT_EQ(RadiosityGenerator(nullptr, mode).baking_mode, baking) << mode;
}

// Lightmap sizes outside 1 to 8192 texels, coordinate set -1 and patch
// placement (not available) are refused; accepted models get a zeroed
// energy image of four floats per texel and a zeroed lightmap image, twice
// the size while super-sampling, which their texture shows.
TEST(RadiosityGenerator, AddModelMakesTheImagesOrRefuses)
{
    struct Case
    {
        std::int32_t width, height, coordinate_set;
        bool place_patches, super_sample, accepted;
    };
    const Case cases[] = {
        {8, 4, 1, false, false, true},     {8, 4, 1, false, true, true},    {1, 1, 0, false, false, true},
        {8192, 1, 0, false, false, true},  {0, 4, 1, false, false, false},  {8, -2, 1, false, false, false},
        {8193, 1, 1, false, false, false}, {8, 4, -1, false, false, false}, {8, 4, 1, true, false, false},
    };
    tvx::BuiltModel rock = generator_test_model("rock");
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
        RadiosityGenerator generator;
        generator.set_super_sample_mode(c.super_sample);
        RadiosityGenerator::ModelRequest request = generator_request(rock.model, c.width, c.height);
        request.coordinate_set = c.coordinate_set;
        request.place_patches = c.place_patches;
        tvx::Texture* texture = generator.add_model(request);
        ASSERT_EQ(texture != nullptr, c.accepted);
        EXPECT_EQ(generator.num_models(), c.accepted ? 1 : 0);
        if (!c.accepted)
            continue;
        const RadiosityGenerator::BakedModel& baked = *generator.baked_models[0];
        const std::uint32_t scale = c.super_sample ? 2 : 1;
        EXPECT_EQ(baked.energy_image->info(),
                  (tvx::ImageInfo{18, std::uint32_t(c.width), std::uint32_t(c.height)}));
        EXPECT_EQ(baked.energy_image->pixels,
                  std::vector<std::uint8_t>(std::size_t(c.width) * c.height * 16, 0));
        EXPECT_EQ(baked.lightmap_image->info(),
                  (tvx::ImageInfo{11, scale * std::uint32_t(c.width), scale * std::uint32_t(c.height)}));
        const tvx::ImageInfo* shown = texture->image_info();
        ASSERT_NE(shown, nullptr);
        EXPECT_EQ(*shown, baked.lightmap_image->info());
        tvx::ImageInfo read;
        std::vector<std::uint8_t> pixels;
        ASSERT_TRUE(generator.read_texture_to_image(texture, read, pixels));
        EXPECT_EQ(read, baked.lightmap_image->info());
        EXPECT_EQ(pixels.size(), baked.lightmap_image->pixels.size());
    }
}

// Exclusions and inclusions are split at the bars without empty names;
// restricted models are listed by name; hard_reset forgets the models, the
// underlays and the restricted names but keeps the switches and roles.
TEST(RadiosityGenerator, ListsAndHardReset)
{
    tvx::BuiltModel rock = generator_test_model("rock");
    tvx::BuiltModel sky = generator_test_model("sky");
    RadiosityGenerator generator;
    generator.set_render_template(idstring("reciever"), idstring("bright"));
    generator.set_ignore_materials(true);
    RadiosityGenerator::ModelRequest request = generator_request(rock.model, 4, 4);
    request.exclusions = idstring("|a||b|");
    request.inclusions = idstring("c");
    request.restricted = true;
    ASSERT_NE(generator.add_model(request), nullptr);
    generator.add_underlay_model(sky.model, 3.0f, idstring());
    const RadiosityGenerator::BakedModel& baked = *generator.baked_models[0];
    EXPECT_EQ(baked.exclusions, (std::vector<idstring>{idstring("a"), idstring("b")}));
    EXPECT_EQ(baked.inclusions, (std::vector<idstring>{idstring("c")}));
    EXPECT_EQ(generator.restricted_names, (std::vector<idstring>{idstring("rock")}));
    ASSERT_EQ(generator.underlay_models.size(), 1u);
    EXPECT_EQ(generator.underlay_models[0]->emission, 3.0f);
    EXPECT_EQ(generator.images.image_count(), 2u);

    generator.hard_reset();
    EXPECT_EQ(generator.num_models(), 0);
    EXPECT_TRUE(generator.underlay_models.empty());
    EXPECT_TRUE(generator.restricted_names.empty());
    EXPECT_EQ(generator.images.image_count(), 0u);
    EXPECT_EQ(generator.material_templates.at(idstring("reciever")), idstring("bright"));
    EXPECT_TRUE(generator.ignore_materials);
}
