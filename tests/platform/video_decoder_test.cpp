// The video decoder: the rate and size a file states, the look-ahead that
// marks the last frame, starting again, memory input, and bad input.
#include "platform/video/decoder.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Frame f has a red gradient along x and blue f x 40, so both the position
// of a pixel and the frame show in it.
std::uint32_t video_pattern(std::uint32_t f, std::uint32_t x, std::uint32_t y)
{
    // A channel stays within its byte only while x and y are below 32 and f is at most 6; larger
    // values spill past it. For f = 2, x = 3, y = 1 the result is 24 << 16 | 8 << 8 | 80 =
    // 0x180850.
    return (x * 8) << 16 | (y * 8) << 8 | (f * 40);
}

// Gives each test a temporary directory of its own, so that no test can open a file left by
// another.
class VideoDecoderTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        // mkdtemp replaces the six X characters in place, so the name has to be a writable array
        // and not a string literal. If it fails, dir stays empty and the test body is not run.
        char name[] = "/tmp/pelm_decoder_XXXXXX";
        ASSERT_NE(mkdtemp(name), nullptr);
        dir = name;
    }
    void TearDown() override { fs::remove_all(dir); }

    // Reads a whole file for the tests that decode from memory. Binary mode keeps the bytes as
    // stored, and a file that cannot be opened gives an empty vector.
    std::vector<std::uint8_t> bytes_of(const fs::path& path)
    {
        std::ifstream in(path, std::ios::binary);
        return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
    }

    fs::path dir;
};

TEST_F(VideoDecoderTest, DecodesEveryFrameAndKnowsTheLastOne)
{
    const fs::path file = dir / "pattern.avi";
    plat::video::write_test_video(file.string(), 20, 10, 5, 25, video_pattern);
    std::string error;
    auto decoder = plat::video::Decoder::open_file(file.string(), &error);
    ASSERT_NE(decoder, nullptr) << error;
    EXPECT_EQ(decoder->width(), 20u);
    EXPECT_EQ(decoder->height(), 10u);
    EXPECT_DOUBLE_EQ(decoder->frame_rate(), 25.0);
    EXPECT_EQ(decoder->stated_frame_count(), 5);
    // Before the first decode_next the index is -1 and there are no pixels, so a caller must
    // decode once before it reads frame().
    EXPECT_EQ(decoder->current_index(), -1);
    EXPECT_TRUE(decoder->frame().empty());
    for (std::uint32_t f = 0; f < 5; ++f) {
        ASSERT_TRUE(decoder->decode_next());
        EXPECT_EQ(decoder->current_index(), std::int64_t(f));
        // The decoder must know that frame 4 is the last while that frame is current, not only
        // after a further decode_next has failed.
        EXPECT_EQ(decoder->current_is_last(), f == 4);
        const std::vector<std::uint8_t>& pixels = decoder->frame();
        ASSERT_EQ(pixels.size(), 20u * 10u * 4u);
        for (std::uint32_t y = 0; y < 10; ++y)
            for (std::uint32_t x = 0; x < 20; ++x) {
                // Rows follow each other without padding, four bytes a pixel: the pixel at x = 3,
                // y = 2 starts at byte (2 * 20 + 3) * 4 = 172.
                const std::uint8_t* p = pixels.data() + (y * 20 + x) * 4;
                const std::uint32_t want = video_pattern(f, x, y);
                // Bytes run blue, green, red, then a constant 0xFF. The comparison is exact, so
                // the test file has to hold the pattern without loss.
                ASSERT_EQ(p[0], want & 0xFF) << x << "," << y;
                ASSERT_EQ(p[1], want >> 8 & 0xFF) << x << "," << y;
                ASSERT_EQ(p[2], want >> 16 & 0xFF) << x << "," << y;
                ASSERT_EQ(p[3], 0xFF);
            }
    }
    EXPECT_FALSE(decoder->decode_next());
    EXPECT_EQ(decoder->frame()[0], video_pattern(4, 0, 0) & 0xFF) << "the last frame stays current";

    // Blue at the corner goes from 160 in frame 4 back to 0 in frame 0, which shows that new
    // pixels arrive and not only a new index.
    ASSERT_TRUE(decoder->rewind());
    ASSERT_TRUE(decoder->decode_next());
    EXPECT_EQ(decoder->current_index(), 0);
    EXPECT_EQ(decoder->frame()[0], video_pattern(0, 0, 0) & 0xFF);
}

// A video may be as large as the video texture that shows it, 8192 a side:
// a frame of 8K video (7680 x 4320) decodes whole, a side past 8192 is
// refused when the file is opened.
TEST_F(VideoDecoderTest, OpensVideoUpToTheTexturesLongestSide)
{
    const auto flat = [](std::uint32_t, std::uint32_t, std::uint32_t) -> std::uint32_t { return 0; };
    const fs::path file = dir / "8k.avi";
    plat::video::write_test_video(file.string(), 7680, 4320, 1, 10, flat, false);
    std::string error;
    auto decoder = plat::video::Decoder::open_file(file.string(), &error);
    ASSERT_NE(decoder, nullptr) << error;
    EXPECT_EQ(decoder->width(), 7680u);
    EXPECT_EQ(decoder->height(), 4320u);
    ASSERT_TRUE(decoder->decode_next()) << decoder->error();
    EXPECT_EQ(decoder->frame().size(), std::size_t(7680) * 4320 * 4);
    EXPECT_TRUE(decoder->current_is_last());

    // Each side is tried one past the limit by itself, with the other at 2, so a check of one side
    // only, or of the total number of pixels, would not be enough.
    for (const auto& [width, height] : {std::pair{8193u, 2u}, std::pair{2u, 8193u}}) {
        SCOPED_TRACE(std::to_string(width) + " x " + std::to_string(height));
        const fs::path past = dir / "past.avi";
        plat::video::write_test_video(past.string(), width, height, 1, 10, flat);
        EXPECT_EQ(plat::video::Decoder::open_file(past.string(), &error), nullptr);
        EXPECT_NE(error.find("unusable picture size"), std::string::npos) << error;
    }
}

