#include "lightmaps/radiosity_generator.h"

#include "render/device/render_device.h"
#include "render/model.h"
#include "render_setup/texture_generator.h"
#include "scene/light.h"
#include "utility/xml_document.h"
#include "render/model_builder.h"
#include "scene/camera.h"
#include "scene/texture.h"
#include "lightmaps/support/lightmap_test_triangle.h"

#include <gtest/gtest.h>

#include <cstring>

using tvx::lightmaps::RadiosityGenerator;
using tvx::script::idstring;

namespace {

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
// placement without a device to draw with are refused, leaving no image
// behind; accepted models get a zeroed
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
    tvx::BuiltModel rock = lightmap_test_triangle("rock");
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
        if (!c.accepted) {
            EXPECT_EQ(generator.images.image_count(), 0u);
            continue;
        }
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

// The longest lightmap side is the bake device's: one that makes 16384-texel
// textures takes a 12000-texel lightmap, one of 4096 refuses 4097.
TEST(RadiosityGenerator, AddModelTakesLightmapsAsLongAsTheDevicesSide)
{
    class SideDevice : public tvx::EmptyRenderDevice
    {
      public:
        std::uint32_t max_texture_side() override { return longest; }
        std::uint32_t longest = 0;
    };
    struct Case
    {
        std::uint32_t told;
        std::int32_t width, height;
        bool accepted;
    };
    const Case cases[] = {{16384, 12000, 1, true}, {16384, 1, 16384, true}, {16384, 16385, 1, false},
                          {4096, 4096, 2, true},   {4096, 2, 4097, false},  {0, 8192, 1, true},
                          {0, 8193, 1, false}};
    tvx::BuiltModel rock = lightmap_test_triangle("rock");
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.told) + ": " + std::to_string(c.width) + "x" + std::to_string(c.height));
        SideDevice device;
        device.longest = c.told;
        RadiosityGenerator generator(&device);
        tvx::Texture* texture = generator.add_model(generator_request(rock.model, c.width, c.height));
        ASSERT_EQ(texture != nullptr, c.accepted);
        EXPECT_EQ(generator.num_models(), c.accepted ? 1 : 0);
        if (!c.accepted) {
            EXPECT_EQ(generator.images.image_count(), 0u);
            continue;
        }
        EXPECT_EQ(generator.baked_models[0]->energy_image->info(),
                  (tvx::ImageInfo{18, std::uint32_t(c.width), std::uint32_t(c.height)}));
        EXPECT_EQ(*texture->image_info(), (tvx::ImageInfo{11, std::uint32_t(c.width), std::uint32_t(c.height)}));
    }
}

