// The WAV header readers on arbitrary bytes, on a renderer with and without
// the IMA ADPCM formats: a header reads or is refused with WAVFileError,
// never read outside the bytes given, and what it answers lies inside them.
// The streams' reader answers what the wave banks' reader reads from the
// same bytes (the format and the sample rate as the header gives them, 0
// included), its data cut to the bank's wave and to whole blocks.
#include "sound/file_stream.h"
#include "sound/openal_wave.h"

#include <cstdint>
#include <cstdlib>
#include <initializer_list>
#include <memory>
#include <optional>
#include <stdexcept>

namespace {

void read_headers(const std::uint8_t* bytes, std::size_t size, std::uint32_t wave_size)
{
    std::optional<openal::WAVInfo> info;
    try {
        info = openal::read_wav_header(bytes, size);
        if (info->data_offset < 0 || info->data_size < 0 || static_cast<size_t>(info->data_offset) > size ||
            info->block_align < 0)
            std::abort();
    } catch (const openal::WAVFileError&) {
    }
    // The streams' header reader, with a bank size taken from the input: it
    // refuses exactly the headers the wave banks' reader refuses.
    try {
        const openal::StreamFormat format = openal::parse_stream_wav_header(bytes, size, wave_size);
        if (!info || format.al_format != info->format ||
            format.frequency != static_cast<std::uint32_t>(info->frequency) ||
            format.block_alignment != static_cast<std::uint32_t>(info->block_align) ||
            format.data_offset != static_cast<std::uint32_t>(info->data_offset) ||
            format.data_size > static_cast<std::uint32_t>(info->data_size))
            std::abort();
        if (wave_size != 0 && format.data_size != 0 &&
            std::uint64_t(format.data_offset) + format.data_size > wave_size)
            std::abort();
        if (wave_size != 0 && format.block_alignment != 0 && format.data_size % format.block_alignment != 0)
            std::abort();
    } catch (const std::runtime_error&) {
        if (info)
            std::abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // A copy of exactly `size` bytes, so that a read past the end is caught
    // by the sanitizer.
    std::unique_ptr<std::uint8_t[]> bytes(new std::uint8_t[size ? size : 1]);
    for (size_t i = 0; i < size; ++i)
        bytes[i] = data[i];
    const std::uint32_t wave_size = size > 0 ? data[0] * 97u : 0u;
    const openal::Ima4Formats saved = openal::ima4_formats();
    for (const openal::Ima4Formats formats :
         {openal::Ima4Formats{0x10000, 0x10001}, openal::Ima4Formats{0, 0}}) {
        openal::ima4_formats() = formats;
        read_headers(bytes.get(), size, wave_size);
    }
    openal::ima4_formats() = saved;
    return 0;
}
