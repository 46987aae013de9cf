// File streams: WAV headers, chunk ranges, missing and malformed files, and
// a streamed WAV played through a loopback device across refills and loops.
#include "sound/file_stream.h"
#include "sound/openal_wave.h"

#include "support/loopback_signal.h"
#include "support/temp_folder_vfs_test.h"

#include <AL/al.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

void put32(std::string& s, std::uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        s.push_back(static_cast<char>(v >> (8 * i)));
}
void put16(std::string& s, std::uint16_t v)
{
    s.push_back(static_cast<char>(v));
    s.push_back(static_cast<char>(v >> 8));
}

// A WAV: an optional padding chunk, the format chunk and `data`.
std::string wav(std::uint16_t channels, std::uint32_t rate, const std::string& data, std::uint32_t filler = 0,
                std::uint16_t tag = 1)
{
    std::string body = "WAVE";
    if (filler) {
        body += "LIST";
        put32(body, filler);
        body += std::string(filler + (filler & 1), 'x');
    }
    body += "fmt ";
    put32(body, 16);
    put16(body, tag);
    put16(body, channels);
    put32(body, rate);
    put32(body, rate * channels * 2);
    put16(body, static_cast<std::uint16_t>(channels * 2));
    put16(body, 16);
    body += "data";
    put32(body, static_cast<std::uint32_t>(data.size()));
    body += data;
    std::string out = "RIFF";
    put32(out, static_cast<std::uint32_t>(body.size()));
    return out + body;
}

// A 441 Hz mono tone, 16-bit at 44100 Hz, of `samples` samples.
std::string tone(std::size_t samples)
{
    std::string data;
    for (std::size_t i = 0; i < samples; ++i)
        put16(data, static_cast<std::uint16_t>(static_cast<std::int16_t>(
                        30000.0 * std::sin(2.0 * 3.14159265358979 * 441.0 * double(i) / 44100.0))));
    return data;
}

TEST(WavHeader, ParsesAndRejects)
{
    const std::string good = wav(2, 44100, std::string(100000, '\0'), 21);
    auto f = openal::parse_stream_wav_header(reinterpret_cast<const std::uint8_t*>(good.data()), 512, 0);
    EXPECT_EQ(f.al_format, AL_FORMAT_STEREO16);
    EXPECT_EQ(f.frequency, 44100u);
    EXPECT_EQ(f.data_offset, 12u + 8u + 22u + 24u + 8u); // odd filler padded
    EXPECT_EQ(f.data_size, 100000u);
    // A data size beyond the wave's size is cut to it.
    f = openal::parse_stream_wav_header(reinterpret_cast<const std::uint8_t*>(good.data()), 512, 1000);
    EXPECT_EQ(f.data_size, 1000u - f.data_offset);
    // The RIFF header is skipped unchecked, as for waves held whole.
    const std::string unmarked = "JUNK" + good.substr(4, 4) + "junk" + good.substr(12);
    f = openal::parse_stream_wav_header(reinterpret_cast<const std::uint8_t*>(unmarked.data()), 512, 0);
    EXPECT_EQ(f.al_format, AL_FORMAT_STEREO16);
    EXPECT_EQ(f.data_size, 100000u);

    const std::string bad[] = {
        "",
        "RIFF\x10\0\0\0WAVX",
        wav(1, 44100, "", 0, 0x55),                // compressed format
        wav(3, 44100, ""),                         // three channels
        wav(1, 44100, "abcd", 600).substr(0, 512), // data chunk beyond 512 bytes
        wav(1, 44100, "abcd").substr(0, 30),       // cut inside the format chunk
    };
    for (std::size_t i = 0; i < std::size(bad); ++i)
        EXPECT_THROW(openal::parse_stream_wav_header(reinterpret_cast<const std::uint8_t*>(bad[i].data()),
                                                     bad[i].size(), 0),
                     std::runtime_error)
            << i;
}

