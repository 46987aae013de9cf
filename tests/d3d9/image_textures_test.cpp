// Device textures of images: format choice, the shapes the device's limits
// and the quality settings give, and the levels read into the layer.

#include "d3d9/image_textures.h"

#include "d3d9/d3d_errors.h"
#include "platform/d3d9/recording_layer.h"
#include "platform/d3d9/recording_resources.h"
#include "render/image/image_producer.h"
#include "render/support/image_files.h"
#include "scene/dds_image.h"
#include "scene/texture.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <vector>

namespace {

using namespace tvx;
using namespace tvx::wd3d;
namespace pd = plat::d3d9;

// Limits for the cube shape checks and the texture-making fixture. Neither the power-of-two nor
// the square-only bit is set, so sizes are not rounded: a cube 200 wide stays 200 instead of
// growing to 256.
pd::DeviceCaps mip_caps()
{
    pd::DeviceCaps caps;
    caps.texture_caps = pd::texture_caps_mip_map | pd::texture_caps_cube_map | pd::texture_caps_mip_cube_map;
    caps.max_texture_width = caps.max_texture_height = 4096;
    return caps;
}

// A setting becomes the number of top levels to drop: 0 for high, 1 for medium, 2 for low. "HIGH"
// must give 0 even in capitals; were it not recognised and the default used instead, the result
// would be 2.
TEST(ImageTexturesTest, QualitySettingsDropTopLevels)
{
    std::map<std::string, std::string> settings = {{"texture_quality_terrain", "medium"},
                                                   {"texture_quality_units", "HIGH"},
                                                   {"texture_quality_default", "low"}};
    // Holds the map by reference, so the erase further down is seen without building a new lookup.
    // An empty optional for a missing name is what sends a group to the default entry.
    SettingLookup lookup = [&settings](const std::string& name) -> std::optional<std::string> {
        auto found = settings.find(name);
        return found == settings.end() ? std::nullopt : std::optional<std::string>(found->second);
    };
    EXPECT_EQ(texture_quality(lookup, "terrain"), 1u);
    EXPECT_EQ(texture_quality(lookup, "units"), 0u);
    EXPECT_EQ(texture_quality(lookup, "sky"), 2u);
    EXPECT_EQ(texture_quality(lookup, ""), 2u);
    // With no default entry left, a group without its own setting keeps full size, and so does a
    // caller that passes no lookup.
    settings.erase("texture_quality_default");
    EXPECT_EQ(texture_quality(lookup, "sky"), 0u);
    EXPECT_EQ(texture_quality(nullptr, "sky"), 0u);
}

TEST(ImageTexturesTest, ShapesFollowQualityAndDeviceLimits)
{
    // One row of inputs and expected shape. An aspect of 0 sets no ratio limit, a stored count of
    // 0 sets no limit on the levels, and skip is the number of top levels to drop.
    struct Case
    {
        const char* name;
        std::uint32_t texture_caps, aspect, width, height, stored, skip;
        pd::Format format;
        std::uint32_t out_width, out_height, levels;
    };
    // Without this bit a shape gets one level. With it the chain halves until a side would fall
    // below 4: 512 x 512 less one level runs 256, 128, 64, 32, 16, 8, 4, which is seven levels
    // although nine stored ones remain. An image that starts smaller still gets one level.
    const std::uint32_t mip = pd::texture_caps_mip_map;
    // Block-compressed sizes are rounded up to whole 4 x 4 blocks, so 10 x 6 becomes 12 x 8,
    // followed by one more level of 6 x 4.
    const pd::Format argb = pd::Format::a8r8g8b8, dxt1 = layer_formats::dxt1;
    // A skip may not use up the stored levels: with two stored, a skip of 2 drops just one, giving
    // 256 and not 128. With no stored count the skip is unbounded, and 40 exceeds the width of a
    // 32-bit shift. The 1 << 20 row is there because a count wrapped to 8 would leave 4096, while
    // the 64 row would come out as 1 either way.
    const Case cases[] = {
        {"medium of ten levels", mip, 0, 512, 512, 10, 1, argb, 256, 256, 7},
        {"low of ten levels", mip, 0, 512, 512, 10, 2, argb, 128, 128, 6},
        {"low of two levels", mip, 0, 512, 512, 2, 2, argb, 256, 256, 1},
        {"aspect and powers of two", pd::texture_caps_pow2, 8, 300, 20, 0, 0, argb, 512, 64, 1},
        {"tall aspect", 0, 4, 10, 100, 0, 0, argb, 25, 100, 1},
        {"two by two", mip, 0, 2, 2, 0, 0, argb, 2, 2, 1},
        {"whole blocks", mip, 0, 10, 6, 0, 0, dxt1, 12, 8, 2},
        {"square only", pd::texture_caps_square_only, 0, 64, 16, 0, 0, argb, 64, 64, 1},
        {"cut to the maximum", mip, 0, 1u << 20, 8, 0, 0, argb, 4096, 8, 2},
        {"zero size", mip, 0, 0, 0, 0, 0, argb, 1, 1, 1},
        {"huge skip", mip, 0, 64, 64, 0, 40, argb, 1, 1, 1},
        {"huge skip of a huge image", 0, 0, 1u << 20, 1u << 20, 0, 40, argb, 1, 1, 1},
    };
    for (const Case& c : cases) {
        pd::DeviceCaps caps;
        caps.texture_caps = c.texture_caps;
        // The ratio limit enlarges the short side and leaves the long one alone: 10 x 100 with a
        // limit of 4 becomes 25 x 100. Together with powers of two, 300 x 20 with a limit of 8
        // becomes 512 x 64.
        caps.max_texture_aspect_ratio = c.aspect;
        caps.max_texture_width = caps.max_texture_height = 4096;
        const TextureShape shape = simple_texture_shape(caps, c.width, c.height, c.stored, c.skip, c.format);
        EXPECT_EQ(shape.width, c.out_width) << c.name;
        EXPECT_EQ(shape.height, c.out_height) << c.name;
        EXPECT_EQ(shape.levels, c.levels) << c.name;
    }
    // Cube chains run down to 1 and do not stop at 4: 200, 100, 50, 25, 12, 6, 3, 1 make eight
    // levels. The side comes from the larger dimension here.
    const TextureShape cube = cube_texture_shape(mip_caps(), 200, 100, 0, pd::Format::a8r8g8b8);
    EXPECT_EQ(cube.width, 200u);
    EXPECT_EQ(cube.levels, 8u);
    // A stored count still cuts the chain, here to three of the nine levels that 256 allows.
    EXPECT_EQ(cube_texture_shape(mip_caps(), 256, 256, 3, pd::Format::a8r8g8b8).levels, 3u);
}

TEST(ImageTexturesTest, FormatsAreChosenInOrderOfPreference)
{
    std::vector<pd::Format> accepted;
    // Reads the list by reference, so it can be filled after the check is made.
    FormatCheck check = [&accepted](pd::Format format) {
        return std::find(accepted.begin(), accepted.end(), format) != accepted.end() ? pd::ok
                                                                                      : pd::error_not_available;
    };
    accepted = {pd::Format::a8r8g8b8, pd::format_r32f, layer_formats::dxt1};
    // The result pairs the device format with the pixel format the image will be asked for. When a
    // substitute is taken both halves change, so the levels are read in the layout the texture
    // really has.
    EXPECT_EQ(choose_format(check, pixel_formats::x8r8g8b8),
              std::make_pair(pd::Format::a8r8g8b8, std::uint32_t(pixel_formats::a8r8g8b8)));
    // Both DXT1 variants share one device format, but the second half keeps them apart.
    EXPECT_EQ(choose_format(check, pixel_formats::dxt1a),
              std::make_pair(layer_formats::dxt1, std::uint32_t(pixel_formats::dxt1a)));
    EXPECT_EQ(choose_format(check, pixel_formats::dxt1),
              std::make_pair(layer_formats::dxt1, std::uint32_t(pixel_formats::dxt1)));
    // A shadow map without depth textures becomes a float colour format.
    EXPECT_EQ(choose_format(check, pixel_formats::shadow_map),
              std::make_pair(pd::format_r32f, std::uint32_t(pixel_formats::r32f)));
    for (std::uint32_t hopeless : {std::uint32_t(pixel_formats::a8p8), std::uint32_t(pixel_formats::none),
                                   std::uint32_t(pixel_formats::p8), 99u})
        EXPECT_THROW(choose_format(check, hopeless), CapabilityViolationException) << hopeless;
    // A refusal moves the search on to the next candidate. Another error, such as a lost device,
    // must end it with the call-failed exception instead of passing for an unsupported format.
    FormatCheck broken = [](pd::Format) { return pd::error_device_lost; };
    try {
        choose_format(broken, pixel_formats::a8r8g8b8);
        FAIL() << "no exception";
    } catch (const D3DCallFailedException& error) {
        // Finding the text at position 0 tests for a prefix, which leaves the rest of the message
        // free.
        EXPECT_EQ(std::string(error.what()).rfind("Unexpected Direct3D error when enumerating available texture "
                                                  "formats.\n",
                                                  0),
                  0u);
    }
}

// An image whose levels are filled with bytes naming the request.
class LevelImage : public ImageProducer
{
  public:
    LevelImage(std::uint32_t format, std::uint32_t width, std::uint32_t height, std::uint32_t levels)
        : info_{format, width, height}, levels_(levels)
    {}
    // Counting both calls lets the tests check that each parse is paired with a finish, also when
    // making the texture throws.
    void parse() override { ++begun; }
    void finish() override { ++ended; }
    void image_info(ImageInfo& out) override { out = info_; }
    std::uint32_t level_count() override { return levels_; }
    void select_face(std::uint32_t face) override { faces.push_back(face); }
    void read_level(void* destination, std::uint32_t*, const ImageInfo& requested) override
    {
        requests.push_back(requested);
        const std::size_t bytes = std::size_t(requested.width) * requested.height * 4;
        // The fill byte is the requested width plus the number of faces selected so far, so a
        // stored byte tells which request produced it. The size assumes four bytes per pixel, so
        // the destination must be for a 32-bit format.
        std::memset(destination, int(requested.width + faces.size()), bytes);
    }

