/*
 * Checks how the image manager creates, stores, loads, dilates and copies images, and how their
 * bytes reach a device texture. Images are described by a format number and a size; the manager
 * keeps them either unnamed or under a name, and the tests work on them through plain pointers it
 * hands out. The first tests stay in memory, while the fixture further down writes small files
 * into a temporary folder and loads them by name without extension. Format 27, when asked for,
 * means the format the source already has. Failed requests are followed by a look at the manager,
 * which must have stored nothing.
 */
#include "render_setup/image_manager.h"

#include "d3d9/image_textures.h"
#include "platform/d3d9/recording_layer.h"
#include "platform/d3d9/recording_resources.h"
#include "render/general_image_parser.h"
#include "support/temp_folder_vfs_test.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

using tvx::ImageManager;

namespace {

TEST(ImageManagerTest, ImagesHaveTheBytesOfTheirFormat)
{
    struct Case
    {
        std::uint32_t format;
        std::uint32_t bytes_per_pixel;
    };
    // The last row, format 27, has no bytes per pixel: creation still succeeds and gives an image
    // with an empty pixel buffer.
    const Case cases[] = {{0, 1},  {2, 1},  {3, 2},  {8, 2},   {9, 3},  {10, 4}, {11, 4}, {12, 1},
                          {15, 2}, {16, 4}, {17, 8}, {18, 16}, {19, 4}, {25, 1}, {26, 4}, {27, 0}};
    ImageManager images;
    for (const Case& c : cases) {
        ImageManager::Image* image = images.create_image({c.format, 3, 5});
        ASSERT_NE(image, nullptr);
        // 3 x 5 is 15 pixels, so format 18 takes 15 * 16 = 240 bytes.
        EXPECT_EQ(image->pixels.size(), 15u * c.bytes_per_pixel) << c.format;
        EXPECT_EQ(image->info().format, c.format);
        EXPECT_EQ(image->info().width, 3u);
        EXPECT_EQ(image->info().height, 5u);
    }
    EXPECT_EQ(images.image_count(), std::size(cases));
}

TEST(ImageManagerTest, RefusesUnknownFormatsAndOversizedImages)
{
    ImageManager images;
    // 28 is one past the highest format in the table above.
    EXPECT_THROW(images.create_image({28, 1, 1}), std::invalid_argument);
    // 0x10000 x 0x10000 is 2^32 pixels, or 2^36 bytes at 16 each; a size worked out in 32 bits
    // would wrap to 0 and pass.
    EXPECT_THROW(images.create_image({18, 0x10000, 0x10000}), std::length_error);
    // Here the pixel count just fits 64 bits, but four bytes for each pixel no longer do.
    EXPECT_THROW(images.create_image({11, 0xFFFFFFFF, 0xFFFFFFFF}), std::length_error);
    EXPECT_EQ(images.image_count(), 0u);
}

TEST(ImageManagerTest, DestroyClearAndNamedImages)
{
    ImageManager images;
    ImageManager::Image* first = images.create_image({10, 2, 2});
    ImageManager::Image* second = images.create_image({11, 1, 1});
    // Filled with 0xEE so that clear has something to erase; without it the loop could pass on an
    // image that was zero from the start.
    first->pixels.assign(first->pixels.size(), 0xEE);
    first->clear();
    for (std::uint8_t byte : first->pixels)
        EXPECT_EQ(byte, 0);
    // This image lives on the stack, so the manager must look the pointer up among its own images
    // before it frees anything.
    ImageManager::Image stranger;
    images.destroy_image(&stranger); // not one of the manager's: ignored
    EXPECT_EQ(images.image_count(), 2u);
    images.destroy_image(first);
    EXPECT_EQ(images.image_count(), 1u);
    // Reading through the old pointer also shows that destroying one image does not move another.
    EXPECT_EQ(second->pixels.size(), 4u); // the other image is untouched

    const tvx::script::idstring name("light_map");
    ImageManager::Image* named = images.create_named_image(name, {10, 4, 4});
    ASSERT_NE(named, nullptr);
    // A name already taken gives null, and the first image stays as it was: still 4 pixels wide,
    // not 8.
    EXPECT_EQ(images.create_named_image(name, {11, 8, 8}), nullptr);
    EXPECT_EQ(images.find_named_image(name), named);
    EXPECT_EQ(named->width, 4u);
    EXPECT_EQ(images.find_named_image(tvx::script::idstring("other")), nullptr);

    images.clear();
    EXPECT_EQ(images.image_count(), 0u);
    EXPECT_EQ(images.named_image_count(), 0u);
    EXPECT_EQ(images.find_named_image(name), nullptr);
}

} // namespace

