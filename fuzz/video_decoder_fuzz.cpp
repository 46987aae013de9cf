// The video decoder over arbitrary bytes in memory: opening either fails
// with a reason or gives a video whose frames decode (a bounded number of
// them here), loop back to the start and keep their stated size and their
// list of sound tracks.
#include "platform/video/decoder.h"

#include <cstdint>
#include <cstdlib>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string error;
    auto decoder = plat::video::Decoder::open_memory(std::vector<std::uint8_t>(data, data + size), &error);
    if (!decoder) {
        if (error.empty())
            std::abort();
        return 0;
    }
    const std::size_t frame_bytes = std::size_t(decoder->width()) * decoder->height() * 4;
    const std::vector<std::int32_t> sound_tracks = decoder->sound_tracks();
    for (int pass = 0; pass < 2; ++pass) {
        for (int i = 0; i < 16 && decoder->decode_next(); ++i)
            if (decoder->frame().size() != frame_bytes)
                std::abort();
        if (!decoder->rewind())
            break;
        if (decoder->sound_tracks() != sound_tracks)
            std::abort();
    }
    return 0;
}