TEST(WavHeader, ImaAdpcmStreamsInWholeBlocksWhenTheRendererHasTheFormat)
{
    const std::string ima = wav(1, 22050, std::string(1000, '\0'), 0, 0x11);
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(ima.data());
    const openal::Ima4Formats saved = openal::ima4_formats();
    // Without the renderer's enumerants the format is 0, as for waves held
    // whole; the header still reads.
    openal::ima4_formats() = {0};
    auto none = openal::parse_stream_wav_header(bytes, ima.size(), 0);
    EXPECT_EQ(none.al_format, 0);
    EXPECT_EQ(none.block_alignment, 36u);
    EXPECT_EQ(none.data_size, 1000u - 1000u % 36u);
    openal::ima4_formats() = {0x1300, 0x1301};
    auto f = openal::parse_stream_wav_header(bytes, ima.size(), 0);
    EXPECT_EQ(f.al_format, 0x1300);
    EXPECT_EQ(f.block_alignment, 36u);
    EXPECT_EQ(f.data_size, 1000u - 1000u % 36u);
    // A wave cut short by its bank keeps whole blocks only.
    f = openal::parse_stream_wav_header(bytes, ima.size(), f.data_offset + 100);
    EXPECT_EQ(f.data_size, 72u);
    openal::ima4_formats() = saved;
}

TEST(FileStreamChunks, RangesFollowTheBlockAlignment)
{
    openal::StreamFormat f;
    f.data_size = 100000;
    struct Case
    {
        std::uint32_t alignment, index, start, end;
    } cases[] = {{0, 0, 0, 32768}, {0, 3, 98304, 100000}, {36, 1, 32760, 65520}, {0, 9, 100000, 100000}};
    for (const Case& c : cases) {
        f.block_alignment = c.alignment;
        std::uint32_t start = 1, end = 1;
        openal::FileStream::chunk_range(f, c.index, start, end);
        EXPECT_EQ(start, c.start) << c.index;
        EXPECT_EQ(end, c.end) << c.index;
    }
}

class FileStreamTest : public test_support::TempFolderVfsTest
{
  protected:
    void SetUp() override
    {
        setenv("ALSOFT_DRIVERS", "null", 0);
        TempFolderVfsTest::SetUp();
        if (IsSkipped())
            return;
        device = sound_test::make_loopback_device();
        al_device = plat::sound::current_output_device();
    }
    void TearDown() override
    {
        device.reset();
        TempFolderVfsTest::TearDown();
    }
    void write(const std::string& name, const std::string& bytes)
    {
        std::ofstream(root / name, std::ios::binary) << bytes;
    }
    void pump()
    {
        reader.update();
        while (reader.run_next_job()) {
        }
        reader.update();
    }
    tvx::AsyncFileReader reader{[this] { return vfs.get(); }, false};
    std::unique_ptr<openal::Device> device;
    plat::sound::OutputDevice* al_device = nullptr;
};

TEST_F(FileStreamTest, MissingAndMalformedFilesPlayNothing)
{
    write("long.wav", wav(1, 44100, tone(1000), 600));
    write("junk.wav", std::string(300, 'j'));
    struct Case
    {
        const char* path;
        const char* error;
    } cases[] = {
        {"nowhere.wav", "Streaming WAV file from bank music not found at path: nowhere.wav"},
        {"long.wav", "Streaming WAV file from bank music at path long.wav: Not enough WAV header data."},
        {"junk.wav", "Streaming WAV file from bank music at path junk.wav: Not enough WAV header data."},
    };
    for (const Case& c : cases) {
        openal::FileStream stream(c.path, 0, 0, "music", 3, &reader);
        EXPECT_FALSE(stream.header_ready());
        EXPECT_EQ(stream.chunk_count(), 0u);
        EXPECT_NO_THROW(pump());
        EXPECT_TRUE(stream.header_ready()) << c.path;
        EXPECT_TRUE(stream.failed()) << c.path;
        EXPECT_EQ(stream.error(), c.error);
        EXPECT_EQ(stream.chunk_count(), 0u);
        openal::StreamPlayer player(stream, device->voice(0), true);
        EXPECT_FALSE(player.update());
    }
}