// Exclusions and inclusions are split at the bars without empty names;
// restricted models are listed by name; hard_reset forgets the models, the
// underlays and the restricted names but keeps the switches and roles.
TEST(RadiosityGenerator, ListsAndHardReset)
{
    tvx::BuiltModel rock = lightmap_test_triangle("rock");
    tvx::BuiltModel sky = lightmap_test_triangle("sky");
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

// A baked model's shader variables: its own emission and reflectance (0.8
// before anything sets it), the shared values by reference, its three
// textures, and 0, the zero vector or none for other names; "near_plane"
// and "far_plane" follow the renderer camera and answer 0 without one.
TEST(RadiosityGenerator, BakedModelShaderVariables)
{
    RadiosityGenerator::BakedModel fresh;
    EXPECT_EQ(fresh.parameters.float_value(idstring("reflectance")), 0.8f);
    EXPECT_EQ(fresh.parameters.float_value(idstring("emission")), 0.0f);
    EXPECT_EQ(fresh.parameters.float_value(idstring("brightness")), 0.0f);
    EXPECT_EQ(fresh.parameters.texture_value(idstring("debug_lightmap_texture")), nullptr);
    EXPECT_EQ(fresh.parameters.texture_value(idstring("glow")), nullptr);
    // Each variable reports its kind, so that a model's combined shader
    // parameters hand it on; other names are absent.
    const std::pair<const char*, std::uint32_t> kinds[] = {
        {"emission", tvx::CustomSP::kind_float},           {"far_plane", tvx::CustomSP::kind_float},
        {"clip_offset", tvx::CustomSP::kind_vector3},      {"patch_normal", tvx::CustomSP::kind_vector3},
        {"excident_texture", tvx::CustomSP::kind_texture}, {"brightness", tvx::CustomSP::kind_absent}};
    for (const auto& [name, kind] : kinds)
        EXPECT_EQ(fresh.parameters.variable_kind(idstring(name)), kind) << name;

    tvx::BuiltModel rock = lightmap_test_triangle("rock");
    RadiosityGenerator generator;
    RadiosityGenerator::ModelRequest request = generator_request(rock.model, 4, 2);
    request.emission = 2.5f;
    request.reflectance = 0.25f;
    tvx::Texture* lightmap = generator.add_model(request);
    ASSERT_NE(lightmap, nullptr);
    RadiosityGenerator::BakedModel& baked = *generator.baked_models[0];
    const tvx::CustomSP& sp = baked.parameters;
    EXPECT_EQ(sp.float_value(idstring("emission")), 2.5f);
    EXPECT_EQ(sp.float_value(idstring("reflectance")), 0.25f);
    EXPECT_EQ(sp.texture_value(idstring("debug_lightmap_texture")), lightmap);
    EXPECT_EQ(sp.texture_value(idstring("excident_texture")), &baked.excident_texture);
    EXPECT_EQ(sp.texture_value(idstring("incident_texture")), &baked.incident_texture);

    RadiosityGenerator::SharedValues& shared = RadiosityGenerator::shared_values();
    const tvx::Vector3& normal = sp.vector3_value(idstring("patch_normal"));
    EXPECT_EQ(&normal, &fresh.parameters.vector3_value(idstring("patch_normal")));
    shared.patch_normal = {0.0f, 0.0f, 1.0f};
    shared.clip_scale = {0.5f, 0.5f, 1.0f};
    EXPECT_EQ(normal.z, 1.0f);
    EXPECT_EQ(fresh.parameters.vector3_value(idstring("clip_scale")).x, 0.5f);
    EXPECT_EQ(sp.vector3_value(idstring("sun")).x, 0.0f);

    EXPECT_EQ(sp.float_value(idstring("near_plane")), 0.0f);
    tvx::Camera camera;
    camera.near_range = 1.0f;
    camera.far_range = 100000.0f;
    shared.renderer_camera = &camera;
    EXPECT_EQ(sp.float_value(idstring("near_plane")), 1.0f);
    EXPECT_EQ(sp.float_value(idstring("far_plane")), 100000.0f);
    shared = RadiosityGenerator::SharedValues();
    EXPECT_EQ(sp.float_value(idstring("far_plane")), 0.0f);
}

// The three textures of a baked model are updatable textures over its
// producers: single-buffered and at version 1 from the start.
TEST(RadiosityGenerator, BakedModelTexturesAreUpdatableTexturesOverTheirProducers)
{
    RadiosityGenerator::BakedModel fresh;
    for (const tvx::UpdatableTexture* texture : {&fresh.excident_texture, &fresh.incident_texture}) {
        EXPECT_FALSE(texture->triple_buffered);
        EXPECT_EQ(texture->version, 1u);
    }
    EXPECT_EQ(fresh.excident_texture.producer, &fresh.excident_producer);
    EXPECT_EQ(fresh.incident_texture.producer, nullptr);

    tvx::BuiltModel rock = lightmap_test_triangle("rock");
    RadiosityGenerator generator;
    tvx::Texture* lightmap = generator.add_model(generator_request(rock.model, 4, 2));
    ASSERT_NE(lightmap, nullptr);
    RadiosityGenerator::BakedModel& baked = *generator.baked_models[0];
    ASSERT_EQ(lightmap->type_id(), tvx::type_ids::updatable_texture);
    const auto* updatable = static_cast<tvx::UpdatableTexture*>(lightmap);
    EXPECT_EQ(updatable->producer, baked.lightmap_producer.get());
    EXPECT_FALSE(updatable->triple_buffered);
    EXPECT_EQ(updatable->version, 1u);
    EXPECT_EQ(*lightmap->image_info(), baked.lightmap_image->info());
    // No patches placed: no patch image, and the incident texture shows
    // the energy image, its version raised.
    EXPECT_EQ(baked.patch_image, nullptr);
    ASSERT_NE(baked.incident_texture.producer, nullptr);
    EXPECT_EQ(*baked.incident_texture.image_info(), baked.energy_image->info());
    EXPECT_EQ(baked.incident_texture.version, 2u);
}

// The excident texture is energy x reflectance in all four channels, alpha
// included; a request in another format or size gets zeros in its own
// bytes and nothing past them.
TEST(RadiosityGenerator, ExcidentProducerScalesEnergyWithinTheRequest)
{
    tvx::BuiltModel rock = lightmap_test_triangle("rock");
    RadiosityGenerator generator;
    RadiosityGenerator::ModelRequest request = generator_request(rock.model, 2, 2);
    request.reflectance = 0.5f;
    ASSERT_NE(generator.add_model(request), nullptr);
    RadiosityGenerator::BakedModel& baked = *generator.baked_models[0];
    const float texel[4] = {2.0f, 4.0f, 8.0f, 1.0f};
    std::memcpy(baked.energy_image->pixels.data() + 3 * 16, texel, 16);

    const tvx::ImageInfo* info = baked.excident_texture.image_info();
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->format, 18u);
    EXPECT_EQ(info->width, 2u);
    std::vector<float> own(16, -1.0f);
    baked.excident_producer.read_level(own.data(), nullptr, {18, 2, 2});
    EXPECT_EQ(std::vector<float>(own.begin() + 12, own.end()), (std::vector<float>{1.0f, 2.0f, 4.0f, 0.5f}));
    EXPECT_EQ(own[0], 0.0f);

    struct Request
    {
        tvx::ImageInfo info;
        std::size_t bytes;
    };
    for (const Request& r : {Request{{11, 2, 2}, 16}, Request{{18, 1, 1}, 16}, Request{{18, 4, 1}, 64}}) {
        SCOPED_TRACE(std::to_string(r.info.format) + " " + std::to_string(r.info.width));
        std::vector<std::uint8_t> buffer(r.bytes + 64, 0xAB);
        baked.excident_producer.read_level(buffer.data(), nullptr, r.info);
        EXPECT_EQ(std::vector<std::uint8_t>(buffer.begin(), buffer.begin() + std::ptrdiff_t(r.bytes)),
                  std::vector<std::uint8_t>(r.bytes, 0));
        EXPECT_EQ(std::vector<std::uint8_t>(buffer.begin() + std::ptrdiff_t(r.bytes), buffer.end()),
                  std::vector<std::uint8_t>(64, 0xAB));
    }
}

