#include "platform/video/decoder.h"
#include "platform/video/media_input.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/imgutils.h>
#include <libavutil/log.h>
#include <libavutil/mem.h>
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <cstring>

namespace plat::video {

namespace {

bool dimensions_allowed(int width, int height)
{
    return width > 0 && height > 0 && static_cast<std::uint32_t>(width) <= Decoder::max_dimension &&
           static_cast<std::uint32_t>(height) <= Decoder::max_dimension &&
           static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(height) <= Decoder::max_pixels;
}

} // namespace

struct Decoder::State
{
    AVFormatContext* format = nullptr;
    AVIOContext* io = nullptr;
    MemoryInput reader;
    AVCodecContext* codec = nullptr;
    SwsContext* scaler = nullptr;
    AVFrame* pending = nullptr;
    AVPacket* packet = nullptr;
    int stream_index = -1;
    bool input_ended = false;

    ~State() { release(); }

    void release()
    {
        if (scaler)
            sws_freeContext(scaler);
        scaler = nullptr;
        av_frame_free(&pending);
        av_packet_free(&packet);
        avcodec_free_context(&codec);
        avformat_close_input(&format);
        if (io) {
            av_freep(&io->buffer);
            avio_context_free(&io);
        }
        stream_index = -1;
        input_ended = false;
    }
};

Decoder::Decoder() : state_(std::make_unique<State>()) {}

Decoder::~Decoder() = default;

std::unique_ptr<Decoder> Decoder::open_file(const std::string& host_path, std::string* error)
{
    std::unique_ptr<Decoder> decoder(new Decoder());
    decoder->host_path_ = host_path;
    if (host_path.empty()) {
        if (error)
            *error = "no file name";
        return nullptr;
    }
    if (!decoder->open_input(error))
        return nullptr;
    return decoder;
}

std::unique_ptr<Decoder> Decoder::open_memory(std::vector<std::uint8_t> bytes, std::string* error)
{
    std::unique_ptr<Decoder> decoder(new Decoder());
    decoder->memory_ = std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes));
    if (decoder->memory_->empty()) {
        if (error)
            *error = "no bytes";
        return nullptr;
    }
    if (!decoder->open_input(error))
        return nullptr;
    return decoder;
}

bool Decoder::open_input(std::string* error)
{
    quiet_library_log();
    State& s = *state_;
    s.release();
    auto fail = [&](const std::string& why) {
        error_ = why;
        if (error)
            *error = why;
        s.release();
        return false;
    };

    s.format = avformat_alloc_context();
    if (!s.format)
        return fail("out of memory");
    if (memory_) {
        constexpr int buffer_size = 64 * 1024;
        auto* buffer = static_cast<std::uint8_t*>(av_malloc(buffer_size));
        if (!buffer)
            return fail("out of memory");
        s.reader.bytes = memory_;
        s.reader.position = 0;
        s.io = avio_alloc_context(buffer, buffer_size, 0, &s.reader, read_memory, nullptr, seek_memory);
        if (!s.io) {
            av_free(buffer);
            return fail("out of memory");
        }
        s.format->pb = s.io;
        s.format->flags |= AVFMT_FLAG_CUSTOM_IO;
    }
    int result = avformat_open_input(&s.format, memory_ ? nullptr : host_path_.c_str(), nullptr, nullptr);
    if (result < 0)
        return fail("cannot open: " + error_text(result));
    result = avformat_find_stream_info(s.format, nullptr);
    if (result < 0)
        return fail("cannot read the stream layout: " + error_text(result));
    const AVCodec* codec = nullptr;
    result = av_find_best_stream(s.format, AVMEDIA_TYPE_VIDEO, -1, -1, &codec, 0);
    if (result < 0 || !codec)
        return fail("no decodable video stream");
    s.stream_index = result;
    for (unsigned i = 0; i < s.format->nb_streams; ++i)
        if (static_cast<int>(i) != s.stream_index)
            s.format->streams[i]->discard = AVDISCARD_ALL;
    AVStream* stream = s.format->streams[s.stream_index];
    if (!dimensions_allowed(stream->codecpar->width, stream->codecpar->height))
        return fail("unusable picture size");

    s.codec = avcodec_alloc_context3(codec);
    if (!s.codec)
        return fail("out of memory");
    result = avcodec_parameters_to_context(s.codec, stream->codecpar);
    if (result < 0)
        return fail("bad codec parameters: " + error_text(result));
    s.codec->thread_count = 1;
    result = avcodec_open2(s.codec, codec, nullptr);
    if (result < 0)
        return fail("cannot start the decoder: " + error_text(result));
    s.packet = av_packet_alloc();
    s.pending = av_frame_alloc();
    if (!s.packet || !s.pending)
        return fail("out of memory");

    width_ = static_cast<std::uint32_t>(stream->codecpar->width);
    height_ = static_cast<std::uint32_t>(stream->codecpar->height);
    const AVRational rate = av_guess_frame_rate(s.format, stream, nullptr);
    frame_rate_ = 30.0;
    if (rate.num > 0 && rate.den > 0) {
        const double fps = av_q2d(rate);
        if (fps >= 0.01 && fps <= 1000.0)
            frame_rate_ = fps;
    }
    stated_frame_count_ = stream->nb_frames > 0 ? stream->nb_frames : 0;
    current_index_ = -1;
    error_.clear();
    // The first frame is decoded at once: a file without one is no video.
    pending_ready_ = fetch_pending();
    if (!pending_ready_)
        return fail(error_.empty() ? std::string("no video frame") : error_);
    return true;
}