TEST_F(FileStreamTest, EverySampleRateOfTheHeaderIsStreamed)
{
    // The rate is the header's, whatever it is: a rate OpenAL plays gives
    // chunks at that rate; one it refuses (0) leaves the chunk buffers empty
    // and the stream plays silence without failing.
    struct Case
    {
        std::uint32_t rate;
        bool plays;
    } cases[] = {{8000, true}, {44100, true}, {768000, true}, {0, false}};
    for (const Case& c : cases) {
        const std::string name = "rate" + std::to_string(c.rate) + ".wav";
        write(name, wav(1, c.rate, tone(40000)));
        openal::FileStream stream(name, 0, 0, "music", 3, &reader);
        pump();
        ASSERT_TRUE(stream.header_ready()) << c.rate;
        EXPECT_FALSE(stream.failed()) << c.rate << ": " << stream.error();
        EXPECT_EQ(stream.format_info().frequency, c.rate);
        EXPECT_EQ(stream.chunk_count(), 3u) << c.rate;
        stream.acquire_chunk(0);
        pump();
        ASSERT_TRUE(stream.chunk_ready(0)) << c.rate;
        ALint size = -1, frequency = -1;
        alGetBufferi(stream.chunk_buffer(0), AL_SIZE, &size);
        alGetBufferi(stream.chunk_buffer(0), AL_FREQUENCY, &frequency);
        if (c.plays) {
            EXPECT_EQ(size, 32768) << c.rate;
            EXPECT_EQ(frequency, static_cast<ALint>(c.rate));
        } else {
            EXPECT_EQ(size, 0) << c.rate;
        }
        stream.release_chunk(0);
        {
            openal::StreamPlayer player(stream, device->voice(0), false);
            for (int i = 0; i < 8; ++i) {
                pump();
                player.update();
            }
        }
        EXPECT_EQ(stream.memory_used(), 0u) << c.rate;
    }
}

TEST_F(FileStreamTest, PackedWavStreamsWithoutGapsAcrossLoops)
{
    // 1.5 s of tone packed after 1000 bytes of other data.
    const std::string data = tone(66150);
    const std::string wave = wav(1, 44100, data);
    write("bank.bin", std::string(1000, 'z') + wave + std::string(500, 'z'));
    openal::FileStream stream("bank.bin", 1000, static_cast<std::uint32_t>(wave.size()), "music", 3, &reader);
    pump();
    ASSERT_TRUE(stream.header_ready());
    ASSERT_FALSE(stream.failed()) << stream.error();
    EXPECT_EQ(stream.chunk_count(), (data.size() + 32767) / 32768);

    // The first chunk holds exactly the start of the data.
    stream.acquire_chunk(0);
    EXPECT_FALSE(stream.chunk_ready(0));
    pump();
    ASSERT_TRUE(stream.chunk_ready(0));
    ALint size = 0;
    alGetBufferi(stream.chunk_buffer(0), AL_SIZE, &size);
    EXPECT_EQ(size, 32768);
    EXPECT_EQ(stream.memory_used(), 32768u);
    stream.release_chunk(0);
    EXPECT_EQ(stream.memory_used(), 0u);

    const unsigned source = device->voice(0);
    alSourcei(source, AL_SOURCE_RELATIVE, AL_TRUE);
    {
        openal::StreamPlayer player(stream, source, true);
        // The first update asks for the first chunk; the source starts once
        // it is read.
        ASSERT_TRUE(player.update());
        pump();
        ASSERT_TRUE(player.update());
        std::vector<float> all;
        const std::size_t block = 1024;
        const std::size_t blocks = 4 * plat::sound::loopback_rate / block; // over two loops
        for (std::size_t b = 0; b < blocks; ++b) {
            pump();
            ASSERT_TRUE(player.update());
            auto out = plat::sound::render(al_device, block);
            all.insert(all.end(), out.begin(), out.end());
        }
        // No run of quiet frames longer than a fifth of the tone's period.
        std::size_t quiet = 0, longest = 0;
        for (std::size_t i = 0; i < all.size(); i += 2) {
            quiet = std::abs(all[i]) < 0.02f ? quiet + 1 : 0;
            longest = std::max(longest, quiet);
        }
        EXPECT_LT(longest, 20u);
        EXPECT_EQ(player.underruns(), 0);
        const double seconds = double(all.size() / 2) / plat::sound::loopback_rate;
        // Every loop drops the last half period of the 661.5 in the data.
        EXPECT_NEAR(sound_test::periods(all) / seconds, 441.0, 2.0);
    }
    EXPECT_EQ(stream.memory_used(), 0u);
}

} // namespace