    std::vector<ImageInfo> requests;
    std::vector<std::uint32_t> faces;
    int begun = 0;
    int ended = 0;

  private:
    ImageInfo info_;
    std::uint32_t levels_;
};

class ImageTextureMakingTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        context.resources = &resources;
        context.caps = mip_caps();
        context.check = [](pd::Format format) {
            return pd::layer_accepts_format(0, pd::ResourceType::texture, format, true) ? pd::ok
                                                                                         : pd::error_not_available;
        };
    }

    // Must stay declared before the resources, which are constructed from it; members are
    // initialised in declaration order.
    std::shared_ptr<pd::RecordingJournal> journal = pd::make_recording_journal();
    pd::RecordingResources resources{journal};
    TextureContext context;
};

TEST_F(ImageTextureMakingTest, SimpleTexturesReadEveryLevelIntoTheLayer)
{
    // A level count of 0: one image that may be read at every level's size.
    LevelImage image(pixel_formats::a8r8g8b8, 64, 32, 0);
    // Dropping one level of 64 x 32 leaves 32 x 16, 16 x 8 and 8 x 4, where the short side reaches
    // 4.
    auto texture = make_simple_texture(context, image, 1, false);
    const pd::TextureDesc desc = texture->desc();
    EXPECT_EQ(desc.width, 32u);
    EXPECT_EQ(desc.height, 16u);
    EXPECT_EQ(desc.levels, 3u);
    EXPECT_EQ(desc.pool, pd::Pool::managed);
    ASSERT_EQ(image.requests.size(), 3u);
    EXPECT_EQ(image.requests[2], (ImageInfo{pixel_formats::a8r8g8b8, 8, 4}));
    for (std::uint32_t level = 0; level < 3; ++level) {
        std::vector<std::uint8_t> stored;
        ASSERT_EQ(resources.read_texture(*texture, 0, level, &stored), pd::ok);
        // No face is selected for a simple texture, so the fill byte is the plain level width: 32,
        // 16, 8.
        EXPECT_EQ(stored, std::vector<std::uint8_t>(stored.size(), std::uint8_t(32 >> level)));
    }
    EXPECT_EQ(image.begun, 1);
    EXPECT_EQ(image.ended, 1);

    // Unmanaged groups on a default-pool device fill a system-memory copy
    // and move it to the card.
    context.default_pool = true;
    auto moved = make_simple_texture(context, image, 0, false);
    EXPECT_EQ(moved->desc().pool, pd::Pool::default_pool);
    // One call moves the whole chain. The managed texture made earlier added none to the count.
    EXPECT_EQ(journal->count("update_texture("), 1u);
    std::vector<std::uint8_t> stored;
    ASSERT_EQ(resources.read_texture(*moved, 0, 0, &stored), pd::ok);
    EXPECT_EQ(stored[0], 64);
    EXPECT_EQ(make_simple_texture(context, image, 0, true)->desc().pool, pd::Pool::managed);

    // A producer that holds one level gives one level, at its own size
    // whatever the quality; an image parser that answers one level is a
    // single image scaled to every level.
    LevelImage single(pixel_formats::a8r8g8b8, 64, 32, 1);
    // Dropping two levels would leave 16 x 8, but the one stored level cannot be dropped.
    auto one = make_simple_texture(context, single, 2, false);
    EXPECT_EQ(one->desc().levels, 1u);
    EXPECT_EQ(one->desc().width, 64u);
    EXPECT_EQ(single.requests, (std::vector<ImageInfo>{{pixel_formats::a8r8g8b8, 64, 32}}));
    CheckerTextureProducer checker;
    auto chain = make_simple_texture(context, checker, 1, false);
    EXPECT_EQ(chain->desc().width, 4u);
    EXPECT_EQ(chain->desc().levels, 1u) << "4 x 4 is the smallest level made";
    EXPECT_EQ(make_simple_texture(context, checker, 0, false)->desc().levels, 2u);
}