bool Decoder::fetch_pending()
{
    State& s = *state_;
    if (!s.codec)
        return false;
    std::uint32_t packets = 0;
    for (;;) {
        int result = avcodec_receive_frame(s.codec, s.pending);
        if (result == 0) {
            if (!dimensions_allowed(s.pending->width, s.pending->height)) {
                error_ = "unusable frame size";
                return false;
            }
            return true;
        }
        if (result == AVERROR_EOF)
            return false;
        if (result != AVERROR(EAGAIN)) {
            error_ = "cannot decode a frame: " + error_text(result);
            return false;
        }
        if (s.input_ended)
            return false;
        if (++packets > max_packets_per_frame) {
            error_ = "no frame within " + std::to_string(max_packets_per_frame) + " packets";
            return false;
        }
        result = av_read_frame(s.format, s.packet);
        if (result < 0) {
            // The end of the file, or a read failure that ends the video
            // here: the decoder gives what it still holds.
            s.input_ended = true;
            avcodec_send_packet(s.codec, nullptr);
            continue;
        }
        if (s.packet->stream_index == s.stream_index) {
            // A damaged packet is skipped; the bound above ends a file that
            // has nothing else.
            (void)avcodec_send_packet(s.codec, s.packet);
        }
        av_packet_unref(s.packet);
    }
}

bool Decoder::convert_pending()
{
    State& s = *state_;
    AVFrame* frame = s.pending;
    const auto format = static_cast<AVPixelFormat>(frame->format);
    s.scaler = sws_getCachedContext(s.scaler, frame->width, frame->height, format, static_cast<int>(width_),
                                    static_cast<int>(height_), AV_PIX_FMT_BGR0,
                                    SWS_BILINEAR | SWS_ACCURATE_RND, nullptr, nullptr, nullptr);
    if (!s.scaler) {
        error_ = "cannot convert the frame's pixels";
        return false;
    }
    const std::size_t row = static_cast<std::size_t>(width_) * 4;
    std::vector<std::uint8_t> pixels(row * height_);
    std::uint8_t* destination[4] = {pixels.data(), nullptr, nullptr, nullptr};
    int strides[4] = {static_cast<int>(row), 0, 0, 0};
    const int rows =
        sws_scale(s.scaler, frame->data, frame->linesize, 0, frame->height, destination, strides);
    if (rows <= 0) {
        error_ = "cannot convert the frame's pixels";
        return false;
    }
    for (std::size_t i = 3; i < pixels.size(); i += 4)
        pixels[i] = 0xFF;
    pixels_.swap(pixels);
    return true;
}

bool Decoder::decode_next()
{
    if (!pending_ready_)
        return false;
    if (!convert_pending()) {
        pending_ready_ = false;
        return false;
    }
    ++current_index_;
    pending_ready_ = fetch_pending();
    return true;
}

bool Decoder::rewind()
{
    // Opening the input again gives the first frame whatever the container
    // and codec allow in the way of seeking.
    const std::int64_t index = current_index_;
    std::string why;
    if (!open_input(&why)) {
        current_index_ = index;
        pending_ready_ = false;
        return false;
    }
    return true;
}

} // namespace plat::video
