// Texture resolution: which device texture each kind of engine texture
// gets, sharing by image file, release and reset, the clear of the render
// targets, lost-device recovery (recording layer), and a textured draw read
// back on the OpenGL layer.

#include "d3d9/atom_drawing.h"
#include "d3d9/d3d_render_device.h"
#include "d3d9/display_adapters.h"
#include "d3d9/light_cache.h"
#include "d3d9/support/device_modes.h"
#include "d3d9/texture_resolution.h"
#include "d3d9/video_textures.h"
#include "platform/d3d9/recording_layer.h"
#include "render/device/render_device_holder.h"
#include "render/general_image_parser.h"
#include "render/render_method.h"
#include "render/render_settings.h"
#include "scene/light.h"
#include "scene/producers.h"
#include "scene/video_texture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <string>

namespace {

namespace d3d = plat::d3d9;
using namespace tvx;
using namespace tvx::wd3d;

// An image "read from a file": 4 x 4 A8R8G8B8, each 2 x 2 quarter one
// colour (top left, top right, bottom left, bottom right).
class FileImage : public ImageParser
{
  public:
    explicit FileImage(std::string file, std::array<std::uint32_t, 4> quarters = {0xFFFF0000, 0xFF00FF00,
                                                                                  0xFF0000FF, 0xFFFFFFFF})
        : file_(std::move(file)), quarters_(quarters)
    {}
    std::uint32_t type_id() const override { return tvx::type_ids::general_image_parser; }
    std::string file_name() const override { return file_; }
    void image_info(ImageInfo& out) override { out = {pixel_formats::a8r8g8b8, 4, 4}; }
    void read_level(void* destination, std::uint32_t*, const ImageInfo& requested) override
    {
        ++reads;
        auto* out = static_cast<std::uint32_t*>(destination);
        for (std::uint32_t y = 0; y < requested.height; ++y)
            for (std::uint32_t x = 0; x < requested.width; ++x)
                out[y * requested.width + x] =
                    quarters_[(y * 2 / requested.height) * 2 + x * 2 / requested.width];
    }

    int reads = 0;

  private:
    std::string file_;
    std::array<std::uint32_t, 4> quarters_;
};

// A render target whose class answers an id of its own.
class OwnKindOfTarget : public WithTypeId<0x12345678, SimpleRenderTarget>
{
};

D3DRenderDeviceParameters mode(float width, float height, const std::string& adapter)
{
    return d3d9_test::windowed_mode(width, height, adapter);
}

// Hands a render-settings record to the device for one test; the device
// goes after the record, so it lets go of it when the test ends.
struct SettingsHanded
{
    SettingsHanded(D3DRenderDevice& device, RenderSettings& settings) : device(device)
    {
        device.set_render_settings(&settings);
    }
    ~SettingsHanded() { device.set_render_settings(nullptr); }
    SettingsHanded(const SettingsHanded&) = delete;
    SettingsHanded& operator=(const SettingsHanded&) = delete;
    D3DRenderDevice& device;
};

class TextureResolutionTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        journal = d3d::make_recording_journal();
        previous = d3d::set_direct3d_maker([this] { return d3d::create_recording_direct3d(journal); });
        // Engine textures release their device textures through it.
        holder = std::make_unique<RenderDeviceHolder>();
        device = std::make_unique<D3DRenderDevice>();
        ASSERT_TRUE(device->set_mode(mode(64, 32, "Recording Adapter")));
    }
    void TearDown() override
    {
        device.reset();
        holder.reset();
        d3d::set_direct3d_maker(previous);
    }
    D3DTextureResolver& resolver() { return device->texture_resolver(); }

    std::shared_ptr<d3d::RecordingJournal> journal;
    d3d::Direct3DMaker previous;
    std::unique_ptr<RenderDeviceHolder> holder;
    std::unique_ptr<D3DRenderDevice> device;
};

TEST_F(TextureResolutionTest, TexturesOfOneFileShareADeviceTextureUntilTheLastGoes)
{
    FileImage grass("grass.tga"), grass_again("grass.tga"), stone("stone.tga");
    SimpleTexture first, second, other;
    first.producer = &grass;
    second.producer = &grass_again;
    other.producer = &stone;
    D3DTvxTexture* shared = resolver().resolve(first);
    ASSERT_NE(shared, nullptr);
    EXPECT_EQ(resolver().resolve(second), shared);
    EXPECT_EQ(shared->use_count, 2u);
    EXPECT_EQ(first.device_object, shared);
    EXPECT_NE(resolver().resolve(other), shared);
    EXPECT_EQ(resolver().shared_count(), 2u);

    device->forget_texture(&first);
    EXPECT_EQ(first.device_object, nullptr);
    EXPECT_EQ(resolver().resolve(second), shared);
    EXPECT_EQ(shared->use_count, 1u);
    device->forget_texture(&second);
    EXPECT_EQ(resolver().shared_count(), 1u);
    // A texture never resolved is left alone.
    SimpleTexture unresolved;
    device->forget_texture(&unresolved);
    // Left: the other texture and the device's back-buffer copy.
    EXPECT_EQ(resolver().linked_count(), 2u);
}

// A file image that holds any number of levels (level count 0), so that a
// quality setting may drop top levels.
class ScalableFileImage : public FileImage
{
  public:
    using FileImage::FileImage;
    std::uint32_t level_count() override { return 0; }
};

TEST_F(TextureResolutionTest, TheTextureGroupPicksQualityAndPoolFromTheSettings)
{
    RenderSettings settings;
    const SettingsHanded handed(*device, settings);
    RequirementRecord user_settings;
    user_settings.strings = {{"texture_quality_terrain", "medium"}, {"texture_quality_default", "low"}};
    user_settings.booleans = {{"texture_managed_terrain", true}, {"texture_managed_units", false}};
    settings.settings = &user_settings;
    // The process-wide flag goes back however the test ends.
    struct DefaultPoolFlag
    {
        bool before = default_pool_textures;
        ~DefaultPoolFlag() { default_pool_textures = before; }
    } restore;
    default_pool_textures = true;
    struct Case
    {
        const char* group; // empty: none
        std::uint32_t side;
        d3d::Pool pool;
    };
    // A 4 x 4 source: medium drops one level, any other quality two.
    const Case cases[] = {
        {"terrain", 2, d3d::Pool::managed},
        {"units", 1, d3d::Pool::default_pool},
        {"", 1, d3d::Pool::default_pool},
    };
    std::vector<std::unique_ptr<ScalableFileImage>> images;
    std::vector<std::unique_ptr<SimpleTexture>> textures;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.group);
        images.push_back(std::make_unique<ScalableFileImage>(std::string("ground_") + c.group + ".tga"));
        auto texture = std::make_unique<SimpleTexture>();
        texture->producer = images.back().get();
        texture->group = script::idstring(c.group);
        D3DTvxTexture* wrapper = resolver().resolve(*texture);
        ASSERT_NE(wrapper, nullptr);
        const auto* layer_texture = static_cast<const d3d::LayerTexture*>(wrapper->base_texture());
        ASSERT_NE(layer_texture, nullptr);
        EXPECT_EQ(layer_texture->desc().width, c.side);
        EXPECT_EQ(layer_texture->desc().height, c.side);
        EXPECT_EQ(layer_texture->desc().pool, c.pool);
        textures.push_back(std::move(texture));
    }
    EXPECT_EQ(resolver().shared_count(), 3u);
    for (const auto& texture : textures)
        device->forget_texture(texture.get());
}