TEST_F(ImageTextureMakingTest, BlockCompressedMipFilesFillEveryLevelFromItsOwnBytes)
{
    // A DXT1 mip file of 8 x 8 with two levels, one byte per pixel each:
    // level 0 is four red blocks and four blocks of filler, level 1 one
    // green block and one of filler.
    const image_test::Bytes red = image_test::flat_colour_block(0xF800),
                            green = image_test::flat_colour_block(0x07E0),
                            filler = image_test::flat_colour_block(0x001F);
    image_test::Bytes file = image_test::Bytes().raw("MIP2").u32(0).u32(pixel_formats::dxt1).u32(8).u32(8).u32(2);
    // DXT1 needs 8 bytes per block, so level 0 uses 32 of its 64 bytes. Level 1 must be looked for
    // at byte 64; starting right after the used blocks, at byte 32, would pick up filler.
    for (int block = 0; block < 8; ++block)
        file.raw((block < 4 ? red : filler).data);
    file.raw(green.data).raw(filler.data);
    image_test::Folder folder;
    folder.write("chain.mip", file.data);
    MIPImageParser parser;
    parser.path = "chain.mip";
    // The parser gets a plain pointer to a file system the folder owns, so the folder has to
    // outlive the parser's use.
    parser.file_system = folder.files.get();
    auto texture = make_simple_texture(context, parser, 0, true);
    ASSERT_EQ(texture->desc().levels, 2u);
    EXPECT_EQ(texture->desc().format, layer_formats::dxt1);
    std::vector<std::uint8_t> stored;
    ASSERT_EQ(resources.read_texture(*texture, 0, 0, &stored), pd::ok);
    image_test::Bytes level0;
    for (int block = 0; block < 4; ++block)
        level0.raw(red.data);
    EXPECT_EQ(stored, level0.data);
    ASSERT_EQ(resources.read_texture(*texture, 0, 1, &stored), pd::ok);
    EXPECT_EQ(stored, green.data);
}