TEST_F(VideoDecoderTest, MemoryInputDecodesLikeTheFile)
{
    const fs::path file = dir / "memory.mkv";
    plat::video::write_test_video(file.string(), 8, 8, 3, 10, video_pattern);
    auto decoder = plat::video::Decoder::open_memory(bytes_of(file));
    ASSERT_NE(decoder, nullptr);
    EXPECT_DOUBLE_EQ(decoder->frame_rate(), 10.0);
    int frames = 0;
    while (decoder->decode_next())
        ++frames;
    EXPECT_EQ(frames, 3);
    // The loop has read to the end, so this also shows that input held in memory can be read again
    // from its start.
    ASSERT_TRUE(decoder->rewind());
    ASSERT_TRUE(decoder->decode_next());
    EXPECT_EQ(decoder->frame()[0], video_pattern(0, 0, 0) & 0xFF);
}

// The sound tracks of a video are listed by id in stream order (files other
// than Bink number them 0, 1, ...); the picture still decodes alongside them.
TEST_F(VideoDecoderTest, ListsTheSoundTracksOfAVideo)
{
    struct Case
    {
        const char* file;
        std::vector<double> tones;
        std::vector<std::int32_t> tracks;
    };
    const Case cases[] = {
        {"silent.mkv", {}, {}},
        {"one.mkv", {441.0}, {0}},
        {"three.mkv", {441.0, 882.0, 1323.0}, {0, 1, 2}},
        {"two.nut", {441.0, 882.0}, {0, 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        const fs::path file = dir / c.file;
        plat::video::write_test_video(file.string(), 8, 8, 4, 10, video_pattern, true, c.tones);
        std::string error;
        auto decoder = plat::video::Decoder::open_file(file.string(), &error);
        ASSERT_NE(decoder, nullptr) << error;
        EXPECT_EQ(decoder->sound_tracks(), c.tracks);
        auto from_memory = plat::video::Decoder::open_memory(bytes_of(file), &error);
        ASSERT_NE(from_memory, nullptr) << error;
        EXPECT_EQ(from_memory->sound_tracks(), c.tracks);
        int frames = 0;
        while (decoder->decode_next())
            ++frames;
        EXPECT_EQ(frames, 4);
        ASSERT_TRUE(decoder->rewind());
        // Decoding to the end and rewinding must leave the list of tracks as it was on opening.
        EXPECT_EQ(decoder->sound_tracks(), c.tracks);
    }
}

TEST_F(VideoDecoderTest, InputThatIsNoVideoGivesAReason)
{
    const fs::path file = dir / "source.avi";
    plat::video::write_test_video(file.string(), 8, 8, 2, 10, video_pattern);
    std::vector<std::uint8_t> whole = bytes_of(file);
    // The inputs are nothing at all, zeros, a real file cut off after 64 bytes, and a bare 12-byte
    // RIFF header whose little-endian size field claims 0x7FFFFFFF bytes that are not there.
    const std::vector<std::vector<std::uint8_t>> inputs = {
        {},
        std::vector<std::uint8_t>(100, 0),
        std::vector<std::uint8_t>(whole.begin(), whole.begin() + 64),
        {'R', 'I', 'F', 'F', 0xFF, 0xFF, 0xFF, 0x7F, 'A', 'V', 'I', ' '},
    };
    for (std::size_t i = 0; i < inputs.size(); ++i) {
        // A fresh string for each input keeps the message of an earlier one from passing the check
        // below.
        std::string error;
        EXPECT_EQ(plat::video::Decoder::open_memory(inputs[i], &error), nullptr) << i;
        EXPECT_FALSE(error.empty()) << i;
    }
    std::string error;
    EXPECT_EQ(plat::video::Decoder::open_file((dir / "missing.avi").string(), &error), nullptr);
    EXPECT_FALSE(error.empty());
    EXPECT_EQ(plat::video::Decoder::open_file("", &error), nullptr);
}

TEST_F(VideoDecoderTest, TheWriterRefusesWhatItCannotWrite)
{
    const auto flat = [](std::uint32_t, std::uint32_t, std::uint32_t) { return 0u; };
    // The three calls try a width of 0, a rate of 0 and a directory that does not exist. Each has
    // to end in an exception, as the tests look at no return value.
    EXPECT_THROW(plat::video::write_test_video((dir / "a.avi").string(), 0, 8, 1, 10, flat),
                 std::runtime_error);
    EXPECT_THROW(plat::video::write_test_video((dir / "a.avi").string(), 8, 8, 1, 0, flat),
                 std::runtime_error);
    EXPECT_THROW(plat::video::write_test_video((dir / "no_such_dir" / "a.avi").string(), 8, 8, 1, 10, flat),
                 std::runtime_error);
}

} // namespace
