#include "platform/video/decoder.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/imgutils.h>
#include <libswscale/swscale.h>
}

#include <stdexcept>

namespace plat::video {

namespace {

struct Writer
{
    AVFormatContext* output = nullptr;
    AVCodecContext* codec = nullptr;
    AVStream* stream = nullptr;
    AVFrame* source = nullptr;  // bgr0 as given
    AVFrame* encoded = nullptr; // in the encoder's format
    AVPacket* packet = nullptr;
    SwsContext* scaler = nullptr;
    bool file_open = false;

    ~Writer()
    {
        sws_freeContext(scaler);
        av_packet_free(&packet);
        av_frame_free(&encoded);
        av_frame_free(&source);
        avcodec_free_context(&codec);
        if (output) {
            if (file_open)
                avio_closep(&output->pb);
            avformat_free_context(output);
        }
    }

    void check(int result, const char* what)
    {
        if (result < 0)
            throw std::runtime_error(std::string("write_test_video: ") + what + ": " + error_text(result));
    }

    void encode(AVFrame* frame)
    {
        check(avcodec_send_frame(codec, frame), "encoding");
        for (;;) {
            const int result = avcodec_receive_packet(codec, packet);
            if (result == AVERROR(EAGAIN) || result == AVERROR_EOF)
                return;
            check(result, "encoding");
            av_packet_rescale_ts(packet, codec->time_base, stream->time_base);
            packet->stream_index = stream->index;
            check(av_interleaved_write_frame(output, packet), "writing a packet");
        }
    }
};

bool supports(const AVCodec* codec, AVPixelFormat format)
{
    if (!codec->pix_fmts)
        return false;
    for (const AVPixelFormat* f = codec->pix_fmts; *f != AV_PIX_FMT_NONE; ++f)
        if (*f == format)
            return true;
    return false;
}

} // namespace

void write_test_video(const std::string& path, std::uint32_t width, std::uint32_t height,
                      std::uint32_t frames, int fps,
                      const std::function<std::uint32_t(std::uint32_t, std::uint32_t, std::uint32_t)>& pixel,
                      bool lossless)
{
    if (width == 0 || height == 0 || width > 4096 || height > 4096 || fps <= 0)
        throw std::runtime_error("write_test_video: bad size or rate");
    Writer w;
    w.check(avformat_alloc_output_context2(&w.output, nullptr, nullptr, path.c_str()),
            "choosing the container");
    const AVCodec* codec = avcodec_find_encoder(lossless ? AV_CODEC_ID_FFV1 : AV_CODEC_ID_MPEG4);
    if (!codec)
        throw std::runtime_error("write_test_video: no encoder");
    w.stream = avformat_new_stream(w.output, nullptr);
    w.codec = avcodec_alloc_context3(codec);
    if (!w.stream || !w.codec)
        throw std::runtime_error("write_test_video: out of memory");
    w.codec->width = static_cast<int>(width);
    w.codec->height = static_cast<int>(height);
    w.codec->time_base = AVRational{1, fps};
    w.codec->framerate = AVRational{fps, 1};
    w.codec->thread_count = 1;
    if (lossless) {
        w.codec->pix_fmt = supports(codec, AV_PIX_FMT_0RGB32) ? AV_PIX_FMT_0RGB32 : AV_PIX_FMT_YUV444P;
    } else {
        w.codec->pix_fmt = AV_PIX_FMT_YUV420P;
        w.codec->gop_size = 10;
        w.codec->flags |= AV_CODEC_FLAG_QSCALE;
        w.codec->global_quality = FF_QP2LAMBDA * 2;
    }
    if (w.output->oformat->flags & AVFMT_GLOBALHEADER)
        w.codec->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    w.check(avcodec_open2(w.codec, codec, nullptr), "starting the encoder");
    w.check(avcodec_parameters_from_context(w.stream->codecpar, w.codec), "codec parameters");
    w.stream->time_base = w.codec->time_base;
    w.stream->avg_frame_rate = AVRational{fps, 1};
    if (!(w.output->oformat->flags & AVFMT_NOFILE)) {
        w.check(avio_open(&w.output->pb, path.c_str(), AVIO_FLAG_WRITE), "opening the file");
        w.file_open = true;
    }
    w.check(avformat_write_header(w.output, nullptr), "writing the header");

    w.source = av_frame_alloc();
    w.encoded = av_frame_alloc();
    w.packet = av_packet_alloc();
    if (!w.source || !w.encoded || !w.packet)
        throw std::runtime_error("write_test_video: out of memory");
    w.source->format = AV_PIX_FMT_BGR0;
    w.source->width = static_cast<int>(width);
    w.source->height = static_cast<int>(height);
    w.check(av_frame_get_buffer(w.source, 0), "frame buffer");
    w.encoded->format = w.codec->pix_fmt;
    w.encoded->width = static_cast<int>(width);
    w.encoded->height = static_cast<int>(height);
    w.check(av_frame_get_buffer(w.encoded, 0), "frame buffer");
    w.scaler = sws_getContext(static_cast<int>(width), static_cast<int>(height), AV_PIX_FMT_BGR0,
                              static_cast<int>(width), static_cast<int>(height), w.codec->pix_fmt,
                              SWS_BILINEAR | SWS_ACCURATE_RND, nullptr, nullptr, nullptr);
    if (!w.scaler)
        throw std::runtime_error("write_test_video: no pixel converter");

    for (std::uint32_t f = 0; f < frames; ++f) {
        w.check(av_frame_make_writable(w.source), "frame buffer");
        w.check(av_frame_make_writable(w.encoded), "frame buffer");
        for (std::uint32_t y = 0; y < height; ++y) {
            std::uint8_t* row = w.source->data[0] + static_cast<std::ptrdiff_t>(y) * w.source->linesize[0];
            for (std::uint32_t x = 0; x < width; ++x) {
                const std::uint32_t rgb = pixel(f, x, y);
                row[x * 4 + 0] = static_cast<std::uint8_t>(rgb);
                row[x * 4 + 1] = static_cast<std::uint8_t>(rgb >> 8);
                row[x * 4 + 2] = static_cast<std::uint8_t>(rgb >> 16);
                row[x * 4 + 3] = 0;
            }
        }
        sws_scale(w.scaler, w.source->data, w.source->linesize, 0, static_cast<int>(height), w.encoded->data,
                  w.encoded->linesize);
        w.encoded->pts = f;
        w.encode(w.encoded);
    }
    w.encode(nullptr);
    w.check(av_write_trailer(w.output), "writing the trailer");
}

} // namespace plat::video