// The group is no part of what textures share by: one file read in two
// groups is one device texture, at the quality and in the pool of the group
// resolved first, reported under the file's name alone.
TEST_F(TextureResolutionTest, TexturesOfOneFileShareADeviceTextureWhateverTheirGroups)
{
    RenderSettings settings;
    const SettingsHanded handed(*device, settings);
    RequirementRecord user_settings;
    user_settings.strings = {{"texture_quality_terrain", "medium"}, {"texture_quality_units", "low"}};
    settings.settings = &user_settings;
    ScalableFileImage ground("ground.tga"), ground_again("ground.tga"), rock("rock.tga");
    SimpleTexture terrain, units, ungrouped, other;
    terrain.producer = &ground;
    terrain.group = script::idstring("terrain");
    units.producer = &ground_again;
    units.group = script::idstring("units");
    ungrouped.producer = &ground;
    other.producer = &rock;
    other.group = script::idstring("units");
    D3DTvxTexture* shared = resolver().resolve(terrain);
    ASSERT_NE(shared, nullptr);
    EXPECT_EQ(resolver().resolve(units), shared);
    EXPECT_EQ(resolver().resolve(ungrouped), shared);
    EXPECT_EQ(shared->use_count, 3u);
    // Made once, at the terrain's quality (one level dropped of four texels).
    EXPECT_EQ(static_cast<const d3d::LayerTexture*>(shared->base_texture())->desc().width, 2u);
    D3DTvxTexture* rock_texture = resolver().resolve(other);
    ASSERT_NE(rock_texture, shared);
    EXPECT_EQ(static_cast<const d3d::LayerTexture*>(rock_texture->base_texture())->desc().width, 1u);
    EXPECT_EQ(resolver().shared_count(), 2u);
    device->report_textures();
    std::vector<std::string> reported;
    for (const auto& [key, size] : device->texture_report())
        reported.push_back(key);
    std::sort(reported.begin(), reported.end());
    EXPECT_EQ(reported, (std::vector<std::string>{"ground.tga", "rock.tga"}));
    // The first one resolved going keeps the device texture for the others.
    device->forget_texture(&terrain);
    EXPECT_EQ(resolver().resolve(units), shared);
    EXPECT_EQ(shared->use_count, 2u);
    for (SimpleTexture* texture : {&units, &ungrouped, &other})
        device->forget_texture(texture);
    EXPECT_EQ(resolver().shared_count(), 0u);
}

// A working image in memory, read again whenever the device asks for it,
// that the program may make anew at another size: side x side texels of
// one colour.
class WorkingImage : public ImageProducer
{
  public:
    WorkingImage(std::uint32_t side, std::uint32_t colour) : side(side), colour(colour) {}
    bool is_dynamic() const override { return true; }
    void image_info(ImageInfo& out) override { out = {format, side, side}; }
    void read_level(void* destination, std::uint32_t*, const ImageInfo& requested) override
    {
        ++reads;
        std::fill_n(static_cast<std::uint32_t*>(destination), std::size_t(requested.width) * requested.height,
                    colour);
    }

    std::uint32_t format = pixel_formats::a8r8g8b8;
    std::uint32_t side;
    std::uint32_t colour;
    int reads = 0;
};

// An image of a given width, 4 rows high.
class WideImage : public ImageProducer
{
  public:
    explicit WideImage(std::uint32_t width) : width(width) {}
    void image_info(ImageInfo& out) override { out = {pixel_formats::a8r8g8b8, width, 4}; }
    void read_level(void*, std::uint32_t*, const ImageInfo&) override {}
    std::uint32_t width;
};

TEST_F(TextureResolutionTest, RegisteredTexturesOfManagedGroupsAreMadeAfterTheOthers)
{
    RenderSettings settings;
    const SettingsHanded handed(*device, settings);
    RequirementRecord user_settings;
    user_settings.booleans = {{"texture_managed_terrain", true}, {"texture_managed_units", false}};
    settings.settings = &user_settings;
    struct Case
    {
        const char* name;
        const char* group; // empty: none
        std::uint32_t width;
        bool piece; // registered through a piece of it (an atlas)
        std::uint32_t managed;
    };
    const Case cases[] = {
        {"wide_terrain", "terrain", 256, false, 1},
        {"atlas_terrain", "terrain", 64, true, 1},
        {"plain", "", 16, false, 0},
        {"narrow_units", "units", 8, false, 0},
        {"wider_units", "units", 32, false, 0},
    };
    device->set_immediate_creation(false);
    std::vector<std::unique_ptr<WideImage>> images;
    std::vector<std::unique_ptr<SimpleTexture>> textures;
    std::vector<std::unique_ptr<AtlasSubTexture>> pieces;
    for (const Case& c : cases) {
        images.push_back(std::make_unique<WideImage>(c.width));
        auto texture = std::make_unique<SimpleTexture>();
        texture->name = script::idstring(c.name);
        texture->group = script::idstring(c.group);
        texture->producer = images.back().get();
        if (c.piece) {
            pieces.push_back(std::make_unique<AtlasSubTexture>());
            pieces.back()->parent = texture.get();
            device->allocate_texture(pieces.back().get());
        } else {
            device->allocate_texture(texture.get());
        }
        textures.push_back(std::move(texture));
    }
    device->create_queued_resources();
    // Unmanaged textures first, each class widest first.
    // (The device registers textures of its own too.)
    std::vector<std::string> order;
    for (const auto& record : device->resource_manager().records()) {
        if (record->kind != D3DResourceRecord::texture)
            continue;
        const std::string name = static_cast<const Texture*>(record->target)->name.str();
        for (const Case& c : cases) {
            if (name == c.name) {
                order.push_back(name);
                EXPECT_EQ(record->managed, c.managed) << c.name;
            }
        }
    }
    EXPECT_EQ(order, (std::vector<std::string>{"wider_units", "plain", "narrow_units", "wide_terrain",
                                               "atlas_terrain"}));
    // A piece's release drops its atlas's registration.
    const std::size_t registered = device->resource_manager().records().size();
    for (const auto& piece : pieces)
        device->forget_texture(piece.get());
    for (const auto& texture : textures)
        device->forget_texture(texture.get());
    EXPECT_EQ(device->resource_manager().records().size(), registered - std::size(cases));
}

