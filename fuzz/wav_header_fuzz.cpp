// The WAV header reader on arbitrary bytes: a header reads or is refused
// with WAVFileError, never read outside the bytes given, and what it answers
// lies inside them.
#include "sound/file_stream.h"
#include "sound/openal_wave.h"

#include <cstdint>
#include <cstdlib>
#include <memory>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // A copy of exactly `size` bytes, so that a read past the end is caught
    // by the sanitizer.
    std::unique_ptr<std::uint8_t[]> bytes(new std::uint8_t[size ? size : 1]);
    for (size_t i = 0; i < size; ++i)
        bytes[i] = data[i];
    openal::ima4_formats() = {0x10000, 0x10001};
    try {
        const openal::WAVInfo info = openal::read_wav_header(bytes.get(), size);
        if (info.data_offset < 0 || info.data_size < 0 || static_cast<size_t>(info.data_offset) > size)
            std::abort();
    } catch (const openal::WAVFileError&) {
    }
    // The streams' header reader, with a bank size taken from the input.
    try {
        const std::uint32_t wave_size = size > 0 ? data[0] * 97u : 0u;
        const openal::StreamFormat format = openal::parse_stream_wav_header(bytes.get(), size, wave_size);
        if (format.data_offset > size || format.frequency == 0 ||
            (wave_size != 0 && format.data_size > wave_size) ||
            (format.block_alignment != 0 && wave_size != 0 && format.data_size % format.block_alignment != 0))
            std::abort();
    } catch (const std::runtime_error&) {
    }
    return 0;
}