TEST_F(ImageTextureMakingTest, FailuresLetGoOfTheSource)
{
    LevelImage image(pixel_formats::a8r8g8b8, 16, 16, 1);
    // Queues the result for the next texture creation, so the failure comes after a format has
    // been chosen.
    resources.create_texture_results.push_back(pd::error_out_of_video_memory);
    try {
        make_simple_texture(context, image, 0, true);
        FAIL() << "no exception";
    } catch (const D3DCallFailedException& error) {
        EXPECT_EQ(std::string(error.what()).rfind("Could not load texture because IDirect3D9::CreateTexture call "
                                                  "failed.\n",
                                                  0),
                  0u);
    }
    // Compares the two counts without fixing their value, so a failure before parsing starts
    // passes as well.
    EXPECT_EQ(image.ended, image.begun);
    LevelImage palette(13, 16, 16, 1);
    EXPECT_THROW(make_simple_texture(context, palette, 0, true), CapabilityViolationException);
    EXPECT_EQ(palette.ended, palette.begun);
}

TEST_F(ImageTextureMakingTest, CubeFacesWithoutProducersComeFromTheFirst)
{
    LevelImage first(pixel_formats::a8r8g8b8, 8, 8, 0), third(pixel_formats::a8r8g8b8, 8, 8, 0);
    // Faces 1 and 3 to 5 have no producer of their own.
    CubicTexture cube;
    cube.faces[0] = &first;
    cube.faces[2] = &third;
    auto texture = make_cube_texture(context, cube);
    EXPECT_TRUE(texture->desc().cube);
    EXPECT_EQ(texture->desc().levels, 4u);
    // Faces after a producer of their own come from the producer in use.
    EXPECT_EQ(first.faces, (std::vector<std::uint32_t>{0, 0, 1}));
    // Face 2 is read without being selected, as the producer's own face. That is why there are
    // three selections but four faces of four levels, 16 requests.
    EXPECT_EQ(third.faces, (std::vector<std::uint32_t>{3, 4, 5}));
    EXPECT_EQ(first.requests.size(), 8u);
    EXPECT_EQ(third.requests.size(), 16u);
    EXPECT_EQ(first.ended, 1);
    EXPECT_EQ(third.ended, 1);
    std::vector<std::uint8_t> stored;
    ASSERT_EQ(resources.read_texture(*texture, 1, 1, &stored), pd::ok);
    // Level 1 is 4 wide, and three selections had been made on the first producer by the time face
    // 1 was read.
    EXPECT_EQ(stored[0], 4 + 3);
    ASSERT_EQ(resources.read_texture(*texture, 5, 1, &stored), pd::ok);
    EXPECT_EQ(stored[0], 4 + 3);

    context.caps.texture_caps &= ~pd::texture_caps_cube_map;
    EXPECT_THROW(make_cube_texture(context, cube), CapabilityViolationException);
    // Restores the cube bit, so that the next exception can only come from the cube having no
    // producers.
    context.caps = mip_caps();
    CubicTexture empty;
    EXPECT_THROW(make_cube_texture(context, empty), CapabilityViolationException);
}

} // namespace