TEST_F(TextureResolutionTest, RegisteredRenderTargetsAreOrderedByTheirRowBytes)
{
    device->set_immediate_creation(false);
    struct Case
    {
        const char* name;
        std::uint32_t format;
        std::uint32_t width;
        std::uint32_t prepared_format;
        std::uint32_t size_key;
    };
    // An unspecified format is the back buffer's (A8R8G8B8).
    const Case cases[] = {
        {"sixteen_bit", pixel_formats::r5g6b5, 150, pixel_formats::r5g6b5, 300},
        {"unspecified", pixel_formats::none, 100, pixel_formats::a8r8g8b8, 400},
        {"narrow", pixel_formats::a8r8g8b8, 10, pixel_formats::a8r8g8b8, 40},
    };
    std::vector<std::unique_ptr<SimpleRenderTarget>> targets;
    for (const Case& c : cases) {
        targets.push_back(std::make_unique<SimpleRenderTarget>(c.format, c.width, 8));
        targets.back()->name = script::idstring(c.name);
        device->allocate_texture(targets.back().get());
    }
    device->create_queued_resources();
    std::vector<std::string> order;
    for (const auto& record : device->resource_manager().records()) {
        if (record->kind != D3DResourceRecord::render_target)
            continue;
        const std::string name = static_cast<const Texture*>(record->target)->name.str();
        for (const Case& c : cases) {
            if (name == c.name) {
                order.push_back(name);
                EXPECT_EQ(record->format, c.prepared_format) << c.name;
                EXPECT_EQ(record->size_key, c.size_key) << c.name;
            }
        }
    }
    EXPECT_EQ(order, (std::vector<std::string>{"unspecified", "sixteen_bit", "narrow"}));
    for (const auto& target : targets)
        device->forget_texture(target.get());
}

// Registering a simple texture again keeps the device texture it has (made
// once, from the image as it was); released and registered again, it is made
// from the image as it is.
TEST_F(TextureResolutionTest, RegisteringASimpleTextureAgainKeepsItsDeviceTexture)
{
    WorkingImage image(4, 0xFFFF0000);
    SimpleTexture texture(&image);
    const auto width = [&]() -> std::uint32_t {
        auto* wrapper = static_cast<D3DTvxTexture*>(texture.device_object);
        const auto* made = wrapper ? dynamic_cast<const d3d::LayerTexture*>(wrapper->base_texture()) : nullptr;
        return made ? made->desc().width : 0;
    };
    device->allocate_texture(&texture);
    EXPECT_EQ(width(), 4u);
    void* const linked = texture.device_object;
    const int reads = image.reads;
    image.side = 8;
    device->allocate_texture(&texture);
    EXPECT_EQ(width(), 4u);
    EXPECT_EQ(texture.device_object, linked);
    EXPECT_EQ(image.reads, reads);
    const auto& records = device->resource_manager().records();
    EXPECT_EQ(std::count_if(records.begin(), records.end(),
                            [&](const auto& record) { return record->target == &texture; }),
              1);
    device->forget_texture(&texture);
    device->allocate_texture(&texture);
    EXPECT_EQ(width(), 8u);
    device->forget_texture(&texture);
}

TEST_F(TextureResolutionTest, AResetForgetsTheLightSlots)
{
    Light first, second;
    LightCache& lights = device->atom_drawer()->lights();
    EXPECT_EQ(lights.light_slot(first), 0u);
    EXPECT_EQ(lights.light_slot(second), 1u);
    ASSERT_TRUE(device->set_mode(mode(64, 32, "Recording Adapter")));
    // Handed out afresh from slot 0.
    EXPECT_EQ(device->atom_drawer()->lights().light_slot(second), 0u);
    EXPECT_EQ(device->atom_drawer()->lights().light_slot(first), 1u);
}

TEST_F(TextureResolutionTest, AnUnloadedShaderLibraryStaysRegistered)
{
    device->set_immediate_creation(false);
    device->queue_shader_library("glow_lib");
    device->unload_shader_library("glow_lib");
    // Kept, so that the next creation pass loads it again.
    const auto& records = device->resource_manager().records();
    EXPECT_EQ(std::count_if(records.begin(), records.end(),
                            [](const auto& record) {
                                return record->kind == D3DResourceRecord::shader_library &&
                                       record->name == "glow_lib";
                            }),
              1);
}

