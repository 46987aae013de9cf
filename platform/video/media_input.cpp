/*
 * Opens one stream of a media file for FFmpeg decoding, from a path or from bytes in memory, and
 * frees it again. For bytes, an AVIOContext calls read_memory and seek_memory on the MemoryInput
 * inside the MediaStream, which therefore has to stay at its address while open. open_media_stream
 * goes from demuxer to stream choice to decoder, and each failing step releases what the earlier
 * ones built and returns a reason. After success the caller reads packets and receives frames with
 * the members left in the MediaStream.
 */
#include "platform/video/media_input.h"

extern "C" {
#include <libavcodec/avcodec.h>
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
    // The end is reported as AVERROR_EOF, not as a count of 0. With 100 bytes and the position at
    // 90, a request for 64 copies 10, and the next call lands here.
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
    // AVSEEK_SIZE is a question about the total size and must not move the position.
    if (whence & AVSEEK_SIZE)
        return total;
    // AVSEEK_FORCE is only a hint that may be combined with the origin; it is removed so the
    // comparisons below match.
    whence &= ~AVSEEK_FORCE;
    std::int64_t base = 0;
    if (whence == SEEK_CUR)
        base = reader->position;
    else if (whence == SEEK_END)
        base = total;
    else if (whence != SEEK_SET)
        return AVERROR(EINVAL);
    // base is never negative, so only a positive offset can overflow the sum.
    if ((offset > 0 && base > std::numeric_limits<std::int64_t>::max() - offset))
        return AVERROR(EINVAL);
    const std::int64_t target = base + offset;
    // Seeking exactly to the end is allowed and makes the next read report the end. A refused seek
    // leaves the position as it was.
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

void MediaStream::release()
{
    av_frame_free(&frame);
    av_packet_free(&packet);
    avcodec_free_context(&codec);
    // The demuxer closes before its I/O context goes, because it may still use it. With custom I/O
    // it does not free that context itself, hence the block below.
    avformat_close_input(&format);
    if (io) {
        // The buffer is freed through the context, as FFmpeg may have replaced the one allocated
        // at opening; avio_context_free does not free it.
        av_freep(&io->buffer);
        avio_context_free(&io);
    }
    stream_index = -1;
    input_ended = false;
}

AVStream* MediaStream::stream() const
{
    return format != nullptr && stream_index >= 0 ? format->streams[stream_index] : nullptr;
}

std::vector<SoundTrackEntry> list_sound_tracks(const AVFormatContext& format)
{
    std::vector<SoundTrackEntry> tracks;
    const bool own_ids = format.iformat != nullptr && format.iformat->name != nullptr &&
                         std::strcmp(format.iformat->name, "bink") == 0;
    for (unsigned i = 0; i < format.nb_streams; ++i) {
        const AVStream* stream = format.streams[i];
        if (stream == nullptr || stream->codecpar == nullptr ||
            stream->codecpar->codec_type != AVMEDIA_TYPE_AUDIO ||
            avcodec_find_decoder(stream->codecpar->codec_id) == nullptr)
            continue;
        SoundTrackEntry entry;
        // The count so far serves as the id, so skipped streams leave no gap: with video, sound,
        // undecodable sound, sound, the ids 0 and 1 belong to streams 1 and 3.
        entry.id = own_ids ? static_cast<std::int32_t>(stream->id) : static_cast<std::int32_t>(tracks.size());
        entry.stream_index = static_cast<int>(i);
        tracks.push_back(entry);
    }
    return tracks;
}

std::string open_media_stream(MediaStream& media, const MediaStreamRequest& request)
{
    quiet_library_log();
    media.release();
    auto fail = [&](std::string why) {
        media.release();
        return why;
    };

    media.format = avformat_alloc_context();
    if (!media.format)
        return fail("out of memory");
    if (request.bytes) {
        constexpr int buffer_size = 64 * 1024;
        auto* buffer = static_cast<std::uint8_t*>(av_malloc(buffer_size));
        if (!buffer)
            return fail("out of memory");
        media.reader.bytes = request.bytes;
        media.reader.position = 0;
        media.io =
            avio_alloc_context(buffer, buffer_size, 0, &media.reader, read_memory, nullptr, seek_memory);
        if (!media.io) {
            // Without a context nothing else owns the buffer, so release() would not reach it.
            av_free(buffer);
            return fail("out of memory");
        }
        media.format->pb = media.io;
        media.format->flags |= AVFMT_FLAG_CUSTOM_IO;
    }
    // On failure this call frees the format context and nulls the pointer, so the release in
    // fail() does not free it twice.
    int result = avformat_open_input(&media.format, request.bytes ? nullptr : request.host_path.c_str(),
                                     nullptr, nullptr);
    if (result < 0)
        return fail("cannot open: " + error_text(result));
    result = avformat_find_stream_info(media.format, nullptr);
    if (result < 0)
        return fail("cannot read the stream layout: " + error_text(result));
    const AVCodec* codec = nullptr;
    if (request.pick_stream) {
        result = request.pick_stream(*media.format);
        // The picker's answer is used as an index only after its range and the stream's type are
        // checked.
        if (result < 0 || static_cast<unsigned>(result) >= media.format->nb_streams ||
            static_cast<int>(media.format->streams[result]->codecpar->codec_type) != request.media_type)
            return fail(request.no_stream_text);
        codec = avcodec_find_decoder(media.format->streams[result]->codecpar->codec_id);
    } else {
        result = av_find_best_stream(media.format, static_cast<AVMediaType>(request.media_type), -1, -1,
                                     &codec, 0);
    }
    if (result < 0 || !codec)
        return fail(request.no_stream_text);
    media.stream_index = result;
    // Discarding the other streams lets the demuxer drop their packets instead of returning them.
    for (unsigned i = 0; i < media.format->nb_streams; ++i)
        if (static_cast<int>(i) != media.stream_index)
            media.format->streams[i]->discard = AVDISCARD_ALL;
    AVStream* stream = media.format->streams[media.stream_index];
    if (request.check_stream) {
        std::string why = request.check_stream(*stream);
        if (!why.empty())
            return fail(std::move(why));
    }

    media.codec = avcodec_alloc_context3(codec);
    if (!media.codec)
        return fail("out of memory");
    result = avcodec_parameters_to_context(media.codec, stream->codecpar);
    if (result < 0)
        return fail("bad codec parameters: " + error_text(result));
    // One thread keeps the decoder from starting workers of its own and from delaying frames to
    // fill them.
    media.codec->thread_count = 1;
    result = avcodec_open2(media.codec, codec, nullptr);
    if (result < 0)
        return fail("cannot start the decoder: " + error_text(result));
    media.packet = av_packet_alloc();
    media.frame = av_frame_alloc();
    if (!media.packet || !media.frame)
        return fail("out of memory");
    return {};
}

} // namespace plat::video
