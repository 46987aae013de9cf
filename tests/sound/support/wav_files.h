#pragma once
// WAV files written by the tests: RIFF headers with chosen chunks, and PCM
// tones to play through the loopback device.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace sound_test {

inline void put_u32(std::string& out, std::uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

inline void put_u16(std::string& out, std::uint16_t v)
{
    out.push_back(static_cast<char>(v & 0xFF));
    out.push_back(static_cast<char>(v >> 8));
}

// One chunk: id, size (the real one unless given) and content, padded to an
// even length.
inline std::string chunk(const std::string& id, const std::string& content, long long size = -1)
{
    std::string out = id;
    put_u32(out, size < 0 ? static_cast<std::uint32_t>(content.size()) : static_cast<std::uint32_t>(size));
    out += content;
    if (content.size() & 1)
        out.push_back('\0');
    return out;
}

// The 16 bytes of a "fmt " chunk's content.
inline std::string fmt_content(std::uint16_t tag, std::uint16_t channels, std::uint32_t rate,
                               std::uint16_t bits)
{
    std::string out;
    put_u16(out, tag);
    put_u16(out, channels);
    put_u32(out, rate);
    put_u32(out, rate * channels * bits / 8);
    put_u16(out, static_cast<std::uint16_t>(channels * bits / 8));
    put_u16(out, bits);
    return out;
}

inline std::string riff(const std::string& chunks)
{
    std::string out = "RIFF";
    put_u32(out, static_cast<std::uint32_t>(chunks.size() + 4));
    return out + "WAVE" + chunks;
}

// A mono 16-bit PCM file at 44100 Hz: a sine of `frequency` Hz at
// `amplitude` (of full scale) lasting `seconds`.
inline std::string tone_wav(double frequency, double seconds, double amplitude = 0.5, int rate = 44100)
{
    const std::size_t count = static_cast<std::size_t>(seconds * rate);
    std::string data;
    for (std::size_t i = 0; i < count; ++i)
        put_u16(data, static_cast<std::uint16_t>(static_cast<std::int16_t>(
                          32767.0 * amplitude * std::sin(2.0 * 3.14159265358979 * frequency * i / rate))));
    return riff(chunk("fmt ", fmt_content(1, 1, static_cast<std::uint32_t>(rate), 16)) + chunk("data", data));
}

// A mono IMA ADPCM file at 22050 Hz lasting about `seconds`: blocks of 36
// bytes (a header and 64 samples) whose nibbles swing the signal up and down,
// so that it is heard.
inline std::string ima4_wav(double seconds)
{
    const int rate = 22050;
    const std::size_t blocks = static_cast<std::size_t>(seconds * rate / 65.0);
    std::string data;
    for (std::size_t b = 0; b < blocks; ++b) {
        put_u16(data, 0);       // predictor
        data.push_back('\x30'); // step index 48
        data.push_back('\0');
        for (int i = 0; i < 32; ++i)
            data.push_back((i / 4) % 2 == 0 ? '\x77' : '\xFF');
    }
    std::string format;
    put_u16(format, 0x11);
    put_u16(format, 1);
    put_u32(format, rate);
    put_u32(format, rate * 36 / 65);
    put_u16(format, 36);
    put_u16(format, 4);
    put_u16(format, 2);  // extra bytes
    put_u16(format, 65); // samples per block
    return riff(chunk("fmt ", format) + chunk("data", data));
}

inline std::vector<std::uint8_t> bytes_of(const std::string& text)
{
    return std::vector<std::uint8_t>(text.begin(), text.end());
}

} // namespace sound_test