namespace {

using tvx::script::idstring;

// Copies the bytes into words, so texels compare as single numbers without casting the byte
// buffer. The image must have 4 bytes per texel; with a smaller format the copy would read past
// the end of its pixels.
std::vector<std::uint32_t> image_words(const ImageManager::Image& image)
{
    std::vector<std::uint32_t> words(std::size_t(image.width) * image.height);
    std::memcpy(words.data(), image.pixels.data(), words.size() * 4);
    return words;
}

// A texel counts as empty when its whole word is 0. Each pass gives an empty texel the average of
// its set neighbours as they stood before that pass, so the fill moves one texel per pass: {blue,
// 0, 0} becomes {blue, blue, 0} first and all blue only after the second. Filling in place would
// let one pass run along the whole row.
TEST(ImageManagerTest, DilationFillsEmptyTexelsFromTheirNeighbours)
{
    struct Case
    {
        const char* what;
        std::uint32_t width, height, passes;
        std::vector<std::uint32_t> before, after;
    };
    const std::uint32_t blue = 0xFF0000FF;
    // In the row with two colours, alpha stays (0x80 + 0x80) / 2 = 0x80, while red and green are
    // each (0xFF + 0) / 2 = 127.5, cut to 0x7F. Averaging whole words instead would carry bits
    // from one channel into the next.
    const Case cases[] = {
        {"one pass reaches both sides", 3, 1, 1, {0, blue, 0}, {blue, blue, blue}},
        {"a texel without set neighbours stays empty", 3, 1, 1, {blue, 0, 0}, {blue, blue, 0}},
        {"the second pass goes one texel further", 3, 1, 2, {blue, 0, 0}, {blue, blue, blue}},
        {"channels are averaged apart",
         3,
         1,
         1,
         {0x80FF0000, 0, 0x8000FF00},
         {0x80FF0000, 0x807F7F00, 0x8000FF00}},
        {"columns too", 1, 3, 1, {0, 0x01020304, 0}, {0x01020304, 0x01020304, 0x01020304}},
        {"set texels never change", 2, 2, 3, {1, 2, 3, 4}, {1, 2, 3, 4}},
        {"no pass changes nothing", 3, 1, 0, {0, blue, 0}, {0, blue, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ImageManager images;
        ImageManager::Image* image = images.create_image({11, c.width, c.height});
        // Each row must list width * height words, or this copy would not match the pixel buffer.
        std::memcpy(image->pixels.data(), c.before.data(), c.before.size() * 4);
        images.dilate_image(*image, c.passes);
        EXPECT_EQ(image_words(*image), c.after);
        // The working image does not stay behind.
        EXPECT_EQ(images.image_count(), 1u);
    }

    // Only images of 4-byte texels are dilated.
    ImageManager images;
    ImageManager::Image* small = images.create_image({3, 3, 1});
    small->clear();
    // Byte 2 belongs to the middle one of three 2-byte texels. Both its neighbours are empty, so a
    // dilation that did run would change them.
    small->pixels[2] = 0x7F;
    images.dilate_image(*small, 1);
    EXPECT_EQ(small->pixels, (std::vector<std::uint8_t>{0, 0, 0x7F, 0, 0, 0}));
}

TEST(ImageManagerTest, TheProducerCopiesAsManyBytesAsBothHold)
{
    ImageManager images;
    ImageManager::Image* image = images.create_image({11, 2, 1});
    const std::vector<std::uint8_t> bytes = {1, 2, 3, 4, 5, 6, 7, 8};
    // Eight bytes, just what 2 x 1 texels of format 11 need; assigning the vector replaces the
    // whole buffer, so its length has to fit the description.
    image->pixels = bytes;
    ImageManager::ImageProducer producer(image);
    tvx::ImageInfo info;
    producer.image_info(info);
    EXPECT_EQ(info, (tvx::ImageInfo{11, 2, 1}));
    EXPECT_EQ(producer.level_count(), 1u);
    EXPECT_EQ(producer.face_count(), 1u);
    EXPECT_TRUE(producer.is_dynamic());

    // The length of the expected bytes also sets the size of the buffer, so it must equal what the
    // requested format and size take: 3 x 1 in format 11 is 12 bytes, of which 8 come from the
    // image and 4 are zeros.
    struct Case
    {
        const char* what;
        tvx::ImageInfo requested;
        std::vector<std::uint8_t> read;
    };
    const Case cases[] = {
        {"the image's description", {11, 2, 1}, bytes},
        {"format 27 is the image's own", {27, 2, 1}, bytes},
        {"no conversion, fewer bytes", {3, 1, 1}, {1, 2}},
        {"a larger request is filled with 0", {11, 3, 1}, {1, 2, 3, 4, 5, 6, 7, 8, 0, 0, 0, 0}},
        {"a smaller request takes the first bytes, not a reduction", {11, 1, 1}, {1, 2, 3, 4}},
        {"format 27 the same", {27, 1, 1}, {1, 2, 3, 4}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The 0xEE filling shows that the zeros behind a short image are written by the producer
        // and were not there before.
        std::vector<std::uint8_t> buffer(c.read.size(), 0xEE);
        producer.read_level(buffer.data(), nullptr, c.requested);
        EXPECT_EQ(buffer, c.read);
    }
    std::uint8_t unused[4];
    EXPECT_THROW(producer.read_level(unused, nullptr, {28, 1, 1}), tvx::ImageParserException);

    // Float texels are copied as they are too.
    ImageManager::Image* floats = images.create_image({18, 3, 1});
    // The second and third texels differ, so a reduction from three texels to two would show; a
    // plain copy gives the first 32 of the 48 bytes.
    const float energy[12] = {1, 2, 3, 4, 10, 20, 30, 40, 20, 40, 60, 80};
    std::memcpy(floats->pixels.data(), energy, sizeof energy);
    ImageManager::ImageProducer float_producer(floats);
    float first[8] = {};
    float_producer.read_level(first, nullptr, {18, 2, 1});
    EXPECT_EQ(std::vector<float>(first, first + 8), (std::vector<float>{1, 2, 3, 4, 10, 20, 30, 40}));
}

// A device texture over an image of the manager has one level holding the
// image's bytes as they are; a texture over an image file keeps its mip
// chain.
TEST(ImageManagerTest, ATextureOverAnImageHasOneLevelOfItsBytes)
{
    namespace pd = plat::d3d9;
    std::shared_ptr<pd::RecordingJournal> journal = pd::make_recording_journal();
    // The context below holds only a plain pointer to these resources, so they have to outlive its
    // use.
    pd::RecordingResources resources{journal};
    tvx::wd3d::TextureContext context;
    context.resources = &resources;
    // The device allows mip maps and sides up to 4096, so the single level expected for a 16 x 8
    // image does not come from a device limit.
    context.caps.texture_caps = pd::texture_caps_mip_map;
    context.caps.max_texture_width = context.caps.max_texture_height = 4096;
    context.check = [](pd::Format format) {
        return pd::layer_accepts_format(0, pd::ResourceType::texture, format, true) ? pd::ok
                                                                                     : pd::error_not_available;
    };

    ImageManager images;
    ImageManager::Image* image = images.create_image({11, 16, 8});
    // The product is cut to a byte, so neighbouring rows start differently: row 1 begins at byte
    // 64, and 64 * 7 = 448 is stored as 192. Swapped or shifted rows would show.
    for (std::size_t i = 0; i < image->pixels.size(); ++i)
        image->pixels[i] = std::uint8_t(i * 7);
    ImageManager::ImageProducer producer(image);
    // Every quality setting gives the image at its own size.
    for (std::uint32_t skip : {0u, 2u}) {
        SCOPED_TRACE(skip);
        auto texture = tvx::wd3d::make_simple_texture(context, producer, skip, true);
        const pd::TextureDesc desc = texture->desc();
        EXPECT_EQ(desc.levels, 1u);
        EXPECT_EQ(desc.width, 16u);
        EXPECT_EQ(desc.height, 8u);
        std::vector<std::uint8_t> stored;
        // The stored bytes are compared next, so a failed read has to end the test here.
        ASSERT_EQ(resources.read_texture(*texture, 0, 0, &stored), pd::ok);
        EXPECT_EQ(stored, image->pixels);
    }

    // The counterpart: the same context with another producer does give a mip chain, so the single
    // level above is due to the image producer.
    tvx::CheckerTextureProducer checker;
    auto from_parser = tvx::wd3d::make_simple_texture(context, checker, 0, true);
    EXPECT_EQ(from_parser->desc().levels, 2u) << "8 x 8 and 4 x 4";
}

// A copied manager gets images of its own for the names, with equal pixels at other addresses, and
// none of the unnamed ones. The search file index comes along, but the from_file mark does not.
TEST(ImageManagerTest, CopiesTakeTheNamedImagesOnly)
{
    ImageManager images;
    images.search_file_index = 1;
    ImageManager::Image* named = images.create_named_image(idstring("shadow"), {10, 1, 1});
    named->pixels = {9, 8, 7, 6};
    // Set by hand, since an image made in memory would leave nothing for the copy to drop.
    named->from_file = true;
    images.create_image({10, 4, 4});

    ImageManager copy(images);
    EXPECT_EQ(copy.image_count(), 0u);
    EXPECT_EQ(copy.named_image_count(), 1u);
    EXPECT_EQ(copy.search_file_index, 1u);
    ImageManager::Image* copied = copy.find_named_image(idstring("shadow"));
    ASSERT_NE(copied, nullptr);
    EXPECT_NE(copied, named);
    EXPECT_EQ(copied->pixels, named->pixels);
    EXPECT_EQ(copied->info(), named->info());
    EXPECT_FALSE(copied->from_file);

    copy.remove(idstring("shadow"));
    // Removing a name that is not stored does nothing.
    copy.remove(idstring("never_there"));
    EXPECT_EQ(copy.named_image_count(), 0u);
    // The removal from the copy must not reach the manager it was copied from.
    EXPECT_EQ(images.find_named_image(idstring("shadow")), named);
}

// Images read from Targa files in a temporary folder.
class ImageManagerFiles : public test_support::TempFolderVfsTest
{
  protected:
    void SetUp() override
    {
        // The base fixture may skip the test. A skip inside its SetUp only returns from that
        // function, so it has to be asked for here before going on.
        TempFolderVfsTest::SetUp();
        if (IsSkipped())
            return;
        tvx::register_standard_image_parsers();
    }
    // A 2 x 1 Targa file of 32-bit pixels (B, G, R, A words).
    void write_targa(const std::string& name, std::uint32_t left, std::uint32_t right)
    {
        write_targa_of(name, 2, 1, {left, right});
    }
    // A Targa file whose header says width x height 32-bit pixels, followed
    // by the pixels given (as many as the test wants, whatever the header
    // says).
    void write_targa_of(const std::string& name, std::uint16_t width, std::uint16_t height,
                        const std::vector<std::uint32_t>& pixels)
    {
        // The bytes not set stay 0. Byte 2 is the image type, where 2 means uncompressed true
        // colour.
        unsigned char header[18] = {0, 0, 2};
        // Both sides are stored low byte first: a width of 16385 (0x4001) becomes 0x01, 0x40.
        header[12] = std::uint8_t(width);
        header[13] = std::uint8_t(width >> 8);
        header[14] = std::uint8_t(height);
        header[15] = std::uint8_t(height >> 8);
        header[16] = 32;
        header[17] = 0x28; // 8 alpha bits, rows top first
        // The stream closes when the function returns, so the file is complete before a test loads
        // it.
        std::ofstream file(root / name, std::ios::binary);
        file.write(reinterpret_cast<const char*>(header), 18);
        // The words go out as they lie in memory; on a little-endian machine 0x80112233 becomes 33
        // 22 11 80, which is B, G, R, A.
        file.write(reinterpret_cast<const char*>(pixels.data()), std::streamsize(pixels.size() * 4));
    }
};

TEST_F(ImageManagerFiles, LoadImageReadsTheFileInTheRequestedFormatOnce)
{
    write_targa("pic.tga", 0x80112233, 0xFF445566);
    ImageManager images;
    ImageManager::Image* own = images.load_image(idstring("pic"), 27);
    ASSERT_NE(own, nullptr);
    // Asked for with 27, the image takes the format of the file, which is 11 for 32-bit pixels
    // with alpha.
    EXPECT_EQ(own->info(), (tvx::ImageInfo{11, 2, 1}));
    EXPECT_TRUE(own->from_file);
    EXPECT_EQ(image_words(*own), (std::vector<std::uint32_t>{0x80112233, 0xFF445566}));
    // Asked again, in another format: the stored image, unchanged.
    EXPECT_EQ(images.load_image(idstring("pic"), 3), own);
    EXPECT_EQ(own->format, 11u);

    // With a format asked for, the file is decoded into it.
    images.remove(idstring("pic"));
    // The name had to be removed first, as a stored image is returned whatever format is asked
    // for. From here on the old pointer must not be used.
    ImageManager::Image* opaque = images.load_image(idstring("pic"), 10);
    ASSERT_NE(opaque, nullptr);
    EXPECT_EQ(opaque->format, 10u);
    EXPECT_EQ(opaque->pixels.size(), 8u);

    // A name without a file shows the missing-image picture.
    ImageManager::Image* missing = images.load_image(idstring("nothing_here"), 27);
    ASSERT_NE(missing, nullptr);
    // The caller gets a real 8 x 8 image instead of null, so a missing file cannot be told by a
    // null check.
    EXPECT_EQ(missing->info(), (tvx::ImageInfo{10, 8, 8}));
    // An unknown format throws even where the name has no file, and the missing-image picture is
    // not stored under it.
    EXPECT_THROW(images.load_image(idstring("other"), 28), std::invalid_argument);
    EXPECT_EQ(images.find_named_image(idstring("other")), nullptr);
}

// Rewrites two files after loading them and reloads. The format first asked for is not kept: the
// first image was loaded in format 10 and comes back in 11. An image made in memory keeps its
// address and its bytes.
TEST_F(ImageManagerFiles, ReloadReadsFileImagesAgainInTheirOwnFormat)
{
    write_targa("first.tga", 0xFF000001, 0xFF000002);
    write_targa("second.tga", 0xFF000003, 0xFF000004);
    ImageManager images;
    images.load_image(idstring("first"), 10);
    images.load_image(idstring("second"), 27);
    ImageManager::Image* made = images.create_named_image(idstring("made"), {11, 1, 1});
    made->pixels = {1, 2, 3, 4};

    write_targa("first.tga", 0x7F0000AA, 0x7F0000BB);
    write_targa("second.tga", 0x7F0000CC, 0x7F0000DD);
    images.reload_file_images();
    // File images are looked up again by name after the reload; only for the image made in memory
    // does the test count on the old pointer.
    ImageManager::Image* first = images.find_named_image(idstring("first"));
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->format, 11u) << "the file's own format";
    EXPECT_TRUE(first->from_file);
    EXPECT_EQ(image_words(*first), (std::vector<std::uint32_t>{0x7F0000AA, 0x7F0000BB}));
    EXPECT_EQ(image_words(*images.find_named_image(idstring("second"))),
              (std::vector<std::uint32_t>{0x7F0000CC, 0x7F0000DD}));
    EXPECT_EQ(images.find_named_image(idstring("made")), made);
    EXPECT_EQ(made->pixels, (std::vector<std::uint8_t>{1, 2, 3, 4}));
}

// A format parser that reports whatever image the test sets, and counts its
// reads.
tvx::ImageInfo image_manager_test_reported;
// The count and the reported image are globals because the registered factory takes no arguments,
// so a test has no other way to reach the parser it creates.
int image_manager_test_reads = 0;
// Writes no pixels, so only the count tells whether the loader got as far as reading.
class ReportingImageParser : public tvx::ImageParser
{
  public:
    void image_info(tvx::ImageInfo& out) override { out = image_manager_test_reported; }
    void read_level(void*, std::uint32_t*, const tvx::ImageInfo&) override { ++image_manager_test_reads; }
};

TEST_F(ImageManagerFiles, ImagesAFileCannotHoldAreRefusedBeforeAnythingIsRead)
{
    tvx::register_image_parser(".imtest",
                               [] { return std::unique_ptr<tvx::ImageParser>(new ReportingImageParser); });
    // The temporary stream closes at the end of this statement, so the file is there for the loads
    // below. Its content does not matter, since the parser never looks at it.
    std::ofstream(root / "odd.imtest") << "x";
    struct Case
    {
        const char* what;
        tvx::ImageInfo reported;
        std::uint32_t requested;
    };
    // 65536 x 65536 texels of 4 bytes are 2^34 bytes, too many both in the file's own format and
    // in the one asked for. In the first row, neither the file nor the request names a real
    // format, so there is nothing to decode into.
    const Case cases[] = {
        {"no format of its own", {27, 4, 4}, 27},
        {"more bytes than an image may hold", {11, 65536, 65536}, 27},
        {"as many, in the format asked", {16, 65536, 65536}, 10},
        {"an unknown format", {31, 4, 4}, 27},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        image_manager_test_reported = c.reported;
        // The count is shared by all rows and has to start from 0 for each.
        image_manager_test_reads = 0;
        ImageManager images;
        EXPECT_ANY_THROW(images.load_image(idstring("odd"), c.requested));
        EXPECT_EQ(image_manager_test_reads, 0);
        EXPECT_EQ(images.find_named_image(idstring("odd")), nullptr);
    }
    image_manager_test_reported = {11, 4, 4};
    ImageManager images;
    ASSERT_NE(images.load_image(idstring("odd"), 27), nullptr);
    // The same file with a reasonable size is read, and just once. This shows that the zeros above
    // come from the refusal and not from a parser that was never reached.
    EXPECT_EQ(image_manager_test_reads, 1);
}

// A file image is as large as its file holds: a height map one pixel wider
// than 16384 (or far higher) loads whole; a header that claims more pixels
// than the file holds is refused with the reader's error naming the file,
// before its pixels are allocated, and nothing is stored.
TEST_F(ImageManagerFiles, FileImagesOfAnySideTheirFileHoldsAreRead)
{
    struct Case
    {
        const char* name;
        std::uint16_t width, height;
    };
    // 16385 is one past 16384, and 40000 is above 32767, so a height kept in a signed 16-bit
    // number would turn negative.
    for (const Case& c : {Case{"wide", 16385, 1}, Case{"high", 2, 40000}}) {
        SCOPED_TRACE(c.name);
        std::vector<std::uint32_t> pixels(std::size_t(c.width) * c.height, 0xFF102030);
        // The first and last pixels differ from the rest, so an image that was cut short, shifted
        // or turned over would not compare equal.
        pixels.front() = 0x80000001;
        pixels.back() = 0x40000002;
        write_targa_of(std::string(c.name) + ".tga", c.width, c.height, pixels);
        ImageManager images;
        ImageManager::Image* read = images.load_image(idstring(c.name), 27);
        ASSERT_NE(read, nullptr);
        EXPECT_EQ(read->info(), (tvx::ImageInfo{11, c.width, c.height}));
        EXPECT_EQ(image_words(*read), pixels);
    }
    // The header claims 16385 x 16385 pixels, about 268 million or roughly 1 GB, while the file
    // holds three.
    write_targa_of("claims.tga", 16385, 16385, {1, 2, 3});
    ImageManager images;
    // Caught by hand, because the text of the error is checked as well as its type.
    try {
        images.load_image(idstring("claims"), 27);
        // Reached only if the load returns; without it a missing exception would pass unnoticed.
        ADD_FAILURE() << "a file shorter than its header was read";
    } catch (const tvx::ImageParserException& error) {
        const std::string text = error.what();
        EXPECT_NE(text.find("claims.tga"), std::string::npos) << text;
        EXPECT_NE(text.find("shorter than its header says"), std::string::npos) << text;
    }
    EXPECT_EQ(images.find_named_image(idstring("claims")), nullptr);
}

} // namespace
