// The WAV header reader and the decoding of WAV bytes into AL buffers.
#include "sound/openal_wave.h"

#include "support/loopback_signal.h"
#include "support/wav_files.h"

#include <AL/al.h>
#include <gtest/gtest.h>

#include <string>

namespace {

using namespace sound_test;

// One row of the header table. Rows that expect an error leave the numbers at 0, and the test
// doesn't look at them.
struct HeaderCase
{
    const char* name;
    std::string file;
    // The error text, or empty for a header that reads.
    std::string error;
    std::int32_t format = 0;
    std::int32_t frequency = 0;
    std::int32_t data_size = 0;
};

// An IMA ADPCM format chunk with its two extra bytes, the samples per block. For mono, 65 samples
// take a 4-byte block header holding the first sample and 32 bytes for the other 64 at 4 bits
// each, so a block is 36 bytes.
std::string ima_fmt(std::uint16_t channels)
{
    std::string content = fmt_content(0x11, channels, 22050, 4);
    put_u16(content, 2);
    put_u16(content, 65);
    return content;
}

// The full chunk is 40 bytes: 16 common ones, the extension's size field (2), then the 22 bytes it
// announces: valid bits (2), channel mask (4) and GUID (16). A smaller size cuts the end off; 18
// keeps the size field but drops everything it announces. The guid argument must point to at least
// 16 bytes.
std::string extensible_fmt(const std::uint8_t* guid, std::size_t size = 40)
{
    std::string content = fmt_content(0xFFFE, 1, 44100, 16);
    put_u16(content, 22);
    put_u16(content, 16);
    put_u32(content, 4);
    content.append(reinterpret_cast<const char*>(guid), 16);
    return content.substr(0, size);
}

constexpr std::uint8_t pcm_guid[16] = {0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00,
                                       0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};

std::vector<HeaderCase> header_cases()
{
    // Deliberately not a whole number of 36-byte mono IMA blocks: 100 bytes hold two, so the
    // reader must report 72.
    const std::string data100(100, '\x11');
    const std::string pcm = fmt_content(1, 1, 44100, 16);
    return {
        {"four_bytes", "RIFF", "Not enough WAV header data."},
        {"no_data_chunk", riff(chunk("fmt ", pcm)), "Not enough WAV header data."},
        {"twenty_four_bit", riff(chunk("fmt ", fmt_content(1, 1, 44100, 24)) + chunk("data", "ab")),
         "24-bit sound not supported (only 8 and 16)"},
        {"six_channels", riff(chunk("fmt ", fmt_content(1, 6, 44100, 16)) + chunk("data", "ab")),
         "6-channel sound not supported (only 1 and 2)"},
        {"unknown_tag", riff(chunk("fmt ", fmt_content(3, 1, 44100, 32)) + chunk("data", "ab")),
         "Unknown WAV file compression used."},
        {"ima_mono_rounds_to_blocks", riff(chunk("fmt ", ima_fmt(1)) + chunk("data", data100)), "", 0x10000,
         22050, 72},
        {"data_before_fmt", riff(chunk("data", "abcd") + chunk("fmt ", pcm)), "", AL_FORMAT_MONO16, 22500, 4},
        {"odd_chunk_is_padded",
         riff(chunk("LIST", "abc") + chunk("fmt ", fmt_content(1, 2, 8000, 8)) + chunk("data", "abcd")), "",
         AL_FORMAT_STEREO8, 8000, 4},
        {"extensible_pcm", riff(chunk("fmt ", extensible_fmt(pcm_guid)) + chunk("data", "abcd")), "",
         AL_FORMAT_MONO16, 44100, 4},
        // A "fmt " chunk too short for the fields read from it, also as the
        // last bytes of the file.
        {"fmt_of_eight_bytes", riff(chunk("fmt ", pcm.substr(0, 8)) + chunk("data", "abcd")),
         "Not enough WAV header data."},
        {"fmt_short_at_end", riff(chunk("fmt ", pcm.substr(0, 4))), "Not enough WAV header data."},
        {"extensible_without_guid", riff(chunk("fmt ", extensible_fmt(pcm_guid, 18)) + chunk("data", "ab")),
         "Not enough WAV header data."},
        // Chunk sizes near 4 GiB must not wrap the walk back into the file.
        {"huge_chunk_size", riff(chunk("LIST", "abcd", 0xFFFFFFF8ll) + chunk("data", "abcd")),
         "Not enough WAV header data."},
        {"huge_fmt_size", riff(chunk("fmt ", pcm, 0xFFFFFFFFll) + chunk("data", "abcd")),
         "Not enough WAV header data."},
    };
}

TEST(WavHeader, ReadsFormatsAndRefusesDamagedHeaders)
{
    openal::ima4_formats() = {0x10000, 0x10001};
    for (const HeaderCase& c : header_cases()) {
        SCOPED_TRACE(c.name);
        const std::vector<std::uint8_t> bytes = bytes_of(c.file);
        if (!c.error.empty()) {
            try {
                openal::read_wav_header(bytes.data(), bytes.size());
                // Reached only when the reader accepts a damaged header; without it such a row
                // would pass unnoticed.
                ADD_FAILURE() << "no error";
            } catch (const openal::WAVFileError& error) {
                EXPECT_EQ(error.what(), c.error);
            }
            continue;
        }
        const openal::WAVInfo info = openal::read_wav_header(bytes.data(), bytes.size());
        EXPECT_EQ(info.format, c.format);
        EXPECT_EQ(info.frequency, c.frequency);
        EXPECT_EQ(info.data_size, c.data_size);
        // data_offset is where the samples start, and a chunk header is 8 bytes, a 4-byte id and a
        // 4-byte size, so the id lies 8 bytes before. This catches a walk that miscounts the
        // padding: after the RIFF header (12), a padded 3-byte LIST chunk (12) and a format chunk
        // (24), the id is at 48 and the samples at 56.
        EXPECT_EQ(c.file.substr(static_cast<std::size_t>(info.data_offset) - 8, 4), "data");
    }
    // Emptied again so that later tests don't see the numbers used here.
    openal::ima4_formats() = {};
}

TEST(WavHeader, LoadMakesABufferOrSaysWhyNot)
{
    // Not used by name, but AL calls need a current context, so the device has to live until the
    // end of the test.
    auto device = make_loopback_device();
    const std::vector<std::uint8_t> good = bytes_of(tone_wav(441.0, 0.1));
    openal::WAVBuffer loaded;
    openal::load_wav(loaded, good.data(), good.size());
    EXPECT_FALSE(loaded.failed);
    ASSERT_NE(loaded.buffer, 0u);
    ALint size = 0;
    alGetBufferi(loaded.buffer, AL_SIZE, &size);
    // 0.1 s at 44100 Hz is 4410 samples of 2 bytes each.
    EXPECT_EQ(size, 4410 * 2);
    ALuint name = loaded.buffer;
    alDeleteBuffers(1, &name);

    // A data chunk that claims more than the file holds.
    std::string claims = riff(chunk("fmt ", fmt_content(1, 1, 44100, 16)) + chunk("data", "abcd", 4000));
    // The last argument of chunk() overrides the size field: 4 bytes are present and 4000 are
    // claimed.
    const std::vector<std::uint8_t> truncated = bytes_of(claims);
    openal::WAVBuffer refused;
    openal::load_wav(refused, truncated.data(), truncated.size());
    // Unlike read_wav_header, which throws, load_wav reports the problem through the buffer's
    // fields.
    EXPECT_TRUE(refused.failed);
    EXPECT_EQ(refused.buffer, 0u);
    EXPECT_EQ(refused.error, "Trying to read beyond end of WAV file");

    // IMA ADPCM on a renderer without its enumerants: AL refuses the data,
    // so the buffer goes, but the load did not fail and keeps the header.
    const openal::Ima4Formats saved = openal::ima4_formats();
    openal::ima4_formats() = {};
    const std::vector<std::uint8_t> ima =
        bytes_of(riff(chunk("fmt ", ima_fmt(1)) + chunk("data", std::string(100, '\x11'))));
    openal::WAVBuffer unplayable;
    openal::load_wav(unplayable, ima.data(), ima.size());
    // Restored before the checks, so the shared formats are back in place whatever they find.
    openal::ima4_formats() = saved;
    EXPECT_FALSE(unplayable.failed) << unplayable.error;
    EXPECT_EQ(unplayable.buffer, 0u);
    // With no IMA formats set, the header still reads but its format is 0. Frequency and the
    // block-rounded size stay usable, which is why failed remains false.
    EXPECT_EQ(unplayable.info.format, 0);
    EXPECT_EQ(unplayable.info.frequency, 22050);
    EXPECT_EQ(unplayable.info.data_size, 72);
    EXPECT_EQ(unplayable.error, "");
}

} // namespace