// A read-back colour word A8R8G8B8 becomes a cube side byte by byte times
// 0.003921569, alpha from the top byte.
TEST(RadiosityGenerator, AmbientSideFromColourWord)
{
    struct Case
    {
        std::uint32_t word;
        tvx::Color4 side;
    };
    const Case cases[] = {
        {0x80FF4000u, {1.0f, 0.250980407f, 0.0f, 0.501960814f}},
        {0x00000000u, {0.0f, 0.0f, 0.0f, 0.0f}},
        {0xFF0000FFu, {0.0f, 0.0f, 1.0f, 1.0f}},
    };
    tvx::Light light;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.word);
        RadiosityGenerator::set_ambient_side_from_word(light, 4, c.word);
        const tvx::Color4& side = light.ambient_cube_colors[4];
        EXPECT_FLOAT_EQ(side.r, c.side.r);
        EXPECT_FLOAT_EQ(side.g, c.side.g);
        EXPECT_FLOAT_EQ(side.b, c.side.b);
        EXPECT_FLOAT_EQ(side.a, c.side.a);
    }
}

// set_effect stores what the texture generator makes under the name,
// destroying what the name held before; an unknown effect stores none.
// load_texture_generator of a file that is not there loads nothing.
TEST(RadiosityGenerator, EffectInstancesByName)
{
    RadiosityGenerator generator;
    generator.load_texture_generator(idstring("no/such/effects.xml"));
    tvx::XMLDocument document;
    ASSERT_TRUE(document.parse_memory("<texture_generator><effect name=\"sum\"><combiner/></effect>"
                                      "</texture_generator>"));
    generator.texture_generator->load(document.root(), "effects.xml");
    tg::TextureEffectInstanceInterface* first = generator.set_effect(idstring("accumulator"), idstring("sum"));
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(generator.effect_instance(idstring("accumulator")), first);
    tg::TextureEffectInstanceInterface* second = generator.set_effect(idstring("accumulator"), idstring("sum"));
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(generator.texture_generator->instance_count(), 1u);
    EXPECT_EQ(generator.effect_instance(idstring("accumulator")), second);
    EXPECT_EQ(generator.set_effect(idstring("accumulator"), idstring("none")), nullptr);
    EXPECT_EQ(generator.texture_generator->instance_count(), 0u);
    EXPECT_EQ(generator.effect_instance(idstring("accumulator")), nullptr);
    EXPECT_EQ(generator.effect_instances.count(idstring("accumulator")), 1u);
    // Without an instance nothing is reduced.
    EXPECT_EQ(generator.accumulate(nullptr, 1.0f, 1.0f), nullptr);
}

// generate_ambient_cubes without an argument or with nil does nothing but
// reset the pass; anything but a vector, or an element that is not a light,
// is the script cast error.
TEST(RadiosityGenerator, AmbientCubesArguments)
{
    RadiosityGenerator generator;
    generator.last_pass = 2;
    generator.generate_ambient_cubes({});
    EXPECT_EQ(generator.last_pass, 0);
    generator.generate_ambient_cubes({tvx::script::ScriptValue()});
    EXPECT_THROW(generator.generate_ambient_cubes({tvx::script::ScriptValue(2.0f)}), std::exception);
}