// A simple texture's device texture is made once, when it is first
// resolved: binding it again after its image changed keeps the texture made
// from the image as it was (the producer is not read again, so nothing of
// another size is written into it). Released, it is made anew from the image
// as it is then.
TEST_F(TextureResolutionTest, ASimpleTextureIsMadeOnceAndAnewOnlyAfterItIsReleased)
{
    auto& layer = static_cast<d3d::RecordingDevice&>(*device->graphics_device());
    const auto bound = [&](std::uint32_t stage) -> const d3d::LayerTexture* {
        return dynamic_cast<const d3d::LayerTexture*>(layer.texture(stage));
    };
    struct Case
    {
        const char* change;
        std::function<void(WorkingImage& image, SimpleTexture& texture, WorkingImage& other)> apply;
        // After the release; 0: the stages bind nothing.
        std::uint32_t side;
        d3d::Format format;
    };
    const Case cases[] = {
        {"the image grows", [](WorkingImage& image, SimpleTexture&, WorkingImage&) { image.side = 8; }, 8,
         d3d::Format::a8r8g8b8},
        {"the image shrinks", [](WorkingImage& image, SimpleTexture&, WorkingImage&) { image.side = 2; }, 2,
         d3d::Format::a8r8g8b8},
        {"the image changes format",
         [](WorkingImage& image, SimpleTexture&, WorkingImage&) { image.format = pixel_formats::x8r8g8b8; }, 4,
         d3d::Format::x8r8g8b8},
        {"another image of twice the size",
         [](WorkingImage&, SimpleTexture& texture, WorkingImage& other) { texture.producer = &other; }, 8,
         d3d::Format::a8r8g8b8},
        {"no image any more",
         [](WorkingImage&, SimpleTexture& texture, WorkingImage&) { texture.producer = nullptr; }, 0,
         d3d::Format::a8r8g8b8},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.change);
        WorkingImage image(4, 0xFFFF0000), doubled(8, 0xFF00FF00);
        SimpleTexture texture(&image);
        for (std::uint32_t stage : {0u, 1u})
            device->state_cache().set_stage_texture(layer, stage, &texture);
        const d3d::LayerTexture* const made = bound(0);
        ASSERT_NE(made, nullptr);
        EXPECT_EQ(made->desc().width, 4u);
        const int reads = image.reads;
        void* const linked = texture.device_object;

        c.apply(image, texture, doubled);
        device->state_cache().set_stage_texture(layer, 0, &texture);
        for (std::uint32_t stage : {0u, 1u}) {
            EXPECT_EQ(bound(stage), made);
            EXPECT_EQ(bound(stage)->desc().width, 4u);
            EXPECT_EQ(bound(stage)->desc().format, d3d::Format::a8r8g8b8);
        }
        EXPECT_EQ(texture.device_object, linked);
        EXPECT_EQ(image.reads, reads);
        EXPECT_EQ(doubled.reads, 0);

        device->forget_texture(&texture);
        device->state_cache().set_stage_texture(layer, 0, &texture);
        if (c.side == 0) {
            EXPECT_EQ(layer.texture(0), nullptr);
        } else {
            ASSERT_NE(bound(0), nullptr);
            EXPECT_EQ(bound(0)->desc().width, c.side);
            EXPECT_EQ(bound(0)->desc().height, c.side);
            EXPECT_EQ(bound(0)->desc().format, c.format);
        }
        device->forget_texture(&texture);
    }

    // A texture read from a file is read once however often it is bound.
    FileImage file("rock.tga");
    SimpleTexture from_file(&file);
    device->state_cache().set_stage_texture(layer, 0, &from_file);
    const int reads = file.reads;
    EXPECT_GT(reads, 0);
    for (int i = 0; i < 2; ++i)
        device->state_cache().set_stage_texture(layer, 0, &from_file);
    EXPECT_EQ(file.reads, reads);
    device->forget_texture(&from_file);
}

// A texture the hardware cannot hold: its registration leaves it without a
// device texture, but binding or drawing into it hands the error to whoever
// binds, and nothing that was bound before is given up.
TEST_F(TextureResolutionTest, ATextureTheHardwareCannotHoldFailsItsBindingNotItsRegistration)
{
    auto& layer = static_cast<d3d::RecordingDevice&>(*device->graphics_device());
    WorkingImage good(4, 0xFFFF0000), palette(4, 0xFF00FF00);
    palette.format = pixel_formats::a8p8; // no device format holds it
    SimpleTexture shown(&good), refused(&palette);
    device->state_cache().set_stage_texture(layer, 0, &shown);
    const d3d::StageTexture* const before = layer.texture(0);
    ASSERT_NE(before, nullptr);

    EXPECT_NO_THROW(device->allocate_texture(&refused));
    EXPECT_EQ(refused.device_object, nullptr);
    const auto& records = device->resource_manager().records();
    EXPECT_EQ(std::count_if(records.begin(), records.end(),
                            [&](const auto& record) { return record->target == &refused; }),
              1);
    for (int attempt = 0; attempt < 2; ++attempt) {
        try {
            device->state_cache().set_stage_texture(layer, 0, &refused);
            ADD_FAILURE() << "binding a texture the hardware cannot hold raised nothing";
        } catch (const CapabilityViolationException& error) {
            EXPECT_STREQ(error.what(), "Direct3D - Unknown capability violation exception.");
        }
        EXPECT_EQ(layer.texture(0), before);
        EXPECT_EQ(device->state_cache().stage_device_texture(0), shown.device_object);
        EXPECT_EQ(refused.device_object, nullptr);
    }
    // A colour target of a format no target holds (a luminance texture):
    // the same error, and the target in place stays.
    SimpleRenderTarget luminance(pixel_formats::p8, 16, 16);
    EXPECT_THROW(device->set_render_target(0, &luminance), CapabilityViolationException);
    EXPECT_EQ(device->state_cache().colour_target(0), nullptr);
    EXPECT_FALSE(luminance.drawn);
    device->state_cache().set_stage_texture(layer, 0, nullptr);
    device->forget_texture(&refused);
    device->forget_texture(&shown);
}

TEST_F(TextureResolutionTest, CubesShareOnlyWhenEveryFaceComesFromAFile)
{
    FileImage sky("sky.dds");
    CubicTexture a, b;
    a.faces[0] = b.faces[0] = &sky;
    EXPECT_EQ(sharing_key(a), "sky.dds");
    EXPECT_EQ(resolver().resolve(a), resolver().resolve(b));
    // The normalisation cube's faces are generated: never shared.
    CubicTexture& normalise = resolver().normalization_cube();
    EXPECT_EQ(sharing_key(normalise), "");
    CubicTexture mixed;
    mixed.faces[0] = &sky;
    mixed.faces[1] = normalise.faces[1];
    EXPECT_EQ(sharing_key(mixed), "");
    D3DTvxTexture* cube = resolver().resolve(normalise);
    ASSERT_NE(cube, nullptr);
    ASSERT_NE(cube->base_texture(), nullptr);
    EXPECT_TRUE(static_cast<d3d::LayerTexture*>(cube->base_texture())->desc().cube);
    EXPECT_EQ(static_cast<d3d::LayerTexture*>(cube->base_texture())->desc().width, 256u);
}

