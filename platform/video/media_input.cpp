#include "platform/video/media_input.h"

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/error.h>
#include <libavutil/log.h>
}

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <limits>
#include <mutex>

namespace plat::video {

std::string error_text(int code)
{
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(code, text, sizeof text);
    return text;
}

int read_memory(void* opaque, std::uint8_t* buffer, int size)
{
    auto* reader = static_cast<MemoryInput*>(opaque);
    const auto total = static_cast<std::int64_t>(reader->bytes->size());
    if (size <= 0 || reader->position >= total)
        return AVERROR_EOF;
    const auto count = static_cast<int>(std::min<std::int64_t>(size, total - reader->position));
    std::memcpy(buffer, reader->bytes->data() + reader->position, static_cast<std::size_t>(count));
    reader->position += count;
    return count;
}

std::int64_t seek_memory(void* opaque, std::int64_t offset, int whence)
{
    auto* reader = static_cast<MemoryInput*>(opaque);
    const auto total = static_cast<std::int64_t>(reader->bytes->size());
    if (whence & AVSEEK_SIZE)
        return total;
    whence &= ~AVSEEK_FORCE;
    std::int64_t base = 0;
    if (whence == SEEK_CUR)
        base = reader->position;
    else if (whence == SEEK_END)
        base = total;
    else if (whence != SEEK_SET)
        return AVERROR(EINVAL);
    if ((offset > 0 && base > std::numeric_limits<std::int64_t>::max() - offset))
        return AVERROR(EINVAL);
    const std::int64_t target = base + offset;
    if (target < 0 || target > total)
        return AVERROR(EINVAL);
    reader->position = target;
    return target;
}

void quiet_library_log()
{
    static std::once_flag once;
    std::call_once(once, [] { av_log_set_level(AV_LOG_FATAL); });
}

} // namespace plat::video