TEST_F(TextureResolutionTest, EachKindGetsTheDeviceTextureOfItsExactTypeId)
{
    FileImage image("a.tga");
    SimpleTexture parent;
    parent.producer = &image;
    const float offset[2] = {0, 0}, scale[2] = {0.5f, 0.5f};
    struct Case
    {
        const char* kind;
        std::function<std::unique_ptr<Texture>()> make;
        bool wrapper, samples, target, listed;
    };
    const Case cases[] = {
        {"simple",
         [&] {
             auto t = std::make_unique<SimpleTexture>();
             t->producer = &image;
             return t;
         },
         true, true, false, false},
        {"volume", [] { return std::make_unique<VolumetricTexture>(); }, true, false, false, false},
        {"updatable", [&] { return std::make_unique<UpdatableTexture>(&image); }, true, true, false, false},
        {"render target",
         [] { return std::make_unique<SimpleRenderTarget>(pixel_formats::a8r8g8b8, 16, 16); }, true, true,
         true, true},
        {"depth target", [] { return std::make_unique<SimpleRenderTarget>(pixel_formats::d24s8, 16, 16); },
         true, false, true, true},
        {"back buffer", [] { return std::make_unique<BackBufferTexture>(); }, true, false, false, false},
        {"depth buffer", [] { return std::make_unique<DepthStencilTexture>(); }, true, false, false, false},
        {"back-buffer copy", [] { return std::make_unique<BackBufferCopyTexture>(); }, true, true, false,
         false},
        {"own kind of target", [] { return std::make_unique<OwnKindOfTarget>(); }, false, false, false,
         false},
        {"atlas piece",
         [&] { return std::make_unique<AtlasSubTexture>(&parent, offset, scale, false, false, 0); }, true,
         true, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.kind);
        std::unique_ptr<Texture> texture = c.make();
        D3DTvxTexture* wrapper = resolver().resolve(*texture);
        EXPECT_EQ(wrapper != nullptr, c.wrapper);
        EXPECT_EQ(texture->device_object != nullptr, c.wrapper);
        if (!wrapper)
            continue;
        EXPECT_EQ(wrapper->base_texture() != nullptr, c.samples);
        EXPECT_EQ(wrapper->surface() != nullptr, c.target);
        EXPECT_EQ(resolver().render_target_count(), c.listed ? 1u : 0u);
        device->forget_texture(texture.get());
        EXPECT_EQ(resolver().render_target_count(), 0u);
    }
    // The atlas piece used its parent's device texture.
    EXPECT_NE(parent.device_object, nullptr);
    // Pieces of pieces reach the atlas; pieces that refer to each other
    // have none.
    AtlasSubTexture piece(&parent, offset, scale, false, false, 0),
        piece_of_piece(&piece, offset, scale, false, false, 0);
    EXPECT_EQ(resolver().resolve(piece_of_piece), parent.device_object);
    AtlasSubTexture first_loop, second_loop;
    first_loop.parent = &second_loop;
    second_loop.parent = &first_loop;
    EXPECT_EQ(resolver().resolve(first_loop), nullptr);
}

// A video the texture shows: a file name, open or closed.
class NamedVideo : public VideoFrameSource
{
  public:
    NamedVideo(std::string file, bool open = true) : file_(std::move(file)), open_(open) {}
    std::uint32_t width() const override { return 4; }
    std::uint32_t height() const override { return 2; }
    bool is_open() const override { return open_; }
    void pause() override {}
    void resume() override {}
    bool advance() override { return false; }
    bool copy_frame(std::uint8_t*, std::int32_t, std::uint32_t) override { return false; }
    std::string video_file() const override { return file_; }

  private:
    std::string file_;
    bool open_;
};

// Video textures share a device texture by the file of the video they show,
// and all those without an open video share the one of "<no video
// assigned>". What the shared device texture holds is the frame of the video
// texture bound last, even of one given a video after it was resolved, and
// it outlives the texture it was made for.
TEST_F(TextureResolutionTest, VideoTexturesShareByTheFileTheyShow)
{
    VideoTextureRegistry registry;
    NamedVideo intro("movies/intro.bik"), intro_again("movies/intro.bik"), outro("movies/outro.bik"),
        closed("movies/intro.bik", false), unnamed("");
    VideoTexture pooled(4, 2), larger_pool(8, 4), closed_video(&closed);
    VideoTexture showing(&intro), showing_again(&intro_again), other(&outro), nameless(&unnamed);
    struct Case
    {
        VideoTexture* texture;
        const char* key; // "": never shared
        VideoTexture* shares_with;
    };
    const Case cases[] = {
        {&pooled, "<no video assigned>", nullptr},
        {&larger_pool, "<no video assigned>", &pooled},
        {&closed_video, "<no video assigned>", &pooled},
        {&showing, "movies/intro.bik", nullptr},
        {&showing_again, "movies/intro.bik", &showing},
        {&other, "movies/outro.bik", nullptr},
        {&nameless, "", nullptr},
    };
    std::set<D3DTvxTexture*> made;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        EXPECT_EQ(sharing_key(*c.texture), c.key);
        D3DTvxTexture* wrapper = resolver().resolve(*c.texture);
        ASSERT_NE(wrapper, nullptr);
        if (c.shares_with)
            ASSERT_EQ(wrapper, c.shares_with->device_object);
        else
            EXPECT_TRUE(made.insert(wrapper).second);
    }
    const auto use_count = [](const VideoTexture& texture) {
        return static_cast<const D3DTvxTexture*>(texture.device_object)->use_count;
    };
    EXPECT_EQ(use_count(pooled), 3u);
    EXPECT_EQ(use_count(showing), 2u);
    EXPECT_EQ(use_count(nameless), 1u);
    device->report_textures();
    std::vector<std::string> reported;
    for (const auto& [key, size] : device->texture_report())
        reported.push_back(key);
    std::sort(reported.begin(), reported.end());
    EXPECT_EQ(reported,
              (std::vector<std::string>{"<no video assigned>", "movies/intro.bik", "movies/outro.bik"}));

    // A pooled texture that is given a video keeps its device texture, which
    // shows the frame of whichever texture is bound, also at equal versions.
    larger_pool.set_video(&intro);
    pooled.set_video(&outro);
    ASSERT_EQ(pooled.version, larger_pool.version);
    std::fill(pooled.pixels.begin(), pooled.pixels.end(), std::uint8_t(0x11));
    std::fill(larger_pool.pixels.begin(), larger_pool.pixels.end(), std::uint8_t(0x22));
    d3d::GraphicsDevice& layer = *device->graphics_device();
    auto* shared = static_cast<D3DVideoTexture*>(pooled.device_object);
    const auto shown = [&] {
        std::vector<std::uint8_t> bytes;
        EXPECT_EQ(layer.resources()->read_texture(*shared->base_texture(), 0, 0, &bytes), d3d::ok);
        return bytes;
    };
    for (VideoTexture* bound : {&larger_pool, &pooled, &larger_pool}) {
        device->state_cache().set_stage_texture(layer, 0, bound);
        EXPECT_EQ(shown(), bound->pixels);
    }
    // The texture it was made for goes; the others still show their frames.
    device->state_cache().set_stage_texture(layer, 0, nullptr);
    device->forget_texture(&pooled);
    EXPECT_EQ(shared->use_count, 2u);
    ++larger_pool.version;
    std::fill(larger_pool.pixels.begin(), larger_pool.pixels.end(), std::uint8_t(0x33));
    device->state_cache().set_stage_texture(layer, 0, &larger_pool);
    EXPECT_EQ(shown(), larger_pool.pixels);
    device->state_cache().set_stage_texture(layer, 0, nullptr);
    for (VideoTexture* texture : {&larger_pool, &closed_video, &showing, &showing_again, &other, &nameless})
        device->forget_texture(texture);
    EXPECT_EQ(resolver().shared_count(), 0u);
}

TEST_F(TextureResolutionTest, UpdatableTexturesAreTripleBufferedAsTheirFlagSays)
{
    FileImage image("lightmap");
    for (bool triple : {true, false}) {
        SCOPED_TRACE(triple);
        UpdatableTexture texture(&image);
        texture.triple_buffered = triple;
        journal->calls.clear();
        auto* wrapper = static_cast<D3DUpdatableTexture*>(resolver().resolve(texture));
        ASSERT_NE(wrapper, nullptr);
        EXPECT_EQ(journal->count("create_texture("), triple ? 3u : 1u);
        std::vector<std::uint32_t> order;
        for (int i = 0; i < 4; ++i) {
            ++texture.version;
            wrapper->update(texture);
            order.push_back(wrapper->current());
        }
        EXPECT_EQ(order, triple ? (std::vector<std::uint32_t>{1, 2, 0, 1}) : (std::vector<std::uint32_t>{0, 0, 0, 0}));
        device->forget_texture(&texture);
    }
}

TEST_F(TextureResolutionTest, TheDevicesOwnTargetsBindTheDevicesSurfaces)
{
    SimpleRenderTarget target(pixel_formats::a8r8g8b8, 16, 16);
    device->set_render_target(0, &target);
    EXPECT_TRUE(target.drawn);
    journal->calls.clear();
    device->set_render_target(0, device->back_buffer_texture());
    device->set_depth_buffer(device->depth_stencil_texture());
    EXPECT_EQ(journal->calls_starting("SetRenderTarget"),
              (std::vector<std::string>{"SetRenderTarget(0, null)"}));
    EXPECT_EQ(device->state_cache().colour_target(0), nullptr);
    EXPECT_EQ(device->back_buffer_texture()->image_info()->width, 64u);
    EXPECT_EQ(device->back_buffer_texture()->image_info()->height, 32u);
}

TEST_F(TextureResolutionTest, PresentClearsTheTargetsThatAllowIt)
{
    SimpleRenderTarget cleared(pixel_formats::a8r8g8b8, 16, 16), kept(pixel_formats::a8r8g8b8, 16, 16),
        depth(pixel_formats::d24s8, 16, 16);
    kept.disable_clear = true;
    for (SimpleRenderTarget* target : {&cleared, &kept, &depth}) {
        ASSERT_NE(resolver().resolve(*target), nullptr);
        target->drawn = true;
    }
    journal->calls.clear();
    ASSERT_TRUE(device->present());
    EXPECT_FALSE(cleared.drawn);
    EXPECT_TRUE(kept.drawn);
    EXPECT_FALSE(depth.drawn);
    EXPECT_EQ(journal->count("Clear("), 2u);
    // The creation pass clears every target.
    kept.drawn = true;
    device->create_queued_resources();
    EXPECT_FALSE(kept.drawn);
}

TEST_F(TextureResolutionTest, TheBackBufferCopyIsClearedOnlyWhileItExists)
{
    // Made with the device in immediate mode, and cleared after frames.
    ASSERT_NE(device->back_buffer_copy_texture()->device_object, nullptr);
    ASSERT_TRUE(device->present());
    // Dropped (as before a reset) and not made again: the clear after a
    // frame must not reach it.
    SimpleRenderTarget target(pixel_formats::a8r8g8b8, 16, 16);
    resolver().release_textures();
    EXPECT_EQ(device->back_buffer_copy_texture()->device_object, nullptr);
    resolver().resolve(target);
    ASSERT_TRUE(device->present());

    // A device made while creation waits for the creation pass (a main
    // script loading its world) has no copy at its first frames.
    device.reset();
    device = std::make_unique<D3DRenderDevice>();
    device->set_immediate_creation(false);
    ASSERT_TRUE(device->set_mode(mode(64, 32, "Recording Adapter")));
    EXPECT_EQ(device->back_buffer_copy_texture()->device_object, nullptr);
    device->texture_resolver().resolve(target);
    ASSERT_TRUE(device->present());
    device->create_queued_resources();
    EXPECT_NE(device->back_buffer_copy_texture()->device_object, nullptr);
    device->forget_texture(&target);
}

// What a shader reading the back-buffer copy sees after a present: the
// clear colour, whether or not a copy was taken in the frame; the device
// fills it only when a copy or a new clear colour changed it.
TEST_F(TextureResolutionTest, TheBackBufferCopyReadsAsClearedAfterEveryPresent)
{
    auto* copy = dynamic_cast<D3DBackBufferCopyTexture*>(
        static_cast<D3DTvxTexture*>(device->back_buffer_copy_texture()->device_object));
    ASSERT_NE(copy, nullptr);
    d3d::GraphicsDevice* layer = device->graphics_device();
    const auto copy_texels = [&] {
        std::vector<std::uint8_t> bytes;
        EXPECT_EQ(layer->resources()->read_texture(*copy->base_texture(), 0, 0, &bytes), d3d::ok);
        std::vector<std::uint32_t> texels(bytes.size() / 4);
        std::memcpy(texels.data(), bytes.data(), texels.size() * 4);
        return texels;
    };
    const auto all_are = [](const std::vector<std::uint32_t>& texels, std::uint32_t argb) {
        return !texels.empty() && std::all_of(texels.begin(), texels.end(), [&](std::uint32_t t) { return t == argb; });
    };
    device->set_clear_colour(0x80402010u);
    ASSERT_TRUE(device->present());
    EXPECT_TRUE(all_are(copy_texels(), 0x80402010u));

    struct Frame
    {
        const char* name;
        bool copy_taken;
        std::uint32_t clear_colour;
        std::size_t fills;
    };
    const Frame frames[] = {
        {"no copy, same colour", false, 0x80402010u, 0},
        {"a copy", true, 0x80402010u, 1},
        {"no copy again", false, 0x80402010u, 0},
        {"a new clear colour", false, 0xFF00FF00u, 1},
        {"a copy and a new colour", true, 0x11223344u, 1},
    };
    for (const Frame& frame : frames) {
        SCOPED_TRACE(frame.name);
        device->set_clear_colour(frame.clear_colour);
        if (frame.copy_taken) {
            ASSERT_EQ(layer->clear(0, nullptr, d3d::clear_target, 0xFFABCDEFu, 1.0f, 0), d3d::ok);
            copy->update(*device->back_buffer_copy_texture());
            EXPECT_TRUE(all_are(copy_texels(), 0xFFABCDEFu));
        }
        journal->calls.clear();
        ASSERT_TRUE(device->present());
        EXPECT_EQ(journal->count("fill_texture("), frame.fills);
        EXPECT_EQ(journal->count("write_texture("), 0u);
        EXPECT_TRUE(all_are(copy_texels(), frame.clear_colour));
    }
}

TEST_F(TextureResolutionTest, ALostDeviceGetsEveryRegisteredTextureAndTargetBack)
{
    FileImage image("wall.tga");
    SimpleTexture wall;
    wall.producer = &image;
    SimpleRenderTarget target(pixel_formats::a8r8g8b8, 16, 16);
    device->allocate_texture(&wall);
    device->allocate_texture(&target);
    ASSERT_NE(wall.device_object, nullptr);
    ASSERT_NE(target.device_object, nullptr);
    device->set_render_target(0, &target);
    device->state_cache().set_stage_texture(*device->graphics_device(), 0, &wall);
    const int reads = image.reads;
    const std::size_t surfaces = journal->count("CreateTargetSurface");

    journal->present_results = {d3d::error_device_lost};
    journal->cooperative_level_results = {d3d::error_device_not_reset};
    EXPECT_FALSE(device->present());
    // Made again by the creation pass that follows the reset.
    ASSERT_NE(wall.device_object, nullptr);
    ASSERT_NE(target.device_object, nullptr);
    EXPECT_GT(image.reads, reads);
    EXPECT_GT(journal->count("CreateTargetSurface"), surfaces);
    EXPECT_EQ(device->state_cache().colour_target(0), nullptr);
    EXPECT_EQ(device->state_cache().stage_texture(0), nullptr);
    // With the device's back-buffer copy.
    EXPECT_EQ(resolver().linked_count(), 3u);
}

TEST_F(TextureResolutionTest, MultiBufferedTargetsDrawIntoTheirBuffersInTurn)
{
    MultiBufferedRenderTarget target(pixel_formats::a8r8g8b8, 16, 16);
    auto* wrapper = static_cast<D3DMultiBufferedRenderTarget*>(resolver().resolve(target));
    ASSERT_NE(wrapper, nullptr);
    ASSERT_EQ(wrapper->count(), 2u);
    for (std::uint32_t binding = 0; binding < 4; ++binding) {
        EXPECT_EQ(wrapper->surface(), wrapper->buffer(binding % 2));
        // What was drawn before is sampled meanwhile, and read back.
        EXPECT_EQ(wrapper->base_texture(), wrapper->buffer((binding + 1) % 2));
        EXPECT_EQ(wrapper->bound_surface(), wrapper->buffer(binding % 2));
    }
    MultiBufferedRenderTarget none(pixel_formats::a8r8g8b8, 16, 16);
    none.buffer_count = 0;
    auto* single = static_cast<D3DMultiBufferedRenderTarget*>(resolver().resolve(none));
    ASSERT_EQ(single->count(), 1u);
    EXPECT_EQ(single->surface(), single->surface());
    // Any count the target asks for makes its buffers, used in turn.
    MultiBufferedRenderTarget many(pixel_formats::a8r8g8b8, 16, 16);
    many.buffer_count = 17;
    auto* ring = static_cast<D3DMultiBufferedRenderTarget*>(resolver().resolve(many));
    ASSERT_EQ(ring->count(), 17u);
    for (std::uint32_t binding = 0; binding < 18; ++binding)
        EXPECT_EQ(ring->surface(), ring->buffer(binding % 17)) << binding;
}

TEST(SharingKey, ImagesNotYetOpenedAreKeyedByTheirNames)
{
    // No file system exists here: nothing may be read to make a key.
    GeneralImageParser a("textures/a"), a_again("textures/a"), b("textures/b"), unnamed;
    SimpleTexture first, second, other, nameless, without;
    first.producer = &a;
    second.producer = &a_again;
    other.producer = &b;
    nameless.producer = &unnamed;
    EXPECT_EQ(sharing_key(first), sharing_key(second));
    EXPECT_NE(sharing_key(first), sharing_key(other));
    EXPECT_EQ(sharing_key(nameless), "");
    EXPECT_EQ(sharing_key(without), "");
    VolumetricTexture volume;
    EXPECT_EQ(sharing_key(volume), "");
}

TEST_F(TextureResolutionTest, SharedTexturesAreReportedLargestFirst)
{
    FileImage a("a.tga"), b("b.tga");
    SimpleTexture first, second;
    first.producer = &a;
    second.producer = &b;
    resolver().resolve(first);
    resolver().resolve(second);
    device->report_textures();
    ASSERT_EQ(device->texture_report().size(), 2u);
    EXPECT_EQ(device->texture_report()[0].first, "a.tga");
}

// --------------------------------------------------------------- OpenGL

// A triangle of one colour with texture coordinates that map the texture
// once onto the screen (u = 0 at the left, v = 0 at the top).
class ScreenTriangle : public GeometryProducer
{
  public:
    ScreenTriangle(std::array<float, 6> corners, std::uint32_t colour) : corners_(corners), colour_(colour) {}
    std::uint32_t usage() const override { return 0; }
    void description(ChannelList& channels, std::uint32_t& vertex_count) const override
    {
        channels = {
            {3, vertex_channel::position}, {5, vertex_channel::colour0}, {2, vertex_channel::texcoord0}};
        vertex_count = 3;
    }
    void produce(std::uint8_t* destination, std::uint32_t first, std::uint32_t count) override
    {
        for (std::uint32_t i = first; i < first + count; ++i) {
            const float x = corners_[i * 2], y = corners_[i * 2 + 1];
            const float vertex[5] = {x, y, 0.5f, (x + 1) / 2, (1 - y) / 2};
            std::uint8_t* out = destination + std::size_t(i - first) * 24;
            std::memcpy(out, vertex, 12);
            std::memcpy(out + 12, &colour_, 4);
            std::memcpy(out + 16, vertex + 3, 8);
        }
    }

  private:
    std::array<float, 6> corners_;
    std::uint32_t colour_;
};

// Counter-clockwise on screen: the default rasterizer culls clockwise faces.
const std::array<float, 6> whole_screen = {-1, 3, -1, -1, 3, -1};
const std::array<float, 6> top_half = {-1, 4, -1, 0, 4, 0};

class TextureSlot : public ShaderParameterSource
{
  public:
    explicit TextureSlot(Texture* texture) : texture_(texture) {}
    Texture* texture(std::uint32_t slot) override { return slot == 0 ? texture_ : nullptr; }

  private:
    Texture* texture_;
};

// A device on the OpenGL layer (16 x 8) drawing atoms at once, with one
// method per shader.
struct GlDevice
{
    GlDevice()
    {
        std::vector<AdapterInfo> adapters;
        enumerate_adapters(adapters);
        if (adapters.empty() || !device.set_mode(mode(16, 8, adapters[0].description)))
            return;
        layer = device.graphics_device();
        device.set_immediate_mode(true);
        device.begin_scene();
    }
    void draw(GeometryProducer& geometry, std::int32_t shader, ShaderParameterSource& source)
    {
        DefaultRenderMethod method;
        method.shader_id = shader;
        RenderTemplate render_template;
        render_template.techniques = {{{&method, false, 0.0f, 0.0f}}};
        RenderAtom atom;
        atom.render_template = &render_template;
        atom.geometry = {&geometry};
        atom.primitive_kind = 3;
        atom.primitive_count = 1;
        atom.parameters = &source;
        device.submit_atom(atom);
    }
    std::uint32_t pixel(int x, int y)
    {
        std::vector<std::uint8_t> pixels(16 * 8 * 4);
        if (layer->read_back_buffer(pixels.data(), 16 * 4) != d3d::ok)
            return 0xDEADBEEF;
        std::uint32_t value;
        std::memcpy(&value, &pixels[(std::size_t(y) * 16 + std::size_t(x)) * 4], 4);
        return value;
    }

    RenderDeviceHolder holder;
    D3DRenderDevice device;
    d3d::GraphicsDevice* layer = nullptr;
};

constexpr std::int32_t gouraud_shader = 1;
// Gouraud colour times the diffuse texture (slot 0).
constexpr std::int32_t diffuse_shader = 2;

TEST(TextureResolutionGl, AnAtomsMaterialTextureIsSampledOnTheScreen)
{
    GlDevice gl;
    ASSERT_NE(gl.layer, nullptr);
    FileImage image("quarters.tga");
    SimpleTexture texture;
    texture.producer = &image;
    ScreenTriangle triangle(whole_screen, 0xFFFFFFFF);
    TextureSlot source(&texture);
    gl.layer->clear(0, nullptr, d3d::clear_target | d3d::clear_z_buffer, 0xFF000000, 1.0f, 0);
    gl.draw(triangle, diffuse_shader, source);
    EXPECT_EQ(gl.pixel(4, 2), 0xFFFF0000u);
    EXPECT_EQ(gl.pixel(12, 2), 0xFF00FF00u);
    EXPECT_EQ(gl.pixel(4, 6), 0xFF0000FFu);
    EXPECT_EQ(gl.pixel(12, 6), 0xFFFFFFFFu);

    // Released, the texture is unbound from the layer before it goes: the
    // next draw samples no texture.
    gl.device.forget_texture(&texture);
    EXPECT_EQ(texture.device_object, nullptr);
    gl.layer->clear(0, nullptr, d3d::clear_target | d3d::clear_z_buffer, 0xFF000000, 1.0f, 0);
    TextureSlot none(nullptr);
    gl.draw(triangle, diffuse_shader, none);
    EXPECT_NE(gl.pixel(4, 2), 0xFFFF0000u);
}

TEST(TextureResolutionGl, AWorkingImageMadeAnewAtTwiceItsSizeIsSampledOnceTheTextureIsReleased)
{
    GlDevice gl;
    ASSERT_NE(gl.layer, nullptr);
    WorkingImage patch(4, 0xFFFF0000), doubled(8, 0xFF00FF00);
    SimpleTexture texture(&patch);
    ScreenTriangle triangle(whole_screen, 0xFFFFFFFF);
    TextureSlot source(&texture);
    gl.layer->clear(0, nullptr, d3d::clear_target | d3d::clear_z_buffer, 0xFF000000, 1.0f, 0);
    gl.draw(triangle, diffuse_shader, source);
    EXPECT_EQ(gl.pixel(8, 4), 0xFFFF0000u);

    // The texture made from the first image is still the one sampled.
    texture.producer = &doubled;
    gl.layer->clear(0, nullptr, d3d::clear_target | d3d::clear_z_buffer, 0xFF000000, 1.0f, 0);
    gl.draw(triangle, diffuse_shader, source);
    EXPECT_EQ(gl.pixel(8, 4), 0xFFFF0000u);
    EXPECT_EQ(doubled.reads, 0);

    gl.device.forget_texture(&texture);
    gl.layer->clear(0, nullptr, d3d::clear_target | d3d::clear_z_buffer, 0xFF000000, 1.0f, 0);
    gl.draw(triangle, diffuse_shader, source);
    EXPECT_EQ(gl.pixel(8, 4), 0xFF00FF00u);
    const auto* sampled = static_cast<const d3d::LayerTexture*>(
        static_cast<D3DTvxTexture*>(texture.device_object)->base_texture());
    ASSERT_NE(sampled, nullptr);
    EXPECT_EQ(sampled->desc().width, 8u);
    gl.device.forget_texture(&texture);
}

TEST(TextureResolutionGl, WhatIsDrawnIntoATargetIsSampledTheRightWayUp)
{
    GlDevice gl;
    ASSERT_NE(gl.layer, nullptr);
    SimpleRenderTarget target(pixel_formats::a8r8g8b8, 16, 8);
    gl.device.set_render_target(0, &target);
    ASSERT_EQ(gl.device.state_cache().colour_target(0), &target);
    gl.layer->clear(0, nullptr, d3d::clear_target | d3d::clear_z_buffer, 0xFF000000, 1.0f, 0);
    ScreenTriangle top(top_half, 0xFF20C040);
    TextureSlot none(nullptr);
    gl.draw(top, gouraud_shader, none);
    gl.device.set_render_target(0, nullptr);

    gl.layer->clear(0, nullptr, d3d::clear_target | d3d::clear_z_buffer, 0xFF808080, 1.0f, 0);
    ScreenTriangle whole(whole_screen, 0xFFFFFFFF);
    TextureSlot sampled(&target);
    gl.draw(whole, diffuse_shader, sampled);
    EXPECT_EQ(gl.pixel(4, 1), 0xFF20C040u);
    EXPECT_EQ(gl.pixel(12, 2), 0xFF20C040u);
    EXPECT_EQ(gl.pixel(4, 6), 0xFF000000u);
}

} // namespace
